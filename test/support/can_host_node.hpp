/*
 * A node outside the flight controller on the host's CAN bus: the CAN driver and clock that a
 * DroneCAN library node (src/lib/uavcan) runs on when a test puts a peripheral on the bus.
 *
 * HostNodeDriver is a controller of the bus with the driver interface of the library: up to 32
 * frames wait to be sent and the bus takes the highest-priority one each time the wire is free
 * (as a controller with many mailboxes), a frame past its deadline is dropped before it is sent,
 * a frame sent with loop-back comes back once it was on the wire, and one marked abort-on-error
 * is dropped at its first failed attempt. Up to 256 received frames wait to be taken (the oldest
 * goes when full, and counts as an error). Time stamps are the platform clock's (monotonic) and
 * the node's HostClock (UTC). It leaves bus-off on its own.
 *
 * HostClock: monotonic time is the platform clock (vyr/clock.h, test clock included); UTC is
 * monotonic time plus an offset that adjustUtc() moves at once (no rate steering).
 *
 * Threads: the node's own calls come from one thread (the library is single-threaded); the bus
 * reaches the driver from its pump. select() waits on the platform clock.
 */
#pragma once

#include <can/can_bus.hpp>
#include <lib/uavcan/driver.hpp>
#include <vyr/sem.h>

#include <atomic>
#include <stdint.h>

namespace vyr
{
namespace can
{

class HostClock : public uavcan::SystemClock
{
public:
	uavcan::MonotonicTime getMonotonic() const override;
	uavcan::UtcTime getUtc() const override;
	void adjustUtc(uavcan::UtcDuration adjustment) override;

	/* UTC at a monotonic time (0 while not set). */
	uavcan::UtcTime utcAt(uint64_t monotonic_us) const;

private:
	std::atomic<int64_t> _utc_offset_us{0};
	std::atomic<bool> _utc_set{false};
};

class HostNodeDriver : public Controller, public uavcan::CanDriver, public uavcan::CanIface
{
public:
	static constexpr unsigned kTxCapacity = 32;
	static constexpr unsigned kRxCapacity = 256;

	/* Attaches to bus at bitrate (online at once). */
	HostNodeDriver(Bus &bus, HostClock &clock, uint32_t bitrate, const char *name = "node");
	~HostNodeDriver() override;

	// uavcan::CanDriver
	uavcan::CanIface *getIface(uint8_t index) override { return index == 0 ? this : nullptr; }
	uint8_t getNumIfaces() const override { return 1; }
	int16_t select(uavcan::CanSelectMasks &inout_masks, const uavcan::CanFrame *(&pending_tx)[MaxIfaces],
		       uavcan::MonotonicTime blocking_deadline) override;

	// uavcan::CanIface
	int16_t send(const uavcan::CanFrame &frame, uavcan::MonotonicTime tx_deadline, uavcan::CanIOFlags flags) override;
	int16_t receive(uavcan::CanFrame &out_frame, uavcan::MonotonicTime &out_ts_monotonic, uavcan::UtcTime &out_ts_utc,
			uavcan::CanIOFlags &out_flags) override;
	int16_t configureFilters(const uavcan::CanFilterConfig *configs, uint16_t num_configs) override;
	uint16_t getNumFilters() const override { return 0; }
	uint64_t getErrorCount() const override;

	/* Plugs the node off the wire (false) or back in at its bit rate. */
	void setConnected(bool connected);
	/* Frames waiting to be sent. */
	unsigned txPending();

	/* Converts between the library's frames and the bus's. */
	static BusFrame toBus(const uavcan::CanFrame &frame);
	static uavcan::CanFrame fromBus(const BusFrame &frame);

protected:
	bool offer(BusFrame &frame) override;
	void transmitted(uint64_t now_us) override;
	void transmit_failed(uint64_t now_us) override;
	void received(const BusFrame &frame, uint64_t now_us) override;
	void service() override;

private:
	struct TxItem {
		BusFrame frame;
		uint64_t deadline_us;
		uavcan::CanIOFlags flags;
		bool used;
	};

	struct RxItem {
		BusFrame frame;
		uint64_t monotonic_us;
		uavcan::CanIOFlags flags;
	};

	void drop_expired_locked(uint64_t now_us);
	void push_rx_locked(const BusFrame &frame, uint64_t now_us, uavcan::CanIOFlags flags);

	Bus &_bus_ref;
	HostClock &_clock;
	const uint32_t _bitrate_bps;
	vyr_sem_t _event;
	TxItem _tx[kTxCapacity] {};
	int _offered{-1};          // index of the frame given to the wire
	RxItem _rx[kRxCapacity] {};
	unsigned _rx_head{0};
	unsigned _rx_count{0};
	uint64_t _errors{0};
};

} // namespace can
} // namespace vyr
