#include "nmea_framing.h"

#include <math.h>
#include <stdlib.h>

namespace
{

int hex_digit(char c)
{
	// Upper case only: the checksum is written with upper-case digits.
	if (c >= '0' && c <= '9') {
		return c - '0';
	}

	if (c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}

	return -1;
}

} // namespace

int NMEAFraming::parseChar(uint8_t b)
{
	int ret = 0;

	switch (_state) {
	case State::uninit:
		if (b == '$') {
			_state = State::got_sync1;
			_bytes = 0;
			_buffer[_bytes++] = static_cast<char>(b);
		}

		break;

	case State::got_sync1:
		if (b == '$') {
			_bytes = 0;
			_buffer[_bytes++] = static_cast<char>(b);

		} else if (_bytes >= _capacity - 5) {
			// Longer than any sentence: not one.
			reset();

		} else {
			if (b == '*') {
				_state = State::got_asteriks;
			}

			_buffer[_bytes++] = static_cast<char>(b);
		}

		break;

	case State::got_asteriks:
		_buffer[_bytes++] = static_cast<char>(b);
		_state = State::got_first_cs_byte;
		break;

	case State::got_first_cs_byte: {
			_buffer[_bytes++] = static_cast<char>(b);
			uint8_t checksum = 0;

			for (size_t i = 1; i + 3 < _bytes; i++) {
				checksum ^= static_cast<uint8_t>(_buffer[i]);
			}

			const int high = hex_digit(_buffer[_bytes - 2]);
			const int low = hex_digit(_buffer[_bytes - 1]);

			if (high >= 0 && low >= 0 && checksum == ((high << 4) | low)) {
				ret = static_cast<int>(_bytes);
			}

			_buffer[_bytes] = '\0';
			_state = State::uninit;
			_bytes = 0;
			break;
		}
	}

	return ret;
}

int NMEAFields::countCommas(const char *text)
{
	int n = 0;

	for (const char *c = text; *c != '\0' && *c != '*'; c++) {
		if (*c == ',') {
			n++;
		}
	}

	return n;
}

bool NMEAFields::advance()
{
	if (*_p == ',') {
		_p++;
		return true;
	}

	return false;
}

bool NMEAFields::nextEmpty() const
{
	return *_p != ',' || _p[1] == ',' || _p[1] == '*' || _p[1] == '\0';
}

double NMEAFields::number(double empty)
{
	if (!advance()) {
		return empty;
	}

	if (*_p == ',' || *_p == '*' || *_p == '\0') {
		return empty;
	}

	char *end = nullptr;
	const double v = strtod(_p, &end);
	_p = end;

	while (*_p != ',' && *_p != '*' && *_p != '\0') {
		_p++;
	}

	return v;
}

int NMEAFields::integer(int empty)
{
	const double v = number(empty);
	return isfinite(v) && fabs(v) < 2147483647.0 ? static_cast<int>(v) : empty;
}

char NMEAFields::character(char empty)
{
	if (!advance() || *_p == ',' || *_p == '*' || *_p == '\0') {
		return empty;
	}

	const char c = *_p;

	while (*_p != ',' && *_p != '*' && *_p != '\0') {
		_p++;
	}

	return c;
}

void NMEAFields::skip()
{
	if (!advance()) {
		return;
	}

	while (*_p != ',' && *_p != '*' && *_p != '\0') {
		_p++;
	}
}

double nmea_degrees(double ddmm, char hemisphere)
{
	const double degrees = floor(ddmm / 100.0);
	const double value = degrees + (ddmm - degrees * 100.0) / 60.0;
	return hemisphere == 'S' || hemisphere == 'W' ? -value : value;
}
