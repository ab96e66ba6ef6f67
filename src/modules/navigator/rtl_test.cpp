/*
 * The return mode driven through the navigator: the destination (home, rally points, the mission
 * landing), the cone altitude, the safe-point reload, the direct return's states for a
 * multicopter and a fixed-wing VTOL, its time estimate, and the returns along the mission.
 */
#include "navigator_test_support.h"
#include "rtl_mission_strategies.h"

#include <support/platform_environment.h>
#include <vyr_platform_common/events.h>

#include <vEDO/topics/mode_completed.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using namespace navigator_test;

namespace
{

using RTLState = RtlDirect::RTLState;

// The altitude is stored as given and the frame decides how it is read: 20 in the default relative
// frame ends up at kHomeAlt + 20, the same 20 in NAV_FRAME_GLOBAL stays an absolute altitude of 20
// m.
mission_item_s rally_point(float north_m, float east_m, float alt_rel, uint8_t frame = NAV_FRAME_GLOBAL_RELATIVE_ALT)
{
	mission_item_s item = position_item(NAV_CMD_RALLY_POINT, north_m, east_m, alt_rel);
	item.frame = frame;
	return item;
}

// Each test places the vehicle with fly(), stores rally points or a mission, runs navigator cycles
// and then reads the return mode's status, its state or the last setpoint triplet. While the
// return mode is inactive it keeps choosing its destination, so tests let it evaluate before they
// arm into the return.
class RtlTest : public NavigatorFixture
{
protected:
	// The expected numbers in the tests rest on these values: a 45 degree cone makes the cone
	// height equal to the distance, 30 m is the return height, 10 m the loiter height, and legs
	// run at 5 m/s across and 1.5 m/s down.
	void SetUp() override
	{
		// The base set-up comes first because set() below calls into the navigator.
		NavigatorFixture::SetUp();
		set({{"RTL_TYPE", 0}, {"RTL_CONE_ANG", 45}, {"RTL_RETURN_ALT", 30.f}, {"RTL_DESCEND_ALT", 10.f},
			{"RTL_MIN_DIST", 10.f}, {"RTL_LAND_DELAY", 0.f}, {"RTL_LOITER_RAD", 80.f}, {"RTL_PLD_MD", 0},
			{"MPC_XY_CRUISE", 5.f}, {"MPC_Z_V_AUTO_UP", 3.f}, {"MPC_Z_V_AUTO_DN", 1.5f}, {"NAV_LOITER_RAD", 80.f}});
	}

	// Values are floats even for integer parameters such as RTL_TYPE, which is why the case tables
	// cast them.
	void set(std::initializer_list<std::pair<const char *, float>> values)
	{
		vyr_test::set_params(values);
		// The navigator is told at once, so the next cycle already works with the new values.
		_navigator->params_update();
	}

	// Both accessors return references to the navigator's own objects, so a test sees the live
	// state and not a copy from before the last cycle.
	RTL &rtl() { return _navigator->get_rtl(); }
	RtlDirect &direct() { return rtl().getRtlDirect(); }

	/* Writes the rally points and announces them with the mission record. */
	void store_safe_points(const std::vector<mission_item_s> &points, uint32_t id)
	{
		// The vector index is also the index in the store, which lets a test compare
		// safe_point_index with its own list. An empty list writes no item, only the count of zero
		// below.
		for (size_t i = 0; i < points.size(); i++) {
			// A local copy is needed because writeSync takes a non-const byte pointer and the list
			// is const.
			mission_item_s item = points[i];
			ASSERT_TRUE(_client->writeSync(DM_KEY_SAFE_POINTS_0, static_cast<uint32_t>(i), reinterpret_cast<uint8_t *>(&item),
						       sizeof(item), kStoreTimeout));
		}

		// The count and id are written after the points, so whoever reads the new id finds its
		// points already stored. A failed assertion leaves this helper before the new id is
		// announced.
		mission_stats_entry_s stats{id, static_cast<uint16_t>(points.size()), DM_KEY_SAFE_POINTS_0, 0};
		ASSERT_TRUE(_client->writeSync(DM_KEY_SAFE_POINTS_STATE, 0, reinterpret_cast<uint8_t *>(&stats), sizeof(stats),
					       kStoreTimeout));

		// Only the timestamp and the safe point id change; the other fields keep the mission a
		// test stored before, so announcing rally points does not replace it.
		_mission_record.timestamp = hrt_absolute_time();
		_mission_record.safe_points_id = id;
		_mission_pub.publish(_mission_record);
	}

	/* Lets the inactive return mode load what the store holds and choose again. */
	bool wait_evaluation(uint32_t safe_points_id)
	{
		// The start time rules out a status from before the call. The id alone is not enough
		// either, because a pending reload already reports the new id while the old points are
		// still in use.
		const hrt_abstime start = hrt_absolute_time();
		return cycle_until([&] {
			const rtl_status_s &status = rtl().getRtlStatus();
			return status.timestamp > start && status.safe_points_id == safe_points_id && !status.is_evaluation_pending;
		});
	}

	/* The destination's offset from home (north, east) in metres. */
	matrix::Vector2f destination() { return offset_of(direct().getDestination().lat, direct().getDestination().lon); }

	/* Runs cycles until the direct return is in the state; false after 100 cycles. */
	bool until_state(RTLState state)
	{
		// The state is looked at after each cycle, so a state entered and left within a single
		// cycle is not seen, and a state that already holds still costs one cycle.
		for (int i = 0; i < 100; i++) {
			cycles(1);

			if (direct().getRTLState() == state) { return true; }
		}

		return false;
	}

	// Puts the vehicle at the offset in one step, with no flight in between. The height counts
	// from home, and the landed flag is cleared first so that the return does not complete at
	// once.
	void fly(float north, float east, float height)
	{
		set_landed(false);
		set_position(north, east, height);
	}

	// Kept between calls so that store_safe_points() can publish it again; tests with a mission
	// assign the record that store_mission() returns.
	mission_s _mission_record{};
};

// Three rules meet here. Inside RTL_MIN_DIST (10 m) the 45 degree cone gives a height equal to the
// distance, so 5 m away means 5 m up. Beyond it the full 30 m apply. Close to home the height is
// twice the distance, 1.5 m giving 3 m. A vehicle that is already higher keeps its height.
TEST_F(RtlTest, TheReturnAltitudeFollowsTheConeAboveHome)
{
	struct Case {
		const char *name;
		float distance;
		float height;
		float return_height;
	};

	const Case cases[] = {
		{"5 m away, 3 m up: the cone", 5.f, 3.f, 5.f},
		{"8 m away, 1 m up: the cone", 8.f, 1.f, 8.f},
		{"20 m away: the return altitude", 20.f, 10.f, 30.f},
		{"above the return altitude: kept", 20.f, 45.f, 45.f},
		{"within the acceptance radius, higher: kept", 1.5f, 4.f, 4.f},
		{"within the acceptance radius, lower: twice the distance", 1.5f, 2.f, 3.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fly(c.distance, 0.f, c.height);
		// Taken after the move, so the altitude checked below was evaluated for this position and
		// not for the previous case.
		const hrt_abstime start = hrt_absolute_time();
		ASSERT_TRUE(cycle_until([&] { return rtl().getRtlStatus().timestamp > start; }));
		EXPECT_NEAR(rtl().getReturnAltitude() - kHomeAlt, c.return_height, 0.05f);
	}

	// Without the cone (or on a fixed wing) the return altitude is above the destination.
	set({{"RTL_CONE_ANG", 0}});
	// The same position as in the first case, which gave 5 m with the cone; now the full 30 m are
	// expected.
	fly(5.f, 0.f, 3.f);
	// Enough cycles for the inactive return mode to evaluate again; other tests use the same count
	// after moving the vehicle.
	cycles(41);
	EXPECT_NEAR(rtl().getReturnAltitude() - kHomeAlt, 30.f, 0.05f);
}

TEST_F(RtlTest, TheDestinationIsTheClosestPlaceAllowedByTheReturnType)
{
	struct Case {
		const char *name;
		int32_t rtl_type;
		std::vector<mission_item_s> points;
		float vehicle_north;
		bool safe_point;
		uint8_t index;
	};

	const Case cases[] = {
		{"type 0: a rally point 5 m from home is no alternative", 0, {rally_point(5.f, 0.f, 20.f)}, 4.f, false, 0},
		{"type 0: a rally point 300 m away and closer is chosen", 0,
		 {rally_point(5.f, 0.f, 20.f), rally_point(300.f, 0.f, 20.f)}, 200.f, true, 1},
		{"1 m closer than home does not replace it", 0, {rally_point(300.f, 0.f, 20.f)}, 150.5f, false, 0},
		{"3 m closer than home does", 0, {rally_point(300.f, 0.f, 20.f)}, 151.5f, true, 0},
		{"1 m closer than the first rally point keeps the first", 0,
		 {rally_point(300.f, 0.f, 20.f), rally_point(200.f, 0.f, 20.f)}, 250.5f, true, 0},
		{"type 1 without mission landing or rally point: home", 1, {}, 200.f, false, 0},
	};

	// Raised before each use, so every case announces an id of its own and wait_evaluation()
	// cannot be satisfied by the set of the case before.
	uint32_t id = 100;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set({{"RTL_TYPE", static_cast<float>(c.rtl_type)}});
		fly(c.vehicle_north, 0.f, 20.f);
		store_safe_points(c.points, ++id);
		ASSERT_TRUE(wait_evaluation(id));

		const rtl_status_s &status = rtl().getRtlStatus();
		// The type is the same whether home or a rally point was chosen, and index 0 is reported
		// for home as well as for the first point. Only the destination checked below tells them
		// apart.
		EXPECT_EQ(status.rtl_type, rtl_status_s::RTL_STATUS_TYPE_DIRECT_SAFE_POINT);
		EXPECT_EQ(status.safe_point_index, c.index);
		const float expected_north = c.safe_point ? offset_of(c.points[c.index].lat, c.points[c.index].lon)(0) : 0.f;
		EXPECT_NEAR(destination()(0), expected_north, 0.1f);
		// Home gives its own altitude; the rally points are relative to home, so their 20 m are
		// added to it.
		EXPECT_NEAR(direct().getDestination().alt, c.safe_point ? kHomeAlt + 20.f : kHomeAlt, 0.01f);
	}
}

TEST_F(RtlTest, ARallyPointInAnUnsupportedFrameIsSkippedWithAWarning)
{
	// The vehicle is 10 m from the point in the unsupported frame, which would win by distance if
	// it were accepted. Of the rest, home is 290 m away and the other point 590 m.
	fly(290.f, 0.f, 20.f);
	store_safe_points({rally_point(300.f, 0.f, 20.f, NAV_FRAME_LOCAL_NED), rally_point(-300.f, 0.f, 20.f, NAV_FRAME_GLOBAL)},
			  7);
	ASSERT_TRUE(wait_evaluation(7));

	EXPECT_TRUE(has_text("RTL: unsupported MAV_FRAME\t"));
	EXPECT_TRUE(has_event(events::ID("rtl_unsupported_mav_frame")));
	EXPECT_NEAR(destination()(0), 0.f, 0.1f) << "home is closer than the point behind it";

	// A point in the absolute frame keeps its altitude as stored.
	fly(-290.f, 0.f, 20.f);
	// Now the second point is 10 m away and home 290 m, so the skipped first entry does not keep
	// later ones from being used.
	cycles(41);
	EXPECT_NEAR(destination()(0), -300.f, 0.1f);
	EXPECT_NEAR(direct().getDestination().alt, 20.f, 0.01f);
}

// The destination is fixed when the return starts. Points that are announced but not yet loaded do
// not hold the return up and do not redirect it; they count from the next evaluation.
TEST_F(RtlTest, NewSafePointsAreReloadedAndPendingMeanwhile)
{
	fly(290.f, 0.f, 20.f);
	// An empty set with an id of its own gives a known start: home is the only destination.
	store_safe_points({}, 1);
	ASSERT_TRUE(wait_evaluation(1));
	EXPECT_NEAR(destination()(0), 0.f, 0.1f);

	// A new set arrives just before the return starts: the return goes home, the reload is
	// still pending.
	store_safe_points({rally_point(300.f, 0.f, 20.f)}, 2);
	// Armed directly after the announcement, with no cycle in between, so that the return starts
	// before the new points are loaded.
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	cycles(1);
	EXPECT_TRUE(rtl().getRtlStatus().is_evaluation_pending);
	// The new id is reported while the old choice still stands, so the id must be read together
	// with the pending flag.
	EXPECT_EQ(rtl().getRtlStatus().safe_points_id, 2u);
	EXPECT_NEAR(destination()(0), 0.f, 0.1f);

	// Once loaded, the next evaluation (the mode left) takes the rally point.
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	// Leaving the return makes the mode inactive again, which is when it loads the points and
	// chooses anew.
	ASSERT_TRUE(wait_evaluation(2));
	EXPECT_NEAR(destination()(0), 300.f, 0.1f);
}

TEST_F(RtlTest, AMulticopterClimbsFliesHomeAndLandsWithoutLoiteringDown)
{
	// 100 m is well beyond RTL_MIN_DIST, so the full 30 m apply and the vehicle at 10 m has to
	// climb.
	fly(100.f, 0.f, 10.f);
	cycles(41);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	ASSERT_TRUE(until_state(RTLState::CLIMBING));
	// 518 m is the absolute altitude, kHomeAlt plus the 30 m return height.
	EXPECT_TRUE(has_text("RTL: start return at 518 m (30 m above destination)\t"));
	position_setpoint_s current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 100.f, 0.1f) << "climbs where it is";
	// The altitude is checked two cycles after the state is entered, once the climb setpoint has
	// been updated.
	cycles(2);
	EXPECT_NEAR(last_triplet().current.alt, kHomeAlt + 30.f, 0.01f) << "to the return altitude";

	fly(100.f, 0.f, 30.f);
	ASSERT_TRUE(until_state(RTLState::MOVE_TO_LOITER));
	current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_POSITION);
	EXPECT_NEAR(offset_of(current.lat, current.lon).norm(), 0.f, 0.1f);
	EXPECT_NEAR(current.alt, kHomeAlt + 30.f, 0.01f);

	// Reaching home at the return altitude is enough to land: with RTL_LAND_DELAY at 0 a
	// multicopter has no need to go down to the loiter altitude first.
	fly(0.f, 0.f, 30.f);
	ASSERT_TRUE(until_state(RTLState::LAND));
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LAND);
	EXPECT_TRUE(has_text("RTL: land at destination\t"));
	EXPECT_TRUE(rtl().isLanding());

	// Created just before touchdown, so it holds only what is published from here on.
	vyr_test::TopicRecorder<mode_completed_s> completed{ORB_ID(mode_completed)};
	set_landed(true);
	ASSERT_TRUE(until_state(RTLState::IDLE));
	// One more cycle after IDLE, so that a completion published twice would be counted.
	cycles(1);
	const std::vector<mode_completed_s> records = completed.take();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].nav_state, vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
}

// fly() is not called, so the vehicle is still on the ground when the return starts. The recorder
// is created before arming because the completion comes within the first cycles.
TEST_F(RtlTest, ALandedVehicleCompletesTheReturnAtOnce)
{
	vyr_test::TopicRecorder<mode_completed_s> completed{ORB_ID(mode_completed)};
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	cycles(3);
	EXPECT_EQ(direct().getRTLState(), RTLState::IDLE);
	const std::vector<mode_completed_s> records = completed.take();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].nav_state, vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_IDLE);
}

TEST_F(RtlTest, ANegativeLandDelayLoitersForeverAndTheEstimateStopsThere)
{
	set({{"RTL_LAND_DELAY", -1.f}});
	fly(100.f, 0.f, 30.f);
	cycles(41);

	// From 100 m at the return altitude: 20 s to home, 20 m down to the loiter altitude at
	// 1.5 m/s; the 10 m to the ground are never flown.
	rtl_time_estimate_s estimate = direct().calc_rtl_time_estimate();
	EXPECT_TRUE(estimate.valid);
	EXPECT_NEAR(estimate.time_estimate, 20.f + 20.f / 1.5f, 0.1f);

	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	// The vehicle is already at the 30 m return height, so there is no climb to wait for.
	ASSERT_TRUE(until_state(RTLState::MOVE_TO_LOITER));
	fly(0.f, 0.f, 30.f);
	ASSERT_TRUE(until_state(RTLState::LOITER_DOWN));
	EXPECT_NEAR(last_triplet().current.loiter_radius, 80.f, 1e-3f) << "no approach radius: RTL_LOITER_RAD";
	cycles(2); // over the loiter point the setpoint goes down to the loiter altitude
	EXPECT_NEAR(last_triplet().current.alt, kHomeAlt + 10.f, 0.01f);
	fly(0.f, 0.f, 10.f);
	ASSERT_TRUE(until_state(RTLState::LOITER_HOLD));
	EXPECT_TRUE(has_text("RTL: completed, loitering\t"));

	// A long run in the same state shows that the hold does not time out into a landing when the
	// delay is negative.
	cycles(200);
	EXPECT_EQ(direct().getRTLState(), RTLState::LOITER_HOLD);
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
	EXPECT_FALSE(has_text("RTL: land at destination\t"));
}

// Walks through the whole fixed-wing sequence: climb, fly to the loiter, spiral down, hold, fly to
// the landing point, transition, and land in hover. Each fly() fulfils the condition that ends the
// current state, so the order of the steps matters.
TEST_F(RtlTest, AFixedWingVtolLoitersDownTransitionsAndLandsInHover)
{
	_status.is_vtol = true;
	_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	fly(500.f, 0.f, 20.f);
	cycles(41);
	// The result is dropped on purpose: it takes away commands sent so far, so the loop below
	// looks at those of the return.
	commands();
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	ASSERT_TRUE(until_state(RTLState::CLIMBING));
	EXPECT_NEAR(direct()._rtl_alt, kHomeAlt + 30.f, 0.01f) << "no cone for a fixed wing";
	cycles(2);
	fly(500.f, 0.f, 30.f);
	ASSERT_TRUE(until_state(RTLState::MOVE_TO_LOITER));
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);

	// 60 m from home is within the 80 m loiter radius and is enough to begin the descent; the
	// vehicle need not be over home.
	fly(0.f, 60.f, 30.f); // on the loiter circle around home
	ASSERT_TRUE(until_state(RTLState::LOITER_DOWN));
	const position_setpoint_triplet_s down = last_triplet();
	// The landing is announced as the next setpoint already during the descent.
	EXPECT_TRUE(down.next.valid);
	EXPECT_EQ(down.next.type, position_setpoint_s::SETPOINT_TYPE_LAND);
	cycles(2);
	fly(0.f, 60.f, 10.f);
	ASSERT_TRUE(until_state(RTLState::LOITER_HOLD));
	// With RTL_LAND_DELAY at 0 the hold ends by itself, with no further movement of the vehicle.
	ASSERT_TRUE(until_state(RTLState::MOVE_TO_LAND));
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_POSITION);

	fly(0.f, 0.f, 10.f);
	ASSERT_TRUE(until_state(RTLState::TRANSITION_TO_MC));
	bool transition = false;

	for (const vehicle_command_s &c : commands()) {
		// A param1 of 3 asks for the multicopter state, 4 for the fixed-wing state.
		transition |= c.command == vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION && c.param1 == 3.f;
	}

	EXPECT_TRUE(transition);
	// Sending the command does not end the state; the return waits for the vehicle type to change,
	// which the test does by hand below.
	cycles(5);
	EXPECT_EQ(direct().getRTLState(), RTLState::TRANSITION_TO_MC) << "until it hovers";

	_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	publish_status();
	ASSERT_TRUE(until_state(RTLState::MOVE_TO_LAND_HOVER));
	ASSERT_TRUE(until_state(RTLState::LAND));
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LAND);
}

TEST_F(RtlTest, TheDestinationAndApproachAreSanitisedAndFixedWhileActive)
{
	// About 111 m north of home and 5 m above it, so a value taken from the destination cannot be
	// mistaken for one taken from home.
	const PositionYawSetpoint somewhere{kHomeLat + 0.001, kHomeLon, kHomeAlt + 5.f, 0.f};

	struct Case {
		const char *name;
		loiter_point_s loiter;
		float radius;
		float height;
	};

	// Latitude and longitude are doubles, and the cast avoids a narrowing conversion in the braced
	// lists.
	const double nan = static_cast<double>(NAN);
	const Case cases[] = {
		{"zero radius", {kHomeLat, kHomeLon, kHomeAlt + 20.f, 0.f}, 80.f, kHomeAlt + 20.f},
		{"no radius, no height", {kHomeLat, kHomeLon, NAN, NAN}, 80.f, kHomeAlt + 15.f},
		{"its own radius", {kHomeLat, kHomeLon, kHomeAlt + 20.f, 25.f}, 25.f, kHomeAlt + 20.f},
		{"no position: the destination's", {nan, nan, NAN, NAN}, 80.f, kHomeAlt + 15.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A missing or zero radius becomes RTL_LOITER_RAD (80 m). A missing height becomes the
		// destination altitude plus RTL_DESCEND_ALT: 5 m + 10 m = 15 m above home.
		direct().setRtlPosition(somewhere, c.loiter);
		EXPECT_FLOAT_EQ(direct().getLandApproach().loiter_radius_m, c.radius);
		EXPECT_FLOAT_EQ(direct().getLandApproach().height_m, c.height);
	}

	// This looks at the last case, whose loiter point had no position.
	EXPECT_DOUBLE_EQ(direct().getLandApproach().lat, somewhere.lat);

	// No destination: home.
	direct().setRtlPosition(PositionYawSetpoint{nan, nan, NAN, NAN}, loiter_point_s{nan, nan, NAN, NAN});
	EXPECT_DOUBLE_EQ(direct().getDestination().lat, kHomeLat);
	EXPECT_FLOAT_EQ(direct().getDestination().alt, kHomeAlt);

	fly(100.f, 0.f, 30.f);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	ASSERT_TRUE(until_state(RTLState::MOVE_TO_LOITER));
	// The same call changed the destination above; the only difference now is that the return is
	// active.
	direct().setRtlPosition(somewhere, loiter_point_s{nan, nan, NAN, NAN});
	EXPECT_DOUBLE_EQ(direct().getDestination().lat, kHomeLat) << "ignored while returning";
}

/* A mission whose landing sequence starts at item 2 (DO_LAND_START) and lands 300 m north. */
std::vector<mission_item_s> landing_mission()
{
	// Item 2 is a command without a position, so the first place flown to in the landing sequence
	// is item 3.
	return {position_item(NAV_CMD_WAYPOINT, 100.f, 0.f, 20.f), position_item(NAV_CMD_WAYPOINT, 200.f, 0.f, 20.f),
		command_item(NAV_CMD_DO_LAND_START), position_item(NAV_CMD_WAYPOINT, 300.f, 0.f, 20.f),
		position_item(NAV_CMD_LAND, 300.f, 10.f, 0.f)};
}

TEST_F(RtlTest, AReturnToTheMissionLandingClimbsOnlyWhenBelowTheReturnAltitude)
{
	struct Case {
		const char *name;
		float height;
		bool climb;
	};

	const Case cases[] = {
		{"above: straight to the landing", 40.f, false},
		{"below: climbs first", 10.f, true},
	};

	set({{"RTL_TYPE", 1}});
	// The numbers after the items are the mission id, the current item, the start of the landing
	// sequence and the landing item.
	_mission_record = store_mission(landing_mission(), 1, 0, 2, 4);
	ASSERT_TRUE(wait_mission_checked(1));

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The return of the previous case has to end first, so that the strategy is chosen again
		// for the new height.
		disarm();
		fly(250.f, 0.f, c.height);
		cycles(41);
		ASSERT_EQ(rtl().getRtlType(), RTL::RtlType::RTL_DIRECT_MISSION_LAND);
		// Drops earlier messages; otherwise the climb text of one case could answer for another.
		drain();

		arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
		cycles(4);
		const position_setpoint_s current = last_triplet().current;
		EXPECT_EQ(has_text("RTL Mission land: climb to 518 m\t"), c.climb);

		if (c.climb) {
			// While climbing, the setpoint stays at the vehicle's own position, 250 m north, and
			// only the altitude changes.
			EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 250.f, 0.1f);
			EXPECT_NEAR(current.alt, kHomeAlt + 30.f, 0.01f);

		} else {
			EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 300.f, 0.1f) << "the first landing item";
			EXPECT_NEAR(current.alt, kHomeAlt + 20.f, 0.01f);
		}
	}
}

TEST_F(RtlTest, TheMissionLandingReturnEstimatesItsLegsAndThePublishedEstimateNeedsAPosition)
{
	set({{"RTL_TYPE", 1}});
	_mission_record = store_mission(landing_mission(), 1, 0, 2, 4);
	ASSERT_TRUE(wait_mission_checked(1));
	// 40 m is above the return altitude, so no climb is added to the estimate.
	fly(250.f, 0.f, 40.f);
	cycles(41);
	ASSERT_EQ(rtl().getRtlType(), RTL::RtlType::RTL_DIRECT_MISSION_LAND);
	ASSERT_NE(rtl().getRtlMissionType(), nullptr);

	// 50 m to item 3 while sinking 20 m (13.3 s at 1.5 m/s), then 10 m to the landing while
	// sinking the last 20 m: each leg takes its longer part.
	const rtl_time_estimate_s estimate = rtl().getRtlMissionType()->calc_rtl_time_estimate();
	EXPECT_TRUE(estimate.valid);
	// At 5 m/s the legs of 50 m and 10 m take 10 s and 2 s across, less than the 13.3 s each needs
	// to sink 20 m, so the sum is 26.7 s.
	EXPECT_NEAR(estimate.time_estimate, 2.f * 20.f / 1.5f, 0.1f);

	vEDO::Subscription published{ORB_ID(rtl_time_estimate)};
	rtl_time_estimate_s record{};
	cycles(41);
	ASSERT_TRUE(published.update(&record));
	EXPECT_TRUE(record.valid);
	EXPECT_NEAR(record.time_estimate, estimate.time_estimate, 0.1f);

	// A position more than 10 s old gives no estimate.
	for (int i = 0; i < 230; i++) {
		// 230 steps of 50 ms make 11.5 s. The clock and the navigator are driven directly and no
		// new position is set, so the last one grows older than 10 s.
		vyr_test_clock_advance(50000);
		_navigator->cycle();
	}

	cycles(41);
	ASSERT_TRUE(published.update(&record));
	EXPECT_FALSE(record.valid);
}

TEST_F(RtlTest, AHoveringVtolReturningAlongTheMissionTransitionsFirst)
{
	set({{"RTL_TYPE", 1}});
	_mission_record = store_mission(landing_mission(), 1, 0, 2, 4);
	ASSERT_TRUE(wait_mission_checked(1));
	_status.is_vtol = true;
	fly(250.f, 0.f, 40.f);
	cycles(41);
	commands();

	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	cycles(4);
	bool to_fixed_wing = false;

	for (const vehicle_command_s &c : commands()) {
		// The landing sequence is flown as a fixed wing, so the command must ask for that state
		// (4).
		to_fixed_wing |= c.command == vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION && c.param1 == 4.f;
	}

	EXPECT_TRUE(to_fixed_wing);
}

/* Eight waypoints 20 m apart going north (items 0 to 7); with a landing after them when asked. */
std::vector<mission_item_s> survey_mission(bool with_landing)
{
	std::vector<mission_item_s> items;

	for (int i = 0; i < 8; i++) {
		// Item i lies 20 * (i + 1) m north: item 0 at 20 m, item 4 at 100 m, item 7 at 160 m.
		items.push_back(position_item(NAV_CMD_WAYPOINT, 20.f * static_cast<float>(i + 1), 0.f, 20.f));
	}

	if (with_landing) {
		// These become items 8 and 9, the indices handed to store_mission() as landing start and
		// landing.
		items.push_back(command_item(NAV_CMD_DO_LAND_START));
		items.push_back(position_item(NAV_CMD_LAND, 200.f, 0.f, 0.f));
	}

	return items;
}

TEST_F(RtlTest, AFastReturnContinuesTheMissionWhereItWasLeftOrFromTheClosestItem)
{
	set({{"RTL_TYPE", 2}});
	_mission_record = store_mission(survey_mission(true), 1, 7, 8, 9);
	ASSERT_TRUE(wait_mission_checked(1));
	cycles(41); // the return mode has chosen its strategy for the checked mission

	// Item 6, at 140 m, is the closest here while item 7 is the current one. Going to 160 m
	// therefore proves that the return continues the mission and does not search for the closest
	// item.
	fly(140.f, 5.f, 20.f);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION);
	cycles(3);
	ASSERT_EQ(_navigator->get_mission().getMission().current_seq, 7);

	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	cycles(4);
	ASSERT_EQ(rtl().getRtlType(), RTL::RtlType::RTL_MISSION_FAST);
	position_setpoint_s current = last_triplet().current;
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 160.f, 0.1f) << "item 7";

	// From loiter, the closest item (item 4, 100 m north) is where it goes on.
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	// Loitering in between breaks the link to the mission, so the closest item counts even though
	// the mission was left at item 7.
	fly(101.f, 3.f, 20.f);
	cycles(3);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	cycles(4);
	current = last_triplet().current;
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 100.f, 0.1f);
}

TEST_F(RtlTest, AReverseReturnWalksBackAndLandsAtHomeWithPrecisionLanding)
{
	set({{"RTL_TYPE", 2}, {"RTL_PLD_MD", 1}});
	_mission_record = store_mission(survey_mission(false), 1, 7);
	ASSERT_TRUE(wait_mission_checked(1));

	// The current item is 7, at 160 m; the way back begins with the item before it, not with the
	// current one.
	fly(150.f, 0.f, 20.f);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION);
	cycles(3);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	cycles(4);
	ASSERT_EQ(rtl().getRtlType(), RTL::RtlType::RTL_MISSION_FAST_REVERSE);

	// Item 6 first, then back to item 1.
	for (int item = 6; item >= 1; item--) {
		SCOPED_TRACE(item);
		const float north = 20.f * static_cast<float>(item + 1);
		const position_setpoint_s current = last_triplet().current;
		ASSERT_NEAR(offset_of(current.lat, current.lon)(0), north, 0.1f);
		EXPECT_FALSE(rtl().isLanding());
		// Standing on the item completes it, and two cycles bring up the setpoint of the one
		// before.
		fly(north, 0.f, 20.f);
		cycles(2);
	}

	// The first item (at its own altitude) is where the landing starts; then over home, then down.
	EXPECT_TRUE(rtl().isLanding());
	position_setpoint_s current = last_triplet().current;
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 20.f, 0.1f);
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_POSITION);
	fly(20.f, 0.f, 20.f);
	cycles(2);
	current = last_triplet().current;
	EXPECT_NEAR(offset_of(current.lat, current.lon).norm(), 0.f, 0.1f) << "over home at the current altitude";
	EXPECT_NEAR(current.alt, kHomeAlt + 20.f, 0.01f);

	// The capture must run before the vehicle reaches home, because the precision landing prints
	// its message in the cycles right after.
	vyr_test::StdoutCapture out;
	fly(0.f, 0.f, 20.f);
	cycles(3);
	EXPECT_NE(out.text().find("Precland: switching to fallback"), std::string::npos)
			<< "opportunistic precision landing without a target";
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LAND);
	EXPECT_TRUE(_navigator->get_precland().is_activated());
}

TEST_F(RtlTest, TheTypeFourReturnTakesTheShorterWayAlongTheMission)
{
	// Landing sequence from item 10: from item 3 backwards is shorter, from item 8 forwards.
	std::vector<mission_item_s> items;

	for (int i = 0; i < 10; i++) {
		// Ten waypoints 20 m apart, items 0 to 9, so the landing sequence takes items 10 and 11.
		items.push_back(position_item(NAV_CMD_WAYPOINT, 20.f * static_cast<float>(i + 1), 0.f, 20.f));
	}

	items.push_back(command_item(NAV_CMD_DO_LAND_START));
	items.push_back(position_item(NAV_CMD_LAND, 220.f, 0.f, 0.f));
	set({{"RTL_TYPE", 4}});

	struct Case {
		int32_t current;
		RTL::RtlType type;
	};

	// Item 3 is 3 items from the first and 7 from the landing sequence; item 8 is 8 from the first
	// and 2 from the landing sequence.
	const Case cases[] = {{3, RTL::RtlType::RTL_MISSION_FAST_REVERSE}, {8, RTL::RtlType::RTL_MISSION_FAST}};
	uint32_t id = 1;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.current);
		_mission_record = store_mission(items, id, c.current, 10, 11);
		// The same id is stored and waited for, then raised, so the next case cannot pass on this
		// mission's check.
		ASSERT_TRUE(wait_mission_checked(id++));
		cycles(41);
		EXPECT_EQ(rtl().getRtlType(), c.type);
		EXPECT_EQ(rtl().getRtlStatus().rtl_type, static_cast<uint8_t>(c.type));
	}
}

} // namespace
