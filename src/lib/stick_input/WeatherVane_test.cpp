// Weather vane: when it applies, and the yaw rate from the demanded roll in the heading frame.

#include "WeatherVane.hpp"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <matrix/math.hpp>

#include <support/test_params.h>

#include <gtest/gtest.h>

#include <math.h>

using matrix::Eulerf;
using matrix::Quatf;

namespace
{

// Feeds attitude setpoints, headings and mode flags through publishers and checks the resulting
// yaw rate and active state. The two are tested apart: the yaw-rate test never calls update(),
// because getWeathervaneYawrate() reads its own topics. Expected rates rest on the default
// parameters restored in SetUp().
constexpr float kDegToRad = 0.017453292f;

class WeatherVaneTest : public ::testing::Test
{
protected:
	void SetUp() override { param_reset_all(); }

	void demand(float roll_deg, float pitch_deg, float heading)
	{
		vehicle_attitude_setpoint_s sp{};
		// The setpoint uses the same heading as the published local position, so the roll given
		// here is the roll left once the heading is taken out.
		Quatf(Eulerf(roll_deg * kDegToRad, pitch_deg * kDegToRad, heading)).copyTo(sp.q_d);
		sp.timestamp = hrt_absolute_time();
		_att_sp_pub.publish(sp);

		vehicle_local_position_s lpos{};
		lpos.heading = heading;
		_lpos_pub.publish(lpos);
	}

	void mode(bool manual, bool position)
	{
		vehicle_control_mode_s m{};
		m.flag_control_manual_enabled = manual;
		m.flag_control_position_enabled = position;
		_mode_pub.publish(m);
	}

	vEDO::Publication<vehicle_attitude_setpoint_s> _att_sp_pub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<vehicle_control_mode_s> _mode_pub{ORB_ID(vehicle_control_mode)};
};

TEST_F(WeatherVaneTest, YawRateFromTheRollBeyondTheThreshold)
{
	WeatherVane weather_vane{nullptr};

	struct Case {
		const char *name;
		float roll_deg, pitch_deg, heading;
		float yawrate;
	};

	// 2 degrees times a gain of 1 is 0.034907 rad/s. The cases with heading or pitch expect the
	// same size, as neither may leak into the roll.
	const Case cases[] = {
		// WV_ROLL_MIN 1, WV_GAIN 1: 2 degrees beyond the threshold.
		{"3 degrees right", 3.f, 0.f, 0.f, 0.034907f},
		{"3 degrees left, heading east", -3.f, 0.f, 1.5707963f, -0.034907f},
		{"with pitch and heading", 3.f, 10.f, -2.f, 0.034907f},
		{"within the threshold", 0.8f, 5.f, 0.5f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		demand(c.roll_deg, c.pitch_deg, c.heading);
		EXPECT_NEAR(weather_vane.getWeathervaneYawrate(), c.yawrate, 2e-4f);
	}

	// 39 degrees beyond the threshold: limited to WV_YRATE_MAX.
	vyr_test::set_param("WV_YRATE_MAX", 30.f);
	// Makes the existing object take over the changed limit.
	weather_vane.updateParams();
	demand(40.f, 0.f, 0.f);
	EXPECT_NEAR(weather_vane.getWeathervaneYawrate(), 30.f * kDegToRad, 1e-5f);
}

TEST_F(WeatherVaneTest, ActiveOnlyWhenEnabledAndTheModeAllows)
{
	struct Case {
		const char *name;
		bool enabled, manual, position, navigator_disabled;
		bool active;
	};

	// The position flag counts only in manual modes: "automatic" is active without it, and the
	// excluded case is inactive despite it.
	const Case cases[] = {
		{"disabled", false, true, true, false, false},
		{"manual position", true, true, true, false, true},
		{"manual without position", true, true, false, false, false},
		{"automatic", true, false, false, false, true},
		{"automatic, excluded", true, false, true, true, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_param("WV_EN", c.enabled ? 1.f : 0.f);
		// A new object per case, built after WV_EN is set, carries no flags over from the previous
		// case.
		WeatherVane weather_vane{nullptr};
		mode(c.manual, c.position);
		// Must come before update(), which is where the exclusion is evaluated.
		weather_vane.setNavigatorForceDisabled(c.navigator_disabled);
		weather_vane.update();
		EXPECT_EQ(weather_vane.isActive(), c.active);
	}
}

} // namespace
