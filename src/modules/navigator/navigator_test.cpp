/*
 * The navigator driven through its records: mode selection and the reset triplet, the
 * navigation commands, and the loiter, takeoff and land modes (also a VTOL's landing from fixed-wing
 * flight). The store runs; the vehicle is a multicopter unless a test says otherwise.
 */
#include "navigator_test_support.h"

#include <support/platform_environment.h>
#include <vyr_platform_common/events.h>

#include <vEDO/topics/mode_completed.h>
#include <vEDO/topics/position_controller_landing_status.h>
#include <vEDO/topics/transponder_report.h>
#include <vEDO/topics/vehicle_roi.h>

#include <functional>

// Feeds the navigator vehicle states, positions and commands, runs it for a number of cycles and
// checks what it puts out: setpoint triplets, acknowledgements, commands, texts and events.
// Positions are metres north, east and up from home, followed by the north and east speed;
// offset_of() turns a setpoint's latitude and longitude back into such an offset, index 0 north
// and index 1 east. arm() also sets the navigation state, and its effect shows only after
// cycles(). What was collected earlier is emptied with drain() or by reading it, so that a count
// covers just the step under test.
VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using namespace navigator_test;

namespace
{

using NavigatorTest = NavigatorFixture;

/* Braking distance of the stop-point projection at speed v with MPC_ACC_HOR 3: v^2/6 + 0.6 v. */
float stop_distance(float v)
{
	// At 5 m/s this gives 25 / 6 + 3 = 7.1667 m, at 8 m/s 64 / 6 + 4.8 = 15.467 m and at 4 m/s 16
	// / 6 + 2.4 = 5.067 m.
	return v * v / (2.f * 3.f) + 0.6f * v;
}

TEST_F(NavigatorTest, DisarmedNavigatorPublishesOneResetTripletNotOnePerCycle)
{
	store_mission({position_item(NAV_CMD_WAYPOINT, 10.f, 0.f, 10.f)});
	set_landed(false);
	set_position(0.f, 0.f, 10.f);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION);
	cycles(3);
	// The reset can only be told from the flight if a valid setpoint and a selected mode came
	// before it.
	ASSERT_TRUE(last_triplet().current.valid);
	EXPECT_EQ(_navigator->get_navigation_mode(), static_cast<NavigatorMode *>(&_navigator->get_mission()));

	disarm();
	drain();
	cycles(10);

	// drain() dropped the triplets of the flight, so the ten disarmed cycles account for
	// everything read here: one reset, and nothing in the cycles after it.
	const std::vector<position_setpoint_triplet_s> published = triplets();
	ASSERT_EQ(published.size(), 1u);
	EXPECT_FALSE(published[0].current.valid);
	EXPECT_EQ(published[0].current.type, position_setpoint_s::SETPOINT_TYPE_IDLE);
	EXPECT_FALSE(published[0].previous.valid);
	EXPECT_FALSE(published[0].next.valid);
	EXPECT_EQ(_navigator->get_navigation_mode(), nullptr);

	// A state without a mode while armed: no mode either, and again just one reset.
	arm(vehicle_status_s::NAVIGATION_STATE_POSCTL);
	cycles(5);
	EXPECT_EQ(_navigator->get_navigation_mode(), nullptr);
	// Nothing is published this time. The mode was already none while disarmed, and the reset that
	// belongs to that was read by triplets() above, so going from no mode to no mode adds none.
	EXPECT_EQ(triplets().size(), 0u);
}

TEST_F(NavigatorTest, LoiterAfterATakeoffKeepsItsLoiterCircle)
{
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF);
	cycles(1);
	set_landed(false);
	set_position(0.f, 0.f, 2.5f);
	cycles(2);
	// At 2.5 m the takeoff counts as reached, and the navigator turns its takeoff setpoint into a
	// loiter at home. The rest of the test depends on this circle being there.
	ASSERT_TRUE(_navigator->get_mission_result()->finished);
	const position_setpoint_s circle = last_triplet().current;
	ASSERT_EQ(circle.type, position_setpoint_s::SETPOINT_TYPE_LOITER);

	// The vehicle drifted 20 m east, inside the circle: loiter keeps the circle's centre
	// (a reset in between would put the hold where the vehicle is).
	set_position(0.f, 20.f, 2.5f);
	drain();
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(2);

	// Each triplet since the state change is checked, not just the last one, because a reset
	// between the two modes would show as a single invalid triplet that the next cycle replaces.
	for (const position_setpoint_triplet_s &t : triplets()) {
		EXPECT_TRUE(t.current.valid);
		EXPECT_EQ(t.current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
		EXPECT_NEAR(offset_of(t.current.lat, t.current.lon)(1), 0.f, 0.01f);
	}

	// From land to loiter the triplet starts afresh: the hold is where the vehicle is.
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LAND);
	cycles(1);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(1);
	const position_setpoint_s hold = last_triplet().current;
	EXPECT_EQ(hold.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
	EXPECT_NEAR(offset_of(hold.lat, hold.lon)(1), 20.f, 0.01f);
}

TEST_F(NavigatorTest, AMulticopterThatStopsKeepsItsHeadingWhileARepositionLeavesItFree)
{
	// The takeoff's end and a hold entered in flight: the loiter carries the heading the
	// vehicle has, so the automatic task does not turn its nose to a hold point it was blown
	// off. A reposition without a heading of its own leaves it free (the heading mode's).
	_heading = 1.2f;
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF);
	cycles(1);
	EXPECT_FALSE(isfinite(last_triplet().current.yaw)) << "the takeoff itself is free";
	set_landed(false);
	set_position(0.f, 0.f, 2.5f);
	cycles(2);
	ASSERT_TRUE(_navigator->get_mission_result()->finished);
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
	EXPECT_FLOAT_EQ(last_triplet().current.yaw, 1.2f);

	_heading = -0.4f;
	set_position(30.f, 0.f, 10.f, 5.f, 0.f);
	// One cycle of land in between makes the loiter that follows a newly entered hold. Coming
	// straight from the takeoff's loiter, it would keep the old circle, and its heading of 1.2
	// with it.
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LAND);
	cycles(1);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(1);
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
	EXPECT_FLOAT_EQ(last_triplet().current.yaw, -0.4f);

	// The fourth parameter, the heading, is NaN. The target is about 111 m north of home (0.001
	// degrees of latitude), so it is a real change of place and not a pause.
	command(vehicle_command_s::VEHICLE_CMD_DO_REPOSITION, NAN, NAN, NAN, NAN, kHomeLat + 0.001, kHomeLon, kHomeAlt + 10.f);
	cycles(1);
	EXPECT_FALSE(isfinite(last_triplet().current.yaw));
	// A good heading must not fill the open yaw of a reposition in later cycles. This is the
	// opposite of the hold below, which waits for just that.
	_heading_good = true;
	set_position(30.f, 0.f, 10.f);
	cycles(3);
	EXPECT_FALSE(isfinite(last_triplet().current.yaw)) << "the reposition's heading stays free";

	// A hold made before the heading was good for control (just after a takeoff) takes up the
	// heading once it is, and keeps it.
	_heading_good = false;
	set_position(30.f, 0.f, 10.f);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LAND);
	cycles(1);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(2);
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
	// Without a heading good for control the hold leaves its yaw NaN instead of locking on to a
	// value that may still jump.
	EXPECT_FALSE(isfinite(last_triplet().current.yaw));
	_heading = 0.7f;
	_heading_good = true;
	set_position(30.f, 0.f, 10.f);
	cycles(2);
	EXPECT_FLOAT_EQ(last_triplet().current.yaw, 0.7f);
	// The yaw is filled only while it is still open. The vehicle now points to 2.0, but the hold
	// stays at the 0.7 it took first; following the vehicle would let the hold turn with each
	// disturbance.
	_heading = 2.f;
	set_position(30.f, 0.f, 10.f);
	cycles(2);
	EXPECT_FLOAT_EQ(last_triplet().current.yaw, 0.7f) << "taken once";
}

TEST_F(NavigatorTest, AutoRtlKeepsAMissionThatIsLanding)
{
	// Waypoint, land start, approach waypoint, landing.
	store_mission({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), command_item(NAV_CMD_DO_LAND_START),
		       position_item(NAV_CMD_WAYPOINT, 20.f, 0.f, 10.f), position_item(NAV_CMD_LAND, 20.f, 0.f, 0.f)},
		      1, 3, 1, 3);
	set_landed(false);
	set_position(20.f, 0.f, 10.f);
	ASSERT_TRUE(wait_mission_checked(1));
	// The stored mission has item 3, the landing, as its current item (items count from 0, the
	// land start is item 1). The vehicle is therefore landing within a few cycles, without flying
	// the approach first.
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION);
	cycles(3);
	ASSERT_TRUE(_navigator->get_mission().isLanding());

	drain();
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	cycles(3);
	// The navigation state now asks for a return, yet the mission mode stays selected, since it is
	// already on its landing. The valid triplets checked below show that the change of state did
	// not reset the setpoints either.
	EXPECT_EQ(_navigator->get_navigation_mode(), static_cast<NavigatorMode *>(&_navigator->get_mission()));

	for (const position_setpoint_triplet_s &t : triplets()) {
		EXPECT_TRUE(t.current.valid);
	}
}

TEST_F(NavigatorTest, ReturnAndPrecisionLandingStatesSelectTheirModes)
{
	set_landed(false);
	set_position(0.f, 0.f, 10.f);

	struct Case {
		uint8_t nav_state;
		NavigatorMode *mode;
	};

	const Case cases[] = {
		{vehicle_status_s::NAVIGATION_STATE_AUTO_RTL, &_navigator->get_rtl()},
		{vehicle_status_s::NAVIGATION_STATE_AUTO_PRECLAND, &_navigator->get_precland()},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.nav_state));
		// Set back before each case, so that the Required found after the loop can only come from
		// the selection of the precision landing state itself and not from an earlier call.
		_navigator->get_precland().set_mode(PrecLandMode::Opportunistic);
		arm(c.nav_state);
		cycles(2);
		EXPECT_EQ(_navigator->get_navigation_mode(), c.mode);
		EXPECT_TRUE(last_triplet().current.valid);
		// Disarming leaves the navigator without a mode, so the next case has to select its own
		// mode from scratch.
		disarm();
		cycles(1);
	}

	EXPECT_EQ(_navigator->get_precland().get_mode(), PrecLandMode::Required) << "its own mode searches";
}

TEST_F(NavigatorTest, TrafficOnACollisionCourseAsksForTheReactionOfTheAvoidanceMode)
{
	vEDO::Publication<transponder_report_s> traffic_pub{ORB_ID(transponder_report)};
	set_landed(false);
	set_position(0.f, 0.f, 40.f);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(2);

	struct Case {
		const char *name;
		int avoid_mode;
		uint16_t flags;
		int command; // -1: none
	};

	// Keep the return case last: the check after the loop starts the return that this case asked
	// for. The flags 7 and 15 differ only in the bit of value 8, which marks the velocity as
	// given; without it no collision course can be worked out and no command follows.
	const Case cases[] = {
		{"warn only", 1, 31, -1},
		{"land", 3, 31, vehicle_command_s::VEHICLE_CMD_NAV_LAND},
		{"hold", 4, 31, vehicle_command_s::VEHICLE_CMD_NAV_LOITER_UNLIM},
		{"no velocity: not evaluated", 2, 7, -1},
		{"return", 2, 15, vehicle_command_s::VEHICLE_CMD_NAV_RETURN_TO_LAUNCH},
	};

	// Each case reports an aircraft with a new address, so the result does not depend on what the
	// navigator may remember of the aircraft before.
	uint32_t icao = 1;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_params({{"NAV_TRAFF_AVOID", static_cast<float>(c.avoid_mode)}});
		_navigator->params_update();
		// Called only to empty the queue: the commands read after the cycle then belong to this
		// case.
		commands();

		// 300 m north, at the vehicle's altitude, flying south at 10 m/s.
		transponder_report_s report{};
		// The aircraft closes 300 m at 10 m/s, so it would be at the vehicle's place in 30 s, with
		// no difference in altitude.
		report.timestamp = hrt_absolute_time();
		report.icao_address = icao++;
		add_vector_to_global_position(kHomeLat, kHomeLon, 300.f, 0.f, &report.lat, &report.lon);
		report.altitude = kHomeAlt + 40.f;
		report.heading = 3.14159265f;
		report.hor_velocity = 10.f;
		report.flags = c.flags;
		traffic_pub.publish(report);
		cycles(1);

		std::vector<uint32_t> sent;

		for (const vehicle_command_s &cmd : commands()) { sent.push_back(cmd.command); }

		// The whole list is compared, so a reaction sent twice, or a second command next to the
		// right one, fails as well as a missing one.
		EXPECT_EQ(sent, c.command < 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{static_cast<uint32_t>(c.command)});
	}

	// The return it asked for starts with the climb although the vehicle is high enough (one
	// cycle to choose the return, one to start it).
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
	cycles(2);
	EXPECT_EQ(_navigator->get_rtl().getRtlDirect().getRTLState(), RtlDirect::RTLState::CLIMBING);
}

// One command with the result expected of it. p1 to p7 are the command's seven parameters, with
// NaN for one that is not given. p5 and p6 are doubles because they carry latitude and longitude:
// near 47.5 degrees one step of a float is already about 0.4 m. check may be null; otherwise it
// runs after the acknowledgement was compared.
struct CommandCase {
	const char *name;
	bool armed;
	uint32_t command;
	float p1, p2, p3, p4;
	double p5, p6;
	float p7;
	int expected_ack; // -1: none
	std::function<void(NavigatorFixture &)> check;
};

// Opens the navigator to the check functions of CommandCase, which get a plain NavigatorFixture &
// and cast it down to this class. The cast is valid only in tests that use this class as their
// fixture, so a table with such checks cannot be moved to a NavigatorTest.
class NavigatorCommandTest : public NavigatorFixture
{
public:
	Navigator &navigator() { return *_navigator; }
};

TEST_F(NavigatorCommandTest, CommandsActAndAreAcknowledgedAsTheNavigatorsOwn)
{
	vEDO::Subscription roi_sub{ORB_ID(vehicle_roi)};
	vEDO::Subscription mission_sub{ORB_ID(mission)};

	// The cases run in this order on one navigator and what they set stays set, apart from the
	// reposition triplet. The clearing of the region of interest, for instance, has something to
	// clear because the cases before it set one.
	const CommandCase cases[] = {
		{"reposition while disarmed is ignored", false, vehicle_command_s::VEHICLE_CMD_DO_REPOSITION, -1.f, 1.f, NAN, NAN,
			kHomeLat, kHomeLon, 600.f, -1, [](NavigatorFixture & f) {
				EXPECT_FALSE(static_cast<NavigatorCommandTest &>(f).navigator().get_reposition_triplet()->current.valid);
			}
		},
		{"go-around", true, vehicle_command_s::VEHICLE_CMD_DO_GO_AROUND, NAN, NAN, NAN, NAN, NAN, NAN, NAN,
			vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED, nullptr},
		{"land start without a mission landing", true, vehicle_command_s::VEHICLE_CMD_DO_LAND_START, NAN, NAN, NAN, NAN,
			NAN, NAN, NAN, vehicle_command_ack_s::VEHICLE_CMD_RESULT_CANCELLED, nullptr},
		{"speed 0 with throttle 50 %", true, vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED, 1.f, 0.f, 50.f, NAN, NAN, NAN,
			NAN, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED, [](NavigatorFixture & f) {
				Navigator &n = static_cast<NavigatorCommandTest &>(f).navigator();
				// The two values are taken apart: 50 % becomes the fraction 0.5, while a speed of
				// 0 is not stored as a speed to fly but reads back as -1.
				EXPECT_FLOAT_EQ(n.get_cruising_throttle(), 0.5f);
				EXPECT_FLOAT_EQ(n.get_cruising_speed(), -1.f);
			}
		},
		{"speed 8 m/s", true, vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED, 1.f, 8.f, NAN, NAN, NAN, NAN, NAN,
			vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED, [](NavigatorFixture & f) {
				EXPECT_FLOAT_EQ(static_cast<NavigatorCommandTest &>(f).navigator().get_cruising_speed(), 8.f);
			}
		},
		{"region of interest at a location", true, vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_LOCATION, NAN, NAN, NAN, NAN,
			47.5, 8.6, 520.f, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED, [](NavigatorFixture & f) {
				const vehicle_roi_s &roi = static_cast<NavigatorCommandTest &>(f).navigator().get_vroi();
				EXPECT_EQ(roi.mode, vehicle_roi_s::ROI_LOCATION);
				EXPECT_DOUBLE_EQ(roi.lat, 47.5);
				EXPECT_DOUBLE_EQ(roi.lon, 8.6);
				EXPECT_FLOAT_EQ(roi.alt, 520.f);
			}
		},
		{"region of interest offsets in degrees", true, vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_WPNEXT_OFFSET, NAN, NAN,
			NAN, NAN, 10.0, 20.0, 90.f, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED, [](NavigatorFixture & f) {
				const vehicle_roi_s &roi = static_cast<NavigatorCommandTest &>(f).navigator().get_vroi();
				EXPECT_EQ(roi.mode, vehicle_roi_s::ROI_WPNEXT);
				// The command carries degrees and the record radians: 10 degrees of pitch (p5) are
				// 0.174533, 20 of roll (p6) are 0.349066 and 90 of yaw (p7) are 1.570796.
				EXPECT_NEAR(roi.pitch_offset, 0.174533f, 1e-5f);
				EXPECT_NEAR(roi.roll_offset, 0.349066f, 1e-5f);
				EXPECT_NEAR(roi.yaw_offset, 1.570796f, 1e-5f);
			}
		},
		{"region of interest cleared", true, vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_NONE, NAN, NAN, NAN, NAN, NAN, NAN,
			NAN, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED, [](NavigatorFixture & f) {
				EXPECT_EQ(static_cast<NavigatorCommandTest &>(f).navigator().get_vroi().mode, vehicle_roi_s::ROI_NONE);
			}
		},
		{"orbit on a multicopter is not the navigator's", true, vehicle_command_s::VEHICLE_CMD_DO_ORBIT, 30.f, NAN, NAN,
			NAN, NAN, NAN, NAN, -1, [](NavigatorFixture & f) {
				// The missing acknowledgement alone would not show that the command was left
				// alone; there must be no reposition target from it either.
				EXPECT_FALSE(static_cast<NavigatorCommandTest &>(f).navigator().get_reposition_triplet()->current.valid);
			}
		},
	};

	set_landed(false);
	set_position(0.f, 0.f, 10.f);

	for (const CommandCase &c : cases) {
		SCOPED_TRACE(c.name);
		// The status is written by hand because one case needs the vehicle disarmed. Position
		// control has no navigator mode, so only the handling of the command itself can change
		// what is checked, not a running mode. The status is also published anew for each case,
		// which ends any wait for the commander that a reposition might have started.
		_status.arming_state = c.armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_DISARMED;
		_status.nav_state = vehicle_status_s::NAVIGATION_STATE_POSCTL;
		publish_status();
		cycles(2);
		drain();

		command(c.command, c.p1, c.p2, c.p3, c.p4, c.p5, c.p6, c.p7);
		cycles(1);

		const std::vector<vehicle_command_ack_s> answered = acks();

		// A negative value stands for silence: the command is not the navigator's to answer, so
		// even a denial would be wrong here.
		if (c.expected_ack < 0) {
			EXPECT_TRUE(answered.empty());

		} else {
			ASSERT_EQ(answered.size(), 1u);
			EXPECT_EQ(answered[0].command, c.command);
			EXPECT_EQ(answered[0].result, c.expected_ack);
			EXPECT_EQ(answered[0].target_system, 255);
			EXPECT_EQ(answered[0].target_component, 190);
		}

		if (c.check) {
			c.check(*this);
		}

		// The reposition triplet of one case must not leak into the next.
		*_navigator->get_reposition_triplet() = {};
	}
}

TEST_F(NavigatorTest, RepositionPausesAtTheBrakingPointOrKeepsTheLoiterForANewAltitude)
{
	set_landed(false);
	set_position(0.f, 0.f, 20.f, 5.f, 0.f);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(2);

	// Pause (everything NaN) at 5 m/s north: the braking point, computed, not the position.
	command(vehicle_command_s::VEHICLE_CMD_DO_REPOSITION);
	cycles(1);
	position_setpoint_s current = last_triplet().current;
	// Ties the helper to a number worked out by hand, so that the formula and the setpoint cannot
	// both be wrong in the same way.
	EXPECT_NEAR(stop_distance(5.f), 7.1667f, 1e-3f);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 7.1667f, 0.01f);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(1), 0.f, 0.01f);
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
	EXPECT_FLOAT_EQ(current.alt, kHomeAlt + 20.f);

	// A loiter circle of its own, then a new altitude only: same centre and shape.
	position_setpoint_s &output = _navigator->get_position_setpoint_triplet()->current;
	// Writes straight into the navigator's output, as if the loiter had been set up with this
	// shape. A radius of 55 m turning counter-clockwise can be recognised afterwards, so the
	// checks show that the shape was carried over and not filled in again.
	output.loiter_radius = 55.f;
	output.loiter_direction_counter_clockwise = true;
	const double lat = output.lat;
	const double lon = output.lon;
	// Commands that follow a reposition are held until a newer vehicle status arrives. Without
	// this one the second reposition would still be waiting when the triplet is read.
	publish_status(); // the commander's answer to the first reposition
	cycles(2);
	command(vehicle_command_s::VEHICLE_CMD_DO_REPOSITION, NAN, NAN, NAN, NAN, NAN, NAN, kHomeAlt + 40.f);
	cycles(1);
	current = last_triplet().current;
	// The centre is compared as an exact double because it must be taken over from the loiter as
	// it is. A centre computed again from the vehicle's position would differ.
	EXPECT_DOUBLE_EQ(current.lat, lat);
	EXPECT_DOUBLE_EQ(current.lon, lon);
	EXPECT_FLOAT_EQ(current.alt, kHomeAlt + 40.f);
	EXPECT_FLOAT_EQ(current.loiter_radius, 55.f);
	EXPECT_TRUE(current.loiter_direction_counter_clockwise);
}

TEST_F(NavigatorTest, RepositionOutsideTheFenceIsRefusedWithItsText)
{
	// The fence ends 100 m from home and the target lies 500 m north, so distance alone puts it
	// outside. The altitude is the one the vehicle already has.
	vyr_test::set_params({{"GF_ACTION", 2}, {"GF_MAX_HOR_DIST", 100.f}});
	_navigator->params_update();
	set_landed(false);
	set_position(0.f, 0.f, 20.f);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(2);
	drain();

	double lat = 0.0;
	double lon = 0.0;
	add_vector_to_global_position(kHomeLat, kHomeLon, 500.f, 0.f, &lat, &lon);
	command(vehicle_command_s::VEHICLE_CMD_DO_REPOSITION, -1.f, 1.f, NAN, NAN, lat, lon, kHomeAlt + 20.f);
	cycles(1);

	EXPECT_TRUE(has_text("Reposition is outside geofence\t"));
	EXPECT_TRUE(has_event(events::ID("navigator_reposition_outside_geofence")));
	EXPECT_FALSE(_navigator->get_reposition_triplet()->current.valid);
	// Besides the refusal itself, the hold must stay where it was, at home and not on the way to
	// the target.
	EXPECT_NEAR(offset_of(last_triplet().current.lat, last_triplet().current.lon)(0), 0.f, 0.5f);
}

// A position that is no place on the earth: the commander denies the command and tells why; the
// navigator takes nothing of it (no triplet, no wait for the commander), and answers the region of
// interest, which is its own, itself.
TEST_F(NavigatorTest, PositionsThatAreNoPlaceOnTheEarthAreNotTaken)
{
	set_landed(false);
	set_position(0.f, 0.f, 20.f);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(2);
	const position_setpoint_s before = last_triplet().current;
	drain();

	// Each row breaks a coordinate or the altitude, and the altitude change carries its altitude
	// in the first parameter. NaN alone is not an error in a reposition, where it means that the
	// value is not given; the rows with NaN fail on their other value.
	const struct {
		const char *name;
		uint32_t command;
		float p1;
		double p5, p6;
		float p7;
	} ignored[] = {
		{"reposition to latitude 91", vehicle_command_s::VEHICLE_CMD_DO_REPOSITION, -1.f, 91.0, 200.0, NAN},
		{"reposition to an infinite longitude", vehicle_command_s::VEHICLE_CMD_DO_REPOSITION, -1.f, kHomeLat, INFINITY, NAN},
		{"reposition 20001 m up", vehicle_command_s::VEHICLE_CMD_DO_REPOSITION, -1.f, NAN, NAN, 20001.f},
		{"takeoff to 1e9 m", vehicle_command_s::VEHICLE_CMD_NAV_TAKEOFF, NAN, NAN, NAN, 1e9f},
		{"takeoff at longitude -181", vehicle_command_s::VEHICLE_CMD_NAV_TAKEOFF, NAN, kHomeLat, -181.0, NAN},
		{"altitude change to 1e9 m", vehicle_command_s::VEHICLE_CMD_DO_CHANGE_ALTITUDE, 1e9f, NAN, NAN, NAN},
	};

	for (const auto &c : ignored) {
		SCOPED_TRACE(c.name);
		command(c.command, c.p1, 1.f, NAN, NAN, c.p5, c.p6, c.p7);
		// Taken at once, not after the commander's next status: none was waited for.
		command(vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED, 1.f, 4.f);
		cycles(1);
		// The number tells three outcomes apart: with 2 the bad command was answered too, with 0
		// it started a wait for the commander that also held up the speed change, and 1 means it
		// was passed over without a trace.
		EXPECT_EQ(ack_count(), 1u) << "only the speed change answered";
		EXPECT_FALSE(_navigator->get_reposition_triplet()->current.valid);
		EXPECT_FALSE(_navigator->get_takeoff_triplet()->current.valid);
		const position_setpoint_s now = last_triplet().current;
		EXPECT_DOUBLE_EQ(now.lat, before.lat);
		EXPECT_DOUBLE_EQ(now.lon, before.lon);
		EXPECT_FLOAT_EQ(now.alt, before.alt);
	}

	// A region of interest needs a whole place; the one set before stays.
	command(vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_LOCATION, NAN, NAN, NAN, NAN, kHomeLat, kHomeLon, kHomeAlt);
	cycles(1);
	// Reading the acknowledgements also empties them, so each refusal below can expect exactly
	// one.
	ASSERT_EQ(acks().size(), 1u);
	const struct {
		const char *name;
		double lat, lon;
		float alt;
		const char *text;
	} refused[] = {
		{"at latitude 91", 91.0, kHomeLon, kHomeAlt, "ROI denied: invalid latitude\t"},
		{"at longitude NaN", kHomeLat, NAN, kHomeAlt, "ROI denied: invalid longitude\t"},
		{"at no altitude", kHomeLat, kHomeLon, NAN, "ROI denied: invalid altitude\t"},
	};

	for (const auto &c : refused) {
		SCOPED_TRACE(c.name);
		command(vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_LOCATION, NAN, NAN, NAN, NAN, c.lat, c.lon, c.alt);
		cycles(1);
		const std::vector<vehicle_command_ack_s> answered = acks();
		ASSERT_EQ(answered.size(), 1u);
		EXPECT_EQ(answered[0].result, vehicle_command_ack_s::VEHICLE_CMD_RESULT_DENIED);
		EXPECT_TRUE(has_text(c.text));
		EXPECT_TRUE(has_event(events::ID("navigator_roi_position_invalid")));
		// The region at home set before the loop must survive each refusal. The bad latitude of 91
		// in particular must not have been written before the check failed.
		EXPECT_EQ(_navigator->get_vroi().mode, vehicle_roi_s::ROI_LOCATION);
		EXPECT_DOUBLE_EQ(_navigator->get_vroi().lat, kHomeLat);
	}

	// A mode that is no byte is none (its conversion would be undefined).
	command(vehicle_command_s::VEHICLE_CMD_DO_SET_ROI, NAN);
	cycles(1);
	EXPECT_EQ(acks().size(), 1u);
	// The region at home was still set until here, so ROI_NONE shows that the NaN mode was taken
	// as a request to clear it.
	EXPECT_EQ(_navigator->get_vroi().mode, vehicle_roi_s::ROI_NONE);
}

TEST_F(NavigatorTest, AtMostEightCommandsACycleAndNoneAfterARepositionUntilANewerStatus)
{
	// A mission landing, so that the land start command queues a mission start of its own.
	store_mission({position_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 10.f), command_item(NAV_CMD_DO_LAND_START),
		       position_item(NAV_CMD_WAYPOINT, 20.f, 0.f, 10.f), position_item(NAV_CMD_LAND, 20.f, 0.f, 0.f)},
		      1, 0, 1, 3);
	set_landed(false);
	set_position(0.f, 0.f, 10.f);
	ASSERT_TRUE(wait_mission_checked(1));
	ASSERT_TRUE(_navigator->get_mission_result()->valid);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
	cycles(2);
	drain();

	// This command and the seven speed changes make eight, the most one cycle takes. While it is
	// handled, the navigator sends itself a mission start, which queues up behind them as the
	// ninth.
	command(vehicle_command_s::VEHICLE_CMD_DO_LAND_START);

	for (int i = 0; i < 7; i++) {
		command(vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED, 1.f, 3.f + i);
	}

	vEDO::Subscription mission_sub{ORB_ID(mission)};
	cycles(1);
	EXPECT_EQ(ack_count(), 8u);
	// All eight are answered, but the mission has not moved yet: its current item changes only
	// when the ninth command is taken.
	EXPECT_EQ(_navigator->get_mission().getMission().current_seq, 0);

	// The ninth, the navigator's own mission start at the land start, in the next cycle.
	cycles(1);
	EXPECT_EQ(_navigator->get_mission().getMission().current_seq, 1);
	// The navigator's own command is carried out without an acknowledgement.
	EXPECT_EQ(ack_count(), 0u);

	// After a reposition the commands wait for the commander's next vehicle_status.
	command(vehicle_command_s::VEHICLE_CMD_DO_REPOSITION);
	command(vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED, 1.f, 9.f);
	// The wait ends with a newer status and not after some number of cycles, so three cycles
	// without one leave the speed change unanswered. The reposition itself gets no answer from the
	// navigator.
	cycles(3);
	EXPECT_EQ(ack_count(), 0u);
	publish_status();
	cycles(2);
	EXPECT_EQ(ack_count(), 1u);
	EXPECT_FLOAT_EQ(_navigator->get_cruising_speed(), 9.f);
}

TEST_F(NavigatorTest, TakeoffUsesTheDefaultAltitudeAndIsReachedWithinHalfALowTakeoffHeight)
{
	vyr_test::set_params({{"MIS_TAKEOFF_ALT", 0.5f}});
	_navigator->params_update();
	vEDO::Subscription completed_sub{ORB_ID(mode_completed)};
	// No takeoff command comes before this, so there is no altitude to go to and the parameter's
	// 0.5 m above home is used, which the text and the event report.
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF);
	cycles(1);

	EXPECT_TRUE(has_text("Using default takeoff altitude: 0.5 m\t"));
	EXPECT_TRUE(has_event(events::ID("navigator_takeoff_default_alt")));
	position_setpoint_s current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_TAKEOFF);
	EXPECT_FLOAT_EQ(current.alt, kHomeAlt + 0.5f);

	// NAV_MC_ALT_RAD 0.8 would accept the ground: half the takeoff height (0.25 m) applies.
	set_landed(false);
	// At 0.2 m the vehicle is 0.3 m short of the 0.5 m target, more than the 0.25 m allowed. At
	// 0.3 m it is 0.2 m short, which is close enough to finish.
	set_position(0.f, 0.f, 0.2f);
	cycles(2);
	EXPECT_FALSE(_navigator->get_mission_result()->finished);
	set_position(0.f, 0.f, 0.3f);
	cycles(2);
	EXPECT_TRUE(_navigator->get_mission_result()->finished);
	mode_completed_s completed{};
	ASSERT_TRUE(completed_sub.update(&completed));
	// The completion names the state it belongs to, and the setpoint turns into a loiter so that
	// the vehicle has something to hold.
	EXPECT_EQ(completed.nav_state, vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF);
	EXPECT_EQ(completed.result, mode_completed_s::RESULT_SUCCESS);
	EXPECT_EQ(last_triplet().current.type, position_setpoint_s::SETPOINT_TYPE_LOITER);
}

TEST_F(NavigatorTest, TakeoffBelowTheVehicleDoesNotDescend)
{
	set_landed(false);
	set_position(0.f, 0.f, 30.f);
	// The command goes first and gets a cycle of its own: it only stores the target, 20 m below
	// the vehicle, which the takeoff mode picks up when it is activated.
	command(vehicle_command_s::VEHICLE_CMD_NAV_TAKEOFF, NAN, NAN, NAN, NAN, NAN, NAN, kHomeAlt + 10.f);
	cycles(1);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF);
	cycles(1);

	EXPECT_TRUE(has_text("Already higher than takeoff altitude\t"));
	EXPECT_TRUE(has_event(events::ID("navigator_takeoff_already_higher")));
	EXPECT_FLOAT_EQ(last_triplet().current.alt, kHomeAlt + 30.f);
	// The stored target is used up by the activation, so a later takeoff cannot start with it
	// again.
	EXPECT_FALSE(_navigator->get_takeoff_triplet()->current.valid);
}

TEST_F(NavigatorTest, LandAtTheBrakingPointAndAnAbortAsksForAHoldAboveTheVehicle)
{
	set_landed(false);
	set_position(0.f, 0.f, 20.f, 0.f, 5.f);
	arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LAND);
	cycles(1);

	position_setpoint_s current = last_triplet().current;
	EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_LAND);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(1), stop_distance(5.f), 0.01f);
	EXPECT_NEAR(offset_of(current.lat, current.lon)(0), 0.f, 0.01f);

	drain();
	vEDO::Publication<position_controller_landing_status_s> landing_pub{ORB_ID(position_controller_landing_status)};
	// Moves the clock on, so that the abort carries a later time than the start of the landing.
	vyr_test_clock_advance(10000);
	position_controller_landing_status_s abort{};
	abort.timestamp = hrt_absolute_time();
	abort.abort_status = 1;
	landing_pub.publish(abort);
	cycles(1);

	// Other commands may be sent in the same cycle, so the loop looks for the reposition only. The
	// flag makes the test fail if there was none, since the checks inside would then never run.
	bool asked = false;

	for (const vehicle_command_s &c : commands()) {
		if (c.command == vehicle_command_s::VEHICLE_CMD_DO_REPOSITION) {
			asked = true;
			EXPECT_FLOAT_EQ(c.param1, -1.f);
			EXPECT_FLOAT_EQ(c.param2, 1.f);
			EXPECT_FLOAT_EQ(c.param7, kHomeAlt + 20.f + 30.f); // MIS_LND_ABRT_ALT
		}
	}

	EXPECT_TRUE(asked);

	// Touchdown: finished and completed.
	set_landed(true);
	cycles(1);
	EXPECT_TRUE(_navigator->get_mission_result()->finished);
}


TEST_F(NavigatorTest, VtolFlyingAsAFixedWingLandsAfterTheBackTransitionAtItsBrakingPoint)
{
	_status.is_vtol = true;
	_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	set_landed(false);
	set_position(0.f, 0.f, 50.f, 15.f);

	// NAV_FORCE_VT decides whether the land mode commands the back transition itself.
	for (const int force : {0, 1}) {
		SCOPED_TRACE(force);
		vyr_test::set_params({{"NAV_FORCE_VT", force}});
		_navigator->params_update();
		// Each pass goes through loiter so that the land mode is activated anew, as the back
		// transition is commanded at activation. The commands() call then drops what loiter may
		// have sent.
		arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER);
		cycles(1);
		commands();
		arm(vehicle_status_s::NAVIGATION_STATE_AUTO_LAND);
		cycles(1);

		std::vector<float> transitions;

		for (const vehicle_command_s &c : commands()) {
			if (c.command == vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION) {
				transitions.push_back(c.param1);
			}
		}

		EXPECT_EQ(transitions, force ? std::vector<float> {3.f} : std::vector<float> {});
		// A fixed wing lands where the command found it.
		const position_setpoint_s current = last_triplet().current;
		EXPECT_EQ(current.type, position_setpoint_s::SETPOINT_TYPE_LAND);
		// At 15 m/s the braking distance would be 225 / 6 + 9 = 46.5 m, so an offset of zero shows
		// that the projection is not used for a fixed wing.
		EXPECT_NEAR(offset_of(current.lat, current.lon).norm(), 0.f, 0.01f);
	}

	// While the transition slows the vehicle, the landing point follows its braking point.
	_status.in_transition_mode = true;
	publish_status();

	for (const float north : {40.f, 60.f}) {
		// The expected points are 40 + 15.467 = 55.467 m and 60 + 5.067 = 65.067 m north. Two
		// different speeds show that the point is computed again from the present motion and not
		// kept from the first cycle of the transition.
		const float speed = north == 40.f ? 8.f : 4.f;
		set_position(north, 0.f, 50.f, speed);
		cycles(1);
		const position_setpoint_s current = last_triplet().current;
		EXPECT_NEAR(offset_of(current.lat, current.lon)(0), north + stop_distance(speed), 0.05f);
		EXPECT_NEAR(offset_of(current.lat, current.lon)(1), 0.f, 0.05f);
	}
}

} // namespace
