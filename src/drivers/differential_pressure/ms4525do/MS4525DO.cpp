/*
 * MS4525DO driver: measurement requests and double reads.
 */
#define MODULE_NAME "ms4525do"

#include "MS4525DO.hpp"

#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

namespace
{

// Wait between the request and its two reads. kCycle_us is the wait after the reads, so the two
// add up to one cycle of 12 ms.
constexpr hrt_abstime kReadDelay_us = 2000;
constexpr hrt_abstime kCycle_us = 10000;
constexpr hrt_abstime kSampleMaxAge_us = 20000;

// The status is the top two bits of the first byte, above the high six bits of the pressure count:
// 0x9F gives 2, Stale_Data, and 0xDF gives 3, Fault_Detected.
uint8_t status_of(const uint8_t *data)
{
	return data[0] >> 6;
}

// The 11-bit temperature field (the low five bits of the last byte carry no data).
uint16_t temperature_of(const uint8_t *data)
{
	// Bytes 0x60 0x00 give 0x6000 >> 5 = 768, about 25 degC. 0x60 0x1C gives 768 too, as only the
	// dropped bits differ.
	return static_cast<uint16_t>((data[2] << 8 | data[3]) >> 5);
}

} // namespace

MS4525DO::MS4525DO(const I2CSPIDriverConfig &config) :
	I2C(config),
	I2CSPIDriver(config),
	_sample_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": read")),
	_comms_errors(perf_alloc(PC_COUNT, MODULE_NAME": communication errors")),
	_fault_perf(perf_alloc(PC_COUNT, MODULE_NAME": fault detected"))
{
}

MS4525DO::~MS4525DO()
{
	perf_free(_sample_perf);
	perf_free(_comms_errors);
	perf_free(_fault_perf);
}

void MS4525DO::print_usage()
{
	PRINT_MODULE_USAGE_NAME("ms4525do", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("airspeed_sensor");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, false);
	PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(I2C_ADDRESS_DEFAULT);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
}

float MS4525DO::pressure_pa(int16_t raw)
{
	// Counts 10 % and 90 % of 16383 span -1 to +1 psi, the port convention making the count fall
	// as the pressure rises.
	const float psi = -((static_cast<float>(raw) - 1638.3f) * 2.f * 7.62986e-5f - 1.f);
	// Count 1638 lies 0.3 below the 10 % point, so psi is just over +1 and the result is 6895.07
	// Pa. Mid-scale 8191 gives 0.53 Pa.
	return psi * 6894.757f;
}

float MS4525DO::temperature_degc(uint16_t raw)
{
	// One count is about 0.0977 degC, so 0 maps to -50 and the largest count, 2047, to +150.
	return static_cast<float>(raw) * 200.f * 0.0004885198f - 50.f;
}

int MS4525DO::init()
{
	const int ret = I2C::init();

	if (ret != 0) {
		return ret;
	}

	// Set before scheduling, so that the first run sends a request and does not read a result
	// nobody asked for.
	_state = STATE::MEASURE;
	ScheduleNow();
	return 0;
}

int MS4525DO::probe()
{
	_retries = 1;

	// A failed transfer waits 1 ms before the next attempt; a pair with the wrong statuses is
	// logged and tried again at once.
	for (int attempt = 0; attempt < 10; attempt++) {
		// The chip holds one fresh sample: the first read reports it fresh, the next stale.
		uint8_t first[3] {};
		uint8_t second[3] {};

		if (transfer(nullptr, 0, first, sizeof(first)) != 0 || transfer(nullptr, 0, second, sizeof(second)) != 0) {
			vyr_usleep(1000);
			continue;
		}

		if (status_of(first) == Normal_Operation && status_of(second) == Stale_Data) {
			return 0;
		}

		VYR_ERR("status: %X status: %X", status_of(first), status_of(second));
	}

	return -1;
}

void MS4525DO::RunImpl()
{
	switch (_state) {
	case STATE::MEASURE: {
			const uint8_t cmd = 0;

			if (transfer(&cmd, 1, nullptr, 0) == 0) {
				// Taken once the request has gone through. It becomes the timestamp_sample of the
				// publication and the start of the age limit checked in READ.
				_timestamp_sample = hrt_absolute_time();
				_state = STATE::READ;
				ScheduleDelayed(kReadDelay_us);

			} else {
				perf_count(_comms_errors);
				// The state stays MEASURE, so the next run repeats the request instead of reading.
				ScheduleDelayed(kCycle_us);
			}
		}
		break;

	case STATE::READ: {
			perf_begin(_sample_perf);
			uint8_t first[4] {};
			uint8_t second[4] {};
			const bool ok = transfer(nullptr, 0, first, sizeof(first)) == 0
					&& transfer(nullptr, 0, second, sizeof(second)) == 0;
			perf_end(_sample_perf);

			if (!ok) {
				perf_count(_comms_errors);

			} else if (status_of(first) == Fault_Detected || status_of(second) == Fault_Detected) {
				perf_count(_fault_perf);

			} else if (status_of(first) == Normal_Operation && status_of(second) == Stale_Data
				   && (first[0] & 0x3F) == (second[0] & 0x3F) && temperature_of(first) == temperature_of(second)
				   && hrt_elapsed_time(&_timestamp_sample) < kSampleMaxAge_us) {

				// The status bits are zero in this branch, so no mask is needed: 0x1F 0xFF gives
				// 8191, and the largest count, 16383, fits in int16_t.
				const int16_t raw_pressure = static_cast<int16_t>(first[0] << 8 | first[1]);
				_differential_pressure_pub.publish(get_device_id(), _timestamp_sample, pressure_pa(raw_pressure),
								   temperature_degc(temperature_of(first)),
								   static_cast<uint32_t>(perf_event_count(_comms_errors)));
				_timestamp_sample = 0;
			}

			// Published, dropped or failed, a read is not repeated: the next run asks for a new
			// measurement.
			_state = STATE::MEASURE;
			ScheduleDelayed(kCycle_us);
		}
		break;
	}
}

void MS4525DO::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_perf);
	perf_print_counter(_comms_errors);
	perf_print_counter(_fault_perf);
}
