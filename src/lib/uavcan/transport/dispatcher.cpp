/*
 * Splits outgoing transfers into CAN frames on one transmit queue per interface, and joins
 * received frames into transfers for the registered listeners. send() checks, builds, queues and
 * flushes; spinOnce() reads the interfaces, passes each frame through handleFrame() and deliver(),
 * flushes again and runs the timed clean-up, so handlers run inside it. Listeners are linked
 * through their own fields, not copied, so each must stay alive and keep its configuration while
 * registered.
 */
#include "dispatcher.hpp"

#include "../error.hpp"

#include <string.h>

namespace uavcan
{

namespace
{
constexpr MonotonicDuration HousekeepingInterval = MonotonicDuration::fromMSec(100);
constexpr unsigned MaxFramesPerSpin = 4096; // bounds one pass even if a bus never goes quiet
}

Dispatcher::Dispatcher(CanDriver &driver, PoolAllocator &allocator, SystemClock &clock) :
	_driver(driver), _allocator(allocator), _clock(clock),
	_txq0(allocator), _txq1(allocator), _txq2(allocator),
	_receivers(allocator, TransferTimeout),
	_transfer_ids(allocator, TransferTimeout)
{
}

Dispatcher::~Dispatcher() = default;

int Dispatcher::setNodeID(NodeID id)
{
	// _self starts as ValueInvalid, which is not unicast, so one valid id gets through; a refused
	// id leaves the node passive and open to a later call.
	if (_self.isUnicast() || !id.isUnicast()) {
		return -ErrInvalidParam;
	}

	_self = id;
	return 0;
}

unsigned Dispatcher::getNumIfaces() const
{
	// Loops over the interfaces index arrays of MaxIfaces entries, so a driver that reports more
	// is cut to that number.
	const uint8_t n = _driver.getNumIfaces();
	return n > CanDriver::MaxIfaces ? CanDriver::MaxIfaces : n;
}

unsigned Dispatcher::getTxQueueLength(uint8_t index) const
{
	return index < CanDriver::MaxIfaces ? txQueue(index).size() : 0;
}

int Dispatcher::registerListener(TransferListener &listener)
{
	if (listener._registered) {
		return -ErrInvalidParam;
	}

	// Sorted by data type id, so that the listeners of one data type are neighbours.
	TransferListener **at = &_listeners[unsigned(listener._type)];

	// Equal ids are passed over, so a new listener goes behind those of its own id: with 10, 20,
	// 20 in the list, another 20 goes last and a 15 follows the 10.
	while (*at != nullptr && (*at)->_data_type_id <= listener._data_type_id) {
		at = &(*at)->_next_listener;
	}

	listener._next_listener = *at;
	*at = &listener;
	listener._registered = true;
	return 0;
}

void Dispatcher::unregisterListener(TransferListener &listener)
{
	if (!listener._registered) {
		return;
	}

	for (TransferListener **at = &_listeners[unsigned(listener._type)]; *at != nullptr; at = &(*at)->_next_listener) {
		if (*at == &listener) {
			*at = listener._next_listener;
			break;
		}
	}

	listener._next_listener = nullptr;
	listener._registered = false;
}

TransferListener *Dispatcher::findListener(TransferType type, uint16_t data_type_id) const
{
	// The sorted list allows stopping at the first larger id. The match is the first of its run,
	// which deliver() needs to reach every listener of that id.
	for (TransferListener *l = _listeners[unsigned(type)]; l != nullptr && l->_data_type_id <= data_type_id;
	     l = l->_next_listener) {
		if (l->_data_type_id == data_type_id) {
			return l;
		}
	}

	return nullptr;
}

bool Dispatcher::hasListener(TransferType type, uint16_t data_type_id) const
{
	return findListener(type, data_type_id) != nullptr;
}

void Dispatcher::registerLoopbackListener(LoopbackFrameListener &listener)
{
	// Linking a listener twice would close the list into a loop, so a repeated call changes
	// nothing.
	for (LoopbackFrameListener *l = _loopback_listeners; l != nullptr; l = l->_next_loopback) {
		if (l == &listener) {
			return;
		}
	}

	listener._next_loopback = _loopback_listeners;
	_loopback_listeners = &listener;
}

void Dispatcher::unregisterLoopbackListener(LoopbackFrameListener &listener)
{
	for (LoopbackFrameListener **at = &_loopback_listeners; *at != nullptr; at = &(*at)->_next_loopback) {
		if (*at == &listener) {
			*at = listener._next_loopback;
			listener._next_loopback = nullptr;
			return;
		}
	}
}

int Dispatcher::nextTransferID(TransferType type, uint16_t data_type_id, NodeID dst, TransferID &out)
{
	const int result = _transfer_ids.next(type, data_type_id, dst, _clock.getMonotonic(), out);

	if (result < 0) {
		_internal_failures++;
	}

	return result;
}

int Dispatcher::send(const OutgoingTransfer &t)
{
	const unsigned num_ifaces = getNumIfaces();
	// With two interfaces the valid bits are 0x03: the default mask 0xFF becomes 0x03, while 0x04
	// alone becomes 0 and is refused below.
	const uint8_t mask = uint8_t(t.iface_mask & ((1U << num_ifaces) - 1U));

	if (mask == 0) {
		return -ErrInvalidParam;
	}

	const bool anonymous = isPassiveMode();

	if (t.type == TransferType::MessageBroadcast) {
		// An anonymous CAN id has two bits for the data type id, and without a sender id several
		// frames could not be joined, hence both limits.
		if (anonymous && (t.payload_len > Frame::MaxPayloadLen || t.data_type_id > 3)) {
			return -ErrPassiveMode;
		}

	} else {
		if (anonymous) {
			return -ErrPassiveMode;
		}

		if (!t.dst.isUnicast() || t.dst == _self || t.data_type_id > 0xFF) {
			return -ErrInvalidParam;
		}
	}

	if (t.payload_len > MaxTransferPayloadLen || (t.payload_len > 0 && t.payload == nullptr)) {
		return -ErrTransferTooLong;
	}

	Frame f;
	f.priority = t.priority;
	f.type = t.type;
	f.data_type_id = t.data_type_id;
	f.src = anonymous ? NodeID(0) : _self;
	f.dst = t.type == TransferType::MessageBroadcast ? NodeID(0) : t.dst;
	f.transfer_id = t.transfer_id;

	uint16_t discriminator = 0;

	if (anonymous) {
		// Anonymous senders tell themselves apart by a value derived from the payload.
		TransferCRC crc;
		crc.add(t.payload, t.payload_len);
		// Fourteen bits fill the discriminator field of the CAN id. Without it, two anonymous
		// senders could send the same id with different data, which bus arbitration cannot
		// resolve.
		discriminator = uint16_t(crc.get() & 0x3FFFU);
	}

	// A multi-frame transfer carries its CRC (low byte first) ahead of the payload.
	uint8_t crc_bytes[2] {};
	const bool multi = t.payload_len > Frame::MaxPayloadLen;

	if (multi) {
		TransferCRC crc = TransferCRC::seededWith(t.signature);
		crc.add(t.payload, t.payload_len);
		crc_bytes[0] = uint8_t(crc.get() & 0xFFU);
		crc_bytes[1] = uint8_t(crc.get() >> 8);
	}

	// A payload of 7 bytes gives a total of 7 and one frame; 8 bytes give 10 and two frames, of 7
	// and 3 bytes.
	const size_t total = t.payload_len + (multi ? 2U : 0U);

	// Build every item before queueing any, so a lack of memory leaves the queues untouched.
	TxItem *pending_head[CanDriver::MaxIfaces] {};
	TxItem *pending_tail[CanDriver::MaxIfaces] {};
	int result = 0;
	size_t offset = 0;
	bool toggle = false;

	// The body runs at least once, so an empty payload still sends one frame, holding just the
	// tail byte.
	do {
		const size_t chunk = (total - offset) < Frame::MaxPayloadLen ? (total - offset) : Frame::MaxPayloadLen;

		// Bytes offset.. of the stream [CRC (multi-frame only), payload].
		size_t i = 0;

		for (; multi && offset + i < 2 && i < chunk; i++) {
			f.payload[i] = crc_bytes[offset + i];
		}

		// Converts the stream position to a payload position. For an 8-byte payload the first
		// frame has i = 2 and from = 0 and copies 5 bytes; the second has offset 7, i = 0 and from
		// = 5 and copies the other 3.
		const size_t from = offset + i - (multi ? 2U : 0U);

		if (chunk > i) {
			memcpy(&f.payload[i], &t.payload[from], chunk - i);
		}

		f.payload_len = uint8_t(chunk);
		f.start = offset == 0;
		f.end = offset + chunk >= total;
		f.toggle = toggle;
		toggle = !toggle;
		offset += chunk;

		CanFrame can;

		if (!f.compile(can, discriminator)) {
			result = -ErrInvalidParam;
			break;
		}

		for (uint8_t i = 0; i < num_ifaces && result == 0; i++) {
			if ((mask & (1U << i)) == 0) {
				continue;
			}

			TxItem *item = txQueue(i).createItem(can, t.deadline, t.flags);

			if (item == nullptr) {
				result = -ErrMemory;
				break;
			}

			if (pending_tail[i] != nullptr) {
				pending_tail[i]->next = item;

			} else {
				pending_head[i] = item;
			}

			pending_tail[i] = item;
		}
	} while (result == 0 && offset < total);

	for (uint8_t i = 0; i < num_ifaces; i++) {
		TxItem *item = pending_head[i];

		while (item != nullptr) {
			// The link is read first because the item then passes to the queue or is destroyed.
			TxItem *next = item->next;

			if (result == 0) {
				txQueue(i).insert(item);

			} else {
				txQueue(i).destroyItem(item);
			}

			item = next;
		}
	}

	if (result < 0) {
		if (result == -ErrMemory) {
			_internal_failures++;
		}

		return result;
	}

	_transfers_tx++;
	flush();
	return 0;
}

void Dispatcher::flush()
{
	const MonotonicTime now = _clock.getMonotonic();
	const unsigned num_ifaces = getNumIfaces();

	for (uint8_t i = 0; i < num_ifaces; i++) {
		CanIface *iface = _driver.getIface(i);
		TxQueue &queue = txQueue(i);

		if (iface == nullptr) {
			continue;
		}

		// Each turn either pops the head or leaves the loop, so it ends. A full controller keeps
		// its frame at the head and does not hold up the other interfaces.
		for (TxItem *item = queue.peek(now); item != nullptr; item = queue.peek(now)) {
			const int16_t result = iface->send(item->frame, item->deadline, item->flags);

			if (result == 0) {
				break; // the controller is full; try again at the next pass
			}

			if (result > 0) {
				_iface_stats[i].frames_tx++;

			} else {
				_iface_stats[i].io_errors++; // the driver refuses this frame: drop it, not the queue
			}

			queue.pop();
		}
	}
}

int Dispatcher::spinOnce()
{
	const MonotonicTime now = _clock.getMonotonic();
	const unsigned num_ifaces = getNumIfaces();
	CanSelectMasks masks;
	const CanFrame *pending[CanDriver::MaxIfaces] {};

	for (uint8_t i = 0; i < num_ifaces; i++) {
		masks.read = uint8_t(masks.read | (1U << i));
		TxItem *head = txQueue(i).peek(now);

		if (head != nullptr) {
			pending[i] = &head->frame;
			masks.write = uint8_t(masks.write | (1U << i));
		}
	}

	// pending points into queued items, so nothing may pop them before this call. A failed select
	// does not end the pass: reception and sending still run, and the error is returned at the
	// end.
	const int16_t selected = _driver.select(masks, pending, now);

	for (uint8_t i = 0; i < num_ifaces; i++) {
		CanIface *iface = _driver.getIface(i);

		if (iface == nullptr) {
			continue;
		}

		for (unsigned n = 0; n < MaxFramesPerSpin; n++) {
			CanFrame frame;
			RxFrameInfo info;
			CanIOFlags flags = 0;
			const int16_t result = iface->receive(frame, info.ts_monotonic, info.ts_utc, flags);

			if (result <= 0) {
				if (result < 0) {
					_iface_stats[i].io_errors++;
				}

				break;
			}

			info.iface_index = i;

			if ((flags & CanIOFlagLoopback) == 0) {
				_iface_stats[i].frames_rx++;
			}

			handleFrame(frame, info, flags);
		}
	}

	flush();
	housekeeping(now);
	return selected < 0 ? -ErrDriver : 0;
}

void Dispatcher::handleFrame(const CanFrame &can, const RxFrameInfo &info, CanIOFlags flags)
{
	Frame f;

	if (!f.parse(can)) {
		// Standard, remote and error frames also fail to parse, but they are not transfers and so
		// leave the error count alone.
		if (can.isExtended() && !can.isRemote() && !can.isError()) {
			_transfer_errors++; // an extended data frame that breaks the frame format
		}

		return;
	}

	if ((flags & CanIOFlagLoopback) != 0) {
		for (LoopbackFrameListener *l = _loopback_listeners; l != nullptr;) {
			LoopbackFrameListener *next = l->_next_loopback;
			l->handleLoopbackFrame(f, info);
			l = next;
		}

		return;
	}

	// A passive node has _self = 255, which a 7-bit destination cannot equal, so it takes no
	// service transfers.
	if (f.type != TransferType::MessageBroadcast && f.dst != _self) {
		return;
	}

	TransferListener *listener = findListener(f.type, f.data_type_id);

	if (listener == nullptr) {
		return;
	}

	CompletedTransfer done;

	// All anonymous senders share source 0, so no reassembly state can be kept for them. The
	// payload stays in the local frame, which lives until deliver() returns.
	if (f.isAnonymous()) {
		if (f.payload_len > listener->_max_payload_len) {
			_transfer_errors++;
			return;
		}

		done.payload = f.payload;
		done.payload_len = f.payload_len;
		done.ts_monotonic = info.ts_monotonic;
		done.ts_utc = info.ts_utc;
		done.iface_index = info.iface_index;
		deliver(listener, f, done);
		return;
	}

	// Reassembly runs once per transfer, with the payload limit and CRC seed of the first
	// listener, so listeners of the same data type and transfer type must be configured alike.
	const TransferReceivers::Result result = _receivers.accept(f, info, listener->_max_payload_len,
			listener->_crc_seed, _rx_buffer, done);
	_transfer_errors += _receivers.takeAbandoned();

	switch (result) {
	case TransferReceivers::Result::Complete:
		deliver(listener, f, done);
		break;

	case TransferReceivers::Result::Error:
		_transfer_errors++;
		break;

	case TransferReceivers::Result::OutOfMemory:
		_internal_failures++;
		break;

	default:
		break;
	}
}

void Dispatcher::deliver(TransferListener *first, const Frame &f, const CompletedTransfer &done)
{
	IncomingTransfer t;
	t.payload = done.payload;
	t.payload_len = done.payload_len;
	t.ts_monotonic = done.ts_monotonic;
	t.ts_utc = done.ts_utc;
	t.priority = f.priority;
	t.type = f.type;
	t.transfer_id = f.transfer_id;
	t.src = f.isAnonymous() ? NodeID(NodeID::ValueInvalid) : f.src;
	t.dst = f.dst;
	t.iface_index = done.iface_index;
	_transfers_rx++;

	// Every listener of the data type, in registration-independent order; a handler may
	// unregister itself.
	for (TransferListener *l = first; l != nullptr && l->_data_type_id == f.data_type_id;) {
		// unregisterListener() clears this link, so it is read before the handler runs; otherwise
		// a listener removing itself would end the walk early.
		TransferListener *next = l->_next_listener;
		l->handleIncomingTransfer(t);
		l = next;
	}
}

void Dispatcher::housekeeping(MonotonicTime now)
{
	// The first test covers a clock that went back: with the last run at 5 s and now at 1 s, the
	// difference of -4 s would count as below 100 ms and hold the clean-up off.
	if (now >= _last_housekeeping && (now - _last_housekeeping) < HousekeepingInterval) {
		return;
	}

	_last_housekeeping = now;
	_transfer_errors += _receivers.removeStale(now);
	_transfer_ids.removeIdle(now);

	// Goes through all queues, not just those of the interfaces the driver reports now, so expired
	// frames cannot hold pool memory in an unused one.
	for (uint8_t i = 0; i < CanDriver::MaxIfaces; i++) {
		txQueue(i).removeExpired(now);
	}
}

} // namespace uavcan
