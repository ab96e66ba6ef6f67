/*
 * An in-process CAN bus for tests: several nodes, each with its own LoopbackDriver and clock,
 * joined on one virtual bus.
 *
 * A frame a driver sends is on the bus at once: every other driver receives it (time-stamped
 * with its own clock), the sender too when it asked for loop-back, and the bus keeps a log of
 * every frame. Tests can hold a driver's transmissions back (setTxBlocked), put raw frames on the
 * bus (inject) and read the log. Fixed capacities, no allocation; one thread.
 */
#pragma once

#include <stdint.h>

#include <lib/uavcan/driver.hpp>

namespace uavcan
{

class LoopbackDriver;

/* A clock for tests: monotonic time moves only when told; UTC is monotonic time plus an offset. */
class ManualClock : public SystemClock
{
public:
	explicit ManualClock(uint64_t start_usec = 1000000) : _mono(start_usec) {}

	MonotonicTime getMonotonic() const override { return MonotonicTime::fromUSec(_mono); }
	UtcTime getUtc() const override { return _utc_set ? UtcTime::fromUSec(uint64_t(int64_t(_mono) + _utc_offset)) : UtcTime(); }

	/* Adjustments move the clock at once (no rate steering). */
	void adjustUtc(UtcDuration adjustment) override
	{
		if (!_utc_set) {
			_utc_offset = -int64_t(_mono);
			_utc_set = true;
		}

		_utc_offset += adjustment.usec;
		_adjustments++;
	}

	void advance(uint64_t usec) { _mono += usec; }
	void setUtc(uint64_t utc_usec)
	{
		_utc_offset = int64_t(utc_usec) - int64_t(_mono);
		_utc_set = true;
	}

	uint32_t getAdjustmentCount() const { return _adjustments; }

private:
	uint64_t _mono;
	int64_t _utc_offset{0};
	bool _utc_set{false};
	uint32_t _adjustments{0};
};

class LoopbackBus
{
public:
	static constexpr unsigned MaxDrivers = 8;
	static constexpr unsigned LogCapacity = 512;

	/* Puts a frame on the bus as if an outside node sent it: every driver receives it. */
	void inject(const CanFrame &frame) { transmit(nullptr, frame, 0); }

	/* Frames seen on the bus, oldest first (the newest LogCapacity). */
	unsigned getLogSize() const { return _log_count < LogCapacity ? _log_count : LogCapacity; }
	const CanFrame &getLogFrame(unsigned index) const;
	uint32_t getTotalFrames() const { return _log_count; }
	void clearLog() { _log_count = 0; }

private:
	friend class LoopbackDriver;

	void attach(LoopbackDriver *driver);
	void detach(LoopbackDriver *driver);
	void transmit(LoopbackDriver *sender, const CanFrame &frame, CanIOFlags flags);

	LoopbackDriver *_drivers[MaxDrivers] {};
	CanFrame _log[LogCapacity] {};
	uint32_t _log_count{0};
};

/* One node's CAN driver with a single interface on a LoopbackBus. */
class LoopbackDriver : public CanDriver, public CanIface
{
public:
	static constexpr unsigned RxCapacity = 256;

	LoopbackDriver(LoopbackBus &bus, SystemClock &clock) : _bus(bus), _clock(clock) { _bus.attach(this); }
	~LoopbackDriver() override { _bus.detach(this); }

	LoopbackDriver(const LoopbackDriver &) = delete;
	LoopbackDriver &operator=(const LoopbackDriver &) = delete;

	// CanDriver
	CanIface *getIface(uint8_t index) override { return index == 0 ? this : nullptr; }
	uint8_t getNumIfaces() const override { return 1; }
	int16_t select(CanSelectMasks &inout_masks, const CanFrame *(&pending_tx)[MaxIfaces],
		       MonotonicTime blocking_deadline) override;

	// CanIface
	int16_t send(const CanFrame &frame, MonotonicTime tx_deadline, CanIOFlags flags) override;
	int16_t receive(CanFrame &out_frame, MonotonicTime &out_ts_monotonic, UtcTime &out_ts_utc,
			CanIOFlags &out_flags) override;
	int16_t configureFilters(const CanFilterConfig *configs, uint16_t num_configs) override;
	uint16_t getNumFilters() const override { return 0; }
	uint64_t getErrorCount() const override { return _rx_overflows; }

	/* While blocked, send() has no room (returns 0) and nothing leaves this driver. */
	void setTxBlocked(bool blocked) { _tx_blocked = blocked; }

	/* Makes the next n frames this driver would receive vanish (a lossy bus). */
	void dropNextReceived(unsigned n) { _drop_next = n; }

	unsigned getRxQueueLength() const { return _rx_count; }
	uint32_t getFramesSent() const { return _frames_sent; }

private:
	friend class LoopbackBus;

	struct RxItem {
		CanFrame frame;
		MonotonicTime ts_monotonic;
		UtcTime ts_utc;
		CanIOFlags flags;
	};

	void deliver(const CanFrame &frame, CanIOFlags flags);

	LoopbackBus &_bus;
	SystemClock &_clock;
	RxItem _rx[RxCapacity] {};
	unsigned _rx_head{0};
	unsigned _rx_count{0};
	uint64_t _rx_overflows{0};
	uint32_t _frames_sent{0};
	unsigned _drop_next{0};
	bool _tx_blocked{false};
};

} // namespace uavcan
