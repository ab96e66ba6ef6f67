/*
 * Board paths: normalisation, the mapping of non-device paths into the root folder, and the
 * opening of host files below it.
 */
#include "vfs_internal.h"

#include <vyr/sdcard_model.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
// Guards the root's name and descriptor: held for reading while a host path is resolved below
// it, for writing while the root changes.
pthread_rwlock_t g_root_lock = PTHREAD_RWLOCK_INITIALIZER;
bool g_has_root = false;
// Canonical host folder without a trailing '/'; empty when the root folder is the host's "/".
char g_root[PATH_MAX] {};
// The root folder opened as a path descriptor: every host file is looked up from it.
int g_root_fd = -1;

// The board path relative to the root folder ("." for the root itself).
const char *relative(const char *normalized)
{
	return normalized[1] == '\0' ? "." : normalized + 1;
}

} // namespace

namespace vyr::vfs
{

// What a link met while walking a path means: with no_links any link is refused (ELOOP, as
// openat2 says it); otherwise the walk cannot tell where it leads, so it is taken as leaving the
// root (EXDEV), which the caller refuses unless it is a serial port's terminal.
static int link_met(bool no_links)
{
	return no_links ? -ELOOP : -EXDEV;
}

// Where the host has no openat2 (an older kernel, or a checker that does not know the call),
// the path is walked a name at a time from the root descriptor with no link followed: stricter
// than openat2's rule, never looser. rel is normalised: no "." or ".." names in it.
int open_walking(int root_fd, const char *rel, int flags, mode_t mode, bool no_links)
{
	char names[PATH_MAX];

	if (strlen(rel) >= sizeof(names)) {
		return -ENAMETOOLONG;
	}

	strcpy(names, rel);
	int dir = root_fd;
	char *name = names;
	int ret = 0;

	for (char *slash = strchr(name, '/'); slash != nullptr; slash = strchr(name, '/')) {
		*slash = '\0';
		const int next = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		struct stat st;

		if (next < 0) {
			ret = (errno == ENOTDIR && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
			      ? link_met(no_links) : -errno;
		}

		if (dir != root_fd) {
			close(dir);
		}

		if (next < 0) {
			return ret;
		}

		dir = next;
		name = slash + 1;
	}

	const mode_t create_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
	int fd = openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, create_mode);
	ret = fd < 0 ? (errno == ELOOP ? link_met(no_links) : -errno) : fd;
	struct stat st;

	// A path descriptor opens a link itself instead of failing on it.
	if (fd >= 0 && (flags & O_PATH) != 0 && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
		close(fd);
		ret = link_met(no_links);
	}

	if (dir != root_fd) {
		close(dir);
	}

	return ret;
}

} // namespace vyr::vfs

namespace
{

// openat2 below the root descriptor. Links inside the root folder are followed; a path that a
// link takes out of it fails with EXDEV, as does one through a kernel "magic" link. With
// no_links any link fails (ELOOP).
int open_beneath(int root_fd, const char *rel, int flags, mode_t mode, bool no_links)
{
	open_how how{};
	how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
	how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
	how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (no_links ? RESOLVE_NO_SYMLINKS : 0);
	const long fd = syscall(SYS_openat2, root_fd, rel, &how, sizeof(how));

	if (fd < 0 && errno == ENOSYS) {
		return vyr::vfs::open_walking(root_fd, rel, flags, mode, no_links);
	}

	return fd < 0 ? -errno : static_cast<int>(fd);
}

// The root folder's own dev/ holds links to the host's pseudo-terminals that stand for serial
// ports: a name directly in /dev may lead out of the root to a character device, never to a
// file or a folder.
bool host_terminal(const char *normalized, const char *host)
{
	struct stat st;
	return strncmp(normalized, "/dev/", 5) == 0 && strchr(normalized + 5, '/') == nullptr && stat(host, &st) == 0
	       && S_ISCHR(st.st_mode);
}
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
	pthread_rwlock_rdlock(&g_root_lock);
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

	pthread_rwlock_unlock(&g_root_lock);
	return ret;
}

int host_open(const char *normalized, int flags, mode_t mode)
{
	// The card's FAT has no links: none is followed on it, wherever it would lead.
	const bool on_card = vyr_sdcard_path_on_card(normalized);
	pthread_rwlock_rdlock(&g_root_lock);
	int fd = g_has_root ? open_beneath(g_root_fd, relative(normalized), flags, mode, on_card) : -ENOENT;
	pthread_rwlock_unlock(&g_root_lock);

	if (fd == -ELOOP && on_card) {
		fd = -EACCES;

	} else if (fd == -EXDEV) {
		char host[PATH_MAX];
		fd = -EACCES; // the root folder is never left

		if (map_normalized(normalized, host, sizeof(host)) == 0 && host_terminal(normalized, host)) {
			fd = ::open(host, flags | O_CLOEXEC, mode);
			fd = fd < 0 ? -errno : fd;
		}
	}

	return fd;
}

int host_open_parent(const char *normalized, const char **name)
{
	const char *slash = strrchr(normalized, '/');

	if (slash[1] == '\0') {
		return -EBUSY; // "/": the root folder has no name of its own
	}

	*name = slash + 1;
	char parent[VYR_FS_PATH_MAX];
	const size_t len = slash == normalized ? 1 : static_cast<size_t>(slash - normalized);
	memcpy(parent, normalized, len);
	parent[len] = '\0';
	return host_open(parent, O_PATH | O_DIRECTORY, 0);
}

} // namespace vyr::vfs

int vyr_fs_set_root(const char *host_dir)
{
	if (!host_dir) {
		pthread_rwlock_wrlock(&g_root_lock);
		g_has_root = false;
		g_root[0] = '\0';

		if (g_root_fd >= 0) {
			close(g_root_fd);
			g_root_fd = -1;
		}

		pthread_rwlock_unlock(&g_root_lock);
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

	const int fd = open(canonical, O_PATH | O_DIRECTORY | O_CLOEXEC);

	if (fd < 0) {
		return -errno;
	}

	pthread_rwlock_wrlock(&g_root_lock);
	// realpath gives no trailing '/', except for the host's "/" itself.
	snprintf(g_root, sizeof(g_root), "%s", strcmp(canonical, "/") == 0 ? "" : canonical);
	g_has_root = true;

	if (g_root_fd >= 0) {
		close(g_root_fd);
	}

	g_root_fd = fd;
	pthread_rwlock_unlock(&g_root_lock);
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
