/*
 * Descriptors: open, close, read, write, seek and ioctl dispatched to a device driver (virtual
 * descriptors) or to the host (everything else), plus the path helpers.
 */
#include "vfs_internal.h"

#include <vyr/sdcard_model.h>
#include <vyr/tasks.h>

#include <atomic>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
enum class SlotState : uint8_t {
	Free,
	Opening, // driver open running; not visible to other calls yet
	Open,
	Closing, // vyr_close called; freed when the last call on it returns
};

struct Descriptor {
	SlotState state{SlotState::Free};
	int refs{0}; // the table's own reference while open, plus one per call in progress
	vyr_task_t owner{0}; // the task that opened it (0: a thread that is not a task)
	file f{};
};

pthread_mutex_t g_files_lock = PTHREAD_MUTEX_INITIALIZER;
Descriptor g_files[VYR_FS_MAX_FILES];

// The opener of each host descriptor that vyr_open gave out, for the per-task counts; the host
// hands out the lowest free numbers, so a small table covers them (larger ones go uncounted).
constexpr int kHostOwnersTracked = 4096;
std::atomic<vyr_task_t> g_host_owner[kHostOwnersTracked];
std::atomic<int> g_host_owner_end{0}; // above the highest number ever entered

// Host descriptors of files on the SD card, whose writes pass the card model's faults.
std::atomic<bool> g_host_on_card[kHostOwnersTracked];
// Where the next write of each card descriptor starts, as this layer saw its opens, seeks, reads
// and writes: the descriptor's offset, or the file's end for one opened to append. It lets a write
// be checked against the card's largest file without asking the host for the offset and the size
// on every write (the logger and the mission store write many small pieces). Bytes appended to
// the same file through another descriptor are not seen here.
std::atomic<bool> g_card_append[kHostOwnersTracked];
std::atomic<uint64_t> g_card_next[kHostOwnersTracked];

bool on_card(int fd)
{
	return fd < kHostOwnersTracked && g_host_on_card[fd].load(std::memory_order_relaxed);
}

// The card's fault for a write or fsync of a host descriptor: 0, or -EIO.
int card_write_point(int fd)
{
	return on_card(fd) ? vyr_sdcard_write_point() : 0;
}

// The card's file system takes no file beyond its largest size (-EFBIG), and a full card no more
// bytes: a write of a card file that would make it longer fails with -ENOSPC. Only a write that
// may reach the limit, or one on a full card, asks the host for the exact offset and size.
int card_space_point(int fd, size_t length)
{
	if (!on_card(fd)) {
		return 0;
	}

	const uint64_t largest = vyr_sdcard_file_size_max();
	const bool full = vyr_sdcard_full();

	if (!full && g_card_next[fd].load(std::memory_order_relaxed) + length <= largest) {
		return 0;
	}

	struct stat st;
	off_t at = ::lseek(fd, 0, SEEK_CUR);

	if (at < 0 || ::fstat(fd, &st) != 0) {
		return 0;
	}

	if (g_card_append[fd].load(std::memory_order_relaxed)) {
		at = st.st_size;
	}

	const uint64_t end = static_cast<uint64_t>(at) + length;

	if (end > largest) {
		return -EFBIG;
	}

	return full && end > static_cast<uint64_t>(st.st_size) ? -ENOSPC : 0;
}

// Follows a card descriptor's position: a seek to `to` moves it, and so do n bytes read or
// written, except on an appending descriptor, whose writes start at the end that only its
// writes move.
void card_seeked(int fd, off_t to)
{
	if (to >= 0 && on_card(fd) && !g_card_append[fd].load(std::memory_order_relaxed)) {
		g_card_next[fd].store(static_cast<uint64_t>(to), std::memory_order_relaxed);
	}
}

void card_advanced(int fd, ssize_t n, bool written)
{
	if (n > 0 && on_card(fd) && (written || !g_card_append[fd].load(std::memory_order_relaxed))) {
		g_card_next[fd].fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
	}
}

// The card's fault for a change of its folder tree (a new folder, a removal, a rename): 0, or
// -EIO. Those are writes to the card as much as a file's bytes are.
int card_tree_point(const char *normalized)
{
	return vyr_sdcard_path_on_card(normalized) ? vyr_sdcard_write_point() : 0;
}

// Write points left before the power-loss fault ends the process; negative: no fault.
std::atomic<long> g_power_cut_countdown{-1};

// Called before every write or fsync of a host file.
void host_write_point()
{
	if (g_power_cut_countdown.load() < 0) {
		return;
	}

	if (g_power_cut_countdown.fetch_sub(1) == 0) {
		_exit(VYR_FS_POWER_CUT_EXIT);
	}
}

int slot_of(int fd)
{
	if (fd < VYR_FS_VFD_BASE || fd - VYR_FS_VFD_BASE >= VYR_FS_MAX_FILES) {
		return -1;
	}

	return fd - VYR_FS_VFD_BASE;
}

int board_oflags(int flags)
{
	int access = VYR_F_RDONLY;

	if ((flags & O_ACCMODE) == O_WRONLY) {
		access = VYR_F_WRONLY;

	} else if ((flags & O_ACCMODE) == O_RDWR) {
		access = VYR_F_RDWR;
	}

	return (flags & ~O_ACCMODE) | access;
}

int open_device(inode *node, int flags)
{
	if ((flags & O_ACCMODE) == O_ACCMODE) {
		vyr::vfs::inode_close(node);
		return -EINVAL;
	}

	pthread_mutex_lock(&g_files_lock);
	int slot = -1;

	for (int i = 0; i < VYR_FS_MAX_FILES; i++) {
		if (g_files[i].state == SlotState::Free) {
			slot = i;
			break;
		}
	}

	if (slot < 0) {
		pthread_mutex_unlock(&g_files_lock);
		vyr::vfs::inode_close(node);
		return -EMFILE;
	}

	Descriptor &d = g_files[slot];
	d.state = SlotState::Opening;
	d.refs = 1;
	d.owner = vyr_getpid();
	d.f.f_oflags = board_oflags(flags);
	d.f.f_priv = nullptr;
	d.f.f_inode = node;
	pthread_mutex_unlock(&g_files_lock);

	const int ret = node->i_ops->open ? node->i_ops->open(&d.f) : 0;

	pthread_mutex_lock(&g_files_lock);

	if (ret < 0) {
		d.state = SlotState::Free;
		d.refs = 0;

	} else {
		d.state = SlotState::Open;
	}

	pthread_mutex_unlock(&g_files_lock);

	if (ret < 0) {
		vyr::vfs::inode_close(node);
		return ret;
	}

	return VYR_FS_VFD_BASE + slot;
}

// Runs a host call that reports failure as -1 with errno, returning a negated errno instead.
template<typename T>
T host_result(T r)
{
	return r < 0 ? static_cast<T>(-errno) : r;
}

// Resolves a board path for the helpers: normalised form, and whether a device sits there.
int resolve(const char *path, char *normalized, bool *is_device, mode_t *mode)
{
	const int ret = vyr::vfs::normalize_path(path, normalized, VYR_FS_PATH_MAX);

	if (ret != 0) {
		return ret;
	}

	*is_device = vyr::vfs::inode_mode(normalized, mode);
	return 0;
}

// Resolves a board path that must name a host file: device_result when a device sits there.
int resolve_host(const char *path, char *normalized, int device_result)
{
	bool is_device = false;
	mode_t dev_mode = 0;
	const int ret = resolve(path, normalized, &is_device, &dev_mode);
	return ret != 0 ? ret : is_device ? device_result : 0;
}

// Opens a host file of the root folder. The board's card has no file with two names: one that
// has (a hard link from outside the root folder) is refused before anything is done to it, so
// the truncation an open asks for comes only after that check.
int open_host_file(const char *normalized, int flags, mode_t mode, off_t *size)
{
	const int fd = vyr::vfs::host_open(normalized, flags & ~O_TRUNC, mode);

	if (fd < 0) {
		return fd;
	}

	struct stat st;

	if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_nlink > 1)) {
		::close(fd);
		return -EACCES;
	}

	*size = st.st_size;

	if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && S_ISREG(st.st_mode)) {
		if (::ftruncate(fd, 0) != 0) {
			const int ret = -errno;
			::close(fd);
			return ret;
		}

		*size = 0;
	}

	return fd;
}

// Runs fn(parent descriptor, last component) for a path that names a host file of the root
// folder; root_result for "/".
template<typename Fn>
int at_parent(const char *normalized, int root_result, Fn fn)
{
	const char *name = nullptr;
	const int parent = vyr::vfs::host_open_parent(normalized, &name);

	if (parent == -EBUSY) {
		return root_result;
	}

	if (parent < 0) {
		return parent;
	}

	const int ret = fn(parent, name) != 0 ? -errno : 0;
	::close(parent);
	return ret;
}

// A change of one name of the root folder (a new folder, a removal): device_result for a
// device's path, the card's fault for a name on the card, else fn(folder, name) as at_parent.
template<typename Fn>
int change_name(const char *path, int device_result, int root_result, Fn fn)
{
	char normalized[VYR_FS_PATH_MAX];
	const int ret = resolve_host(path, normalized, device_result);

	if (ret != 0) {
		return ret;
	}

	const int fault = card_tree_point(normalized);
	return fault != 0 ? fault : at_parent(normalized, root_result, fn);
}
} // namespace

namespace vyr::vfs
{

file *file_acquire(int fd)
{
	const int slot = slot_of(fd);

	if (slot < 0) {
		return nullptr;
	}

	pthread_mutex_lock(&g_files_lock);
	file *f = nullptr;

	if (g_files[slot].state == SlotState::Open) {
		g_files[slot].refs++;
		f = &g_files[slot].f;
	}

	pthread_mutex_unlock(&g_files_lock);
	return f;
}

int file_release(int fd)
{
	const int slot = slot_of(fd);
	Descriptor &d = g_files[slot];
	pthread_mutex_lock(&g_files_lock);
	const bool last = --d.refs == 0 && d.state == SlotState::Closing;
	pthread_mutex_unlock(&g_files_lock);

	if (!last) {
		return 0;
	}

	// Nobody can reach the descriptor any more (Closing is invisible to acquire), so the
	// driver's close runs without the lock and the number is reused only after it returned.
	inode *node = d.f.f_inode;
	const int ret = node->i_ops->close ? node->i_ops->close(&d.f) : 0;
	inode_close(node);

	pthread_mutex_lock(&g_files_lock);
	d.f = file{};
	d.state = SlotState::Free;
	pthread_mutex_unlock(&g_files_lock);
	return ret;
}

} // namespace vyr::vfs

using vyr::vfs::file_acquire;
using vyr::vfs::file_release;
using vyr::vfs::is_virtual_fd;

int vyr_open(const char *path, int flags, ...)
{
	mode_t mode = 0;

	if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
		va_list ap;
		va_start(ap, flags);
		mode = static_cast<mode_t>(va_arg(ap, unsigned));
		va_end(ap);
	}

	char normalized[VYR_FS_PATH_MAX];
	int ret = vyr::vfs::normalize_path(path, normalized, sizeof(normalized));

	if (ret != 0) {
		return ret;
	}

	inode *node = vyr::vfs::inode_open(normalized);

	if (node) {
		return open_device(node, flags);
	}

	off_t size = 0;
	const int fd = open_host_file(normalized, flags, mode, &size);

	// A device registered while the host's file was opened wins: a device publishes host-side
	// links of its own (a serial port's far end) only once registered, and that end is not the
	// board's.
	if (fd >= 0 && fd < VYR_FS_VFD_BASE) {
		node = vyr::vfs::inode_open(normalized);

		if (node) {
			::close(fd);
			return open_device(node, flags);
		}
	}

	if (fd >= VYR_FS_VFD_BASE) {
		::close(fd); // cannot happen with any sane descriptor limit; never alias a device
		return -EMFILE;
	}

	if (fd >= 0 && fd < kHostOwnersTracked) {
		g_host_owner[fd].store(vyr_getpid());
		g_card_append[fd].store((flags & O_APPEND) != 0);
		g_card_next[fd].store((flags & O_APPEND) != 0 ? static_cast<uint64_t>(size) : 0);
		g_host_on_card[fd].store(vyr_sdcard_path_on_card(normalized));
		int end = g_host_owner_end.load();

		while (end <= fd && !g_host_owner_end.compare_exchange_weak(end, fd + 1)) {}
	}

	return fd;
}

int vyr_close(int fd)
{
	if (fd < 0) {
		return -EBADF;
	}

	if (!is_virtual_fd(fd)) {
		// Forgotten before the close: the number may be handed out again at once.
		if (fd < kHostOwnersTracked) {
			g_host_owner[fd].store(0);
			g_host_on_card[fd].store(false);
		}

		return host_result(::close(fd));
	}

	const int slot = slot_of(fd);

	if (slot < 0) {
		return -EBADF;
	}

	pthread_mutex_lock(&g_files_lock);

	if (g_files[slot].state != SlotState::Open) {
		pthread_mutex_unlock(&g_files_lock);
		return -EBADF;
	}

	g_files[slot].state = SlotState::Closing;
	pthread_mutex_unlock(&g_files_lock);
	return file_release(fd); // the table's own reference
}

int vyr_fs_open_count(int task_id)
{
	if (task_id <= 0) {
		return 0;
	}

	int count = 0;

	const int end = g_host_owner_end.load();

	for (int fd = 0; fd < end; fd++) {
		count += g_host_owner[fd].load() == task_id;
	}

	pthread_mutex_lock(&g_files_lock);

	for (const Descriptor &d : g_files) {
		count += d.state == SlotState::Open && d.owner == task_id;
	}

	pthread_mutex_unlock(&g_files_lock);
	return count;
}

ssize_t vyr_read(int fd, void *buffer, size_t buflen)
{
	if (fd < 0) {
		return -EBADF;
	}

	if (!is_virtual_fd(fd)) {
		const ssize_t n = host_result(::read(fd, buffer, buflen));
		card_advanced(fd, n, false);
		return n;
	}

	if (!buffer && buflen > 0) {
		return -EINVAL;
	}

	file *f = file_acquire(fd);

	if (!f) {
		return -EBADF;
	}

	ssize_t ret = -EBADF;

	if ((f->f_oflags & VYR_F_RDONLY) != 0) {
		const file_operations *ops = f->f_inode->i_ops;
		ret = ops->read ? ops->read(f, static_cast<char *>(buffer), buflen) : -ENOSYS;
	}

	file_release(fd);
	return ret;
}

ssize_t vyr_write(int fd, const void *buffer, size_t buflen)
{
	if (fd < 0) {
		return -EBADF;
	}

	if (!is_virtual_fd(fd)) {
		host_write_point();
		int fault = card_write_point(fd);

		if (fault == 0) {
			fault = card_space_point(fd, buflen);
		}

		if (fault != 0) {
			return fault;
		}

		const ssize_t n = host_result(::write(fd, buffer, buflen));
		card_advanced(fd, n, true);
		return n;
	}

	if (!buffer && buflen > 0) {
		return -EINVAL;
	}

	file *f = file_acquire(fd);

	if (!f) {
		return -EBADF;
	}

	ssize_t ret = -EBADF;

	if ((f->f_oflags & VYR_F_WRONLY) != 0) {
		const file_operations *ops = f->f_inode->i_ops;
		ret = ops->write ? ops->write(f, static_cast<const char *>(buffer), buflen) : -ENOSYS;
	}

	file_release(fd);
	return ret;
}

off_t vyr_lseek(int fd, off_t offset, int whence)
{
	if (fd < 0) {
		return -EBADF;
	}

	if (!is_virtual_fd(fd)) {
		const off_t to = host_result(::lseek(fd, offset, whence));
		card_seeked(fd, to);
		return to;
	}

	file *f = file_acquire(fd);

	if (!f) {
		return -EBADF;
	}

	const file_operations *ops = f->f_inode->i_ops;
	const off_t ret = ops->seek ? ops->seek(f, offset, whence) : -ENOSYS;
	file_release(fd);
	return ret;
}

int vyr_ioctl(int fd, int cmd, unsigned long arg)
{
	if (fd < 0) {
		return -EBADF;
	}

	if (!is_virtual_fd(fd)) {
		return host_result(::ioctl(fd, static_cast<unsigned long>(static_cast<unsigned>(cmd)), arg));
	}

	file *f = file_acquire(fd);

	if (!f) {
		return -EBADF;
	}

	const file_operations *ops = f->f_inode->i_ops;
	const int ret = ops->ioctl ? ops->ioctl(f, cmd, arg) : -ENOTTY;
	file_release(fd);
	return ret;
}

int vyr_mkdir(const char *path, mode_t mode)
{
	return change_name(path, -EEXIST, -EEXIST, [mode](int dir, const char *name) {
		return ::mkdirat(dir, name, mode);
	});
}

int vyr_unlink(const char *path)
{
	// The name goes, never what a link names.
	return change_name(path, -EPERM, -EISDIR, [](int dir, const char *name) {
		return ::unlinkat(dir, name, 0);
	});
}

int vyr_rmdir(const char *path)
{
	return change_name(path, -EPERM, -EBUSY, [](int dir, const char *name) {
		return ::unlinkat(dir, name, AT_REMOVEDIR);
	});
}

int vyr_rename(const char *old_path, const char *new_path)
{
	char old_normalized[VYR_FS_PATH_MAX];
	char new_normalized[VYR_FS_PATH_MAX];
	int ret = resolve_host(old_path, old_normalized, -EPERM);

	if (ret == 0) {
		ret = resolve_host(new_path, new_normalized, -EPERM);
	}

	if (ret != 0) {
		return ret;
	}

	int fault = card_tree_point(new_normalized);

	if (fault == 0) {
		fault = card_tree_point(old_normalized);
	}

	if (fault != 0) {
		return fault;
	}

	const char *new_name = nullptr;
	const int new_dir = vyr::vfs::host_open_parent(new_normalized, &new_name);

	if (new_dir < 0) {
		return new_dir; // -EBUSY for "/"
	}

	ret = at_parent(old_normalized, -EBUSY, [new_dir, new_name](int old_dir, const char *old_name) {
		host_write_point();
		return ::renameat(old_dir, old_name, new_dir, new_name);
	});
	::close(new_dir);
	return ret;
}

int vyr_pipe(int fds[2])
{
	if (!fds) {
		return -EINVAL;
	}

	return host_result(::pipe2(fds, O_CLOEXEC));
}

DIR *vyr_opendir(const char *path)
{
	char normalized[VYR_FS_PATH_MAX];
	const int ret = resolve_host(path, normalized, -ENOTDIR);

	if (ret != 0) {
		errno = -ret;
		return nullptr;
	}

	const int fd = vyr::vfs::host_open(normalized, O_RDONLY | O_DIRECTORY, 0);

	if (fd < 0) {
		errno = -fd;
		return nullptr;
	}

	DIR *dir = ::fdopendir(fd);

	if (dir == nullptr) {
		const int error = errno;
		::close(fd);
		errno = error;
	}

	return dir;
}

namespace
{

// stat of a device or of a host file reached through host_open (follow) or by its own name.
int stat_path(const char *path, struct stat *st, bool follow)
{
	if (!st) {
		return -EINVAL;
	}

	char normalized[VYR_FS_PATH_MAX];
	bool is_device = false;
	mode_t dev_mode = 0;
	const int ret = resolve(path, normalized, &is_device, &dev_mode);

	if (ret != 0) {
		return ret;
	}

	if (is_device) {
		*st = {};
		st->st_mode = S_IFCHR | (dev_mode & 07777);
		return 0;
	}

	if (!follow && strcmp(normalized, "/") != 0) {
		return at_parent(normalized, -EBUSY, [st](int dir, const char *name) {
			return ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
		});
	}

	const int fd = vyr::vfs::host_open(normalized, O_PATH, 0);

	if (fd < 0) {
		return fd;
	}

	const int r = ::fstat(fd, st) != 0 ? -errno : 0;
	::close(fd);
	return r;
}

} // namespace

int vyr_stat(const char *path, struct stat *st)
{
	return stat_path(path, st, true);
}

int vyr_lstat(const char *path, struct stat *st)
{
	return stat_path(path, st, false);
}

int vyr_fsync(int fd)
{
	if (fd < 0) {
		return -EBADF;
	}

	if (!is_virtual_fd(fd)) {
		host_write_point();
		const int fault = card_write_point(fd);
		return fault != 0 ? fault : host_result(::fsync(fd));
	}

	file *f = file_acquire(fd);

	if (!f) {
		return -EBADF;
	}

	file_release(fd);
	return 0;
}

void vyr_fs_power_cut_after(long write_points)
{
	g_power_cut_countdown.store(write_points < 0 ? -1 : write_points);
}

int vyr_statfs(const char *path, struct statfs *buf)
{
	if (!buf) {
		return -EINVAL;
	}

	char normalized[VYR_FS_PATH_MAX];
	const int ret = resolve_host(path, normalized, -ENOSYS); // a device is no file system

	if (ret != 0) {
		return ret;
	}

	const int fd = vyr::vfs::host_open(normalized, O_PATH, 0);

	if (fd < 0) {
		return fd;
	}

	int r;

	if (vyr_sdcard_path_on_card(normalized)) {
		char card_root[PATH_MAX];
		r = vyr::vfs::map_normalized("/fs/microsd", card_root, sizeof(card_root));

		if (r == 0) {
			r = vyr_sdcard_statfs(card_root, buf);
		}

	} else {
		r = ::fstatfs(fd, buf) != 0 ? -errno : 0;
	}

	::close(fd);
	return r;
}

int64_t vyr_file_size_max(const char *path)
{
	char normalized[VYR_FS_PATH_MAX];
	const int ret = resolve_host(path, normalized, -ENOSYS);

	if (ret != 0) {
		return ret;
	}

	return vyr_sdcard_path_on_card(normalized) ? static_cast<int64_t>(vyr_sdcard_file_size_max()) : INT64_MAX;
}
