/*
 * The boot loader's access to the application's flash area: the sector map, erasing, and word
 * writes collected per 32-byte line (the chip programs flash in 32-byte units, each only once
 * after an erase) in a two-line cache.
 */
#include "bl.h"
#include "bl_platform.h"

#include <bootloader_board.h>
#include <vyr/chip_id.h>
#include <vyr/flash_ctrl.h>
#include <vyr/mmio.h>
#include <vyr/progmem.h>

#include <errno.h>
#include <string.h>

namespace bl
{

// Until the first erase no line is in use: every read comes from flash. (Line 0 takes the
// application's first address at the erase, when flash and line agree: both erased.)
flash_cache_line_t flash_cache[2] = {
	{0xFFFFFFFFu, 0xFFFFFFFFu, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}},
	{0xFFFFFFFFu, 0xFFFFFFFFu, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}},
};

namespace
{

constexpr uint32_t kLineBytes = 32;
constexpr uint32_t kLineMask = ~(kLineBytes - 1);
constexpr uint32_t kFree = 0xFFFFFFFFu;

// Where the processor address lies in the memory the operating system reads flash through (the
// same address on the chip).
const uint8_t *flash_pointer(uint32_t address)
{
	const size_t base = up_progmem_getaddress(0);

	if (base == SIZE_MAX || address < BOARD_FLASH_BASE || address - BOARD_FLASH_BASE >= VYR_PROGMEM_SIZE) {
		return nullptr;
	}

	return reinterpret_cast<const uint8_t *>(base) + (address - BOARD_FLASH_BASE);
}

uint32_t flash_word(uint32_t address)
{
	const uint8_t *p = flash_pointer(address);
	uint32_t w = 0xFFFFFFFFu;

	if (p != nullptr) {
		memcpy(&w, p, sizeof(w));
	}

	return w;
}

void line_reset(flash_cache_line_t &line)
{
	memset(&line, 0xFF, sizeof(line));
}

flash_cache_line_t *line_of(uint32_t address)
{
	const uint32_t start = address & kLineMask;

	for (flash_cache_line_t &line : flash_cache) {
		if (line.start_address == start) {
			return &line;
		}
	}

	return nullptr;
}

unsigned index_of(uint32_t address)
{
	return (address >> 2) & 7u;
}

int program_line(const flash_cache_line_t &line)
{
	return arch_flash_write(line.start_address, line.words, sizeof(line.words));
}

} // namespace

void fc_reset()
{
	line_reset(flash_cache[0]);
	line_reset(flash_cache[1]);
	flash_cache[0].start_address = APP_LOAD_ADDRESS;
}

int fc_write(uint32_t address, uint32_t word)
{
	flash_cache_line_t *line = line_of(address);
	const unsigned index = index_of(address);

	if (line == nullptr) {
		if (index != 0) {
			return -1;
		}

		line = &flash_cache[1];
		line->start_address = address & kLineMask;
	}

	// The application's first word comes last, once its first line is complete: only then does
	// that line reach flash, after whatever line 1 still holds.
	const bool final_first_word = line == &flash_cache[0] && index == 0 && line->index == 7;

	line->words[index] = word;
	line->index = index;

	if (!final_first_word) {
		return 0;
	}

	if (flash_cache[1].start_address != kFree) {
		const int ret = program_line(flash_cache[1]);
		line_reset(flash_cache[1]);

		if (ret != 0) {
			return -1;
		}
	}

	const int ret = program_line(flash_cache[0]);
	line_reset(flash_cache[0]);
	return ret == 0 ? 0 : -1;
}

uint32_t fc_read(uint32_t address)
{
	flash_cache_line_t *line = line_of(address);

	if (line == nullptr) {
		return flash_word(address);
	}

	const unsigned index = index_of(address);
	uint32_t word = line->words[index];

	// Line 0 reaches flash only with the first word (fc_write).
	if (line == &flash_cache[1] && index == 7) {
		if (program_line(*line) != 0) {
			word = ~word;
		}

		line_reset(*line);
	}

	return word;
}

uint32_t flash_func_sector_size(unsigned sector)
{
	return sector < BOARD_FLASH_SECTORS ? BOARD_FLASH_SECTOR_SIZE : 0;
}

void flash_func_erase_sector(unsigned sector, bool force)
{
	// Sector 0 holds the boot loader itself.
	if (sector < BOARD_FLASH_FIRST_APP_SECTOR || flash_func_sector_size(sector) == 0) {
		return;
	}

	if (!force && up_progmem_ispageerased(sector) == 0) {
		return;
	}

	// The blank check that follows the erase finds a sector that failed.
	(void)up_progmem_eraseblock(sector);
}

int flash_func_write_word(uint32_t offset, uint32_t word)
{
	return fc_write(APP_LOAD_ADDRESS + offset, word);
}

uint32_t flash_func_read_word(uint32_t offset)
{
	if (offset & 3u) {
		return 0;
	}

	return fc_read(APP_LOAD_ADDRESS + offset);
}

int flash_func_write_word_through(uint32_t offset, uint32_t word)
{
	const uint32_t address = APP_LOAD_ADDRESS + offset;
	flash_cache_line_t *line = line_of(address);

	// The first line waits for the image's first word; writing it now would lock it for good.
	if (line == &flash_cache[0]) {
		return -1;
	}

	if (line != nullptr) {
		line->words[index_of(address)] = word;
		const int ret = program_line(*line);
		line_reset(*line);
		return ret == 0 ? 0 : -1;
	}

	flash_cache_line_t unit;
	unit.start_address = address & kLineMask;

	for (unsigned i = 0; i < 8; i++) {
		unit.words[i] = flash_word(unit.start_address + 4 * i);
	}

	unit.words[index_of(address)] = word;
	return program_line(unit) == 0 ? 0 : -1;
}

uint32_t arch_flash_read_word(uint32_t address)
{
	return flash_word(address);
}

uint32_t flash_func_read_sn(uint32_t offset)
{
	uint32_t words[VYR_CHIP_UID_WORDS];
	vyr_chip_uid_read(words);
	return offset / 4 < VYR_CHIP_UID_WORDS ? words[offset / 4] : 0;
}

uint32_t flash_func_read_otp(uint32_t offset)
{
	return 0;
}

void arch_flash_unlock()
{
	fc_reset();

	static constexpr uint32_t kBanks[][2] = {{VYR_FLASH_KEYR1, VYR_FLASH_CR1}, {VYR_FLASH_KEYR2, VYR_FLASH_CR2}};

	for (const auto &bank : kBanks) {
		if (vyr_getreg32(bank[1]) & VYR_FLASH_CR_LOCK) {
			vyr_putreg32(bank[0], VYR_FLASH_KEY1);
			vyr_putreg32(bank[0], VYR_FLASH_KEY2);
		}
	}
}

void arch_flash_lock()
{
	vyr_modifyreg32(VYR_FLASH_CR1, 0, VYR_FLASH_CR_LOCK);
	vyr_modifyreg32(VYR_FLASH_CR2, 0, VYR_FLASH_CR_LOCK);
}

int arch_flash_write(uint32_t address, const void *buffer, size_t length)
{
	const uint8_t *p = flash_pointer(address);

	if (p == nullptr) {
		return -EFAULT;
	}

	const ssize_t ret = up_progmem_write(reinterpret_cast<size_t>(p), buffer, length);
	return ret == static_cast<ssize_t>(length) ? 0 : static_cast<int>(ret < 0 ? ret : -EIO);
}

} // namespace bl
