/*
 * LSM303AGR magnetometer driver: self test, measure and collect cycle.
 */
#define MODULE_NAME "lsm303agr"

#include "LSM303AGR.hpp"

#include <drivers/magnetometer/common/RegisterTableDevice.hpp>
#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_common/log.h>

#include <math.h>

using namespace lsm303agr;

namespace
{

// The change of each axis with the self test on must lie within these (counts).
constexpr float kSelfTestMin = 15.f;
constexpr float kSelfTestMax = 500.f;

const MagnetometerCommand kCommand{
	"lsm303agr", false, true, 0, SPI_SPEED, 0, DEVTYPE, nullptr, "", nullptr, nullptr, nullptr,
	&LSM303AGR::module_start,
};

} // namespace

MAGNETOMETER_COMMAND_ENTRY(lsm303agr, LSM303AGR, kCommand)

LSM303AGR::LSM303AGR(const I2CSPIDriverConfig &config) :
	SPI(config),
	I2CSPIDriver(config),
	_vyr_mag(get_device_id(), config.rotation)
{
	_vyr_mag.set_scale(0.0015f); // 1.5 mgauss per count
}

LSM303AGR::~LSM303AGR()
{
	perf_free(_mag_sample_perf);
	perf_free(_bad_registers);
	perf_free(_bad_values);
}

// The address goes out in the first byte while the value arrives in the second, in the same
// buffer. A failed transfer returns 0, which looks like a register holding 0; a caller that must
// tell them apart compares _bad_registers before and after.
uint8_t LSM303AGR::read_reg(unsigned reg)
{
	uint8_t cmd[2] {static_cast<uint8_t>(reg | DIR_READ), 0};

	if (transfer(cmd, cmd, sizeof(cmd)) != 0) {
		perf_count(_bad_registers);
		return 0;
	}

	return cmd[1];
}

int LSM303AGR::write_reg(unsigned reg, uint8_t value)
{
	uint8_t cmd[2] {static_cast<uint8_t>(reg), value};
	const int ret = transfer(cmd, nullptr, sizeof(cmd));

	if (ret != 0) {
		perf_count(_bad_registers);
	}

	return ret;
}

int LSM303AGR::probe()
{
	return read_reg(WHO_AM_I_M) == LSM303AGR_WHO_AM_I_M ? 0 : -EIO;
}

int LSM303AGR::init()
{
	const int ret = SPI::init();

	if (ret != 0) {
		if (_debug_enabled) {
			vyr_printf("%s SPI init failed (%i)\n", _name, ret);
		}

		return ret;
	}

	// The self test leaves the chip idle with its own settings, so the configuration is written
	// again after it. The measurement started last is the one the first run collects, one interval
	// later. The self test sleeps 80 ms in all, which init has to wait for.
	reset();
	self_test();
	reset();
	measure();
	// Converts a rate in Hz to microseconds: 100 Hz gives 10000.
	_measure_interval = 1000000 / _mag_samplerate;
	_call_mag_interval = _measure_interval;
	_collect_phase = true;
	ScheduleDelayed(_measure_interval);
	return 0;
}

void LSM303AGR::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_mag_sample_perf);
	perf_print_counter(_bad_registers);
	perf_print_counter(_bad_values);
}

void LSM303AGR::reset()
{
	const struct {
		uint8_t reg;
		uint8_t value;
	} configuration[] = {
		{CFG_REG_A_M, CFG_REG_A_M_SINGLE_100HZ},
		{CFG_REG_B_M, CFG_REG_B_M_VALUE},
		{CFG_REG_C_M, CFG_REG_C_M_VALUE},
	};

	for (const auto &c : configuration) {
		write_reg(c.reg, c.value);
	}

	// A register that does not read back what was written is a bad register (the mode of the
	// first one moves on by itself once its measurement is done).
	for (const auto &c : configuration) {
		// 0xFC leaves out the two lowest bits, which hold the mode; the other registers must match
		// in full.
		const uint8_t mask = c.reg == CFG_REG_A_M ? 0xFC : 0xFF;

		if ((read_reg(c.reg) & mask) != (c.value & mask)) {
			perf_count(_bad_registers);
		}
	}
}

// Averages n readings of each axis in raw counts. n must be above zero, since it is the divisor.
void LSM303AGR::average_outputs(int n, float mean[3])
{
	double sum[3] {};

	for (int i = 0; i < n; i++) {
		read_reg(STATUS_REG_M);

		for (int axis = 0; axis < 3; axis++) {
			// The output registers follow each other as x, y, z with the low byte first, so axis 1
			// is read at offsets 2 and 3.
			const uint8_t lsb = read_reg(OUTX_L_REG_M + 2 * axis);
			const uint8_t msb = read_reg(OUTX_L_REG_M + 2 * axis + 1);
			sum[axis] += combine(lsb, msb);
		}
	}

	for (int axis = 0; axis < 3; axis++) {
		mean[axis] = static_cast<float>(sum[axis] / n);
	}
}

// Compares the mean output with the self-test field off and on. The surrounding field is in both
// means and cancels out, provided it stays steady between them. A failure is only logged, and init
// carries on.
void LSM303AGR::self_test()
{
	write_reg(CFG_REG_A_M, CFG_REG_A_M_CONTINUOUS_100HZ);
	write_reg(CFG_REG_B_M, CFG_REG_B_M_SELF_TEST);
	write_reg(CFG_REG_C_M, CFG_REG_C_M_BDU);
	vyr_usleep(20000);

	float without[3];
	average_outputs(50, without);

	write_reg(CFG_REG_C_M, CFG_REG_C_M_SELF_TEST);
	vyr_usleep(60000);
	float discarded[3];
	// One reading is thrown away after the switch, so that the second mean does not include it.
	average_outputs(1, discarded);
	float with[3];
	average_outputs(50, with);

	int difference[3];
	bool passed = true;

	for (int axis = 0; axis < 3; axis++) {
		const float change = fabsf(with[axis] - without[axis]);
		difference[axis] = static_cast<int>(change);
		// Each axis has to pass, with both limits included: a change of 15 passes and 14.9 does
		// not. The test uses the unrounded change, while the logged number is cut to a whole
		// count, so 14.9 is shown as 14.
		passed = passed && change >= kSelfTestMin && change <= kSelfTestMax;
	}

	if (!passed) {
		VYR_ERR("self-test failed");
		VYR_INFO("STATUS_M: %X", read_reg(STATUS_REG_M));
		VYR_INFO("ABS(OUTX_ST - OUTX_NOST) = %d", difference[0]);
		VYR_INFO("ABS(OUTY_ST - OUTY_NOST) = %d", difference[1]);
		VYR_INFO("ABS(OUTZ_ST - OUTZ_NOST) = %d", difference[2]);
	}

	write_reg(CFG_REG_C_M, CFG_REG_C_M_BDU);
	write_reg(CFG_REG_A_M, CFG_REG_A_M_IDLE);
}

void LSM303AGR::measure()
{
	write_reg(CFG_REG_A_M, CFG_REG_A_M_SINGLE_100HZ);
}

int LSM303AGR::collect()
{
	_vyr_mag.set_error_count(perf_event_count(_bad_registers) + perf_event_count(_bad_values));
	// read_reg reports failures only through this counter, so a copy taken before the first read
	// shows later whether one of the transfers failed.
	const uint64_t bad_registers = perf_event_count(_bad_registers);
	const hrt_abstime timestamp_sample = hrt_absolute_time();
	const uint8_t status = read_reg(STATUS_REG_M);

	if (!(status & STATUS_REG_M_Zyxda)) {
		// A clear ready bit has two causes. If the counter has not moved, the sample is just not
		// ready, and 0 lets RunImpl start a new measurement; otherwise the status read itself
		// failed.
		return perf_event_count(_bad_registers) == bad_registers ? 0 : -EIO;
	}

	perf_begin(_mag_sample_perf);
	int16_t raw[3];

	for (int axis = 0; axis < 3; axis++) {
		const uint8_t lsb = read_reg(OUTX_L_REG_M + 2 * axis);
		const uint8_t msb = read_reg(OUTX_L_REG_M + 2 * axis + 1);
		raw[axis] = combine(lsb, msb);
	}

	// One check covers all six byte reads, so a sample with a byte replaced by 0 is not published.
	if (perf_event_count(_bad_registers) != bad_registers) {
		perf_cancel(_mag_sample_perf);
		return -EIO;
	}

	for (int axis = 0; axis < 3; axis++) {
		// A saturated axis is no measurement of the field.
		if (raw[axis] == INT16_MIN || raw[axis] == INT16_MAX) {
			perf_count(_bad_values);
			perf_cancel(_mag_sample_perf);
			// Returns 0 because the bus worked: the sample is dropped and the cycle goes on. The
			// count reaches subscribers with a later sample, as the error total was set at the top
			// of collect.
			return 0;
		}
	}

	// The check above has already dropped -32768, so turning the sign of z cannot overflow here.
	_vyr_mag.update(timestamp_sample, raw[0], raw[1], negate(raw[2]));
	perf_end(_mag_sample_perf);
	return 0;
}

// Each run collects the measurement started by the run before and then starts the next, so samples
// come one interval apart.
void LSM303AGR::RunImpl()
{
	if (_collect_phase) {
		if (collect() != 0) {
			if (_debug_enabled) {
				vyr_printf("%s collection error\n", _name);
			}

			// With the phase cleared, the next run skips collect and goes straight to a new
			// measurement, instead of reading the failed one again.
			_collect_phase = false;
			ScheduleNow(); // start over
			return;
		}
	}

	measure();
	_collect_phase = true;
	ScheduleDelayed(_measure_interval);
}
