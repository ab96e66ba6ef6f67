/*
 * Runs the fuzz target over fixed inputs in every build: random byte strings, and real multi-frame
 * transfers with one byte changed at a time, so the target keeps working between fuzzing runs.
 */
#include "transfer_fuzz.hpp"

#include <lib/uavcan/loopback/loopback_bus.hpp>
#include <lib/uavcan/publisher.hpp>

#include <uavcan/protocol/debug/LogMessage.hpp>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

TEST(DroneCanFuzzTarget, SurvivesRandomInput)
{
	std::mt19937 rng(2024);

	for (int i = 0; i < 1500; i++) {
		std::vector<uint8_t> input(rng() % 400);

		for (uint8_t &b : input) {
			b = uint8_t(rng());
		}

		dronecan_fuzz::runOne(input.data(), input.size());
	}
}

TEST(DroneCanFuzzTarget, SurvivesEveryOneByteChangeOfARealTransfer)
{
	// A log message from node 5, as it appears on the bus.
	uavcan::ManualClock clock;
	uavcan::LoopbackBus bus;
	uavcan::LoopbackDriver driver(bus, clock);
	uavcan::HeapPoolAllocator<uavcan::MemPoolBlockSize> pool(50, 50);
	std::vector<uint8_t> input;
	{
		uavcan::NodeCore sender(driver, clock, pool);
		ASSERT_EQ(sender.setNodeID(uavcan::NodeID(5)), 0);
		uavcan::Publisher<uavcan::protocol::debug::LogMessage> pub(sender);
		uavcan::protocol::debug::LogMessage msg;
		msg.source.assign("fuzz");
		msg.text.assign("a text long enough for several frames");
		ASSERT_EQ(pub.broadcast(msg), 0);
	}

	for (unsigned i = 0; i < bus.getLogSize(); i++) {
		dronecan_fuzz::appendFrame(input, bus.getLogFrame(i));
	}

	ASSERT_GT(bus.getLogSize(), 3U);
	dronecan_fuzz::runOne(input.data(), input.size());

	for (size_t at = 0; at < input.size(); at++) {
		for (uint8_t flip : {0x01, 0x20, 0x80, 0xFF}) {
			std::vector<uint8_t> changed = input;
			changed[at] ^= flip;
			dronecan_fuzz::runOne(changed.data(), changed.size());
		}
	}
}

} // namespace
