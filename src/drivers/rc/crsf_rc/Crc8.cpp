/*
 * Table-driven CRC-8 (Crc8.hpp).
 */
#include "Crc8.hpp"

namespace
{

uint8_t crc8_lut[256];

} // namespace

void Crc8Init(uint8_t poly)
{
	for (unsigned value = 0; value < 256; value++) {
		uint8_t crc = static_cast<uint8_t>(value);

		for (int bit = 0; bit < 8; bit++) {
			crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ poly) : static_cast<uint8_t>(crc << 1);
		}

		crc8_lut[value] = crc;
	}
}

uint8_t Crc8Calc(const uint8_t *data, size_t size)
{
	uint8_t crc = 0;

	for (size_t i = 0; i < size; i++) {
		// An entry already holds the result of eight shift steps, so one lookup advances the CRC
		// by a whole byte; a size of 0 returns 0.
		crc = crc8_lut[crc ^ data[i]];
	}

	return crc;
}
