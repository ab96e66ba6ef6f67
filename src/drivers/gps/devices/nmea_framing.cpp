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

	// Fields are plain decimals ("-4707.40736"): digits into an integer, then one correctly
	// rounded division (as exact as the library's conversion while the digits fit 2^53), which
	// costs a fraction of it. Anything else goes to the library.
	const char *p = _p;
	const bool negative = *p == '-';

	if (*p == '-' || *p == '+') {
		p++;
	}

	uint64_t mantissa = 0;
	int digits = 0;
	int decimals = 0;
	bool point = false;

	for (; *p != ',' && *p != '*' && *p != '\0'; p++) {
		if (*p >= '0' && *p <= '9') {
			mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
			digits++;
			decimals += point ? 1 : 0;

		} else if (*p == '.' && !point) {
			point = true;

		} else {
			break;
		}
	}

	static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

	if ((*p == ',' || *p == '*' || *p == '\0') && digits > 0 && digits <= 15) {
		_p = p;
		const double v = static_cast<double>(mantissa) / kPowers[decimals];
		return negative ? -v : v;
	}

	char *end = nullptr;
	const double v = strtod(_p, &end);
	_p = end > _p ? end : _p;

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
