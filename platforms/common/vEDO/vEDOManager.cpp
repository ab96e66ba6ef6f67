// Holds the one Manager of the bus and the DeviceMaster it creates on demand, and turns advertise
// and subscribe requests into opened device nodes. Both kinds go through node_open, which has the
// DeviceMaster create or claim a node when needed. Advertising then trades the descriptor for the
// node pointer, while a subscriber keeps the descriptor. Internal subscribers skip the file layer
// and get the DeviceNode directly, counted on the node.
#define MODULE_NAME "vEDO"

#include <vEDO/vEDOManager.hpp>

#include <containers/LockGuard.hpp>
#include <vyr/fs.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <new>

namespace vEDO
{

vyr::atomic<Manager *> Manager::_Instance{};

Manager::Manager()
{
	vyr_mutex_init(&_device_master_lock);
}

Manager::~Manager()
{
	delete _device_master.load();
	vyr_mutex_destroy(&_device_master_lock);
}

bool Manager::initialize()
{
	if (_Instance.load() == nullptr) {
		Manager *manager = new (std::nothrow) Manager();
		Manager *expected = nullptr;

		// Racing callers may each allocate a Manager; only the exchange from null installs one,
		// and the loser frees its own.
		if (manager != nullptr && !_Instance.compare_exchange(&expected, manager)) {
			delete manager; // somebody else was first
		}
	}

	return _Instance.load() != nullptr;
}

DeviceMaster *Manager::get_device_master()
{
	DeviceMaster *master = _device_master.load();

	if (master != nullptr) {
		return master;
	}

	LockGuard guard(_device_master_lock);
	// Look again under the mutex: another thread may have created the registry since the first
	// load, and a second one would replace it and its nodes.
	master = _device_master.load();

	if (master == nullptr) {
		master = new (std::nothrow) DeviceMaster();

		if (master == nullptr) {
			VYR_ERR("Failed to allocate DeviceMaster");
			errno = ENOMEM;
			return nullptr;
		}

		_device_master.store(master);
	}

	return master;
}

// Returns a descriptor, or -1 with errno set. Subscribers and plain advertisers first try to open
// an existing node and ask the registry only if that fails. A multi-instance advertiser goes
// straight to the registry, since opening could land on a claimed node: with instances 0 and 1
// advertised, it gets *instance = 2 and opens the path ending in 2.
int Manager::node_open(const struct orb_metadata *meta, bool advertiser, int *instance)
{
	if (meta == nullptr) {
		errno = ENOENT;
		return -1;
	}

	char path[ORB_MAXPATH];
	int fd = -1;
	const int flags = advertiser ? O_WRONLY : O_RDONLY;

	if (advertiser && instance != nullptr) {
		// A multi-instance publisher looks for a free instance, starting at 0.
		*instance = 0;

	} else {
		const int ret = node_mkpath(path, meta, instance);

		if (ret != 0) {
			errno = -ret;
			return -1;
		}

		fd = vyr_open(path, flags);
	}

	if (fd < 0) {
		DeviceMaster *master = get_device_master();
		int ret = (master != nullptr) ? master->advertise(meta, advertiser, instance) : -ENOMEM;

		if (ret != 0 && ret != -EEXIST) {
			// The registry's reason (no free instance, path too long) is worth more than EIO.
			errno = -ret;
			return -1;
		}

		// The registry may have chosen another instance: build the path again.
		ret = node_mkpath(path, meta, instance);

		if (ret != 0) {
			errno = -ret;
			return -1;
		}

		fd = vyr_open(path, flags);
	}

	if (fd < 0) {
		errno = EIO;
		return -1;
	}

	return fd;
}

orb_advert_t Manager::orb_advertise_multi(const struct orb_metadata *meta, const void *data, int *instance)
{
	if (meta == nullptr) {
		errno = ENOENT;
		return nullptr;
	}

	// A multi-instance advertiser only ever gets a node nobody advertised; a plain advertiser
	// shares instance 0, which may already be advertised. A failed advertise leaves it as it was.
	bool was_advertised = false;

	// Sampled before node_open, because a successful write-only open itself marks the node as
	// advertised.
	if (instance == nullptr) {
		DeviceMaster *master = get_device_master();
		DeviceNode *existing = (master != nullptr) ? master->getDeviceNode(meta, 0) : nullptr;
		was_advertised = existing != nullptr && existing->is_advertised();
	}

	const int fd = node_open(meta, true, instance);

	if (fd < 0) {
		VYR_ERR("%s advertise failed (%i)", meta->o_name, errno);
		return nullptr;
	}

	orb_advert_t advertiser = nullptr;
	const int ret = vyr_ioctl(fd, ORBIOCGADVERTISER, reinterpret_cast<unsigned long>(&advertiser));
	// The descriptor only served to fetch the node pointer; the node stays in the registry after
	// the close, so the handle remains usable.
	vyr_close(fd);

	if (ret != 0 || advertiser == nullptr) {
		VYR_WARN("vyr_ioctl ORBIOCGADVERTISER failed. fd = %d", fd);
		errno = (ret < 0) ? -ret : EIO;
		return nullptr;
	}

	if (data != nullptr && DeviceNode::publish(meta, advertiser, data) != 0) {
		// Kept aside because the logging and unadvertise calls may change errno.
		const int err = errno;
		VYR_ERR("orb_publish failed %s", meta->o_name);

		if (!was_advertised) {
			static_cast<DeviceNode *>(advertiser)->unadvertise();
		}

		errno = err;
		return nullptr;
	}

	return advertiser;
}

int Manager::orb_subscribe_multi(const struct orb_metadata *meta, unsigned instance)
{
	// A local copy is enough, as the registry keeps a subscriber on the instance asked for. If the
	// node does not exist yet, it is created unadvertised.
	int inst = static_cast<int>(instance);
	return node_open(meta, false, &inst);
}

int Manager::orb_exists(const struct orb_metadata *meta, int instance)
{
	// The range is checked before the casts to uint8_t below, where 256 would turn into 0.
	if (meta == nullptr || instance < 0 || instance >= ORB_MULTI_MAX_INSTANCES ||
	    meta->o_id >= ORB_TOPICS_COUNT) {
		return -1;
	}

	// Loaded directly, so that a mere query does not create the registry.
	DeviceMaster *master = _device_master.load();

	if (master == nullptr || !master->deviceNodeExists(static_cast<ORB_ID>(meta->o_id), static_cast<uint8_t>(instance))) {
		return -1;
	}

	DeviceNode *node = master->getDeviceNode(meta, static_cast<uint8_t>(instance));
	return (node != nullptr && node->is_advertised()) ? 0 : -1;
}

DeviceNode *Manager::orb_add_internal_subscriber(ORB_ID orb_id, uint8_t instance, uint32_t *initial_generation)
{
	Manager *manager = get_instance();

	if (manager == nullptr) {
		return nullptr;
	}

	// The bit-set test first: a subscription that waits for its topic asks on every query.
	if (!orb_device_node_exists(orb_id, instance)) {
		return nullptr;
	}

	DeviceMaster *master = manager->get_device_master();
	DeviceNode *node = (master != nullptr) ? master->getDeviceNode(get_orb_meta(orb_id), instance) : nullptr;

	if (node != nullptr) {
		// Balanced by orb_remove_internal_subscriber, which lowers the same count.
		node->add_internal_subscriber();
		*initial_generation = node->initial_generation();
	}

	return node;
}

void Manager::orb_remove_internal_subscriber(DeviceNode *node)
{
	if (node != nullptr) {
		node->remove_internal_subscriber();
	}
}

bool Manager::orb_device_node_exists(ORB_ID orb_id, uint8_t instance)
{
	Manager *manager = get_instance();
	DeviceMaster *master = (manager != nullptr) ? manager->_device_master.load() : nullptr;
	return master != nullptr && master->deviceNodeExists(orb_id, instance);
}

} // namespace vEDO
