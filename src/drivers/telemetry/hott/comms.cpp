/*
 * The HoTT bus's serial port (see comms.h).
 */
#define MODULE_NAME "drivers__hott"

#include "comms.h"

#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr_common/log.h>

#include <fcntl.h>
#include <termios.h>

namespace hott
{

int open_uart(const char *device)
{
	// O_NOCTTY keeps the port from becoming the process's controlling terminal.
	const int uart = vyr_open(device, O_RDWR | O_NOCTTY);

	if (uart < 0) {
		VYR_ERR("opening %s", device);
		return -1;
	}

	// The port's present settings are read first, so flags not named below keep their values.
	struct termios uart_config {};
	int termios_state = vyr_tcgetattr(uart, &uart_config);

	if (termios_state < 0) {
		VYR_ERR("%s: %d", device, termios_state);
		vyr_close(uart);
		return -1;
	}

	// Raw 8N1.
	uart_config.c_iflag &= ~(IGNBRK | BRKINT | ICRNL | INLCR | PARMRK | INPCK | ISTRIP | IXON);
	// Output processing could turn a 0x0A inside a message into two bytes.
	uart_config.c_oflag &= ~OPOST;
	// Without ICANON a read need not wait for a line end, and without ECHO received bytes are not
	// sent back onto the bus.
	uart_config.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
	// CSIZE is a mask over the character-size bits, so it is cleared before CS8 is set.
	uart_config.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
	uart_config.c_cflag |= CS8 | CREAD | CLOCAL;

	if ((termios_state = vyr_cfsetispeed(&uart_config, BAUD)) < 0
	    || (termios_state = vyr_cfsetospeed(&uart_config, BAUD)) < 0) {
		VYR_ERR("%s: %d (cfsetispeed, cfsetospeed)", device, termios_state);
		vyr_close(uart);
		return -1;
	}

	if (vyr_tcsetattr(uart, TCSANOW, &uart_config) < 0) {
		VYR_ERR("%s (tcsetattr)", device);
		vyr_close(uart);
		return -1;
	}

	// The bus is one wire: the receiver's requests and our replies share it.
	(void)vyr_ioctl(uart, TIOCSSINGLEWIRE, SER_SINGLEWIRE_ENABLED);
	(void)vyr_ioctl(uart, TIOCSINVERT, 0);
	(void)vyr_tcflush(uart, TCIOFLUSH);
	// From here the caller owns the descriptor and closes it; the error paths above close it
	// themselves.
	return uart;
}

} // namespace hott
