/*
 * vEDO::SubscriptionBlocking<T>: lets a thread sleep until a record arrives (or a time-out).
 *
 * The publication's callback wakes the waiter through a semaphore rather than a condition
 * variable: the callback runs with interrupts masked (possibly in an interrupt handler) and
 * cannot take the waiter's mutex, so a condition-variable signal falling between the waiter's
 * check and its wait would be lost and the record seen only at the time-out. A post is kept
 * until the waiter takes it. Posts are not counted up beyond one, so a wake-up may be stale; the
 * waiter re-checks and sleeps again.
 */
#pragma once

#include <vyr/clock.h>
#include <vyr/sem.h>

#include <vEDO/SubscriptionCallback.hpp>

namespace vEDO
{

template<class T>
class SubscriptionBlocking : public SubscriptionCallback
{
public:
	explicit SubscriptionBlocking(const struct orb_metadata *meta, uint32_t interval_us = 0, uint8_t instance = 0) :
		SubscriptionCallback(meta, interval_us, instance)
	{
		vyr_sem_init(&_wakeup, 0);
	}

	~SubscriptionBlocking() override
	{
		// Out of the node's list before the semaphore goes away.
		unregisterCallback();
		vyr_sem_destroy(&_wakeup);
	}

	SubscriptionBlocking(const SubscriptionBlocking &) = delete;
	SubscriptionBlocking &operator=(const SubscriptionBlocking &) = delete;

	/* With an interval, wakes the waiter only once the interval has passed since the last
	 * record handed out. */
	void call() override
	{
		if (_interval_us == 0 || hrt_elapsed_time(&_last_update) >= _interval_us) {
			int value = 0;

			if (vyr_sem_getvalue(&_wakeup, &value) == 0 && value <= 0) {
				vyr_sem_post(&_wakeup);
			}
		}
	}

	/*
	 * Copies the next record into data, waiting at most timeout_us (platform clock) for one.
	 * True when a record was copied, false on time-out. Not for interrupt handlers.
	 */
	bool updateBlocking(T &data, uint32_t timeout_us)
	{
		if (!_registered) {
			registerCallback();
		}

		const uint64_t deadline_us = vyr_clock_us() + timeout_us;

		for (;;) {
			if (updated()) {
				return copy(&data);
			}

			if (vyr_clock_us() >= deadline_us) {
				return false;
			}

			// A stale wake-up or the time-out both lead back to the check above.
			vyr_sem_wait_until(&_wakeup, deadline_us);
		}
	}

private:
	vyr_sem_t _wakeup;
};

} // namespace vEDO
