/*
 * A rigid body turning through an attitude trajectory, for tests of what a body rate does to a
 * field sensor: the attitude is integrated from a body-rate profile (so rate and attitude always
 * agree), and a field fixed in the earth frame is seen in the body frame plus a sensor offset.
 *
 *     RigidBodyMotion motion([](double t) { return Vector3f{0.5f, 0.f, 0.f}; }, earth_field, bias);
 *     motion.advance_to(0.02);   // seconds
 *     motion.rate(); motion.field();
 */
#pragma once

#include <matrix/math.hpp>

#include <functional>

namespace vyr_test
{

class RigidBodyMotion
{
public:
	using RateProfile = std::function<matrix::Vector3f(double t)>;

	RigidBodyMotion(RateProfile rate, const matrix::Vector3f &earth_field, const matrix::Vector3f &sensor_offset) :
		_rate_profile(std::move(rate)), _earth_field(earth_field), _offset(sensor_offset) {}

	/* Integrates the attitude up to time t (s) in steps of at most 1 ms. */
	void advance_to(double t)
	{
		while (_t < t) {
			const double step = (t - _t) < 0.001 ? (t - _t) : 0.001;
			// Midpoint rate over the step.
			const matrix::Vector3f w = _rate_profile(_t + step / 2.);
			const matrix::Vector3f angle = w * static_cast<float>(step);
			_attitude = _attitude * rotation(angle);
			_attitude.normalize();
			_t += step;
		}
	}

	double time() const { return _t; }
	/* Body rate (rad/s) now. */
	matrix::Vector3f rate() const { return _rate_profile(_t); }
	/* The field a body-mounted sensor measures now: the earth field in the body frame plus the
	 * sensor's offset. */
	matrix::Vector3f field() const { return _attitude.rotateVectorInverse(_earth_field) + _offset; }
	/* The field without the offset. */
	matrix::Vector3f true_field() const { return _attitude.rotateVectorInverse(_earth_field); }
	const matrix::Quatf &attitude() const { return _attitude; }

	/* Tumbling about two body axes: 0.5 rad/s about x and about y, the signs switching a
	 * quarter period apart (period 7.85 s), so that the axis of rotation keeps moving. */
	static matrix::Vector3f tumbling(double t)
	{
		return matrix::Vector3f{sin(0.8 * t) >= 0. ? 0.5f : -0.5f, cos(0.8 * t) >= 0. ? 0.5f : -0.5f, 0.f};
	}

private:
	/* The rotation by a rotation vector (none for a zero vector). */
	static matrix::Quatf rotation(const matrix::Vector3f &angle)
	{
		const float a = angle.norm();

		if (a < 1e-9f) {
			return matrix::Quatf{1.f, 0.f, 0.f, 0.f};
		}

		const matrix::Vector3f axis = angle / a;
		const float s = sinf(a / 2.f);
		return matrix::Quatf{cosf(a / 2.f), axis(0) * s, axis(1) * s, axis(2) * s};
	}

	RateProfile _rate_profile;
	const matrix::Vector3f _earth_field;
	const matrix::Vector3f _offset;
	matrix::Quatf _attitude{1.f, 0.f, 0.f, 0.f};
	double _t{0.};
};

} // namespace vyr_test
