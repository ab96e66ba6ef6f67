/*
 * The node's memory pool: capacity limits, reuse, shrinking, the leak report; and the start-up
 * registration that stops the firmware when it fails.
 */
#include <lib/uavcan/firmware_support.hpp>

#include <support/stdout_capture.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <vector>

namespace
{

TEST(DroneCanAllocator, RefusesTheBlockAfterTheHardCapacity)
{
	uavcan_node::Allocator pool;
	EXPECT_EQ(pool.getBlockCapacity(), 250);
	EXPECT_EQ(pool.getBlockCapacityHardLimit(), 500);
	EXPECT_EQ(pool.allocate(49), nullptr) << "larger than a block";

	std::vector<void *> blocks;

	for (int i = 0; i < 500; i++) {
		void *p = pool.allocate(48);
		ASSERT_NE(p, nullptr) << i;
		blocks.push_back(p);
	}

	EXPECT_EQ(pool.allocate(1), nullptr) << "the 501st block";
	EXPECT_EQ(pool.getNumAllocatedBlocks(), 500);
	EXPECT_EQ(pool.getNumReservedBlocks(), 500);

	pool.deallocate(blocks.back());
	blocks.pop_back();
	void *again = pool.allocate(48);
	EXPECT_NE(again, nullptr) << "a freed block is used again";
	blocks.push_back(again);

	for (void *p : blocks) {
		pool.deallocate(p);
	}

	EXPECT_EQ(pool.getNumAllocatedBlocks(), 0);
}

TEST(DroneCanAllocator, ShrinkReturnsIdleReservedBlocks)
{
	uavcan_node::Allocator pool;
	std::vector<void *> blocks;

	for (int i = 0; i < 10; i++) {
		blocks.push_back(pool.allocate(40));
	}

	for (int i = 0; i < 7; i++) {
		pool.deallocate(blocks.back());
		blocks.pop_back();
	}

	EXPECT_EQ(pool.getNumReservedBlocks(), 10);
	EXPECT_EQ(pool.getNumAllocatedBlocks(), 3);
	pool.shrink();
	EXPECT_EQ(pool.getNumReservedBlocks(), 3);
	EXPECT_EQ(pool.getNumAllocatedBlocks(), 3);

	// The three in use are untouched and the pool grows again on demand.
	void *more = pool.allocate(48);
	EXPECT_NE(more, nullptr);
	EXPECT_EQ(pool.getNumReservedBlocks(), 4);
	blocks.push_back(more);

	for (void *p : blocks) {
		pool.deallocate(p);
	}

	pool.shrink();
	EXPECT_EQ(pool.getNumReservedBlocks(), 0);
}

TEST(DroneCanAllocator, ReportsLeakedBlocksWhenDestroyed)
{
	std::vector<void *> leaked;
	std::string text;
	{
		vyr_test::StdoutCapture capture;
		{
			uavcan_node::Allocator pool;

			for (int i = 0; i < 3; i++) {
				leaked.push_back(pool.allocate(48));
			}

			pool.deallocate(pool.allocate(48)); // one in the free list, returned on destruction
		}
		text = capture.text();
	}

	EXPECT_NE(text.find("UAVCAN LEAKS MEMORY: 3 BLOCKS (144 BYTES) LOST"), std::string::npos) << text;

	// The blocks stay usable memory of the heap; give them back so the leak checker is quiet.
	for (void *p : leaked) {
		free(p);
	}

	vyr_test::StdoutCapture quiet;
	{
		uavcan_node::Allocator pool;
		pool.deallocate(pool.allocate(48));
	}
	EXPECT_EQ(quiet.text().find("LEAKS"), std::string::npos);
}

// Registers the firmware's types into a registry where another type already holds NodeStatus's id.
void registerIntoAClashingRegistry()
{
	// Console lines go to the task's standard output; the death test reads standard error.
	const int fds[3] = {dup(0), dup(2), dup(2)};
	vyr_set_stdio(fds);
	uavcan::DataTypeRegistry clashing;
	(void)clashing.add({"x.Impostor", uavcan::DataTypeKind::Message, 341, 1});
	uavcan_node::registerDataTypes(clashing);
}

TEST(DroneCanAllocatorDeathTest, AFailedTypeRegistrationStopsTheFirmware)
{
	uavcan::DataTypeRegistry registry;
	uavcan_node::registerDataTypes(registry);
	EXPECT_GT(registry.count(), 40U);
	EXPECT_DEATH(registerIntoAClashingRegistry(), "Type reg failed");
}

} // namespace
