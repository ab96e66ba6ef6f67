/*
 * Standard and tailsitter VTOL models (see actuator_effectiveness_standard_vtol.hpp).
 */
#include "actuator_effectiveness_standard_vtol.hpp"
#include "actuator_effectiveness_fixed_wing.hpp"

// Both models follow one pattern: getEffectivenessMatrix() fills the matrices and records the
// first surface column, setFlightPhase() turns the phase into motor masks,
// allocateAuxilaryControls() adds flaps and spoilers, and updateSetpoint() handles forward motors
// at zero thrust. The recorded index and masks link these steps and start at zero, so the matrices
// have to be built first. The standard model finds its forward motors by their axis, while the
// tailsitter uses its upward rotors, and only in forward flight.
ActuatorEffectivenessStandardVTOL::ActuatorEffectivenessStandardVTOL(ModuleParams *parent) :
	ModuleParams(parent),
	_rotors(this),
	_control_surfaces(this)
{
}

bool ActuatorEffectivenessStandardVTOL::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		return false;
	}

	configuration.selected_matrix = 0;
	// A pusher's drag torque would be misread as yaw authority.
	_rotors.enablePropellerTorqueNonUpwards(false);
	const bool rotors_added = _rotors.addActuators(configuration);
	// A rotor whose axis meets neither tolerance lands in neither mask, so neither the flight
	// phase nor zero thrust stops it.
	_upwards_motors_mask = _rotors.getUpwardsMotors();
	_forwards_motors_mask = _rotors.getForwardsMotors();

	configuration.selected_matrix = 1;
	// Taken before the surfaces are added, while the count still equals the column of the first
	// one.
	_first_control_surface_idx = configuration.num_actuators_matrix[1];
	const bool surfaces_added = _control_surfaces.addActuators(configuration);

	// Combined only here, so the surfaces are added even when adding the rotors failed.
	return rotors_added && surfaces_added;
}

void ActuatorEffectivenessStandardVTOL::setFlightPhase(const FlightPhase &flight_phase)
{
	if (_flight_phase == flight_phase) {
		return;
	}

	ActuatorEffectiveness::setFlightPhase(flight_phase);

	switch (_flight_phase) {
	case FlightPhase::FORWARD_FLIGHT:
		// Setting and clearing touch only the lift motors' bits, so others in the mask survive.
		// With lift motors 0 to 3 and a pusher at 4, bits 0 to 3 are set here.
		_stopped_motors_mask |= _upwards_motors_mask;
		break;

	case FlightPhase::HOVER_FLIGHT:
	case FlightPhase::TRANSITION_HF_TO_FF:
	case FlightPhase::TRANSITION_FF_TO_HF:
		_stopped_motors_mask &= ~_upwards_motors_mask;
		break;
	}
}

void ActuatorEffectivenessStandardVTOL::allocateAuxilaryControls(const float dt, int matrix_index,
		ActuatorVector &actuator_sp)
{
	if (matrix_index == 1) {
		applyFlapsAndSpoilers(_control_surfaces, _flaps_setpoint_sub, _spoilers_setpoint_sub,
				      _first_control_surface_idx, dt, actuator_sp);
	}
}

void ActuatorEffectivenessStandardVTOL::updateSetpoint(const ControlVector &control_sp, int matrix_index,
		ActuatorVector &actuator_sp, const ActuatorVector &actuator_min, const ActuatorVector &actuator_max)
{
	// The mask numbers motors of matrix 0; in matrix 1 the same indices are control surfaces.
	if (matrix_index == 0) {
		stopMaskedMotorsWithZeroThrust(_forwards_motors_mask, actuator_sp);
	}
}

ActuatorEffectivenessTailsitterVTOL::ActuatorEffectivenessTailsitterVTOL(ModuleParams *parent) :
	ModuleParams(parent),
	_mc_rotors(this),
	_control_surfaces(this)
{
}

bool ActuatorEffectivenessTailsitterVTOL::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		return false;
	}

	configuration.selected_matrix = 0;
	// Two rotors cannot yaw by their drag torque without rolling: they yaw with the surfaces.
	_mc_rotors.enableYawByDifferentialThrust(_mc_rotors.geometry().num_rotors >= 4);
	const bool rotors_added = _mc_rotors.addActuators(configuration);

	configuration.selected_matrix = 1;
	_first_control_surface_idx = configuration.num_actuators_matrix[1];
	const bool surfaces_added = _control_surfaces.addActuators(configuration);

	return rotors_added && surfaces_added;
}

void ActuatorEffectivenessTailsitterVTOL::setFlightPhase(const FlightPhase &flight_phase)
{
	if (_flight_phase == flight_phase) {
		return;
	}

	ActuatorEffectiveness::setFlightPhase(flight_phase);

	// Outside forward flight the mask is empty, so updateSetpoint() has no rotor to stop and a
	// rotor at zero thrust in hover keeps running.
	if (_flight_phase == FlightPhase::FORWARD_FLIGHT) {
		// The lift rotors are the pullers now.
		_forwards_motors_mask = _mc_rotors.getUpwardsMotors();

	} else {
		_forwards_motors_mask = 0;
		// Releases rotors that were stopped in forward flight, since all of them are needed for
		// lift again.
		_stopped_motors_mask = 0;
	}
}

void ActuatorEffectivenessTailsitterVTOL::allocateAuxilaryControls(const float dt, int matrix_index,
		ActuatorVector &actuator_sp)
{
	if (matrix_index == 1) {
		applyFlapsAndSpoilers(_control_surfaces, _flaps_setpoint_sub, _spoilers_setpoint_sub,
				      _first_control_surface_idx, dt, actuator_sp);
	}
}

void ActuatorEffectivenessTailsitterVTOL::updateSetpoint(const ControlVector &control_sp, int matrix_index,
		ActuatorVector &actuator_sp, const ActuatorVector &actuator_min, const ActuatorVector &actuator_max)
{
	if (matrix_index == 0) {
		stopMaskedMotorsWithZeroThrust(_forwards_motors_mask, actuator_sp);
	}
}
