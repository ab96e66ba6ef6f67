/*
 * Multirotor (CA_AIRFRAME 0): rotors with configurable axes, allocated by sequential
 * desaturation with normalised roll, pitch and yaw.
 */
#pragma once

#include "actuator_effectiveness_rotors.hpp"

// Fills matrix 0 from a single ActuatorEffectivenessRotors block, and only on a refresh with an
// external reason, since no state of this model changes between such refreshes.
class ActuatorEffectivenessMultirotor : public ModuleParams, public ActuatorEffectiveness
{
public:
	explicit ActuatorEffectivenessMultirotor(ModuleParams *parent) :
		ModuleParams(parent), _mc_rotors(this) {}

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override
	{
		if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
			return false;
		}

		// addActuators() writes into whichever matrix is selected, so the index has to be set
		// before the call.
		configuration.selected_matrix = 0;
		return _mc_rotors.addActuators(configuration);
	}

	void getDesiredAllocationMethod(AllocationMethod allocation_method_out[MAX_NUM_MATRICES]) const override
	{
		allocation_method_out[0] = AllocationMethod::SEQUENTIAL_DESATURATION;
	}

	void getNormalizeRPY(bool normalize[MAX_NUM_MATRICES]) const override { normalize[0] = true; }

	const char *name() const override { return "Multirotor"; }

private:
	ActuatorEffectivenessRotors _mc_rotors;
};
