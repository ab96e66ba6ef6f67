/*
 * Pieces of the virtual file system shared between its source files.
 */
#pragma once

#include <vyr/fs.h>

namespace vyr::vfs
{

/* Checks an absolute board path and writes it normalised ("/a/b", no "//", ".", ".."). */
int normalize_path(const char *path, char *out, size_t size);

/* Maps an already normalised path into the root folder. */
int map_normalized(const char *normalized, char *out, size_t size);

/* Opens the host file of a normalised path as open(2) would (flags, mode), looked up below the
 * root folder: a link inside the root folder is followed, one that leads out of it is refused
 * with -EACCES (a name directly in /dev may lead to a host terminal that stands for a serial
 * port); on the card, whose FAT has none, no link is followed at all (-EACCES). A descriptor or
 * a negated errno; -ENOENT without a root folder. */
int host_open(const char *normalized, int flags, mode_t mode);

/* host_open's way where the host has no openat2: rel (normalised, relative to root_fd) walked a
 * name at a time with no link followed; a link met fails with ELOOP when no_links, else EXDEV. */
int open_walking(int root_fd, const char *rel, int flags, mode_t mode, bool no_links);

/* The folder of the path's last component opened (O_PATH) as host_open does, with *name set to
 * that component inside normalized: for the calls that act on a name itself and never follow
 * it (mkdir, unlink, rmdir, rename, lstat). -EBUSY for "/". */
int host_open_parent(const char *normalized, const char **name);

/* Finds the registered (not unlinked) device at a normalised path and takes a reference on its
 * inode for a new open file; null when there is none. */
inode *inode_open(const char *normalized);

/* Copies the mode of the device at a normalised path; false when there is none. */
bool inode_mode(const char *normalized, mode_t *mode);

/* Drops the reference of an open file; frees the slot of an unlinked inode with none left. */
void inode_close(inode *node);

/* True when fd is in the virtual descriptor range (open or not). */
inline bool is_virtual_fd(int fd) { return fd >= VYR_FS_VFD_BASE; }

/* Takes a reference on an open virtual descriptor so it stays valid during a call; null when
 * it is not open. Every successful acquire is paired with release. */
file *file_acquire(int fd);

/* Drops that reference; the last one of a closed descriptor runs the driver's close and frees
 * the descriptor. Returns the close result then, else 0. */
int file_release(int fd);

} // namespace vyr::vfs
