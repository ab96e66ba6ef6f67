/*
 * The X.25 checksum of MAVLink frames (CRC-16, reflected polynomial 0x1021, initial value 0xFFFF,
 * no final XOR). A frame's checksum covers everything after the start byte up to the end of the
 * payload, and last the message's crc_extra byte, which ties it to the message definition.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

static constexpr uint16_t MAVLINK_CRC_INIT = 0xFFFF;

static inline uint16_t mavlink_crc_accumulate(uint8_t data, uint16_t crc)
{
	uint8_t tmp = data ^ static_cast<uint8_t>(crc & 0xFF);
	tmp ^= static_cast<uint8_t>(tmp << 4);
	return static_cast<uint16_t>((crc >> 8) ^ (static_cast<uint16_t>(tmp) << 8) ^ (static_cast<uint16_t>(tmp) << 3)
				     ^ (tmp >> 4));
}

namespace mavlink_crc_detail
{
struct Table {
	uint16_t entry[256];
};

// The checksum of each byte value alone from 0: the same polynomial, bit-reversed (0x8408).
constexpr Table make_table()
{
	Table t{};

	for (unsigned i = 0; i < 256; i++) {
		uint16_t c = static_cast<uint16_t>(i);

		for (int bit = 0; bit < 8; bit++) {
			c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
		}

		t.entry[i] = c;
	}

	return t;
}

inline constexpr Table table = make_table();
} // namespace mavlink_crc_detail

// The same as mavlink_crc_accumulate over each byte, a table lookup per byte (whole frames).
static inline uint16_t mavlink_crc_accumulate_buffer(const uint8_t *data, size_t length, uint16_t crc)
{
	const uint16_t *table = mavlink_crc_detail::table.entry;
	const uint8_t *end = data + length;

	// Four bytes a round: the loop costs less than the lookups.
	while (end - data >= 4) {
		crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ data[0]) & 0xFF]);
		crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ data[1]) & 0xFF]);
		crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ data[2]) & 0xFF]);
		crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ data[3]) & 0xFF]);
		data += 4;
	}

	while (data < end) {
		crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ *data++) & 0xFF]);
	}

	return crc;
}

static inline uint16_t mavlink_crc_calculate(const uint8_t *data, size_t length)
{
	return mavlink_crc_accumulate_buffer(data, length, MAVLINK_CRC_INIT);
}
