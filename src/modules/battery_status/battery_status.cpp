/*
 * The battery status module (see battery_status.hpp).
 */
#define MODULE_NAME "battery_status"

#include "battery_status.hpp"

#include <drivers/drv_hrt.h>
#include <vyr_platform_common/module_usage.h>

#include <new>

extern "C" int battery_status_main(int argc, char *argv[]);

BatteryStatus::BatteryStatus() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::hp_default),
	_battery1(1, this, SAMPLE_INTERVAL_US, battery_status_s::SOURCE_POWER_MODULE, 0),
	_loop_perf(perf_alloc(PC_ELAPSED, MODULE_NAME))
{
	updateParams();
}

BatteryStatus::~BatteryStatus()
{
	// Unregistering first stops new reports from queueing the work item. Clearing the schedule
	// before that would let another report queue it again while the object is being destroyed.
	_adc_report_sub.unregisterCallback();
	ScheduleClear();
	perf_free(_loop_perf);
}

bool BatteryStatus::init()
{
	return _adc_report_sub.registerCallback();
}

void BatteryStatus::parameter_update_poll(bool forced)
{
	if (_parameter_update_sub.updated() || forced) {
		parameter_update_s update;
		// The record's content is not used; copying it marks the update as taken, so updated()
		// turns false again.
		_parameter_update_sub.copy(&update);
		updateParams();
	}
}

void BatteryStatus::adc_poll()
{
	adc_report_s adc_report;

	if (!_adc_report_sub.update(&adc_report)) {
		return;
	}

	for (AnalogBattery *battery : _analogBatteries) {
		const int voltage_channel = battery->get_voltage_channel();
		const int current_channel = battery->get_current_channel();
		float voltage_raw = 0.f;
		float current_raw = 0.f;
		bool voltage_found = false;

		for (int i = 0; i < static_cast<int>(sizeof(adc_report.channel_id) / sizeof(adc_report.channel_id[0])); i++) {
			// Slots not in use (-1) never match, so a disabled voltage channel (-1) finds nothing.
			if (adc_report.channel_id[i] < 0) {
				continue;
			}

			// Counts become volts at the converter input, before any divider: 37828 counts with
			// v_ref 3.3 and resolution 65536 give 37828 * 3.3 / 65536 = 1.905 V.
			const float volts = static_cast<float>(adc_report.raw_data[i]) * adc_report.v_ref
					    / static_cast<float>(adc_report.resolution);

			// If both parameters name the same channel, the voltage takes the slot and the current
			// stays at 0.
			if (adc_report.channel_id[i] == voltage_channel) {
				voltage_raw = volts;
				voltage_found = true;

			} else if (adc_report.channel_id[i] == current_channel) {
				current_raw = volts;
			}
		}

		// A report without the current channel still updates the battery, with 0 V as the current
		// input, while one without the voltage channel leaves it untouched.
		if (voltage_found && battery->is_valid()) {
			battery->updateBatteryStatusADC(hrt_absolute_time(), voltage_raw, current_raw);
		}
	}
}

void BatteryStatus::Run()
{
	// The return keeps the rest of the run away from the members once exit_and_cleanup() has ended
	// the module.
	if (should_exit()) {
		exit_and_cleanup();
		return;
	}

	perf_begin(_loop_perf);
	// Parameters come first, so that a change is in force for the report converted in the same
	// run.
	parameter_update_poll();
	adc_poll();
	perf_end(_loop_perf);
}

int BatteryStatus::task_spawn(int argc, char *argv[])
{
	return start_work_item(new (std::nothrow) BatteryStatus());
}

int BatteryStatus::print_status()
{
	VYR_INFO("running");
	perf_print_counter(_loop_perf);
	return 0;
}

int BatteryStatus::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

int BatteryStatus::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("battery_status", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int battery_status_main(int argc, char *argv[])
{
	return BatteryStatus::main(argc, argv);
}
