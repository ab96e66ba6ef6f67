/*
 * The battery-backed RAM image on the host: a file of the root folder mapped shared, so every
 * store reaches the file without a system call (the fault handler writes here too).
 */
#include "bbsram_host.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyr_bbsram_host
{

int map_image(const char *host_path, size_t size, uint8_t **mem, size_t *old_size)
{
	const int fd = open(host_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);

	if (fd < 0) {
		return -errno;
	}

	int ret = 0;
	struct stat st;

	if (fstat(fd, &st) != 0) {
		ret = -errno;

	} else if (static_cast<size_t>(st.st_size) > size) {
		ret = -EINVAL;

	} else {
		*old_size = static_cast<size_t>(st.st_size);

		if (static_cast<size_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
			ret = -errno;
		}
	}

	if (ret == 0) {
		void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

		if (p == MAP_FAILED) {
			ret = -errno;

		} else {
			*mem = static_cast<uint8_t *>(p);
		}
	}

	close(fd);
	return ret;
}

void unmap_image(uint8_t *mem, size_t size)
{
	if (mem != nullptr) {
		munmap(mem, size);
	}
}

void wall_clock(struct timespec *ts)
{
	clock_gettime(CLOCK_REALTIME, ts);
}

} // namespace vyr_bbsram_host
