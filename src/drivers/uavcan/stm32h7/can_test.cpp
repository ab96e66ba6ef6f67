/*
 * The FDCAN1 driver against the controller's register model on the host's CAN bus, with test
 * nodes of the DroneCAN library's driver interface as the other stations. The test clock drives
 * the bus and the CAN clock, so frame times and interrupt times are exact.
 */
#include "can.hpp"
#include "clock.hpp"

#include <board_config.h>
#include <can/fdcan_model.hpp>
#include <support/can_host_node.hpp>
#include <vyr/clock.h>
#include <vyr/fdcan.h>
#include <vyr/mmio.h>
#include <vyr/nvic.h>
#include <vyr/rcc.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

namespace
{

using namespace uavcan_stm32h7;
using vyr::can::HostClock;
using vyr::can::HostNodeDriver;

constexpr uint64_t kStartUs = 2000000;
// 2^50 us is more than 35 years, so frames with this deadline never expire in a test.
constexpr uint64_t kFarDeadlineUs = 1ull << 50;

uavcan::CanFrame frame(uint32_t id, std::initializer_list<uint8_t> bytes)
{
	const std::vector<uint8_t> v(bytes);
	return uavcan::CanFrame(id, v.data(), uint8_t(v.size()));
}

uavcan::CanFrame ext(uint32_t id, std::initializer_list<uint8_t> bytes)
{
	return frame(id | uavcan::CanFrame::FlagEFF, bytes);
}

uavcan::MonotonicTime deadline(uint64_t us)
{
	return uavcan::MonotonicTime::fromUSec(us);
}

uint32_t reg(uint32_t offset)
{
	return vyr_getreg32(VYR_FDCAN1_BASE + offset);
}

struct Received {
	uavcan::CanFrame frame;
	uavcan::MonotonicTime mono;
	uavcan::UtcTime utc;
	uavcan::CanIOFlags flags;
};

// What the bus event's callback saw.
struct Signals {
	int count{0};
	unsigned ring_length{0};
	uint64_t utc_usec{0};
	// Null until listen_for_signals sets it; the callback then reports a ring length of 0.
	CanIface *iface{nullptr};
};
// Global because the callback is a plain function without an argument to carry its state.
Signals g_signals;

void on_signal()
{
	g_signals.count++;
	g_signals.ring_length = g_signals.iface != nullptr ? g_signals.iface->getRxQueueLength() : 0;
	g_signals.utc_usec = clock::getUtc().usec;
}

// Gives each test a driver whose one-time set-up has not run, on a bus without faults. Time moves
// only through advance, which also lets the model's frames and interrupts happen; stations join
// through add_node.
class FdcanDriverTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Each test starts later than the last one ended: the bus's time never goes back.
		static uint64_t start_us = kStartUs;
		start_us += 100000000;
		vyr_test_clock_enable(start_us);
		// These three calls undo faults an earlier test may have left set in the shared bus and
		// controller models.
		vyr::can::host_can_bus().set_fault(vyr::can::BusFault::none);
		vyr::can::fdcan1().hold_clock_stop_ack(false);
		vyr::can::fdcan1().refuse_init(false);
		// Without this the next init would skip the clock, reset and interrupt set-up, which
		// TearDown's controller reset does not bring back into the driver's flags.
		resetDriverForTests();
		const ClockTimer timer = BOARD_CAN_CLOCK_TIMER;
		ASSERT_EQ(clock::reinitForTests(timer), 0);
		g_signals = Signals{};
		// Mask 7 has bit 0 set, the only bit CanDriver::init tests.
		_helper = std::make_unique<CanInitHelper<21>>(7);
	}

	void TearDown() override
	{
		// The controller leaves the bus before the driver object goes.
		resetDriverForTests();
		// Sets and then clears the reset bit, the same pulse as in the driver's one-time set-up.
		vyr_rcc_modify(VYR_RCC_APB1HRSTR, 0, VYR_RCC_APB1H_FDCAN);
		vyr_rcc_modify(VYR_RCC_APB1HRSTR, VYR_RCC_APB1H_FDCAN, 0);
		_nodes.clear();
		_helper.reset();
		vyr_test_clock_disable();
	}

	CanDriver &driver() { return _helper->driver; }
	CanIface &iface() { return *static_cast<CanIface *>(_helper->driver.getIface(0)); }

	// The returned reference stays valid when more nodes are added: the vector moves only the
	// owning pointers. It ends with _nodes.clear().
	HostNodeDriver &add_node(uint32_t bitrate = 1000000)
	{
		_nodes.push_back(std::make_unique<HostNodeDriver>(vyr::can::host_can_bus(), _node_clock, bitrate));
		return *_nodes.back();
	}

	static void advance(uint64_t us) { vyr_test_clock_advance(us); }
	static uint64_t now() { return vyr_clock_us(); }

	// Reads until receive returns anything but 1, so an error ends the loop just like an empty
	// ring.
	static std::vector<Received> drain(uavcan::CanIface &i)
	{
		std::vector<Received> out;
		Received r;

		while (i.receive(r.frame, r.mono, r.utc, r.flags) == 1) {
			out.push_back(r);
		}

		return out;
	}

	void listen_for_signals()
	{
		g_signals.iface = &iface();
		driver().updateEvent().registerSignalCallback(on_signal);
	}

	// The deadline is the current time, so select has no time to wait and the test goes on at
	// once.
	int16_t select_now(uavcan::CanSelectMasks &masks, const uavcan::CanFrame *pending = nullptr)
	{
		const uavcan::CanFrame *pending_tx[uavcan::CanDriver::MaxIfaces] = {pending, nullptr, nullptr};
		return driver().select(masks, pending_tx, clock::getMonotonic());
	}

	HostClock _node_clock;
	std::unique_ptr<CanInitHelper<21>> _helper;
	std::vector<std::unique_ptr<HostNodeDriver>> _nodes;
};

TEST_F(FdcanDriverTest, BitTimingFromTheKernelClockReachesTheRegistersAndTheBus)
{
	struct Row {
		uint32_t bitrate;
		int result;
		unsigned prescaler, bs1, bs2; // quanta
		uint32_t nbtp, dbtp;
	};
	// The registers hold each count minus one. At 500000 the prescaler 3, bs1 13 and bs2 2 become
	// 2, 0x0C and 1; NBTP has the last of these in bits 0 and up, DBTP in bits 4 and up, hence
	// 0x00020C01 and 0x00020C10. At 1000000 bs2 is stored as 0, so both words are equal.
	const Row rows[] = {
		{1000000, 0, 3, 6, 1, 0x00020500, 0x00020500},
		{800000, 0, 2, 12, 2, 0x00010B01, 0x00010B10},
		{500000, 0, 3, 13, 2, 0x00020C01, 0x00020C10},
		{250000, 0, 6, 13, 2, 0x00050C01, 0x00050C10},
		{125000, 0, 12, 13, 2, 0x000B0C01, 0x000B0C10},
		{100000, 0, 15, 13, 2, 0x000E0C01, 0x000E0C10},
		{1100000, -1003, 0, 0, 0, 0, 0},
		{0, -1002, 0, 0, 0, 0, 0},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.bitrate);
		CanIface::Timings t;
		ASSERT_EQ(CanIface::computeTimings(row.bitrate, t), row.result);
		ASSERT_EQ(_helper->init(row.bitrate), row.result);

		if (row.result != 0) {
			EXPECT_NE(reg(VYR_FDCAN_CCCR) & VYR_FDCAN_CCCR_INIT, 0u) << "no timing: the controller stays off the bus";
			continue;
		}

		EXPECT_EQ(t.prescaler + 1u, row.prescaler);
		EXPECT_EQ(t.bs1 + 1u, row.bs1);
		EXPECT_EQ(t.bs2 + 1u, row.bs2);
		EXPECT_EQ(t.sjw, 0);
		EXPECT_EQ(reg(VYR_FDCAN_NBTP), row.nbtp);
		EXPECT_EQ(reg(VYR_FDCAN_DBTP), row.dbtp);
		// CCE is not cleared by the driver; the controller drops it together with INIT.
		EXPECT_EQ(reg(VYR_FDCAN_CCCR) & (VYR_FDCAN_CCCR_INIT | VYR_FDCAN_CCCR_CCE | VYR_FDCAN_CCCR_FDOE), 0u);

		// The controller now talks at that rate: a node at the same rate hears it.
		HostNodeDriver &node = add_node(row.bitrate);
		advance(1000);
		// The bit rate serves as the id, so a frame left from another row would not compare equal.
		ASSERT_EQ(iface().send(ext(row.bitrate, {1, 2, 3}), deadline(kFarDeadlineUs), 0), 1);
		// At 100000 this is 200 bit times; an extended frame of 3 bytes has 91 before stuffing.
		advance(2000);
		const std::vector<Received> got = drain(node);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].frame, ext(row.bitrate, {1, 2, 3}));
		// A node that stayed at this rate would disturb the next row's traffic.
		_nodes.clear();
	}
}

TEST_F(FdcanDriverTest, InitialisationHandshakesThatNeverFinishTimeOut)
{
	// Each failure waits 1000 polls of 1 ms (real time on the host).
	vyr::can::fdcan1().hold_clock_stop_ack(true);
	// Fails in the first handshake, before INIT is requested.
	EXPECT_EQ(_helper->init(1000000), -1006);
	vyr::can::fdcan1().hold_clock_stop_ack(false);

	// A good init comes first so that the refused one meets a controller that is running with
	// interrupts enabled. It fails before it would switch them off.
	ASSERT_EQ(_helper->init(1000000), 0);
	vyr::can::fdcan1().refuse_init(true);
	EXPECT_EQ(_helper->init(1000000), -1000);

	// No interface is initialised now; the controller still runs with its interrupts on. A
	// frame it receives must not leave its line asserted (the handler clears the line's flags).
	HostNodeDriver &node = add_node();
	ASSERT_EQ(node.send(ext(0x10, {}), deadline(kFarDeadlineUs), 0), 1);
	advance(1000);
	EXPECT_EQ(node.txPending(), 0u);
	EXPECT_EQ(reg(VYR_FDCAN_IR) & reg(VYR_FDCAN_IE), 0u);
	// With ifaces null the handler leaves the frame in the hardware FIFO, so the ring stays empty.
	EXPECT_EQ(iface().getRxQueueLength(), 0u);
}

TEST_F(FdcanDriverTest, FramesTheControllerCannotSendAreRefused)
{
	ASSERT_EQ(_helper->init(1000000), 0);
	uavcan::CanFrame long_frame = ext(0x100, {1, 2, 3, 4, 5, 6, 7, 8});
	// Set by hand, as the frame has only 8 data bytes to be built from.
	long_frame.dlc = 9;
	const uavcan::CanFrame error_frame = frame(0x100 | uavcan::CanFrame::FlagERR, {1});

	for (const uavcan::CanFrame &f : {long_frame, error_frame}) {
		EXPECT_EQ(iface().send(f, deadline(kFarDeadlineUs), 0), -1004);
	}

	EXPECT_EQ(reg(VYR_FDCAN_TXFQS) & VYR_FDCAN_TXFQS_TFFL_MASK, 32u) << "nothing queued";
}

TEST_F(FdcanDriverTest, AloneOnTheBusFramesStayPendingUntilTheFifoIsFull)
{
	ASSERT_EQ(_helper->init(1000000), 0);

	for (uint8_t i = 0; i < 32; i++) {
		ASSERT_EQ(iface().send(ext(0x1000 + i, {i}), deadline(kFarDeadlineUs), 0), 1) << int(i);
	}

	// A full FIFO gives 0, not a negative error number.
	EXPECT_EQ(iface().send(ext(0x2000, {}), deadline(kFarDeadlineUs), 0), 0) << "the 33rd finds the FIFO full";
	EXPECT_EQ(iface().getPeakNumTxMailboxesUsed(), 32);

	advance(10000);
	EXPECT_EQ(reg(VYR_FDCAN_TXBRP), 0xffffffffu) << "nobody acknowledges";
	// Read once into a variable because the read resets the logging count. No frame completes and
	// select is not called, so the driver has not read it before.
	const uint32_t ecr = reg(VYR_FDCAN_ECR);
	EXPECT_EQ(ecr & VYR_FDCAN_ECR_TEC_MASK, 128u) << "error passive, where missing acknowledgements stop counting";
	// Each missing acknowledgement adds 8 to the transmit error counter, so 16 of them reach 128.
	EXPECT_EQ((ecr & VYR_FDCAN_ECR_CEL_MASK) >> VYR_FDCAN_ECR_CEL_SHIFT, 16u) << "one logged error per counted step";
	EXPECT_EQ(reg(VYR_FDCAN_ECR) & VYR_FDCAN_ECR_CEL_MASK, 0u) << "reading clears the error-logging counter";
	EXPECT_EQ(reg(VYR_FDCAN_PSR) & VYR_FDCAN_PSR_LEC_MASK, VYR_FDCAN_PSR_LEC_ACK);

	// Someone plugs in: all 32 go out in the order they were queued.
	HostNodeDriver &node = add_node();
	// A one-byte extended frame has 75 bits before stuffing, so 32 of them need about 2.4 ms plus
	// stuffing at 1 Mbit/s.
	advance(10000);
	const std::vector<Received> got = drain(node);
	ASSERT_EQ(got.size(), 32u);

	for (uint8_t i = 0; i < 32; i++) {
		EXPECT_EQ(got[i].frame, ext(0x1000 + i, {i}));
	}

	EXPECT_EQ(reg(VYR_FDCAN_TXBRP), 0u);
	EXPECT_EQ(iface().send(ext(0x2000, {}), deadline(kFarDeadlineUs), 0), 1);
}

TEST_F(FdcanDriverTest, LoopBackFrameComesBackWithItsCompletionTime)
{
	ASSERT_EQ(_helper->init(1000000), 0);
	listen_for_signals();
	// Gives UTC a large value, so that it cannot be confused with the monotonic time checked
	// below.
	clock::adjustUtc(uavcan::UtcDuration::fromUSec(1700000000000000));
	HostNodeDriver &node = add_node();
	advance(100);

	ASSERT_EQ(iface().send(ext(0x55, {9, 8}), deadline(kFarDeadlineUs), uavcan::CanIOFlagLoopback), 1);
	advance(1000);
	ASSERT_EQ(g_signals.count, 1) << "the completion interrupt woke the node";

	const std::vector<Received> back = drain(iface());
	ASSERT_EQ(back.size(), 1u);
	EXPECT_EQ(back[0].frame, ext(0x55, {9, 8}));
	EXPECT_EQ(back[0].flags, uavcan::CanIOFlagLoopback);
	// can1_irq subtracts the microsecond; the callback reads UTC in the same interrupt while the
	// test clock stands still.
	EXPECT_EQ(back[0].utc.usec, g_signals.utc_usec - 1) << "UTC of the completion interrupt less 1 us";
	EXPECT_EQ(back[0].mono.usec, clock::getMonotonic().usec) << "monotonic time of the receive call";
	ASSERT_EQ(drain(node).size(), 1u) << "the other node got it as a normal frame";
}

TEST_F(FdcanDriverTest, TwentyTwoFramesBetweenReadsKeepTheNewestTwentyOne)
{
	ASSERT_EQ(_helper->init(1000000), 0);
	HostNodeDriver &node = add_node();
	advance(100);

	for (uint8_t i = 0; i < 22; i++) {
		ASSERT_EQ(node.send(ext(0x300, {i}), deadline(kFarDeadlineUs), 0), 1);
	}

	advance(10000);
	const std::vector<Received> got = drain(iface());
	ASSERT_EQ(got.size(), 21u);

	for (uint8_t i = 0; i < 21; i++) {
		// Frame 0 was the oldest when the 22nd arrived, so the ring starts with frame 1.
		EXPECT_EQ(got[i].frame, ext(0x300, {uint8_t(i + 1)}));
		EXPECT_EQ(got[i].flags, 0);
	}

	EXPECT_EQ(iface().getRxQueueOverflowCount(), 1u);
	// The ring's overflow is the only contribution here; the hardware FIFO lost nothing.
	EXPECT_EQ(iface().getErrorCount(), 1u);
}

TEST_F(FdcanDriverTest, LostMessagesOfTheHardwareFifoCountOncePerReport)
{
	ASSERT_EQ(_helper->init(1000000), 0);
	HostNodeDriver &node = add_node();
	advance(100);

	// The receive line masked: the controller's FIFO of 64 fills and then loses frames.
	vyr_up_disable_irq(VYR_IRQ_FDCAN1_IT0);

	for (uint8_t i = 0; i < 70; i++) {
		ASSERT_EQ(node.send(ext(0x400, {i}), deadline(kFarDeadlineUs), 0), 1);

		if (i % 20 == 19) {
			advance(5000);
		}
	}

	advance(5000);
	EXPECT_EQ(reg(VYR_FDCAN_RXF0S) & VYR_FDCAN_RXFS_FL_MASK, 64u);
	EXPECT_NE(reg(VYR_FDCAN_RXF0S) & VYR_FDCAN_RXFS_RFL, 0u);
	// 70 frames less the 64 the FIFO holds.
	EXPECT_EQ(vyr::can::fdcan1().counts().lost, 6u);

	// Unmasked, the next frame's interrupt drains all 64 into the ring of 21 (43 overflows) and
	// counts the loss once; the frame itself finds the FIFO full and is lost as well.
	vyr_up_enable_irq(VYR_IRQ_FDCAN1_IT0);
	ASSERT_EQ(node.send(ext(0x400, {70}), deadline(kFarDeadlineUs), 0), 1);
	advance(1000);
	// One report of loss, however many frames it stands for, plus 64 - 21 = 43 ring overflows.
	EXPECT_EQ(iface().getErrorCount(), 1u + 43u);
	EXPECT_EQ(reg(VYR_FDCAN_RXF0S) & VYR_FDCAN_RXFS_RFL, 0u) << "the report was cleared";

	// The next frame arrives normally and counts no loss again.
	ASSERT_EQ(node.send(ext(0x400, {71}), deadline(kFarDeadlineUs), 0), 1);
	advance(1000);
	// The ring is still full, so this frame pushes out one more: 44 overflows and no new report.
	EXPECT_EQ(iface().getErrorCount(), 1u + 44u);
	const std::vector<Received> got = drain(iface());
	ASSERT_EQ(got.size(), 21u);
	EXPECT_EQ(got.back().frame, ext(0x400, {71}));
	// Draining frames 0 to 63 left 43 to 63 in the ring; frame 71 then displaced 43.
	EXPECT_EQ(got.front().frame, ext(0x400, {44})) << "the newest of the drained frames stay";
}

TEST_F(FdcanDriverTest, ProtocolErrorCancelsTheFrameMarkedAbortOnError)
{
	ASSERT_EQ(_helper->init(1000000), 0);
	HostNodeDriver &node = add_node();
	advance(100);
	vyr::can::host_can_bus().set_fault(vyr::can::BusFault::garbage);

	ASSERT_EQ(iface().send(ext(0x600, {1}), deadline(kFarDeadlineUs), uavcan::CanIOFlagAbortOnError), 1);
	ASSERT_EQ(iface().send(ext(0x601, {2}), deadline(kFarDeadlineUs), 0), 1);
	advance(100); // two broken attempts

	uavcan::CanSelectMasks masks;
	// select polls the error flags, finds logged errors and cancels the marked frame in buffer 0.
	// The frame in buffer 1 carries no mark and stays.
	ASSERT_EQ(select_now(masks), 1);
	EXPECT_EQ(iface().getVoluntaryTxAbortCount(), 1u);
	// An abort counts both here and in the abort counter.
	EXPECT_EQ(iface().getErrorCount(), 1u);
	advance(100); // the attempt on the wire ends: the cancellation is done
	EXPECT_EQ(reg(VYR_FDCAN_TXBCF), 1u << 0);
	EXPECT_EQ(reg(VYR_FDCAN_TXBRP), 1u << 1) << "the other frame still waits";

	vyr::can::host_can_bus().set_fault(vyr::can::BusFault::none);
	advance(1000);
	const std::vector<Received> got = drain(node);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].frame, ext(0x601, {2}));
	// The record was closed when the frame was cancelled, so later errors cannot count it again.
	EXPECT_EQ(iface().getVoluntaryTxAbortCount(), 1u);
}

TEST_F(FdcanDriverTest, AfterBusOffTheHandlerClearsInitAndTheControllerRejoins)
{
	ASSERT_EQ(_helper->init(1000000), 0);
	HostNodeDriver &node = add_node();
	advance(100);

	vyr::can::host_can_bus().bus_off_board();
	EXPECT_NE(reg(VYR_FDCAN_CCCR) & VYR_FDCAN_CCCR_INIT, 0u) << "bus-off stops the controller";
	// No time passes, yet pending interrupts are delivered.
	advance(0); // the interrupt runs
	EXPECT_EQ(reg(VYR_FDCAN_CCCR) & VYR_FDCAN_CCCR_INIT, 0u) << "the handler cleared INIT";
	EXPECT_NE(reg(VYR_FDCAN_PSR) & VYR_FDCAN_PSR_BO, 0u) << "recovering";

	// The FIFO accepts frames during the recovery; they wait in it until the controller is back.
	ASSERT_EQ(iface().send(ext(0x700, {7}), deadline(kFarDeadlineUs), 0), 1);
	advance(1000);
	// 129 x 11 is 1419 bit times, or 1419 us at 1 Mbit/s: not over after the first 1000 us, but
	// over within the second, with 581 us left for the frame.
	EXPECT_EQ(drain(node).size(), 0u) << "129 x 11 bit times of recovery";
	advance(1000);
	EXPECT_EQ(reg(VYR_FDCAN_PSR) & VYR_FDCAN_PSR_BO, 0u);
	EXPECT_EQ(reg(VYR_FDCAN_ECR) & VYR_FDCAN_ECR_TEC_MASK, 0u);
	const std::vector<Received> got = drain(node);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].frame, ext(0x700, {7}));
}

TEST_F(FdcanDriverTest, AReinitialisationCutsOffTheFrameOnTheWire)
{
	ASSERT_EQ(_helper->init(1000000), 0);
	HostNodeDriver &node = add_node();
	advance(100);

	// Stopped in the middle of its frame (a node started again on the driver), the controller
	// neither finishes that frame nor counts it as sent: the new first frame is not lost.
	ASSERT_EQ(iface().send(ext(0x100, {1, 2, 3, 4, 5, 6, 7, 8}), deadline(kFarDeadlineUs), 0), 1);
	// 30 bit times into a frame of 131 bits before stuffing, so its transmission is well under
	// way.
	advance(30);
	ASSERT_EQ(_helper->init(1000000), 0);
	ASSERT_EQ(iface().send(ext(0x200, {2}), deadline(kFarDeadlineUs), 0), 1);
	advance(2000);
	const std::vector<Received> got = drain(node);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].frame, ext(0x200, {2}));
}

TEST_F(FdcanDriverTest, FramesPastTheirDeadlineAreWithdrawnInSelect)
{
	ASSERT_EQ(_helper->init(1000000), 0);
	const uint64_t t0 = clock::getMonotonic().usec;
	ASSERT_EQ(iface().send(ext(0x800, {1}), deadline(t0 + 1000), 0), 1);
	ASSERT_EQ(iface().send(ext(0x801, {2}), deadline(t0 + 100000), 0), 1);
	// Nobody is there to acknowledge, so both frames are still pending when the first deadline
	// passes. The second has 98 ms left.
	advance(2000);

	uavcan::CanSelectMasks masks;
	ASSERT_EQ(select_now(masks), 1);
	// Only the withdrawn frame is counted; the missing acknowledgements are not part of this
	// number.
	EXPECT_EQ(iface().getErrorCount(), 1u);
	// The cancelled frame may be on the wire; its request bit clears once that attempt ends.
	advance(200);
	EXPECT_EQ(reg(VYR_FDCAN_TXBRP), 1u << 1);

	HostNodeDriver &node = add_node();
	advance(2000);
	const std::vector<Received> got = drain(node);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].frame, ext(0x801, {2}));
}

TEST_F(FdcanDriverTest, ReceiveInterruptSignalsTheBusEventAtOnce)
{
	ASSERT_EQ(_helper->init(1000000), 0);
	listen_for_signals();
	HostNodeDriver &node = add_node();
	advance(100);

	uavcan::CanSelectMasks masks;
	masks.read = 1;
	ASSERT_EQ(select_now(masks), 1);
	// select returned 1 although nothing was ready, so only the mask shows the empty ring.
	EXPECT_EQ(masks.read, 0);

	ASSERT_EQ(node.send(frame(0x123, {1, 2, 3, 4}), deadline(kFarDeadlineUs), 0), 1);
	advance(200); // one standard frame of 4 bytes: 79 bits
	EXPECT_EQ(g_signals.count, 1);
	EXPECT_EQ(g_signals.ring_length, 1u) << "called from the interrupt, the frame already in the ring";
	EXPECT_TRUE(driver().updateEvent().wait(uavcan::MonotonicDuration::fromUSec(1))) << "the semaphore was posted";
	// The one signal was used up by the wait before.
	EXPECT_FALSE(driver().updateEvent().wait(uavcan::MonotonicDuration::fromUSec(0)));

	masks.read = 1;
	ASSERT_EQ(select_now(masks), 1);
	EXPECT_EQ(masks.read, 1);
	EXPECT_TRUE(iface().hadActivity());
	EXPECT_FALSE(iface().hadActivity());
	const std::vector<Received> got = drain(iface());
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].frame, frame(0x123, {1, 2, 3, 4}));
}

TEST_F(FdcanDriverTest, FiltersPassOnlyWhatTheyMatch)
{
	ASSERT_EQ(_helper->init(1000000), 0);
	uavcan::CanFilterConfig too_many[15];
	// The count is refused before any register or the array is touched, so the entries need no
	// values.
	EXPECT_EQ(iface().configureFilters(too_many, 15), -1008);

	const uavcan::CanFilterConfig filters[] = {
		{0x123, 0x7ff | uavcan::CanFrame::FlagEFF},                                   // standard 0x123 only
		{0x1000 | uavcan::CanFrame::FlagEFF, 0x1f000 | uavcan::CanFrame::FlagEFF},     // extended 0x01xxx
	};
	ASSERT_EQ(iface().configureFilters(filters, 2), 0);
	HostNodeDriver &node = add_node();
	advance(100);

	const uavcan::CanFrame sent[] = {frame(0x123, {1}), frame(0x124, {2}), ext(0x1234, {3}), ext(0x2234, {4}),
					 ext(0x123, {5})
					};

	for (const uavcan::CanFrame &f : sent) {
		ASSERT_EQ(node.send(f, deadline(kFarDeadlineUs), 0), 1);
	}

	advance(2000);
	std::vector<Received> got = drain(iface());
	// Under mask 0x1F000, 0x1234 becomes 0x1000 and matches, while 0x2234 becomes 0x2000. The
	// extended 0x123 fails both: its type keeps it from the standard filter and its masked id is
	// 0.
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].frame, frame(0x123, {1}));
	EXPECT_EQ(got[1].frame, ext(0x1234, {3}));

	// No configuration: everything again.
	ASSERT_EQ(iface().configureFilters(nullptr, 0), 0);
	// configureFilters takes the controller off the bus; it needs an idle stretch to join again
	// before the frames start.
	advance(100);

	for (const uavcan::CanFrame &f : sent) {
		ASSERT_EQ(node.send(f, deadline(kFarDeadlineUs), 0), 1);
	}

	advance(2000);
	EXPECT_EQ(drain(iface()).size(), 5u);
}

TEST_F(FdcanDriverTest, NodeAtAnotherBitRateHearsNothingAndErrorsAreCounted)
{
	ASSERT_EQ(_helper->init(1000000), 0);
	HostNodeDriver &slow = add_node(500000);
	advance(100);
	ASSERT_EQ(slow.send(ext(0x900, {1}), deadline(kFarDeadlineUs), 0), 1);
	ASSERT_EQ(iface().send(ext(0x901, {2}), deadline(kFarDeadlineUs), 0), 1);
	advance(5000);

	EXPECT_EQ(drain(iface()).size(), 0u);
	EXPECT_EQ(drain(slow).size(), 0u);
	EXPECT_EQ(slow.txPending(), 1u);
	EXPECT_EQ(reg(VYR_FDCAN_TXBRP), 1u) << "the lower id of the other node keeps the wire";

	// Its frames are noise here: receive errors, each logged.
	const uint32_t ecr = reg(VYR_FDCAN_ECR);
	EXPECT_GT((ecr & VYR_FDCAN_ECR_REC_MASK) >> VYR_FDCAN_ECR_REC_SHIFT, 10u);
	EXPECT_GT((ecr & VYR_FDCAN_ECR_CEL_MASK) >> VYR_FDCAN_ECR_CEL_SHIFT, 10u);
}

} // namespace
