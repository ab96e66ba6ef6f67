/*
 * What the serial range-finder and flow drivers share: raw line set-up of their port, the device
 * id of a sensor on a serial port, and the stop handshake of a work item that its command
 * deletes. Header only: the log lines carry the including driver's MODULE_NAME.
 */
#pragma once

#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr_common/atomic.h>
#include <vyr_common/log.h>

#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace serial_driver
{

/* Raw 8N1 at baud on an open port: no flow control, receiver on, modem lines ignored, no input
 * or output processing, no echo or line editing, reads return after one byte. 0, or -1 after
 * logging which step failed ("CFG: %d ISPD", "CFG: %d OSPD", "baud %d ATTR"). */
inline int configure_raw(int fd, uint32_t baud)
{
	struct termios uart_config {};
	int termios_state = vyr_tcgetattr(fd, &uart_config);

	if (termios_state < 0) {
		VYR_ERR("baud %d ATTR", termios_state);
		return -1;
	}

	uart_config.c_oflag &= ~ONLCR;

	if ((termios_state = vyr_cfsetispeed(&uart_config, baud)) < 0) {
		VYR_ERR("CFG: %d ISPD", termios_state);
		return -1;
	}

	if ((termios_state = vyr_cfsetospeed(&uart_config, baud)) < 0) {
		VYR_ERR("CFG: %d OSPD", termios_state);
		return -1;
	}

	uart_config.c_cflag |= (CLOCAL | CREAD);
	uart_config.c_cflag &= ~CSIZE;
	uart_config.c_cflag |= CS8;
	uart_config.c_cflag &= ~PARENB;
	uart_config.c_cflag &= ~CSTOPB;
	uart_config.c_cflag &= ~CRTSCTS;
	uart_config.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
	uart_config.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
	uart_config.c_oflag &= ~OPOST;
	uart_config.c_cc[VMIN] = 1;
	uart_config.c_cc[VTIME] = 1;

	if ((termios_state = vyr_tcsetattr(fd, TCSANOW, &uart_config)) < 0) {
		VYR_ERR("baud %d ATTR", termios_state);
		return -1;
	}

	return 0;
}

/* Opens port with flags, sets it to raw 8N1 at baud (configure_raw) and closes it again: the
 * set-up holds, and the driver's runs open the port for themselves. 0, or -1 after logging
 * ("Error opening fd", or the step of configure_raw that failed). */
inline int set_up_port(const char *port, int flags, uint32_t baud)
{
	const int fd = vyr_open(port, flags);

	if (fd < 0) {
		VYR_ERR("Error opening fd");
		return -1;
	}

	const int ret = configure_raw(fd, baud);
	vyr_close(fd);
	return ret;
}

/* Device id of a sensor on a serial port: bus type serial (5), bus = the path's last character
 * when it is a digit (else 0), address 0, the device type. */
inline uint32_t device_id(const char *port, uint8_t devtype)
{
	const size_t len = strlen(port);
	const char last = len > 0 ? port[len - 1] : '\0';
	const uint32_t bus = last >= '0' && last <= '9' ? static_cast<uint32_t>(last - '0') : 0;
	return 5u | (bus << 3) | (static_cast<uint32_t>(devtype) << 16);
}

/* Stop handshake: the command asks, the item's next run closes its port and confirms. */
class StopFlag
{
public:
	bool requested() const { return _requested.load(); }
	void confirm() { _exited.store(true); }

	/* The first step of the item's run: once a stop was asked, the run clears its schedule
	 * (clear_schedule()), closes the port fd (-1 after) and confirms: true then, and the run
	 * ends. */
	template<class ClearSchedule>
	bool stop_run(int &fd, ClearSchedule clear_schedule)
	{
		if (!requested()) {
			return false;
		}

		clear_schedule();

		if (fd >= 0) {
			vyr_close(fd);
			fd = -1;
		}

		confirm();
		return true;
	}

	/* Asks, queues a run with schedule_now, and waits up to 2 s of platform time for it. */
	template<class ScheduleNow>
	bool request_and_wait(ScheduleNow schedule_now)
	{
		_requested.store(true);
		schedule_now();

		for (int i = 0; i < 2000 && !_exited.load(); i++) {
			vyr_usleep(1000);
		}

		return _exited.load();
	}

private:
	vyr::atomic<bool> _requested{false};
	vyr::atomic<bool> _exited{false};
};

} // namespace serial_driver
