/*
 * Geometry of the multicopter position controller (see control_math.hpp).
 */
#include "control_math.hpp"

#include <lib/mathlib/math/Functions.hpp>

#include <float.h>
#include <math.h>

using matrix::Dcmf;
using matrix::Quatf;
using matrix::Vector2f;
using matrix::Vector3f;

namespace ControlMath
{

void thrustToAttitude(const Vector3f &thr_sp, float yaw_sp, vehicle_attitude_setpoint_s &att_sp)
{
	bodyzToAttitude(-thr_sp, yaw_sp, att_sp);
	att_sp.thrust_body[2] = -thr_sp.norm();
}

void limitTilt(Vector3f &body_unit, const Vector3f &world_unit, float max_angle)
{
	// The dot product of two unit vectors may round just past 1.
	const float dot_product_unit = math::constrain(body_unit.dot(world_unit), -1.f, 1.f);
	const float angle = fminf(acosf(dot_product_unit), max_angle);

	Vector3f rejection = body_unit - (dot_product_unit * world_unit);

	// Parallel vectors: tilt towards x.
	if (rejection.norm_squared() < FLT_EPSILON) {
		rejection(0) = 1.f;
	}

	body_unit = cosf(angle) * world_unit + sinf(angle) * rejection.unit();
}

void bodyzToAttitude(Vector3f body_z, float yaw_sp, vehicle_attitude_setpoint_s &att_sp)
{
	if (body_z.norm_squared() < FLT_EPSILON) {
		body_z(2) = 1.f;
	}

	body_z.normalize();

	const Vector3f y_C(-sinf(yaw_sp), cosf(yaw_sp), 0.f);
	Vector3f body_x = y_C.cross(body_z);

	// Upside down: keep the nose forward.
	if (body_z(2) < 0.f) {
		body_x = -body_x;
	}

	// Thrust in the horizontal plane: no heading can be kept.
	if (fabsf(body_z(2)) < 0.000001f) {
		body_x.setZero();
		body_x(2) = 1.f;
	}

	body_x.normalize();

	const Vector3f body_y = body_z.cross(body_x);

	Dcmf R_sp;

	for (int i = 0; i < 3; i++) {
		R_sp(i, 0) = body_x(i);
		R_sp(i, 1) = body_y(i);
		R_sp(i, 2) = body_z(i);
	}

	const Quatf q_sp(R_sp);
	q_sp.copyTo(att_sp.q_d);
}

Vector2f constrainXY(const Vector2f &v0, const Vector2f &v1, float max)
{
	if (Vector2f(v0 + v1).norm() <= max) {
		return v0 + v1;
	}

	if (v0.norm() >= max) {
		return v0.unit() * max;
	}

	if ((v1 - v0).norm() < 0.001f) {
		return v0.unit() * max;
	}

	if (v0.norm() < 0.001f) {
		return v1.unit() * max;
	}

	// The largest s with |v0 + s u| = max for the unit direction u of v1: a quadratic in s.
	const Vector2f u1 = v1.unit();
	const float m = u1.dot(v0);
	const float c = v0.dot(v0) - max * max;
	const float s = -m + sqrtf(m * m - c);
	return v0 + u1 * s;
}

void addIfNotNan(float &setpoint, float addition)
{
	if (!isfinite(setpoint)) {
		setpoint = addition;

	} else if (isfinite(addition)) {
		setpoint += addition;
	}
}

void addIfNotNanVector3f(Vector3f &setpoint, const Vector3f &addition)
{
	for (int i = 0; i < 3; i++) {
		addIfNotNan(setpoint(i), addition(i));
	}
}

void setZeroIfNanVector3f(Vector3f &vector)
{
	for (int i = 0; i < 3; i++) {
		if (!isfinite(vector(i))) {
			vector(i) = 0.f;
		}
	}
}

} // namespace ControlMath
