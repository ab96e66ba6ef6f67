/*
 * What the generated data types need: the bit streams, the scalar conversions, the array storage,
 * the data type kind, and the top-level payload coding.
 *
 * A payload is the serialised top-level structure of a transfer: its last dynamic array (also
 * inside a last nested structure, any union member, or the last element of a static array) goes
 * without its length prefix when its element is at least 8 bits long, since the payload length
 * tells it (the tail array optimisation). Nested structures keep all their prefixes.
 */
#pragma once

#include <array>
#include <stddef.h>
#include <stdint.h>

#include "array.hpp"
#include "bit_stream.hpp"
#include "scalar.hpp"

#include <lib/uavcan/error.hpp>

namespace uavcan
{

/* The two kinds of data types, with the values the protocol's DataTypeKind uses. */
enum class DataTypeKind : uint8_t {
	Service = 0,
	Message = 1,
};

/*
 * Encodes value as a transfer payload into buffer. Returns the number of bytes, or
 * -ErrInvalidParam when the value cannot be encoded (a union tag out of range, or a buffer too
 * small for it).
 */
template<typename T>
int encodePayload(const T &value, uint8_t *buffer, size_t capacity)
{
	BitWriter writer(buffer, capacity);
	value.encode(writer, true);
	return writer.failed() ? -ErrInvalidParam : int(writer.byteLength());
}

/*
 * Decodes a transfer payload into out. Returns 0, or -ErrBadPayload when the bytes do not form a
 * value of the type: too short, an array length or union tag out of range, or a whole byte or
 * more left over. On failure out holds a partly decoded value.
 */
template<typename T>
int decodePayload(T &out, const uint8_t *data, size_t length)
{
	BitReader reader(data, length);
	out.decode(reader, true);
	return (reader.failed() || reader.remainingBits() >= 8) ? -ErrBadPayload : 0;
}

} // namespace uavcan
