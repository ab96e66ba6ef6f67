/*
 * The data types a node knows: full name, kind, data type id and signature.
 *
 * Publishers, subscribers, servers and clients take their data type id from here, and the
 * GetDataTypeInfo service answers from here. Registration happens when the firmware starts
 * (registerGeneratedDataTypes() adds every generated type with a default id); starting a node
 * freezes the registry, after which only a repeat of an existing registration is accepted. Not
 * thread-safe: registration is expected before any node runs.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "codec/codec.hpp"
#include "error.hpp"

namespace uavcan
{

struct DataTypeDescriptor {
	const char *full_name{nullptr};
	DataTypeKind kind{DataTypeKind::Message};
	uint16_t id{0};
	uint64_t signature{0};
};

class DataTypeRegistry
{
public:
	static constexpr unsigned Capacity = 128;

	/* The registry of the firmware. */
	static DataTypeRegistry &instance();

	DataTypeRegistry() = default;
	DataTypeRegistry(const DataTypeRegistry &) = delete;
	DataTypeRegistry &operator=(const DataTypeRegistry &) = delete;

	/*
	 * Adds a data type. 0 when added or already registered exactly so; -ErrInvalidParam for an
	 * id out of range of its kind (messages 0..65535, services 0..255) or no name;
	 * -ErrRegistryFrozen after freeze(); -ErrConflict when the name or the (kind, id) pair
	 * belongs to another entry; -ErrRegistryFull.
	 */
	int add(const DataTypeDescriptor &descriptor);

	/* Registers a generated type at its default id. */
	template<typename T>
	int registerType()
	{
		static_assert(T::HasDefaultDataTypeID, "types without a default id cannot be registered");
		DataTypeDescriptor d;
		d.full_name = T::FullName;
		d.kind = T::Kind;
		d.id = T::DefaultDataTypeID;
		d.signature = T::DataTypeSignature;
		return add(d);
	}

	void freeze() { _frozen = true; }
	bool isFrozen() const { return _frozen; }

	const DataTypeDescriptor *find(const char *full_name) const;
	const DataTypeDescriptor *find(DataTypeKind kind, uint16_t id) const;

	unsigned count() const { return _count; }

private:
	DataTypeDescriptor _entries[Capacity] {};
	unsigned _count{0};
	bool _frozen{false};
};

/* Registers every generated data type that has a default id (generated code). */
int registerGeneratedDataTypes(DataTypeRegistry &registry);

} // namespace uavcan
