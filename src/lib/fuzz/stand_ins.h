/*
 * What the fuzzing targets' stand-ins for the platform share: a clock the target drives by hand.
 *
 * A target links the few platform pieces its parser calls as stand-ins (the stand_ins folder), not
 * the platform library: log lines are formatted and dropped, the clock moves only when the
 * target (or a sleep) moves it.
 */
#pragma once

#include <stdint.h>

namespace fuzz_support
{

/* The stand-in clock (hrt_absolute_time, vyr_clock_us), in microseconds. */
uint64_t time_us();
void set_time_us(uint64_t t);
void advance_time_us(uint64_t dt);

} // namespace fuzz_support
