/*
 * vl53l0x: chip initialisation, single-measurement cycle and the shell command.
 */
#define MODULE_NAME "vl53l0x"

#include "VL53L0X.hpp"

#include "../common/i2c_range_command.hpp"

#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_common/log.h>

#include <errno.h>

namespace
{

constexpr uint8_t kSysrangeStart = 0x00;
constexpr uint8_t kSystemSequenceConfig = 0x01;
constexpr uint8_t kSystemInterruptConfigGpio = 0x0A;
constexpr uint8_t kSystemInterruptClear = 0x0B;
constexpr uint8_t kResultInterruptStatus = 0x13;
constexpr uint8_t kResultRange = 0x1E;   // 0x14 + 10: the range in mm, high byte first
constexpr uint8_t kMsrcConfigControl = 0x60;
constexpr uint8_t kFinalRangeSignalRateLimit = 0x44;
constexpr uint8_t kGpioHvMuxActiveHigh = 0x84;
constexpr uint8_t kVhvConfigPadSclSdaExtsupHv = 0x89;
constexpr uint8_t kSpadMap = 0xB0;

constexpr uint32_t kCycleUs = 50000;
constexpr uint32_t kPollUs = 1000;

// The chip maker's tuning settings (register, value), written after the reference SPADs.
constexpr uint8_t kTuning[][2] = {
	{0xFF, 0x01}, {0x00, 0x00}, {0xFF, 0x00}, {0x09, 0x00}, {0x10, 0x00}, {0x11, 0x00}, {0x24, 0x01},
	{0x25, 0xFF}, {0x75, 0x00}, {0xFF, 0x01}, {0x4E, 0x2C}, {0x48, 0x00}, {0x30, 0x20}, {0xFF, 0x00},
	{0x30, 0x09}, {0x54, 0x00}, {0x31, 0x04}, {0x32, 0x03}, {0x40, 0x83}, {0x46, 0x25}, {0x60, 0x00},
	{0x27, 0x00}, {0x50, 0x06}, {0x51, 0x00}, {0x52, 0x96}, {0x56, 0x08}, {0x57, 0x30}, {0x61, 0x00},
	{0x62, 0x00}, {0x64, 0x00}, {0x65, 0x00}, {0x66, 0xA0}, {0xFF, 0x01}, {0x22, 0x32}, {0x47, 0x14},
	{0x49, 0xFF}, {0x4A, 0x00}, {0xFF, 0x00}, {0x7A, 0x0A}, {0x7B, 0x00}, {0x78, 0x21}, {0xFF, 0x01},
	{0x23, 0x34}, {0x42, 0x00}, {0x44, 0xFF}, {0x45, 0x26}, {0x46, 0x05}, {0x40, 0x40}, {0x0E, 0x06},
	{0x20, 0x1A}, {0x43, 0x40}, {0xFF, 0x00}, {0x34, 0x03}, {0x35, 0x44}, {0xFF, 0x01}, {0x31, 0x04},
	{0x4B, 0x09}, {0x4C, 0x05}, {0x4D, 0x04}, {0xFF, 0x00}, {0x44, 0x00}, {0x45, 0x20}, {0x47, 0x08},
	{0x48, 0x28}, {0x67, 0x00}, {0x70, 0x04}, {0x71, 0x01}, {0x72, 0xFE}, {0x76, 0x00}, {0x77, 0x00},
	{0xFF, 0x01}, {0x0D, 0x01}, {0xFF, 0x00}, {0x80, 0x01}, {0x01, 0xF8}, {0xFF, 0x01}, {0x8E, 0x01},
	{0x00, 0x01}, {0xFF, 0x00}, {0x80, 0x00},
};

} // namespace

constexpr uint8_t VL53L0X::DEVTYPE;
constexpr uint8_t VL53L0X::DEFAULT_ADDRESS;
constexpr int VL53L0X::DEFAULT_FREQUENCY;
constexpr hrt_abstime VL53L0X::kWaitLimitUs;

VL53L0X::VL53L0X(const I2CSPIDriverConfig &config) :
	I2C(config),
	I2CSPIDriver(config),
	_vyr_rangefinder(get_device_id(), static_cast<uint8_t>(config.rotation))
{
	_vyr_rangefinder.set_rangefinder_type(distance_sensor_s::MAV_DISTANCE_SENSOR_LASER);
	_vyr_rangefinder.set_min_distance(0.f);
	_vyr_rangefinder.set_max_distance(2.f);
	_vyr_rangefinder.set_fov(0.436332f);
	_retries = 1;
}

VL53L0X::~VL53L0X()
{
	perf_free(_comms_errors);
	perf_free(_sample_perf);
}

int VL53L0X::read_register(uint8_t reg, uint8_t &value)
{
	return transfer(&reg, 1, &value, 1);
}

// The register address and its value go out in one transfer.
int VL53L0X::write_register(uint8_t reg, uint8_t value)
{
	const uint8_t cmd[] = {reg, value};
	return transfer(cmd, sizeof(cmd), nullptr, 0);
}

// Sends the pairs in table order and stops at the first failure, leaving the earlier ones written.
// Order and repeats matter: 0xFF, for one, is written several times with different values around
// groups of other registers.
int VL53L0X::write_regs(const uint8_t (*pairs)[2], unsigned count)
{
	for (unsigned i = 0; i < count; i++) {
		if (write_register(pairs[i][0], pairs[i][1]) != 0) {
			return -EIO;
		}
	}

	return 0;
}

// Polls once a millisecond until any bit under the mask is set (want true) or all of them are
// clear (want false). With mask 0x07, a value of 0x04 is enough for true. It sleeps in place, so
// it serves the set-up steps only; measure() polls by rescheduling itself instead.
int VL53L0X::wait_for(uint8_t reg, uint8_t mask, bool want)
{
	const hrt_abstime start = hrt_absolute_time();

	for (;;) {
		uint8_t value = 0;

		if (read_register(reg, value) != 0) {
			return -EIO;
		}

		if (((value & mask) != 0) == want) {
			return 0;
		}

		// Checked after the read, so the register is read at least once and a late but good answer
		// still counts.
		if (hrt_elapsed_time(&start) >= kWaitLimitUs) {
			VYR_ERR("no answer from register 0x%02x", reg);
			return -ETIMEDOUT;
		}

		vyr_usleep(kPollUs);
	}
}

int VL53L0X::probe()
{
	uint8_t value = 0;

	// The chip's identity lies in how it takes these steps: any failure means it is not here.
	if (read_register(kVhvConfigPadSclSdaExtsupHv, value) != 0
	    || write_register(kVhvConfigPadSclSdaExtsupHv, value | 0x01) != 0
	    || write_register(0x88, 0x00) != 0) {
		return -EIO;
	}

	const uint8_t enter[][2] = {{0x80, 0x01}, {0xFF, 0x01}, {0x00, 0x00}};
	const uint8_t leave[][2] = {{0x00, 0x01}, {0xFF, 0x00}, {0x80, 0x00}};

	// The value of 0x91 can be taken only between the enter and leave writes. It is kept in
	// _stop_variable, because measure() has to write it back before each start.
	if (write_regs(enter, 3) != 0 || read_register(0x91, _stop_variable) != 0 || write_regs(leave, 3) != 0
	    || read_register(kMsrcConfigControl, value) != 0 || write_register(kMsrcConfigControl, value | 0x12) != 0) {
		return -EIO;
	}

	// Final-range signal rate limit 0.25 MCPS (9.7 fixed point).
	const uint8_t rate_limit[] = {kFinalRangeSignalRateLimit, 0x19, 0x99};

	if (transfer(rate_limit, sizeof(rate_limit), nullptr, 0) != 0 || write_register(kSystemSequenceConfig, 0xFF) != 0) {
		return -EIO;
	}

	return sensor_init();
}

// Reads from the chip how many reference SPADs to use and of which type, then cuts the chip's own
// SPAD map down to that number and writes it back.
int VL53L0X::spad_setup()
{
	uint8_t value = 0;
	const uint8_t step1[][2] = {{0x80, 0x01}, {0xFF, 0x01}, {0x00, 0x00}, {0xFF, 0x06}};
	const uint8_t step2[][2] = {{0xFF, 0x07}, {0x81, 0x01}, {0x80, 0x01}, {0x94, 0x6B}, {0x83, 0x00}};

	// The chained conditions keep the order: each step runs only if the one before it succeeded.
	if (write_regs(step1, 4) != 0 || read_register(0x83, value) != 0 || write_register(0x83, value | 0x04) != 0
	    || write_regs(step2, 5) != 0 || wait_for(0x83, 0xFF, true) != 0 || write_register(0x83, 0x01) != 0) {
		return -EIO;
	}

	uint8_t info = 0;
	const uint8_t step3[][2] = {{0x81, 0x00}, {0xFF, 0x06}};

	if (read_register(0x92, info) != 0 || write_regs(step3, 2) != 0 || read_register(0x83, value) != 0
	    || write_register(0x83, value & 0xFB) != 0) {
		return -EIO;
	}

	// Bit 7 is the type and the lower seven bits the count: 0x85 means 5 aperture SPADs.
	const uint8_t spad_count = info & 0x7F;
	const bool aperture = (info & 0x80) != 0;
	const uint8_t step4[][2] = {{0xFF, 0x01}, {0x00, 0x01}, {0xFF, 0x00}, {0x80, 0x00}};
	// The first element holds the register address and the other six the 48 map bits, so the
	// edited array can be sent back in one transfer.
	uint8_t map[7] {kSpadMap};
	const uint8_t reg = kSpadMap;

	if (write_regs(step4, 4) != 0 || transfer(&reg, 1, &map[1], 6) != 0) {
		return -EIO;
	}

	const uint8_t step5[][2] = {{0xFF, 0x01}, {0x4F, 0x00}, {0x4E, 0x2C}, {0xFF, 0x00}, {0xB6, 0xB4}};

	if (write_regs(step5, 5) != 0) {
		return -EIO;
	}

	// Keep the first spad_count SPADs of the right type (aperture ones start at 12).
	const unsigned first = aperture ? 12 : 0;
	unsigned enabled = 0;

	// With 5 aperture SPADs, bits 0 to 11 are cleared, the first five set bits from 12 on are kept
	// and all later ones cleared. Bits already clear are not counted. Bit 12 is bit 4 of map[2],
	// as map[0] is the address.
	for (unsigned i = 0; i < 48; i++) {
		uint8_t &byte = map[1 + i / 8];
		const uint8_t bit = static_cast<uint8_t>(1u << (i % 8));

		if (i < first || enabled == spad_count) {
			byte &= static_cast<uint8_t>(~bit);

		} else if ((byte & bit) != 0) {
			enabled++;
		}
	}

	return transfer(map, sizeof(map), nullptr, 0) == 0 ? 0 : -EIO;
}

// Runs one calibration: start, wait for the interrupt status, clear it, then stop. The clearing
// matters, since a flag left set would end the next wait at once.
int VL53L0X::single_ref_calibration(uint8_t vhv_init_byte)
{
	if (write_register(kSysrangeStart, vhv_init_byte | 0x01) != 0 || wait_for(kResultInterruptStatus, 0x07, true) != 0
	    || write_register(kSystemInterruptClear, 0x01) != 0 || write_register(kSysrangeStart, 0x00) != 0) {
		return -EIO;
	}

	return 0;
}

// Last part of probe(). The interrupt is configured before the calibrations because they wait on
// its status register.
int VL53L0X::sensor_init()
{
	uint8_t value = 0;

	if (spad_setup() != 0 || write_regs(kTuning, sizeof(kTuning) / sizeof(kTuning[0])) != 0) {
		return -EIO;
	}

	// New-sample-ready interrupt, active low.
	if (write_register(kSystemInterruptConfigGpio, 0x04) != 0 || read_register(kGpioHvMuxActiveHigh, value) != 0
	    || write_register(kGpioHvMuxActiveHigh, value & 0xEF) != 0 || write_register(kSystemInterruptClear, 0x01) != 0
	    || write_register(kSystemSequenceConfig, 0xE8) != 0) {
		return -EIO;
	}

	// Each calibration needs its own sequence setting: 0x01 with start byte 0x40, which is sent as
	// 0x41, then 0x02 with 0x00. The last write puts back 0xE8 for normal ranging, so it must stay
	// after both.
	if (write_register(kSystemSequenceConfig, 0x01) != 0 || single_ref_calibration(0x40) != 0
	    || write_register(kSystemSequenceConfig, 0x02) != 0 || single_ref_calibration(0x00) != 0
	    || write_register(kSystemSequenceConfig, 0xE8) != 0) {
		return -EIO;
	}

	return 0;
}

int VL53L0X::init()
{
	if (I2C::init() != 0) {
		return -1;
	}

	_vyr_rangefinder.set_device_id(get_device_id());
	_vyr_rangefinder.set_device_type(DEVTYPE);
	// The first run starts a measurement, and from then on each run schedules the next.
	ScheduleNow();
	return 0;
}

// Advances one measurement over as many runs as it takes, without blocking the bus queue. False
// means it is not ready and the next poll is already scheduled; true means collect() should
// follow. The two flags remember the stage reached, so a poll does not start the chip again.
bool VL53L0X::measure()
{
	if (_new_measurement) {
		_new_measurement = false;
		// The saved stop value goes in first and the start bit last.
		const uint8_t start[][2] = {{0x80, 0x01}, {0xFF, 0x01}, {0x00, 0x00}, {0x91, _stop_variable}, {0x00, 0x01},
			{0xFF, 0x00}, {0x80, 0x00}, {kSysrangeStart, 0x01}
		};

		if (write_regs(start, 8) != 0) {
			perf_count(_comms_errors);
			// Set again so that the next poll repeats the whole start sequence, not just the part
			// that failed.
			_new_measurement = true;
			ScheduleDelayed(kPollUs);
			return false;
		}
	}

	uint8_t value = 0;

	if (!_measurement_started) {
		// The start bit must read back as 0 before the result is polled; a failed read counts as
		// not yet and is tried again in 1 ms.
		if (read_register(kSysrangeStart, value) != 0 || (value & 0x01) != 0) {
			ScheduleDelayed(kPollUs);
			return false;
		}

		_measurement_started = true;
	}

	// Any of the low three status bits means that a result is waiting.
	if (read_register(kResultInterruptStatus, value) != 0 || (value & 0x07) == 0) {
		ScheduleDelayed(kPollUs);
		return false;
	}

	_collect_phase = true;
	const uint8_t reg = kResultRange;
	// Only sets the register address; collect() reads the two bytes in a transfer of its own.
	const int ret = transfer(&reg, 1, nullptr, 0);

	if (ret != 0) {
		perf_count(_comms_errors);
		vyr_printf("%s i2c::transfer returned %d\n", _name, ret);
	}

	return true;
}

int VL53L0X::collect()
{
	perf_begin(_sample_perf);
	const hrt_abstime timestamp_sample = hrt_absolute_time();
	uint8_t val[2] {};
	// Reset before the read, so that a failed read also leads to a new measurement rather than to
	// polling the old one.
	_new_measurement = true;
	_measurement_started = false;

	if (transfer(nullptr, 0, val, sizeof(val)) != 0) {
		perf_count(_comms_errors);
		perf_end(_sample_perf);
		return -EIO;
	}

	// The result is read: let the chip raise its flag again for the next one.
	write_register(kSystemInterruptClear, 0x01);
	// High byte first: 0x01 and 0xF4 give 500 mm, published as 0.5 m.
	const uint16_t distance_mm = static_cast<uint16_t>(val[0] << 8 | val[1]);
	_vyr_rangefinder.update(timestamp_sample, distance_mm * 0.001f);
	perf_end(_sample_perf);
	return 0;
}

void VL53L0X::RunImpl()
{
	if (!measure()) {
		return; // measure() has asked for the next poll
	}

	_collect_phase = false;
	collect();
	// Scheduled whether or not collect() succeeded. The 50 ms run from the end of one measurement
	// to the start of the next, so the full period is longer by the measuring time.
	ScheduleDelayed(kCycleUs);
}

void VL53L0X::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_comms_errors);
	perf_print_counter(_sample_perf);
}

namespace
{

const BusSensorCommand kCommand = i2c_range_finder_command("vl53l0x", VL53L0X::DEFAULT_ADDRESS,
		VL53L0X::DEFAULT_FREQUENCY, VL53L0X::DEVTYPE, VL53L0X::module_start);

} // namespace

BUS_SENSOR_COMMAND_ENTRY(vl53l0x, VL53L0X, kCommand)
