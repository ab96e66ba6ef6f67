/*
 * A small world for DroneCAN tests: nodes, each with its own clock, pool and loop-back driver,
 * on one virtual bus; time moves only when the test says so.
 */
#pragma once

#include <lib/uavcan/loopback/loopback_bus.hpp>
#include <lib/uavcan/node.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace dronecan_test
{

/* Registers the generated types in the firmware registry once per test program (the program's
 * environment, registered once however many of its sources include this file). */
class RegistryEnvironment : public ::testing::Environment
{
public:
	void SetUp() override { ASSERT_EQ(uavcan::registerGeneratedDataTypes(uavcan::DataTypeRegistry::instance()), 0); }
};

inline const ::testing::Environment *const registry_environment =
	::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

struct TestNode {
	TestNode(uavcan::LoopbackBus &bus, uint64_t clock_start_usec, uint8_t node_id, uint16_t pool_blocks) :
		clock(clock_start_usec), driver(bus, clock), pool(pool_blocks, pool_blocks),
		_node(std::make_unique<uavcan::Node>(driver, clock, pool)), node(*_node)
	{
		if (node_id != 0) {
			EXPECT_EQ(node.setNodeID(uavcan::NodeID(node_id)), 0);
		}
	}

	// Everything the node took from its pool must be back once it is gone.
	~TestNode()
	{
		_node.reset();
		EXPECT_EQ(pool.getNumAllocatedBlocks(), 0U);
	}

	uavcan::ManualClock clock;
	uavcan::LoopbackDriver driver;
	uavcan::HeapPoolAllocator<uavcan::MemPoolBlockSize> pool;

private:
	std::unique_ptr<uavcan::Node> _node;

public:
	uavcan::Node &node;
};

class TestWorld
{
public:
	static constexpr uint64_t StartUsec = 1000000;

	/* A node on the bus; node id 0 leaves it without one (passive). */
	TestNode &add(uint8_t node_id, uint16_t pool_blocks = 500)
	{
		_nodes.push_back(std::make_unique<TestNode>(bus, StartUsec + _elapsed, node_id, pool_blocks));
		return *_nodes.back();
	}

	/* Lets every node process until no frame is left waiting. */
	void spin()
	{
		for (int round = 0; round < 20; round++) {
			for (auto &n : _nodes) {
				n->node.spinOnce();
			}

			bool idle = true;

			for (auto &n : _nodes) {
				idle = idle && n->driver.getRxQueueLength() == 0;
			}

			if (idle) {
				return;
			}
		}
	}

	/* Moves every clock forward by duration in steps, spinning after each step. */
	void advance(uint64_t duration_usec, uint64_t step_usec = 1000)
	{
		for (uint64_t t = 0; t < duration_usec; t += step_usec) {
			const uint64_t step = duration_usec - t < step_usec ? duration_usec - t : step_usec;

			for (auto &n : _nodes) {
				n->clock.advance(step);
			}

			_elapsed += step;
			spin();
		}
	}

	uavcan::LoopbackBus bus;

private:
	std::vector<std::unique_ptr<TestNode>> _nodes;
	uint64_t _elapsed{0};
};

} // namespace dronecan_test
