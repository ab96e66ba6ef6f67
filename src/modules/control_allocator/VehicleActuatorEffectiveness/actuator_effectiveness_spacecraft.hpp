/*
 * Spacecraft (CA_AIRFRAME 13 and 14): thrusters described as rotors; thrusters near zero are not
 * stopped.
 */
#pragma once

#include "actuator_effectiveness_rotors.hpp"

// Hands matrix 0 to a rotors block holding the thruster geometry, so a refresh with an external
// reason rebuilds the columns while a call without one returns false and leaves the configuration
// untouched.
class ActuatorEffectivenessSpacecraft : public ModuleParams, public ActuatorEffectiveness
{
public:
	explicit ActuatorEffectivenessSpacecraft(ModuleParams *parent) :
		ModuleParams(parent), _sc_thrusters(this) {}

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override
	{
		if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
			return false;
		}

		configuration.selected_matrix = 0;
		return _sc_thrusters.addActuators(configuration);
	}

	void getDesiredAllocationMethod(AllocationMethod allocation_method_out[MAX_NUM_MATRICES]) const override
	{
		allocation_method_out[0] = AllocationMethod::SEQUENTIAL_DESATURATION;
	}

	void getNormalizeRPY(bool normalize[MAX_NUM_MATRICES]) const override { normalize[0] = true; }

	const char *name() const override { return "Spacecraft"; }

private:
	// Built with the block's default arguments, so the thruster axes come from parameters and no
	// tilt is read.
	ActuatorEffectivenessRotors _sc_thrusters;
};
