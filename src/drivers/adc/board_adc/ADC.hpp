/*
 * board_adc: the board's analog inputs (battery voltage and current sense, and the processor's
 * temperature sensor), converted every 10 ms on hp_default and published raw on adc_report for
 * the battery module.
 *
 * Owns the channel list (the board's ADC channels and the temperature-sensor channel of the chip
 * layer, in ascending order) and the converter's use (vyr_arch/adc.h). A report holds at most 12
 * channels; a conversion that times out is logged ("sample timeout") and published as
 * 0xFFFFFFFF. `test` prints a few reports for a bench check.
 *
 * With each report it publishes the board's supply on system_power, as far as the board senses
 * it: the USB supply (VBUS) and the power module's brick-valid line. The board has no 5 V rail
 * sense, so the rail's voltage is NaN (not measured).
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/adc_report.h>
#include <vEDO/topics/system_power.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>

#include <stdint.h>

/* Channels a report carries. */
#define VYR_MAX_ADC_CHANNELS 12

/* One channel and its last raw conversion. */
struct __attribute__((packed)) vyr_adc_msg_t {
	uint8_t am_channel;
	int32_t am_data;
};

class ADC : public ModuleBase<ADC>, public vyr::ScheduledWorkItem
{
public:
	static constexpr uint32_t kINTERVAL = 10000; // us

	/* Samples the channels of channel_mask (bit n = channel n) of the converter at
	 * base_address; publishes unless publish is false. */
	ADC(uint32_t base_address, uint32_t channel_mask, bool publish = true);
	~ADC() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Brings the converter up and schedules the rounds: 0, -ENOMEM or the converter's error. */
	int init();

	/* Prints reports for 10 s; 0 when each round brought one, else -1. */
	int test();

	unsigned channel_count() const { return _channel_count; }

private:
	void Run() override;
	void update_adc_report(hrt_abstime now);
	void update_system_power(hrt_abstime now);

	const bool _publish_adc_report;
	perf_counter_t _sample_perf;
	unsigned _channel_count{0};
	const uint32_t _base_address;
	const uint32_t _channel_mask;
	vyr_adc_msg_t *_samples{nullptr};
	vEDO::Publication<adc_report_s> _to_adc_report{ORB_ID(adc_report)};
	vEDO::Publication<system_power_s> _to_system_power{ORB_ID(system_power)};
};
