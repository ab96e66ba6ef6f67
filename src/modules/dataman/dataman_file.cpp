/*
 * File back end of the store: one file holding the slot layout, read and written one slot at a
 * time through a stack buffer, every change followed by fsync so that a power loss leaves at
 * most the request in progress unwritten. Each slot keeps a check of its record in the header
 * bytes behind the length (dataman_backend.h): a bit flipped on the card, a slot cut short or a
 * length byte damaged makes the read fail instead of giving the damaged record to a client.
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

/* The length byte and the record's check in front of the data already in the slot buffer. */
void set_header(uint8_t *slot, size_t count)
{
	slot[0] = static_cast<uint8_t>(count);
	const uint32_t check = dm_record_check(slot, count);
	slot[1] = static_cast<uint8_t>(check);
	slot[2] = static_cast<uint8_t>(check >> 8);
	slot[3] = static_cast<uint8_t>(check >> 16);
}

/* Whether the header and the data behind it hold a record (or an empty slot) as it was written. */
bool slot_intact(const uint8_t *slot, size_t capacity)
{
	const uint32_t stored = static_cast<uint32_t>(slot[1]) | static_cast<uint32_t>(slot[2]) << 8
				| static_cast<uint32_t>(slot[3]) << 16;

	if (slot[0] == 0 && stored == 0) {
		return true; // never written (or behind the end of the file)
	}

	return slot[0] <= capacity && stored == dm_record_check(slot, slot[0]);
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

	if (count > 0) {
		memcpy(buffer + DM_SLOT_HEADER_SIZE, buf, count);
	}

	set_header(buffer, count);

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
	const size_t slot_size = g_per_item_size_with_hdr[item];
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

		// The whole slot, for its check. A file that ends inside the slot reads its missing
		// bytes as zeros (an empty slot when nothing of it is there).
		memset(buffer, 0, sizeof(buffer));
		len = vyr_read(fd(), buffer, slot_size);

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

	if (!slot_intact(buffer, g_per_item_size[item])) {
		dm_operations_data.corrupt_records.fetch_add(1);

		if (!silence) {
			VYR_ERR("record %u of item %u failed its check: not used", index, static_cast<unsigned>(item));
		}

		return -1;
	}

	if (buffer[0] == 0) {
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

	// An emptied slot keeps the check of an empty record, so that a length byte that later
	// turns to 0 on the card is told from a slot that was emptied.
	uint8_t empty[DM_SLOT_HEADER_SIZE];
	set_header(empty, 0);
	int result = 0;
	int offset = calculate_offset(item, 0);

	for (unsigned i = 0; i < g_per_item_max_index[item]; i++, offset += g_per_item_size_with_hdr[item]) {
		if (vyr_lseek(fd(), offset, SEEK_SET) != offset) {
			result = -1;
			break;
		}

		uint8_t header[DM_SLOT_HEADER_SIZE] {};
		const ssize_t got = vyr_read(fd(), header, sizeof(header));

		if (got < 0) {
			result = -1;
			break;
		}

		if (got == 0) {
			break; // end of the file: the slots behind it are empty
		}

		const bool never_written = header[0] == 0 && header[1] == 0 && header[2] == 0 && header[3] == 0;

		if (!never_written && memcmp(header, empty, sizeof(empty)) != 0) {
			if (vyr_lseek(fd(), offset, SEEK_SET) != offset || vyr_write(fd(), empty, sizeof(empty)) != sizeof(empty)) {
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
		return -1;
	}

	if (vyr_lseek(fd(), max_offset, SEEK_SET) != static_cast<off_t>(max_offset)) {
		vyr_close(fd());
		fd() = -1;
		VYR_WARN("Could not seek data manager file %s", k_data_manager_device_path);
		return -1;
	}

	dataman_compat_s compat{};
	dm_operations_data.silence = true;
	const ssize_t ret = file_read(DM_KEY_COMPAT, 0, &compat, sizeof(compat));
	dm_operations_data.silence = false;
	dm_operations_data.corrupt_records.store(0);

	if (!file_existed || ret != sizeof(compat) || compat.key != DM_COMPAT_KEY) {
		if (file_existed) {
			// Cut short, emptied, damaged or of another layout: whatever it held is gone.
			VYR_WARN("%s holds no readable store: reset, the stored missions, fences and safe points are lost",
				 k_data_manager_device_path);
			dm_operations_data.stored_data_lost.store(true);
		}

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

uint32_t crc24(const uint8_t *data, size_t n, uint32_t crc)
{
	for (size_t i = 0; i < n; i++) {
		crc ^= static_cast<uint32_t>(data[i]) << 16;

		for (int bit = 0; bit < 8; bit++) {
			crc <<= 1;

			if (crc & 0x1000000u) {
				crc ^= 0x1864CFBu;
			}
		}
	}

	return crc & 0xFFFFFFu;
}

uint32_t dm_record_check(const uint8_t *slot, size_t length)
{
	return crc24(slot + DM_SLOT_HEADER_SIZE, length, crc24(slot, 1));
}

const dm_operations_t dm_file_operations = {
	.write = file_write,
	.read = file_read,
	.clear = file_clear,
	.initialize = file_initialize,
	.shutdown = file_shutdown,
	.wait = vyr_sem_wait,
};

} // namespace dataman
