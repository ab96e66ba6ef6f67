/*
 * Keeps descriptors in a fixed array, in order of registration, and searches it linearly by name
 * or by (kind, id). add() makes both searches first and writes nothing until every check has
 * passed.
 */
#include "data_type_registry.hpp"

#include <string.h>

namespace uavcan
{

namespace
{
DataTypeRegistry firmware_registry;
}

DataTypeRegistry &DataTypeRegistry::instance()
{
	return firmware_registry;
}

int DataTypeRegistry::add(const DataTypeDescriptor &d)
{
	if (d.full_name == nullptr || d.full_name[0] == '\0' || (d.kind == DataTypeKind::Service && d.id > 0xFF)) {
		return -ErrInvalidParam;
	}

	const DataTypeDescriptor *same_name = find(d.full_name);
	const DataTypeDescriptor *same_id = find(d.kind, d.id);

	// Both searches must give the same entry; tested before the frozen flag and the capacity, so a
	// repeat succeeds in either state.
	if (same_name != nullptr && same_name == same_id && same_name->signature == d.signature) {
		return 0;
	}

	if (_frozen) {
		return -ErrRegistryFrozen;
	}

	if (same_name != nullptr || same_id != nullptr) {
		return -ErrConflict;
	}

	if (_count >= Capacity) {
		return -ErrRegistryFull;
	}

	// Copies the name's pointer, not its text: the string must outlive the entry.
	_entries[_count++] = d;
	return 0;
}

const DataTypeDescriptor *DataTypeRegistry::find(const char *full_name) const
{
	if (full_name == nullptr) {
		return nullptr;
	}

	for (unsigned i = 0; i < _count; i++) {
		if (strcmp(_entries[i].full_name, full_name) == 0) {
			return &_entries[i];
		}
	}

	return nullptr;
}

const DataTypeDescriptor *DataTypeRegistry::find(DataTypeKind kind, uint16_t id) const
{
	for (unsigned i = 0; i < _count; i++) {
		if (_entries[i].kind == kind && _entries[i].id == id) {
			return &_entries[i];
		}
	}

	return nullptr;
}

} // namespace uavcan
