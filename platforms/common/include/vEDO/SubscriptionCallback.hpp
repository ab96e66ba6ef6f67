/*
 * vEDO::SubscriptionCallback: a subscription whose call() runs inside every publication on its
 * topic instance, in the publisher's context with interrupts masked, in registration order.
 * call() must be short and must not block: it reads generation counters and queues a work item
 * or signals a condition variable.
 *
 * A registered callback must be unregistered (or destroyed) before whatever its call() touches
 * goes away; a derived class unregisters in its own destructor, before its members die.
 *
 * vEDO::SubscriptionCallbackWorkItem schedules a work item on new records.
 */
#pragma once

#include <containers/List.hpp>
#include <vyr_common/workqueue/WorkItem.hpp>

#include <vEDO/SubscriptionInterval.hpp>

namespace vEDO
{

class SubscriptionCallback : public SubscriptionInterval, public ListNode<SubscriptionCallback *>
{
public:
	explicit SubscriptionCallback(const struct orb_metadata *meta, uint32_t interval_us = 0, uint8_t instance = 0) :
		SubscriptionInterval(meta, interval_us, instance)
	{
	}

	virtual ~SubscriptionCallback()
	{
		unregisterCallback();
		_subscription.unsubscribe();
	}

	/*
	 * Registers call() with the node. When the node does not exist yet it is created (not
	 * advertised) through a short-lived subscription descriptor, so a callback registered before
	 * the first publisher runs on the first publication. Returns whether registered.
	 */
	bool registerCallback();

	void unregisterCallback();

	bool registered() const { return _registered; }

	/* Moves the subscription, and the registration with it, to another instance. */
	bool ChangeInstance(uint8_t instance);

	/* Runs inside each publication with interrupts masked. */
	virtual void call() = 0;

protected:
	bool _registered{false};
};

inline bool SubscriptionCallback::registerCallback()
{
	if (_registered) {
		return true;
	}

	if (_subscription.get_node() != nullptr) {
		_registered = Manager::register_callback(_subscription.get_node(), this);

	} else {
		// Opening a descriptor creates the node when nobody has yet.
		const struct orb_metadata *meta = get_topic();
		const int fd = (meta != nullptr) ? orb_subscribe_multi(meta, get_instance()) : -1;

		if (_subscription.subscribe()) {
			_registered = Manager::register_callback(_subscription.get_node(), this);
		}

		if (fd >= 0) {
			orb_unsubscribe(fd);
		}
	}

	return _registered;
}

inline void SubscriptionCallback::unregisterCallback()
{
	Manager::unregister_callback(_subscription.get_node(), this);
	_registered = false;
}

inline bool SubscriptionCallback::ChangeInstance(uint8_t instance)
{
	if (instance == get_instance()) {
		return true;
	}

	// The callback must not stay in the old node's list once the subscription points elsewhere:
	// nothing would remove it from there again.
	const bool was_registered = _registered;

	if (was_registered) {
		unregisterCallback();
	}

	const bool changed = _subscription.ChangeInstance(instance);

	if (was_registered) {
		registerCallback();
	}

	return changed;
}

/*
 * Schedules a work item whenever its topic instance gets a new record (or, with
 * set_required_updates(n), once n new records have come since the item last copied one).
 * The item's Run() reads the subscription, which moves it on.
 */
class SubscriptionCallbackWorkItem : public SubscriptionCallback
{
public:
	SubscriptionCallbackWorkItem(vyr::WorkItem *work_item, const struct orb_metadata *meta, uint8_t instance = 0) :
		SubscriptionCallback(meta, 0, instance),
		_work_item(work_item)
	{
	}

	~SubscriptionCallbackWorkItem() override
	{
		// Out of the node's list before this object stops being one.
		unregisterCallback();
	}

	void call() override
	{
		if (_required_updates != 0) {
			DeviceNode *node = _subscription.get_node();
			const uint32_t new_records = Manager::is_advertised(node) ?
						     Manager::updates_available(node, _subscription.get_last_generation()) : 0;

			if (new_records < _required_updates) {
				return;
			}
		}

		if (updated()) {
			_work_item->ScheduleNow();
		}
	}

	/* Wakes the item only every n publications (0 or 1: every one). */
	void set_required_updates(uint8_t required_updates) { _required_updates = required_updates; }

private:
	vyr::WorkItem *_work_item;
	uint8_t _required_updates{0};
};

} // namespace vEDO
