/*
 * The backup copy of the saved parameters on the SD card.
 *
 * A save hands the backup to a task of its own and returns: no caller (the console, the autosave
 * on the low-priority work queue) ever waits on the card, and no lock that another module takes
 * is held while the card is written. The task writes the document to a file beside the backup,
 * syncs it, reads it back and, when it is whole, puts it in the backup's place by a rename; a
 * card that stops answering holds up only this task, the old backup stays as it was, and the
 * saves made meanwhile are gathered into one write once the card answers again.
 *
 * Behind its document the backup carries a check record (a magic word and the CRC-32 of the
 * document), so that an import finds a backup that was damaged on the card.
 */
#define MODULE_NAME "parameters"

#include "param_internal.h"
#include "param_persistence_internal.h"

#include <vyr/clock.h>
#include <vyr/crc32.h>
#include <vyr/fs.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/shutdown.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace
{

// The check record behind a backup's document: this word, then the CRC-32 of the document.
constexpr uint32_t kCheckMagic = 0x4b434850; // "PHCK" as stored
constexpr size_t kCheckRecordSize = 8;
constexpr char kTemporarySuffix[] = ".tmp";
constexpr int kTaskPriority = SCHED_PRIORITY_DEFAULT - 50;
constexpr int kTaskStackSize = 4096; // as the param command, which wrote the backup before

struct Backup {
	Backup()
	{
		vyr_mutex_init(&lock);
		vyr_cond_init(&changed);
	}

	vyr_mutex_t lock;      // guards everything below
	vyr_cond_t changed;    // a request came in, or a write ended
	char path[VYR_FS_PATH_MAX] {};
	uint32_t requested{0}; // saves that asked for a backup
	uint32_t written{0};   // the request the last finished write served
	int result{0};         // of the last finished write
	vyr_task_t task{-1};
};

Backup backup;

void put_u32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++) {
		p[i] = static_cast<uint8_t>(v >> (8 * i));
	}
}

uint32_t get_u32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
	       | static_cast<uint32_t>(p[3]) << 24;
}

// The CRC-32 of the file's first size bytes; 0 or a negated errno (a short file: -EIO).
int document_crc(int fd, int32_t size, uint32_t *crc)
{
	if (size < 0 || vyr_lseek(fd, 0, SEEK_SET) != 0) {
		return -EIO;
	}

	uint8_t chunk[64];
	uint32_t value = 0;
	int32_t left = size;

	while (left > 0) {
		const size_t want = left < static_cast<int32_t>(sizeof(chunk)) ? static_cast<size_t>(left) : sizeof(chunk);
		const ssize_t got = vyr_read(fd, chunk, want);

		if (got <= 0) {
			return got < 0 ? static_cast<int>(got) : -EIO;
		}

		value = crc32part(chunk, static_cast<size_t>(got), value);
		left -= static_cast<int32_t>(got);
	}

	*crc = value;
	return 0;
}

// The document's length field; 0 or a negated errno.
int document_size(int fd, int32_t *size)
{
	uint8_t length[4];

	if (vyr_lseek(fd, 0, SEEK_SET) != 0 || vyr_read(fd, length, sizeof(length)) != static_cast<ssize_t>(sizeof(length))) {
		return -EIO;
	}

	*size = static_cast<int32_t>(get_u32(length));
	return 0;
}

int append_check_record(int fd)
{
	int32_t size = 0;
	uint32_t crc = 0;
	int ret = document_size(fd, &size);

	if (ret == 0) {
		ret = document_crc(fd, size, &crc);
	}

	if (ret != 0) {
		return ret;
	}

	uint8_t record[kCheckRecordSize];
	put_u32(record, kCheckMagic);
	put_u32(record + 4, crc);

	if (vyr_lseek(fd, size, SEEK_SET) != size) {
		return -EIO;
	}

	const ssize_t written = vyr_write(fd, record, sizeof(record));

	if (written != static_cast<ssize_t>(sizeof(record))) {
		return written < 0 ? static_cast<int>(written) : -EIO;
	}

	return vyr_fsync(fd);
}

// Writes the backup beside path, then puts it in path's place. 0 or a negative error, logged.
int write_backup(const char *path)
{
	char temporary[VYR_FS_PATH_MAX];

	if (snprintf(temporary, sizeof(temporary), "%s%s", path, kTemporarySuffix) >= static_cast<int>(sizeof(temporary))) {
		VYR_ERR("backup parameter export to %s failed (%d)", path, -ENAMETOOLONG);
		return -ENAMETOOLONG;
	}

	int fd = vyr_open(temporary, O_RDWR | O_CREAT | O_TRUNC, 0666);

	if (fd < 0) {
		VYR_ERR("backup parameter export to %s failed (%d)", path, fd);
		return fd;
	}

	int ret = vyr::param_export_internal(fd, nullptr);

	if (ret == 0) {
		ret = append_check_record(fd);
	}

	vyr_close(fd);

	if (ret == 0) {
		fd = vyr_open(temporary, O_RDONLY);
		ret = fd < 0 ? fd : vyr::param_check_file_document(fd);

		if (fd >= 0) {
			// The values as they are now: a change made during the write is only reported.
			vyr::param_verify(fd);
			vyr_close(fd);
		}
	}

	if (ret == 0) {
		ret = vyr_rename(temporary, path);

		if (ret == -EEXIST) {
			// File systems that do not replace on a rename: the old copy goes just before.
			vyr_unlink(path);
			ret = vyr_rename(temporary, path);
		}
	}

	if (ret != 0) {
		VYR_ERR("backup parameter export to %s failed (%d)", path, ret);
		vyr_unlink(temporary);
	}

	return ret;
}

int backup_task(int argc, char *argv[])
{
	vyr_mutex_lock(&backup.lock);

	for (;;) {
		while (backup.written == backup.requested) {
			vyr_cond_wait(&backup.changed, &backup.lock);
		}

		const uint32_t serving = backup.requested;
		char path[VYR_FS_PATH_MAX];
		strncpy(path, backup.path, sizeof(path));
		vyr_mutex_unlock(&backup.lock);

		int result = 0;

		if (path[0] != '\0') {
			// A reset waits for the copy (at most as long as it waits for any save).
			const int locked = vyr_shutdown_lock();
			result = write_backup(path);

			if (locked == 0) {
				vyr_shutdown_unlock();
			}
		}

		vyr_mutex_lock(&backup.lock);
		backup.written = serving;
		backup.result = result;
		vyr_cond_broadcast(&backup.changed);
	}

	return 0;
}

// Starts the task once; called with the lock held. The task takes the caller's console for its
// messages: the start-up script's, where the backup file is selected.
bool start_task_locked()
{
	if (backup.task < 0) {
		backup.task = vyr_task_spawn_cmd("param_backup", SCHED_DEFAULT, kTaskPriority, kTaskStackSize, backup_task, nullptr);

		if (backup.task < 0) {
			VYR_ERR("backup parameter export to %s failed (%d)", backup.path, backup.task);
			return false;
		}
	}

	return true;
}

} // namespace

namespace vyr
{

int param_check_file_document(int fd)
{
	int32_t size = 0;
	int ret = document_size(fd, &size);

	if (ret != 0) {
		return ret;
	}

	uint8_t record[kCheckRecordSize];

	if (vyr_lseek(fd, size, SEEK_SET) != size || vyr_read(fd, record, sizeof(record)) != static_cast<ssize_t>(sizeof(record))
	    || get_u32(record) != kCheckMagic) {
		return 0; // a document without a check record (an export, a file from elsewhere)
	}

	uint32_t crc = 0;
	ret = document_crc(fd, size, &crc);

	if (ret != 0) {
		return ret;
	}

	if (crc != get_u32(record + 4)) {
		VYR_ERR("BSON document checksum 0x%08lx doesn't match its check record (0x%08lx)", static_cast<unsigned long>(crc),
			static_cast<unsigned long>(get_u32(record + 4)));
		return -EBADMSG;
	}

	return 0;
}

void param_backup_request()
{
	vyr_mutex_lock(&backup.lock);

	if (backup.path[0] == '\0') {
		vyr_mutex_unlock(&backup.lock);
		return;
	}

	if (!start_task_locked()) {
		vyr_mutex_unlock(&backup.lock);
		return;
	}

	backup.requested++;
	vyr_cond_broadcast(&backup.changed);
	vyr_mutex_unlock(&backup.lock);
}

int param_backup_wait(uint64_t timeout_us)
{
	const uint64_t deadline = vyr_clock_us() + timeout_us;
	int ret = 0;
	vyr_mutex_lock(&backup.lock);

	while (backup.written != backup.requested && ret == 0) {
		ret = vyr_cond_wait_until(&backup.changed, &backup.lock, deadline);
	}

	const int result = backup.written == backup.requested ? backup.result : -ETIMEDOUT;
	vyr_mutex_unlock(&backup.lock);
	return result;
}

} // namespace vyr

int param_set_backup_file(const char *filename)
{
	if (filename != nullptr && strlen(filename) + sizeof(kTemporarySuffix) > VYR_FS_PATH_MAX) {
		return -1;
	}

	vyr_mutex_lock(&backup.lock);
	strncpy(backup.path, filename != nullptr ? filename : "", sizeof(backup.path) - 1);

	if (backup.path[0] != '\0') {
		start_task_locked();
	}

	vyr_mutex_unlock(&backup.lock);
	return 0;
}

const char *param_get_backup_file(void)
{
	// The name is set at start-up and read by the commands; the buffer itself never moves.
	return backup.path[0] != '\0' ? backup.path : nullptr;
}
