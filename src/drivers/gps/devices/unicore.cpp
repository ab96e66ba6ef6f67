/*
 * Picks Unicore sentences out of a character stream, one character at a time. parseChar() collects
 * the text after '#' up to '*', then eight checksum characters, and only when the CRC matches is
 * the text handed on by its name. Values are then read by their position after the ';'. A record
 * is replaced only once all the fields it needs have parsed, so a bad sentence leaves the last
 * good values in place.
 */
#include "unicore.h"

#include "rtcm.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// The field numbered `index` (from 0) after the first ';' of text; null when there is none.
// The field ends at the next ',' or the end.
const char *field_after_semicolon(const char *text, int index)
{
	const char *p = strchr(text, ';');

	if (p == nullptr) {
		return nullptr;
	}

	p++;

	for (int i = 0; i < index; i++) {
		p = strchr(p, ',');

		if (p == nullptr) {
			return nullptr;
		}

		p++;
	}

	return p;
}

// A number filling its whole field; false for an empty or malformed one.
bool field_number(const char *text, int index, float &value)
{
	const char *p = field_after_semicolon(text, index);

	if (p == nullptr || *p == ',' || *p == '\0') {
		return false;
	}

	char *end = nullptr;
	value = strtof(p, &end);
	// The number must end where the field ends: "1.5," is taken, "1.5x," is not.
	return end != p && (*end == ',' || *end == '\0');
}

} // namespace

void UnicoreParser::reset()
{
	_state = State::Uninit;
	_buffer_pos = 0;
	_buffer_crc_pos = 0;
}

UnicoreParser::Result UnicoreParser::parseChar(char c)
{
	switch (_state) {
	case State::Uninit:
		if (c == '#') {
			_state = State::GotHashtag;
			_buffer_pos = 0;
		}

		break;

	case State::GotHashtag:
		if (c == '*') {
			_state = State::GotStar;
			_buffer[_buffer_pos] = '\0';
			_buffer_crc_pos = 0;

		} else if (_buffer_pos >= sizeof(_buffer) - 1) {
			// One place is kept for the closing zero, so a text of more than 599 characters is
			// dropped and the search for '#' starts again.
			reset();

		} else {
			_buffer[_buffer_pos++] = c;
		}

		break;

	case State::GotStar:
		_buffer_crc[_buffer_crc_pos++] = c;

		if (_buffer_crc_pos == 8) {
			_buffer_crc[8] = '\0';
			// Set before the checks, so the next sentence can start whatever their result.
			_state = State::Uninit;

			if (!crcCorrect()) {
				return Result::WrongCrc;
			}

			return handleSentence();
		}

		break;
	}

	return Result::None;
}

bool UnicoreParser::crcCorrect() const
{
	// strtoul() would accept a sign or blanks and stop quietly at a wrong character, so each of
	// the eight is checked first.
	for (unsigned i = 0; i < 8; i++) {
		const char c = _buffer_crc[i];

		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
			return false;
		}
	}

	const uint32_t sent = static_cast<uint32_t>(strtoul(_buffer_crc, nullptr, 16));
	return calculateCRC32(_buffer_pos, reinterpret_cast<const uint8_t *>(_buffer), 0) == sent;
}

UnicoreParser::Result UnicoreParser::handleSentence()
{
	if (strncmp(_buffer, "UNIHEADINGA", 11) == 0) {
		return extractHeading() ? Result::GotHeading : Result::WrongStructure;
	}

	if (strncmp(_buffer, "AGRICA", 6) == 0) {
		return extractAgrica() ? Result::GotAgrica : Result::WrongStructure;
	}

	return Result::UnknownSentence;
}

bool UnicoreParser::extractHeading()
{
	Heading h{};

	if (!field_number(_buffer, 2, h.baseline_m) || !field_number(_buffer, 3, h.heading_deg)
	    || !field_number(_buffer, 6, h.heading_stddev_deg)) {
		return false;
	}

	_heading = h;
	return true;
}

bool UnicoreParser::extractAgrica()
{
	Agrica a{};
	float *const fields[] = {&a.velocity_m_s, &a.velocity_north_m_s, &a.velocity_east_m_s, &a.velocity_up_m_s,
				 &a.stddev_velocity_north_m_s, &a.stddev_velocity_east_m_s, &a.stddev_velocity_up_m_s
				};

	for (int i = 0; i < 7; i++) {
		// The seven values are fields 22 to 28, in the order of the pointer table.
		if (!field_number(_buffer, 22 + i, *fields[i])) {
			return false;
		}
	}

	_agrica = a;
	_agrica_valid = true;
	return true;
}
