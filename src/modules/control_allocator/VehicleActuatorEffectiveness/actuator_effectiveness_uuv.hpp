/*
 * Underwater vehicle (CA_AIRFRAME 7): thrusters in six degrees of freedom; a thruster commanded
 * to (almost) nothing is stopped rather than left turning.
 */
#pragma once

#include "actuator_effectiveness_rotors.hpp"

// Puts the rotors of its geometry on a single matrix and turns near-zero commands into stopped
// motors. The matrix is built only for an external reason, since nothing here changes it between
// parameter or motor updates. That build also records the motor mask, which updateSetpoint()
// applies after each allocation, so a matrix has to be built before any motor can be stopped.
class ActuatorEffectivenessUUV : public ModuleParams, public ActuatorEffectiveness
{
public:
	explicit ActuatorEffectivenessUUV(ModuleParams *parent) :
		ModuleParams(parent), _rotors(this) {}

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override
	{
		if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
			return false;
		}

		configuration.selected_matrix = 0;
		const bool added = _rotors.addActuators(configuration);
		// Taken after addActuators() so that the mask matches the rotors just placed in the
		// configuration.
		_motors_mask = _rotors.getMotors();
		return added;
	}

	void getDesiredAllocationMethod(AllocationMethod allocation_method_out[MAX_NUM_MATRICES]) const override
	{
		allocation_method_out[0] = AllocationMethod::SEQUENTIAL_DESATURATION;
	}

	void getNormalizeRPY(bool normalize[MAX_NUM_MATRICES]) const override { normalize[0] = true; }

	void updateSetpoint(const ControlVector &control_sp, int matrix_index, ActuatorVector &actuator_sp,
			    const ActuatorVector &actuator_min, const ActuatorVector &actuator_max) override
	{
		stopMaskedMotorsWithZeroThrust(_motors_mask, actuator_sp);
	}

	const char *name() const override { return "UUV"; }

private:
	ActuatorEffectivenessRotors _rotors;
	uint32_t _motors_mask{0};
};
