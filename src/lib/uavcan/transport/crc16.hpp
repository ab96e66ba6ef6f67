/*
 * CRC-16-CCITT (polynomial 0x1021, initial value 0xFFFF, not reflected, no final XOR): the
 * transfer CRC of multi-frame transfers. It runs over the data type signature (8 bytes,
 * little-endian) and then the payload, so a receiver that assumes another data type rejects the
 * transfer.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace uavcan
{

// One step of eight bits for every value of the register's top byte (512 bytes of table).
struct TransferCRCTable {
	uint16_t entries[256];

	constexpr TransferCRCTable() : entries()
	{
		for (unsigned i = 0; i < 256; i++) {
			uint16_t crc = uint16_t(i << 8);

			for (int bit = 0; bit < 8; bit++) {
				crc = (crc & 0x8000U) ? uint16_t((crc << 1) ^ 0x1021U) : uint16_t(crc << 1);
			}

			entries[i] = crc;
		}
	}
};

inline constexpr TransferCRCTable transfer_crc_table{};

class TransferCRC
{
public:
	TransferCRC() = default;
	explicit TransferCRC(uint16_t state) : _value(state) {}

	/* The CRC after the signature bytes: the starting state of every transfer of that type. */
	static TransferCRC seededWith(uint64_t data_type_signature)
	{
		TransferCRC crc;

		for (int i = 0; i < 8; i++) {
			crc.add(uint8_t(data_type_signature >> (8 * i)));
		}

		return crc;
	}

	void add(uint8_t byte) { _value = uint16_t((_value << 8) ^ transfer_crc_table.entries[((_value >> 8) ^ byte) & 0xFFU]); }

	void add(const uint8_t *data, size_t length)
	{
		for (size_t i = 0; i < length; i++) {
			add(data[i]);
		}
	}

	uint16_t get() const { return _value; }

private:
	uint16_t _value{0xFFFF};
};

} // namespace uavcan
