/*
 * vEDO::Manager: the one object behind the bus's plain functions and handles.
 *
 * Owns the node registry, created on first use. The operations used by the typed handles take
 * a node pointer (null-safe where a detached handle may call them) and cost no lock on their
 * hot paths (updated, copy): only the short interrupt-masked copy inside the node.
 */
#pragma once

#include <vyr/sem.h>
#include <vyr_common/atomic.h>

#include <vEDO/vEDO.h>
#include <vEDO/vEDODeviceMaster.hpp>
#include <vEDO/vEDODeviceNode.hpp>

namespace vEDO
{

class SubscriptionCallback;
class ManagerTestAccess;

class Manager
{
public:
	/* Creates the manager once; false when it cannot be allocated. */
	static bool initialize();

	/* The manager, or null before vedo_start. */
	static Manager *get_instance() { return _Instance.load(); }

	/* The registry, created on first use; null (errno ENOMEM, console error) when it cannot be
	 * allocated. */
	DeviceMaster *get_device_master();

	orb_advert_t orb_advertise_multi(const struct orb_metadata *meta, const void *data, int *instance);
	int orb_subscribe_multi(const struct orb_metadata *meta, unsigned instance);
	int orb_exists(const struct orb_metadata *meta, int instance);

	/*
	 * Opens the node of a topic instance for a publisher (write-only) or a subscriber
	 * (read-only), creating the node when missing. A publisher with an instance pointer takes
	 * the next free instance. The descriptor, or -1 with errno set.
	 */
	int node_open(const struct orb_metadata *meta, bool advertiser, int *instance);

	/* Handle operations. */

	/* Attaches a subscriber to an existing node (never creates one): the node, or null. */
	static DeviceNode *orb_add_internal_subscriber(ORB_ID orb_id, uint8_t instance, uint32_t *initial_generation);
	static void orb_remove_internal_subscriber(DeviceNode *node);

	static bool orb_data_copy(DeviceNode *node, void *dst, uint32_t &generation, bool only_if_updated)
	{
		return node != nullptr && node->copy(dst, generation, only_if_updated);
	}

	static bool register_callback(DeviceNode *node, SubscriptionCallback *cb)
	{
		return node != nullptr && node->register_callback(cb);
	}

	static void unregister_callback(DeviceNode *node, SubscriptionCallback *cb)
	{
		if (node != nullptr) {
			node->unregister_callback(cb);
		}
	}

	/* 255 for null. */
	static uint8_t orb_get_instance(const DeviceNode *node) { return node ? node->get_instance() : 255; }

	static bool orb_device_node_exists(ORB_ID orb_id, uint8_t instance);

	static bool is_advertised(const DeviceNode *node) { return node != nullptr && node->is_advertised(); }

	static uint32_t updates_available(const DeviceNode *node, uint32_t last_generation)
	{
		return node ? node->updates_available(last_generation) : 0;
	}

private:
	friend class ManagerTestAccess;

	Manager();
	~Manager();

	static vyr::atomic<Manager *> _Instance;

	vyr::atomic<DeviceMaster *> _device_master{};
	vyr_mutex_t _device_master_lock;
};

} // namespace vEDO
