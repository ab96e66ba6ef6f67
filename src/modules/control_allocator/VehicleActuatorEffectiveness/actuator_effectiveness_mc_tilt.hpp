/*
 * Multirotor with tilting rotors (CA_AIRFRAME 8): upward rotors plus tilt servos for yaw and/or
 * pitch. The tilt servos are allocated around the command that points their rotors straight up
 * (an offset added after allocation); yaw counts as saturated in a direction when every yaw tilt
 * sits at its corresponding limit, which the rate controller uses to stop its yaw integral.
 */
#pragma once

#include "actuator_effectiveness_rotors.hpp"
#include "actuator_effectiveness_tilts.hpp"

struct TiltYawSaturationFlags {
	bool tilt_yaw_pos;
	bool tilt_yaw_neg;
	bool has_yaw_tilts; // without tilts that yaw, the yaw saturation is the matrix's own
};

class ActuatorEffectivenessMCTilt : public ModuleParams, public ActuatorEffectiveness
{
public:
	explicit ActuatorEffectivenessMCTilt(ModuleParams *parent);

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override;

	void getDesiredAllocationMethod(AllocationMethod allocation_method_out[MAX_NUM_MATRICES]) const override
	{
		allocation_method_out[0] = AllocationMethod::SEQUENTIAL_DESATURATION;
	}

	void getNormalizeRPY(bool normalize[MAX_NUM_MATRICES]) const override { normalize[0] = true; }

	void updateSetpoint(const ControlVector &control_sp, int matrix_index, ActuatorVector &actuator_sp,
			    const ActuatorVector &actuator_min, const ActuatorVector &actuator_max) override;

	void getUnallocatedControl(int matrix_index, control_allocator_status_s &status) override;

	const char *name() const override { return "MC Tilt"; }

	const ActuatorVector &tiltOffsets() const { return _tilt_offsets; }

private:
	ActuatorVector _tilt_offsets;
	ActuatorEffectivenessRotors _mc_rotors;
	ActuatorEffectivenessTilts _tilts;
	int _first_tilt_idx{0};

	TiltYawSaturationFlags _yaw_tilt_saturation_flags{};
};

/*
 * Yaw saturation of the tilt servos from first_tilt_idx on: a direction counts as saturated only
 * when every tilt that yaws sits at the limit that yaws that way. Returns whether any tilt yaws
 * at all. Shared with the tiltrotor VTOL.
 */
bool computeTiltYawSaturation(const ActuatorEffectivenessTilts &tilts, int first_tilt_idx,
			      const ActuatorEffectiveness::ActuatorVector &actuator_sp,
			      const ActuatorEffectiveness::ActuatorVector &actuator_min,
			      const ActuatorEffectiveness::ActuatorVector &actuator_max,
			      bool &yaw_saturated_positive, bool &yaw_saturated_negative);

/*
 * unallocated_torque z from the tilt yaw saturation: +1 positive, -1 negative, else 0. Left as
 * the allocator computed it when no tilt yaws (yaw is then by differential thrust).
 */
void reportTiltYawSaturation(const TiltYawSaturationFlags &flags, control_allocator_status_s &status);
