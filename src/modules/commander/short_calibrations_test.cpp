// The short calibrations: level horizon, barometer, airspeed and RC trim.
#include "airspeed_calibration.hpp"
#include "baro_calibration.hpp"
#include "calibration_test_support.h"
#include "level_calibration.hpp"
#include "rc_calibration.hpp"

#include <lib/atmosphere/atmosphere.h>
#include <lib/sensor_calibration/Utilities.hpp>
#include <support/platform_environment.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/differential_pressure.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <math.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using calibration_test::CalibrationRun;

namespace
{

constexpr float kDeg = static_cast<float>(M_PI) / 180.f;

// If param_get leaves the value unfilled it stays NaN, and the comparisons with NaN fail, so a
// wrong name cannot pass as a zero.
float param_float(const char *name)
{
	float value = NAN;
	param_get(param_find(name), &value);
	return value;
}

class ShortCalibrationTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { vyr_log_initialize(); }
	void SetUp() override { param_reset_all(); }
};

TEST_F(ShortCalibrationTest, LevelTakesTheBoardsRollAndPitch)
{
	vyr_test::LogLines console;
	vEDO::Publication<vehicle_attitude_s> attitude_pub{ORB_ID(vehicle_attitude)};
	CalibrationRun run{do_level_calibration};
	ASSERT_TRUE(run.drive([&](uint64_t now) {
		vehicle_attitude_s attitude{};
		attitude.timestamp = now;
		// The yaw of 0.7 rad must not leak into the two offsets, which are to be the roll of 2 and
		// the pitch of -1.5 degrees.
		matrix::Quatf{matrix::Eulerf{2.f * kDeg, -1.5f * kDeg, 0.7f}}.copyTo(attitude.q);
		attitude_pub.publish(attitude);
	}));

	EXPECT_EQ(run.result(), 0) << run.all_texts();
	EXPECT_EQ(run.index_of("[cal] calibration started: 2 level"), 0);
	EXPECT_TRUE(run.saw("[cal] progress <100>"));
	EXPECT_EQ(run.texts().back(), "[cal] calibration done: level");
	EXPECT_NEAR(param_float("SENS_BOARD_X_OFF"), 2.f, 0.01f);
	EXPECT_NEAR(param_float("SENS_BOARD_Y_OFF"), -1.5f, 0.01f);
	EXPECT_TRUE(console.contains("Updating SENS_BOARD_X_OFF 0.0 -> 2.0 degrees")) << console.text();
	EXPECT_TRUE(console.contains("Updating SENS_BOARD_Y_OFF 0.0 -> -1.5 degrees")) << console.text();
}

// Time passes but nothing is published, so the calibration has to give up by itself. Its failure
// result is 1, where the others tested here return -1.
TEST_F(ShortCalibrationTest, LevelWithoutAttitudeFails)
{
	CalibrationRun run{do_level_calibration};
	ASSERT_TRUE(run.drive([](uint64_t) {}));

	EXPECT_EQ(run.result(), 1);
	EXPECT_TRUE(run.saw("attitude estimator not running - check system boot"));
	EXPECT_EQ(run.count("[cal] calibration failed: level"), 2u) << run.all_texts();
	EXPECT_FLOAT_EQ(param_float("SENS_BOARD_X_OFF"), 0.f);
}

// Barometer: the offset that makes the pressure altitude (against SENS_BARO_QNH) the satellite
// altitude; p(400 m) = 96611.9 Pa in the standard atmosphere from 1013.25 hPa.
TEST_F(ShortCalibrationTest, BarometerOffsetsMatchTheSatelliteAltitude)
{
	struct Case {
		const char *name;
		uint8_t fix_type;
		int result;
		const char *last_text;
	};
	const Case cases[] = {
		{"3D fix at 400 m", 3, 0, "[cal] calibration done: baro"},
		{"no fix", 1, -1, "[cal] calibration failed: GPS required for baro cal"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// SetUp runs once for the whole test, not per case: without this reset the ID stored by
		// the first case would still be in slot 0 and fail the second case's check for 0.
		param_reset_all();
		vEDO::PublicationMulti<sensor_baro_s> baro_pub{ORB_ID(sensor_baro)};
		vEDO::PublicationMulti<sensor_gps_s> gps_pub{ORB_ID(sensor_gps)};
		CalibrationRun run{do_baro_calibration};
		ASSERT_TRUE(run.drive([&](uint64_t now) {
			sensor_baro_s baro{};
			baro.timestamp = baro.timestamp_sample = now;
			baro.device_id = calibration_test::kBaro0;
			// Against the 96611.9 Pa expected at 400 m the sensor is 95000 - 96611.9 = -1611.9 Pa
			// off. The offset is the part to subtract from the reading, hence negative for a
			// sensor that reads low.
			baro.pressure = 95000.f;
			baro.temperature = 25.f;
			baro_pub.publish(baro);
			sensor_gps_s gps{};
			gps.timestamp = now;
			gps.fix_type = c.fix_type;
			gps.eph = 0.8f;
			gps.altitude_msl_m = 400.0;
			gps_pub.publish(gps);
		}, 10000));

		EXPECT_EQ(run.result(), c.result);
		EXPECT_EQ(run.texts().back(), c.last_text) << run.all_texts();

		if (c.result == 0) {
			EXPECT_EQ(calibration::GetCalibrationParamInt32("BARO", "ID", 0), static_cast<int32_t>(calibration_test::kBaro0));
			EXPECT_NEAR(calibration::GetCalibrationParamFloat("BARO", "OFF", 0), -1611.9f, 5.f);

		} else {
			EXPECT_EQ(calibration::GetCalibrationParamInt32("BARO", "ID", 0), 0);
		}
	}
}

TEST(BaroPressureShift, AShiftBeyondTheSearchRangeIsNone)
{
	EXPECT_NEAR(baro_pressure_shift(95000.f, 101325.f, 400.f), 95000.f - 96611.9f, 2.f);
	// 300 m above: about 3.5 kPa less pressure than the barometer reads.
	EXPECT_NEAR(baro_pressure_shift(96611.9f, 101325.f, 700.f), 96611.9f - 93203.f, 20.f);
	// At altitude 0 the expected pressure is the sea-level one, so the shift would be 80000 -
	// 101325 = -21325 Pa; the answer is NaN, not a clipped value.
	EXPECT_TRUE(isnan(baro_pressure_shift(80000.f, 101325.f, 0.f))) << "21 kPa off";
}

// Airspeed: the offset at rest, then the pitot check with the pressure the operator makes.
TEST_F(ShortCalibrationTest, AirspeedOffsetAndPitotCheck)
{
	struct Case {
		const char *name;
		float blown_pa;
		int result;
		float stored_offset;
		std::vector<std::string> texts;
	};
	// The numbers in the texts are cut towards zero: the offset of 1.5 prints as 1, 80 - 1.5 =
	// 78.5 as 78 and -80 - 1.5 = -81.5 as -81. With the ports swapped the measured offset must not
	// stay stored.
	const Case cases[] = {
		{"pitot connected", 80.f, 0, 1.5f, {"[cal] Offset of 1 Pascal", "[cal] Positive pressure: OK (78 Pa)", "[cal] calibration done: airspeed"}},
		{"ports swapped", -80.f, -1, 0.f, {"[cal] Offset of 1 Pascal", "[cal] Negative pressure difference detected (-81 Pa)", "[cal] Swap static and dynamic ports or set SENS_DPRES_REV", "[cal] calibration failed: airspeed"}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		param_reset_all();
		vEDO::Publication<differential_pressure_s> pub{ORB_ID(differential_pressure)};
		CalibrationRun run{do_airspeed_calibration};
		ASSERT_TRUE(run.drive([&](uint64_t now) {
			differential_pressure_s dp{};
			dp.timestamp = dp.timestamp_sample = now;
			// The texts drive the operator's part: the sensor rests at 1.5 Pa, which becomes the
			// offset, until the request to blow appears, and gives the blown pressure from then
			// on.
			dp.differential_pressure_pa = run.saw("[cal] Blow into front of pitot without touching") ? c.blown_pa : 1.5f;
			pub.publish(dp);
		}));

		EXPECT_EQ(run.result(), c.result);
		// Starting at -1 lets the first text stand at index 0. Each text must come strictly after
		// the one before; others may lie between.
		int last = -1;

		for (const std::string &text : c.texts) {
			const int at = run.index_of(text);
			EXPECT_GT(at, last) << text << "\n" << run.all_texts();
			last = at;
		}

		EXPECT_NEAR(param_float("SENS_DPRES_OFF"), c.stored_offset, 1e-3f);
	}
}

TEST_F(ShortCalibrationTest, RcTrimAddsTheScaledSticksToTheTrims)
{
	// Roll becomes 0.5 * 0.1 + 0.01 = 0.06. The pitch and yaw scales keep their defaults, and the
	// expected values hold for a scale of 1: -0.2 + 0.02 = -0.18 and -0.1 + 0 = -0.1.
	vyr_test::set_params({{"FW_MAN_R_SC", 0.5f}, {"TRIM_ROLL", 0.01f}, {"TRIM_PITCH", 0.02f}});
	vEDO::Publication<manual_control_setpoint_s> pub{ORB_ID(manual_control_setpoint)};
	CalibrationRun run{do_trim_calibration};
	// Published throughout, because the calibration sets aside the record it finds at the start
	// and wants a newer one after its 400 ms pause.
	ASSERT_TRUE(run.drive([&](uint64_t now) {
		manual_control_setpoint_s m{};
		m.timestamp = m.timestamp_sample = now;
		m.roll = 0.1f;
		m.pitch = 0.2f;
		m.yaw = -0.1f;
		pub.publish(m);
	}));

	EXPECT_EQ(run.result(), 0);
	EXPECT_EQ(run.texts().back(), "trim cal done\t");
	EXPECT_NEAR(param_float("TRIM_ROLL"), 0.06f, 1e-5f);
	EXPECT_NEAR(param_float("TRIM_PITCH"), 0.02f - 0.2f, 1e-5f) << "the pitch trim moves against the stick";
	EXPECT_NEAR(param_float("TRIM_YAW"), -0.1f, 1e-5f);
}

// With no new record after the pause the calibration returns before it reads or writes a trim. A
// record left by an earlier test would not count, as it is taken up before the pause.
TEST_F(ShortCalibrationTest, RcTrimWithoutInputAborts)
{
	CalibrationRun run{do_trim_calibration};
	ASSERT_TRUE(run.drive([](uint64_t) {}));

	EXPECT_EQ(run.result(), -1);
	EXPECT_EQ(run.texts().back(), "no inputs, aborting\t");
	EXPECT_FLOAT_EQ(param_float("TRIM_ROLL"), 0.f);
}

} // namespace
