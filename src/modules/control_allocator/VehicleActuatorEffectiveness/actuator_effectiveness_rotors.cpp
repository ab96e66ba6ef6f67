/*
 * Rotor effectiveness (see actuator_effectiveness_rotors.hpp).
 */
#define MODULE_NAME "VehicleActuatorEffectiveness"

#include "actuator_effectiveness_rotors.hpp"
#include "actuator_effectiveness_tilts.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <vyr_common/log.h>

#include <float.h>
#include <math.h>
#include <stdio.h>

using matrix::Vector3f;

namespace
{

// Turns rotor parameters into columns of an effectiveness matrix. The constructor looks up the
// parameter handles once, updateParams() copies their values into _geometry, and addActuators()
// converts that geometry into torque and thrust columns. updateAxisFromTilts() overwrites axes in
// the same _geometry, so it has to run after updateParams() and before addActuators() for a tilt
// to reach the matrix. The upward and forward masks are judged from the axes held at that moment,
// with bit i standing for rotor i.
bool is_upwards(const Vector3f &axis)
{
	return fabsf(axis(0)) < 0.1f && fabsf(axis(1)) < 0.1f && axis(2) < -0.5f;
}

bool is_forwards(const Vector3f &axis)
{
	return axis(0) > 0.5f && fabsf(axis(1)) < 0.1f && fabsf(axis(2)) < 0.1f;
}

param_t find_indexed(const char *format, int index)
{
	// The longest name built here, CA_ROTOR11_TILT, needs 15 characters plus the terminator.
	char name[17];
	snprintf(name, sizeof(name), format, static_cast<unsigned>(index));
	return param_find(name);
}

} // namespace

ActuatorEffectivenessRotors::ActuatorEffectivenessRotors(ModuleParams *parent, AxisConfiguration axis_config,
		bool tilt_support) :
	ModuleParams(parent),
	_axis_config(axis_config),
	_tilt_support(tilt_support)
{
	// Handles are fetched for all possible rotors, not just the configured count, so a later rise
	// of CA_ROTOR_COUNT needs no new lookup.
	for (int i = 0; i < NUM_ROTORS_MAX; i++) {
		_param_handles[i].position_x = find_indexed("CA_ROTOR%u_PX", i);
		_param_handles[i].position_y = find_indexed("CA_ROTOR%u_PY", i);
		_param_handles[i].position_z = find_indexed("CA_ROTOR%u_PZ", i);

		if (_axis_config == AxisConfiguration::Configurable) {
			_param_handles[i].axis_x = find_indexed("CA_ROTOR%u_AX", i);
			_param_handles[i].axis_y = find_indexed("CA_ROTOR%u_AY", i);
			_param_handles[i].axis_z = find_indexed("CA_ROTOR%u_AZ", i);

		} else {
			_param_handles[i].axis_x = PARAM_INVALID;
			_param_handles[i].axis_y = PARAM_INVALID;
			_param_handles[i].axis_z = PARAM_INVALID;
		}

		_param_handles[i].thrust_coef = find_indexed("CA_ROTOR%u_CT", i);
		_param_handles[i].moment_ratio = find_indexed("CA_ROTOR%u_KM", i);
		_param_handles[i].tilt_index = _tilt_support ? find_indexed("CA_ROTOR%u_TILT", i) : PARAM_INVALID;
	}

	// Has to follow the loop, because it reads through the handles stored there.
	updateParams();
}

void ActuatorEffectivenessRotors::updateParams()
{
	ModuleParams::updateParams();

	// The clamp keeps the loops over rotors inside the arrays and the mask shifts below 32 bits: a
	// count of 15 becomes 12, and -1 becomes 0.
	_geometry.num_rotors = math::constrain(static_cast<int>(_param_ca_rotor_count.get()), 0, NUM_ROTORS_MAX);

	for (int i = 0; i < _geometry.num_rotors; i++) {
		RotorGeometry &rotor = _geometry.rotors[i];
		param_get(_param_handles[i].position_x, &rotor.position(0));
		param_get(_param_handles[i].position_y, &rotor.position(1));
		param_get(_param_handles[i].position_z, &rotor.position(2));

		// Reloading the axis discards a tilt applied by updateAxisFromTilts(), so a tilting model
		// has to apply it again before the next matrix.
		switch (_axis_config) {
		case AxisConfiguration::Configurable:
			param_get(_param_handles[i].axis_x, &rotor.axis(0));
			param_get(_param_handles[i].axis_y, &rotor.axis(1));
			param_get(_param_handles[i].axis_z, &rotor.axis(2));
			break;

		case AxisConfiguration::FixedForward:
			rotor.axis = Vector3f(1.f, 0.f, 0.f);
			break;

		case AxisConfiguration::FixedUpwards:
			rotor.axis = Vector3f(0.f, 0.f, -1.f);
			break;
		}

		param_get(_param_handles[i].thrust_coef, &rotor.thrust_coef);
		param_get(_param_handles[i].moment_ratio, &rotor.moment_ratio);

		rotor.tilt_index = -1;

		if (_tilt_support) {
			int32_t tilt = 0;
			param_get(_param_handles[i].tilt_index, &tilt);
			rotor.tilt_index = tilt - 1; // 0 means none, 1 .. 4 are tilts 0 .. 3
		}
	}
}

bool ActuatorEffectivenessRotors::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		return false;
	}

	return addActuators(configuration);
}

bool ActuatorEffectivenessRotors::addActuators(Configuration &configuration)
{
	if (configuration.num_actuators[static_cast<int>(ActuatorType::SERVOS)] > 0) {
		VYR_ERR("Wrong actuator ordering: servos need to be after motors");
		return false;
	}

	// The columns already counted in the selected matrix give the start index: with 2 present, the
	// first rotor goes to column 2.
	const int selected = configuration.selected_matrix;
	const int num_actuators = computeEffectivenessMatrix(_geometry, configuration.effectiveness_matrices[selected],
				  configuration.num_actuators_matrix[selected]);
	configuration.actuatorsAdded(ActuatorType::MOTORS, num_actuators);
	return true;
}

int ActuatorEffectivenessRotors::computeEffectivenessMatrix(const Geometry &geometry,
		EffectivenessMatrix &effectiveness, int actuator_start_index)
{
	int num_actuators = 0;

	for (int i = 0; i < geometry.num_rotors; i++) {
		const int column = actuator_start_index + i;

		if (column >= NUM_ACTUATORS) {
			break;
		}

		// Counted ahead of the checks below, so that a skipped rotor cannot shift the numbering of
		// the motors after it.
		++num_actuators;

		// Only the direction of the axis matters.
		Vector3f axis = geometry.rotors[i].axis;
		const float axis_norm = axis.norm();

		if (axis_norm > FLT_EPSILON) {
			axis /= axis_norm;

		} else {
			// The column is not written at all here, so it is zero only if the caller passed a
			// cleared matrix.
			continue;
		}

		const Vector3f &position = geometry.rotors[i].position;
		const float ct = geometry.rotors[i].thrust_coef;
		float km = geometry.rotors[i].moment_ratio;

		if (geometry.propeller_torque_disabled) {
			km = 0.f;
		}

		if (geometry.propeller_torque_disabled_non_upwards && !is_upwards(axis)) {
			km = 0.f;
		}

		// Only the magnitude is tested: a negative coefficient passes and reverses the thrust.
		if (fabsf(ct) < FLT_EPSILON) {
			continue;
		}

		const Vector3f thrust = axis * ct;
		// For position (0.2, 0.3, 0), axis (0, 0, -1), ct 10 and km 0.05 the cross product is
		// (-0.3, 0.2, 0), which gives a moment of (-3, 2, 0.5) and a thrust of (0, 0, -10).
		const Vector3f moment = position.cross(axis) * ct - axis * (ct * km);

		for (int j = 0; j < 3; j++) {
			effectiveness(j, column) = moment(j);
			effectiveness(j + 3, column) = thrust(j);
		}

		if (geometry.yaw_by_differential_thrust_disabled) {
			effectiveness(YAW, column) = 0.f;
		}

		// Only the thrust rows are replaced; the moment rows keep the values of the actual axis.
		if (geometry.three_dimensional_thrust_disabled) {
			// The rotor counts as lifting only, whatever its tilt (the tilt servos carry the rest).
			effectiveness(THRUST_X, column) = 0.f;
			effectiveness(THRUST_Y, column) = 0.f;
			effectiveness(THRUST_Z, column) = -ct;
		}
	}

	return num_actuators;
}

// The result has unit length. Angle 0 gives (0, 0, -1) for any direction; a quarter turn gives (1,
// 0, 0) towards direction 0 and (0, 1, 0) towards direction pi/2.
Vector3f ActuatorEffectivenessRotors::tiltedAxis(float tilt_angle, float tilt_direction)
{
	return Vector3f(sinf(tilt_angle) * cosf(tilt_direction), sinf(tilt_angle) * sinf(tilt_direction), -cosf(tilt_angle));
}

uint32_t ActuatorEffectivenessRotors::updateAxisFromTilts(const ActuatorEffectivenessTilts &tilts, float tilt_control)
{
	if (!isfinite(tilt_control)) {
		tilt_control = -1.f;
	}

	uint32_t nontiltable_motors = 0;

	for (int i = 0; i < _geometry.num_rotors; i++) {
		const int tilt_index = _geometry.rotors[i].tilt_index;

		// An index past the configured tilts counts as no tilt, and the rotor keeps its present
		// axis.
		if (tilt_index == -1 || tilt_index >= tilts.count()) {
			nontiltable_motors |= 1u << i;
			continue;
		}

		const ActuatorEffectivenessTilts::Params &tilt = tilts.config(tilt_index);
		// Linear over the range: with angles from 0 to 1.57 rad, a control of -1 gives 0, 0 gives
		// 0.785 and 1 gives 1.57.
		const float tilt_angle = tilt.min_angle + (tilt.max_angle - tilt.min_angle) * (tilt_control + 1.f) / 2.f;
		const float tilt_direction = math::radians(static_cast<float>(tilt.tilt_direction));
		_geometry.rotors[i].axis = tiltedAxis(tilt_angle, tilt_direction);
	}

	return nontiltable_motors;
}

uint32_t ActuatorEffectivenessRotors::getMotors() const
{
	uint32_t motors = 0;

	for (int i = 0; i < _geometry.num_rotors; i++) {
		motors |= 1u << i;
	}

	return motors;
}

// A rotor leaves this mask as it tilts: an axis of (0.5, 0, -0.87) fails the x limit of 0.1.
uint32_t ActuatorEffectivenessRotors::getUpwardsMotors() const
{
	uint32_t motors = 0;

	for (int i = 0; i < _geometry.num_rotors; i++) {
		if (is_upwards(_geometry.rotors[i].axis)) {
			motors |= 1u << i;
		}
	}

	return motors;
}

uint32_t ActuatorEffectivenessRotors::getForwardsMotors() const
{
	uint32_t motors = 0;

	for (int i = 0; i < _geometry.num_rotors; i++) {
		if (is_forwards(_geometry.rotors[i].axis)) {
			motors |= 1u << i;
		}
	}

	return motors;
}
