// Joins an external and an internal serial port with two copying loops, run() for internal to
// external and ext_to_int() for the other way. instantiate() checks the options and both devices,
// then run() opens the ports, retrying until both are there, and only then starts the second task.
// Both loops move data through copy_once(), whose short wait lets them look at their exit flags
// regularly. close_ports() ends the second task before it closes the descriptors that task uses.
#define MODULE_NAME "serial_passthru"

#include "serial_passthru.hpp"

#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr_platform_common/cli.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>

extern "C" int serial_passthru_main(int argc, char *argv[]);

namespace
{

constexpr size_t kChunk = 80;
constexpr int kPollMs = 10;
// Pause before another try, both for ports that do not open and for a second task that does not
// start.
constexpr uint64_t kRetryUs = 1000000;

constexpr uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

// Tests a path by opening it the way open_ports() will, and keeps nothing open.
bool accessible(const char *path)
{
	const int fd = vyr_open(path, O_RDWR | O_NONBLOCK);

	if (fd < 0) {
		return false;
	}

	vyr_close(fd);
	return true;
}

// Copies what one descriptor has (waiting at most kPollMs for it) to the other.
void copy_once(int from, int to)
{
	vyr_pollfd pfd{};
	pfd.fd = from;
	pfd.events = POLLIN;

	// A time-out, a poll error or an event without input all end the pass; the caller's loop
	// simply comes round again.
	if (vyr_poll(&pfd, 1, kPollMs) <= 0 || !(pfd.revents & POLLIN)) {
		return;
	}

	uint8_t buf[kChunk];
	const ssize_t n = vyr_read(from, buf, sizeof(buf));

	if (n > 0) {
		vyr_write(to, buf, static_cast<size_t>(n));
	}
}

} // namespace

SERIALPASSTHRU::SERIALPASSTHRU(const char *ext_path, const char *int_path, uint32_t baudrate, bool track_baud) :
	_baudrate(baudrate), _track_baud(track_baud)
{
	// The arrays start zeroed and their last byte is never written, so the stored path stays
	// terminated.
	strncpy(_ext_path, ext_path, sizeof(_ext_path) - 1);
	strncpy(_int_path, int_path, sizeof(_int_path) - 1);
}

SERIALPASSTHRU::~SERIALPASSTHRU()
{
	close_ports();
}

int SERIALPASSTHRU::set_baudrate(int fd, uint32_t baud)
{
	bool known = false;

	for (uint32_t rate : kRates) {
		known = known || rate == baud;
	}

	// Refused before the descriptor is touched, so the line keeps its present settings.
	if (!known) {
		VYR_ERR("ERR: unknown baudrate: %d", static_cast<int>(baud));
		return -EINVAL;
	}

	struct termios uart_config {};
	// ret carries the first failure down the function: when the settings cannot be read, the speed
	// and apply steps are skipped and the last check reports it.
	int ret = vyr_tcgetattr(fd, &uart_config);

	// A raw byte stream: no output processing, no input translation, no line discipline.
	uart_config.c_oflag &= ~OPOST;
	uart_config.c_iflag &= ~(IGNBRK | BRKINT | ICRNL | INLCR | IGNCR | PARMRK | INPCK | ISTRIP | IXON | IXOFF);
	uart_config.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
	// No parity, one stop bit and no hardware flow control; the next line adds eight data bits,
	// ignores the modem lines and enables the receiver.
	uart_config.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
	uart_config.c_cflag |= CS8 | CLOCAL | CREAD;

	if (ret == 0 && (ret = vyr_cfsetispeed(&uart_config, baud)) < 0) {
		VYR_ERR("%d (cfsetispeed)", ret);
		return -1;
	}

	if (ret == 0 && (ret = vyr_cfsetospeed(&uart_config, baud)) < 0) {
		VYR_ERR("%d (cfsetospeed)", ret);
		return -1;
	}

	if (ret == 0) {
		ret = vyr_tcsetattr(fd, TCSANOW, &uart_config);
	}

	if (ret < 0) {
		VYR_ERR("%d (tcsetattr)", ret);
		return -1;
	}

	return 0;
}

bool SERIALPASSTHRU::open_ports()
{
	// Each port is opened only while its descriptor is negative, so a retry leaves a port that is
	// already open alone, and a call with both open does nothing but return true.
	if (_fd_ext < 0) {
		_fd_ext = vyr_open(_ext_path, O_RDWR | O_NONBLOCK);

		if (_fd_ext < 0) {
			VYR_ERR("failed to open %s err: %d", _ext_path, _fd_ext);

		} else {
			set_baudrate(_fd_ext, _baudrate);
		}
	}

	if (_fd_int < 0) {
		_fd_int = vyr_open(_int_path, O_RDWR | O_NONBLOCK);

		if (_fd_int < 0) {
			VYR_ERR("failed to open %s err: %d", _int_path, _fd_int);

		} else {
			set_baudrate(_fd_int, _baudrate);
		}
	}

	return _fd_ext >= 0 && _fd_int >= 0;
}

void SERIALPASSTHRU::close_ports()
{
	// The second task must be gone before the descriptors are closed, since it reads and writes
	// them without a lock. The ids are set back to -1, so the destructor's call after the one in
	// run() finds nothing left to do.
	if (_thread > 0) {
		_thread_should_exit.store(true);
		vyr_task_wait(_thread, nullptr, UINT64_MAX);
		_thread = -1;
	}

	if (_fd_ext >= 0) {
		vyr_close(_fd_ext);
		_fd_ext = -1;
	}

	if (_fd_int >= 0) {
		vyr_close(_fd_int);
		_fd_int = -1;
	}
}

int SERIALPASSTHRU::ext_to_int_trampoline(int argc, char *argv[])
{
	SERIALPASSTHRU *object = get_instance();

	if (object != nullptr) {
		object->ext_to_int();
	}

	return 0;
}

void SERIALPASSTHRU::ext_to_int()
{
	// No real line runs at 0, so the first pass with tracking on already carries the external rate
	// over to the internal port.
	uint32_t last_speed = 0;

	while (!_thread_should_exit.load()) {
		if (_track_baud) {
			struct termios ext_config {};

			if (vyr_tcgetattr(_fd_ext, &ext_config) == 0) {
				const uint32_t speed = vyr_cfgetispeed(&ext_config);

				if (speed != last_speed) {
					last_speed = speed;
					set_baudrate(_fd_int, speed);
					// Bytes still queued in either direction belong to the old rate and are
					// dropped.
					vyr_tcflush(_fd_int, TCIOFLUSH);
				}
			}
		}

		copy_once(_fd_ext, _fd_int);
	}
}

void SERIALPASSTHRU::run()
{
	while (!should_exit()) {
		if (!open_ports()) {
			vyr_usleep(kRetryUs);
			continue;
		}

		// Reached only with both ports open, so the second task starts with two valid descriptors.
		// Later passes find _thread set and go straight to copying.
		if (_thread < 0) {
			_thread = vyr_task_spawn_cmd("serial_passthru-ext->int", SCHED_DEFAULT, 204, 1224, ext_to_int_trampoline,
						     nullptr);

			if (_thread < 0) {
				VYR_ERR("failed to start the second task (%d)", _thread);
				vyr_usleep(kRetryUs);
				continue;
			}
		}

		// Polled with a short time-out rather than blocking, so that a stop is seen at once.
		copy_once(_fd_int, _fd_ext);
	}

	close_ports();
}

int SERIALPASSTHRU::print_status()
{
	// The rate shown is the one given at start; with tracking, the internal port may be running at
	// another.
	VYR_INFO("%s <-> %s, %u baud%s, %s", _ext_path, _int_path, static_cast<unsigned>(_baudrate),
		 _track_baud ? " (following the external side)" : "",
		 _fd_ext >= 0 && _fd_int >= 0 ? "both open" : "waiting for the ports");
	return 0;
}

int SERIALPASSTHRU::task_spawn(int argc, char *argv[])
{
	return start_task("passthru", SCHED_DEFAULT, 205, 1224, argv + 1, false);
}

SERIALPASSTHRU *SERIALPASSTHRU::instantiate(int argc, char *argv[])
{
	const char *ext_path = nullptr;
	const char *int_path = nullptr;
	int baudrate = 115200;
	bool track = false;
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	// argv[0] is the first option: the one before it is the task's name, which the option
	// parser passes over.
	while ((ch = vyr_getopt(argc + 1, argv - 1, "e:d:b:t", &myoptind, &myoptarg)) != -1) {
		switch (ch) {
		case 'e':
			ext_path = myoptarg;
			break;

		case 'd':
			int_path = myoptarg;
			break;

		case 'b':
			// This only bounds the number; set_baudrate() compares it with kRates once a port is
			// open.
			if (vyr_get_parameter_value(myoptarg, baudrate) != 0 || baudrate < 0 || baudrate > 3000000) {
				VYR_ERR("baudrate parsing failed");
				return nullptr;
			}

			break;

		case 't':
			track = true;
			break;

		default:
			print_usage("unrecognized flag");
			return nullptr;
		}
	}

	// Checking the devices here makes a wrong path fail the start, where run() would keep retrying
	// it every second.
	if (ext_path == nullptr || !accessible(ext_path)) {
		VYR_ERR("Invalid external device (-e) %s", ext_path != nullptr ? ext_path : "");
		return nullptr;
	}

	if (int_path == nullptr || !accessible(int_path)) {
		VYR_ERR("Invalid internal device (-d) %s", int_path != nullptr ? int_path : "");
		return nullptr;
	}

	return new SERIALPASSTHRU(ext_path, int_path, static_cast<uint32_t>(baudrate), track);
}

int SERIALPASSTHRU::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

int SERIALPASSTHRU::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("serial_passthru", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_STRING('e', nullptr, "<file:dev>", "External device path", false);
	PRINT_MODULE_USAGE_PARAM_STRING('d', nullptr, "<file:dev>", "Internal device path", false);
	PRINT_MODULE_USAGE_PARAM_INT('b', 115200, 0, 3000000, "Baudrate", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('t', "Track the External devices baudrate on internal device", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", nullptr);
	return 0;
}

int serial_passthru_main(int argc, char *argv[])
{
	return SERIALPASSTHRU::main(argc, argv);
}
