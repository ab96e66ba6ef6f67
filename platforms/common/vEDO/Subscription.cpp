#include <vEDO/Subscription.hpp>

namespace vEDO
{

bool Subscription::subscribe()
{
	if (_node != nullptr) {
		return true;
	}

	if (_orb_id == ORB_ID::INVALID || Manager::get_instance() == nullptr) {
		_waiting = true;
		return false;
	}

	uint32_t initial_generation = 0;
	DeviceNode *node = Manager::orb_add_internal_subscriber(_orb_id, _instance, &initial_generation);

	if (node == nullptr) {
		_waiting = true;
		return false;
	}

	_node = node;
	// Starting at the latest record would silently skip the records of a queued topic that were
	// published between the node's creation and this first query (a burst of operator texts, a
	// few commands); a subscriber that was already waiting has a right to all of them. Generation
	// 0 is the node's first record; the copy moves on to the oldest one kept when the ring has
	// overwritten it.
	_last_generation = _waiting ? 0 : initial_generation;
	_waiting = false;
	return true;
}

void Subscription::unsubscribe()
{
	if (_node != nullptr) {
		Manager::orb_remove_internal_subscriber(_node);
	}

	_node = nullptr;
	_last_generation = 0;
	_waiting = false;
}

bool Subscription::ChangeInstance(uint8_t instance)
{
	if (instance == _instance) {
		return true;
	}

	if (!Manager::orb_device_node_exists(_orb_id, instance)) {
		return false;
	}

	unsubscribe();
	_instance = instance;
	subscribe();
	return true;
}

} // namespace vEDO
