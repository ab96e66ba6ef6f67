/*
 * The host's model of the identification registers (the reads: vyr/chip_id.h).
 *
 * The model answers with the id code of this board's processor (device 0x450, revision 0x2003)
 * and a unique id that belongs to the root folder: VYR_CHIP_UID_PATH holds the three words
 * (little-endian); vyr_chip_id_attach() creates it with random words when it is missing, so each
 * root folder is one board with its own identity across restarts. Before an attach the unique id
 * reads as zeros.
 *
 * Tests may replace the id code to see other processors and revisions.
 */
#pragma once

#include <stdint.h>

#define VYR_CHIP_UID_PATH "/board/chip_uid.bin"
/* Id code of the modelled processor: revision 0x2003, device 0x450. */
#define VYR_CHIP_IDCODE_DEFAULT 0x20036450u

/* Reads (or creates) the unique id of the current root folder. 0, -ENOENT (no root folder),
 * -EINVAL (a file of another size) or the host's error; on error the id stays as it was. */
int vyr_chip_id_attach(void);

/* Test hooks: replace the id code or the unique id (not written to the root folder). */
void vyr_chip_idcode_set(uint32_t idcode);
void vyr_chip_uid_set(const uint32_t words[VYR_CHIP_UID_WORDS]);
