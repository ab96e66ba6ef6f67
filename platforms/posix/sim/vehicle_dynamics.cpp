/*
 * The host world's rigid body (see vehicle_dynamics.hpp).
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
using matrix::Vector3d;
using matrix::Vector3f;

// Lever arm of the ground's friction against turning about the vertical.
constexpr float kContactRadius_m = 0.1f;
// How fast the ground rights a body that rests on it tilted.
constexpr float kSettleTau_s = 0.1f;

// Moves a position by a velocity over dt_s in double precision: far out, a float's step is coarser
// than what a slow body moves in one step, and the position would stand still.
void advance(Vector3d *position_m, const Vector3f &velocity_m_s, float dt_s)
{
	for (int i = 0; i < 3; i++) {
		(*position_m)(i) += static_cast<double>(velocity_m_s(i)) * static_cast<double>(dt_s);
	}
}

float clamp_command(float c)
{
	if (!(c >= 0.f)) { // negative or NaN: off
		return VehicleDynamics::kMotorOff;
	}

	return c > 1.f ? 1.f : c;
}
} // namespace

constexpr float VehicleDynamics::kMotorOff;
constexpr float VehicleDynamics::kGravity_m_s2;
constexpr float VehicleDynamics::kStandardDensity_kg_m3;
constexpr float VehicleDynamics::kIdleThrust;
constexpr float VehicleDynamics::kSpinUpTau_s;
constexpr float VehicleDynamics::kMaxMotorSpeed_rad_s;
constexpr float VehicleDynamics::kContactDecel_m_s2;
constexpr float VehicleDynamics::kFriction;
constexpr float VehicleDynamics::kLaunchAccel_m_s2;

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
	_launch_speed_m_s = 0.f;

	for (float &t : _thrust_n) {
		t = 0.f;
	}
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

	if (_airframe.surface_count < 0) {
		_airframe.surface_count = 0;
	}

	if (_airframe.surface_count > Airframe::kMaxSurfaces) {
		_airframe.surface_count = Airframe::kMaxSurfaces;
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

	// An airframe without lifting rotors (a plane) gets motors of the body's size.
	const float weight_n = _airframe.body.mass_kg * kGravity_m_s2;
	const float reference_n = lift > FLT_EPSILON ? weight_n / lift : _airframe.body.unlifted_thrust_to_weight * weight_n;

	for (int i = 0; i < Airframe::kMaxRotors; i++) {
		_max_thrust_n[i] = i < _airframe.rotor_count ? reference_n * fabsf(_airframe.rotors[i].ct) / _ct_mean : 0.f;

		if (i >= _airframe.rotor_count) {
			_s.motor_rad_s[i] = 0.f;
			_thrust_n[i] = 0.f;
		}
	}
}

void VehicleDynamics::set_state(const Vector3d &position_ned_m, const Vector3f &velocity_ned_m_s, const Quatf &attitude,
				const Vector3f &rate_rad_s)
{
	_s.position_ned_m = position_ned_m;
	_s.velocity_ned_m_s = velocity_ned_m_s;
	_s.attitude = attitude.unit();
	_s.rate_rad_s = rate_rad_s;

	if (_s.position_ned_m(2) >= 0.0) {
		_s.position_ned_m(2) = 0.0;
		_s.on_ground = true;

	} else {
		_s.on_ground = false;
	}
}

void VehicleDynamics::launch(float speed_m_s)
{
	_launch_speed_m_s = speed_m_s > 0.f ? speed_m_s : 0.f;
}

void VehicleDynamics::add_rotation(const Vector3f &angle_rad)
{
	_s.attitude = (_s.attitude * Quatf(matrix::AxisAnglef(angle_rad))).unit();
}

void VehicleDynamics::spin_rotors(float dt_s, const float *commands, const Vector3f &air_body, Vector3f *force_body,
				  Vector3f *torque_body)
{
	// Motors: speed towards the command's speed with the spin-up lag (exact for a constant
	// target, so any step length is stable).
	const float lag = 1.f - expf(-dt_s / kSpinUpTau_s);
	const float pitch_speed = _airframe.body.prop_pitch_speed_m_s;

	for (int i = 0; i < _airframe.rotor_count; i++) {
		const float command = clamp_command(commands[i]);
		const float target = command < 0.f ? 0.f : kMaxMotorSpeed_rad_s * sqrtf(kIdleThrust + (1.f - kIdleThrust) * command);
		_s.motor_rad_s[i] += (target - _s.motor_rad_s[i]) * lag;

		const Rotor &r = _airframe.rotors[i];
		const float norm = r.axis.norm();

		if (norm <= FLT_EPSILON) {
			_thrust_n[i] = 0.f;
			continue;
		}

		const Vector3f axis = r.axis / norm;
		const float w = _s.motor_rad_s[i] / kMaxMotorSpeed_rad_s;
		float thrust = _max_thrust_n[i] * w * w;

		if (pitch_speed > 0.f) {
			const float inflow = air_body.dot(axis);
			thrust = fmaxf(0.f, _max_thrust_n[i] * (w * w - w * inflow / pitch_speed));
		}

		_thrust_n[i] = thrust;
		*force_body += axis * thrust;
		*torque_body += r.position_m.cross(axis * thrust) - axis * (r.km * thrust);
	}
}

void VehicleDynamics::air_forces(const float *servos, const Vector3f &air_body, float density_kg_m3,
				 Vector3f *force_body, Vector3f *torque_body) const
{
	SurfaceControls controls{};

	for (int i = 0; i < _airframe.surface_count && servos != nullptr; i++) {
		add_surface(_airframe.surfaces[i].type, servos[i], &controls);
	}

	Vector3f force;
	Vector3f moment;
	wing_force_and_moment(_airframe.body.wing, air_body, _s.rate_rad_s, density_kg_m3, controls, &force, &moment);
	*force_body += force;
	*torque_body += moment;
}

void VehicleDynamics::ride_rail(float dt_s)
{
	// Held level on the rail and pushed along the heading; everything else the rail takes.
	const float yaw = matrix::Eulerf(_s.attitude).psi();
	const Vector3f along(cosf(yaw), sinf(yaw), 0.f);
	const Vector3f velocity_before = _s.velocity_ned_m_s;
	const float speed = fminf(fmaxf(0.f, velocity_before.dot(along)) + kLaunchAccel_m_s2 * dt_s, _launch_speed_m_s);
	_s.attitude = Quatf(matrix::Eulerf(0.f, 0.f, yaw));
	_s.rate_rad_s.setZero();
	_s.velocity_ned_m_s = along * speed;
	advance(&_s.position_ned_m, _s.velocity_ned_m_s, dt_s);
	const Vector3f accel_ned = (_s.velocity_ned_m_s - velocity_before) / dt_s;
	_s.specific_force_m_s2 = _s.attitude.rotateVectorInverse(accel_ned - Vector3f(0.f, 0.f, kGravity_m_s2));
	_s.on_ground = _s.position_ned_m(2) >= 0.0;

	if (speed >= _launch_speed_m_s) {
		_launch_speed_m_s = 0.f;
	}
}

void VehicleDynamics::step(float dt_s, const float *commands, const float *servos, const Vector3f &wind_ned_m_s,
			   float density_kg_m3)
{
	if (!(dt_s > 0.f)) {
		return;
	}

	const Body &body = _airframe.body;
	const float mass_kg = body.mass_kg;
	const Vector3f air = _s.velocity_ned_m_s - wind_ned_m_s;
	const Vector3f air_body = _s.attitude.rotateVectorInverse(air);
	Vector3f force_body;
	Vector3f torque_body;
	spin_rotors(dt_s, commands, air_body, &force_body, &torque_body);

	if (launching()) {
		ride_rail(dt_s);
		return;
	}

	// Translation: thrust, the air's forces, gravity.
	Vector3f drag;

	if (body.winged) {
		air_forces(servos, air_body, density_kg_m3, &force_body, &torque_body);

	} else {
		const float airspeed = air.norm();
		drag = -air * (body.linear_drag_n_s_m + body.quadratic_drag_n_s2_m2 * airspeed);
	}

	const Vector3f thrust_ned = _s.attitude.rotateVector(force_body);
	const Vector3f weight(0.f, 0.f, mass_kg * kGravity_m_s2);
	Vector3f force_ned = thrust_ned + drag + weight;

	const Vector3f velocity_before = _s.velocity_ned_m_s;
	const bool touching = _s.position_ned_m(2) >= 0.0;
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
			const Vector3f dv = (push + slowing) * (dt_s / mass_kg);

			if ((horizontal + dv).dot(horizontal) <= 0.f) {
				force_ned(0) = -horizontal(0) * mass_kg / dt_s;
				force_ned(1) = -horizontal(1) * mass_kg / dt_s;

			} else {
				force_ned(0) = push(0) + slowing(0);
				force_ned(1) = push(1) + slowing(1);
			}
		}
	}

	_s.velocity_ned_m_s += force_ned * (dt_s / mass_kg);
	advance(&_s.position_ned_m, _s.velocity_ned_m_s, dt_s);

	if (_s.position_ned_m(2) >= 0.0) {
		// The ground: no sinking, and a body coming down is stopped within a few milliseconds
		// rather than in one step (an accelerometer would otherwise see thousands of g).
		_s.position_ned_m(2) = 0.0;

		if (_s.velocity_ned_m_s(2) > 0.f) {
			_s.velocity_ned_m_s(2) = fmaxf(0.f, _s.velocity_ned_m_s(2) - kContactDecel_m_s2 * dt_s);
		}
	}

	_s.on_ground = _s.position_ned_m(2) >= 0.0;
	const Vector3f accel_ned = (_s.velocity_ned_m_s - velocity_before) / dt_s;
	_s.specific_force_m_s2 = _s.attitude.rotateVectorInverse(accel_ned - Vector3f(0.f, 0.f, kGravity_m_s2));

	// Rotation: I w' = torque - w x I w - damping.
	const Vector3f &inertia = body.inertia_kg_m2;
	const Vector3f w = _s.rate_rad_s;
	const Vector3f iw(inertia(0) * w(0), inertia(1) * w(1), inertia(2) * w(2));
	const Vector3f net = torque_body - w.cross(iw) - w * body.rotation_damping_n_m_s;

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
			const float next = r + (net(2) - against) / inertia(2) * dt_s;
			// Friction stops the turning; it never turns the body back.
			_s.rate_rad_s(2) = (r != 0.f && next * r < 0.f) ? 0.f : next;
		}

	} else {
		for (int i = 0; i < 3; i++) {
			_s.rate_rad_s(i) += net(i) / inertia(i) * dt_s;
		}
	}

	const Vector3f angle = _s.rate_rad_s * dt_s;

	if (angle.norm() > 0.f) {
		_s.attitude = (_s.attitude * Quatf(matrix::AxisAnglef(angle))).unit();
	}
}

} // namespace sim
} // namespace vyr
