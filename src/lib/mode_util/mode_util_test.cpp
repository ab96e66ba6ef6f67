// Standard modes of the navigation states by vehicle kind, and the display names.
#include "mode_util.hpp"

#include <vEDO/topics/vehicle_status.h>

#include <gtest/gtest.h>

#include <string.h>

namespace
{

using vs = vehicle_status_s;

TEST(ModeUtil, StandardModeDependsOnTheStateAndForSomeOnTheVehicle)
{
	struct Case {
		uint8_t nav_state;
		uint8_t vtol, rotary, fixed, rover; // expected per vehicle kind
	};
	const Case cases[] = {
		{vs::NAVIGATION_STATE_ALTCTL, 4, 4, 4, 0},
		{vs::NAVIGATION_STATE_POSCTL, 0, 1, 3, 0},
		{vs::NAVIGATION_STATE_AUTO_MISSION, 6, 6, 6, 6},
		{vs::NAVIGATION_STATE_AUTO_RTL, 5, 5, 5, 5},
		{vs::NAVIGATION_STATE_AUTO_TAKEOFF, 8, 8, 8, 8},
		{vs::NAVIGATION_STATE_AUTO_LAND, 7, 7, 7, 7},
		{vs::NAVIGATION_STATE_ORBIT, 2, 2, 2, 0},
		{vs::NAVIGATION_STATE_MANUAL, 0, 0, 0, 0},
		{vs::NAVIGATION_STATE_AUTO_LOITER, 0, 0, 0, 0},
		{vs::NAVIGATION_STATE_EXTERNAL8, 0, 0, 0, 0},
		{200, 0, 0, 0, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.nav_state));
		// A VTOL reports the type of its current flight phase.
		EXPECT_EQ(mode_util::getStandardModeFromNavState(c.nav_state, vs::VEHICLE_TYPE_FIXED_WING, true), c.vtol);
		EXPECT_EQ(mode_util::getStandardModeFromNavState(c.nav_state, vs::VEHICLE_TYPE_ROTARY_WING, true), c.vtol);
		EXPECT_EQ(mode_util::getStandardModeFromNavState(c.nav_state, vs::VEHICLE_TYPE_ROTARY_WING, false), c.rotary);
		EXPECT_EQ(mode_util::getStandardModeFromNavState(c.nav_state, vs::VEHICLE_TYPE_FIXED_WING, false), c.fixed);
		EXPECT_EQ(mode_util::getStandardModeFromNavState(c.nav_state, vs::VEHICLE_TYPE_ROVER, false), c.rover);
	}
}

TEST(ModeUtil, EveryNavigationStateHasADisplayName)
{
	EXPECT_EQ(mode_util::kNavStateCount, vs::NAVIGATION_STATE_MAX);
	EXPECT_STREQ(mode_util::nav_state_names[vs::NAVIGATION_STATE_MANUAL], "Manual");
	EXPECT_STREQ(mode_util::nav_state_names[vs::NAVIGATION_STATE_POSITION_SLOW], "Position Slow");
	EXPECT_STREQ(mode_util::nav_state_names[vs::NAVIGATION_STATE_FREE1], "16: UNUSED2");
	EXPECT_STREQ(mode_util::nav_state_names[vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF], "VTOL Takeoff");
	EXPECT_STREQ(mode_util::nav_state_names[vs::NAVIGATION_STATE_EXTERNAL1], "External 1");
	EXPECT_STREQ(mode_util::nav_state_names[vs::NAVIGATION_STATE_EXTERNAL8], "External 8");
}

} // namespace
