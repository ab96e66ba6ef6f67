/*
 * The shell fuzzing target's stand-ins for the host's tasks and console streams: a command
 * "task" runs inside the calling thread with the streams it was given, and the thread's streams
 * are host descriptors (the console is /dev/null both ways), as the shell expects.
 */
#include <vyr/heap.h>
#include <vyr/print.h>
#include <vyr/shell.h>
#include <vyr/tasks.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{

int g_stdio[3] = {-1, -1, -1};
int g_exit_status[VYR_TASK_MAX];
int g_next_id = 1;

void open_console()
{
	if (g_stdio[0] < 0) {
		g_stdio[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
		g_stdio[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
		g_stdio[2] = open("/dev/null", O_WRONLY | O_CLOEXEC);
	}
}

// Opened as the program starts, before the first input: the descriptors an input leaves open are
// counted from the lowest free one as it starts.
[[maybe_unused]] const bool g_console_opened = [] { open_console(); return true; }();

int write_all(int fd, const char *text, size_t len)
{
	size_t done = 0;

	while (done < len) {
		const ssize_t n = write(fd, text + done, len - done);

		if (n < 0) {
			return errno == EINTR ? 0 : -errno;
		}

		done += static_cast<size_t>(n);
	}

	return static_cast<int>(len);
}

int print_to(int stream, const char *fmt, va_list args)
{
	open_console();
	char text[VYR_PRINT_STACK_BUF * 4];
	const int n = vsnprintf(text, sizeof(text), fmt, args);

	if (n < 0) {
		return -EINVAL;
	}

	return write_all(g_stdio[stream], text, static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1);
}

} // namespace

int vyr_vprintf(const char *fmt, va_list args)
{
	return print_to(VYR_STDOUT, fmt, args);
}

int vyr_printf(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int n = print_to(VYR_STDOUT, fmt, args);
	va_end(args);
	return n;
}

int vyr_eprintf(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int n = print_to(VYR_STDERR, fmt, args);
	va_end(args);
	return n;
}

int vyr_write_stdout(const void *buf, size_t len)
{
	open_console();
	return write_all(g_stdio[VYR_STDOUT], static_cast<const char *>(buf), len);
}

ssize_t vyr_read_stdin(void *buf, size_t len)
{
	open_console();
	const ssize_t n = read(g_stdio[VYR_STDIN], buf, len);
	return n < 0 ? -errno : n;
}

ssize_t vyr_peek_stdin(void *buf, size_t len)
{
	return -ENOTSUP;
}

int vyr_stdio_fd(int stream)
{
	open_console();
	return stream >= 0 && stream < 3 ? g_stdio[stream] : -EINVAL;
}

int vyr_set_stdio(const int fds[3])
{
	if (fds == nullptr) {
		return -EINVAL;
	}

	open_console();
	int copies[3] = {-1, -1, -1};

	for (int i = 0; i < 3; i++) {
		if (fds[i] >= 0) {
			copies[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);

			if (copies[i] < 0) {
				const int err = -errno;

				for (int j = 0; j < i; j++) {
					if (copies[j] >= 0) {
						close(copies[j]);
					}
				}

				return err;
			}
		}
	}

	for (int i = 0; i < 3; i++) {
		if (copies[i] >= 0) {
			close(g_stdio[i]);
			g_stdio[i] = copies[i];
		}
	}

	return 0;
}

// A task runs at once, in this thread, with its own streams and a copy of its arguments as a
// task gets them; its exit status waits for vyr_task_wait.
vyr_task_t vyr_task_spawn_stdio(const char *name, int scheduler, int priority, int stack_size, vyr_main_t entry,
				char *const argv[], const int stdio_fds[3])
{
	char texts[VYR_TASK_ARGS_SIZE];
	char *args[VYR_TASK_ARGV_MAX + 1];
	int argc = 0;
	size_t used = 0;

	for (int i = -1; i < 0 || (argv != nullptr && argv[i] != nullptr); i++) {
		const char *text = i < 0 ? name : argv[i];
		const size_t len = strlen(text) + 1;

		if (argc >= VYR_TASK_ARGV_MAX || used + len > sizeof(texts)) {
			return -E2BIG;
		}

		memcpy(texts + used, text, len);
		args[argc++] = texts + used;
		used += len;
	}

	args[argc] = nullptr;
	int saved[3] = {-1, -1, -1};

	if (stdio_fds != nullptr) {
		open_console();

		for (int i = 0; i < 3; i++) {
			saved[i] = stdio_fds[i] >= 0 ? dup(g_stdio[i]) : -1;
		}

		if (vyr_set_stdio(stdio_fds) != 0) {
			for (int fd : saved) {
				if (fd >= 0) {
					close(fd);
				}
			}

			return -EBADF;
		}
	}

	const int status = entry(argc, args);

	if (stdio_fds != nullptr) {
		vyr_set_stdio(saved);

		for (int fd : saved) {
			if (fd >= 0) {
				close(fd);
			}
		}
	}

	const vyr_task_t id = g_next_id;
	g_next_id = g_next_id % (VYR_TASK_MAX - 1) + 1;
	g_exit_status[id] = status;
	return id;
}

int vyr_task_wait(vyr_task_t id, int *exit_status, uint64_t deadline_us)
{
	if (id <= 0 || id >= VYR_TASK_MAX) {
		return -ESRCH;
	}

	if (exit_status != nullptr) {
		*exit_status = g_exit_status[id];
	}

	return 0;
}

int vyr_heap_get_stats(vyr_heap_stats *stats)
{
	memset(stats, 0, sizeof(*stats));
	return -ENOSYS;
}

size_t vyr_heap_largest_free_block(void)
{
	return 0;
}
