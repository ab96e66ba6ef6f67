/*
 * AnalogBattery: a Battery measured through the board's analog-to-digital converter. Turns the
 * converter volts of the voltage and current inputs into pack volts and amperes with the
 * BAT<n>_V_DIV, BAT<n>_A_PER_V and BAT_V_OFFS_CURR parameters, optionally replaces the current
 * while disarmed (BAT<n>_I_OVERWRITE, read from vehicle_status), and feeds the model.
 */
#pragma once

#include <lib/battery/battery.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/vehicle_status.h>

class AnalogBattery : public Battery
{
public:
	AnalogBattery(int index, ModuleParams *parent, int sample_interval_us, uint8_t source, uint8_t priority);

	static constexpr int V_CHANNEL_DISABLED = -2;
	static constexpr int DEFAULT_V_CHANNEL = 10;
	static constexpr int DEFAULT_I_CHANNEL = 11;

	/* One measurement (converter volts of both inputs) taken at timestamp (µs); published. */
	void updateBatteryStatusADC(uint64_t timestamp, float voltage_raw, float current_raw);

	/* The converter channel of the voltage: -1 when disabled, the board's when negative. */
	int get_voltage_channel() const;
	/* The converter channel of the current: the board's when negative. */
	int get_current_channel() const;
	bool is_valid() const { return true; }

	void updateParams() override;

private:
	struct {
		param_t v_offs_cur;
		param_t v_div;
		param_t a_per_v;
		param_t v_channel;
		param_t i_channel;
		param_t i_overwrite;
	} _analog_param_handles{};

	struct {
		float v_offs_cur;
		float v_div;
		float a_per_v;
		int32_t v_channel;
		int32_t i_channel;
		float i_overwrite;
	} _analog_params{};

	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	uint8_t _arming_state{0};
};
