/*
 * battery_status: the main battery measured through the board's analog-to-digital converter,
 * one work item on hp_default woken by every adc_report.
 *
 * Picks the voltage and current channels out of adc_report, converts the counts to converter
 * volts and feeds battery 1 (an AnalogBattery, source power module), which publishes
 * battery_status. Reads adc_report, parameter_update (and, through the battery, vehicle_status
 * and flight_phase_estimation). No allocation after start.
 */
#pragma once

#include "analog_battery.h"

#include <lib/perf/perf_counter.h>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/adc_report.h>
#include <vEDO/topics/parameter_update.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

class BatteryStatus : public ModuleBase<BatteryStatus>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	BatteryStatus();
	~BatteryStatus() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Registers the adc_report callback; false when that fails. */
	bool init();

	int print_status() override;

	static constexpr int SAMPLE_FREQUENCY_HZ = 100;
	static constexpr int SAMPLE_INTERVAL_US = 1000000 / SAMPLE_FREQUENCY_HZ;

private:
	void Run() override;
	void parameter_update_poll(bool forced = false);
	void adc_poll();

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::SubscriptionCallbackWorkItem _adc_report_sub{this, ORB_ID(adc_report)};

	AnalogBattery _battery1;
	AnalogBattery *const _analogBatteries[1] {&_battery1};

	perf_counter_t _loop_perf;
};
