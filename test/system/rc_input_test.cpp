// The RC input driver in the booted firmware: a receiver plugged into the RC port (dev/ttyS3 of
// the root folder), wired as the console says, is found by the scan the start-up script started;
// the protocol found is remembered, and another receiver is found once the first falls silent.
#include "firmware_process.h"
#include "rc_receiver.h"

#include <lib/rc/rc_test_frames.h>
#include <vyr/reset.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::Receiver;
using vyr_test::TempFolder;
using namespace rc_test;

using vyr_test::kTimeoutMs;

// Sends command until its answer (what it prints up to the next prompt) is accepted by ok (asking
// again every half second), at most timeout_ms.
template<class Ok>
bool answered_when(FirmwareProcess &fc, const std::string &command, Ok ok, int timeout_ms)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

	while (std::chrono::steady_clock::now() < deadline) {
		const size_t from = fc.output().size();
		fc.send(command + "\n");
		const size_t end = fc.wait_for("nsh> ", 2000, from);

		if (end != std::string::npos && ok(fc.output().substr(from, end - from))) {
			return true;
		}

		std::this_thread::sleep_for(std::chrono::milliseconds(500)); // asking again at a modest rate
	}

	return false;
}

// Sends command until its one-line answer is `answer`, at most timeout_ms.
bool answered(FirmwareProcess &fc, const std::string &command, const std::string &answer, int timeout_ms)
{
	return answered_when(fc, command, [&](const std::string & text) { return text.rfind(answer + "\n", 0) == 0; },
			     timeout_ms);
}

TEST(SystemRcInput, AnSbusAndThenACrsfReceiverOnTheRcPort)
{
	TempFolder root;
	FirmwareProcess fc({VYR_FIRMWARE_PATH, "--root", root.path()});
	ASSERT_TRUE(fc.started());
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();

	Receiver receiver(root.path() + "/dev/ttyS3");
	ASSERT_TRUE(receiver.opened());

	// An SBUS receiver on its usual inverted line.
	fc.send("hostsim set wiring ttyS3 100000 inverted\n");
	receiver.send(kSbusFrame, std::chrono::milliseconds(10));
	ASSERT_NE(fc.wait_for("RC scan: SBUS RC input locked", kTimeoutMs), std::string::npos) << fc.output();

	size_t from = fc.output().size();
	fc.send("rc_input status\nlistener input_rc\n");
	EXPECT_NE(fc.wait_for("RC state: found: SBUS", kTimeoutMs, from), std::string::npos) << fc.output();
	EXPECT_NE(fc.wait_for("input_source: 9", kTimeoutMs, from), std::string::npos) << fc.output();
	EXPECT_NE(fc.wait_for("rssi: 255", kTimeoutMs, from), std::string::npos) << fc.output();
	EXPECT_NE(fc.wait_for("channel_count: 18", kTimeoutMs, from), std::string::npos) << fc.output();
	EXPECT_NE(fc.wait_for("values: [982, 1494, 2006, 1499, 1187, 1812, 874, 2153, 1494, 1494, 1494, 1494, 1494, "
			      "1494, 1494, 1494, 1998, 1998]", kTimeoutMs, from), std::string::npos) << fc.output();

	// After 3 s of lock the protocol is remembered.
	EXPECT_TRUE(answered(fc, "param show -q RC_INPUT_PROTO", "2", 10000)) << fc.output();

	// The SBUS receiver falls silent and the port is wired for a CRSF one; only once the driver
	// has lost the SBUS signal is the protocol forgotten (an SBUS frame decoded after that would
	// have it remembered again at once). The CRSF receiver is found once the scan comes round.
	receiver.stop();
	fc.send("hostsim set wiring ttyS3 420000 normal\n");
	EXPECT_TRUE(answered_when(fc, "rc_input status", [](const std::string & text) {
		return text.find("RC state: searching for signal") != std::string::npos;
	}, kTimeoutMs)) << fc.output();
	fc.send("param set RC_INPUT_PROTO -1\n");
	receiver.send(kCrsfFrame, std::chrono::milliseconds(4));
	ASSERT_NE(fc.wait_for("RC scan: CRSF RC input locked", kTimeoutMs), std::string::npos) << fc.output();
	from = fc.output().size();
	fc.send("listener input_rc\n");
	EXPECT_NE(fc.wait_for("input_source: 14", kTimeoutMs, from), std::string::npos) << fc.output();
	EXPECT_TRUE(answered(fc, "param show -q RC_INPUT_PROTO", "6", 10000)) << fc.output();

	receiver.stop();
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN);
}

} // namespace
