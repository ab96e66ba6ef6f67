/*
 * BMP388 driver: start-up checks, forced conversions and their compensation.
 */
#define MODULE_NAME "bmp388"

#include "bmp388.hpp"

#include <lib/drivers/i2c_spi_buses/interface_driver.hpp>
#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

using namespace Bosch_BMP388;

// Runs a barometer in a two-step cycle in which each run reads the conversion that the previous
// run started and then starts the next. init() does the blocking work once: reset, identity,
// coefficients, CRC check and settings, and it schedules the cycle only if all of that succeeded.
// The parsed coefficients in _cal and the flag _collect_phase carry state from there into the
// runs. A bus error during a run is counted and costs that sample, and the next run tries again.
BMP388::BMP388(const I2CSPIDriverConfig &config, IBMP388 *interface) :
	I2CSPIDriver(config),
	_interface(interface),
	_wq_config(config.wq_config),
	_sample_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": read")),
	_measure_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": measure")),
	_comms_errors(perf_alloc(PC_COUNT, MODULE_NAME": comms errors"))
{
}

BMP388::~BMP388()
{
	perf_free(_sample_perf);
	perf_free(_measure_perf);
	perf_free(_comms_errors);
	delete _interface;
}

I2CSPIDriverBase *BMP388::instantiate(const I2CSPIDriverConfig &config, int runtime_instance)
{
	// Stays null for any other bus type or a failed allocation, and is handed on in that state.
	IBMP388 *interface = nullptr;

	if (config.bus_type == BOARD_I2C_BUS) {
		interface = new (std::nothrow) BMP388_I2C(config);

	} else if (config.bus_type == BOARD_SPI_BUS) {
		interface = new (std::nothrow) BMP388_SPI(config);
	}

	return instantiate_on_interface<BMP388>(config, interface);
}

void BMP388::print_usage()
{
	PRINT_MODULE_USAGE_NAME("bmp388", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("baro");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, true);
	PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(I2C_ADDRESS_DEFAULT);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
}

int BMP388::init()
{
	// The reset has to come first, as it would wipe settings written earlier.
	if (!soft_reset()) {
		VYR_WARN("failed to reset the chip");
		return -EIO;
	}

	if (_interface->get_reg(BMP3_CHIP_ID_ADDR, &_chip_id) != 0) {
		VYR_WARN("failed to get chip id");
		return -EIO;
	}

	// A BMP390 goes through the same steps as a BMP388; only its device type and its name differ.
	// Both are set before the schedule starts, so the first report already carries the right
	// device id.
	if (_chip_id == CHIP_ID_BMP390) {
		_interface->set_device_type(DEVTYPE_BMP390);
		// Listed under its own name on the queue (which keeps its items in name order).
		_item_name = "bmp390";
		Init(_wq_config);

	} else if (_chip_id != CHIP_ID_BMP388) {
		VYR_WARN("id of your baro is not: 0x%02x or 0x%02x", CHIP_ID_BMP388, CHIP_ID_BMP390);
		return -EIO;
	}

	if (_interface->get_reg(BMP3_REV_ID_ADDR, &_chip_rev_id) != 0) {
		VYR_WARN("failed to get chip rev id");
		return -EIO;
	}

	const uint8_t *coefficients = _interface->get_calibration(BMP3_CALIB_DATA_ADDR);

	if (coefficients == nullptr) {
		VYR_WARN("failed to get baro cal init");
		return -EIO;
	}

	// _cal is filled before the CRC check, but a failed check ends init() before anything is
	// scheduled, so collect() does not get to use it.
	bmp3_parse_calib_data(coefficients, &_cal);

	if (!validate_trim_param()) {
		VYR_WARN("failed to validate trim param");
		return -EIO;
	}

	if (!set_sensor_settings()) {
		VYR_WARN("failed to set sensor settings");
		return -EIO;
	}

	// With the flag false the first run only starts a conversion, as there is nothing to collect
	// yet. The interval is 0 until set_sensor_settings() has run, so scheduling must follow it.
	_collect_phase = false;
	ScheduleOnInterval(_measure_interval, 3 * _measure_interval);
	return 0;
}

bool BMP388::soft_reset()
{
	uint8_t status = 0;

	// A chip that is not ready for a command fails the reset at once; there is no retry here.
	if (_interface->get_reg(BMP3_SENS_STATUS_REG_ADDR, &status) != 0 || !(status & BMP3_CMD_RDY)) {
		return false;
	}

	if (_interface->set_reg(BMP3_SOFT_RESET, BMP3_CMD_ADDR) != 0) {
		return false;
	}

	// Gives the chip time to restart before the error register is read to see whether it rejected
	// the command.
	vyr_usleep(2000);

	uint8_t error = 0;
	return _interface->get_reg(BMP3_ERR_REG_ADDR, &error) == 0 && !(error & BMP3_CMD_ERR);
}

// Compares the stored checksum with one computed over freshly read coefficients. A computed CRC of
// 0x3A needs a stored 0xC5, since 0x3A + 0xC5 = 0xFF; any other stored byte gives a different sum.
bool BMP388::validate_trim_param()
{
	uint8_t stored = 0;

	if (_interface->get_reg(BMP3_TRIM_CRC_DATA_ADDR, &stored) != 0) {
		return false;
	}

	const uint8_t *coefficients = _interface->get_calibration(BMP3_CALIB_DATA_ADDR);

	if (coefficients == nullptr) {
		return false;
	}

	// The chip stores the complement of the CRC.
	return static_cast<uint8_t>(stored + bmp3_calib_crc(coefficients, BMP3_CALIB_DATA_LEN)) == 0xFF;
}

bool BMP388::set_sensor_settings()
{
	_measure_interval = kMeasureInterval_us;

	// The mode bits stay 0 here, so no conversion starts yet. set_op_mode() later keeps these two
	// enable bits.
	if (_interface->set_reg(0x03, BMP3_PWR_CTRL_ADDR) != 0) { // pressure and temperature on
		VYR_WARN("failed to set settings BMP3_PWR_CTRL_ADDR");
		return false;
	}

	// Temperature oversampling sits above the three pressure bits: 1 << 3 | 4 = 0x0C.
	if (_interface->set_reg(static_cast<uint8_t>(osr_t << 3 | osr_p), BMP3_OSR_ADDR) != 0) {
		VYR_WARN("failed to set settings BMP3_OSR_ADDR");
		return false;
	}

	if (_interface->set_reg(odr, BMP3_ODR_ADDR) != 0) {
		VYR_WARN("failed to set output data rate register");
		return false;
	}

	if (_interface->set_reg(static_cast<uint8_t>(iir_coef << 1), BMP3_CONFIG_ADDR) != 0) {
		VYR_WARN("failed to set IIR settings");
		return false;
	}

	return true;
}

// Changes only the two mode bits of the power register, by read, modify and write. op_mode must
// fit in two bits: with the register at 0x03, a mode of 1 writes (0x03 & 0xCF) | 0x10 = 0x13.
bool BMP388::set_op_mode(uint8_t op_mode)
{
	uint8_t pwr = 0;

	if (_interface->get_reg(BMP3_PWR_CTRL_ADDR, &pwr) != 0) {
		return false;
	}

	// A conversion still under way: back to sleep first.
	if (pwr & BMP3_OP_MODE_MSK) {
		if (_interface->set_reg(static_cast<uint8_t>(pwr & ~BMP3_OP_MODE_MSK), BMP3_PWR_CTRL_ADDR) != 0) {
			return false;
		}

		// This wait happens inside the run, so it holds up the work queue for 5 ms.
		vyr_usleep(5000);
	}

	// Read again because the register may have changed since the first read.
	if (_interface->get_reg(BMP3_PWR_CTRL_ADDR, &pwr) != 0) {
		return false;
	}

	return _interface->set_reg(static_cast<uint8_t>((pwr & 0xCF) | (op_mode << 4)), BMP3_PWR_CTRL_ADDR) == 0;
}

void BMP388::RunImpl()
{
	// Collecting comes before measure(), which would otherwise start a new conversion before the
	// old result was read. A failed collect does not keep the next conversion from starting.
	if (_collect_phase) {
		collect();
	}

	measure();
}

void BMP388::measure()
{
	// Set even if the start below fails. The next run then still tries to collect, and counts
	// another error if the chip has no new data.
	_collect_phase = true;
	perf_begin(_measure_perf);

	if (!set_op_mode(BMP3_FORCED_MODE)) {
		perf_count(_comms_errors);
		perf_cancel(_measure_perf);
		return;
	}

	perf_end(_measure_perf);
}

void BMP388::collect()
{
	_collect_phase = false;
	perf_begin(_sample_perf);
	// Taken before the bus transfer, so the transfer time does not shift the sample time.
	const hrt_abstime timestamp_sample = hrt_absolute_time();

	uint8_t data[BMP3_P_T_DATA_LEN] {};
	// One burst fetches the status and both values, so the flags tested below belong to the data
	// read with them.
	const int ret = _interface->get_reg_buf(BMP3_SENS_STATUS_REG_ADDR, data, sizeof(data));

	// Both values must be new: the conversion started one interval ago has ended.
	if (ret != 0 || (data[0] & (BMP3_DRDY_PRESS | BMP3_DRDY_TEMP)) != (BMP3_DRDY_PRESS | BMP3_DRDY_TEMP)) {
		perf_count(_comms_errors);
		perf_cancel(_sample_perf);
		return;
	}

	// Each value is 24 bits, low byte first: bytes 0x56, 0x34, 0x12 make 0x123456. Pressure comes
	// first, then temperature.
	const bmp3_uncomp_data uncomp{
		static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[2]) << 8 | data[1],
		static_cast<uint32_t>(data[6]) << 16 | static_cast<uint32_t>(data[5]) << 8 | data[4],
	};
	bmp3_data comp{};
	bmp3_compensate_data(uncomp, &_cal, &comp);

	sensor_baro_s report{};
	report.timestamp_sample = timestamp_sample;
	report.device_id = _interface->get_device_id();
	// Compensation yields hundredths: 10132500 becomes 101325 Pa, and 2500 becomes 25 degC.
	report.pressure = static_cast<float>(static_cast<double>(comp.pressure) * 0.01);
	report.temperature = static_cast<float>(static_cast<double>(comp.temperature) * 0.01);
	// Failed runs publish nothing, so their errors show up in the next good report.
	report.error_count = static_cast<uint32_t>(perf_event_count(_comms_errors));
	report.timestamp = hrt_absolute_time();
	_sensor_baro_pub.publish(report);

	perf_end(_sample_perf);
}

void BMP388::print_status()
{
	I2CSPIDriverBase::print_status();
	// The ids are the ones init() stored; the chip is not read again for them.
	vyr_printf("chip id:  0x%02x rev id:  0x%02x\n", _chip_id, _chip_rev_id);
	perf_print_counter(_sample_perf);
	perf_print_counter(_measure_perf);
	perf_print_counter(_comms_errors);
	vyr_printf("measurement interval:  %u us \n", _measure_interval);
}
