/*
 * Pseudo-inverse allocation (see control_allocation_pseudo_inverse.hpp).
 */
#include "control_allocation_pseudo_inverse.hpp"

#include <float.h>
#include <math.h>

// Computes actuator setpoints by multiplying the control, taken relative to its trim, with a
// normalised inverse of the effectiveness matrix. Installing a matrix only sets flags; the next
// allocate() inverts it, refreshes the scales if permitted and divides the mix columns by them.
// Later cycles reuse the mix until another matrix arrives.
void ControlAllocationPseudoInverse::setEffectivenessMatrix(const EffectivenessMatrix &effectiveness,
		const ActuatorVector &actuator_trim, const ActuatorVector &linearization_point, int num_actuators,
		bool update_normalization_scale)
{
	ControlAllocation::setEffectivenessMatrix(effectiveness, actuator_trim, linearization_point, num_actuators,
			update_normalization_scale);
	_mix_update_needed = true;
	_normalization_needs_update = update_normalization_scale;
}

void ControlAllocationPseudoInverse::updatePseudoInverse()
{
	if (!_mix_update_needed) {
		return;
	}

	// A matrix without a full-rank factorisation yields the all-zero mix: nothing moves off trim.
	if (!matrix::geninv(_effectiveness, _mix)) {
		_mix.setZero();
	}

	if (_normalization_needs_update && !_had_actuator_failure) {
		updateControlAllocationMatrixScale();
		_normalization_needs_update = false;
	}

	// The inverse has just been written unscaled, so the division is needed on every rebuild, even
	// when the old scales are kept.
	normalizeControlAllocationMatrix();
	_mix_update_needed = false;
}

void ControlAllocationPseudoInverse::updateControlAllocationMatrixScale()
{
	const int n = _num_actuators;

	if (_normalize_rpy) {
		int num_non_zero_roll = 0;
		int num_non_zero_pitch = 0;

		for (int i = 0; i < n; i++) {
			// Actuators with negligible authority are not counted, so they do not dilute the
			// average below.
			if (fabsf(_mix(i, ROLL)) > 1e-3f) {
				num_non_zero_roll++;
			}

			if (fabsf(_mix(i, PITCH)) > 1e-3f) {
				num_non_zero_pitch++;
			}
		}

		float roll_norm_scale = 1.f;
		float pitch_norm_scale = 1.f;

		if (num_non_zero_roll > 0) {
			// This is the root mean square of the counted entries times the square root of 2. Four
			// entries of magnitude 0.5 give sqrt(2 * 1 / 4), about 0.707.
			roll_norm_scale = sqrtf(2.f * _mix.col(ROLL).norm_squared() / static_cast<float>(num_non_zero_roll));
		}

		if (num_non_zero_pitch > 0) {
			pitch_norm_scale = sqrtf(2.f * _mix.col(PITCH).norm_squared() / static_cast<float>(num_non_zero_pitch));
		}

		// One scale for both so that a diagonal command stays diagonal.
		_control_allocation_scale(ROLL) = fmaxf(roll_norm_scale, pitch_norm_scale);
		_control_allocation_scale(PITCH) = _control_allocation_scale(ROLL);

		// The comparison is signed: entries of 0.5 and -0.5 give 0.5, and dividing by it turns
		// them into 1 and -1.
		float yaw_max = _mix(0, YAW);

		for (int i = 1; i < NUM_ACTUATORS; i++) {
			yaw_max = fmaxf(yaw_max, _mix(i, YAW));
		}

		_control_allocation_scale(YAW) = yaw_max;

	} else {
		_control_allocation_scale(ROLL) = 1.f;
		_control_allocation_scale(PITCH) = 1.f;
		_control_allocation_scale(YAW) = 1.f;
	}

	// Thrust: mean magnitude of the non-zero entries. Axes without authority take the z scale,
	// so the three thrust axes of a multirotor are scaled alike.
	_control_allocation_scale(THRUST_Z) = 1.f;

	// Runs from z down to x because the other axes may fall back on the z scale, which must be
	// final by then. Four z entries of -0.25 give 0.25, so they become -1.
	for (int axis = THRUST_Z; axis >= THRUST_X; axis--) {
		float sum = 0.f;
		int count = 0;

		for (int i = 0; i < n; i++) {
			const float magnitude = fabsf(_mix(i, axis));
			sum += magnitude;

			if (magnitude > FLT_EPSILON) {
				count++;
			}
		}

		if (count > 0) {
			_control_allocation_scale(axis) = sum / static_cast<float>(count);

		} else {
			_control_allocation_scale(axis) = _control_allocation_scale(THRUST_Z);
		}
	}
}

void ControlAllocationPseudoInverse::normalizeControlAllocationMatrix()
{
	// One test serves both columns, as roll and pitch are always given the same scale.
	if (_control_allocation_scale(ROLL) > FLT_EPSILON) {
		_mix.col(ROLL) /= _control_allocation_scale(ROLL);
		_mix.col(PITCH) /= _control_allocation_scale(PITCH);
	}

	// An all-zero mix gives a yaw scale of 0 when roll, pitch and yaw are normalised; this test
	// avoids dividing by it.
	if (_control_allocation_scale(YAW) > FLT_EPSILON) {
		_mix.col(YAW) /= _control_allocation_scale(YAW);
	}

	if (_control_allocation_scale(THRUST_X) > FLT_EPSILON) {
		_mix.col(THRUST_X) /= _control_allocation_scale(THRUST_X);
		_mix.col(THRUST_Y) /= _control_allocation_scale(THRUST_Y);
		_mix.col(THRUST_Z) /= _control_allocation_scale(THRUST_Z);
	}

	// Round off numerical noise so that an actuator without authority on an axis stays still.
	for (int i = 0; i < _num_actuators; i++) {
		for (int j = 0; j < NUM_AXES; j++) {
			// Applied after the division, so the threshold is in normalised units.
			if (fabsf(_mix(i, j)) < 1e-3f) {
				_mix(i, j) = 0.f;
			}
		}
	}
}

void ControlAllocationPseudoInverse::allocate()
{
	updatePseudoInverse();
	// Must precede the new output: applySlewRateLimit() measures the change against this copy,
	// which includes the edits and clipping done since the last allocation.
	_prev_actuator_sp = _actuator_sp;
	_actuator_sp = _actuator_trim + _mix * (_control_sp - _control_trim);
}
