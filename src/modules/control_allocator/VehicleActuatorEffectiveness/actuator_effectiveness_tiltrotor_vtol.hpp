/*
 * Tiltrotor VTOL (CA_AIRFRAME 3): rotors tilted collectively by servos from upright (hover) to
 * forward (forward flight), control surfaces on the second matrix.
 *
 * The collective tilt and, in forward flight, the collective thrust come from the VTOL attitude
 * controller on tiltrotor_extra_controls. The rotor thrust columns always point up (the tilts
 * carry the rest); the rotor axes, and with them the torque columns, follow the collective tilt,
 * so a tilt change of more than 0.01 asks the allocator for a new matrix (at most every 100 ms,
 * keeping the normalisation computed upright). Forward-tilting servos are held (NaN) while
 * hovering until the motors have spooled up; in forward flight the motors that cannot tilt are
 * stopped and the tilting ones stop near zero throttle.
 */
#pragma once

#include "actuator_effectiveness_control_surfaces.hpp"
#include "actuator_effectiveness_mc_tilt.hpp"
#include "actuator_effectiveness_rotors.hpp"
#include "actuator_effectiveness_standard_vtol.hpp"
#include "actuator_effectiveness_tilts.hpp"

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/normalized_unsigned_setpoint.h>
#include <vEDO/topics/tiltrotor_extra_controls.h>
#include <vEDO/topics/vehicle_status.h>

#include <math.h>

class ActuatorEffectivenessTiltrotorVTOL : public ModuleParams, public ActuatorEffectivenessVTOLBase
{
public:
	explicit ActuatorEffectivenessTiltrotorVTOL(ModuleParams *parent);

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override;

	void setFlightPhase(const FlightPhase &flight_phase) override;

	void allocateAuxilaryControls(const float dt, int matrix_index, ActuatorVector &actuator_sp) override;

	void updateSetpoint(const ControlVector &control_sp, int matrix_index, ActuatorVector &actuator_sp,
			    const ActuatorVector &actuator_min, const ActuatorVector &actuator_max) override;

	void getUnallocatedControl(int matrix_index, control_allocator_status_s &status) override;

	const char *name() const override { return "VTOL Tiltrotor"; }

	void updateParams() override;

	/* The collective tilt (-1 up .. 1 forward) the matrix was last asked for; NaN before any. */
	float lastCollectiveTiltControl() const { return _last_collective_tilt_control; }

private:
	bool throttleSpoolupFinished();

	bool _collective_tilt_updated{true};
	ActuatorEffectivenessRotors _mc_rotors;
	ActuatorEffectivenessControlSurfaces _control_surfaces;
	ActuatorEffectivenessTilts _tilts;
	uint32_t _motors{0};
	uint32_t _untiltable_motors{0};
	int _first_control_surface_idx{0};
	int _first_tilt_idx{0};
	float _last_collective_tilt_control{NAN};

	vEDO::Subscription _flaps_setpoint_sub{ORB_ID(flaps_setpoint)};
	vEDO::Subscription _spoilers_setpoint_sub{ORB_ID(spoilers_setpoint)};

	TiltYawSaturationFlags _yaw_tilt_saturation_flags{};

	vEDO::Subscription _tiltrotor_extra_controls_sub{ORB_ID(tiltrotor_extra_controls)};

	struct ParamHandles {
		param_t com_spoolup_time;
	};

	ParamHandles _param_handles{};
	float _param_spoolup_time{1.f};

	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	bool _armed{false};
	uint64_t _armed_time{0};
};
