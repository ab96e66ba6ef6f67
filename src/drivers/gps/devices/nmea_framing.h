/*
 * Framing of NMEA-style sentences ("$...*hh\r\n") as the NMEA and Ashtech drivers read them, and
 * the field reader their sentence handlers use.
 *
 * A '$' starts a sentence (and restarts one in progress); '*' is followed by two checksum
 * characters, the XOR of every byte between '$' and '*' written as two upper-case hexadecimal
 * digits. A byte that completes an RTCM 3 frame (when a splitter is given) is handed out first.
 */
#pragma once

#include "rtcm.h"

#include <stddef.h>
#include <stdint.h>

class NMEAFraming
{
public:
	enum class State : uint8_t {
		uninit = 0,
		got_sync1 = 1,
		got_asteriks = 2,
		got_first_cs_byte = 3,
	};

	/* buffer of capacity bytes; a sentence of more than capacity - 5 stored bytes is dropped. */
	NMEAFraming(char *buffer, size_t capacity) : _buffer(buffer), _capacity(capacity) {}

	void reset()
	{
		_state = State::uninit;
		_bytes = 0;
	}

	/* The sentence's length when this byte completes one with a matching checksum (the
	 * sentence is then buffer()[0..length), zero-terminated), else 0. */
	int parseChar(uint8_t b);

	const char *buffer() const { return _buffer; }

private:
	char *const _buffer;
	const size_t _capacity;
	State _state{State::uninit};
	size_t _bytes{0};
};

/*
 * Reads the comma-separated fields of a sentence one after the other. An empty field reads as
 * 0 (or the fallback given); reading past the end gives empty fields.
 */
class NMEAFields
{
public:
	/* text: the sentence from its first field's comma on (after the type), up to '*'. */
	explicit NMEAFields(const char *text) : _p(text) {}

	/* Commas in text up to '*' or its end. */
	static int countCommas(const char *text);

	double number(double empty = 0.0);
	int integer(int empty = 0);
	char character(char empty = '\0');
	/* Skips a field. */
	void skip();
	/* True when the next field is empty. */
	bool nextEmpty() const;

private:
	/* Moves past the separating comma to the next field's start; false at the end. */
	bool advance();

	const char *_p;
};

/* ddmm.mmmm (or dddmm.mmmm) to degrees, negative for hemisphere 'S' or 'W'. */
double nmea_degrees(double ddmm, char hemisphere);
