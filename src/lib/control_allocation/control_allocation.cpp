/*
 * Common part of the allocation methods (see control_allocation.hpp).
 */
#include "control_allocation.hpp"

#include <float.h>

// Holds the state shared by the allocation methods and limits their output. Installing a matrix
// derives the actuator and control trims; a derived allocate() works relative to them, after which
// the output can be slew-limited and clipped. The scale starts at 1, so it has no effect until a
// method computes its own.
ControlAllocation::ControlAllocation()
{
	_control_allocation_scale.setAll(1.f);
	_actuator_max.setAll(1.f);
}

void ControlAllocation::setEffectivenessMatrix(const EffectivenessMatrix &effectiveness,
		const ActuatorVector &actuator_trim, const ActuatorVector &linearization_point, int num_actuators,
		bool update_normalization_scale)
{
	_effectiveness = effectiveness;

	// Both clips use the limits of the configuration in force so far; the owner sets the new
	// limits before installing the matrix.
	ActuatorVector linearization_point_clipped = linearization_point;
	clipActuatorSetpoint(linearization_point_clipped);

	_actuator_trim = actuator_trim + linearization_point_clipped;
	clipActuatorSetpoint(_actuator_trim);

	// Set after both clips, which therefore still cover the previous number of actuators.
	_num_actuators = num_actuators;

	// The control produced at the linearisation point; allocate() subtracts it so that this
	// control maps to the actuator trim.
	_control_trim = _effectiveness * linearization_point_clipped;
}

void ControlAllocation::setActuatorSetpoint(const ActuatorVector &actuator_sp)
{
	_actuator_sp = actuator_sp;
	clipActuatorSetpoint(_actuator_sp);
}

void ControlAllocation::clipActuatorSetpoint(ActuatorVector &vector) const
{
	for (int i = 0; i < _num_actuators; i++) {
		// Tested first, since with crossed limits the branches below would pick one of them
		// instead of the trim.
		if (_actuator_max(i) < _actuator_min(i)) {
			vector(i) = _actuator_trim(i);

		} else if (vector(i) < _actuator_min(i)) {
			vector(i) = _actuator_min(i);

		} else if (vector(i) > _actuator_max(i)) {
			vector(i) = _actuator_max(i);
		}
	}
}

void ControlAllocation::applySlewRateLimit(float dt)
{
	for (int i = 0; i < _num_actuators; i++) {
		if (_actuator_slew_rate_limit(i) > FLT_EPSILON) {
			// With a range of 2, a limit of 0.5 s and dt 0.01, the output may move 0.04 per call.
			const float delta_sp_max = dt * (_actuator_max(i) - _actuator_min(i)) / _actuator_slew_rate_limit(i);
			const float delta_sp = _actuator_sp(i) - _prev_actuator_sp(i);

			if (delta_sp > delta_sp_max) {
				_actuator_sp(i) = _prev_actuator_sp(i) + delta_sp_max;

			} else if (delta_sp < -delta_sp_max) {
				_actuator_sp(i) = _prev_actuator_sp(i) - delta_sp_max;
			}
		}
	}
}

ControlAllocation::ControlVector ControlAllocation::getAllocatedControl() const
{
	const ControlVector achieved = _effectiveness * (_actuator_sp - _actuator_trim);
	// Undoes the normalisation: the mix columns were divided by this scale, so the achieved
	// control is multiplied by it.
	return _control_allocation_scale.emult(achieved);
}
