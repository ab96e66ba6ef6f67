/*
 * Fixed wing (CA_AIRFRAME 1): pusher or puller motors along x (no drag torque) and control
 * surfaces with flaps and spoilers; a motor near zero throttle is stopped.
 */
#pragma once

#include "actuator_effectiveness_control_surfaces.hpp"
#include "actuator_effectiveness_rotors.hpp"

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/normalized_unsigned_setpoint.h>

class ActuatorEffectivenessFixedWing : public ModuleParams, public ActuatorEffectiveness
{
public:
	explicit ActuatorEffectivenessFixedWing(ModuleParams *parent);

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override;

	void allocateAuxilaryControls(const float dt, int matrix_index, ActuatorVector &actuator_sp) override;

	void updateSetpoint(const ControlVector &control_sp, int matrix_index, ActuatorVector &actuator_sp,
			    const ActuatorVector &actuator_min, const ActuatorVector &actuator_max) override;

	const char *name() const override { return "Fixed Wing"; }

private:
	ActuatorEffectivenessRotors _rotors;
	ActuatorEffectivenessControlSurfaces _control_surfaces;

	vEDO::Subscription _flaps_setpoint_sub{ORB_ID(flaps_setpoint)};
	vEDO::Subscription _spoilers_setpoint_sub{ORB_ID(spoilers_setpoint)};

	int _first_control_surface_idx{0};
	uint32_t _forwards_motors_mask{0};
};

/*
 * Adds the latest flaps and spoilers commands (if ever published) to the surfaces of a matrix;
 * shared by the fixed wing and the VTOL models.
 */
void applyFlapsAndSpoilers(ActuatorEffectivenessControlSurfaces &control_surfaces, vEDO::Subscription &flaps_sub,
			   vEDO::Subscription &spoilers_sub, int first_control_surface_idx, float dt,
			   ActuatorEffectiveness::ActuatorVector &actuator_sp);
