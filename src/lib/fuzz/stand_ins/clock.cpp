/*
 * Stand-in for the clocks (drivers/drv_hrt.h, vyr/clock.h): one microsecond count that moves
 * only when the target moves it or something sleeps (a sleep returns at once, the time passed).
 */
#include "../stand_ins.h"

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>

namespace
{
uint64_t now_us = 1;
} // namespace

namespace fuzz_support
{

uint64_t time_us()
{
	return now_us;
}

void set_time_us(uint64_t t)
{
	now_us = t;
}

void advance_time_us(uint64_t dt)
{
	now_us += dt;
}

} // namespace fuzz_support

hrt_abstime hrt_absolute_time(void)
{
	return now_us;
}

hrt_abstime hrt_elapsed_time(const hrt_abstime *then)
{
	return *then > now_us ? 0 : now_us - *then;
}

// vyr_clock_us() reads the test clock's flags inline, then this: the flags stay off here.
namespace vyr
{
std::atomic<bool> g_test_clock_on{false};
std::atomic<uint64_t> g_test_clock_now{0};
std::atomic<bool> g_plain_test_clock{false};
std::atomic<bool> g_lockstep_on{false};
} // namespace vyr

uint64_t vyr_clock_read_us(void)
{
	return now_us;
}

void vyr_usleep(uint64_t us)
{
	now_us += us;
}

void vyr_sleep_until(uint64_t deadline_us)
{
	if (deadline_us > now_us) {
		now_us = deadline_us;
	}
}
