/*
 * Models the limits and faults of an SD card whose files live in a host folder. Setters change the
 * size, the largest file size and the fault; the write point blocks or fails according to the
 * fault, and statfs turns the sizes into block counts. Size and fault share g_sdcard_lock, while
 * the folder walk has its own lock.
 */
#include <vyr/sdcard_model.h>

#include <atomic>
#include <errno.h>
#include <ftw.h>
#include <pthread.h>
#include <string.h>

namespace
{

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBlockSize = 4096;

pthread_mutex_t g_sdcard_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_resumed = PTHREAD_COND_INITIALIZER;
uint32_t g_total_mib = VYR_SDCARD_DEFAULT_TOTAL_MIB;
// Negative means free space is worked out from the files held; 0 or more is a fixed figure in MiB.
int64_t g_free_mib = -1;
// Read on every write of a card file: no lock for it.
std::atomic<uint64_t> g_file_size_max{VYR_SDCARD_DEFAULT_FILE_SIZE_MAX};
vyr_sdcard_fault g_fault = VYR_SDCARD_OK;

// nftw has no user argument; the walk runs under g_walk_lock.
pthread_mutex_t g_walk_lock = PTHREAD_MUTEX_INITIALIZER;
uint64_t g_walk_bytes = 0;

int add_file(const char *, const struct stat *st, int type, struct FTW *)
{
	if (type == FTW_F) {
		g_walk_bytes += static_cast<uint64_t>(st->st_size);
	}

	return 0;
}

uint64_t bytes_held(const char *host_root)
{
	pthread_mutex_lock(&g_walk_lock);
	g_walk_bytes = 0;
	// FTW_PHYS reports links as links, so neither they nor their targets are counted. At most 16
	// descriptors are held open by the walk.
	nftw(host_root, add_file, 16, FTW_PHYS);
	const uint64_t bytes = g_walk_bytes;
	pthread_mutex_unlock(&g_walk_lock);
	return bytes;
}

} // namespace

void vyr_sdcard_set_size(uint32_t total_mib, int64_t free_mib)
{
	pthread_mutex_lock(&g_sdcard_lock);
	// A total of 0 is raised to 1, so the card always has some blocks.
	g_total_mib = total_mib > 0 ? total_mib : 1;
	g_free_mib = free_mib;
	pthread_mutex_unlock(&g_sdcard_lock);
}

void vyr_sdcard_set_file_size_max(uint64_t bytes)
{
	g_file_size_max.store(bytes, std::memory_order_relaxed);
}

uint64_t vyr_sdcard_file_size_max(void)
{
	return g_file_size_max.load(std::memory_order_relaxed);
}

void vyr_sdcard_set_fault(vyr_sdcard_fault fault)
{
	pthread_mutex_lock(&g_sdcard_lock);
	g_fault = fault;
	// Every blocked writer wakes and checks the fault again; if it is still VYR_SDCARD_STOP, they
	// go back to waiting.
	pthread_cond_broadcast(&g_resumed);
	pthread_mutex_unlock(&g_sdcard_lock);
}

vyr_sdcard_fault vyr_sdcard_fault_state(void)
{
	pthread_mutex_lock(&g_sdcard_lock);
	const vyr_sdcard_fault fault = g_fault;
	pthread_mutex_unlock(&g_sdcard_lock);
	return fault;
}

const char *vyr_sdcard_state_name(void)
{
	switch (vyr_sdcard_fault_state()) {
	case VYR_SDCARD_STOP: return "stopped";

	case VYR_SDCARD_NACK: return "nack";

	default: return "ok";
	}
}

void vyr_sdcard_reset(void)
{
	vyr_sdcard_set_size(VYR_SDCARD_DEFAULT_TOTAL_MIB, -1);
	vyr_sdcard_set_file_size_max(VYR_SDCARD_DEFAULT_FILE_SIZE_MAX);
	// Coming last, this releases stopped writers only after the size and file limit are back at
	// their defaults.
	vyr_sdcard_set_fault(VYR_SDCARD_OK);
}

int vyr_sdcard_write_point(void)
{
	pthread_mutex_lock(&g_sdcard_lock);

	// There is no timeout: a stopped card holds the caller until the fault changes. A change from
	// stop to nack ends the wait with -EIO.
	while (g_fault == VYR_SDCARD_STOP) {
		pthread_cond_wait(&g_resumed, &g_sdcard_lock);
	}

	const int ret = g_fault == VYR_SDCARD_NACK ? -EIO : 0;
	pthread_mutex_unlock(&g_sdcard_lock);
	return ret;
}

bool vyr_sdcard_full(void)
{
	pthread_mutex_lock(&g_sdcard_lock);
	// Only a fixed figure of 0 counts; with -1 the folder is not walked and the answer is false.
	const bool full = g_free_mib == 0;
	pthread_mutex_unlock(&g_sdcard_lock);
	return full;
}

int vyr_sdcard_statfs(const char *host_root, struct statfs *buf)
{
	pthread_mutex_lock(&g_sdcard_lock);
	const uint64_t total = static_cast<uint64_t>(g_total_mib) * kMiB;
	const int64_t free_mib = g_free_mib;
	// Released before the walk, so a large folder does not hold up writers.
	pthread_mutex_unlock(&g_sdcard_lock);

	uint64_t free_bytes;

	if (free_mib >= 0) {
		free_bytes = static_cast<uint64_t>(free_mib) * kMiB;

	} else {
		const uint64_t used = bytes_held(host_root);
		// Files may exceed the modelled size; the test keeps the unsigned subtraction from
		// wrapping.
		free_bytes = used < total ? total - used : 0;
	}

	if (free_bytes > total) {
		free_bytes = total;
	}

	memset(buf, 0, sizeof(*buf));
	buf->f_type = 0x4d44; // FAT
	buf->f_bsize = kBlockSize;
	buf->f_frsize = kBlockSize;
	buf->f_blocks = total / kBlockSize;
	// Partial blocks are dropped: 1 MiB with 1 byte used leaves 1048575 / 4096 = 255 of 256
	// blocks.
	buf->f_bfree = free_bytes / kBlockSize;
	buf->f_bavail = free_bytes / kBlockSize;
	buf->f_namelen = 255;
	return 0;
}

bool vyr_sdcard_path_on_card(const char *path)
{
	static const char kRoot[] = "/fs/microsd";
	const size_t n = sizeof(kRoot) - 1;
	// The character after the prefix must end the name, so "/fs/microsd2" is not on the card. The
	// match is textual, so "/fs//microsd" is not recognised.
	return strncmp(path, kRoot, n) == 0 && (path[n] == '\0' || path[n] == '/');
}
