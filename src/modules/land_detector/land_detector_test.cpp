// The land detector's command and base cycle with the multicopter detector: publication rules,
// thresholds of the landing stages and their timing, free fall, rest and vibration, the
// consistency of LNDMC_Z_VEL_MAX and the total flight time.

#include "land_detector_fixture.h"

#include <support/platform_environment.h>

#include <vEDO/topics/takeoff_status.h>

namespace land_detector_test
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

vyr_test::WorkQueueProbe *LandDetectorTest::_probe = nullptr;

using vyr_test::LogLines;
using vyr_test::TopicRecorder;

float param_float(const char *name)
{
	float value = NAN;
	param_get(param_find(name), &value);
	return value;
}

int32_t param_int(const char *name)
{
	int32_t value = 0;
	param_get(param_find(name), &value);
	return value;
}

TEST_F(LandDetectorTest, CommandNeedsAKnownVehicleType)
{
	vyr_test::CommandResult result = command("start");
	EXPECT_NE(result.status, 0);
	EXPECT_NE(result.out.find("fixedwing|multicopter|vtol|rover|airship"), std::string::npos) << result.out;

	result = command("start helicopter");
	EXPECT_NE(result.status, 0);
	EXPECT_NE(result.out.find("unknown mode"), std::string::npos) << result.out;
	EXPECT_EQ(land_detector::LandDetector::get_instance(), nullptr);

	start("multicopter");
	result = command("status");
	EXPECT_EQ(result.status, 0);
	EXPECT_NE(result.out.find("running (multicopter)"), std::string::npos) << result.out;
}

TEST_F(LandDetectorTest, DisarmedIsLandedAndRepublishedEverySecond)
{
	TopicRecorder<vehicle_land_detected_s> records{ORB_ID(vehicle_land_detected)};
	start("multicopter");
	run(3500000);

	const std::vector<vehicle_land_detected_s> published = records.take();
	ASSERT_GE(published.size(), 3u);
	ASSERT_LE(published.size(), 4u);

	for (size_t i = 0; i < published.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_TRUE(published[i].landed);
		EXPECT_TRUE(published[i].maybe_landed);
		EXPECT_TRUE(published[i].ground_contact);
		EXPECT_TRUE(published[i].at_rest);
		EXPECT_FALSE(published[i].freefall);

		if (i > 0) {
			EXPECT_GE(published[i].timestamp - published[i - 1].timestamp, 1000000u);
			EXPECT_LE(published[i].timestamp - published[i - 1].timestamp, 1000000u + kCycleUs);
		}
	}
}

TEST_F(LandDetectorTest, ThrustThresholds)
{
	struct Case {
		const char *name;
		bool climb_rate;
		bool hover_estimate; // a valid estimate of 0.5
		float thrust;
		bool ground_contact, maybe_landed;
	};

	// MPC_THR_MIN 0.12, MPC_THR_HOVER 0.5, MPC_MANTHR_MIN 0.08: low throttle at 0.234, or 0.348
	// with a valid estimate; maybe landed at 0.09, or 0.158 in climb-rate modes.
	const Case cases[] = {
		{"low throttle", false, false, 0.233f, true, false},
		{"not low throttle", false, false, 0.235f, false, false},
		{"low throttle with an estimate", false, true, 0.347f, true, false},
		{"not low throttle with an estimate", false, true, 0.349f, false, false},
		{"minimum thrust", false, false, 0.089f, true, true},
		{"above minimum thrust", false, false, 0.091f, true, false},
		{"minimum thrust, climb rate", true, false, 0.157f, true, true},
		// Neither maybe landed nor landed any more: ground contact now needs a commanded descent.
		{"above minimum thrust, climb rate", true, false, 0.159f, false, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// An earlier case's estimate is stale by now.
		vyr_test_clock_advance(2000000);
		start("multicopter");
		climb_rate_control(c.climb_rate);

		if (c.hover_estimate) {
			hover_thrust_estimate_s hte{};
			hte.hover_thrust = 0.5f;
			hte.valid = true;
			hte.timestamp = hrt_absolute_time();
			_hte_pub.publish(hte);
		}

		estimate();
		ASSERT_TRUE(detected().landed);

		// Armed on the ground, still: leaving a state is immediate.
		armed(true);
		thrust(c.thrust);
		estimate();
		estimate();
		EXPECT_EQ(detected().ground_contact, c.ground_contact);
		EXPECT_EQ(detected().maybe_landed, c.maybe_landed);
		EXPECT_EQ(detected().landed, c.maybe_landed);
		stop();
		armed(false);
	}
}

TEST_F(LandDetectorTest, LandingStagesAndTheirTiming)
{
	struct Case {
		const char *name;
		bool range_sensor_invalid;
		bool climb_rate;
		float descent; // vertical velocity setpoint (m/s), in climb-rate modes
		uint64_t stage_us;   // time of each stage; 0: ground contact is never reached
	};

	const Case cases[] = {
		{"manual", false, false, NAN, 333333},
		// A range sensor that gives no distance: three times slower.
		{"range sensor without distance", true, false, NAN, 1000000},
		// Ground contact in climb-rate modes needs a commanded descent of 1.1 LNDMC_Z_VEL_MAX.
		{"commanded descent", false, true, 0.276f, 333333},
		{"descent too slow", false, true, 0.27f, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_lpos.dist_bottom_sensor_bitfield = c.range_sensor_invalid ? vehicle_local_position_s::DIST_BOTTOM_SENSOR_RANGE : 0;
		_lpos.dist_bottom_valid = false;
		start("multicopter");
		climb_rate_control(c.climb_rate);
		armed(true);
		thrust(0.6f);
		estimate();
		ASSERT_FALSE(detected().ground_contact);
		ASSERT_FALSE(detected().landed);

		thrust(0.05f);

		if (c.climb_rate) {
			vertical_velocity_setpoint(c.descent);
		}

		const uint64_t contact = time_until(&vehicle_land_detected_s::ground_contact, true, 4000000);

		if (c.stage_us == 0) {
			EXPECT_EQ(contact, UINT64_MAX);
			EXPECT_FALSE(detected().landed);

		} else {
			EXPECT_GE(contact, c.stage_us);
			EXPECT_LE(contact, c.stage_us + 2 * kCycleUs);
			const uint64_t maybe = time_until(&vehicle_land_detected_s::maybe_landed, true, 4000000);
			EXPECT_GE(maybe, c.stage_us - 2 * kCycleUs);
			EXPECT_LE(maybe, c.stage_us + 2 * kCycleUs);
			const uint64_t landed = time_until(&vehicle_land_detected_s::landed, true, 4000000);
			EXPECT_GE(landed, c.stage_us - 2 * kCycleUs);
			EXPECT_LE(landed, c.stage_us + 2 * kCycleUs);

			// Taking off clears all three in the same cycle.
			thrust(0.6f);
			estimate();
			EXPECT_FALSE(detected().ground_contact);
			EXPECT_FALSE(detected().maybe_landed);
			EXPECT_FALSE(detected().landed);
		}

		stop();
		armed(false);
	}
}

TEST_F(LandDetectorTest, MovementPreventsGroundContact)
{
	struct Case {
		const char *name;
		float vx, vz, z_deriv, roll_rate;
		bool ground_contact, maybe_landed;
	};

	// LNDMC_XY_VEL_MAX 1.5, LNDMC_Z_VEL_MAX 0.25 (both vertical velocities must show motion),
	// LNDMC_ROT_MAX 20 deg/s; not yet landed, so without the factor of 2.5.
	const Case cases[] = {
		{"still", 0.f, 0.f, 0.f, 0.f, true, true},
		{"horizontal", 1.6f, 0.f, 0.f, 0.f, false, false},
		{"vertical", 0.f, 0.3f, 0.3f, 0.f, false, false},
		{"vertical velocity only", 0.f, 0.3f, 0.f, 0.f, true, true},
		{"rolling", 0.f, 0.f, 0.f, 0.4f, true, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_lpos.vx = c.vx;
		_lpos.vz = c.vz;
		_lpos.z_deriv = c.z_deriv;
		start("multicopter");
		armed(true);
		thrust(0.6f);
		estimate();
		ASSERT_FALSE(detected().ground_contact);
		thrust(0.05f);
		angular_velocity(c.roll_rate, 0.f, 0.f);
		run(1000000);
		EXPECT_EQ(detected().ground_contact, c.ground_contact);
		EXPECT_EQ(detected().maybe_landed, c.maybe_landed);
		EXPECT_EQ(detected().horizontal_movement, c.vx > 1.5f);
		EXPECT_EQ(detected().rotational_movement, c.roll_rate > 0.35f);
		stop();
		armed(false);
		angular_velocity(0.f, 0.f, 0.f);
	}
}

TEST_F(LandDetectorTest, FreeFallAfterThreeTenthsOfASecond)
{
	start("multicopter");
	armed(true);
	thrust(0.05f);
	run(1500000);
	ASSERT_TRUE(detected().maybe_landed);

	acceleration(0.f, 0.f, -1.5f);
	const uint64_t freefall = time_until(&vehicle_land_detected_s::freefall, true, 1000000);
	EXPECT_GE(freefall, 300000u);
	EXPECT_LE(freefall, 300000u + kCycleUs);
	EXPECT_FALSE(detected().maybe_landed);
	EXPECT_FALSE(detected().landed);

	acceleration(0.f, 0.f, -9.81f);
	estimate();
	EXPECT_FALSE(detected().freefall);
}

TEST_F(LandDetectorTest, VibrationEndsRestForOneSecond)
{
	vehicle_imu_status_s imu{};
	imu.gyro_device_id = 0x2a0010;
	imu.timestamp = hrt_absolute_time();
	_imu_status_pub.publish(imu);
	sensor_selection_s selection{};
	selection.gyro_device_id = 0x2a0010;
	_selection_pub.publish(selection);

	start("multicopter");
	run(200000);
	ASSERT_TRUE(detected().at_rest);

	imu.gyro_vibration_metric = 0.03f;
	imu.timestamp = hrt_absolute_time();
	_imu_status_pub.publish(imu);
	estimate();
	EXPECT_FALSE(detected().at_rest);
	EXPECT_TRUE(detected().landed);

	const uint64_t rest = time_until(&vehicle_land_detected_s::at_rest, true, 3000000);
	EXPECT_GE(rest, 1000000u - kCycleUs);
	EXPECT_LE(rest, 1000000u + kCycleUs);

	// Accelerometer vibration too; and a turning body.
	imu.gyro_vibration_metric = 0.f;
	imu.accel_vibration_metric = 1.3f;
	imu.timestamp = hrt_absolute_time();
	_imu_status_pub.publish(imu);
	estimate();
	EXPECT_FALSE(detected().at_rest);
	run(1200000);
	ASSERT_TRUE(detected().at_rest);
	angular_velocity(0.f, 0.f, 0.06f);
	estimate();
	EXPECT_FALSE(detected().at_rest);

	// A selected gyro without IMU status: warned, the previous one stays followed.
	LogLines log;
	selection.gyro_device_id = 0x77;
	_selection_pub.publish(selection);
	estimate();
	EXPECT_TRUE(log.contains("IMU status not found for gyro 119")) << log.text();
}

TEST_F(LandDetectorTest, VerticalSpeedThresholdBelowTheLandingSpeeds)
{
	struct Case {
		const char *name;
		float crawl;
		const char *error;
		float z_vel_max;
	};

	const Case cases[] = {
		{"defaults", 0.3f, nullptr, 0.25f},
		{"slow crawl", 0.2f, "LNDMC_Z_VEL_MAX > MPC_LAND_CRWL or MPC_LAND_SPEED, updating 0.250 -> 0.167", 0.2f / 1.2f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		param_set_no_notification(param_find("MPC_LAND_CRWL"), &c.crawl);
		LogLines log;
		start("multicopter");
		EXPECT_NEAR(param_float("LNDMC_Z_VEL_MAX"), c.z_vel_max, 1e-6f);

		if (c.error == nullptr) {
			EXPECT_FALSE(log.contains("LNDMC_Z_VEL_MAX")) << log.text();

		} else {
			EXPECT_TRUE(log.contains(c.error)) << log.text();
		}

		stop();
		param_reset_all();
	}
}

TEST_F(LandDetectorTest, FlightTimeCarriesIntoTheUpperWord)
{
	start("multicopter");
	armed(true);
	thrust(0.6f);
	estimate();
	ASSERT_FALSE(detected().landed);

	// Disarmed 5000 s later (2^32 us is 4295 s).
	vyr_test_clock_advance(5000000000ull - kCycleUs);
	ASSERT_TRUE(_probe->flush());
	armed(false);
	estimate();
	EXPECT_EQ(param_int("LND_FLIGHT_T_HI"), 1);
	EXPECT_EQ(param_int("LND_FLIGHT_T_LO"), 705032704);

	// A second flight adds to it, read back after a restart.
	thrust(0.05f);
	stop();
	start("multicopter");
	armed(true);
	estimate();
	ASSERT_TRUE(detected().landed);
	thrust(0.6f);
	estimate();
	ASSERT_FALSE(detected().landed);
	run(1000000);
	thrust(0.05f);
	run(2000000);
	ASSERT_TRUE(detected().landed);
	armed(false);
	estimate();
	// 1 s in the air, 2 s landed before disarming, and the cycle that disarmed.
	EXPECT_EQ(param_int("LND_FLIGHT_T_HI"), 1);
	EXPECT_EQ(static_cast<uint32_t>(param_int("LND_FLIGHT_T_LO")), 705032704u + 3000000u + static_cast<uint32_t>(kCycleUs));
}

TEST_F(LandDetectorTest, GroundEffectInTakeoffAndDescent)
{
	start("multicopter");
	vEDO::Publication<takeoff_status_s> takeoff_pub{ORB_ID(takeoff_status)};
	takeoff_status_s takeoff{};
	takeoff.takeoff_state = takeoff_status_s::TAKEOFF_STATE_RAMPUP;
	takeoff_pub.publish(takeoff);
	armed(true);
	thrust(0.6f);
	estimate();
	EXPECT_TRUE(detected().in_ground_effect);

	// Flying low over a range sensor, below LNDMC_ALT_GND.
	takeoff.takeoff_state = takeoff_status_s::TAKEOFF_STATE_FLIGHT;
	takeoff_pub.publish(takeoff);
	_lpos.dist_bottom_sensor_bitfield = vehicle_local_position_s::DIST_BOTTOM_SENSOR_RANGE;
	_lpos.dist_bottom_valid = true;
	_lpos.dist_bottom = 1.5f;
	estimate();
	EXPECT_TRUE(detected().in_ground_effect);
	_lpos.dist_bottom = 2.5f;
	estimate();
	EXPECT_FALSE(detected().in_ground_effect);
}

} // namespace land_detector_test
