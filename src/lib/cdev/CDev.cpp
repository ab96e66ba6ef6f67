#include "CDev.hpp"

#include <vyr/irq.h>

#include <errno.h>
#include <new>
#include <string.h>

namespace cdev
{

namespace
{
// The node's operations. A node unregistered while files are still open has usually had its
// object destroyed, so every entry looks at the inode's mark before touching the object.
CDev *object_of(file_t *filep)
{
	inode *node = filep->f_inode;

	if (node->i_unlinked.load()) {
		return nullptr;
	}

	return static_cast<CDev *>(node->i_private);
}

int cdev_open(file_t *filep)
{
	CDev *cdev = object_of(filep);
	return cdev ? cdev->open(filep) : -ENODEV;
}

int cdev_close(file_t *filep)
{
	CDev *cdev = object_of(filep);
	return cdev ? cdev->close(filep) : -ENODEV;
}

ssize_t cdev_read(file_t *filep, char *buffer, size_t buflen)
{
	CDev *cdev = object_of(filep);
	return cdev ? cdev->read(filep, buffer, buflen) : -ENODEV;
}

ssize_t cdev_write(file_t *filep, const char *buffer, size_t buflen)
{
	CDev *cdev = object_of(filep);
	return cdev ? cdev->write(filep, buffer, buflen) : -ENODEV;
}

off_t cdev_seek(file_t *filep, off_t offset, int whence)
{
	CDev *cdev = object_of(filep);
	return cdev ? cdev->seek(filep, offset, whence) : -ENODEV;
}

int cdev_ioctl(file_t *filep, int cmd, unsigned long arg)
{
	CDev *cdev = object_of(filep);
	return cdev ? cdev->ioctl(filep, cmd, arg) : -ENODEV;
}

int cdev_poll(file_t *filep, vyr_pollfd_t *fds, bool setup)
{
	CDev *cdev = object_of(filep);
	return cdev ? cdev->poll(filep, fds, setup) : -ENODEV;
}

const file_operations cdev_fops = {
	cdev_open,
	cdev_close,
	cdev_read,
	cdev_write,
	cdev_seek,
	cdev_ioctl,
	cdev_poll,
};
} // namespace

CDev::CDev(const char *devname) :
	_devname(devname)
{
	vyr_sem_init(&_lock, 1);
}

CDev::~CDev()
{
	if (_registered) {
		unregister_driver(_devname);
	}

	delete[] _pollset;
	vyr_sem_destroy(&_lock);
}

int CDev::init()
{
	if (_devname == nullptr) {
		return -ENODEV;
	}

	const int ret = register_driver(_devname, &cdev_fops, 0666, this);

	if (ret == 0) {
		_registered = true;
	}

	return ret;
}

int CDev::open(file_t *filep)
{
	int ret = 0;
	lock();

	if (_open_count == UINT16_MAX) {
		// One more would wrap the count to 0 and run open_first and close_last again while
		// files are still open.
		ret = -EMFILE;

	} else {
		_open_count++;

		if (_open_count == 1) {
			ret = open_first(filep);

			if (ret != 0) {
				_open_count--;
			}
		}
	}

	unlock();
	return ret;
}

int CDev::close(file_t *filep)
{
	int ret = 0;
	lock();

	if (_open_count > 0) {
		_open_count--;

		if (_open_count == 0) {
			ret = close_last(filep);
		}

	} else {
		ret = -EBADF;
	}

	unlock();
	return ret;
}

ssize_t CDev::read(file_t *filep, char *buffer, size_t buflen)
{
	return -ENOSYS;
}

ssize_t CDev::write(file_t *filep, const char *buffer, size_t buflen)
{
	return -ENOSYS;
}

off_t CDev::seek(file_t *filep, off_t offset, int whence)
{
	return -ENOSYS;
}

int CDev::ioctl(file_t *filep, int cmd, unsigned long arg)
{
	return -ENOTTY;
}

pollevent_t CDev::poll_state(file_t *filep)
{
	return 0;
}

int CDev::open_first(file_t *filep)
{
	return 0;
}

int CDev::close_last(file_t *filep)
{
	return 0;
}

int CDev::poll(file_t *filep, vyr_pollfd_t *fds, bool setup)
{
	if (!setup) {
		return remove_poll_waiter(fds);
	}

	fds->priv = static_cast<void *>(filep);
	const int ret = store_poll_waiter(fds);

	if (ret != 0) {
		return ret;
	}

	// poll_state may take the object's own locks, so it runs before the critical section;
	// revents itself is shared with poll_notify and changes only with interrupts masked.
	const pollevent_t state = poll_state(filep);
	vyr::IrqGuard irq;
	fds->revents |= fds->events & state;

	if (fds->revents != 0) {
		vyr_poll_wake(fds);
	}

	return 0;
}

void CDev::poll_notify(pollevent_t events)
{
	vyr::IrqGuard irq;
	poll_notify_masked(events);
}

void CDev::poll_notify_masked(pollevent_t events)
{
	for (unsigned i = 0; i < _max_pollwaiters; i++) {
		if (_pollset[i] != nullptr) {
			poll_notify_one(_pollset[i], events);
		}
	}
}

void CDev::poll_notify_one(vyr_pollfd_t *fds, pollevent_t events)
{
	fds->revents |= fds->events & events;

	if (fds->revents != 0) {
		vyr_poll_wake(fds);
	}
}

int CDev::store_poll_waiter(vyr_pollfd_t *fds)
{
	irqstate_t flags = vyr_enter_critical_section();

	for (;;) {
		for (unsigned i = 0; i < _max_pollwaiters; i++) {
			if (_pollset[i] == nullptr) {
				_pollset[i] = fds;
				vyr_leave_critical_section(flags);
				return 0;
			}
		}

		// Full: grow to 1 slot, then double, up to the 128 the 8-bit size can double to.
		if (_max_pollwaiters >= kMaxPollWaiters) {
			vyr_leave_critical_section(flags);
			return -ENOMEM;
		}

		const uint8_t old_size = _max_pollwaiters;
		vyr_pollfd_t **const old_set = _pollset;
		const uint8_t new_size = old_size > 0 ? static_cast<uint8_t>(old_size * 2) : 1;

		// No allocation with interrupts masked.
		vyr_leave_critical_section(flags);
		vyr_pollfd_t **new_set = new (std::nothrow) vyr_pollfd_t *[new_size];
		flags = vyr_enter_critical_section();

		if (new_set == nullptr) {
			vyr_leave_critical_section(flags);
			return -ENOMEM;
		}

		if (_pollset != old_set || _max_pollwaiters != old_size) {
			// Another waiter grew the set meanwhile; look for a free slot in that one.
			vyr_leave_critical_section(flags);
			delete[] new_set;
			flags = vyr_enter_critical_section();
			continue;
		}

		if (old_size > 0) {
			memcpy(new_set, old_set, old_size * sizeof(vyr_pollfd_t *));
		}

		memset(new_set + old_size, 0, (new_size - old_size) * sizeof(vyr_pollfd_t *));
		new_set[old_size] = fds;
		_pollset = new_set;
		_max_pollwaiters = new_size;
		vyr_leave_critical_section(flags);
		delete[] old_set;
		return 0;
	}
}

unsigned CDev::poll_waiter_count()
{
	vyr::IrqGuard irq;
	unsigned count = 0;

	for (unsigned i = 0; i < _max_pollwaiters; i++) {
		count += (_pollset[i] != nullptr) ? 1 : 0;
	}

	return count;
}

int CDev::remove_poll_waiter(vyr_pollfd_t *fds)
{
	vyr::IrqGuard irq;

	for (unsigned i = 0; i < _max_pollwaiters; i++) {
		if (_pollset[i] == fds) {
			_pollset[i] = nullptr;
			return 0;
		}
	}

	return -EINVAL;
}

} // namespace cdev
