/*
 * Identification registers of the processor: the 96-bit unique device id (three 32-bit words
 * at 0x1FF1E800, 0x1FF1E804, 0x1FF1E808) and the debug id code (0x5C001000: device id in bits
 * 0-11, revision id in bits 16-31). Calls are thread-safe; reads are cheap and never block.
 */
#pragma once

#include <stdint.h>

#define VYR_CHIP_UID_WORDS 3

/* The unique id words in address order (0x1FF1E800 first). */
void vyr_chip_uid_read(uint32_t words[VYR_CHIP_UID_WORDS]);

/* The debug id code register. */
uint32_t vyr_chip_idcode_read(void);

/* The backend's own: on the host where the model's identity comes from. */
#include <vyr_backend/chip_id.h>
