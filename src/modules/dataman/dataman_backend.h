/*
 * Storage back ends of the store task (file and RAM) behind one operation table. Used only by
 * the store task; each operation runs in that task.
 *
 * write(item, index, buffer, count): stores count bytes as the record; count, -1 (bad item type
 *   or index, storage failure) or -E2BIG when count exceeds the type's capacity (checked after
 *   the type and index, before the storage is touched). A count of 0 empties the slot.
 * read(item, index, buffer, count): the stored length (0 for an empty slot) with that many bytes
 *   copied to buffer; -1 for a bad type or index, a stored length above count or a storage
 *   failure; -E2BIG when count exceeds the capacity.
 * clear(item): empties every record of the type; 0 or -1.
 * initialize(max_offset): prepares storage of max_offset bytes; 0, or -1 after logging (the
 *   task then falls back or reports the failure to the start command).
 * shutdown(): releases the storage and clears running.
 *
 * The file back end keeps a check of each record in the three header bytes behind the length:
 * the CRC-24 (dm_record_check) of the length byte and the data, little-endian. A slot whose
 * header bytes are all 0 is empty (never written); a record whose check does not match is
 * refused (-1) and counted in corrupt_records, so that nothing read from a damaged card is used.
 */
#pragma once

#include <lib/dataman_client/dataman.h>

#include <vyr/sem.h>
#include <vyr_common/atomic.h>

#include <stddef.h>
#include <sys/types.h>

namespace dataman
{

struct dm_operations_t {
	ssize_t (*write)(dm_item_t item, unsigned index, const void *buffer, size_t count);
	ssize_t (*read)(dm_item_t item, unsigned index, void *buffer, size_t count);
	int (*clear)(dm_item_t item);
	int (*initialize)(unsigned max_offset);
	void (*shutdown)();
	int (*wait)(vyr_sem_t *sem);
};

struct dm_operations_data_t {
	struct {
		int fd{-1};
	} file;

	struct {
		uint8_t *data{nullptr};
		uint8_t *data_end{nullptr}; /* address of the last byte */
	} ram;

	vyr::atomic<bool> running{false}; /* the back end is initialised (read by the shell verbs) */
	bool silence{false}; /* the file back end's read errors are not logged */
	vyr::atomic<uint32_t> corrupt_records{0}; /* reads refused since start: the record failed its check */
	vyr::atomic<bool> stored_data_lost{false}; /* the file held no readable store at start and was reset */
};

extern dm_operations_data_t dm_operations_data;
extern const dm_operations_t dm_file_operations;
extern const dm_operations_t dm_ram_operations;

/* Path of the storage file (a heap copy while the file back end is chosen). */
extern char *k_data_manager_device_path;

/* The start command waits on it until the task has initialised its back end (or failed). */
extern vyr_sem_t g_init_sema;

/* Start offset of each item type (computed when the task starts, with compute_key_offsets). */
extern uint32_t g_key_offsets[DM_KEY_NUM_KEYS];
void compute_key_offsets();

/* Offset of a record's slot, or -1 when the type is above 9 or the index not below the
 * type's record count. */
int calculate_offset(dm_item_t item, unsigned index);

/* CRC-24 (polynomial 0x864CFB, initial value 0xB704CE, no reflection or final complement; over
 * "123456789" 0x21CF02), continued from crc over n bytes. */
uint32_t crc24(const uint8_t *data, size_t n, uint32_t crc = 0xB704CEu);

/* The check a file slot keeps of its record: the CRC-24 of the slot's length byte (slot[0])
 * followed by the length bytes of data behind the header. */
uint32_t dm_record_check(const uint8_t *slot, size_t length);

} // namespace dataman
