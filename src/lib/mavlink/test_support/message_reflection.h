/*
 * Tests only: every generated message described field by field (name, type, count, offset in its
 * struct and on the wire), with its generated functions behind type-erased pointers, so a test can
 * fill, compare and print any message by its field names.
 */
#pragma once

#include <lib/mavlink/mavlink.h>

#include <stddef.h>
#include <stdint.h>

namespace mavlink_reflection
{

enum class FieldType : uint8_t { Char, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double };

struct FieldInfo {
	const char *name;
	FieldType type;
	uint8_t count;          // 0 for a scalar
	uint16_t struct_offset; // in the generated struct
	uint8_t wire_offset;    // in the payload
	bool extension;
	bool protocol_version;  // always sent as MAVLINK_VERSION
};

struct MessageInfo {
	uint32_t id;
	const char *name;
	uint16_t struct_size;
	const FieldInfo *fields; // wire order
	uint8_t field_count;
	uint8_t min_len;
	uint8_t max_len;
	uint8_t crc_extra;
	void (*pack)(const void *in, uint8_t *payload);
	void (*unpack)(const uint8_t *payload, uint8_t len, void *out);
	uint16_t (*encode)(uint8_t sysid, uint8_t compid, mavlink_message_t *msg, const void *in);
	void (*decode)(const mavlink_message_t *msg, void *out);
	int (*send)(mavlink_channel_t chan, const void *in);
};

// Sorted by id.
const MessageInfo *messages(size_t *count);

inline size_t element_size(FieldType type)
{
	switch (type) {
	case FieldType::Char:
	case FieldType::Int8:
	case FieldType::UInt8: return 1;

	case FieldType::Int16:
	case FieldType::UInt16: return 2;

	case FieldType::Int32:
	case FieldType::UInt32:
	case FieldType::Float: return 4;

	case FieldType::Int64:
	case FieldType::UInt64:
	case FieldType::Double: return 8;
	}

	return 0;
}

// Bytes of the whole field (all elements of an array).
inline size_t field_size(const FieldInfo &f)
{
	return element_size(f.type) * (f.count ? f.count : 1);
}

} // namespace mavlink_reflection
