/*
 * Table-driven CRC-8, most significant bit first, starting from 0.
 *
 * Crc8Init(poly) fills the one 256-entry table of this program for a polynomial; Crc8Calc then
 * runs it over a buffer. The CRSF driver uses 0xD5 (CRC-8/DVB-S2). Not thread-safe while the
 * table is being built.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

void Crc8Init(uint8_t poly);

uint8_t Crc8Calc(const uint8_t *data, size_t size);
