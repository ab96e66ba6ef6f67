/*
 * Host model of the flash controller's lock registers (vyr/flash_ctrl.h).
 */
#include <vyr/flash_ctrl.h>
#include <vyr/mmio.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{

// Emulates the lock registers of two flash banks behind a mapped register region, so that code
// which unlocks a bank with a pair of keys can run on the host. A static object maps the region
// during static initialization; register accesses then reach flash_ctrl_read and flash_ctrl_write
// as offsets from the base. Both find their bank through bank_of and work on g_banks under one
// mutex, which the lock query and the reset take too.
constexpr uint32_t kBase = 0x52002000u;
constexpr uint32_t kBankStride = 0x100u;
constexpr uint32_t kKeyr = 0x04u;
constexpr uint32_t kCr = 0x0Cu;

struct Bank {
	uint32_t cr{VYR_FLASH_CR_LOCK};
	// KEY1 was accepted and KEY2 must be the next write to this bank; a control register write in
	// between starts the sequence over.
	bool key1_seen{false};
	bool key_error{false}; // locked until reset
};

pthread_mutex_t g_flash_ctrl_lock = PTHREAD_MUTEX_INITIALIZER;
Bank g_banks[2];

struct FlashCtrlLock {
	FlashCtrlLock() { pthread_mutex_lock(&g_flash_ctrl_lock); }
	~FlashCtrlLock() { pthread_mutex_unlock(&g_flash_ctrl_lock); }
};

[[noreturn]] void flash_ctrl_fault(const char *what, uint32_t offset)
{
	fprintf(stderr, "flash controller model: %s at 0x%08x is not a modelled register\n", what,
		static_cast<unsigned>(kBase + offset));
	abort();
}

Bank *bank_of(uint32_t offset, uint32_t *reg)
{
	// Offset 0x10C splits into index 1 and register 0x0C. Offset 0x200 gives index 2, which has no
	// bank, so the result is null.
	const uint32_t bank = offset / kBankStride;
	*reg = offset % kBankStride;
	return bank < 2 && (*reg == kKeyr || *reg == kCr) ? &g_banks[bank] : nullptr;
}

uint32_t flash_ctrl_read(void *, uint32_t offset)
{
	FlashCtrlLock lock;
	uint32_t reg;
	Bank *b = bank_of(offset, &reg);

	if (b == nullptr) {
		flash_ctrl_fault("read", offset);
	}

	return reg == kCr ? b->cr : 0; // the key register reads as 0
}

void flash_ctrl_write(void *, uint32_t offset, uint32_t value)
{
	FlashCtrlLock lock;
	uint32_t reg;
	Bank *b = bank_of(offset, &reg);

	if (b == nullptr) {
		flash_ctrl_fault("write", offset);
	}

	if (reg == kCr) {
		// While locked, the register cannot be changed; LOCK itself can always be set.
		if (b->cr & VYR_FLASH_CR_LOCK) {
			b->cr |= value & VYR_FLASH_CR_LOCK;

		} else {
			b->cr = value;
		}

		b->key1_seen = false;
		return;
	}

	if (b->key_error || !(b->cr & VYR_FLASH_CR_LOCK)) {
		// A key written to an unlocked bank is a wrong sequence too.
		b->key_error = true;
		b->cr |= VYR_FLASH_CR_LOCK;
		return;
	}

	if (!b->key1_seen && value == VYR_FLASH_KEY1) {
		b->key1_seen = true;

	} else if (b->key1_seen && value == VYR_FLASH_KEY2) {
		b->key1_seen = false;
		b->cr &= ~VYR_FLASH_CR_LOCK;

	} else {
		// KEY2 first, KEY1 twice or an unknown value ends here. The error then blocks even a
		// correct pair until vyr_flash_ctrl_reset.
		b->key1_seen = false;
		b->key_error = true;
	}
}

const vyr_mmio_region g_flash_ctrl_regs{"FLASH", kBase, 2 * kBankStride, flash_ctrl_read, flash_ctrl_write, nullptr};

struct FlashCtrlMapAtStart {
	FlashCtrlMapAtStart()
	{
		if (vyr_mmio_map(&g_flash_ctrl_regs) != 0) {
			fprintf(stderr, "flash controller model: its addresses are taken\n");
			abort();
		}
	}
} g_flash_ctrl_map_at_start;

} // namespace

bool vyr_flash_ctrl_locked(unsigned bank)
{
	FlashCtrlLock lock;
	// Callers number the banks from 1, g_banks from 0. A number outside 1 to 2 reports locked.
	return bank < 1 || bank > 2 || (g_banks[bank - 1].cr & VYR_FLASH_CR_LOCK) != 0;
}

void vyr_flash_ctrl_reset(void)
{
	FlashCtrlLock lock;
	g_banks[0] = Bank{};
	g_banks[1] = Bank{};
}
