/*
 * vEDO::DeviceMaster: the registry of all topic nodes.
 *
 * A list of nodes sorted by device path (guarded by the registry semaphore) and, per instance,
 * a bit set of the topic ids whose node exists (atomic, read without the semaphore, so that
 * existence tests cost no lock). Nodes are added, never removed, while the bus runs.
 */
#pragma once

#include <containers/IntrusiveSortedList.hpp>
#include <vyr/sem.h>
#include <vyr/tasks.h>
#include <vyr_common/atomic_bitset.h>

#include <vEDO/vEDO.h>
#include <vEDO/vEDODeviceNode.hpp>

namespace vEDO
{

class ManagerTestAccess;

/* Writes the device path of a topic instance ("/obj/<name><instance>", instance 0 when null).
 * 0, or -ENAMETOOLONG when it needs ORB_MAXPATH bytes or more. */
int node_mkpath(char buf[ORB_MAXPATH], const struct orb_metadata *meta, const int *instance);

class DeviceMaster
{
public:
	DeviceMaster();
	~DeviceMaster();

	DeviceMaster(const DeviceMaster &) = delete;
	DeviceMaster &operator=(const DeviceMaster &) = delete;

	/*
	 * Creates (or finds) the node of a topic instance and registers its device.
	 * instance null: instance 0, shared by every plain advertiser and subscriber.
	 * instance not null: a publisher gets the lowest instance, from *instance on, that no
	 * publisher owns; a subscriber gets *instance. The chosen instance is written back.
	 * A publisher marks the node advertised. 0, -ENAMETOOLONG, or -ENOMEM (no instance free, or
	 * *instance above the last one).
	 */
	int advertise(const struct orb_metadata *meta, bool is_advertiser, int *instance);

	/* The node of a topic instance, or null (bit set first, then the list). */
	DeviceNode *getDeviceNode(const struct orb_metadata *meta, uint8_t instance);

	/* Bit-set test only; false for ORB_ID::INVALID or an instance above the last. */
	bool deviceNodeExists(ORB_ID id, uint8_t instance) const;

	/* The table of advertised nodes printed by vedo_status. */
	void printStatistics();

private:
	friend class ManagerTestAccess;

	DeviceNode *getDeviceNodeLocked(const struct orb_metadata *meta, uint8_t instance);

	// A task deleted while it holds this lock ends only after releasing it (the lock is a
	// semaphore, so the platform cannot tell by itself).
	void lock()
	{
		while (vyr_sem_wait(&_lock) != 0) {
		}

		vyr_task_cancel_defer();
	}

	void unlock()
	{
		vyr_sem_post(&_lock);
		vyr_task_cancel_restore();
	}

	IntrusiveSortedList<DeviceNode *> _node_list;
	vyr::AtomicBitset<ORB_TOPICS_COUNT> _node_exists[ORB_MULTI_MAX_INSTANCES];
	vyr_sem_t _lock;
};

} // namespace vEDO
