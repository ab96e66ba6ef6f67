/*
 * Stick to tilt (see StickTiltXY.hpp).
 */
#include "StickTiltXY.hpp"

#include <lib/geo/geo.h>
#include <lib/mathlib/math/Functions.hpp>
#include <lib/stick_input/Sticks.hpp>

#include <math.h>

using matrix::Vector2f;

namespace
{
// Maps the stick to a horizontal acceleration, either directly through a low-pass or by moving a
// held value. Both paths limit the stick to unit length, scale by the maximum that updateParams()
// derives from the tilt parameter, and rotate into the local frame last.
constexpr float kMaxTiltDeg = 89.f;
constexpr float kMinTan = 0.02f;
constexpr float kMaxTan = 3.f;
} // namespace

StickTiltXY::StickTiltXY(ModuleParams *parent) : ModuleParams(parent)
{
	// The maximum would otherwise stay 0 until the first parameter update.
	updateParams();
}

void StickTiltXY::updateParams()
{
	ModuleParams::updateParams();
	const float tilt = math::radians(math::constrain(_param_mpc_man_tilt_max.get(), 0.f, kMaxTiltDeg));
	// 35 deg gives 0.70 g; 0 deg is raised to 0.02 g, and anything above about 71.6 deg is cut to
	// 3 g.
	_maximum_acceleration = math::constrain(tanf(tilt), kMinTan, kMaxTan) * CONSTANTS_STANDARD_GRAVITY;
}

Vector2f StickTiltXY::generateAccelerationSetpoints(Vector2f stick_xy, float dt, float yaw, float yaw_setpoint)
{
	Sticks::limitStickUnitLengthXY(stick_xy);
	_man_input_filter.setParameters(dt, _param_mc_man_tilt_tau.get());
	// Filtered before the rotation, so a yaw change turns the output without filter lag.
	stick_xy = _man_input_filter.update(stick_xy);
	Sticks::rotateIntoHeadingFrameXY(stick_xy, yaw, yaw_setpoint);
	return stick_xy * _maximum_acceleration;
}

Vector2f StickTiltXY::generateAccelerationSetpointsForAltitudeCruise(Vector2f stick_xy, float dt, float yaw,
		float yaw_setpoint)
{
	Sticks::limitStickUnitLengthXY(stick_xy);
	_altitude_cruise_acceleration += stick_xy * _maximum_acceleration * 2.f * dt;

	if (_altitude_cruise_acceleration.norm() > _maximum_acceleration) {
		// Scales the whole vector, which keeps its direction.
		_altitude_cruise_acceleration = _altitude_cruise_acceleration.unit_or_zero() * _maximum_acceleration;
	}

	// Only a copy is rotated: the held value stays in the heading frame and turns with the
	// vehicle.
	Vector2f acceleration = _altitude_cruise_acceleration;
	Sticks::rotateIntoHeadingFrameXY(acceleration, yaw, yaw_setpoint);
	return acceleration;
}
