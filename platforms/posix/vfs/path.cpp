/*
 * Board paths: normalisation and the mapping of non-device paths into the root folder.
 */
#include "vfs_internal.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace
{
pthread_mutex_t g_root_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_has_root = false;
// Canonical host folder without a trailing '/'; empty when the root folder is the host's "/".
char g_root[PATH_MAX] {};
} // namespace

namespace vyr::vfs
{

int normalize_path(const char *path, char *out, size_t size)
{
	if (!path || !out || size == 0) {
		return -EINVAL;
	}

	if (path[0] == '\0') {
		return -ENOENT;
	}

	// The board resolves relative paths against a task's working folder, which this system
	// never changes; a relative path here is a caller's mistake, so it is refused.
	if (path[0] != '/') {
		return -EINVAL;
	}

	if (strnlen(path, VYR_FS_PATH_MAX) >= VYR_FS_PATH_MAX) {
		return -ENAMETOOLONG;
	}

	size_t len = 0; // out holds "/c1/c2..." without terminator while building
	const char *p = path;

	while (*p != '\0') {
		while (*p == '/') {
			p++;
		}

		if (*p == '\0') {
			break;
		}

		const char *start = p;

		while (*p != '\0' && *p != '/') {
			p++;
		}

		const size_t n = static_cast<size_t>(p - start);

		if (n == 1 && start[0] == '.') {
			continue;
		}

		if (n == 2 && start[0] == '.' && start[1] == '.') {
			if (len == 0) {
				return -EACCES; // would leave "/", i.e. the root folder
			}

			while (out[len - 1] != '/') {
				len--;
			}

			len--;
			continue;
		}

		if (len + 1 + n + 1 > size) {
			return -ENAMETOOLONG;
		}

		out[len++] = '/';
		memcpy(out + len, start, n);
		len += n;
	}

	if (len == 0) {
		if (size < 2) {
			return -ENAMETOOLONG;
		}

		out[len++] = '/';
	}

	out[len] = '\0';
	return 0;
}

int map_normalized(const char *normalized, char *out, size_t size)
{
	pthread_mutex_lock(&g_root_lock);
	int ret = -ENOENT;

	if (g_has_root) {
		int n;

		if (strcmp(normalized, "/") == 0) {
			n = snprintf(out, size, "%s", g_root[0] != '\0' ? g_root : "/");

		} else {
			n = snprintf(out, size, "%s%s", g_root, normalized);
		}

		ret = (n < 0 || static_cast<size_t>(n) >= size) ? -ENAMETOOLONG : 0;
	}

	pthread_mutex_unlock(&g_root_lock);
	return ret;
}

} // namespace vyr::vfs

int vyr_fs_set_root(const char *host_dir)
{
	if (!host_dir) {
		pthread_mutex_lock(&g_root_lock);
		g_has_root = false;
		g_root[0] = '\0';
		pthread_mutex_unlock(&g_root_lock);
		return 0;
	}

	if (strnlen(host_dir, PATH_MAX) >= PATH_MAX) {
		return -ENAMETOOLONG;
	}

	char canonical[PATH_MAX];

	if (!realpath(host_dir, canonical)) {
		return -errno;
	}

	struct stat st {};

	if (stat(canonical, &st) != 0) {
		return -errno;
	}

	if (!S_ISDIR(st.st_mode)) {
		return -ENOTDIR;
	}

	pthread_mutex_lock(&g_root_lock);
	// realpath gives no trailing '/', except for the host's "/" itself.
	snprintf(g_root, sizeof(g_root), "%s", strcmp(canonical, "/") == 0 ? "" : canonical);
	g_has_root = true;
	pthread_mutex_unlock(&g_root_lock);
	return 0;
}

int vyr_fs_map_path(const char *path, char *out, size_t size)
{
	if (!out || size == 0) {
		return -EINVAL;
	}

	char normalized[VYR_FS_PATH_MAX];
	const int ret = vyr::vfs::normalize_path(path, normalized, sizeof(normalized));

	if (ret != 0) {
		return ret;
	}

	return vyr::vfs::map_normalized(normalized, out, size);
}
