/*
 * Addressing of DroneCAN transfers: node ids, transfer ids, priorities and kinds.
 */
#pragma once

#include <stdint.h>

namespace uavcan
{

/* A node id: 1..127 for a node, 0 for "none" (anonymous sender, broadcast destination). */
class NodeID
{
public:
	static constexpr uint8_t Max = 127;
	static constexpr uint8_t ValueBroadcast = 0;
	static constexpr uint8_t ValueInvalid = 255; // what a receiver sees when a transfer has no sender

	constexpr NodeID() = default;
	constexpr NodeID(uint8_t value) : _value(value) {}

	static constexpr NodeID broadcast() { return NodeID(ValueBroadcast); }

	constexpr uint8_t get() const { return _value; }
	constexpr bool isUnicast() const { return _value >= 1 && _value <= Max; }
	constexpr bool isBroadcast() const { return _value == ValueBroadcast; }
	constexpr bool isValid() const { return _value <= Max; }

	constexpr bool operator==(NodeID o) const { return _value == o._value; }
	constexpr bool operator!=(NodeID o) const { return _value != o._value; }
	constexpr bool operator<(NodeID o) const { return _value < o._value; }

private:
	uint8_t _value{ValueInvalid};
};

/* The 5-bit transfer id, counting modulo 32. */
class TransferID
{
public:
	static constexpr uint8_t Max = 31;

	constexpr TransferID() = default;
	constexpr explicit TransferID(uint8_t value) : _value(uint8_t(value & Max)) {}

	constexpr uint8_t get() const { return _value; }
	void increment() { _value = uint8_t((_value + 1) & Max); }

	/* Steps from this id forward to other (0..31). */
	constexpr uint8_t forwardDistance(TransferID other) const { return uint8_t((other._value - _value) & Max); }

	constexpr bool operator==(TransferID o) const { return _value == o._value; }
	constexpr bool operator!=(TransferID o) const { return _value != o._value; }

private:
	uint8_t _value{0};
};

/* Transfer priority 0 (highest) to 31 (lowest); the CAN id's top five bits. */
class TransferPriority
{
public:
	static constexpr uint8_t NumericallyMax = 31;

	static const TransferPriority Highest;
	static const TransferPriority OneLowerThanHighest;
	static const TransferPriority Default;
	static const TransferPriority MiddleLower;
	static const TransferPriority OneHigherThanLowest;
	static const TransferPriority Lowest;

	constexpr TransferPriority() = default;
	constexpr explicit TransferPriority(uint8_t value) : _value(value > NumericallyMax ? NumericallyMax : value) {}

	constexpr uint8_t get() const { return _value; }
	constexpr bool operator==(TransferPriority o) const { return _value == o._value; }
	constexpr bool operator!=(TransferPriority o) const { return _value != o._value; }

private:
	uint8_t _value{16};
};

inline constexpr TransferPriority TransferPriority::Highest{0};
inline constexpr TransferPriority TransferPriority::OneLowerThanHighest{1};
inline constexpr TransferPriority TransferPriority::Default{16};
inline constexpr TransferPriority TransferPriority::MiddleLower{24};
inline constexpr TransferPriority TransferPriority::OneHigherThanLowest{30};
inline constexpr TransferPriority TransferPriority::Lowest{31};

enum class TransferType : uint8_t {
	MessageBroadcast = 0,
	ServiceResponse = 1,
	ServiceRequest = 2,
};

constexpr unsigned NumTransferTypes = 3;

} // namespace uavcan
