// Offers plain functions over the publish/subscribe bus: vedo_start creates the Manager and its
// DeviceMaster, and the orb_ functions forward to the Manager, to a DeviceNode or to the file
// layer. A publisher's handle is the node pointer itself, while a subscriber holds a file
// descriptor and reaches its node through read and ioctl. Until vedo_start has run, advertising
// and subscribing fail with ENODEV.
#define MODULE_NAME "vEDO"

#include <vEDO/vEDO.h>

#include <vEDO/vEDOManager.hpp>

#include <vyr/fs.h>
#include <vyr_common/log.h>

#include <errno.h>

using vEDO::DeviceMaster;
using vEDO::DeviceNode;
using vEDO::Manager;

int vedo_start()
{
	if (Manager::get_instance() != nullptr) {
		VYR_WARN("already loaded");
		return 0;
	}

	if (!Manager::initialize()) {
		VYR_ERR("vedo manager alloc failed");
		return -ENOMEM;
	}

	// Creating the registry here makes an allocation failure show at start; get_device_master
	// leaves ENOMEM in errno for it.
	if (Manager::get_instance()->get_device_master() == nullptr) {
		return -errno;
	}

	return 0;
}

int vedo_status()
{
	Manager *manager = Manager::get_instance();
	DeviceMaster *master = (manager != nullptr) ? manager->get_device_master() : nullptr;

	if (master == nullptr) {
		VYR_INFO("vedo is not running");
		return -1;
	}

	master->printStatistics();
	return 0;
}

orb_advert_t orb_advertise(const struct orb_metadata *meta, const void *data)
{
	return orb_advertise_multi(meta, data, nullptr);
}

orb_advert_t orb_advertise_multi(const struct orb_metadata *meta, const void *data, int *instance)
{
	Manager *manager = Manager::get_instance();

	if (manager == nullptr) {
		errno = ENODEV;
		return nullptr;
	}

	return manager->orb_advertise_multi(meta, data, instance);
}

int orb_unadvertise(orb_advert_t handle)
{
	if (handle == nullptr) {
		return -EINVAL;
	}

	// The handle is the DeviceNode pointer that advertising returned, so it is cast back without a
	// lookup.
	static_cast<DeviceNode *>(handle)->unadvertise();
	return 0;
}

int orb_publish(const struct orb_metadata *meta, orb_advert_t handle, const void *data)
{
	return DeviceNode::publish(meta, handle, data);
}

int orb_subscribe(const struct orb_metadata *meta)
{
	return orb_subscribe_multi(meta, 0);
}

int orb_subscribe_multi(const struct orb_metadata *meta, unsigned instance)
{
	Manager *manager = Manager::get_instance();

	if (manager == nullptr) {
		errno = ENODEV;
		return -1;
	}

	return manager->orb_subscribe_multi(meta, instance);
}

int orb_unsubscribe(int fd)
{
	const int ret = vyr_close(fd);

	if (ret < 0) {
		errno = -ret;
		return -1;
	}

	return 0;
}

int orb_copy(const struct orb_metadata *meta, int fd, void *buffer)
{
	if (meta == nullptr) {
		errno = EFAULT;
		return -1;
	}

	const ssize_t ret = vyr_read(fd, buffer, meta->o_size);

	if (ret < 0) {
		errno = static_cast<int>(-ret);
		return -1;
	}

	// The node's read gives 0 when it has no record to hand out; that is not negative, so it ends
	// here as EIO.
	if (ret != static_cast<ssize_t>(meta->o_size)) {
		errno = EIO;
		return -1;
	}

	return 0;
}

int orb_check(int fd, bool *updated)
{
	if (updated == nullptr) {
		errno = EFAULT;
		return -1;
	}

	*updated = false;
	// The node writes its answer through the pointer carried in the integer argument.
	const int ret = vyr_ioctl(fd, ORBIOCUPDATED, reinterpret_cast<unsigned long>(updated));

	if (ret < 0) {
		errno = -ret;
		return -1;
	}

	return 0;
}

int orb_exists(const struct orb_metadata *meta, int instance)
{
	Manager *manager = Manager::get_instance();
	return (manager != nullptr) ? manager->orb_exists(meta, instance) : -1;
}

int orb_group_count(const struct orb_metadata *meta)
{
	int count = 0;

	// Counting stops at the first instance that is not advertised: with 0, 1 and 3 advertised the
	// result is 2.
	while (count < ORB_MULTI_MAX_INSTANCES && orb_exists(meta, count) == 0) {
		count++;
	}

	return count;
}

int orb_set_interval(int fd, unsigned interval_ms)
{
	// The node takes the interval in microseconds, so 50 ms is passed as 50000.
	const int ret = vyr_ioctl(fd, ORBIOCSETINTERVAL, static_cast<unsigned long>(interval_ms) * 1000);

	if (ret < 0) {
		errno = -ret;
		return -1;
	}

	return 0;
}

uint8_t orb_get_queue_size(const struct orb_metadata *meta)
{
	return (meta != nullptr) ? meta->o_queue : 0;
}

const char *orb_get_c_type(unsigned char short_type)
{
	switch (short_type) {
	case 0x82: return "int8_t";

	case 0x83: return "int16_t";

	case 0x84: return "int32_t";

	case 0x85: return "int64_t";

	case 0x86: return "uint8_t";

	case 0x87: return "uint16_t";

	case 0x88: return "uint32_t";

	case 0x89: return "uint64_t";

	case 0x8a: return "float";

	case 0x8b: return "double";

	case 0x8c: return "bool";

	case 0x8d: return "char";

	default: return nullptr;
	}
}
