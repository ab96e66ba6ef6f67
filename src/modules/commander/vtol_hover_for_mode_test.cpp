// The commander over a VTOL in the air: entering a mode that holds altitude or position while it
// flies forward (or transitions there) sends it back to hover, told once; modes of the sticks,
// hover and the ground leave it alone.
#include "commander_test_support.h"

#include <support/platform_environment.h>
#include <support/topic_watch.h>
#include <vyr_common/log.h>
#include <vEDO/topics/vtol_vehicle_status.h>

#include <algorithm>
#include <math.h>

VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

using commander_test::Harness;
using commander_test::set_param;
using vs = vehicle_status_s;
using vtol = vtol_vehicle_status_s;

constexpr float kForce = 21196.f;

class VtolHoverForModeTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_log_initialize();
		param_reset_all();
	}

	// A standard VTOL (MAV_TYPE 22) armed in stabilized mode, in the air (or not) in this phase.
	void start(uint8_t phase, bool landed)
	{
		h.reset();
		h = std::make_unique<Harness>();
		set_param("MAV_TYPE", 22);
		h->start();
		phase_is(phase);
		h->run_for(2'000'000);
		h->command(vehicle_command_s::VEHICLE_CMD_DO_SET_MODE, {1.f, 7.f});
		h->command(vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM, {1.f, kForce});
		ASSERT_TRUE(h->armed());
		h->vehicle.publishLandDetected(landed);
		h->run_for(100'000);
		h->texts();
		hover_requests();
	}

	void phase_is(uint8_t phase)
	{
		vtol_vehicle_status_s s{};
		s.vehicle_vtol_state = phase;
		s.timestamp = hrt_absolute_time();
		_vtol_status_pub.publish(s);
	}

	// The commander's requests for hover (DO_VTOL_TRANSITION to multicopter) since the last call.
	int hover_requests()
	{
		int n = 0;

		for (const vehicle_command_s &c : _commands.take()) {
			if (c.command == vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION) {
				EXPECT_EQ(c.param1, 3.f);
				EXPECT_FALSE(c.from_external);
				n++;
			}
		}

		return n;
	}

	std::unique_ptr<Harness> h;
	vyr_test::TopicRecorder<vehicle_command_s> _commands{ORB_ID(vehicle_command)};
	vEDO::Publication<vtol_vehicle_status_s> _vtol_status_pub{ORB_ID(vtol_vehicle_status)};
};

TEST_F(VtolHoverForModeTest, ModesThatHoldAltitudeOrPositionAreFlownInHover)
{
	struct Case {
		const char *name;
		uint8_t phase;
		bool landed;
		float main_mode, sub_mode; // DO_SET_MODE's custom main and sub mode
		uint8_t nav_state;
		const char *text; // nullptr: no hover request
	};

	const Case cases[] = {
		{"hold", vtol::VEHICLE_VTOL_STATE_FW, false, 4.f, 3.f, vs::NAVIGATION_STATE_AUTO_LOITER, "Transition to hover for Hold\t"},
		{"return", vtol::VEHICLE_VTOL_STATE_FW, false, 4.f, 5.f, vs::NAVIGATION_STATE_AUTO_RTL, "Transition to hover for Return\t"},
		{"land", vtol::VEHICLE_VTOL_STATE_FW, false, 4.f, 6.f, vs::NAVIGATION_STATE_AUTO_LAND, "Transition to hover for Land\t"},
		{"position", vtol::VEHICLE_VTOL_STATE_FW, false, 3.f, NAN, vs::NAVIGATION_STATE_POSCTL, "Transition to hover for Position\t"},
		{"altitude", vtol::VEHICLE_VTOL_STATE_FW, false, 2.f, NAN, vs::NAVIGATION_STATE_ALTCTL, "Transition to hover for Altitude\t"},
		{"hold during a front transition", vtol::VEHICLE_VTOL_STATE_TRANSITION_TO_FW, false, 4.f, 3.f,
		 vs::NAVIGATION_STATE_AUTO_LOITER, "Transition to hover for Hold\t"},
		{"acro flies on forward", vtol::VEHICLE_VTOL_STATE_FW, false, 5.f, NAN, vs::NAVIGATION_STATE_ACRO, nullptr},
		{"hold in hover", vtol::VEHICLE_VTOL_STATE_MC, false, 4.f, 3.f, vs::NAVIGATION_STATE_AUTO_LOITER, nullptr},
		{"hold on the ground", vtol::VEHICLE_VTOL_STATE_FW, true, 4.f, 3.f, vs::NAVIGATION_STATE_AUTO_LOITER, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(start(c.phase, c.landed));
		EXPECT_EQ(hover_requests(), 0) << "stabilized flies on";

		h->command(vehicle_command_s::VEHICLE_CMD_DO_SET_MODE, {1.f, c.main_mode, c.sub_mode});
		ASSERT_EQ(h->nav_state(), c.nav_state);
		const std::vector<std::string> texts = h->texts();
		const bool told = c.text != nullptr && std::find(texts.begin(), texts.end(), c.text) != texts.end();
		EXPECT_EQ(told, c.text != nullptr);
		EXPECT_EQ(hover_requests(), c.text != nullptr ? 1 : 0);
	}
}

TEST_F(VtolHoverForModeTest, TheRequestIsRepeatedUntilTheBackTransitionStartsAndToldOnce)
{
	ASSERT_NO_FATAL_FAILURE(start(vtol::VEHICLE_VTOL_STATE_FW, false));
	h->command(vehicle_command_s::VEHICLE_CMD_DO_SET_MODE, {1.f, 4.f, 3.f});
	EXPECT_EQ(hover_requests(), 1);
	h->texts();

	// The VTOL module has not answered: asked again every second, without a word more.
	h->run_for(2'050'000);
	EXPECT_EQ(hover_requests(), 2);

	for (const std::string &t : h->texts()) {
		EXPECT_EQ(t.find("Transition to hover"), std::string::npos) << t;
	}

	// Going back: nothing more.
	phase_is(vtol::VEHICLE_VTOL_STATE_TRANSITION_TO_MC);
	h->run_for(3'000'000);
	EXPECT_EQ(hover_requests(), 0);

	// Forward again in stabilized, then Return: a new request and a new word.
	h->command(vehicle_command_s::VEHICLE_CMD_DO_SET_MODE, {1.f, 7.f});
	phase_is(vtol::VEHICLE_VTOL_STATE_FW);
	h->run_for(500'000);
	EXPECT_EQ(hover_requests(), 0);
	h->texts();
	h->command(vehicle_command_s::VEHICLE_CMD_DO_SET_MODE, {1.f, 4.f, 5.f});
	EXPECT_EQ(hover_requests(), 1);
	const std::vector<std::string> texts = h->texts();
	EXPECT_NE(std::find(texts.begin(), texts.end(), "Transition to hover for Return\t"), texts.end());
}

} // namespace
