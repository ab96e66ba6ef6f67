#include <vEDO/Subscription.hpp>

namespace vEDO
{

bool Subscription::subscribe()
{
	if (_node != nullptr) {
		return true;
	}

	if (_orb_id == ORB_ID::INVALID || Manager::get_instance() == nullptr) {
		return false;
	}

	uint32_t initial_generation = 0;
	DeviceNode *node = Manager::orb_add_internal_subscriber(_orb_id, _instance, &initial_generation);

	if (node == nullptr) {
		return false;
	}

	_node = node;
	_last_generation = initial_generation;
	return true;
}

void Subscription::unsubscribe()
{
	if (_node != nullptr) {
		Manager::orb_remove_internal_subscriber(_node);
	}

	_node = nullptr;
	_last_generation = 0;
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
