#include "dataman_file_fuzz.h"

#include "../dataman_backend.h"

#include <lib/fuzz/host_root.h>
#include <vyr/fs.h>

#include <errno.h>
#include <string.h>

namespace dataman
{

// What the store task owns (dataman.cpp), for the file back end alone.
dm_operations_data_t dm_operations_data;
char *k_data_manager_device_path = nullptr;
vyr_sem_t g_init_sema;

} // namespace dataman

// The back end posts the start command's semaphore when it fails; nobody waits for it here.
int vyr_sem_post(vyr_sem_t *sem)
{
	return 0;
}

int vyr_sem_wait(vyr_sem_t *sem)
{
	return 0;
}

namespace dataman_fuzz
{
namespace
{

using namespace dataman;

char g_path[] = "/fs/microsd/dataman";

struct Slot {
	dm_item_t item;
	unsigned index;
};

// Reads a record and checks the result against what may come back; the result.
ssize_t checked_read(dm_item_t item, unsigned index, size_t count, uint8_t *out)
{
	const ssize_t ret = dm_file_operations.read(item, index, out, count);

	if (ret < -1 && ret != -E2BIG) {
		__builtin_trap();
	}

	if (ret > static_cast<ssize_t>(count) || (item < DM_KEY_NUM_KEYS && ret > g_per_item_size[item])) {
		__builtin_trap();
	}

	return ret;
}

// The file of a fresh store, as the back end makes it where there is none.
const std::vector<uint8_t> &fresh_store()
{
	static std::vector<uint8_t> image;

	if (image.empty()) {
		vyr_unlink(g_path);

		if (dm_file_operations.initialize(DM_STORE_SIZE) != 0) {
			__builtin_trap();
		}

		dm_file_operations.shutdown();
		image.resize(DM_STORE_SIZE);
		const int fd = vyr_open(g_path, O_RDONLY);

		if (fd < 0 || vyr_read(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
			__builtin_trap();
		}

		vyr_close(fd);
	}

	return image;
}

} // namespace

int run(const uint8_t *data, size_t size)
{
	if (size < 2) {
		return 0;
	}

	static bool root_made = false;

	if (!root_made) {
		fuzz_support::reset_host_root();
		root_made = true;
	}

	const int free_descriptor = fuzz_support::lowest_free_descriptor();
	compute_key_offsets();
	k_data_manager_device_path = g_path;
	dm_operations_data.file.fd = -1;
	dm_operations_data.silence = false;
	std::vector<Slot> slots;

	if (data[0] & 1) {
		if (!fuzz_support::write_board_file(g_path, data + 2, size - 2)) {
			__builtin_trap();
		}

		// Some records of every type.
		for (unsigned item = 0; item < DM_KEY_NUM_KEYS; item++) {
			for (unsigned index : {0u, 1u, g_per_item_max_index[item] - 1}) {
				slots.push_back({static_cast<dm_item_t>(item), index});
			}
		}

	} else {
		// A fresh store, then the patches.
		std::vector<uint8_t> file = fresh_store();
		size_t at = 2;

		while (size - at >= 4) {
			const Slot slot{static_cast<dm_item_t>(data[at] % (DM_KEY_NUM_KEYS + 1)),
					static_cast<unsigned>(data[at + 1] | data[at + 2] << 8) % 512};
			const size_t length = data[at + 3] < size - at - 4 ? data[at + 3] : size - at - 4;
			const int offset = calculate_offset(slot.item, slot.index);

			if (offset >= 0) {
				const size_t n = length < file.size() - size_t(offset) ? length : file.size() - size_t(offset);
				memcpy(file.data() + offset, data + at + 4, n);
			}

			slots.push_back(slot);
			at += 4 + length;
		}

		if ((data[1] & 1) && size >= 4) {
			// The card lost the file's end.
			const size_t cut = data[size - 2] | data[size - 1] << 8;
			file.resize(cut < file.size() ? cut : file.size());
		}

		if (!fuzz_support::write_board_file(g_path, file.data(), file.size())) {
			__builtin_trap();
		}
	}

	for (dm_item_t item : {DM_KEY_SAFE_POINTS_STATE, DM_KEY_FENCE_POINTS_STATE, DM_KEY_MISSION_STATE, DM_KEY_COMPAT}) {
		slots.push_back({item, 0});
	}

	if (dm_file_operations.initialize(DM_STORE_SIZE) != 0) {
		__builtin_trap();
	}

	uint8_t record[DM_MAX_DATA_SIZE];
	uint8_t again[DM_MAX_DATA_SIZE];

	for (const Slot &slot : slots) {
		const size_t capacity = slot.item < DM_KEY_NUM_KEYS ? g_per_item_size[slot.item] : DM_MAX_DATA_SIZE;
		checked_read(slot.item, slot.index, capacity / 2, record);
		const ssize_t length = checked_read(slot.item, slot.index, capacity, record);

		if (length <= 0) {
			continue;
		}

		// What was read, written back, reads the same.
		if (dm_file_operations.write(slot.item, slot.index, record, static_cast<size_t>(length)) != length
		    || checked_read(slot.item, slot.index, capacity, again) != length || memcmp(record, again, size_t(length)) != 0) {
			__builtin_trap();
		}
	}

	if (!slots.empty() && slots[0].item < DM_KEY_NUM_KEYS && dm_file_operations.clear(slots[0].item) == 0) {
		const ssize_t ret = checked_read(slots[0].item, slots[0].index, g_per_item_size[slots[0].item], record);

		if (ret != 0 && !(ret == -1 && calculate_offset(slots[0].item, slots[0].index) < 0)) {
			__builtin_trap();
		}
	}

	dm_file_operations.shutdown();
	fuzz_support::check_descriptors_closed(free_descriptor);
	return 0;
}

} // namespace dataman_fuzz
