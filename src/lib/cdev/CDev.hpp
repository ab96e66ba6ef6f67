/*
 * cdev::CDev: an object that is a character-device node of the file system.
 *
 * Owns the node's registration, counts opens (open_first / close_last hooks for the first open
 * and the last close) and keeps the set of poll waiters that poll_notify wakes. Topic nodes of
 * the message bus and drivers with a device node derive from it.
 *
 * Locking: open and close serialise on the counting semaphore _lock (derived classes may use
 * lock()/unlock() for their own state). The poll set is changed and walked with interrupts
 * masked, so poll_notify may be called from any thread and from interrupt handlers.
 */
#pragma once

#include <vyr/fs.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>

#include <stdint.h>
#include <sys/types.h>

namespace cdev
{

using file_t = ::file;
using vyr_pollfd_t = ::vyr_pollfd;

class CDev
{
public:
	/* devname: the node's path (kept as a pointer, so it must outlive the object); null for an
	 * object without a node. */
	explicit CDev(const char *devname);

	/* Unregisters the node if registered, frees the poll set, destroys the semaphore. */
	virtual ~CDev();

	CDev(const CDev &) = delete;
	CDev &operator=(const CDev &) = delete;

	/* Registers the node with mode 0666. -ENODEV without a path, else the registration's
	 * result (-EEXIST when the path is taken). */
	virtual int init();

	/* Counts the open; the first one calls open_first, whose failure undoes the count.
	 * -EMFILE when the count cannot grow any more. */
	virtual int open(file_t *filep);

	/* Uncounts the open; -EBADF when nothing is open; the last one returns close_last's result. */
	virtual int close(file_t *filep);

	virtual ssize_t read(file_t *filep, char *buffer, size_t buflen);
	virtual ssize_t write(file_t *filep, const char *buffer, size_t buflen);
	virtual off_t seek(file_t *filep, off_t offset, int whence);
	virtual int ioctl(file_t *filep, int cmd, unsigned long arg);

	/* setup true: adds fds to the poll set (growing it 1, 2, 4 ... up to 128 slots; -ENOMEM
	 * beyond or when allocation fails), stores filep in fds->priv, and wakes fds at once for the
	 * events poll_state already reports. setup false: removes fds; -EINVAL when not in the set. */
	int poll(file_t *filep, vyr_pollfd_t *fds, bool setup);

	const char *get_devname() const { return _devname; }

protected:
	/* Events ready now for this open file (0 = none). */
	virtual pollevent_t poll_state(file_t *filep);

	/* Wakes one waiter; the base adds the events it waits for to its revents and wakes it when
	 * revents is non-zero. Called with interrupts masked. */
	virtual void poll_notify_one(vyr_pollfd_t *fds, pollevent_t events);

	virtual int open_first(file_t *filep);
	virtual int close_last(file_t *filep);

	/* Wakes every waiter of the set for events (with interrupts masked). Any context. */
	void poll_notify(pollevent_t events);

	/* poll_notify() for a caller that already holds the critical section (a publication that
	 * wakes its pollers in the section it wrote in): no section of its own. */
	void poll_notify_masked(pollevent_t events);

	/* How many waiters the poll set holds now. */
	unsigned poll_waiter_count();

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

	vyr_sem_t _lock;

private:
	static constexpr uint8_t kMaxPollWaiters = 128;

	int store_poll_waiter(vyr_pollfd_t *fds);
	int remove_poll_waiter(vyr_pollfd_t *fds);

	const char *_devname{nullptr};
	vyr_pollfd_t **_pollset{nullptr};
	bool _registered{false};
	uint8_t _max_pollwaiters{0};
	uint16_t _open_count{0};
};

} // namespace cdev
