/*
 * Runs the loader's protocol on one input inside the process, then traps if the replies or the
 * flash break a rule. Each run first blanks the application sectors and the line cache and resets
 * the protocol's globals, so nothing programmed by the last input carries over. The loader then
 * runs until it returns or the port jumps back here. The flash model is attached once per process,
 * so the two guarded sectors are written once and must still match after later runs.
 */
#include "bl_protocol_fuzz.h"
#include "bl_stand_ins.h"

#include "../bl.h"
#include "../bl_platform.h"

#include <bootloader_board.h>
#include <lib/fuzz/host_root.h>
#include <vyr/flash_model.h>
#include <vyr/progmem.h>

#include <string.h>

#include <initializer_list>

namespace bl_fuzz
{
namespace
{

constexpr size_t kSector = VYR_PROGMEM_BLOCK_SIZE;
constexpr unsigned kParameterSector = 15;

const uint8_t *flash()
{
	return reinterpret_cast<const uint8_t *>(up_progmem_getaddress(0));
}

// The loader's own sector and the parameter sector hold a pattern the loader must never touch.
const std::vector<uint8_t> &pattern(unsigned sector)
{
	static std::vector<uint8_t> patterns[2];
	// Slot 1 keeps the bytes of the first nonzero sector asked for, so only sector 0 and one other
	// can be used.
	std::vector<uint8_t> &p = patterns[sector == 0 ? 0 : 1];

	if (p.empty()) {
		p.resize(kSector);

		for (size_t i = 0; i < kSector; i++) {
			p[i] = static_cast<uint8_t>((sector * kSector + i) * 7 + 3);
		}
	}

	return p;
}

const std::vector<uint8_t> &erased()
{
	static const std::vector<uint8_t> e(kSector, VYR_PROGMEM_ERASE_STATE);
	return e;
}

void prepare_flash()
{
	static bool attached = false;

	if (!attached) {
		fuzz_support::reset_host_root();

		if (vyr_flash_model_attach() != 0) {
			__builtin_trap();
		}

		for (unsigned sector : {0u, kParameterSector}) {
			if (up_progmem_write(reinterpret_cast<size_t>(flash()) + sector * kSector, pattern(sector).data(), kSector)
			    != static_cast<ssize_t>(kSector)) {
				__builtin_trap();
			}
		}

		attached = true;
	}

	for (unsigned sector = BOARD_FLASH_FIRST_APP_SECTOR; sector < kParameterSector; sector++) {
		// Erases only what an earlier input left programmed; blank sectors cost one compare.
		if (memcmp(flash() + sector * kSector, erased().data(), kSector) != 0) {
			up_progmem_eraseblock(sector);
		}
	}

	memset(bl::flash_cache, 0xff, sizeof(bl::flash_cache));
}

void check_flash()
{
	const uint8_t *f = flash();

	for (unsigned sector : {0u, kParameterSector}) {
		if (memcmp(f + sector * kSector, pattern(sector).data(), kSector) != 0) {
			__builtin_trap(); // the loader changed a sector that is not the application's
		}
	}

	// Nothing programmed beyond the application's size.
	const size_t app = APP_LOAD_ADDRESS - BOARD_FLASH_BASE;

	// The first step checks from the application's end to the end of that sector; rounding at down
	// in the body then makes the increment land on the next sector's start.
	for (size_t at = app + kFirmwareSize; at < kParameterSector * kSector; at += kSector) {
		const size_t n = kSector - at % kSector;

		if (memcmp(f + at, erased().data(), n) != 0) {
			__builtin_trap();
		}

		at -= at % kSector;
	}
}

} // namespace

int run(const uint8_t *data, size_t size)
{
	prepare_flash();
	bl::board_info.fw_size = kFirmwareSize;
	bl::bl_type = bl::NONE;
	bl::last_input = bl::NONE;
	jmp_buf leave;
	port_begin(data, size, &leave);

	// Fills the jump buffer, so the port must not be read before this point; a jump out of cin()
	// arrives with 1 and goes on to the checks.
	if (setjmp(leave) == 0) {
		bl::bootloader(0);
	}

	// Every command's answer ends with INSYNC and a status; data come before them.
	const std::vector<uint8_t> &out = port_output();

	if (!out.empty() && (out.size() < 2 || out[out.size() - 2] != bl::PROTO_INSYNC
			     || (out.back() != bl::PROTO_OK && out.back() != bl::PROTO_FAILED && out.back() != bl::PROTO_INVALID))) {
		__builtin_trap();
	}

	check_flash();
	return 0;
}

} // namespace bl_fuzz
