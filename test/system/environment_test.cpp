// The environment sensors from a fresh boot: the air data following the world's pressure, the
// sea-level pressure and the publication rate; the airspeed of the pitot sensor; the vehicle's
// GNSS solution following the world's position and receiver state; the status lines and the work
// items.
#include "console_session.h"

#include <lib/atmosphere/atmosphere.h>

#include <gtest/gtest.h>

#include <math.h>
#include <regex>
#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace
{

using vyr_test::Record;

class SystemEnvironment : public vyr_test::ConsoleSession
{
protected:
	// Records per second of a topic's instance 0 as vedo top counts them over one second; -1 when
	// it is not listed.
	int rate(const std::string &topic)
	{
		const std::string top = output_of("vedo top -1 " + topic);
		std::smatch m;

		// "<name> <instance> <subscribers> <rate> ...", the name column as wide as the longest name.
		if (!std::regex_search(top, m, std::regex(topic + " +0 +[0-9]+ +([0-9]+) "))) {
			return -1;
		}

		return atoi(m[1].str().c_str());
	}
};

TEST_F(SystemEnvironment, AirDataFollowsThePressureTheSeaLevelPressureAndTheRate)
{
	// The alignment to the GNSS altitude happens once, some seconds after the start: after it the
	// offsets stay as they are.
	run("usleep 8000000");

	const Record first = poll_single("vehicle_air_data", [](const Record & r) { return r.number("baro_pressure_pa") > 0.f; });
	ASSERT_TRUE(first.found()) << _fc->output();
	const float p0 = first.number("baro_pressure_pa");
	EXPECT_NEAR(p0, 96611.f, 50.f) << "400 m of the standard atmosphere";
	EXPECT_EQ(first.text("temperature_source"), "0");
	EXPECT_NEAR(first.number("ambient_temperature"), 15.f, 0.01f);

	// The first barometer is selected while the pressure agrees with the GNSS altitude. (The
	// pressure step below is a climb the receiver does not see: the estimator may declare the
	// selected barometer faulty, and the air data then leave it.)
	const std::string status = output_of("sensors status");
	const size_t selected = status.find("[vehicle_air_data] selected BARO: ");
	ASSERT_NE(selected, std::string::npos) << status;
	const unsigned long device_id = strtoul(status.c_str() + selected + strlen("[vehicle_air_data] selected BARO: "),
					       nullptr, 10);
	EXPECT_NE(device_id, 0u);
	EXPECT_NE(status.find("[vehicle_air_data] selected BARO: " + std::to_string(device_id) + " (0)\n"),
		  std::string::npos) << status;
	EXPECT_NE(first.text("baro_device_id").find(std::to_string(device_id)), std::string::npos)
			<< first.text("baro_device_id");

	run("hostsim set pressure 101000");
	const Record moved = poll_single("vehicle_air_data", [p0](const Record & r) {
		return fabsf(r.number("baro_pressure_pa") - p0 - 4389.f) < 10.f;
	});
	EXPECT_NEAR(moved.number("baro_pressure_pa") - p0, 4389.f, 10.f);
	const float p1 = moved.number("baro_pressure_pa");
	EXPECT_NEAR(moved.number("baro_alt_meter"), atmosphere::getAltitudeFromPressure(p1, 101325.f), 0.5f);
	EXPECT_NEAR(moved.number("rho"), atmosphere::getDensityFromPressureAndTemp(p1, 15.f), 0.001f);

	// A sea-level pressure of 1000 hPa: the same pressure is a lower altitude.
	run("param set SENS_BARO_QNH 1000");
	const float expected = atmosphere::getAltitudeFromPressure(p1, 100000.f);
	const Record lower = poll_single("vehicle_air_data", [expected](const Record & r) {
		return fabsf(r.number("baro_alt_meter") - expected) < 2.f;
	});
	EXPECT_NEAR(lower.number("baro_alt_meter"), expected, 2.f);

	// The publication rate: at most SENS_BARO_RATE. (A loaded host can stall a second's count:
	// looked at again then.)
	int per_second = -1;

	for (int attempt = 0; attempt < 10 && (per_second < 8); attempt++) {
		per_second = rate("vehicle_air_data");
	}

	EXPECT_GE(per_second, 8);
	EXPECT_LE(per_second, 21);
	run("param set SENS_BARO_RATE 4");
	run("usleep 1500000");

	for (int attempt = 0; attempt < 10; attempt++) {
		per_second = rate("vehicle_air_data");

		if (per_second >= 2 && per_second <= 4) {
			break;
		}
	}

	EXPECT_GE(per_second, 2);
	EXPECT_LE(per_second, 4);

	const std::string queues = output_of("work_queue status");
	const size_t nav = queues.find("wq:nav_and_controllers");
	ASSERT_NE(nav, std::string::npos) << queues;
	const size_t next_queue = queues.find("wq:", nav + 1);

	for (const char *item : {"vehicle_air_data", "vehicle_gps_position"}) {
		const size_t at = queues.find(item, nav);
		EXPECT_TRUE(at != std::string::npos && (next_queue == std::string::npos || at < next_queue)) << item << "\n" << queues;
	}
}

TEST_F(SystemEnvironment, TheAirspeedSensorGivesAirspeed)
{
	run("param set SENS_EN_MS4525DO 1");
	run("param save");
	shut_down();
	boot();

	run("hostsim noise off");
	run("hostsim set diff_pressure 150");
	// sqrt(2 * 150 / 1.225) = 15.65 m/s; one count of the sensor is 1.05 Pa (0.06 m/s).
	const Record r = poll_single("airspeed", [](const Record & rec) {
		return fabsf(rec.number("indicated_airspeed_m_s") - 15.65f) < 0.1f;
	});
	ASSERT_TRUE(r.found()) << _fc->output();
	EXPECT_NEAR(r.number("indicated_airspeed_m_s"), 15.65f, 0.1f);
	// The air data now takes the pitot sensor's temperature (the world's 25 degC): at 400 m and
	// 25 degC the air is thinner, and the true airspeed sqrt(1.225 / rho) higher.
	const Record air = poll_single("vehicle_air_data", [](const Record & rec) { return rec.text("temperature_source") == "2"; });
	EXPECT_EQ(air.text("temperature_source"), "2");
	EXPECT_NEAR(air.number("ambient_temperature"), 25.f, 0.1f);
	const float rho = atmosphere::getDensityFromPressureAndTemp(air.number("baro_pressure_pa"), 25.f);
	EXPECT_NEAR(r.number("true_airspeed_m_s") / r.number("indicated_airspeed_m_s"), sqrtf(1.225f / rho), 0.003f);

	run("hostsim set diff_pressure 60");
	const Record slower = poll_single("airspeed", [](const Record & rec) {
		return fabsf(rec.number("indicated_airspeed_m_s") - 9.90f) < 0.1f;
	});
	EXPECT_NEAR(slower.number("indicated_airspeed_m_s"), 9.90f, 0.1f);
}

TEST_F(SystemEnvironment, TheVehiclePositionFollowsTheReceiver)
{
	run("hostsim noise off");
	run("hostsim set position 47.123456 7.654321 512.25");
	const Record r = poll_single("vehicle_gps_position", [](const Record & rec) {
		return rec.text("altitude_msl_m") == "512.250000";
	});
	ASSERT_TRUE(r.found()) << _fc->output();
	EXPECT_EQ(r.text("latitude_deg"), "47.123456");
	EXPECT_EQ(r.text("longitude_deg"), "7.654321");
	EXPECT_EQ(r.text("fix_type"), "3");
	// One receiver: its own device id passes through.
	EXPECT_NE(r.text("device_id").find("SERIAL:0"), std::string::npos) << r.text("device_id");

	run("hostsim set gnss 6 20 0.02 0.03");
	const Record rtk = poll_single("vehicle_gps_position", [](const Record & rec) { return rec.text("fix_type") == "6"; });
	EXPECT_EQ(rtk.text("fix_type"), "6");
	EXPECT_EQ(rtk.text("satellites_used"), "20");
	EXPECT_EQ(rtk.text("eph"), "0.02000");

	const std::string status = output_of("sensors status");
	EXPECT_NE(status.find("[vehicle_gps_position] selected GPS: 0\n"), std::string::npos) << status;
}

} // namespace
