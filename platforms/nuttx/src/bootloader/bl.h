/*
 * The boot loader's upload protocol and the start of the application.
 *
 * The loader waits for an upload host on the USB port or the UART. A host sends a command byte,
 * its arguments and the end-of-command byte 0x20; every reply ends with INSYNC 0x12 and a status:
 * OK 0x10, FAILED 0x11 (the operation failed, the connection keeps its state) or INVALID 0x13 (a
 * wrong, incomplete or out-of-order command: the state is cleared). Data precede INSYNC, values
 * least significant byte first. Bytes that are not commands get no reply.
 *
 * Upload: sync, device information, erase, program (blocks of at most 255 bytes, a multiple of
 * 4), CRC, reboot. The image's first word is held back until the reboot command, so an upload
 * cut short leaves an image that is never started.
 */
#pragma once

#include <stdint.h>

namespace bl
{

struct boardinfo {
	uint32_t board_type;
	uint32_t board_rev;
	uint32_t fw_size;
	uint32_t systick_mhz;
};

extern boardinfo board_info;

constexpr uint32_t bl_proto_rev = 5;

/* Protocol bytes. */
enum : uint8_t {
	PROTO_INSYNC = 0x12,
	PROTO_EOC = 0x20,
	PROTO_OK = 0x10,
	PROTO_FAILED = 0x11,
	PROTO_INVALID = 0x13,

	PROTO_GET_SYNC = 0x21,
	PROTO_GET_DEVICE = 0x22,
	PROTO_CHIP_ERASE = 0x23,
	PROTO_PROG_MULTI = 0x27,
	PROTO_GET_CRC = 0x29,
	PROTO_GET_OTP = 0x2A,
	PROTO_GET_SN = 0x2B,
	PROTO_GET_CHIP = 0x2C,
	PROTO_SET_DELAY = 0x2D,
	PROTO_GET_CHIP_DES = 0x2E,
	PROTO_GET_VERSION = 0x2F,
	PROTO_BOOT = 0x30,
	PROTO_DEBUG = 0x31,
	PROTO_CHIP_FULL_ERASE = 0x40,
};

/* Device information items (argument of PROTO_GET_DEVICE). */
enum : uint8_t {
	PROTO_DEVICE_BL_REV = 1,
	PROTO_DEVICE_BOARD_ID = 2,
	PROTO_DEVICE_BOARD_REV = 3,
	PROTO_DEVICE_FW_SIZE = 4,
	PROTO_DEVICE_VEC_AREA = 5,
};

/* Bits of the connection state: the commands that succeeded. */
enum : uint32_t {
	STATE_PROTO_GET_SYNC = 0x01,
	STATE_PROTO_GET_DEVICE = 0x02,
	STATE_PROTO_CHIP_ERASE = 0x04,
	STATE_PROTO_PROG_MULTI = 0x08,
	STATE_PROTO_GET_CRC = 0x10,
	STATE_PROTO_GET_SN = 0x40,
	STATE_PROTO_GET_CHIP = 0x80,
	STATE_PROTO_GET_CHIP_DES = 0x100,
	STATE_PROTO_GET_VERSION = 0x200,
	STATE_ALLOWS_ERASE = STATE_PROTO_GET_SYNC | STATE_PROTO_GET_DEVICE,
	STATE_ALLOWS_REBOOT = STATE_PROTO_GET_SYNC | STATE_PROTO_GET_DEVICE | STATE_PROTO_PROG_MULTI | STATE_PROTO_GET_CRC,
};

/* The boot-delay signature the application stores at BOOT_DELAY_ADDRESS of its image: word 1 is
 * BOOT_DELAY_SIGNATURE1 plus the delay in seconds in its low byte (0xFF: no delay set). */
constexpr uint32_t BOOT_DELAY_SIGNATURE1 = 0x92c2ec00u;
constexpr uint32_t BOOT_DELAY_SIGNATURE2 = 0xc5057d5du;
constexpr uint32_t BOOT_DELAY_NONE = 0xffu;
constexpr uint32_t BOOT_DELAY_MAX = 30;

/* The version text the loader reports. */
constexpr char BL_VERSION[] = "VyrBLv1.16.2g";

/*
 * Runs the protocol until the time-out (ms; 0: without limit) runs out or a reboot command ends
 * the connection. Once a host has synced and read the device information, the time-out no
 * longer applies. Starts the tick; the ports must be open (cinit).
 */
void bootloader(unsigned timeout);

/*
 * Starts the application when its first word (initial stack pointer) is programmed and its
 * second (reset vector) lies inside the application area: flash locked, tick stopped, ports
 * closed, clock tree and board back to their reset state, VTOR on the application, then the
 * jump. Returns when the image is not valid.
 */
void jump_to_app();

} // namespace bl
