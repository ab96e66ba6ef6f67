/*
 * RM3100 driver: built-in self test, configuration and read cycle.
 */
#define MODULE_NAME "rm3100"

#include "RM3100.hpp"

#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr_common/log.h>

#include <errno.h>

using namespace rm3100;

namespace
{

const MagnetometerIdentity kIdentityI2C{
	ADDR_REVID, 1, {RM3100_REVID, 0, 0}, "%s RM3100 bad ID: %02x\n", "%s RM3100 read_reg fail\n", false,
};

const MagnetometerIdentity kIdentitySPI{
	ADDR_REVID, 1, {RM3100_REVID, 0, 0}, "%s RM3100 ID: %02x\n", "%s RM3100 read_reg fail\n", false,
};

// The chip measures up to 800 uT: a value beyond (75 counts per uT) is no field.
constexpr int32_t kRangeCounts = 800 * 75;

// The self test is given this long to finish.
constexpr hrt_abstime kSelfTestTimeout_us = 26000;

const MagnetometerCommand kCommand{
	"rm3100", true, true, I2C_SPEED, SPI_SPEED, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "", nullptr,
	nullptr, nullptr, &RM3100::module_start,
};

// Joins three bytes, high byte first, into a signed value. The join alone is never negative, so
// bit 23 decides whether 2^24 is taken off: FF FF FF is 16777215 - 16777216 = -1.
int32_t sign_extend_24(const uint8_t *p)
{
	int32_t value = static_cast<int32_t>(p[0]) << 16 | static_cast<int32_t>(p[1]) << 8 | p[2];
	return (value & 0x800000) ? value - 0x1000000 : value;
}

} // namespace

MAGNETOMETER_COMMAND_ENTRY(rm3100, RM3100, kCommand)

RM3100_I2C::RM3100_I2C(const I2CSPIDriverConfig &config) : MagnetometerI2C(config, kIdentityI2C, true) {}

RM3100_SPI::RM3100_SPI(const I2CSPIDriverConfig &config) : MagnetometerSPI(config, kIdentitySPI, 0x80) {}

RM3100::RM3100(device::Device *interface, const I2CSPIDriverConfig &config) :
	InterfaceDriver(interface, config)
{
}

RM3100::~RM3100()
{
	perf_free(_reset_perf);
	perf_free(_range_error_perf);
	perf_free(_bad_transfer_perf);
}

// The self test comes first because it leaves the chip with measuring not started;
// set_default_register_values() then overwrites those registers. The first read follows one
// interval later.
int RM3100::init()
{
	if (self_test() != 0) {
		VYR_ERR("self test failed");
	}

	set_default_register_values();
	ScheduleOnInterval(MEASURE_INTERVAL, MEASURE_INTERVAL);
	return 0;
}

void RM3100::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_reset_perf);
	perf_print_counter(_range_error_perf);
	perf_print_counter(_bad_transfer_perf);
}

int RM3100::write(uint8_t reg, uint8_t value)
{
	return _interface->write(reg, &value, 1);
}

int RM3100::self_test()
{
	int ret;

	// The poll request goes last, as it starts the measurement that the test runs on. The chain
	// stops at the first write that fails and returns its error.
	if ((ret = write(ADDR_CMM, CMM_SELF_TEST)) != 0 || (ret = write(ADDR_HSHAKE, HSHAKE_SELF_TEST)) != 0
	    || (ret = write(ADDR_BIST, BIST_SELF_TEST)) != 0 || (ret = write(ADDR_POLL, POLL_XYZ)) != 0) {
		return ret;
	}

	// The test is done when the chip has data ready with the test still enabled.
	const hrt_abstime start = hrt_absolute_time();
	uint8_t status = 0;
	uint8_t bist = 0;

	// Spins on bus reads without sleeping, so the caller is held until the test ends, a read fails
	// or the timeout passes.
	for (;;) {
		if ((ret = _interface->read(ADDR_STATUS, &status, 1)) != 0 || (ret = _interface->read(ADDR_BIST, &bist, 1)) != 0) {
			return ret;
		}

		if ((status & STATUS_DRDY) && (bist & BIST_STE)) {
			break;
		}

		if (hrt_elapsed_time(&start) > kSelfTestTimeout_us) {
			VYR_ERR("built-in self test incomplete");
			// The test is still enabled on this path; init() goes on to
			// set_default_register_values(), which writes 0 to BIST.
			return -ETIMEDOUT;
		}
	}

	// Example: 0xDF holds 0x10 and 0x40 but not 0x20, so x and z pass and y fails.
	const bool x = bist & BIST_XOK;
	const bool y = bist & BIST_YOK;
	const bool z = bist & BIST_ZOK;
	ret = 0;

	if (!(x && y && z)) {
		VYR_ERR("built-in self test failed: 0x%2X x:%s y:%s z:%s", bist, x ? "Pass" : "Fail", y ? "Pass" : "Fail",
			z ? "Pass" : "Fail");
		// Kept rather than returned, so that the test is switched off before the verdict goes
		// back.
		ret = -EIO;
	}

	if (write(ADDR_BIST, 0) != 0) {
		VYR_ERR("Failed to disable built-in self test");
		return -EIO;
	}

	return ret;
}

void RM3100::set_default_register_values()
{
	perf_count(_reset_perf);

	uint8_t cycle_counts[6];

	// High byte first for each axis: 200 is 0x00C8, sent as 00 C8 three times. The single write
	// from CCX runs on through CCY and CCZ.
	for (int i = 0; i < 3; i++) {
		cycle_counts[2 * i] = CYCLE_COUNT_DEFAULT >> 8;
		cycle_counts[2 * i + 1] = CYCLE_COUNT_DEFAULT & 0xff;
	}

	_interface->write(ADDR_CCX, cycle_counts, sizeof(cycle_counts));
	write(ADDR_HSHAKE, HSHAKE_DEFAULT);
	write(ADDR_CMM, CMM_DEFAULT);
	write(ADDR_TMRC, TMRC_DEFAULT);
	write(ADDR_BIST, 0);
	// One gauss is 100 uT, hence 75 * 100 = 7500 counts. A change of CYCLE_COUNT_DEFAULT changes
	// this factor and kRangeCounts with it.
	_vyr_mag.set_scale(1.f / 7500.f); // 75 counts per uT at 200 cycle counts
}

void RM3100::RunImpl()
{
	// Tested at the start of a run: the eleventh failure brings the score to 11, and the run after
	// it configures the chip instead of reading.
	if (_failure_count > 10) {
		// The chip stopped, or keeps failing: configure it again.
		_failure_count = 0;
		set_default_register_values();
		ScheduleOnInterval(MEASURE_INTERVAL, MEASURE_INTERVAL);
		return;
	}

	const hrt_abstime timestamp_sample = hrt_absolute_time();
	uint8_t buffer[9] {};

	if (_interface->read(ADDR_MX, buffer, sizeof(buffer)) != 0) {
		perf_count(_bad_transfer_perf);
		_failure_count++;
		return;
	}

	int32_t raw[3];
	bool in_range = true;

	for (int i = 0; i < 3; i++) {
		raw[i] = sign_extend_24(&buffer[3 * i]);
		// Both limits are inclusive: 60000 counts (8 gauss) pass, 60001 do not.
		in_range = in_range && raw[i] >= -kRangeCounts && raw[i] <= kRangeCounts;
	}

	if (!in_range) {
		perf_count(_range_error_perf);
		_failure_count++;
		return;
	}

	if (raw[0] == _raw_data_prev[0] && raw[1] == _raw_data_prev[1] && raw[2] == _raw_data_prev[2]) {
		_failure_count++; // the same reading again: a chip that stopped
		return;
	}

	// Set before update() so that the sample carries the count as it stands now.
	_vyr_mag.set_error_count(perf_event_count(_bad_transfer_perf) + perf_event_count(_range_error_perf));
	_vyr_mag.update(timestamp_sample, static_cast<float>(raw[0]), static_cast<float>(raw[1]), static_cast<float>(raw[2]));

	for (int i = 0; i < 3; i++) {
		_raw_data_prev[i] = raw[i];
	}

	// Goes down by one instead of to zero, so a chip that fails more often than it succeeds still
	// climbs to the limit.
	if (_failure_count > 0) {
		_failure_count--;
	}
}
