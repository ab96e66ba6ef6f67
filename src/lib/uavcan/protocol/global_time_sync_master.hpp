/*
 * GlobalTimeSyncMaster: publishes uavcan.protocol.GlobalTimeSync as the bus's time master.
 *
 * Each message carries the UTC time at which the previous one went out on that interface (0 when
 * unknown); the master learns that time from the loop-back copy of its own frame. Every interface
 * gets its own message with the same transfer id. publish() does nothing when called again within
 * the protocol's minimum period (40 ms).
 */
#pragma once

#include "../node_core.hpp"

#include <uavcan/protocol/GlobalTimeSync.hpp>

namespace uavcan
{

class GlobalTimeSyncMaster : private LoopbackFrameListener, private SenderRecord
{
public:
	static constexpr MonotonicDuration MinPublicationPeriod =
		MonotonicDuration::fromMSec(protocol::GlobalTimeSync::MIN_BROADCASTING_PERIOD_MS);

	explicit GlobalTimeSyncMaster(NodeCore &node) : _node(node) {}
	~GlobalTimeSyncMaster() override;

	/* 0, -ErrUnknownDataType, or -ErrPassiveMode (a master needs a node id). */
	int init(TransferPriority priority = TransferPriority::OneLowerThanHighest);

	/* Publishes on every interface (initialising first if needed). 0 or a send error. */
	int publish();

private:
	struct IfaceState {
		UtcTime prev_tx_utc{};       // when the last message went out (0 = unknown)
		TransferID pending_tid{};    // transfer id of the last message sent
		bool pending{false};         // its loop-back copy has not come back yet
	};

	void handleLoopbackFrame(const Frame &frame, const RxFrameInfo &info) override;

	NodeCore &_node;
	const DataTypeDescriptor *_descriptor{nullptr};
	TransferPriority _priority{TransferPriority::OneLowerThanHighest};
	IfaceState _ifaces[CanDriver::MaxIfaces] {};
	MonotonicTime _last_publication{};
	bool _published{false};
};

} // namespace uavcan
