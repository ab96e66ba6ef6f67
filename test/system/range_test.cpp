// The host board's downward laser from a fresh boot: the LW20/c on the external bus 1 started by
// the sensor script once SENS_EN_SF1XX selects it, its distance to the world's ground as hostsim
// moves the ground and tilts the vehicle, emission control from the console, and a bus fault; and
// the serial-port script's start of a TFmini.
#include "console_session.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string>

namespace
{

using vyr_test::ConsoleSession;
using vyr_test::Record;

class SystemRange : public ConsoleSession
{
protected:
	// Sets a parameter and boots again so that the start-up scripts see it.
	void reboot_with(const std::string &param, const std::string &value)
	{
		run("param set " + param + " " + value);
		shut_down();
		boot();
	}

	Record distance_near(float metres, float tolerance)
	{
		return poll("distance_sensor", 0, [&](const Record & r) { return fabsf(r.number("current_distance") - metres) <= tolerance; });
	}
};

TEST_F(SystemRange, TheLw20cFollowsTheGroundAndObeysEmissionControl)
{
	EXPECT_FALSE(record("distance_sensor", 0).found()) << "nothing before SENS_EN_SF1XX selects a model";
	reboot_with("SENS_EN_SF1XX", "6");

	const std::string status = output_of("lightware_laser_i2c status");
	EXPECT_NE(status.find("Running on I2C Bus 1, Address 0x66"), std::string::npos) << status;
	EXPECT_NE(status.find("lightware_laser_i2c: read"), std::string::npos) << status;
	EXPECT_NE(status.find("lightware_laser_i2c: com err"), std::string::npos) << status;

	run("hostsim set range 5.5");
	Record r = distance_near(5.5f, 0.08f);
	ASSERT_TRUE(r.found()) << _fc->output();
	EXPECT_EQ(r.text("device_id"), "7562761 (Type: 0x73, I2C:1 (0x66))");
	EXPECT_EQ(r.text("min_distance"), "0.20000");
	EXPECT_EQ(r.text("max_distance"), "100.00000");
	EXPECT_EQ(r.text("orientation"), "25");
	EXPECT_EQ(r.text("mode"), "1");
	EXPECT_EQ(r.text("signal_quality"), "90");

	run("hostsim set attitude 30 0 0");
	EXPECT_TRUE(distance_near(6.35f, 0.08f).found()) << _fc->output();
	run("hostsim set attitude 0 0 0");
	run("hostsim set position 46.5 6.6 410");
	EXPECT_TRUE(distance_near(15.5f, 0.08f).found()) << _fc->output();
	run("hostsim noise off");
	run("hostsim set range 2.75");
	r = distance_near(2.75f, 0.f);
	ASSERT_TRUE(r.found()) << _fc->output();
	EXPECT_EQ(r.text("current_distance"), "2.75000");

	// Switched off: one record of -1 m, quality 0, mode disabled; then nothing.
	run("param set SF1XX_MODE 0");
	r = poll("distance_sensor", 0, [](const Record & x) { return x.text("mode") == "2"; });
	EXPECT_EQ(r.text("current_distance"), "-1.00000") << _fc->output();
	EXPECT_EQ(r.text("signal_quality"), "0");
	EXPECT_NE(_fc->output().find("Emission Control: disabling sensor!"), std::string::npos);
	const long long off_at = r.integer("timestamp");
	run("usleep 200000");
	EXPECT_EQ(record("distance_sensor", 0).integer("timestamp"), off_at) << "nothing while switched off";
	run("param set SF1XX_MODE 1");
	r = poll("distance_sensor", 0, [](const Record & x) { return x.text("mode") == "1"; });
	EXPECT_EQ(r.text("current_distance"), "2.75000") << _fc->output();
	EXPECT_NE(_fc->output().find("Emission Control: enabling sensor!"), std::string::npos);

	// A chip that does not answer: counted, and the driver takes it up again afterwards.
	run("hostsim fault lw20 0 nack");
	int errors = -1;

	for (int attempt = 0; attempt < 100 && errors < 4; attempt++) {
		run("usleep 20000");
		errors = counter("lightware_laser_i2c status", "lightware_laser_i2c: com err");
	}

	EXPECT_GE(errors, 4);
	run("hostsim fault lw20 0 resume");
	run("hostsim set range 3.5");
	EXPECT_TRUE(distance_near(3.5f, 0.f).found()) << _fc->output();
}

TEST_F(SystemRange, TheSerialScriptStartsATfminiOnGps2)
{
	reboot_with("SENS_TFMINI_CFG", "202");
	EXPECT_NE(_fc->output().find("Starting Benewake TFmini Rangefinder on /dev/ttyS2"), std::string::npos)
			<< _fc->output();
	EXPECT_NE(output_of("tfmini status").find("Using port '/dev/ttyS2'"), std::string::npos);
}

} // namespace
