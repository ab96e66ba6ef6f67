/*
 * Identification registers of the processor: the 96-bit unique device id and the debug id code
 * (device id in bits 0-11, revision id in bits 16-31). Cheap reads that never block.
 */
#pragma once

#include <stdint.h>

#define VYR_CHIP_UID_WORDS 3

/* The unique id words in address order. */
void vyr_chip_uid_read(uint32_t words[VYR_CHIP_UID_WORDS]);
/* The debug id code register. */
uint32_t vyr_chip_idcode_read(void);
