// The host board's external compass from a fresh boot: the IST8310 the start-up script finds on
// the external bus 1 and no other magnetometer, its field in gauss in the board frame as the
// world and the -R option turn it, the faults of hostsim at the console, and no external
// magnetometer at all when the probing is switched off.
#include "console_session.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string>

namespace
{

using vyr_test::ConsoleSession;
using vyr_test::Record;

class SystemMagnetometer : public ConsoleSession
{
protected:
	// The world's body field as hostsim shows it.
	void world_field(float field[3])
	{
		const std::string out = output_of("hostsim status");
		const size_t p = out.find("field: ");
		ASSERT_NE(p, std::string::npos) << out;
		ASSERT_EQ(sscanf(out.c_str() + p, "field: %f %f %f", &field[0], &field[1], &field[2]), 3) << out;
	}

	// The first sample that lies within tolerance of x, y, z.
	Record sample_near(float x, float y, float z, float tolerance)
	{
		return poll("sensor_mag", 0, [&](const Record & r) {
			return fabsf(r.number("x") - x) <= tolerance && fabsf(r.number("y") - y) <= tolerance
			       && fabsf(r.number("z") - z) <= tolerance;
		});
	}

	// Waits until a counter of the ist8310 status passes a value; its count.
	int counter_above(const std::string &name, int value)
	{
		int count = -1;

		for (int attempt = 0; attempt < 100 && count <= value; attempt++) {
			run("usleep 20000");
			count = counter("ist8310 status", name);
		}

		return count;
	}
};

TEST_F(SystemMagnetometer, TheScriptFindsTheCompassOnTheExternalBusAndItPublishesTheField)
{
	const std::string boot = _fc->output();
	EXPECT_NE(boot.find("ist8310 #0 on I2C bus 1 (external) address 0xE\n"), std::string::npos) << boot;

	// The only magnetometer: no other command of the probing started one.
	for (const char *other : {"hmc5883", "iis2mdc", "ist8308", "lis3mdl", "qmc5883l", "qmc5883p", "rm3100", "bmm350",
				  "ak09916"}) {
		EXPECT_EQ(boot.find(std::string(other) + " #"), std::string::npos) << other;
	}

	const std::string status = output_of("ist8310 status");
	EXPECT_NE(status.find("Running on I2C Bus 1, Address 0x0E\n"), std::string::npos) << status;
	EXPECT_NE(status.find("ist8310: reset: 1 events\n"), std::string::npos) << status;
	EXPECT_NE(status.find("ist8310: bad register: 0 events\n"), std::string::npos) << status;
	EXPECT_NE(status.find("ist8310: bad transfer: 0 events\n"), std::string::npos) << status;
	EXPECT_FALSE(record("sensor_mag", 1).found()) << "one instance";

	// The site's field (with the chip's noise), temperature unknown, every 20 ms.
	float site[3];
	world_field(site);
	const Record r = sample_near(site[0], site[1], site[2], 0.02f);
	ASSERT_TRUE(r.found()) << _fc->output();
	EXPECT_EQ(r.text("device_id"), "396809 (Type: 0x06, I2C:1 (0x0E))");
	EXPECT_EQ(r.text("temperature"), "nan");

	const std::string two = output_of("listener sensor_mag -n 2");
	long long t[2] {};
	const size_t first = two.find("timestamp_sample: ");
	const size_t second = two.find("timestamp_sample: ", first + 1);
	ASSERT_NE(second, std::string::npos) << two;
	t[0] = atoll(two.c_str() + first + 18);
	t[1] = atoll(two.c_str() + second + 18);
	// Measurement after measurement 20 ms apart, later when the host is busy.
	EXPECT_GE(t[1] - t[0], 20000) << two;
	EXPECT_LT(t[1] - t[0], 100000) << two;

	// Without noise a set field comes out exactly, in 1/1320 gauss counts.
	run("hostsim noise off");
	run("hostsim set field 0.25 -0.125 0.375");
	Record exact = sample_near(0.25f, -0.125f, 0.375f, 0.f);
	ASSERT_TRUE(exact.found()) << _fc->output();
	EXPECT_EQ(exact.text("x"), "0.25000");
	EXPECT_EQ(exact.text("y"), "-0.12500");
	EXPECT_EQ(exact.text("z"), "0.37500");

	// Turned 90 degrees to the east, the site's (north, east, down) is (east, -north, down).
	run("hostsim set attitude 0 0 0");
	float level[3];
	world_field(level);
	run("hostsim set attitude 0 0 90");
	EXPECT_TRUE(sample_near(level[1], -level[0], level[2], 1.f / 1320).found()) << _fc->output();

	// Started with -R 2 (yaw 90), the chip's field is turned back into the board's.
	run("hostsim set field 0.25 -0.125 0.375");
	run("ist8310 stop");
	EXPECT_NE(output_of("ist8310 -X -R 2 start").find("ist8310 #0 on I2C bus 1 (external) address 0xE rotation 2\n"),
		  std::string::npos);
	exact = sample_near(0.125f, 0.25f, 0.375f, 0.f);
	ASSERT_TRUE(exact.found()) << _fc->output();
	EXPECT_EQ(exact.text("x"), "0.12500");
	EXPECT_EQ(exact.text("y"), "0.25000");
	EXPECT_EQ(exact.text("z"), "0.37500");
}

TEST_F(SystemMagnetometer, FaultsAtTheConsoleAreCountedAndTheChipRecovers)
{
	ASSERT_TRUE(poll("sensor_mag", 0, [](const Record &) { return true; }).found());

	// A chip that measures nothing: eleven reads without data ready reset it, and again.
	run("hostsim fault ist8310 0 stop");
	EXPECT_GT(counter_above("ist8310: reset", 2), 2) << _fc->output();
	const long long before = record("sensor_mag", 0).integer("timestamp");
	run("usleep 300000");
	EXPECT_EQ(record("sensor_mag", 0).integer("timestamp"), before) << "nothing published";
	run("hostsim fault ist8310 0 resume");
	EXPECT_GT(poll("sensor_mag", 0, [before](const Record & r) { return r.integer("timestamp") > before; }).integer("timestamp"),
		  before);

	// A chip that does not answer: bad transfers, in the published error count afterwards.
	run("hostsim fault ist8310 0 nack");
	EXPECT_GT(counter_above("ist8310: bad transfer", 0), 0);
	run("hostsim fault ist8310 0 resume");
	const Record counted = poll("sensor_mag", 0, [](const Record & r) { return r.number("error_count") > 0; });
	EXPECT_GT(counted.number("error_count"), 0.f) << _fc->output();

	// Noise on the bus: the round-robin check finds a register wrong and resets the chip.
	const int resets = counter("ist8310 status", "ist8310: reset");
	run("hostsim fault ist8310 0 garbage");
	EXPECT_GT(counter_above("ist8310: bad register", 1), 1);
	run("hostsim fault ist8310 0 resume");
	EXPECT_GT(counter_above("ist8310: reset", resets), resets);
	const long long last = record("sensor_mag", 0).integer("timestamp");
	EXPECT_GT(poll("sensor_mag", 0, [last](const Record & r) { return r.integer("timestamp") > last; }).integer("timestamp"),
		  last);
}

TEST_F(SystemMagnetometer, WithoutExternalProbingNoExternalMagnetometerStarts)
{
	run("param set SENS_EXT_I2C_PRB 0");
	shut_down();
	boot();
	EXPECT_EQ(_fc->output().find("ist8310 #"), std::string::npos) << _fc->output();
	EXPECT_NE(output_of("ist8310 status").find("Not running"), std::string::npos);
	EXPECT_FALSE(record("sensor_mag", 0).found());
}

} // namespace
