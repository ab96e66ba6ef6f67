/*
 * The SD card behind /fs/microsd on the host: its size and free space as the file system
 * reports them (vyr_statfs), and faults of its writes.
 *
 * By default the card holds 16384 MiB and its free space is the total minus the bytes of the
 * files under fs/microsd (their apparent sizes, so a test can fill the card with sparse files).
 * A fixed free figure stays as set whatever is written or deleted; a fixed figure of 0 is a full
 * card: a write that would make a file on it longer fails with -ENOSPC (files are still created,
 * as a file system with room left in its folder's entries does).
 *
 * Its file system is the board card's FAT: no file grows beyond 4 GiB - 1 bytes (a write that would
 * make one longer fails with -EFBIG). A test may lower that limit, to reach it with a few
 * megabytes instead of gigabytes; vyr_file_size_max reports it for card paths.
 *
 * Faults act on every write and fsync of a file opened under /fs/microsd, and on every change of
 * the card's folder tree (mkdir, unlink, rmdir, rename): stop blocks them until the fault is
 * lifted; nack makes them fail with -EIO. Callable from any thread.
 */
#pragma once

#include <stdint.h>
#include <sys/statfs.h>

enum vyr_sdcard_fault {
	VYR_SDCARD_OK = 0,
	VYR_SDCARD_STOP = 1,
	VYR_SDCARD_NACK = 2,
};

#define VYR_SDCARD_DEFAULT_TOTAL_MIB 16384u
#define VYR_SDCARD_DEFAULT_FILE_SIZE_MAX 0xFFFFFFFFull

/* total_mib > 0; free_mib < 0 follows the files written (auto). */
void vyr_sdcard_set_size(uint32_t total_mib, int64_t free_mib);
/* The largest file the card's file system holds, in bytes. */
void vyr_sdcard_set_file_size_max(uint64_t bytes);
uint64_t vyr_sdcard_file_size_max(void);
void vyr_sdcard_set_fault(enum vyr_sdcard_fault fault);
enum vyr_sdcard_fault vyr_sdcard_fault_state(void);
/* "ok", "stopped" or "nack". */
const char *vyr_sdcard_state_name(void);
/* Back to the default card (size, file size limit) without a fault. */
void vyr_sdcard_reset(void);

/* Called by the file layer before each write or fsync of a card file and each change of the
 * card's folder tree: waits while the card is stopped; 0, or -EIO while it nacks. */
int vyr_sdcard_write_point(void);
/* Whether the card is full (a fixed free figure of 0). */
bool vyr_sdcard_full(void);
/* The card's figures; host_root is the host folder of /fs/microsd (for the auto free space).
 * 0 or a negated errno. */
int vyr_sdcard_statfs(const char *host_root, struct statfs *buf);
/* Whether the normalized board path lies on the card. */
bool vyr_sdcard_path_on_card(const char *normalized_path);
