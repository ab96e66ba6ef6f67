/*
 * The return time estimator: legs, climbs and waits at multicopter rates, the overlap of a climb
 * with a leg, fixed-wing ground speed in wind, the safe estimate, and what makes an estimate
 * invalid.
 */
#include "rtl_time_estimator.h"

#include <support/platform_environment.h>
#include <support/test_params.h>

#include <vEDO/Publication.hpp>

// Gives RtlTimeEstimator a fixed set of speeds and compares its results with times that can be
// worked out by hand. SetUp() writes the parameters and builds a fresh estimator for each test; a
// test then calls reset() with a vehicle type, adds its steps and reads getEstimate(). Steps keep
// adding up until the next reset(), so a test that skips it continues the same estimate. Wind
// takes the real path: it is published on its topic and picked up by update(), with the test clock
// deciding how old the record is.
VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

class RtlTimeEstimatorTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The parameters have to be in place before the estimator is built, since no test asks it
		// to read them again later.
		vyr_test::set_params({{"MPC_XY_CRUISE", 5.f}, {"MPC_Z_V_AUTO_UP", 3.f}, {"MPC_Z_V_AUTO_DN", 1.5f},
			{"FW_AIRSPD_TRIM", 15.f}, {"RTL_TIME_FACTOR", 1.1f}, {"RTL_TIME_MARGIN", 100.f}});
		_estimator = std::make_unique<RtlTimeEstimator>();
	}

	/* Wind blowing towards north/east (m/s), stamped now unless an age is given. */
	void publish_wind(float north, float east, hrt_abstime age_us = 0)
	{
		// The clock moves past the age first, so the stamp lies 1 ms after the time at which the
		// call began. Even a record aged 2 s is therefore stamped later than the one published
		// before it.
		vyr_test_clock_advance(age_us + 1000);
		wind_s wind{};
		wind.timestamp = hrt_absolute_time() - age_us;
		wind.windspeed_north = north;
		wind.windspeed_east = east;
		_wind_pub.publish(wind);
		_estimator->update();
	}

	std::unique_ptr<RtlTimeEstimator> _estimator;
	vEDO::Publication<wind_s> _wind_pub{ORB_ID(wind)};
};

TEST_F(RtlTimeEstimatorTest, AClimbDuringALegOverlapsItAndSeparateStepsAddUp)
{
	const matrix::Vector2f north(1.f, 0.f);

	_estimator->reset(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
	_estimator->addDistance(300.f, north, 100.f); // 60 s cruising, 33.3 s climbing at once
	rtl_time_estimate_s one_leg = _estimator->getEstimate();
	EXPECT_TRUE(one_leg.valid);
	EXPECT_NEAR(one_leg.time_estimate, 60.f, 1e-3f);

	_estimator->reset(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
	_estimator->addDistance(300.f, north, 0.f);
	_estimator->addVertDistance(100.f);
	// 300 m at 5 m/s take 60 s and 100 m at 3 m/s take 33.333 s; as separate calls they do not
	// overlap.
	EXPECT_NEAR(_estimator->getEstimate().time_estimate, 93.333f, 1e-3f);

	// Going down uses the descend rate.
	_estimator->reset(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
	_estimator->addVertDistance(-30.f);
	// 30 m at 1.5 m/s make 20 s; the climb rate of 3 m/s would give 10 s.
	EXPECT_NEAR(_estimator->getEstimate().time_estimate, 20.f, 1e-3f);
}

TEST_F(RtlTimeEstimatorTest, TheSafeEstimateAddsTheFactorAndTheMargin)
{
	_estimator->reset(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
	_estimator->addWait(200.f);
	const rtl_time_estimate_s estimate = _estimator->getEstimate();
	EXPECT_TRUE(estimate.valid);
	EXPECT_FLOAT_EQ(estimate.time_estimate, 200.f);
	// 200 s * 1.1 + 100 s = 320 s. The factor does not apply to the margin, which would give 330
	// s.
	EXPECT_FLOAT_EQ(estimate.safe_time_estimate, 320.f);
}

TEST_F(RtlTimeEstimatorTest, ValidityFollowsWhatWasAdded)
{
	_estimator->reset(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
	EXPECT_FALSE(_estimator->getEstimate().valid) << "nothing added";

	_estimator->addWait(-1.f);
	rtl_time_estimate_s estimate = _estimator->getEstimate();
	EXPECT_TRUE(estimate.valid) << "a negative wait counts";
	EXPECT_FLOAT_EQ(estimate.time_estimate, 0.f);

	_estimator->reset(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
	// All three kinds of step get a NaN on one fresh estimate, so a single one that counted would
	// make it valid.
	_estimator->addDistance(NAN, matrix::Vector2f(1.f, 0.f), 0.f);
	_estimator->addVertDistance(NAN);
	_estimator->addWait(NAN);
	EXPECT_FALSE(_estimator->getEstimate().valid) << "non-finite steps add nothing";
}

TEST_F(RtlTimeEstimatorTest, FixedWingGroundSpeedCountsHeadwindAndCrosswindButNotTailwind)
{
	const matrix::Vector2f north(1.f, 0.f);

	struct Case {
		const char *name;
		float wind_north;
		float wind_east;
		float ground_speed;
	};

	// The leg points north at 15 m/s airspeed. Wind of -5 m/s north leaves 15 - 5 = 10 m/s, a
	// crosswind leaves sqrt(15^2 - 5^2) = 14.1421 m/s, and a tailwind stays at 15 m/s instead of
	// 20.
	const Case cases[] = {
		{"headwind", -5.f, 0.f, 10.f},
		{"tailwind", 5.f, 0.f, 15.f},
		{"crosswind", 0.f, 5.f, 14.1421f},
		{"no wind", 0.f, 0.f, 15.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		publish_wind(c.wind_north, c.wind_east);
		// Without this the leg times of the earlier cases would still be in the sum.
		_estimator->reset(vehicle_status_s::VEHICLE_TYPE_FIXED_WING);
		EXPECT_NEAR(_estimator->getCruiseGroundSpeed(north), c.ground_speed, 1e-3f);
		_estimator->addDistance(300.f, north * 3.f, 0.f); // the direction need not be a unit vector
		EXPECT_NEAR(_estimator->getEstimate().time_estimate, 300.f / c.ground_speed, 1e-2f);
	}

	// A wind record older than a second is not used.
	publish_wind(-5.f, 0.f, 2000000);
	_estimator->reset(vehicle_status_s::VEHICLE_TYPE_FIXED_WING);
	EXPECT_NEAR(_estimator->getCruiseGroundSpeed(north), 15.f, 1e-3f);
}

TEST_F(RtlTimeEstimatorTest, ACrosswindAboveTrimAirspeedMakesTheEstimateInvalid)
{
	publish_wind(0.f, 20.f);
	_estimator->reset(vehicle_status_s::VEHICLE_TYPE_FIXED_WING);
	// A valid step comes first, so the invalid result below comes from the leg and not from an
	// empty estimate.
	_estimator->addWait(10.f);
	// 15^2 - 20^2 is negative: no heading holds this track, so the leg has no ground speed.
	_estimator->addDistance(300.f, matrix::Vector2f(1.f, 0.f), 0.f);
	EXPECT_FALSE(_estimator->getEstimate().valid);
}

TEST_F(RtlTimeEstimatorTest, FixedWingAltitudeChangesCostNoTimeAndOtherTypesNoTimeAtAll)
{
	// The fixed-wing climb and sink rates are not configured on this system.
	_estimator->reset(vehicle_status_s::VEHICLE_TYPE_FIXED_WING);
	_estimator->addVertDistance(100.f);
	EXPECT_TRUE(_estimator->getEstimate().valid);
	// The tolerance leaves room for a tiny time: 100 m at the estimator's 1e6 m/s placeholder
	// speed are 0.0001 s.
	EXPECT_NEAR(_estimator->getEstimate().time_estimate, 0.f, 1e-3f);

	_estimator->reset(vehicle_status_s::VEHICLE_TYPE_UNSPECIFIED);
	_estimator->addDistance(300.f, matrix::Vector2f(1.f, 0.f), 100.f);
	EXPECT_NEAR(_estimator->getEstimate().time_estimate, 0.f, 1e-3f);
}

} // namespace
