/*
 * Computes the vehicle's exact state at a requested time from a piecewise schedule. The
 * constructor turns the plan into segment boundaries and three circle angles once; at() then finds
 * the segment by comparing times, fills position, velocity, acceleration and heading in double,
 * and lets circle() supply the angle kinematics inside the circuit. The attitude comes last,
 * because attitudeFromThrust() needs the finished acceleration; with drag enabled,
 * dragSpecificForce() in turn needs an attitude, which makes that part iterative.
 */
#include "flight_truth.h"

#include <cmath>

namespace estimator
{
namespace accuracy
{
namespace
{
constexpr double kG = 9.80665;
constexpr double kTwoPi = 2.0 * M_PI;

// Quintic smooth step on [0, 1] and its derivatives and integral: zero rate and acceleration at
// both ends, so segments join without jumps of the acceleration.
double s0(double u) { return u * u * u * (10.0 + u * (-15.0 + 6.0 * u)); }
double s1(double u) { return u * u * (30.0 + u * (-60.0 + 30.0 * u)); }
double s2(double u) { return u * (60.0 + u * (-180.0 + 120.0 * u)); }
// sInt(1) = 2.5 - 3 + 1 = 0.5, so a ramp covers half the angle that its full rate would cover in
// the same time.
double sInt(double u) { return u * u * u * u * (2.5 + u * (-3.0 + u)); }

double clamp01(double u) { return (u < 0.0) ? 0.0 : ((u > 1.0) ? 1.0 : u); }
} // namespace

matrix::Quatf attitudeFromThrust(const matrix::Vector3f &specific_force, const float yaw)
{
	// Thrust pushes up and body z points down, hence the sign: at rest the force (0, 0, -g) gives
	// z_b = (0, 0, 1). A zero force has no direction to normalise.
	const matrix::Vector3f z_b = -specific_force.unit();
	const matrix::Vector3f y_c(-sinf(yaw), cosf(yaw), 0.f);
	const matrix::Vector3f x_b = y_c.cross(z_b).unit();
	// x_b and z_b are perpendicular unit vectors, so this product needs no normalising.
	const matrix::Vector3f y_b = z_b.cross(x_b);

	matrix::Dcmf R;

	for (unsigned i = 0; i < 3; i++) {
		R(i, 0) = x_b(i);
		R(i, 1) = y_b(i);
		R(i, 2) = z_b(i);
	}

	return matrix::Quatf(R);
}

FlightTruth::FlightTruth(const FlightPlan &plan) : _plan(plan)
{
	// a quintic climb's peak speed is 1.875 times its mean
	_climb_duration = 1.875 * plan.climb_height / plan.climb_speed;
	_descent_duration = _climb_duration;

	// Each boundary builds on the one before. The default plan gives 60, 78.75, 83.75, 123.75,
	// 128.75, 148.75, 167.5 and 177.5 s.
	_t_climb = plan.rest_s;
	_t_circuit = _t_climb + _climb_duration;
	_t_cruise = _t_circuit + plan.ramp_s;
	_t_slow = _t_cruise + plan.speed_period_s * plan.speed_periods;
	_t_hover = _t_slow + plan.ramp_s;
	_t_descent = _t_hover + 2.0 * plan.spin_s;
	_t_landed = _t_descent + _descent_duration;
	_t_end = _t_landed + plan.landed_s;

	const double omega_min = plan.speed_min / plan.radius;
	_theta_cruise = -M_PI_2 + omega_min * plan.ramp_s * sInt(1.0);
	const double v_mid = 0.5 * (plan.speed_min + plan.speed_max);
	// Over whole swings the oscillating part cancels, so the mean speed gives the angle: 7.5 m/s *
	// 40 s / 20 m = 15 rad.
	_theta_slow = _theta_cruise + v_mid * plan.speed_period_s * plan.speed_periods / plan.radius;
	_theta_end = _theta_slow + omega_min * plan.ramp_s * (1.0 - sInt(1.0));
}

void FlightTruth::circle(const double t, double &theta, double &rate, double &accel) const
{
	const double R = _plan.radius;
	const double omega_min = _plan.speed_min / R;

	if (t < _t_cruise) {
		const double u = clamp01((t - _t_circuit) / _plan.ramp_s);
		theta = -M_PI_2 + omega_min * _plan.ramp_s * sInt(u);
		rate = omega_min * s0(u);
		accel = omega_min * s1(u) / _plan.ramp_s;

	} else if (t < _t_slow) {
		const double v_mid = 0.5 * (_plan.speed_min + _plan.speed_max);
		const double v_amp = 0.5 * (_plan.speed_max - _plan.speed_min);
		const double w = kTwoPi / _plan.speed_period_s;
		const double u = t - _t_cruise;
		theta = _theta_cruise + (v_mid * u - v_amp * sin(w * u) / w) / R;
		// Starts at speed_min, matching the end of the ramp, and peaks at speed_max half a period
		// later; whole periods therefore end at speed_min, where the slow-down takes over.
		rate = (v_mid - v_amp * cos(w * u)) / R;
		accel = v_amp * w * sin(w * u) / R;

	} else {
		const double u = clamp01((t - _t_slow) / _plan.ramp_s);
		theta = _theta_slow + omega_min * _plan.ramp_s * (u - sInt(u));
		rate = omega_min * (1.0 - s0(u));
		accel = -omega_min * s1(u) / _plan.ramp_s;
	}
}

TruthSample FlightTruth::at(const double t) const
{
	TruthSample s;
	s.t = t;
	matrix::Vector3<double> pos{};
	matrix::Vector3<double> vel{};
	matrix::Vector3<double> acc{};
	double yaw = _plan.heading;
	const double H = _plan.climb_height;
	const double R = _plan.radius;

	// the circle is centred east of the take-off point and entered heading north
	auto circlePoint = [&](double theta) { return matrix::Vector3<double>(R * cos(theta), R + R * sin(theta), -H); };

	if (t < _t_climb) {
		s.at_rest = true;

	} else if (t < _t_circuit) {
		const double u = (t - _t_climb) / _climb_duration;
		pos(2) = -H * s0(u);
		vel(2) = -H * s1(u) / _climb_duration;
		acc(2) = -H * s2(u) / (_climb_duration * _climb_duration);
		s.in_air = true;

	} else if (t < _t_hover) {
		double theta, rate, accel;
		circle(t, theta, rate, accel);
		pos = circlePoint(theta);
		const matrix::Vector3<double> tangent(-sin(theta), cos(theta), 0.0);
		const matrix::Vector3<double> radial(cos(theta), sin(theta), 0.0);
		vel = tangent * (R * rate);
		// The second term is the centripetal part: 10 m/s on a 20 m radius gives 5 m/s^2 towards
		// the centre.
		acc = tangent * (R * accel) - radial * (R * rate * rate);
		// theta starts at -pi/2, so the added turn is zero on entry and the heading does not jump.
		yaw = _plan.heading + (theta + M_PI_2);
		s.in_air = true;

	} else if (t < _t_landed) {
		pos = circlePoint(_theta_end);
		yaw = _plan.heading + (_theta_end + M_PI_2);

		if (t < _t_descent) {
			// one full turn each way
			const double u1 = clamp01((t - _t_hover) / _plan.spin_s);
			const double u2 = clamp01((t - _t_hover - _plan.spin_s) / _plan.spin_s);
			// u2 stays clamped at 0 until the first turn ends, then takes the same turn off again.
			yaw += kTwoPi * (s0(u1) - s0(u2));

		} else {
			const double u = (t - _t_descent) / _descent_duration;
			pos(2) = -H * (1.0 - s0(u));
			vel(2) = H * s1(u) / _descent_duration;
			acc(2) = H * s2(u) / (_descent_duration * _descent_duration);
		}

		s.in_air = true;

	} else {
		pos = circlePoint(_theta_end);
		pos(2) = 0.0;
		yaw = _plan.heading + (_theta_end + M_PI_2);
		s.at_rest = true;
	}

	if (s.in_air) {
		// at_rest starts out true in TruthSample, so the flying segments have to clear it.
		s.at_rest = false;
	}

	s.pos = pos;
	s.vel = matrix::Vector3f(static_cast<float>(vel(0)), static_cast<float>(vel(1)), static_cast<float>(vel(2)));
	s.acc = matrix::Vector3f(static_cast<float>(acc(0)), static_cast<float>(acc(1)), static_cast<float>(acc(2)));
	s.yaw = matrix::wrap_pi(static_cast<float>(yaw));
	const matrix::Vector3f specific_force = s.acc - matrix::Vector3f(0.f, 0.f, static_cast<float>(kG));
	s.q = attitudeFromThrust(specific_force, static_cast<float>(yaw));

	if ((_plan.drag_bcoef > 0.f) || (_plan.drag_mcoef > 0.f)) {
		// The drag depends on the attitude that the thrust (specific force minus drag) sets: a
		// few fixed-point steps converge, the drag tilting the body by a few degrees.
		const matrix::Vector3f air_vel = s.vel - matrix::Vector3f(_plan.wind(0), _plan.wind(1), 0.f);

		for (int i = 0; i < 4; i++) {
			const matrix::Dcmf R(s.q);
			const matrix::Vector3f drag_earth = R * dragSpecificForce(_plan, R.transpose() * air_vel);
			s.q = attitudeFromThrust(specific_force - drag_earth, static_cast<float>(yaw));
		}
	}

	return s;
}

matrix::Vector3f dragSpecificForce(const FlightPlan &plan, const matrix::Vector3f &air_vel_body)
{
	// A zero coefficient switches this term off instead of dividing by zero. The speed here times
	// the velocity component below makes the drag quadratic.
	const float bluff = (plan.drag_bcoef > 0.f) ? 0.5f * plan.air_density * air_vel_body.norm() / plan.drag_bcoef : 0.f;
	const float k = bluff + plan.drag_mcoef;
	return matrix::Vector3f(-k * air_vel_body(0), -k * air_vel_body(1), 0.f);
}

} // namespace accuracy
} // namespace estimator
