/*
 * The internal flash of the host stand-in: the chip's programming rules over the mapped image
 * (flash_host.cpp), with statistics and an injectable power cut.
 */
#include "flash_host.h"

#include <vyr/flash_model.h>
#include <vyr/fs.h>
#include <vyr/progmem.h>
#include <vyr/sem.h>

#include <atomic>
#include <errno.h>
#include <stdint.h>
#include <string.h>

namespace
{

// Implements the chip's erase, program and geometry calls over a mapped image file, plus controls
// for tests. Attaching maps the image; callers get addresses inside its read-only view, and a
// write turns such an address into an offset that is applied to the writable view. Each block
// erase and each programmed word first asks begin_operation, which counts down to a simulated
// power cut. Mapping, statistics and cut state share one mutex, while the erase observer is kept
// in atomics outside it.
constexpr size_t kBlocks = VYR_PROGMEM_SIZE / VYR_PROGMEM_BLOCK_SIZE;

// Exact division keeps kBlocks from losing a partial block at the end, and no write unit straddles
// two erase blocks.
static_assert(VYR_PROGMEM_SIZE % VYR_PROGMEM_BLOCK_SIZE == 0, "whole blocks");
static_assert(VYR_PROGMEM_BLOCK_SIZE % VYR_PROGMEM_WRITE_UNIT == 0, "whole words per block");

// Run carries the operation out in full, Fail changes no flash, and Torn does the first half; the
// last two are reported as -EIO.
enum class Outcome { Run, Torn, Fail };

struct Model {
	Model() { vyr_mutex_init(&lock); }

	vyr_mutex_t lock;
	vyr_flash_host::Mapping mapping;
	vyr_flash_model_stats stats{};

	bool cut_pending{false};  // a cut is set and has not happened yet
	uint32_t cut_remaining{0}; // operations still allowed before it
	bool cut_torn{false};
	bool powered_off{false};

	// Addresses come from the read-only view, so a direct store through one faults instead of
	// changing the image.
	size_t base() const { return reinterpret_cast<size_t>(mapping.ro); }
	bool attached() const { return mapping.ro != nullptr; }

	// Whether the next operation runs, fails, or is torn by the power cut. Call with the lock.
	Outcome begin_operation()
	{
		if (powered_off) {
			return Outcome::Fail;
		}

		if (cut_pending) {
			// The cut hits the operation after the allowed ones. With cut_remaining at 2, two
			// calls return Run, the third returns Torn or Fail, and later ones fail on powered_off
			// until power is restored or a new cut is set.
			if (cut_remaining == 0) {
				cut_pending = false;
				powered_off = true;
				return cut_torn ? Outcome::Torn : Outcome::Fail;
			}

			cut_remaining--;
		}

		return Outcome::Run;
	}

	// Offset of [addr, addr + count) inside the flash, or a negative error.
	ssize_t offset_of(size_t addr, size_t count) const
	{
		if (!attached()) {
			return -ENODEV;
		}

		// The count is compared with the space left, never added to addr, because that sum could
		// wrap around. The end address itself passes when count is 0.
		if (addr < base() || addr - base() > mapping.size || count > mapping.size - (addr - base())) {
			return -EFAULT;
		}

		return static_cast<ssize_t>(addr - base());
	}
};

Model model;

std::atomic<vyr_flash_model_erase_observer_t> g_erase_observer{nullptr};
std::atomic<void *> g_erase_observer_ctx{nullptr};

struct FlashModelLock {
	FlashModelLock() { vyr_mutex_lock(&model.lock); }
	~FlashModelLock() { vyr_mutex_unlock(&model.lock); }
};

bool erased(const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (p[i] != VYR_PROGMEM_ERASE_STATE) {
			return false;
		}
	}

	return true;
}

// Programming can only clear bits.
void program(uint8_t *dst, const uint8_t *src, size_t n)
{
	// A bit that is already 0 stays 0: 0x3C programmed over 0xF0 leaves 0x30. Over erased 0xFF
	// bytes the result is the source itself.
	for (size_t i = 0; i < n; i++) {
		dst[i] &= src[i];
	}
}

} // namespace

/* ---- Model control ---- */

int vyr_flash_model_attach(void)
{
	// Releasing the old mapping first means that attaching twice does not leak it, and that a
	// failed attach leaves the model detached.
	vyr_flash_model_detach();

	int ret = vyr_mkdir("/board", 0755);

	// An existing folder is no error, since the image in it is meant to be used again.
	if (ret != 0 && ret != -EEXIST) {
		return ret;
	}

	char host_path[VYR_FS_PATH_MAX];
	ret = vyr_fs_map_path(VYR_FLASH_IMAGE_PATH, host_path, sizeof(host_path));

	if (ret != 0) {
		return ret;
	}

	FlashModelLock lock;
	return vyr_flash_host::map(host_path, VYR_PROGMEM_SIZE, VYR_PROGMEM_ERASE_STATE, &model.mapping);
}

void vyr_flash_model_detach(void)
{
	FlashModelLock lock;
	vyr_flash_host::unmap(&model.mapping);
}

bool vyr_flash_model_attached(void)
{
	FlashModelLock lock;
	return model.attached();
}

vyr_flash_model_stats vyr_flash_model_get_stats(void)
{
	FlashModelLock lock;
	return model.stats;
}

void vyr_flash_model_reset_stats(void)
{
	FlashModelLock lock;
	model.stats = vyr_flash_model_stats{};
}

void vyr_flash_model_power_cut(uint32_t operations, bool torn)
{
	FlashModelLock lock;
	// Setting a cut also switches the power back on, so counting starts with the next operation; 0
	// operations makes that very one fail or tear.
	model.cut_pending = true;
	model.cut_remaining = operations;
	model.cut_torn = torn;
	model.powered_off = false;
}

void vyr_flash_model_power_restore(void)
{
	FlashModelLock lock;
	// Cancels a cut that is still to come as well as ending one that has happened.
	model.cut_pending = false;
	model.powered_off = false;
}

void vyr_flash_model_set_erase_observer(vyr_flash_model_erase_observer_t observer, void *ctx)
{
	g_erase_observer_ctx.store(ctx);
	g_erase_observer.store(observer);
}

bool vyr_flash_model_powered(void)
{
	FlashModelLock lock;
	return !model.powered_off;
}

/* ---- The chip's interface ---- */

size_t up_progmem_neraseblocks(void)
{
	return kBlocks;
}

bool up_progmem_isuniform(void)
{
	return true;
}

size_t up_progmem_pagesize(size_t page)
{
	return page < kBlocks ? VYR_PROGMEM_BLOCK_SIZE : 0;
}

size_t up_progmem_erasesize(size_t block)
{
	return block < kBlocks ? VYR_PROGMEM_BLOCK_SIZE : 0;
}

ssize_t up_progmem_getpage(size_t addr)
{
	FlashModelLock lock;
	const ssize_t offset = model.offset_of(addr, 0);

	if (offset < 0) {
		return offset;
	}

	// offset_of accepts the end address for an empty range, but no page lies there.
	if (static_cast<size_t>(offset) >= model.mapping.size) {
		return -EFAULT;
	}

	return offset / static_cast<ssize_t>(VYR_PROGMEM_BLOCK_SIZE);
}

size_t up_progmem_getaddress(size_t page)
{
	FlashModelLock lock;

	if (!model.attached() || page >= kBlocks) {
		// The return type is unsigned and cannot carry a negative error, so SIZE_MAX marks
		// failure.
		return SIZE_MAX;
	}

	return model.base() + page * VYR_PROGMEM_BLOCK_SIZE;
}

uint8_t up_progmem_erasestate(void)
{
	return VYR_PROGMEM_ERASE_STATE;
}

ssize_t up_progmem_ispageerased(size_t page)
{
	FlashModelLock lock;

	if (!model.attached()) {
		return -ENODEV;
	}

	if (page >= kBlocks) {
		return -EFAULT;
	}

	const uint8_t *p = model.mapping.ro + page * VYR_PROGMEM_BLOCK_SIZE;
	ssize_t not_erased = 0;

	for (size_t i = 0; i < VYR_PROGMEM_BLOCK_SIZE; i++) {
		// Each differing byte adds 1, so the result is a count of bytes that are not erased: 0
		// means the page is erased.
		not_erased += p[i] != VYR_PROGMEM_ERASE_STATE;
	}

	return not_erased;
}

ssize_t up_progmem_eraseblock(size_t block)
{
	// The observer runs before the lock is taken, so it can query the model. It gets an offset
	// into the flash, not an address.
	const vyr_flash_model_erase_observer_t observer = g_erase_observer.load();

	if (observer != nullptr) {
		observer(g_erase_observer_ctx.load(), block * VYR_PROGMEM_BLOCK_SIZE);
	}

	FlashModelLock lock;

	if (!model.attached()) {
		return -ENODEV;
	}

	if (block >= kBlocks) {
		return -EFAULT;
	}

	uint8_t *p = model.mapping.rw + block * VYR_PROGMEM_BLOCK_SIZE;

	// Calls refused above neither use up an operation of a pending cut nor count as errors.
	switch (model.begin_operation()) {
	case Outcome::Fail:
		model.stats.errors++;
		return -EIO;

	case Outcome::Torn:
		// The erase stopped halfway: the first half is erased, the rest keeps its bytes.
		memset(p, VYR_PROGMEM_ERASE_STATE, VYR_PROGMEM_BLOCK_SIZE / 2);
		model.stats.errors++;
		return -EIO;

	case Outcome::Run:
		break;
	}

	memset(p, VYR_PROGMEM_ERASE_STATE, VYR_PROGMEM_BLOCK_SIZE);
	// A whole block counts as one operation, just as a single programmed word does.
	model.stats.operations++;
	model.stats.blocks_erased++;
	return VYR_PROGMEM_BLOCK_SIZE;
}

ssize_t up_progmem_write(size_t addr, const void *buf, size_t count)
{
	FlashModelLock lock;
	const ssize_t offset = model.offset_of(addr, count);

	if (offset < 0) {
		return offset;
	}

	// A count of 0 passes with a non-null buffer and returns 0 without counting an operation.
	if (buf == nullptr || offset % VYR_PROGMEM_WRITE_UNIT != 0 || count % VYR_PROGMEM_WRITE_UNIT != 0) {
		return -EINVAL;
	}

	const uint8_t *src = static_cast<const uint8_t *>(buf);
	uint8_t *dst = model.mapping.rw + offset;

	for (size_t done = 0; done < count; done += VYR_PROGMEM_WRITE_UNIT) {
		// The check covers one word at a time, so words programmed earlier in the same call stay.
		// It comes before begin_operation, so a refused word leaves the countdown alone.
		if (!erased(dst + done, VYR_PROGMEM_WRITE_UNIT)) {
			model.stats.errors++;
			return -EIO;
		}

		switch (model.begin_operation()) {
		case Outcome::Fail:
			model.stats.errors++;
			return -EIO;

		case Outcome::Torn:
			// Unless the bytes of this first half are all in the erase state, the word now fails
			// the erased check until its block is erased.
			program(dst + done, src + done, VYR_PROGMEM_WRITE_UNIT / 2);
			model.stats.errors++;
			return -EIO;

		case Outcome::Run:
			break;
		}

		program(dst + done, src + done, VYR_PROGMEM_WRITE_UNIT);
		model.stats.operations++;
		model.stats.words_programmed++;
		model.stats.bytes_programmed += VYR_PROGMEM_WRITE_UNIT;
	}

	return static_cast<ssize_t>(count);
}
