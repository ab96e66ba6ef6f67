/*
 * What the serial CAN adapter's fuzzing target uses in place of the host stand-in's threads: the
 * pseudo-terminals keep what is written to them, and the bus's timed events fire when the target
 * lets the (stand-in) clock run, as the test clock does.
 */
#pragma once

#include <stdint.h>

#include <string>

namespace slcan_fuzz
{

/* Everything written to the pseudo-terminal opened as link_path since it was opened. */
const std::string &pty_output(const char *link_path);

/* Moves the clock to end_us, firing every event of the models' pumps due on the way (at most
 * max_events of them). */
void run_pumps_until(uint64_t end_us, unsigned max_events);

} // namespace slcan_fuzz
