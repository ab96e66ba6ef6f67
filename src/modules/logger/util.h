/*
 * The log tree on the SD card: the time logs are named by, removing directories, and the
 * free-space rule applied before logging starts.
 */
#pragma once

#include <vEDO/vEDO.h>

#include <stdint.h>
#include <time.h>

namespace vyr::logger::util
{

// A time before this (2009-02-13 23:31:30 UTC) counts as no time at all.
static constexpr uint64_t kMinValidTimeS = 1234567890ULL;

/* The UTC time in microseconds plus utc_offset_s: from the last vehicle_gps_position record when
 * it has a 2D fix or better and a valid time, else from the real-time clock when that is valid.
 * With boot_time, the time since boot is subtracted (the UTC time of boot). False when no valid
 * time is known. */
bool get_log_time(uint64_t *utc_time_us, int utc_offset_s, bool boot_time);
/* The same as calendar time (gmtime). */
bool get_log_time(struct tm *tt, int utc_offset_s, bool boot_time);

/* The time-validity rule on its own: gps time (us, 0 = none, used when gps_fix_type >= 2) or
 * clock time (s since the epoch); the chosen UTC time in us, or 0 when neither is valid. */
uint64_t choose_log_time(uint8_t gps_fix_type, uint64_t gps_time_utc_us, uint64_t clock_time_us);

bool file_exist(const char *name);

/* Deletes the directory tree; 0 or the first failure (a negated errno). */
int remove_directory(const char *dir);

/*
 * Makes room before logging: deletes the oldest log directories of log_root_dir while there are
 * more than max_log_dirs_to_keep (0: unlimited) or less free space than required (300 MiB, or a
 * tenth of a card smaller than 3000 MiB). Sets sess_dir_index to the next session number.
 * Returns 1 when less than 50 MiB are left (logging must not start; said on mavlink_log, the
 * console and as an event), 0 when logging may start, -1 when the file system cannot be queried.
 */
int check_free_space(const char *log_root_dir, int32_t max_log_dirs_to_keep, orb_advert_t &mavlink_log_pub,
		     int32_t &sess_dir_index);

} // namespace vyr::logger::util
