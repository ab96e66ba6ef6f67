// Picks the time that logs are named by and makes room on the card before logging starts. The GPS
// record and the real-time clock go through one validity rule, whose result is shifted by the
// offset and, on request, moved back to the time of boot. For space, a loop measures the card,
// scans the log root and removes one directory per pass until the limits hold or nothing more can
// be deleted. The last measurement then decides whether logging may start.
#define MODULE_NAME "logger"

#include "util.h"

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/sensor_gps.h>
#include <vyr/fs.h>
#include <vyr/realtime.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace vyr::logger::util
{

// Both times are in microseconds and the limit is inclusive: exactly 1234567890 s is valid, 1 us
// less is not. A GPS time that fails the check falls through to the clock.
uint64_t choose_log_time(uint8_t gps_fix_type, uint64_t gps_time_utc_us, uint64_t clock_time_us)
{
	const uint64_t min_us = kMinValidTimeS * 1000000ULL;

	if (gps_fix_type >= 2 && gps_time_utc_us >= min_us) {
		return gps_time_utc_us;
	}

	return clock_time_us >= min_us ? clock_time_us : 0;
}

bool get_log_time(uint64_t *utc_time_us, int utc_offset_s, bool boot_time)
{
	sensor_gps_s gps{};
	vEDO::Subscription gps_sub{ORB_ID(vehicle_gps_position)};
	const bool have_gps = gps_sub.copy(&gps);

	timespec ts{};
	vyr_realtime_get(&ts);
	const uint64_t clock_us = static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000;

	// Without a GPS record, fix type 0 makes the rule fall back to the clock.
	uint64_t t = choose_log_time(have_gps ? gps.fix_type : 0, have_gps ? gps.time_utc_usec : 0, clock_us);

	if (t == 0) {
		return false;
	}

	// Validity was judged on the present time above; the time of boot is not held against the
	// limit again.
	if (boot_time) {
		t -= hrt_absolute_time();
	}

	*utc_time_us = t + static_cast<int64_t>(utc_offset_s) * 1000000LL;
	return true;
}

bool get_log_time(struct tm *tt, int utc_offset_s, bool boot_time)
{
	uint64_t t = 0;

	if (!get_log_time(&t, utc_offset_s, boot_time)) {
		return false;
	}

	// The offset is already part of t, so gmtime_r yields the shifted wall time; fractions of a
	// second are dropped.
	const time_t secs = static_cast<time_t>(t / 1000000ULL);
	return gmtime_r(&secs, tt) != nullptr;
}

bool file_exist(const char *name)
{
	struct stat st;
	return vyr_stat(name, &st) == 0;
}

int remove_directory(const char *dir)
{
	DIR *d = vyr_opendir(dir);

	if (d == nullptr) {
		return -errno;
	}

	int ret = 0;
	char path[256];

	while (ret == 0) {
		const dirent *entry = readdir(d);

		if (entry == nullptr) {
			break;
		}

		if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
			continue;
		}

		const int n = snprintf(path, sizeof(path), "%s/%s", dir, entry->d_name);

		// The buffer holds 255 characters and the terminator. A cut-off path could name a
		// different entry, so removal stops instead.
		if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
			ret = -ENAMETOOLONG;
			break;
		}

		struct stat st;
		ret = vyr_stat(path, &st);

		if (ret == 0) {
			ret = S_ISDIR(st.st_mode) ? remove_directory(path) : vyr_unlink(path);
		}
	}

	closedir(d);
	// A directory must be empty before it can be removed, so this comes after all entries went
	// without an error.
	return ret == 0 ? vyr_rmdir(dir) : ret;
}

int check_free_space(const char *log_root_dir, int32_t max_log_dirs_to_keep, orb_advert_t &mavlink_log_pub,
		     int32_t &sess_dir_index)
{
	struct statfs statfs_buf;

	for (;;) {
		// Queried afresh on each pass, because the previous deletion changed the free space.
		if (vyr_statfs(log_root_dir, &statfs_buf) != 0) {
			return -1;
		}

		DIR *dp = vyr_opendir(log_root_dir);

		if (dp == nullptr) {
			break; // nothing to delete; judge the space as it is
		}

		int num_sess_dirs = 0;
		int num_date_dirs = 0;
		int sess_lowest = INT32_MAX;
		int sess_highest = -1;
		int oldest_year = INT32_MAX;
		int oldest_month = INT32_MAX;
		int oldest_day = INT32_MAX;

		while (const dirent *entry = readdir(dp)) {
			int year = 0, month = 0, day = 0, sess = 0;

			// Names that fit neither pattern are not counted and so are never chosen for deletion.
			if (sscanf(entry->d_name, "sess%d", &sess) == 1) {
				num_sess_dirs++;

				if (sess < sess_lowest) { sess_lowest = sess; }

				if (sess > sess_highest) { sess_highest = sess; }

			} else if (sscanf(entry->d_name, "%d-%d-%d", &year, &month, &day) == 3) {
				num_date_dirs++;

				if (year < oldest_year || (year == oldest_year && (month < oldest_month
							   || (month == oldest_month && day < oldest_day)))) {
					oldest_year = year;
					oldest_month = month;
					oldest_day = day;
				}
			}
		}

		closedir(dp);

		// A highest session of 104 gives 105; a highest of 5, or none at all (-1), gives 100.
		sess_dir_index = sess_highest + 1 > 100 ? sess_highest + 1 : 100;

		const uint64_t block = statfs_buf.f_bsize;
		const uint64_t total_mib = statfs_buf.f_blocks * block / (1024 * 1024);
		const uint64_t free_mib = statfs_buf.f_bavail * block / (1024 * 1024);
		// A 1000 MiB card needs 100 MiB free, an 8000 MiB card 300.
		const uint64_t required_mib = total_mib < 3000 ? total_mib / 10 : 300;
		const int num_log_dirs = num_sess_dirs + num_date_dirs;

		if (num_log_dirs == 0
		    || ((max_log_dirs_to_keep == 0 || num_log_dirs <= max_log_dirs_to_keep) && free_mib >= required_mib)) {
			break;
		}

		char directory_to_delete[64];
		int n;

		// The more numerous kind loses its oldest directory; a tie takes the lowest session. With
		// sess100 to sess102, two dates and a limit of 2, sess100 goes first, then sess101, then
		// the older date.
		if (num_date_dirs > num_sess_dirs) {
			n = snprintf(directory_to_delete, sizeof(directory_to_delete), "%s/%04u-%02u-%02u", log_root_dir,
				     static_cast<unsigned>(oldest_year), static_cast<unsigned>(oldest_month),
				     static_cast<unsigned>(oldest_day));

		} else {
			n = snprintf(directory_to_delete, sizeof(directory_to_delete), "%s/sess%03u", log_root_dir,
				     static_cast<unsigned>(sess_lowest));
		}

		if (n < 0 || static_cast<size_t>(n) >= sizeof(directory_to_delete)) {
			VYR_ERR("log path too long (%i)", n);
			break;
		}

		VYR_INFO("removing log directory %s to get more space (left=%u MiB)", directory_to_delete,
			 static_cast<unsigned>(free_mib));

		if (remove_directory(directory_to_delete) != 0) {
			VYR_ERR("Failed to delete directory");
			break;
		}
	}

	const unsigned free_mib = static_cast<unsigned>(statfs_buf.f_bavail * static_cast<uint64_t>(statfs_buf.f_bsize) /
				  (1024 * 1024));

	// A lower bar than required_mib: with no log directory left to delete, 250 MiB free on an 8000
	// MiB card still allows logging.
	if (free_mib < 50) {
		mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &mavlink_log_pub, "[logger] Not logging; SD almost full: %u MiB\t", free_mib);
		VYR_WARN("[logger] Not logging; SD almost full: %u MiB\t", free_mib);
		events::send<uint32_t>(events::ID("logger_storage_full"), events::LogLevel::Error,
				       "Not logging, storage is almost full: {1} MiB", free_mib);
		return 1;
	}

	return 0;
}

} // namespace vyr::logger::util
