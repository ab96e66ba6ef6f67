/*
 * Runs one CAN controller from two sides: the node's calls queue frames into message RAM and
 * collect received ones, while can1_irq moves arrived frames into a software ring and settles
 * finished transmissions. CanDriver::init hides the interface from the handler, by setting ifaces
 * to null, until CanIface::init has succeeded. Both sides share the ring, the pending_tx_ records
 * and the counters, so the node's calls touch them under a CriticalSectionLocker. A pending_tx_
 * record mirrors one hardware TX buffer until completion, a bus error or its deadline ends it.
 * select withdraws overdue frames, reports readiness and otherwise waits for the event both
 * interrupts signal.
 */
#include "can.hpp"

#include "clock.hpp"

#include <vyr/clock.h>
#include <vyr/fdcan.h>
#include <vyr/mmio.h>
#include <vyr/nvic.h>
#include <vyr/rcc.h>

namespace uavcan_stm32h7
{
namespace
{
constexpr uint32_t kKernelClockHz = 24000000;
constexpr uint32_t kMessageRamPerInterface = 5120;

// Message RAM layout of one interface (byte offsets from its half of the RAM).
constexpr uint32_t kStdFilterOffset = 0x000;
constexpr uint32_t kStdFilterCount = 128;
constexpr uint32_t kExtFilterOffset = 0x200;
// 64 elements of two words take 0x200 bytes and end exactly where RX FIFO 0 begins, so a larger
// count needs the later offsets moved.
constexpr uint32_t kExtFilterCount = 64;
constexpr uint32_t kRxFifo0Offset = 0x400;
// 64 elements of 16 bytes reach from 0x400 to 0x800. The 32 TX elements behind them end at 0xA00,
// inside the 5120 bytes.
constexpr uint32_t kRxFifo0Count = 64;
constexpr uint32_t kTxFifoOffset = 0x800;
constexpr uint32_t kElementBytes = 16; // 8-byte header, 8 data bytes

constexpr uint32_t kInterruptsEnabled = VYR_FDCAN_IR_RF0N | VYR_FDCAN_IR_RF0F | VYR_FDCAN_IR_RF1N | VYR_FDCAN_IR_RF1F |
					VYR_FDCAN_IR_TC | VYR_FDCAN_IR_BO; // 0x02000255
constexpr uint32_t kRxFifo0Flags = VYR_FDCAN_IR_RF0N | VYR_FDCAN_IR_RF0F;
constexpr uint32_t kRxFifo1Flags = VYR_FDCAN_IR_RF1N | VYR_FDCAN_IR_RF1F;

// Polls of the initialisation handshakes, 1 ms apart.
constexpr unsigned kHandshakePolls = 1000;
constexpr uint32_t kHandshakePollUs = 1000;

// Null before the first successful init, during a re-initialisation and after a failed one.
CanIface *ifaces = nullptr; // the initialised interface; the interrupt handler uses it
bool one_time_setup_done = false;

// The configuration registers take section starts as offsets into the message RAM, while the
// processor accesses elements by absolute address.
uint32_t ram_offset(uint32_t address)
{
	return address - VYR_FDCAN_MSGRAM_BASE;
}
} // namespace

// Receive ring

void CanIface::RxQueue::push(const uavcan::CanFrame &frame, const uint64_t &utc_usec, uavcan::CanIOFlags flags)
{
	// In a full ring in_ equals out_, so this overwrites the oldest frame and out_ has to move on
	// as well. With a capacity of 21 the 22nd push writes slot 0 and leaves both indices at 1 and
	// the length at 21.
	CanRxItem &item = buf_[in_];
	item.frame = frame;
	item.utc_usec = utc_usec;
	item.flags = flags;
	in_ = uint8_t((in_ + 1) % capacity_);

	if (len_ == capacity_) {
		// Full: the oldest frame goes.
		out_ = uint8_t((out_ + 1) % capacity_);

		// Stops at the maximum instead of wrapping to a small count.
		if (overflow_cnt_ < 0xffffffffu) {
			overflow_cnt_++;
		}

	} else {
		len_++;
	}
}

// Needs a non-empty ring: at length 0 the decrement would wrap len_ to 255. receive checks the
// length under the same lock.
void CanIface::RxQueue::pop(uavcan::CanFrame &out_frame, uint64_t &out_utc_usec, uavcan::CanIOFlags &out_flags)
{
	const CanRxItem &item = buf_[out_];
	out_frame = item.frame;
	out_utc_usec = item.utc_usec;
	out_flags = item.flags;
	out_ = uint8_t((out_ + 1) % capacity_);
	len_--;
}

void CanIface::RxQueue::reset()
{
	in_ = 0;
	out_ = 0;
	len_ = 0;
	overflow_cnt_ = 0;
}

// Interface

CanIface::CanIface(uint32_t can, BusEvent &update_event, uint8_t self_index, CanRxItem *rx_buffer,
		   uint8_t rx_capacity) :
	rx_queue_(rx_buffer, rx_capacity), can_(can), update_event_(update_event), self_index_(self_index)
{
}

uint32_t CanIface::reg(uint32_t offset) const
{
	return vyr_getreg32(can_ + offset);
}

void CanIface::put(uint32_t offset, uint32_t value)
{
	vyr_putreg32(can_ + offset, value);
}

bool CanIface::waitCccr(uint32_t mask, uint32_t value)
{
	for (unsigned i = 0; i < kHandshakePolls; i++) {
		if ((reg(VYR_FDCAN_CCCR) & mask) == value) {
			return true;
		}

		vyr_udelay(kHandshakePollUs);
	}

	// One more read, for a change that came during the final delay.
	return (reg(VYR_FDCAN_CCCR) & mask) == value;
}

int CanIface::computeTimings(uint32_t bitrate, Timings &out_timings)
{
	if (bitrate == 0) {
		return -ErrInvalidBitRate;
	}

	// Fewer quanta per bit at high rates keep the prescaler an integer.
	const uint32_t max_quanta_per_bit = bitrate >= 1000000 ? 10 : 17;
	// The division truncates, so an inexact rate shows only in the check at the end: 1100000 gives
	// 21, which splits into 7 quanta with prescaler 3, yet 24000000 / 21 is 1142857.
	const uint32_t prescaler_bs = kKernelClockHz / bitrate;

	// One quantum of the bit is the fixed synchronisation segment; bs1 and bs2 share the rest. At
	// 1000000 the 24 clocks of a bit divide by neither 10 nor 9 quanta but by 8, which leaves 7 to
	// share and a prescaler of 3.
	uint32_t bs1_bs2_sum = max_quanta_per_bit - 1;

	while (prescaler_bs % (1 + bs1_bs2_sum) != 0) {
		if (bs1_bs2_sum <= 2) {
			return -ErrInvalidBitRate;
		}

		bs1_bs2_sum--;
	}

	const uint32_t prescaler = prescaler_bs / (1 + bs1_bs2_sum);

	// A rate above the kernel clock makes prescaler_bs 0, which passes the loop at once and is
	// refused here as prescaler 0.
	if (prescaler < 1 || prescaler > 1024) {
		return -ErrInvalidBitRate;
	}

	// Sample point at 7/8 of the bit, at most 90 %.
	uint32_t bs1 = (7 * bs1_bs2_sum + 3) / 8;
	uint32_t bs2 = bs1_bs2_sum - bs1;
	// The sample falls after the synchronisation quantum and bs1: 7 shared quanta give bs1 6 and
	// bs2 1, so 7 of 8 quanta or 875.
	const uint32_t sample_point_permill = 1000 * (1 + bs1) / (1 + bs1 + bs2);

	if (sample_point_permill > 900) {
		// Moves one quantum to bs2. 10 shared quanta first split into 9 and 1, sampled at 909;
		// here they become 8 and 2, sampled at 818.
		bs1 = (7 * bs1_bs2_sum - 1) / 8;
		bs2 = bs1_bs2_sum - bs1;
	}

	if (kKernelClockHz / (prescaler * (1 + bs1 + bs2)) != bitrate || bs2 < 1 || bs2 - 1 > 7 || bs1 < 1) {
		return -ErrBitRateNotExact;
	}

	out_timings.prescaler = uint16_t(prescaler - 1);
	out_timings.sjw = 0; // one quantum
	out_timings.bs1 = uint8_t(bs1 - 1);
	out_timings.bs2 = uint8_t(bs2 - 1);
	return 0;
}

void CanIface::setupMessageRam()
{
	const uint32_t base = VYR_FDCAN_MSGRAM_BASE + self_index_ * kMessageRamPerInterface;
	message_ram_.StdIdFilterSA = base + kStdFilterOffset;
	message_ram_.ExtIdFilterSA = base + kExtFilterOffset;
	message_ram_.RxFIFO0SA = base + kRxFifo0Offset;
	message_ram_.RxFIFO1SA = 0; // not configured
	message_ram_.TxFIFOSA = base + kTxFifoOffset;

	put(VYR_FDCAN_SIDFC, (kStdFilterCount << VYR_FDCAN_SIDFC_LSS_SHIFT) | ram_offset(message_ram_.StdIdFilterSA));
	put(VYR_FDCAN_XIDFC, (kExtFilterCount << VYR_FDCAN_XIDFC_LSE_SHIFT) | ram_offset(message_ram_.ExtIdFilterSA));

	// Message RAM keeps old contents, which would act as filters; a zeroed element is disabled.
	for (uint32_t i = 0; i < kStdFilterCount; i++) {
		vyr_putreg32(message_ram_.StdIdFilterSA + 4 * i, 0);
	}

	for (uint32_t i = 0; i < 2 * kExtFilterCount; i++) {
		vyr_putreg32(message_ram_.ExtIdFilterSA + 4 * i, 0);
	}

	put(VYR_FDCAN_RXESC, 0); // 8-byte data fields
	put(VYR_FDCAN_TXESC, 0);
	put(VYR_FDCAN_RXF0C, (kRxFifo0Count << VYR_FDCAN_RXFC_S_SHIFT) | ram_offset(message_ram_.RxFIFO0SA));
	// FIFO mode (TFQM 0), no dedicated buffers.
	put(VYR_FDCAN_TXBC, (NumTxMailboxes << VYR_FDCAN_TXBC_TFQS_SHIFT) | ram_offset(message_ram_.TxFIFOSA));
}

int CanIface::init(uint32_t bitrate, OperatingMode)
{
	{
		CriticalSectionLocker locker;

		// Out of clock stop, then into initialisation with configuration changes enabled.
		put(VYR_FDCAN_CCCR, reg(VYR_FDCAN_CCCR) & ~VYR_FDCAN_CCCR_CSR);

		if (!waitCccr(VYR_FDCAN_CCCR_CSA, 0)) {
			return -ErrClockStopTimedOut;
		}

		put(VYR_FDCAN_CCCR, reg(VYR_FDCAN_CCCR) | VYR_FDCAN_CCCR_INIT);

		if (!waitCccr(VYR_FDCAN_CCCR_INIT, VYR_FDCAN_CCCR_INIT)) {
			return -ErrInitRequestTimedOut;
		}

		// The controller accepts CCE only while INIT is set, and the timing, filter and message
		// RAM registers written below only while both are.
		put(VYR_FDCAN_CCCR, reg(VYR_FDCAN_CCCR) | VYR_FDCAN_CCCR_CCE);
		put(VYR_FDCAN_IE, 0);

		rx_queue_.reset();
		error_cnt_ = 0;
		served_aborts_cnt_ = 0;

		// Frames still queued from an earlier run are forgotten, without loop-back or error count.
		for (TxItem &t : pending_tx_) {
			t = TxItem();
		}

		peak_tx_mailbox_index_ = 0;
		had_activity_ = false;
	}

	Timings timings;
	const int timing_result = computeTimings(bitrate, timings);

	if (timing_result < 0) {
		// Stays in initialisation: a controller at a rate nobody else uses would only disturb
		// the bus.
		return timing_result;
	}

	put(VYR_FDCAN_NBTP, (uint32_t(timings.sjw) << VYR_FDCAN_NBTP_NSJW_SHIFT) |
	    (uint32_t(timings.prescaler) << VYR_FDCAN_NBTP_NBRP_SHIFT) | (uint32_t(timings.bs1) << VYR_FDCAN_NBTP_NTSEG1_SHIFT) |
	    (uint32_t(timings.bs2) << VYR_FDCAN_NBTP_NTSEG2_SHIFT));
	// The data phase is never used; it gets the same timing.
	put(VYR_FDCAN_DBTP, (uint32_t(timings.prescaler) << VYR_FDCAN_DBTP_DBRP_SHIFT) |
	    (uint32_t(timings.bs1) << VYR_FDCAN_DBTP_DTSEG1_SHIFT) | (uint32_t(timings.bs2) << VYR_FDCAN_DBTP_DTSEG2_SHIFT) |
	    (uint32_t(timings.sjw) << VYR_FDCAN_DBTP_DSJW_SHIFT));
	put(VYR_FDCAN_CCCR, reg(VYR_FDCAN_CCCR) & ~VYR_FDCAN_CCCR_FDOE); // classic frames only

	// Writing ones clears the flags. This comes before the enable, else flags of an earlier run
	// would raise interrupts at once.
	put(VYR_FDCAN_IR, 0xffffffffu);
	put(VYR_FDCAN_IE, kInterruptsEnabled);
	put(VYR_FDCAN_ILS, VYR_FDCAN_IR_TC); // transmission completed on line 1, the rest on line 0
	// A buffer's completion sets TC only if its bit is set here; without it handleTxInterrupt
	// would not learn of sent frames.
	put(VYR_FDCAN_TXBTIE, 0xffffffffu);
	put(VYR_FDCAN_ILE, VYR_FDCAN_ILE_EINT0 | VYR_FDCAN_ILE_EINT1);

	setupMessageRam();

	// Frames no filter matches go into RX FIFO 0.
	put(VYR_FDCAN_GFC, 0);

	// Has to be the last write: leaving INIT also drops CCE and locks the configuration registers
	// again.
	put(VYR_FDCAN_CCCR, reg(VYR_FDCAN_CCCR) & ~VYR_FDCAN_CCCR_INIT); // joins the bus
	return 0;
}

int16_t CanIface::send(const uavcan::CanFrame &frame, uavcan::MonotonicTime tx_deadline, uavcan::CanIOFlags flags)
{
	if (frame.isError() || frame.dlc > 8) {
		return -ErrUnsupportedFrame;
	}

	// Held until the record is filled in, so that the completion interrupt cannot meet a
	// half-written pending_tx_ entry.
	CriticalSectionLocker locker;
	const uint32_t txfqs = reg(VYR_FDCAN_TXFQS);

	if (txfqs & VYR_FDCAN_TXFQS_TFQF) {
		return 0;
	}

	// The controller names the next free buffer; the same number selects the message RAM element,
	// the request bit and the pending_tx_ record.
	const uint8_t index = uint8_t((txfqs & VYR_FDCAN_TXFQS_TFQPI_MASK) >> VYR_FDCAN_TXFQS_TFQPI_SHIFT);
	const uint32_t element = message_ram_.TxFIFOSA + index * kElementBytes;

	uint32_t id_word;

	if (frame.isExtended()) {
		id_word = VYR_FDCAN_ELEM_XTD | (frame.id & uavcan::CanFrame::MaskExtID);

	} else {
		id_word = (frame.id & uavcan::CanFrame::MaskStdID) << VYR_FDCAN_ELEM_STDID_SHIFT;
	}

	if (frame.isRemote()) {
		id_word |= VYR_FDCAN_ELEM_RTR;
	}

	vyr_putreg32(element, id_word);
	// Classic frame, no event, the buffer index as message marker.
	vyr_putreg32(element + 4, (uint32_t(frame.dlc) << VYR_FDCAN_ELEM_DLC_SHIFT) | (uint32_t(index) << VYR_FDCAN_ELEM_MM_SHIFT));
	// Byte 0 goes into the lowest 8 bits. All eight bytes are written whatever the length; the
	// controller sends only as many as the DLC says.
	vyr_putreg32(element + 8, uint32_t(frame.data[0]) | uint32_t(frame.data[1]) << 8 | uint32_t(frame.data[2]) << 16 |
		     uint32_t(frame.data[3]) << 24);
	vyr_putreg32(element + 12, uint32_t(frame.data[4]) | uint32_t(frame.data[5]) << 8 | uint32_t(frame.data[6]) << 16 |
		     uint32_t(frame.data[7]) << 24);

	// Requested only after all four words are in place, because the controller may start on the
	// element immediately.
	put(VYR_FDCAN_TXBAR, 1u << index);

	TxItem &item = pending_tx_[index];
	item.deadline = tx_deadline;
	item.frame = frame;
	item.index = index;
	item.pending = true;
	item.loopback = (flags & uavcan::CanIOFlagLoopback) != 0;
	item.abort_on_error = (flags & uavcan::CanIOFlagAbortOnError) != 0;

	if (index > peak_tx_mailbox_index_) {
		peak_tx_mailbox_index_ = index;
	}

	return 1;
}

int16_t CanIface::receive(uavcan::CanFrame &out_frame, uavcan::MonotonicTime &out_ts_monotonic,
			  uavcan::UtcTime &out_ts_utc, uavcan::CanIOFlags &out_flags)
{
	// This is the time of the call, not of arrival; the interrupt's stamp is returned as UTC. It
	// is set even if the ring is empty and the result is 0.
	out_ts_monotonic = clock::getMonotonic();
	uint64_t utc_usec = 0;

	{
		CriticalSectionLocker locker;

		if (rx_queue_.getLength() == 0) {
			return 0;
		}

		rx_queue_.pop(out_frame, utc_usec, out_flags);
	}

	out_ts_utc = uavcan::UtcTime::fromUSec(utc_usec);
	return 1;
}

// Replaces both lists as a whole. The controller is off the bus while INIT is set, and
// filter_configs is not read when num_configs is 0, so it may be null then.
int16_t CanIface::configureFilters(const uavcan::CanFilterConfig *filter_configs, uint16_t num_configs)
{
	if (num_configs > NumFilters) {
		return -ErrFilterNumConfigs;
	}

	CriticalSectionLocker locker;
	put(VYR_FDCAN_CCCR, reg(VYR_FDCAN_CCCR) | VYR_FDCAN_CCCR_INIT);

	if (!waitCccr(VYR_FDCAN_CCCR_INIT, VYR_FDCAN_CCCR_INIT)) {
		return -ErrInitRequestTimedOut;
	}

	put(VYR_FDCAN_CCCR, reg(VYR_FDCAN_CCCR) | VYR_FDCAN_CCCR_CCE);

	// Each configuration is a classic id-and-mask element storing into RX FIFO 0: in the
	// standard list, the extended list or both, by the extended flag of its mask and id.
	uint32_t num_std = 0;
	uint32_t num_ext = 0;

	for (uint16_t i = 0; i < num_configs; i++) {
		const uavcan::CanFilterConfig &cfg = filter_configs[i];
		// FlagEFF in the mask makes the frame type count. Mask 0x7FF with the flag and id 0x123
		// gives one standard element; without the flag in the mask the filter is written to both
		// lists.
		const bool type_matters = (cfg.mask & uavcan::CanFrame::FlagEFF) != 0;
		const bool extended_only = type_matters && (cfg.id & uavcan::CanFrame::FlagEFF) != 0;
		const bool standard_only = type_matters && !extended_only;

		if (!extended_only) {
			vyr_putreg32(message_ram_.StdIdFilterSA + 4 * num_std,
				     (VYR_FDCAN_FILTER_CLASSIC << VYR_FDCAN_SFT_SHIFT) | (VYR_FDCAN_FILTER_STORE_FIFO0 << VYR_FDCAN_SFEC_SHIFT) |
				     ((cfg.id & uavcan::CanFrame::MaskStdID) << VYR_FDCAN_SFID1_SHIFT) | (cfg.mask & uavcan::CanFrame::MaskStdID));
			num_std++;
		}

		if (!standard_only) {
			vyr_putreg32(message_ram_.ExtIdFilterSA + 8 * num_ext,
				     (VYR_FDCAN_FILTER_STORE_FIFO0 << VYR_FDCAN_EFEC_SHIFT) | (cfg.id & uavcan::CanFrame::MaskExtID));
			vyr_putreg32(message_ram_.ExtIdFilterSA + 8 * num_ext + 4,
				     (VYR_FDCAN_FILTER_CLASSIC << VYR_FDCAN_EFT_SHIFT) | (cfg.mask & uavcan::CanFrame::MaskExtID));
			num_ext++;
		}
	}

	// The sizes cover just the elements written above, so leftovers of a longer earlier list are
	// out of reach.
	put(VYR_FDCAN_SIDFC, (num_std << VYR_FDCAN_SIDFC_LSS_SHIFT) | ram_offset(message_ram_.StdIdFilterSA));
	put(VYR_FDCAN_XIDFC, (num_ext << VYR_FDCAN_XIDFC_LSE_SHIFT) | ram_offset(message_ram_.ExtIdFilterSA));
	// No configuration: everything is accepted; else what no element matches is rejected.
	put(VYR_FDCAN_GFC, num_configs == 0 ? 0 : (VYR_FDCAN_GFC_REJECT << VYR_FDCAN_GFC_ANFS_SHIFT) |
	    (VYR_FDCAN_GFC_REJECT << VYR_FDCAN_GFC_ANFE_SHIFT));
	put(VYR_FDCAN_CCCR, reg(VYR_FDCAN_CCCR) & ~VYR_FDCAN_CCCR_INIT);
	return 0;
}

uint64_t CanIface::getErrorCount() const
{
	// error_cnt_ has 64 bits, which a 32-bit processor may read in two steps; an interrupt between
	// them could give a mixed value.
	CriticalSectionLocker locker;
	return error_cnt_ + rx_queue_.getOverflowCount();
}

uint32_t CanIface::getRxQueueOverflowCount() const
{
	CriticalSectionLocker locker;
	return rx_queue_.getOverflowCount();
}

unsigned CanIface::getRxQueueLength() const
{
	CriticalSectionLocker locker;
	return rx_queue_.getLength();
}

uint32_t CanIface::getVoluntaryTxAbortCount() const
{
	CriticalSectionLocker locker;
	return served_aborts_cnt_;
}

bool CanIface::hadActivity()
{
	// Reading and clearing are one step for the interrupt handler; a frame arriving between them
	// would otherwise go unnoticed.
	CriticalSectionLocker locker;
	const bool had = had_activity_;
	had_activity_ = false;
	return had;
}

bool CanIface::isRxBufferEmpty() const
{
	CriticalSectionLocker locker;
	return rx_queue_.getLength() == 0;
}

bool CanIface::canAcceptNewTxFrame() const
{
	// The size field is 0 after a controller reset until setupMessageRam writes it, so nothing is
	// accepted before then.
	const uint32_t configured = (reg(VYR_FDCAN_TXBC) >> VYR_FDCAN_TXBC_TFQS_SHIFT) & 0x3fu;
	return configured != 0 && (reg(VYR_FDCAN_TXFQS) & VYR_FDCAN_TXFQS_TFQF) == 0;
}

void CanIface::handleRxInterrupt(uint8_t fifo_index)
{
	const uint32_t config_reg = fifo_index == 0 ? VYR_FDCAN_RXF0C : VYR_FDCAN_RXF1C;
	const uint32_t status_reg = fifo_index == 0 ? VYR_FDCAN_RXF0S : VYR_FDCAN_RXF1S;
	const uint32_t ack_reg = fifo_index == 0 ? VYR_FDCAN_RXF0A : VYR_FDCAN_RXF1A;
	const uint32_t fifo_start = fifo_index == 0 ? message_ram_.RxFIFO0SA : message_ram_.RxFIFO1SA;

	// Size 0 means the FIFO is not configured. This is the case for FIFO 1, whose start address
	// here is 0.
	if (((reg(config_reg) >> VYR_FDCAN_RXFC_S_SHIFT) & 0x7fu) == 0) {
		return;
	}

	if (reg(status_reg) & VYR_FDCAN_RXFS_RFL) {
		error_cnt_++;
		// The lost-message flag stays until cleared: clear it so that each loss counts once.
		put(VYR_FDCAN_IR, fifo_index == 0 ? VYR_FDCAN_IR_RF0L : VYR_FDCAN_IR_RF1L);
	}

	// The handler cleared this FIFO's flags before the call, so a frame that arrives while the
	// loop ends raises the interrupt again. The status is read anew each round because the
	// acknowledgement moves the get index.
	for (uint32_t status = reg(status_reg); (status & VYR_FDCAN_RXFS_FL_MASK) != 0; status = reg(status_reg)) {
		const uint64_t utc_usec = clock::getUtcUSecFromCanInterrupt();
		const uint32_t get_index = (status & VYR_FDCAN_RXFS_GI_MASK) >> VYR_FDCAN_RXFS_GI_SHIFT;
		const uint32_t element = fifo_start + get_index * kElementBytes;
		const uint32_t r0 = vyr_getreg32(element);
		const uint32_t r1 = vyr_getreg32(element + 4);
		const uint32_t d0 = vyr_getreg32(element + 8);
		const uint32_t d1 = vyr_getreg32(element + 12);

		uavcan::CanFrame frame;

		if (r0 & VYR_FDCAN_ELEM_XTD) {
			frame.id = (r0 & VYR_FDCAN_ELEM_EXTID_MASK) | uavcan::CanFrame::FlagEFF;

		} else {
			frame.id = (r0 >> VYR_FDCAN_ELEM_STDID_SHIFT) & uavcan::CanFrame::MaskStdID;
		}

		if (r0 & VYR_FDCAN_ELEM_RTR) {
			frame.id |= uavcan::CanFrame::FlagRTR;
		}

		if (r0 & VYR_FDCAN_ELEM_ESI) {
			frame.id |= uavcan::CanFrame::FlagERR;
		}

		const uint32_t dlc = (r1 & VYR_FDCAN_ELEM_DLC_MASK) >> VYR_FDCAN_ELEM_DLC_SHIFT;
		// Classic CAN allows length codes 9 to 15, which still mean 8 data bytes.
		frame.dlc = uint8_t(dlc > 8 ? 8 : dlc);

		for (unsigned i = 0; i < 4; i++) {
			frame.data[i] = uint8_t(d0 >> (8 * i));
			frame.data[4 + i] = uint8_t(d1 >> (8 * i));
		}

		// Acknowledging frees the element for the next frame, so all four words must have been
		// read by now.
		put(ack_reg, get_index);
		rx_queue_.push(frame, utc_usec, 0);
		had_activity_ = true;
	}

	update_event_.signalFromInterrupt();
	pollErrorFlagsFromISR();
}

void CanIface::handleTxInterrupt(uint64_t utc_usec)
{
	const uint32_t occurred = reg(VYR_FDCAN_TXBTO);

	for (unsigned i = 0; i < NumTxMailboxes; i++) {
		TxItem &item = pending_tx_[i];

		// A completion bit stays set until its buffer is requested again. The pending flag keeps
		// an earlier completion from being looped back twice.
		if ((occurred & (1u << i)) && item.pending) {
			if (item.loopback) {
				rx_queue_.push(item.frame, utc_usec, uavcan::CanIOFlagLoopback);
			}

			item.pending = false;
		}
	}

	// The node refills the FIFO and takes its loop-back frames without waiting for its tick.
	update_event_.signalFromInterrupt();
	pollErrorFlagsFromISR();
}

void CanIface::pollErrorFlagsFromISR()
{
	// Reading this register resets its error-logging count, so an error is acted on once, by
	// whichever context polls first.
	const uint32_t logged = (reg(VYR_FDCAN_ECR) & VYR_FDCAN_ECR_CEL_MASK) >> VYR_FDCAN_ECR_CEL_SHIFT;

	if (logged == 0) {
		return;
	}

	const uint32_t requested = reg(VYR_FDCAN_TXBRP);

	for (unsigned i = 0; i < NumTxMailboxes; i++) {
		TxItem &item = pending_tx_[i];

		// The request bit is checked too: a frame already sent, whose completion interrupt is
		// still to come, must not count as aborted.
		if (item.pending && item.abort_on_error && (requested & (1u << i))) {
			cancelBuffer(i);
			item.pending = false;
			error_cnt_++;
			served_aborts_cnt_++;
		}
	}
}

void CanIface::pollErrorFlags()
{
	CriticalSectionLocker locker;
	pollErrorFlagsFromISR();
}

// Only asks for the cancellation; an attempt already on the wire ends first.
void CanIface::cancelBuffer(unsigned index)
{
	put(VYR_FDCAN_TXBCR, 1u << index);
}

void CanIface::discardTimedOutTxMailboxes(uavcan::MonotonicTime current_time)
{
	CriticalSectionLocker locker;
	const uint32_t requested = reg(VYR_FDCAN_TXBRP);

	for (unsigned i = 0; i < NumTxMailboxes; i++) {
		TxItem &item = pending_tx_[i];

		// A deadline equal to current_time has not passed yet.
		if (item.pending && (requested & (1u << i)) && item.deadline < current_time) {
			cancelBuffer(i);
			item.pending = false;
			error_cnt_++;
		}
	}
}

// Driver

CanDriver::CanDriver(CanRxItem *rx_buffer, uint8_t rx_capacity) :
	if0_(VYR_FDCAN1_BASE, update_event_, 0, rx_buffer, rx_capacity)
{
}

int CanDriver::init(uint32_t bitrate, CanIface::OperatingMode mode, uint32_t enabledInterfaces)
{
	enabledInterfaces_ = enabledInterfaces;

	if (!one_time_setup_done) {
		one_time_setup_done = true;

		{
			CriticalSectionLocker locker;
			vyr_rcc_modify(VYR_RCC_APB1HENR, 0, VYR_RCC_APB1H_FDCAN);
			// Setting and then clearing the reset bit puts the controller's registers back to
			// their reset values.
			vyr_rcc_modify(VYR_RCC_APB1HRSTR, 0, VYR_RCC_APB1H_FDCAN);
			vyr_rcc_modify(VYR_RCC_APB1HRSTR, VYR_RCC_APB1H_FDCAN, 0);
		}

		vyr_irq_attach(VYR_IRQ_FDCAN1_IT0, can1_irq, nullptr);
		vyr_irq_attach(VYR_IRQ_FDCAN1_IT1, can1_irq, nullptr);
		vyr_up_enable_irq(VYR_IRQ_FDCAN1_IT0);
		vyr_up_enable_irq(VYR_IRQ_FDCAN1_IT1);
	}

	if ((enabledInterfaces & 1u) == 0) {
		return 0;
	}

	{
		// The interrupt handler must not serve the interface while it is configured.
		CriticalSectionLocker locker;
		ifaces = nullptr;
	}

	const int result = if0_.init(bitrate, mode);

	if (result >= 0) {
		CriticalSectionLocker locker;
		// Published only on success; after a failure the handler finds null and merely clears
		// flags.
		ifaces = &if0_;
	}

	return result;
}

uavcan::CanIface *CanDriver::getIface(uint8_t iface_index)
{
	return iface_index == 0 ? &if0_ : nullptr;
}

uavcan::CanSelectMasks CanDriver::makeSelectMasks(const uavcan::CanFrame *(&pending_tx)[MaxIfaces]) const
{
	uavcan::CanSelectMasks masks;
	masks.read = if0_.isRxBufferEmpty() ? 0 : 1;
	masks.write = (pending_tx[0] != nullptr && if0_.canAcceptNewTxFrame()) ? 1 : 0;
	return masks;
}

int16_t CanDriver::select(uavcan::CanSelectMasks &inout_masks, const uavcan::CanFrame *(&pending_tx)[MaxIfaces],
			  uavcan::MonotonicTime blocking_deadline)
{
	const uavcan::MonotonicTime now = clock::getMonotonic();
	// The deadlines are checked nowhere else, so overdue frames are withdrawn only as often as
	// select is called.
	if0_.discardTimedOutTxMailboxes(now);
	if0_.pollErrorFlags();

	const uavcan::CanSelectMasks wanted = inout_masks;
	inout_masks = makeSelectMasks(pending_tx);

	if ((inout_masks.read & wanted.read) != 0 || (inout_masks.write & wanted.write) != 0) {
		return 1;
	}

	(void)update_event_.wait(blocking_deadline - now);
	// A time-out returns 1 as well; the caller has to look at the masks.
	inout_masks = makeSelectMasks(pending_tx);
	return 1;
}

// Interrupts

int can1_irq(int irq, void *, void *)
{
	const uint32_t can = VYR_FDCAN1_BASE;
	// Read once: a re-initialisation clears it while it configures the controller.
	CanIface *const iface = ifaces;

	if (iface == nullptr) {
		// No initialised interface (a re-initialisation failed while the controller ran): the
		// flags of this line are cleared, else the line stays asserted and the handler runs
		// for ever.
		const uint32_t line1 = vyr_getreg32(can + VYR_FDCAN_ILS);
		const uint32_t pending = vyr_getreg32(can + VYR_FDCAN_IR);
		vyr_putreg32(can + VYR_FDCAN_IR, irq == VYR_IRQ_FDCAN1_IT1 ? (pending & line1) : (pending & ~line1));
		return 0;
	}

	if (irq == VYR_IRQ_FDCAN1_IT0) {
		// Handles one source per run. Flags that remain keep the line asserted, so the handler is
		// entered again for them.
		const uint32_t ir = vyr_getreg32(can + VYR_FDCAN_IR);

		if (ir & kRxFifo0Flags) {
			vyr_putreg32(can + VYR_FDCAN_IR, kRxFifo0Flags);
			iface->handleRxInterrupt(0);
			return 0;
		}

		if (ir & kRxFifo1Flags) {
			vyr_putreg32(can + VYR_FDCAN_IR, kRxFifo1Flags);
			iface->handleRxInterrupt(1);
			return 0;
		}

	} else if (irq == VYR_IRQ_FDCAN1_IT1) {
		if (vyr_getreg32(can + VYR_FDCAN_IR) & VYR_FDCAN_IR_TC) {
			vyr_putreg32(can + VYR_FDCAN_IR, VYR_FDCAN_IR_TC);
			const uint64_t utc_usec = clock::getUtcUSecFromCanInterrupt();
			// A time of 0 stays 0, since subtracting from it would wrap to a huge value.
			iface->handleTxInterrupt(utc_usec > 0 ? utc_usec - 1 : 0);
			return 0;
		}
	}

	if (vyr_getreg32(can + VYR_FDCAN_IR) & VYR_FDCAN_IR_BO) {
		// Bus-off: clearing INIT starts the controller's recovery; it rejoins by itself.
		vyr_putreg32(can + VYR_FDCAN_IR, VYR_FDCAN_IR_BO);
		vyr_modifyreg32(can + VYR_FDCAN_CCCR, VYR_FDCAN_CCCR_INIT, 0);
	}

	return 0;
}

// Leaves the controller itself untouched; a running one has to be reset separately.
void resetDriverForTests()
{
	ifaces = nullptr;
	one_time_setup_done = false;
}

} // namespace uavcan_stm32h7
