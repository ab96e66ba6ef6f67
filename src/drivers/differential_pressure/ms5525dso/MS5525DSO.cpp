/*
 * MS5525DSO driver: PROM check, conversion cycle and compensation.
 */
#define MODULE_NAME "ms5525dso"

#include "MS5525DSO.hpp"

#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

namespace
{
constexpr float kPaPerPsi = 6894.757f;
// The result of a collect that has no pressure and temperature pair to publish yet.
constexpr int kNoSample = 1;
} // namespace

MS5525DSO::MS5525DSO(const I2CSPIDriverConfig &config) :
	I2C(config),
	I2CSPIDriver(config),
	_sample_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": read")),
	_comms_errors(perf_alloc(PC_COUNT, MODULE_NAME": communication errors"))
{
}

MS5525DSO::~MS5525DSO()
{
	perf_free(_sample_perf);
	perf_free(_comms_errors);
}

void MS5525DSO::print_usage()
{
	PRINT_MODULE_USAGE_NAME("ms5525dso", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("airspeed_sensor");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, false);
	PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(I2C_ADDRESS_DEFAULT);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
}

int MS5525DSO::init()
{
	const int ret = I2C::init();

	if (ret != 0) {
		return ret;
	}

	// _collect_phase is still false, so the first run starts a conversion instead of reading one.
	ScheduleNow();
	return 0;
}

int MS5525DSO::probe()
{
	_retries = 1;
	// Kept in _inited so that the first run goes straight to measure() and does not reset the chip
	// again.
	_inited = init_ms5525dso();
	return _inited ? 0 : -1;
}

// Runs the 16 bytes through a 16-bit remainder, high byte of each word first, with polynomial
// 0x3000; the CRC is what ends up in the top four bits.
uint8_t MS5525DSO::prom_crc4(const uint16_t prom[8])
{
	uint16_t remainder = 0;

	for (int i = 0; i < 16; i++) {
		// The low byte of word 7 holds the CRC itself, so it enters as zero; otherwise the stored
		// value would change the result it is compared with.
		const uint16_t word = i / 2 == 7 ? (prom[7] & 0xFF00) : prom[i / 2];
		remainder ^= (i % 2 == 0) ? (word >> 8) : (word & 0xFF);

		for (int bit = 0; bit < 8; bit++) {
			remainder = (remainder & 0x8000) ? static_cast<uint16_t>((remainder << 1) ^ 0x3000)
				    : static_cast<uint16_t>(remainder << 1);
		}
	}

	return static_cast<uint8_t>((remainder >> 12) & 0x0F);
}

bool MS5525DSO::init_ms5525dso()
{
	const uint8_t reset = CMD_RESET;

	if (transfer(&reset, 1, nullptr, 0) != 0) {
		perf_count(_comms_errors);
		return false;
	}

	// Gives the chip time to come out of its reset before the PROM is read.
	vyr_usleep(3000);

	uint16_t prom[8] {};
	bool all_zero = true;

	for (uint8_t i = 0; i < 8; i++) {
		// The words are two command codes apart: 0xA0, 0xA2 and so on up to 0xAE.
		const uint8_t cmd = static_cast<uint8_t>(CMD_PROM_START + i * 2);
		uint8_t value[2] {};

		if (transfer(&cmd, 1, nullptr, 0) != 0 || transfer(nullptr, 0, value, sizeof(value)) != 0) {
			perf_count(_comms_errors);
			return false;
		}

		prom[i] = static_cast<uint16_t>(value[0] << 8 | value[1]);
		all_zero = all_zero && prom[i] == 0;
	}

	// Needs its own test, because eight zero words leave a remainder of 0, which matches the zero
	// CRC field and would pass the check below.
	if (all_zero) {
		return false;
	}

	if (prom_crc4(prom) != (prom[7] & 0x0F)) {
		VYR_ERR("CRC mismatch");
		return false;
	}

	// Reached only with a PROM that passed both checks, so a failed attempt does not alter the
	// coefficients.
	C1 = prom[1];
	C2 = prom[2];
	C3 = prom[3];
	C4 = prom[4];
	C5 = prom[5];
	C6 = prom[6];
	Tref = static_cast<int64_t>(C5) * (1 << Q5);
	return true;
}

// Starts the conversion named by _current_cmd. collect() reads the same field in a later run to
// know what the result is, so it must not change in between.
int MS5525DSO::measure()
{
	const uint8_t cmd = _current_cmd;
	const int ret = transfer(&cmd, 1, nullptr, 0);

	if (ret != 0) {
		perf_count(_comms_errors);

		if (_debug_enabled) {
			vyr_printf("%s measure error\n", MODULE_NAME);
		}
	}

	return ret;
}

int MS5525DSO::collect()
{
	perf_begin(_sample_perf);
	const hrt_abstime timestamp_sample = hrt_absolute_time();

	const uint8_t cmd = CMD_ADC_READ;
	uint8_t data[3] {};

	if (transfer(&cmd, 1, nullptr, 0) != 0 || transfer(nullptr, 0, data, sizeof(data)) != 0) {
		perf_count(_comms_errors);
		perf_cancel(_sample_perf);
		return -EIO;
	}

	const uint32_t adc = static_cast<uint32_t>(data[0]) << 16 | static_cast<uint32_t>(data[1]) << 8 | data[2];

	// No conversion had ended.
	if (adc == 0) {
		perf_count(_comms_errors);
		perf_cancel(_sample_perf);
		return -EAGAIN;
	}

	// _current_cmd still names the conversion just read; changing it below selects the one that
	// measure() starts next.
	if (_current_cmd == CMD_CONVERT_PRES) {
		D1 = adc;
		_pressure_count++;

		// True at the tenth pressure. That one is still compensated with the older D2 and
		// published below; only the next conversion is a temperature.
		if (_pressure_count > 9) {
			_pressure_count = 0;
			_current_cmd = CMD_CONVERT_TEMP;
		}

	} else {
		D2 = adc;
		_current_cmd = CMD_CONVERT_PRES;
		// Cancelled rather than ended, so the read counter counts published samples only.
		perf_cancel(_sample_perf);
		return kNoSample; // published with the next pressure
	}

	// D2 stays 0 through the first ten pressure conversions after the start, which are therefore
	// not published.
	if (D1 == 0 || D2 == 0) {
		perf_cancel(_sample_perf);
		return kNoSample; // no temperature yet: not a communication error
	}

	// Compensation of the 1 psi part, in signed 64 bits (divisions truncate toward zero).
	const int64_t dT = static_cast<int64_t>(D2) - Tref;
	// In hundredths of a degree: dT = 0 gives 2000, or 20.00 degC. The product is formed before
	// the division, which would otherwise lose the small terms.
	const int64_t TEMP = 2000 + dT * C6 / (1 << Q6);
	const int64_t OFF = static_cast<int64_t>(C2) * (1 << Q2) + C4 * dT / (1 << Q4);
	const int64_t SENS = static_cast<int64_t>(C1) * (1 << Q1) + C3 * dT / (1 << Q3);
	const int64_t P = (static_cast<int64_t>(D1) * SENS / (1 << 21) - OFF) / (1 << 15);

	// P is in units of 0.0001 psi: 218 gives 0.0218 psi, about 150.3 Pa.
	const float pressure_pa = static_cast<float>(P) * 1e-4f * kPaPerPsi;
	const float temperature_degc = static_cast<float>(TEMP) * 0.01f;

	_differential_pressure_pub.publish(get_device_id(), timestamp_sample, pressure_pa, temperature_degc,
					   static_cast<uint32_t>(perf_event_count(_comms_errors)));
	perf_end(_sample_perf);
	return 0;
}

void MS5525DSO::RunImpl()
{
	if (_collect_phase) {
		// Only negative results are failures; kNoSample is positive and carries on like a
		// published sample. A failure adds two to the error counter, one in collect() and one
		// here.
		if (collect() < 0) {
			perf_count(_comms_errors);
			_sensor_ok = false;
			_collect_phase = false;
			// The run that follows finds _collect_phase false and starts the conversion again at
			// once. _current_cmd has not moved on, so it is the same kind.
			ScheduleNow();
			return;
		}

		_collect_phase = false;

		// With both intervals at 10 ms there is no remainder to wait for, and the same run goes on
		// to start the next conversion.
		if (_measure_interval > _conversion_interval) {
			ScheduleDelayed(_measure_interval - _conversion_interval);
			return;
		}
	}

	int ret;

	if (!_inited) {
		_inited = init_ms5525dso();
		ret = _inited ? 0 : -EIO;

	} else {
		ret = measure();
	}

	_collect_phase = true;
	_sensor_ok = ret == 0;
	// The conversion needs this time to finish: a result read too early is 0, which collect()
	// rejects.
	ScheduleDelayed(_conversion_interval);
}

void MS5525DSO::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_perf);
	perf_print_counter(_comms_errors);
}
