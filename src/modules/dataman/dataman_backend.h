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
 * initialize(max_offset): prepares storage of max_offset bytes; 0, or -1 after logging and
 *   posting g_init_sema itself (so the start command returns).
 * shutdown(): releases the storage and clears running.
 */
#pragma once

#include "dataman.h"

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

} // namespace dataman
