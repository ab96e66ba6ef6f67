/*
 * Control surfaces (see actuator_effectiveness_control_surfaces.hpp).
 */
#define MODULE_NAME "VehicleActuatorEffectiveness"

#include "actuator_effectiveness_control_surfaces.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

using matrix::Vector3f;

namespace
{

// Turns the CA_SV_CS parameters into servo actuators and mixes the flaps and spoilers commands
// into their setpoints. The constructor looks up the parameter handles once; updateParams then
// fills the surface table from them and drops the trims when PWM centres are in use. addActuators
// appends the table to a matrix in order, so surface i is expected at the first index plus i.
// applyFlaps and applySpoilers rely on that order and add to what the setpoint vector already
// holds, each with its own slewed state.
constexpr float kFlapsSpoilersSlewRate = 0.5f; // per second
constexpr int32_t kPwmCenterMin = 800;
constexpr int32_t kPwmCenterMax = 2200;
constexpr int kPwmChannels = 8;

void send_reset_trim_event(uint8_t surface, float trim)
{
	/* EVENT
	 * @arg1 surface
	 * @arg2 trim
	 */
	events::send<uint8_t, float>(events::ID("control_surfaces_reset_trim"), events::LogLevel::Warning,
				     "CA_SV_CS{1}_TRIM ({2}) is reset to 0 as PWM CENTER is used", surface, trim);
}

} // namespace

ActuatorEffectivenessControlSurfaces::ActuatorEffectivenessControlSurfaces(ModuleParams *parent) :
	ModuleParams(parent)
{
	// Handles are looked up for all MAX_COUNT surfaces, not just the configured ones, so a later
	// rise in the count needs no new lookup.
	for (int i = 0; i < MAX_COUNT; i++) {
		char name[17];
		const unsigned n = static_cast<unsigned>(i);
		snprintf(name, sizeof(name), "CA_SV_CS%u_TYPE", n);
		_param_handles[i].type = param_find(name);
		snprintf(name, sizeof(name), "CA_SV_CS%u_TRQ_R", n);
		_param_handles[i].torque[0] = param_find(name);
		snprintf(name, sizeof(name), "CA_SV_CS%u_TRQ_P", n);
		_param_handles[i].torque[1] = param_find(name);
		snprintf(name, sizeof(name), "CA_SV_CS%u_TRQ_Y", n);
		_param_handles[i].torque[2] = param_find(name);
		snprintf(name, sizeof(name), "CA_SV_CS%u_TRIM", n);
		_param_handles[i].trim = param_find(name);
		snprintf(name, sizeof(name), "CA_SV_CS%u_FLAP", n);
		_param_handles[i].scale_flap = param_find(name);
		snprintf(name, sizeof(name), "CA_SV_CS%u_SPOIL", n);
		_param_handles[i].scale_spoiler = param_find(name);
	}

	_count_handle = param_find("CA_SV_CS_COUNT");

	_flaps_setpoint_with_slewrate.setSlewRate(kFlapsSpoilersSlewRate);
	_spoilers_setpoint_with_slewrate.setSlewRate(kFlapsSpoilersSlewRate);

	// Must come last, since it reads through the handles found above.
	updateParams();
}

bool ActuatorEffectivenessControlSurfaces::checkPwmCenters()
{
	bool centers_used = false;

	for (int channel = 1; channel <= kPwmChannels; channel++) {
		const char *prefixes[] {"PWM_MAIN", "PWM_AUX"};

		for (const char *prefix : prefixes) {
			char name[17];
			snprintf(name, sizeof(name), "%s_CENT%d", prefix, channel);
			const param_t handle = param_find(name);
			int32_t center = -1;

			// A centre of -1 counts as not set. Any other readable value counts as used, even 0,
			// which is then stored as 800; 2300 becomes 2200 in the same way.
			if (handle == PARAM_INVALID || param_get(handle, &center) != 0 || center == -1) {
				continue;
			}

			centers_used = true;

			if (center < kPwmCenterMin || center > kPwmCenterMax) {
				const int32_t clamped = math::constrain(center, kPwmCenterMin, kPwmCenterMax);
				VYR_WARN("%s_CENT%d (%d) out of range, clamping to %d", prefix, channel, static_cast<int>(center),
					 static_cast<int>(clamped));
				param_set(handle, &clamped);
			}

			break;
		}
	}

	return centers_used;
}

void ActuatorEffectivenessControlSurfaces::updateParams()
{
	ModuleParams::updateParams();

	int32_t count = 0;

	// On failure the previous count and surface table stay in force.
	if (param_get(_count_handle, &count) != 0) {
		VYR_ERR("param_get failed");
		return;
	}

	// The arrays hold 8 surfaces; a larger stored value means all of them.
	_count = math::constrain(static_cast<int>(count), 0, MAX_COUNT);

	const bool pwm_centers_used = checkPwmCenters();

	for (int i = 0; i < _count; i++) {
		Params &surface = _params[i];
		int32_t type = 0;
		param_get(_param_handles[i].type, &type);
		surface.type = static_cast<Type>(type);

		for (int axis = 0; axis < 3; axis++) {
			param_get(_param_handles[i].torque[axis], &surface.torque(axis));
		}

		param_get(_param_handles[i].trim, &surface.trim);

		// A centre value at the output already trims the surface: the trim would count twice.
		if (pwm_centers_used && fabsf(surface.trim) > FLT_EPSILON) {
			// A centre on one output is enough to reset the trims of all configured surfaces.
			// Writing 0 back to the parameter also keeps the event from repeating at the next
			// update.
			send_reset_trim_event(static_cast<uint8_t>(i), surface.trim);
			surface.trim = 0.f;
			param_set(_param_handles[i].trim, &surface.trim);
		}

		param_get(_param_handles[i].scale_flap, &surface.scale_flap);
		param_get(_param_handles[i].scale_spoiler, &surface.scale_spoiler);

		switch (surface.type) {
		case Type::LeftFlap:
		case Type::RightFlap:
		case Type::Airbrake:
		case Type::SteeringWheel:
		case Type::LeftSpoiler:
		case Type::RightSpoiler:
			// Driven by the flaps and spoilers commands only, never by attitude control.
			surface.torque.setZero();
			break;

		default:
			break;
		}
	}
}

bool ActuatorEffectivenessControlSurfaces::addActuators(Configuration &configuration)
{
	for (int i = 0; i < _count; i++) {
		const int index = configuration.addActuator(ActuatorType::SERVOS, _params[i].torque, Vector3f());

		// A negative index means there is no slot whose trim could be written.
		if (index >= 0) {
			configuration.trim[configuration.selected_matrix](index) = _params[i].trim;
		}
	}

	return true;
}

void ActuatorEffectivenessControlSurfaces::applyFlaps(float flaps_control, int first_actuator_idx, float dt,
		ActuatorVector &actuator_sp)
{
	// Updated once per call, before the loop, so all surfaces share one state. At 0.5 per second
	// and a dt of 0.02 s it moves by at most 0.01, and the full travel takes 2 s.
	const float state = _flaps_setpoint_with_slewrate.update(flaps_control, dt);

	// State 0.25 with a scale of 0.5 adds -0.25; state 0 adds the full negative scale, not
	// nothing.
	for (int i = 0; i < _count && first_actuator_idx + i < NUM_ACTUATORS; i++) {
		// Flaps travel over the whole servo range: 0 is one end, 1 the other.
		actuator_sp(first_actuator_idx + i) += (2.f * state - 1.f) * _params[i].scale_flap;
	}
}

void ActuatorEffectivenessControlSurfaces::applySpoilers(float spoilers_control, int first_actuator_idx, float dt,
		ActuatorVector &actuator_sp)
{
	const float state = _spoilers_setpoint_with_slewrate.update(spoilers_control, dt);

	// Unlike the flaps, a state of 0 adds nothing here; state 0.5 with a scale of 0.4 adds 0.2.
	for (int i = 0; i < _count && first_actuator_idx + i < NUM_ACTUATORS; i++) {
		actuator_sp(first_actuator_idx + i) += state * _params[i].scale_spoiler;
	}
}
