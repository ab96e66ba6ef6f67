/*
 * Broadcasts a time message on each interface and remembers when it left there. publish() marks
 * the interface as pending and sends with the loop-back flag; handleLoopbackFrame() then stores
 * the UTC stamp of the returned copy. The next publish() sends that stamp, so the copy must have
 * been handled in between, or the message carries 0.
 */
#include "global_time_sync_master.hpp"

namespace uavcan
{

GlobalTimeSyncMaster::~GlobalTimeSyncMaster()
{
	_node.getDispatcher().unregisterLoopbackListener(*this);
	// Does nothing if init() never got as far as linking the record.
	_node.unlinkSender(*this);
}

int GlobalTimeSyncMaster::init(TransferPriority priority)
{
	// Stored before the early return, so a later init() can still change the priority.
	_priority = priority;

	if (_descriptor != nullptr) {
		return 0;
	}

	if (_node.isPassiveMode()) {
		return -ErrPassiveMode;
	}

	// A non-null descriptor marks the master as initialised; after a failed lookup it stays null
	// and the next call tries again.
	_descriptor = _node.lookup(protocol::GlobalTimeSync::FullName);

	if (_descriptor == nullptr) {
		return -ErrUnknownDataType;
	}

	_node.getDispatcher().registerLoopbackListener(*this);
	_node.linkSender(*this, DataTypeKind::Message, _descriptor->id);
	return 0;
}

int GlobalTimeSyncMaster::publish()
{
	int result = init(_priority);

	if (result < 0) {
		return result;
	}

	const MonotonicTime now = _node.getMonotonicTime();

	// The flag lets the first message through whatever the clock reads. A call that comes too
	// early also returns 0.
	if (_published && (now - _last_publication) < MinPublicationPeriod) {
		return 0;
	}

	Dispatcher &dispatcher = _node.getDispatcher();
	OutgoingTransfer t;
	t.type = TransferType::MessageBroadcast;
	t.data_type_id = _descriptor->id;
	t.signature = _descriptor->signature;
	t.priority = _priority;
	t.deadline = now + MinPublicationPeriod;
	t.flags = CanIOFlagLoopback;

	result = dispatcher.nextTransferID(TransferType::MessageBroadcast, _descriptor->id, NodeID(0), t.transfer_id);

	if (result < 0) {
		return result;
	}

	TransferID previous = t.transfer_id;
	// Adding Max to a counter that wraps after Max equals subtracting one, and avoids a negative
	// value at 0.
	previous = TransferID(uint8_t(previous.get() + TransferID::Max)); // one step back

	for (uint8_t i = 0; i < dispatcher.getNumIfaces(); i++) {
		IfaceState &s = _ifaces[i];
		protocol::GlobalTimeSync msg;

		// The time stamp belongs to the message just before this one, else it means nothing.
		if (!s.pending && s.pending_tid == previous) {
			msg.previous_transmission_timestamp_usec = s.prev_tx_utc.usec;
		}

		result = encodePayload(msg, dispatcher.txBuffer(), Dispatcher::MaxTransferPayloadLen);

		if (result < 0) {
			return result;
		}

		t.payload = dispatcher.txBuffer();
		t.payload_len = uint16_t(result);
		t.iface_mask = uint8_t(1U << i);
		// The old stamp is cleared and the interface marked before sending, so a failed or
		// unreturned message leaves 0, never an outdated time.
		s.prev_tx_utc = UtcTime();
		s.pending_tid = t.transfer_id;
		s.pending = true;
		result = dispatcher.send(t);

		if (result < 0) {
			s.pending = false;
			// Leaves the publication time untouched, so the next call may retry at once.
			return result;
		}
	}

	_published = true;
	_last_publication = now;
	return 0;
}

void GlobalTimeSyncMaster::handleLoopbackFrame(const Frame &frame, const RxFrameInfo &info)
{
	if (_descriptor == nullptr || frame.type != TransferType::MessageBroadcast || frame.data_type_id != _descriptor->id
	    || info.iface_index >= CanDriver::MaxIfaces) {
		return;
	}

	IfaceState &s = _ifaces[info.iface_index];

	// The first matching copy clears the mark; late copies of earlier messages have another
	// transfer id and are ignored.
	if (s.pending && frame.transfer_id == s.pending_tid) {
		s.prev_tx_utc = info.ts_utc;
		s.pending = false;
	}
}

} // namespace uavcan
