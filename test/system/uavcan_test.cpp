// The DroneCAN node from a fresh boot, met by a peripheral outside the firmware: a python-can
// tool on the CAN adapter at dev/can0 (uavcan_peer.py) watches the node start, asks for its
// information, talks to it as node 10 (status, log messages) and finally asks it to restart.
// Then a boot with UAVCAN_ENABLE set starts the node from the start-up script.
#include "uavcan_peer_tool.h"

#include <uavcan/protocol/GetNodeInfo.hpp>
#include <uavcan/protocol/debug/LogMessage.hpp>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;

using vyr_test::kTimeoutMs;
constexpr int kExitReset = 10;

using vyr_test::console_answer;
using vyr_test::hex64;
using vyr_test::PeerTool;

// The peer tool as node 10 of the flight controller's node 1.
std::string peer_command(const std::string &link, const std::string &done_file)
{
	return "timeout 120 /usr/bin/python3 -B " UAVCAN_PEER_SCRIPT " " + link + " 1 10 " + done_file + " "
	       + hex64(uavcan::protocol::debug::LogMessage::DataTypeSignature) + " "
	       + hex64(uavcan::protocol::GetNodeInfo::DataTypeSignature) + " 2>&1";
}

TEST(SystemUavcan, APeripheralOnTheBusMeetsTheNode)
{
	TempFolder root;
	FirmwareProcess fc({VYR_FIRMWARE_PATH, "--root", root.path()});
	ASSERT_TRUE(fc.started());
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();

	const std::string ver = console_answer(fc, "ver vyrguid", "guid");
	const size_t g = ver.find("VyrGUID: ");
	ASSERT_NE(g, std::string::npos) << ver;
	const std::string guid = ver.substr(g + 9, 36);
	const std::string hash_text = console_answer(fc, "ver git", "git");
	const size_t h = hash_text.find("Vyr git-hash: ");
	ASSERT_NE(h, std::string::npos) << hash_text;
	const std::string commit = hash_text.substr(h + 14, 8);

	const std::string done_file = root.path() + "/peer_done";
	PeerTool peer(peer_command(root.path() + "/dev/can0", done_file));
	ASSERT_NE(peer.read_until("ready"), "") << peer.all();

	const size_t from = fc.output().size();
	fc.send("uavcan start\n");
	ASSERT_NE(fc.wait_for("INFO  [uavcan] Node ID 1, bitrate 1000000\n", kTimeoutMs, from), std::string::npos) << fc.output();

	ASSERT_NE(peer.read_until("node up"), "") << peer.all();

	// NodeStatus from node 1 at least once a second: initialisation first, then operational;
	// GlobalTimeSync about every second.
	std::vector<double> status_at, sync_at;
	std::vector<int> modes;
	std::string info_crc, info_sw, info_uid, info_name;

	for (const std::string &line : peer.lines()) {
		double t;
		int mode;
		char text[256];

		if (sscanf(line.c_str(), "status %lf mode %d", &t, &mode) == 2) {
			status_at.push_back(t);
			modes.push_back(mode);

		} else if (sscanf(line.c_str(), "timesync %lf", &t) == 1) {
			sync_at.push_back(t);

		} else if (sscanf(line.c_str(), "info crc %255s", text) == 1) {
			info_crc = text;

		} else if (line.compare(0, 8, "info sw ") == 0) {
			info_sw = line.substr(8, line.size() - 9);

		} else if (sscanf(line.c_str(), "info uid %255s", text) == 1) {
			info_uid = text;

		} else if (sscanf(line.c_str(), "info name %255s", text) == 1) {
			info_name = text;
		}
	}

	// On the host's clock, not the lockstep clock: the peer is a program outside the firmware whose
	// watch, answer waits and own status period go by the host's clock, which a lockstep clock
	// slowed down by a loaded host would not follow. The broadcasts' times are the CAN adapter's
	// stamps (the firmware's clock), not when the peer got to read the frames, so a peer that reads
	// late on a loaded host does not stretch a gap; a missed period shows as a gap of two.
	ASSERT_GE(modes.size(), 3u) << peer.all();
	EXPECT_EQ(modes[0], 1) << "initialisation first";

	for (size_t i = 1; i < modes.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(modes[i], 0);
		EXPECT_LT(status_at[i] - status_at[i - 1], 1.6) << peer.all();
	}

	EXPECT_LE((status_at.back() - status_at.front()) / (status_at.size() - 1), 1.05) << peer.all();

	ASSERT_GE(sync_at.size(), 3u) << peer.all();

	for (size_t i = 1; i < sync_at.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_LT(sync_at[i] - sync_at[i - 1], 1.6) << peer.all();
	}

	const double sync_mean = (sync_at.back() - sync_at.front()) / (sync_at.size() - 1);
	EXPECT_GT(sync_mean, 0.9) << peer.all();
	EXPECT_LT(sync_mean, 1.1) << peer.all();

	EXPECT_EQ(info_crc, "ok") << peer.all();
	EXPECT_EQ(info_sw, "0.0 flags 1 vcs " + commit) << peer.all();
	EXPECT_EQ(info_uid, guid.substr(12) + "00000000") << peer.all();
	EXPECT_EQ(info_name, "org.vyr.morvet_h743") << peer.all();

	// The peer as node 10: its status on the topic and in the report, its log messages.
	ASSERT_NE(fc.wait_for("INFO  [uavcan] advertising node_id 10 on index 0\n", kTimeoutMs, from), std::string::npos)
			<< fc.output();
	EXPECT_NE(fc.wait_for("WARN  [uavcan:10:peer] 50% done\n", kTimeoutMs, from), std::string::npos) << fc.output();
	EXPECT_NE(fc.wait_for("INFO  [uavcan:10:peer] level seven\n", kTimeoutMs, from), std::string::npos) << fc.output();

	const std::string status_record = console_answer(fc, "listener dronecan_node_status", "listened");
	EXPECT_NE(status_record.find("node_id: 10\n"), std::string::npos) << status_record;
	EXPECT_NE(status_record.find("vendor_specific_status_code: 171\n"), std::string::npos) << status_record;
	EXPECT_NE(status_record.find("health: 0\n"), std::string::npos) << status_record;
	EXPECT_NE(status_record.find("mode: 0\n"), std::string::npos) << status_record;

	const std::string report = console_answer(fc, "uavcan status", "reported");
	size_t at = 0;

	for (const char *block : {"Pool allocator status:\n", "UAVCAN node status:\n", "CAN1 status:\n",
				  "Online nodes (Node ID, Health, Mode):\n\t 10 OK         OPERAT    \n"
				 }) {
		SCOPED_TRACE(block);
		at = report.find(block, at);
		ASSERT_NE(at, std::string::npos) << report;
	}

	const std::string counts = console_answer(fc, "listener can_interface_status", "counted");
	const size_t tx_at = counts.find("frames_tx: ");
	const size_t rx_at = counts.find("frames_rx: ");
	ASSERT_NE(tx_at, std::string::npos) << counts;
	ASSERT_NE(rx_at, std::string::npos) << counts;
	const unsigned long long tx = strtoull(counts.c_str() + tx_at + 11, nullptr, 10);
	const unsigned long long rx = strtoull(counts.c_str() + rx_at + 11, nullptr, 10);
	EXPECT_GT(tx, 0u) << counts;
	EXPECT_GT(rx, 0u) << counts;

	// Disarmed, the node accepts a restart request from the bus: the board resets.
	FILE *done = fopen(done_file.c_str(), "w");
	ASSERT_NE(done, nullptr);
	fclose(done);
	EXPECT_NE(peer.read_until("restart"), "") << peer.all();
	EXPECT_EQ(peer.lines().back(), "restart ok\n") << peer.all();
	EXPECT_EQ(peer.finish(), 0) << peer.all();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), kExitReset) << fc.output();
}

TEST(SystemUavcan, TheStartUpScriptStartsTheNodeWhenEnabled)
{
	TempFolder root;
	{
		FirmwareProcess fc({VYR_FIRMWARE_PATH, "--root", root.path()});
		ASSERT_TRUE(fc.started());
		ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
		EXPECT_EQ(fc.output().find("[uavcan]"), std::string::npos) << "off by default";
		fc.send("param set UAVCAN_ENABLE 1\nparam save\n");
		fc.close_input();
		EXPECT_EQ(fc.wait_exit(kTimeoutMs), 0) << fc.output();
	}

	FirmwareProcess fc({VYR_FIRMWARE_PATH, "--root", root.path()});
	ASSERT_TRUE(fc.started());
	ASSERT_NE(fc.wait_for("INFO  [uavcan] Node ID 1, bitrate 1000000\n", kTimeoutMs), std::string::npos) << fc.output();
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
	const std::string report = console_answer(fc, "uavcan status", "reported");
	EXPECT_NE(report.find("CAN1 status:\n"), std::string::npos) << report;
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), 0) << fc.output();
}

} // namespace
