/*
 * HMC5883 driver: range, temperature compensation, measure and collect cycle.
 */
#include "HMC5883.hpp"

#include <drivers/magnetometer/common/RegisterTableDevice.hpp>
#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr/print.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>

namespace hmc5883
{
namespace
{

// Runs the chip in a two-phase cycle: RunImpl() starts a single conversion, comes back 6666 us
// later to collect it and, in the same run, starts the next. init() sets the range and records
// configuration A before the first run is scheduled. _range_bits and _conf_reg hold what the two
// registers should contain; collect() publishes raw counts, scaled by the range picked in
// set_range(), and at intervals has the registers compared with those copies and rewritten if they
// differ.
const MagnetometerIdentity kIdentity{
	ADDR_ID_A, 3, {'H', '4', '3'}, "%s ID byte mismatch (%02x,%02x,%02x)\n", "%s read_reg fail\n", true,
};

// Range requests: the register bits, the range (Ga) and gauss per count. Bits 5 (4.7 Ga) are
// skipped: request 5 takes bits 6.
struct Range {
	uint8_t bits;
	float range_ga;
	float gauss_per_count;
};

// The index is the request, not the register value: request 5 is row 5, whose bits 6 give 6 << 5 =
// 0xC0 in configuration B.
constexpr Range kRanges[] = {
	{0, 0.88f, 0.00072992698f},
	{1, 1.3f, 0.00091743120f},
	{2, 1.9f, 0.0012195122f},
	{3, 2.5f, 0.0015151515f},
	{4, 4.0f, 0.0022727272f},
	{6, 5.6f, 0.0030303029f},
	{7, 8.1f, 0.0043478259f},
};

bool temperature_option(BusCLIArguments &cli, int letter, const char *value)
{
	// Carried in the configuration to instantiate(), which turns the compensation on once the
	// driver exists.
	cli.custom1 = 1;
	return true;
}

void own_usage()
{
	PRINT_MODULE_USAGE_PARAM_FLAG('T', "Enable temperature compensation", true);
}

const MagnetometerCommand kCommand{
	"hmc5883", true, true, I2C_SPEED, SPI_SPEED, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "T",
	temperature_option, nullptr, own_usage, &HMC5883::module_start,
};

} // namespace
} // namespace hmc5883

MAGNETOMETER_COMMAND_ENTRY(hmc5883, HMC5883, hmc5883::kCommand)

HMC5883_I2C::HMC5883_I2C(const I2CSPIDriverConfig &config) : MagnetometerI2C(config, hmc5883::kIdentity) {}

HMC5883_SPI::HMC5883_SPI(const I2CSPIDriverConfig &config) : MagnetometerSPI(config, hmc5883::kIdentity, 0xC0) {}

HMC5883::HMC5883(device::Device *interface, const I2CSPIDriverConfig &config) :
	InterfaceDriver(interface, config)
{
}

HMC5883::~HMC5883()
{
	perf_free(_sample_perf);
	perf_free(_comms_errors);
	perf_free(_range_errors);
	perf_free(_conf_errors);
}

I2CSPIDriverBase *HMC5883::instantiate(const I2CSPIDriverConfig &config, int runtime_instance)
{
	HMC5883 *driver = static_cast<HMC5883 *>(
				  InterfaceDriver::instantiate(config, runtime_instance));

	if (driver != nullptr && config.custom1 == 1) {
		driver->set_temperature_compensation(true);
	}

	return driver;
}

int HMC5883::init()
{
	using namespace hmc5883;

	// The result is not checked: the wanted bits are already stored, so check_range() writes them
	// again later if the chip did not take them.
	reset();

	// The configuration the repair keeps (else the first check would count a healthy chip's
	// register as lost and clear it).
	if (_interface->read(ADDR_CONF_A, &_conf_reg, 1) != 0) {
		perf_count(_comms_errors);
	}

	_measure_interval = CONVERSION_INTERVAL;
	start();
	return 0;
}

void HMC5883::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_perf);
	perf_print_counter(_comms_errors);
	vyr_printf("interval:  %u us\n", static_cast<unsigned>(_measure_interval));
}

void HMC5883::start()
{
	_collect_phase = false;
	ScheduleNow();
}

int HMC5883::reset()
{
	// Rounds the range to a request: 1.9 + 0.5 = 2.4 is cut to 2, which is the 1.9 Ga row.
	return set_range(static_cast<unsigned>(_range_ga + 0.5f)) ? -EIO : 0;
}

bool HMC5883::set_range(unsigned range)
{
	using namespace hmc5883;

	const Range &row = kRanges[range < 6 ? range : 6];
	_range_bits = row.bits;
	_range_ga = row.range_ga;
	_vyr_mag.set_scale(row.gauss_per_count);

	uint8_t value = static_cast<uint8_t>(_range_bits << 5);

	if (_interface->write(ADDR_CONF_B, &value, 1) != 0) {
		perf_count(_comms_errors);
	}

	uint8_t readback = 0;

	if (_interface->read(ADDR_CONF_B, &readback, 1) != 0) {
		perf_count(_comms_errors);
	}

	return readback != value;
}

void HMC5883::check_range()
{
	using namespace hmc5883;

	uint8_t value = 0;

	if (_interface->read(ADDR_CONF_B, &value, 1) != 0) {
		perf_count(_comms_errors);
		return;
	}

	if (value != static_cast<uint8_t>(_range_bits << 5)) {
		perf_count(_range_errors);
		value = static_cast<uint8_t>(_range_bits << 5);

		if (_interface->write(ADDR_CONF_B, &value, 1) != 0) {
			perf_count(_comms_errors);
		}
	}
}

void HMC5883::check_conf()
{
	using namespace hmc5883;

	uint8_t value = 0;

	if (_interface->read(ADDR_CONF_A, &value, 1) != 0) {
		perf_count(_comms_errors);
		return;
	}

	// _conf_reg follows set_temperature_compensation(), so a repair keeps the compensation as last
	// requested.
	if (value != _conf_reg) {
		perf_count(_conf_errors);
		value = _conf_reg;

		if (_interface->write(ADDR_CONF_A, &value, 1) != 0) {
			perf_count(_comms_errors);
		}
	}
}

int HMC5883::set_temperature_compensation(bool enable)
{
	using namespace hmc5883;

	if (_interface->read(ADDR_CONF_A, &_conf_reg, 1) != 0) {
		perf_count(_comms_errors);
		return -EIO;
	}

	// _conf_reg takes the new setting before the chip does, so if the write below fails,
	// check_conf() finds the difference and tries again.
	if (enable) {
		_conf_reg |= HMC5983_TEMP_SENSOR_ENABLE;

	} else {
		_conf_reg &= static_cast<uint8_t>(~HMC5983_TEMP_SENSOR_ENABLE);
	}

	uint8_t value = _conf_reg;

	if (_interface->write(ADDR_CONF_A, &value, 1) != 0) {
		perf_count(_comms_errors);
		return -EIO;
	}

	uint8_t readback = 0;

	if (_interface->read(ADDR_CONF_A, &readback, 1) != 0) {
		perf_count(_comms_errors);
		return -EIO;
	}

	return readback == _conf_reg;
}

int HMC5883::measure()
{
	using namespace hmc5883;

	uint8_t value = MODE_REG_SINGLE_MODE;
	const int ret = _interface->write(ADDR_MODE, &value, 1);

	if (ret != 0) {
		perf_count(_comms_errors);
	}

	return ret;
}

int HMC5883::collect()
{
	using namespace hmc5883;

	_vyr_mag.set_error_count(perf_event_count(_comms_errors));
	perf_begin(_sample_perf);
	const hrt_abstime timestamp_sample = hrt_absolute_time();

	// x, z, y, high byte first.
	uint8_t data[6] {};

	if (_interface->read(ADDR_DATA_OUT_X_MSB, data, sizeof(data)) != 0) {
		perf_count(_comms_errors);
		perf_cancel(_sample_perf);
		return -EIO;
	}

	int16_t x = static_cast<int16_t>(data[0] << 8 | data[1]);
	const int16_t z = static_cast<int16_t>(data[2] << 8 | data[3]);
	int16_t y = static_cast<int16_t>(data[4] << 8 | data[5]);

	// Beyond the converter's range (the chip reads -4096 there): not a field.
	if (x > 2048 || x < -2048 || y > 2048 || y < -2048 || z > 2048 || z < -2048) {
		// Returning 0 rather than an error lets RunImpl() go straight on to the next measurement;
		// exactly 2048 or -2048 counts still pass.
		perf_count(_comms_errors);
		perf_cancel(_sample_perf);
		return 0;
	}

	if (_conf_reg & HMC5983_TEMP_SENSOR_ENABLE) {
		// One temperature read every 11 samples.
		if (_temperature_counter++ == 10) {
			// The counter is compared before it is incremented, so it runs from 0 to 10 and the
			// 11th sample gets here.
			_temperature_counter = 0;
			uint8_t raw[2] {};

			if (_interface->read(ADDR_TEMP_OUT_MSB, raw, sizeof(raw)) != 0) {
				// Successful reads do not reset this count, so the ten failures need not be
				// consecutive.
				if (++_temperature_error_count == 10) {
					// A chip without the sensor: measure without compensation.
					set_temperature_compensation(false);
				}

			} else {
				// Raw 0x0340 is 832, and 832 / 128 = 6.5 gives 31.5 degrees.
				_vyr_mag.set_temperature(25.f + static_cast<float>(static_cast<int16_t>(raw[0] << 8 | raw[1])) / 128.f);
			}
		}
	}

	if (!_interface->external()) {
		x = negate(x);
		y = negate(y);
	}

	// Raw (100, -200, 300) goes out as (200, 100, 300) on an external bus and as (-200, -100, 300)
	// on an internal one.
	_vyr_mag.update(timestamp_sample, negate(y), x, z);
	perf_end(_sample_perf);

	const uint64_t samples = perf_event_count(_sample_perf);

	// The two checks sit 128 samples apart, the range at 256 and 512, the configuration at 128 and
	// 384, so no cycle carries the extra transfers of both.
	if (samples % 256 == 0) {
		check_range();

	} else if (samples % 256 == 128) {
		check_conf();
	}

	return 0;
}

void HMC5883::RunImpl()
{
	using namespace hmc5883;

	if (_collect_phase) {
		if (collect() != 0) {
			start(); // the cycle starts over
			return;
		}

		_collect_phase = false;

		// init() sets both equal, so the next measurement starts in this run; a longer interval,
		// say 10000 us, would first wait the remaining 3334 us.
		if (_measure_interval > CONVERSION_INTERVAL) {
			ScheduleDelayed(_measure_interval - CONVERSION_INTERVAL);
			return;
		}
	}

	measure();
	_collect_phase = true;
	ScheduleDelayed(CONVERSION_INTERVAL);
}
