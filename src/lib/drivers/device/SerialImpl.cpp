// Drives one serial port through the board OS's descriptor calls. Settings wait in members until
// open() checks the path, opens it, runs configurePort() and only then sets _open and sends the
// line options. The baud rate and line option setters store their value and touch the hardware
// only while _open is set, so they work before or after open(). Reading, writing and
// bytesAvailable() refuse a closed port with -1, while flush() just does nothing on one.
#define MODULE_NAME "SerialImpl"

#include "SerialImpl.hpp"

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace device
{

namespace
{

// Rates with a speed code of their own on the board OS; others are passed as the number itself.
constexpr uint32_t kStandardRates[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000,
				       921600, 1000000, 1500000
				      };

// Decides only whether configurePort() warns; the rate is used either way, so 420000 is warned
// about and still set.
bool standard_rate(uint32_t baudrate)
{
	for (uint32_t rate : kStandardRates) {
		if (rate == baudrate) {
			return true;
		}
	}

	return false;
}

} // namespace

// A null or unusable path does not fail construction: _port stays empty and the next open()
// reports it as invalid.
SerialImpl::SerialImpl(const char *port, uint32_t baudrate, SerialConfig::ByteSize bytesize,
		       SerialConfig::Parity parity, SerialConfig::StopBits stopbits, SerialConfig::FlowControl flowcontrol) :
	_baudrate(baudrate),
	_bytesize(bytesize),
	_parity(parity),
	_stopbits(stopbits),
	_flowcontrol(flowcontrol)
{
	if (validatePort(port)) {
		setPort(port);
	}
}

SerialImpl::~SerialImpl()
{
	if (isOpen()) {
		close();
	}
}

bool SerialImpl::validatePort(const char *port)
{
	struct stat st;

	if (port == nullptr || vyr_stat(port, &st) != 0) {
		return false;
	}

	// Both owner bits are needed because open() asks for O_RDWR. These are the file's mode bits,
	// not a test of the caller's own access.
	return (st.st_mode & S_IRUSR) && (st.st_mode & S_IWUSR);
}

bool SerialImpl::setPort(const char *port)
{
	// While the port is open, _port has to name the device behind _serial_fd, since error messages
	// print it.
	if (_open) {
		VYR_ERR("Cannot set port after port has already been opened");
		return false;
	}

	if (!validatePort(port)) {
		return false;
	}

	strncpy(_port, port, sizeof(_port) - 1);
	_port[sizeof(_port) - 1] = '\0';
	return true;
}

bool SerialImpl::configure()
{
	return configurePort() == 0;
}

// Reads the port's current settings, changes the raw-mode, framing and rate parts and writes the
// whole back. It works on _serial_fd and not on _open, because open() calls it before _open is
// set.
int SerialImpl::configurePort()
{
	if (_baudrate == 0) {
		VYR_ERR("baudrate not specified");
		return -EINVAL;
	}

	if (!standard_rate(_baudrate)) {
		VYR_WARN("Using non-standard baudrate: %lu", static_cast<unsigned long>(_baudrate));
	}

	termios uart_config{};
	int ret = vyr_tcgetattr(_serial_fd, &uart_config);

	if (ret < 0) {
		VYR_ERR("ERR: %d (tcgetattr)", ret);
		return ret;
	}

	// A raw byte stream: no output processing, no input translation, no echo or line editing.
	uart_config.c_oflag &= ~OPOST;
	uart_config.c_iflag &= ~(IGNBRK | BRKINT | ICRNL | INLCR | PARMRK | INPCK | ISTRIP | IXON);
	uart_config.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN | ISIG);

	// The framing bits are only OR-ed in below, so leftovers such as an earlier parity or second
	// stop bit must be cleared first.
	uart_config.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);

	switch (_bytesize) {
	case SerialConfig::ByteSize::FiveBits: uart_config.c_cflag |= CS5; break;

	case SerialConfig::ByteSize::SixBits: uart_config.c_cflag |= CS6; break;

	case SerialConfig::ByteSize::SevenBits: uart_config.c_cflag |= CS7; break;

	case SerialConfig::ByteSize::EightBits:
	default: uart_config.c_cflag |= CS8; break;
	}

	// PARENB turns parity on and PARODD selects odd, so even parity is PARENB alone.
	if (_parity == SerialConfig::Parity::Odd) {
		uart_config.c_cflag |= PARENB | PARODD;

	} else if (_parity == SerialConfig::Parity::Even) {
		uart_config.c_cflag |= PARENB;
	}

	if (_stopbits == SerialConfig::StopBits::Two) {
		uart_config.c_cflag |= CSTOPB;
	}

	if (_flowcontrol == SerialConfig::FlowControl::Enabled) {
		uart_config.c_cflag |= CRTSCTS;
	}

	if ((ret = vyr_cfsetispeed(&uart_config, _baudrate)) < 0) {
		VYR_ERR("ERR: %d (cfsetispeed)", ret);
		return ret;
	}

	if ((ret = vyr_cfsetospeed(&uart_config, _baudrate)) < 0) {
		VYR_ERR("ERR: %d (cfsetospeed)", ret);
		return ret;
	}

	// Up to here only the local structure has changed. TCSANOW applies it at once, without waiting
	// for queued output to be sent.
	if ((ret = vyr_tcsetattr(_serial_fd, TCSANOW, &uart_config)) < 0) {
		VYR_ERR("ERR: %d (tcsetattr)", ret);
		return ret;
	}

	return 0;
}

// Also sends 0 when inversion is off, which clears a setting left on the device.
void SerialImpl::applyInversion()
{
	vyr_ioctl(_serial_fd, TIOCSINVERT, _inverted_mode ? (SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX) : 0);
}

bool SerialImpl::open()
{
	if (isOpen()) {
		return true;
	}

	if (!validatePort(_port)) {
		VYR_ERR("Invalid port %s", _port);
		return false;
	}

	// O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK makes reads and
	// writes return at once, so waiting is left to the poll in readAtLeast().
	const int fd = vyr_open(_port, O_RDWR | O_NOCTTY | O_NONBLOCK);

	if (fd < 0) {
		VYR_ERR("failed to open %s err: %d", _port, -fd);
		return false;
	}

	_serial_fd = fd;

	const int ret = configurePort();

	// The descriptor is given back and reset, and _open is still false, so a later open() starts
	// afresh.
	if (ret != 0) {
		VYR_ERR("failed to configure %s err: %d", _port, -ret);
		vyr_close(_serial_fd);
		_serial_fd = -1;
		return false;
	}

	_open = true;

	if (_single_wire_mode) {
		vyr_ioctl(_serial_fd, TIOCSSINGLEWIRE, SER_SINGLEWIRE_ENABLED);
	}

	if (_swap_rx_tx_mode) {
		vyr_ioctl(_serial_fd, TIOCSSWAP, SER_SWAP_ENABLED);
	}

	applyInversion();
	return true;
}

// Tests the descriptor, so a second call closes nothing. The settings and _port stay for the next
// open().
bool SerialImpl::close()
{
	if (_serial_fd >= 0) {
		vyr_close(_serial_fd);
	}

	_serial_fd = -1;
	_open = false;
	return true;
}

int SerialImpl::bytesAvailable()
{
	if (!_open) {
		VYR_ERR("Device not open!");
		return -1;
	}

	int bytes = 0;

	// The OS writes the count through the address passed as an integer. A failed query gives 0,
	// the same as an empty queue.
	if (vyr_ioctl(_serial_fd, FIONREAD, reinterpret_cast<unsigned long>(&bytes)) < 0) {
		return 0;
	}

	return bytes;
}

ssize_t SerialImpl::read(uint8_t *buffer, size_t buffer_size)
{
	if (!_open) {
		VYR_ERR("Cannot read from serial device until it has been opened");
		return -1;
	}

	return vyr_read(_serial_fd, buffer, buffer_size);
}

// Returns as soon as character_count bytes are in, or with what has come by the time-out, possibly
// 0. The result can exceed character_count, up to buffer_size, because each read takes all that
// fits.
ssize_t SerialImpl::readAtLeast(uint8_t *buffer, size_t buffer_size, size_t character_count,
				uint32_t timeout_msec)
{
	if (!_open) {
		VYR_ERR("Cannot readAtLeast from serial device until it has been opened");
		return -1;
	}

	if (buffer_size < character_count) {
		VYR_ERR("%s: Buffer not big enough to hold desired amount of read data", "readAtLeast");
		return -1;
	}

	const hrt_abstime start_time_us = hrt_absolute_time();
	const uint64_t timeout_us = static_cast<uint64_t>(timeout_msec) * 1000;
	// The time character_count bytes take on the line (10 bit times each).
	const uint32_t bytes_per_second = _baudrate / 10;
	// At 115200 baud this is 11520 bytes per second, so 10 characters give 868 us. A rate below 10
	// would make the divisor 0, hence the test.
	const uint64_t sleep_us = bytes_per_second > 0 ? character_count * 1000000ull / bytes_per_second : 0;
	size_t total = 0;

	while (total < character_count) {
		const uint64_t elapsed_us = hrt_elapsed_time(&start_time_us);

		if (elapsed_us >= timeout_us) {
			break;
		}

		// Rounded up, so that 1 us left waits 1 ms instead of polling with 0 in a busy loop. The
		// check above keeps the subtraction from wrapping.
		const int remaining_ms = static_cast<int>((timeout_us - elapsed_us + 999) / 1000);
		vyr_pollfd fds{};
		fds.fd = _serial_fd;
		fds.events = POLLIN;

		if (vyr_poll(&fds, 1, remaining_ms) <= 0) {
			continue; // nothing yet: the time check ends the loop
		}

		if (!(fds.revents & POLLIN)) {
			VYR_ERR("Got a poll error");
			return -1;
		}

		// Lets the rest of the message arrive so that one read can collect it, instead of one read
		// per few bytes. The sleep is not cut to the time left, so the return can come that much
		// after the time-out.
		if (sleep_us > 0 && bytesAvailable() < static_cast<int>(character_count)) {
			vyr_usleep(sleep_us);
		}

		const ssize_t n = vyr_read(_serial_fd, buffer + total, buffer_size - total);

		if (n > 0) {
			total += static_cast<size_t>(n);
		}
	}

	return static_cast<ssize_t>(total);
}

ssize_t SerialImpl::write(const void *buffer, size_t buffer_size)
{
	if (!_open) {
		VYR_ERR("Cannot write to serial device until it has been opened");
		return -1;
	}

	const ssize_t written = vyr_write(_serial_fd, buffer, buffer_size);

	// -EAGAIN means the output queue has no room on this non-blocking descriptor. It is returned
	// without a log line, and the caller has to send the data again.
	if (written < 0 && written != -EAGAIN) {
		VYR_ERR("%s write error %d", _port, static_cast<int>(written));
	}

	return written;
}

void SerialImpl::flush()
{
	if (_open) {
		// Discards both received bytes not yet read and written bytes not yet sent; it does not
		// wait for output.
		vyr_tcflush(_serial_fd, TCIOFLUSH);
	}
}

bool SerialImpl::setBaudrate(uint32_t baudrate)
{
	if (baudrate == _baudrate) {
		return true;
	}

	_baudrate = baudrate;

	if (_open) {
		return configure();
	}

	return true;
}

// The flag is kept across close(), so each later open() sends it again; no method here clears it.
bool SerialImpl::setSingleWireMode()
{
	_single_wire_mode = true;

	if (_open) {
		vyr_ioctl(_serial_fd, TIOCSSINGLEWIRE, SER_SINGLEWIRE_ENABLED);
	}

	return true;
}

bool SerialImpl::setSwapRxTxMode()
{
	_swap_rx_tx_mode = true;

	if (_open) {
		vyr_ioctl(_serial_fd, TIOCSSWAP, SER_SWAP_ENABLED);
	}

	return true;
}

bool SerialImpl::setInvertedMode(bool enable)
{
	_inverted_mode = enable;

	if (_open) {
		applyInversion();
	}

	return true;
}

} // namespace device
