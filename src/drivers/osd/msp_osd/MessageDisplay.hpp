/*
 * msp_osd::MessageDisplay: the status line of the MSP OSD, a 12-character window on a longer text
 * that scrolls.
 *
 * The text is the flight mode's first 3 characters, '|', the arming text's first 4, '|', the
 * heading's first 2 and, while a warning is set, "   WARN: ", the warning (at most 217
 * characters) and 12 blanks. A text of 12 characters or more holds its start for the dwell time,
 * then moves one character per scroll period until its last 12 characters show, then starts over
 * and holds its start again; a changed part restarts the text and its hold. Times are the
 * caller's microseconds (differences taken in 32 bits). No allocation; one user.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace msp_osd
{

enum class MessageDisplayType : uint8_t {
	WARNING = 0,
	FLIGHT_MODE = 1,
	ARMING = 2,
	STATUS = 3,
	HEADING = 4,
};

class MessageDisplay
{
public:
	static constexpr size_t kTextSize = 250;    // each part and the whole text, with the terminator
	static constexpr size_t kWindow = 12;       // characters shown

	MessageDisplay() = default;
	MessageDisplay(uint64_t period_us, uint64_t dwell_us) : period_(period_us), dwell_(dwell_us) {}

	/* Stores a part (at most 249 characters) when it differs from the one held; the flight mode
	 * is kept in upper case. Unknown types are ignored. */
	void set(MessageDisplayType type, const char *text);

	/* The window at time now: kWindow characters and a terminator into out. */
	void get(char *out, uint64_t now);

	void set_period(uint64_t period_us) { period_ = period_us; }
	void set_dwell(uint64_t dwell_us) { dwell_ = dwell_us; }

private:
	static constexpr size_t kTypes = 5;

	char messages_[kTypes][kTextSize] {{}, {"???"}, {"????"}, {}, {"??"}};
	char full_message[kTextSize] {"INITIALIZING"};
	uint16_t index{0};
	uint64_t last_update_{0};
	bool updated_{false};
	uint64_t period_{125000};
	uint64_t dwell_{500000};
};

} // namespace msp_osd
