/*
 * The battery-backed SRAM file driver of the operating system.
 *
 * The chip keeps 4 KiB of SRAM powered across a reset. The driver divides it into a few small
 * files, each a header {crc, fileno, len, lastwrite} followed by its data, and registers one
 * character device per file (devpath followed by the index: "/fs/bbr0", "/fs/bbr1", ...). On the
 * host the RAM is a file of the root folder (vyr_backend/bbsram.h).
 *
 * Devices: read and write at the file position (a write that does not fit the file is refused
 * whole with -EFBIG), seek within the file (-EINVAL outside it), and the ioctl
 * BBSRAM_GETDESC_IOCTL (argument: struct bbsramd_s *) for the descriptor. Every write stamps
 * lastwrite with the time of day (read without locks, so that the fault handler can stamp too); a
 * lastwrite of zero means the file was never written since it was last cleared.
 *
 * At start every file's header and CRC are checked. A file that fails the check is cleared (zero
 * data, lastwrite zero) and, when the RAM held an image before, keeps BBSRAM_FLAG_WIPED in its
 * descriptor until its next write or clear, so that its user can say what was lost.
 *
 * Calls may come from any task or thread; the driver serialises them internally, except
 * vyr_bbsram_savepanic, which takes no lock (it runs in the fault handler).
 */
#pragma once

#include <stdint.h>
#include <time.h>

/* Bytes of battery-backed RAM. */
#define VYR_BBSRAM_SIZE 4096
/* Most files the RAM can be divided into. */
#define VYR_BBSRAM_MAX_FILES 8
/* Bytes of each file's header in the RAM. */
#define VYR_BBSRAM_HEADER_SIZE 16

/* ioctl: fills the struct bbsramd_s the argument points to. */
#define BBSRAM_GETDESC_IOCTL 0x4b01

/* Descriptor flags. */
#define BBSRAM_FLAG_CRC_VALID 0x01 /* the content matches its CRC */
#define BBSRAM_FLAG_WIPED 0x04     /* the content failed its check at start and was cleared */

struct bbsramd_s {
	uint8_t flags;
	uint8_t fileno;
	uint16_t len;              /* bytes of data */
	struct timespec lastwrite; /* wall-clock time of the last write; zero: never written */
};

/*
 * Registers one device per file: sizes lists the data bytes of each file and ends with 0; a last
 * entry of -1 takes the rest of the RAM. Registers devpath followed by the file index.
 * Returns the number of files, -EINVAL (bad sizes or devpath), -ENOSPC (the files do not fit),
 * or on the host -ENOENT (no root folder), the host's or the device registry's error.
 */
int vyr_bbsram_initialize(const char *devpath, const int *sizes);

/*
 * Saves length bytes of context into file fileno without any lock or allocation (fault
 * handler context): the rest of the file is zeroed, lastwrite stamped, the CRC updated.
 * Returns length, -ENXIO when the RAM is not initialised or has no such file (its content is
 * gone), or -ENOSPC when the context does not fit the file.
 */
int vyr_bbsram_savepanic(int fileno, const void *context, int length);

/*
 * Removes a file's device (the driver's unlink): its data are zeroed and lastwrite cleared;
 * the file exists again after the next vyr_bbsram_initialize. Open descriptors stay usable.
 * 0, -ENOENT (no such device).
 */
int vyr_bbsram_unlink(const char *path);

/* The backend's own: on the host the RAM's image and its detach for tests. */
#include <vyr_backend/bbsram.h>
