/*
 * The mission mode driven through its records with missions in the running store: the initial
 * climb, sequencing with DO_JUMP repeats, the index kept across mission updates, resuming a
 * survey, the end of the mission, the landing abort, the saved mission state, and the
 * completion rules of mission items (time inside, heading timeout, loiter to altitude, gates,
 * fixed-wing waypoints), VTOL takeoff and landing, and the terrain checks.
 */
#include "navigator_test_support.h"

#include <support/platform_environment.h>
#include <vyr_platform_common/events.h>

#include <vEDO/topics/mission_result.h>
#include <vEDO/topics/navigator_status.h>
#include <vEDO/topics/position_controller_landing_status.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using namespace navigator_test;

namespace
{

class MissionTest : public NavigatorFixture
{
protected:
	/* Stores the mission, lets the disarmed navigator check it, then arms in AUTO_MISSION. */
	void start(const std::vector<mission_item_s> &items, bool landed, float height, uint32_t mission_id = 1,
		   int32_t land_start_index = -1, int32_t land_index = -1)
	{
		set_landed(landed);
		set_position(0.f, 0.f, height);
		store_mission(items, mission_id, 0, land_start_index, land_index);
		ASSERT_TRUE(wait_mission_checked(mission_id));
		ASSERT_TRUE(_navigator->get_mission_result()->valid);
		arm(vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION);
		cycles(1);
	}

	/* Puts the vehicle on the current setpoint and cycles until the next item's setpoint is
	 * written (at most 10 cycles); returns the index it was at. */
	int32_t fly_current_item()
	{
		const int32_t index = current_index();
		const position_setpoint_s sp = _navigator->get_position_setpoint_triplet()->current;
		const matrix::Vector2f at = offset_of(sp.lat, sp.lon);
		set_landed(false);
		set_position(at(0), at(1), sp.alt - kHomeAlt);

		for (int i = 0; i < 10 && _navigator->get_position_setpoint_triplet()->current.timestamp == sp.timestamp; i++) {
			cycles(1);
		}

		return index;
	}

	int32_t current_index() { return _navigator->get_mission().getMission().current_seq; }
};

TEST_F(MissionTest, LandedMulticopterClimbsFirstThenFliesTheItemAsAWaypoint)
{
	EXPECT_EQ(events::ID("mission_execute"), 32375217u);

	start({position_item(NAV_CMD_WAYPOINT, 30.f, 0.f, 10.f)}, true, 0.f);

	EXPECT_TRUE(has_text("Executing Mission\t"));
	EXPECT_TRUE(has_event(events::ID("mission_execute")));
	EXPECT_TRUE(has_text("Climb to 10.0 meters above home\t"));
	EXPECT_TRUE(has_event(events::ID("mission_climb_before_start")));

	position_setpoint_s current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_TAKEOFF);
	EXPECT_FLOAT_EQ(current.alt, kHomeAlt + 10.f);
	EXPECT_NEAR(offset_of(current.lat, current.lon).norm(), 0.f, 0.01f);

	const mission_result_s &result = *_navigator->get_mission_result();
	EXPECT_TRUE(result.valid);
	EXPECT_EQ(result.seq_total, 1);
	EXPECT_EQ(result.seq_current, 0);

	// Climbed: the same item is now flown as a waypoint, still item 0.
	set_landed(false);
	set_position(0.f, 0.f, 10.f);
	cycles(2);
	current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_POSITION);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 30.f, 0.05f);
	EXPECT_EQ(current_index(), 0);
}

TEST_F(MissionTest, FixedWingInFlightSkipsTheTakeoff)
{
	_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	publish_status();
	start({position_item(NAV_CMD_TAKEOFF, 0.f, 0.f, 50.f), position_item(NAV_CMD_WAYPOINT, 300.f, 0.f, 50.f)}, false,
	      50.f);

	EXPECT_EQ(current_index(), 1);
	EXPECT_NEAR(offset_of(last_triplet().current.lat, last_triplet().current.lon)(0), 300.f, 0.1f);
}

TEST_F(MissionTest, JumpRepeatedTwiceFliesItsBodyThreeTimesAndIsResetAtTheEnd)
{
	// 0 waypoint, 1 waypoint, 2 jump to 1 (twice), 3 waypoint.
	start({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), position_item(NAV_CMD_WAYPOINT, 20.f, 0.f, 10.f),
	       jump_item(1, 2), position_item(NAV_CMD_WAYPOINT, 40.f, 0.f, 10.f)}, false, 10.f);

	std::vector<int32_t> flown;

	for (int i = 0; i < 10 && !_navigator->get_mission_result()->finished; i++) {
		flown.push_back(fly_current_item());
	}

	EXPECT_EQ(flown, (std::vector<int32_t> {0, 1, 1, 1, 3}));
	EXPECT_TRUE(has_text("Mission finished, loitering\t"));
	EXPECT_EQ(stored_item(2).do_jump_current_count, 0);
}

TEST_F(MissionTest, CircleOfJumpsStopsAfterTenSteps)
{
	// 0 waypoint, then ten jumps each to the next, the last back to the first jump.
	std::vector<mission_item_s> items{position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f)};

	for (int16_t i = 1; i <= 10; i++) {
		items.push_back(jump_item(i == 10 ? 1 : i + 1, 100));
	}

	start(items, false, 10.f);
	fly_current_item();

	int counted = 0;

	for (uint32_t i = 1; i <= 10; i++) {
		counted += stored_item(i).do_jump_current_count;
	}

	EXPECT_EQ(counted, 10);
}

TEST_F(MissionTest, MissionWithoutAnIndexKeepsThePreviousOneWithinTheNewMission)
{
	start({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), position_item(NAV_CMD_WAYPOINT, 20.f, 0.f, 10.f),
	       position_item(NAV_CMD_WAYPOINT, 40.f, 0.f, 10.f), position_item(NAV_CMD_WAYPOINT, 60.f, 0.f, 10.f)}, false, 10.f);
	fly_current_item();
	fly_current_item();
	fly_current_item();
	ASSERT_EQ(current_index(), 3);

	// The same mission id with two items and no index: index 3 clamped to 1.
	mission_s update = _navigator->get_mission().getMission();
	update.count = 2;
	update.current_seq = -1;
	update.mission_id = 2;
	update.timestamp = hrt_absolute_time();
	_mission_pub.publish(update);
	cycle_until([&] { return _navigator->get_mission_result()->mission_id == 2; });
	EXPECT_EQ(current_index(), 1);
	EXPECT_EQ(_navigator->get_mission_result()->seq_current, 1);
}

TEST_F(MissionTest, ACurrentItemSetWhileTheModeIsInactiveIsInTheResult)
{
	set_landed(true);
	set_position(0.f, 0.f, 0.f);
	store_mission({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), position_item(NAV_CMD_WAYPOINT, 20.f, 0.f, 10.f),
		       position_item(NAV_CMD_WAYPOINT, 40.f, 0.f, 10.f)}, 1, 0);
	ASSERT_TRUE(wait_mission_checked(1));
	ASSERT_EQ(_navigator->get_mission_result()->seq_current, 0);

	// A ground station makes item 2 current while the vehicle waits disarmed.
	vEDO::Subscription results{ORB_ID(mission_result)};
	mission_result_s result{};

	while (results.update(&result)) {}

	mission_s update = _navigator->get_mission().getMission();
	update.current_seq = 2;
	update.timestamp = hrt_absolute_time();
	_mission_pub.publish(update);
	ASSERT_TRUE(cycle_until([&] { return results.update(&result); })) << "no result after the change";
	EXPECT_EQ(result.seq_current, 2);
	EXPECT_EQ(current_index(), 2);
	EXPECT_TRUE(result.valid);
}

TEST_F(MissionTest, LandedAtTheEndTheMissionFinishesLanded)
{
	start({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), position_item(NAV_CMD_LAND, 0.f, 0.f, 0.f)}, false, 10.f);
	fly_current_item();
	ASSERT_EQ(current_index(), 1);
	set_landed(true);
	cycles(2);
	EXPECT_TRUE(has_text("Mission finished, landed\t"));
	EXPECT_TRUE(_navigator->get_mission_result()->finished);
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_IDLE);
}

TEST_F(MissionTest, NoValidMissionRefusesTakeoffWhenLanded)
{
	set_landed(true);
	store_mission({position_item(NAV_CMD_LAND, 10.f, 0.f, 0.f)}, 5); // starts with a landing
	ASSERT_TRUE(wait_mission_checked(5));
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION);
	cycles(1);
	EXPECT_TRUE(has_text("No valid mission available, refusing takeoff\t"));
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_IDLE);
}

TEST_F(MissionTest, LandingIsTheItemsAfterTheFirstLandingPositionNotTheLandStartItself)
{
	// 0 waypoint, 1 land start, 2 approach, 3 land.
	start({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), command_item(NAV_CMD_DO_LAND_START),
	       position_item(NAV_CMD_WAYPOINT, 20.f, 0.f, 10.f), position_item(NAV_CMD_LAND, 20.f, 0.f, 0.f)}, false, 10.f, 1, 1,
	      3);

	ASSERT_TRUE(_navigator->get_mission().set_current_mission_index(1));
	EXPECT_FALSE(_navigator->get_mission().isLanding());
	ASSERT_TRUE(_navigator->get_mission().set_current_mission_index(2));
	EXPECT_FALSE(_navigator->get_mission().isLanding()); // the approach itself
	ASSERT_TRUE(_navigator->get_mission().set_current_mission_index(3));
	EXPECT_TRUE(_navigator->get_mission().isLanding());
}

TEST_F(MissionTest, AbortedLandingHoldsAboveTheLandingPointAndAsksForAHold)
{
	start({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), command_item(NAV_CMD_DO_LAND_START),
	       position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), position_item(NAV_CMD_LAND, 0.f, 0.f, 0.f)}, false, 10.f, 1, 1,
	      3);
	fly_current_item();
	fly_current_item();
	ASSERT_EQ(current_index(), 3);
	ASSERT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LAND);
	set_position(0.f, 0.f, 5.f);
	drain();

	vEDO::Publication<position_controller_landing_status_s> landing_pub{ORB_ID(position_controller_landing_status)};
	vyr_test_clock_advance(10000);
	position_controller_landing_status_s abort{};
	abort.timestamp = hrt_absolute_time();
	abort.abort_status = 1;
	landing_pub.publish(abort);
	cycles(1);

	EXPECT_TRUE(has_text("Holding at 30 m above landing waypoint.\t"));
	EXPECT_EQ(current_index(), 1);
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
	EXPECT_FLOAT_EQ(last_triplet().current.yaw, _heading) << "the hold keeps the heading";
	bool asked = false;

	for (const vehicle_command_s &c : commands()) {
		if (c.command == vehicle_command_s::VEHICLE_CMD_DO_REPOSITION) {
			asked = true;
			EXPECT_FLOAT_EQ(c.param7, kHomeAlt + 30.f);
			EXPECT_FLOAT_EQ(c.param4, _heading) << "and so does the hold asked for";
		}
	}

	EXPECT_TRUE(asked);
}

// The holds a mission makes on a multicopter keep the heading the vehicle has, so that a gust
// that blows it off the hold point does not turn its nose to the point (the heading mode's
// heading): a hold item without a heading of its own once the vehicle is on it (on the way there
// the heading stays free), the hold of a paused mission, the hold at the mission's end.
TEST_F(MissionTest, AMulticopterKeepsItsHeadingInTheHoldsOfAMission)
{
	for (const uint16_t hold_cmd : {NAV_CMD_LOITER_UNLIMITED, NAV_CMD_LOITER_TIME_LIMIT}) {
		SCOPED_TRACE(hold_cmd);
		TearDown();
		SetUp();
		_heading = 0.9f;
		mission_item_s hold = position_item(hold_cmd, 30.f, 0.f, 10.f);
		hold.time_inside = 20.f;
		start({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), hold, position_item(NAV_CMD_WAYPOINT, 30.f, 30.f, 10.f)},
		      false, 10.f);
		fly_current_item();
		ASSERT_EQ(current_index(), 1);
		EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
		set_position(15.f, 0.f, 10.f, 3.f, 0.f);
		cycles(2);
		EXPECT_FALSE(isfinite(last_triplet().current.yaw)) << "on the way the heading mode's";

		_heading = -0.3f;
		set_position(30.f, 0.f, 10.f);
		cycles(2);
		EXPECT_FLOAT_EQ(last_triplet().current.yaw, -0.3f) << "on the hold point, the vehicle's";
		_heading = 1.5f;
		set_position(45.f, 5.f, 10.f); // blown off by a gust
		cycles(2);
		EXPECT_FLOAT_EQ(last_triplet().current.yaw, -0.3f) << "kept";
		EXPECT_EQ(current_index(), 1);
	}

	// Paused on a leg, and at the end of the mission.
	TearDown();
	SetUp();
	start({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), position_item(NAV_CMD_WAYPOINT, 30.f, 0.f, 10.f)}, false, 10.f);
	fly_current_item();
	ASSERT_EQ(current_index(), 1);
	_heading = 0.4f;
	set_position(10.f, 0.f, 10.f, 3.f, 0.f);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(2);
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
	EXPECT_FLOAT_EQ(last_triplet().current.yaw, 0.4f) << "paused";
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION);
	cycles(1);
	ASSERT_EQ(current_index(), 1);
	_heading = -1.1f;
	fly_current_item();
	cycles(2);
	ASSERT_TRUE(_navigator->get_mission_result()->finished);
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
	EXPECT_FLOAT_EQ(last_triplet().current.yaw, -1.1f) << "the mission's end";
}

TEST_F(MissionTest, MissionStateIsSavedOnlyWhileDisarmed)
{
	start({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), position_item(NAV_CMD_WAYPOINT, 20.f, 0.f, 10.f),
	       position_item(NAV_CMD_WAYPOINT, 40.f, 0.f, 10.f)}, false, 10.f);
	fly_current_item();
	ASSERT_EQ(current_index(), 1);

	// Leave the mode while armed: nothing saved.
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(3);
	mission_s state{};
	const bool stored = _client->readSync(DM_KEY_MISSION_STATE, 0, reinterpret_cast<uint8_t *>(&state), sizeof(state),
					      kStoreTimeout);
	EXPECT_TRUE(!stored || state.mission_id != 1 || state.current_seq != 1);

	disarm();
	cycles(2);
	ASSERT_TRUE(_client->readSync(DM_KEY_MISSION_STATE, 0, reinterpret_cast<uint8_t *>(&state), sizeof(state),
				      kStoreTimeout));
	EXPECT_EQ(state.mission_id, 1u);
	EXPECT_EQ(state.current_seq, 1);
}

TEST_F(MissionTest, ResumedSurveyStartsOneItemEarlierAndReplaysTheTriggerOnceAligned)
{
	// 0 waypoint, 1 trigger by distance, 2 waypoint, 3 waypoint, 4 waypoint.
	start({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), command_item(NAV_CMD_DO_SET_CAM_TRIGG_DIST, 5.f),
	       position_item(NAV_CMD_WAYPOINT, 20.f, 0.f, 10.f), position_item(NAV_CMD_WAYPOINT, 40.f, 0.f, 10.f),
	       position_item(NAV_CMD_WAYPOINT, 60.f, 0.f, 10.f)}, false, 10.f);

	while (current_index() < 3) {
		fly_current_item();
	}

	// Pause half way to item 3, resume.
	set_position(30.f, 5.f, 10.f);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(2);
	drain();
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION);
	cycles(1);
	EXPECT_EQ(current_index(), 2);

	auto trigger_sent = [&]() {
		for (const vehicle_command_s &c : commands()) {
			if (c.command == vehicle_command_s::VEHICLE_CMD_DO_SET_CAM_TRIGG_DIST) { return true; }
		}

		return false;
	};

	EXPECT_FALSE(trigger_sent());
	fly_current_item(); // back at item 2: aligns, then goes on to 3 with the trigger
	fly_current_item();
	EXPECT_GE(current_index(), 3);
	EXPECT_TRUE(trigger_sent());
}

class ItemCompletionTest : public MissionTest {};

TEST_F(ItemCompletionTest, TimeInsideWaitsOnAMulticopterOnly)
{
	mission_item_s hold = position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f);
	hold.time_inside = 5.f;
	start({hold, position_item(NAV_CMD_WAYPOINT, 20.f, 0.f, 10.f)}, false, 10.f);

	fly_current_item();
	EXPECT_EQ(current_index(), 0);
	cycles(60); // 3 s
	EXPECT_EQ(current_index(), 0);
	cycles(50); // 5.5 s
	EXPECT_EQ(current_index(), 1);
}

TEST_F(ItemCompletionTest, ForcedHeadingFailsAfterTheTimeoutInWholeSeconds)
{
	vyr_test::set_params({{"MIS_YAW_TMT", 10.7f}});
	_navigator->params_update();
	mission_item_s heading = position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f);
	heading.yaw = 1.5f; // the vehicle points north (0)
	heading.force_heading = true;
	start({heading, position_item(NAV_CMD_WAYPOINT, 20.f, 0.f, 10.f)}, false, 10.f);

	fly_current_item();
	cycles(190); // 9.5 s after reaching
	EXPECT_FALSE(_navigator->get_mission_result()->failure);
	cycles(20);  // 10.5 s
	EXPECT_TRUE(_navigator->get_mission_result()->failure);
	EXPECT_TRUE(has_text("unable to reach heading within timeout\t"));
	EXPECT_EQ(current_index(), 0);
}

TEST_F(ItemCompletionTest, LoiterToAltitudeCirclesAtTheEntryAltitudeFirst)
{
	mission_item_s climb = position_item(NAV_CMD_LOITER_TO_ALT, 0.f, 0.f, 50.f);
	climb.loiter_radius = 30.f;
	start({climb, position_item(NAV_CMD_WAYPOINT, 200.f, 0.f, 50.f)}, false, 20.f);

	position_setpoint_s current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
	EXPECT_FLOAT_EQ(current.alt, kHomeAlt + 20.f);

	// On the circle at the entry altitude: the setpoint moves to the item's altitude, the item
	// is not done.
	set_position(30.f, 0.f, 20.f);
	cycles(2);
	EXPECT_FLOAT_EQ(_navigator->get_position_setpoint_triplet()->current.alt, kHomeAlt + 50.f);
	EXPECT_EQ(current_index(), 0);

	set_position(30.f, 0.f, 50.f);
	cycles(2);
	EXPECT_EQ(current_index(), 1);
}

TEST_F(ItemCompletionTest, GateWithoutAValidSetpointIsNeverCompleted)
{
	start({position_item(NAV_CMD_CONDITION_GATE, 10.f, 0.f, 10.f)}, false, 10.f);
	// A gate with no position item after it leaves the current setpoint as it was.
	_navigator->get_position_setpoint_triplet()->current.valid = false;
	set_position(100.f, 0.f, 10.f);
	cycles(20);
	EXPECT_EQ(current_index(), 0);
	EXPECT_FALSE(_navigator->get_mission_result()->finished);
}

TEST_F(ItemCompletionTest, FixedWingWaypointPassedOutsideTheRadiusIsCompleted)
{
	_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	publish_status();
	start({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 50.f), position_item(NAV_CMD_WAYPOINT, 500.f, 0.f, 50.f),
	       position_item(NAV_CMD_WAYPOINT, 500.f, 500.f, 50.f)}, false, 50.f);
	fly_current_item();
	ASSERT_EQ(current_index(), 1);

	// 40 m beside and 5 m past item 1, far outside NAV_ACC_RAD.
	set_position(505.f, 40.f, 50.f);
	cycles(2);
	EXPECT_EQ(current_index(), 2);
}

// VTOL missions: the takeoff that climbs as a multicopter, turns to the first leg and transitions,
// and the landing that flies in as a fixed wing, transitions back at its braking distance and
// lands as a multicopter.
class VtolMissionTest : public MissionTest
{
protected:
	void SetUp() override
	{
		MissionTest::SetUp();
		_status.is_vtol = true;
		publish_status();
	}

	void set_vehicle_type(uint8_t type)
	{
		_status.vehicle_type = type;
		publish_status();
	}

	/* The transition commands the navigator sent since the last look (param1 of each). */
	std::vector<float> transitions()
	{
		std::vector<float> out;

		for (const vehicle_command_s &c : commands()) {
			if (c.command == vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION) {
				out.push_back(c.param1);
			}
		}

		return out;
	}
};

TEST_F(VtolMissionTest, TakeoffClimbsTurnsToTheLegAndTransitionsBeforeFlyingOn)
{
	// The takeoff point lies 100 m east: the vehicle climbs where it stands, turns east, then
	// transitions and flies there as a fixed wing.
	start({position_item(NAV_CMD_VTOL_TAKEOFF, 0.f, 100.f, 20.f), position_item(NAV_CMD_WAYPOINT, 0.f, 400.f, 20.f)},
	      true, 0.f);
	position_setpoint_s current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_TAKEOFF);
	EXPECT_FLOAT_EQ(current.alt, kHomeAlt + 20.f);
	EXPECT_FALSE(isfinite(current.yaw));

	// Climbed (within the altitude acceptance): the heading towards the takeoff point, here.
	set_landed(false);
	set_position(0.f, 0.f, 19.5f);
	cycles(2);
	current = last_triplet().current;
	EXPECT_EQ(current_index(), 0);
	EXPECT_NEAR(current.yaw, static_cast<float>(M_PI_2), 1e-3f);
	EXPECT_NEAR(offset_of(current.lat, current.lon).norm(), 0.f, 0.05f);
	EXPECT_TRUE(transitions().empty());

	// Facing east: the forward transition is commanded, flown as a position setpoint.
	_heading = static_cast<float>(M_PI_2);
	set_position(0.f, 0.f, 20.f);
	cycles(2);
	EXPECT_EQ(transitions(), std::vector<float> {4.f});
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_POSITION);
	EXPECT_EQ(current_index(), 0);

	// Still a multicopter: the transition is not complete.
	cycles(5);
	EXPECT_EQ(current_index(), 0);

	// A fixed wing now: the takeoff point is flown to as a waypoint, then the leg.
	set_vehicle_type(vehicle_status_s::VEHICLE_TYPE_FIXED_WING);
	cycles(2);
	current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_POSITION);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(1), 100.f, 0.1f);
	EXPECT_EQ(current_index(), 0);
	EXPECT_EQ(fly_current_item(), 0);
	EXPECT_EQ(current_index(), 1);
}

TEST_F(VtolMissionTest, LandingTransitionsBackAtTheBrakingDistanceAndLandsAsAMulticopter)
{
	// Braking at 2 m/s^2 from 20 m/s takes 100 m.
	vyr_test::set_params({{"VT_B_DEC_MSS", 2.f}});
	_navigator->params_update();
	set_vehicle_type(vehicle_status_s::VEHICLE_TYPE_FIXED_WING);
	start({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 50.f), position_item(NAV_CMD_VTOL_LAND, 500.f, 0.f, 0.f)}, false,
	      50.f);
	fly_current_item();
	ASSERT_EQ(current_index(), 1);

	// Flown in as a fixed wing at the altitude it has, towards the landing point.
	position_setpoint_s current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_POSITION);
	EXPECT_FLOAT_EQ(current.alt, kHomeAlt + 50.f);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 500.f, 0.1f);

	// 120 m before the point at 20 m/s: not yet; 90 m before: the back transition, whatever
	// the altitude.
	set_position(380.f, 0.f, 50.f, 20.f);
	cycles(2);
	EXPECT_TRUE(transitions().empty());
	set_position(410.f, 0.f, 35.f, 20.f);
	cycles(2);
	EXPECT_EQ(transitions(), std::vector<float> {3.f});
	EXPECT_EQ(current_index(), 1);

	// A multicopter again, still 90 m away: it flies to the point at the approach's altitude (the
	// setpoint's), then lands.
	set_vehicle_type(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
	set_position(410.f, 0.f, 35.f);
	cycles(2);
	current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_POSITION);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 500.f, 0.1f);
	EXPECT_NEAR(current.alt, kHomeAlt + 50.f, 0.01f);
	EXPECT_TRUE(transitions().empty());

	set_position(500.f, 0.f, 35.f);
	cycles(2);
	current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_LAND);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 500.f, 0.1f);
}

// The terrain checks of the mission: a target the estimator cannot hold above the ground, and a
// descent that comes too close to it.
class TerrainTest : public MissionTest
{
protected:
	navigator_status_s navigator_status()
	{
		navigator_status_s s{};
		_navigator_status_sub.copy(&s);
		return s;
	}

	vEDO::Subscription _navigator_status_sub{ORB_ID(navigator_status)};
};

TEST_F(TerrainTest, TargetHigherThanTheEstimatorCanHoldAboveGroundTurnsIntoALoiterHere)
{
	// Flat ground, the height above it measured up to 30 m: 20 m is fine, 40 m is not.
	_terrain_height = 0.f;
	_hagl_max = 30.f;
	start({position_item(NAV_CMD_WAYPOINT, 50.f, 0.f, 20.f), position_item(NAV_CMD_WAYPOINT, 100.f, 0.f, 40.f)}, false,
	      20.f);
	cycles(2);
	EXPECT_FALSE(has_text("Target altitude higher than max HAGL\t"));
	EXPECT_EQ(navigator_status().failure, navigator_status_s::FAILURE_NONE);

	fly_current_item();
	cycles(1);
	EXPECT_TRUE(has_text("Target altitude higher than max HAGL\t"));
	EXPECT_TRUE(has_event(events::ID("navigator_fail_max_hagl")));
	const navigator_status_s status = navigator_status();
	EXPECT_EQ(status.failure, navigator_status_s::FAILURE_HAGL);
	EXPECT_EQ(status.nav_state, vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION);

	const position_setpoint_s current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 50.f, 0.05f);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(1), 0.f, 0.05f);
	EXPECT_NEAR(current.alt, kHomeAlt + 20.f, 0.01f);
}

struct DescentCase {
	const char *what;
	uint16_t nav_cmd;
	float item_height;   // above home
	float ground_height; // the ground under the vehicle, above home
	float vz;            // down positive
	float min_ground_distance;
	bool stopped;
};

void PrintTo(const DescentCase &c, std::ostream *os) { *os << c.what; }

class TerrainDescentTest : public TerrainTest, public ::testing::WithParamInterface<DescentCase> {};

TEST_P(TerrainDescentTest, DescentTooCloseToTheGroundIsStoppedAtTheCurrentAltitude)
{
	// The vehicle 20 m above home, on its way to an item 50 m north.
	const DescentCase &c = GetParam();
	vyr_test::set_params({{"NAV_MIN_GND_DIST", c.min_ground_distance}});
	_navigator->params_update();
	start({position_item(c.nav_cmd, 50.f, 0.f, c.item_height)}, false, 20.f);
	const float setpoint_alt = last_triplet().current.alt;
	drain();

	_terrain_height = c.ground_height;
	set_position(10.f, 0.f, 20.f, 0.f, 0.f, c.vz);
	cycles(1);

	EXPECT_EQ(has_text("Terrain collision risk, descent is stopped\t"), c.stopped);
	EXPECT_EQ(has_event(events::ID("navigator_terrain_collision_risk")), c.stopped);
	EXPECT_FLOAT_EQ(_navigator->get_position_setpoint_triplet()->current.alt,
			c.stopped ? kHomeAlt + 20.f : setpoint_alt);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerrainDescentTest, ::testing::Values(
	DescentCase{"descending 3 m above the ground", NAV_CMD_WAYPOINT, 10.f, 17.f, 1.f, 5.f, true},
	DescentCase{"level 3 m above the ground", NAV_CMD_WAYPOINT, 10.f, 17.f, 0.f, 5.f, false},
	DescentCase{"descending 10 m above the ground", NAV_CMD_WAYPOINT, 10.f, 10.f, 1.f, 5.f, false},
	DescentCase{"within 2 m of the item's altitude", NAV_CMD_WAYPOINT, 18.5f, 17.f, 1.f, 5.f, false},
	DescentCase{"landing", NAV_CMD_LAND, 0.f, 17.f, 1.f, 5.f, false},
	DescentCase{"check off", NAV_CMD_WAYPOINT, 10.f, 17.f, 1.f, 0.f, false}),
[](const ::testing::TestParamInfo<DescentCase> &info) {
	std::string name = info.param.what;

	for (char &ch : name) {
		if (!isalnum(static_cast<unsigned char>(ch))) { ch = '_'; }
	}

	return name;
});


} // namespace
