/*
 * matrix::AxisAngle: a rotation as its axis scaled by its angle in radians (the rotation
 * vector). The direction is the axis, the length the angle.
 */
#pragma once

#include <cmath>

#include "Vector3.hpp"

namespace matrix
{

template<typename Type>
class Quaternion;

template<typename Type>
class AxisAngle : public Vector3<Type>
{
public:
	using Matrix31 = Matrix<Type, 3, 1>;

	AxisAngle() = default;

	AxisAngle(const Matrix31 &other) : Vector3<Type>(other) {}

	AxisAngle(Type x, Type y, Type z) : Vector3<Type>(x, y, z) {}

	/*
	 * From a quaternion: the vector part scaled by 2 atan2(|v|, w) / |v|. Below |v| = 1e-10 the
	 * small-angle form 2 sign(w) v is used (zero for w = 0).
	 */
	AxisAngle(const Quaternion<Type> &q)
	{
		AxisAngle &v(*this);
		const Type mag = std::sqrt(q(1) * q(1) + q(2) * q(2) + q(3) * q(3));

		if (std::fabs(mag) >= Type(1e-10)) {
			const Type scale = Type(2) * std::atan2(mag, q(0)) / mag;
			v(0) = q(1) * scale;
			v(1) = q(2) * scale;
			v(2) = q(3) * scale;

		} else {
			const Type scale = Type(2) * Type(sign(q(0)));
			v(0) = q(1) * scale;
			v(1) = q(2) * scale;
			v(2) = q(3) * scale;
		}
	}

	/* `angle` radians about the direction of `axis` (any length other than zero). */
	AxisAngle(const Matrix31 &axis, Type angle)
	{
		AxisAngle &v(*this);
		v = Vector3<Type>(axis).unit() * angle;
	}

	Vector3<Type> axis() const { return Vector3<Type>::unit(); }

	Type angle() const { return Vector3<Type>::norm(); }
};

using AxisAnglef = AxisAngle<float>;

} // namespace matrix
