/*
 * vEDO::SubscriptionMultiArray<T, N>: one subscription per instance 0 .. N-1 of a topic, e.g. all
 * battery_status instances. Same threading rules as vEDO::Subscription.
 */
#pragma once

#include <vEDO/Subscription.hpp>

#include <stddef.h>
#include <stdint.h>
#include <utility>

namespace vEDO
{

template<class T, uint8_t N = ORB_MULTI_MAX_INSTANCES>
class SubscriptionMultiArray
{
	static_assert(N > 0 && N <= ORB_MULTI_MAX_INSTANCES, "a topic has at most ORB_MULTI_MAX_INSTANCES instances");

public:
	explicit SubscriptionMultiArray(ORB_ID id) :
		SubscriptionMultiArray(id, std::make_index_sequence<N> {})
	{
	}

	~SubscriptionMultiArray()
	{
		for (int i = N - 1; i >= 0; i--) {
			_subscriptions[i].unsubscribe();
		}
	}

	SubscriptionMultiArray(const SubscriptionMultiArray &) = delete;
	SubscriptionMultiArray &operator=(const SubscriptionMultiArray &) = delete;

	Subscription &operator[](size_t i) { return _subscriptions[i]; }
	const Subscription &operator[](size_t i) const { return _subscriptions[i]; }

	static constexpr uint8_t size() { return N; }

	/* Number of instances that have a publisher. */
	int advertised_count()
	{
		int count = 0;

		for (auto &s : _subscriptions) {
			if (s.advertised()) {
				count++;
			}
		}

		return count;
	}

private:
	template<size_t... I>
	SubscriptionMultiArray(ORB_ID id, std::index_sequence<I...>) :
		_subscriptions{Subscription(id, static_cast<uint8_t>(I))...}
	{
	}

	Subscription _subscriptions[N];
};

} // namespace vEDO
