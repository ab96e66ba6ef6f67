/*
 * A semaphore holding at most one pending signal carries CAN interrupts to a waiting task.
 */
#include "thread.hpp"

#include <vyr/clock.h>

#include <errno.h>

namespace uavcan_stm32h7
{

BusEvent::BusEvent()
{
	vyr_sem_init(&sem_, 0);
}

BusEvent::~BusEvent()
{
	vyr_sem_destroy(&sem_);
}

bool BusEvent::wait(uavcan::MonotonicDuration duration)
{
	if (duration.usec <= 0) {
		return false;
	}

	// Absolute, so a retry after -EINTR keeps the original end time.
	const uint64_t deadline = vyr_clock_us() + uint64_t(duration.usec);

	for (;;) {
		const int ret = vyr_sem_wait_until(&sem_, deadline);

		if (ret == 0) {
			return true;
		}

		if (ret != -EINTR) {
			return false;
		}
	}
}

void BusEvent::signalFromInterrupt()
{
	int count = 0;
	vyr_sem_getvalue(&sem_, &count);

	// Three interrupts before a wait leave count 1: one wait() consumes them all.
	if (count <= 0) {
		vyr_sem_post(&sem_);
	}

	if (signal_cb_ != nullptr) {
		signal_cb_();
	}
}

} // namespace uavcan_stm32h7
