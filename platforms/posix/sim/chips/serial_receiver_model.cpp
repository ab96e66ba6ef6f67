/*
 * Turns world time into a serial byte stream: both receive and transmit first emit the epochs that
 * have come due, so the port's polling drives the clock. Each epoch is collected in _epoch through
 * on_epoch and send, then queued in _out, while replies go straight into the same queue and so
 * keep their order. A copy in _last serves the stale fault, and a new baud rate waits in
 * _pending_baud until transmit has passed the queue's mark.
 */
#include "serial_receiver_model.hpp"

#include <string.h>

namespace vyr
{
namespace sim
{

SerialReceiverModel::SerialReceiverModel(const char *chip, uint32_t baud, uint32_t period_ms) :
	ChipModel(chip), _baud(baud), _period_us(static_cast<uint64_t>(period_ms) * 1000)
{
}

SerialReceiverModel::~SerialReceiverModel()
{
	serial_device_detach_model(this);
}

uint64_t SerialReceiverModel::next_transmit_us() const
{
	// Zero asks to be polled at once: bytes are waiting, a rate change is pending, or the epoch
	// grid is not yet set.
	return !_out.empty() || _pending_baud != 0 || !_started ? 0 : _next_us;
}

void SerialReceiverModel::set_period_ms(uint32_t period_ms)
{
	if (period_ms > 0) {
		_period_us = static_cast<uint64_t>(period_ms) * 1000;
		_started = false; // the next epoch falls on the new period
	}
}

void SerialReceiverModel::set_period_us(uint64_t period_us)
{
	if (period_us > 0) {
		_period_us = period_us;
		_started = false;
	}
}

void SerialReceiverModel::emit_due(uint64_t now_us)
{
	if (!_started) {
		_started = true;
		// Epochs fall on multiples of the period, strictly after now: with 100 ms and now at 250
		// ms, the first is at 300 ms.
		_next_us = (now_us / _period_us + 1) * _period_us;
	}

	// A receiver nobody listened to for a while sends only its latest epoch.
	if (_next_us + 2 * _period_us < now_us) {
		_next_us = (now_us / _period_us) * _period_us;
	}

	while (_next_us <= now_us) {
		emit(_next_us);
		_next_us += _period_us;
	}
}

void SerialReceiverModel::receive(const uint8_t *data, size_t len, uint64_t now_us)
{
	emit_due(now_us);

	if (fault() == ChipFault::stop || fault() == ChipFault::garbage) {
		return;
	}

	for (size_t i = 0; i < len; i++) {
		on_byte(data[i], now_us);
	}
}

size_t SerialReceiverModel::transmit(uint8_t *out, size_t size, uint64_t now_us)
{
	emit_due(now_us);
	bool reached = false;
	const size_t n = _out.take(out, size, reached);

	if (reached && _pending_baud != 0) {
		_baud = _pending_baud;
		_pending_baud = 0;
	}

	return n;
}

void SerialReceiverModel::scramble(uint8_t *bytes, size_t len)
{
	// A xorshift generator: its state must never be zero, or it would give zeros from then on.
	for (size_t i = 0; i < len; i++) {
		_noise ^= _noise << 13;
		_noise ^= _noise >> 17;
		_noise ^= _noise << 5;
		bytes[i] = static_cast<uint8_t>(_noise);
	}
}

void SerialReceiverModel::emit(uint64_t epoch_us)
{
	const ChipFault f = fault();

	if (f == ChipFault::stop) {
		return;
	}

	// With nothing kept yet, a stale receiver builds one epoch below and repeats that one
	// afterwards.
	if (f == ChipFault::stale && !_last.empty()) {
		_out.push(_last.data(), _last.size());
		return;
	}

	const WorldState w = world().state();
	const GnssSolution s = gnss_solution(w, epoch_us, true, *this);
	_epoch.clear();
	on_epoch(s, w, epoch_us);

	if (f == ChipFault::garbage) {
		scramble(_epoch.data(), _epoch.size());

	} else {
		// Noise is not kept, so a later stale fault repeats a proper epoch.
		_last = _epoch;
	}

	_out.push(_epoch.data(), _epoch.size());
}

void SerialReceiverModel::send(const void *data, size_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(data);
	_epoch.insert(_epoch.end(), p, p + len);
}

void SerialReceiverModel::reply(const void *data, size_t len)
{
	if (fault() == ChipFault::stop) {
		return;
	}

	_out.push(data, len);
}

void SerialReceiverModel::reply_text(const char *text)
{
	reply(text, strlen(text));
}

void SerialReceiverModel::change_baud_after_reply(uint32_t baud)
{
	_pending_baud = baud;
	// The mark goes behind what is queued now, so the reply must be queued before this call to
	// leave at the old rate.
	_out.mark();
}

} // namespace sim
} // namespace vyr
