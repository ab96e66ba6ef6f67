/*
 * vyr_poll: one wait over device records (woken through their semaphore) and host descriptors
 * (the host's poll), without busy waiting.
 */
#include "vfs_internal.h"

#include <vyr/clock.h>
#include <vyr/lockstep.h>
#include <vyr/irq.h>
#include <vyr/tasks.h>

#include <errno.h>
#include <limits.h>
#include <sys/eventfd.h>
#include <unistd.h>

struct vyr_poll_waiter {
	vyr_sem_t sem;
	int wake_fd; // -1 when the call waits on the semaphore only
};

namespace
{
// One eventfd per thread that ever mixes both kinds, kept for the thread's life so a poll in a
// loop costs no descriptor creation. It is drained before each use, so a late wake-up from an
// earlier call cannot end a later one early.
struct ThreadWakeFd {
	int fd{-1};
	~ThreadWakeFd()
	{
		if (fd >= 0) {
			::close(fd);
		}
	}
};

thread_local ThreadWakeFd t_wake;

int thread_wake_fd()
{
	if (t_wake.fd < 0) {
		t_wake.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

		if (t_wake.fd < 0) {
			return -errno;
		}
	}

	return t_wake.fd;
}

void drain(int fd)
{
	uint64_t count;

	while (::read(fd, &count, sizeof(count)) == sizeof(count)) {
	}
}

// Milliseconds for the host poll: the whole rest of the timeout on the real clock; a 1 ms slice
// on the test clock, whose time only moves when a test advances it.
int host_wait_ms(bool forever, uint64_t deadline_us)
{
	if (forever) {
		return -1;
	}

	const uint64_t now = vyr_clock_us();

	if (now >= deadline_us) {
		return 0;
	}

	if (vyr_clock_is_test()) {
		return 1;
	}

	const uint64_t ms = (deadline_us - now + 999) / 1000;
	return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

class PollCall
{
public:
	PollCall(vyr_pollfd *fds, unsigned nfds) : _fds(fds), _nfds(nfds)
	{
		vyr_sem_init(&_waiter.sem, 0);
		_waiter.wake_fd = -1;
	}

	~PollCall() { vyr_sem_destroy(&_waiter.sem); }

	int run(int timeout_ms);

private:
	int setup();
	void teardown();
	bool virtual_ready();
	int wait_virtual(bool forever, uint64_t deadline_us, int timeout_ms);
	int wait_mixed(bool forever, uint64_t deadline_us, int timeout_ms);

	vyr_pollfd *_fds;
	unsigned _nfds;
	vyr_poll_waiter _waiter{};
	file *_files[VYR_FS_POLL_MAX] {};        // virtual records set up, in record order
	pollfd _host[VYR_FS_POLL_MAX + 1] {};    // host records, then the wake-up eventfd
	unsigned _host_record[VYR_FS_POLL_MAX] {}; // record index of each host entry
	unsigned _nhost{0};
};

int PollCall::setup()
{
	for (unsigned i = 0; i < _nfds; i++) {
		vyr_pollfd &p = _fds[i];
		p.revents = 0;

		if (p.fd >= 0 && !vyr::vfs::is_virtual_fd(p.fd)) {
			_host[_nhost].fd = p.fd;
			_host[_nhost].events = static_cast<short>(p.events);
			_host[_nhost].revents = 0;
			_host_record[_nhost] = i;
			_nhost++;
		}
	}

	if (_nhost > 0) {
		const int wake = thread_wake_fd();

		if (wake < 0) {
			return wake;
		}

		drain(wake);
		_waiter.wake_fd = wake;
		_host[_nhost].fd = wake;
		_host[_nhost].events = POLLIN;
		_host[_nhost].revents = 0;
	}

	for (unsigned i = 0; i < _nfds; i++) {
		vyr_pollfd &p = _fds[i];

		if (!vyr::vfs::is_virtual_fd(p.fd)) {
			continue;
		}

		p.sem = &_waiter.sem;
		p.waiter = &_waiter;
		file *f = vyr::vfs::file_acquire(p.fd);

		if (!f) {
			p.revents = POLLNVAL;
			continue;
		}

		int (*poll_op)(file *, vyr_pollfd *, bool) = f->f_inode->i_ops->poll;

		if (poll_op) {
			const int ret = poll_op(f, &p, true);

			if (ret < 0) {
				vyr::vfs::file_release(p.fd);
				return ret;
			}

		} else {
			// A device without poll is always ready, like a plain file.
			{
				vyr::IrqGuard irq;
				p.revents |= p.events & (POLLIN | POLLOUT);
			}

			if (p.revents != 0) {
				vyr_poll_wake(&p);
			}
		}

		_files[i] = f;
	}

	return 0;
}

void PollCall::teardown()
{
	for (unsigned i = 0; i < _nfds; i++) {
		vyr_pollfd &p = _fds[i];

		if (_files[i]) {
			int (*poll_op)(file *, vyr_pollfd *, bool) = _files[i]->f_inode->i_ops->poll;

			if (poll_op) {
				poll_op(_files[i], &p, false);
			}

			vyr::vfs::file_release(p.fd);
			_files[i] = nullptr;
		}

		if (vyr::vfs::is_virtual_fd(p.fd)) {
			// The semaphore dies with this call; leave no pointer to it behind.
			p.sem = nullptr;
			p.waiter = nullptr;
		}
	}
}

bool PollCall::virtual_ready()
{
	// Nodes set revents with interrupts masked; read it the same way.
	vyr::IrqGuard irq;

	for (unsigned i = 0; i < _nfds; i++) {
		if (vyr::vfs::is_virtual_fd(_fds[i].fd) && _fds[i].revents != 0) {
			return true;
		}
	}

	return false;
}

int PollCall::wait_virtual(bool forever, uint64_t deadline_us, int timeout_ms)
{
	// A post without a ready record (a node waking its waiters spuriously) waits again.
	while (!virtual_ready() && timeout_ms != 0) {
		if (forever) {
			vyr_sem_wait(&_waiter.sem);

		} else if (vyr_sem_wait_until(&_waiter.sem, deadline_us) == -ETIMEDOUT) {
			break;
		}
	}

	return 0;
}

int PollCall::wait_mixed(bool forever, uint64_t deadline_us, int timeout_ms)
{
	for (;;) {
		const bool ready_before = virtual_ready();
		const int wait_ms = (ready_before || timeout_ms == 0) ? 0 : host_wait_ms(forever, deadline_us);
		if (wait_ms != 0) {
			vyr_lockstep_outside_wait_begin();
		}

		const int n = ::poll(_host, _nhost + 1, wait_ms);

		if (wait_ms != 0) {
			vyr_lockstep_outside_wait_end();
		}

		if (n < 0) {
			if (errno == EINTR) {
				continue;
			}

			return -errno;
		}

		bool host_ready = false;

		for (unsigned k = 0; k < _nhost; k++) {
			_fds[_host_record[k]].revents = static_cast<pollevent_t>(static_cast<unsigned short>(_host[k].revents));
			host_ready |= _host[k].revents != 0;
		}

		if (_host[_nhost].revents != 0) {
			drain(_waiter.wake_fd);
		}

		if (ready_before || host_ready || virtual_ready() || timeout_ms == 0) {
			return 0;
		}

		if (!forever && vyr_clock_us() >= deadline_us) {
			return 0;
		}
	}
}

int PollCall::run(int timeout_ms)
{
	const bool forever = timeout_ms < 0;
	const uint64_t deadline_us = forever ? UINT64_MAX : vyr_clock_us() + static_cast<uint64_t>(timeout_ms) * 1000u;

	int ret = setup();

	if (ret == 0) {
		ret = _nhost > 0 ? wait_mixed(forever, deadline_us, timeout_ms)
		      : wait_virtual(forever, deadline_us, timeout_ms);
	}

	teardown();

	if (ret < 0) {
		return ret;
	}

	int count = 0;

	for (unsigned i = 0; i < _nfds; i++) {
		if (_fds[i].fd >= 0 && _fds[i].revents != 0) {
			count++;
		}
	}

	return count;
}

} // namespace

void vyr_poll_wake(struct vyr_pollfd *fds)
{
	if (!fds) {
		return;
	}

	if (fds->sem) {
		vyr_sem_post(fds->sem);
	}

	if (fds->waiter && fds->waiter->wake_fd >= 0) {
		const uint64_t one = 1;
		// Only fails when the counter would overflow, and then the waiter is woken anyway.
		(void)!::write(fds->waiter->wake_fd, &one, sizeof(one));
	}
}

int vyr_poll(struct vyr_pollfd *fds, unsigned nfds, int timeout_ms)
{
	// A cancellation point, as poll is on the board.
	vyr_task_cancel_point();

	if (nfds > VYR_FS_POLL_MAX || (nfds > 0 && !fds)) {
		return -EINVAL;
	}

	if (nfds == 0) {
		// Nothing to wait for: a sleep, as the host's poll does; waiting forever would hang.
		if (timeout_ms < 0) {
			return -EINVAL;
		}

		vyr_usleep(static_cast<uint64_t>(timeout_ms) * 1000u);
		return 0;
	}

	PollCall call(fds, nfds);
	return call.run(timeout_ms);
}
