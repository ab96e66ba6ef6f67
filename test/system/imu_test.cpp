// The IMUs of the host board from a fresh boot: both BMI270s started by the board script, their
// samples following the world set with hostsim in the board frame, and a stopped chip and one
// whose transfers fail on the bus, which the rest of the system outlives.
#include "console_session.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string>

namespace
{

using vyr_test::ConsoleSession;
using vyr_test::Record;

using SystemImu = ConsoleSession;

TEST_F(SystemImu, BothIMUsPublishTheWorldsBodyRateInTheBoardFrame)
{
	const std::string &boot = _fc->output();
	EXPECT_NE(boot.find("bmi270 #0 on SPI bus 1 rotation 10\n"), std::string::npos) << boot;
	EXPECT_NE(boot.find("bmi270 #1 on SPI bus 4 rotation 8\n"), std::string::npos) << boot;
	// The board script looks for an ICM20948 only where no BMI270 answered.
	EXPECT_EQ(boot.find("icm20948"), std::string::npos) << boot;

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
		const Record g = poll("sensor_gyro", instance, [&near](const Record & s) {
			return near(s.number("x"), 0.1f) && near(s.number("y"), 0.2f) && near(s.number("z"), 0.3f);
		});
		ASSERT_TRUE(g.found()) << _fc->output();
		EXPECT_NEAR(g.number("x"), 0.1f, 0.02f);
		EXPECT_NEAR(g.number("y"), 0.2f, 0.02f);
		EXPECT_NEAR(g.number("z"), 0.3f, 0.02f);
		EXPECT_EQ(g.text("device_id"), instance == 0 ? "3604490 (Type: 0x37, SPI:1 (0x00))" : "3604514 (Type: 0x37, SPI:4 (0x00))");

		const Record a = poll("sensor_accel", instance, [](const Record & s) { return true; });
		ASSERT_TRUE(a.found()) << _fc->output();
		EXPECT_NEAR(a.number("z"), -9.80665f, 0.2f);
	}

	at = run("listener sensor_gyro_fifo");
	EXPECT_NE(_fc->output().find("samples: 2", at), std::string::npos) << _fc->output().substr(at);
}

TEST_F(SystemImu, AStoppedOrFailingChipIsCountedAndResetWhileTheSystemGoesOn)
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
	EXPECT_TRUE(poll("sensor_gyro", 1, [](const Record & s) { return true; }).found());

	run("hostsim fault bmi270 0 resume");
	run("hostsim set rate -0.2 0 0");
	Record g = poll("sensor_gyro", 0, [](const Record & s) { return fabsf(s.number("x") + 0.2f) < 0.02f; });
	ASSERT_TRUE(g.found()) << _fc->output();
	EXPECT_NEAR(g.number("x"), -0.2f, 0.02f) << "publishing again after the reset";

	// Transfers that fail on the bus: each failed read counts a bad transfer.
	const int bad_before = counter("bmi270 status", "bmi270: bad transfer");
	EXPECT_EQ(bad_before, 0) << _fc->output();
	run("hostsim fault bmi270 0 nack");
	int bad = bad_before;

	for (int attempt = 0; attempt < 100 && bad <= 10; attempt++) {
		run("usleep 20000");
		bad = counter("bmi270 status", "bmi270: bad transfer");
	}

	EXPECT_GT(bad, 10) << _fc->output();
	at = run("hostsim status");
	EXPECT_NE(_fc->output().find("bmi270 0: SPI1 nack\n", at), std::string::npos);
	EXPECT_TRUE(poll("sensor_gyro", 1, [](const Record & s) { return true; }).found());

	run("hostsim fault bmi270 0 resume");
	run("hostsim set rate 0.3 0 0");
	g = poll("sensor_gyro", 0, [](const Record & s) { return fabsf(s.number("x") - 0.3f) < 0.02f; });
	ASSERT_TRUE(g.found()) << _fc->output();
	EXPECT_NEAR(g.number("x"), 0.3f, 0.02f) << "publishing again once the bus works";
}

} // namespace
