// The IMUs of the host board from a fresh boot: both BMI270s started by the board script, their
// samples following the world set with hostsim in the board frame, and a stopped chip that the
// rest of the system outlives.
#include "firmware_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;

constexpr int kTimeoutMs = 20000;

struct Sample {
	bool found;
	float x, y, z;
	std::string device;
};

// The x, y, z and decoded device id of the record printed after `header`, from position from.
Sample parse(const std::string &out, const std::string &header, size_t from)
{
	Sample s{false, 0.f, 0.f, 0.f, ""};
	const size_t at = out.find(header, from);

	if (at == std::string::npos) {
		return s;
	}

	const auto field = [&out, at](const char *name) -> std::string {
		const size_t p = out.find(std::string("    ") + name + ": ", at);
		return p == std::string::npos ? "" : out.substr(p + strlen(name) + 6, out.find('\n', p) - p - strlen(name) - 6);
	};
	s.x = strtof(field("x").c_str(), nullptr);
	s.y = strtof(field("y").c_str(), nullptr);
	s.z = strtof(field("z").c_str(), nullptr);
	s.device = field("device_id");
	s.found = !field("x").empty();
	return s;
}

class SystemImu : public ::testing::Test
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

	// Sends a line and waits for the prompt after it; returns where its output starts. One line
	// at a time: the listener reads the console while it runs.
	size_t run(const std::string &line)
	{
		const size_t from = _fc->output().size();
		_fc->send(line + "\n");
		EXPECT_NE(_fc->wait_for("nsh> ", kTimeoutMs, from), std::string::npos) << line << "\n" << _fc->output();
		return from;
	}

	TempFolder _root;
	std::unique_ptr<FirmwareProcess> _fc;
};

TEST_F(SystemImu, BothIMUsPublishTheWorldsBodyRateInTheBoardFrame)
{
	const std::string &boot = _fc->output();
	EXPECT_NE(boot.find("bmi270 #0 on SPI bus 1 rotation 10\n"), std::string::npos) << boot;
	EXPECT_NE(boot.find("bmi270 #1 on SPI bus 4 rotation 8\n"), std::string::npos) << boot;

	size_t at = run("bmi270 status");
	const std::string status = _fc->output().substr(at);
	EXPECT_NE(status.find("Running on SPI Bus 1\nFIFO empty interval: 1250 us (800.0 Hz)\n"), std::string::npos) << status;
	EXPECT_NE(status.find("Running on SPI Bus 4\nFIFO empty interval: 1250 us (800.0 Hz)\n"), std::string::npos) << status;

	at = run("hostsim status");
	EXPECT_NE(_fc->output().find("bmi270 0: SPI1 ok\nbmi270 1: SPI4 ok\n", at), std::string::npos) << _fc->output();

	run("hostsim set rate 0.1 0.2 0.3");
	// Samples taken after the change: wait a little platform time.
	run("usleep 100000");

	for (int instance = 0; instance < 2; instance++) {
		SCOPED_TRACE(instance);
		at = run("listener sensor_gyro -i " + std::to_string(instance));
		const Sample g = parse(_fc->output(), "TOPIC: sensor_gyro instance " + std::to_string(instance), at);
		ASSERT_TRUE(g.found) << _fc->output().substr(at);
		// Noise is on: a few counts of 0.001 rad/s on an average of two samples.
		EXPECT_NEAR(g.x, 0.1f, 0.02f);
		EXPECT_NEAR(g.y, 0.2f, 0.02f);
		EXPECT_NEAR(g.z, 0.3f, 0.02f);
		EXPECT_EQ(g.device, instance == 0 ? "3604490 (Type: 0x37, SPI:1 (0x00))" : "3604514 (Type: 0x37, SPI:4 (0x00))");

		at = run("listener sensor_accel -i " + std::to_string(instance));
		const Sample a = parse(_fc->output(), "TOPIC: sensor_accel instance " + std::to_string(instance), at);
		ASSERT_TRUE(a.found) << _fc->output().substr(at);
		EXPECT_NEAR(a.z, -9.80665f, 0.2f);
	}

	at = run("listener sensor_gyro_fifo");
	EXPECT_NE(_fc->output().find("samples: 2", at), std::string::npos) << _fc->output().substr(at);
}

TEST_F(SystemImu, AStoppedChipIsCountedAndResetWhileTheSystemGoesOn)
{
	run("hostsim fault bmi270 0 stop");
	run("usleep 500000");
	size_t at = run("bmi270 status");
	std::string status = _fc->output().substr(at);
	const size_t empty = status.find("bmi270: FIFO empty: ");
	ASSERT_NE(empty, std::string::npos) << status;
	EXPECT_GT(atoi(status.c_str() + empty + strlen("bmi270: FIFO empty: ")), 11) << status;

	at = run("hostsim status");
	EXPECT_NE(_fc->output().find("bmi270 0: SPI1 stopped\n", at), std::string::npos);

	// The other IMU is untouched, and the shell answers.
	at = run("listener sensor_gyro -i 1");
	EXPECT_TRUE(parse(_fc->output(), "TOPIC: sensor_gyro instance 1", at).found);

	run("hostsim fault bmi270 0 resume");
	run("hostsim set rate -0.2 0 0");
	run("usleep 500000");
	at = run("listener sensor_gyro -i 0");
	const Sample g = parse(_fc->output(), "TOPIC: sensor_gyro instance 0", at);
	ASSERT_TRUE(g.found) << _fc->output().substr(at);
	EXPECT_NEAR(g.x, -0.2f, 0.02f) << "publishing again after the reset";
}

} // namespace
