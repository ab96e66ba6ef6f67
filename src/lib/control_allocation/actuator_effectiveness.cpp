/*
 * Actuator-effectiveness configuration (see actuator_effectiveness.hpp).
 */
#define MODULE_NAME "ActuatorEffectiveness"

#include "actuator_effectiveness.hpp"

#include <vyr_common/log.h>

#include <math.h>

// Fills an airframe's effectiveness matrices column by column and tracks which motors are stopped
// for lack of thrust. Each actuator has two positions: a column in the selected matrix, and a
// place in the global order that spans both matrices. The counters per type and per matrix supply
// these positions, so they must advance together.
int ActuatorEffectiveness::Configuration::addActuator(ActuatorType type, const matrix::Vector3f &torque,
		const matrix::Vector3f &thrust)
{
	const int idx = num_actuators_matrix[selected_matrix];

	if (idx >= NUM_ACTUATORS) {
		VYR_ERR("Too many actuators");
		return -1;
	}

	// The servo count covers both matrices, so a servo in one also bars motors from the other.
	// Both refusals come before any write.
	if (type == ActuatorType::MOTORS && num_actuators[static_cast<int>(ActuatorType::SERVOS)] > 0) {
		VYR_ERR("Trying to add actuators in the wrong order (add motors first, then servos)");
		return -1;
	}

	EffectivenessMatrix &matrix = effectiveness_matrices[selected_matrix];
	matrix(ROLL, idx) = torque(0);
	matrix(PITCH, idx) = torque(1);
	matrix(YAW, idx) = torque(2);
	matrix(THRUST_X, idx) = thrust(0);
	matrix(THRUST_Y, idx) = thrust(1);
	matrix(THRUST_Z, idx) = thrust(2);

	// The total is the new actuator's global index only while the counters are not yet
	// incremented.
	const int total = totalNumActuators();

	if (total < NUM_ACTUATORS * MAX_NUM_MATRICES) {
		matrix_selection_indexes[total] = static_cast<uint8_t>(selected_matrix);
	}

	num_actuators[static_cast<int>(type)]++;
	num_actuators_matrix[selected_matrix]++;
	return idx;
}

void ActuatorEffectiveness::Configuration::actuatorsAdded(ActuatorType type, int count)
{
	int total = totalNumActuators();

	for (int i = 0; i < count && total < NUM_ACTUATORS * MAX_NUM_MATRICES; i++) {
		matrix_selection_indexes[total++] = static_cast<uint8_t>(selected_matrix);
	}

	// The columns themselves are left untouched; a later addActuator() on this matrix continues
	// after them.
	num_actuators[static_cast<int>(type)] += count;
	num_actuators_matrix[selected_matrix] += count;
}

int ActuatorEffectiveness::Configuration::totalNumActuators() const
{
	int total = 0;

	for (int n : num_actuators) {
		total += n;
	}

	return total;
}

void ActuatorEffectiveness::stopMaskedMotorsWithZeroThrust(uint32_t stoppable_motors_mask,
		ActuatorVector &actuator_sp)
{
	for (int i = 0; i < NUM_ACTUATORS; i++) {
		const uint32_t bit = 1u << i;

		// Motors outside the mask keep their earlier state. The setpoint is only read; the result
		// lies in the mask that getStoppedMotors() returns.
		if (stoppable_motors_mask & bit) {
			// A motor asked for (almost) no thrust is stopped rather than left idling.
			if (fabsf(actuator_sp(i)) < 0.02f) {
				_stopped_motors_mask |= bit;

			} else {
				_stopped_motors_mask &= ~bit;
			}
		}
	}
}
