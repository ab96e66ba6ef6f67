/*
 * Carries frames between the drivers of one bus by direct calls: send() hands a frame to
 * transmit(), which logs it and calls deliver() on the receivers, and receive() later takes it
 * from that driver's ring. The log and the ring both give up their oldest entry when full.
 */
#include "loopback_bus.hpp"

namespace uavcan
{

const CanFrame &LoopbackBus::getLogFrame(unsigned index) const
{
	const unsigned size = getLogSize();
	// Once the log has wrapped, the oldest frame sits in the slot written next: after 515 frames,
	// index 0 is slot 3 and index 511 is slot 2.
	const unsigned first = _log_count < LogCapacity ? 0 : _log_count % LogCapacity;
	return _log[(first + (index < size ? index : size - 1)) % LogCapacity];
}

void LoopbackBus::attach(LoopbackDriver *driver)
{
	for (LoopbackDriver *&slot : _drivers) {
		if (slot == nullptr) {
			slot = driver;
			return;
		}
	}
}

void LoopbackBus::detach(LoopbackDriver *driver)
{
	for (LoopbackDriver *&slot : _drivers) {
		if (slot == driver) {
			slot = nullptr;
		}
	}
}

void LoopbackBus::transmit(LoopbackDriver *sender, const CanFrame &frame, CanIOFlags flags)
{
	_log[_log_count % LogCapacity] = frame;
	_log_count++;

	for (LoopbackDriver *d : _drivers) {
		if (d == nullptr) {
			continue;
		}

		// An injected frame has a null sender, which matches no driver, so all attached drivers
		// get it.
		if (d != sender) {
			d->deliver(frame, 0);

		} else if ((flags & CanIOFlagLoopback) != 0) {
			d->deliver(frame, CanIOFlagLoopback);
		}
	}
}

int16_t LoopbackDriver::select(CanSelectMasks &inout_masks, const CanFrame *(&)[MaxIfaces], MonotonicTime)
{
	CanSelectMasks ready;
	// Only bit 0 matters, as there is one interface. The call returns at once, without waiting for
	// the deadline.
	ready.read = uint8_t((inout_masks.read & 1U) && _rx_count > 0 ? 1U : 0U);
	ready.write = uint8_t((inout_masks.write & 1U) && !_tx_blocked ? 1U : 0U);
	inout_masks = ready;
	return int16_t((ready.read | ready.write) != 0 ? 1 : 0);
}

int16_t LoopbackDriver::send(const CanFrame &frame, MonotonicTime tx_deadline, CanIOFlags flags)
{
	if (frame.isError() || frame.dlc > CanFrame::MaxDataLen) {
		return -1;
	}

	// Tested before the deadline, so a blocked driver answers 0 even for an expired frame.
	if (_tx_blocked) {
		return 0;
	}

	if (tx_deadline < _clock.getMonotonic()) {
		return -1; // a frame past its deadline must never reach the bus
	}

	_frames_sent++;
	_bus.transmit(this, frame, flags);
	return 1;
}

int16_t LoopbackDriver::receive(CanFrame &out_frame, MonotonicTime &out_ts_monotonic, UtcTime &out_ts_utc,
				CanIOFlags &out_flags)
{
	if (_rx_count == 0) {
		return 0;
	}

	const RxItem &item = _rx[_rx_head];
	out_frame = item.frame;
	out_ts_monotonic = item.ts_monotonic;
	out_ts_utc = item.ts_utc;
	out_flags = item.flags;
	_rx_head = (_rx_head + 1) % RxCapacity;
	_rx_count--;
	return 1;
}

int16_t LoopbackDriver::configureFilters(const CanFilterConfig *, uint16_t)
{
	return 0;
}

void LoopbackDriver::deliver(const CanFrame &frame, CanIOFlags flags)
{
	// Loop-back frames carry a flag, so they are neither dropped nor counted against _drop_next.
	if (_drop_next > 0 && flags == 0) {
		_drop_next--;
		return;
	}

	if (_rx_count == RxCapacity) {
		// Full: the oldest frame goes, as in a controller's receive ring.
		_rx_head = (_rx_head + 1) % RxCapacity;
		_rx_count--;
		_rx_overflows++;
	}

	RxItem &item = _rx[(_rx_head + _rx_count) % RxCapacity];
	item.frame = frame;
	item.ts_monotonic = _clock.getMonotonic();
	item.ts_utc = _clock.getUtc();
	item.flags = flags;
	_rx_count++;
}

} // namespace uavcan
