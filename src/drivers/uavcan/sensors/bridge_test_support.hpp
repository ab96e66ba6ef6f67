/*
 * Tests of the sensor bridges: the flight controller's node runs as the firmware runs it, and
 * library nodes on the host's CAN bus play the sensor nodes, broadcasting their messages; the
 * test then reads the topics the bridges publish.
 */
#pragma once

#include "../uavcan_test_support.hpp"

#include <lib/uavcan/publisher.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>

#include <support/topic_watch.h>

#include <mutex>
#include <string>
#include <vector>

namespace bridge_test
{

using uavcan_node_test::Peer;

class BridgeFixture : public uavcan_node_test::NodeFixture
{
public:
	/* The latest record of the instance of meta whose key (device id or node id) matches; false
	 * when no advertised instance has it. */
	template<typename R, typename Key>
	static bool latest(const orb_metadata *meta, Key key_of, uint32_t key, R &out, int *instance = nullptr)
	{
		for (uint8_t i = 0; i < ORB_MULTI_MAX_INSTANCES; i++) {
			vEDO::Subscription sub{meta, i};
			R record{};

			if (sub.advertised() && sub.copy(&record) && key_of(record) == key) {
				out = record;

				if (instance != nullptr) { *instance = i; }

				return true;
			}
		}

		return false;
	}

protected:
	/* Starts the node with the given subscription parameters set (all others at their default). */
	void start_with(std::initializer_list<std::pair<const char *, int32_t>> params)
	{
		for (const auto &p : params) {
			set_int(p.first, p.second);
		}

		start_node(5);
	}

	/* One message from a peer; then time moves on until the node handled it. */
	template<typename T>
	void send(Peer &peer, const T &msg)
	{
		uavcan::Publisher<T> pub(peer.node);
		EXPECT_EQ(pub.broadcast(msg), 0);
		peer.spin();
		step(4 * kStepUs);
	}

	template<typename R>
	static bool latest_by_device(const orb_metadata *meta, uint32_t device_id, R &out, int *instance = nullptr)
	{
		return latest(meta, [](const R & r) { return r.device_id; }, device_id, out, instance);
	}

	/* How many instances of meta are advertised. */
	static int advertised_instances(const orb_metadata *meta)
	{
		int n = 0;

		for (uint8_t i = 0; i < ORB_MULTI_MAX_INSTANCES; i++) {
			vEDO::Subscription sub{meta, i};
			n += sub.advertised() ? 1 : 0;
		}

		return n;
	}

	Peer &peer(uint8_t node_id) { return add_peer(node_id); }
};

/* Records the order in which several topics are published (names in publication order). */
class PublicationOrder
{
public:
	void watch(const orb_metadata *meta)
	{
		_watchers.push_back(std::make_unique<Watcher>(meta, *this));
	}

	std::vector<std::string> take()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		std::vector<std::string> out;
		out.swap(_names);
		return out;
	}

private:
	class Watcher : public vEDO::SubscriptionCallback
	{
	public:
		Watcher(const orb_metadata *meta, PublicationOrder &order) : SubscriptionCallback(meta), _order(order), _meta(meta)
		{
			EXPECT_TRUE(registerCallback());
		}

		~Watcher() override { unregisterCallback(); }

		void call() override
		{
			std::lock_guard<std::mutex> lock(_order._mutex);
			_order._names.push_back(_meta->o_name);
		}

	private:
		PublicationOrder &_order;
		const orb_metadata *_meta;
	};

	std::mutex _mutex;
	std::vector<std::string> _names;
	std::vector<std::unique_ptr<Watcher>> _watchers;
};

} // namespace bridge_test
