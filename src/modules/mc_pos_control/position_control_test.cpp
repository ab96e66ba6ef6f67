// The position controller and its geometry: the hover-and-step case with the default gains,
// free fall, vertical priority, invalid setpoint combinations, hover-thrust changes, and the
// ControlMath helpers (constrainXY, tilt limit, attitude from thrust).

#include "control_math.hpp"
#include "position_control.hpp"

#include <gtest/gtest.h>

#include <math.h>

using matrix::Quatf;
using matrix::Vector2f;
using matrix::Vector3f;

namespace
{

constexpr float kG = 9.80665f;
constexpr float kPositionDegToRad = 0.017453292f;

class PositionControlTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The module's compiled defaults.
		_control.setPositionGains(Vector3f(0.95f, 0.95f, 1.f));
		_control.setVelocityGains(Vector3f(1.8f, 1.8f, 4.f), Vector3f(0.4f, 0.4f, 2.f), Vector3f(0.2f, 0.2f, 0.f));
		_control.setVelocityLimits(12.f, 3.f, 1.5f);
		_control.setThrustLimits(0.12f, 1.f);
		_control.setHorizontalThrustMargin(0.3f);
		_control.setTiltLimit(45.f * kPositionDegToRad);
		_control.setHoverThrust(0.5f);
		at_rest(Vector3f(0.f, 0.f, -10.f));
	}

	void at_rest(const Vector3f &position, float yaw = 0.f)
	{
		PositionControlStates states{position, Vector3f(0.f, 0.f, 0.f), Vector3f(0.f, 0.f, 0.f), yaw};
		_control.setState(states);
	}

	static trajectory_setpoint_s setpoint(const Vector3f &position, const Vector3f &velocity = Vector3f(NAN, NAN, NAN),
					      const Vector3f &acceleration = Vector3f(NAN, NAN, NAN))
	{
		trajectory_setpoint_s sp = PositionControl::empty_trajectory_setpoint;
		position.copyTo(sp.position);
		velocity.copyTo(sp.velocity);
		acceleration.copyTo(sp.acceleration);
		return sp;
	}

	Vector3f thrust() const
	{
		vehicle_local_position_setpoint_s sp{};
		_control.getLocalPositionSetpoint(sp);
		return Vector3f(sp.thrust);
	}

	PositionControl _control;
};

TEST_F(PositionControlTest, OneMetreNorthWithDefaultGains)
{
	// Hover 0.5, the position 1 m short in x, the height held, at rest, yaw 0, dt 0.02.
	_control.setInputSetpoint(setpoint(Vector3f(1.f, 0.f, -10.f)));
	ASSERT_TRUE(_control.update(0.02f));

	const Vector3f thr = thrust();
	EXPECT_NEAR(thr(0), 0.0871857f, 1e-6f);
	EXPECT_NEAR(thr(1), 0.f, 1e-7f);
	EXPECT_NEAR(thr(2), -0.5f, 1e-6f);

	const float tilt = atan2f(Vector2f(thr.xy()).norm(), -thr(2));
	EXPECT_NEAR(tilt / kPositionDegToRad, 9.8913f, 1e-3f);

	vehicle_attitude_setpoint_s att{};
	_control.getAttitudeSetpoint(att);
	EXPECT_NEAR(att.q_d[0], 0.996277f, 1e-6f);
	EXPECT_NEAR(att.q_d[1], 0.f, 1e-7f);
	EXPECT_NEAR(att.q_d[2], -0.086211f, 1e-6f);
	EXPECT_NEAR(att.q_d[3], 0.f, 1e-7f);
	EXPECT_NEAR(att.thrust_body[2], -0.507544f, 1e-6f);
	EXPECT_FLOAT_EQ(att.yaw_sp_move_rate, 0.f);

	// 0.95 m/s error in x through I 0.4 for 0.02 s; none on the other axes.
	EXPECT_NEAR(_control.getVelocityIntegral()(0), 0.0076f, 1e-7f);
	EXPECT_FLOAT_EQ(_control.getVelocityIntegral()(1), 0.f);
	EXPECT_FLOAT_EQ(_control.getVelocityIntegral()(2), 0.f);

	// No yaw setpoint: the current one is held.
	vehicle_local_position_setpoint_s lsp{};
	_control.getLocalPositionSetpoint(lsp);
	EXPECT_FLOAT_EQ(lsp.yaw, 0.f);
	EXPECT_NEAR(lsp.vx, 0.95f, 1e-6f);
}

TEST_F(PositionControlTest, ThrustLimitsAndPriorities)
{
	struct Case {
		const char *name;
		trajectory_setpoint_s sp;
		Vector3f thrust;
	};

	const Case cases[] = {
		// Level hover with no error: hover thrust straight up.
		{"hover", setpoint(Vector3f(0.f, 0.f, -10.f)), Vector3f(0.f, 0.f, -0.5f)},
		// Free fall demanded: the collective thrust falls to its minimum, never to zero.
		{"free fall", setpoint(Vector3f(NAN, NAN, NAN), Vector3f(NAN, NAN, NAN), Vector3f(0.f, 0.f, kG)), Vector3f(0.f, 0.f, -0.12f)},
		// Full climb with a large horizontal demand: 0.3 of the thrust is kept for horizontal control.
		{"vertical priority", setpoint(Vector3f(NAN, NAN, NAN), Vector3f(NAN, NAN, NAN), Vector3f(5.f, 0.f, -30.f)), Vector3f(0.3f, 0.f, -0.953939f)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_control.resetIntegral();
		_control.setInputSetpoint(c.sp);
		ASSERT_TRUE(_control.update(0.02f));
		const Vector3f thr = thrust();

		for (int i = 0; i < 3; i++) {
			EXPECT_NEAR(thr(i), c.thrust(i), 1e-5f) << i;
		}
	}
}

TEST_F(PositionControlTest, InvalidCombinationsAreRefused)
{
	struct Case {
		const char *name;
		trajectory_setpoint_s sp;
		PositionControlStates states;
		bool valid;
	};

	const PositionControlStates rest{Vector3f(0.f, 0.f, -10.f), Vector3f(), Vector3f(), 0.f};
	const PositionControlStates no_velocity{Vector3f(0.f, 0.f, -10.f), Vector3f(NAN, NAN, 0.f), Vector3f(NAN, NAN, 0.f), 0.f};
	const PositionControlStates no_z{Vector3f(0.f, 0.f, NAN), Vector3f(), Vector3f(), 0.f};

	const Case cases[] = {
		{"altitude with horizontal velocity", setpoint(Vector3f(NAN, NAN, -10.f), Vector3f(1.f, 0.f, NAN)), rest, true},
		{"half a horizontal position pair", setpoint(Vector3f(1.f, NAN, -10.f)), rest, false},
		{"half a horizontal velocity pair", setpoint(Vector3f(NAN, NAN, -10.f), Vector3f(1.f, NAN, NAN)), rest, false},
		{"half a horizontal acceleration pair", setpoint(Vector3f(NAN, NAN, -10.f), Vector3f(NAN, NAN, NAN), Vector3f(0.f, NAN, NAN)), rest, false},
		{"an axis without any setpoint", setpoint(Vector3f(0.f, 0.f, NAN)), rest, false},
		{"velocity setpoint without velocity state", setpoint(Vector3f(NAN, NAN, -10.f), Vector3f(1.f, 0.f, NAN)), no_velocity, false},
		{"position setpoint without position state", setpoint(Vector3f(0.f, 0.f, -10.f)), no_z, false},
		{"acceleration alone needs no state", setpoint(Vector3f(NAN, NAN, NAN), Vector3f(NAN, NAN, NAN), Vector3f(0.f, 0.f, 0.f)), no_z, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_control.setState(c.states);
		_control.setInputSetpoint(c.sp);
		EXPECT_EQ(_control.update(0.02f), c.valid);
	}
}

TEST_F(PositionControlTest, HorizontalVelocityFromTheVelocityLoopOnly)
{
	_control.setInputSetpoint(setpoint(Vector3f(NAN, NAN, -10.f), Vector3f(1.f, 0.f, NAN)));
	ASSERT_TRUE(_control.update(0.02f));
	vehicle_local_position_setpoint_s sp{};
	_control.getLocalPositionSetpoint(sp);
	EXPECT_TRUE(isnan(sp.x));
	EXPECT_FLOAT_EQ(sp.vx, 1.f);
	EXPECT_NEAR(sp.acceleration[0], 1.8f, 1e-6f);
	EXPECT_FLOAT_EQ(sp.acceleration[1], 0.f);
}

TEST_F(PositionControlTest, HoverThrustChangeKeepsTheOutput)
{
	_control.setInputSetpoint(setpoint(Vector3f(NAN, NAN, NAN), Vector3f(NAN, NAN, NAN), Vector3f(0.f, 0.f, 0.f)));
	ASSERT_TRUE(_control.update(0.02f));
	const float before = _control.getVelocityIntegral()(2);

	// Acceleration setpoint 0: the integral falls by g * 0.25 so that 0.4 still gives -0.5.
	_control.updateHoverThrust(0.4f);
	EXPECT_NEAR(_control.getVelocityIntegral()(2) - before, -2.451662f, 1e-5f);
	EXPECT_FLOAT_EQ(_control.getHoverThrust(), 0.4f);

	// Outside [0.05, 0.9] the hover thrust is clamped; setHoverThrust leaves the integral alone.
	_control.setHoverThrust(0.95f);
	EXPECT_FLOAT_EQ(_control.getHoverThrust(), 0.9f);
	_control.setHoverThrust(0.01f);
	EXPECT_FLOAT_EQ(_control.getHoverThrust(), 0.05f);
	EXPECT_NEAR(_control.getVelocityIntegral()(2) - before, -2.451662f, 1e-5f);
}

TEST_F(PositionControlTest, VerticalIntegralDoesNotWindIntoSaturation)
{
	// Far below the setpoint with the thrust at its maximum: the vertical integral stays put.
	_control.setVelocityLimits(12.f, 30.f, 30.f);
	_control.setInputSetpoint(setpoint(Vector3f(0.f, 0.f, -100.f)));

	for (int i = 0; i < 50; i++) {
		ASSERT_TRUE(_control.update(0.02f));
	}

	EXPECT_FLOAT_EQ(_control.getVelocityIntegral()(2), 0.f);
	EXPECT_NEAR(thrust()(2), -1.f, 1e-5f);
}

TEST(ControlMath, ConstrainXYGivesPriorityToTheFirstVector)
{
	struct Case {
		const char *name;
		Vector2f prio, extra;
		float max;
		Vector2f result;
	};

	const Case cases[] = {
		{"sum fits", Vector2f(1.f, 0.f), Vector2f(0.f, 1.f), 2.f, Vector2f(1.f, 1.f)},
		{"the rest of extra's direction", Vector2f(3.f, 0.f), Vector2f(0.f, 4.f), 4.f, Vector2f(3.f, 2.645751f)},
		{"prio alone too long", Vector2f(5.f, 0.f), Vector2f(0.f, 4.f), 4.f, Vector2f(4.f, 0.f)},
		{"extra equal to prio", Vector2f(3.f, 0.f), Vector2f(3.f, 0.f), 4.f, Vector2f(4.f, 0.f)},
		{"no prio", Vector2f(0.f, 0.f), Vector2f(0.f, 6.f), 4.f, Vector2f(0.f, 4.f)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const Vector2f r = ControlMath::constrainXY(c.prio, c.extra, c.max);
		EXPECT_NEAR(r(0), c.result(0), 1e-5f);
		EXPECT_NEAR(r(1), c.result(1), 1e-5f);
	}
}

TEST(ControlMath, TiltLimitAndAttitude)
{
	// A horizontal demand of g would tilt by 45 degrees; the limit stops it at 0.2 rad.
	Vector3f body_z = Vector3f(-kG, 0.f, kG).unit();
	ControlMath::limitTilt(body_z, Vector3f(0.f, 0.f, 1.f), 0.2f);
	EXPECT_NEAR(acosf(body_z(2)), 0.2f, 1e-5f);
	EXPECT_NEAR(body_z.norm(), 1.f, 1e-6f);
	EXPECT_LT(body_z(0), 0.f);
	EXPECT_NEAR(body_z(1), 0.f, 1e-7f);

	// A zero thrust direction counts as level, with the heading kept.
	vehicle_attitude_setpoint_s att{};
	ControlMath::bodyzToAttitude(Vector3f(0.f, 0.f, 0.f), 1.f, att);
	const matrix::Eulerf euler{Quatf(att.q_d)};
	EXPECT_NEAR(euler.phi(), 0.f, 1e-6f);
	EXPECT_NEAR(euler.theta(), 0.f, 1e-6f);
	EXPECT_NEAR(euler.psi(), 1.f, 1e-6f);

	// Thrust to attitude: the body z axis opposite to the thrust, its length on thrust_body z.
	ControlMath::thrustToAttitude(Vector3f(0.1f, -0.2f, -0.6f), 0.5f, att);
	const matrix::Dcmf R{Quatf(att.q_d)};
	const Vector3f z_axis(R(0, 2), R(1, 2), R(2, 2));
	const Vector3f expected = Vector3f(-0.1f, 0.2f, 0.6f).unit();

	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(z_axis(i), expected(i), 1e-5f);
	}

	EXPECT_NEAR(att.thrust_body[2], -Vector3f(0.1f, -0.2f, -0.6f).norm(), 1e-6f);
}

TEST(ControlMath, NanAwareAddition)
{
	Vector3f sp(NAN, 1.f, 2.f);
	ControlMath::addIfNotNanVector3f(sp, Vector3f(3.f, NAN, 1.f));
	EXPECT_FLOAT_EQ(sp(0), 3.f);
	EXPECT_FLOAT_EQ(sp(1), 1.f);
	EXPECT_FLOAT_EQ(sp(2), 3.f);

	Vector3f v(NAN, 2.f, INFINITY);
	ControlMath::setZeroIfNanVector3f(v);
	EXPECT_TRUE(matrix::isEqual(v, Vector3f(0.f, 2.f, 0.f), 0.f));
}

} // namespace
