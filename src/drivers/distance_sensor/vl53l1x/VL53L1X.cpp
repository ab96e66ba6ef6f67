/*
 * vl53l1x: chip set-up, data-ready polling, region-of-interest cycle and the shell command.
 */
#define MODULE_NAME "vl53l1x"

#include "VL53L1X.hpp"

#include "../common/i2c_range_command.hpp"

#include <vyr/clock.h>
#include <vyr_common/log.h>

#include <errno.h>

namespace
{

// Sets the chip ranging on its own, then collects finished results on a fixed cycle and hands them
// to _vyr_rangefinder in metres. init() runs sensor_init(), which loads the configuration and
// leaves the chip ranging, and then schedules the first RunImpl(); from there RunImpl()
// reschedules itself. Each run asks data_ready(), calls collect() when a result waits, and then
// selects the next region-of-interest centre. The write helpers all end in write_block(), which
// sends the register number and the data in one transfer. Clearing the interrupt flag after a
// result is what lets the chip hand over the next one.
constexpr uint16_t kI2cSlaveDeviceAddress = 0x0001;
constexpr uint16_t kVhvConfigTimeoutMacropLoopBound = 0x0008;
constexpr uint16_t kVhvConfigInit = 0x000B;
constexpr uint16_t kConfigFirst = 0x002D;
constexpr uint16_t kGpioHvMuxCtrl = 0x0030;
constexpr uint16_t kGpioTioHvStatus = 0x0031;
constexpr uint16_t kPhasecalTimeoutMacrop = 0x004B;
constexpr uint16_t kRangeTimeoutMacropA = 0x005E;
constexpr uint16_t kRangeVcselPeriodA = 0x0060;
constexpr uint16_t kRangeTimeoutMacropB = 0x0061;
constexpr uint16_t kRangeVcselPeriodB = 0x0063;
constexpr uint16_t kValidPhaseHigh = 0x0069;
constexpr uint16_t kIntermeasurementPeriod = 0x006C;
constexpr uint16_t kSdConfigWoiSd0 = 0x0078;
constexpr uint16_t kSdConfigInitialPhaseSd0 = 0x007A;
constexpr uint16_t kRoiConfigUserRoiRequestedGlobalXySize = 0x0080;
constexpr uint16_t kSystemInterruptClear = 0x0086;
constexpr uint16_t kSystemModeStart = 0x0087;
constexpr uint16_t kResultRangeStatus = 0x0089;
constexpr uint16_t kResultFinalRangeMm = 0x0096;
constexpr uint16_t kOscCalibrateVal = 0x00DE;
constexpr uint16_t kRoiConfigUserRoiCentreSpad = 0x013E;

constexpr uint32_t kCycleUs = 50000;
constexpr uint32_t kIntermeasurementMs = 200;
constexpr uint8_t kMinRangeFail = 13;

// The chip maker's default configuration of registers 0x2D to 0x87.
constexpr uint8_t kDefaultConfiguration[] = {
	0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x02, 0x08, 0x00, 0x08, 0x10, 0x01, 0x01, 0x00, 0x00, 0x00,
	0x00, 0xFF, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x0B, 0x00, 0x00, 0x02, 0x0A, 0x21,
	0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x38, 0xFF, 0x01, 0x00, 0x08, 0x00,
	0x00, 0x01, 0xCC, 0x0F, 0x01, 0xF1, 0x0D, 0x01, 0x68, 0x00, 0x80, 0x08, 0xB8, 0x00, 0x00, 0x00,
	0x00, 0x0F, 0x89, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0F, 0x0D, 0x0E, 0x0E, 0x00,
	0x00, 0x02, 0xC7, 0xFF, 0x9B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
};
// 0x87 - 0x2D + 1 is 91 bytes. A missing or extra byte would shift the values after it onto the
// wrong registers, and write_block() sizes its buffer from this array too.
static_assert(sizeof(kDefaultConfiguration) == 0x87 - 0x2D + 1, "one byte per register 0x2D..0x87");

} // namespace

// Before C++17 a static constexpr member needs this definition outside the class once it is used
// as an object, as the two tables are when indexed at run time.
constexpr uint8_t VL53L1X::DEVTYPE;
constexpr uint8_t VL53L1X::DEFAULT_ADDRESS;
constexpr int VL53L1X::DEFAULT_FREQUENCY;
constexpr hrt_abstime VL53L1X::kWaitLimitUs;
constexpr uint8_t VL53L1X::status_rtn[24];
constexpr uint8_t VL53L1X::roi_center[15];

VL53L1X::VL53L1X(const I2CSPIDriverConfig &config) :
	I2C(config),
	I2CSPIDriver(config),
	_vyr_rangefinder(get_device_id(), static_cast<uint8_t>(config.rotation))
{
	_vyr_rangefinder.set_rangefinder_type(distance_sensor_s::MAV_DISTANCE_SENSOR_LASER);
	_vyr_rangefinder.set_min_distance(0.f);
	_vyr_rangefinder.set_max_distance(4.f);
	_vyr_rangefinder.set_fov(0.471239f);
	// The higher retry count covers the first contact; probe() lowers it to 1 once the chip has
	// answered with its address.
	_retries = 3;
}

VL53L1X::~VL53L1X()
{
	perf_free(_comms_errors);
	perf_free(_sample_perf);
}

int VL53L1X::read8(uint16_t reg, uint8_t &value)
{
	const uint8_t addr[] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
	return transfer(addr, sizeof(addr), &value, 1);
}

int VL53L1X::read16(uint16_t reg, uint16_t &value)
{
	const uint8_t addr[] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
	uint8_t data[2] {};
	const int ret = transfer(addr, sizeof(addr), data, sizeof(data));
	// Assigned even when the transfer failed, so callers must check the return value before they
	// use it.
	value = static_cast<uint16_t>(data[0] << 8 | data[1]);
	return ret;
}

int VL53L1X::write_block(uint16_t reg, const uint8_t *data, unsigned len)
{
	// Two bytes of register number, high byte first, then room for the longest block, the default
	// configuration.
	uint8_t buf[2 + sizeof(kDefaultConfiguration)] {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};

	if (len > sizeof(buf) - 2) {
		return -EINVAL;
	}

	for (unsigned i = 0; i < len; i++) {
		buf[2 + i] = data[i];
	}

	return transfer(buf, 2 + len, nullptr, 0);
}

int VL53L1X::write8(uint16_t reg, uint8_t value)
{
	return write_block(reg, &value, 1);
}

int VL53L1X::write16(uint16_t reg, uint16_t value)
{
	const uint8_t data[] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
	return write_block(reg, data, sizeof(data));
}

int VL53L1X::write32(uint16_t reg, uint32_t value)
{
	const uint8_t data[] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
				static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)
			       };
	return write_block(reg, data, sizeof(data));
}

int VL53L1X::probe()
{
	uint8_t address = 0;

	// The register holds the chip's own bus address, so a match shows that 16-bit register reads
	// work and that the answer comes from the addressed device.
	if (read8(kI2cSlaveDeviceAddress, address) != 0 || address != get_device_address()) {
		return -EIO;
	}

	_retries = 1;
	return 0;
}

int VL53L1X::data_ready(bool &ready)
{
	uint8_t mux = 0;
	uint8_t status = 0;

	if (read8(kGpioHvMuxCtrl, mux) != 0 || read8(kGpioTioHvStatus, status) != 0) {
		return -EIO;
	}

	// Bit 4 of the mux register gives the level of the ready signal: when set, status bit 0 reads
	// 0 for a ready result, otherwise 1. With mux 0x10 and status 0x02 the result is ready. On a
	// bus error the caller's flag is left as it was.
	const uint8_t polarity = (mux & 0x10) != 0 ? 0 : 1;
	ready = (status & 0x01) == polarity;
	return 0;
}

int VL53L1X::sensor_init()
{
	// The block ends with the mode start register itself (0x87), so the start value 0x40 has to be
	// written after it.
	if (write_block(kConfigFirst, kDefaultConfiguration, sizeof(kDefaultConfiguration)) != 0
	    || write8(kSystemModeStart, 0x40) != 0) {
		return -EIO;
	}

	// One ranging settles the chip; a chip that never finishes it is not usable.
	const hrt_abstime start = hrt_absolute_time();
	bool ready = false;

	while (!ready) {
		if (data_ready(ready) != 0) {
			return -EIO;
		}

		// Tested only after a fresh poll, so a result that arrives right at the limit still
		// counts.
		if (!ready && hrt_elapsed_time(&start) >= kWaitLimitUs) {
			VYR_ERR("no first measurement");
			return -ETIMEDOUT;
		}

		if (!ready) {
			vyr_usleep(1000);
		}
	}

	// The chain below runs in order and stops at the first failure: it clears the settling result,
	// stops ranging, and only then changes settings. The oscillator value is read last, for the
	// period.
	uint16_t osc = 0;

	// Long distance mode, 200 ms timing budget, a 3x3 region of interest.
	if (write8(kSystemInterruptClear, 0x01) != 0 || write8(kSystemModeStart, 0x00) != 0
	    || write8(kVhvConfigTimeoutMacropLoopBound, 0x09) != 0 || write8(kVhvConfigInit, 0x00) != 0
	    || write8(kPhasecalTimeoutMacrop, 0x0A) != 0 || write8(kRangeVcselPeriodA, 0x0F) != 0
	    || write8(kRangeVcselPeriodB, 0x0D) != 0 || write8(kValidPhaseHigh, 0xB8) != 0
	    || write16(kSdConfigWoiSd0, 0x0F0D) != 0 || write16(kSdConfigInitialPhaseSd0, 0x0E0E) != 0
	    || write16(kRangeTimeoutMacropA, 729) != 0 || write16(kRangeTimeoutMacropB, 760) != 0
	    || write8(kRoiConfigUserRoiRequestedGlobalXySize, 0x33) != 0
	    || write8(kRoiConfigUserRoiCentreSpad, roi_center[0]) != 0 || read16(kOscCalibrateVal, osc) != 0) {
		return -EIO;
	}

	// The period register counts in steps of the chip's oscillator, hence the scaling by the
	// calibration value. Only its low ten bits count, so the result is at most about 200 * 1023 *
	// 1.075 = 219945.
	const uint32_t period = static_cast<uint32_t>(kIntermeasurementMs * (osc & 0x3FF) * 1.075);

	// Ranging restarts only once the period is in place.
	if (write32(kIntermeasurementPeriod, period) != 0 || write8(kSystemModeStart, 0x40) != 0) {
		return -EIO;
	}

	return 0;
}

int VL53L1X::init()
{
	if (I2C::init() != 0) {
		return -1;
	}

	if (sensor_init() != 0) {
		perf_count(_comms_errors);
		return -1;
	}

	_vyr_rangefinder.set_device_id(get_device_id());
	_vyr_rangefinder.set_device_type(DEVTYPE);
	ScheduleDelayed(kCycleUs);
	return 0;
}

int VL53L1X::collect()
{
	perf_begin(_sample_perf);
	// Taken before the bus reads, so that their duration does not shift the sample time.
	const hrt_abstime timestamp_sample = hrt_absolute_time();
	uint8_t raw_status = 0;

	if (read8(kResultRangeStatus, raw_status) != 0) {
		perf_count(_comms_errors);
		perf_end(_sample_perf);
		return -EIO;
	}

	// Five bits reach 31 but the table ends at 23, hence the bounds check. A raw 0x89 gives index
	// 9 and status 0; a raw 0x1C gives index 28 and so 255.
	const uint8_t index = raw_status & 0x1F;
	const uint8_t status = index < sizeof(status_rtn) ? status_rtn[index] : 255;

	if (status == kMinRangeFail) {
		// Cleared all the same: the chip holds its next result back until the flag is.
		write8(kSystemInterruptClear, 0x01);
		perf_count(_comms_errors);
		perf_end(_sample_perf);
		return -EIO;
	}

	uint16_t distance_mm = 0;

	// The distance is read before the flag is cleared, because clearing releases the next result.
	// If the read fails the flag stays set, and the next run finds the result still waiting.
	if (read16(kResultFinalRangeMm, distance_mm) != 0 || write8(kSystemInterruptClear, 0x01) != 0) {
		perf_count(_comms_errors);
		perf_end(_sample_perf);
		return -EIO;
	}

	_vyr_rangefinder.update(timestamp_sample, distance_mm * 0.001f);
	perf_end(_sample_perf);
	return 0;
}

void VL53L1X::RunImpl()
{
	bool ready = false;

	// The chip ranges every 200 ms and this runs every 50 ms, so many runs find nothing ready and
	// just go on.
	if (data_ready(ready) == 0 && ready) {
		collect();
	}

	ScheduleDelayed(kCycleUs);
	// Index 0 was written by sensor_init(), so the first run moves on to index 1; after 14 it
	// wraps to 0.
	_zone_index = static_cast<uint8_t>((_zone_index + 1) % _zone_limit);

	if (write8(kRoiConfigUserRoiCentreSpad, roi_center[_zone_index]) != 0) {
		perf_count(_comms_errors);
	}
}

void VL53L1X::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_comms_errors);
	perf_print_counter(_sample_perf);
}

namespace
{

const BusSensorCommand kCommand = i2c_range_finder_command("vl53l1x", VL53L1X::DEFAULT_ADDRESS,
		VL53L1X::DEFAULT_FREQUENCY, VL53L1X::DEVTYPE, VL53L1X::module_start);

} // namespace

BUS_SENSOR_COMMAND_ENTRY(vl53l1x, VL53L1X, kCommand)
