// Formatted output and stdin reading on the calling task's own streams.

#include <vyr/print.h>
#include <vyr/tasks.h>
#include <vyr/lockstep.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace
{

// Waits until fd is ready for events; a non-blocking descriptor would otherwise spin or fail.
void wait_ready(int fd, short events)
{
	pollfd pfd{fd, events, 0};
	vyr_lockstep_outside_wait_begin();

	while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
	}

	vyr_lockstep_outside_wait_end();
}

bool input_ready(int fd)
{
	pollfd pfd{fd, POLLIN, 0};
	return poll(&pfd, 1, 0) > 0;
}

int write_all(int fd, const char *data, size_t len)
{
	if (fd < 0) {
		return -EBADF;
	}

	size_t done = 0;

	while (done < len) {
		const ssize_t n = write(fd, data + done, len - done);

		if (n > 0) {
			done += static_cast<size_t>(n);

		} else if (n < 0 && errno == EINTR) {
			continue;

		} else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			wait_ready(fd, POLLOUT);

		} else {
			return n < 0 ? -errno : -EIO;
		}
	}

	return static_cast<int>(done);
}

int vprint_to(int stream, const char *fmt, va_list args)
{
	vyr_task_cancel_point();

	char buf[VYR_PRINT_STACK_BUF];
	va_list again;
	va_copy(again, args);
	const int n = vsnprintf(buf, sizeof(buf), fmt, args);
	int ret;

	if (n < 0) {
		ret = -EINVAL;

	} else if (static_cast<size_t>(n) < sizeof(buf)) {
		ret = write_all(vyr_stdio_fd(stream), buf, static_cast<size_t>(n));

	} else {
		// Long text: one buffer of its exact size, bounded so a runaway format cannot take
		// the heap.
		const size_t len = n > VYR_PRINT_MAX ? VYR_PRINT_MAX : static_cast<size_t>(n);
		char *big = static_cast<char *>(malloc(len + 1));

		if (!big) {
			ret = -ENOMEM;

		} else {
			vsnprintf(big, len + 1, fmt, again);
			ret = write_all(vyr_stdio_fd(stream), big, len);
			free(big);
		}
	}

	va_end(again);
	return ret;
}

} // namespace

int vyr_vprintf(const char *fmt, va_list args)
{
	return vprint_to(VYR_STDOUT, fmt, args);
}

int vyr_printf(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int ret = vprint_to(VYR_STDOUT, fmt, args);
	va_end(args);
	return ret;
}

int vyr_eprintf(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int ret = vprint_to(VYR_STDERR, fmt, args);
	va_end(args);
	return ret;
}

int vyr_write_stdout(const void *buf, size_t len)
{
	vyr_task_cancel_point();

	if (len > INT_MAX || (!buf && len > 0)) {
		return -EINVAL;
	}

	return write_all(vyr_stdio_fd(VYR_STDOUT), static_cast<const char *>(buf), len);
}

ssize_t vyr_read_stdin(void *buf, size_t len)
{
	vyr_task_cancel_point();

	if (!buf && len > 0) {
		return -EINVAL;
	}

	const int fd = vyr_stdio_fd(VYR_STDIN);

	if (fd < 0) {
		return -EBADF;
	}

	for (;;) {
		// Console input comes from outside: while none is there the task waits for it as for a
		// peripheral. Input already there is read at once, with lockstep time standing still.
		const bool outside = vyr_lockstep_active() && !input_ready(fd);

		if (outside) {
			vyr_lockstep_outside_wait_begin();
		}

		const ssize_t n = read(fd, buf, len);

		if (outside) {
			vyr_lockstep_outside_wait_end();
		}

		if (n >= 0) {
			return n;
		}

		if (errno == EINTR) {
			continue;
		}

		if (errno == EAGAIN || errno == EWOULDBLOCK) {
			wait_ready(fd, POLLIN);
			continue;
		}

		return -errno;
	}
}

ssize_t vyr_peek_stdin(void *buf, size_t len)
{
	if (!buf && len > 0) {
		return -EINVAL;
	}

	const int fd = vyr_stdio_fd(VYR_STDIN);

	if (fd < 0) {
		return -EBADF;
	}

	struct stat st {};

	if (fstat(fd, &st) != 0) {
		return -errno;
	}

	// Only a pipe's bytes can be copied without taking them (tee), into a pipe of our own.
	if (!S_ISFIFO(st.st_mode)) {
		return -ENOTSUP;
	}

	if (len == 0 || !input_ready(fd)) {
		return 0;
	}

	int copy[2];

	if (pipe2(copy, O_CLOEXEC | O_NONBLOCK) != 0) {
		return -errno;
	}

	ssize_t n;

	do {
		n = tee(fd, copy[1], len, SPLICE_F_NONBLOCK);
	} while (n < 0 && errno == EINTR);

	const int tee_errno = errno;
	ssize_t got = 0;

	if (n > 0) {
		got = read(copy[0], buf, static_cast<size_t>(n));
	}

	close(copy[0]);
	close(copy[1]);

	if (n < 0) {
		return (tee_errno == EAGAIN) ? 0 : -tee_errno;
	}

	return got < 0 ? 0 : got;
}
