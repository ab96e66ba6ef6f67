/*
 * Tilt servos (see actuator_effectiveness_tilts.hpp).
 */
#define MODULE_NAME "VehicleActuatorEffectiveness"

#include "actuator_effectiveness_tilts.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <vyr_common/log.h>

#include <float.h>
#include <math.h>
#include <stdio.h>

using matrix::Vector3f;

namespace
{

/* The stored count limited to [0, max_count] (the arrays hold max_count: a larger value means all
 * of them); -1 when it cannot be read. */
int read_count(param_t handle, int max_count)
{
	// A failed read and a stored zero must stay apart, which is why failure returns -1 and a
	// negative stored value becomes 0: -3 gives 0 and 7 with a maximum of 4 gives 4.
	int32_t count = 0;

	if (param_get(handle, &count) != 0) {
		return -1;
	}

	return count < 0 ? 0 : (count > max_count ? max_count : static_cast<int>(count));
}

} // namespace

ActuatorEffectivenessTilts::ActuatorEffectivenessTilts(ModuleParams *parent) :
	ModuleParams(parent)
{
	// The handles are looked up once by name and kept, so updateParams() can read values without
	// building strings again. They must be filled before the call at the end of this constructor.
	for (int i = 0; i < MAX_COUNT; i++) {
		char name[17];
		snprintf(name, sizeof(name), "CA_SV_TL%u_CT", static_cast<unsigned>(i));
		_param_handles[i].control = param_find(name);
		snprintf(name, sizeof(name), "CA_SV_TL%u_MINA", static_cast<unsigned>(i));
		_param_handles[i].min_angle = param_find(name);
		snprintf(name, sizeof(name), "CA_SV_TL%u_MAXA", static_cast<unsigned>(i));
		_param_handles[i].max_angle = param_find(name);
		snprintf(name, sizeof(name), "CA_SV_TL%u_TD", static_cast<unsigned>(i));
		_param_handles[i].tilt_direction = param_find(name);
	}

	_count_handle = param_find("CA_SV_TL_COUNT");
	updateParams();
}

void ActuatorEffectivenessTilts::updateParams()
{
	ModuleParams::updateParams();

	const int count = read_count(_count_handle, MAX_COUNT);

	// On a failed read the previous count, angles and torque signs stay in force together.
	if (count < 0) {
		VYR_ERR("param_get failed");
		return;
	}

	_count = count;

	for (int i = 0; i < _count; i++) {
		int32_t control = 0;
		int32_t direction = 0;
		float min_angle_deg = 0.f;
		float max_angle_deg = 0.f;
		param_get(_param_handles[i].control, &control);
		param_get(_param_handles[i].tilt_direction, &direction);
		param_get(_param_handles[i].min_angle, &min_angle_deg);
		param_get(_param_handles[i].max_angle, &max_angle_deg);

		_params[i].control = static_cast<Control>(control);
		_params[i].tilt_direction = static_cast<TiltDirection>(direction);
		_params[i].min_angle = math::radians(min_angle_deg);
		_params[i].max_angle = math::radians(max_angle_deg);
		// The signs fall back to zero on a parameter update, so updateTorqueSign() has to run
		// again before addActuators() hands out the columns.
		_torque[i].setZero();
	}
}

bool ActuatorEffectivenessTilts::addActuators(Configuration &configuration)
{
	// Servos are appended in tilt order, so tilt n is found n places after the first one. Having
	// no tilts is not an error.
	for (int i = 0; i < _count; i++) {
		configuration.addActuator(ActuatorType::SERVOS, _torque[i], Vector3f());
	}

	return true;
}

void ActuatorEffectivenessTilts::updateTorqueSign(const ActuatorEffectivenessRotors::Geometry &geometry,
		bool disable_pitch)
{
	for (int i = 0; i < geometry.num_rotors; i++) {
		const int tilt_index = geometry.rotors[i].tilt_index;

		// -1 marks a rotor without a tilt. An index at or above the count (tilt 2 with a count of
		// 2) has no parameters loaded and is skipped as well.
		if (tilt_index == -1 || tilt_index >= _count) {
			continue;
		}

		const Params &tilt = _params[tilt_index];
		const int direction_deg = static_cast<int>(tilt.tilt_direction);

		if (tilt.control == Control::Yaw || tilt.control == Control::YawAndPitch) {
			// Position across the tilt direction: a rotor on the left of it yaws one way when
			// tilted, one on the right the other.
			const float direction = math::radians(static_cast<float>(direction_deg));
			const Vector3f &position = geometry.rotors[i].position;
			// For a tilt towards the front (0 degrees) this reduces to the rotor's y: a rotor at y
			// = 1 gives 1 and so a yaw sign of -1. For a tilt to the right (90 degrees) it is -x,
			// so a rotor at x = 1 gives -1 and a yaw sign of +1.
			const float across = -position(0) * sinf(direction) + position(1) * cosf(direction);

			// Within 0.01 of the tilt line the rotor has no useful yaw arm and leaves the sign as
			// it was. If several rotors share a tilt, the last one outside this band decides.
			if (across < -0.01f) {
				_torque[tilt_index](2) = 1.f;

			} else if (across > 0.01f) {
				_torque[tilt_index](2) = -1.f;
			}
		}

		if (!disable_pitch && (tilt.control == Control::Pitch || tilt.control == Control::YawAndPitch)) {
			// A direction of 180 gives +1 and 0 gives -1; both 90 and 270 count as backwards.
			_torque[tilt_index](1) = (direction_deg >= 90 && direction_deg <= 270) ? 1.f : -1.f;
		}
	}
}

bool ActuatorEffectivenessTilts::hasYawControl() const
{
	for (int i = 0; i < _count; i++) {
		if (_params[i].control == Control::Yaw || _params[i].control == Control::YawAndPitch) {
			return true;
		}
	}

	return false;
}

float ActuatorEffectivenessTilts::getYawTorqueOfTilt(int tilt_index) const
{
	// An index outside the configured tilts, such as a rotor's -1, reads as no yaw effect.
	if (tilt_index < 0 || tilt_index >= _count) {
		return 0.f;
	}

	return _torque[tilt_index](2);
}
