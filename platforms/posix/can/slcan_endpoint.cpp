/*
 * Turns ASCII command lines from a pseudo-terminal into CAN frames on the simulated bus, and
 * frames from the bus back into lines. Bytes pass from ready() to input(), which cuts them at CR
 * and gives each line to command_locked(). Accepted frames wait in a ring that the bus empties
 * through offer() and transmitted(), while received() writes the other direction. input() and the
 * getters take the bus lock; the bus callbacks take none themselves.
 */
#include "slcan_endpoint.hpp"

#include "../serial/pty_host.h"

#include <vyr/clock.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

namespace vyr
{
namespace can
{
namespace
{
// Indexed by the digit of "Sn": S6 selects 500000.
constexpr uint32_t kRates[9] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000};
constexpr char kBell = 0x07;

int hex_digit(char c)
{
	if (c >= '0' && c <= '9') {
		return c - '0';
	}

	if (c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}

	if (c >= 'a' && c <= 'f') {
		return c - 'a' + 10;
	}

	return -1;
}

// Does no bounds check, so the caller must know that the text holds enough digits. Eight digits
// fill the result; "1F" gives 1, then 1 * 16 + 15 = 31.
bool hex_value(const char *text, size_t digits, uint32_t &out)
{
	out = 0;

	for (size_t i = 0; i < digits; i++) {
		const int d = hex_digit(text[i]);

		if (d < 0) {
			return false;
		}

		out = (out << 4) | uint32_t(d);
	}

	return true;
}
} // namespace

SlcanEndpoint::SlcanEndpoint(Bus &bus, const char *name) : Controller(name, false), _bus_ref(bus)
{
	_bus_ref.attach(*this);
}

SlcanEndpoint::~SlcanEndpoint()
{
	close();

	if (bus() != nullptr) {
		bus()->detach(*this);
	}
}

int SlcanEndpoint::open(const char *host_link_path)
{
	if (_pty != nullptr) {
		return -EBUSY;
	}

	const serial::PtyListener listener{this, wanted, ready};
	int ret = serial::pty_open(host_link_path, listener, &_pty);

	// Nothing on the board opens this end: the link goes up at once.
	if (ret == 0) {
		ret = serial::pty_publish(_pty);

		// Clearing the pointer lets open() be tried again instead of answering -EBUSY.
		if (ret != 0) {
			serial::pty_close(_pty);
			_pty = nullptr;
		}
	}

	return ret;
}

void SlcanEndpoint::close()
{
	if (_pty != nullptr) {
		serial::pty_close(_pty);
		_pty = nullptr;
	}
}

short SlcanEndpoint::wanted(void *)
{
	return POLLIN;
}

void SlcanEndpoint::ready(void *ctx, short revents)
{
	SlcanEndpoint *self = static_cast<SlcanEndpoint *>(ctx);

	if (!(revents & POLLIN)) {
		return;
	}

	char buffer[256];

	for (;;) {
		const ssize_t n = serial::pty_read(self->_pty, buffer, sizeof(buffer));

		// Ends on an empty read as well as on a negative error such as -EAGAIN.
		if (n <= 0) {
			return;
		}

		self->input(buffer, size_t(n));
	}
}

bool SlcanEndpoint::channel_open()
{
	Bus::Lock lock(_bus_ref);
	return _open;
}

uint32_t SlcanEndpoint::channel_bitrate()
{
	Bus::Lock lock(_bus_ref);
	return _rate;
}

uint32_t SlcanEndpoint::errors_counted()
{
	Bus::Lock lock(_bus_ref);
	_bus_ref.catch_up(_bus_ref.now_locked());
	return _errors;
}

void SlcanEndpoint::reply(const char *text, size_t len)
{
	if (_pty == nullptr) {
		return;
	}

	// A short or failed write is not repeated; the loss shows up as 0x08 in the next F answer.
	if (serial::pty_write(_pty, text, len) != ssize_t(len)) {
		_overrun = true;
	}
}

void SlcanEndpoint::input(const char *bytes, size_t len)
{
	Bus::Lock lock(_bus_ref);
	const uint64_t now = _bus_ref.now_locked();
	_bus_ref.catch_up(now);

	for (size_t i = 0; i < len; i++) {
		const char c = bytes[i];

		// Skipping LF lets a tool end its lines with CR LF without causing an extra empty command.
		if (c == '\n') {
			continue;
		}

		if (c != '\r') {
			if (_line_len < kLineMax) {
				_line[_line_len++] = c;

			} else {
				// The line is refused as a whole at its CR, so a cut-off command never runs.
				_line_overflow = true;
			}

			continue;
		}

		if (_line_overflow) {
			reply(&kBell, 1);

		} else {
			command_locked(_line, _line_len, now);
		}

		_line_len = 0;
		_line_overflow = false;
	}

	_bus_ref.touch(now);
}

// The line must not be empty, since its first character is read before the length check.
bool SlcanEndpoint::parse_frame(const char *line, size_t len, BusFrame &out) const
{
	const bool extended = line[0] == 'T';
	const size_t id_digits = extended ? 8 : 3;
	uint32_t id = 0;
	uint32_t dlc = 0;

	// The order matters: the minimum length is tested before any digit is read, and the exact
	// length before the data bytes are. "t1232BEEF" has id 0x123 and dlc 2, so it needs 1 + 3 + 1
	// + 4 = 9 characters.
	if (len < 1 + id_digits + 1 || !hex_value(line + 1, id_digits, id) || !hex_value(line + 1 + id_digits, 1, dlc) ||
	    dlc > 8 || len != 1 + id_digits + 1 + 2 * dlc || id > (extended ? 0x1fffffffu : 0x7ffu)) {
		return false;
	}

	out = BusFrame{};
	out.id = id;
	out.extended = extended;
	out.dlc = uint8_t(dlc);

	for (uint32_t i = 0; i < dlc; i++) {
		uint32_t byte = 0;

		if (!hex_value(line + 2 + id_digits + 2 * i, 2, byte)) {
			return false;
		}

		out.data[i] = uint8_t(byte);
	}

	return true;
}

// Gives one answer per line: an accepted command returns after its reply, and whatever breaks out
// of the switch gets the bell.
void SlcanEndpoint::command_locked(const char *line, size_t len, uint64_t now_us)
{
	static const char kOk = '\r';

	if (len == 0) {
		reply(&kOk, 1);
		return;
	}

	switch (line[0]) {
	case 'S':
		if (len == 2 && line[1] >= '0' && line[1] <= '8' && !_open) {
			_rate = kRates[line[1] - '0'];
			reply(&kOk, 1);
			return;
		}

		break;

	case 'O':
		// A rate must have been set by S before; it outlives C, so the channel can be reopened
		// without a new S.
		if (len == 1 && !_open && _rate != 0) {
			_open = true;
			_bus_error = false;
			_overrun = false;
			set_online(true, _rate, now_us);
			reply(&kOk, 1);
			return;
		}

		break;

	case 'C':
		if (len == 1) {
			_open = false;
			// Frames still waiting are dropped. The head may stay where it is, because slots are
			// counted from it.
			_tx_count = 0;
			set_online(false, 0, now_us);
			reply(&kOk, 1);
			return;
		}

		break;

	case 'Z':
		if (len == 2 && (line[1] == '0' || line[1] == '1') && !_open) {
			_timestamps = line[1] == '1';
			reply(&kOk, 1);
			return;
		}

		break;

	case 'F':
		if (len == 1) {
			// A full ring in error warning and error passive gives 0x02 + 0x04 + 0x20, answered as
			// "F26".
			const unsigned flags = (_tx_count == kTxCapacity ? 0x02u : 0u) | (error_warning() ? 0x04u : 0u) |
					       (_overrun ? 0x08u : 0u) | (error_passive() ? 0x20u : 0u) | (_bus_error ? 0x80u : 0u);
			char text[8];
			const int n = snprintf(text, sizeof(text), "F%02X\r", flags);
			// Cleared before the reply, so that an overrun caused by this very answer is kept for
			// the next F.
			_bus_error = false;
			_overrun = false;
			reply(text, size_t(n));
			return;
		}

		break;

	case 't':
	case 'T': {
			BusFrame f;

			if (_open && _tx_count < kTxCapacity && parse_frame(line, len, f)) {
				_tx[(_tx_head + _tx_count) % kTxCapacity] = f;
				_tx_count++;
				// Confirms only that the frame is queued, not that it was sent.
				reply(line[0] == 't' ? "z\r" : "Z\r", 2);
				return;
			}

			break;
		}

	default:
		break;
	}

	reply(&kBell, 1);
}

// Copies the oldest frame but leaves it in the ring; only transmitted() removes it, so an
// unsuccessful frame is offered again.
bool SlcanEndpoint::offer(BusFrame &frame)
{
	if (!_open || _tx_count == 0) {
		return false;
	}

	frame = _tx[_tx_head];
	return true;
}

void SlcanEndpoint::transmitted(uint64_t)
{
	// C may have emptied the ring, and the count must not go below zero.
	if (_tx_count > 0) {
		_tx_head = (_tx_head + 1) % kTxCapacity;
		_tx_count--;
	}
}

void SlcanEndpoint::received(const BusFrame &frame, uint64_t now_us)
{
	if (!_open || frame.remote) {
		return;
	}

	// The longest line, with 8 data bytes, is 1 + 8 + 1 + 16 + 4 + 1 = 31 characters.
	char text[40];
	int n = frame.extended ? snprintf(text, sizeof(text), "T%08X%u", static_cast<unsigned>(frame.id), frame.dlc)
		: snprintf(text, sizeof(text), "t%03X%u", static_cast<unsigned>(frame.id), frame.dlc);

	for (unsigned i = 0; i < frame.dlc; i++) {
		n += snprintf(text + n, sizeof(text) - size_t(n), "%02X", frame.data[i]);
	}

	if (_timestamps) {
		n += snprintf(text + n, sizeof(text) - size_t(n), "%04X", unsigned(now_us / 1000 % kTimestampWrapMs));
	}

	text[n++] = '\r';
	reply(text, size_t(n));
}

// F and O clear the flag, while the count runs on for errors_counted().
void SlcanEndpoint::error_counted(bool)
{
	_bus_error = true;
	_errors++;
}

} // namespace can
} // namespace vyr
