/*
 * FrSky telemetry byte streams (see frsky_protocol.h).
 */
#include "frsky_protocol.h"

#include <math.h>

namespace frsky
{

uint16_t get_telemetry_flight_mode(int nav_state)
{
	// By navigation state: manual, altitude, position, mission, loiter, return (three states),
	// acro, offboard and so on; -1 where no code exists.
	static constexpr int16_t kCodes[] = {18, 23, 22, 27, 26, 28, 28, 28, 29, 29, 19, -1, -1, -1, 24, 20, -1, 25, 29, 30};

	// The table is indexed by the state itself, so the bounds are checked first. A state outside
	// it gives the same 65535 that a -1 entry becomes in the cast below.
	if (nav_state < 0 || nav_state >= static_cast<int>(sizeof(kCodes) / sizeof(kCodes[0]))) {
		return 65535;
	}

	return static_cast<uint16_t>(kCodes[nav_state]);
}

namespace
{

// Moves n on by one or two, so the caller's count is the length on the wire.
void sport_stuffed(uint8_t byte, uint8_t *out, size_t &n)
{
	if (byte == 0x7E || byte == 0x7D) {
		out[n++] = 0x7D;
		out[n++] = static_cast<uint8_t>(byte ^ 0x20);

	} else {
		out[n++] = byte;
	}
}

} // namespace

size_t sport_frame(uint16_t id, uint32_t value, uint8_t *out)
{
	const uint8_t body[6] = {
		static_cast<uint8_t>(id & 0xff), static_cast<uint8_t>(id >> 8),
		static_cast<uint8_t>(value & 0xff), static_cast<uint8_t>((value >> 8) & 0xff),
		static_cast<uint8_t>((value >> 16) & 0xff), static_cast<uint8_t>(value >> 24),
	};
	// The sum starts with the frame byte, which is written outside the loop and is not stuffed.
	uint16_t crc = SPORT_DATA_FRAME;
	size_t n = 0;
	out[n++] = SPORT_DATA_FRAME;

	for (size_t i = 0; i < 6; i++) {
		crc = static_cast<uint16_t>(crc + body[i]);
		// Adds the carry back into the low byte: 0xF0 + 0x20 = 0x110 becomes 0x11. Two bytes sum
		// to at most 0x1FE, so one fold is enough.
		crc = static_cast<uint16_t>((crc + (crc >> 8)) & 0xff);
		// The sum above takes the plain byte; stuffing affects only what is written.
		sport_stuffed(body[i], out, n);
	}

	// The CRC can itself be 0x7E or 0x7D, so it is stuffed too; that makes the worst case 1 + 7 x
	// 2 = 15 bytes.
	sport_stuffed(static_cast<uint8_t>(0xFF - crc), out, n);
	return n;
}

uint32_t sport_latitude(double latitude_deg)
{
	// One degree is 600000 units. Even 180 degrees gives 108000000, well below bit 30, so the flag
	// bits stay free.
	uint32_t v = static_cast<uint32_t>(fabs(latitude_deg * 1e7) * 0.06);
	return latitude_deg < 0.0 ? v | (1u << 30) : v;
}

uint32_t sport_longitude(double longitude_deg)
{
	uint32_t v = static_cast<uint32_t>(fabs(longitude_deg * 1e7) * 0.06) | (1u << 31);
	return longitude_deg < 0.0 ? v | (1u << 30) : v;
}

tm utc_time(uint64_t time_utc_usec)
{
	// Fractions of a second are dropped. gmtime_r fills the caller's own tm, so no static buffer
	// is shared between threads.
	const time_t seconds = static_cast<time_t>(time_utc_usec / 1000000);
	tm t{};
	gmtime_r(&seconds, &t);
	return t;
}

uint32_t sport_date(uint64_t time_utc_usec)
{
	const tm t = utc_time(time_utc_usec);
	// tm_year counts from 1900 and tm_mon from 0: 2024 is stored as 124 and sent as 24, March is
	// stored as 2 and sent as 3.
	return static_cast<uint32_t>((t.tm_year + 1900 - 2000) & 0xff) << 24 | static_cast<uint32_t>(t.tm_mon + 1) << 16
	       | static_cast<uint32_t>(t.tm_mday) << 8 | 0xFF;
}

uint32_t sport_time(uint64_t time_utc_usec)
{
	const tm t = utc_time(time_utc_usec);
	// The low byte stays 0, where a date has 0xFF: 14:05:09 is 0x0E050900.
	return static_cast<uint32_t>(t.tm_hour) << 24 | static_cast<uint32_t>(t.tm_min) << 16
	       | static_cast<uint32_t>(t.tm_sec) << 8;
}

void DtypeFrame::stuffed(uint8_t byte)
{
	if (byte == 0x5E) {
		_bytes[_size++] = 0x5D;
		_bytes[_size++] = 0x3E;

	} else if (byte == 0x5D) {
		_bytes[_size++] = 0x5D;
		_bytes[_size++] = 0x3D;

	} else {
		_bytes[_size++] = byte;
	}
}

// At its longest a value takes seven bytes, the marker and three stuffed pairs. One that does not
// fit is dropped whole, so the frame never holds half a value and finish() keeps its byte.
void DtypeFrame::value(uint8_t id, uint16_t value)
{
	// Room for the value at its longest and the closing byte.
	if (_size + 8 > sizeof(_bytes)) {
		return;
	}

	// Written directly, because stuffing would turn the marker into data.
	_bytes[_size++] = START_STOP;
	stuffed(id);
	stuffed(static_cast<uint8_t>(value & 0xff));
	stuffed(static_cast<uint8_t>(value >> 8));
}

// The pointer is into this object, so the bytes must be used before the frame is changed. Nothing
// is reset here: clear() has to come before the next frame.
const uint8_t *DtypeFrame::finish(size_t *size)
{
	_bytes[_size++] = START_STOP;
	*size = _size;
	return _bytes;
}

// A frame may be split over several calls, since the progress is kept in the members. If several
// link-quality frames arrive in one call, the last one stays in *v.
bool HostParser::parse(const uint8_t *buf, size_t n, adc_linkquality *v)
{
	bool closed = false;

	for (size_t i = 0; i < n; i++) {
		const uint8_t b = buf[i];

		switch (_state) {
		case State::idle:
			if (b == 0x7E) {
				_state = State::type;
			}

			break;

		case State::type:
			if (b == 0x7E) {
				break; // a closing byte read as an opening one: still waiting for the type
			}

			_type = b;
			_count = 0;
			_state = State::data;
			break;

		case State::data:
			if (b == 0x7E) {
				// A shorter 0xFE frame leaves *v as it was, though it still counts as closed, as
				// does a frame of any other type.
				if (_type == 0xFE && _count >= 3) {
					v->ad1 = _data[0];
					v->ad2 = _data[1];
					v->linkq = _data[2];
				}

				closed = true;
				_state = State::idle;

			} else if (_count < sizeof(_data)) {
				_data[_count++] = b;

			} else {
				// Longer than any frame: not one; wait for the next start.
				_state = State::idle;
			}

			break;
		}
	}

	return closed;
}

} // namespace frsky
