/*
 * Providers that pass one topic's values through: landing gear, landing-gear wheel, gripper,
 * the radio sticks and switches, the gimbal axes and the combustion-engine controls.
 */
#pragma once

#include "FunctionProviderBase.hpp"

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/gimbal_controls.h>
#include <vEDO/topics/gripper.h>
#include <vEDO/topics/internal_combustion_engine_control.h>
#include <vEDO/topics/landing_gear.h>
#include <vEDO/topics/landing_gear_wheel.h>
#include <vEDO/topics/manual_control_setpoint.h>

#include <new>

/* Down -1, up +1; "keep" leaves the value. Starts down. */
class FunctionLandingGear : public FunctionProviderBase
{
public:
	// Gives null when memory runs out, so the caller must check the result before using it.
	static FunctionProviderBase *allocate(const Context &) { return new (std::nothrow) FunctionLandingGear(); }

	void update() override
	{
		landing_gear_s record;

		// Reads at most one record per call; without a new one the last position is held.
		if (_topic.update(&record)) {
			if (record.landing_gear == landing_gear_s::GEAR_DOWN) {
				_data = -1.f;

			} else if (record.landing_gear == landing_gear_s::GEAR_UP) {
				_data = 1.f;
			}
		}
	}

	float value(OutputFunction) override { return _data; }

private:
	vEDO::Subscription _topic{ORB_ID(landing_gear)};
	// Gives value() a defined position before the first record arrives.
	float _data{-1.f};
};

/* The wheel's steering setpoint, right positive. Starts at 0. */
class FunctionLandingGearWheel : public FunctionProviderBase
{
public:
	static FunctionProviderBase *allocate(const Context &) { return new (std::nothrow) FunctionLandingGearWheel(); }

	void update() override
	{
		landing_gear_wheel_s record;

		if (_topic.update(&record)) {
			// Taken over without scaling, so the publisher has to deliver the setpoint in the
			// output range already.
			_data = record.normalized_wheel_setpoint;
		}
	}

	float value(OutputFunction) override { return _data; }

private:
	vEDO::Subscription _topic{ORB_ID(landing_gear_wheel)};
	float _data{0.f};
};

/* Grab +1, release -1; other commands leave the value. Starts released. */
class FunctionGripper : public FunctionProviderBase
{
public:
	static FunctionProviderBase *allocate(const Context &) { return new (std::nothrow) FunctionGripper(); }

	void update() override
	{
		gripper_s record;

		// Without a new record the gripper holds its last state, so a single command is enough to
		// keep it closed.
		if (_topic.update(&record)) {
			if (record.command == gripper_s::COMMAND_GRAB) {
				_data = 1.f;

			} else if (record.command == gripper_s::COMMAND_RELEASE) {
				_data = -1.f;
			}
		}
	}

	float value(OutputFunction) override { return _data; }

private:
	vEDO::Subscription _topic{ORB_ID(gripper)};
	float _data{-1.f};
};

/* Roll, pitch, throttle, yaw, flaps and aux1..aux6 of manual_control_setpoint; all NaN while the
 * input is not valid. */
class FunctionManualRC : public FunctionProviderBase
{
public:
	// Size of the value array and bound of the index check in value(); it has to equal the number
	// of functions from RC_Roll to RC_AUXMax.
	static constexpr int NUM_CHANNELS = 11;
	// Fails the build when a function is added to or removed from the range without a matching
	// entry here; value() relies on the numbers being consecutive.
	static_assert(output_function_value(OutputFunction::RC_AUXMax) - output_function_value(OutputFunction::RC_Roll) + 1 ==
		      NUM_CHANNELS, "one function per manual input");

	// NaN means no value, so no channel takes a stick position before the first valid record.
	// Zeros would look like centred sticks.
	FunctionManualRC()
	{
		for (float &v : _data) {
			v = NAN;
		}
	}

	static FunctionProviderBase *allocate(const Context &) { return new (std::nothrow) FunctionManualRC(); }

	void update() override
	{
		manual_control_setpoint_s record;

		if (_topic.update(&record)) {
			// All values are cleared at once, so that the last stick positions do not stay on the
			// outputs after the input is lost.
			if (!record.valid) {
				for (float &v : _data) {
					v = NAN;
				}

			} else {
				// The order must match the function numbers counted from RC_Roll, because value()
				// finds an entry by that distance: throttle is at index 2, aux6 at index 10.
				const float values[NUM_CHANNELS] = {
					record.roll, record.pitch, record.throttle, record.yaw, record.flaps,
					record.aux1, record.aux2, record.aux3, record.aux4, record.aux5, record.aux6,
				};

				for (int i = 0; i < NUM_CHANNELS; i++) {
					_data[i] = values[i];
				}
			}
		}
	}

	float value(OutputFunction func) override
	{
		// The distance from the first function is the array index. A function outside the family
		// gives NaN instead of a read beyond the array.
		const int i = output_function_value(func) - output_function_value(OutputFunction::RC_Roll);
		return (i >= 0 && i < NUM_CHANNELS) ? _data[i] : NAN;
	}

private:
	vEDO::Subscription _topic{ORB_ID(manual_control_setpoint)};
	float _data[NUM_CHANNELS];
};

/* Gimbal roll, pitch and yaw. */
class FunctionGimbal : public FunctionProviderBase
{
public:
	static constexpr int NUM_AXES = 3;

	// Until the first record the axes have no value; a 0 would already command the centre
	// position.
	FunctionGimbal()
	{
		for (float &v : _data) {
			v = NAN;
		}
	}

	static FunctionProviderBase *allocate(const Context &) { return new (std::nothrow) FunctionGimbal(); }

	void update() override
	{
		gimbal_controls_s record;

		if (_topic.update(&record)) {
			for (int i = 0; i < NUM_AXES; i++) {
				// Copied by position and without scaling: control[0] serves Gimbal_Roll, and the
				// two function numbers after it take control[1] and control[2].
				_data[i] = record.control[i];
			}
		}
	}

	float value(OutputFunction func) override
	{
		// Gimbal_Roll has to stay the lowest of three consecutive function numbers for this index
		// to hold.
		const int i = output_function_value(func) - output_function_value(OutputFunction::Gimbal_Roll);
		return (i >= 0 && i < NUM_AXES) ? _data[i] : NAN;
	}

private:
	vEDO::Subscription _topic{ORB_ID(gimbal_controls)};
	float _data[NUM_AXES];
};

/* Ignition, throttle, choke and starter of a combustion engine, each from [0, 1] to [-1, 1]. */
class FunctionICEControl : public FunctionProviderBase
{
public:
	static constexpr int NUM_CONTROLS = 4;

	// NaN keeps the controls without a value until a record arrives. A 0 would be wrong here,
	// since after the mapping it means half throttle or half choke.
	FunctionICEControl()
	{
		for (float &v : _data) {
			v = NAN;
		}
	}

	static FunctionProviderBase *allocate(const Context &) { return new (std::nothrow) FunctionICEControl(); }

	void update() override
	{
		internal_combustion_engine_control_s record;

		if (_topic.update(&record)) {
			// Each control is stretched by 2x - 1: ignition off gives -1 and on gives 1, a
			// throttle of 0.25 gives -0.5. The index order is that of the functions from
			// IC_Engine_Ignition on, which value() depends on.
			_data[0] = 2.f * (record.ignition_on ? 1.f : 0.f) - 1.f;
			_data[1] = 2.f * record.throttle_control - 1.f;
			_data[2] = 2.f * record.choke_control - 1.f;
			_data[3] = 2.f * record.starter_engine_control - 1.f;
		}
	}

	float value(OutputFunction func) override
	{
		// Ignition is index 0 and starter index 3; any other distance yields NaN.
		const int i = output_function_value(func) - output_function_value(OutputFunction::IC_Engine_Ignition);
		return (i >= 0 && i < NUM_CONTROLS) ? _data[i] : NAN;
	}

private:
	vEDO::Subscription _topic{ORB_ID(internal_combustion_engine_control)};
	float _data[NUM_CONTROLS];
};
