/*
 * Precision landing driven through the navigator (AUTO_PRECLAND, and inside a return): the
 * horizontal approach with its setpoint limits, the descent over the target, the final approach
 * without it, lost targets and restarts, searching, and the fallbacks to a normal landing.
 */
#include "navigator_test_support.h"

#include <support/platform_environment.h>
#include <support/stdout_capture.h>

#include <vEDO/topics/landing_target_pose.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using namespace navigator_test;

namespace
{

class PrecLandTest : public NavigatorFixture
{
protected:
	void SetUp() override
	{
		NavigatorFixture::SetUp();
		vyr_test::set_params({{"PLD_BTOUT", 5.f}, {"PLD_HACC_RAD", 0.2f}, {"PLD_FAPPR_ALT", 0.1f}, {"PLD_SRCH_ALT", 10.f},
			{"PLD_SRCH_TOUT", 10.f}, {"PLD_MAX_SRCH", 3}, {"MPC_ACC_HOR", 3.f}, {"MPC_XY_CRUISE", 5.f}});
		_navigator->params_update();
	}

	PrecLand &precland() { return _navigator->get_precland(); }

	/* The target on the ground (local frame, m). */
	void publish_target(float north, float east)
	{
		landing_target_pose_s target{};
		target.timestamp = hrt_absolute_time();
		target.abs_pos_valid = true;
		target.x_abs = north;
		target.y_abs = east;
		target.z_abs = 0.f;
		_target_pub.publish(target);
	}

	/* Cycles with the target seen in each, for the given time. */
	void cycles_seeing(float north, float east, float seconds)
	{
		for (int i = 0; i < static_cast<int>(seconds * 20.f); i++) {
			vyr_test_clock_advance(50000);
			publish_target(north, east);
			_navigator->cycle();
		}
	}

	void start(float height)
	{
		set_landed(false);
		set_position(0.f, 0.f, height);
		arm(vehicle_status_s::NAVIGATION_STATE_AUTO_PRECLAND);
		cycles(1);
		ASSERT_TRUE(precland().is_activated());
		ASSERT_EQ(precland().get_mode(), PrecLandMode::Required);
	}

	/* Over the target and descending (from 10 m), with the console text of each switch. */
	void descend_over_target(float north, std::string *console = nullptr)
	{
		vyr_test::StdoutCapture out;
		cycles_seeing(north, 0.f, 0.2f);
		ASSERT_EQ(precland().get_state(), PrecLandState::HorizontalApproach);
		set_position(north, 0.f, 10.f);
		cycles_seeing(north, 0.f, 2.5f);
		ASSERT_EQ(precland().get_state(), PrecLandState::DescendAboveTarget);

		if (console != nullptr) { *console = out.text(); }
	}

	matrix::Vector2f setpoint_offset()
	{
		const position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
		return offset_of(current.lat, current.lon);
	}

	vEDO::Publication<landing_target_pose_s> _target_pub{ORB_ID(landing_target_pose)};
};

TEST_F(PrecLandTest, ASeenTargetIsApproachedAtEntryAltitudeWithinTheSetpointLimitsThenDescendedOn)
{
	start(10.f);
	vyr_test::StdoutCapture out;

	// The setpoint walks towards a target 20 m north no faster than MPC_XY_CRUISE and with no
	// more than MPC_ACC_HOR of change of speed.
	float previous = setpoint_offset()(0);
	float previous_speed = 0.f;
	float max_speed = 0.f;

	for (int i = 0; i < 200; i++) {
		cycles_seeing(20.f, 0.f, 0.05f);
		const float north = setpoint_offset()(0);
		const float speed = (north - previous) / 0.05f;
		EXPECT_LE(speed, 5.f + 0.05f);
		EXPECT_LE(fabsf(speed - previous_speed) / 0.05f, 3.f + 0.1f);
		max_speed = fmaxf(max_speed, speed);
		previous = north;
		previous_speed = speed;
		EXPECT_NEAR(_navigator->get_position_setpoint_triplet()->current.alt, kHomeAlt + 10.f, 0.01f);
	}

	EXPECT_GT(max_speed, 4.f) << "it does get going";
	EXPECT_NEAR(setpoint_offset()(0), 20.f, 0.1f);
	EXPECT_EQ(precland().get_state(), PrecLandState::HorizontalApproach);
	EXPECT_EQ(_navigator->get_position_setpoint_triplet()->current.type, position_setpoint_s::SETPOINT_TYPE_POSITION);

	// Within 0.2 m of it: the descent starts after 2 s.
	set_position(19.9f, 0.1f, 10.f);
	cycles_seeing(20.f, 0.f, 1.9f);
	EXPECT_EQ(precland().get_state(), PrecLandState::HorizontalApproach);
	cycles_seeing(20.f, 0.f, 0.3f);
	EXPECT_EQ(precland().get_state(), PrecLandState::DescendAboveTarget);
	EXPECT_EQ(_navigator->get_position_setpoint_triplet()->current.type, position_setpoint_s::SETPOINT_TYPE_LAND);

	const std::string text = out.text();
	EXPECT_NE(text.find("Precland: switching to horizontal approach"), std::string::npos);
	EXPECT_NE(text.find("Precland: switching to descend"), std::string::npos);
}

TEST_F(PrecLandTest, ATargetLostHighRestartsButCloseToItTheFinalApproachGoesOn)
{
	start(10.f);
	descend_over_target(0.f);

	// Lost 5 m above it: after PLD_BTOUT the landing restarts (counted).
	set_position(0.f, 0.f, 5.f);
	vyr_test::StdoutCapture lost;
	cycles(20 * 5 + 2);
	EXPECT_NE(lost.text().find("Lost landing target while landing, state: 2"), std::string::npos);
	EXPECT_EQ(precland().get_state(), PrecLandState::Start);
	EXPECT_EQ(precland().get_search_count(), 2);

	// Seen again and followed down to 0.05 m above it, then lost: straight down from there.
	descend_over_target(0.f);
	set_position(0.f, 0.f, 0.05f);
	cycles_seeing(0.f, 0.f, 0.1f);
	vyr_test::StdoutCapture final_approach;
	cycles(12);
	EXPECT_EQ(precland().get_state(), PrecLandState::FinalApproach);
	EXPECT_NE(final_approach.text().find("Precland: switching to final approach"), std::string::npos);
	EXPECT_EQ(_navigator->get_position_setpoint_triplet()->current.type, position_setpoint_s::SETPOINT_TYPE_LAND);

	set_landed(true);
	cycles(1);
	EXPECT_EQ(precland().get_state(), PrecLandState::Done);
}

TEST_F(PrecLandTest, TheFourthRestartIsRefusedAndTheVehicleLandsWhereItIs)
{
	start(10.f);

	for (int restart = 2; restart <= 4; restart++) {
		SCOPED_TRACE(restart);
		descend_over_target(3.f);
		cycles(20 * 5 + 2);
		ASSERT_EQ(precland().get_state(), PrecLandState::Start);
		ASSERT_EQ(precland().get_search_count(), restart);
	}

	descend_over_target(3.f);
	vyr_test::StdoutCapture out;
	cycles(20 * 5 + 2);
	EXPECT_EQ(precland().get_state(), PrecLandState::Fallback);
	EXPECT_NE(out.text().find("Precland: switching to fallback"), std::string::npos);
	const position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_LAND);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 3.f, 0.1f);
}

TEST_F(PrecLandTest, WithoutATargetItSearchesOrFallsBackAtTheStartPoint)
{
	struct Case {
		const char *name;
		float search_timeout;
		PrecLandState after_3_s;
	};

	const Case cases[] = {
		{"searching enabled: climbs to search after 2 s", 10.f, PrecLandState::Search},
		{"PLD_SRCH_TOUT 0: lands at once", 0.f, PrecLandState::Fallback},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_params({{"PLD_SRCH_TOUT", c.search_timeout}});
		_navigator->params_update();
		disarm();
		cycles(1);
		start(5.f);
		cycles(60);
		EXPECT_EQ(precland().get_state(), c.after_3_s);
	}

	// The search climbs to PLD_SRCH_ALT above the local origin and gives up after PLD_SRCH_TOUT.
	vyr_test::set_params({{"PLD_SRCH_TOUT", 10.f}});
	_navigator->params_update();
	disarm();
	cycles(1);
	start(5.f);
	cycles(50);
	ASSERT_EQ(precland().get_state(), PrecLandState::Search);
	EXPECT_NEAR(_navigator->get_position_setpoint_triplet()->current.alt, kHomeAlt + 10.f, 0.01f);
	vyr_test::StdoutCapture out;
	cycles(20 * 10 + 2);
	EXPECT_EQ(precland().get_state(), PrecLandState::Fallback);
	EXPECT_NE(out.text().find("Search timed out"), std::string::npos);
}

TEST_F(PrecLandTest, ATargetFoundWhileSearchingIsApproachedAfterASecond)
{
	start(5.f);
	cycles(50);
	ASSERT_EQ(precland().get_state(), PrecLandState::Search);
	set_position(0.f, 0.f, 8.f);
	cycles_seeing(4.f, 0.f, 0.1f);
	EXPECT_NEAR(_navigator->get_position_setpoint_triplet()->current.alt, kHomeAlt + 9.f, 0.01f)
			<< "stops climbing 1 m above where it saw the target";
	cycles_seeing(4.f, 0.f, 0.9f);
	EXPECT_EQ(precland().get_state(), PrecLandState::Search);
	cycles_seeing(4.f, 0.f, 0.2f);
	EXPECT_EQ(precland().get_state(), PrecLandState::HorizontalApproach);
}

TEST_F(PrecLandTest, AReturnWithOpportunisticPrecisionLandingFallsBackWithoutATarget)
{
	vyr_test::set_params({{"RTL_PLD_MD", 1}, {"RTL_LAND_DELAY", 0.f}, {"RTL_RETURN_ALT", 30.f}});
	_navigator->params_update();
	set_landed(false);
	set_position(0.5f, 0.f, 30.f);
	cycles(41);

	// Over home at the return altitude: straight to the landing, where no target is seen.
	vyr_test::StdoutCapture out;
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	cycles(4);
	EXPECT_EQ(_navigator->get_rtl().getRtlDirect().getRTLState(), RtlDirect::RTLState::LAND);
	EXPECT_EQ(precland().get_mode(), PrecLandMode::Opportunistic);
	EXPECT_EQ(precland().get_state(), PrecLandState::Fallback);
	EXPECT_NE(out.text().find("Precland: switching to fallback"), std::string::npos);
	const position_setpoint_s current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_LAND);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 0.5f, 0.05f) << "where it is";

	// Leaving the return ends precision landing (the return's sub-mode learns it a cycle later).
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(2);
	EXPECT_FALSE(precland().is_activated());
}

} // namespace
