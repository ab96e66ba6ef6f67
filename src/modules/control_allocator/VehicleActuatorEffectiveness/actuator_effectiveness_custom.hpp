/*
 * Custom airframe (CA_AIRFRAME 9): any rotors (without propeller drag torque) and control
 * surfaces, allocated by the plain pseudo-inverse; motors near zero are stopped.
 */
#pragma once

#include "actuator_effectiveness_control_surfaces.hpp"
#include "actuator_effectiveness_rotors.hpp"

// Fills a single matrix with the rotors first and the control surfaces after them, and keeps the
// motor mask from that build so that updateSetpoint can apply the zero-thrust stop to the same
// motors in every later setpoint.
class ActuatorEffectivenessCustom : public ModuleParams, public ActuatorEffectiveness
{
public:
	explicit ActuatorEffectivenessCustom(ModuleParams *parent) :
		ModuleParams(parent), _motors(this), _torque(this) {}

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override
	{
		// Without an external update the configuration is left untouched, and false tells the
		// caller so.
		if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
			return false;
		}

		configuration.selected_matrix = 0;
		// Set before addActuators, so that the rotor columns are built without drag torque.
		_motors.enablePropellerTorque(false);
		const bool motors_added = _motors.addActuators(configuration);
		_motors_mask = _motors.getMotors();
		const bool surfaces_added = _torque.addActuators(configuration);
		return motors_added && surfaces_added;
	}

	void updateSetpoint(const ControlVector &control_sp, int matrix_index, ActuatorVector &actuator_sp,
			    const ActuatorVector &actuator_min, const ActuatorVector &actuator_max) override
	{
		stopMaskedMotorsWithZeroThrust(_motors_mask, actuator_sp);
	}

	const char *name() const override { return "Custom"; }

private:
	ActuatorEffectivenessRotors _motors;
	ActuatorEffectivenessControlSurfaces _torque;
	uint32_t _motors_mask{0};
};
