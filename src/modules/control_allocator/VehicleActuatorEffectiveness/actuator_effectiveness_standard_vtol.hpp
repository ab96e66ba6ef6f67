/*
 * VTOL models with two matrices: matrix 0 the rotors (fed with instance 0 of the torque and
 * thrust setpoints), matrix 1 the control surfaces (instance 1) with flaps and spoilers.
 *
 * ActuatorEffectivenessStandardVTOL (CA_AIRFRAME 2): lift rotors and pusher/puller motors; in
 * forward flight the lift rotors are stopped, and a forward motor near zero throttle is stopped.
 * ActuatorEffectivenessTailsitterVTOL (CA_AIRFRAME 4): the rotors lift in hover and pull in
 * forward flight; in forward flight a rotor near zero throttle is stopped. With fewer than four
 * rotors yaw is not controlled by differential thrust.
 */
#pragma once

#include "actuator_effectiveness_control_surfaces.hpp"
#include "actuator_effectiveness_rotors.hpp"

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/normalized_unsigned_setpoint.h>

/* Methods and normalisation common to the two-matrix VTOL models. */
class ActuatorEffectivenessVTOLBase : public ActuatorEffectiveness
{
public:
	int numMatrices() const override { return 2; }

	void getDesiredAllocationMethod(AllocationMethod allocation_method_out[MAX_NUM_MATRICES]) const override
	{
		allocation_method_out[0] = AllocationMethod::SEQUENTIAL_DESATURATION;
		allocation_method_out[1] = AllocationMethod::PSEUDO_INVERSE;
	}

	void getNormalizeRPY(bool normalize[MAX_NUM_MATRICES]) const override
	{
		normalize[0] = true;
		normalize[1] = false;
	}
};

class ActuatorEffectivenessStandardVTOL : public ModuleParams, public ActuatorEffectivenessVTOLBase
{
public:
	explicit ActuatorEffectivenessStandardVTOL(ModuleParams *parent);

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override;

	void setFlightPhase(const FlightPhase &flight_phase) override;

	void allocateAuxilaryControls(const float dt, int matrix_index, ActuatorVector &actuator_sp) override;

	void updateSetpoint(const ControlVector &control_sp, int matrix_index, ActuatorVector &actuator_sp,
			    const ActuatorVector &actuator_min, const ActuatorVector &actuator_max) override;

	const char *name() const override { return "Standard VTOL"; }

private:
	ActuatorEffectivenessRotors _rotors;
	ActuatorEffectivenessControlSurfaces _control_surfaces;

	uint32_t _upwards_motors_mask{0};
	uint32_t _forwards_motors_mask{0};
	int _first_control_surface_idx{0};

	vEDO::Subscription _flaps_setpoint_sub{ORB_ID(flaps_setpoint)};
	vEDO::Subscription _spoilers_setpoint_sub{ORB_ID(spoilers_setpoint)};
};

class ActuatorEffectivenessTailsitterVTOL : public ModuleParams, public ActuatorEffectivenessVTOLBase
{
public:
	explicit ActuatorEffectivenessTailsitterVTOL(ModuleParams *parent);

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override;

	void setFlightPhase(const FlightPhase &flight_phase) override;

	void allocateAuxilaryControls(const float dt, int matrix_index, ActuatorVector &actuator_sp) override;

	void updateSetpoint(const ControlVector &control_sp, int matrix_index, ActuatorVector &actuator_sp,
			    const ActuatorVector &actuator_min, const ActuatorVector &actuator_max) override;

	const char *name() const override { return "VTOL Tailsitter"; }

private:
	ActuatorEffectivenessRotors _mc_rotors;
	ActuatorEffectivenessControlSurfaces _control_surfaces;

	uint32_t _forwards_motors_mask{0};
	int _first_control_surface_idx{0};

	vEDO::Subscription _flaps_setpoint_sub{ORB_ID(flaps_setpoint)};
	vEDO::Subscription _spoilers_setpoint_sub{ORB_ID(spoilers_setpoint)};
};
