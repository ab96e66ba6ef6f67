// The rigid body: rest, climb, torques of the quad X's motor pattern, wind, dropping onto the
// ground, the motors' spin-up; the plane and the standard VTOL: launch, powered and gliding
// flight, the propellers' inflow, the lift rotors and the pusher.
#include "host_airframes.hpp"
#include "vehicle_dynamics.hpp"

#include <gtest/gtest.h>

#include <math.h>

namespace
{

using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3d;
using matrix::Vector3f;
using vyr::sim::Airframe;
using vyr::sim::Rotor;
using vyr::sim::VehicleDynamics;

constexpr float kDt = 250e-6f;
constexpr float kOff = VehicleDynamics::kMotorOff;

// The default airframe's geometry: front right and rear left turn counter-clockwise (km > 0),
// front left and rear right clockwise.
Airframe quad_x(float hover = 0.5f)
{
	Airframe a{};
	a.rotor_count = 4;
	a.hover_command = hover;
	const float px[4] = {0.15f, -0.15f, 0.15f, -0.15f};
	const float py[4] = {0.15f, -0.15f, -0.15f, 0.15f};
	const float km[4] = {0.05f, 0.05f, -0.05f, -0.05f};

	for (int i = 0; i < 4; i++) {
		a.rotors[i] = {Vector3f(px[i], py[i], 0.f), Vector3f(0.f, 0.f, -1.f), km[i], 6.5f};
	}

	return a;
}

// The host plane: a motor at the nose and left aileron, right aileron, elevator, rudder.
Airframe plane()
{
	Airframe a{};
	a.body = vyr::sim::host_vehicle("plane")->airframe.body;
	a.rotor_count = 1;
	a.rotors[0] = Rotor{Vector3f(0.3f, 0.f, 0.f), Vector3f(1.f, 0.f, 0.f), 0.f, 6.5f};
	a.surface_count = 4;

	for (int i = 0; i < 4; i++) {
		a.surfaces[i].type = i + 1;
	}

	return a;
}

// The host standard VTOL: the quad X's rotors on booms, a pusher behind, the plane's surfaces.
Airframe standard_vtol()
{
	Airframe a = plane();
	a.body = vyr::sim::host_vehicle("standard_vtol")->airframe.body;
	a.rotor_count = 5;
	a.hover_command = 0.5f;
	const float px[4] = {0.3f, -0.3f, 0.3f, -0.3f};
	const float py[4] = {0.35f, -0.35f, -0.35f, 0.35f};
	const float km[4] = {0.05f, 0.05f, -0.05f, -0.05f};

	for (int i = 0; i < 4; i++) {
		a.rotors[i] = Rotor{Vector3f(px[i], py[i], 0.f), Vector3f(0.f, 0.f, -1.f), km[i], 6.5f};
	}

	a.rotors[4] = Rotor{Vector3f(-0.4f, 0.f, 0.f), Vector3f(1.f, 0.f, 0.f), 0.f, 6.5f};
	return a;
}

void run(VehicleDynamics &d, float seconds, const float *commands, const Vector3f &wind = Vector3f())
{
	const int steps = static_cast<int>(lroundf(seconds / kDt));

	for (int i = 0; i < steps; i++) {
		d.step(kDt, commands, wind);
	}
}

// Airborne at `down` (negative), level, motors already at the hover speed.
void hover_at(VehicleDynamics &d, float down)
{
	const float hover = d.airframe().hover_command;
	const float c[4] = {hover, hover, hover, hover};
	run(d, 0.5f, c); // spin up on the ground (hover alone does not lift)
	d.set_state(Vector3d(0., 0., down), Vector3f(), Quatf(1.f, 0.f, 0.f, 0.f), Vector3f());
}

// Steps with surfaces in the site's air (400 m, 25 degC); the worst pitch and roll on the way.
struct Flown {
	float max_abs_roll_rad{0.f};
	float max_abs_pitch_rad{0.f};
};

Flown fly(VehicleDynamics &d, float seconds, const float *motors, const float *servos)
{
	Flown f;
	const int steps = static_cast<int>(lroundf(seconds / kDt));

	for (int i = 0; i < steps; i++) {
		d.step(kDt, motors, servos, Vector3f(), 1.13f);
		const Eulerf e(d.state().attitude);
		f.max_abs_roll_rad = fmaxf(f.max_abs_roll_rad, fabsf(e.phi()));
		f.max_abs_pitch_rad = fmaxf(f.max_abs_pitch_rad, fabsf(e.theta()));
	}

	return f;
}

TEST(VehicleDynamics, ABodyAtRestOnTheGroundStaysThereWithMotorsOffAndAtIdle)
{
	struct Case {
		const char *name;
		float command;
	} cases[] = {{"off", kOff}, {"idle", 0.f}, {"below hover", 0.3f}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		VehicleDynamics d;
		d.set_airframe(quad_x());
		const float commands[4] = {c.command, c.command, c.command, c.command};
		run(d, 2.f, commands);
		const auto &s = d.state();
		EXPECT_TRUE(s.on_ground);
		EXPECT_EQ(s.position_ned_m.norm(), 0.f);
		EXPECT_EQ(s.velocity_ned_m_s.norm(), 0.f);
		EXPECT_EQ(s.rate_rad_s.norm(), 0.f);
		EXPECT_NEAR(s.specific_force_m_s2(2), -VehicleDynamics::kGravity_m_s2, 1e-4f);
		EXPECT_NEAR(Vector3f(s.specific_force_m_s2(0), s.specific_force_m_s2(1), 0.f).norm(), 0.f, 1e-4f);
		EXPECT_NEAR(Eulerf(s.attitude).psi(), 0.f, 1e-6f);
	}
}

TEST(VehicleDynamics, TheAirframesHoverCommandHoldsAltitudeAndEqualThrustAboveItClimbsStraightUp)
{
	for (float hover : {0.5f, 0.35f}) {
		SCOPED_TRACE(hover);
		VehicleDynamics d;
		d.set_airframe(quad_x(hover));
		hover_at(d, -10.f);
		const float level[4] = {hover, hover, hover, hover};
		run(d, 2.f, level);
		EXPECT_NEAR(d.state().position_ned_m(2), -10.f, 0.05f) << "hover thrust equals the weight";

		const float up = hover + 0.2f;
		const float climb[4] = {up, up, up, up};
		run(d, 2.f, climb);
		const auto &s = d.state();
		EXPECT_LT(s.position_ned_m(2), -12.f);
		EXPECT_LT(s.velocity_ned_m_s(2), -1.f);
		EXPECT_NEAR(s.position_ned_m(0), 0.f, 1e-3f);
		EXPECT_NEAR(s.position_ned_m(1), 0.f, 1e-3f);
		EXPECT_NEAR(s.rate_rad_s.norm(), 0.f, 1e-4f);
		EXPECT_NEAR(Eulerf(s.attitude).phi(), 0.f, 1e-4f);
		EXPECT_NEAR(Eulerf(s.attitude).theta(), 0.f, 1e-4f);
		// Climbing faster: the accelerometer feels more than gravity, straight along the body.
		EXPECT_LT(s.specific_force_m_s2(2), -VehicleDynamics::kGravity_m_s2);
	}

	// From the ground too.
	VehicleDynamics d;
	d.set_airframe(quad_x());
	const float climb[4] = {0.7f, 0.7f, 0.7f, 0.7f};
	run(d, 2.f, climb);
	EXPECT_FALSE(d.state().on_ground);
	EXPECT_LT(d.state().position_ned_m(2), -1.f);
}

TEST(VehicleDynamics, TheQuadXMotorPatternsTurnTheBodyTheRightWayRound)
{
	// Motor order 1..4: front right, rear left, front left, rear right.
	struct Case {
		const char *name;
		float commands[4];
		int axis;       // 0 roll, 1 pitch, 2 yaw: the one that turns, positive
	} cases[] = {
		{"roll right: left motors up", {0.4f, 0.6f, 0.6f, 0.4f}, 0},
		{"pitch up: front motors up", {0.6f, 0.4f, 0.6f, 0.4f}, 1},
		{"yaw right: counter-clockwise motors up", {0.6f, 0.6f, 0.4f, 0.4f}, 2},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		VehicleDynamics d;
		d.set_airframe(quad_x());
		hover_at(d, -20.f);
		run(d, 0.2f, c.commands);
		const auto &s = d.state();
		const Eulerf e(s.attitude);
		const Vector3f angles(e.phi(), e.theta(), e.psi());

		for (int axis = 0; axis < 3; axis++) {
			if (axis == c.axis) {
				EXPECT_GT(s.rate_rad_s(axis), 0.1f) << axis;
				EXPECT_GT(angles(axis), 0.01f) << axis;

			} else {
				EXPECT_NEAR(s.rate_rad_s(axis), 0.f, 1e-3f) << axis;
			}
		}
	}
}

TEST(VehicleDynamics, EachRotorPushesAndTwistsWhereTheAirframeGeometrySaysWithItsSpinDirection)
{
	// One rotor at full thrust, the others at hover: the torque's signs per axis (roll, pitch,
	// yaw) follow its place and spin.
	struct Case {
		int rotor;
		int roll, pitch, yaw;
	} cases[] = {
		{0, -1, +1, +1}, // front right, counter-clockwise
		{1, +1, -1, +1}, // rear left, counter-clockwise
		{2, +1, +1, -1}, // front left, clockwise
		{3, -1, -1, -1}, // rear right, clockwise
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.rotor);
		VehicleDynamics d;
		d.set_airframe(quad_x());
		hover_at(d, -20.f);
		float commands[4] = {0.5f, 0.5f, 0.5f, 0.5f};
		commands[c.rotor] = 1.f;
		run(d, 0.05f, commands);
		const Vector3f rate = d.state().rate_rad_s;
		const int expected[3] = {c.roll, c.pitch, c.yaw};

		for (int axis = 0; axis < 3; axis++) {
			EXPECT_GT(rate(axis) * static_cast<float>(expected[axis]), 1e-3f) << "axis " << axis;
		}

		EXPECT_GT(d.thrust_n(c.rotor), d.thrust_n((c.rotor + 1) % 4));
	}
}

TEST(VehicleDynamics, WindDriftsAFlyingBodyButNotOneResting)
{
	const Vector3f wind(0.f, 5.f, 0.f);
	VehicleDynamics flying;
	flying.set_airframe(quad_x());
	hover_at(flying, -10.f);
	const float hover[4] = {0.5f, 0.5f, 0.5f, 0.5f};
	run(flying, 3.f, hover, wind);
	EXPECT_GT(flying.state().velocity_ned_m_s(1), 1.f);
	EXPECT_LT(flying.state().velocity_ned_m_s(1), 5.f) << "never faster than the wind";
	EXPECT_GT(flying.state().position_ned_m(1), 1.f);
	EXPECT_NEAR(flying.state().position_ned_m(0), 0.f, 1e-3f);

	VehicleDynamics resting;
	resting.set_airframe(quad_x());
	const float off[4] = {kOff, kOff, kOff, kOff};
	run(resting, 3.f, off, wind);
	EXPECT_EQ(resting.state().position_ned_m.norm(), 0.f) << "friction holds it";
}

TEST(VehicleDynamics, ABodyDroppedFromOneMetreComesToRestOnTheGroundWithoutSinking)
{
	VehicleDynamics d;
	d.set_airframe(quad_x());
	d.set_state(Vector3d(0., 0., -1.), Vector3f(), Quatf(Eulerf(0.1f, -0.05f, 0.3f)), Vector3f());
	const float off[4] = {kOff, kOff, kOff, kOff};
	float lowest = -1.f;
	float hardest = 0.f;
	bool fell_freely = false;

	for (int i = 0; i < 8000; i++) {
		d.step(kDt, off, Vector3f());
		lowest = fmaxf(lowest, d.state().position_ned_m(2));
		hardest = fmaxf(hardest, d.state().specific_force_m_s2.norm());
		fell_freely |= d.state().specific_force_m_s2.norm() < 0.5f;
	}

	const auto &s = d.state();
	EXPECT_TRUE(fell_freely) << "weightless while falling";
	EXPECT_LE(lowest, 0.f) << "never below the ground";
	EXPECT_EQ(s.position_ned_m(2), 0.f);
	EXPECT_TRUE(s.on_ground);
	EXPECT_EQ(s.velocity_ned_m_s.norm(), 0.f);
	EXPECT_EQ(s.rate_rad_s.norm(), 0.f);
	EXPECT_NEAR(Eulerf(s.attitude).phi(), 0.f, 1e-3f) << "the ground levels it";
	EXPECT_NEAR(Eulerf(s.attitude).theta(), 0.f, 1e-3f);
	// Righting a tilt turns the heading by a second-order amount only (the product of roll and
	// pitch), as a body tipping onto its legs does.
	EXPECT_NEAR(Eulerf(s.attitude).psi(), 0.3f, 0.005f) << "heading kept";
	EXPECT_LT(hardest, 20.f * VehicleDynamics::kGravity_m_s2) << "the impact is spread over milliseconds";
	EXPECT_NEAR(s.specific_force_m_s2(2), -VehicleDynamics::kGravity_m_s2, 1e-3f);
}

TEST(VehicleDynamics, TheGroundRightsATiltedBodyThroughARateAGyroscopeFeels)
{
	// A body coming down tilted, as in a windy landing: what its rates add up to is the turn
	// the ground made, so an attitude kept from a gyroscope ends level too.
	VehicleDynamics d;
	d.set_airframe(quad_x());
	const Quatf tilted(Eulerf(-0.28f, -0.49f, -2.58f));
	d.set_state(Vector3d(0., 0., -0.05), Vector3f(0.f, 0.f, 0.5f), tilted, Vector3f());
	const float off[4] = {kOff, kOff, kOff, kOff};
	Quatf integrated = tilted;
	float fastest = 0.f;

	for (int i = 0; i < 4000; i++) {
		d.step(kDt, off, Vector3f());
		const Vector3f angle = d.state().rate_rad_s * kDt;
		fastest = fmaxf(fastest, d.state().rate_rad_s.norm());

		if (angle.norm() > 0.f) {
			integrated = (integrated * Quatf(matrix::AxisAnglef(angle))).unit();
		}
	}

	const Eulerf end(d.state().attitude);
	EXPECT_NEAR(end.phi(), 0.f, 1e-3f) << "the ground levels it";
	EXPECT_NEAR(end.theta(), 0.f, 1e-3f);
	EXPECT_GT(fastest, 1.f) << "the righting turns it fast";
	const Eulerf felt(integrated);
	EXPECT_NEAR(felt.phi(), end.phi(), 0.005f) << "the gyroscope felt the righting";
	EXPECT_NEAR(felt.theta(), end.theta(), 0.005f);
	EXPECT_NEAR(matrix::wrap_pi(felt.psi() - end.psi()), 0.f, 0.005f);
}

TEST(VehicleDynamics, AMotorReachesItsCommandedSpeedWithTheSpinUpLag)
{
	VehicleDynamics d;
	d.set_airframe(quad_x());
	const float full[4] = {1.f, kOff, kOff, kOff};
	run(d, VehicleDynamics::kSpinUpTau_s, full);
	const float w_max = VehicleDynamics::kMaxMotorSpeed_rad_s;
	EXPECT_NEAR(d.state().motor_rad_s[0], w_max * (1.f - expf(-1.f)), 0.01f * w_max);
	EXPECT_EQ(d.state().motor_rad_s[1], 0.f);
	run(d, 10.f * VehicleDynamics::kSpinUpTau_s, full);
	EXPECT_NEAR(d.state().motor_rad_s[0], w_max, 0.001f * w_max);

	// Idle spins slowly; off stops.
	const float idle[4] = {0.f, 0.f, 0.f, 0.f};
	run(d, 0.5f, idle);
	EXPECT_NEAR(d.state().motor_rad_s[0], w_max * sqrtf(VehicleDynamics::kIdleThrust), 1.f);
	const float off[4] = {kOff, kOff, kOff, kOff};
	run(d, 0.5f, off);
	EXPECT_LT(d.state().motor_rad_s[0], 1.f);
}

TEST(VehicleDynamics, APlaneLeavesTheLaunchRailLevelAtTheLaunchSpeedAndClimbsUnderPower)
{
	VehicleDynamics d;
	d.set_airframe(plane());
	d.set_state(Vector3d(), Vector3f(), Quatf(Eulerf(0.f, 0.f, 0.5f)), Vector3f());
	const float motor[1] = {0.8f};
	const float centred[4] = {0.f, 0.f, 0.f, 0.f};
	d.launch(15.f);
	ASSERT_TRUE(d.launching());
	fly(d, 0.1f, motor, centred);
	EXPECT_NEAR(d.state().specific_force_m_s2(0), VehicleDynamics::kLaunchAccel_m_s2, 0.5f) << "the rail's push";
	EXPECT_NEAR(d.state().specific_force_m_s2(2), -VehicleDynamics::kGravity_m_s2, 0.01f);

	fly(d, 15.f / VehicleDynamics::kLaunchAccel_m_s2, motor, centred);
	EXPECT_FALSE(d.launching());
	const Vector3f along(cosf(0.5f), sinf(0.5f), 0.f);
	EXPECT_NEAR(d.state().velocity_ned_m_s.dot(along), 15.f, 0.3f) << "along the heading";
	EXPECT_NEAR(Eulerf(d.state().attitude).psi(), 0.5f, 0.01f);

	// A stable plane: it rises off the ground and climbs without tumbling.
	const Flown f = fly(d, 5.f, motor, centred);
	const auto &s = d.state();
	EXPECT_FALSE(s.on_ground);
	EXPECT_LT(s.position_ned_m(2), -2.f);
	EXPECT_GT(s.velocity_ned_m_s.norm(), 12.f);
	EXPECT_LT(f.max_abs_roll_rad, 0.1f);
	EXPECT_LT(f.max_abs_pitch_rad, 0.5f);
}

TEST(VehicleDynamics, APlaneWithoutPowerGlidesDownAtAFewMetresPerSecondOfSink)
{
	VehicleDynamics d;
	d.set_airframe(plane());
	d.set_state(Vector3d(0., 0., -200.), Vector3f(15.f, 0.f, 0.f), Quatf(1.f, 0.f, 0.f, 0.f), Vector3f());
	const float off[1] = {kOff};
	const float centred[4] = {0.f, 0.f, 0.f, 0.f};
	fly(d, 30.f, off, centred);
	const auto &s = d.state();
	const float sink = s.velocity_ned_m_s(2);
	const float ground_speed = Vector3f(s.velocity_ned_m_s(0), s.velocity_ned_m_s(1), 0.f).norm();
	EXPECT_GT(sink, 0.3f);
	EXPECT_LT(sink, 2.f);
	EXPECT_GT(ground_speed / sink, 6.f) << "a glide, not a fall";
	EXPECT_GT(ground_speed, 8.f) << "above the stall";
	EXPECT_LT(fabsf(Eulerf(s.attitude).phi()), 0.05f);
}

TEST(VehicleDynamics, TheSurfacesTurnAFlyingPlaneAboutTheirAxes)
{
	const struct {
		const char *name;
		float servos[4];
		int axis; // the rate that builds up, positive
	} cases[] = {
		{"ailerons: roll right", {-1.f, 1.f, 0.f, 0.f}, 0},
		{"elevator: pitch up", {0.f, 0.f, 1.f, 0.f}, 1},
		{"rudder: yaw right", {0.f, 0.f, 0.f, 1.f}, 2},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		VehicleDynamics d;
		d.set_airframe(plane());
		d.set_state(Vector3d(0., 0., -100.), Vector3f(15.f, 0.f, 0.f), Quatf(1.f, 0.f, 0.f, 0.f), Vector3f());
		const float motor[1] = {0.5f};
		fly(d, 0.3f, motor, c.servos);
		EXPECT_GT(d.state().rate_rad_s(c.axis), 0.2f);
	}
}

TEST(VehicleDynamics, APropellersThrustFallsWithTheAirFlowingIntoIt)
{
	const float pitch_speed = vyr::sim::host_vehicle("plane")->airframe.body.prop_pitch_speed_m_s;
	const struct {
		float speed_m_s;
		float share; // of the maximum, at full speed
	} cases[] = {{0.f, 1.f}, {0.5f * pitch_speed, 0.5f}, {pitch_speed, 0.f}, {1.5f * pitch_speed, 0.f}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.speed_m_s);
		VehicleDynamics d;
		d.set_airframe(plane());
		const float full[1] = {1.f};
		const float centred[4] = {0.f, 0.f, 0.f, 0.f};
		run(d, 0.5f, full); // spun up on the ground
		d.set_state(Vector3d(0., 0., -100.), Vector3f(c.speed_m_s, 0.f, 0.f), Quatf(1.f, 0.f, 0.f, 0.f), Vector3f());
		d.step(kDt, full, centred, Vector3f(), 1.13f);
		EXPECT_NEAR(d.thrust_n(0), c.share * d.max_thrust_n(0), 0.01f * d.max_thrust_n(0));
	}

	// Without lifting rotors the motor is sized by the body: 0.7 of the plane's weight.
	VehicleDynamics d;
	d.set_airframe(plane());
	EXPECT_NEAR(d.max_thrust_n(0), 0.7f * 1.8f * VehicleDynamics::kGravity_m_s2, 0.01f);
}

TEST(VehicleDynamics, TheStandardVtolHoversOnItsLiftRotorsAndItsPusherDrivesItForward)
{
	VehicleDynamics d;
	d.set_airframe(standard_vtol());
	EXPECT_FLOAT_EQ(d.max_thrust_n(4), d.max_thrust_n(0)) << "a pusher of a lift rotor's size";
	EXPECT_NEAR(4.f * d.max_thrust_n(0) * (VehicleDynamics::kIdleThrust + (1.f - VehicleDynamics::kIdleThrust) * 0.5f),
		    2.5f * VehicleDynamics::kGravity_m_s2, 0.01f);

	const float hover[5] = {0.5f, 0.5f, 0.5f, 0.5f, kOff};
	const float centred[4] = {0.f, 0.f, 0.f, 0.f};
	fly(d, 0.5f, hover, centred);
	d.set_state(Vector3d(0., 0., -20.), Vector3f(), Quatf(1.f, 0.f, 0.f, 0.f), Vector3f());
	fly(d, 3.f, hover, centred);
	EXPECT_NEAR(d.state().position_ned_m(2), -20.f, 0.05f) << "the hover command holds it";

	const float pushing[5] = {0.5f, 0.5f, 0.5f, 0.5f, 1.f};
	fly(d, 2.f, pushing, centred);
	EXPECT_GT(d.state().velocity_ned_m_s(0), 5.f);
	EXPECT_LT(d.state().position_ned_m(2), -20.f) << "the wing lifts as it speeds up";
}

} // namespace
