/*
 * The streams each mode starts with, in list order, with their rates in Hz (a negative rate is
 * unlimited). HEARTBEAT, STATUSTEXT and COMMAND_LONG come first on every link (not in these
 * lists). Some lists name kinds outside the catalogue (GLOBAL_POSITION, GNSS_INTEGRITY): they
 * create nothing.
 */
#pragma once

#include <stddef.h>

struct StreamDefault {
	const char *name;
	float rate; // Hz; kUnlimited, or kHighLatencyRate for the link's own high-latency rate
};

static constexpr float kUnlimited = -1.0f;
static constexpr float kHighLatencyRate = -100.0f;

/* The default list of a mode (0..14) as at most two parts, to be applied in order; false for a
 * mode outside 0..14. */
struct ModeDefaults {
	const StreamDefault *first;
	size_t first_count;
	const StreamDefault *second;
	size_t second_count;
};

bool mode_stream_defaults(int mode, ModeDefaults *out);
