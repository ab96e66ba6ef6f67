#include "global_time_sync_slave.hpp"

namespace uavcan
{

namespace
{
// Two messages of a master may be at most its maximum period apart; the margin covers queueing.
constexpr MonotonicDuration MaxMessageGap =
	MonotonicDuration::fromMSec(protocol::GlobalTimeSync::MAX_BROADCASTING_PERIOD_MS + 100);
}

int GlobalTimeSyncSlave::start()
{
	if (_sub.isRunning()) {
		return 0;
	}

	return _sub.start(bindMethod(this, &GlobalTimeSyncSlave::handleMessage));
}

bool GlobalTimeSyncSlave::isActive() const
{
	return _master.isUnicast() && (_node.getMonotonicTime() - _master_heard) <= MasterTimeout;
}

void GlobalTimeSyncSlave::handleMessage(const ReceivedDataStructure<protocol::GlobalTimeSync> &msg)
{
	const NodeID src = msg.getSrcNodeID();

	if (!src.isUnicast()) {
		return;
	}

	const MonotonicTime rx_mono = msg.getMonotonicTimestamp();
	UtcTime rx_utc = msg.getUtcTimestamp();

	if (rx_utc.isZero()) {
		rx_utc = _node.getUtcTime(); // the driver gave no time stamp: the best one is now
	}

	const bool master_alive = _master.isUnicast() && (rx_mono - _master_heard) <= MasterTimeout;

	if (!master_alive || src < _master) {
		// Follow this master from now on; its first message is only a reference.
		_master = src;
		_prev_valid = false;

	} else if (src != _master) {
		return; // a master with a higher node id
	}

	_master_heard = rx_mono;

	const bool consecutive = _prev_valid && msg.getIfaceIndex() == _prev_iface
				 && _prev_tid.forwardDistance(msg.getTransferID()) == 1
				 && (rx_mono - _prev_rx_monotonic) <= MaxMessageGap;

	if (consecutive && msg.previous_transmission_timestamp_usec != 0 && !_suppressed) {
		const UtcDuration error = UtcDuration::fromUSec(int64_t(msg.previous_transmission_timestamp_usec)
					  - int64_t(_prev_rx_utc.usec));
		_node.getSystemClock().adjustUtc(error);
		_last_adjustment = error;
		_last_adjustment_at = rx_mono;
		_adjustments++;
		// This message was stamped before the adjustment; the next one is the new reference.
		_prev_valid = false;
		_prev_tid = msg.getTransferID();
		return;
	}

	_prev_valid = true;
	_prev_rx_monotonic = rx_mono;
	_prev_rx_utc = rx_utc;
	_prev_tid = msg.getTransferID();
	_prev_iface = msg.getIfaceIndex();
}

} // namespace uavcan
