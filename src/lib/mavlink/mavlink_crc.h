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

static inline uint16_t mavlink_crc_accumulate_buffer(const uint8_t *data, size_t length, uint16_t crc)
{
	for (size_t i = 0; i < length; i++) {
		crc = mavlink_crc_accumulate(data[i], crc);
	}

	return crc;
}

static inline uint16_t mavlink_crc_calculate(const uint8_t *data, size_t length)
{
	return mavlink_crc_accumulate_buffer(data, length, MAVLINK_CRC_INIT);
}
