// The operator's input in the booted firmware: the pilot's transmitter of the host world, received
// by the SBUS receiver on the RC port, travels the board's own path (rc_input, rc_update,
// manual_control) to the manual setpoint; its loss and the receiver's failsafe are seen there.
#include "firmware_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;

using vyr_test::kTimeoutMs;

class SystemOperatorInput : public ::testing::Test
{
protected:
	void SetUp() override
	{
		_fc = std::make_unique<FirmwareProcess>(std::vector<std::string> {VYR_FIRMWARE_PATH, "--root", _root.path()});
		ASSERT_TRUE(_fc->started());
		ASSERT_NE(_fc->wait_for("nsh> ", kTimeoutMs), std::string::npos) << _fc->output();
	}

	void TearDown() override
	{
		_fc->close_input();
		_fc->wait_exit(kTimeoutMs);
	}

	// Sends a line and waits for the prompt after it; the output of the line.
	std::string run(const std::string &line)
	{
		const size_t from = _fc->output().size();
		_fc->send(line + "\n");
		const size_t end = _fc->wait_for("nsh> ", kTimeoutMs, from);
		EXPECT_NE(end, std::string::npos) << line << "\n" << _fc->output();
		return end == std::string::npos ? "" : _fc->output().substr(from, end - from);
	}

	// The latest record of a topic, asked for again (a little platform time apart) until it holds
	// every one of the lines or the deadline passes; the last one read.
	std::string poll(const std::string &topic, const std::vector<std::string> &lines)
	{
		std::string record;

		for (int attempt = 0; attempt < 200; attempt++) {
			record = run("listener " + topic);
			bool all = true;

			for (const std::string &line : lines) {
				all = all && record.find("    " + line + "\n") != std::string::npos;
			}

			if (all) {
				return record;
			}

			run("usleep 50000");
		}

		ADD_FAILURE() << topic << " never showed the lines; last record:\n" << record;
		return record;
	}

	// A field's value (up to the first blank after it).
	static std::string field(const std::string &record, const std::string &name)
	{
		const std::string key = "    " + name + ": ";
		const size_t at = record.find(key);
		return at == std::string::npos ? "" : record.substr(at + key.size(), record.find_first_of(" \n", at + key.size()) - at - key.size());
	}

	TempFolder _root;
	std::unique_ptr<FirmwareProcess> _fc;
};

TEST_F(SystemOperatorInput, TheTransmittersSticksBecomeTheManualSetpointAndTheirLossIsSeen)
{
	for (const char *line : {"param set RC_MAP_ROLL 1", "param set RC_MAP_PITCH 2", "param set RC_MAP_THROTTLE 3",
				 "param set RC_MAP_YAW 4", "param set RC_CHAN_CNT 8"
				}) {
		run(line);
	}

	EXPECT_EQ(run("hostsim rc 1750 1500 1000 1500 1000 1000 1000 1000").find("hostsim:"), std::string::npos);
	ASSERT_NE(_fc->wait_for("RC scan: SBUS RC input locked", kTimeoutMs), std::string::npos) << _fc->output();
	EXPECT_NE(run("hostsim status").find("rc: sbus on, 8 channels\n"), std::string::npos) << _fc->output();

	// Through rc_input and rc_update to manual_control.
	poll("manual_control_setpoint", {"valid: True", "data_source: 1", "roll: 0.50000", "pitch: 0.00000",
					  "yaw: 0.00000", "throttle: -1.00000"
					 });
	const std::string status = run("rc_update status");
	EXPECT_NE(status.find("Running"), std::string::npos) << status;
	EXPECT_NE(status.find(" #  MIN  MAX TRIM REV\n 0 1000 2000 1500   0\n"), std::string::npos) << status;
	EXPECT_NE(status.find("17 1000 2000 1500   0\n"), std::string::npos) << "18 channels seen\n" << status;

	// Transmitter off: after COM_RC_LOSS_T one record marked invalid, then none.
	run("hostsim rc off");
	const std::string invalid = poll("manual_control_setpoint", {"valid: False"});
	const std::string stamp = field(invalid, "timestamp");
	ASSERT_FALSE(stamp.empty()) << invalid;

	// The receiver in failsafe: frames again, but the signal counts as lost.
	run("hostsim rc failsafe");
	poll("rc_channels", {"signal_lost: True"});
	const std::string rc_status = run("rc_input status");
	EXPECT_NE(rc_status.find("RC state: found: SBUS"), std::string::npos) << rc_status;
	EXPECT_EQ(field(run("listener manual_control_setpoint"), "timestamp"), stamp) << "no record while the input is lost";

	// Back: the signal is good again, the setpoint valid with the new sticks.
	run("hostsim rc 1500 1250 1000 1500 1000 1000 1000 1000");
	poll("rc_channels", {"signal_lost: False"});
	poll("manual_control_setpoint", {"valid: True", "roll: 0.00000", "pitch: -0.50000"});
}

} // namespace
