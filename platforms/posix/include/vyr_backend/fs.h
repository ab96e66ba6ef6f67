/*
 * The host's file system (the calls: vyr/fs.h): virtual descriptors for the devices of the
 * registry, the root folder that stands for "/", and the power-loss fault of its storage.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Capacity of the device registry and of the virtual descriptor table. */
#define VYR_FS_MAX_DEVICES 1024
#define VYR_FS_MAX_FILES 256
/* First virtual descriptor. */
#define VYR_FS_VFD_BASE 0x40000000

/* Poll event bits (the board OS's C library has this type; the host's has not). */
typedef uint32_t pollevent_t;

/* Sets the host folder that stands for "/" (must exist; a relative folder is taken from the
 * host's current folder; stored as its canonical path). null clears it. A refused folder
 * leaves the previous root in place. 0, -ENAMETOOLONG, -ENOTDIR, or the host's error
 * (-ENOENT ...). */
int vyr_fs_set_root(const char *host_dir);

/* Writes the host path that stands for the absolute path into out (size bytes). Does not look
 * at the device registry. 0, or the path errors above, -ENOENT without a root folder,
 * -ENAMETOOLONG when out is too small. */
int vyr_fs_map_path(const char *path, char *out, size_t size);

/* Power-loss fault of the host's storage (SD card, flash files): after write_points further
 * writes or fsyncs of host files, the next one does not happen and the whole process ends at
 * once with exit code VYR_FS_POWER_CUT_EXIT, as the board does when it loses power between two
 * writes. A negative count switches the fault off (the default). For tests that kill a program at
 * every write point of a sequence and look at what it left on the card. */
#define VYR_FS_POWER_CUT_EXIT 75
void vyr_fs_power_cut_after(long write_points);
