/*
 * GlobalTimeSyncSlave: steers the local UTC clock after the bus's time master.
 *
 * Of all masters heard it follows the one with the lowest node id; it moves to another master
 * only when that one has a lower id or the current one has been silent for the protocol's
 * broadcaster time-out (2.2 s). A master's message carries the UTC time at which its previous
 * message left; with the local UTC time at which that previous message arrived, the difference
 * is the clock error, handed to the clock's adjustUtc(). The two messages must be consecutive
 * (transfer ids one apart, at most the protocol's maximum period plus margin apart, same
 * interface). After an adjustment the next message only provides a new reference (its arrival was
 * stamped with the clock before the adjustment). While suppressed the slave keeps tracking the
 * master but leaves the clock alone.
 */
#pragma once

#include "../subscriber.hpp"

#include <uavcan/protocol/GlobalTimeSync.hpp>

namespace uavcan
{

class GlobalTimeSyncSlave
{
public:
	static constexpr MonotonicDuration MasterTimeout =
		MonotonicDuration::fromMSec(protocol::GlobalTimeSync::RECOMMENDED_BROADCASTER_TIMEOUT_MS);

	explicit GlobalTimeSyncSlave(NodeCore &node) : _node(node), _sub(node) {}

	/* 0 or a subscriber error; starting again does nothing. */
	int start();

	/* While suppressed, the local clock is not adjusted. */
	void suppress(bool suppressed) { _suppressed = suppressed; }
	bool isSuppressed() const { return _suppressed; }

	/* True while a master is followed (heard within the time-out). */
	bool isActive() const;

	/* The master followed; invalid (255) when none is active. */
	NodeID getMasterNodeID() const { return isActive() ? _master : NodeID(NodeID::ValueInvalid); }

	MonotonicTime getLastAdjustmentTime() const { return _last_adjustment_at; }
	UtcDuration getLastAdjustment() const { return _last_adjustment; }
	uint32_t getAdjustmentCount() const { return _adjustments; }

private:
	void handleMessage(const ReceivedDataStructure<protocol::GlobalTimeSync> &msg);

	NodeCore &_node;
	Subscriber<protocol::GlobalTimeSync> _sub;
	NodeID _master{NodeID::ValueInvalid};
	MonotonicTime _master_heard{};
	MonotonicTime _prev_rx_monotonic{};
	UtcTime _prev_rx_utc{};
	TransferID _prev_tid{};
	uint8_t _prev_iface{0};
	bool _prev_valid{false};
	bool _suppressed{false};
	MonotonicTime _last_adjustment_at{};
	UtcDuration _last_adjustment{};
	uint32_t _adjustments{0};
};

} // namespace uavcan
