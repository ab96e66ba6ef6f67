// The rigid body: rest, climb, torques of the quad X's motor pattern, wind, dropping onto the
// ground, the motors' spin-up.
#include "vehicle_dynamics.hpp"

#include <gtest/gtest.h>

#include <math.h>

namespace
{

using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;
using vyr::sim::Airframe;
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
	d.set_state(Vector3f(0.f, 0.f, down), Vector3f(), Quatf(1.f, 0.f, 0.f, 0.f), Vector3f());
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
	d.set_state(Vector3f(0.f, 0.f, -1.f), Vector3f(), Quatf(Eulerf(0.1f, -0.05f, 0.3f)), Vector3f());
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
	d.set_state(Vector3f(0.f, 0.f, -0.05f), Vector3f(0.f, 0.f, 0.5f), tilted, Vector3f());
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

} // namespace
