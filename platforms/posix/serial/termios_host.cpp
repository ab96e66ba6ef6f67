/*
 * Terminal attributes of host descriptors: the host keeps speeds as codes, this interface as
 * numbers of baud.
 */
#include "termios_host.h"

#include <errno.h>
#include <stdint.h>

namespace vyr
{
namespace serial
{

namespace
{

struct SpeedCode {
	uint32_t baud;
	speed_t code;
};

// Both lookups scan this table, so a rate missing here can be neither set nor reported.
constexpr SpeedCode kSpeeds[] = {
	{0, B0}, {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
	{600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
	{19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
	{460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
	{1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
	{3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Matches exactly, with no rounding to a near rate: 100000 is refused. On false, code is left
// unwritten.
bool code_of(uint32_t baud, speed_t &code)
{
	for (const SpeedCode &s : kSpeeds) {
		if (s.baud == baud) {
			code = s.code;
			return true;
		}
	}

	return false;
}

uint32_t baud_of(speed_t code)
{
	for (const SpeedCode &s : kSpeeds) {
		if (s.code == code) {
			return s.baud;
		}
	}

	// A code outside the table reads as 0, the same as B0.
	return 0;
}

} // namespace

int host_tcgetattr(int fd, termios *t)
{
	if (tcgetattr(fd, t) != 0) {
		return -errno;
	}

	// Both codes are read before either field is overwritten with baud, since the cfget calls
	// expect a termios in the host's form.
	const uint32_t ispeed = baud_of(cfgetispeed(t));
	const uint32_t ospeed = baud_of(cfgetospeed(t));
	t->c_ispeed = ispeed;
	t->c_ospeed = ospeed;
	return 0;
}

int host_tcsetattr(int fd, int optional_actions, const termios *t)
{
	// The caller's struct holds baud in its speed fields; this copy gets the host's codes instead,
	// 115200 becoming B115200.
	termios host = *t;
	speed_t icode, ocode;

	// Both rates are checked before the descriptor is touched, so an unlisted one changes nothing
	// on it.
	if (!code_of(t->c_ispeed, icode) || !code_of(t->c_ospeed, ocode)) {
		return -EINVAL; // the host's terminal driver has no such rate
	}

	if (cfsetispeed(&host, icode) != 0 || cfsetospeed(&host, ocode) != 0) {
		return -EINVAL;
	}

	return tcsetattr(fd, optional_actions, &host) == 0 ? 0 : -errno;
}

int host_tcflush(int fd, int queue)
{
	return tcflush(fd, queue) == 0 ? 0 : -errno;
}

} // namespace serial
} // namespace vyr
