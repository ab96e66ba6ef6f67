/*
 * The multicopter's rigid body (see vehicle_dynamics.hpp).
 */
#include "vehicle_dynamics.hpp"

#include <float.h>
#include <math.h>

namespace vyr
{
namespace sim
{
namespace
{
using matrix::Quatf;
using matrix::Vector3f;

// A frame of about 0.4 m across with 1 kg: inertia about its axes, the air's drag on the body and
// on its rotation.
const Vector3f kInertia_kg_m2(0.008f, 0.008f, 0.014f);
constexpr float kLinearDrag_n_s_m = 0.1f;      // N per m/s
constexpr float kQuadraticDrag_n_s2_m2 = 0.05f; // N per (m/s)^2
constexpr float kRotationDamping_n_m_s = 0.002f;
// Lever arm of the ground's friction against turning about the vertical.
constexpr float kContactRadius_m = 0.1f;
// How fast the ground rights a body that rests on it tilted.
constexpr float kSettleTau_s = 0.1f;

float clamp_command(float c)
{
	if (!(c >= 0.f)) { // negative or NaN: off
		return VehicleDynamics::kMotorOff;
	}

	return c > 1.f ? 1.f : c;
}
} // namespace

constexpr float VehicleDynamics::kMotorOff;
constexpr float VehicleDynamics::kMass_kg;
constexpr float VehicleDynamics::kGravity_m_s2;
constexpr float VehicleDynamics::kIdleThrust;
constexpr float VehicleDynamics::kSpinUpTau_s;
constexpr float VehicleDynamics::kMaxMotorSpeed_rad_s;
constexpr float VehicleDynamics::kContactDecel_m_s2;
constexpr float VehicleDynamics::kFriction;

VehicleDynamics::VehicleDynamics()
{
	reset();
}

void VehicleDynamics::reset()
{
	_s = BodyState{};
	_s.attitude = Quatf(1.f, 0.f, 0.f, 0.f);
	_s.on_ground = true;
	_s.specific_force_m_s2 = Vector3f(0.f, 0.f, -kGravity_m_s2);
}

void VehicleDynamics::set_airframe(const Airframe &airframe)
{
	_airframe = airframe;

	if (_airframe.rotor_count < 0) {
		_airframe.rotor_count = 0;
	}

	if (_airframe.rotor_count > Airframe::kMaxRotors) {
		_airframe.rotor_count = Airframe::kMaxRotors;
	}

	if (!(_airframe.hover_command > 0.f && _airframe.hover_command <= 1.f)) {
		_airframe.hover_command = 0.5f;
	}

	float ct_sum = 0.f;

	for (int i = 0; i < _airframe.rotor_count; i++) {
		ct_sum += fabsf(_airframe.rotors[i].ct);
	}

	_ct_mean = _airframe.rotor_count > 0 && ct_sum > FLT_EPSILON ? ct_sum / _airframe.rotor_count : 1.f;

	// Thrust that lifts, in units of a mean rotor's maximum, at the hover command.
	const float hover_share = kIdleThrust + (1.f - kIdleThrust) * _airframe.hover_command;
	float lift = 0.f;

	for (int i = 0; i < _airframe.rotor_count; i++) {
		const Rotor &r = _airframe.rotors[i];
		const float norm = r.axis.norm();
		const float up = norm > FLT_EPSILON ? fmaxf(0.f, -r.axis(2) / norm) : 0.f;
		lift += fabsf(r.ct) / _ct_mean * up * hover_share;
	}

	// An airframe without lifting rotors still gets motors of a plausible size.
	const float reference_n = lift > FLT_EPSILON ? kMass_kg * kGravity_m_s2 / lift : kMass_kg * kGravity_m_s2;

	for (int i = 0; i < Airframe::kMaxRotors; i++) {
		_max_thrust_n[i] = i < _airframe.rotor_count ? reference_n * fabsf(_airframe.rotors[i].ct) / _ct_mean : 0.f;

		if (i >= _airframe.rotor_count) {
			_s.motor_rad_s[i] = 0.f;
		}
	}
}

void VehicleDynamics::set_state(const Vector3f &position_ned_m, const Vector3f &velocity_ned_m_s, const Quatf &attitude,
				const Vector3f &rate_rad_s)
{
	_s.position_ned_m = position_ned_m;
	_s.velocity_ned_m_s = velocity_ned_m_s;
	_s.attitude = attitude.unit();
	_s.rate_rad_s = rate_rad_s;

	if (_s.position_ned_m(2) >= 0.f) {
		_s.position_ned_m(2) = 0.f;
		_s.on_ground = true;

	} else {
		_s.on_ground = false;
	}
}

float VehicleDynamics::thrust_n(int i) const
{
	if (i < 0 || i >= _airframe.rotor_count) {
		return 0.f;
	}

	const float w = _s.motor_rad_s[i] / kMaxMotorSpeed_rad_s;
	return _max_thrust_n[i] * w * w;
}

void VehicleDynamics::add_rotation(const Vector3f &angle_rad)
{
	_s.attitude = (_s.attitude * Quatf(matrix::AxisAnglef(angle_rad))).unit();
}

void VehicleDynamics::step(float dt_s, const float *commands, const Vector3f &wind_ned_m_s)
{
	if (!(dt_s > 0.f)) {
		return;
	}

	// Motors: speed towards the command's speed with the spin-up lag (exact for a constant
	// target, so any step length is stable).
	const float lag = 1.f - expf(-dt_s / kSpinUpTau_s);
	Vector3f force_body;
	Vector3f torque_body;

	for (int i = 0; i < _airframe.rotor_count; i++) {
		const float command = clamp_command(commands[i]);
		const float target = command < 0.f ? 0.f : kMaxMotorSpeed_rad_s * sqrtf(kIdleThrust + (1.f - kIdleThrust) * command);
		_s.motor_rad_s[i] += (target - _s.motor_rad_s[i]) * lag;

		const Rotor &r = _airframe.rotors[i];
		const float norm = r.axis.norm();

		if (norm <= FLT_EPSILON) {
			continue;
		}

		const Vector3f axis = r.axis / norm;
		const float thrust = thrust_n(i);
		force_body += axis * thrust;
		torque_body += r.position_m.cross(axis * thrust) - axis * (r.km * thrust);
	}

	// Translation: thrust, gravity, drag against the air.
	const Vector3f air = _s.velocity_ned_m_s - wind_ned_m_s;
	const float airspeed = air.norm();
	const Vector3f drag = -air * (kLinearDrag_n_s_m + kQuadraticDrag_n_s2_m2 * airspeed);
	const Vector3f thrust_ned = _s.attitude.rotateVector(force_body);
	const Vector3f weight(0.f, 0.f, kMass_kg * kGravity_m_s2);
	Vector3f force_ned = thrust_ned + drag + weight;

	const Vector3f velocity_before = _s.velocity_ned_m_s;
	const bool touching = _s.position_ned_m(2) >= 0.f;
	// Resting: on the ground with the forces pressing it down (or not lifting it off).
	const bool resting = touching && force_ned(2) >= 0.f && _s.velocity_ned_m_s(2) >= 0.f;

	if (resting) {
		// The ground pushes back what presses on it; friction holds or slows the sliding.
		const float normal = force_ned(2);
		force_ned(2) = 0.f;
		const float grip = kFriction * normal;
		Vector3f horizontal(_s.velocity_ned_m_s(0), _s.velocity_ned_m_s(1), 0.f);
		const float speed = horizontal.norm();
		Vector3f push(force_ned(0), force_ned(1), 0.f);

		if (speed < 1e-4f) {
			if (push.norm() <= grip) {
				force_ned(0) = 0.f;
				force_ned(1) = 0.f;
				_s.velocity_ned_m_s(0) = 0.f;
				_s.velocity_ned_m_s(1) = 0.f;

			} else {
				push -= push.unit_or_zero() * grip;
				force_ned(0) = push(0);
				force_ned(1) = push(1);
			}

		} else {
			const Vector3f slowing = -horizontal / speed * grip;
			// Friction stops the sliding; it never pushes the other way.
			const Vector3f dv = (push + slowing) * (dt_s / kMass_kg);

			if ((horizontal + dv).dot(horizontal) <= 0.f) {
				force_ned(0) = -horizontal(0) * kMass_kg / dt_s;
				force_ned(1) = -horizontal(1) * kMass_kg / dt_s;

			} else {
				force_ned(0) = push(0) + slowing(0);
				force_ned(1) = push(1) + slowing(1);
			}
		}
	}

	_s.velocity_ned_m_s += force_ned * (dt_s / kMass_kg);
	_s.position_ned_m += _s.velocity_ned_m_s * dt_s;

	if (_s.position_ned_m(2) >= 0.f) {
		// The ground: no sinking, and a body coming down is stopped within a few milliseconds
		// rather than in one step (an accelerometer would otherwise see thousands of g).
		_s.position_ned_m(2) = 0.f;

		if (_s.velocity_ned_m_s(2) > 0.f) {
			_s.velocity_ned_m_s(2) = fmaxf(0.f, _s.velocity_ned_m_s(2) - kContactDecel_m_s2 * dt_s);
		}
	}

	_s.on_ground = _s.position_ned_m(2) >= 0.f;
	const Vector3f accel_ned = (_s.velocity_ned_m_s - velocity_before) / dt_s;
	_s.specific_force_m_s2 = _s.attitude.rotateVectorInverse(accel_ned - Vector3f(0.f, 0.f, kGravity_m_s2));

	// Rotation: I w' = torque - w x I w - damping.
	const Vector3f w = _s.rate_rad_s;
	const Vector3f iw(kInertia_kg_m2(0) * w(0), kInertia_kg_m2(1) * w(1), kInertia_kg_m2(2) * w(2));
	const Vector3f net = torque_body - w.cross(iw) - w * kRotationDamping_n_m_s;

	if (resting && _s.on_ground) {
		// The ground holds the body: it rights a tilted body, and turning about the vertical
		// starts only when the yaw torque beats the friction, which then slows it. The righting
		// is a rotation like any other, made through the body rate (applied below), so that a
		// gyroscope feels it: a body tilted in a windy landing and set level without a rate
		// would leave every attitude estimate at the tilt it touched down with.
		const matrix::Eulerf euler(_s.attitude);
		Vector3f righting;

		if (fabsf(euler.phi()) > 1e-6f || fabsf(euler.theta()) > 1e-6f) {
			const float keep = 1.f - fminf(1.f, dt_s / kSettleTau_s);
			const Quatf level(matrix::Eulerf(euler.phi() * keep, euler.theta() * keep, euler.psi()));
			righting = matrix::AxisAnglef(_s.attitude.inversed() * level) / dt_s;
		}

		_s.rate_rad_s(0) = righting(0);
		_s.rate_rad_s(1) = righting(1);
		const float yaw_grip = kFriction * (weight + thrust_ned)(2) * kContactRadius_m;
		const float r = _s.rate_rad_s(2);

		if (fabsf(r) < 1e-4f && fabsf(net(2)) <= yaw_grip) {
			_s.rate_rad_s(2) = 0.f;

		} else {
			const float against = r != 0.f ? copysignf(yaw_grip, r) : copysignf(yaw_grip, net(2));
			const float next = r + (net(2) - against) / kInertia_kg_m2(2) * dt_s;
			// Friction stops the turning; it never turns the body back.
			_s.rate_rad_s(2) = (r != 0.f && next * r < 0.f) ? 0.f : next;
		}

	} else {
		for (int i = 0; i < 3; i++) {
			_s.rate_rad_s(i) += net(i) / kInertia_kg_m2(i) * dt_s;
		}
	}

	const Vector3f angle = _s.rate_rad_s * dt_s;

	if (angle.norm() > 0.f) {
		_s.attitude = (_s.attitude * Quatf(matrix::AxisAnglef(angle))).unit();
	}
}

} // namespace sim
} // namespace vyr
