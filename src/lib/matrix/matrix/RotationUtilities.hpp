/*
 * math::Utilities::updateYawInRotMat: replaces the heading of an attitude while keeping its tilt.
 * math::Utilities::getEulerYaw: the heading of an attitude, read in the Euler sequence that is
 * far from its singularity for that attitude.
 */
#pragma once

#include <cmath>

#include "Dcm.hpp"
#include "Euler.hpp"
#include "constants.hpp"

namespace math
{
namespace Utilities
{

/* True when the 3-2-1 sequence reads the attitude well: |R20| < |R21| (body x closer to level than y). */
template<typename Type>
bool shouldUse321RotationSequence(const matrix::Dcm<Type> &R)
{
	return std::fabs(R(2, 0)) < std::fabs(R(2, 1));
}

/* Yaw of the 3-2-1 Euler sequence. */
template<typename Type>
Type getEuler321Yaw(const matrix::Dcm<Type> &R)
{
	return std::atan2(R(1, 0), R(0, 0));
}

/* Yaw of the 3-1-2 Euler sequence. */
template<typename Type>
Type getEuler312Yaw(const matrix::Dcm<Type> &R)
{
	return std::atan2(-R(0, 1), R(1, 1));
}

/* Yaw of the body-to-earth rotation, in the better-conditioned of the 3-2-1 and 3-1-2 sequences. */
template<typename Type>
Type getEulerYaw(const matrix::Dcm<Type> &R)
{
	return shouldUse321RotationSequence(R) ? getEuler321Yaw(R) : getEuler312Yaw(R);
}

template<typename Type>
Type getEulerYaw(const matrix::Quaternion<Type> &q)
{
	return getEulerYaw(matrix::Dcm<Type>(q));
}

/*
 * Rotation matrix with the tilt of rot_in and the heading `yaw`. The tilt is read in whichever
 * sequence is far from its own singularity: 3-2-1 while |R20| < |R21| (the body x axis is closer
 * to level than the body y axis), 3-1-2 otherwise.
 */
template<typename Type>
matrix::Dcm<Type> updateYawInRotMat(Type yaw, const matrix::Dcm<Type> &rot_in)
{
	if (std::fabs(rot_in(2, 0)) < std::fabs(rot_in(2, 1))) {
		const Type theta = std::asin(-rot_in(2, 0));
		Type phi = std::atan2(rot_in(2, 1), rot_in(2, 2));

		if (std::fabs(theta - Type(matrix::kHalfPi)) < Type(1.0e-3) || std::fabs(theta + Type(matrix::kHalfPi)) < Type(1.0e-3)) {
			phi = Type(0);
		}

		return matrix::Dcm<Type>(matrix::Euler<Type>(phi, theta, yaw));
	}

	const Type phi = std::asin(rot_in(2, 1));
	const Type theta = std::atan2(-rot_in(2, 0), rot_in(2, 2));
	const Type c_phi = std::cos(phi);
	const Type s_phi = std::sin(phi);
	const Type c_theta = std::cos(theta);
	const Type s_theta = std::sin(theta);
	const Type c_psi = std::cos(yaw);
	const Type s_psi = std::sin(yaw);

	matrix::Dcm<Type> R;
	R(0, 0) = c_psi * c_theta - s_psi * s_phi * s_theta;
	R(0, 1) = -s_psi * c_phi;
	R(0, 2) = c_psi * s_theta + s_psi * s_phi * c_theta;
	R(1, 0) = s_psi * c_theta + c_psi * s_phi * s_theta;
	R(1, 1) = c_psi * c_phi;
	R(1, 2) = s_psi * s_theta - c_psi * s_phi * c_theta;
	R(2, 0) = -c_phi * s_theta;
	R(2, 1) = s_phi;
	R(2, 2) = c_phi * c_theta;
	return R;
}

} // namespace Utilities
} // namespace math
