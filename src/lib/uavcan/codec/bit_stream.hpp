/*
 * Bit-level writer and reader of DroneCAN payloads.
 *
 * Fields are packed back to back with no alignment. A value of N bits is split into its
 * little-endian bytes; every whole byte, then the remaining N mod 8 high bits, is written most
 * significant bit first at the current position. A 14-bit value 0x3F38 therefore occupies the
 * bits 00111000 111111.
 *
 * Neither class fails loudly: a write past the capacity or a read past the end is dropped and
 * marks the stream as failed, and the caller checks failed() once at the end. This keeps the
 * generated encoders free of per-field branches. Neither class allocates; both run in any context.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace uavcan
{

class BitWriter
{
public:
	BitWriter(uint8_t *buffer, size_t capacity_bytes) : _buf(buffer), _capacity_bits(capacity_bytes * 8) {}

	/* Writes the low `bits` bits of value (1..64); higher bits are ignored. */
	void writeUnsigned(uint64_t value, unsigned bits)
	{
		if (_pos + bits > _capacity_bits) {
			_failed = true;
			return;
		}

		if ((_pos & 7U) == 0 && (bits & 7U) == 0) {
			// Whole bytes on a byte boundary: the bit order rule reduces to little-endian bytes.
			uint8_t *out = _buf + (_pos >> 3);

			for (unsigned i = 0; i < bits / 8; i++) {
				out[i] = uint8_t(value >> (8 * i));
			}

			_pos += bits;
			return;
		}

		while (bits >= 8) {
			putBits(uint8_t(value), 8);
			value >>= 8;
			bits -= 8;
		}

		if (bits > 0) {
			putBits(uint8_t(value & ((1U << bits) - 1U)), bits);
		}
	}

	/* Writes n whole bytes (an array of 8-bit elements). */
	void writeBytes(const uint8_t *data, size_t n)
	{
		if (_pos + n * 8 > _capacity_bits) {
			_failed = true;
			return;
		}

		if ((_pos & 7U) == 0) {
			if (n > 0) {
				memcpy(_buf + (_pos >> 3), data, n);
			}

			_pos += n * 8;
			return;
		}

		for (size_t i = 0; i < n; i++) {
			putBits(data[i], 8);
		}
	}

	/* Writes `bits` zero bits (padding). */
	void writeZeros(unsigned bits) { writeUnsigned(0, bits); }

	/* Marks the stream as failed (a value that cannot be encoded). */
	void fail() { _failed = true; }

	bool failed() const { return _failed; }
	size_t bitLength() const { return _pos; }
	size_t byteLength() const { return (_pos + 7) / 8; }

private:
	// Writes the low n bits (1..8) of value, most significant first.
	void putBits(uint8_t value, unsigned n)
	{
		const unsigned offset = _pos & 7U;
		uint8_t *out = _buf + (_pos >> 3);

		if (offset == 0) {
			*out = 0;
		}

		if (offset + n <= 8) {
			*out = uint8_t(*out | (value << (8 - offset - n)));

		} else {
			const unsigned second = offset + n - 8;
			*out = uint8_t(*out | (value >> second));
			out[1] = uint8_t(value << (8 - second));
		}

		_pos += n;
	}

	uint8_t *_buf;
	size_t _capacity_bits;
	size_t _pos{0};
	bool _failed{false};
};

class BitReader
{
public:
	BitReader(const uint8_t *data, size_t length_bytes) : _buf(data), _length_bits(length_bytes * 8) {}

	/* Reads `bits` bits (1..64) as an unsigned value; 0 past the end (and the reader fails). */
	uint64_t readUnsigned(unsigned bits)
	{
		if (_pos + bits > _length_bits) {
			_failed = true;
			_pos = _length_bits;
			return 0;
		}

		uint64_t value = 0;

		if ((_pos & 7U) == 0 && (bits & 7U) == 0) {
			const uint8_t *in = _buf + (_pos >> 3);

			for (unsigned i = 0; i < bits / 8; i++) {
				value |= uint64_t(in[i]) << (8 * i);
			}

			_pos += bits;
			return value;
		}

		unsigned shift = 0;

		while (bits >= 8) {
			value |= uint64_t(getBits(8)) << shift;
			shift += 8;
			bits -= 8;
		}

		if (bits > 0) {
			value |= uint64_t(getBits(bits)) << shift;
		}

		return value;
	}

	/* Reads a two's complement value of `bits` bits, sign-extended. */
	int64_t readSigned(unsigned bits)
	{
		const uint64_t raw = readUnsigned(bits);

		if (bits < 64 && (raw & (uint64_t(1) << (bits - 1)))) {
			return int64_t(raw | ~((uint64_t(1) << bits) - 1));
		}

		return int64_t(raw);
	}

	void readBytes(uint8_t *out, size_t n)
	{
		if (_pos + n * 8 > _length_bits) {
			_failed = true;
			_pos = _length_bits;
			return;
		}

		if ((_pos & 7U) == 0) {
			if (n > 0) {
				memcpy(out, _buf + (_pos >> 3), n);
			}

			_pos += n * 8;
			return;
		}

		for (size_t i = 0; i < n; i++) {
			out[i] = getBits(8);
		}
	}

	void skip(unsigned bits)
	{
		if (_pos + bits > _length_bits) {
			_failed = true;
			_pos = _length_bits;
			return;
		}

		_pos += bits;
	}

	/* Marks the stream as failed (a value that does not fit its type). */
	void fail() { _failed = true; }

	bool failed() const { return _failed; }
	size_t remainingBits() const { return _length_bits - _pos; }

private:
	uint8_t getBits(unsigned n)
	{
		const unsigned offset = _pos & 7U;
		const uint8_t *in = _buf + (_pos >> 3);
		unsigned value;

		if (offset + n <= 8) {
			value = unsigned(*in) >> (8 - offset - n);

		} else {
			const unsigned second = offset + n - 8;
			value = (unsigned(*in) << second) | (unsigned(in[1]) >> (8 - second));
		}

		_pos += n;
		return uint8_t(value & ((1U << n) - 1U));
	}

	const uint8_t *_buf;
	size_t _length_bits;
	size_t _pos{0};
	bool _failed{false};
};

} // namespace uavcan
