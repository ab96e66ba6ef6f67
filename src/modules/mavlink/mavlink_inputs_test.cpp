// Messages that a link's receiver turns into records, sent from the other end of the link's port
// as a ground station or companion computer would (real clock): sticks and RC override, offboard
// setpoints, external navigation and ranging, gimbal, tunes and status texts, traffic and Remote
// ID, peripheral status, ping and debug values.
#include "mavlink_inputs_test.h"

#include <lib/geo/MapProjection.hpp>
#include <lib/parameters/param.h>
#include <lib/tunes/tunes.h>
#include <matrix/math.hpp>
#include <support/topic_watch.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/cellular_status.h>
#include <vEDO/topics/debug_array.h>
#include <vEDO/topics/debug_key_value.h>
#include <vEDO/topics/debug_vect.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/follow_target.h>
#include <vEDO/topics/generator_status.h>
#include <vEDO/topics/gimbal_device_attitude_status.h>
#include <vEDO/topics/gimbal_device_information.h>
#include <vEDO/topics/gimbal_manager_set_attitude.h>
#include <vEDO/topics/gimbal_manager_set_manual_control.h>
#include <vEDO/topics/gps_inject_data.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/irlock_report.h>
#include <vEDO/topics/landing_target_pose.h>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/mavlink_tunnel.h>
#include <vEDO/topics/obstacle_distance.h>
#include <vEDO/topics/offboard_control_mode.h>
#include <vEDO/topics/onboard_computer_status.h>
#include <vEDO/topics/open_drone_id_operator_id.h>
#include <vEDO/topics/open_drone_id_self_id.h>
#include <vEDO/topics/open_drone_id_system.h>
#include <vEDO/topics/ping.h>
#include <vEDO/topics/radio_status.h>
#include <vEDO/topics/sensor_optical_flow.h>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/transponder_report.h>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_odometry.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/events.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>

namespace
{

using mavlink_test::InputLinkTest;
using mavlink_test::Watch;


// Tolerance for values that were scaled or rotated on the way. Fields that are only copied are
// compared exactly.
constexpr float kEps = 1e-5f;

using mavlink_test::set_param;

void publish_status(uint8_t nav_state, uint8_t vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING,
		    bool is_vtol = false)
{
	// The publication is static, so all calls share it and it outlives the single test. The last
	// status published stands until the next call, so a test that depends on the state or vehicle
	// type has to publish it before it sends the setpoint.
	static vEDO::Publication<vehicle_status_s> pub{ORB_ID(vehicle_status)};
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.nav_state = nav_state;
	status.vehicle_type = vehicle_type;
	status.is_vtol = is_vtol;
	pub.publish(status);
}

// ---- sticks and RC override ----

using InputsTest = InputLinkTest;

TEST_F(InputsTest, ManualControlBecomesTheLinksStickSource)
{
	Watch<manual_control_setpoint_s> sticks(ORB_ID(manual_control_input));
	// Sticks are thousandths, and z from 0 to 1000 is stretched to a throttle from -1 to 1: 500
	// gives 0 and 0 gives -1. A value out of range, such as y = -1001 or z = 1001, becomes 0 and
	// is not clamped to the end. Bits 0x04, 0x08 and 0x80 of the extensions switch on aux1, aux2
	// and aux6; without its bit an aux value is dropped, as 900 for aux6 in the first row.
	const struct {
		int16_t x, y, z, r;
		uint8_t extensions;
		int16_t aux1, aux2, aux6;
		float pitch, roll, yaw, throttle, a1, a2, a6;
	} cases[] = {
		// x out of range: pitch 0, the others as sent; aux1 switched on, aux2 not.
		{1200, 300, 500, -400, 0x04, 500, 700, 900, 0.f, 0.3f, -0.4f, 0.f, 0.5f, 0.f, 0.f},
		{-1000, 1000, 0, 0, 0x0C | 0x80, -1000, 250, 900, -1.f, 1.f, 0.f, -1.f, -1.f, 0.25f, 0.9f},
		{0, -1001, 1000, 1000, 0x00, 500, 500, 500, 0.f, 0.f, 1.f, 1.f, 0.f, 0.f, 0.f},
		{0, 0, 1001, 0, 0x04, 1001, 0, 0, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f},
		{0, 0, -1, 0, 0x00, 0, 0, 0, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f},
	};

	for (const auto &c : cases) {
		mavlink_manual_control_t mc{};
		mc.target = 1;
		mc.x = c.x;
		mc.y = c.y;
		mc.z = c.z;
		mc.r = c.r;
		mc.buttons = 0x8001;
		mc.enabled_extensions = c.extensions;
		mc.aux1 = c.aux1;
		mc.aux2 = c.aux2;
		mc.aux6 = c.aux6;
		mc.s = 700; // not used
		// Taken before sending, as a lower bound for the receive time checked below.
		const hrt_abstime before = hrt_absolute_time();
		send(MAVLINK_MSG_ID_MANUAL_CONTROL, mavlink_msg_manual_control_pack_payload, mc);
		manual_control_setpoint_s out{};
		ASSERT_TRUE(sticks.next(out)) << c.x;
		EXPECT_NEAR(out.pitch, c.pitch, kEps) << c.x;
		EXPECT_NEAR(out.roll, c.roll, kEps) << c.y;
		EXPECT_NEAR(out.yaw, c.yaw, kEps) << c.r;
		EXPECT_NEAR(out.throttle, c.throttle, kEps) << c.z;
		EXPECT_NEAR(out.aux1, c.a1, kEps);
		EXPECT_NEAR(out.aux2, c.a2, kEps);
		EXPECT_NEAR(out.aux6, c.a6, kEps);
		EXPECT_EQ(out.aux3, 0.f);
		EXPECT_EQ(out.flaps, 0.f);
		EXPECT_EQ(out.buttons, 0x8001);
		// The record counts as valid in every row, also where a stick was out of range and set to
		// 0.
		EXPECT_TRUE(out.valid);
		EXPECT_FALSE(out.sticks_moving);
		EXPECT_EQ(out.data_source, manual_control_setpoint_s::SOURCE_MAVLINK_0) << "the link of instance 0";
		EXPECT_GE(out.timestamp_sample, before);
		EXPECT_EQ(out.timestamp, out.timestamp_sample);
	}

	// Sticks for another vehicle are not ours; broadcast ones are.
	mavlink_manual_control_t other{};
	other.target = 7;
	other.z = 1000;
	send(MAVLINK_MSG_ID_MANUAL_CONTROL, mavlink_msg_manual_control_pack_payload, other);
	// A check that nothing was published has to come after sync(), which returns once the link has
	// handled what was sent before. Without it, any() could be asked before the message had even
	// arrived.
	sync();
	EXPECT_FALSE(sticks.any());
	other.target = 0;
	send(MAVLINK_MSG_ID_MANUAL_CONTROL, mavlink_msg_manual_control_pack_payload, other);
	manual_control_setpoint_s out{};
	ASSERT_TRUE(sticks.next(out));
	EXPECT_EQ(out.throttle, 1.f);
}

TEST_F(InputsTest, RcOverrideCountsChannelsUpToTheHighestInUse)
{
	Watch<input_rc_s> rc(ORB_ID(input_rc));
	constexpr uint16_t I = UINT16_MAX; // "ignore"
	// The count is the number of the highest channel in use. Channels 1 to 8 are unused only at
	// 65535, while from channel 9 on 0 means unused too. So the first row counts 8, and in the
	// third row channel 10 at 1200 gives 10 although channels 2 to 9 carry nothing usable.
	const struct {
		const char *name;
		uint16_t ch[18];
		uint8_t count;
	} cases[] = {
		{"channels 5 to 8 at 0 count", {1500, 1500, 1500, 1500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
		{"the others ignored", {1500, 1500, 1500, 1500, I, I, I, I, I, I, I, I, I, I, I, I, I, I}, 4},
		{"ignore markers below the highest are kept", {1000, I, I, I, I, I, I, I, 0, 1200, I, I, I, I, I, I, I, I}, 10},
		{"channel 18", {I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, 2000}, 18},
		{"nothing in use", {I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I}, 0},
	};

	for (const auto &c : cases) {
		mavlink_rc_channels_override_t o{};
		o.target_system = 1;
		o.target_component = 77; // not checked
		// The message has a separate field for each channel, so this list of addresses lets the
		// loop fill them by index.
		uint16_t *fields[18] = {&o.chan1_raw, &o.chan2_raw, &o.chan3_raw, &o.chan4_raw, &o.chan5_raw, &o.chan6_raw,
					&o.chan7_raw, &o.chan8_raw, &o.chan9_raw, &o.chan10_raw, &o.chan11_raw, &o.chan12_raw,
					&o.chan13_raw, &o.chan14_raw, &o.chan15_raw, &o.chan16_raw, &o.chan17_raw, &o.chan18_raw
				       };

		for (int i = 0; i < 18; i++) {
			*fields[i] = c.ch[i];
		}

		send(MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE, mavlink_msg_rc_channels_override_pack_payload, o);
		input_rc_s out{};
		ASSERT_TRUE(rc.next(out)) << c.name;
		EXPECT_EQ(out.channel_count, c.count) << c.name;

		for (int i = 0; i < 18; i++) {
			// Below the count the raw value is passed on, even 65535 or 0. From the count on the
			// record holds 0, not the 65535 that was sent.
			EXPECT_EQ(out.values[i], i < c.count ? c.ch[i] : 0) << c.name << " channel " << i + 1;
		}

		EXPECT_EQ(out.rssi, 100);
		EXPECT_TRUE(isnan(out.rssi_dbm));
		EXPECT_EQ(out.input_source, input_rc_s::RC_INPUT_SOURCE_MAVLINK);
		EXPECT_EQ(out.link_quality, -1);
		// The frame count is 1 in each record and does not add up over the five messages.
		EXPECT_EQ(out.rc_total_frame_count, 1);
		EXPECT_EQ(out.rc_lost_frame_count, 0);
		// Even the message with no channel in use gives a record, with a count of 0 and without a
		// lost or failsafe flag.
		EXPECT_FALSE(out.rc_failsafe);
		EXPECT_FALSE(out.rc_lost);
		EXPECT_EQ(out.timestamp_last_signal, out.timestamp);
	}

	mavlink_rc_channels_override_t other{};
	other.target_system = 7;
	send(MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE, mavlink_msg_rc_channels_override_pack_payload, other);
	sync();
	EXPECT_FALSE(rc.any()) << "for system 7";
}

// ---- offboard setpoints ----

mavlink_set_position_target_local_ned_t local_target(uint8_t frame, uint16_t mask)
{
	// Every field gets its own value, so that a swapped axis or a mixed-up level shows in the
	// checks. In the mask a set bit means that the field is ignored: 0x7 for position, 0x38 for
	// velocity, 0x1C0 for acceleration, 0x400 for yaw and 0x800 for yaw rate; 0x200 turns the
	// acceleration into a force.
	mavlink_set_position_target_local_ned_t t{};
	t.target_system = 1;
	t.target_component = 1;
	t.coordinate_frame = frame;
	t.type_mask = mask;
	t.x = 1.f;
	t.y = 2.f;
	t.z = -3.f;
	t.vx = 4.f;
	t.vy = 5.f;
	t.vz = 6.f;
	t.afx = 0.7f;
	t.afy = 0.8f;
	t.afz = 0.9f;
	t.yaw = 1.1f;
	t.yaw_rate = 0.2f;
	return t;
}

TEST_F(InputsTest, LocalSetpointsDeclareTheirLevelsAndFlowOnlyInOffboard)
{
	Watch<offboard_control_mode_s> mode(ORB_ID(offboard_control_mode));
	Watch<trajectory_setpoint_s> setpoint(ORB_ID(trajectory_setpoint));
	// Any state other than offboard will do here; the control mode is still announced, only the
	// setpoint is held back.
	publish_status(vehicle_status_s::NAVIGATION_STATE_POSCTL);

	// Position and acceleration ignored: velocity only, and no setpoint outside offboard.
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED, mavlink_msg_set_position_target_local_ned_pack_payload,
	     local_target(1, 0x1C7));
	offboard_control_mode_s m{};
	ASSERT_TRUE(mode.next(m));
	EXPECT_FALSE(m.position);
	EXPECT_TRUE(m.velocity);
	EXPECT_FALSE(m.acceleration);
	EXPECT_FALSE(m.attitude);
	EXPECT_FALSE(m.body_rate);
	// The setpoint topic is checked only after the marker, so that a late setpoint could not slip
	// past the check.
	sync();
	EXPECT_FALSE(setpoint.any());

	publish_status(vehicle_status_s::NAVIGATION_STATE_OFFBOARD);
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED, mavlink_msg_set_position_target_local_ned_pack_payload,
	     local_target(1, 0x1C7 | 0x800));
	// Ignored fields arrive as NaN, which tells a controller that the value is not commanded; a 0
	// would be a real demand. Jerk has no field in the message and stays 0.
	trajectory_setpoint_s sp{};
	ASSERT_TRUE(setpoint.next(sp));
	EXPECT_TRUE(isnan(sp.position[0]) && isnan(sp.position[1]) && isnan(sp.position[2]));
	EXPECT_EQ(sp.velocity[0], 4.f);
	EXPECT_EQ(sp.velocity[1], 5.f);
	EXPECT_EQ(sp.velocity[2], 6.f);
	EXPECT_TRUE(isnan(sp.acceleration[0]) && isnan(sp.acceleration[2]));
	EXPECT_EQ(sp.jerk[0], 0.f);
	EXPECT_EQ(sp.yaw, 1.1f);
	EXPECT_TRUE(isnan(sp.yawspeed));

	// Single bits: only that field is ignored.
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED, mavlink_msg_set_position_target_local_ned_pack_payload,
	     local_target(1, 0x2 | 0x20 | 0x40 | 0x400));
	ASSERT_TRUE(setpoint.next(sp));
	// The four bits drop y, vz, the x acceleration and yaw, one from each group, and the
	// neighbours must keep their values.
	EXPECT_EQ(sp.position[0], 1.f);
	EXPECT_TRUE(isnan(sp.position[1]));
	EXPECT_EQ(sp.position[2], -3.f);
	EXPECT_TRUE(isnan(sp.velocity[2]));
	EXPECT_TRUE(isnan(sp.acceleration[0]));
	EXPECT_EQ(sp.acceleration[1], 0.8f);
	EXPECT_TRUE(isnan(sp.yaw));
	EXPECT_EQ(sp.yawspeed, 0.2f);
	ASSERT_TRUE(mode.next(m));
	// A level counts as commanded when at least one of its axes is used, so all three are true
	// although each has an ignored axis.
	EXPECT_TRUE(m.position && m.velocity && m.acceleration);
}

TEST_F(InputsTest, BodyFrameVelocityTurnsWithTheHeadingOnly)
{
	Watch<trajectory_setpoint_s> setpoint(ORB_ID(trajectory_setpoint));
	publish_status(vehicle_status_s::NAVIGATION_STATE_OFFBOARD);
	// The attitude has to be on its topic before the setpoint is sent, since the link turns body
	// values with the attitude it knows at that moment.
	vEDO::Publication<vehicle_attitude_s> attitude_pub{ORB_ID(vehicle_attitude)};
	vehicle_attitude_s attitude{};
	attitude.timestamp = hrt_absolute_time();
	// Heading 90 degrees, rolled and pitched: the horizontal velocity ignores the tilt.
	const matrix::Quatf q(matrix::Eulerf(0.3f, -0.2f, static_cast<float>(M_PI_2)));
	q.copyTo(attitude.q);
	attitude_pub.publish(attitude);

	// Frame 8 is the body frame; the mask leaves only the velocity in use.
	mavlink_set_position_target_local_ned_t t = local_target(8, 0x7 | 0x1C0);
	t.vx = 1.f;
	t.vy = 0.f;
	t.vz = 0.5f;
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED, mavlink_msg_set_position_target_local_ned_pack_payload, t);
	trajectory_setpoint_s sp{};
	ASSERT_TRUE(setpoint.next(sp));
	// With the nose to the east, 1 m/s forward becomes 0 north and 1 east, and the vertical 0.5
	// passes unchanged. Turning with the full attitude instead would mix roll and pitch into all
	// three values.
	EXPECT_NEAR(sp.velocity[0], 0.f, kEps);
	EXPECT_NEAR(sp.velocity[1], 1.f, kEps);
	EXPECT_NEAR(sp.velocity[2], 0.5f, kEps);
	EXPECT_TRUE(isnan(sp.position[0]) && isnan(sp.acceleration[0]));

	// Acceleration turns with the whole attitude; position is never given in the body frame.
	t = local_target(8, 0x38);
	t.afx = 0.f;
	t.afy = 0.f;
	t.afz = 1.f;
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED, mavlink_msg_set_position_target_local_ned_pack_payload, t);
	ASSERT_TRUE(setpoint.next(sp));
	// The expected vector uses the full rotation matrix, tilt included, unlike the velocity case
	// above. The mask 0x38 did not ignore the position, yet it must come out as NaN.
	const matrix::Vector3f expected = matrix::Dcmf(q) * matrix::Vector3f(0.f, 0.f, 1.f);

	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(sp.acceleration[i], expected(i), kEps);
		EXPECT_TRUE(isnan(sp.position[i]));
		EXPECT_TRUE(isnan(sp.velocity[i]));
	}
}

TEST_F(InputsTest, UnusableLocalSetpointsGiveTheirTextsAndEvents)
{
	Watch<offboard_control_mode_s> mode(ORB_ID(offboard_control_mode));
	publish_status(vehicle_status_s::NAVIGATION_STATE_OFFBOARD);

	// The second row ignores position and velocity and keeps the acceleration, so the force bit
	// matters. The third ignores all three levels and leaves nothing to follow.
	const struct {
		uint8_t frame;
		uint16_t mask;
		const char *text;
		uint32_t event;
	} cases[] = {
		{3, 0, "SET_POSITION_TARGET_LOCAL_NED coordinate frame 3 unsupported\t",
		 events::ID("mavlink_rcv_sp_target_unsup_coord")},
		{1, 0x3F | 0x200, "SET_POSITION_TARGET_LOCAL_NED force not supported\t",
		 events::ID("mavlink_rcv_sp_target_unsup_force")},
		{1, 0x1FF, "SET_POSITION_TARGET_LOCAL_NED invalid\t", events::ID("mavlink_rcv_sp_target_invalid")},
	};

	for (const auto &c : cases) {
		send(MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED, mavlink_msg_set_position_target_local_ned_pack_payload,
		     local_target(c.frame, c.mask));
		// Text, event and the absence of a control mode are all judged after the marker. A refused
		// setpoint must not announce an offboard mode, since that would suggest usable input.
		sync();
		EXPECT_TRUE(critical_text(c.text)) << c.text;
		EXPECT_TRUE(event_sent(c.event)) << c.text;
		EXPECT_FALSE(mode.any()) << c.text;
	}

	// The force bit alone with the acceleration unused is no obstacle.
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED, mavlink_msg_set_position_target_local_ned_pack_payload,
	     local_target(1, 0x1C0 | 0x200));
	offboard_control_mode_s m{};
	ASSERT_TRUE(mode.next(m));
	EXPECT_TRUE(m.position);
}

TEST_F(InputsTest, SetpointsForOthersOrWithForwardingOffAreIgnored)
{
	Watch<offboard_control_mode_s> mode(ORB_ID(offboard_control_mode));
	mavlink_set_position_target_local_ned_t t = local_target(1, 0);
	// First a wrong system with the right component, then the right system with a wrong component;
	// either one is enough to ignore the message.
	t.target_system = 2;
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED, mavlink_msg_set_position_target_local_ned_pack_payload, t);
	t = local_target(1, 0);
	t.target_component = 5;
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED, mavlink_msg_set_position_target_local_ned_pack_payload, t);
	sync();
	EXPECT_FALSE(mode.any());
	t = local_target(1, 0);
	// Zero addresses every system or component, so this one must get through and also shows that
	// the silence above was due to the addresses.
	t.target_system = 0;
	t.target_component = 0;
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED, mavlink_msg_set_position_target_local_ned_pack_payload, t);
	offboard_control_mode_s m{};
	EXPECT_TRUE(mode.next(m)) << "broadcast";

	set_param("MAV_FWDEXTSP", int32_t{0});
	// The link is started again so that it runs with the new parameter value.
	restart();
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED, mavlink_msg_set_position_target_local_ned_pack_payload,
	     local_target(1, 0));
	mavlink_set_attitude_target_t a{};
	a.target_system = 1;
	a.q[0] = 1.f;
	send(MAVLINK_MSG_ID_SET_ATTITUDE_TARGET, mavlink_msg_set_attitude_target_pack_payload, a);
	// Neither message can be dropped for another reason: the attitude target is addressed to
	// system 1, and this one, with target 0, ignores the position and so needs no reference.
	mavlink_set_position_target_global_int_t g{};
	g.coordinate_frame = 5;
	g.type_mask = 0x7;
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT, mavlink_msg_set_position_target_global_int_pack_payload, g);
	sync();
	// Set back before the test ends, so that the parameter does not stay at 0.
	set_param("MAV_FWDEXTSP", int32_t{1});
	EXPECT_FALSE(mode.any()) << "MAV_FWDEXTSP 0";
}

TEST_F(InputsTest, GlobalSetpointsNeedTheLocalFramesReference)
{
	Watch<offboard_control_mode_s> mode(ORB_ID(offboard_control_mode));
	Watch<trajectory_setpoint_s> setpoint(ORB_ID(trajectory_setpoint));
	publish_status(vehicle_status_s::NAVIGATION_STATE_OFFBOARD);
	vEDO::Publication<vehicle_local_position_s> local_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<home_position_s> home_pub{ORB_ID(home_position)};
	vEDO::Publication<vehicle_global_position_s> global_pub{ORB_ID(vehicle_global_position)};

	// The reference is valid for the height only, so the horizontal position cannot be converted
	// yet.
	vehicle_local_position_s local{};
	local.timestamp = hrt_absolute_time();
	local.ref_lat = 47.0;
	local.ref_lon = 8.0;
	local.ref_alt = 490.f;
	local.ref_timestamp = 1000;
	local.xy_global = false;
	local.z_global = true;
	local_pub.publish(local);

	mavlink_set_position_target_global_int_t g{};
	g.target_system = 1;
	// Frame 6 gives the altitude relative to home, so this setpoint needs the horizontal
	// reference, the height reference and a home altitude. The steps below supply what is missing
	// one at a time, and the same message is dropped until all are there.
	g.coordinate_frame = 6;
	g.lat_int = 470010000; // 0.001 degrees north of the reference
	g.lon_int = 80000000;
	g.alt = 10.f;
	// Velocity and acceleration are ignored, which leaves the position alone.
	g.type_mask = 0x1C0 | 0x38;
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT, mavlink_msg_set_position_target_global_int_pack_payload, g);
	sync();
	EXPECT_FALSE(mode.any()) << "no global reference: dropped";
	EXPECT_TRUE(texts().empty()) << "without a message";

	local.xy_global = true;
	local_pub.publish(local);
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT, mavlink_msg_set_position_target_global_int_pack_payload, g);
	sync();
	EXPECT_FALSE(mode.any()) << "relative altitude without a home altitude: dropped";

	home_position_s home{};
	home.timestamp = hrt_absolute_time();
	home.alt = 500.f;
	home.valid_alt = true;
	home_pub.publish(home);
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT, mavlink_msg_set_position_target_global_int_pack_payload, g);
	trajectory_setpoint_s sp{};
	ASSERT_TRUE(setpoint.next(sp));
	// The expected position comes from a projection built here on the same reference. The check
	// against 111.2 m guards against an error common to both: 0.001 degrees of latitude is about
	// 111.2 m.
	const MapProjection reference(47.0, 8.0, 1000);
	float x, y;
	reference.project(47.001, 8.0, x, y);
	EXPECT_NEAR(sp.position[0], x, 0.01f);
	EXPECT_NEAR(sp.position[0], 111.2f, 0.5f);
	EXPECT_NEAR(sp.position[1], 0.f, 0.01f);
	EXPECT_FLOAT_EQ(sp.position[2], -20.f) << "490 - (500 + 10)";
	EXPECT_TRUE(isnan(sp.velocity[0]) && isnan(sp.acceleration[0]));

	// The same alt of 10 is read in two other ways. Frame 5 takes it as absolute, so z = 490 - 10
	// = 480. Frame 11 adds it to the terrain height of 30, so z = 490 - 40 = 450.
	const struct {
		uint8_t frame;
		float z;
	} frames[] = {{5, 480.f}, {11, 490.f - (10.f + 30.f)}};
	vehicle_global_position_s global{};
	global.timestamp = hrt_absolute_time();
	global.terrain_alt = 30.f;
	global.terrain_alt_valid = true;
	// The terrain height must be known before the frame 11 message is sent.
	global_pub.publish(global);

	for (const auto &f : frames) {
		g.coordinate_frame = f.frame;
		send(MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT, mavlink_msg_set_position_target_global_int_pack_payload, g);
		ASSERT_TRUE(setpoint.next(sp)) << int(f.frame);
		EXPECT_FLOAT_EQ(sp.position[2], f.z) << int(f.frame);
	}

	// Clears the texts and events so far, so that the checks below see only those of the frame
	// that is not supported.
	drain_texts_and_events();
	g.coordinate_frame = 3;
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT, mavlink_msg_set_position_target_global_int_pack_payload, g);
	sync();
	EXPECT_TRUE(critical_text("SET_POSITION_TARGET_GLOBAL_INT invalid coordinate frame 3\t"));
	EXPECT_TRUE(event_sent(events::ID("mavlink_rcv_sp_target_gl_invalid_coord")));

	// Velocity only needs no reference; a force is refused; nothing at all is dropped silently.
	g.coordinate_frame = 6;
	g.type_mask = 0x7 | 0x1C0;
	g.vx = 2.f;
	// The horizontal reference is withdrawn again, so the velocity setpoint has to pass without
	// one.
	local.xy_global = false;
	local_pub.publish(local);
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT, mavlink_msg_set_position_target_global_int_pack_payload, g);
	ASSERT_TRUE(setpoint.next(sp));
	EXPECT_EQ(sp.velocity[0], 2.f);
	// Position and velocity are ignored but the acceleration is in use, so the force bit makes the
	// message unusable.
	g.type_mask = 0x7 | 0x38 | 0x200;
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT, mavlink_msg_set_position_target_global_int_pack_payload, g);
	g.type_mask = 0x1FF;
	send(MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT, mavlink_msg_set_position_target_global_int_pack_payload, g);
	// The velocity setpoint above was accepted and announced a control mode; it is read off so
	// that any() speaks only of the two messages that must be turned down.
	mode.drain();
	sync();
	EXPECT_FALSE(mode.any());
	const std::vector<mavlink_log_s> t = texts();
	// Exactly one text for two messages: the refused force reports itself, the message with mask
	// 0x1FF does not.
	ASSERT_EQ(t.size(), 1u);
	EXPECT_STREQ(t[0].text, "SET_POSITION_TARGET_GLOBAL_INT force not supported\t");
	EXPECT_TRUE(event_sent(events::ID("mavlink_rcv_sp_target_gl_unsup_force")));
}

mavlink_set_attitude_target_t attitude_target(uint8_t mask)
{
	// The scalar thrust 0.7 and the thrust vector differ on purpose, so a check can tell which one
	// was used. In the mask 0x01, 0x02 and 0x04 ignore the roll, pitch and yaw rate, 0x20 selects
	// the vector, 0x40 ignores the thrust and 0x80 the attitude.
	mavlink_set_attitude_target_t a{};
	a.target_system = 1;
	a.target_component = 0;
	a.type_mask = mask;
	const matrix::Quatf q(matrix::Eulerf(0.1f, 0.2f, 0.3f));
	q.copyTo(a.q);
	a.body_roll_rate = 0.4f;
	a.body_pitch_rate = 0.5f;
	a.body_yaw_rate = 0.6f;
	a.thrust = 0.7f;
	a.thrust_body[0] = 0.1f;
	a.thrust_body[1] = 0.2f;
	a.thrust_body[2] = -0.3f;
	return a;
}

TEST_F(InputsTest, AttitudeTargetsGiveAttitudeOrRatesOnTheVehicleTypesTopic)
{
	Watch<offboard_control_mode_s> mode(ORB_ID(offboard_control_mode));
	Watch<vehicle_attitude_setpoint_s> attitude(ORB_ID(vehicle_attitude_setpoint));
	Watch<vehicle_attitude_setpoint_s> mc_attitude(ORB_ID(mc_virtual_attitude_setpoint));
	Watch<vehicle_attitude_setpoint_s> fw_attitude(ORB_ID(fw_virtual_attitude_setpoint));
	Watch<vehicle_rates_setpoint_s> rates(ORB_ID(vehicle_rates_setpoint));
	// The vehicle type decides on which axis the scalar thrust goes, so it is fixed here and the
	// link restarted to use it.
	set_param("MAV_TYPE", int32_t{2}); // a quadrotor
	restart();
	publish_status(vehicle_status_s::NAVIGATION_STATE_OFFBOARD);

	// Attitude and roll rate ignored: nothing usable.
	send(MAVLINK_MSG_ID_SET_ATTITUDE_TARGET, mavlink_msg_set_attitude_target_pack_payload, attitude_target(0x81));
	sync();
	EXPECT_FALSE(mode.any());

	// The rates ignored: an attitude setpoint only, without yaw rate, thrust along -z of a quadrotor.
	send(MAVLINK_MSG_ID_SET_ATTITUDE_TARGET, mavlink_msg_set_attitude_target_pack_payload, attitude_target(0x07));
	offboard_control_mode_s m{};
	ASSERT_TRUE(mode.next(m));
	EXPECT_TRUE(m.attitude);
	EXPECT_FALSE(m.body_rate);
	EXPECT_FALSE(m.position || m.velocity || m.acceleration);
	vehicle_attitude_setpoint_s sp{};
	ASSERT_TRUE(attitude.next(sp));
	// Built again with the same mask to have the exact quaternion that was sent; it is copied, so
	// it is compared without a tolerance.
	const mavlink_set_attitude_target_t a = attitude_target(0x07);

	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(sp.q_d[i], a.q[i]);
	}

	// Bit 0x04 ignored the yaw rate, hence NaN. The next message uses mask 0x03 | 0x20, which
	// leaves that bit clear, and carries 0.6 into the same field.
	EXPECT_TRUE(isnan(sp.yaw_sp_move_rate));
	EXPECT_EQ(sp.thrust_body[0], 0.f);
	EXPECT_EQ(sp.thrust_body[2], -0.7f);
	sync();
	EXPECT_FALSE(rates.any());

	// The thrust vector of the message, and no thrust at all.
	send(MAVLINK_MSG_ID_SET_ATTITUDE_TARGET, mavlink_msg_set_attitude_target_pack_payload, attitude_target(0x03 | 0x20));
	ASSERT_TRUE(attitude.next(sp));
	EXPECT_EQ(sp.thrust_body[0], 0.1f);
	EXPECT_EQ(sp.thrust_body[2], -0.3f);
	EXPECT_EQ(sp.yaw_sp_move_rate, 0.6f);
	send(MAVLINK_MSG_ID_SET_ATTITUDE_TARGET, mavlink_msg_set_attitude_target_pack_payload, attitude_target(0x03 | 0x40));
	ASSERT_TRUE(attitude.next(sp));
	// Ignored thrust becomes 0 and not NaN, unlike an ignored yaw rate.
	EXPECT_EQ(sp.thrust_body[2], 0.f);

	// Attitude ignored: rates only; the thrust vector flag does not apply to them.
	send(MAVLINK_MSG_ID_SET_ATTITUDE_TARGET, mavlink_msg_set_attitude_target_pack_payload, attitude_target(0x80 | 0x20));
	vehicle_rates_setpoint_s r{};
	ASSERT_TRUE(rates.next(r));
	EXPECT_EQ(r.roll, 0.4f);
	EXPECT_EQ(r.pitch, 0.5f);
	EXPECT_EQ(r.yaw, 0.6f);
	// The scalar 0.7 is used along -z although bit 0x20 was set; the vector's -0.3 would show here
	// if the flag applied.
	EXPECT_EQ(r.thrust_body[2], -0.7f);
	EXPECT_FALSE(r.reset_integral);
	ASSERT_TRUE(mode.next(m));
	EXPECT_FALSE(m.attitude);
	EXPECT_TRUE(m.body_rate);

	// A VTOL's attitude goes to the setpoint of its current form; outside offboard nowhere.
	publish_status(vehicle_status_s::NAVIGATION_STATE_OFFBOARD, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, true);
	send(MAVLINK_MSG_ID_SET_ATTITUDE_TARGET, mavlink_msg_set_attitude_target_pack_payload, attitude_target(0x03));
	EXPECT_TRUE(mc_attitude.next(sp));
	publish_status(vehicle_status_s::NAVIGATION_STATE_OFFBOARD, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, true);
	send(MAVLINK_MSG_ID_SET_ATTITUDE_TARGET, mavlink_msg_set_attitude_target_pack_payload, attitude_target(0x03));
	EXPECT_TRUE(fw_attitude.next(sp));
	publish_status(vehicle_status_s::NAVIGATION_STATE_POSCTL);
	mode.drain(); // the offboard_control_mode records of the messages above
	// With mask 0 attitude and rates are both in use, so both are announced. Outside offboard none
	// of the four setpoint topics may receive anything.
	send(MAVLINK_MSG_ID_SET_ATTITUDE_TARGET, mavlink_msg_set_attitude_target_pack_payload, attitude_target(0x00));
	ASSERT_TRUE(mode.next(m));
	EXPECT_TRUE(m.attitude && m.body_rate);
	sync();
	EXPECT_FALSE(attitude.any() || mc_attitude.any() || fw_attitude.any() || rates.any());
	// Set back to the generic type, so the quadrotor setting does not remain in the parameters.
	set_param("MAV_TYPE", int32_t{0});
}

TEST_F(InputsTest, ThrustFollowsTheVehicleKind)
{
	Watch<vehicle_attitude_setpoint_s> attitude(ORB_ID(vehicle_attitude_setpoint));
	// For most types MAV_TYPE alone settles the axis: rotors push along -z, wings and wheels along
	// +x. For type 21 the current vehicle_type decides, so the same MAV_TYPE gives either axis,
	// and a rover state gives no thrust. The generic type 0 gives none either, since no axis is
	// known for it.
	const struct {
		int32_t mav_type;
		uint8_t vehicle_type;
		float x, z;
	} cases[] = {
		{2, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, 0.f, -0.7f},   // quadrotor
		{13, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, 0.f, -0.7f},  // hexarotor
		{1, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, 0.7f, 0.f},     // fixed wing
		{10, vehicle_status_s::VEHICLE_TYPE_ROVER, 0.7f, 0.f},         // ground rover
		{21, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, 0.f, -0.7f},  // tiltrotor hovering
		{21, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, 0.7f, 0.f},    // tiltrotor in forward flight
		{21, vehicle_status_s::VEHICLE_TYPE_ROVER, 0.f, 0.f},
		{0, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, 0.f, 0.f},     // generic
	};

	for (const auto &c : cases) {
		// Each case needs its own restart to take up the new MAV_TYPE. The status is published
		// afterwards and before the target, because the vehicle type is judged when the message is
		// handled.
		set_param("MAV_TYPE", c.mav_type);
		restart();
		publish_status(vehicle_status_s::NAVIGATION_STATE_OFFBOARD, c.vehicle_type);
		send(MAVLINK_MSG_ID_SET_ATTITUDE_TARGET, mavlink_msg_set_attitude_target_pack_payload, attitude_target(0x03));
		vehicle_attitude_setpoint_s sp{};
		ASSERT_TRUE(attitude.next(sp)) << c.mav_type;
		EXPECT_EQ(sp.thrust_body[0], c.x) << c.mav_type << " " << int(c.vehicle_type);
		EXPECT_EQ(sp.thrust_body[1], 0.f);
		EXPECT_EQ(sp.thrust_body[2], c.z) << c.mav_type << " " << int(c.vehicle_type);
	}

	set_param("MAV_TYPE", int32_t{0});
}

// ---- external navigation and ranging ----

mavlink_odometry_t odometry(uint8_t frame, uint8_t child_frame, uint8_t estimator)
{
	// Both covariances hold the upper triangle of a 6 by 6 matrix row by row, so the diagonal lies
	// at indices 0, 6, 11, 15, 18 and 20. Filling them with 100 + i and 200 + i lets each variance
	// show the index it was taken from.
	mavlink_odometry_t o{};
	// A sender's time far from a plausible receive time here, so it would be noticed if it were
	// passed on.
	o.time_usec = 123456789;
	o.frame_id = frame;
	o.child_frame_id = child_frame;
	o.x = 1.f;
	o.y = 2.f;
	o.z = 3.f;
	o.q[0] = 1.f;
	o.vx = 4.f;
	o.vy = 5.f;
	o.vz = 6.f;
	o.rollspeed = 0.1f;
	o.pitchspeed = 0.2f;
	o.yawspeed = 0.3f;

	for (int i = 0; i < 21; i++) {
		o.pose_covariance[i] = 100.f + i;
		o.velocity_covariance[i] = 200.f + i;
	}

	o.reset_counter = 3;
	o.estimator_type = estimator;
	o.quality = 77;
	return o;
}

TEST_F(InputsTest, OdometryFramesBecomeNedOrFrdWithTheirVariances)
{
	Watch<vehicle_odometry_s> visual(ORB_ID(vehicle_visual_odometry));
	Watch<vehicle_odometry_s> mocap(ORB_ID(vehicle_mocap_odometry));
	using vo = vehicle_odometry_s;
	// Frame 4 is east, north, up: (1, 2, 3) becomes (2, 1, -3), and the first two variances trade
	// places, 106 before 100. Frame 21 is forward, left, up: y and z change sign, but the
	// variances stay, since a sign does not affect them. Child frames 8 and 12 both give body
	// velocities. Frames 7 and 3 are not known for their field, so the frame is marked unknown and
	// the values are NaN.
	const struct {
		uint8_t frame, child, estimator;
		uint8_t pose_frame;
		float px, py, pz, pvx, pvy;
		uint8_t velocity_frame;
		float vx, vy, vz, vvx, vvy;
		bool mocap;
	} cases[] = {
		{4, 4, 3, vo::POSE_FRAME_NED, 2.f, 1.f, -3.f, 106.f, 100.f, vo::VELOCITY_FRAME_NED, 5.f, 4.f, -6.f, 206.f, 200.f, false},
		{1, 1, 2, vo::POSE_FRAME_NED, 1.f, 2.f, 3.f, 100.f, 106.f, vo::VELOCITY_FRAME_NED, 4.f, 5.f, 6.f, 200.f, 206.f, false},
		{20, 20, 0, vo::POSE_FRAME_FRD, 1.f, 2.f, 3.f, 100.f, 106.f, vo::VELOCITY_FRAME_FRD, 4.f, 5.f, 6.f, 200.f, 206.f, false},
		{21, 21, 6, vo::POSE_FRAME_FRD, 1.f, -2.f, -3.f, 100.f, 106.f, vo::VELOCITY_FRAME_FRD, 4.f, -5.f, -6.f, 200.f, 206.f, true},
		{1, 8, 6, vo::POSE_FRAME_NED, 1.f, 2.f, 3.f, 100.f, 106.f, vo::VELOCITY_FRAME_BODY_FRD, 4.f, 5.f, 6.f, 200.f, 206.f, true},
		{1, 12, 2, vo::POSE_FRAME_NED, 1.f, 2.f, 3.f, 100.f, 106.f, vo::VELOCITY_FRAME_BODY_FRD, 4.f, 5.f, 6.f, 200.f, 206.f, false},
		{7, 3, 2, vo::POSE_FRAME_UNKNOWN, NAN, NAN, NAN, NAN, NAN, vo::VELOCITY_FRAME_UNKNOWN, NAN, NAN, NAN, NAN, NAN, false},
	};

	for (const auto &c : cases) {
		const hrt_abstime before = hrt_absolute_time();
		send(MAVLINK_MSG_ID_ODOMETRY, mavlink_msg_odometry_pack_payload, odometry(c.frame, c.child, c.estimator));
		vehicle_odometry_s o{};
		// Estimator type 6 goes to the motion capture topic, and types 0, 2 and 3 to the visual
		// one; waiting on the wrong topic would fail the case.
		ASSERT_TRUE(c.mocap ? mocap.next(o) : visual.next(o)) << int(c.frame);
		const hrt_abstime after = hrt_absolute_time();
		const std::string name = "frame " + std::to_string(c.frame) + " child " + std::to_string(c.child);
		EXPECT_EQ(o.pose_frame, c.pose_frame) << name;
		EXPECT_EQ(o.velocity_frame, c.velocity_frame) << name;
		const float p[3] = {c.px, c.py, c.pz};
		const float v[3] = {c.vx, c.vy, c.vz};

		for (int i = 0; i < 3; i++) {
			// NaN is not equal to itself, so an expected NaN is matched by testing both sides for
			// it.
			EXPECT_TRUE(p[i] == o.position[i] || (isnan(p[i]) && isnan(o.position[i]))) << name << " position " << i;
			EXPECT_TRUE(v[i] == o.velocity[i] || (isnan(v[i]) && isnan(o.velocity[i]))) << name << " velocity " << i;
		}

		EXPECT_TRUE(c.pvx == o.position_variance[0] || (isnan(c.pvx) && isnan(o.position_variance[0]))) << name;
		EXPECT_TRUE(c.pvy == o.position_variance[1] || (isnan(c.pvy) && isnan(o.position_variance[1]))) << name;
		EXPECT_TRUE(c.vvx == o.velocity_variance[0] || (isnan(c.vvx) && isnan(o.velocity_variance[0]))) << name;
		EXPECT_TRUE(c.vvy == o.velocity_variance[1] || (isnan(c.vvy) && isnan(o.velocity_variance[1]))) << name;
		// Attitude, its variances and the rates are the same in all rows, also in the one with
		// unknown frames: only position and velocity are lost there.
		EXPECT_EQ(o.q[0], 1.f);
		// 115, 118 and 120 are the diagonal entries 15, 18 and 20 of the pose covariance.
		EXPECT_EQ(o.orientation_variance[0], 115.f);
		EXPECT_EQ(o.orientation_variance[1], 118.f);
		EXPECT_EQ(o.orientation_variance[2], 120.f);
		EXPECT_EQ(o.angular_velocity[2], 0.3f);
		EXPECT_EQ(o.reset_counter, 3);
		EXPECT_EQ(o.quality, 77);
		// Time synchronisation has not converged: the receive time, not the sender's.
		EXPECT_GE(o.timestamp_sample, before) << name;
		EXPECT_LE(o.timestamp_sample, after) << name;
	}

	// A naive estimator gives no variances; a NaN in the position keeps the rest.
	mavlink_odometry_t naive = odometry(1, 1, 1);
	naive.x = NAN;
	send(MAVLINK_MSG_ID_ODOMETRY, mavlink_msg_odometry_pack_payload, naive);
	vehicle_odometry_s o{};
	ASSERT_TRUE(visual.next(o));
	// One NaN axis makes the whole position unusable, and its frame unknown; attitude and velocity
	// remain.
	EXPECT_TRUE(isnan(o.position[0]) && isnan(o.position[1]) && isnan(o.position[2]));
	EXPECT_EQ(o.pose_frame, vehicle_odometry_s::POSE_FRAME_UNKNOWN);
	EXPECT_EQ(o.q[0], 1.f);
	EXPECT_EQ(o.velocity[1], 5.f);
	EXPECT_TRUE(isnan(o.velocity_variance[0]) && isnan(o.orientation_variance[0]));

	// An estimator of another kind (GPS) is refused.
	send(MAVLINK_MSG_ID_ODOMETRY, mavlink_msg_odometry_pack_payload, odometry(1, 1, 4));
	// The refusal is judged on both topics, since the message must not reach either of them.
	sync();
	EXPECT_FALSE(visual.any() || mocap.any());
	EXPECT_TRUE(critical_text("ODOMETRY: estimator_type 4 unsupported\t"));
	EXPECT_TRUE(event_sent(events::ID("mavlink_rcv_odom_unsup_estimator_type")));
}

TEST_F(InputsTest, VisionAndMotionCaptureAreOdometryInNed)
{
	Watch<vehicle_odometry_s> visual(ORB_ID(vehicle_visual_odometry));
	Watch<vehicle_odometry_s> mocap(ORB_ID(vehicle_mocap_odometry));

	mavlink_vision_position_estimate_t vision{};
	vision.usec = 5;
	vision.x = 1.f;
	vision.y = -2.f;
	vision.z = 3.f;
	vision.roll = 0.1f;
	vision.pitch = -0.2f;
	vision.yaw = 2.5f;
	// Only the first position entry and the last orientation entry are set, to check both ends of
	// the diagonal: index 0 and index 20.
	vision.covariance[0] = 0.5f;
	vision.covariance[20] = 0.25f;
	vision.reset_counter = 9;
	send(MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE, mavlink_msg_vision_position_estimate_pack_payload, vision);
	vehicle_odometry_s o{};
	ASSERT_TRUE(visual.next(o));
	EXPECT_EQ(o.pose_frame, vehicle_odometry_s::POSE_FRAME_NED);
	EXPECT_EQ(o.position[1], -2.f);
	// The message carries angles and the record a quaternion, so it is turned back into angles for
	// the comparison.
	const matrix::Eulerf euler(matrix::Quatf(o.q));
	EXPECT_NEAR(euler.phi(), 0.1f, kEps);
	EXPECT_NEAR(euler.theta(), -0.2f, kEps);
	EXPECT_NEAR(euler.psi(), 2.5f, kEps);
	EXPECT_EQ(o.position_variance[0], 0.5f);
	EXPECT_EQ(o.orientation_variance[2], 0.25f);
	// The message holds no velocity or rates, and the record must say so with NaN instead of 0.
	EXPECT_TRUE(isnan(o.velocity[0]) && isnan(o.angular_velocity[0]));
	EXPECT_EQ(o.reset_counter, 9);

	mavlink_att_pos_mocap_t pose{};
	pose.q[0] = 0.f;
	// A half turn about the vertical axis, so that the quaternion cannot be confused with a
	// default of no rotation.
	pose.q[3] = 1.f;
	pose.x = 7.f;
	// Index 11 is the variance of z, the third entry of the diagonal.
	pose.covariance[11] = 0.125f;
	send(MAVLINK_MSG_ID_ATT_POS_MOCAP, mavlink_msg_att_pos_mocap_pack_payload, pose);
	ASSERT_TRUE(mocap.next(o));
	EXPECT_EQ(o.pose_frame, vehicle_odometry_s::POSE_FRAME_NED);
	EXPECT_EQ(o.q[3], 1.f);
	EXPECT_EQ(o.position[0], 7.f);
	EXPECT_EQ(o.position_variance[2], 0.125f);
	EXPECT_EQ(o.velocity_frame, vehicle_odometry_s::VELOCITY_FRAME_UNKNOWN);
	EXPECT_TRUE(isnan(o.velocity[0]));
}

TEST_F(InputsTest, RangesAndFlowCarryTheLinksDeviceId)
{
	Watch<distance_sensor_s> distance(ORB_ID(distance_sensor));
	Watch<sensor_optical_flow_s> flow(ORB_ID(sensor_optical_flow));

	// On the wire 0 means unknown and 1 invalid, while the record uses -1 and 0 for these. The
	// range from 1 to 100 is stretched over 0 to 100: 50 gives 49 * 100 / 99 = 49.49, cut to 49.
	const struct {
		uint8_t in;
		int8_t out;
	} qualities[] = {{100, 100}, {1, 0}, {0, -1}, {50, 49}};

	for (const auto &q : qualities) {
		mavlink_distance_sensor_t d{};
		// Distances are sent in centimetres and recorded in metres. The variance is in square
		// centimetres, so 25 is divided by 10000 and gives 0.0025.
		d.min_distance = 20;
		d.max_distance = 4000;
		d.current_distance = 1234;
		d.covariance = 25;
		d.type = 3;
		d.orientation = 25;
		d.horizontal_fov = 0.5f;
		d.vertical_fov = 0.25f;
		d.quaternion[0] = 1.f;
		d.signal_quality = q.in;
		send(MAVLINK_MSG_ID_DISTANCE_SENSOR, mavlink_msg_distance_sensor_pack_payload, d);
		distance_sensor_s out{};
		ASSERT_TRUE(distance.next(out));
		EXPECT_EQ(out.signal_quality, q.out) << int(q.in);
		// The id is put together from bytes: 148 << 16 is 9699328, 255 << 8 adds 65280, and the
		// low byte is 6, together 9764614. The middle byte is the sender's system.
		EXPECT_EQ(out.device_id, 9764614u) << "MAVLink bus 0, system 255, type 148";
		EXPECT_FLOAT_EQ(out.min_distance, 0.2f);
		EXPECT_FLOAT_EQ(out.max_distance, 40.f);
		EXPECT_FLOAT_EQ(out.current_distance, 12.34f);
		EXPECT_FLOAT_EQ(out.variance, 0.0025f);
		EXPECT_EQ(out.type, 3);
		EXPECT_EQ(out.orientation, 25);
		EXPECT_EQ(out.h_fov, 0.5f);
		EXPECT_EQ(out.v_fov, 0.25f);
		EXPECT_EQ(out.q[0], 1.f);
	}

	mavlink_optical_flow_rad_t f{};
	f.integration_time_us = 20000;
	f.integrated_x = 0.01f;
	f.integrated_y = -0.02f;
	f.integrated_xgyro = 0.001f;
	f.integrated_ygyro = 0.002f;
	f.integrated_zgyro = 0.003f;
	f.distance = 1.5f;
	f.quality = 200;
	// Sent as system 42 instead of the usual 255, so the check of the device id below shows that
	// it follows the sender.
	send(MAVLINK_MSG_ID_OPTICAL_FLOW_RAD, mavlink_msg_optical_flow_rad_pack_payload, f, 42, 1);
	sensor_optical_flow_s out{};
	ASSERT_TRUE(flow.next(out));
	EXPECT_EQ(out.device_id, (178u << 16) | (42u << 8) | 6u);
	EXPECT_EQ(out.pixel_flow[1], -0.02f);
	EXPECT_TRUE(out.delta_angle_available);
	EXPECT_EQ(out.delta_angle[2], 0.003f);
	EXPECT_TRUE(out.distance_available);
	EXPECT_EQ(out.distance_m, 1.5f);
	EXPECT_EQ(out.integration_timespan_us, 20000u);
	EXPECT_EQ(out.quality, 200);
	// Limits that the message does not carry are NaN, so they cannot be taken for limits of 0.
	EXPECT_TRUE(isnan(out.max_flow_rate) && isnan(out.min_ground_distance) && isnan(out.max_ground_distance));

	// A single NaN gyro axis makes all three angles unavailable, and a negative distance means
	// that there is none. The values are then 0, so a reader has to look at the flags first.
	f.integrated_ygyro = NAN;
	f.distance = -1.f;
	send(MAVLINK_MSG_ID_OPTICAL_FLOW_RAD, mavlink_msg_optical_flow_rad_pack_payload, f, 42, 1);
	ASSERT_TRUE(flow.next(out));
	EXPECT_FALSE(out.delta_angle_available);
	EXPECT_EQ(out.delta_angle[0], 0.f);
	EXPECT_FALSE(out.distance_available);
	EXPECT_EQ(out.distance_m, 0.f);
}

TEST_F(InputsTest, ObstaclesLandingTargetsAndTheGlobalOrigin)
{
	Watch<obstacle_distance_s> obstacles(ORB_ID(obstacle_distance));
	Watch<irlock_report_s> irlock(ORB_ID(irlock_report));
	Watch<landing_target_pose_s> target(ORB_ID(landing_target_pose));
	Watch<vehicle_command_s> commands(ORB_ID(vehicle_command));

	mavlink_obstacle_distance_t o{};
	o.sensor_type = 1;
	o.distances[0] = 150;
	// The last of the 72 sectors, to prove that the whole array is copied; 65535 must pass through
	// unchanged.
	o.distances[71] = 65535;
	o.increment = 5;
	o.min_distance = 10;
	o.max_distance = 2000;
	o.angle_offset = -12.5f;
	o.frame = 12;
	send(MAVLINK_MSG_ID_OBSTACLE_DISTANCE, mavlink_msg_obstacle_distance_pack_payload, o);
	obstacle_distance_s od{};
	ASSERT_TRUE(obstacles.next(od));
	EXPECT_EQ(od.increment, 5.f) << "whole degrees without the float increment";
	EXPECT_EQ(od.distances[0], 150);
	EXPECT_EQ(od.distances[71], 65535);
	EXPECT_EQ(od.angle_offset, -12.5f);
	EXPECT_EQ(od.frame, 12);
	EXPECT_EQ(od.max_distance, 2000);
	// The float increment takes precedence over the whole degrees as soon as it is set; increment
	// still holds 5 here.
	o.increment_f = 2.5f;
	send(MAVLINK_MSG_ID_OBSTACLE_DISTANCE, mavlink_msg_obstacle_distance_pack_payload, o);
	ASSERT_TRUE(obstacles.next(od));
	EXPECT_EQ(od.increment, 2.5f);

	mavlink_landing_target_t lt{};
	lt.target_num = 4;
	lt.angle_x = 0.1f;
	lt.angle_y = -0.2f;
	lt.size_x = 0.3f;
	lt.size_y = 0.4f;
	// Without position_valid only the angles count, so the message goes out as an irlock report.
	send(MAVLINK_MSG_ID_LANDING_TARGET, mavlink_msg_landing_target_pack_payload, lt);
	irlock_report_s report{};
	ASSERT_TRUE(irlock.next(report));
	EXPECT_EQ(report.signature, 4);
	EXPECT_EQ(report.pos_x, 0.1f);
	EXPECT_EQ(report.pos_y, -0.2f);
	EXPECT_EQ(report.size_y, 0.4f);

	// With a valid position in the local frame the same message becomes a landing target pose
	// instead. Only the absolute part is given; the relative one stays invalid and 0.
	lt.position_valid = 1;
	lt.frame = 1;
	lt.x = 1.f;
	lt.y = 2.f;
	lt.z = 3.f;
	const hrt_abstime before = hrt_absolute_time();
	send(MAVLINK_MSG_ID_LANDING_TARGET, mavlink_msg_landing_target_pack_payload, lt);
	landing_target_pose_s pose{};
	ASSERT_TRUE(target.next(pose));
	EXPECT_TRUE(pose.abs_pos_valid);
	EXPECT_EQ(pose.z_abs, 3.f);
	EXPECT_FALSE(pose.rel_pos_valid);
	EXPECT_EQ(pose.x_rel, 0.f);
	EXPECT_GE(pose.timestamp, before);

	lt.frame = 8;
	send(MAVLINK_MSG_ID_LANDING_TARGET, mavlink_msg_landing_target_pack_payload, lt);
	sync();
	// A position in a frame that is not supported must not fall back to the angle report either.
	EXPECT_FALSE(target.any() || irlock.any());
	EXPECT_TRUE(critical_text("Landing target: coordinate frame 8 unsupported\t"));
	EXPECT_TRUE(event_sent(events::ID("mavlink_rcv_lnd_target_unsup_coord")));

	mavlink_set_gps_global_origin_t origin{};
	origin.target_system = 2;
	// Latitude and longitude are in 1e-7 degrees and the altitude in millimetres, so the command
	// below carries 47.397742, 8.545594 and 488.5.
	origin.latitude = 473977420;
	origin.longitude = 85455940;
	origin.altitude = 488500;
	send(MAVLINK_MSG_ID_SET_GPS_GLOBAL_ORIGIN, mavlink_msg_set_gps_global_origin_pack_payload, origin);
	sync();
	EXPECT_FALSE(commands.any()) << "for system 2";
	origin.target_system = 1;
	send(MAVLINK_MSG_ID_SET_GPS_GLOBAL_ORIGIN, mavlink_msg_set_gps_global_origin_pack_payload, origin);
	vehicle_command_s cmd{};
	ASSERT_TRUE(commands.next(cmd));
	EXPECT_EQ(cmd.command, vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN);
	// A tolerance of 1e-9 degrees holds only if the value stays in double precision from end to
	// end; a float would be off by far more.
	EXPECT_NEAR(cmd.param5, 47.397742, 1e-9);
	EXPECT_NEAR(cmd.param6, 8.545594, 1e-9);
	EXPECT_FLOAT_EQ(cmd.param7, 488.5f);
	EXPECT_EQ(cmd.target_system, 1);
	EXPECT_EQ(cmd.target_component, 0);
	// 255 and 190 are the system and component that send() uses when the call names none.
	EXPECT_EQ(cmd.source_system, 255);
	EXPECT_EQ(cmd.source_component, 190);
	EXPECT_TRUE(cmd.from_external);
}

// ---- gimbal ----

TEST_F(InputsTest, GimbalMessagesAreCopiedForTheGimbalManager)
{
	Watch<gimbal_device_information_s> information(ORB_ID(gimbal_device_information));
	Watch<gimbal_device_attitude_status_s> status(ORB_ID(gimbal_device_attitude_status));
	Watch<gimbal_manager_set_attitude_s> set_attitude(ORB_ID(gimbal_manager_set_attitude));
	Watch<gimbal_manager_set_manual_control_s> manual(ORB_ID(gimbal_manager_set_manual_control));

	mavlink_gimbal_device_information_t info{};
	strcpy(info.vendor_name, "vendor");
	strcpy(info.model_name, "model");
	info.uid = 0x1122334455667788ull;
	info.firmware_version = 7;
	info.cap_flags = 0x0F;
	info.pitch_min = -1.5f;
	info.yaw_max = 3.f;
	// Differs from the sending component 154, so the check can tell which of the two ends up in
	// the record.
	info.gimbal_device_id = 1;
	// Sent as component 154 of the vehicle's own system, as a gimbal on board would.
	send(MAVLINK_MSG_ID_GIMBAL_DEVICE_INFORMATION, mavlink_msg_gimbal_device_information_pack_payload, info, 1, 154);
	gimbal_device_information_s gi{};
	ASSERT_TRUE(information.next(gi));
	EXPECT_EQ(gi.gimbal_device_id, 154) << "the sender's component, not the field";
	EXPECT_STREQ(gi.vendor_name, "vendor");
	EXPECT_STREQ(gi.model_name, "model");
	EXPECT_EQ(gi.uid, 0x1122334455667788ull);
	EXPECT_EQ(gi.firmware_version, 7u);
	EXPECT_EQ(gi.cap_flags, 0x0F);
	EXPECT_EQ(gi.pitch_min, -1.5f);
	EXPECT_EQ(gi.yaw_max, 3.f);

	mavlink_gimbal_device_attitude_status_t as{};
	as.target_system = 1;
	as.target_component = 1;
	as.flags = 0x24;
	as.q[0] = 1.f;
	as.angular_velocity_z = 0.5f;
	as.failure_flags = 0x100;
	as.delta_yaw = 1.2f;
	as.delta_yaw_velocity = 0.3f;
	as.gimbal_device_id = 2;
	send(MAVLINK_MSG_ID_GIMBAL_DEVICE_ATTITUDE_STATUS, mavlink_msg_gimbal_device_attitude_status_pack_payload, as, 1, 154);
	gimbal_device_attitude_status_s gs{};
	ASSERT_TRUE(status.next(gs));
	EXPECT_EQ(gs.delta_yaw, 0.f);
	EXPECT_EQ(gs.delta_yaw_velocity, 0.f);
	EXPECT_EQ(gs.device_flags, 0x24);
	EXPECT_EQ(gs.failure_flags, 0x100u);
	EXPECT_EQ(gs.angular_velocity_z, 0.5f);
	// Here the field of the message is kept, unlike in the device information above, where the
	// sender's component takes its place.
	EXPECT_EQ(gs.gimbal_device_id, 2);
	EXPECT_TRUE(gs.received_from_mavlink);

	mavlink_gimbal_manager_set_attitude_t sa{};
	sa.target_system = 1;
	sa.target_component = 1;
	sa.flags = 12;
	sa.gimbal_device_id = 0;
	sa.q[0] = 1.f;
	// NaN marks an axis that is not commanded and has to reach the gimbal manager as NaN.
	sa.angular_velocity_y = NAN;
	send(MAVLINK_MSG_ID_GIMBAL_MANAGER_SET_ATTITUDE, mavlink_msg_gimbal_manager_set_attitude_pack_payload, sa);
	gimbal_manager_set_attitude_s gsa{};
	ASSERT_TRUE(set_attitude.next(gsa));
	// The sender is recorded with the request, so that the gimbal manager can tell who asked.
	EXPECT_EQ(gsa.origin_sysid, 255);
	EXPECT_EQ(gsa.origin_compid, 190);
	EXPECT_EQ(gsa.flags, 12u);
	EXPECT_TRUE(isnan(gsa.angular_velocity_y));

	mavlink_gimbal_manager_set_manual_control_t mc{};
	mc.target_system = 3; // copied, not checked
	mc.pitch = 0.5f;
	mc.yaw_rate = -0.25f;
	send(MAVLINK_MSG_ID_GIMBAL_MANAGER_SET_MANUAL_CONTROL, mavlink_msg_gimbal_manager_set_manual_control_pack_payload, mc);
	gimbal_manager_set_manual_control_s gm{};
	ASSERT_TRUE(manual.next(gm));
	EXPECT_EQ(gm.target_system, 3);
	EXPECT_EQ(gm.pitch, 0.5f);
	EXPECT_EQ(gm.yaw_rate, -0.25f);
	EXPECT_EQ(gm.origin_sysid, 255);

	// A gimbal link handles the gimbal messages and nothing else.
	restart("-m gimbal -r 100000");
	send(MAVLINK_MSG_ID_GIMBAL_MANAGER_SET_ATTITUDE, mavlink_msg_gimbal_manager_set_attitude_pack_payload, sa);
	EXPECT_TRUE(set_attitude.next(gsa));
	Watch<debug_key_value_s> values(ORB_ID(debug_key_value));
	mavlink_named_value_float_t nv{};
	strcpy(nv.name, "x");
	send(MAVLINK_MSG_ID_NAMED_VALUE_FLOAT, mavlink_msg_named_value_float_pack_payload, nv);
	// This second gimbal message serves as the marker. The debug marker behind sync() would not be
	// handled on such a link, but messages are handled in order, so once this one is published the
	// named value has been passed over.
	send(MAVLINK_MSG_ID_GIMBAL_MANAGER_SET_ATTITUDE, mavlink_msg_gimbal_manager_set_attitude_pack_payload, sa);
	EXPECT_TRUE(set_attitude.next(gsa));
	EXPECT_FALSE(values.any());
}

// ---- tunes and texts ----

TEST_F(InputsTest, ATuneOverTwoFieldsIsPlayedNoteByNote)
{
	Watch<tune_control_s> tunes(ORB_ID(tune_control));
	// 30 characters in the first field (21 notes) and 20 in the second, at a fast tempo.
	const std::string first = "MFT255L64CDEFGABCDEFGABCDEFGAB";
	const std::string second = "CDEFGABCDEFGABCDEFGA";
	ASSERT_EQ(first.size(), 30u);
	mavlink_play_tune_t tune{};
	tune.target_system = 1;
	tune.target_component = 1;
	// The first field is filled to its last byte and has no terminator, so memcpy is used and the
	// receiver must join the two fields by length. Losing or doubling a character at the seam
	// would change the note count.
	memcpy(tune.tune, first.data(), 30);
	memcpy(tune.tune2, second.data(), second.size());

	// The expected notes come from parsing the joined string here, with the same defaults and
	// volume that the link is expected to use.
	Tunes parser(4, Tunes::NoteMode::NORMAL, 4, 120);
	const std::string whole = first + second;
	parser.set_string(whole.c_str(), 20);
	std::vector<tune_control_s> want;
	unsigned f, d, si;

	while (parser.get_next_note(f, d, si) == Tunes::Status::Continue) {
		tune_control_s n{};
		n.frequency = static_cast<uint16_t>(f);
		n.duration = d;
		n.silence = si;
		want.push_back(n);
	}

	// 21 notes from the first field and 20 from the second.
	ASSERT_EQ(want.size(), 41u);
	send(MAVLINK_MSG_ID_PLAY_TUNE, mavlink_msg_play_tune_pack_payload, tune);
	std::vector<tune_control_s> got;
	tune_control_s n{};

	// Ends when all the notes have come or when one does not arrive in time; the size check after
	// it tells the two apart.
	while (got.size() < want.size() && tunes.next(n, 3000)) {
		got.push_back(n);
	}

	ASSERT_EQ(got.size(), want.size());

	for (size_t i = 0; i < got.size(); i++) {
		EXPECT_EQ(got[i].frequency, want[i].frequency) << i;
		EXPECT_EQ(got[i].duration, want[i].duration) << i;
		EXPECT_EQ(got[i].volume, 20);

		if (i > 0) {
			// Real time is used here, so only a lower bound can be given: a note may come late,
			// but not before the previous one and its silence are over.
			EXPECT_GE(got[i].timestamp - got[i - 1].timestamp, uint64_t{got[i - 1].duration} + got[i - 1].silence)
					<< "note " << i << " waits for the one before";
		}
	}

	sync();
	EXPECT_FALSE(tunes.any()) << "the tune is over";
}

TEST_F(InputsTest, ANewTuneReplacesThePlayingOneAndUnknownFormatsAreRefused)
{
	Watch<tune_control_s> tunes(ORB_ID(tune_control));
	vyr_test::LogLines log;
	mavlink_play_tune_v2_t v2{};
	v2.target_system = 0;
	// A format the link does not play: it must be named in the log, and no note may be heard.
	v2.format = 2;
	strcpy(v2.tune, "CDE");
	send(MAVLINK_MSG_ID_PLAY_TUNE_V2, mavlink_msg_play_tune_v2_pack_payload, v2);
	sync();
	EXPECT_FALSE(tunes.any());
	EXPECT_TRUE(log.contains("Tune format 2 not supported")) << log.text();

	// Whole notes at the slowest tempo: 7.5 s each.
	v2.format = 1;
	strcpy(v2.tune, "T32L1CCCC");
	send(MAVLINK_MSG_ID_PLAY_TUNE_V2, mavlink_msg_play_tune_v2_pack_payload, v2);
	tune_control_s n{};
	ASSERT_TRUE(tunes.next(n));
	// Kept for comparison, to recognise the note of the next tune.
	const uint16_t slow = n.frequency;
	// Of the 7.5 s a part is silence, so the sounding time is checked against a lower bound of 6
	// s.
	EXPECT_GT(n.duration, 6000000u);

	strcpy(v2.tune, "T255L64O6A");
	send(MAVLINK_MSG_ID_PLAY_TUNE_V2, mavlink_msg_play_tune_v2_pack_payload, v2);
	// The wait is far shorter than the 7.5 s of the playing note, so a tune that was merely queued
	// would fail here.
	ASSERT_TRUE(tunes.next(n, 1000)) << "at once, not after the playing note";
	EXPECT_NE(n.frequency, slow);
	// A 64th at tempo 255 lasts 60 / 255 * 4 / 64 s, about 14.7 ms.
	EXPECT_LT(n.duration, 20000u);
	sync();
	// Three notes of the slow tune were still to come; none of them may follow once it has been
	// replaced.
	EXPECT_FALSE(tunes.any());

	// A tune for another component is not ours.
	v2.target_component = 5;
	send(MAVLINK_MSG_ID_PLAY_TUNE_V2, mavlink_msg_play_tune_v2_pack_payload, v2);
	sync();
	EXPECT_FALSE(tunes.any());
}

TEST_F(InputsTest, StatusTextsOfOurComponentsReachTheLog)
{
	// The texts published on log_message besides the console's own lines ("[module] ...").
	vEDO::Subscription lines{ORB_ID(log_message)};
	// Reads everything that is waiting and keeps only lines without a leading bracket, so module
	// messages printed meanwhile do not upset the counts.
	const auto take = [&]() {
		std::vector<log_message_s> out;
		log_message_s line;

		while (lines.update(&line)) {
			if (line.text[0] != '[') {
				out.push_back(line);
			}
		}

		return out;
	};
	// Waits for at least one text and expects exactly one, which would catch chunks being
	// published separately.
	const auto next_text = [&](log_message_s & out) {
		std::vector<log_message_s> got;
		const bool ok = vyr_test::wait_for([&]() {
			got = take();
			return !got.empty();
		}, 3000);

		if (ok) {
			out = got.front();
			EXPECT_EQ(got.size(), 1u);
		}

		return ok;
	};
	// Throws away texts from before this test.
	take();

	const std::string part1(50, 'a');
	const std::string part2 = "bbbbbbbbbb";
	mavlink_statustext_t st{};
	st.severity = 4;
	st.id = 11;
	// All 50 bytes are used, so the text has no terminator and counts as a chunk that goes on.
	memcpy(st.text, part1.data(), 50);
	const hrt_abstime first_chunk = hrt_absolute_time();
	// Component 99 of system 1, so another component of this vehicle.
	send(MAVLINK_MSG_ID_STATUSTEXT, mavlink_msg_statustext_pack_payload, st, 1, 99);
	st.chunk_seq = 1;
	st.severity = 6;
	// The second chunk is shorter than the first. Without clearing, 40 of the old characters would
	// remain behind it, and the chunk would look full and unfinished.
	memset(st.text, 0, sizeof(st.text));
	memcpy(st.text, part2.data(), part2.size());
	send(MAVLINK_MSG_ID_STATUSTEXT, mavlink_msg_statustext_pack_payload, st, 1, 99);
	log_message_s text{};
	ASSERT_TRUE(next_text(text));
	EXPECT_EQ(std::string(text.text), part1 + part2) << "one record for both chunks";
	// The first chunk's 4 is kept, although the second came with 6.
	EXPECT_EQ(text.severity, 4);
	EXPECT_GE(text.timestamp, first_chunk);

	// Chunk 1 lost: the next text ends the first with the mark.
	st.chunk_seq = 0;
	st.id = 12;
	memcpy(st.text, part1.data(), 50);
	send(MAVLINK_MSG_ID_STATUSTEXT, mavlink_msg_statustext_pack_payload, st, 1, 99);
	sync();
	EXPECT_TRUE(take().empty()) << "waiting for chunk 1";
	// Id 0 is a text on its own, so it cannot continue number 12, and the waiting text has to be
	// closed first. That is why two records come from this one message, the older text before the
	// newer.
	st.id = 0;
	memset(st.text, 0, sizeof(st.text));
	strcpy(st.text, "camera ready");
	send(MAVLINK_MSG_ID_STATUSTEXT, mavlink_msg_statustext_pack_payload, st, 1, 99);
	sync();
	const std::vector<log_message_s> both = take();
	ASSERT_EQ(both.size(), 2u);
	EXPECT_EQ(std::string(both[0].text), part1 + "[ missing ... ]");
	EXPECT_STREQ(both[1].text, "camera ready");

	// Another vehicle's texts are not ours.
	strcpy(st.text, "other");
	send(MAVLINK_MSG_ID_STATUSTEXT, mavlink_msg_statustext_pack_payload, st, 2, 99);
	sync();
	EXPECT_TRUE(take().empty());
}

// ---- traffic, follow target, Remote ID ----

TEST_F(InputsTest, TrafficReportsKeepTheirValidityAndMayBeRetransmitted)
{
	Watch<transponder_report_s> traffic(ORB_ID(transponder_report));
	// The low six flag bits are kept, 0x0100 is added to each report and the other bits are
	// dropped: 0x8005 becomes 0x0105, and 0x0040 leaves only 0x0100. Headings are hundredths of a
	// degree; 36000 gives a full turn and is not wrapped to 0.
	const struct {
		uint16_t flags_in, flags_out, heading;
		float heading_rad;
	} cases[] = {
		{0x003F, 0x013F, 36000, 2.f * static_cast<float>(M_PI)},
		{0x0040, 0x0100, 9000, static_cast<float>(M_PI_2)},
		{0x8005, 0x0105, 0, 0.f},
	};

	for (const auto &c : cases) {
		mavlink_adsb_vehicle_t a{};
		a.ICAO_address = 0xABCDEF;
		a.lat = 473977420;
		a.lon = -85455940;
		a.altitude_type = 1;
		// Altitude is in millimetres and the speeds in centimetres per second, so 1234567 gives
		// 1234.567 m, 2500 gives 25 m/s and -150 gives -1.5 m/s.
		a.altitude = 1234567;
		a.heading = c.heading;
		a.hor_velocity = 2500;
		a.ver_velocity = -150;
		// Eight characters with the trailing blank and no terminator, so both the copy and the
		// comparison go by length.
		memcpy(a.callsign, "VYR1234 ", 8);
		a.emitter_type = 14;
		a.tslc = 2;
		a.flags = c.flags_in;
		a.squawk = 7000;
		send(MAVLINK_MSG_ID_ADSB_VEHICLE, mavlink_msg_adsb_vehicle_pack_payload, a);
		transponder_report_s r{};
		ASSERT_TRUE(traffic.next(r));
		EXPECT_EQ(r.flags, c.flags_out) << std::hex << c.flags_in;
		EXPECT_NEAR(r.heading, c.heading_rad, 1e-5f) << c.heading;
		EXPECT_EQ(r.icao_address, 0xABCDEFu);
		EXPECT_NEAR(r.lat, 47.397742, 1e-9);
		EXPECT_NEAR(r.lon, -8.545594, 1e-9);
		EXPECT_FLOAT_EQ(r.altitude, 1234.567f);
		EXPECT_FLOAT_EQ(r.hor_velocity, 25.f);
		EXPECT_FLOAT_EQ(r.ver_velocity, -1.5f);
		EXPECT_EQ(strncmp(r.callsign, "VYR1234 ", 8), 0);
		EXPECT_EQ(r.emitter_type, 14);
		EXPECT_EQ(r.tslc, 2);
		EXPECT_EQ(r.squawk, 7000);
		EXPECT_EQ(r.altitude_type, 1);
	}
}

TEST_F(InputsTest, FollowTargetAndRemoteIdMessagesAreCopied)
{
	Watch<follow_target_s> follow(ORB_ID(follow_target));
	Watch<open_drone_id_operator_id_s> operator_id(ORB_ID(open_drone_id_operator_id));
	Watch<open_drone_id_self_id_s> self_id(ORB_ID(open_drone_id_self_id));
	Watch<open_drone_id_system_s> system(ORB_ID(open_drone_id_system));

	mavlink_follow_target_t ft{};
	// In 1e-7 degrees. The last digit would be lost in a float, so the tight tolerance below
	// checks that the record keeps double precision.
	ft.lat = 470000001;
	ft.lon = 80000002;
	ft.alt = 512.5f;
	ft.vel[0] = 1.f;
	ft.vel[1] = 2.f;
	ft.vel[2] = 3.f;
	ft.est_capabilities = 7;
	send(MAVLINK_MSG_ID_FOLLOW_TARGET, mavlink_msg_follow_target_pack_payload, ft);
	follow_target_s t{};
	ASSERT_TRUE(follow.next(t));
	EXPECT_NEAR(t.lat, 47.0000001, 1e-9);
	EXPECT_EQ(t.alt, 512.5f);
	EXPECT_EQ(t.vx, 1.f);
	EXPECT_EQ(t.vy, 2.f);
	EXPECT_EQ(t.vz, 3.f);
	EXPECT_EQ(t.est_cap, 0);

	mavlink_open_drone_id_operator_id_t op{};
	op.id_or_mac[19] = 0x5A;
	op.operator_id_type = 0;
	// Twenty characters are copied and compared by length, because no terminator is written after
	// them.
	memcpy(op.operator_id, "FIN87astrdge12k8xyz1", 20);
	send(MAVLINK_MSG_ID_OPEN_DRONE_ID_OPERATOR_ID, mavlink_msg_open_drone_id_operator_id_pack_payload, op);
	open_drone_id_operator_id_s o{};
	ASSERT_TRUE(operator_id.next(o));
	EXPECT_EQ(o.id_or_mac[19], 0x5A);
	EXPECT_EQ(memcmp(o.operator_id, "FIN87astrdge12k8xyz1", 20), 0);

	mavlink_open_drone_id_self_id_t self{};
	self.description_type = 1;
	// Only the first 23 characters of the literal are taken, and the comparison below uses the
	// same length.
	memcpy(self.description, "survey flight over the farm", 23);
	send(MAVLINK_MSG_ID_OPEN_DRONE_ID_SELF_ID, mavlink_msg_open_drone_id_self_id_pack_payload, self);
	open_drone_id_self_id_s s{};
	ASSERT_TRUE(self_id.next(s));
	EXPECT_EQ(s.description_type, 1);
	EXPECT_EQ(memcmp(s.description, "survey flight over the farm", 23), 0);

	mavlink_open_drone_id_system_t sys{};
	sys.operator_location_type = 1;
	sys.classification_type = 1;
	sys.operator_latitude = 473977420;
	sys.operator_longitude = 85455940;
	sys.area_count = 1;
	sys.area_radius = 50;
	sys.area_ceiling = 120.f;
	sys.area_floor = -10.f;
	sys.category_eu = 2;
	sys.class_eu = 3;
	sys.operator_altitude_geo = 488.f;
	// A small number that a receive time would not be mistaken for.
	sys.timestamp = 99;
	send(MAVLINK_MSG_ID_OPEN_DRONE_ID_SYSTEM, mavlink_msg_open_drone_id_system_pack_payload, sys);
	open_drone_id_system_s y{};
	const hrt_abstime before = hrt_absolute_time();
	ASSERT_TRUE(system.next(y));
	// The coordinates stay integers in 1e-7 degrees here, unlike those of the follow target, which
	// become degrees.
	EXPECT_EQ(y.operator_latitude, 473977420);
	EXPECT_EQ(y.area_radius, 50);
	EXPECT_EQ(y.area_floor, -10.f);
	EXPECT_EQ(y.class_eu, 3);
	EXPECT_EQ(y.operator_altitude_geo, 488.f);
	EXPECT_GT(y.timestamp, 99u) << "the receive time, not the message's";
	(void)before;
}

// ---- peripherals, ping, corrections, tunnels, debug values ----

TEST_F(InputsTest, ASmartBatteryOfOurVehicleIsABatteryStatus)
{
	// The thresholds are fractions and the message gives percent: 4 % is below 0.05, 6 % lies
	// between 0.05 and 0.07, 10 % between 0.07 and 0.15, and 80 % above them all. The restart
	// makes the link use these values.
	set_param("BAT_EMERGEN_THR", 0.05f);
	set_param("BAT_CRIT_THR", 0.07f);
	set_param("BAT_LOW_THR", 0.15f);
	restart();
	Watch<battery_status_s> battery(ORB_ID(battery_status));
	const struct {
		int8_t remaining;
		uint8_t warning;
	} cases[] = {{4, battery_status_s::WARNING_EMERGENCY}, {6, battery_status_s::WARNING_CRITICAL},
		{10, battery_status_s::WARNING_LOW}, {80, battery_status_s::WARNING_NONE}
	};

	for (const auto &c : cases) {
		mavlink_battery_status_t b{};

		for (uint16_t &v : b.voltages) {
			// 65535 marks a cell that is not there, so the list is filled with it before the real
			// cells are written.
			v = UINT16_MAX;
		}

		// Three cells of 4000 mV add up to 12 V. The list ends at the first marker, index 3, so
		// the value written at index 4 must change neither the count nor the sum.
		b.voltages[0] = b.voltages[1] = b.voltages[2] = 4000;
		b.voltages[4] = 4000; // after the end marker: not a cell
		// Currents are in hundredths of an ampere and temperatures in hundredths of a degree: 1250
		// gives 12.5 A and 3125 gives 31.25 degrees.
		b.current_battery = 1250;
		b.current_consumed = 800;
		b.temperature = 3125;
		b.battery_remaining = c.remaining;
		// Another component of the same system; that is what makes it a battery of this vehicle.
		send(MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_pack_payload, b, 1, 99);
		battery_status_s out{};
		ASSERT_TRUE(battery.next(out));
		EXPECT_FLOAT_EQ(out.voltage_v, 12.f);
		EXPECT_EQ(out.cell_count, 3);
		EXPECT_FLOAT_EQ(out.voltage_cell_v[2], 4.f);
		EXPECT_EQ(out.voltage_cell_v[3], 0.f);
		EXPECT_FLOAT_EQ(out.current_a, 12.5f);
		EXPECT_FLOAT_EQ(out.discharged_mah, 800.f);
		EXPECT_FLOAT_EQ(out.temperature, 31.25f);
		EXPECT_FLOAT_EQ(out.remaining, c.remaining * 0.01f);
		EXPECT_TRUE(out.connected);
		EXPECT_EQ(out.warning, c.warning) << int(c.remaining);
	}

	// Ten cells at most; our own component and other systems are no smart battery of ours.
	mavlink_battery_status_t b{};

	for (uint16_t &v : b.voltages) {
		// All ten entries are in use and there is no end marker, so the count must stop at the
		// size of the array: 10 * 3.7 V = 37 V.
		v = 3700;
	}

	// Component 1 of system 1 is the autopilot's own address, and the next message comes from a
	// different system. Both are ignored, while the same battery from component 99 is accepted
	// afterwards.
	send(MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_pack_payload, b, 1, 1);
	send(MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_pack_payload, b, 255, 190);
	sync();
	EXPECT_FALSE(battery.any());
	send(MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_pack_payload, b, 1, 99);
	battery_status_s out{};
	ASSERT_TRUE(battery.next(out));
	EXPECT_EQ(out.cell_count, 10);
	EXPECT_FLOAT_EQ(out.voltage_v, 37.f);
}

TEST_F(InputsTest, PingsAreAnsweredAndAnswersMeasured)
{
	Watch<ping_s> pings(ORB_ID(ping));
	// The target stays 0, which makes this a request and not an answer to one of the link's own
	// pings.
	mavlink_ping_t request{};
	request.time_usec = 0x0102030405060708ull;
	request.seq = 77;
	// The mark is set before sending, so the search covers what arrives from here on and cannot
	// miss a quick answer.
	size_t from = peer().mark();
	send(MAVLINK_MSG_ID_PING, mavlink_msg_ping_pack_payload, request, 42, 7);
	const mavlink_test::Received *answer = peer().wait_for([](const mavlink_message_t &m) {
		mavlink_ping_t p;
		return m.msgid == MAVLINK_MSG_ID_PING && (mavlink_msg_ping_decode(&m, &p), p.seq == 77);
	}, 3000, &from);
	ASSERT_NE(answer, nullptr);
	mavlink_ping_t p{};
	mavlink_msg_ping_decode(&answer->msg, &p);
	// The answer returns the time and the sequence unchanged, since the sender works out its round
	// trip from them, and is addressed to the sender, 42 and 7.
	EXPECT_EQ(p.time_usec, 0x0102030405060708ull);
	EXPECT_EQ(p.target_system, 42);
	EXPECT_EQ(p.target_component, 7);
	EXPECT_EQ(answer->msg.sysid, 1);

	// Answers to our pings: sequence 7, then 10 (8 and 9 lost).
	const struct {
		uint32_t seq;
		uint32_t dropped;
	} answers[] = {{7, 0}, {10, 2}, {11, 2}};

	for (const auto &a : answers) {
		mavlink_ping_t reply{};
		// Dated 5 ms back, so the measured round trip has a known lower limit; the upper limit is
		// wide because the clock is real.
		reply.time_usec = hrt_absolute_time() - 5000;
		reply.seq = a.seq;
		// An answer carries the address of the one that asked, here the link itself.
		reply.target_system = 1;
		reply.target_component = 1;
		send(MAVLINK_MSG_ID_PING, mavlink_msg_ping_pack_payload, reply, 42, 7);
		ping_s out{};
		ASSERT_TRUE(pings.next(out)) << a.seq;
		EXPECT_EQ(out.ping_sequence, a.seq);
		EXPECT_EQ(out.dropped_packets, a.dropped) << a.seq;
		EXPECT_GE(out.rtt_ms, 5.f);
		EXPECT_LT(out.rtt_ms, 5000.f);
		EXPECT_EQ(out.ping_time, reply.time_usec);
		EXPECT_EQ(out.system_id, 42);
		EXPECT_EQ(out.component_id, 7);
	}

	// The link keeps the same figures for its status output, so they have to agree with the last
	// record.
	const Mavlink::PingStatistics &stats = mavlink_module_instances[0]->ping_statistics();
	EXPECT_EQ(stats.last_ping_seq, 11u);
	EXPECT_EQ(stats.dropped_packets, 2u);
	EXPECT_GE(stats.min_rtt, 5.f);
	EXPECT_GE(stats.max_rtt, stats.min_rtt);
	// Remembers where the console output ends, so that only the text of this status command is
	// searched.
	const size_t printed = console.text().size();
	ASSERT_EQ(console.run("status"), 0);
	const std::string status = console.text().substr(printed);
	EXPECT_NE(status.find("\tping statistics:\n\t  last: "), std::string::npos) << status;
	EXPECT_NE(status.find("\t  dropped packets: 2\n"), std::string::npos) << status;

	// A ping to another system is neither answered nor measured.
	mavlink_ping_t other{};
	other.seq = 99;
	other.target_system = 5;
	// A new mark, so that the answer to the first request is not searched again.
	from = peer().mark();
	send(MAVLINK_MSG_ID_PING, mavlink_msg_ping_pack_payload, other, 42, 7);
	sync();
	EXPECT_FALSE(pings.any());
	peer().pump(0); // an answer would have gone out before the marker was handled
	EXPECT_TRUE(peer().wait_for([](const mavlink_message_t &m) {
		mavlink_ping_t q;
		return m.msgid == MAVLINK_MSG_ID_PING && (mavlink_msg_ping_decode(&m, &q), q.seq == 99);
	}, 0, &from) == nullptr);
}

TEST_F(InputsTest, PeripheralStatusIsCopied)
{
	Watch<radio_status_s> radio(ORB_ID(radio_status));
	Watch<cellular_status_s> cellular(ORB_ID(cellular_status));
	Watch<generator_status_s> generator(ORB_ID(generator_status));
	Watch<onboard_computer_status_s> computer(ORB_ID(onboard_computer_status));
	Watch<gps_inject_data_s> corrections(ORB_ID(gps_inject_data));

	mavlink_radio_status_t rs{};
	rs.rssi = 200;
	rs.remrssi = 190;
	rs.txbuf = 80;
	rs.noise = 30;
	rs.remnoise = 31;
	rs.rxerrors = 3;
	rs.fixed = 4;
	// Sent from the vehicle's own system, as a radio attached to it would.
	send(MAVLINK_MSG_ID_RADIO_STATUS, mavlink_msg_radio_status_pack_payload, rs, 1, 68);
	radio_status_s r{};
	ASSERT_TRUE(radio.next(r));
	EXPECT_EQ(r.rssi, 200);
	EXPECT_EQ(r.remote_rssi, 190);
	EXPECT_EQ(r.txbuf, 80);
	EXPECT_EQ(r.remote_noise, 31);
	EXPECT_EQ(r.fix, 4);
	// The status is not only published: the link keeps it for itself as well, and both must show
	// the same buffer level.
	EXPECT_EQ(mavlink_module_instances[0]->get_radio_status().txbuf, 80) << "handed to the link";

	mavlink_cellular_status_t cs{};
	cs.status = 6;
	cs.quality = 70;
	cs.mcc = 228;
	cs.mnc = 1;
	cs.lac = 4321;
	send(MAVLINK_MSG_ID_CELLULAR_STATUS, mavlink_msg_cellular_status_pack_payload, cs);
	cellular_status_s c{};
	ASSERT_TRUE(cellular.next(c));
	EXPECT_EQ(c.status, 6);
	EXPECT_EQ(c.quality, 70);
	EXPECT_EQ(c.mcc, 228);
	EXPECT_EQ(c.lac, 4321);

	mavlink_generator_status_t gs{};
	// Bit 32 is set, so a copy through a 32-bit field would show as 0.
	gs.status = 0x100000000ull;
	gs.generator_speed = 6000;
	gs.bus_voltage = 48.5f;
	// Negative values check that the sign is kept; the same goes for the maintenance time, the
	// core temperature and the fan speed below.
	gs.rectifier_temperature = -5;
	gs.runtime = 3600;
	gs.time_until_maintenance = -60;
	send(MAVLINK_MSG_ID_GENERATOR_STATUS, mavlink_msg_generator_status_pack_payload, gs);
	generator_status_s g{};
	ASSERT_TRUE(generator.next(g));
	EXPECT_EQ(g.status, 0x100000000ull);
	EXPECT_EQ(g.generator_speed, 6000);
	EXPECT_EQ(g.bus_voltage, 48.5f);
	EXPECT_EQ(g.rectifier_temperature, -5);
	EXPECT_EQ(g.time_until_maintenance, -60);

	mavlink_onboard_computer_status_t oc{};
	oc.uptime = 12345;
	oc.type = 1;
	// High indices are set in several arrays, so a copy that stops early would be noticed.
	oc.cpu_cores[7] = 90;
	oc.temperature_core[0] = -3;
	oc.fan_speed[3] = -1;
	oc.ram_total = 8192;
	oc.link_rx_max[5] = 1000000;
	send(MAVLINK_MSG_ID_ONBOARD_COMPUTER_STATUS, mavlink_msg_onboard_computer_status_pack_payload, oc, 1, 191);
	onboard_computer_status_s o{};
	ASSERT_TRUE(computer.next(o));
	EXPECT_EQ(o.uptime, 12345u);
	EXPECT_EQ(o.cpu_cores[7], 90);
	EXPECT_EQ(o.temperature_core[0], -3);
	EXPECT_EQ(o.fan_speed[3], -1);
	EXPECT_EQ(o.ram_total, 8192u);
	EXPECT_EQ(o.link_rx_max[5], 1000000u);

	mavlink_gps_rtcm_data_t rtcm{};
	// The value is 1 + 4 + 40 = 45. It is passed on as it is, so that a reader can put the
	// fragments in order.
	rtcm.flags = 0x01 | (2 << 1) | (5 << 3); // fragmented, fragment 2, sequence 5
	rtcm.len = 180;

	// Each byte holds its own index, so a shifted or shortened copy shows at the end.
	for (int i = 0; i < 180; i++) {
		rtcm.data[i] = static_cast<uint8_t>(i);
	}

	send(MAVLINK_MSG_ID_GPS_RTCM_DATA, mavlink_msg_gps_rtcm_data_pack_payload, rtcm);
	gps_inject_data_s d{};
	ASSERT_TRUE(corrections.next(d));
	EXPECT_EQ(d.len, 180);
	EXPECT_EQ(d.flags, rtcm.flags);
	EXPECT_EQ(d.data[179], 179);
	// The byte just after the data must be 0 and not a leftover.
	EXPECT_EQ(d.data[180], 0);
	EXPECT_EQ(d.device_id, 0u);
	rtcm.len = 200; // more than the message holds
	send(MAVLINK_MSG_ID_GPS_RTCM_DATA, mavlink_msg_gps_rtcm_data_pack_payload, rtcm);
	ASSERT_TRUE(corrections.next(d));
	// The length is cut to the 180 bytes that the message can carry; taking 200 as given would
	// read past its data.
	EXPECT_EQ(d.len, 180);
}

TEST_F(InputsTest, TunnelsAndDebugValues)
{
	Watch<mavlink_tunnel_s> tunnel(ORB_ID(mavlink_tunnel));
	Watch<mavlink_tunnel_s> passthrough(ORB_ID(esc_serial_passthru));
	Watch<debug_key_value_s> values(ORB_ID(debug_key_value));
	Watch<debug_vect_s> vectors(ORB_ID(debug_vect));
	Watch<debug_array_s> arrays(ORB_ID(debug_array));

	mavlink_tunnel_t t{};
	t.target_system = 1;
	t.target_component = 2;
	// The payload type picks the topic: 211 goes to the ESC passthrough, and the other type tried
	// below to the general tunnel. The target component 2 is copied and does not stop the message.
	t.payload_type = 211;
	t.payload_length = 3;
	t.payload[0] = 0xAA;
	t.payload[2] = 0xCC;
	send(MAVLINK_MSG_ID_TUNNEL, mavlink_msg_tunnel_pack_payload, t);
	mavlink_tunnel_s out{};
	ASSERT_TRUE(passthrough.next(out));
	EXPECT_EQ(out.payload_type, 211);
	EXPECT_EQ(out.payload_length, 3);
	EXPECT_EQ(out.payload[2], 0xCC);
	EXPECT_EQ(out.target_component, 2);
	t.payload_type = 0x8001;
	send(MAVLINK_MSG_ID_TUNNEL, mavlink_msg_tunnel_pack_payload, t);
	ASSERT_TRUE(tunnel.next(out));
	EXPECT_EQ(out.payload_type, 0x8001);
	sync();
	// The second message must reach one topic only, and the marker makes sure that it has been
	// handled in full.
	EXPECT_FALSE(passthrough.any());

	mavlink_named_value_float_t nf{};
	memcpy(nf.name, "0123456789", 10); // 10 characters, not terminated
	nf.value = 2.5f;
	send(MAVLINK_MSG_ID_NAMED_VALUE_FLOAT, mavlink_msg_named_value_float_pack_payload, nf);
	debug_key_value_s kv{};
	ASSERT_TRUE(values.next(kv));
	// The record's key needs its last byte for the terminator, so of ten characters nine remain.
	EXPECT_STREQ(kv.key, "012345678");
	EXPECT_EQ(kv.value, 2.5f);

	mavlink_named_value_int_t ni{};
	strcpy(ni.name, "count");
	ni.value = -7;
	send(MAVLINK_MSG_ID_NAMED_VALUE_INT, mavlink_msg_named_value_int_pack_payload, ni);
	ASSERT_TRUE(values.next(kv));
	EXPECT_STREQ(kv.key, "count");
	// Integer values share the topic with the float ones and are converted, so -7 arrives as -7.0.
	EXPECT_EQ(kv.value, -7.f);

	mavlink_debug_vect_t dv{};
	// Ten characters without a terminator again; the record keeps nine.
	memcpy(dv.name, "vectorname", 10);
	dv.x = 1.f;
	dv.z = -3.f;
	send(MAVLINK_MSG_ID_DEBUG_VECT, mavlink_msg_debug_vect_pack_payload, dv);
	debug_vect_s v{};
	ASSERT_TRUE(vectors.next(v));
	EXPECT_STREQ(v.name, "vectornam");
	EXPECT_EQ(v.x, 1.f);
	EXPECT_EQ(v.z, -3.f);

	mavlink_debug_float_array_t da{};
	strcpy(da.name, "arr");
	// Larger than 255, so the id must be carried in more than one byte.
	da.array_id = 513;
	da.data[0] = 0.5f;
	// Index 57 is the last of the 58 values.
	da.data[57] = 57.f;
	send(MAVLINK_MSG_ID_DEBUG_FLOAT_ARRAY, mavlink_msg_debug_float_array_pack_payload, da);
	debug_array_s a{};
	ASSERT_TRUE(arrays.next(a));
	EXPECT_EQ(a.id, 513);
	EXPECT_STREQ(a.name, "arr");
	EXPECT_EQ(a.data[0], 0.5f);
	EXPECT_EQ(a.data[57], 57.f);

	// DEBUG itself carries the markers of these tests: index and value.
	Watch<debug_value_s> debug(ORB_ID(debug_value));
	mavlink_debug_t d{};
	d.ind = 200; // an 8-bit index on the wire, signed in the record
	d.value = -4.25f;
	send(MAVLINK_MSG_ID_DEBUG, mavlink_msg_debug_pack_payload, d);
	debug_value_s dbg{};
	ASSERT_TRUE(debug.next(dbg));
	// 200 does not fit a signed byte and wraps to 200 - 256 = -56.
	EXPECT_EQ(dbg.ind, -56);
	EXPECT_EQ(dbg.value, -4.25f);
}

} // namespace
