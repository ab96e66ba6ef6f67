/*
 * Device registry and file system of the board's OS: character devices (topic nodes, LEDs, the
 * console buffer, battery-backed RAM, serial ports) registered by path, and the mounted file
 * systems (/etc, /fs/microsd). Every call returns a count, a descriptor or 0, or a negated errno.
 */
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <atomic>

#include <vyr/sem.h>

#define VYR_FS_PATH_MAX 256
#define VYR_FS_DEVNAME_MAX 64
#define VYR_FS_POLL_MAX 64

/* Access bits of file::f_oflags as the OS sets them for a device. */
#define VYR_F_RDONLY 1
#define VYR_F_WRONLY 2
#define VYR_F_RDWR 3

struct file;
struct vyr_pollfd;

/* Operations of a character device; a null entry takes the OS's default. */
struct file_operations {
	int (*open)(struct file *filep);
	int (*close)(struct file *filep);
	ssize_t (*read)(struct file *filep, char *buffer, size_t buflen);
	ssize_t (*write)(struct file *filep, const char *buffer, size_t buflen);
	off_t (*seek)(struct file *filep, off_t offset, int whence);
	int (*ioctl)(struct file *filep, int cmd, unsigned long arg);
	int (*poll)(struct file *filep, struct vyr_pollfd *fds, bool setup);
};

/* A registered device as its driver sees it. */
struct inode {
	const struct file_operations *i_ops;
	void *i_private;
	mode_t i_mode;
	std::atomic<bool> i_unlinked;
	char i_name[VYR_FS_DEVNAME_MAX];
	int i_crefs;
	bool i_used;
};

/* One open of a device. */
struct file {
	int f_oflags;
	void *f_priv;
	struct inode *f_inode;
};

struct vyr_poll_waiter;
struct vyr_pollfd {
	int fd;
	pollevent_t events;
	pollevent_t revents;
	vyr_sem_t *sem;
	void *priv;
	struct vyr_poll_waiter *waiter;
};

/* Wakes the waiter of a poll record; callable from an interrupt handler. */
void vyr_poll_wake(struct vyr_pollfd *fds);

int register_driver(const char *path, const struct file_operations *fops, mode_t mode, void *priv);
int unregister_driver(const char *path);

int vyr_open(const char *path, int flags, ...);
int vyr_close(int fd);
int vyr_fs_open_count(int task_id);
ssize_t vyr_read(int fd, void *buffer, size_t buflen);
ssize_t vyr_write(int fd, const void *buffer, size_t buflen);
off_t vyr_lseek(int fd, off_t offset, int whence);
int vyr_ioctl(int fd, int cmd, unsigned long arg);
int vyr_fsync(int fd);
/* timeout_ms < 0 waits without end, 0 does not wait; a cancellation point. */
int vyr_poll(struct vyr_pollfd *fds, unsigned nfds, int timeout_ms);

int vyr_mkdir(const char *path, mode_t mode);
int vyr_unlink(const char *path);
int vyr_stat(const char *path, struct stat *st);
/* stat of the name itself: a link is reported as the link, never followed. */
int vyr_lstat(const char *path, struct stat *st);
int vyr_rmdir(const char *path);
int vyr_rename(const char *old_path, const char *new_path);
int vyr_pipe(int fds[2]);
/* Null with errno set when the folder cannot be opened; read with readdir, close with closedir. */
DIR *vyr_opendir(const char *path);
int vyr_statfs(const char *path, struct statfs *buf);
/* The largest file the file system holding path can store, in bytes (the card's FAT:
 * 4 GiB - 1), or a negated errno. */
int64_t vyr_file_size_max(const char *path);
