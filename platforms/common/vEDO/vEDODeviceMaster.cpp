#define MODULE_NAME "vEDO"

#include <vEDO/vEDODeviceMaster.hpp>

#include <vyr/print.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <new>
#include <stdio.h>
#include <string.h>

namespace vEDO
{

int node_mkpath(char buf[ORB_MAXPATH], const struct orb_metadata *meta, const int *instance)
{
	const int index = (instance != nullptr) ? *instance : 0;
	const int len = snprintf(buf, ORB_MAXPATH, "/%s/%s%d", "obj", meta->o_name, index);

	if (len < 0 || len >= ORB_MAXPATH) {
		return -ENAMETOOLONG;
	}

	return 0;
}

DeviceMaster::DeviceMaster()
{
	vyr_sem_init(&_lock, 1);
}

DeviceMaster::~DeviceMaster()
{
	// Only reached when the bus itself is torn down (tests); nodes are never removed otherwise.
	lock();

	while (!_node_list.empty()) {
		DeviceNode *node = _node_list.head();
		_node_list.remove(node);
		delete node;
	}

	unlock();
	vyr_sem_destroy(&_lock);
}

bool DeviceMaster::deviceNodeExists(ORB_ID id, uint8_t instance) const
{
	const size_t index = static_cast<size_t>(id);

	if (index >= ORB_TOPICS_COUNT || instance >= ORB_MULTI_MAX_INSTANCES) {
		return false;
	}

	return _node_exists[instance][index];
}

int DeviceMaster::advertise(const struct orb_metadata *meta, bool is_advertiser, int *instance)
{
	if (meta == nullptr) {
		return -EINVAL;
	}

	char path[ORB_MAXPATH];
	int ret = node_mkpath(path, meta, instance);

	if (ret != 0) {
		return ret;
	}

	// A multi-instance publisher looks for a free instance; everybody else takes exactly the
	// instance asked for (a subscriber must never end up on another instance than its own).
	const int first = (instance != nullptr) ? *instance : 0;
	const int last = (instance != nullptr && is_advertiser) ? ORB_MULTI_MAX_INSTANCES - 1 : first;

	if (first < 0 || first >= ORB_MULTI_MAX_INSTANCES) {
		return -ENOMEM;
	}

	const size_t path_len = strlen(path);
	ret = -ENOMEM;
	lock();

	for (int n = first; n <= last; n++) {
		if (instance != nullptr) {
			*instance = n;
			path[path_len - 1] = static_cast<char>('0' + n);
		}

		DeviceNode *node = new (std::nothrow) DeviceNode(meta, static_cast<uint8_t>(n), path);

		if (node == nullptr) {
			ret = -ENOMEM;
			break;
		}

		ret = node->init();

		if (ret == 0) {
			if (is_advertiser) {
				node->mark_as_advertised();
			}

			_node_list.add(node);
			_node_exists[n].set(meta->o_id, true);
			break;
		}

		delete node;

		if (ret == -EEXIST) {
			DeviceNode *existing = getDeviceNodeLocked(meta, static_cast<uint8_t>(n));
			const bool single_instance_advertiser = is_advertiser && instance == nullptr;

			// Unclaimed (only subscribed, or unadvertised) nodes are taken over; instance 0 is
			// shared by plain advertisers; subscribers share any node.
			if (existing != nullptr &&
			    (!existing->is_advertised() || single_instance_advertiser || !is_advertiser)) {
				if (is_advertiser) {
					existing->mark_as_advertised();
				}

				ret = 0;
				break;
			}
		}

		ret = -ENOMEM;
	}

	unlock();
	return ret;
}

DeviceNode *DeviceMaster::getDeviceNodeLocked(const struct orb_metadata *meta, uint8_t instance)
{
	for (DeviceNode *node : _node_list) {
		if (node->get_instance() == instance && strcmp(node->get_name(), meta->o_name) == 0) {
			return node;
		}
	}

	return nullptr;
}

DeviceNode *DeviceMaster::getDeviceNode(const struct orb_metadata *meta, uint8_t instance)
{
	if (meta == nullptr || !deviceNodeExists(static_cast<ORB_ID>(meta->o_id), instance)) {
		return nullptr;
	}

	lock();
	DeviceNode *node = getDeviceNodeLocked(meta, instance);
	unlock();
	return node;
}

void DeviceMaster::printStatistics()
{
	lock();

	size_t longest = 0;

	for (DeviceNode *node : _node_list) {
		if (node->is_advertised()) {
			const size_t len = strlen(node->get_name());
			longest = (len > longest) ? len : longest;
		}
	}

	// The header's name column is two narrower, so that "INST" ends above the instance digits.
	vyr_printf("%-*s INST #SUB #Q SIZE PATH\n", static_cast<int>(longest) - 2, "TOPIC NAME");

	for (DeviceNode *node : _node_list) {
		if (node->is_advertised()) {
			vyr_printf("%-*s %2i %4i %2i %4i %s\n", static_cast<int>(longest), node->get_name(),
				   node->get_instance(), node->subscriber_count(), node->get_queue_size(),
				   node->get_meta()->o_size, node->get_devname());
		}
	}

	unlock();
}

} // namespace vEDO
