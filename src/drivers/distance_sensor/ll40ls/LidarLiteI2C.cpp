/*
 * ll40ls: probe, measure/collect cycle, sensor reset, register dump and the shell command.
 */
#define MODULE_NAME "ll40ls"

#include "LidarLiteI2C.hpp"

#include "../common/i2c_range_command.hpp"

#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>

namespace
{

// Measures distance with a laser on I2C by starting an acquisition and then polling for its
// result, one step per kCycleUs. The probe finds the address and the chip generation, and _model
// then decides the distance register, the byte order and how quality is worked out. The time of
// the last acquisition is the base of all timeouts. Bus errors and runs of zero readings are
// counted and end in reset_sensor(), which sleeps on the caller's thread. A register dump holds
// off new acquisitions through _pause_measurements.
constexpr uint8_t kRegAcqCommand = 0x00;
constexpr uint8_t kRegSigCountVal = 0x02;
constexpr uint8_t kRegPeak = 0x0C;
constexpr uint8_t kRegStrength = 0x0E;
constexpr uint8_t kRegDistanceV3 = 0x8F;   // high byte first; bit 7: auto-increment
constexpr uint8_t kRegDistanceV4 = 0x10;   // low byte first
constexpr uint8_t kRegUnitId = 0x16;
constexpr uint8_t kRegHwVersionV3 = 0x41;
constexpr uint8_t kRegSwVersionV3 = 0x4F;
constexpr uint8_t kRegHwVersionV4 = 0xE1;
constexpr uint8_t kRegSwVersionV4 = 0x30;

constexpr hrt_abstime kQuietCollectUs = 100000;   // a reading may still be on its way
// Between 100 and 200 ms after the acquisition a failed read already counts as an error but is
// still tried again; from 200 ms on the measurement is given up.
constexpr hrt_abstime kKeepCollectingUs = 200000;
constexpr unsigned kErrorsPerReset = 10;
constexpr uint16_t kZerosPerReset = 20;
constexpr float kMinDistance_m = 0.05f;

} // namespace

constexpr uint8_t LidarLiteI2C::DEVTYPE;
constexpr uint8_t LidarLiteI2C::DEFAULT_ADDRESS;
constexpr uint8_t LidarLiteI2C::ALTERNATE_ADDRESS;
constexpr int LidarLiteI2C::DEFAULT_FREQUENCY;
constexpr uint32_t LidarLiteI2C::kCycleUs;

LidarLiteI2C::LidarLiteI2C(const I2CSPIDriverConfig &config) :
	I2C(config),
	I2CSPIDriver(config),
	_vyr_rangefinder(get_device_id(), static_cast<uint8_t>(config.rotation))
{
	_vyr_rangefinder.set_rangefinder_type(distance_sensor_s::MAV_DISTANCE_SENSOR_LASER);
	_vyr_rangefinder.set_min_distance(kMinDistance_m);
	_vyr_rangefinder.set_max_distance(25.f);
	_vyr_rangefinder.set_fov(0.008f);
}

LidarLiteI2C::~LidarLiteI2C()
{
	perf_free(_sample_perf);
	perf_free(_comms_errors);
	perf_free(_sensor_resets);
	perf_free(_sensor_zero_resets);
}

int LidarLiteI2C::init()
{
	if (I2C::init() != 0) {
		return -1;
	}

	// Known only now: the address the probe found.
	_vyr_rangefinder.set_device_id(get_device_id());
	_vyr_rangefinder.set_device_type(DEVTYPE);
	ScheduleNow();
	return 0;
}

int LidarLiteI2C::read_register(uint8_t reg, uint8_t &value)
{
	// The chip wants the register and the read as two transfers.
	const int ret = transfer(&reg, 1, nullptr, 0);
	// If the first transfer fails, its error is returned and value is left untouched.
	return ret != 0 ? ret : transfer(nullptr, 0, &value, 1);
}

int LidarLiteI2C::write_register(uint8_t reg, uint8_t value)
{
	const uint8_t cmd[] = {reg, value};
	return transfer(cmd, sizeof(cmd), nullptr, 0);
}

int LidarLiteI2C::probe()
{
	const uint8_t addresses[] = {DEFAULT_ADDRESS, ALTERNATE_ADDRESS};

	for (const uint8_t address : addresses) {
		// The address is set before each try and stays set on success, so later transfers go to
		// the chip that answered.
		set_device_address(address);

		if (probe_address() == 0) {
			return 0;
		}
	}

	return -EIO;
}

int LidarLiteI2C::probe_address()
{
	// The v4 registers are tried first. A hardware version of 0 does not count as a v4, and the
	// older registers below then overwrite both versions.
	if (read_register(kRegHwVersionV4, _hw_version) == 0 && read_register(kRegSwVersionV4, _sw_version) == 0
	    && _hw_version != 0) {
		uint8_t id[4] {};
		bool all = true;

		for (int i = 0; i < 4; i++) {
			all = all && read_register(static_cast<uint8_t>(kRegUnitId + i), id[i]) == 0;
		}

		if (all) {
			// The v4 sends its unit id low byte first: 78 56 34 12 gives 0x12345678. If one of the
			// four reads fails, the id is left alone and the chip is still accepted.
			_unit_id = static_cast<uint32_t>(id[0]) | static_cast<uint32_t>(id[1]) << 8 |
				   static_cast<uint32_t>(id[2]) << 16 | static_cast<uint32_t>(id[3]) << 24;
		}

		_vyr_rangefinder.set_max_distance(10.f);
		_model = Model::v4;
		return 0;
	}

	if (read_register(kRegHwVersionV3, _hw_version) == 0 && read_register(kRegSwVersionV3, _sw_version) == 0) {
		uint8_t high = 0;
		uint8_t low = 0;

		if (read_register(kRegUnitId, high) == 0 && read_register(kRegUnitId + 1, low) == 0) {
			_unit_id = static_cast<uint32_t>(high) << 8 | low;
		}

		// With a unit id, a non-zero hardware version raises the limit to 35 m and a zero one
		// marks the v3hp, which keeps the 25 m of the constructor. Without a unit id both the
		// limit and the model stay as they were.
		if (_hw_version != 0 && _unit_id != 0) {
			_vyr_rangefinder.set_max_distance(35.f);

		} else if (_hw_version == 0 && _unit_id != 0) {
			_model = Model::v3hp;
		}

		_retries = 1;
		return 0;
	}

	return -EIO;
}

int LidarLiteI2C::measure()
{
	if (write_register(kRegAcqCommand, LL40LS_MSRREG_ACQUIRE) != 0) {
		count_comms_error();
		return -EIO;
	}

	// Set only after a successful write, since collect(), quality() and RunImpl() measure their
	// timeouts from here.
	_acquire_time_usec = hrt_absolute_time();
	return 0;
}

void LidarLiteI2C::count_comms_error()
{
	perf_count(_comms_errors);

	// The count is a running total, not one of errors in a row: the 10th, 20th and 30th error each
	// reset the sensor. reset_sensor() does not count its own failures, so this cannot recurse.
	if (perf_event_count(_comms_errors) % kErrorsPerReset == 0) {
		perf_count(_sensor_resets);
		reset_sensor();
	}
}

// Returns a percentage, or -1 for the v4, where quality is unknown. A failed read is told by ok
// and not by the 0 returned with it, because 0 is also a valid quality.
int8_t LidarLiteI2C::quality(float distance_m, bool *ok)
{
	*ok = true;

	if (_model == Model::v4) {
		return -1;
	}

	uint8_t strength = 0;

	if (read_register(kRegStrength, strength) != 0) {
		*ok = false;

		if (hrt_elapsed_time(&_acquire_time_usec) > kQuietCollectUs) {
			VYR_INFO("signal strength read failed");
			count_comms_error();
		}

		return 0;
	}

	// A peak or strength above the usual top of the scale still reads as full quality.
	if (_model == Model::v3hp) {
		// Strength 70 and below gives 0 and 255 gives 100; 162 gives 92 * 100 / 185 = 49.
		const int q = ((strength > 70 ? strength : 70) - 70) * 100 / 185;
		return static_cast<int8_t>(q > 100 ? 100 : q);
	}

	uint8_t peak = 0;

	if (read_register(kRegPeak, peak) != 0) {
		*ok = false;

		if (hrt_elapsed_time(&_acquire_time_usec) > kQuietCollectUs) {
			VYR_INFO("peak strength read failed");
			count_comms_error();
		}

		return 0;
	}

	// A weak return or a distance under 5 cm has no quality, however high the peak is.
	if (strength < 25 || distance_m < kMinDistance_m) {
		return 0;
	}

	// Peak 135 gives 0 and 234 gives 100. A peak of 255 would give 121, so the result is capped
	// before it is narrowed.
	const int q = ((peak > 135 ? peak : 135) - 135) * 100 / 99;
	return static_cast<int8_t>(q > 100 ? 100 : q);
}

int LidarLiteI2C::collect()
{
	perf_begin(_sample_perf);
	const uint8_t reg = _model == Model::v4 ? kRegDistanceV4 : kRegDistanceV3;
	uint8_t val[2] {};
	int ret = transfer(&reg, 1, nullptr, 0);

	if (ret == 0) {
		ret = transfer(nullptr, 0, val, sizeof(val));
	}

	// Bit 7 of the high byte set: no valid reading yet.
	const uint8_t high = _model == Model::v4 ? val[1] : val[0];
	const uint8_t low = _model == Model::v4 ? val[0] : val[1];

	if (ret != 0 || (high & 0x80) != 0) {
		perf_end(_sample_perf);

		// In the first 100 ms a failed read or a busy chip is expected, so it is not counted.
		if (hrt_elapsed_time(&_acquire_time_usec) < kQuietCollectUs) {
			return -EAGAIN;
		}

		count_comms_error();
		return -EIO;
	}

	const hrt_abstime timestamp_sample = hrt_absolute_time();
	// High byte 0x01 and low byte 0x2C make 300 cm, which is 3 m.
	const uint16_t distance_cm = static_cast<uint16_t>(high) << 8 | low;
	const float distance_m = distance_cm * 0.01f;

	if (distance_cm == 0) {
		// Only zeros in a row count, as any other distance clears the counter. The first 19 go on
		// to be published; the 20th resets the sensor instead.
		if (++_zero_counter >= kZerosPerReset) {
			_zero_counter = 0;
			perf_count(_sensor_zero_resets);
			perf_end(_sample_perf);
			reset_sensor();
			// Reporting success ends the collect phase, so RunImpl() starts a new acquisition
			// after the reset.
			return 0;
		}

	} else {
		_zero_counter = 0;
	}

	bool ok = true;
	const int8_t signal_quality = quality(distance_m, &ok);

	if (!ok) {
		perf_end(_sample_perf);
		return -EIO;
	}

	_vyr_rangefinder.update(timestamp_sample, distance_m, signal_quality);
	perf_end(_sample_perf);
	return 0;
}

// Sleeps for 81 ms in all when every write is acknowledged, and 15 ms longer when the reset write
// is not. Called from the measuring cycle, it holds up the work queue for that time.
void LidarLiteI2C::reset_sensor()
{
	vyr_usleep(15000);

	if (write_register(kRegSigCountVal, LL40LS_SIG_COUNT_VAL_MAX) != 0) {
		return;
	}

	vyr_usleep(15000);

	// The chip may not acknowledge the write that resets it: then it must show its reset value.
	if (write_register(kRegAcqCommand, LL40LS_MSRREG_RESET) != 0) {
		vyr_usleep(15000);
		uint8_t sig_cnt = 0;

		// The register was set to LL40LS_SIG_COUNT_VAL_MAX just before, so reading 0x80 shows that
		// the reset took place.
		if (read_register(kRegSigCountVal, sig_cnt) != 0 || sig_cnt != 0x80) {
			// Only this reset is given up here; the measuring cycle goes on.
			VYR_INFO("Error: ll40ls reset failure. Exiting!\n");
			return;
		}
	}

	vyr_usleep(50000);
	// The reset has put the register back to its default, so the value is written again.
	write_register(kRegSigCountVal, LL40LS_SIG_COUNT_VAL_MAX);
	vyr_usleep(1000);
}

void LidarLiteI2C::RunImpl()
{
	if (_collect_phase) {
		// A failed collection keeps the phase and is tried again next cycle. After 200 ms control
		// falls through, and a new acquisition starts in the same run.
		if (collect() != 0 && hrt_elapsed_time(&_acquire_time_usec) < kKeepCollectingUs) {
			ScheduleDelayed(kCycleUs);
			return;
		}

		_collect_phase = false;
	}

	// While paused, or after a failed write, the cycle keeps running without an acquisition and
	// tries again next time.
	if (!_pause_measurements.load() && measure() == 0) {
		_collect_phase = true;
	}

	ScheduleDelayed(kCycleUs);
}

void LidarLiteI2C::print_registers()
{
	_pause_measurements.store(true);
	VYR_INFO("registers");
	// Gives a measurement already started time to be collected before the dump uses the bus.
	vyr_usleep(50000);

	for (unsigned reg = 0; reg <= 0x67; reg++) {
		uint8_t value = 0;

		if (read_register(static_cast<uint8_t>(reg), value) == 0) {
			// The register is printed in hex but its value in decimal: 0x80 in register 2 shows as
			// 02:128.
			vyr_printf("%02x:%02u ", reg, value);

		} else {
			vyr_printf("%02x:XX ", reg);
		}

		if (reg % 16 == 15) {
			vyr_printf("\n");
		}
	}

	// The last row, 0x60 to 0x67, has eight entries and gets no line break in the loop.
	vyr_printf("\n");
	_pause_measurements.store(false);
}

void LidarLiteI2C::custom_method(const BusCLIArguments &cli)
{
	(void)cli; // the one own verb: regdump
	print_registers();
}

void LidarLiteI2C::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_perf);
	perf_print_counter(_comms_errors);
	perf_print_counter(_sensor_resets);
	perf_print_counter(_sensor_zero_resets);
	vyr_printf("poll interval:  %lu\n", static_cast<unsigned long>(kCycleUs));
}

namespace
{

// The list ends with a null pointer. custom_method() does not look at the verb, so a second one
// here would need a choice there.
const char *const kVerbs[] = {"regdump", nullptr};

void own_usage()
{
	PRINT_MODULE_USAGE_COMMAND_DESCR("regdump", "print the sensor's registers");
}

const BusSensorCommand kCommand = i2c_range_finder_command("ll40ls", LidarLiteI2C::DEFAULT_ADDRESS,
		LidarLiteI2C::DEFAULT_FREQUENCY, LidarLiteI2C::DEVTYPE, LidarLiteI2C::module_start, kVerbs, own_usage);

} // namespace

BUS_SENSOR_COMMAND_ENTRY(ll40ls, LidarLiteI2C, kCommand)
