/*
 * Little-endian field access on payload bytes, one byte at a time, so it works at any offset and on
 * any host; the compiler merges the bytes into single loads and stores where the target allows.
 * Used by the generated pack and unpack code.
 */
#pragma once

#include <stdint.h>
#include <string.h>

static inline void mavlink_put_u8(uint8_t *p, uint8_t v)
{
	p[0] = v;
}

static inline void mavlink_put_u16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}

static inline void mavlink_put_u32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
	p[2] = static_cast<uint8_t>(v >> 16);
	p[3] = static_cast<uint8_t>(v >> 24);
}

static inline void mavlink_put_u64(uint8_t *p, uint64_t v)
{
	mavlink_put_u32(p, static_cast<uint32_t>(v));
	mavlink_put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

static inline void mavlink_put_float(uint8_t *p, float v)
{
	uint32_t bits;
	memcpy(&bits, &v, sizeof(bits));
	mavlink_put_u32(p, bits);
}

static inline void mavlink_put_double(uint8_t *p, double v)
{
	uint64_t bits;
	memcpy(&bits, &v, sizeof(bits));
	mavlink_put_u64(p, bits);
}

static inline uint8_t mavlink_get_u8(const uint8_t *p)
{
	return p[0];
}

static inline uint16_t mavlink_get_u16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

static inline uint32_t mavlink_get_u32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
	       | (static_cast<uint32_t>(p[3]) << 24);
}

static inline uint64_t mavlink_get_u64(const uint8_t *p)
{
	return static_cast<uint64_t>(mavlink_get_u32(p)) | (static_cast<uint64_t>(mavlink_get_u32(p + 4)) << 32);
}

static inline float mavlink_get_float(const uint8_t *p)
{
	const uint32_t bits = mavlink_get_u32(p);
	float v;
	memcpy(&v, &bits, sizeof(v));
	return v;
}

static inline double mavlink_get_double(const uint8_t *p)
{
	const uint64_t bits = mavlink_get_u64(p);
	double v;
	memcpy(&v, &bits, sizeof(v));
	return v;
}
