/*
 * Sequential desaturation (see control_allocation_sequential_desaturation.hpp).
 */
#include "control_allocation_sequential_desaturation.hpp"

#include <math.h>

void ControlAllocationSequentialDesaturation::updateParameters()
{
	updateParams();
}

void ControlAllocationSequentialDesaturation::allocate()
{
	updatePseudoInverse();
	_prev_actuator_sp = _actuator_sp;

	switch (_param_mc_airmode.get()) {
	case 1:
		mixAirmodeRP();
		break;

	case 2:
		mixAirmodeRPY();
		break;

	default:
		mixAirmodeDisabled();
		break;
	}
}

ControlAllocationSequentialDesaturation::ActuatorVector
ControlAllocationSequentialDesaturation::mixColumn(int axis) const
{
	ActuatorVector column;

	for (int i = 0; i < NUM_ACTUATORS; i++) {
		column(i) = _mix(i, axis);
	}

	return column;
}

float ControlAllocationSequentialDesaturation::computeDesaturationGain(const ActuatorVector &desaturation_vector,
		const ActuatorVector &actuator_sp, const ActuatorVector &upper) const
{
	float k_min = 0.f;
	float k_max = 0.f;

	for (int i = 0; i < _num_actuators; i++) {
		// An actuator with little authority along this vector would need a huge shift of all
		// the others to be brought back: leave it to the final clip.
		if (fabsf(desaturation_vector(i)) < 0.2f) {
			continue;
		}

		if (actuator_sp(i) < _actuator_min(i)) {
			const float k = (_actuator_min(i) - actuator_sp(i)) / desaturation_vector(i);
			k_min = fminf(k_min, k);
			k_max = fmaxf(k_max, k);
		}

		if (actuator_sp(i) > upper(i)) {
			const float k = (upper(i) - actuator_sp(i)) / desaturation_vector(i);
			k_min = fminf(k_min, k);
			k_max = fmaxf(k_max, k);
		}
	}

	// With violations on both sides the shifts cancel in part: half-way between them.
	return k_min + k_max;
}

void ControlAllocationSequentialDesaturation::desaturateActuators(ActuatorVector &actuator_sp,
		const ActuatorVector &desaturation_vector, bool increase_only, const ActuatorVector *upper)
{
	const ActuatorVector &limit = (upper != nullptr) ? *upper : _actuator_max;
	float gain = computeDesaturationGain(desaturation_vector, actuator_sp, limit);

	if (increase_only && gain < 0.f) {
		return;
	}

	for (int i = 0; i < _num_actuators; i++) {
		actuator_sp(i) += gain * desaturation_vector(i);
	}

	// A second, half step balances what is left between the two limits.
	gain = 0.5f * computeDesaturationGain(desaturation_vector, actuator_sp, limit);

	for (int i = 0; i < _num_actuators; i++) {
		actuator_sp(i) += gain * desaturation_vector(i);
	}
}

void ControlAllocationSequentialDesaturation::mixAirmodeRP()
{
	const ControlVector c = _control_sp - _control_trim;

	for (int i = 0; i < _num_actuators; i++) {
		_actuator_sp(i) = _actuator_trim(i)
				  + _mix(i, ROLL) * c(ROLL)
				  + _mix(i, PITCH) * c(PITCH)
				  + _mix(i, THRUST_X) * c(THRUST_X)
				  + _mix(i, THRUST_Y) * c(THRUST_Y)
				  + _mix(i, THRUST_Z) * c(THRUST_Z);
	}

	desaturateActuators(_actuator_sp, mixColumn(THRUST_Z));
	mixYaw();
}

void ControlAllocationSequentialDesaturation::mixAirmodeRPY()
{
	const ControlVector c = _control_sp - _control_trim;

	for (int i = 0; i < _num_actuators; i++) {
		_actuator_sp(i) = _actuator_trim(i)
				  + _mix(i, ROLL) * c(ROLL)
				  + _mix(i, PITCH) * c(PITCH)
				  + _mix(i, YAW) * c(YAW)
				  + _mix(i, THRUST_X) * c(THRUST_X)
				  + _mix(i, THRUST_Y) * c(THRUST_Y)
				  + _mix(i, THRUST_Z) * c(THRUST_Z);
	}

	desaturateActuators(_actuator_sp, mixColumn(THRUST_Z));
	desaturateActuators(_actuator_sp, mixColumn(YAW));
}

void ControlAllocationSequentialDesaturation::mixAirmodeDisabled()
{
	const ControlVector c = _control_sp - _control_trim;

	for (int i = 0; i < _num_actuators; i++) {
		_actuator_sp(i) = _actuator_trim(i)
				  + _mix(i, ROLL) * c(ROLL)
				  + _mix(i, PITCH) * c(PITCH)
				  + _mix(i, THRUST_X) * c(THRUST_X)
				  + _mix(i, THRUST_Y) * c(THRUST_Y)
				  + _mix(i, THRUST_Z) * c(THRUST_Z);
	}

	// Thrust may only be reduced here (the z column is negative for upward rotors): a pilot at
	// low throttle must never get more thrust than asked for.
	desaturateActuators(_actuator_sp, mixColumn(THRUST_Z), true);

	desaturateActuators(_actuator_sp, mixColumn(ROLL));
	desaturateActuators(_actuator_sp, mixColumn(PITCH));

	mixYaw();
}

void ControlAllocationSequentialDesaturation::mixYaw()
{
	const float yaw = (_control_sp - _control_trim)(YAW);

	for (int i = 0; i < _num_actuators; i++) {
		_actuator_sp(i) += _mix(i, YAW) * yaw;
	}

	// Yaw may use some headroom above the upper limits before the thrust is cut for it; the final
	// clip takes off what is left above.
	ActuatorVector yaw_max;

	for (int i = 0; i < NUM_ACTUATORS; i++) {
		yaw_max(i) = _actuator_max(i) + MINIMUM_YAW_MARGIN * (_actuator_max(i) - _actuator_min(i));
	}

	desaturateActuators(_actuator_sp, mixColumn(YAW), false, &yaw_max);

	desaturateActuators(_actuator_sp, mixColumn(THRUST_Z), true);
}
