// mc_pos_control driven through its topics: parameter consistency and responsiveness on the
// backup cycle without any estimate, the failsafe setpoints, the takeoff states and tilt limit,
// the thrust before takeoff, and estimator resets.

#include "mc_pos_control.hpp"

#include <lib/parameters/param.h>
#include <vEDO/topics/event.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>
#include <vyr_platform_common/events.h>

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

extern "C" int mc_pos_control_main(int argc, char *argv[]);

using matrix::Vector3f;

namespace
{

using vyr_test::LogLines;
using vyr_test::TopicRecorder;

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

constexpr uint64_t kMcPosCycleUs = 20000;

float param_value(const char *name)
{
	float value = NAN;
	const param_t handle = param_find(name);

	if (param_type(handle) == PARAM_TYPE_INT32) {
		int32_t i = 0;
		param_get(handle, &i);
		value = static_cast<float>(i);

	} else {
		param_get(handle, &value);
	}

	return value;
}

class McPosControlTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			started = true;
		}

		static vyr_test::WorkQueueProbe probe{vyr::wq_configurations::nav_and_controllers};
		_probe = &probe;
	}

	void SetUp() override
	{
		param_reset_all();
		// Every test starts well after the previous one's parameter refresh.
		vyr_test_clock_advance(2000000);
	}

	void TearDown() override
	{
		if (MulticopterPositionControl::get_instance() != nullptr) {
			vyr_test::TestClockDriver clock;
			EXPECT_EQ(vyr_test::run_entry(mc_pos_control_main, "mc_pos_control", "stop").status, 0);
		}

		param_reset_all();
	}

	void start()
	{
		const vyr_test::CommandResult result = vyr_test::run_entry(mc_pos_control_main, "mc_pos_control", "start");
		ASSERT_EQ(result.status, 0) << result.out;
		ASSERT_TRUE(_probe->flush());
	}

	// Lets the backup wake-ups run over the given time, without an estimate.
	void idle(uint64_t duration_us)
	{
		for (uint64_t t = 0; t < duration_us; t += 50000) {
			vyr_test_clock_advance(50000);
			ASSERT_TRUE(_probe->flush());
		}
	}

	void mode(bool position_control, bool armed, bool offboard = false)
	{
		vehicle_control_mode_s mode{};
		mode.flag_armed = armed;
		mode.flag_multicopter_position_control_enabled = position_control;
		mode.flag_control_offboard_enabled = offboard;
		mode.flag_control_position_enabled = position_control;
		mode.flag_control_velocity_enabled = position_control;
		mode.flag_control_altitude_enabled = position_control;
		mode.flag_control_climb_rate_enabled = position_control;
		mode.timestamp = hrt_absolute_time();
		_mode_pub.publish(mode);
	}

	void land_detected(bool landed)
	{
		vehicle_land_detected_s land{};
		land.landed = landed;
		land.maybe_landed = landed;
		land.ground_contact = landed;
		land.timestamp = hrt_absolute_time();
		_land_pub.publish(land);
	}

	void trajectory(const Vector3f &position, const Vector3f &velocity = Vector3f(NAN, NAN, NAN))
	{
		trajectory_setpoint_s sp = PositionControl::empty_trajectory_setpoint;
		position.copyTo(sp.position);
		velocity.copyTo(sp.velocity);
		sp.timestamp = hrt_absolute_time();
		_trajectory_pub.publish(sp);
	}

	// One estimate a cycle after the previous; returns once the module ran on it.
	void estimate()
	{
		vyr_test_clock_advance(kMcPosCycleUs);
		_lpos.timestamp_sample = hrt_absolute_time();
		_lpos.timestamp = _lpos.timestamp_sample;
		_lpos_pub.publish(_lpos);
		ASSERT_TRUE(_probe->flush());
	}

	vehicle_local_position_setpoint_s local_setpoint()
	{
		vehicle_local_position_setpoint_s sp{};
		EXPECT_TRUE(_lpos_sp_sub.copy(&sp));
		return sp;
	}

	vehicle_attitude_setpoint_s attitude_setpoint()
	{
		vehicle_attitude_setpoint_s sp{};
		EXPECT_TRUE(_att_sp_sub.copy(&sp));
		return sp;
	}

	takeoff_status_s takeoff_status()
	{
		takeoff_status_s status{};
		EXPECT_TRUE(_takeoff_sub.copy(&status));
		return status;
	}

	// Flying with throw launch (takeoff skipped), holding position at 10 m.
	void fly()
	{
		vyr_test::set_param("COM_THROW_EN", 1);
		start();
		land_detected(false);
		mode(true, true);
		trajectory(Vector3f(0.f, 0.f, -10.f));
		estimate();
		ASSERT_EQ(takeoff_status().takeoff_state, takeoff_status_s::TAKEOFF_STATE_FLIGHT);
	}

	static vyr_test::WorkQueueProbe *_probe;

	vehicle_local_position_s _lpos{[] {
		vehicle_local_position_s lpos{};
		lpos.xy_valid = lpos.z_valid = lpos.v_xy_valid = lpos.v_z_valid = true;
		lpos.z = -10.f;
		lpos.vxy_max = INFINITY;
		return lpos;
	}()};

	vEDO::Publication<vehicle_control_mode_s> _mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<vehicle_land_detected_s> _land_pub{ORB_ID(vehicle_land_detected)};
	vEDO::Publication<trajectory_setpoint_s> _trajectory_pub{ORB_ID(trajectory_setpoint)};
	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _lpos_sp_sub{ORB_ID(vehicle_local_position_setpoint)};
	vEDO::Subscription _att_sp_sub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Subscription _takeoff_sub{ORB_ID(takeoff_status)};
};

vyr_test::WorkQueueProbe *McPosControlTest::_probe = nullptr;

TEST_F(McPosControlTest, InconsistentParametersAreCorrectedAndReported)
{
	struct Case {
		const char *name;
		float value;
		const char *corrected; // parameter corrected, and its new value
		float expected;
		const char *text;
		uint32_t event_id;
		float event_argument;
	};

	const Case cases[] = {
		{"MPC_TILTMAX_AIR", 90.f, "MPC_TILTMAX_AIR", 89.f, "Tilt constrained to safe value", events::ID("mc_pos_ctrl_tilt_set"), 89.f},
		{"MPC_TILTMAX_LND", 60.f, "MPC_TILTMAX_LND", 45.f, "Land tilt has been constrained by max tilt", events::ID("mc_pos_ctrl_land_tilt_set"), 45.f},
		{"MPC_XY_CRUISE", 20.f, "MPC_XY_CRUISE", 12.f, "Cruise speed has been constrained by max speed", events::ID("mc_pos_ctrl_cruise_set"), 12.f},
		{"MPC_VEL_MANUAL", 13.f, "MPC_VEL_MANUAL", 12.f, "Manual speed has been constrained by max speed", events::ID("mc_pos_ctrl_man_vel_set"), 12.f},
		{"MPC_VEL_MAN_BACK", 11.f, "MPC_VEL_MAN_BACK", 10.f, "Manual backward speed has been constrained by forward speed", events::ID("mc_pos_ctrl_man_vel_back_set"), 10.f},
		{"MPC_VEL_MAN_SIDE", 11.f, "MPC_VEL_MAN_SIDE", 10.f, "Manual sideways speed has been constrained by forward speed", events::ID("mc_pos_ctrl_man_vel_side_set"), 10.f},
		{"MPC_Z_V_AUTO_UP", 4.f, "MPC_Z_V_AUTO_UP", 3.f, "Ascent speed has been constrained by max speed", events::ID("mc_pos_ctrl_up_vel_set"), 3.f},
		{"MPC_Z_V_AUTO_DN", 2.f, "MPC_Z_V_AUTO_DN", 1.5f, "Descent speed has been constrained by max speed", events::ID("mc_pos_ctrl_down_vel_set"), 1.5f},
		{"MPC_THR_HOVER", 0.1f, "MPC_THR_HOVER", 0.12f, "Hover thrust has been constrained by min/max", events::ID("mc_pos_ctrl_hover_thrust_set"), 0.12f},
	};

	start();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogLines log;
		TopicRecorder<event_s> events{ORB_ID(event)};

		// As the console's param set does: stored and announced.
		const float value = c.value;
		ASSERT_EQ(param_set(param_find(c.name), &value), 0);
		idle(1200000);

		EXPECT_NEAR(param_value(c.corrected), c.expected, 1e-6f);
		EXPECT_TRUE(log.contains(c.text)) << log.text();

		bool found = false;

		for (const event_s &e : events.take()) {
			if (e.id == c.event_id) {
				float argument = NAN;
				memcpy(&argument, e.arguments, sizeof(argument));
				EXPECT_NEAR(argument, c.event_argument, 1e-6f);
				EXPECT_EQ(e.log_levels & 0xF, static_cast<uint8_t>(events::LogLevel::Warning));
				found = true;
			}
		}

		EXPECT_TRUE(found);
		param_reset_all();
		idle(1200000);
	}
}

TEST_F(McPosControlTest, DefaultsNeedNoCorrection)
{
	LogLines log;
	TopicRecorder<event_s> events{ORB_ID(event)};
	start();
	idle(300000);
	EXPECT_EQ(log.text(), "");
	EXPECT_TRUE(events.take().empty());
}

TEST_F(McPosControlTest, OverallResponsivenessAndSpeedLimits)
{
	struct Case {
		const char *name;
		const char *setting;
		float value;
		std::vector<std::pair<const char *, float>> expected;
	};

	const Case cases[] = {
		{"full responsiveness", "SYS_VEHICLE_RESP", 1.f, {
				{"MPC_ACC_HOR", 15.f}, {"MPC_ACC_HOR_MAX", 15.f}, {"MPC_MAN_Y_MAX", 450.f}, {"MPC_MAN_Y_TAU", 0.f},
				{"MPC_TILTMAX_AIR", 70.f}, {"MPC_ACC_DOWN_MAX", 15.f}, {"MPC_ACC_UP_MAX", 15.f},
				{"MPC_JERK_MAX", 50.f}, {"MPC_JERK_AUTO", 25.f}
			}
		},
		{"half responsiveness", "SYS_VEHICLE_RESP", 0.5f, {
				{"MPC_ACC_HOR", 4.5f}, {"MPC_ACC_HOR_MAX", 5.25f}, {"MPC_MAN_Y_MAX", 172.5f}, {"MPC_MAN_Y_TAU", 0.291667f},
				{"MPC_TILTMAX_AIR", 45.f}, {"MPC_ACC_DOWN_MAX", 4.35f}, {"MPC_ACC_UP_MAX", 4.5f},
				{"MPC_JERK_MAX", 14.f}, {"MPC_JERK_AUTO", 7.f}
			}
		},
		// r = 0.64: the tilt between 45 and 70 degrees.
		{"responsiveness 0.8", "SYS_VEHICLE_RESP", 0.8f, {{"MPC_TILTMAX_AIR", 52.f}, {"MPC_MAN_Y_TAU", 0.f}}},
		{"overall vertical limit", "MPC_Z_VEL_ALL", 4.f, {
				{"MPC_Z_V_AUTO_UP", 4.f}, {"MPC_Z_VEL_MAX_UP", 4.f}, {"MPC_Z_V_AUTO_DN", 3.f}, {"MPC_Z_VEL_MAX_DN", 3.f},
				{"MPC_TKO_SPEED", 2.4f}, {"MPC_LAND_SPEED", 2.f}
			}
		},
		{"overall horizontal limit", "MPC_XY_VEL_ALL", 7.f, {
				{"MPC_VEL_MANUAL", 7.f}, {"MPC_XY_CRUISE", 7.f}, {"MPC_XY_VEL_MAX", 7.f}, {"MPC_VEL_MAN_BACK", -1.f},
				{"MPC_VEL_MAN_SIDE", -1.f}
			}
		},
	};

	start();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const float value = c.value;
		ASSERT_EQ(param_set(param_find(c.setting), &value), 0);
		idle(1200000);

		for (const auto &e : c.expected) {
			EXPECT_NEAR(param_value(e.first), e.second, 1e-4f) << e.first;
		}

		param_reset_all();
		idle(1200000);
	}
}

TEST_F(McPosControlTest, FailsafeSetpoints)
{
	fly();
	LogLines log;

	// A valid setpoint, then a half horizontal pair: the last valid one for 200 ms.
	trajectory(Vector3f(2.f, 3.f, -10.f));
	estimate();
	trajectory(Vector3f(5.f, NAN, -10.f));
	estimate();
	EXPECT_FLOAT_EQ(local_setpoint().x, 2.f);
	EXPECT_FLOAT_EQ(local_setpoint().y, 3.f);

	for (int i = 0; i < 7; i++) {
		estimate();
	}

	// 200 ms after the valid one: stop and wait, with a warning.
	EXPECT_FLOAT_EQ(local_setpoint().x, 2.f);
	estimate();
	vehicle_local_position_setpoint_s sp = local_setpoint();
	EXPECT_TRUE(isnan(sp.x));
	EXPECT_FLOAT_EQ(sp.vx, 0.f);
	EXPECT_FLOAT_EQ(sp.vy, 0.f);
	EXPECT_FLOAT_EQ(sp.vz, 0.f);
	EXPECT_TRUE(log.contains("invalid setpoints")) << log.text();
	EXPECT_TRUE(log.contains("Failsafe: stop and wait")) << log.text();

	// Not again within 2 s.
	log.clear();

	for (int i = 0; i < 95; i++) {
		estimate();
	}

	EXPECT_EQ(log.text(), "");

	for (int i = 0; i < 10; i++) {
		estimate();
	}

	EXPECT_TRUE(log.contains("invalid setpoints")) << log.text();

	// Without horizontal velocity: blind land at MPC_LAND_SPEED; without vertical: blind descent.
	struct Case {
		const char *name;
		bool v_xy_valid, v_z_valid;
		const char *text;
		float vz, ax, az;
	};

	const Case cases[] = {
		{"no horizontal velocity", false, true, "Failsafe: blind land", 0.7f, 0.f, NAN},
		{"no vertical velocity", true, false, "Failsafe: blind descent", NAN, NAN, 0.3f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_lpos.v_xy_valid = c.v_xy_valid;
		_lpos.v_z_valid = c.v_z_valid;
		vyr_test_clock_advance(2000000);
		log.clear();
		estimate();
		sp = local_setpoint();
		EXPECT_TRUE(log.contains(c.text)) << log.text();

		if (isnan(c.vz)) {
			EXPECT_TRUE(isnan(sp.vz));

		} else {
			EXPECT_FLOAT_EQ(sp.vz, c.vz);
		}

		if (!isnan(c.ax)) {
			EXPECT_FLOAT_EQ(sp.acceleration[0], c.ax);
		}

		if (!isnan(c.az)) {
			EXPECT_FLOAT_EQ(sp.acceleration[2], c.az);
		}
	}
}

TEST_F(McPosControlTest, ControlEnabledWithoutNewSetpointStopsSilently)
{
	vyr_test::set_param("COM_THROW_EN", 1);
	start();
	land_detected(false);
	// A setpoint from before the switch does not count.
	trajectory(Vector3f(20.f, 0.f, -10.f));
	vyr_test_clock_advance(1000);
	mode(true, true);
	LogLines log;

	for (int i = 0; i < 20; i++) {
		estimate();
	}

	const vehicle_local_position_setpoint_s sp = local_setpoint();
	EXPECT_TRUE(isnan(sp.x));
	EXPECT_FLOAT_EQ(sp.vx, 0.f);
	EXPECT_FLOAT_EQ(sp.vy, 0.f);
	EXPECT_FLOAT_EQ(sp.vz, 0.f);
	EXPECT_EQ(log.text(), "");

	// The first newer setpoint is followed.
	trajectory(Vector3f(20.f, 0.f, -10.f));
	estimate();
	EXPECT_FLOAT_EQ(local_setpoint().x, 20.f);
}

TEST_F(McPosControlTest, TakeoffStatesAndTiltLimit)
{
	start();

	// Armed outside position control: flight at once (nothing to take off with).
	mode(false, true);
	estimate();
	EXPECT_EQ(takeoff_status().takeoff_state, takeoff_status_s::TAKEOFF_STATE_FLIGHT);
	mode(false, false);
	estimate();
	EXPECT_EQ(takeoff_status().takeoff_state, takeoff_status_s::TAKEOFF_STATE_DISARMED);

	// In position control: spool-up, then ready after COM_SPOOLUP_TIME (1 s). Meanwhile the tilt
	// limit slews at 0.2 rad/s from 0 to MPC_TILTMAX_LND (12 degrees) and stays there.
	TopicRecorder<takeoff_status_s> statuses{ORB_ID(takeoff_status)};
	mode(true, true);
	trajectory(Vector3f(0.f, 0.f, -10.f), Vector3f(NAN, NAN, NAN));
	const hrt_abstime armed_at = hrt_absolute_time();
	estimate();
	EXPECT_EQ(takeoff_status().takeoff_state, takeoff_status_s::TAKEOFF_STATE_SPOOLUP);
	hrt_abstime ready_at = 0;

	for (int i = 0; i < 80; i++) {
		trajectory(Vector3f(0.f, 0.f, -10.f));
		estimate();

		if (ready_at == 0 && takeoff_status().takeoff_state == takeoff_status_s::TAKEOFF_STATE_READY_FOR_TAKEOFF) {
			ready_at = hrt_absolute_time();
		}
	}

	ASSERT_NE(ready_at, 0u);
	EXPECT_GE(ready_at - armed_at, 1000000u);
	EXPECT_LE(ready_at - armed_at, 1000000u + 2 * kMcPosCycleUs);

	const std::vector<takeoff_status_s> records = statuses.take();
	ASSERT_GE(records.size(), 50u);
	float previous = 0.f;

	for (const takeoff_status_s &r : records) {
		EXPECT_GE(r.tilt_limit, previous);
		EXPECT_LE(r.tilt_limit - previous, 0.2f * kMcPosCycleUs * 1e-6f + 1e-5f);
		previous = r.tilt_limit;
	}

	EXPECT_NEAR(previous, 0.209440f, 1e-5f);
	// 0.20944 rad at 0.2 rad/s: 53 cycles of 20 ms, one record each, plus the state changes.
	EXPECT_LE(records.size(), 53u + 2u);

	// Armed and landed before takeoff: minimum thrust of 0.001, no integral.
	const vehicle_attitude_setpoint_s att = attitude_setpoint();
	EXPECT_NEAR(att.thrust_body[2], -0.001f, 1e-6f);
	EXPECT_NEAR(local_setpoint().acceleration[2], 100.f, 1e-4f);

	// Takeoff request (an offboard climb): the ramp starts at zero thrust, so the first ramp
	// cycle gives almost none, with nothing integrated before it.
	mode(true, true, true);
	trajectory(Vector3f(NAN, NAN, NAN), Vector3f(0.f, 0.f, -1.5f));
	estimate();
	ASSERT_EQ(takeoff_status().takeoff_state, takeoff_status_s::TAKEOFF_STATE_RAMPUP);
	// Offboard climbs at up to MPC_Z_VEL_MAX_UP (3 m/s): the climb limit after one ramp step is
	// -2.451662 + (3 + 2.451662) / 150 = -2.415318, a downward velocity setpoint of 2.415318 m/s
	// whose acceleration through the gain 4 almost cancels gravity.
	EXPECT_NEAR(local_setpoint().vz, 2.415318f, 1e-5f);
	EXPECT_NEAR(attitude_setpoint().thrust_body[2], -(0.5f - 4.f * 2.415318f * 0.5f / 9.80665f), 1e-5f);
}

TEST_F(McPosControlTest, EstimatorResetMovesThePositionSetpointInTheSameCycle)
{
	fly();
	trajectory(Vector3f(1.f, 2.f, -10.f));
	estimate();
	ASSERT_FLOAT_EQ(local_setpoint().x, 1.f);

	// The estimate jumps by +5 m north: the same (older) setpoint moves with it.
	_lpos.x += 5.f;
	_lpos.delta_xy[0] = 5.f;
	_lpos.delta_xy[1] = 0.f;
	_lpos.xy_reset_counter++;
	estimate();
	EXPECT_FLOAT_EQ(local_setpoint().x, 6.f);
	EXPECT_FLOAT_EQ(local_setpoint().y, 2.f);
}

TEST_F(McPosControlTest, OffboardClimbAsksForTakeoffWhileFresh)
{
	start();
	land_detected(true);
	mode(true, true, true);
	trajectory(Vector3f(NAN, NAN, NAN), Vector3f(0.f, 0.f, -1.f));
	estimate();

	// Spool-up first; the request holds while the setpoint is younger than 1 s.
	for (int i = 0; i < 55 && takeoff_status().takeoff_state != takeoff_status_s::TAKEOFF_STATE_RAMPUP; i++) {
		if (i % 10 == 0) {
			trajectory(Vector3f(NAN, NAN, NAN), Vector3f(0.f, 0.f, -1.f));
		}

		estimate();
	}

	EXPECT_EQ(takeoff_status().takeoff_state, takeoff_status_s::TAKEOFF_STATE_RAMPUP);

	land_detected(false);

	for (int i = 0; i < 200; i++) {
		estimate();

		if (takeoff_status().takeoff_state == takeoff_status_s::TAKEOFF_STATE_FLIGHT) {
			break;
		}
	}

	ASSERT_EQ(takeoff_status().takeoff_state, takeoff_status_s::TAKEOFF_STATE_FLIGHT);

	// Landed with the same setpoint, now older than 1 s: ready, and no new takeoff.
	land_detected(true);

	for (int i = 0; i < 60; i++) {
		estimate();
	}

	EXPECT_EQ(takeoff_status().takeoff_state, takeoff_status_s::TAKEOFF_STATE_READY_FOR_TAKEOFF);
}

} // namespace
