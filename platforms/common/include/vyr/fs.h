/*
 * Device registry and virtual file system: the board OS's, and the host stand-in's described here.
 *
 * Character devices (topic nodes, LEDs, the console buffer, battery-backed RAM, serial ports)
 * live in an in-process registry, as they do in the board OS. A path that names a registered
 * device opens it and yields a virtual descriptor; every other absolute path is mapped into the
 * root folder set with vyr_fs_set_root() and opened on the host, yielding the host descriptor.
 * The calls below dispatch on the descriptor: virtual descriptors are numbers from
 * VYR_FS_VFD_BASE upwards, far above anything the host hands out.
 *
 * Every call returns a count, a descriptor or 0 on success, and a negated errno on failure
 * (errno is not used). Common codes:
 *   -EINVAL        null path, relative path, bad flags, null buffer pointers
 *   -ENOENT        empty path, or no root folder set for a host path
 *   -ENAMETOOLONG  path of VYR_FS_PATH_MAX bytes or more (or too long once mapped)
 *   -EACCES        ".." components that would climb above "/" (the root folder is never left)
 *   -EBADF         descriptor that is not open (closed, never opened, out of range), or a read
 *                  on a write-only / write on a read-only device descriptor
 *   -EMFILE        all VYR_FS_MAX_FILES virtual descriptors in use
 *
 * The descriptor table is shared by all threads and guarded by one lock that is never held
 * while a driver operation runs. A descriptor closed while another thread is still inside a
 * call on it stays allocated until that call returns; the driver's close runs then.
 *
 * Paths are normalised before use: repeated '/' and "." components are dropped and ".." removes
 * the component before it, lexically (a link inside the root folder is not followed to find
 * its parent). A ".." at the top is refused with -EACCES rather than clamped, so a mistake in a
 * caller's path shows up instead of silently naming another file.
 *
 * Host files are looked up below the root folder and never outside it: a link inside the root
 * folder is followed while it stays inside; one that leads out of it (an absolute link, or one
 * climbing above the root) makes the call fail with -EACCES, whatever the call (only a name
 * directly in /dev may lead to a host terminal that stands for a serial port). On the card
 * (/fs/microsd), whose FAT has no links, no link is followed at all (-EACCES). Calls on a name
 * itself (mkdir, unlink, rmdir, rename, lstat) never follow the last component: unlinking a
 * link removes the link. A regular file with more than one name (a hard link from outside) is
 * not opened (-EACCES).
 */
#pragma once

#include <dirent.h>

#include <vyr/sem.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

/* The backend's own: what the host's C library lacks (pollevent_t), the host's limits, its root
 * folder and its storage faults. */
#include <vyr_backend/fs.h>

/* Longest path accepted by the calls below, terminator included. */
#define VYR_FS_PATH_MAX 256
/* Longest device path, terminator included (a topic node path must fit 64 bytes). */
#define VYR_FS_DEVNAME_MAX 64
/* Most records one vyr_poll call takes. */
#define VYR_FS_POLL_MAX 64

/* Access bits of file::f_oflags as the board OS sets them for a device (the host's O_RDONLY is
 * 0, the board's 1). The other bits of f_oflags are the host's open flags (O_NONBLOCK ...). */
#define VYR_F_RDONLY 1
#define VYR_F_WRONLY 2
#define VYR_F_RDWR 3

struct file;
struct vyr_pollfd;

/* Operations of a character device. Any entry may be null: open and close then succeed, read,
 * write and seek answer -ENOSYS, ioctl -ENOTTY, and poll reports the device always ready for
 * POLLIN and POLLOUT. Operations run in the caller's thread without any registry lock held. */
struct file_operations {
	int (*open)(struct file *filep);
	int (*close)(struct file *filep);
	ssize_t (*read)(struct file *filep, char *buffer, size_t buflen);
	ssize_t (*write)(struct file *filep, const char *buffer, size_t buflen);
	off_t (*seek)(struct file *filep, off_t offset, int whence);
	int (*ioctl)(struct file *filep, int cmd, unsigned long arg);
	/* setup true: record fds as a waiter (and post it at once if already ready);
	 * setup false: forget it. See vyr_poll_wake. */
	int (*poll)(struct file *filep, struct vyr_pollfd *fds, bool setup);
};

/* A registered device. It lives until it has been unregistered and its last open file closed,
 * so a file may always look at its inode; i_unlinked tells a driver that its owner has gone. */
struct inode {
	const struct file_operations *i_ops;
	void *i_private;
	mode_t i_mode;
	std::atomic<bool> i_unlinked;
	char i_name[VYR_FS_DEVNAME_MAX];
	int i_crefs; /* open files on this inode (registry lock) */
	bool i_used; /* slot taken (registry lock) */
};

/* One open of a device. */
struct file {
	int f_oflags;           /* VYR_F_* access bits | host open flags */
	void *f_priv;           /* the driver's per-open data, null after open */
	struct inode *f_inode;
};

/* Poll record. Nodes see it through their poll operation. */
struct vyr_poll_waiter; /* private to vyr_poll */
struct vyr_pollfd {
	int fd;                 /* descriptor, virtual or host; negative entries are skipped */
	pollevent_t events;     /* POLLIN, POLLOUT, ... wanted */
	pollevent_t revents;    /* events seen, set by the node (or the host poll) */
	vyr_sem_t *sem;         /* posted when revents becomes non-zero */
	void *priv;             /* the node's (a cdev keeps the file pointer here) */
	struct vyr_poll_waiter *waiter; /* set by vyr_poll; null for records filled in by hand */
};

/* Wakes the waiter of a poll record: posts fds->sem and, when vyr_poll is also waiting on host
 * descriptors, its wake-up descriptor. A node always wakes its waiters with this call, never by
 * posting fds->sem itself (a post alone would not end a host poll). Callable from an emulated
 * interrupt handler and inside the critical section; never blocks. */
void vyr_poll_wake(struct vyr_pollfd *fds);

/* Registers a device at path (absolute, shorter than VYR_FS_DEVNAME_MAX once normalised) with
 * ops and priv; opens of that path then reach ops with filep->f_inode->i_private == priv.
 * 0, -EINVAL (null or relative path, "/", null ops), -ENAMETOOLONG, -EACCES, -EEXIST (path
 * taken), -ENOMEM (registry full). */
int register_driver(const char *path, const struct file_operations *fops, mode_t mode, void *priv);

/* Removes the device at path: new opens no longer find it, open files keep their inode with
 * i_unlinked set (the slot is reused after their last close). 0, -ENOENT, or the path errors
 * above. */
int unregister_driver(const char *path);

/* open(2) on the board's paths. flags are the host's O_* flags; mode is read when O_CREAT is
 * given. Returns a descriptor (virtual for a device, host otherwise). */
int vyr_open(const char *path, int flags, ...);
/* 0, -EBADF, or the driver's close result. When another thread is still inside a call on the
 * descriptor, the descriptor is closed for new calls at once, the driver's close runs when that
 * call returns, and vyr_close returns 0. */
int vyr_close(int fd);
/* Descriptors opened by the task (vyr/tasks.h id; the opener owns a descriptor, as each task
 * has its own descriptor table on the board) and not yet closed: devices and host files. */
int vyr_fs_open_count(int task_id);
ssize_t vyr_read(int fd, void *buffer, size_t buflen);
ssize_t vyr_write(int fd, const void *buffer, size_t buflen);
off_t vyr_lseek(int fd, off_t offset, int whence);
int vyr_ioctl(int fd, int cmd, unsigned long arg);
/* fsync(2): 0 or the host's error for a host file; a device keeps nothing to flush (0). */
int vyr_fsync(int fd);

/* poll(2) over virtual and host descriptors together, at most VYR_FS_POLL_MAX records.
 * timeout_ms < 0 waits without end, 0 does not wait. The timeout runs on the platform clock:
 * with the test clock it ends when a test has advanced the clock past it. A cancellation point
 * (vyr/tasks.h): a task marked for deletion ends on entry.
 * Returns the number of records with revents set (0 on timeout). A virtual descriptor that is
 * not open reports POLLNVAL, as the host does for its own. A node's setup error is returned
 * after the records already set up have been torn down.
 *
 * Waiting: virtual records get a per-call semaphore. With only virtual records the call waits
 * on it; with host records too it waits in the host's poll on those and on a per-thread
 * eventfd that vyr_poll_wake signals, so neither kind is busy-polled. Only a finite timeout
 * under the test clock is cut into 1 ms slices of real time to look at the test clock. */
int vyr_poll(struct vyr_pollfd *fds, unsigned nfds, int timeout_ms);

/* Host-file helpers on the board's paths. A device path gives -EEXIST for mkdir and -EPERM for
 * unlink (devices go away with unregister_driver); stat of a device reports S_IFCHR | mode. */
int vyr_mkdir(const char *path, mode_t mode);
int vyr_unlink(const char *path);
int vyr_stat(const char *path, struct stat *st);
/* stat of the name itself: a link is reported as the link, never followed. */
int vyr_lstat(const char *path, struct stat *st);
/* rmdir(2) on a board path: 0 or the host's error (-ENOTEMPTY ...); -EPERM for a device. */
int vyr_rmdir(const char *path);
/* rename(2) between two board paths (both host files of the root folder): 0 or the host's
 * error; -EPERM when either names a device. */
int vyr_rename(const char *old_path, const char *new_path);
/* A host pipe, both ends closed on exec: fds[0] the read end, fds[1] the write end, for a
 * task's standard streams (vyr/tasks.h). 0 or the host's error (-EMFILE ...). Read, write, poll
 * and FIONREAD (vyr_ioctl) work on the ends as on any host descriptor. */
int vyr_pipe(int fds[2]);
/* opendir(3) on a board path; read it with readdir and close it with closedir. Null with errno
 * set when it cannot be opened (ENOTDIR for a device). */
DIR *vyr_opendir(const char *path);

/* File-system figures of the file system holding path (block size, blocks, free blocks ...): on
 * the host, those of the host's file system under the root folder. -ENOSYS for a device. */
int vyr_statfs(const char *path, struct statfs *buf);
/* The largest file the file system holding path can store, in bytes (the card's FAT: 4 GiB - 1;
 * on the host, what its card model holds, and INT64_MAX for its other folders), or a negated
 * errno (-ENOSYS for a device). The path need not exist. */
int64_t vyr_file_size_max(const char *path);
