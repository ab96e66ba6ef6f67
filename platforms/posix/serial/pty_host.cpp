/*
 * Pseudo-terminals standing for the serial ports (see pty_host.h). This file and termios_host.cpp
 * are the serial model's only users of the host's terminal and thread calls.
 */
#include "pty_host.h"

#include <vyr/tasks.h>
#include <vyr/lockstep.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <new>

namespace vyr
{
namespace serial
{

// Runs a pseudo-terminal with a watcher thread that polls the master and reports to a listener.
// Opening builds the descriptors, sets raw mode and starts the thread last; publishing the link is
// a separate, later step. Reads, writes and waits go straight to the master on the caller's
// thread, while the watcher only calls back. An event descriptor breaks the watcher's endless poll
// when its wanted events change or the port closes.
struct Pty {
	int master{-1};
	int slave{-1};
	int wake{-1};
	char slave_path[128] {};
	char link_path[256] {};
	PtyListener listener{};
	pthread_t thread{};
	std::atomic<bool> stopping{false};
};

namespace
{

// Falls back to -EIO so that a failure can't be returned as 0.
int neg_errno()
{
	return errno ? -errno : -EIO;
}

void *watch(void *arg)
{
	Pty *pty = static_cast<Pty *>(arg);
	// The wire between the port and its peer.
	vyr_host_thread_realtime();

	while (!pty->stopping) {
		const short wanted = pty->listener.wanted(pty->listener.ctx);
		// With no events wanted the descriptor is given as -1, which poll skips. Passing the
		// master with an empty mask would still report errors and hang-ups, and the loop could
		// spin on them.
		pollfd fds[2] = {
			{wanted ? pty->master : -1, wanted, 0},
			{pty->wake, POLLIN, 0},
		};

		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR) {
				continue;
			}

			break;
		}

		if (fds[1].revents) {
			// Reading resets the counter, so several kicks cost one pass; left unread, it would
			// make each poll return at once.
			uint64_t count;
			(void)!read(pty->wake, &count, sizeof(count));
		}

		if (fds[0].revents) {
			pty->listener.ready(pty->listener.ctx, fds[0].revents);
		}
	}

	return nullptr;
}

} // namespace

int pty_open(const char *link_path, const PtyListener &listener, Pty **out)
{
	if (strlen(link_path) >= sizeof(Pty::link_path)) {
		return -ENAMETOOLONG;
	}

	struct stat st;

	// The link's folder (<root>/dev) is made on demand.
	char folder[sizeof(Pty::link_path)];
	snprintf(folder, sizeof(folder), "%s", link_path);
	char *slash = strrchr(folder, '/');

	// Only the last folder is made, so its parent must exist: /tmp/r/dev/ttyS6 needs /tmp/r. A
	// slash at the very start means the link sits in "/", which needs no making.
	if (slash != nullptr && slash != folder) {
		*slash = '\0';

		if (stat(folder, &st) != 0 && mkdir(folder, 0755) != 0 && errno != EEXIST) {
			return -errno;
		}
	}

	// lstat looks at the link itself, so one whose target is gone is still found.
	if (lstat(link_path, &st) == 0) {
		if (!S_ISLNK(st.st_mode)) {
			return -EEXIST;
		}

		unlink(link_path); // left from an earlier run
	}

	Pty *pty = new (std::nothrow) Pty;

	if (pty == nullptr) {
		return -ENOMEM;
	}

	pty->listener = listener;
	int ret = 0;
	pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);

	if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0
	    || ptsname_r(pty->master, pty->slave_path, sizeof(pty->slave_path)) != 0) {
		ret = neg_errno();

	} else {
		pty->slave = open(pty->slave_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);

		if (pty->slave < 0) {
			ret = neg_errno();
		}
	}

	if (ret == 0) {
		// The slave's line discipline must pass bytes unchanged (no echo back into the master).
		termios raw;

		if (tcgetattr(pty->slave, &raw) != 0) {
			ret = neg_errno();

		} else {
			cfmakeraw(&raw);

			if (tcsetattr(pty->slave, TCSANOW, &raw) != 0) {
				ret = neg_errno();
			}
		}
	}

	if (ret == 0) {
		pty->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

		if (pty->wake < 0) {
			ret = neg_errno();
		}
	}

	if (ret == 0) {
		snprintf(pty->link_path, sizeof(pty->link_path), "%s", link_path);
		// Started last, so the clean-up below never has a running thread to stop. pthread_create
		// returns its error number instead of setting errno.
		ret = -pthread_create(&pty->thread, nullptr, watch, pty);
	}

	if (ret != 0) {
		for (int fd : {pty->master, pty->slave, pty->wake}) {
			if (fd >= 0) {
				close(fd);
			}
		}

		delete pty;
		return ret;
	}

	*out = pty;
	return 0;
}

int pty_publish(Pty *pty)
{
	return symlink(pty->slave_path, pty->link_path) == 0 ? 0 : neg_errno();
}

void pty_unpublish(Pty *pty)
{
	unlink(pty->link_path);
}

void pty_close(Pty *pty)
{
	// The flag is set before the kick so that the woken watcher sees it, and the join comes before
	// the closes so that it can't poll a closed descriptor. Not to be called from a listener
	// callback, which runs on the thread joined here.
	pty->stopping = true;
	pty_kick(pty);
	pthread_join(pty->thread, nullptr);
	unlink(pty->link_path);
	close(pty->master);
	close(pty->slave);
	close(pty->wake);
	delete pty;
}

ssize_t pty_read(Pty *pty, void *buffer, size_t size)
{
	const ssize_t n = read(pty->master, buffer, size);
	return n < 0 ? neg_errno() : n;
}

ssize_t pty_write(Pty *pty, const void *buffer, size_t size)
{
	const ssize_t n = write(pty->master, buffer, size);
	return n < 0 ? neg_errno() : n;
}

short pty_wait(Pty *pty, short events, int timeout_ms)
{
	pollfd fd{pty->master, events, 0};

	for (;;) {
		// A zero time-out can't block, so only real waits are announced to the lockstep.
		if (timeout_ms != 0) {
			vyr_lockstep_outside_wait_begin();
		}

		const int r = poll(&fd, 1, timeout_ms);
		// Kept because the call below may change errno.
		const int err = errno;

		if (timeout_ms != 0) {
			vyr_lockstep_outside_wait_end();
		}

		if (r >= 0 || err != EINTR) {
			return r > 0 ? fd.revents : 0;
		}
	}
}

short pty_ready(Pty *pty, short events)
{
	return pty_wait(pty, events, 0);
}

int pty_pending(Pty *pty)
{
	int n = 0;
	return ioctl(pty->master, FIONREAD, &n) == 0 ? n : neg_errno();
}

int pty_flush(Pty *pty, int queue)
{
	return tcflush(pty->master, queue) == 0 ? 0 : neg_errno();
}

void pty_kick(Pty *pty)
{
	// The count stays until it is read, so a kick that lands between the watcher's call of wanted
	// and its poll ends that poll at once.
	const uint64_t one = 1;
	(void)!write(pty->wake, &one, sizeof(one));
}

int pty_dup_master(Pty *pty)
{
	// The caller closes the duplicate, which outlives pty_close. It shares the master's status
	// flags, so it is non-blocking too.
	const int fd = fcntl(pty->master, F_DUPFD_CLOEXEC, 0);
	return fd < 0 ? neg_errno() : fd;
}

int pty_peer(const Pty *pty, char *out, size_t size)
{
	const int n = snprintf(out, size, "%s", pty->slave_path);
	// snprintf returns the length without the terminator: /dev/pts/3 has 10 characters and needs a
	// size of 11.
	return n >= 0 && static_cast<size_t>(n) < size ? 0 : -ENAMETOOLONG;
}

} // namespace serial
} // namespace vyr
