/*
 * vEDO::SubscriptionInterval: a subscription that hands out at most one record per interval.
 *
 * With a topic published faster than the interval, records come on average once per interval
 * (the bookkeeping steps by the interval rather than restarting at each copy), and after a gap
 * in publication the next record comes at once, without a burst of back-to-back copies.
 * Interval 0: every record. Same threading rules as vEDO::Subscription.
 */
#pragma once

#include <drivers/drv_hrt.h>

#include <vEDO/Subscription.hpp>

#include <stdint.h>

namespace vEDO
{

class SubscriptionInterval
{
public:
	explicit SubscriptionInterval(const struct orb_metadata *meta, uint32_t interval_us = 0, uint8_t instance = 0) :
		_subscription(meta, instance),
		_interval_us(interval_us)
	{
	}

	SubscriptionInterval(const SubscriptionInterval &) = delete;
	SubscriptionInterval &operator=(const SubscriptionInterval &) = delete;

	bool subscribe() { return _subscription.subscribe(); }
	void unsubscribe() { _subscription.unsubscribe(); }
	bool advertised() { return _subscription.advertised(); }

	/* A new record is there and the interval has passed since the last one handed out. */
	bool updated()
	{
		// The record first: the clock is read only when there is one (it is the costlier check,
		// and most calls find nothing new).
		if (!_subscription.updated()) {
			return false;
		}

		// Without an interval the clock is not needed.
		if (_interval_us == 0) {
			return true;
		}

		const hrt_abstime now = hrt_absolute_time();
		const hrt_abstime elapsed = (now > _last_update) ? now - _last_update : 0;

		return elapsed >= _interval_us;
	}

	/* Copies the next record when updated(); true when copied. */
	bool update(void *dst) { return updated() ? copy(dst) : false; }

	/* Copies the next record (or the latest again), regardless of the interval; true when
	 * copied. Counts as the record handed out for the interval. */
	bool copy(void *dst);

	bool valid() const { return _subscription.valid(); }
	uint8_t get_instance() const { return _subscription.get_instance(); }
	uint32_t get_last_generation() const { return _subscription.get_last_generation(); }
	const struct orb_metadata *get_topic() const { return _subscription.get_topic(); }
	ORB_ID orb_id() const { return _subscription.orb_id(); }

	bool ChangeInstance(uint8_t instance) { return _subscription.ChangeInstance(instance); }

	uint32_t get_interval_us() const { return _interval_us; }
	uint32_t get_interval_ms() const { return _interval_us / 1000; }
	void set_interval_us(uint32_t interval_us) { _interval_us = interval_us; }
	void set_interval_ms(uint32_t interval_ms) { _interval_us = interval_ms * 1000; }

	Subscription &get_subscription() { return _subscription; }

protected:
	Subscription _subscription;
	uint64_t _last_update{0}; // time of the last record handed out, stepped by the interval
	uint32_t _interval_us{0}; // 0: no limit
};

inline bool SubscriptionInterval::copy(void *dst)
{
	if (!_subscription.copy(dst)) {
		return false;
	}

	if (_interval_us == 0) {
		return true; // no interval to keep; one set later starts from the next record
	}

	const hrt_abstime now = hrt_absolute_time();

	if (now <= _interval_us) {
		_last_update = now;

	} else {
		// Step by the interval to keep the average rate, but never fall more than one interval
		// behind now (no catch-up burst after a gap) nor run ahead of it.
		const hrt_abstime earliest = now - _interval_us;
		hrt_abstime next = _last_update + _interval_us;

		if (next < earliest) {
			next = earliest;

		} else if (next > now) {
			next = now;
		}

		_last_update = next;
	}

	return true;
}

} // namespace vEDO
