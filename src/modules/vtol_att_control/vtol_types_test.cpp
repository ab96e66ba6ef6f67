// The three VTOL airframe types inside the module: their transition schedules, rotor weights,
// pusher and tilt, and how they share the two allocator instances.

#include "vtol_test_fixture.h"

#include <lib/mathlib/math/Functions.hpp>

namespace vtol_test
{
namespace
{

constexpr int kTailsitter = 0;
constexpr int kTiltrotor = 1;
constexpr int kStandard = 2;

float tilt_of(const vehicle_attitude_setpoint_s &sp)
{
	const matrix::Dcmf R{Quatf(sp.q_d)};
	return acosf(math::constrain(R(2, 2), -1.f, 1.f));
}

class VtolTypesTest : public VtolTest
{
protected:
	// The rotor roll weight shows as instance 0 torque over the multicopter torque 0.1.
	float roll_weight() { return torque(0)(0) / 0.1f; }

	// Forward flight reached on the ground, then airborne.
	void forward_flight_on_the_ground(int type)
	{
		_vehicle = {false, true};
		start(type);
		command(4.f);

		for (int i = 0; i < 3 && vtol_state() != 4; i++) {
			cycle();
		}

		ASSERT_EQ(vtol_state(), 4);
		vehicle(Vehicle{});
		cycle();
	}

	// Runs until t seconds after the cycle that started the phase (t 0), 10 ms per cycle.
	void run_until(float t)
	{
		while (_t < t - 0.005f) {
			cycle();
			_t += 0.01f;
		}
	}

	void phase_starts()
	{
		cycle();
		_t = 0.f;
	}

	void front_transition_starts()
	{
		front_transition();
		_t = 0.f;
	}

	float _t{0.f};
};

TEST_F(VtolTypesTest, StandardPusherRampAndRotorFadeWithoutAirspeed)
{
	start(kStandard);
	front_transition_starts();
	ASSERT_EQ(vtol_state(), 1);

	// The first step counts at most 50 ms of the 0.33/s ramp.
	EXPECT_NEAR(thrust(0)(0), 0.33f * 0.05f, 1e-5f);
	EXPECT_NEAR(merged().thrust_body[0], 0.33f * 0.05f, 1e-5f);

	struct Point {
		float t;
		float rotor_weight;
		float pusher;
	};

	// Minimum transition time 2 s: full rotors until 1 s, none from 2 s; pusher at 1 after
	// 3.03 s.
	const Point points[] = {
		{0.5f, 1.f, 0.0165f + 0.33f * 0.5f},
		{1.0f, 1.f, 0.0165f + 0.33f * 1.0f},
		{1.5f, 0.5f, 0.0165f + 0.33f * 1.5f},
		{2.0f, 0.f, 0.0165f + 0.33f * 2.0f},
		{2.9f, 0.f, 0.0165f + 0.33f * 2.9f},
		{3.0f, 0.f, 1.f},
	};

	for (const Point &p : points) {
		SCOPED_TRACE(p.t);
		run_until(p.t);
		EXPECT_NEAR(roll_weight(), p.rotor_weight, 1e-3f);
		EXPECT_NEAR(torque(0)(2), 0.3f * p.rotor_weight, 1e-4f);
		EXPECT_NEAR(thrust(0)(2), -0.6f * p.rotor_weight, 1e-4f);
		EXPECT_NEAR(thrust(0)(0), p.pusher, 1e-3f);
		EXPECT_EQ(Vector3f(torque(1) - _fw_torque).norm(), 0.f) << "the surfaces fly";
	}

	EXPECT_EQ(vtol_state(), 1) << "no airspeed: done only after the open-loop time";
	run_until(6.1f);
	EXPECT_EQ(vtol_state(), 4);

	// Forward flight: the pusher gets the fixed-wing thrust, the rotors nothing.
	cycle();
	EXPECT_EQ(torque(0).norm(), 0.f);
	EXPECT_FLOAT_EQ(thrust(0)(0), 0.7f);
	EXPECT_EQ(thrust(0)(2), 0.f);
	EXPECT_EQ(Vector3f(torque(1) - _fw_torque).norm(), 0.f);
}

TEST_F(VtolTypesTest, StandardWithoutPusherSlewJumps)
{
	vyr_test::set_param("VT_PSHER_SLEW", 0.f);
	start(kStandard);
	front_transition();
	EXPECT_FLOAT_EQ(thrust(0)(0), 1.f);
}

TEST_F(VtolTypesTest, StandardBackTransitionRampIsCappedByItsDuration)
{
	struct Case {
		const char *name;
		float ramp, duration;
		float weight_at_2s;
	};

	const Case cases[] = {
		{"ramp 3 s", 3.f, 10.f, 2.f / 3.f},
		{"ramp 8 s over a 4 s back transition: 4 s", 8.f, 4.f, 0.5f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_params({{"VT_B_TRANS_RAMP", c.ramp}, {"VT_B_TRANS_DUR", c.duration}});
		forward_flight_on_the_ground(kStandard);
		airspeed(20.f); // too fast to end it early
		command(3.f);
		phase_starts();
		ASSERT_EQ(vtol_state(), 2);
		run_until(2.f);
		airspeed(20.f);
		cycle();
		EXPECT_NEAR(roll_weight(), c.weight_at_2s, 0.01f);
		EXPECT_EQ(thrust(0)(0), 0.f) << "no pusher";
		stop();
		param_reset_all();
	}
}

TEST_F(VtolTypesTest, StandardBackTransitionEndsWhenSlowOrAfterItsDuration)
{
	struct Case {
		const char *name;
		bool velocity_valid;
		float vx; // m/s north, nose north
		float airspeed;
		float ends_after_s;
	};

	const Case cases[] = {
		{"slower than MPC_XY_CRUISE", true, 4.f, NAN, 0.f},
		{"fast", true, 8.f, NAN, 10.f},
		{"no velocity: the airspeed", false, 0.f, 3.f, 0.f},
		{"no velocity and no airspeed: the duration", false, 0.f, NAN, 10.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		forward_flight_on_the_ground(kStandard);
		vehicle_local_position_s pos{};
		pos.v_xy_valid = c.velocity_valid;
		pos.vx = c.vx;
		pos.timestamp = hrt_absolute_time();
		_local_pos_pub.publish(pos);
		attitude(0.f, 0.f, 0.f);

		if (isfinite(c.airspeed)) { airspeed(c.airspeed); }

		command(3.f);
		phase_starts();

		if (c.ends_after_s > 0.f) {
			run_until(c.ends_after_s - 0.05f);
			EXPECT_EQ(vtol_state(), 2);
			run_until(c.ends_after_s + 0.05f);
		}

		cycle();
		EXPECT_EQ(vtol_state(), 3);
		stop();
		_airspeed_pub.publish(airspeed_validated_s{});
	}
}

TEST_F(VtolTypesTest, StandardPusherAssistInsteadOfPitchingDown)
{
	struct Case {
		const char *name;
		float mode;
		float pitch_sp_deg;
		float pusher;
		float pitch_out_deg;
	};

	// Floor -5 deg, gain 0.7: (sin(-5 deg) - sin(-10 deg)) * 0.7.
	const Case cases[] = {
		{"10 deg down", 4.f, -10.f, 0.060545f, 0.f},
		{"above the floor", 4.f, -3.f, 0.f, -3.f},
		{"disabled", 0.f, -10.f, 0.f, -10.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_param("VT_FWD_THRUST_EN", c.mode);
		Quatf(Eulerf(0.f, c.pitch_sp_deg * kDeg, 0.f)).copyTo(_mc_sp.q_d);
		attitude(0.f, 0.f, 0.f);
		start(kStandard);
		cycle();
		EXPECT_NEAR(thrust(0)(0), c.pusher, 1e-5f);
		const Eulerf e(Quatf(merged().q_d));
		EXPECT_NEAR(e.theta(), c.pitch_out_deg * kDeg, 1e-4f);
		EXPECT_NEAR(e.phi(), 0.f, 1e-5f);
		stop();
		param_reset_all();
	}

	// No assist without climb-rate control.
	vyr_test::set_param("VT_FWD_THRUST_EN", 4.f);
	Quatf(Eulerf(0.f, -10.f * kDeg, 0.f)).copyTo(_mc_sp.q_d);
	Vehicle manual;
	manual.climb_rate = false;
	_vehicle = manual;
	start(kStandard);
	cycle();
	EXPECT_EQ(thrust(0)(0), 0.f);
}

TEST_F(VtolTypesTest, StandardHoverOutputs)
{
	struct Case {
		const char *name;
		bool lock;
		Vector3f surfaces;
	};

	const Case cases[] = {
		{"surfaces locked", true, Vector3f()},
		{"surfaces help with roll and pitch", false, Vector3f(0.4f, 0.5f, 0.f)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_param("VT_ELEV_MC_LOCK", c.lock ? 1.f : 0.f);
		start(kStandard);
		cycle();
		EXPECT_EQ(Vector3f(torque(0) - _mc_torque).norm(), 0.f);
		EXPECT_EQ(Vector3f(thrust(0) - _mc_thrust).norm(), 0.f);
		EXPECT_EQ(Vector3f(torque(1) - c.surfaces).norm(), 0.f);
		EXPECT_EQ(thrust(1).norm(), 0.f);
		stop();
		param_reset_all();
	}
}

TEST_F(VtolTypesTest, StandardQuadchuteInForwardFlightGivesFullRotorsAndNoPusher)
{
	vyr_test::set_param("VT_FW_QC_R", 30.f);
	forward_flight_on_the_ground(kStandard);
	attitude(45.f * kDeg, 0.f);
	cycle();
	cycle();
	EXPECT_EQ(vtol_state(), 3);
	EXPECT_EQ(Vector3f(torque(0) - _mc_torque).norm(), 0.f);
	EXPECT_EQ(thrust(0)(0), 0.f);
}

// A back transition in a mode with climb-rate control starts before the hover controllers run
// again (they were silent in forward flight): the pusher stops in its first cycle all the same,
// instead of keeping the front transition's throttle until their setpoint comes.
TEST_F(VtolTypesTest, StandardPusherStopsAtTheStartOfABackTransitionBeforeTheHoverSetpointComes)
{
	Vehicle stabilized;
	stabilized.climb_rate = false;
	stabilized.altitude = false;
	stabilized.nav_state = vehicle_status_s::NAVIGATION_STATE_STAB;
	_vehicle = stabilized;
	start(kStandard);
	command(4.f);
	run_for(6.5f);
	ASSERT_EQ(vtol_state(), 4);

	// Forward flight: only the fixed-wing controllers publish; after 1.2 s the multicopter
	// attitude setpoint is stale.
	const auto fixed_wing_cycle = [this](bool with_mc_torque) {
		vyr_test_clock_advance(_step_us);
		const hrt_abstime now = hrt_absolute_time();
		vehicle_attitude_setpoint_s fw = _fw_sp;
		fw.timestamp = now;
		_fw_sp_pub.publish(fw);
		vehicle_thrust_setpoint_s thrust{};
		thrust.timestamp = thrust.timestamp_sample = now;
		_fw_thrust.copyTo(thrust.xyz);
		_fw_thrust_pub.publish(thrust);
		_mc_thrust.copyTo(thrust.xyz);
		_mc_thrust_pub.publish(thrust);
		vehicle_torque_setpoint_s torque{};
		torque.timestamp = torque.timestamp_sample = now;
		_fw_torque_pub.publish(torque);

		if (with_mc_torque) {
			_mc_torque_pub.publish(torque);
		}

		ASSERT_TRUE(_probe->flush());
	};

	for (int i = 0; i < 120; i++) {
		fixed_wing_cycle(false);
	}

	ASSERT_EQ(vtol_state(), 4);

	// Hold, say: back to hover with climb-rate control.
	vehicle(Vehicle{true, false, true, true, true, vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER});
	command(3.f);
	fixed_wing_cycle(true);
	fixed_wing_cycle(true);
	ASSERT_EQ(vtol_state(), 2);
	EXPECT_EQ(thrust(0)(0), 0.f) << "the pusher";
}

TEST_F(VtolTypesTest, TiltrotorTransitions)
{
	vEDO::Subscription extra_sub{ORB_ID(tiltrotor_extra_controls)};
	const auto tilt = [&extra_sub] {
		tiltrotor_extra_controls_s e{};
		extra_sub.copy(&e);
		return e.collective_tilt_normalized_setpoint;
	};

	start(kTiltrotor);
	EXPECT_EQ(tilt(), 0.f);
	front_transition_starts();

	// Phase 1: towards VT_TILT_TRANS 0.4 over VT_F_TRANS_DUR 5 s.
	run_until(2.5f);
	EXPECT_NEAR(tilt(), 0.2f, 1e-3f);
	EXPECT_EQ(vtol_state(), 1);

	// Without airspeed phase 1 ends after the open-loop time (6 s); the roll weight falls from
	// the minimum time (2 s) to 0 there.
	run_until(4.f);
	EXPECT_NEAR(roll_weight(), 0.5f, 0.01f);
	run_until(5.9f);
	EXPECT_EQ(vtol_state(), 1);

	// Phase 2: from 0.4 on to 1 within VT_TRANS_P2_DUR 0.5 s. Its first cycle keeps 0.4.
	while (tilt() <= 0.41f && _t < 7.f) {
		cycle();
		_t += 0.01f;
	}

	const float p2_start = _t - 0.01f;
	EXPECT_NEAR(p2_start, 6.01f, 0.015f);
	run_until(p2_start + 0.25f);
	EXPECT_NEAR(tilt(), 0.7f, 1e-3f);
	run_until(7.f);
	EXPECT_EQ(vtol_state(), 4);
	EXPECT_FLOAT_EQ(tilt(), 1.f);

	// Forward flight: the rotors give the fixed-wing thrust.
	cycle();
	tiltrotor_extra_controls_s e{};
	extra_sub.copy(&e);
	EXPECT_FLOAT_EQ(e.collective_thrust_normalized_setpoint, 0.7f);
	EXPECT_FLOAT_EQ(thrust(0)(2), -0.7f);

	// Back: throttle faded within 0.5 s, tilt up over VT_BT_TILT_DUR 1 s with the rotors idle,
	// then hover thrust within 0.5 s.
	command(3.f);
	phase_starts();
	ASSERT_EQ(vtol_state(), 2);

	struct Point {
		float t;
		float tilt;
		float throttle_weight; // -1: not checked
	};

	const Point points[] = {
		{0.25f, 1.f, 1.f},
		{0.6f, 0.9f, 0.f},
		{1.0f, 0.5f, 0.f},
		{1.45f, 0.05f, 0.f},
		{1.75f, 0.f, 0.5f},
		{2.1f, 0.f, 1.f},
	};

	for (const Point &p : points) {
		SCOPED_TRACE(p.t);
		run_until(p.t);
		EXPECT_NEAR(tilt(), p.tilt, 0.011f);
		EXPECT_NEAR(thrust(0)(2) / -0.6f, p.throttle_weight, 0.021f);
	}

	EXPECT_EQ(vtol_state(), 2) << "without velocity nor airspeed: the whole back transition";
}

TEST_F(VtolTypesTest, TiltrotorHoverAssistTiltsTheRotors)
{
	vyr_test::set_params({{"VT_FWD_THRUST_EN", 4.f}, {"VT_FWD_THRUST_SC", 2.f}});
	Quatf(Eulerf(0.f, -10.f * kDeg, 0.f)).copyTo(_mc_sp.q_d);
	attitude(0.f, 0.f, 0.f);
	start(kTiltrotor);
	cycle();
	tiltrotor_extra_controls_s e{};
	vEDO::Subscription extra_sub{ORB_ID(tiltrotor_extra_controls)};
	ASSERT_TRUE(extra_sub.copy(&e));
	EXPECT_NEAR(e.collective_tilt_normalized_setpoint, 2.f * 0.060545f / 0.7f, 1e-5f);
	EXPECT_FLOAT_EQ(e.collective_thrust_normalized_setpoint, 0.6f);
}

TEST_F(VtolTypesTest, TailsitterFrontTransitionRotatesTheSetpoint)
{
	start(kTailsitter);
	attitude(0.f, 0.f, 0.f);
	front_transition_starts();
	ASSERT_EQ(vtol_state(), 1);

	// 90 deg over VT_F_TRANS_DUR 5 s: 18 deg/s, nose down.
	run_until(1.f);
	EXPECT_NEAR(tilt_of(merged()), 18.f * kDeg, 0.2f * kDeg);
	EXPECT_LT(Eulerf(Quatf(merged().q_d)).theta(), 0.f);
	run_until(4.f);
	EXPECT_NEAR(tilt_of(merged()), 72.f * kDeg, 0.2f * kDeg);

	// It stops once it reached 90 deg.
	run_until(6.f);
	const float final_tilt = tilt_of(merged());
	EXPECT_GE(final_tilt, 90.f * kDeg - 1e-4f);
	EXPECT_LE(final_tilt, 92.f * kDeg);
	run_until(7.f);
	EXPECT_NEAR(tilt_of(merged()), final_tilt, 1e-5f);

	// Done once the airframe is pitched below -1.05 rad (no airspeed).
	attitude(0.f, -1.f);
	cycle();
	EXPECT_EQ(vtol_state(), 1);
	attitude(0.f, -1.1f);
	cycle();
	EXPECT_EQ(vtol_state(), 4);
}

TEST_F(VtolTypesTest, TailsitterBackTransition)
{
	// From level wing flight (90 deg) back up at 90 deg per VT_B_TRANS_DUR 10 s.
	attitude(0.f, -1.2f);
	forward_flight_on_the_ground(kTailsitter);
	command(3.f);
	phase_starts();
	ASSERT_EQ(vtol_state(), 2);
	EXPECT_NEAR(tilt_of(merged()), 90.f * kDeg, 0.5f * kDeg);
	run_until(5.f);
	EXPECT_NEAR(tilt_of(merged()), 45.f * kDeg, 0.5f * kDeg);

	// Done at -0.26 rad of pitch.
	attitude(0.f, -0.3f);
	cycle();
	EXPECT_EQ(vtol_state(), 2);
	attitude(0.f, -0.25f);
	cycle();
	EXPECT_EQ(vtol_state(), 3);
	stop();

	// VT_B_TRANS_DUR 0: the rotation counts 0.1 s for 90 deg (9 deg in a 10 ms cycle), and the
	// back transition ends on the next cycle.
	vyr_test::set_param("VT_B_TRANS_DUR", 0.f);
	attitude(0.f, -1.2f);
	forward_flight_on_the_ground(kTailsitter);
	command(3.f);
	phase_starts();
	ASSERT_EQ(vtol_state(), 2);
	cycle();
	EXPECT_EQ(vtol_state(), 2);
	EXPECT_NEAR(tilt_of(merged()), 81.f * kDeg, 0.5f * kDeg);
	cycle();
	EXPECT_EQ(vtol_state(), 3);
}

TEST_F(VtolTypesTest, TailsitterQuadchuteHandsTheThrustOverWithin50ms)
{
	vyr_test::set_param("VT_FW_QC_R", 30.f);
	_step_us = 5000;
	attitude(0.f, -1.2f);
	forward_flight_on_the_ground(kTailsitter);
	run_for(0.1f);
	EXPECT_FLOAT_EQ(thrust(0)(2), -0.7f) << "forward flight: the fixed-wing thrust";

	attitude(45.f * kDeg, -1.2f);
	cycle(); // the quad-chute latches
	float t = 0.f;
	cycle();
	EXPECT_EQ(vtol_state(), 3);

	while (t < 0.045f) {
		EXPECT_FLOAT_EQ(thrust(0)(2), -0.7f) << t;
		cycle();
		t += 0.005f;
	}

	cycle();
	EXPECT_FLOAT_EQ(thrust(0)(2), -0.6f);
	EXPECT_EQ(Vector3f(torque(0) - _mc_torque).norm(), 0.f);
}

TEST_F(VtolTypesTest, StaleVirtualSetpointsKeepTheMergedSetpoint)
{
	start(kStandard);
	front_transition_starts();
	run_until(0.5f);
	const vehicle_attitude_setpoint_s before = merged();

	// The fixed-wing controller stops: after 1 s its setpoint is stale and the transition
	// leaves the merged setpoint as it was.
	vEDO::Subscription merged_sub{ORB_ID(vehicle_attitude_setpoint)};

	for (int i = 0; i < 120; i++) {
		vyr_test_clock_advance(_step_us);
		const hrt_abstime now = hrt_absolute_time();
		vehicle_attitude_setpoint_s mc = _mc_sp;
		mc.timestamp = now;
		_mc_sp_pub.publish(mc);
		vehicle_torque_setpoint_s torque{};
		torque.timestamp = now;
		_mc_torque_pub.publish(torque);
		ASSERT_TRUE(_probe->flush());
	}

	vehicle_attitude_setpoint_s after{};
	ASSERT_TRUE(merged_sub.copy(&after));
	EXPECT_GT(after.thrust_body[0], before.thrust_body[0]) << "still moving within the first second";
	const float frozen = after.thrust_body[0];

	for (int i = 0; i < 50; i++) {
		vyr_test_clock_advance(_step_us);
		vehicle_attitude_setpoint_s mc = _mc_sp;
		mc.timestamp = hrt_absolute_time();
		_mc_sp_pub.publish(mc);
		vehicle_torque_setpoint_s torque{};
		torque.timestamp = hrt_absolute_time();
		_mc_torque_pub.publish(torque);
		ASSERT_TRUE(_probe->flush());
	}

	ASSERT_TRUE(merged_sub.copy(&after));
	EXPECT_EQ(after.thrust_body[0], frozen);
}

} // namespace
} // namespace vtol_test
