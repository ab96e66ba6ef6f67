/*
 * The console's standard output (and error) on the host: a pipe drained into /dev/console_buf.
 */
#include "console_buffer_platform.h"

#include <vyr/tasks.h>
#include <vyr/fs.h>
#include <vyr/print.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace
{

struct Reader {
	int pipe_read;
	int console;
	char device_path[VYR_FS_DEVNAME_MAX];
};

// Identity of the newest pipe, to recognise a stream that feeds the buffer.
std::atomic<dev_t> pipe_dev{0};
std::atomic<ino_t> pipe_ino{0};

void *reader_main(void *arg)
{
	Reader *reader = static_cast<Reader *>(arg);
	// The console's output keeps up with the tasks that print.
	vyr_host_thread_realtime();
	const int fds[3] = {-1, reader->console, reader->console};
	vyr_set_stdio(fds);
	close(reader->console);

	const int dev = vyr_open(reader->device_path, O_WRONLY);
	char buf[512];

	for (;;) {
		const ssize_t n = read(reader->pipe_read, buf, sizeof(buf));

		if (n < 0 && errno == EINTR) {
			continue;
		}

		if (n <= 0) {
			break;
		}

		if (dev >= 0) {
			vyr_write(dev, buf, static_cast<size_t>(n));
		}
	}

	if (dev >= 0) {
		vyr_close(dev);
	}

	close(reader->pipe_read);
	delete reader;
	return nullptr;
}

} // namespace

namespace console_buffer_platform
{

int redirect_stdout(const char *device_path)
{
	int p[2];

	if (pipe2(p, O_CLOEXEC) != 0) {
		return -errno;
	}

	const int console = fcntl(vyr_stdio_fd(VYR_STDOUT), F_DUPFD_CLOEXEC, 0);
	Reader *reader = console >= 0 ? new Reader{p[0], console, {}} : nullptr;
	int ret = console >= 0 ? 0 : -errno;

	if (reader != nullptr) {
		for (size_t i = 0; i + 1 < sizeof(reader->device_path) && device_path[i] != '\0'; i++) {
			reader->device_path[i] = device_path[i];
		}

		struct stat st;

		if (fstat(p[1], &st) == 0) {
			pipe_dev = st.st_dev;
			pipe_ino = st.st_ino;
		}

		// Standard error goes down the same pipe: the reader hands everything on in one order,
		// so an error line never overtakes normal output still in the pipe (or the prompt).
		const int fds[3] = {-1, p[1], p[1]};
		ret = vyr_set_stdio(fds);

		if (ret == 0) {
			pthread_t thread;
			ret = -pthread_create(&thread, nullptr, reader_main, reader);

			if (ret == 0) {
				pthread_detach(thread);
				close(p[1]);
				return 0;
			}

			// No reader: the streams go back to the console.
			const int back[3] = {-1, console, console};
			vyr_set_stdio(back);
		}

		delete reader;
	}

	if (console >= 0) {
		close(console);
	}

	close(p[0]);
	close(p[1]);
	return ret;
}

bool feeds_buffer(int host_fd)
{
	struct stat st;
	return host_fd >= 0 && fstat(host_fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_ino == pipe_ino.load() &&
	       st.st_dev == pipe_dev.load();
}

} // namespace console_buffer_platform
