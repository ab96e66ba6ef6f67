// The IMUs of the host board from a fresh boot: both BMI270s started by the board script, their
// samples following the world set with hostsim in the board frame, and a stopped chip that the
// rest of the system outlives.
#include "firmware_process.h"

#include <gtest/gtest.h>

#include <math.h>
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

	// The latest record of a topic's instance, asked for again (a little platform time apart)
	// until it satisfies done or the deadline passes; the last one read.
	template<class Done>
	Sample poll(const std::string &topic, int instance, Done done)
	{
		const std::string header = "TOPIC: " + topic + " instance " + std::to_string(instance);
		Sample s{false, 0.f, 0.f, 0.f, ""};

		for (int attempt = 0; attempt < 100; attempt++) {
			const size_t at = run("listener " + topic + " -i " + std::to_string(instance));
			s = parse(_fc->output(), header, at);

			if (s.found && done(s)) {
				break;
			}

			run("usleep 20000");
		}

		return s;
	}

	// The count of a driver's performance counter in its status, -1 when it is not shown.
	int counter(const std::string &command, const std::string &name)
	{
		const size_t at = run(command);
		const size_t p = _fc->output().find(name + ": ", at);
		return p == std::string::npos ? -1 : atoi(_fc->output().c_str() + p + name.size() + 2);
	}

	TempFolder _root;
	std::unique_ptr<FirmwareProcess> _fc;
};

TEST_F(SystemImu, BothIMUsPublishTheWorldsBodyRateInTheBoardFrame)
{
	const std::string &boot = _fc->output();
	EXPECT_NE(boot.find("bmi270 #0 on SPI bus 1 rotation 10\n"), std::string::npos) << boot;
	EXPECT_NE(boot.find("bmi270 #1 on SPI bus 4 rotation 8\n"), std::string::npos) << boot;
	// The board script's ICM20948 lines find BMI270s at those chip selects, and nothing else
	// stops for it.
	const std::string none = "ERROR [SPI_I2C] icm20948: no instance started (no device on bus?)\n";
	const size_t first = boot.find(none);
	ASSERT_NE(first, std::string::npos) << boot;
	EXPECT_NE(boot.find(none, first + none.size()), std::string::npos) << boot;

	size_t at = run("bmi270 status");
	const std::string status = _fc->output().substr(at);
	EXPECT_NE(status.find("Running on SPI Bus 1\nFIFO empty interval: 1250 us (800.0 Hz)\n"), std::string::npos) << status;
	EXPECT_NE(status.find("Running on SPI Bus 4\nFIFO empty interval: 1250 us (800.0 Hz)\n"), std::string::npos) << status;

	at = run("hostsim status");
	EXPECT_NE(_fc->output().find("bmi270 0: SPI1 ok\nbmi270 1: SPI4 ok\n", at), std::string::npos) << _fc->output();

	run("hostsim set rate 0.1 0.2 0.3");

	for (int instance = 0; instance < 2; instance++) {
		SCOPED_TRACE(instance);
		// Noise is on: a few counts of 0.001 rad/s on an average of two samples. The first
		// batch after the change still joins the one before it.
		const auto near = [](float a, float b) { return fabsf(a - b) < 0.02f; };
		const Sample g = poll("sensor_gyro", instance, [&near](const Sample & s) {
			return near(s.x, 0.1f) && near(s.y, 0.2f) && near(s.z, 0.3f);
		});
		ASSERT_TRUE(g.found) << _fc->output();
		EXPECT_NEAR(g.x, 0.1f, 0.02f);
		EXPECT_NEAR(g.y, 0.2f, 0.02f);
		EXPECT_NEAR(g.z, 0.3f, 0.02f);
		EXPECT_EQ(g.device, instance == 0 ? "3604490 (Type: 0x37, SPI:1 (0x00))" : "3604514 (Type: 0x37, SPI:4 (0x00))");

		const Sample a = poll("sensor_accel", instance, [](const Sample & s) { return true; });
		ASSERT_TRUE(a.found) << _fc->output();
		EXPECT_NEAR(a.z, -9.80665f, 0.2f);
	}

	at = run("listener sensor_gyro_fifo");
	EXPECT_NE(_fc->output().find("samples: 2", at), std::string::npos) << _fc->output().substr(at);
}

TEST_F(SystemImu, AStoppedChipIsCountedAndResetWhileTheSystemGoesOn)
{
	run("hostsim fault bmi270 0 stop");

	// Eleven empty reads reset the chip, which is configured again and still finds nothing.
	int empty = -1;

	for (int attempt = 0; attempt < 100 && empty <= 11; attempt++) {
		run("usleep 20000");
		empty = counter("bmi270 status", "bmi270: FIFO empty");
	}

	EXPECT_GT(empty, 11) << _fc->output();

	size_t at = run("hostsim status");
	EXPECT_NE(_fc->output().find("bmi270 0: SPI1 stopped\n", at), std::string::npos);

	// The other IMU is untouched, and the shell answers.
	EXPECT_TRUE(poll("sensor_gyro", 1, [](const Sample & s) { return true; }).found);

	run("hostsim fault bmi270 0 resume");
	run("hostsim set rate -0.2 0 0");
	const Sample g = poll("sensor_gyro", 0, [](const Sample & s) { return fabsf(s.x + 0.2f) < 0.02f; });
	ASSERT_TRUE(g.found) << _fc->output();
	EXPECT_NEAR(g.x, -0.2f, 0.02f) << "publishing again after the reset";
}

} // namespace
