/*
 * vEDO::Subscription: reads the records of one topic instance, each new one once.
 *
 * Attaches to the instance's node lazily: on construction and then on every query until the
 * node exists (a subscription never creates a node). A query on a detached subscription
 * returns false and changes nothing. A subscription that attaches at once takes the latest
 * record as new; one that had to wait for the node takes every record the node still keeps,
 * since all of them were published after it subscribed. Owned by one module and used from its
 * thread or work queue; not shared between threads. No allocation; updated() and copy() take no
 * lock beyond the node's short interrupt-masked copy.
 *
 * vEDO::SubscriptionData<T> also keeps the last record.
 */
#pragma once

#include <vEDO/vEDO.h>
#include <vEDO/vEDOManager.hpp>

#include <stdint.h>
#include <string.h>

namespace vEDO
{

class SubscriptionCallback;
class SubscriptionCallbackWorkItem;

class Subscription
{
public:
	Subscription() = default;

	/* meta null: a subscription that never attaches. */
	explicit Subscription(const struct orb_metadata *meta, uint8_t instance = 0) :
		_orb_id(meta ? static_cast<ORB_ID>(meta->o_id) : ORB_ID::INVALID),
		_instance(instance)
	{
		subscribe();
	}

	explicit Subscription(ORB_ID id, uint8_t instance = 0) :
		_orb_id(id),
		_instance(instance)
	{
		subscribe();
	}

	~Subscription() { unsubscribe(); }

	Subscription(const Subscription &) = delete;
	Subscription &operator=(const Subscription &) = delete;

	/* True when attached (now or already); false for an invalid topic, before the bus is
	 * started, or while the node does not exist. */
	bool subscribe();

	/* Detaches (counts the subscriber off); attaching again takes the latest record as new. */
	void unsubscribe();

	/* Moves to another instance of the topic; false (staying where it was) when that
	 * instance's node does not exist. */
	bool ChangeInstance(uint8_t instance);

	bool valid() const { return _node != nullptr; }

	/* The instance has a publisher. */
	bool advertised()
	{
		if (valid() || subscribe()) {
			return Manager::is_advertised(_node);
		}

		return false;
	}

	/* A record newer than the last one copied is there. */
	bool updated() { return advertised() && Manager::updates_available(_node, _last_generation) != 0; }

	/* Copies the next record only when there is a new one; true when copied. */
	bool update(void *dst)
	{
		if (!valid() && !subscribe()) {
			return false;
		}

		return Manager::orb_data_copy(_node, dst, _last_generation, true);
	}

	/* Copies the next record, or the latest again when none is new; true when copied. */
	bool copy(void *dst)
	{
		if (!valid() && !subscribe()) {
			return false;
		}

		return Manager::orb_data_copy(_node, dst, _last_generation, false);
	}

	uint8_t get_instance() const { return _instance; }
	uint32_t get_last_generation() const { return _last_generation; }
	const struct orb_metadata *get_topic() const { return get_orb_meta(_orb_id); }
	ORB_ID orb_id() const { return _orb_id; }

protected:
	friend class SubscriptionCallback;
	friend class SubscriptionCallbackWorkItem;

	DeviceNode *get_node() const { return _node; }

	DeviceNode *_node{nullptr};
	uint32_t _last_generation{0};
	ORB_ID _orb_id{ORB_ID::INVALID};
	uint8_t _instance{0};

	// A lookup found no node: every record the node gets came after this subscriber.
	bool _waiting{false};
};

/* A subscription that keeps the last record copied (zero-filled until there is one). */
template<class T>
class SubscriptionData : public Subscription
{
public:
	explicit SubscriptionData(const struct orb_metadata *meta, uint8_t instance = 0) :
		Subscription(meta, instance)
	{
		memset(&_data, 0, sizeof(_data));
		copy(&_data);
	}

	explicit SubscriptionData(ORB_ID id, uint8_t instance = 0) :
		Subscription(id, instance)
	{
		memset(&_data, 0, sizeof(_data));
		copy(&_data);
	}

	/* Copies a new record into the kept one; true when there was one. */
	bool update() { return Subscription::update(&_data); }

	const T &get() const { return _data; }

private:
	T _data;
};

} // namespace vEDO
