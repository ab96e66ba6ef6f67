/*
 * CRC-32 of the operating system's library: the reflected CRC with polynomial 0xEDB88320,
 * computed with the standard 256-entry table, with neither an initial nor a final inversion.
 *
 * crc32part() continues a running value over more bytes, so a checksum can be folded over data
 * that arrives in pieces: crc32part(b, nb, crc32part(a, na, 0)) equals the checksum of a and b
 * together. crc32() is crc32part() from 0. Over the three bytes "abc" the result is 0xCA6598D0.
 *
 * The common "CRC-32" with both inversions is ~crc32part(data, len, ~0u).
 *
 * Pure functions: callable from any context, interrupt handlers included; one table lookup per
 * byte, no allocation. A null src is allowed only with len 0.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

uint32_t crc32part(const uint8_t *src, size_t len, uint32_t crc32val);
uint32_t crc32(const uint8_t *src, size_t len);
