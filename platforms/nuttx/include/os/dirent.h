/* Folder reading of the board OS's C library (the cross compiler's C library has none). */
#pragma once

#include <limits.h>
#include <stdint.h>

#ifndef NAME_MAX
#define NAME_MAX 32
#endif

#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12

struct dirent {
	uint8_t d_type;
	char d_name[NAME_MAX + 1];
};

typedef struct vyr_os_dir DIR;

struct dirent *readdir(DIR *dirp);
int closedir(DIR *dirp);
