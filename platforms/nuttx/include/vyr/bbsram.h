/*
 * The battery-backed SRAM file driver of the board's OS: 4 KiB of SRAM kept powered across a
 * reset, divided into a few small files, each a header {crc, fileno, len, lastwrite} followed by
 * its data, with one character device per file (devpath followed by the index: "/fs/bbr0", ...).
 * Same contract as on the host (read and write at the file position, a write that does not fit
 * is refused whole with -EFBIG, BBSRAM_GETDESC_IOCTL for the descriptor, every write stamps
 * lastwrite, a file that fails its check at start is cleared and flagged BBSRAM_FLAG_WIPED).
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

/* Registers one device per file: sizes lists the data bytes of each file and ends with 0; a last
 * entry of -1 takes the rest of the RAM. Returns the number of files, -EINVAL or -ENOSPC. */
int vyr_bbsram_initialize(const char *devpath, const int *sizes);

/* Saves length bytes of context into file fileno without any lock or allocation (fault handler
 * context). Returns length, -ENXIO or -ENOSPC. */
int vyr_bbsram_savepanic(int fileno, const void *context, int length);

/* Removes a file's device: its data are zeroed and lastwrite cleared. 0, -ENOENT. */
int vyr_bbsram_unlink(const char *path);
