// What the streams send: records published on the bus, messages read at the other end of a
// link's port (mavlink_streams_test_fixture.h).
#include "mavlink_streams_test_fixture.h"
#include <lib/mode_util/vyr_custom_mode.h>

#include <lib/conversion/rotation.h>
#include <matrix/math.hpp>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/actuator_outputs.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/cpuload.h>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/health_report.h>
#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/register_ext_component_reply.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_status.h>

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace
{

using namespace streams_test;
using vs = vehicle_status_s;

// The expected words show the layout: the main mode sits in bits 16 to 23, the sub mode in bits 24
// to 31, and the low 16 bits stay zero. AUTO_RTL as 0x05040000 is main mode 4 with sub mode 5,
// while ALTCTL as 0x00020000 is main mode 2 without a sub mode. DESCEND and AUTO_LAND share
// 0x06040000, so a word cannot always be turned back into one navigation state.
TEST(CustomMode, NavigationStatesMapToMainAndSubModes)
{
	// A zero word stands for a number that is no known state. No state listed here maps to zero,
	// so the two cannot be confused.
	const struct {
		uint8_t nav_state;
		uint32_t word;
	} cases[] = {
		{vs::NAVIGATION_STATE_MANUAL, 0x00010000}, {vs::NAVIGATION_STATE_ALTCTL, 0x00020000},
		{vs::NAVIGATION_STATE_POSCTL, 0x00030000}, {vs::NAVIGATION_STATE_AUTO_MISSION, 0x04040000},
		{vs::NAVIGATION_STATE_AUTO_LOITER, 0x03040000}, {vs::NAVIGATION_STATE_AUTO_RTL, 0x05040000},
		{vs::NAVIGATION_STATE_POSITION_SLOW, 0x02030000}, {vs::NAVIGATION_STATE_ALTITUDE_CRUISE, 0x000B0000},
		{vs::NAVIGATION_STATE_ACRO, 0x00050000}, {vs::NAVIGATION_STATE_DESCEND, 0x06040000},
		{vs::NAVIGATION_STATE_TERMINATION, 0x000A0000}, {vs::NAVIGATION_STATE_OFFBOARD, 0x00060000},
		{vs::NAVIGATION_STATE_STAB, 0x00070000}, {vs::NAVIGATION_STATE_AUTO_TAKEOFF, 0x02040000},
		{vs::NAVIGATION_STATE_AUTO_LAND, 0x06040000}, {vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET, 0x08040000},
		{vs::NAVIGATION_STATE_AUTO_PRECLAND, 0x09040000}, {vs::NAVIGATION_STATE_ORBIT, 0x01030000},
		{vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF, 0x0A040000}, {vs::NAVIGATION_STATE_EXTERNAL1, 0x0B040000},
		{vs::NAVIGATION_STATE_EXTERNAL8, 0x12040000},
		// The free slots and what lies beyond the states.
		{7, 0}, {9, 0}, {11, 0}, {16, 0}, {31, 0}, {255, 0},
	};

	for (const auto &c : cases) {
		// The cast makes the trace print a number; a uint8_t would be streamed as a character.
		SCOPED_TRACE(static_cast<int>(c.nav_state));
		EXPECT_EQ(get_vyr_custom_mode(c.nav_state), c.word);
	}
}

// Each case publishes three records and waits for one heartbeat in which base mode, system status
// and custom mode all fit. Heartbeats built between the three publications may mix old and new
// records, and the wait passes over those that do not fit.
TEST_F(StreamsTest, HeartbeatTellsArmingFailsafeCalibrationAndTermination)
{
	// At 50 Hz a heartbeat is due about every 20 ms, so eight cases pass quickly and each stays
	// far below the three-second limit of wait_message().
	rate("HEARTBEAT", "50");
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<actuator_armed_s> armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<vehicle_control_mode_s> mode_pub{ORB_ID(vehicle_control_mode)};

	// The rows fill these members by position, and most are bools, so a swapped pair still
	// compiles. Keep the order of the members and the rows in step.
	struct Case {
		const char *name;
		uint8_t arming_state;
		bool failsafe, calibration, preflight_pass, hil;
		bool kill, lockdown, auto_enabled, manual;
		uint8_t nav_state;
		uint8_t base_mode;
		uint8_t system_status;
		uint32_t custom_mode;
	};
	// The rows also fix what wins: calibration gives status 2 although the preflight checks fail
	// in the same row, and lockdown gives 8 unless hardware-in-the-loop is on, when it gives 3.
	// The mission row adds up to 1 + 128 + 4 + 8 + 16 = 157. Neighbouring rows expect different
	// results, so a heartbeat left from the row before cannot satisfy the wait; keep that when
	// adding rows.
	const Case cases[] = {
		{"armed with failsafe", 2, true, false, true, false, false, false, false, true, 2, 1 | 128 | 64, 5, 0x00030000},
		{"armed", 2, false, false, true, false, false, false, false, false, 1, 1 | 128, 4, 0x00020000},
		{"disarmed with a kill switch", 1, false, false, true, false, true, false, false, false, 0, 1, 8, 0x00010000},
		{"lockdown in hardware-in-the-loop", 1, false, false, true, true, false, true, false, false, 0, 1 | 32, 3, 0x00010000},
		{"lockdown outside it", 1, false, false, true, false, false, true, false, false, 0, 1, 8, 0x00010000},
		{"calibrating", 1, false, true, false, false, false, false, false, false, 0, 1, 2, 0x00010000},
		{"checks failing", 1, false, false, false, false, false, false, false, false, 0, 1, 0, 0x00010000},
		{"mission", 2, false, false, true, false, false, false, true, false, 3, 1 | 128 | 4 | 8 | 16, 4, 0x04040000},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vehicle_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.arming_state = c.arming_state;
		status.failsafe = c.failsafe;
		status.calibration_enabled = c.calibration;
		status.pre_flight_checks_pass = c.preflight_pass;
		status.hil_state = c.hil ? vs::HIL_STATE_ON : 0;
		status.nav_state = c.nav_state;
		status_pub.publish(status);
		actuator_armed_s armed{};
		armed.timestamp = status.timestamp;
		// Derived from the arming state so that the two topics agree about being armed in every
		// case.
		armed.armed = c.arming_state == 2;
		armed.kill = c.kill;
		armed.lockdown = c.lockdown;
		armed_pub.publish(armed);
		vehicle_control_mode_s mode{};
		mode.timestamp = status.timestamp;
		mode.flag_control_auto_enabled = c.auto_enabled;
		mode.flag_control_manual_enabled = c.manual;
		mode_pub.publish(mode);

		mavlink_heartbeat_t hb{};
		// The three fields are compared within one message. Checking them in separate waits would
		// accept values that never went out together.
		EXPECT_TRUE(wait_message<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT, mavlink_msg_heartbeat_decode, hb,
		[&](const mavlink_heartbeat_t & h) {
			return h.base_mode == c.base_mode && h.system_status == c.system_status && h.custom_mode == c.custom_mode;
		})) << "last: base " << int(hb.base_mode) << " status " << int(hb.system_status) << " custom " << hb.custom_mode;
	}
}

TEST_F(StreamsTest, SysStatusReportsTheChosenBatteryLoadAndHealth)
{
	// Three publishers of the same topic give the stream several batteries to choose between.
	vEDO::PublicationMulti<battery_status_s> battery0{ORB_ID(battery_status)};
	vEDO::PublicationMulti<battery_status_s> battery1{ORB_ID(battery_status)};
	vEDO::PublicationMulti<battery_status_s> battery2{ORB_ID(battery_status)};
	vEDO::PublicationMulti<battery_status_s> *batteries[3] = {&battery0, &battery1, &battery2};
	vEDO::Publication<cpuload_s> cpuload_pub{ORB_ID(cpuload)};
	vEDO::Publication<health_report_s> health_pub{ORB_ID(health_report)};

	// Voltage and current depend only on the index, so they tell which battery was chosen: index 0
	// has 15 V and 2.5 A, index 2 has 17 V and 4.5 A. The arguments set only what the choice
	// depends on.
	const auto publish_batteries = [&](bool c0, float r0, bool c1, float r1, bool c2, float r2) {
		const bool connected[3] = {c0, c1, c2};
		const float remaining[3] = {r0, r1, r2};

		for (int i = 0; i < 3; i++) {
			battery_status_s b{};
			b.timestamp = hrt_absolute_time();
			b.connected = connected[i];
			b.remaining = remaining[i];
			b.voltage_v = 15.0f + i;
			b.current_a = 2.5f + i;
			batteries[i]->publish(b);
		}
	};

	// With no battery connected the message must carry the values for unknown, 65535 for the
	// voltage and -1 for current and charge, whatever charge the records hold.
	publish_batteries(false, 0.9f, false, 0.5f, false, 0.4f);
	mavlink_sys_status_t sys{};
	EXPECT_TRUE(wait_message<mavlink_sys_status_t>(MAVLINK_MSG_ID_SYS_STATUS, mavlink_msg_sys_status_decode, sys,
	[](const mavlink_sys_status_t &s) { return s.voltage_battery == 65535; }));
	EXPECT_EQ(sys.current_battery, -1);
	EXPECT_EQ(sys.battery_remaining, -1);

	// Of the connected ones the emptier; a connected one beats any that is not.
	publish_batteries(false, 0.1f, true, 0.5f, true, 0.305f);
	// 17000 mV can only come from index 2. Index 0 is emptier at 0.1 but not connected, and index
	// 1 is connected but fuller at 0.5. The current follows as 4.5 A in steps of 10 mA, which is
	// 450. A charge of 0.305 lies between 30 and 31 percent, so plain truncation would show up as
	// 30.
	EXPECT_TRUE(wait_message<mavlink_sys_status_t>(MAVLINK_MSG_ID_SYS_STATUS, mavlink_msg_sys_status_decode, sys,
	[](const mavlink_sys_status_t &s) { return s.voltage_battery == 17000; }));
	EXPECT_EQ(sys.current_battery, 450);
	EXPECT_EQ(sys.battery_remaining, 31) << "rounded up";

	health_report_s health{};
	health.timestamp = hrt_absolute_time();
	health.health_is_present_flags = 0x10000000 | 0x20000000 | 0x8;  // accel, gyro, gps
	health.health_error_flags = 0x20000000;                          // the gyro fails
	health.arming_check_warning_flags = 0x80;                        // the RC warns, not present
	health.can_arm_mode_flags = 1u << 0;                             // manual may arm
	health_pub.publish(health);
	cpuload_s load{}; // last: a message with this load was built after the health report
	load.timestamp = hrt_absolute_time();
	// The load goes out in thousandths without rounding: 0.4567 becomes 456.7 and then 456. The
	// uneven value also marks the message to wait for.
	load.load = 0.4567f;
	cpuload_pub.publish(load);
	EXPECT_TRUE(wait_message<mavlink_sys_status_t>(MAVLINK_MSG_ID_SYS_STATUS, mavlink_msg_sys_status_decode, sys,
	[](const mavlink_sys_status_t &s) { return s.load == 456; }));
	// The health report numbers its components differently from MAVLink: accel is 0x10000000 in
	// the report and has a bit of its own in the message. These masks limit the checks to the four
	// components set above and leave the other bits out.
	const uint32_t accel = MAV_SYS_STATUS_SENSOR_3D_ACCEL, gyro = MAV_SYS_STATUS_SENSOR_3D_GYRO;
	const uint32_t gps = MAV_SYS_STATUS_SENSOR_GPS, rc = MAV_SYS_STATUS_SENSOR_RC_RECEIVER;
	EXPECT_EQ(sys.onboard_control_sensors_present & (accel | gyro | gps | rc), accel | gyro | gps);
	EXPECT_EQ(sys.onboard_control_sensors_enabled & (accel | gyro | gps | rc), accel | gyro | gps | rc)
			<< "an unhealthy component counts as enabled";
	// Health leaves out the gyro because of its error and the RC receiver because of its warning,
	// although the latter is not reported as present.
	EXPECT_EQ(sys.onboard_control_sensors_health & (accel | gyro | gps | rc), accel | gps);
	EXPECT_TRUE(sys.onboard_control_sensors_health & MAV_SYS_STATUS_PREARM_CHECK) << "nav state 0 can arm";
}

// Every case publishes four records and waits for a message in which both states fit. The rows
// show that a running transition outweighs the vehicle type: the first row is still a rotary wing
// but must report state 1.
TEST_F(StreamsTest, ExtendedSysStateTellsTheVtolAndLandedState)
{
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<vehicle_land_detected_s> land_pub{ORB_ID(vehicle_land_detected)};
	vEDO::Publication<vehicle_control_mode_s> mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<position_setpoint_triplet_s> triplet_pub{ORB_ID(position_setpoint_triplet)};
	rate("EXTENDED_SYS_STATE", "50");

	struct Case {
		const char *name;
		bool transition, to_fw;
		uint8_t vehicle_type;
		bool landed, auto_enabled;
		uint8_t setpoint_type;
		uint8_t vtol_state, landed_state;
	};
	// The last two rows differ in the automatic flag alone: the same landing setpoint of type 4
	// gives landed state 4 with it and 2, in the air, without it. No row expects the same pair as
	// the row before, so an old message cannot pass for a new one.
	const Case cases[] = {
		{"transition to forward flight, landed", true, true, vs::VEHICLE_TYPE_ROTARY_WING, true, false, 0, 1, 1},
		{"transition back, in the air", true, false, vs::VEHICLE_TYPE_FIXED_WING, false, false, 0, 2, 2},
		{"hover, taking off", false, false, vs::VEHICLE_TYPE_ROTARY_WING, false, true, 3, 3, 3},
		{"forward flight, landing", false, false, vs::VEHICLE_TYPE_FIXED_WING, false, true, 4, 4, 4},
		{"a landing setpoint without an automatic mode", false, false, vs::VEHICLE_TYPE_FIXED_WING, false, false, 4, 4, 2},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const hrt_abstime now = hrt_absolute_time();
		vehicle_status_s status{};
		status.timestamp = now;
		// The vehicle is a VTOL in every row, and the current setpoint below is always valid, so
		// neither of these is what makes the rows differ.
		status.is_vtol = true;
		status.in_transition_mode = c.transition;
		status.in_transition_to_fw = c.to_fw;
		status.vehicle_type = c.vehicle_type;
		status_pub.publish(status);
		vehicle_control_mode_s mode{};
		mode.timestamp = now;
		mode.flag_control_auto_enabled = c.auto_enabled;
		mode_pub.publish(mode);
		position_setpoint_triplet_s triplet{};
		triplet.timestamp = now;
		triplet.current.valid = true;
		triplet.current.type = c.setpoint_type;
		triplet_pub.publish(triplet);
		vehicle_land_detected_s land{};
		land.timestamp = now;
		land.landed = c.landed;
		land_pub.publish(land);

		mavlink_extended_sys_state_t ext{};
		EXPECT_TRUE(wait_message<mavlink_extended_sys_state_t>(MAVLINK_MSG_ID_EXTENDED_SYS_STATE,
				mavlink_msg_extended_sys_state_decode, ext, [&](const mavlink_extended_sys_state_t & e) {
			return e.vtol_state == c.vtol_state && e.landed_state == c.landed_state;
		})) << int(ext.vtol_state) << " " << int(ext.landed_state);
	}
}

TEST_F(StreamsTest, CurrentAndAvailableModes)
{
	rate("CURRENT_MODE", "50");
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<register_ext_component_reply_s> reply_pub{ORB_ID(register_ext_component_reply)};

	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	// The active mode and the one the user intended differ on purpose, so that a mix-up of the two
	// fields in the message would be noticed.
	status.nav_state = vs::NAVIGATION_STATE_AUTO_RTL;
	status.nav_state_user_intention = vs::NAVIGATION_STATE_POSCTL;
	status.vehicle_type = vs::VEHICLE_TYPE_ROTARY_WING;
	// Bit n stands for navigation state n. Four states are valid but only three can be set: the
	// external mode is listed and cannot be selected yet, which decides its name and properties
	// further down.
	status.valid_nav_states_mask = (1u << 0) | (1u << 2) | (1u << 5) | (1u << vs::NAVIGATION_STATE_EXTERNAL1);
	status.can_set_nav_states_mask = (1u << 0) | (1u << 2) | (1u << 5);
	status_pub.publish(status);

	mavlink_current_mode_t current{};
	EXPECT_TRUE(wait_message<mavlink_current_mode_t>(MAVLINK_MSG_ID_CURRENT_MODE, mavlink_msg_current_mode_decode, current,
	[](const mavlink_current_mode_t &m) { return m.custom_mode == 0x05040000; }));
	EXPECT_EQ(current.intended_custom_mode, 0x00030000u);
	EXPECT_EQ(current.standard_mode, 5) << "safe recovery";

	// An external mode registers: the modes changed, the monitor goes out from now on.
	register_ext_component_reply_s reply{};
	reply.timestamp = hrt_absolute_time();
	reply.success = true;
	// The mode id ties the registered name to the bit for EXTERNAL1 in the masks above.
	reply.mode_id = vs::NAVIGATION_STATE_EXTERNAL1;
	strcpy(reply.name, "Survey");
	reply_pub.publish(reply);
	rate("AVAILABLE_MODES", "20");
	mavlink_available_modes_monitor_t monitor{};
	EXPECT_TRUE(wait_message<mavlink_available_modes_monitor_t>(MAVLINK_MSG_ID_AVAILABLE_MODES_MONITOR,
			mavlink_msg_available_modes_monitor_decode, monitor,
	[](const mavlink_available_modes_monitor_t &) { return true; }));
	// Kept as the reference for later: a different sequence number tells that the set of modes has
	// changed.
	const uint8_t first_seq = monitor.seq;

	// All modes on request: one message each, in navigation-state order.
	size_t from = peer->mark();
	// Built here and not through request_message() because the same command is sent again below
	// with another second parameter. Zero asks for all modes, any other value used here is the
	// index of a single mode, counted from 1.
	mavlink_command_long_t cmd{};
	cmd.command = MAV_CMD_REQUEST_MESSAGE;
	cmd.param1 = MAVLINK_MSG_ID_AVAILABLE_MODES;
	cmd.param2 = 0;
	cmd.target_system = 1;
	cmd.target_component = 1;
	ASSERT_TRUE(peer->send(frame(MAVLINK_MSG_ID_COMMAND_LONG, mavlink_msg_command_long_pack_payload, cmd)));
	// The fourth mode is the last of the replies, so once it is in the log the other three are
	// there to be collected. The comma expression decodes a message only after its id has matched.
	ASSERT_NE(peer->wait_for([](const mavlink_message_t &m) {
		mavlink_available_modes_t a;
		return m.msgid == MAVLINK_MSG_ID_AVAILABLE_MODES && (mavlink_msg_available_modes_decode(&m, &a), a.mode_index == 4);
	}, 3000), nullptr);
	std::vector<mavlink_available_modes_t> modes;

	for (const Received &r : peer->of(MAVLINK_MSG_ID_AVAILABLE_MODES, from)) {
		modes.push_back(decoded(&r, mavlink_msg_available_modes_decode));
	}

	// Fatal on a wrong size, because the checks below index four elements.
	ASSERT_EQ(modes.size(), 4u);
	// The words of navigation states 0, 2, 5 and EXTERNAL1, that is, the set bits of the valid
	// mask from the lowest up.
	const uint32_t customs[] = {0x00010000, 0x00030000, 0x05040000, 0x0B040000};

	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(modes[i].mode_index, i + 1);
		EXPECT_EQ(modes[i].number_modes, 4);
		EXPECT_EQ(modes[i].custom_mode, customs[i]);
	}

	EXPECT_STREQ(modes[0].mode_name, "Manual");
	EXPECT_EQ(modes[0].properties, MAV_MODE_PROPERTY_ADVANCED);
	EXPECT_STREQ(modes[1].mode_name, "") << "a standard mode is named by the ground station";
	EXPECT_EQ(modes[1].standard_mode, 1);
	EXPECT_EQ(modes[1].properties, 0u);
	EXPECT_STREQ(modes[3].mode_name, "(Mode not available)");
	EXPECT_EQ(modes[3].properties, MAV_MODE_PROPERTY_NOT_USER_SELECTABLE);

	// Once it can be selected it carries its registered name; the change is announced.
	status.timestamp = hrt_absolute_time();
	// Only this bit changes; the valid mask already held the mode, so its index stays 4.
	status.can_set_nav_states_mask |= 1u << vs::NAVIGATION_STATE_EXTERNAL1;
	status_pub.publish(status);
	// Tests for a different number rather than the next one, so it also holds after several
	// changes or a wrap of the counter.
	EXPECT_TRUE(wait_message<mavlink_available_modes_monitor_t>(MAVLINK_MSG_ID_AVAILABLE_MODES_MONITOR,
			mavlink_msg_available_modes_monitor_decode, monitor,
	[first_seq](const mavlink_available_modes_monitor_t &m) { return m.seq != first_seq; }));
	// A new mark keeps the four earlier replies out of the search; otherwise the first of them,
	// for Manual, would be taken as the answer.
	from = peer->mark();
	cmd.param2 = 4;
	ASSERT_TRUE(peer->send(frame(MAVLINK_MSG_ID_COMMAND_LONG, mavlink_msg_command_long_pack_payload, cmd)));
	const Received *one = peer->wait_for_id(MAVLINK_MSG_ID_AVAILABLE_MODES, 3000, &from);
	ASSERT_NE(one, nullptr);
	const mavlink_available_modes_t survey = decoded(one, mavlink_msg_available_modes_decode);
	EXPECT_STREQ(survey.mode_name, "Survey");
	EXPECT_EQ(survey.properties, 0u);
}

// The vehicle status and the body rates go out before the attitude. The messages are recognised by
// the attitude's timestamp, so the other records must already be on the bus when that attitude is
// sent, or its message could carry older rates.
TEST_F(StreamsTest, AttitudeAndQuaternionWithTheBodyRates)
{
	vEDO::Publication<vehicle_attitude_s> att_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<vehicle_angular_velocity_s> rates_pub{ORB_ID(vehicle_angular_velocity)};
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};

	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.is_vtol = true;
	status.is_vtol_tailsitter = true;
	status.vehicle_type = vs::VEHICLE_TYPE_FIXED_WING;
	status_pub.publish(status);
	vehicle_angular_velocity_s rates{};
	rates.timestamp = hrt_absolute_time();
	rates.xyz[0] = 0.01f;
	rates.xyz[1] = -0.02f;
	rates.xyz[2] = 0.03f;
	rates_pub.publish(rates);
	const matrix::Quatf q{matrix::Eulerf(0.1f, 0.2f, 0.3f)};
	vehicle_attitude_s att{};
	att.timestamp = hrt_absolute_time();

	for (int i = 0; i < 4; i++) {
		att.q[i] = q(i);
	}

	// Both waits search from this mark. The quaternion message may arrive while the first wait is
	// still looking for the Euler angles, and a search from a later position would miss it.
	const size_t start = peer->mark();
	att_pub.publish(att);

	mavlink_attitude_t a{};
	// The bus counts microseconds and the message milliseconds, cut by integer division: 1234567
	// becomes 1234.
	EXPECT_TRUE(wait_message<mavlink_attitude_t>(MAVLINK_MSG_ID_ATTITUDE, mavlink_msg_attitude_decode, a,
	[&](const mavlink_attitude_t &m) { return m.time_boot_ms == att.timestamp / 1000; }, 3000, start));
	// The angles went through a quaternion and back, so they are compared with a tolerance. The
	// rates and the quaternion are passed on unchanged and must match exactly.
	EXPECT_NEAR(a.roll, 0.1f, 1e-5f);
	EXPECT_NEAR(a.pitch, 0.2f, 1e-5f);
	EXPECT_NEAR(a.yaw, 0.3f, 1e-5f);
	EXPECT_EQ(a.pitchspeed, -0.02f);

	mavlink_attitude_quaternion_t aq{};
	EXPECT_TRUE(wait_message<mavlink_attitude_quaternion_t>(MAVLINK_MSG_ID_ATTITUDE_QUATERNION,
			mavlink_msg_attitude_quaternion_decode, aq,
	[&](const mavlink_attitude_quaternion_t &m) { return m.time_boot_ms == att.timestamp / 1000; }, 3000, start));
	EXPECT_EQ(aq.q1, q(0));
	EXPECT_EQ(aq.q4, q(3));
	EXPECT_EQ(aq.yawspeed, 0.03f);
	// A pitch of 90 degrees has only w and y parts, each about 0.7071, so elements 0 and 2 are the
	// ones worth checking.
	const matrix::Quatf offset = get_rot_quaternion(ROTATION_PITCH_90);
	EXPECT_NEAR(aq.repr_offset_q[0], offset(0), 1e-6f) << "a tailsitter in forward flight";
	EXPECT_NEAR(aq.repr_offset_q[2], offset(2), 1e-6f);
}

TEST_F(StreamsTest, OutputsOfBothGroupsAndForASimulator)
{
	rate("SERVO_OUTPUT_RAW_1", "50");
	rate("ACTUATOR_OUTPUT_STATUS", "50");
	rate("HIL_ACTUATOR_CONTROLS", "50");
	vEDO::PublicationMulti<actuator_outputs_s> group0{ORB_ID(actuator_outputs)};
	vEDO::PublicationMulti<actuator_outputs_s> group1{ORB_ID(actuator_outputs)};
	vEDO::Publication<actuator_outputs_s> sim_pub{ORB_ID(actuator_outputs_sim)};

	// Only 8 outputs are declared active but all 16 are filled. This separates the messages that
	// carry every value (servo16_raw, controls[15]) from ACTUATOR_OUTPUT_STATUS, which must leave
	// zero from index 8 on.
	actuator_outputs_s out{};
	out.noutputs = 8;

	for (int i = 0; i < 16; i++) {
		// The fraction makes truncation visible: output 1 is 1010.7 and must arrive as 1010,
		// output 15 is 1150.7 and must arrive as 1150.
		out.output[i] = 1000.7f + 10.f * i;
	}

	// All publications share the one record; the first output alone changes and serves as the tag
	// by which a message is traced to its publication.
	const auto publish = [&](vEDO::PublicationMulti<actuator_outputs_s> &pub, float base) {
		out.timestamp = hrt_absolute_time();
		out.output[0] = base;
		pub.publish(out);
	};
	// Whoever took instance 0 of the topic first, the streams read instance 0 and 1.
	const size_t start = peer->mark();
	publish(group0, 1111.f);
	publish(group1, 1222.f);
	// The expected tags follow the instance numbers actually given. If group0 holds instance 0,
	// port 0 shows 1111 and port 1 shows 1222; otherwise the two are swapped.
	const int inst0_base = group0.get_instance() == 0 ? 1111 : 1222;
	const int inst1_base = group0.get_instance() == 0 ? 1222 : 1111;

	mavlink_servo_output_raw_t raw{};
	// Port 1 is awaited first, and port 0 may well arrive meanwhile, so both waits search from the
	// same mark.
	EXPECT_TRUE(wait_message<mavlink_servo_output_raw_t>(MAVLINK_MSG_ID_SERVO_OUTPUT_RAW, mavlink_msg_servo_output_raw_decode,
	raw, [&](const mavlink_servo_output_raw_t &m) { return m.port == 1 && m.servo1_raw == inst1_base; }, 3000, start));
	EXPECT_EQ(raw.servo2_raw, 1010) << "truncated";
	EXPECT_EQ(raw.servo16_raw, 1150);
	EXPECT_TRUE(wait_message<mavlink_servo_output_raw_t>(MAVLINK_MSG_ID_SERVO_OUTPUT_RAW, mavlink_msg_servo_output_raw_decode,
	raw, [&](const mavlink_servo_output_raw_t &m) { return m.port == 0 && m.servo1_raw == inst0_base; }, 3000, start));

	mavlink_actuator_output_status_t status{};
	// Goes to whichever group holds instance 0, the one this message must show. The tag 1333 was
	// not used before, so an earlier message cannot match. No mark is needed, as nothing reads the
	// port between this publication and the wait.
	publish(group0.get_instance() == 0 ? group0 : group1, 1333.f);
	EXPECT_TRUE(wait_message<mavlink_actuator_output_status_t>(MAVLINK_MSG_ID_ACTUATOR_OUTPUT_STATUS,
			mavlink_msg_actuator_output_status_decode, status,
	[](const mavlink_actuator_output_status_t &m) { return m.actuator[0] == 1333.f; }));
	EXPECT_EQ(status.active, 8u);
	EXPECT_EQ(status.actuator[7], out.output[7]);
	EXPECT_EQ(status.actuator[8], 0.f) << "only the active outputs";

	out.timestamp = hrt_absolute_time();
	// 0.25 is exact as a float, so the comparison with == holds. The other outputs keep their
	// values and must reach the message unscaled.
	out.output[0] = 0.25f;
	sim_pub.publish(out);
	mavlink_hil_actuator_controls_t hil{};
	EXPECT_TRUE(wait_message<mavlink_hil_actuator_controls_t>(MAVLINK_MSG_ID_HIL_ACTUATOR_CONTROLS,
			mavlink_msg_hil_actuator_controls_decode, hil,
	[](const mavlink_hil_actuator_controls_t &m) { return m.controls[0] == 0.25f; }));
	EXPECT_EQ(hil.controls[15], out.output[15]);
	EXPECT_TRUE(hil.mode & MAV_MODE_FLAG_CUSTOM_MODE_ENABLED);
}

// Two estimators report different velocity ratios, 0.5 and 0.75, so the ratio in the message tells
// which one the stream follows.
TEST_F(StreamsTest, EstimatorStatusFollowsThePrimaryInstance)
{
	rate("ESTIMATOR_STATUS", "50");
	vEDO::PublicationMulti<estimator_status_s> est0{ORB_ID(estimator_status)};
	vEDO::PublicationMulti<estimator_status_s> est1{ORB_ID(estimator_status)};
	vEDO::Publication<estimator_selector_status_s> selector_pub{ORB_ID(estimator_selector_status)};
	estimator_status_s e{};
	e.timestamp = hrt_absolute_time();
	e.vel_test_ratio = 0.5f;
	est0.publish(e);
	e.vel_test_ratio = 0.75f;
	// Set after the first estimator has published, so that its record holds zeros here and these
	// values can only come from the second.
	e.solution_status_flags = 0x123;
	e.pos_horiz_accuracy = 1.5f;
	est1.publish(e);

	estimator_selector_status_s selector{};
	selector.timestamp = hrt_absolute_time();
	// The number is asked for rather than assumed to be 1, since it depends on which instance the
	// publisher was given.
	selector.primary_instance = static_cast<uint8_t>(est1.get_instance());
	selector_pub.publish(selector);
	// The switch takes effect with the next record of the new primary.
	const hrt_abstime deadline = hrt_absolute_time() + 3000000;
	mavlink_estimator_status_t msg{};
	bool seen = false;

	// Each round publishes a fresh record and waits only 200 ms for the result. A single
	// publication could come before the stream has seen the new selection, and a long wait after
	// it would then be in vain.
	while (!seen && hrt_absolute_time() < deadline) {
		e.timestamp = hrt_absolute_time();
		est1.publish(e);
		seen = wait_message<mavlink_estimator_status_t>(MAVLINK_MSG_ID_ESTIMATOR_STATUS, mavlink_msg_estimator_status_decode,
				msg, [](const mavlink_estimator_status_t &m) { return m.vel_ratio == 0.75f; }, 200);
	}

	ASSERT_TRUE(seen);
	EXPECT_EQ(msg.flags, 0x123);
	EXPECT_EQ(msg.pos_horiz_accuracy, 1.5f);
}

TEST_F(StreamsTest, LinkServiceStreams)
{
	// PING to every system with an increasing sequence.
	rate("PING", "20");
	// The first wait moves this position past the message it found, so the second finds the PING
	// after it and not the same one again.
	size_t from = peer->mark();
	const Received *p1 = peer->wait_for_id(MAVLINK_MSG_ID_PING, 3000, &from);
	const Received *p2 = peer->wait_for_id(MAVLINK_MSG_ID_PING, 3000, &from);
	ASSERT_TRUE(p1 && p2);
	const mavlink_ping_t a = decoded(p1, mavlink_msg_ping_decode);
	const mavlink_ping_t b = decoded(p2, mavlink_msg_ping_decode);
	EXPECT_EQ(b.seq, a.seq + 1);
	EXPECT_EQ(a.target_system, 0);
	EXPECT_EQ(a.target_component, 0);

	// LINK_NODE_STATUS carries this link's counters: what the peer sends shows up there.
	mavlink_heartbeat_t hb{};
	hb.type = MAV_TYPE_GCS;

	for (uint8_t seq = 0; seq < 5; seq++) {
		// The sequence numbers are 0, 2, 4, 6 and 8, so 1, 3, 5 and 7 are missing: five messages
		// received and exactly four counted as lost.
		ASSERT_TRUE(peer->send(frame(MAVLINK_MSG_ID_HEARTBEAT, mavlink_msg_heartbeat_pack_payload, hb, 255, 190,
					     static_cast<uint8_t>(seq * 2)))); // every other one lost
	}

	mavlink_link_node_status_t lns{};
	EXPECT_TRUE(wait_message<mavlink_link_node_status_t>(MAVLINK_MSG_ID_LINK_NODE_STATUS,
			mavlink_msg_link_node_status_decode, lns,
	[](const mavlink_link_node_status_t &m) { return m.messages_received >= 5; }, 5000));
	EXPECT_EQ(lns.messages_lost, 4u);
	EXPECT_GT(lns.messages_sent, 0u);

	// FLIGHT_INFORMATION: the flight id sign-extended, once a vehicle status exists.
	int32_t uuid = -5;
	ASSERT_EQ(param_set(param_find("COM_FLIGHT_UUID"), &uuid), 0);
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	// The arming time marks the message built from this status.
	status.armed_time = 1234;
	status_pub.publish(status);
	rate("FLIGHT_INFORMATION", "20");
	mavlink_flight_information_t fi{};
	EXPECT_TRUE(wait_message<mavlink_flight_information_t>(MAVLINK_MSG_ID_FLIGHT_INFORMATION,
			mavlink_msg_flight_information_decode, fi,
	[](const mavlink_flight_information_t &m) { return m.arming_time_utc == 1234; }));
	EXPECT_EQ(fi.flight_uuid, 0xFFFFFFFFFFFFFFFBull);
	// Parameters are set up once for the whole program and outlive the test, so the id is put back
	// to zero for those that follow.
	int32_t zero = 0;
	param_set(param_find("COM_FLIGHT_UUID"), &zero);
}

// No rate is requested here: the stream has to appear and vanish through the published state
// alone, at a rate of 200 Hz.
TEST_F(StreamsTest, HardwareInTheLoopSwitchesTheSimulatorStreamsOnAndOff)
{
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	const auto hil = [&](bool on) {
		vehicle_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.hil_state = on ? vs::HIL_STATE_ON : 0;
		status_pub.publish(status);
	};
	// The console appends everything to one file, so only the text added by this call is returned.
	// With the whole text, the listing from the first half would still name the stream and the
	// check for its absence could never succeed.
	const auto streams = [&] {
		const size_t from = console.text().size();
		console.run("status streams");
		return console.text().substr(from);
	};

	hil(true);
	// The link reacts in its own time, so the listing is repeated until it fits. The search text
	// includes the column spacing and two decimals, and must follow any change to the layout of
	// the listing.
	EXPECT_TRUE(vyr_test::wait_for([&] { return streams().find("HIL_ACTUATOR_CONTROLS         200.00") != std::string::npos; }))
			<< streams();
	hil(false);
	EXPECT_TRUE(vyr_test::wait_for([&] { return streams().find("HIL_ACTUATOR_CONTROLS") == std::string::npos; }))
			<< streams();
}

} // namespace
