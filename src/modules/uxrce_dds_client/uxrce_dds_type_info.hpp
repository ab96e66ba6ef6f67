/*
 * Tests only: the field tables of every record type the DDS bridge serialises, generated with
 * the serialisers, so tests can walk a type's fields (wire offset, place in the record, element
 * size, nested type) and call its serialiser and deserialiser without naming the type.
 */
#pragma once

#include "uxrce_dds_types.hpp"

#include <stddef.h>
#include <stdint.h>

struct UxrceDdsTypeInfo;

struct UxrceDdsFieldInfo {
	const char *name;
	const char *type;                // uint8 ... float64, bool, char, or a nested format's name
	uint32_t count;                  // 0 for a scalar
	uint32_t wire_offset;
	uint32_t record_offset;
	uint32_t element_size;           // in the record
	const UxrceDdsTypeInfo *nested;  // null for a basic type
};

struct UxrceDdsTypeInfo {
	const char *name;
	uint32_t wire_size;
	uint32_t record_size;
	const UxrceDdsFieldInfo *fields;
	size_t field_count;
	bool (*serialize)(const void *record, xrce::CdrBuffer &buf, int64_t time_offset_us);
	bool (*deserialize)(xrce::CdrBuffer &buf, void *record, int64_t time_offset_us);
};

const UxrceDdsTypeInfo *const *uxrce_dds_types(size_t *count);
