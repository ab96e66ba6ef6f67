/*
 * Fixed-wing model (see actuator_effectiveness_fixed_wing.hpp).
 */
#include "actuator_effectiveness_fixed_wing.hpp"

// Builds one matrix with the forward-facing rotors followed by the control surfaces, then adjusts
// the allocated setpoints. getEffectivenessMatrix has to run first, because it stores the motor
// mask and the index of the first surface that the other methods use. Flaps and spoilers are added
// on top of the allocation through applyFlapsAndSpoilers, a free function that keeps no state of
// its own.
ActuatorEffectivenessFixedWing::ActuatorEffectivenessFixedWing(ModuleParams *parent) :
	ModuleParams(parent),
	_rotors(this, ActuatorEffectivenessRotors::AxisConfiguration::FixedForward),
	_control_surfaces(this)
{
}

bool ActuatorEffectivenessFixedWing::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		return false;
	}

	configuration.selected_matrix = 0;
	_rotors.enablePropellerTorque(false);
	const bool rotors_added = _rotors.addActuators(configuration);
	_forwards_motors_mask = _rotors.getForwardsMotors();

	// Taken after the rotors and before the surfaces: with two rotors in an empty matrix it is 2.
	// Any actuator added in between would shift the flaps and spoilers onto the wrong outputs.
	_first_control_surface_idx = configuration.num_actuators_matrix[0];
	const bool surfaces_added = _control_surfaces.addActuators(configuration);

	return rotors_added && surfaces_added;
}

void ActuatorEffectivenessFixedWing::allocateAuxilaryControls(const float dt, int matrix_index,
		ActuatorVector &actuator_sp)
{
	applyFlapsAndSpoilers(_control_surfaces, _flaps_setpoint_sub, _spoilers_setpoint_sub, _first_control_surface_idx,
			      dt, actuator_sp);
}

void ActuatorEffectivenessFixedWing::updateSetpoint(const ControlVector &control_sp, int matrix_index,
		ActuatorVector &actuator_sp, const ActuatorVector &actuator_min, const ActuatorVector &actuator_max)
{
	stopMaskedMotorsWithZeroThrust(_forwards_motors_mask, actuator_sp);
}

void applyFlapsAndSpoilers(ActuatorEffectivenessControlSurfaces &control_surfaces, vEDO::Subscription &flaps_sub,
			   vEDO::Subscription &spoilers_sub, int first_control_surface_idx, float dt,
			   ActuatorEffectiveness::ActuatorVector &actuator_sp)
{
	normalized_unsigned_setpoint_s setpoint;

	// Before the first command the surfaces get no flap or spoiler share at all.
	if (flaps_sub.copy(&setpoint)) {
		// The latest command is applied in each call, not only when a new one arrives, so the
		// slewed state keeps moving towards it.
		control_surfaces.applyFlaps(setpoint.normalized_setpoint, first_control_surface_idx, dt, actuator_sp);
	}

	if (spoilers_sub.copy(&setpoint)) {
		control_surfaces.applySpoilers(setpoint.normalized_setpoint, first_control_surface_idx, dt, actuator_sp);
	}
}
