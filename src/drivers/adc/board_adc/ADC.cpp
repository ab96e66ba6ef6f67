/*
 * Board ADC sampler: the channel list, the 10 ms rounds and the test printout.
 */
#define MODULE_NAME "board_adc"

#include "ADC.hpp"

#include <board_config.h>
#include <board_common.h>
#include <vEDO/Subscription.hpp>
#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_arch/adc.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <new>
#include <string.h>

// Turns a channel mask into a list of raw readings that a work queue refreshes at a fixed
// interval. task_spawn() creates the object and calls init(), which builds the _samples array,
// brings the converter up and only then starts the schedule. From there each Run() overwrites the
// array, and the two update methods publish from it under one shared timestamp. test() runs in the
// caller's context and leaves the array alone: it subscribes to the published topic, so it fails
// when publishing is off.
ADC::ADC(uint32_t base_address, uint32_t channel_mask, bool publish) :
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::hp_default),
	_publish_adc_report(publish),
	_sample_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": sample")),
	_base_address(base_address),
	_channel_mask(channel_mask)
{
}

ADC::~ADC()
{
	// Must come before the frees, because Run() uses both the array and the perf counter.
	Deinit();
	delete[] _samples;
	perf_free(_sample_perf);
	vyr_arch_adc_uninit(_base_address);
}

int ADC::init()
{
	// Counts first so the array can be sized exactly. The count is added to the member without a
	// reset, so init() must run only once per object.
	for (unsigned channel = 0; channel < 32; channel++) {
		if (_channel_mask & (1u << channel)) {
			_channel_count++;
		}
	}

	// Only a warning: the longer list is still converted in full. Mask 0x1FFF gives 13 channels,
	// of which channel 12 is sampled but gets no place in the report.
	if (_channel_count > VYR_MAX_ADC_CHANNELS) {
		VYR_ERR("VYR_MAX_ADC_CHANNELS is too small (%zu, %u)", static_cast<size_t>(VYR_MAX_ADC_CHANNELS), _channel_count);
	}

	_samples = new (std::nothrow) vyr_adc_msg_t[_channel_count];

	if (_samples == nullptr) {
		return -ENOMEM;
	}

	unsigned next = 0;

	// Ascending bit order fixes each channel's slot in the report: bits 10, 11 and 20 become
	// entries 0, 1 and 2.
	for (unsigned channel = 0; channel < 32; channel++) {
		if (_channel_mask & (1u << channel)) {
			_samples[next].am_channel = static_cast<uint8_t>(channel);
			_samples[next].am_data = 0;
			next++;
		}
	}

	const int ret = vyr_arch_adc_init(_base_address);

	if (ret < 0) {
		VYR_ERR("arch adc init failed");
		return ret;
	}

	// Last step, since Run() needs the filled array and a working converter.
	ScheduleOnInterval(kINTERVAL, kINTERVAL);
	return 0;
}

void ADC::Run()
{
	// A stop request is acted on here, between rounds, so no conversion is cut short. The return
	// keeps this round from using members after the cleanup.
	if (should_exit()) {
		ScheduleClear();
		exit_and_cleanup();
		return;
	}

	const hrt_abstime now = hrt_absolute_time();

	for (unsigned i = 0; i < _channel_count; i++) {
		perf_begin(_sample_perf);
		const uint32_t raw = vyr_arch_adc_sample(_base_address, _samples[i].am_channel);
		perf_end(_sample_perf);

		// A timeout does not end the round. The cast below stores it as -1, and the remaining
		// channels are still converted.
		if (raw == UINT32_MAX) {
			VYR_ERR("sample timeout");
		}

		_samples[i].am_data = static_cast<int32_t>(raw);
	}

	if (_publish_adc_report) {
		update_adc_report(now);
		update_system_power(now);
	}
}

void ADC::update_system_power(hrt_abstime now)
{
	system_power_s power{};
	power.timestamp = now;
	power.voltage5v_v = NAN; // no sense input for the 5 V rail on this board
	// The board call answers 0 when VBUS is present.
	power.usb_connected = board_read_VBUS_state() == 0;
#if defined(GPIO_nVDD_BRICK_VALID)
	// Active low: the power module pulls it down while its supply is good.
	power.brick_valid = vyr_gpio_read(GPIO_nVDD_BRICK_VALID) ? 0 : 1;
#endif
	_to_system_power.publish(power);
}

void ADC::update_adc_report(hrt_abstime now)
{
	adc_report_s report{};
	report.timestamp = now;
	report.device_id = 0xFFFFFFFF;

	// Walks the report's slots rather than the channel list, which cuts a long list and pads a
	// short one. The padding is -1 because 0 is a valid channel number; test() skips negative ids.
	for (unsigned i = 0; i < VYR_MAX_ADC_CHANNELS; i++) {
		if (i < _channel_count) {
			report.channel_id[i] = _samples[i].am_channel;
			report.raw_data[i] = _samples[i].am_data;

		} else {
			report.channel_id[i] = -1;
			report.raw_data[i] = 0;
		}
	}

	report.resolution = vyr_arch_adc_dn_fullcount();
	report.v_ref = vyr_arch_adc_reference_v();
	_to_adc_report.publish(report);
}

int ADC::test()
{
	vEDO::Subscription adc_sub{ORB_ID(adc_report)};
	adc_report_s report{};
	// Two sampling intervals, so that a module started just before has time to publish.
	vyr_usleep(20000);

	if (!adc_sub.update(&report)) {
		return -1;
	}

	// The device id as the board's 32-bit long shows it.
	vyr_printf("DeviceID: %ld\n", static_cast<long>(static_cast<int32_t>(report.device_id)));
	vyr_printf("Resolution: %ld\n", static_cast<long>(static_cast<int32_t>(report.resolution)));
	vyr_printf("Voltage Reference: %f\n", static_cast<double>(report.v_ref));

	// 20 rounds of 500 ms take 10 s. About 50 reports are published per round, and one of them is
	// printed.
	for (int round = 0; round < 20; round++) {
		vyr_usleep(500000);

		if (!adc_sub.update(&report)) {
			vyr_printf("\t ADC test failed.\n");
			return -1;
		}

		for (unsigned i = 0; i < VYR_MAX_ADC_CHANNELS; i++) {
			if (report.channel_id[i] >= 0) {
				vyr_printf("% 2d :% 6ld", report.channel_id[i], static_cast<long>(report.raw_data[i]));
			}
		}

		vyr_printf("\n");
	}

	vyr_printf("\t ADC test successful.\n");
	return 0;
}

int ADC::task_spawn(int argc, char *argv[])
{
	// argv[0] is the verb; -n is the argument after it.
	const bool publish = !(argc > 1 && strcmp(argv[1], "-n") == 0);
	ADC *instance = new (std::nothrow) ADC(SYSTEM_ADC_BASE, ADC_CHANNELS | vyr_arch_adc_temp_sensor_mask(), publish);

	if (instance == nullptr) {
		VYR_ERR("alloc failed");
		return -ENOMEM;
	}

	// Stored before init() because the schedule starts in there. On failure the pointer is cleared
	// before the delete, so get_instance() cannot hand out a deleted object.
	_object.store(instance);
	_task_id = task_id_is_work_queue;
	const int ret = instance->init();

	if (ret != 0) {
		_object.store(nullptr);
		_task_id = -1;
		delete instance;
		return ret;
	}

	return 0;
}

int ADC::custom_command(int argc, char *argv[])
{
	if (strcmp(argv[0], "test") == 0) {
		ADC *instance = get_instance();
		return is_running() && instance != nullptr ? instance->test() : -1;
	}

	return print_usage("unknown command");
}

int ADC::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("adc", "driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_FLAG('n', "Do not publish the adc_report topic", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("test", "print a few reports");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	// Plain help succeeds, while a call with a reason fails, which is how custom_command() reports
	// an unknown verb.
	return reason != nullptr ? -1 : 0;
}

extern "C" int board_adc_main(int argc, char *argv[]);

int board_adc_main(int argc, char *argv[])
{
	return ADC::main(argc, argv);
}
