// The land detectors of the other vehicle types: fixed wing, VTOL, rover and airship.

#include "land_detector_fixture.h"

#include <lib/geo/geo.h>

#include <support/test_params.h>

namespace land_detector_test
{

class FixedwingLandDetectorTest : public LandDetectorTest
{
protected:
	// Airspeed from sensor 1, or none (NaN).
	void airspeed(float true_airspeed)
	{
		airspeed_validated_s a{};
		a.true_airspeed_m_s = true_airspeed;
		a.airspeed_source = isfinite(true_airspeed) ? airspeed_validated_s::SOURCE_SENSOR_1 : 0;
		a.timestamp = hrt_absolute_time();
		_airspeed_pub.publish(a);
	}
};

TEST_F(FixedwingLandDetectorTest, LandedWhenSlowForTheTriggerTime)
{
	struct Case {
		const char *name;
		float ground_speed; // north, m/s
		bool v_xy_valid;
		float airspeed;     // NaN: no airspeed
		float rate;         // body rate (rad/s)
		bool landed;
	};

	// LNDFW_VEL_XY_MAX 5, times 0.7 without airspeed; LNDFW_AIRSPD_MAX 6; LNDFW_ROT_MAX 0.5 deg/s
	// only without any speed.
	const Case cases[] = {
		{"no airspeed, 3.4 m/s", 3.4f, true, NAN, 0.f, true},
		{"no airspeed, 3.6 m/s", 3.6f, true, NAN, 0.f, false},
		{"airspeed, 4.5 m/s", 4.5f, true, 3.f, 0.f, true},
		{"airspeed 10 m/s, slow over ground", 1.f, true, 10.f, 0.f, false},
		{"no speeds, turning at 1 deg/s", 0.f, false, NAN, 0.01745f, false},
		{"no speeds, still", 0.f, false, NAN, 0.f, true},
		{"ground speed, turning at 1 deg/s", 0.f, true, NAN, 0.01745f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_lpos.vx = c.ground_speed;
		_lpos.v_xy_valid = c.v_xy_valid;
		start("fixedwing");
		armed(true);
		angular_velocity(c.rate, 0.f, 0.f);
		acceleration(0.f, 0.f, -9.81f);

		// Flying first: leaving landed is immediate.
		_lpos.vx = 20.f;
		_lpos.v_xy_valid = true;
		airspeed(20.f);
		run(3000000);
		ASSERT_FALSE(detected().landed);

		_lpos.vx = c.ground_speed;
		_lpos.v_xy_valid = c.v_xy_valid;
		uint64_t landed_after = UINT64_MAX;

		for (uint64_t t = 0; t < 8000000; t += kCycleUs) {
			airspeed(c.airspeed);
			estimate();

			if (landed_after == UINT64_MAX && detected().landed) {
				landed_after = t;
			}
		}

		EXPECT_EQ(detected().landed, c.landed);

		if (c.landed) {
			// Not before LNDFW_TRIG_TIME (2 s) of meeting the limits.
			EXPECT_GE(landed_after, 2000000u);

		} else {
			EXPECT_EQ(landed_after, UINT64_MAX);
		}

		stop();
		armed(false);
	}
}

TEST_F(FixedwingLandDetectorTest, WaitingForLaunchOrWithoutEstimateIsLanded)
{
	start("fixedwing");
	armed(true);

	// Fast, but waiting for the launch: stays landed while the status is fresh.
	_lpos.vx = 20.f;
	launch_detection_status_s launch{};

	for (int i = 0; i < 100; i++) {
		launch.launch_detection_state = launch_detection_status_s::STATE_WAITING_FOR_LAUNCH;
		launch.timestamp = hrt_absolute_time();
		_launch_pub.publish(launch);
		estimate();
		ASSERT_TRUE(detected().landed) << i;
	}

	// Once the status is 500 ms old the speed counts: flying as soon as the filter passes
	// the limit.
	run(1000000);
	EXPECT_FALSE(detected().landed);

	// No estimate for 1 s: landed after LNDFW_TRIG_TIME more.
	idle(900000);
	EXPECT_FALSE(detected().landed);
	idle(2200000);
	EXPECT_TRUE(detected().landed);
}

TEST_F(LandDetectorTest, VtolInForwardFlightFollowsArmingAlone)
{
	start("vtol");
	armed(true);
	thrust(0.05f);
	run(1500000);
	ASSERT_TRUE(detected().landed);

	// Forward flight: not landed at once, though the thrust is low and nothing moves.
	status(vehicle_status_s::VEHICLE_TYPE_FIXED_WING, vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	estimate();
	EXPECT_FALSE(detected().landed);
	EXPECT_FALSE(detected().maybe_landed);

	// Free fall is not judged in forward flight.
	acceleration(0.f, 0.f, -1.f);
	run(500000);
	EXPECT_FALSE(detected().freefall);

	// Back in hover: the multicopter stages again.
	acceleration(0.f, 0.f, -9.81f);
	status(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	run(1500000);
	EXPECT_TRUE(detected().landed);

	// Disarmed in forward flight: landed, after the landing stage's delay.
	status(vehicle_status_s::VEHICLE_TYPE_FIXED_WING, vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	thrust(0.6f);
	estimate();
	ASSERT_FALSE(detected().landed);
	armed(false);
	const uint64_t landed = time_until(&vehicle_land_detected_s::landed, true, 2000000);
	EXPECT_GE(landed, 333333u);
	EXPECT_LE(landed, 333333u + 2 * kCycleUs);
}

TEST_F(LandDetectorTest, RoverAtItsReturnPoint)
{
	struct Case {
		const char *name;
		uint8_t nav_state;
		double north_of_return_m;
		bool next_valid;
		bool landed;
	};

	// NAV_ACC_RAD 10 m.
	const Case cases[] = {
		{"return, 5 m away", vehicle_status_s::NAVIGATION_STATE_AUTO_RTL, 5.0, false, true},
		{"return, 20 m away", vehicle_status_s::NAVIGATION_STATE_AUTO_RTL, 20.0, false, false},
		{"return, 5 m away, more to come", vehicle_status_s::NAVIGATION_STATE_AUTO_RTL, 5.0, true, false},
		{"land", vehicle_status_s::NAVIGATION_STATE_AUTO_LAND, 500.0, false, true},
		{"descend", vehicle_status_s::NAVIGATION_STATE_DESCEND, 500.0, false, true},
		{"loiter", vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER, 0.0, false, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		position_setpoint_triplet_s triplet{};
		triplet.current.valid = true;
		triplet.current.lat = 46.5;
		triplet.current.lon = 6.6;
		triplet.next.valid = c.next_valid;
		_triplet_pub.publish(triplet);

		vehicle_global_position_s global{};
		global.lat = 46.5 + c.north_of_return_m / 111194.9;
		global.lon = 6.6;
		_global_pub.publish(global);
		ASSERT_NEAR(get_distance_to_next_waypoint(global.lat, global.lon, 46.5, 6.6), c.north_of_return_m, 0.1);

		start("rover");
		EXPECT_TRUE(detected().ground_contact);
		armed(true);
		status(vehicle_status_s::VEHICLE_TYPE_ROVER, c.nav_state);
		estimate();

		if (!c.landed) {
			// Leaving landed takes 0.5 s.
			EXPECT_TRUE(detected().landed);
			const uint64_t left = time_until(&vehicle_land_detected_s::landed, false, 2000000);
			EXPECT_GE(left, 500000u - 2 * kCycleUs);
			EXPECT_LE(left, 500000u + kCycleUs);

		} else {
			run(1000000);
			EXPECT_TRUE(detected().landed);
		}

		EXPECT_TRUE(detected().ground_contact);
		stop();
		armed(false);
	}
}

TEST_F(LandDetectorTest, AirshipLandedOnlyInAutoLandOrDisarmed)
{
	struct Case {
		uint8_t nav_state;
		bool armed;
		bool landed;
	};

	const Case cases[] = {
		{vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER, true, false},
		{vehicle_status_s::NAVIGATION_STATE_DESCEND, true, false},
		{vehicle_status_s::NAVIGATION_STATE_AUTO_LAND, true, true},
		{vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER, false, true},
	};

	start("airship");

	for (const Case &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.nav_state));
		armed(c.armed);
		status(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, c.nav_state);
		run(200000);
		EXPECT_EQ(detected().landed, c.landed);
		EXPECT_FALSE(detected().ground_contact);
	}
}

} // namespace land_detector_test
