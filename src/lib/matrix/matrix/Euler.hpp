/*
 * matrix::Euler: roll (phi), pitch (theta) and yaw (psi) in radians of the 3-2-1 sequence
 * (yaw about z, then pitch about the new y, then roll about the new x).
 *
 * At pitch +-90 degrees roll and yaw turn about the same axis and only their difference is
 * defined: within 0.001 rad of either pole the conversions report roll 0 and put the whole
 * heading into yaw.
 */
#pragma once

#include <cmath>

#include "Vector.hpp"
#include "constants.hpp"

namespace matrix
{

template<typename Type>
class Dcm;

template<typename Type>
class Quaternion;

template<typename Type>
class Euler : public Vector<Type, 3>
{
public:
	Euler() = default;

	/* Explicit so that a rotation vector or a rate is never taken for angles by accident. */
	explicit Euler(const Matrix<Type, 3, 1> &other) : Vector<Type, 3>(other) {}

	Euler(Type roll, Type pitch, Type yaw)
	{
		phi() = roll;
		theta() = pitch;
		psi() = yaw;
	}

	Euler(const Dcm<Type> &R)
	{
		theta() = std::asin(clamp_unit(-R(2, 0)));

		if (std::fabs(theta() - Type(kHalfPi)) < Type(1.0e-3)) {
			phi() = Type(0);
			psi() = std::atan2(R(1, 2), R(0, 2));

		} else if (std::fabs(theta() + Type(kHalfPi)) < Type(1.0e-3)) {
			phi() = Type(0);
			psi() = std::atan2(-R(1, 2), -R(0, 2));

		} else {
			phi() = std::atan2(R(2, 1), R(2, 2));
			psi() = std::atan2(R(1, 0), R(0, 0));
		}
	}

	/* The same angles as Euler(Dcm(q)), computed from the quaternion directly. */
	Euler(const Quaternion<Type> &q)
	{
		const Type a = q(0);
		const Type b = q(1);
		const Type c = q(2);
		const Type d = q(3);

		theta() = std::asin(clamp_unit(Type(2) * (a * c - b * d)));

		if (std::fabs(theta() - Type(kHalfPi)) < Type(1.0e-3)) {
			phi() = Type(0);
			psi() = std::atan2(Type(2) * (c * d - a * b), Type(2) * (a * c + b * d));

		} else if (std::fabs(theta() + Type(kHalfPi)) < Type(1.0e-3)) {
			phi() = Type(0);
			psi() = std::atan2(-Type(2) * (c * d - a * b), -Type(2) * (a * c + b * d));

		} else {
			phi() = std::atan2(Type(2) * (a * b + c * d), Type(1) - Type(2) * (b * b + c * c));
			psi() = std::atan2(Type(2) * (b * c + a * d), Type(1) - Type(2) * (c * c + d * d));
		}
	}

	inline Type phi() const { return (*this)(0); }
	inline Type theta() const { return (*this)(1); }
	inline Type psi() const { return (*this)(2); }

	inline Type &phi() { return (*this)(0); }
	inline Type &theta() { return (*this)(1); }
	inline Type &psi() { return (*this)(2); }

private:
	/*
	 * A unit-length rotation at exactly +-90 degrees pitch can carry a sine of 1 + 1 ulp after
	 * rounding, and asin() of that is NaN. The sine is limited to [-1, 1] so such an attitude
	 * reports +-90 degrees instead of NaN angles.
	 */
	static Type clamp_unit(const Type x)
	{
		return (x > Type(1)) ? Type(1) : ((x < Type(-1)) ? Type(-1) : x);
	}
};

using Eulerf = Euler<float>;

} // namespace matrix
