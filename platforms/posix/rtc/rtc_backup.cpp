/*
 * The RTC backup registers: write-protected words that survive a reset (see vyr/rtc_backup.h).
 */
#include "rtc_backup_host.h"

#include <vyr/fs.h>
#include <vyr/rtc_backup.h>
#include <vyr/sem.h>

#include <errno.h>

namespace
{

// Keeps the register words in memory beside a descriptor on their backing file, one lock guarding
// both. Attaching loads the file into the array; reads are then served from memory, while a write
// goes to the file first and reaches the array only if that succeeded. The descriptor doubles as
// the attached flag: at -1 writes are refused and the words read as 0.
struct Registers {
	Registers() { vyr_mutex_init(&lock); }

	vyr_mutex_t lock;
	int fd{-1};
	bool write_access{false};
	uint32_t value[VYR_RTC_BKP_REGS] {};
};

Registers registers;

struct RtcBackupLock {
	RtcBackupLock() { vyr_mutex_lock(&registers.lock); }
	~RtcBackupLock() { vyr_mutex_unlock(&registers.lock); }
};

// The caller holds the lock. Write access is dropped too, so a later attach starts protected.
void rtc_bkp_detach_locked()
{
	if (registers.fd >= 0) {
		vyr_rtc_host::close_file(registers.fd);
	}

	registers.fd = -1;
	registers.write_access = false;

	for (uint32_t &v : registers.value) {
		v = 0;
	}
}

} // namespace

int vyr_rtc_bkp_attach(void)
{
	int ret = vyr_mkdir("/board", 0755);

	if (ret != 0 && ret != -EEXIST) {
		return ret;
	}

	char host_path[VYR_FS_PATH_MAX];
	ret = vyr_fs_map_path(VYR_RTC_BKP_IMAGE_PATH, host_path, sizeof(host_path));

	if (ret != 0) {
		return ret;
	}

	uint8_t bytes[VYR_RTC_BKP_REGS * 4];
	RtcBackupLock lock;
	// Detaching before the open means a failed attach leaves zeros, not the previous file's words.
	rtc_bkp_detach_locked();
	const int fd = vyr_rtc_host::open_file(host_path, bytes, sizeof(bytes));

	if (fd < 0) {
		return fd;
	}

	for (unsigned r = 0; r < VYR_RTC_BKP_REGS; r++) {
		// Bytes 02 00 07 B0 give 0xB0070002, whatever the host's byte order.
		registers.value[r] = static_cast<uint32_t>(bytes[4 * r]) | static_cast<uint32_t>(bytes[4 * r + 1]) << 8 |
				     static_cast<uint32_t>(bytes[4 * r + 2]) << 16 | static_cast<uint32_t>(bytes[4 * r + 3]) << 24;
	}

	registers.fd = fd;
	return 0;
}

void vyr_rtc_bkp_detach(void)
{
	RtcBackupLock lock;
	rtc_bkp_detach_locked();
}

void vyr_rtc_bkp_write_access(bool enable)
{
	RtcBackupLock lock;
	registers.write_access = enable;
}

uint32_t vyr_rtc_bkp_read(unsigned reg)
{
	RtcBackupLock lock;
	return reg < VYR_RTC_BKP_REGS ? registers.value[reg] : 0;
}

int vyr_rtc_bkp_write(unsigned reg, uint32_t value)
{
	RtcBackupLock lock;

	if (registers.fd < 0) {
		return -ENODEV;
	}

	if (reg >= VYR_RTC_BKP_REGS) {
		return -EINVAL;
	}

	if (!registers.write_access) {
		return -EACCES;
	}

	const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
				  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)
				 };
	// Register 31 lies at byte 124.
	const int ret = vyr_rtc_host::write_at(registers.fd, bytes, sizeof(bytes), 4u * reg);

	if (ret == 0) {
		registers.value[reg] = value;
	}

	return ret;
}
