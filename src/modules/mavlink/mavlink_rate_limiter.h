/*
 * MavlinkRateLimiter: lets something happen at most once per interval of the caller's clock.
 */
#pragma once

#include <drivers/drv_hrt.h>

class MavlinkRateLimiter
{
public:
	explicit MavlinkRateLimiter(hrt_abstime interval_us) : _interval(interval_us) {}

	/* True (and t remembered) when at least the interval passed since the last true; false at
	 * the same time again. */
	bool check(hrt_abstime t)
	{
		if (t == _last_sent || t - _last_sent < _interval) {
			return false;
		}

		_last_sent = t;
		return true;
	}

private:
	hrt_abstime _last_sent{0};
	hrt_abstime _interval;
};
