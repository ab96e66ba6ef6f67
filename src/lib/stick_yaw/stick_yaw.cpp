/*
 * Yaw stick handling (see stick_yaw.hpp).
 */
#include "stick_yaw.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <matrix/math.hpp>

#include <float.h>

// Produces a low-passed yaw rate from the stick and holds a heading when that rate is zero. In
// each generateYawSetpoint() call updateYawCorrection() runs first and may release the lock, then
// the rate is filtered, and updateYawLock() decides on the heading from both. The caller keeps
// yaw_setpoint between calls, with NaN meaning unlocked.
StickYaw::StickYaw(ModuleParams *parent) :
	ModuleParams(parent)
{
}

void StickYaw::reset(const float yaw, const float unaided_yaw)
{
	if (isfinite(unaided_yaw)) {
		_yaw_error_lpf.reset(matrix::wrap_pi(yaw - unaided_yaw));
	}
}

void StickYaw::ekfResetHandler(const float delta_yaw)
{
	// A jump of the estimate shifts the error by the same amount. Moving both references along
	// keeps it from looking like convergence.
	_yaw_error_lpf.reset(matrix::wrap_pi(_yaw_error_lpf.getState() + delta_yaw));
	_yaw_error_ref = matrix::wrap_pi(_yaw_error_ref + delta_yaw);
}

void StickYaw::generateYawSetpoint(float &yawspeed_setpoint, float &yaw_setpoint, const float stick_yaw,
				   const float yaw, const float deltatime, const float unaided_yaw)
{
	// Saved first, because updateYawCorrection() overwrites it and the lock needs the difference.
	const float previous_correction = _yaw_correction;

	if (updateYawCorrection(yaw, unaided_yaw, deltatime)) {
		// The estimate has settled somewhere else: lock again where the vehicle now points.
		yaw_setpoint = NAN;
	}

	_yawspeed_filter.setParameters(deltatime, _param_mpc_man_y_tau.get());
	const float rate_max = fminf(math::radians(_param_mpc_man_y_max.get()), _yawspeed_constraint);
	yawspeed_setpoint = _yawspeed_filter.update(stick_yaw * rate_max);

	updateYawLock(yawspeed_setpoint, yaw_setpoint, yaw, previous_correction, _yaw_correction);
}

bool StickYaw::updateYawCorrection(const float yaw, const float unaided_yaw, const float deltatime)
{
	if (!isfinite(unaided_yaw)) {
		_yaw_correction = 0.f;
		return false;
	}

	const float yaw_error = matrix::wrap_pi(yaw - unaided_yaw);
	// Taken before the filter update, so the new error is compared with its past average.
	const float yaw_error_high_pass = matrix::wrap_pi(yaw_error - _yaw_error_lpf.getState());
	_yaw_error_lpf.setParameters(deltatime, _kYawErrorTimeConstant);
	_yaw_error_lpf.update(yaw_error);

	const bool was_converging = _yaw_estimate_converging;
	_yaw_estimate_converging = fabsf(yaw_error_high_pass) > _kYawErrorChangeThreshold;

	if (!_yaw_estimate_converging) {
		// Frozen during convergence, so the correction is the error change since it began, and
		// zero otherwise. If the error goes from 0 to 0.05 rad, a held setpoint moves by 0.05 too.
		_yaw_error_ref = yaw_error;
	}

	_yaw_correction = matrix::wrap_pi(yaw_error - _yaw_error_ref);

	return was_converging && !_yaw_estimate_converging;
}

void StickYaw::updateYawLock(const float yawspeed_setpoint, float &yaw_setpoint, const float yaw,
			     const float previous_correction, const float correction)
{
	if (fabsf(yawspeed_setpoint) > FLT_EPSILON) {
		// Turning: no heading to hold.
		yaw_setpoint = NAN;

	} else if (!isfinite(yaw_setpoint)) {
		// Also relocks in the same call after a release, if the rate is zero.
		yaw_setpoint = yaw;

	} else {
		// Follow the slow corrections of the estimate so the vehicle keeps its true heading.
		yaw_setpoint = matrix::wrap_pi(yaw_setpoint - previous_correction + correction);
	}
}
