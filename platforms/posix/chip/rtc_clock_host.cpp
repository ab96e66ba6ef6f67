/*
 * The wall clock of the host model (vyr/realtime.h): a base time of day plus the platform time
 * elapsed since the base was taken.
 */
#include <vyr/clock.h>
#include <vyr/realtime.h>

#include <errno.h>
#include <mutex>
#include <stdint.h>

namespace
{

constexpr int64_t kNsPerSec = 1000000000;

std::mutex lock;
bool have_base = false;
int64_t base_wall_ns = 0;
uint64_t base_platform_us = 0;

int64_t host_time_of_day_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

} // namespace

int vyr_realtime_get(struct timespec *ts)
{
	if (ts == nullptr) {
		return -EINVAL;
	}

	std::lock_guard<std::mutex> guard(lock);
	const uint64_t now_us = vyr_clock_us();

	if (!have_base) {
		base_wall_ns = host_time_of_day_ns();
		base_platform_us = now_us;
		have_base = true;
	}

	// A test clock set back below the base reads as no time elapsed.
	const uint64_t elapsed_us = now_us > base_platform_us ? now_us - base_platform_us : 0;
	const int64_t wall_ns = base_wall_ns + static_cast<int64_t>(elapsed_us) * 1000;
	ts->tv_sec = static_cast<time_t>(wall_ns / kNsPerSec);
	ts->tv_nsec = static_cast<long>(wall_ns % kNsPerSec);
	return 0;
}

int vyr_realtime_set(const struct timespec *ts)
{
	if (ts == nullptr || ts->tv_sec < 0 || ts->tv_sec > INT64_MAX / kNsPerSec - 1 || ts->tv_nsec < 0
	    || ts->tv_nsec >= kNsPerSec) {
		return -EINVAL;
	}

	std::lock_guard<std::mutex> guard(lock);
	base_wall_ns = static_cast<int64_t>(ts->tv_sec) * kNsPerSec + ts->tv_nsec;
	base_platform_us = vyr_clock_us();
	have_base = true;
	return 0;
}
