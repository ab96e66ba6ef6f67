/*
 * Connects a uavcan node to a modelled CAN bus. send() fills transmit slots; the bus picks a frame
 * through offer() and reports its fate through transmitted() or transmit_failed(). Arriving frames
 * enter a ring that receive() empties, and select() sleeps on a semaphore that service() posts.
 * The node's calls that use the queues take the bus lock and first bring the bus up to the
 * present. The bus callbacks take no lock themselves, so they rely on their caller holding it.
 */
#include "can_host_node.hpp"

#include <vyr/clock.h>

#include <string.h>

namespace vyr
{
namespace can
{

// HostClock

uavcan::MonotonicTime HostClock::getMonotonic() const
{
	return uavcan::MonotonicTime::fromUSec(vyr_clock_us());
}

// Converts a monotonic time with the current offset. Until the first adjustUtc() it returns a
// default UtcTime.
uavcan::UtcTime HostClock::utcAt(uint64_t monotonic_us) const
{
	if (!_utc_set.load()) {
		return uavcan::UtcTime();
	}

	return uavcan::UtcTime::fromUSec(uint64_t(int64_t(monotonic_us) + _utc_offset_us.load()));
}

uavcan::UtcTime HostClock::getUtc() const
{
	return utcAt(vyr_clock_us());
}

void HostClock::adjustUtc(uavcan::UtcDuration adjustment)
{
	// The first adjustment starts UTC from zero at this moment. At monotonic 5 s, an adjustment of
	// 100 s gives an offset of -5 + 100 = 95 s, so UTC reads 100 s.
	if (!_utc_set.load()) {
		_utc_offset_us.store(-int64_t(vyr_clock_us()));
		_utc_set.store(true);
	}

	_utc_offset_us.fetch_add(adjustment.usec);
}

// HostNodeDriver

BusFrame HostNodeDriver::toBus(const uavcan::CanFrame &frame)
{
	BusFrame f;
	f.extended = frame.isExtended();
	f.remote = frame.isRemote();
	// uavcan keeps its frame flags in the upper bits of the id; the mask leaves only the 29 or 11
	// id bits.
	f.id = frame.id & (f.extended ? uavcan::CanFrame::MaskExtID : uavcan::CanFrame::MaskStdID);
	f.dlc = frame.dlc > 8 ? 8 : frame.dlc;
	memcpy(f.data, frame.data, f.dlc);
	return f;
}

uavcan::CanFrame HostNodeDriver::fromBus(const BusFrame &frame)
{
	uavcan::CanFrame f(frame.id | (frame.extended ? uavcan::CanFrame::FlagEFF : 0) |
			   (frame.remote ? uavcan::CanFrame::FlagRTR : 0), frame.data, frame.dlc);
	return f;
}

HostNodeDriver::HostNodeDriver(Bus &bus, HostClock &clock, uint32_t bitrate, const char *name) :
	Controller(name, false), _bus_ref(bus), _clock(clock), _bitrate_bps(bitrate)
{
	// The semaphore must exist before the bus knows this driver, because service() posts it.
	vyr_sem_init(&_event, 0);
	_bus_ref.attach(*this);
	Bus::Lock lock(_bus_ref);
	set_online(true, _bitrate_bps, _bus_ref.now_locked());
	_bus_ref.touch(_bus_ref.now_locked());
}

HostNodeDriver::~HostNodeDriver()
{
	// Detaches before the semaphore is destroyed, so that the bus no longer calls into this
	// driver. bus() may already be null.
	if (bus() != nullptr) {
		bus()->detach(*this);
	}

	vyr_sem_destroy(&_event);
}

void HostNodeDriver::setConnected(bool connected)
{
	Bus::Lock lock(_bus_ref);
	const uint64_t now = _bus_ref.now_locked();
	// Traffic up to now is worked off under the old connection state before that state changes.
	_bus_ref.catch_up(now);
	set_online(connected, _bitrate_bps, now);
	_bus_ref.touch(now);
}

unsigned HostNodeDriver::txPending()
{
	Bus::Lock lock(_bus_ref);
	_bus_ref.catch_up(_bus_ref.now_locked());
	unsigned n = 0;

	for (const TxItem &t : _tx) {
		n += t.used ? 1 : 0;
	}

	return n;
}

// Frees slots whose deadline has passed and counts each as an error. The frame on the wire keeps
// its slot, because transmitted() will look it up through _offered and send() could otherwise
// reuse it.
void HostNodeDriver::drop_expired_locked(uint64_t now_us)
{
	const bool on_wire = _bus_ref.transmitting(*this);

	for (int i = 0; i < int(kTxCapacity); i++) {
		if (_tx[i].used && _tx[i].deadline_us < now_us && !(on_wire && i == _offered)) {
			_tx[i].used = false;
			_errors++;
		}
	}
}

// Returns 1 when queued, 0 when all slots are taken and -1 when refused. Expired frames are
// dropped first, which can make room. A deadline equal to now is still accepted.
int16_t HostNodeDriver::send(const uavcan::CanFrame &frame, uavcan::MonotonicTime tx_deadline, uavcan::CanIOFlags flags)
{
	if (frame.isError() || frame.dlc > uavcan::CanFrame::MaxDataLen) {
		return -1;
	}

	Bus::Lock lock(_bus_ref);
	const uint64_t now = _bus_ref.now_locked();
	_bus_ref.catch_up(now);
	drop_expired_locked(now);

	if (tx_deadline.usec < now) {
		return -1; // a frame past its deadline must never reach the bus
	}

	for (TxItem &t : _tx) {
		if (!t.used) {
			t = TxItem{toBus(frame), tx_deadline.usec, flags, true};
			_bus_ref.touch(now);
			return 1;
		}
	}

	return 0;
}

int16_t HostNodeDriver::receive(uavcan::CanFrame &out_frame, uavcan::MonotonicTime &out_ts_monotonic,
				uavcan::UtcTime &out_ts_utc, uavcan::CanIOFlags &out_flags)
{
	Bus::Lock lock(_bus_ref);
	_bus_ref.catch_up(_bus_ref.now_locked());

	if (_rx_count == 0) {
		return 0;
	}

	const RxItem &item = _rx[_rx_head];
	out_frame = fromBus(item.frame);
	out_ts_monotonic = uavcan::MonotonicTime::fromUSec(item.monotonic_us);
	// The UTC stamp is worked out on reading, from the arrival time and the offset valid now.
	out_ts_utc = _clock.utcAt(item.monotonic_us);
	out_flags = item.flags;
	_rx_head = (_rx_head + 1) % kRxCapacity;
	_rx_count--;
	return 1;
}

int16_t HostNodeDriver::configureFilters(const uavcan::CanFilterConfig *, uint16_t num_configs)
{
	// Filters are not supported: only an empty list is accepted.
	return num_configs == 0 ? 0 : -1;
}

uint64_t HostNodeDriver::getErrorCount() const
{
	Bus::Lock lock(_bus_ref);
	return _errors;
}

// Waits until a requested direction is ready or the deadline passes. Only bit 0 of the masks is
// used, and a timeout also returns 1, with both masks empty.
int16_t HostNodeDriver::select(uavcan::CanSelectMasks &inout_masks, const uavcan::CanFrame *(&)[MaxIfaces],
			       uavcan::MonotonicTime blocking_deadline)
{
	const uavcan::CanSelectMasks wanted = inout_masks;

	for (;;) {
		uavcan::CanSelectMasks ready;

		{
			// This scope releases the lock before the wait below; holding it while asleep would
			// keep others from changing the queues.
			Bus::Lock lock(_bus_ref);
			const uint64_t now = _bus_ref.now_locked();
			_bus_ref.catch_up(now);
			drop_expired_locked(now);
			bool room = false;

			for (const TxItem &t : _tx) {
				room = room || !t.used;
			}

			ready.read = uint8_t((wanted.read & 1U) && _rx_count > 0 ? 1U : 0U);
			ready.write = uint8_t((wanted.write & 1U) && room ? 1U : 0U);
		}

		if ((ready.read | ready.write) != 0 || vyr_clock_us() >= blocking_deadline.usec) {
			inout_masks = ready;
			return 1;
		}

		// Waking proves nothing by itself, so the loop checks the queues and the deadline again.
		vyr_sem_wait_until(&_event, blocking_deadline.usec);
	}
}

bool HostNodeDriver::offer(BusFrame &frame)
{
	int best = -1;

	for (int i = 0; i < int(kTxCapacity); i++) {
		if (_tx[i].used && (best < 0 || _tx[i].frame.wins_over(_tx[best].frame))) {
			best = i;
		}
	}

	// Remembered so that the later report from the bus finds the slot; -1 means nothing was
	// offered.
	_offered = best;

	if (best < 0) {
		return false;
	}

	frame = _tx[best].frame;
	return true;
}

void HostNodeDriver::transmitted(uint64_t now_us)
{
	if (_offered < 0 || !_tx[_offered].used) {
		return;
	}

	TxItem &t = _tx[_offered];
	t.used = false;

	// A loopback frame returns through the receive ring, stamped with the time its transmission
	// ended.
	if (t.flags & uavcan::CanIOFlagLoopback) {
		push_rx_locked(t.frame, now_us, uavcan::CanIOFlagLoopback);
	}

	request_service();
}

void HostNodeDriver::transmit_failed(uint64_t)
{
	// Without the abort flag the frame keeps its slot, so offer() can present it again.
	if (_offered >= 0 && _tx[_offered].used && (_tx[_offered].flags & uavcan::CanIOFlagAbortOnError)) {
		_tx[_offered].used = false;
		_errors++;
		request_service();
	}
}

void HostNodeDriver::received(const BusFrame &frame, uint64_t now_us)
{
	push_rx_locked(frame, now_us, 0);
	request_service();
}

void HostNodeDriver::push_rx_locked(const BusFrame &frame, uint64_t now_us, uavcan::CanIOFlags flags)
{
	// A full ring gives up its oldest frame for the new one and counts an error.
	if (_rx_count == kRxCapacity) {
		_rx_head = (_rx_head + 1) % kRxCapacity;
		_rx_count--;
		_errors++;
	}

	// The free place follows the newest entry: head 3 with 2 frames held gives index 5, modulo
	// kRxCapacity.
	_rx[(_rx_head + _rx_count) % kRxCapacity] = RxItem{frame, now_us, flags};
	_rx_count++;
}

void HostNodeDriver::service()
{
	int value = 0;
	vyr_sem_getvalue(&_event, &value);

	// One pending post is enough, since select() rechecks everything on waking; repeated events
	// must not pile up.
	if (value <= 0) {
		vyr_sem_post(&_event);
	}
}

} // namespace can
} // namespace vyr
