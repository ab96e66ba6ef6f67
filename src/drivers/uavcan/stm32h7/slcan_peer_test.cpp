/*
 * A CAN tool outside the firmware (python-can's serial-line interface, Debian's python3-can) on
 * the host's adapter endpoint, against a DroneCAN library node running on the FDCAN1 driver and
 * the CAN clock, all on the real clock.
 */
#include "can.hpp"
#include "clock.hpp"

#include <board_config.h>
#include <can/fdcan_model.hpp>
#include <can/slcan_endpoint.hpp>
#include <lib/uavcan/node.hpp>
#include <lib/uavcan/pool_allocator.hpp>
#include <support/wait_for.h>
#include <vyr/clock.h>
#include <vyr/fdcan.h>
#include <vyr/mmio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

using namespace uavcan_stm32h7;

constexpr uint8_t kNodeId = 42;

struct PeerRun {
	int status;
	std::string output;
};

// Runs the peer tool with Debian's interpreter (where its python3-can package is); at most 30 s.
PeerRun run_peer(const std::string &link, uint32_t bitrate, const char *mode)
{
	const std::string command = "timeout 30 /usr/bin/python3 -B " SLCAN_PEER_SCRIPT " " + link + " " + std::to_string(bitrate) +
				    " " + std::to_string(kNodeId) + " " + mode + " 2>&1";
	FILE *p = popen(command.c_str(), "r");
	PeerRun run{-1, {}};

	if (p == nullptr) {
		return run;
	}

	char buffer[256];

	while (fgets(buffer, sizeof(buffer), p) != nullptr) {
		run.output += buffer;
	}

	const int status = pclose(p);
	run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return run;
}

TEST(SlcanPeerTest, ToolOutsideTheFirmwareTalksToANodeOnFdcan1)
{
	char dir_template[] = "/tmp/slcan_peer_XXXXXX";
	ASSERT_NE(mkdtemp(dir_template), nullptr);
	const std::string link = std::string(dir_template) + "/can0";

	vyr::can::SlcanEndpoint endpoint(vyr::can::host_can_bus(), "peer");
	ASSERT_EQ(endpoint.open(link.c_str()), 0);

	CanInitHelper<21> can(7);
	ASSERT_EQ(can.init(1000000), 0);
	ASSERT_EQ(uavcan::registerGeneratedDataTypes(uavcan::DataTypeRegistry::instance()), 0);
	uavcan::HeapPoolAllocator<uavcan::MemPoolBlockSize> pool(500, 500);
	uavcan::Node node(can.driver, SystemClock::instance(), pool);
	ASSERT_EQ(node.setNodeID(uavcan::NodeID(kNodeId)), 0);
	node.setName("org.test.fdcan");
	ASSERT_EQ(node.start(), 0);

	std::atomic<bool> stop{false};
	std::thread spinner([&] {
		while (!stop) {
			node.spinOnce();
			vyr_usleep(1000);
		}
	});

	const PeerRun talk = run_peer(link, 1000000, "talk");
	EXPECT_EQ(talk.status, 0) << talk.output;
	EXPECT_NE(talk.output.find("GetNodeInfo response:"), std::string::npos) << talk.output;

	const uint32_t errors_before = endpoint.errors_counted();
	const PeerRun deaf = run_peer(link, 500000, "deaf");
	EXPECT_EQ(deaf.status, 0) << deaf.output;
	EXPECT_GT(endpoint.errors_counted(), errors_before) << "the adapter at 500 kbit/s saw the frames as errors";
	// The endpoint takes the tool's last command from the line on its own thread, which may
	// come to it only after the tool has ended.
	EXPECT_TRUE(vyr_test::wait_for([&] { return !endpoint.channel_open(); })) << "the tool closed the channel when it ended";

	stop = true;
	spinner.join();
	resetDriverForTests();
	vyr_putreg32(VYR_FDCAN1_BASE + VYR_FDCAN_CCCR, vyr_getreg32(VYR_FDCAN1_BASE + VYR_FDCAN_CCCR) | VYR_FDCAN_CCCR_INIT);
	endpoint.close();
	rmdir(dir_template);
}

} // namespace
