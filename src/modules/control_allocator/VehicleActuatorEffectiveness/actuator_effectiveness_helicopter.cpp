/*
 * Helicopter mixing (see actuator_effectiveness_helicopter.hpp).
 */
#define MODULE_NAME "VehicleActuatorEffectiveness"

#include "actuator_effectiveness_helicopter.hpp"

#include <drivers/drv_hrt.h>
#include <lib/mathlib/math/Functions.hpp>
#include <vyr_common/log.h>

#include <math.h>
#include <stdio.h>

using matrix::Vector3f;

namespace helicopter
{

namespace
{

// Mixes collective, cyclic and yaw commands directly into motor, tail and swash-plate servo
// setpoints, for a single-rotor and a coaxial helicopter. Both models add their actuators with
// zero columns, so the matrix only reserves slots and updateSetpoint computes the outputs itself.
// getEffectivenessMatrix has to run before that, because it stores the index of the first servo.
// updateSetpoint also refills the saturation flags, which getUnallocatedControl turns into status
// values. The two models share the helpers for handles, geometry, servo slots and saturation, and
// the type that computes the spool-up ramp.
void find_swash_plate_handles(SwashPlateParamHandles handles[NUM_SWASH_PLATE_SERVOS_MAX])
{
	for (int i = 0; i < NUM_SWASH_PLATE_SERVOS_MAX; i++) {
		char name[17];
		const unsigned n = static_cast<unsigned>(i);
		snprintf(name, sizeof(name), "CA_SP0_ANG%u", n);
		handles[i].angle = param_find(name);
		snprintf(name, sizeof(name), "CA_SP0_ARM_L%u", n);
		handles[i].arm_length = param_find(name);
		// The swash-plate servos share the control-surface trims.
		snprintf(name, sizeof(name), "CA_SV_CS%u_TRIM", n);
		handles[i].trim = param_find(name);
	}
}

/* Reads the servo count (limited to [min_count, 4]) and the servo geometry; false when the count
 * cannot be read. */
bool read_swash_plate(param_t count_handle, const SwashPlateParamHandles handles[NUM_SWASH_PLATE_SERVOS_MAX],
		      int min_count, int32_t &count, SwashPlateGeometry servos[NUM_SWASH_PLATE_SERVOS_MAX])
{
	// Read into a local first: on failure the caller's count and servo geometry keep their former
	// values.
	int32_t stored = 0;

	if (param_get(count_handle, &stored) != 0) {
		VYR_ERR("param_get failed");
		return false;
	}

	// With a min_count of 3, a stored 1 becomes 3 and a stored 9 becomes 4, so loops over the
	// servo arrays stay in bounds.
	count = math::constrain(stored, static_cast<int32_t>(min_count), static_cast<int32_t>(NUM_SWASH_PLATE_SERVOS_MAX));

	for (int i = 0; i < count; i++) {
		float angle_deg = 0.f;
		param_get(handles[i].angle, &angle_deg);
		servos[i].angle = math::radians(angle_deg);
		param_get(handles[i].arm_length, &servos[i].arm_length);
		param_get(handles[i].trim, &servos[i].trim);
	}

	return true;
}

/* Appends the swash-plate servos with zero columns; their trims go into the configuration. */
void add_swash_plate(ActuatorEffectiveness::Configuration &configuration, int first_index, int count,
		     const SwashPlateGeometry servos[NUM_SWASH_PLATE_SERVOS_MAX])
{
	for (int i = 0; i < count; i++) {
		configuration.addActuator(ActuatorType::SERVOS, Vector3f(), Vector3f());

		// The index is worked out here rather than taken from addActuator, so it needs its own
		// bound before the trim is written.
		if (first_index + i < ActuatorEffectiveness::NUM_ACTUATORS) {
			configuration.trim[configuration.selected_matrix](first_index + i) = servos[i].trim;
		}
	}
}

/* Saturation of a swash-plate servo at a limit, by its share in roll and pitch. */
void swash_plate_saturation(float setpoint, float min, float max, float roll_coeff, float pitch_coeff,
			    SaturationFlags &flags)
{
	// The servo setpoint contains pitch * pitch_coeff and -roll * roll_coeff, so the two axes flag
	// opposite signs. With both coefficients at 0.5, a setpoint below the minimum means that the
	// servo cannot go low enough, which leaves positive roll or negative pitch unmet. A
	// coefficient of exactly 0 flags nothing, as the servo has no share in that axis.
	if (setpoint < min) {
		if (roll_coeff > 0.f) { flags.roll_pos = true; }

		if (roll_coeff < 0.f) { flags.roll_neg = true; }

		if (pitch_coeff > 0.f) { flags.pitch_neg = true; }

		if (pitch_coeff < 0.f) { flags.pitch_pos = true; }

	} else if (setpoint > max) {
		if (roll_coeff > 0.f) { flags.roll_neg = true; }

		if (roll_coeff < 0.f) { flags.roll_pos = true; }

		if (pitch_coeff > 0.f) { flags.pitch_pos = true; }

		if (pitch_coeff < 0.f) { flags.pitch_neg = true; }
	}
}

void report_saturation(const SaturationFlags &flags, control_allocator_status_s &status)
{
	// Only the direction is reported, not the size. Different servos can set both flags of one
	// axis; the positive one then wins.
	auto axis = [](bool positive, bool negative) { return positive ? 1.f : (negative ? -1.f : 0.f); };
	status.unallocated_torque[0] = axis(flags.roll_pos, flags.roll_neg);
	status.unallocated_torque[1] = axis(flags.pitch_pos, flags.pitch_neg);
	status.unallocated_torque[2] = axis(flags.yaw_pos, flags.yaw_neg);
	status.unallocated_thrust[2] = axis(flags.thrust_pos, flags.thrust_neg);
}

} // namespace

float Spoolup::progress(float spoolup_time_s)
{
	vehicle_status_s vehicle_status;

	// The arming state and time are kept in members, because update() delivers a message only when
	// there is a new one.
	if (_vehicle_status_sub.update(&vehicle_status)) {
		_armed = vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
		_armed_time = vehicle_status.armed_time;
	}

	const hrt_abstime now = hrt_absolute_time();
	// The times are unsigned: an arming time later than now would wrap to a huge value, so it
	// counts as 0.
	const hrt_abstime since_arming = now > _armed_time ? now - _armed_time : 0;
	// Converts microseconds to a fraction of the ramp: 500000 us with a spool-up time of 2 s gives
	// 0.25. With a time of 0 the division gives infinity or NaN; neither is below 1, so the ramp
	// is skipped.
	const float progress = static_cast<float>(since_arming) * 1e-6f / spoolup_time_s;

	// Disarmed (or a zero spool-up time): no ramp.
	if (_armed && progress < 1.f) {
		return progress;
	}

	return 1.f;
}

} // namespace helicopter

ActuatorEffectivenessHelicopter::ActuatorEffectivenessHelicopter(ModuleParams *parent,
		ActuatorType tail_actuator_type) :
	ModuleParams(parent),
	_tail_actuator_type(tail_actuator_type)
{
	helicopter::find_swash_plate_handles(_param_handles.swash_plate_servos);
	_param_handles.num_swash_plate_servos = param_find("CA_SP0_COUNT");

	for (int i = 0; i < NUM_CURVE_POINTS; i++) {
		// The longest name, CA_HELI_PITCH_C0, has 16 characters and exactly fills the buffer with
		// its terminator.
		char name[17];
		snprintf(name, sizeof(name), "CA_HELI_THR_C%u", static_cast<unsigned>(i));
		_param_handles.throttle_curve[i] = param_find(name);
		snprintf(name, sizeof(name), "CA_HELI_PITCH_C%u", static_cast<unsigned>(i));
		_param_handles.pitch_curve[i] = param_find(name);
	}

	_param_handles.yaw_collective_pitch_scale = param_find("CA_HELI_YAW_CP_S");
	_param_handles.yaw_collective_pitch_offset = param_find("CA_HELI_YAW_CP_O");
	_param_handles.yaw_throttle_scale = param_find("CA_HELI_YAW_TH_S");
	_param_handles.yaw_ccw = param_find("CA_HELI_YAW_CCW");
	_param_handles.spoolup_time = param_find("COM_SPOOLUP_TIME");
	_param_handles.max_servo_throw = param_find("CA_MAX_SVO_THROW");

	updateParams();
}

void ActuatorEffectivenessHelicopter::updateParams()
{
	ModuleParams::updateParams();

	// At least three servos, because collective, roll and pitch are three independent commands to
	// the plate. If the count cannot be read, the whole geometry keeps its last values.
	if (!helicopter::read_swash_plate(_param_handles.num_swash_plate_servos, _param_handles.swash_plate_servos, 3,
					  _geometry.num_swash_plate_servos, _geometry.swash_plate_servos)) {
		return;
	}

	for (int i = 0; i < NUM_CURVE_POINTS; i++) {
		param_get(_param_handles.throttle_curve[i], &_geometry.throttle_curve[i]);
		param_get(_param_handles.pitch_curve[i], &_geometry.pitch_curve[i]);
	}

	param_get(_param_handles.yaw_collective_pitch_scale, &_geometry.yaw_collective_pitch_scale);
	param_get(_param_handles.yaw_collective_pitch_offset, &_geometry.yaw_collective_pitch_offset);
	param_get(_param_handles.yaw_throttle_scale, &_geometry.yaw_throttle_scale);
	param_get(_param_handles.spoolup_time, &_geometry.spoolup_time);

	int32_t yaw_ccw = 0;
	param_get(_param_handles.yaw_ccw, &yaw_ccw);
	_geometry.yaw_sign = (yaw_ccw == 1) ? -1.f : 1.f;

	float max_servo_throw_deg = 0.f;
	param_get(_param_handles.max_servo_throw, &max_servo_throw_deg);

	// A throw of 30 degrees gives a maximum height of sin(30 deg) = 0.5 and an inverse throw of
	// 57.29578 / 30 = 1.91, which is 1 over the throw in radians. A throw of 0 or less turns the
	// linearization off and avoids a division by zero.
	if (max_servo_throw_deg > 0.f) {
		_geometry.linearize_servos = 1;
		_geometry.max_servo_height = sinf(math::radians(max_servo_throw_deg));
		_geometry.inverse_max_servo_throw = 57.29578f / max_servo_throw_deg;

	} else {
		_geometry.linearize_servos = 0;
		_geometry.max_servo_height = 0.f;
		_geometry.inverse_max_servo_throw = 0.f;
	}
}

bool ActuatorEffectivenessHelicopter::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		return false;
	}

	configuration.selected_matrix = 0;
	configuration.addActuator(ActuatorType::MOTORS, Vector3f(), Vector3f());
	configuration.addActuator(_tail_actuator_type, Vector3f(), Vector3f());
	// Read once the main motor and tail are in, so it is 2 when the matrix started empty.
	// updateSetpoint writes those two at the fixed indices 0 and 1, so they must stay first and in
	// this order.
	_first_swash_plate_servo_index = configuration.num_actuators_matrix[0];
	helicopter::add_swash_plate(configuration, _first_swash_plate_servo_index, _geometry.num_swash_plate_servos,
				    _geometry.swash_plate_servos);
	return true;
}

void ActuatorEffectivenessHelicopter::updateSetpoint(const ControlVector &control_sp, int matrix_index,
		ActuatorVector &actuator_sp, const ActuatorVector &actuator_min, const ActuatorVector &actuator_max)
{
	// Cleared in each cycle; otherwise a limit hit once would be reported from then on.
	_saturation_flags = {};

	const float spoolup_progress = _spoolup.progress(_geometry.spoolup_time);
	// Upward thrust is negative along z: a command of -0.6 becomes a collective of 0.6.
	const float collective_thrust = -control_sp(THRUST_Z);

	const float throttle = math::interpolateN(collective_thrust, _geometry.throttle_curve) * spoolup_progress;
	const float collective_pitch = math::interpolateN(collective_thrust, _geometry.pitch_curve);

	manual_control_switches_s switches;

	// The engaged state is held between switch messages. SWITCH_POS_NONE counts as engaged, so the
	// motor is not held off when the switch has no position.
	if (_manual_control_switches_sub.update(&switches)) {
		_main_motor_engaged = switches.engage_main_motor_switch == manual_control_switches_s::SWITCH_POS_NONE
				      || switches.engage_main_motor_switch == manual_control_switches_s::SWITCH_POS_ON;
	}

	// The tail mix below uses throttle and not this slot, so the NAN of a disengaged motor does
	// not spread to the tail.
	actuator_sp(0) = _main_motor_engaged ? throttle : NAN;

	// Tail: the yaw command plus what the main rotor's torque needs at this pitch and throttle.
	actuator_sp(1) = control_sp(YAW) * _geometry.yaw_sign
			 + fabsf(collective_pitch - _geometry.yaw_collective_pitch_offset) * _geometry.yaw_collective_pitch_scale
			 + throttle * _geometry.yaw_throttle_scale;

	// yaw_sign turns the limit that was hit into a yaw direction: with -1, an output below the
	// minimum means that positive yaw was not met.
	if (actuator_sp(1) < actuator_min(1)) {
		(_geometry.yaw_sign > 0.f ? _saturation_flags.yaw_neg : _saturation_flags.yaw_pos) = true;

	} else if (actuator_sp(1) > actuator_max(1)) {
		(_geometry.yaw_sign > 0.f ? _saturation_flags.yaw_pos : _saturation_flags.yaw_neg) = true;
	}

	for (int i = 0; i < _geometry.num_swash_plate_servos; i++) {
		const int k = _first_swash_plate_servo_index + i;

		if (k >= NUM_ACTUATORS) {
			break;
		}

		const helicopter::SwashPlateGeometry &servo = _geometry.swash_plate_servos[i];
		const float roll_coeff = sinf(servo.angle) * servo.arm_length;
		const float pitch_coeff = cosf(servo.angle) * servo.arm_length;

		// A servo at 90 degrees with an arm of 1 has a roll_coeff of 1 and a pitch_coeff of about
		// 0. At a collective pitch of 0.5, a roll of 0.2 moves it to 0.3 and a servo at 270
		// degrees to 0.7, before trim.
		actuator_sp(k) = collective_pitch + control_sp(PITCH) * pitch_coeff - control_sp(ROLL) * roll_coeff + servo.trim;

		// The constraint keeps asinf within its domain. With a 30 degree throw, a wanted height of
		// 0.5 gives 1.91 * asin(0.25) = 0.48, while 1 still gives 1.
		if (_geometry.linearize_servos) {
			// The swash plate moves with the sine of the servo arm's angle: command the angle
			// that gives the wanted height.
			actuator_sp(k) = _geometry.inverse_max_servo_throw
					 * asinf(math::constrain(actuator_sp(k), -1.f, 1.f) * _geometry.max_servo_height);
		}

		helicopter::swash_plate_saturation(actuator_sp(k), actuator_min(k), actuator_max(k), roll_coeff, pitch_coeff,
						   _saturation_flags);
	}
}

// Reports the flags of the last updateSetpoint, so it has to be called after it in the same cycle.
void ActuatorEffectivenessHelicopter::getUnallocatedControl(int matrix_index, control_allocator_status_s &status)
{
	helicopter::report_saturation(_saturation_flags, status);
}

ActuatorEffectivenessHelicopterCoaxial::ActuatorEffectivenessHelicopterCoaxial(ModuleParams *parent) :
	ModuleParams(parent)
{
	helicopter::find_swash_plate_handles(_param_handles.swash_plate_servos);
	_param_handles.num_swash_plate_servos = param_find("CA_SP0_COUNT");
	_param_handles.spoolup_time = param_find("COM_SPOOLUP_TIME");
	updateParams();
}

void ActuatorEffectivenessHelicopterCoaxial::updateParams()
{
	ModuleParams::updateParams();

	// Two servos are enough here, because updateSetpoint mixes only roll and pitch into the plate
	// and no collective pitch.
	if (!helicopter::read_swash_plate(_param_handles.num_swash_plate_servos, _param_handles.swash_plate_servos, 2,
					  _geometry.num_swash_plate_servos, _geometry.swash_plate_servos)) {
		return;
	}

	param_get(_param_handles.spoolup_time, &_geometry.spoolup_time);
}

bool ActuatorEffectivenessHelicopterCoaxial::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		return false;
	}

	configuration.selected_matrix = 0;
	configuration.addActuator(ActuatorType::MOTORS, Vector3f(), Vector3f());
	configuration.addActuator(ActuatorType::MOTORS, Vector3f(), Vector3f());
	_first_swash_plate_servo_index = configuration.num_actuators_matrix[0];
	helicopter::add_swash_plate(configuration, _first_swash_plate_servo_index, _geometry.num_swash_plate_servos,
				    _geometry.swash_plate_servos);
	return true;
}

void ActuatorEffectivenessHelicopterCoaxial::updateSetpoint(const ControlVector &control_sp, int matrix_index,
		ActuatorVector &actuator_sp, const ActuatorVector &actuator_min, const ActuatorVector &actuator_max)
{
	_saturation_flags = {};

	const float spoolup_progress = _spoolup.progress(_geometry.spoolup_time);
	// Only thrust follows the spool-up ramp; yaw and the swash-plate commands are not scaled.
	// There is no throttle curve, so thrust reaches both rotors linearly.
	const float thrust = -control_sp(THRUST_Z) * spoolup_progress;
	const float yaw = control_sp(YAW);

	// The rotors turn in opposite directions: their speed difference yaws.
	actuator_sp(0) = thrust - yaw;
	// Thrust 0.5 with yaw 0.1 gives 0.4 and 0.6: the sum, and so the total thrust command, does
	// not change with yaw.
	actuator_sp(1) = thrust + yaw;

	if (actuator_sp(0) < actuator_min(0) || actuator_sp(1) > actuator_max(1)) {
		_saturation_flags.yaw_neg = true;

	} else if (actuator_sp(0) > actuator_max(0) || actuator_sp(1) < actuator_min(1)) {
		_saturation_flags.yaw_pos = true;
	}

	for (int i = 0; i < _geometry.num_swash_plate_servos; i++) {
		const int k = _first_swash_plate_servo_index + i;

		if (k >= NUM_ACTUATORS) {
			break;
		}

		const helicopter::SwashPlateGeometry &servo = _geometry.swash_plate_servos[i];
		const float roll_coeff = sinf(servo.angle) * servo.arm_length;
		const float pitch_coeff = cosf(servo.angle) * servo.arm_length;

		// The trim is the servo's position when roll and pitch are zero, and the sum is used
		// directly, without a sine correction.
		actuator_sp(k) = control_sp(PITCH) * pitch_coeff - control_sp(ROLL) * roll_coeff + servo.trim;

		helicopter::swash_plate_saturation(actuator_sp(k), actuator_min(k), actuator_max(k), roll_coeff, pitch_coeff,
						   _saturation_flags);
	}
}

void ActuatorEffectivenessHelicopterCoaxial::getUnallocatedControl(int matrix_index, control_allocator_status_s &status)
{
	helicopter::report_saturation(_saturation_flags, status);
}
