/*
 * The DroneCAN library's CAN driver on the processor's FDCAN1 controller, in classic CAN mode.
 *
 * CanIface drives the controller through its registers and message RAM: bit timing from a 24 MHz
 * kernel clock, a standard and an extended filter list, RX FIFO 0 of 64 elements drained by the
 * receive interrupt into a software ring, and 32 TX buffers used as a FIFO. CanDriver owns the one
 * interface and implements the library's readiness wait (select). The receive and transmit
 * interrupts signal the BusEvent, which wakes the node.
 *
 * Error numbers (returned negated): 1000 the initialisation request timed out, 1002 a bit rate of
 * 0 or one without a timing, 1003 no exact timing for the bit rate, 1004 a frame the controller
 * cannot send (error flag, length above 8), 1006 the clock-stop release timed out, 1008 more
 * filter configurations than the controller has filters for.
 *
 * Threads: everything but the interrupt handler runs in the node's work item; state the handler
 * changes is touched with interrupts masked.
 */
#pragma once

#include "thread.hpp"

#include <lib/uavcan/driver.hpp>

#include <stdint.h>

namespace uavcan_stm32h7
{

struct CanRxItem {
	uint64_t utc_usec{0};
	uavcan::CanFrame frame;
	uavcan::CanIOFlags flags{0};
};

class CanIface : public uavcan::CanIface, Noncopyable
{
public:
	static constexpr unsigned NumTxMailboxes = 32;
	static constexpr unsigned NumFilters = 14;

	static constexpr int16_t ErrInitRequestTimedOut = 1000;
	static constexpr int16_t ErrInvalidBitRate = 1002;
	static constexpr int16_t ErrBitRateNotExact = 1003;
	static constexpr int16_t ErrUnsupportedFrame = 1004;
	static constexpr int16_t ErrClockStopTimedOut = 1006;
	static constexpr int16_t ErrFilterNumConfigs = 1008;

	enum OperatingMode {
		NormalMode = 0,
		SilentMode = 1,
	};

	/* Register values (the count minus one) of one bit timing. */
	struct Timings {
		uint16_t prescaler{0};
		uint8_t sjw{0};
		uint8_t bs1{0};
		uint8_t bs2{0};
	};

	/* Absolute addresses of this interface's message RAM sections. */
	struct MessageRam {
		uint32_t StdIdFilterSA{0};
		uint32_t ExtIdFilterSA{0};
		uint32_t RxFIFO0SA{0};
		uint32_t RxFIFO1SA{0};
		uint32_t TxFIFOSA{0};
	};

	/* can: the controller's register base; self_index: 0 for FDCAN1 (its half of the message
	 * RAM); rx_buffer: storage of rx_capacity received frames. */
	CanIface(uint32_t can, BusEvent &update_event, uint8_t self_index, CanRxItem *rx_buffer, uint8_t rx_capacity);

	/* Configures the controller and joins the bus: 0 or a negated error number (above). The
	 * interface always runs in normal mode. */
	int init(uint32_t bitrate, OperatingMode mode);

	/* The timing for bitrate from the 24 MHz kernel clock, sampling near 87.5 %: 0 or -1002,
	 * -1003. */
	static int computeTimings(uint32_t bitrate, Timings &out_timings);

	// uavcan::CanIface
	int16_t send(const uavcan::CanFrame &frame, uavcan::MonotonicTime tx_deadline, uavcan::CanIOFlags flags) override;
	int16_t receive(uavcan::CanFrame &out_frame, uavcan::MonotonicTime &out_ts_monotonic, uavcan::UtcTime &out_ts_utc,
			uavcan::CanIOFlags &out_flags) override;
	int16_t configureFilters(const uavcan::CanFilterConfig *filter_configs, uint16_t num_configs) override;
	uint16_t getNumFilters() const override { return NumFilters; }
	/* Lost received frames, cancelled transmissions, and overflows of the receive ring. */
	uint64_t getErrorCount() const override;

	/* Interrupt context (the handler of the controller's lines). */
	void handleTxInterrupt(uint64_t utc_usec);
	void handleRxInterrupt(uint8_t fifo_index);
	void pollErrorFlagsFromISR();

	/* Node context: withdraws frames whose deadline passed (select does it). */
	void discardTimedOutTxMailboxes(uavcan::MonotonicTime current_time);
	/* Node context, interrupts masked: polls the error flags (select does it). */
	void pollErrorFlags();

	/* Whether the TX FIFO is configured and has room. */
	bool canAcceptNewTxFrame() const;
	bool isRxBufferEmpty() const;

	uint32_t getRxQueueOverflowCount() const;
	unsigned getRxQueueLength() const;
	/* Transmissions cancelled after a bus error. */
	uint32_t getVoluntaryTxAbortCount() const;
	/* Highest TX buffer index used since init, plus one. */
	uint8_t getPeakNumTxMailboxesUsed() const { return uint8_t(peak_tx_mailbox_index_ + 1); }
	/* Whether a frame was received since the last call (and clears it). */
	bool hadActivity();

private:
	class RxQueue
	{
	public:
		RxQueue(CanRxItem *buf, uint8_t capacity) : buf_(buf), capacity_(capacity) {}

		void push(const uavcan::CanFrame &frame, const uint64_t &utc_usec, uavcan::CanIOFlags flags);
		void pop(uavcan::CanFrame &out_frame, uint64_t &out_utc_usec, uavcan::CanIOFlags &out_flags);
		void reset();
		unsigned getLength() const { return len_; }
		uint32_t getOverflowCount() const { return overflow_cnt_; }

	private:
		CanRxItem *const buf_;
		const uint8_t capacity_;
		uint8_t in_{0};
		uint8_t out_{0};
		uint8_t len_{0};
		uint32_t overflow_cnt_{0};
	};

	struct TxItem {
		uavcan::MonotonicTime deadline;
		uavcan::CanFrame frame;
		uint8_t index{0};
		bool pending{false};
		bool loopback{false};
		bool abort_on_error{false};
	};

	uint32_t reg(uint32_t offset) const;
	void put(uint32_t offset, uint32_t value);
	/* Waits (1 ms steps, at most 1000) until CCCR & mask == value: false on time-out. */
	bool waitCccr(uint32_t mask, uint32_t value);
	void setupMessageRam();
	void cancelBuffer(unsigned index);

	MessageRam message_ram_;
	RxQueue rx_queue_;
	const uint32_t can_;
	uint64_t error_cnt_{0};
	uint32_t served_aborts_cnt_{0};
	BusEvent &update_event_;
	TxItem pending_tx_[NumTxMailboxes];
	uint8_t peak_tx_mailbox_index_{0};
	const uint8_t self_index_;
	bool had_activity_{false};
};

class CanDriver : public uavcan::CanDriver, Noncopyable
{
public:
	CanDriver(CanRxItem *rx_buffer, uint8_t rx_capacity);

	/* Stores the mask; the first call ever makes the one-time set-up (controller clock and
	 * reset, interrupt vectors). A mask without bit 0 gives 0 and initialises nothing; otherwise
	 * the result of FDCAN1's init. */
	int init(uint32_t bitrate, CanIface::OperatingMode mode, uint32_t enabledInterfaces);

	uavcan::CanIface *getIface(uint8_t iface_index) override;
	uint8_t getNumIfaces() const override { return num_ifaces_; }
	int16_t select(uavcan::CanSelectMasks &inout_masks, const uavcan::CanFrame *(&pending_tx)[MaxIfaces],
		       uavcan::MonotonicTime blocking_deadline) override;

	BusEvent &updateEvent() { return update_event_; }

private:
	uavcan::CanSelectMasks makeSelectMasks(const uavcan::CanFrame *(&pending_tx)[MaxIfaces]) const;

	BusEvent update_event_;
	CanIface if0_;
	uint8_t num_ifaces_{1};
	uint32_t enabledInterfaces_{0};
};

/* The driver with the storage of its receive ring. */
template<unsigned RxQueueCapacity = 21>
class CanInitHelper : Noncopyable
{
	static_assert(RxQueueCapacity > 0 && RxQueueCapacity <= 254, "receive ring capacity");

public:
	explicit CanInitHelper(uint32_t enabledInterfaces) :
		driver(queue_storage_, uint8_t(RxQueueCapacity)), enabledInterfaces_(enabledInterfaces) {}

	/* 0 or a negated error number of CanIface::init. */
	int init(uint32_t bitrate) { return driver.init(bitrate, CanIface::NormalMode, enabledInterfaces_); }

private:
	CanRxItem queue_storage_[RxQueueCapacity];

public:
	CanDriver driver;

private:
	const uint32_t enabledInterfaces_;
};

/* The handler of both FDCAN1 interrupt lines. */
int can1_irq(int irq, void *context, void *arg);

/* Tests only: forgets the initialised interface and the one-time set-up. */
void resetDriverForTests();

} // namespace uavcan_stm32h7
