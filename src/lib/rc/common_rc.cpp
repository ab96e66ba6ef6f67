/*
 * Checksums and the signal-strength table shared by the RC receiver decoders (common_rc.h).
 */
#include "common_rc.h"

uint8_t crc8_dvb_s2(uint8_t crc, uint8_t byte)
{
	crc ^= byte;

	for (int bit = 0; bit < 8; bit++) {
		// The top bit is tested before it is shifted out, and the cast drops the ninth bit. From
		// crc 0, byte 0x01 reaches 0x80 after seven shifts and the eighth leaves 0xD5.
		crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0xD5) : static_cast<uint8_t>(crc << 1);
	}

	return crc;
}

uint8_t crc8_dvb_s2_buf(const uint8_t *buf, size_t len)
{
	// An empty buffer returns this start value, 0, without reading buf.
	uint8_t crc = 0;

	for (size_t i = 0; i < len; i++) {
		crc = crc8_dvb_s2(crc, buf[i]);
	}

	return crc;
}

uint8_t st24_common_crc8(const uint8_t *ptr, size_t len)
{
	uint8_t crc = 0;

	for (size_t i = 0; i < len; i++) {
		crc ^= ptr[i];

		for (int bit = 0; bit < 8; bit++) {
			crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
		}
	}

	return crc;
}

uint16_t sumd_crc16(uint16_t crc, uint8_t byte)
{
	// The byte enters the high half because bits leave from the top. The caller picks the start
	// value and passes each result into the next call.
	crc ^= static_cast<uint16_t>(byte << 8);

	for (int bit = 0; bit < 8; bit++) {
		crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
	}

	return crc;
}

// Index 43 gives 99 and index 91 gives 7. Nothing here checks the index, so callers must keep it
// within 0 to 128.
const uint8_t lu_dbm_percent[LU_DBM_PERCENT_SIZE] = {
	// 0 .. 42 dBm below 0: full strength
	100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
	100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
	100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
	100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
	100, 100, 100,
	// -43 .. -91 dBm
	99, 98, 98, 97, 96, 95, 94, 93, 92, 91,
	90, 89, 88, 87, 86, 85, 84, 83, 82, 81,
	79, 78, 77, 75, 74, 73, 71, 70, 68, 66,
	65, 63, 61, 59, 57, 55, 52, 50, 47, 45,
	42, 39, 35, 32, 28, 24, 19, 13, 7,
	// -92 .. -128 dBm: no link
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0,
};
