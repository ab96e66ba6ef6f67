/*
 * Ackermann rover (CA_AIRFRAME 5): one throttle motor (thrust along x) and one steering servo
 * (yaw); a throttle near zero stops the motor. No parameters of its own.
 */
#pragma once

#include <lib/control_allocation/actuator_effectiveness.hpp>

class ActuatorEffectivenessRoverAckermann : public ActuatorEffectiveness
{
public:
	ActuatorEffectivenessRoverAckermann() = default;

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override
	{
		if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
			return false;
		}

		configuration.selected_matrix = 0;
		configuration.addActuator(ActuatorType::MOTORS, matrix::Vector3f(), matrix::Vector3f(1.f, 0.f, 0.f));
		_motors_mask = 1u;
		configuration.addActuator(ActuatorType::SERVOS, matrix::Vector3f(0.f, 0.f, 1.f), matrix::Vector3f());
		return true;
	}

	void updateSetpoint(const ControlVector &control_sp, int matrix_index, ActuatorVector &actuator_sp,
			    const ActuatorVector &actuator_min, const ActuatorVector &actuator_max) override
	{
		stopMaskedMotorsWithZeroThrust(_motors_mask, actuator_sp);
	}

	const char *name() const override { return "Rover (Ackermann)"; }

private:
	uint32_t _motors_mask{0};
};
