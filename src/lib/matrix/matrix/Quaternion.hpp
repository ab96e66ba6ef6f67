/*
 * matrix::Quaternion: rotation quaternion (w, x, y, z), w the scalar part, multiplied by the
 * Hamilton product. A quaternion built from an attitude rotates body-frame vectors into the
 * reference (earth) frame: v_earth = q * (0, v_body) * q^-1.
 *
 * The default constructor gives all zeros, not the identity; write Quaternion(1, 0, 0, 0) (or
 * build from a zero Euler or axis-angle) for "no rotation".
 */
#pragma once

#include <cfloat>
#include <cmath>

#include "Matrix.hpp"
#include "Vector3.hpp"
#include "Vector4.hpp"

namespace matrix
{

template<typename Type>
class Dcm;

template<typename Type>
class Euler;

template<typename Type>
class AxisAngle;

template<typename Type>
class Quaternion : public Vector4<Type>
{
public:
	using Matrix41 = Matrix<Type, 4, 1>;
	using Matrix31 = Matrix<Type, 3, 1>;

	Quaternion() = default;

	Quaternion(const Matrix41 &other) : Vector4<Type>(other) {}

	explicit Quaternion(const Type data_[4]) : Vector4<Type>(data_) {}

	Quaternion(Type w, Type x, Type y, Type z) : Vector4<Type>(w, x, y, z) {}

	/* From a rotation matrix (largest-pivot method, stable for every attitude). */
	Quaternion(const Dcm<Type> &R)
	{
		Quaternion &q(*this);
		const Type tr = R(0, 0) + R(1, 1) + R(2, 2);

		if (tr > Type(0)) {
			Type t = std::sqrt(tr + Type(1));
			q(0) = Type(0.5) * t;
			t = Type(0.5) / t;
			q(1) = (R(2, 1) - R(1, 2)) * t;
			q(2) = (R(0, 2) - R(2, 0)) * t;
			q(3) = (R(1, 0) - R(0, 1)) * t;

		} else if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
			Type t = std::sqrt(Type(1) + R(0, 0) - R(1, 1) - R(2, 2));
			q(1) = Type(0.5) * t;
			t = Type(0.5) / t;
			q(0) = (R(2, 1) - R(1, 2)) * t;
			q(2) = (R(0, 1) + R(1, 0)) * t;
			q(3) = (R(0, 2) + R(2, 0)) * t;

		} else if (R(1, 1) > R(2, 2)) {
			Type t = std::sqrt(Type(1) - R(0, 0) + R(1, 1) - R(2, 2));
			q(2) = Type(0.5) * t;
			t = Type(0.5) / t;
			q(0) = (R(0, 2) - R(2, 0)) * t;
			q(1) = (R(0, 1) + R(1, 0)) * t;
			q(3) = (R(1, 2) + R(2, 1)) * t;

		} else {
			Type t = std::sqrt(Type(1) - R(0, 0) - R(1, 1) + R(2, 2));
			q(3) = Type(0.5) * t;
			t = Type(0.5) / t;
			q(0) = (R(1, 0) - R(0, 1)) * t;
			q(1) = (R(0, 2) + R(2, 0)) * t;
			q(2) = (R(1, 2) + R(2, 1)) * t;
		}
	}

	/* From 3-2-1 Euler angles (roll, pitch, yaw). */
	Quaternion(const Euler<Type> &euler)
	{
		Quaternion &q(*this);
		const Type cos_phi_2 = std::cos(euler.phi() / Type(2));
		const Type sin_phi_2 = std::sin(euler.phi() / Type(2));
		const Type cos_theta_2 = std::cos(euler.theta() / Type(2));
		const Type sin_theta_2 = std::sin(euler.theta() / Type(2));
		const Type cos_psi_2 = std::cos(euler.psi() / Type(2));
		const Type sin_psi_2 = std::sin(euler.psi() / Type(2));
		q(0) = cos_phi_2 * cos_theta_2 * cos_psi_2 + sin_phi_2 * sin_theta_2 * sin_psi_2;
		q(1) = sin_phi_2 * cos_theta_2 * cos_psi_2 - cos_phi_2 * sin_theta_2 * sin_psi_2;
		q(2) = cos_phi_2 * sin_theta_2 * cos_psi_2 + sin_phi_2 * cos_theta_2 * sin_psi_2;
		q(3) = cos_phi_2 * cos_theta_2 * sin_psi_2 - sin_phi_2 * sin_theta_2 * cos_psi_2;
	}

	/* From an axis scaled by the angle; below an angle of 1e-10 the identity. */
	Quaternion(const AxisAngle<Type> &aa)
	{
		Quaternion &q(*this);
		const Type angle = aa.norm();

		if (angle < Type(1e-10)) {
			q(0) = Type(1);
			q(1) = q(2) = q(3) = Type(0);
			return;
		}

		const Type magnitude = std::sin(angle / Type(2)) / angle;
		q(0) = std::cos(angle / Type(2));
		q(1) = aa(0) * magnitude;
		q(2) = aa(1) * magnitude;
		q(3) = aa(2) * magnitude;
	}

	/*
	 * Shortest rotation turning the direction of src into the direction of dst, normalised.
	 * For (nearly) opposite vectors, |src x dst| < eps with a negative dot product, any axis
	 * perpendicular to src serves: the coordinate axis of src's smallest-magnitude component is
	 * crossed with src (ties go to the later axis) and the rotation is 180 degrees about it.
	 */
	Quaternion(const Vector3<Type> &src, const Vector3<Type> &dst, const Type eps = Type(1e-5f))
	{
		Quaternion &q(*this);
		const Vector3<Type> cr = src.cross(dst);
		const Type dt = src.dot(dst);

		if (cr.norm() < eps && dt < Type(0)) {
			const Type ax = std::fabs(src(0));
			const Type ay = std::fabs(src(1));
			const Type az = std::fabs(src(2));
			Vector3<Type> axis;

			if (ax < ay) {
				axis = (ax < az) ? Vector3<Type>(1, 0, 0) : Vector3<Type>(0, 0, 1);

			} else {
				axis = (ay < az) ? Vector3<Type>(0, 1, 0) : Vector3<Type>(0, 0, 1);
			}

			const Vector3<Type> v = src.cross(axis);
			q(0) = Type(0);
			q(1) = v(0);
			q(2) = v(1);
			q(3) = v(2);

		} else {
			q(0) = dt + std::sqrt(src.norm_squared() * dst.norm_squared());
			q(1) = cr(0);
			q(2) = cr(1);
			q(3) = cr(2);
		}

		q.normalize();
	}

	/* Hamilton product; it composes rotations as R(q * p) = R(q) R(p), so p acts on a vector first. */
	Quaternion operator*(const Quaternion &p) const
	{
		const Quaternion &q(*this);
		return Quaternion(q(0) * p(0) - q(1) * p(1) - q(2) * p(2) - q(3) * p(3),
				  q(0) * p(1) + q(1) * p(0) + q(2) * p(3) - q(3) * p(2),
				  q(0) * p(2) - q(1) * p(3) + q(2) * p(0) + q(3) * p(1),
				  q(0) * p(3) + q(1) * p(2) - q(2) * p(1) + q(3) * p(0));
	}

	Quaternion &operator*=(const Quaternion &p) { return *this = (*this) * p; }

	Quaternion operator*(Type scalar) const { return Matrix41::operator*(scalar); }
	Quaternion operator/(Type scalar) const { return Matrix41::operator/(scalar); }
	Quaternion operator+(const Quaternion &p) const { return Matrix41::operator+(p); }
	Quaternion operator-(const Quaternion &p) const { return Matrix41::operator-(p); }
	Quaternion operator-() const { return Matrix41::operator-(); }

	/* Unit-length copy (NaN for a zero quaternion). */
	Quaternion unit() const { return Vector<Type, 4>::unit(); }

	/* Conjugate divided by the squared norm; length is not assumed to be one. */
	Quaternion inversed() const
	{
		const Quaternion &q(*this);
		const Type n2 = q.norm_squared();
		return Quaternion(q(0) / n2, -q(1) / n2, -q(2) / n2, -q(3) / n2);
	}

	void invert() { *this = inversed(); }

	/*
	 * The same rotation with the sign chosen so that the first component whose magnitude
	 * exceeds FLT_EPSILON is positive (q and -q are one rotation).
	 */
	Quaternion canonical() const
	{
		const Quaternion &q(*this);

		for (size_t i = 0; i < 4; i++) {
			if (std::fabs(q(i)) > Type(FLT_EPSILON)) {
				return q * Type(sign(q(i)));
			}
		}

		return q;
	}

	void canonicalize() { *this = canonical(); }

	/* Vector part of q * (0, v) * q^-1: v taken from the body frame into the reference frame. */
	Vector3<Type> rotateVector(const Matrix31 &v) const
	{
		const Quaternion vq(Type(0), v(0, 0), v(1, 0), v(2, 0));
		const Quaternion res = (*this) * vq * inversed();
		return Vector3<Type>(res(1), res(2), res(3));
	}

	/* Vector part of q^-1 * (0, v) * q: v taken from the reference frame into the body frame. */
	Vector3<Type> rotateVectorInverse(const Matrix31 &v) const
	{
		const Quaternion vq(Type(0), v(0, 0), v(1, 0), v(2, 0));
		const Quaternion res = inversed() * vq * (*this);
		return Vector3<Type>(res(1), res(2), res(3));
	}

	/* Vector part (x, y, z). */
	Vector3<Type> imag() const
	{
		const Quaternion &q(*this);
		return Vector3<Type>(q(1), q(2), q(3));
	}

	/* Third column of the rotation matrix: the body z axis expressed in the reference frame. */
	Vector3<Type> dcm_z() const
	{
		const Quaternion &q(*this);
		const Type a = q(0);
		const Type b = q(1);
		const Type c = q(2);
		const Type d = q(3);
		return Vector3<Type>(Type(2) * (a * c + b * d),
				     Type(2) * (c * d - a * b),
				     Type(1) - Type(2) * (b * b + c * c));
	}
};

using Quatf = Quaternion<float>;

} // namespace matrix
