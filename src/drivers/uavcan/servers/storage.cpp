/*
 * Keeps the allocation table as one file per key and appends the allocation events to a text
 * trace. Each class needs its init() first: before it the stored path is empty, so get() and set()
 * fail and onEvent() does nothing. Each access opens and closes its file, so no descriptor stays
 * open between calls.
 */
#include "storage.hpp"

#include <drivers/drv_hrt.h>
#include <lib/uavcan/error.hpp>
#include <vyr/fs.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace uavcan_posix
{

int ensure_directory(const char *path)
{
	struct stat st;

	if (vyr_stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
		return 0;
	}

	return vyr_mkdir(path, 0777);
}

int FileStorageBackend::init(const char *base_path)
{
	// The directory without a trailing '/', then the '/' the keys follow.
	const size_t n = strlen(base_path);

	// Room for the '/' added below and the NUL: 167 characters at most in the buffer of 169.
	if (n + 2 > sizeof(_base_path)) {
		return -ENAMETOOLONG;
	}

	memcpy(_base_path, base_path, n + 1);

	while (strlen(_base_path) > 1 && _base_path[strlen(_base_path) - 1] == '/') {
		_base_path[strlen(_base_path) - 1] = '\0';
	}

	const int result = ensure_directory(_base_path);

	if (result < 0) {
		return result;
	}

	strcat(_base_path, "/");
	return 0;
}

bool FileStorageBackend::pathOf(const char *key, const char *suffix, char (&out)[MaxLocalPathLength + 1]) const
{
	const int n = snprintf(out, sizeof(out), "%s%s%s", _base_path, key, suffix);
	// snprintf returns the length it needed, so a path that was cut is refused instead of naming
	// another file.
	return _base_path[0] != '\0' && n > 0 && size_t(n) < sizeof(out);
}

int FileStorageBackend::get(const char *key, char *out, size_t size)
{
	char path[MaxLocalPathLength + 1];

	if (size == 0 || !pathOf(key, "", path)) {
		return -uavcan::ErrFailure;
	}

	const int fd = vyr_open(path, O_RDONLY);

	if (fd < 0) {
		return -uavcan::ErrFailure;
	}

	// size - 1 leaves room for the NUL; a longer file is cut. The newline that set() writes is
	// returned with the value.
	const ssize_t n = vyr_read(fd, out, size - 1);
	vyr_close(fd);

	if (n < 0) {
		return -uavcan::ErrFailure;
	}

	out[n] = '\0';
	return 0;
}

int FileStorageBackend::set(const char *key, const char *value)
{
	char path[MaxLocalPathLength + 1];
	char temp[MaxLocalPathLength + 1];

	if (!pathOf(key, "", path) || !pathOf(key, ".tmp", temp)) {
		return -uavcan::ErrFailure;
	}

	const int fd = vyr_open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);

	if (fd < 0) {
		return -uavcan::ErrFailure;
	}

	char line[StorageBackend::MaxValueLength + 2];
	const int n = snprintf(line, sizeof(line), "%s\n", value);
	const bool written = n > 0 && size_t(n) < sizeof(line) && vyr_write(fd, line, size_t(n)) == n && vyr_fsync(fd) == 0;
	const bool closed = vyr_close(fd) == 0;

	// The rename comes only after a full write, sync and close, so on failure the key's old file
	// is untouched.
	if (!written || !closed || vyr_rename(temp, path) != 0) {
		(void)vyr_unlink(temp);
		return -uavcan::ErrFailure;
	}

	return 0;
}

int FileEventTracer::init(const char *path)
{
	if (strlen(path) >= sizeof(_path)) {
		return -2;
	}

	strcpy(_path, path);
	const int fd = vyr_open(_path, O_RDWR | O_CREAT | O_TRUNC, 0666);

	if (fd < 0) {
		// The return value is -2 for each failure, so the cause is passed on in errno.
		errno = -fd;
		return -2;
	}

	vyr_close(fd);
	return 0;
}

void FileEventTracer::onEvent(uavcan::dynamic_node_id_server::TraceEvent event, const char *argument)
{
	if (_path[0] == '\0') {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();
	char line[128];
	const int n = snprintf(line, sizeof(line), "%llu.%06llu %s %s\n", (unsigned long long)(now / 1000000),
			       (unsigned long long)(now % 1000000), uavcan::dynamic_node_id_server::traceEventName(event), argument);

	if (n <= 0) {
		return;
	}

	// Without O_CREAT: a trace removed while the node runs is not made again until the next
	// init().
	const int fd = vyr_open(_path, O_WRONLY | O_APPEND);

	if (fd < 0) {
		return; // the trace is a help, not a duty: the allocation goes on without it
	}

	(void)vyr_write(fd, line, size_t(n) < sizeof(line) ? size_t(n) : sizeof(line) - 1);
	vyr_close(fd);
}

} // namespace uavcan_posix
