/*
 * The host's CAN wire with library test nodes on a bus of the test's own: arbitration, the
 * acknowledgement rule and error counting, unacknowledged frames resent for a long time, the
 * bus's stop fault, and the test node's loop-back and abort-on-error options.
 */
#include <support/can_host_node.hpp>
#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

using vyr::can::Bus;
using vyr::can::BusFault;
using vyr::can::HostClock;
using vyr::can::HostNodeDriver;

constexpr uint64_t kBusFarDeadlineUs = 1ull << 50;

uavcan::CanFrame bus_frame(uint32_t id, std::vector<uint8_t> bytes = {})
{
	return uavcan::CanFrame(id, bytes.data(), uint8_t(bytes.size()));
}

uavcan::CanFrame ext(uint32_t id, std::vector<uint8_t> bytes = {})
{
	return bus_frame(id | uavcan::CanFrame::FlagEFF, bytes);
}

struct Got {
	uavcan::CanFrame frame;
	uint64_t mono_us;
	uavcan::CanIOFlags flags;
};

std::vector<Got> bus_drain(HostNodeDriver &n)
{
	std::vector<Got> out;
	uavcan::CanFrame f;
	uavcan::MonotonicTime mono;
	uavcan::UtcTime utc;
	uavcan::CanIOFlags flags;

	while (n.receive(f, mono, utc, flags) == 1) {
		out.push_back({f, mono.usec, flags});
	}

	return out;
}

class CanBusTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		static uint64_t start_us = 1000000;
		start_us += 100000000;
		_t0 = start_us;
		vyr_test_clock_enable(start_us);
		_bus = std::make_unique<Bus>("test");
	}

	void TearDown() override
	{
		_nodes.clear();
		_bus.reset();
		vyr_test_clock_disable();
	}

	HostNodeDriver &add(uint32_t bitrate = 1000000)
	{
		_nodes.push_back(std::make_unique<HostNodeDriver>(*_bus, _clock, bitrate));
		return *_nodes.back();
	}

	static void send(HostNodeDriver &n, const uavcan::CanFrame &f, uavcan::CanIOFlags flags = 0)
	{
		ASSERT_EQ(n.send(f, uavcan::MonotonicTime::fromUSec(kBusFarDeadlineUs), flags), 1);
	}

	uint64_t _t0{0};
	HostClock _clock;
	std::unique_ptr<Bus> _bus;
	std::vector<std::unique_ptr<HostNodeDriver>> _nodes;
};

TEST_F(CanBusTest, LowestIdentifierWinsTheWireAndFramesTakeTheirTime)
{
	HostNodeDriver &a = add();
	HostNodeDriver &b = add();
	HostNodeDriver &listener = add();
	vyr_test_clock_advance(20);

	// Queued while a long frame is on the wire: then the winners in arbitration order, a
	// standard frame before an extended one with the same leading bits, data before remote.
	send(a, ext(0x1fffffff, {1, 2, 3, 4, 5, 6, 7, 8}));
	send(a, ext(0x300 << 18));
	send(a, bus_frame(0x100 | uavcan::CanFrame::FlagRTR));
	send(b, bus_frame(0x300));
	send(b, bus_frame(0x100));
	vyr_test_clock_advance(1000);

	const std::vector<Got> got = bus_drain(listener);
	ASSERT_EQ(got.size(), 5u);
	EXPECT_EQ(got[0].frame, ext(0x1fffffff, {1, 2, 3, 4, 5, 6, 7, 8}));
	EXPECT_EQ(got[1].frame, bus_frame(0x100));
	EXPECT_EQ(got[2].frame, bus_frame(0x100 | uavcan::CanFrame::FlagRTR));
	EXPECT_EQ(got[3].frame, bus_frame(0x300));
	EXPECT_EQ(got[4].frame, ext(0x300 << 18));

	// 131 bits for the 8-byte extended frame, 47 for each empty standard one, at 1 us a bit.
	EXPECT_EQ(got[0].mono_us, _t0 + 20 + 131);
	EXPECT_EQ(got[1].mono_us, _t0 + 20 + 131 + 47);
	EXPECT_EQ(got[2].mono_us, _t0 + 20 + 131 + 2 * 47);
	EXPECT_EQ(_bus->frames_on_wire(), 5u);
	EXPECT_EQ(bus_drain(a).size(), 2u) << "a hears b's frames, not its own";
}

TEST_F(CanBusTest, FrameNobodyAcknowledgesIsResentUntilSomeoneListens)
{
	HostNodeDriver &alone = add();
	vyr_test_clock_advance(20);
	send(alone, bus_frame(0x123, {0xaa}));

	// A whole second of attempts: the error counter stops at error passive.
	vyr_test_clock_advance(1000000);
	EXPECT_EQ(alone.txPending(), 1u);
	EXPECT_EQ(_bus->frames_on_wire(), 0u);

	// A node at another rate does not help.
	HostNodeDriver &slow = add(250000);
	vyr_test_clock_advance(10000);
	EXPECT_EQ(alone.txPending(), 1u);
	EXPECT_TRUE(bus_drain(slow).empty());

	HostNodeDriver &listener = add();
	const uint64_t joined = vyr_clock_us();
	vyr_test_clock_advance(1000);
	const std::vector<Got> got = bus_drain(listener);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].frame, bus_frame(0x123, {0xaa}));
	// It listens for 11 bit times, the attempt on the wire ends, then the frame goes (55 bits).
	EXPECT_GT(got[0].mono_us, joined + 11 + 55);
	EXPECT_LT(got[0].mono_us, joined + 11 + 2 * (55 + 17 + 8));
	EXPECT_EQ(alone.txPending(), 0u);
}

TEST_F(CanBusTest, StopSilencesThePeripheralsUntilResumed)
{
	HostNodeDriver &a = add();
	HostNodeDriver &b = add();
	vyr_test_clock_advance(20);
	_bus->set_fault(BusFault::stop);
	send(a, bus_frame(0x10));
	vyr_test_clock_advance(1000);
	EXPECT_TRUE(bus_drain(b).empty());
	EXPECT_EQ(a.txPending(), 1u);

	_bus->set_fault(BusFault::none);
	vyr_test_clock_advance(1000);
	ASSERT_EQ(bus_drain(b).size(), 1u);
}

TEST_F(CanBusTest, LoopBackComesBackOnceSentAndAbortOnErrorGoesAtTheFirstError)
{
	HostNodeDriver &a = add();
	vyr_test_clock_advance(20);

	// Alone: the abort-on-error frame is dropped at its first failed attempt.
	send(a, bus_frame(0x20), uavcan::CanIOFlagAbortOnError);
	vyr_test_clock_advance(200);
	EXPECT_EQ(a.txPending(), 0u);
	EXPECT_EQ(a.getErrorCount(), 1u);

	HostNodeDriver &b = add();
	vyr_test_clock_advance(20);
	send(a, bus_frame(0x21, {7}), uavcan::CanIOFlagLoopback);
	vyr_test_clock_advance(200);
	const std::vector<Got> back = bus_drain(a);
	ASSERT_EQ(back.size(), 1u);
	EXPECT_EQ(back[0].frame, bus_frame(0x21, {7}));
	EXPECT_EQ(back[0].flags, uavcan::CanIOFlagLoopback);
	const std::vector<Got> there = bus_drain(b);
	ASSERT_EQ(there.size(), 1u);
	EXPECT_EQ(there[0].flags, 0);
}

} // namespace
