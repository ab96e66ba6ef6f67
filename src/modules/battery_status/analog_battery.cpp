/*
 * The analog battery (see analog_battery.h).
 */
#include "analog_battery.h"

#include <stdio.h>

namespace
{

// The buffer holds 16 characters and the terminator, which BAT1_I_OVERWRITE fills exactly. A
// two-digit index would cut that name short, and the lookup would miss it.
param_t find_indexed(const char *format, int index)
{
	char name[17];
	snprintf(name, sizeof(name), format, index);
	return param_find(name);
}

// A parameter that was not found leaves value as it was, so the caller must set a default first.
template<typename T>
void read_param(param_t handle, T &value)
{
	if (handle != PARAM_INVALID) {
		param_get(handle, &value);
	}
}

} // namespace

AnalogBattery::AnalogBattery(int index, ModuleParams *parent, int sample_interval_us, uint8_t source,
			     uint8_t priority) :
	Battery(index, parent, sample_interval_us, source)
{
	_analog_param_handles.v_offs_cur = param_find("BAT_V_OFFS_CURR");
	_analog_param_handles.v_div = find_indexed("BAT%d_V_DIV", _index);
	_analog_param_handles.a_per_v = find_indexed("BAT%d_A_PER_V", _index);
	_analog_param_handles.v_channel = find_indexed("BAT%d_V_CHANNEL", _index);
	_analog_param_handles.i_channel = find_indexed("BAT%d_I_CHANNEL", _index);
	_analog_param_handles.i_overwrite = find_indexed("BAT%d_I_OVERWRITE", _index);

	setPriority(priority);
	// Needs the handles looked up above. During construction the call resolves to this class's
	// override.
	updateParams();
}

void AnalogBattery::updateParams()
{
	// Defaults for absent parameters: a divider of -1 turns 1.2 V into -1.2 V, which counts as
	// disconnected, and channels of -1 select the board's.
	_analog_params = {0.f, -1.f, -1.f, -1, -1, 0.f};
	read_param(_analog_param_handles.v_offs_cur, _analog_params.v_offs_cur);
	read_param(_analog_param_handles.v_div, _analog_params.v_div);
	read_param(_analog_param_handles.a_per_v, _analog_params.a_per_v);
	read_param(_analog_param_handles.v_channel, _analog_params.v_channel);
	read_param(_analog_param_handles.i_channel, _analog_params.i_channel);
	read_param(_analog_param_handles.i_overwrite, _analog_params.i_overwrite);

	Battery::updateParams();
}

void AnalogBattery::updateBatteryStatusADC(uint64_t timestamp, float voltage_raw, float current_raw)
{
	const float voltage_v = voltage_raw * _analog_params.v_div;
	// The offset is in converter volts, so it comes off before scaling: (1.0 - 0.2) * 20 A/V = 16
	// A.
	float current_a = (current_raw - _analog_params.v_offs_cur) * _analog_params.a_per_v;

	if (_analog_params.i_overwrite > 0.f) {
		vehicle_status_s status;

		// True only for a new message, so the last arming state is kept for the samples between.
		if (_vehicle_status_sub.update(&status)) {
			_arming_state = status.arming_state;
		}

		// Many current sensors read poorly at idle: a disarmed vehicle reports the set current.
		if (_arming_state == vehicle_status_s::ARMING_STATE_DISARMED) {
			current_a = _analog_params.i_overwrite;
		}
	}

	setConnected(voltage_v > 1.5f);
	updateVoltage(voltage_v);
	updateCurrent(current_a);
	updateAndPublishBatteryStatus(timestamp);
}

int AnalogBattery::get_voltage_channel() const
{
	// Tested before the negative check, which would otherwise turn -2 into channel 10.
	if (_analog_params.v_channel == V_CHANNEL_DISABLED) {
		return -1;
	}

	return _analog_params.v_channel < 0 ? DEFAULT_V_CHANNEL : _analog_params.v_channel;
}

int AnalogBattery::get_current_channel() const
{
	// Has no disabled value: -2 also gives channel 11.
	return _analog_params.i_channel < 0 ? DEFAULT_I_CHANNEL : _analog_params.i_channel;
}
