/*
 * RAM back end of the store: the slot layout in one zeroed block of memory, lost at reboot.
 */
#define MODULE_NAME "dataman"

#include "dataman_backend.h"

#include <vyr_common/log.h>

#include <errno.h>
#include <new>
#include <string.h>

namespace dataman
{
namespace
{

/* The slot of a record, or null (bad type or index, slot beyond the block) with *error set. */
uint8_t *slot(dm_item_t item, unsigned index, size_t count, int *error)
{
	*error = -1;

	if (item >= DM_KEY_NUM_KEYS) {
		return nullptr;
	}

	const int offset = calculate_offset(item, index);

	if (offset < 0) {
		return nullptr;
	}

	// Checked after the type, since the size table is indexed by it; a read is held to the same
	// limit, so asking for 57 bytes of a 56-byte type gives -E2BIG.
	if (count > g_per_item_size[item]) {
		*error = -E2BIG;
		return nullptr;
	}

	uint8_t *const s = dm_operations_data.ram.data + offset;

	if (s > dm_operations_data.ram.data_end) {
		return nullptr;
	}

	return s;
}

ssize_t ram_write(dm_item_t item, unsigned index, const void *buf, size_t count)
{
	int error;
	uint8_t *const s = slot(item, index, count, &error);

	if (s == nullptr) {
		return error;
	}

	// Byte 0 holds the length, and 0 marks an empty slot, so writing zero bytes empties the
	// record.
	s[0] = static_cast<uint8_t>(count);
	s[1] = 0;
	s[2] = 0;
	s[3] = 0;

	if (count > 0) {
		memcpy(s + DM_SLOT_HEADER_SIZE, buf, count);
	}

	return static_cast<ssize_t>(count);
}

ssize_t ram_read(dm_item_t item, unsigned index, void *buf, size_t count)
{
	int error;
	const uint8_t *const s = slot(item, index, count, &error);

	if (s == nullptr) {
		return error;
	}

	if (s[0] == 0) {
		return 0;
	}

	// count is the room in buf: a stored 10-byte record fails a read of 9, while a read of 56
	// copies and returns 10.
	if (s[0] > count) {
		return -1;
	}

	memcpy(buf, s + DM_SLOT_HEADER_SIZE, s[0]);
	return s[0];
}

int ram_clear(dm_item_t item)
{
	if (item >= DM_KEY_NUM_KEYS) {
		return -1;
	}

	for (unsigned i = 0; i < g_per_item_max_index[item]; i++) {
		int error;
		uint8_t *const s = slot(item, i, 0, &error);

		if (s == nullptr) {
			return -1;
		}

		// Resetting the length is enough: the old data bytes stay, but ram_read returns 0 before
		// reaching them.
		s[0] = 0;
	}

	return 0;
}

int ram_initialize(unsigned max_offset)
{
	dm_operations_data.ram.data = new (std::nothrow) uint8_t[max_offset];

	if (dm_operations_data.ram.data == nullptr) {
		VYR_WARN("Could not allocate %u bytes of memory", max_offset);
		return -1;
	}

	// new[] leaves the bytes uninitialized; zeroing them makes every slot read as empty.
	memset(dm_operations_data.ram.data, 0, max_offset);
	// Points at the last byte, not one past it, hence the > comparison in slot().
	dm_operations_data.ram.data_end = dm_operations_data.ram.data + max_offset - 1;
	dm_operations_data.running.store(true);
	return 0;
}

void ram_shutdown()
{
	delete[] dm_operations_data.ram.data;
	dm_operations_data.ram.data = nullptr;
	dm_operations_data.ram.data_end = nullptr;
	dm_operations_data.running.store(false);
}

} // namespace

const dm_operations_t dm_ram_operations = {
	.write = ram_write,
	.read = ram_read,
	.clear = ram_clear,
	.initialize = ram_initialize,
	.shutdown = ram_shutdown,
	.wait = vyr_sem_wait,
};

} // namespace dataman
