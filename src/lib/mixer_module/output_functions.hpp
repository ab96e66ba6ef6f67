/*
 * Output functions: what a channel of an output driver carries. The number is the value of the
 * channel's function parameter (<prefix>_FUNCn) and what readers of actuator_outputs see.
 */
#pragma once

#include <stdint.h>

enum class OutputFunction : int32_t {
	Disabled = 0,

	Constant_Min = 1,
	Constant_Max = 2,

	Motor1 = 101,
	MotorMax = 112,

	Servo1 = 201,
	ServoMax = 208,

	Peripheral_via_Actuator_Set1 = 301,
	Peripheral_via_Actuator_SetMax = 306,

	Landing_Gear = 400,
	Parachute = 401,
	RC_Roll = 402,
	RC_Pitch = 403,
	RC_Throttle = 404,
	RC_Yaw = 405,
	RC_Flaps = 406,
	RC_AUX1 = 407,
	RC_AUXMax = 412,

	Gimbal_Roll = 420,
	Gimbal_Pitch = 421,
	Gimbal_Yaw = 422,

	Gripper = 430,

	Landing_Gear_Wheel = 440,

	IC_Engine_Ignition = 450,
	IC_Engine_Throttle = 451,
	IC_Engine_Choke = 452,
	IC_Engine_Starter = 453,

	// Reserved for capture and trigger drivers that this image does not have: no provider.
	Camera_Trigger = 2000,
	Camera_Capture = 2032,
	PPS_Input = 2064,
	RPM_Input = 2070,
};

constexpr int32_t output_function_value(OutputFunction f) { return static_cast<int32_t>(f); }

/* Whether f lies in [first, last] (the numeric ranges of the function families). */
constexpr bool output_function_in(OutputFunction f, OutputFunction first, OutputFunction last)
{
	return output_function_value(f) >= output_function_value(first) && output_function_value(f) <= output_function_value(last);
}
