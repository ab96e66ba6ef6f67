/*
 * CRC-32 of the operating system's library (vyr/crc32.h).
 */
#include <vyr/crc32.h>

namespace
{

// The table is built by the compiler: constant data, no start-up work.
struct Crc32Table {
	uint32_t entry[256];

	constexpr Crc32Table() : entry{}
	{
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;

			for (int k = 0; k < 8; k++) {
				c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
			}

			entry[i] = c;
		}
	}
};

constexpr Crc32Table crc_table;

} // namespace

uint32_t crc32part(const uint8_t *src, size_t len, uint32_t crc32val)
{
	for (size_t i = 0; i < len; i++) {
		crc32val = crc_table.entry[(crc32val ^ src[i]) & 0xffu] ^ (crc32val >> 8);
	}

	return crc32val;
}

uint32_t crc32(const uint8_t *src, size_t len)
{
	return crc32part(src, len, 0);
}
