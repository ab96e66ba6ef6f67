/*
 * The flash image file on the host: created erased, mapped shared so that programming reaches the
 * file at once (it outlives the process, as flash outlives a reset).
 */
#include "flash_host.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyr_flash_host
{

int map(const char *host_path, size_t size, uint8_t erase_value, Mapping *out)
{
	const int fd = open(host_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);

	if (fd < 0) {
		return -errno;
	}

	struct stat st;

	if (fstat(fd, &st) != 0) {
		const int err = -errno;
		close(fd);
		return err;
	}

	const bool fresh = st.st_size == 0;

	if (fresh) {
		if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
			const int err = -errno;
			close(fd);
			return err;
		}

	} else if (static_cast<size_t>(st.st_size) != size) {
		close(fd);
		return -EINVAL;
	}

	void *rw = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

	if (rw == MAP_FAILED) {
		const int err = -errno;
		close(fd);
		return err;
	}

	void *ro = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);

	if (ro == MAP_FAILED) {
		const int err = -errno;
		munmap(rw, size);
		close(fd);
		return err;
	}

	// The mappings keep the file open.
	close(fd);

	if (fresh) {
		memset(rw, erase_value, size);
	}

	out->rw = static_cast<uint8_t *>(rw);
	out->ro = static_cast<const uint8_t *>(ro);
	out->size = size;
	return 0;
}

void unmap(Mapping *mapping)
{
	if (mapping->rw != nullptr) {
		munmap(mapping->rw, mapping->size);
		munmap(const_cast<uint8_t *>(mapping->ro), mapping->size);
	}

	*mapping = Mapping{};
}

} // namespace vyr_flash_host
