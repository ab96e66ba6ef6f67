/*
 * Identification registers of the processor: the 96-bit unique device id (three 32-bit words
 * at 0x1FF1E800, 0x1FF1E804, 0x1FF1E808) and the debug id code (0x5C001000: device id in bits
 * 0-11, revision id in bits 16-31).
 *
 * The host model answers with the id code of this board's processor (device 0x450, revision
 * 0x2003) and a unique id that belongs to the root folder: VYR_CHIP_UID_PATH holds the three
 * words (little-endian); vyr_chip_id_attach() creates it with random words when it is missing,
 * so each root folder is one board with its own identity across restarts. Before an attach the
 * unique id reads as zeros.
 *
 * Tests may replace the id code to see other processors and revisions.
 * Calls are thread-safe; reads are cheap and never block.
 */
#pragma once

#include <stdint.h>

#define VYR_CHIP_UID_PATH "/board/chip_uid.bin"
#define VYR_CHIP_UID_WORDS 3
/* Id code of the modelled processor: revision 0x2003, device 0x450. */
#define VYR_CHIP_IDCODE_DEFAULT 0x20036450u

/* Reads (or creates) the unique id of the current root folder. 0, -ENOENT (no root folder),
 * -EINVAL (a file of another size) or the host's error; on error the id stays as it was. */
int vyr_chip_id_attach(void);

/* The unique id words in address order (0x1FF1E800 first). */
void vyr_chip_uid_read(uint32_t words[VYR_CHIP_UID_WORDS]);

/* The debug id code register. */
uint32_t vyr_chip_idcode_read(void);

/* Test hooks: replace the id code or the unique id (not written to the root folder). */
void vyr_chip_idcode_set(uint32_t idcode);
void vyr_chip_uid_set(const uint32_t words[VYR_CHIP_UID_WORDS]);
