/*
 * Multirotor with tilting rotors (see actuator_effectiveness_mc_tilt.hpp).
 */
#include "actuator_effectiveness_mc_tilt.hpp"

#include <float.h>
#include <math.h>

// Combines upward rotors with tilt servos in a single matrix, and shifts the allocated tilt
// commands so that an allocation of 0 leaves the rotors upright. getEffectivenessMatrix lays out
// the actuators and stores the first tilt index and the offsets. updateSetpoint relies on both, so
// it must run after it, and keeps the yaw saturation that getUnallocatedControl then reports.
ActuatorEffectivenessMCTilt::ActuatorEffectivenessMCTilt(ModuleParams *parent) :
	ModuleParams(parent),
	_mc_rotors(this, ActuatorEffectivenessRotors::AxisConfiguration::FixedUpwards, true),
	_tilts(this)
{
}

bool ActuatorEffectivenessMCTilt::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		return false;
	}

	configuration.selected_matrix = 0;

	// Yawing by tilts takes over from differential thrust.
	_mc_rotors.enableYawByDifferentialThrust(!_tilts.hasYawControl());
	// The rotors go in before the tilts, so the actuator count read next is the index of the first
	// tilt.
	const bool rotors_added = _mc_rotors.addActuators(configuration);

	_first_tilt_idx = configuration.num_actuators_matrix[0];
	_tilts.updateTorqueSign(_mc_rotors.geometry());
	const bool tilts_added = _tilts.addActuators(configuration);

	// The command that points each rotor straight up: allocation works around it.
	_tilt_offsets.setZero();

	for (int i = 0; i < _tilts.count() && _first_tilt_idx + i < NUM_ACTUATORS; i++) {
		const float range = _tilts.config(i).max_angle - _tilts.config(i).min_angle;

		// Commands -1 and 1 stand for min_angle and max_angle, so angle 0 lies at -1 - 2 * min /
		// range: -30 to 90 degrees gives -1 + 60 / 120 = -0.5. Without a range the offset stays 0,
		// which avoids dividing by zero.
		if (range > FLT_EPSILON) {
			_tilt_offsets(_first_tilt_idx + i) = -1.f - 2.f * _tilts.config(i).min_angle / range;
		}
	}

	return rotors_added && tilts_added;
}

void ActuatorEffectivenessMCTilt::updateSetpoint(const ControlVector &control_sp, int matrix_index,
		ActuatorVector &actuator_sp, const ActuatorVector &actuator_min, const ActuatorVector &actuator_max)
{
	// Added before the saturation check, because the limits apply to the shifted command.
	actuator_sp += _tilt_offsets;

	_yaw_tilt_saturation_flags.has_yaw_tilts = computeTiltYawSaturation(_tilts, _first_tilt_idx, actuator_sp,
			actuator_min, actuator_max, _yaw_tilt_saturation_flags.tilt_yaw_pos, _yaw_tilt_saturation_flags.tilt_yaw_neg);
}

void ActuatorEffectivenessMCTilt::getUnallocatedControl(int matrix_index, control_allocator_status_s &status)
{
	reportTiltYawSaturation(_yaw_tilt_saturation_flags, status);
}

bool computeTiltYawSaturation(const ActuatorEffectivenessTilts &tilts, int first_tilt_idx,
			      const ActuatorEffectiveness::ActuatorVector &actuator_sp,
			      const ActuatorEffectiveness::ActuatorVector &actuator_min,
			      const ActuatorEffectiveness::ActuatorVector &actuator_max,
			      bool &yaw_saturated_positive, bool &yaw_saturated_negative)
{
	// Both start true and a yaw tilt can only clear them, so one tilt with travel left is enough
	// to end saturation in that direction.
	yaw_saturated_positive = true;
	yaw_saturated_negative = true;
	bool has_yaw_tilts = false;

	for (int i = 0; i < tilts.count(); i++) {
		const int idx = first_tilt_idx + i;

		if (idx >= ActuatorEffectiveness::NUM_ACTUATORS) {
			break;
		}

		const float yaw_torque = tilts.getYawTorqueOfTilt(i);
		const bool at_max = actuator_sp(idx) >= actuator_max(idx) - FLT_EPSILON;
		const bool at_min = actuator_sp(idx) <= actuator_min(idx) + FLT_EPSILON;

		if (fabsf(yaw_torque) > FLT_EPSILON) {
			has_yaw_tilts = true;
		}

		if (yaw_torque > FLT_EPSILON) {
			yaw_saturated_positive = yaw_saturated_positive && at_max;
			yaw_saturated_negative = yaw_saturated_negative && at_min;

		} else if (yaw_torque < -FLT_EPSILON) {
			// A tilt with negative torque yaws positively towards its minimum, so the limits swap
			// roles. With torques -1 and 1, commands -1 and 1 saturate positive yaw, while 1 and 1
			// saturate neither direction.
			yaw_saturated_positive = yaw_saturated_positive && at_min;
			yaw_saturated_negative = yaw_saturated_negative && at_max;
		}
	}

	return has_yaw_tilts;
}

void reportTiltYawSaturation(const TiltYawSaturationFlags &flags, control_allocator_status_s &status)
{
	// "All yaw tilts at a limit" holds vacuously without any: that is no saturation.
	if (!flags.has_yaw_tilts) {
		return;
	}

	if (flags.tilt_yaw_pos) {
		status.unallocated_torque[2] = 1.f;

	} else if (flags.tilt_yaw_neg) {
		status.unallocated_torque[2] = -1.f;

	} else {
		// Overwrites the allocator's value, since the tilts can still yaw both ways.
		status.unallocated_torque[2] = 0.f;
	}
}
