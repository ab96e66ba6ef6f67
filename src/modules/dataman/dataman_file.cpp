/*
 * File back end of the store: one file holding the slot layout, read and written one slot at a
 * time through a stack buffer, every change followed by fsync so that a power loss leaves at
 * most the request in progress unwritten.
 */
#define MODULE_NAME "dataman"

#include "dataman_backend.h"

#include <drivers/drv_hrt.h>
#include <vyr/fs.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <string.h>

namespace dataman
{
namespace
{

int &fd()
{
	return dm_operations_data.file.fd;
}

/* Checks type, index and count as read and write do; the slot offset or a negative result. */
int check_request(dm_item_t item, unsigned index, size_t count)
{
	if (item >= DM_KEY_NUM_KEYS) {
		return -1;
	}

	const int offset = calculate_offset(item, index);

	if (offset < 0) {
		return -1;
	}

	if (count > g_per_item_size[item]) {
		return -E2BIG;
	}

	return offset;
}

ssize_t file_write(dm_item_t item, unsigned index, const void *buf, size_t count)
{
	const int offset = check_request(item, index, count);

	if (offset < 0) {
		return offset;
	}

	uint8_t buffer[DM_MAX_SLOT_SIZE];
	buffer[0] = static_cast<uint8_t>(count);
	buffer[1] = 0;
	buffer[2] = 0;
	buffer[3] = 0;

	if (count > 0) {
		memcpy(buffer + DM_SLOT_HEADER_SIZE, buf, count);
	}

	const size_t len = count + DM_SLOT_HEADER_SIZE;

	for (int attempt = 0; attempt < 2; attempt++) {
		const off_t pos = vyr_lseek(fd(), offset, SEEK_SET);

		if (pos < 0) {
			VYR_ERR("file write lseek failed %d", static_cast<int>(-pos));
			continue;
		}

		if (pos != offset) {
			VYR_ERR("file write lseek failed, incorrect offset %d vs %d", static_cast<int>(pos), offset);
			continue;
		}

		const ssize_t written = vyr_write(fd(), buffer, len);

		if (written < 0) {
			VYR_ERR("file write failed %d", static_cast<int>(-written));
			continue;
		}

		if (static_cast<size_t>(written) != len) {
			VYR_ERR("file write failed, wrote %d bytes, expected %zu", static_cast<int>(written), len);
			continue;
		}

		vyr_fsync(fd());
		return static_cast<ssize_t>(count);
	}

	return -1;
}

ssize_t file_read(dm_item_t item, unsigned index, void *buf, size_t count)
{
	const int offset = check_request(item, index, count);

	if (offset < 0) {
		return offset;
	}

	const bool silence = dm_operations_data.silence;
	uint8_t buffer[DM_MAX_SLOT_SIZE];
	ssize_t len = -1;

	for (int attempt = 0; attempt < 2; attempt++) {
		const off_t pos = vyr_lseek(fd(), offset, SEEK_SET);

		if (pos != offset && !silence) {
			if (pos < 0) {
				VYR_ERR("file read lseek failed %d", static_cast<int>(-pos));

			} else {
				VYR_ERR("file read lseek failed, incorrect offset %d vs %d", static_cast<int>(pos), offset);
			}

			continue;
		}

		// A file that ends inside the slot reads its missing bytes as zeros (an empty slot when
		// nothing of it is there).
		memset(buffer, 0, sizeof(buffer));
		len = vyr_read(fd(), buffer, count + DM_SLOT_HEADER_SIZE);

		if (len >= 0) {
			break;
		}

		if (!silence) {
			VYR_ERR("file read failed %d", static_cast<int>(-len));
		}
	}

	if (len < 0) {
		return -1;
	}

	if (len == 0 || buffer[0] == 0) {
		memset(buf, 0, count);
		return 0;
	}

	if (buffer[0] > count) {
		return -1;
	}

	memcpy(buf, buffer + DM_SLOT_HEADER_SIZE, buffer[0]);
	return buffer[0];
}

int file_clear(dm_item_t item)
{
	if (item >= DM_KEY_NUM_KEYS) {
		return -1;
	}

	int result = 0;
	int offset = calculate_offset(item, 0);

	for (unsigned i = 0; i < g_per_item_max_index[item]; i++, offset += g_per_item_size_with_hdr[item]) {
		if (vyr_lseek(fd(), offset, SEEK_SET) != offset) {
			result = -1;
			break;
		}

		uint8_t length = 0;
		const ssize_t got = vyr_read(fd(), &length, 1);

		if (got < 0) {
			result = -1;
			break;
		}

		if (got == 0) {
			break; // end of the file: the slots behind it are empty
		}

		if (length != 0) {
			const uint8_t zero = 0;

			if (vyr_lseek(fd(), offset, SEEK_SET) != offset || vyr_write(fd(), &zero, 1) != 1) {
				result = -1;
				break;
			}
		}
	}

	vyr_fsync(fd());
	return result;
}

/* Brings a new or incompatible file into the fresh state. The compatibility record is written
 * last: a reset cut short (power loss) leaves a file without the key, which is reset again at
 * the next start instead of being taken as valid with half of its records cleared. */
void file_reset()
{
	for (unsigned item = DM_KEY_SAFE_POINTS_0; item <= DM_KEY_MISSION_STATE; item++) {
		file_clear(static_cast<dm_item_t>(item));
	}

	mission_s mission{};
	mission.timestamp = hrt_absolute_time();
	mission.mission_dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_0;
	file_write(DM_KEY_MISSION_STATE, 0, &mission, sizeof(mission));

	const mission_stats_entry_s stats{};
	file_write(DM_KEY_FENCE_POINTS_STATE, 0, &stats, sizeof(stats));
	file_write(DM_KEY_SAFE_POINTS_STATE, 0, &stats, sizeof(stats));

	const dataman_compat_s compat{DM_COMPAT_KEY};
	const ssize_t ret = file_write(DM_KEY_COMPAT, 0, &compat, sizeof(compat));

	if (ret != sizeof(compat)) {
		VYR_ERR("Failed writing compat: %d", static_cast<int>(ret));
	}
}

int file_initialize(unsigned max_offset)
{
	struct stat st;
	const bool file_existed = vyr_stat(k_data_manager_device_path, &st) == 0;

	fd() = vyr_open(k_data_manager_device_path, O_RDWR | O_CREAT, 0666);

	if (fd() < 0) {
		VYR_WARN("Could not open data manager file %s", k_data_manager_device_path);
		vyr_sem_post(&g_init_sema);
		return -1;
	}

	if (vyr_lseek(fd(), max_offset, SEEK_SET) != static_cast<off_t>(max_offset)) {
		vyr_close(fd());
		fd() = -1;
		VYR_WARN("Could not seek data manager file %s", k_data_manager_device_path);
		vyr_sem_post(&g_init_sema);
		return -1;
	}

	dataman_compat_s compat{};
	dm_operations_data.silence = true;
	const ssize_t ret = file_read(DM_KEY_COMPAT, 0, &compat, sizeof(compat));
	dm_operations_data.silence = false;

	if (!file_existed || ret != sizeof(compat) || compat.key != DM_COMPAT_KEY) {
		file_reset();
	}

	dm_operations_data.running.store(true);
	return 0;
}

void file_shutdown()
{
	vyr_close(fd());
	fd() = -1;
	dm_operations_data.running.store(false);
}

} // namespace

const dm_operations_t dm_file_operations = {
	.write = file_write,
	.read = file_read,
	.clear = file_clear,
	.initialize = file_initialize,
	.shutdown = file_shutdown,
	.wait = vyr_sem_wait,
};

} // namespace dataman
