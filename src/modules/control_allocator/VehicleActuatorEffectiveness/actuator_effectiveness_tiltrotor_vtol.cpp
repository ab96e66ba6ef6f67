/*
 * Tiltrotor VTOL model (see actuator_effectiveness_tiltrotor_vtol.hpp).
 */
#include "actuator_effectiveness_tiltrotor_vtol.hpp"
#include "actuator_effectiveness_fixed_wing.hpp"

#include <drivers/drv_hrt.h>
#include <lib/mathlib/math/Functions.hpp>

// Places rotors and tilt servos in matrix 0 and control surfaces in matrix 1, and rebuilds them as
// the rotors tilt. updateSetpoint() reads the collective tilt command, adds it to the tilt servo
// setpoints and, after a large enough change, sets _collective_tilt_updated. The next
// getEffectivenessMatrix() call sees that flag and recomputes the rotor axes for the stored tilt.
// The build also records the motor masks and first tilt column that the other methods use, so it
// has to come first.
ActuatorEffectivenessTiltrotorVTOL::ActuatorEffectivenessTiltrotorVTOL(ModuleParams *parent) :
	ModuleParams(parent),
	_mc_rotors(this, ActuatorEffectivenessRotors::AxisConfiguration::Configurable, true),
	_control_surfaces(this),
	_tilts(this)
{
	_param_handles.com_spoolup_time = param_find("COM_SPOOLUP_TIME");
	updateParams();
}

void ActuatorEffectivenessTiltrotorVTOL::updateParams()
{
	ModuleParams::updateParams();
	param_get(_param_handles.com_spoolup_time, &_param_spoolup_time);
}

bool ActuatorEffectivenessTiltrotorVTOL::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE && !_collective_tilt_updated) {
		return false;
	}

	const bool configuration_update = external_update == EffectivenessUpdateReason::CONFIGURATION_UPDATE;

	configuration.selected_matrix = 0;
	// When the tilts control yaw, the rotors' yaw row is zeroed so that allocation leaves yaw to
	// the servos.
	_mc_rotors.enableYawByDifferentialThrust(!_tilts.hasYawControl());
	_mc_rotors.enableThreeDimensionalThrust(false);

	// A parameter change computes the matrix (and its normalisation) with the rotors up; the
	// actual tilt follows with the next periodic update.
	const float tilt_control = configuration_update ? -1.f : _last_collective_tilt_control;
	const uint32_t untiltable = _mc_rotors.updateAxisFromTilts(_tilts, tilt_control);
	const int motors_before = configuration.num_actuators[static_cast<int>(ActuatorType::MOTORS)];
	// Moves the rotor bits to motor numbers: with 2 motors registered earlier, rotor 0 becomes bit
	// 2. The guard is needed because shifting a 32-bit value by 32 or more is undefined.
	_untiltable_motors = motors_before < 32 ? untiltable << motors_before : 0;

	const bool rotors_added = _mc_rotors.addActuators(configuration);
	_motors = _mc_rotors.getMotors();

	configuration.selected_matrix = 1;
	_first_control_surface_idx = configuration.num_actuators_matrix[1];
	const bool surfaces_added = _control_surfaces.addActuators(configuration);

	configuration.selected_matrix = 0;
	// Tilts join matrix 0 after the rotors, because addActuators() refuses motors once servos are
	// registered. This index is therefore also the number of columns ahead of the tilts.
	_first_tilt_idx = configuration.num_actuators_matrix[0];
	_tilts.updateTorqueSign(_mc_rotors.geometry(), true);
	const bool tilts_added = _tilts.addActuators(configuration);

	// Left set after a configuration update, so the next call rebuilds at the stored tilt even
	// without an external reason; otherwise cleared to avoid needless rebuilds.
	_collective_tilt_updated = configuration_update;

	return rotors_added && surfaces_added && tilts_added;
}

void ActuatorEffectivenessTiltrotorVTOL::setFlightPhase(const FlightPhase &flight_phase)
{
	if (_flight_phase == flight_phase) {
		return;
	}

	ActuatorEffectiveness::setFlightPhase(flight_phase);

	if (_flight_phase == FlightPhase::FORWARD_FLIGHT) {
		// Rotors that cannot tilt give no forward pull, so they are stopped for this phase.
		_stopped_motors_mask |= _untiltable_motors;

	} else {
		_stopped_motors_mask = 0;
	}
}

void ActuatorEffectivenessTiltrotorVTOL::allocateAuxilaryControls(const float dt, int matrix_index,
		ActuatorVector &actuator_sp)
{
	if (matrix_index == 1) {
		applyFlapsAndSpoilers(_control_surfaces, _flaps_setpoint_sub, _spoilers_setpoint_sub,
				      _first_control_surface_idx, dt, actuator_sp);
	}
}

bool ActuatorEffectivenessTiltrotorVTOL::throttleSpoolupFinished()
{
	vehicle_status_s vehicle_status;

	if (_vehicle_status_sub.update(&vehicle_status)) {
		_armed = vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
		_armed_time = vehicle_status.armed_time;
	}

	const hrt_abstime now = hrt_absolute_time();
	// Unsigned subtraction would wrap to a huge value if the arming time lay ahead of now, and
	// spool-up would count as finished.
	const hrt_abstime since_arming = now > _armed_time ? now - _armed_time : 0;
	// The parameter is in seconds and the clock in microseconds: 1.0 requires more than 1000000 us
	// since arming.
	return _armed && static_cast<float>(since_arming) > _param_spoolup_time * 1e6f;
}

void ActuatorEffectivenessTiltrotorVTOL::updateSetpoint(const ControlVector &control_sp, int matrix_index,
		ActuatorVector &actuator_sp, const ActuatorVector &actuator_min, const ActuatorVector &actuator_max)
{
	if (matrix_index != 0) {
		return;
	}

	tiltrotor_extra_controls_s extra;

	if (_tiltrotor_extra_controls_sub.copy(&extra)) {
		// Maps 0 .. 1 to -1 .. 1: 0.25 becomes -0.5, and 0.003 becomes -0.994, which is then
		// snapped to -1.
		float control_collective_tilt = 2.f * extra.collective_tilt_normalized_setpoint - 1.f;

		// Snap to the ends so that a tilt meant to be fully up or forward is exactly so.
		if (control_collective_tilt < -0.99f) {
			control_collective_tilt = -1.f;

		} else if (control_collective_tilt > 0.99f) {
			control_collective_tilt = 1.f;
		}

		if (!isfinite(_last_collective_tilt_control)) {
			_last_collective_tilt_control = control_collective_tilt;

		} else if (fabsf(control_collective_tilt - _last_collective_tilt_control) > 0.01f) {
			_last_collective_tilt_control = control_collective_tilt;
			_collective_tilt_updated = true;
		}

		// During the transition to forward flight the matrix must not assume more than half tilt
		// (the rotors still lift); going back to hover it assumes them up.
		if (_flight_phase == FlightPhase::TRANSITION_HF_TO_FF) {
			// Limits only the tilt assumed by the matrix; the servos below still receive the full
			// command.
			_last_collective_tilt_control = math::constrain(_last_collective_tilt_control, -1.f, 0.f);

		} else if (_flight_phase == FlightPhase::TRANSITION_FF_TO_HF) {
			_last_collective_tilt_control = -1.f;
		}

		const bool spoolup_finished = throttleSpoolupFinished();

		for (int i = 0; i < _tilts.count() && _first_tilt_idx + i < NUM_ACTUATORS; i++) {
			if (_tilts.config(i).tilt_direction == ActuatorEffectivenessTilts::TiltDirection::TowardsFront) {
				// Tilting forward on the ground before the rotors turn would tip the vehicle.
				if (spoolup_finished || _flight_phase != FlightPhase::HOVER_FLIGHT) {
					// Added to the allocated value, so the yaw deflection of the tilt is kept.
					actuator_sp(_first_tilt_idx + i) += control_collective_tilt;

				} else {
					actuator_sp(_first_tilt_idx + i) = NAN;
				}
			}
		}

		// Runs after the collective tilt is added, because the room left for yaw depends on the
		// sum.
		_yaw_tilt_saturation_flags.has_yaw_tilts = computeTiltYawSaturation(_tilts, _first_tilt_idx, actuator_sp,
				actuator_min, actuator_max, _yaw_tilt_saturation_flags.tilt_yaw_pos,
				_yaw_tilt_saturation_flags.tilt_yaw_neg);

		if (_flight_phase == FlightPhase::FORWARD_FLIGHT) {
			// Replaces the allocated thrust of each column ahead of the tilts with one common
			// value.
			for (int i = 0; i < _first_tilt_idx; i++) {
				actuator_sp(i) = extra.collective_thrust_normalized_setpoint;
			}
		}
	}

	if (_flight_phase == FlightPhase::FORWARD_FLIGHT) {
		// Has to follow the overwrite above to judge the final thrust. With motors 0 to 3 of which
		// 2 and 3 cannot tilt, only 0 and 1 are checked, as the others are already stopped by
		// phase.
		stopMaskedMotorsWithZeroThrust(_motors & ~_untiltable_motors, actuator_sp);
	}
}

void ActuatorEffectivenessTiltrotorVTOL::getUnallocatedControl(int matrix_index, control_allocator_status_s &status)
{
	// The tilts belong to matrix 0, and the flags date from the last updateSetpoint() that
	// received a tilt command.
	if (matrix_index == 0) {
		reportTiltYawSaturation(_yaw_tilt_saturation_flags, status);
	}
}
