/*
 * LIS3MDL driver: configuration, range and read cycle.
 */
#include "LIS3MDL.hpp"

#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>

namespace lis3mdl
{
namespace
{

// Configures a LIS3MDL over I2C or SPI and polls it from the work queue. init writes the defaults
// and the range, then schedules RunImpl, which collects a sample, makes sure the measuring mode is
// set and schedules itself again. The _cntl_reg members hold what the chip should contain, and a
// failed read writes them all again. _continuous_mode_set links the two paths: write_defaults
// clears it, so the next measure writes the mode register once more.
const MagnetometerIdentity kIdentityI2C{
	ADDR_WHO_AM_I, 1, {ID_WHO_AM_I, 0, 0}, "%s LIS3MDL bad ID: %02x\n", "%s read_reg fail\n", false,
};

const MagnetometerIdentity kIdentitySPI{
	ADDR_WHO_AM_I, 1, {ID_WHO_AM_I, 0, 0}, "%s LIS3MDL bad ID: %02x\n", "%s LIS3MDL read_reg fail\n", false,
};

// The list ends with nullptr. As reset is the one verb here, custom_method need not look at its
// arguments.
const char *const kVerbs[] = {"reset", nullptr};

void own_usage()
{
	PRINT_MODULE_USAGE_COMMAND_DESCR("reset", "Write the configuration again");
}

const MagnetometerCommand kCommand{
	"lis3mdl", true, true, I2C_SPEED, SPI_SPEED, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "", nullptr,
	kVerbs, own_usage, &LIS3MDL::module_start,
};

} // namespace
} // namespace lis3mdl

MAGNETOMETER_COMMAND_ENTRY(lis3mdl, LIS3MDL, lis3mdl::kCommand)

LIS3MDL_I2C::LIS3MDL_I2C(const I2CSPIDriverConfig &config) : MagnetometerI2C(config, lis3mdl::kIdentityI2C) {}

LIS3MDL_SPI::LIS3MDL_SPI(const I2CSPIDriverConfig &config) : MagnetometerSPI(config, lis3mdl::kIdentitySPI, 0xC0) {}

LIS3MDL::LIS3MDL(device::Device *interface, const I2CSPIDriverConfig &config) :
	InterfaceDriver(interface, config)
{
}

LIS3MDL::~LIS3MDL()
{
	perf_free(_comms_errors);
	perf_free(_conf_errors);
	perf_free(_range_errors);
	perf_free(_sample_perf);
}

int LIS3MDL::init()
{
	using namespace lis3mdl;

	reset();
	// Must be set before the first run is scheduled, as RunImpl uses it as the delay to the next
	// one.
	_measure_interval = MEASURE_INTERVAL;
	ScheduleNow();
	return 0;
}

void LIS3MDL::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_perf);
	perf_print_counter(_comms_errors);
	perf_print_counter(_conf_errors);
	perf_print_counter(_range_errors);
}

void LIS3MDL::custom_method(const BusCLIArguments &cli)
{
	reset();
}

int LIS3MDL::write_defaults()
{
	using namespace lis3mdl;

	// The order matches the consecutive control registers: index 0 goes to 0x20 and index 4 to
	// 0x24. A failed write does not stop the loop; the remaining registers are still written and
	// -EIO is returned at the end.
	const uint8_t values[5] {_cntl_reg1, _cntl_reg2, _cntl_reg3, _cntl_reg4, _cntl_reg5};
	int ret = 0;

	for (uint8_t i = 0; i < 5; i++) {
		if (interface_write_reg(*_interface, static_cast<uint8_t>(ADDR_CTRL_REG1 + i), values[i], _comms_errors) != 0) {
			ret = -EIO;
		}
	}

	// A control register that does not hold what was written is a configuration error.
	if (ret == 0 && interface_read_reg(*_interface, ADDR_CTRL_REG1, _comms_errors) != _cntl_reg1) {
		perf_count(_conf_errors);
	}

	// CTRL_REG3 has just been rewritten, so the next measure() must send the mode again rather
	// than rely on its earlier write.
	_continuous_mode_set = false;
	return ret;
}

int LIS3MDL::reset()
{
	write_defaults();
	// Only the range decides the result; failed writes of the defaults show up in _comms_errors.
	return set_range(static_cast<unsigned>(_range_ga)) == 0 ? 0 : -1;
}

int LIS3MDL::set_range(unsigned range_ga)
{
	using namespace lis3mdl;

	struct Range {
		uint8_t bits;
		float range_ga;
		float gauss_per_count;
	};
	static constexpr Range kRanges[] = {
		{0, 4.f, 0.00014615609f},
		{1, 8.f, 0.00029231218f},
		{2, 12.f, 0.00043840421f},
		{3, 16.f, 0.00058445352f},
	};

	// Rounds the request up to the next range the chip has: 4 gives 4 G, 5 gives 8 G, 9 gives 12
	// G, and 13 or more gives 16 G.
	const Range &row = kRanges[range_ga < 5 ? 0 : (range_ga < 9 ? 1 : (range_ga < 13 ? 2 : 3))];
	_range_bits = row.bits;
	_range_ga = row.range_ga;
	_vyr_mag.set_scale(row.gauss_per_count);
	// Range, scale and register copy change before the write and stay changed if it fails, so a
	// later write_defaults brings the chip to the range the scale assumes. Row 3 gives 3 << 5 =
	// 0x60.
	_cntl_reg2 = static_cast<uint8_t>(_range_bits << 5);

	if (interface_write_reg(*_interface, ADDR_CTRL_REG2, _cntl_reg2, _comms_errors) != 0) {
		return -EIO;
	}

	if (interface_read_reg(*_interface, ADDR_CTRL_REG2, _comms_errors) != _cntl_reg2) {
		perf_count(_range_errors);
		return -EIO;
	}

	return 0;
}

// In continuous mode the mode register is written once and later calls cause no bus traffic; a
// failed write leaves the flag clear, so the next call tries again. Single mode needs a write for
// every measurement.
int LIS3MDL::measure()
{
	using namespace lis3mdl;

	if (_mode == OPERATING_MODE::CONTINUOUS) {
		if (_continuous_mode_set) {
			return 0;
		}

		const int ret = interface_write_reg(*_interface, ADDR_CTRL_REG3, MODE_REG_CONTINOUS_MODE, _comms_errors);
		_continuous_mode_set = ret == 0;
		return ret;
	}

	return interface_write_reg(*_interface, ADDR_CTRL_REG3, MODE_REG_SINGLE_MODE, _comms_errors);
}

int LIS3MDL::collect()
{
	using namespace lis3mdl;

	_vyr_mag.set_error_count(perf_event_count(_comms_errors));
	perf_begin(_sample_perf);
	// Taken before the transfers, so that bus time does not shift the sample's timestamp.
	const hrt_abstime timestamp_sample = hrt_absolute_time();
	uint8_t data[6] {};
	uint8_t temperature[2] {};

	if (_interface->read(ADDR_OUT_X_L, data, sizeof(data)) != 0
	    || _interface->read(ADDR_OUT_T_L, temperature, sizeof(temperature)) != 0) {
		perf_count(_comms_errors);
		perf_cancel(_sample_perf);
		return -EIO;
	}

	// Eight counts per degree, with zero at 25 degrees: 64 counts give 33. The cast to int16_t
	// restores the sign, so bytes F8 FF are -8 counts, or 24 degrees.
	_vyr_mag.set_temperature(25.f + static_cast<float>(static_cast<int16_t>(temperature[1] << 8 | temperature[0])) / 8.f);
	_vyr_mag.update(timestamp_sample, static_cast<int16_t>(data[1] << 8 | data[0]),
			static_cast<int16_t>(data[3] << 8 | data[2]), static_cast<int16_t>(data[5] << 8 | data[4]));
	perf_end(_sample_perf);
	return 0;
}

void LIS3MDL::RunImpl()
{
	if (collect() != 0) {
		// Start over from the chip's configuration, without waiting for a new measurement (but
		// not at once either: a chip that keeps failing would hold its bus's queue).
		write_defaults();
		ScheduleDelayed(1000);
		return;
	}

	measure();
	ScheduleDelayed(_measure_interval);
}
