/* File-system figures of the board OS's C library (the cross compiler's C library has none). */
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct statfs {
	uint32_t f_type;
	size_t f_namelen;
	size_t f_bsize;
	uint32_t f_blocks;
	uint32_t f_bfree;
	uint32_t f_bavail;
	uint32_t f_files;
	uint32_t f_ffree;
};
