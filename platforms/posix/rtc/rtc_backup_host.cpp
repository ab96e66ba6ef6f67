/*
 * The RTC backup register file on the host.
 */
#include "rtc_backup_host.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyr_rtc_host
{

// Does the file calls for the register model and turns their failures into negated errno values.
// On success the caller owns the descriptor; each failure path after the open closes it.
int open_file(const char *host_path, uint8_t *out, size_t size)
{
	const int fd = open(host_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);

	if (fd < 0) {
		return -errno;
	}

	struct stat st;

	if (fstat(fd, &st) != 0) {
		// Saved first, because close may overwrite errno.
		const int err = -errno;
		close(fd);
		return err;
	}

	if (st.st_size == 0) {
		memset(out, 0, size);
		const int ret = write_at(fd, out, size, 0);

		if (ret != 0) {
			close(fd);
			return ret;
		}

		return fd;
	}

	if (static_cast<size_t>(st.st_size) != size || pread(fd, out, size, 0) != static_cast<ssize_t>(size)) {
		close(fd);
		return -EINVAL;
	}

	return fd;
}

int write_at(int fd, const void *data, size_t len, size_t offset)
{
	const ssize_t n = pwrite(fd, data, len, static_cast<off_t>(offset));

	if (n < 0) {
		return -errno;
	}

	// A short write counts as a failure, though part of the data may already be in the file.
	return n == static_cast<ssize_t>(len) ? 0 : -EIO;
}

void close_file(int fd)
{
	close(fd);
}

} // namespace vyr_rtc_host
