#define MODULE_NAME "vEDO"

#include <vEDO/vEDODeviceNode.hpp>

#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>

#include <vyr/irq.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <new>
#include <poll.h>
#include <stdlib.h>

namespace vEDO
{

namespace
{
constexpr size_t RING_ALIGNMENT = 32;

SubscriptionInterval *descriptor_subscription(cdev::file_t *filep)
{
	return static_cast<SubscriptionInterval *>(filep->f_priv);
}

bool is_read_only(const cdev::file_t *filep) { return (filep->f_oflags & VYR_F_RDWR) == VYR_F_RDONLY; }
bool is_write_only(const cdev::file_t *filep) { return (filep->f_oflags & VYR_F_RDWR) == VYR_F_WRONLY; }
} // namespace

detail::DeviceNodePath::DeviceNodePath(const char *path)
{
	// The registry builds paths with node_mkpath, which refuses anything that does not fit.
	strncpy(_path, path, sizeof(_path) - 1);
	_path[sizeof(_path) - 1] = '\0';
}

DeviceNode::DeviceNode(const struct orb_metadata *meta, uint8_t instance, const char *path) :
	detail::DeviceNodePath(path),
	cdev::CDev(_path),
	_meta(meta),
	_instance(instance),
	_queue_size(meta->o_queue > 0 ? meta->o_queue : 1)
{
}

DeviceNode::~DeviceNode()
{
	free(_data.load());
}

int DeviceNode::open(cdev::file_t *filep)
{
	if (is_read_only(filep)) {
		SubscriptionInterval *sub = new (std::nothrow) SubscriptionInterval(_meta, 0, _instance);

		if (sub == nullptr) {
			return -ENOMEM;
		}

		const int ret = CDev::open(filep);

		if (ret != 0) {
			VYR_ERR("CDev::open failed");
			delete sub;
			return ret;
		}

		filep->f_priv = sub;
		return 0;
	}

	if (is_write_only(filep)) {
		// Marked only once the open succeeded: a refused open advertises nothing.
		const int ret = CDev::open(filep);

		if (ret != 0) {
			VYR_ERR("CDev::open failed");
			return ret;
		}

		mark_as_advertised();
		return 0;
	}

	return -EINVAL;
}

int DeviceNode::close(cdev::file_t *filep)
{
	if (is_read_only(filep)) {
		delete descriptor_subscription(filep);
		filep->f_priv = nullptr;
	}

	return CDev::close(filep);
}

ssize_t DeviceNode::read(cdev::file_t *filep, char *buffer, size_t buflen)
{
	SubscriptionInterval *sub = descriptor_subscription(filep);

	if (sub == nullptr) {
		return -EBADF;
	}

	if (buflen != _meta->o_size) {
		return -EIO;
	}

	return sub->copy(buffer) ? static_cast<ssize_t>(_meta->o_size) : 0;
}

int DeviceNode::allocate_ring()
{
	// The node semaphore keeps two first publishers from allocating twice.
	lock();

	if (_data.load() == nullptr) {
		const size_t size = static_cast<size_t>(_meta->o_size) * _queue_size;
		const size_t rounded = (size + RING_ALIGNMENT - 1) / RING_ALIGNMENT * RING_ALIGNMENT;
		void *ring = aligned_alloc(RING_ALIGNMENT, rounded > 0 ? rounded : RING_ALIGNMENT);

		if (ring != nullptr) {
			memset(ring, 0, rounded);
			_data.store(static_cast<uint8_t *>(ring));
		}
	}

	unlock();
	return (_data.load() != nullptr) ? 0 : -ENOMEM;
}

ssize_t DeviceNode::write(cdev::file_t *filep, const char *buffer, size_t buflen)
{
	if (_data.load() == nullptr) {
		// Allocation cannot happen in an interrupt handler.
		if (vyr_in_interrupt()) {
			return -ENOMEM;
		}

		const int ret = allocate_ring();

		if (ret != 0) {
			return ret;
		}
	}

	const size_t size = _meta->o_size;

	if (buflen != size || buffer == nullptr) {
		return -EIO;
	}

	{
		vyr::IrqGuard irq;
		const uint32_t generation = _generation.fetch_add(1);
		memcpy(_data.load() + (generation % _queue_size) * size, buffer, size);
		_data_valid = true; // before the callbacks, which may read the record

		for (SubscriptionCallback *cb : _callbacks) {
			cb->call();
		}

		// Still masked: waking pollers costs no second critical section.
		poll_notify_masked(POLLIN);
	}

	return static_cast<ssize_t>(size);
}

int DeviceNode::publish(const struct orb_metadata *meta, orb_advert_t handle, const void *data)
{
	if (meta == nullptr || handle == nullptr || data == nullptr) {
		errno = EFAULT;
		return -1;
	}

	DeviceNode *node = static_cast<DeviceNode *>(handle);

	if (node->_meta->o_id != meta->o_id) {
		errno = EINVAL;
		return -1;
	}

	const ssize_t ret = node->write(nullptr, static_cast<const char *>(data), meta->o_size);

	if (ret < 0) {
		errno = static_cast<int>(-ret);
		return -1;
	}

	if (ret != static_cast<ssize_t>(meta->o_size)) {
		errno = EIO;
		return -1;
	}

	return 0;
}

int DeviceNode::ioctl(cdev::file_t *filep, int cmd, unsigned long arg)
{
	switch (cmd) {
	case ORBIOCUPDATED: {
			SubscriptionInterval *sub = descriptor_subscription(filep);

			if (sub == nullptr) {
				return -EBADF;
			}

			// Attach outside the masked section: attaching takes the registry semaphore.
			sub->subscribe();
			vyr::IrqGuard irq;
			*reinterpret_cast<bool *>(arg) = sub->updated();
			return 0;
		}

	case ORBIOCSETINTERVAL: {
			SubscriptionInterval *sub = descriptor_subscription(filep);

			if (sub == nullptr) {
				return -EBADF;
			}

			sub->set_interval_us(static_cast<uint32_t>(arg));
			return 0;
		}

	case ORBIOCGADVERTISER:
		*reinterpret_cast<orb_advert_t *>(arg) = static_cast<orb_advert_t>(this);
		return 0;

	case ORBIOCGETINTERVAL: {
			SubscriptionInterval *sub = descriptor_subscription(filep);

			if (sub == nullptr) {
				return -EBADF;
			}

			*reinterpret_cast<uint32_t *>(arg) = sub->get_interval_us();
			return 0;
		}

	case ORBIOCISADVERTISED:
		*reinterpret_cast<int *>(arg) = is_advertised() ? 1 : 0;
		return 0;

	default:
		return -ENOTTY;
	}
}

pollevent_t DeviceNode::poll_state(cdev::file_t *filep)
{
	SubscriptionInterval *sub = descriptor_subscription(filep);
	return (sub != nullptr && sub->updated()) ? POLLIN : 0;
}

void DeviceNode::poll_notify_one(cdev::vyr_pollfd_t *fds, pollevent_t events)
{
	// Readiness is the descriptor's own: one with an interval is not ready before the interval
	// has passed, however often the topic is published meanwhile. Runs in the publication with
	// interrupts masked; an attached subscription answers without taking any lock.
	SubscriptionInterval *sub = descriptor_subscription(static_cast<cdev::file_t *>(fds->priv));

	if (sub != nullptr && sub->valid() && !sub->updated()) {
		return;
	}

	CDev::poll_notify_one(fds, events);
}

bool DeviceNode::copy(void *dst, uint32_t &generation, bool only_if_updated)
{
	if (!is_advertised()) {
		return false;
	}

	if (only_if_updated && generation == _generation.load()) {
		return false;
	}

	uint8_t *const data = _data.load();

	if (dst == nullptr || data == nullptr) {
		return false;
	}

	const size_t size = _meta->o_size;

	// The ring exists before the first record is in it (the first publication allocates it, then
	// writes): until that write, there is nothing to hand out.
	if (_queue_size == 1) {
		vyr::IrqGuard irq;

		if (!_data_valid) {
			return false;
		}

		memcpy(dst, data, size);
		generation = _generation.load();
		return true;
	}

	uint32_t next;
	{
		vyr::IrqGuard irq;

		if (!_data_valid) {
			return false;
		}

		const uint32_t current = _generation.load();
		next = generation;

		if (next == current) {
			// Nothing new: hand out the latest record again.
			next = current - 1;
		}

		// Records kept: generations start .. current - 1 (all unsigned, so the range itself may
		// wrap past zero). A subscriber outside it fell behind the ring (or is ahead of it, which
		// cannot happen) and resumes at the oldest record kept.
		const uint32_t start = current - _queue_size;
		const uint32_t last = current - 1;
		bool in_range;

		if (start < last) {
			in_range = (start <= next) && (next <= last);

		} else {
			in_range = (start <= next) || (next <= last);
		}

		if (!in_range) {
			next = start;
		}

		memcpy(dst, data + (next % _queue_size) * size, size);
	}

	generation = next + 1;
	return true;
}

uint32_t DeviceNode::initial_generation()
{
	vyr::IrqGuard irq;
	const uint32_t current = _generation.load();
	return _data_valid ? current - 1 : current;
}

bool DeviceNode::register_callback(SubscriptionCallback *cb)
{
	if (cb == nullptr) {
		return false;
	}

	vyr::IrqGuard irq;
	// The list refuses a callback that is already in it, so it is never run twice.
	_callbacks.add(cb);
	return true;
}

void DeviceNode::unregister_callback(SubscriptionCallback *cb)
{
	vyr::IrqGuard irq;
	_callbacks.remove(cb);
}

void DeviceNode::add_internal_subscriber()
{
	lock();
	_subscriber_count++;
	unlock();
}

void DeviceNode::remove_internal_subscriber()
{
	lock();
	_subscriber_count--;
	unlock();
}

} // namespace vEDO
