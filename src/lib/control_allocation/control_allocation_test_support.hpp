/*
 * Fixtures of the allocation tests: effectiveness matrices of square quadcopters in X, with
 * columns computed from the rotor geometry by hand (moment = CT (position x axis) - CT KM axis,
 * thrust = CT axis), independent of the rotor model.
 */
#pragma once

#include "control_allocation.hpp"

namespace control_allocation_test
{

// Rotors at (a, a), (-a, -a), (a, -a), (-a, a), thrust upwards, CT 6.5, KM 0.05, 0.05, -0.05, -0.05.
inline ControlAllocation::EffectivenessMatrix quad_x(float arm)
{
	const float positions[4][2] {{arm, arm}, {-arm, -arm}, {arm, -arm}, {-arm, arm}};
	const float km[4] {0.05f, 0.05f, -0.05f, -0.05f};
	const matrix::Vector3f axis(0.f, 0.f, -1.f);
	const float ct = 6.5f;
	ControlAllocation::EffectivenessMatrix e;

	for (int i = 0; i < 4; i++) {
		const matrix::Vector3f position(positions[i][0], positions[i][1], 0.f);
		const matrix::Vector3f moment = position.cross(axis) * ct - axis * (ct * km[i]);
		const matrix::Vector3f thrust = axis * ct;

		for (int r = 0; r < 3; r++) {
			e(r, i) = moment(r);
			e(3 + r, i) = thrust(r);
		}
	}

	return e;
}

inline ControlAllocation::ControlVector control(float roll, float pitch, float yaw, float thrust_z)
{
	ControlAllocation::ControlVector c;
	c(0) = roll;
	c(1) = pitch;
	c(2) = yaw;
	c(5) = thrust_z;
	return c;
}

} // namespace control_allocation_test
