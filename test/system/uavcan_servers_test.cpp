// The node's bus services in the booted firmware (UAVCAN_ENABLE 2): images dropped on the card's
// root move into the firmware folder at `uavcan start`; a python-can tool on the CAN adapter at
// dev/can0 (uavcan_server_peer.py) gets a node id, is told to update to its board's image and
// reads it; `uavcan update` tells it again; after `uavcan stop` and `start` the trace is empty
// and the same unique id gets the same node id. A card that fails its writes leaves the node
// running without servers.
#include "uavcan_peer_tool.h"

#include <lib/uavcan/server/app_descriptor.hpp>
#include <uavcan/protocol/GetNodeInfo.hpp>
#include <uavcan/protocol/file/GetInfo.hpp>
#include <uavcan/protocol/file/Read.hpp>

#include <support/wait_for.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::PeerTool;
using vyr_test::TempFolder;
using vyr_test::hex64;

// The node's bus services answer a peer on the host's clock: a wider margin than the console's.
constexpr int kServerTimeoutMs = 30000;

/* The console's answer to command (up to the echo of end). */
std::string answer(FirmwareProcess &fc, const std::string &command, const std::string &end)
{
	return vyr_test::console_answer(fc, command, end, kServerTimeoutMs);
}

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

void put(const std::string &path, const std::string &bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}

std::string image(size_t size, uint16_t board_id, uint64_t crc)
{
	std::string bytes(size, '\0');

	for (size_t i = 0; i < size; i++) {
		bytes[i] = char(i * 31 + 7);
	}

	uavcan::AppDescriptor d;
	d.image_crc = crc;
	d.image_size = uint32_t(size);
	d.board_id = board_id;
	d.serialize(reinterpret_cast<uint8_t *>(&bytes[512]));
	return bytes;
}

/* Waits until pred holds (the firmware's output read meanwhile), at most kServerTimeoutMs. */
template<typename Pred>
bool wait_reading(FirmwareProcess &fc, Pred pred)
{
	return vyr_test::wait_for([&] {
		(void)fc.output(); // reads what the firmware printed meanwhile
		return pred();
	}, kServerTimeoutMs);
}

TEST(SystemUavcanServers, AllocationFirmwareUpdatesAndTheFileServer)
{
	TempFolder root;
	const std::string card = root.path() + "/fs/microsd";
	ASSERT_EQ(system(("mkdir -p " + card).c_str()), 0);
	const std::string fw = image(1500, 9, 0x0123456789ABCDEFULL);
	put(card + "/fw.bin", fw);
	put(card + "/plain.bin", std::string(900, 'p'));

	FirmwareProcess fc({VYR_FIRMWARE_PATH, "--root", root.path()});
	ASSERT_TRUE(fc.started());
	ASSERT_NE(fc.wait_for("nsh> ", kServerTimeoutMs), std::string::npos) << fc.output();
	fc.send("param set UAVCAN_ENABLE 2\n");
	answer(fc, "uavcan start", "started");

	// The first cycle has made the folders, moved the image, and emptied the trace.
	ASSERT_TRUE(wait_reading(fc, [&] { return exists(card + "/ufw/9.bin") && !exists(card + "/fw.bin"); }))
			<< fc.output();
	EXPECT_EQ(slurp(card + "/ufw/9.bin"), fw);
	EXPECT_TRUE(exists(card + "/plain.bin"));
	EXPECT_TRUE(exists(card + "/uavcan.db/trace.log"));
	EXPECT_EQ(slurp(card + "/uavcan.db/trace.log"), "");
	EXPECT_EQ(fc.output().find("init:"), std::string::npos) << fc.output();

	const std::string uid = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
	const std::string command = "timeout 120 /usr/bin/python3 -B " UAVCAN_SERVER_PEER_SCRIPT " " + root.path() + "/dev/can0 1 " +
				    root.path() + " " + card + "/ufw/9.bin " + uid + " " +
				    hex64(uavcan::protocol::GetNodeInfo::DataTypeSignature) + " " +
				    hex64(uavcan::protocol::file::GetInfo::DataTypeSignature) + " " +
				    hex64(uavcan::protocol::file::Read::DataTypeSignature) + " 2>&1";
	PeerTool peer(command);
	ASSERT_NE(peer.read_until("ready"), "") << peer.all();

	// An id for the anonymous node, entered in the table on the card with its unique id.
	const std::string allocated = peer.read_until("allocated ");
	ASSERT_NE(allocated, "") << peer.all() << fc.output();
	const int node_id = atoi(allocated.c_str() + 10);
	EXPECT_EQ(node_id, 125) << "no preference: the highest id a node may get";
	EXPECT_EQ(slurp(card + "/uavcan.db/" + std::to_string(node_id)), uid + "\n");
	const std::string trace = slurp(card + "/uavcan.db/trace.log");
	EXPECT_NE(trace.find(" AllocationNew " + std::to_string(node_id) + " " + uid + "\n"), std::string::npos) << trace;

	// It reports hardware 0.9 and another image: it is told to read 9.bin from node 1, and does.
	EXPECT_EQ(peer.read_until("update "), "update 9.bin source 1\n") << peer.all();
	EXPECT_EQ(peer.read_until("info 9.bin"), "info 9.bin error 0 size 1500\n") << peer.all();
	EXPECT_EQ(peer.read_until("info nothing.bin"), "info nothing.bin error 2 size 0\n") << peer.all();
	EXPECT_EQ(peer.read_until("read "), "read 1500 bytes same\n") << peer.all();

	// `update`: every node is checked again, so it is told again.
	answer(fc, "uavcan update", "updated");
	EXPECT_EQ(peer.read_until("update "), "update 9.bin source 1\n") << peer.all();

	// The servers stop with the node and come back with it; the table stays on the card.
	answer(fc, "uavcan stop", "stopped");
	put(card + "/uavcan.db/trace.log", "left over\n");
	answer(fc, "uavcan start", "restarted");
	ASSERT_TRUE(wait_reading(fc, [&] { return slurp(card + "/uavcan.db/trace.log").find("left over") == std::string::npos; })) << fc.output();
	put(root.path() + "/phase2", "");
	EXPECT_EQ(peer.read_until("allocated again"), "allocated again " + std::to_string(node_id) + "\n") << peer.all();
	EXPECT_NE(slurp(card + "/uavcan.db/trace.log").find(" AllocationKnown " + std::to_string(node_id) + " " + uid + "\n"),
		  std::string::npos);

	put(root.path() + "/done", "");
	EXPECT_EQ(peer.finish(), 0) << peer.all();
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kServerTimeoutMs), 0) << fc.output();
}

TEST(SystemUavcanServers, ACardThatFailsItsWritesLeavesTheNodeWithoutServers)
{
	TempFolder root;
	FirmwareProcess fc({VYR_FIRMWARE_PATH, "--root", root.path()});
	ASSERT_TRUE(fc.started());
	ASSERT_NE(fc.wait_for("nsh> ", kServerTimeoutMs), std::string::npos) << fc.output();
	fc.send("hostsim fault sdcard 0 nack\nparam set UAVCAN_ENABLE 2\n");
	const size_t from = fc.output().size();
	fc.send("uavcan start\n");
	EXPECT_NE(fc.wait_for("ERROR [uavcan] FirmwareVersionChecker init: -5, errno: 5\n", kServerTimeoutMs, from), std::string::npos)
			<< fc.output();
	EXPECT_NE(fc.wait_for("ERROR [uavcan] UavcanServers init: -5\n", kServerTimeoutMs, from), std::string::npos) << fc.output();
	EXPECT_FALSE(exists(root.path() + "/fs/microsd/ufw"));
	EXPECT_FALSE(exists(root.path() + "/fs/microsd/uavcan.db"));

	// The node runs on.
	const std::string report = answer(fc, "uavcan status", "reported");
	EXPECT_NE(report.find("CAN1 status:\n"), std::string::npos) << report;
	fc.send("hostsim fault sdcard 0 resume\n");
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kServerTimeoutMs), 0) << fc.output();
}

} // namespace
