/*
 * The boot loader's upload protocol (bl.h).
 */
#include "bl.h"
#include "bl_platform.h"

#include <bootloader_board.h>
#include <vyr/crc32.h>

#include <string.h>

namespace bl
{

boardinfo board_info = {BOARD_TYPE, BOARD_REV, 0, BOARD_SYSTICK_MHZ};

namespace
{

// Waits in ms.
constexpr unsigned kEocWait = 2;
constexpr unsigned kDeviceArgWait = 1000;
constexpr unsigned kCountWait = 50;
constexpr unsigned kDataWait = 1000;
constexpr unsigned kProgramEocWait = 200;
constexpr unsigned kAddressByteWait = 100;
constexpr unsigned kDelayArgWait = 100;
constexpr unsigned kBootEocWait = 1000;
constexpr unsigned kBootPause = 100;

constexpr size_t kProgramBuffer = 256;
constexpr uint32_t kErased = 0xFFFFFFFFu;
// Offset of the four words device information item 5 reports.
constexpr uint32_t kVectorArea = 0x1C;
constexpr int kChipDescMax = 19;

void send_word(uint32_t w)
{
	const uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
	cout(b, sizeof(b));
}

void send_status(uint8_t status)
{
	const uint8_t b[2] = {PROTO_INSYNC, status};
	cout(b, sizeof(b));
}

uint32_t word_at(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_word(uint8_t *p, uint32_t w)
{
	p[0] = uint8_t(w);
	p[1] = uint8_t(w >> 8);
	p[2] = uint8_t(w >> 16);
	p[3] = uint8_t(w >> 24);
}

// What a byte from the host came to: a command that succeeded, failed or was refused, or a byte
// that is no command.
enum class Outcome { ok, fail, bad, ignored };

struct Connection {
	uint32_t state{0};
	uint32_t address{0};
	uint32_t first_word{kErased};
	unsigned timeout{0};
	bool done{false}; // a reboot command ended it
};

Outcome erase(Connection &c, bool full)
{
	if (!wait_for_eoc(kEocWait) || (c.state & STATE_ALLOWS_ERASE) != STATE_ALLOWS_ERASE) {
		return Outcome::bad;
	}

	led_set(LED_ON);
	arch_flash_unlock();

	for (unsigned sector = BOARD_FLASH_FIRST_APP_SECTOR; flash_func_sector_size(sector) != 0; sector++) {
		flash_func_erase_sector(sector, full);
	}

	led_set(LED_OFF);

	for (c.address = 0; c.address < board_info.fw_size; c.address += 4) {
		if (flash_func_read_word(c.address) != kErased) {
			return Outcome::fail;
		}
	}

	c.address = 0;
	led_set(LED_BLINK);
	return Outcome::ok;
}

Outcome program(Connection &c)
{
	uint8_t buffer[kProgramBuffer];
	const int count = cin_wait(kCountWait);

	if (count < 0) {
		return Outcome::bad;
	}

	// The whole command is taken in before it is judged, so none of its data bytes is read as a
	// command of its own.
	for (int i = 0; i < count; i++) {
		const int b = cin_wait(kDataWait);

		if (b < 0) {
			return Outcome::bad;
		}

		buffer[i] = static_cast<uint8_t>(b);
	}

	if (!wait_for_eoc(kProgramEocWait)) {
		return Outcome::bad;
	}

	const uint32_t n = static_cast<uint32_t>(count);

	if (n % 4 != 0 || n > kProgramBuffer || c.address > board_info.fw_size || n > board_info.fw_size - c.address) {
		return Outcome::bad;
	}

	// The first word is held back until the reboot command, so an interrupted upload leaves an
	// image that is never started.
	if (c.address == 0 && n >= 4) {
		c.first_word = word_at(buffer);
		put_word(buffer, kErased);
	}

	for (uint32_t i = 0; i < n; i += 4) {
		const uint32_t w = word_at(buffer + i);
		flash_func_write_word(c.address, w);

		if (flash_func_read_word(c.address) != w) {
			return Outcome::fail;
		}

		c.address += 4;
	}

	return Outcome::ok;
}

Outcome crc(Connection &c)
{
	if (!wait_for_eoc(kEocWait)) {
		return Outcome::bad;
	}

	uint32_t sum = 0;

	for (uint32_t p = 0; p < board_info.fw_size; p += 4) {
		uint32_t w = flash_func_read_word(p);

		if (p == 0 && c.first_word != kErased) {
			w = c.first_word;
		}

		uint8_t bytes[4];
		put_word(bytes, w);
		sum = crc32part(bytes, sizeof(bytes), sum);
	}

	send_word(sum);
	return Outcome::ok;
}

Outcome set_boot_delay()
{
	const int d = cin_wait(kDelayArgWait);

	if (d < 0 || !wait_for_eoc(kEocWait)) {
		return Outcome::bad;
	}

	const uint32_t sig1 = flash_func_read_word(BOOT_DELAY_ADDRESS);
	const uint32_t sig2 = flash_func_read_word(BOOT_DELAY_ADDRESS + 4);

	if (static_cast<uint32_t>(d) > BOOT_DELAY_MAX || sig2 != BOOT_DELAY_SIGNATURE2
	    || sig1 != (BOOT_DELAY_SIGNATURE1 | BOOT_DELAY_NONE)) {
		return Outcome::bad;
	}

	// Straight to flash and checked there: an answer from the cache alone could be lost with the
	// cache. A programmed unit cannot be programmed again, so this fails unless the signature's
	// line has not reached flash yet.
	const uint32_t word = BOOT_DELAY_SIGNATURE1 + static_cast<uint32_t>(d);

	if (flash_func_write_word_through(BOOT_DELAY_ADDRESS, word) != 0
	    || arch_flash_read_word(APP_LOAD_ADDRESS + BOOT_DELAY_ADDRESS) != word) {
		return Outcome::fail;
	}

	return Outcome::ok;
}

Outcome reboot(Connection &c)
{
	if (!wait_for_eoc(kBootEocWait)) {
		return Outcome::bad;
	}

	if (c.first_word != kErased) {
		if ((c.state & STATE_ALLOWS_REBOOT) != STATE_ALLOWS_REBOOT) {
			return Outcome::bad;
		}

		// The first word must stand in flash, not only in the cache, or the image never starts.
		if (flash_func_write_word(0, c.first_word) != 0 || arch_flash_read_word(APP_LOAD_ADDRESS) != c.first_word) {
			return Outcome::fail;
		}
	}

	c.done = true;
	return Outcome::ok;
}

Outcome device_info()
{
	const int arg = cin_wait(kDeviceArgWait);

	if (arg < 0 || !wait_for_eoc(kEocWait)) {
		return Outcome::bad;
	}

	switch (arg) {
	case PROTO_DEVICE_BL_REV: send_word(bl_proto_rev); break;

	case PROTO_DEVICE_BOARD_ID: send_word(board_info.board_type); break;

	case PROTO_DEVICE_BOARD_REV: send_word(board_info.board_rev); break;

	case PROTO_DEVICE_FW_SIZE: send_word(board_info.fw_size); break;

	case PROTO_DEVICE_VEC_AREA:
		for (uint32_t p = kVectorArea; p < kVectorArea + 16; p += 4) {
			send_word(flash_func_read_word(p));
		}

		break;

	default:
		return Outcome::bad;
	}

	return Outcome::ok;
}

Outcome word_command(uint32_t (*read)(uint32_t), bool serial_number)
{
	uint32_t index = 0;

	if (cin_word(&index, kAddressByteWait) != 0 || !wait_for_eoc(kEocWait)) {
		return Outcome::bad;
	}

	if (serial_number && index != 0 && index != 4 && index != 8) {
		return Outcome::bad;
	}

	send_word(read(index));
	return Outcome::ok;
}

Outcome plain_command(uint8_t command)
{
	if (!wait_for_eoc(kEocWait)) {
		return Outcome::bad;
	}

	switch (command) {
	case PROTO_GET_CHIP:
		send_word(get_mcu_id());
		break;

	case PROTO_GET_CHIP_DES: {
			char desc[kChipDescMax];
			const int len = get_mcu_desc(sizeof(desc), desc);
			send_word(static_cast<uint32_t>(len));
			cout(reinterpret_cast<const uint8_t *>(desc), static_cast<size_t>(len));
			break;
		}

	case PROTO_GET_VERSION:
		send_word(sizeof(BL_VERSION) - 1);
		cout(reinterpret_cast<const uint8_t *>(BL_VERSION), sizeof(BL_VERSION) - 1);
		break;

	default: // sync
		break;
	}

	return Outcome::ok;
}

// The command's outcome and, on success, its state bit (0: none).
Outcome run(uint8_t command, Connection &c, uint32_t *bit)
{
	*bit = 0;

	switch (command) {
	case PROTO_GET_SYNC: *bit = STATE_PROTO_GET_SYNC; return plain_command(command);

	case PROTO_GET_DEVICE: *bit = STATE_PROTO_GET_DEVICE; return device_info();

	case PROTO_CHIP_ERASE: *bit = STATE_PROTO_CHIP_ERASE; return erase(c, false);

	case PROTO_CHIP_FULL_ERASE: *bit = STATE_PROTO_CHIP_ERASE; return erase(c, true);

	case PROTO_PROG_MULTI: *bit = STATE_PROTO_PROG_MULTI; return program(c);

	case PROTO_GET_CRC: *bit = STATE_PROTO_GET_CRC; return crc(c);

	case PROTO_GET_OTP: return word_command(flash_func_read_otp, false);

	case PROTO_GET_SN: *bit = STATE_PROTO_GET_SN; return word_command(flash_func_read_sn, true);

	case PROTO_GET_CHIP: *bit = STATE_PROTO_GET_CHIP; return plain_command(command);

	case PROTO_SET_DELAY: return set_boot_delay();

	case PROTO_GET_CHIP_DES: *bit = STATE_PROTO_GET_CHIP_DES; return plain_command(command);

	case PROTO_GET_VERSION: *bit = STATE_PROTO_GET_VERSION; return plain_command(command);

	case PROTO_BOOT: return reboot(c);

	case PROTO_DEBUG: return Outcome::ok; // no end of command: answered at once

	default: return Outcome::ignored;
	}
}

} // namespace

void bootloader(unsigned timeout)
{
	Connection c;
	c.timeout = timeout;
	c.address = board_info.fw_size; // nothing may be programmed before an erase
	bl_type = NONE;

	arch_systic_init();
	timer_set(TIMER_BL_WAIT, timeout);
	led_set(LED_BLINK);

	for (;;) {
		led_off(LED_ACTIVITY);
		int command;

		do {
			if (c.timeout != 0 && timer_get(TIMER_BL_WAIT) == 0) {
				return;
			}

			command = cin_wait(1);
		} while (command < 0);

		led_on(LED_ACTIVITY);
		uint32_t bit;

		switch (run(static_cast<uint8_t>(command), c, &bit)) {
		case Outcome::ok:
			c.state |= bit;

			// A host that has synced and read the device information keeps the connection.
			if ((c.state & STATE_ALLOWS_ERASE) == STATE_ALLOWS_ERASE) {
				c.timeout = 0;
			}

			if (bl_type == NONE) {
				bl_type = last_input;
			}

			send_status(PROTO_OK);
			break;

		case Outcome::fail:
			send_status(PROTO_FAILED);
			break;

		case Outcome::bad:
			send_status(PROTO_INVALID);
			c.state = 0;
			break;

		case Outcome::ignored:
			break;
		}

		if (c.done) {
			delay(kBootPause);
			return;
		}
	}
}

void jump_to_app()
{
	const uint32_t stack = arch_flash_read_word(APP_LOAD_ADDRESS);
	const uint32_t reset_vector = arch_flash_read_word(APP_LOAD_ADDRESS + 4);

	if (stack == kErased || reset_vector < APP_LOAD_ADDRESS || reset_vector >= APP_LOAD_ADDRESS + board_info.fw_size) {
		return;
	}

	arch_flash_lock();
	arch_systic_deinit();
	cfini();
	clock_deinit();
	board_deinit();
	arch_setvtor(APP_LOAD_ADDRESS);
	arch_do_jump(APP_LOAD_ADDRESS);
}

} // namespace bl
