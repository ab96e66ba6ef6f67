/*
 * Peripherals driven by the set-actuator command (vehicle_command 187): up to six values of
 * actuator set 1, each kept until the next command changes it.
 */
#pragma once

#include "FunctionProviderBase.hpp"

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/vehicle_command.h>

#include <new>

class FunctionActuatorSet : public FunctionProviderBase
{
public:
	static constexpr int NUM_VALUES = 6;

	FunctionActuatorSet()
	{
		for (float &v : _data) {
			v = NAN;
		}
	}

	static FunctionProviderBase *allocate(const Context &) { return new (std::nothrow) FunctionActuatorSet(); }

	void update() override
	{
		vehicle_command_s command;

		while (_topic.update(&command)) {
			// param7 names the actuator set (rounded); only the first set exists here. A
			// parameter that is not a number leaves its value as it was.
			if (command.command != vehicle_command_s::VEHICLE_CMD_DO_SET_ACTUATOR || !isfinite(command.param7)
			    || static_cast<int>(command.param7 + 0.5f) != 0) {
				continue;
			}

			const float values[NUM_VALUES] = {
				command.param1, command.param2, command.param3, command.param4,
				static_cast<float>(command.param5), static_cast<float>(command.param6),
			};

			for (int i = 0; i < NUM_VALUES; i++) {
				if (isfinite(values[i])) {
					_data[i] = values[i];
				}
			}
		}
	}

	float value(OutputFunction func) override
	{
		const int i = output_function_value(func) - output_function_value(OutputFunction::Peripheral_via_Actuator_Set1);
		return (i >= 0 && i < NUM_VALUES) ? _data[i] : NAN;
	}

private:
	vEDO::Subscription _topic{ORB_ID(vehicle_command)};
	float _data[NUM_VALUES];
};
