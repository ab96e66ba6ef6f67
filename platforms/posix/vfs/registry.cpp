/*
 * The device registry: a fixed table of inodes looked up by path.
 *
 * Registration and opens are rare (start-up, topic creation, shell tools), so a linear search
 * under one lock is enough; nothing here runs in a read, write or poll.
 */
#include "vfs_internal.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

namespace
{
pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
inode g_inodes[VYR_FS_MAX_DEVICES];
int g_inodes_high = 0; // slots at and above this index have never been used

inode *find_registered(const char *name)
{
	for (int i = 0; i < g_inodes_high; i++) {
		inode &node = g_inodes[i];

		if (node.i_used && !node.i_unlinked.load() && strcmp(node.i_name, name) == 0) {
			return &node;
		}
	}

	return nullptr;
}

inode *find_free()
{
	for (int i = 0; i < VYR_FS_MAX_DEVICES; i++) {
		if (!g_inodes[i].i_used) {
			if (i >= g_inodes_high) {
				g_inodes_high = i + 1;
			}

			return &g_inodes[i];
		}
	}

	return nullptr;
}

int device_name(const char *path, char *name)
{
	if (!path) {
		return -EINVAL;
	}

	const int ret = vyr::vfs::normalize_path(path, name, VYR_FS_DEVNAME_MAX);

	if (ret != 0) {
		return ret;
	}

	return strcmp(name, "/") == 0 ? -EINVAL : 0;
}
} // namespace

int register_driver(const char *path, const struct file_operations *fops, mode_t mode, void *priv)
{
	char name[VYR_FS_DEVNAME_MAX];
	const int ret = device_name(path, name);

	if (ret != 0) {
		return ret;
	}

	if (!fops) {
		return -EINVAL;
	}

	pthread_mutex_lock(&g_registry_lock);

	if (find_registered(name)) {
		pthread_mutex_unlock(&g_registry_lock);
		return -EEXIST;
	}

	inode *node = find_free();

	if (!node) {
		pthread_mutex_unlock(&g_registry_lock);
		return -ENOMEM;
	}

	node->i_ops = fops;
	node->i_private = priv;
	node->i_mode = mode;
	node->i_unlinked.store(false);
	memcpy(node->i_name, name, sizeof(name));
	node->i_crefs = 0;
	node->i_used = true;
	pthread_mutex_unlock(&g_registry_lock);
	return 0;
}

int unregister_driver(const char *path)
{
	char name[VYR_FS_DEVNAME_MAX];
	const int ret = device_name(path, name);

	if (ret != 0) {
		return ret;
	}

	pthread_mutex_lock(&g_registry_lock);
	inode *node = find_registered(name);

	if (!node) {
		pthread_mutex_unlock(&g_registry_lock);
		return -ENOENT;
	}

	// Open files keep the inode (their drivers see i_unlinked); the slot is freed by the last
	// close, or now when there is none.
	node->i_unlinked.store(true);

	if (node->i_crefs == 0) {
		node->i_used = false;
	}

	pthread_mutex_unlock(&g_registry_lock);
	return 0;
}

namespace vyr::vfs
{

inode *inode_open(const char *normalized)
{
	if (strnlen(normalized, VYR_FS_DEVNAME_MAX) >= VYR_FS_DEVNAME_MAX) {
		return nullptr;
	}

	pthread_mutex_lock(&g_registry_lock);
	inode *node = find_registered(normalized);

	if (node) {
		node->i_crefs++;
	}

	pthread_mutex_unlock(&g_registry_lock);
	return node;
}

bool inode_mode(const char *normalized, mode_t *mode)
{
	if (strnlen(normalized, VYR_FS_DEVNAME_MAX) >= VYR_FS_DEVNAME_MAX) {
		return false;
	}

	pthread_mutex_lock(&g_registry_lock);
	const inode *node = find_registered(normalized);

	if (node) {
		*mode = node->i_mode;
	}

	pthread_mutex_unlock(&g_registry_lock);
	return node != nullptr;
}

void inode_close(inode *node)
{
	pthread_mutex_lock(&g_registry_lock);
	node->i_crefs--;

	if (node->i_crefs == 0 && node->i_unlinked.load()) {
		node->i_used = false;
	}

	pthread_mutex_unlock(&g_registry_lock);
}

} // namespace vyr::vfs
