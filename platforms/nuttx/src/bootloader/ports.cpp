/*
 * The boot loader's byte ports: the USB CDC/ACM device and the UART, opened through the
 * operating system's files without blocking, and the rule that picks the port of a connection.
 */
#include "bl_platform.h"

#include <bootloader_board.h>
#include <vyr/fs.h>
#include <vyr/serial.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

namespace bl
{

unsigned bl_type = NONE;
unsigned last_input = NONE;
uint32_t cin_count = 0;

namespace
{

constexpr size_t kDeviceMax = 32;
constexpr unsigned kDefaultBaud = 115200;
constexpr char kDefaultUart[] = "/dev/ttyS0";
// A UART byte that does not go out is tried this often before it is given up.
constexpr int kUartWriteTries = 1000;

int g_usb_df = -1;
int g_uart_df = -1;
char g_usb_device[kDeviceMax];

int open_port(const char *device)
{
	const int fd = vyr_open(device, O_RDWR | O_NONBLOCK | O_NOCTTY);
	return fd >= 0 ? fd : -1;
}

void usb_cinit(const char *config)
{
	const char *comma = strchr(config, ',');
	size_t n = comma != nullptr ? static_cast<size_t>(comma - config) : strlen(config);

	if (n >= sizeof(g_usb_device)) {
		n = sizeof(g_usb_device) - 1;
	}

	memcpy(g_usb_device, config, n);
	g_usb_device[n] = '\0';
	g_usb_df = open_port(g_usb_device);
}

void uart_cinit(const char *config)
{
	char device[kDeviceMax];
	const char *comma = strchr(config, ',');
	size_t n = comma != nullptr ? static_cast<size_t>(comma - config) : strlen(config);
	unsigned baud = kDefaultBaud;

	if (comma != nullptr && comma[1] != '\0') {
		baud = static_cast<unsigned>(strtoul(comma + 1, nullptr, 10));
	}

	if (n == 0) {
		n = strlen(kDefaultUart);
		config = kDefaultUart;
	}

	if (n >= sizeof(device)) {
		n = sizeof(device) - 1;
	}

	memcpy(device, config, n);
	device[n] = '\0';
	g_uart_df = open_port(device);

	if (g_uart_df < 0) {
		return;
	}

	termios t{};

	if (vyr_tcgetattr(g_uart_df, &t) == 0) {
		t.c_iflag = 0;
		t.c_oflag = 0;
		t.c_lflag = 0;
		t.c_cflag = static_cast<tcflag_t>((t.c_cflag & ~(CSIZE | PARENB | CSTOPB | CRTSCTS)) | CS8 | CREAD | CLOCAL);
		vyr_cfsetispeed(&t, baud);
		vyr_cfsetospeed(&t, baud);
		vyr_tcsetattr(g_uart_df, TCSANOW, &t);
	}
}

int read_byte(int fd)
{
	uint8_t c;
	return vyr_read(fd, &c, 1) == 1 ? c : -1;
}

int usb_cin()
{
	// No computer on the port yet: try again at every read.
	if (g_usb_df < 0) {
		g_usb_df = open_port(g_usb_device);

		if (g_usb_df < 0) {
			return -1;
		}
	}

	return read_byte(g_usb_df);
}

void usb_cout(const uint8_t *buf, size_t len)
{
	if (g_usb_df >= 0) {
		vyr_write(g_usb_df, buf, len);
	}
}

void uart_cout(const uint8_t *buf, size_t len)
{
	if (g_uart_df < 0) {
		return;
	}

	for (size_t i = 0; i < len; i++) {
		for (int tries = 0; tries < kUartWriteTries; tries++) {
			if (vyr_write(g_uart_df, buf + i, 1) == 1) {
				break;
			}
		}
	}
}

bool reads_usb()
{
	return bl_type == NONE || bl_type == USB;
}

bool reads_uart()
{
	return bl_type != USB;
}

/*
 * Sleeps until a port that cin() reads has a byte, or one millisecond (a tick) has passed, so
 * waiting for the host does not keep the processor busy.
 */
void wait_for_input()
{
	vyr_pollfd fds[2] {};
	unsigned n = 0;

	if (reads_usb() && g_usb_df >= 0) {
		fds[n].fd = g_usb_df;
		fds[n].events = POLLIN;
		n++;
	}

	if (reads_uart() && g_uart_df >= 0) {
		fds[n].fd = g_uart_df;
		fds[n].events = POLLIN;
		n++;
	}

	vyr_poll(fds, n, 1);
}

} // namespace

unsigned board_get_devices()
{
	// Bit 2 stands for a port this loader does not have; cin() looks only at bits 0 and 1.
	return USB_DEV | SERIAL_DEV | (1u << 2);
}

void cinit(const char *config, unsigned interface)
{
	if (interface == USB) {
		usb_cinit(config);

	} else if (interface == USART) {
		uart_cinit(config);
	}
}

void cfini()
{
	if (g_usb_df >= 0) {
		vyr_close(g_usb_df);
		g_usb_df = -1;
	}

	if (g_uart_df >= 0) {
		vyr_close(g_uart_df);
		g_uart_df = -1;
	}
}

int cin(unsigned devices)
{
	if (reads_usb() && (devices & USB_DEV)) {
		const int c = usb_cin();

		if (c >= 0) {
			last_input = USB;
			return c;
		}
	}

	if (reads_uart() && (devices & SERIAL_DEV)) {
		const int c = g_uart_df >= 0 ? read_byte(g_uart_df) : -1;

		if (c >= 0) {
			last_input = USART;
			return c;
		}
	}

	return -1;
}

int cin_wait(unsigned timeout)
{
	timer_set(TIMER_CIN, timeout);

	for (;;) {
		const int c = cin(board_get_devices());

		if (c >= 0) {
			cin_count++;
			return c;
		}

		if (timer_get(TIMER_CIN) == 0) {
			return -1;
		}

		wait_for_input();
	}
}

bool wait_for_eoc(unsigned timeout)
{
	return cin_wait(timeout) == 0x20;
}

int cin_word(uint32_t *wp, unsigned timeout)
{
	uint32_t w = 0;

	for (unsigned i = 0; i < 4; i++) {
		const int c = cin_wait(timeout);

		if (c < 0) {
			return c;
		}

		w |= static_cast<uint32_t>(c) << (8 * i);
	}

	*wp = w;
	return 0;
}

void cout(const uint8_t *buf, size_t len)
{
	switch (bl_type) {
	case USB: usb_cout(buf, len); break;

	case USART: uart_cout(buf, len); break;

	default: break;
	}
}

} // namespace bl
