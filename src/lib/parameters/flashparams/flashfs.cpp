/*
 * The append-only flash file system of the parameter document (see flashfs.h).
 */
#define MODULE_NAME "flashparams"

#include "flashfs.h"

#include "../param_store.h"

#include <vyr/crc32.h>
#include <vyr/progmem.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

const flash_file_token_t parameters_token = {.n = {'p', 'a', 'r', 'm'}};

namespace
{

constexpr uint32_t kMagic = 0xAA553CC3u;
constexpr uint16_t kFlagBase = 0xA5A0u;
constexpr uint16_t kFlagMask = 0xFFE0u; // upper 11 bits
constexpr uint16_t kFlagNotErased = 0xFFFFu;
constexpr size_t kWord = VYR_PROGMEM_WRITE_UNIT;
constexpr size_t kCrcStart = 68; // the CRC covers size, token, data and fill

struct __attribute__((packed)) flash_entry_header_t {
	uint32_t magic;
	uint16_t flag;
	uint8_t unused_buffer[26];
	uint16_t flag_erased;
	uint8_t unused_buffer2[30];
	uint32_t crc;
	uint16_t size;
	flash_file_token_t file_token;
};

static_assert(sizeof(flash_entry_header_t) == FLASHFS_HEADER_SIZE, "header layout");
static_assert(offsetof(flash_entry_header_t, flag_erased) == 32, "erase mark in the second flash word");
static_assert(offsetof(flash_entry_header_t, crc) == 64, "CRC after the two marker words");
static_assert(offsetof(flash_entry_header_t, size) == kCrcStart, "CRC range starts at size");

struct State {
	const sector_descriptor_t *sectors{nullptr};
	uint8_t *static_buffer{nullptr};
	size_t static_size{0};
	uint8_t *allocated{nullptr};
	size_t allocated_size{0};
};

State state;

size_t entry_length(size_t data_size)
{
	return (data_size + FLASHFS_HEADER_SIZE + kWord - 1) / kWord * kWord;
}

const flash_entry_header_t *header_at(const sector_descriptor_t &sector, size_t offset)
{
	return reinterpret_cast<const flash_entry_header_t *>(sector.address + offset);
}

// An entry whose header checks out, current or superseded. The CRC is checked for entries that
// are not marked superseded: only a complete, checked entry is ever marked, so a superseded one
// is passed over by its length without reading all of it again.
bool intact(const sector_descriptor_t &sector, size_t offset)
{
	if (sector.size - offset < FLASHFS_HEADER_SIZE) {
		return false;
	}

	const flash_entry_header_t *h = header_at(sector, offset);

	if (h->magic != kMagic || (h->flag & kFlagMask) != kFlagBase) {
		return false;
	}

	const size_t size = h->size;
	const size_t fill = h->flag & ~kFlagMask;

	if (size < FLASHFS_HEADER_SIZE + fill || size % kWord != 0 || size > sector.size - offset) {
		return false;
	}

	if (h->flag_erased == 0) {
		return true;
	}

	const uint8_t *from = reinterpret_cast<const uint8_t *>(h) + kCrcStart;
	return crc32part(from, size - kCrcStart, 0) == h->crc;
}

bool current(const sector_descriptor_t &sector, size_t offset, flash_file_token_t token)
{
	const flash_entry_header_t *h = header_at(sector, offset);
	return h->flag_erased == kFlagNotErased && h->file_token.t == token.t;
}

bool erased(const sector_descriptor_t &sector, size_t offset, size_t length)
{
	if (length > sector.size - offset) {
		return false;
	}

	const uint8_t *p = reinterpret_cast<const uint8_t *>(sector.address + offset);

	for (size_t i = 0; i < length; i++) {
		if (p[i] != VYR_PROGMEM_ERASE_STATE) {
			return false;
		}
	}

	return true;
}

struct Location {
	int sector{-1}; // index in the list, -1: none
	size_t offset{0};

	bool found() const { return sector >= 0; }
	const sector_descriptor_t &descriptor() const { return state.sectors[sector]; }
	const flash_entry_header_t *header() const { return header_at(descriptor(), offset); }
};

// Whether a (a current entry) was written after b. In one sector entries are appended; a save
// that moves to another sector writes at that sector's start.
bool newer(const Location &a, const Location &b)
{
	if (!b.found()) {
		return true;
	}

	if (a.sector == b.sector) {
		return a.offset > b.offset;
	}

	if ((a.offset == 0) != (b.offset == 0)) {
		return a.offset == 0;
	}

	return a.sector > b.sector;
}

// Calls visit(location) for every intact entry, stepping over each by its length and over
// anything else a flash word at a time.
template<typename Visit>
void for_each_intact(Visit visit)
{
	for (int s = 0; state.sectors[s].address != 0; s++) {
		const sector_descriptor_t &sector = state.sectors[s];
		size_t offset = 0;

		while (offset + kWord <= sector.size) {
			if (intact(sector, offset)) {
				visit(Location{s, offset});
				offset += header_at(sector, offset)->size;

			} else {
				offset += kWord;
			}
		}
	}
}

Location find_current(flash_file_token_t token)
{
	Location newest;

	for_each_intact([&](const Location &at) {
		if (current(at.descriptor(), at.offset, token) && newer(at, newest)) {
			newest = at;
		}
	});

	return newest;
}

// Programs the flash word 32..63 of the entry to zero.
int mark_erased(const Location &at)
{
	static const uint8_t zeros[kWord] = {};
	const ssize_t ret = up_progmem_write(at.descriptor().address + at.offset + kWord, zeros, kWord);
	return ret < 0 ? static_cast<int>(ret) : 0;
}

int erase_sector(const sector_descriptor_t &sector)
{
	const ssize_t ret = up_progmem_eraseblock(sector.page);
	return ret < 0 ? static_cast<int>(ret) : 0;
}

// The first flash word at or after `from` in the sector where length erased bytes start, not
// inside an intact entry. -1 when none.
ssize_t free_place(const sector_descriptor_t &sector, size_t from, size_t length)
{
	size_t offset = (from + kWord - 1) / kWord * kWord;

	while (offset + length <= sector.size) {
		if (intact(sector, offset)) {
			offset += header_at(sector, offset)->size;

		} else if (erased(sector, offset, length)) {
			return static_cast<ssize_t>(offset);

		} else {
			offset += kWord;
		}
	}

	return -1;
}

} // namespace

int parameter_flashfs_init(const sector_descriptor_t *sectors, uint8_t *buffer, uint16_t size)
{
	parameter_flashfs_free();
	state.sectors = sectors;
	state.static_buffer = buffer;
	state.static_size = buffer != nullptr ? size : 0;

	if (sectors == nullptr || sectors[0].address == 0) {
		state.sectors = nullptr;
		return -ENXIO;
	}

	const Location newest = find_current(parameters_token);

	if (!newest.found()) {
		for (int s = 0; sectors[s].address != 0; s++) {
			const int ret = erase_sector(sectors[s]);

			if (ret < 0) {
				return ret;
			}
		}

		return 0;
	}

	// A save that was cut off after writing its entry but before superseding the previous one
	// left both current: finish it.
	int result = 0;

	for_each_intact([&](const Location &at) {
		if ((at.sector != newest.sector || at.offset != newest.offset) && current(at.descriptor(), at.offset, parameters_token)) {
			const int ret = mark_erased(at);

			if (ret < 0) {
				result = ret;
			}
		}
	});

	return result;
}

int parameter_flashfs_read(flash_file_token_t token, const uint8_t **buffer, size_t *buf_size)
{
	if (state.sectors == nullptr) {
		return -ENXIO;
	}

	const Location at = find_current(token);

	if (!at.found()) {
		return -ENOENT;
	}

	const flash_entry_header_t *h = at.header();
	*buffer = reinterpret_cast<const uint8_t *>(h) + FLASHFS_HEADER_SIZE;
	*buf_size = h->size - FLASHFS_HEADER_SIZE - (h->flag & ~kFlagMask);
	return 0;
}

int parameter_flashfs_alloc(flash_file_token_t token, uint8_t **buffer, size_t *buf_size)
{
	if (state.sectors == nullptr) {
		return -ENXIO;
	}

	// Room for the header in front and the rounding to a flash word behind.
	const size_t needed = *buf_size + FLASHFS_HEADER_SIZE + kWord - 1;
	uint8_t *work;
	size_t work_size;

	if (state.static_buffer != nullptr) {
		if (needed > state.static_size) {
			return -ENOMEM;
		}

		work = state.static_buffer;
		work_size = state.static_size;

	} else {
		parameter_flashfs_free();
		work = static_cast<uint8_t *>(malloc(needed));

		if (work == nullptr) {
			return -ENOMEM;
		}

		state.allocated = work;
		state.allocated_size = needed;
		work_size = needed;
	}

	memset(work, VYR_PROGMEM_ERASE_STATE, work_size);
	*buffer = work + FLASHFS_HEADER_SIZE;
	*buf_size = work_size - FLASHFS_HEADER_SIZE - (kWord - 1);
	return 0;
}

void parameter_flashfs_free(void)
{
	free(state.allocated);
	state.allocated = nullptr;
	state.allocated_size = 0;
}

int parameter_flashfs_write(flash_file_token_t token, uint8_t *buffer, size_t buf_size)
{
	if (state.sectors == nullptr) {
		return -ENXIO;
	}

	uint8_t *work = state.static_buffer != nullptr ? state.static_buffer : state.allocated;
	const size_t work_size = state.static_buffer != nullptr ? state.static_size : state.allocated_size;
	const size_t length = entry_length(buf_size);

	if (work == nullptr || buffer != work + FLASHFS_HEADER_SIZE || length > work_size) {
		return -EINVAL;
	}

	// The entry length must fit its 16-bit field.
	if (length > UINT16_MAX) {
		return -ENOSPC;
	}

	// Where the entry goes: behind the current one, else at the start of the next sector (the
	// same one when there is only one), else, without a current entry, the first free place.
	const Location old = find_current(token);
	Location target;
	bool erase_first = false;

	if (old.found()) {
		const ssize_t place = free_place(old.descriptor(), old.offset + old.header()->size, length);

		if (place >= 0) {
			target = Location{old.sector, static_cast<size_t>(place)};

		} else {
			const int next = state.sectors[old.sector + 1].address != 0 ? old.sector + 1 : 0;

			if (state.sectors[next].size < length) {
				return -ENOSPC;
			}

			target = Location{next, 0};
			// Starting the old entry's own sector over always erases it: an entry written at its
			// start without the erase could not be told apart from an older one after a cut.
			erase_first = next == old.sector || !erased(target.descriptor(), 0, length);
		}

	} else {
		for (int s = 0; state.sectors[s].address != 0 && !target.found(); s++) {
			const ssize_t place = free_place(state.sectors[s], 0, length);

			if (place >= 0) {
				target = Location{s, static_cast<size_t>(place)};
			}
		}

		if (!target.found()) {
			return -ENOSPC;
		}
	}

	// The header in front of the data, the fill behind it, the CRC over both.
	flash_entry_header_t header;
	memset(&header, VYR_PROGMEM_ERASE_STATE, sizeof(header));
	header.magic = kMagic;
	header.flag = static_cast<uint16_t>(kFlagBase + (length - FLASHFS_HEADER_SIZE - buf_size));
	header.size = static_cast<uint16_t>(length);
	header.file_token = token;
	memcpy(work, &header, sizeof(header));
	memset(work + FLASHFS_HEADER_SIZE + buf_size, VYR_PROGMEM_ERASE_STATE, length - FLASHFS_HEADER_SIZE - buf_size);
	header.crc = crc32part(work + kCrcStart, length - kCrcStart, 0);
	memcpy(work + offsetof(flash_entry_header_t, crc), &header.crc, sizeof(header.crc));

	if (erase_first) {
		// Only possible over the old entry's own sector when the list has one sector: the old
		// entry goes with the erase.
		const int ret = erase_sector(target.descriptor());

		if (ret < 0) {
			return ret;
		}
	}

	// The first word (magic, flag), then everything from the CRC on; the word holding
	// flag_erased stays erased so that the entry can be superseded later.
	const size_t address = target.descriptor().address + target.offset;
	ssize_t ret = up_progmem_write(address, work, kWord);

	if (ret >= 0) {
		ret = up_progmem_write(address + 2 * kWord, work + 2 * kWord, length - 2 * kWord);
	}

	if (ret < 0) {
		return static_cast<int>(ret);
	}

	// Only now that the new entry is complete is the old one superseded.
	if (old.found() && !(erase_first && target.sector == old.sector)) {
		const int mark = mark_erased(old);

		if (mark < 0) {
			return mark;
		}
	}

	return static_cast<int>(buf_size);
}
