/*
 * BMM350 driver: probe, calibration, resets, self test, configuration and read cycle.
 */
#define MODULE_NAME "bmm350"

#include "BMM350.hpp"

#include "bmm350_compensation.hpp"

#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr_common/log.h>

using namespace Bosch_BMM350;

namespace
{

// A status read takes about 100 us on the bus at 400 kHz: 100 of them are the 10 ms the
// one-time-programmable memory is given to answer (the time limit alone would not end the poll
// while the clock stands, as on a host stepping its clock).
constexpr hrt_abstime kOtpTimeout_us = 10000;
constexpr int kOtpMaxPolls = 100;

// Self-test response the chip must show, microtesla.
constexpr float kSelfTestResponse = 130.f;

const MagnetometerCommand kCommand{
	"bmm350", true, false, I2C_SPEED, 0, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "", nullptr, nullptr,
	nullptr, &BMM350::module_start,
};

} // namespace

MAGNETOMETER_COMMAND_ENTRY(bmm350, BMM350, kCommand)

BMM350::BMM350(const I2CSPIDriverConfig &config) :
	I2C(config),
	I2CSPIDriver(config),
	ModuleParams(nullptr),
	_vyr_mag(get_device_id(), config.rotation)
{
}

BMM350::~BMM350()
{
	perf_free(_reset_perf);
	perf_free(_bad_read_perf);
	perf_free(_self_test_failed_perf);
}

int BMM350::init()
{
	updateParams();
	ParametersUpdate(true);

	const int ret = I2C::init();

	if (ret != 0) {
		if (_debug_enabled) {
			vyr_printf("%s I2C::init failed (%i)\n", _name, ret);
		}

		return ret;
	}

	// Reset() returns true even when its command fails on the bus, so the result of init() rests
	// on I2C::init() alone; the RESET state sends the command again.
	return Reset() ? 0 : -1;
}

bool BMM350::Reset()
{
	RegisterWrite(Register::CMD, SOFT_RESET);
	_state = STATE::RESET;
	ScheduleClear();
	ScheduleDelayed(1000);
	return true;
}

void BMM350::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_reset_perf);
	perf_print_counter(_bad_read_perf);
	perf_print_counter(_self_test_failed_perf);
}

int BMM350::probe()
{
	for (int i = 0; i < 3; i++) {
		uint8_t chip_id = 0;

		if (RegisterRead(Register::CHIP_ID, &chip_id) == 0 && chip_id == chip_identification_number) {
			return 0;
		}
	}

	return -1;
}

int BMM350::RegisterRead(Register reg, uint8_t *value)
{
	// The chip answers every read with two dummy bytes first.
	const uint8_t cmd = static_cast<uint8_t>(reg);
	uint8_t buffer[3] {};
	const int ret = transfer(&cmd, 1, buffer, sizeof(buffer));

	if (ret == 0) {
		*value = buffer[2];
	}

	return ret;
}

int BMM350::RegisterWrite(Register reg, uint8_t value)
{
	const uint8_t buffer[2] {static_cast<uint8_t>(reg), value};
	return transfer(buffer, sizeof(buffer), nullptr, 0);
}

// Requests one word, polls until bit 0 of OTP_STATUS is set, then joins the two data bytes. *word
// is written only when both have arrived.
int BMM350::ReadOTPWord(uint8_t addr, uint16_t *word)
{
	int ret = RegisterWrite(Register::OTP_CMD, OTP_DIR_READ | (addr & OTP_WORD_MSK));

	if (ret != 0) {
		return ret;
	}

	const hrt_abstime start = hrt_absolute_time();

	for (int polls = 0;; polls++) {
		uint8_t status = 0;
		ret = RegisterRead(Register::OTP_STATUS, &status);

		if (ret != 0) {
			return ret;
		}

		if (status & 0x01) {
			break; // command done
		}

		if (polls >= kOtpMaxPolls || hrt_elapsed_time(&start) > kOtpTimeout_us) {
			return -ETIMEDOUT;
		}
	}

	uint8_t msb = 0;
	uint8_t lsb = 0;
	ret = RegisterRead(Register::OTP_DATA_MSB, &msb);

	if (ret == 0) {
		ret = RegisterRead(Register::OTP_DATA_LSB, &lsb);
	}

	if (ret == 0) {
		*word = static_cast<uint16_t>(msb << 8 | lsb);
	}

	return ret;
}

int BMM350::UpdateMagOffsets()
{
	uint16_t words[32] {};

	for (uint8_t addr = 0; addr < 32; addr++) {
		const int ret = ReadOTPWord(addr, &words[addr]);

		if (ret != 0) {
			return ret;
		}
	}

	// The memory is switched off after the last word. The decoding waits for this too, so an error
	// up to here leaves the earlier calibration in place, and WAIT_FOR_RESET starts over.
	const int ret = RegisterWrite(Register::OTP_CMD, PWR_OFF_OTP);

	if (ret != 0) {
		return ret;
	}

	_mag_comp_vals = decode_otp(words);
	return 0;
}

int BMM350::ReadOutRawData(float out[4])
{
	const uint8_t cmd = static_cast<uint8_t>(Register::DATAX_XLSB);
	// Two dummy bytes, then three bytes each, lowest first, for x, y, z and temperature: 2 + 4 * 3
	// = 14.
	uint8_t buffer[14] {};
	const int ret = transfer(&cmd, 1, buffer, sizeof(buffer));

	if (ret != 0) {
		return ret;
	}

	for (int i = 0; i < 4; i++) {
		const uint8_t *p = &buffer[2 + 3 * i];
		int32_t value = static_cast<int32_t>(p[2]) << 16 | static_cast<int32_t>(p[1]) << 8 | p[0];

		// Bit 23 is the sign of the 24-bit count: 0xFFFFFE is 16777214, less 16777216 gives -2.
		if (value & 0x800000) {
			value -= 0x1000000;
		}

		out[i] = static_cast<float>(value) * lsb_to_utc_degc[i];
	}

	// The temperature reads 25.49 degC away from 0 on either side.
	if (out[3] > 0.f) {
		out[3] -= 25.49f;

	} else if (out[3] < 0.f) {
		out[3] += 25.49f;
	}

	return 0;
}

int BMM350::Configure()
{
	int ret = RegisterWrite(Register::PAD_CTRL, _mag_pad_drive & 7);

	if (ret != 0) {
		return ret;
	}

	// Averaging the rate allows.
	uint8_t avg = _mag_avg_mode;

	// A setting above the limit is lowered, not refused: 400 Hz takes no averaging, 200 Hz at most
	// 2 samples, 100 Hz at most 4. Slower rates keep the parameter's value.
	if (_mag_odr_mode == ODR_400HZ) {
		avg = AVG_NO_AVG;

	} else if (_mag_odr_mode == ODR_200HZ && avg > AVG_2) {
		avg = AVG_2;

	} else if (_mag_odr_mode == ODR_100HZ && avg > AVG_4) {
		avg = AVG_4;
	}

	// Rate in bits 0 to 3, averaging in bits 4 and 5: BMM350_ODR 3 gives rate 5 and BMM350_AVG 3
	// stays 3, so 0x30 | 0x05 = 0x35.
	const uint8_t aggr = static_cast<uint8_t>((_mag_odr_mode & 0x0F) | ((avg << 4) & 0x30));
	const struct {
		Register reg;
		uint8_t value;
	} steps[] = {
		{Register::PMU_CMD_AGGR_SET, aggr},
		{Register::PMU_CMD, PMU_CMD_UPDATE_OAE},
		{Register::PMU_CMD_AXIS_EN, EN_XYZ},
	};

	// Each step has to read back as written before the next is sent; a mismatch ends in -EIO and
	// RunImpl() tries the whole configuration again.
	for (const auto &step : steps) {
		uint8_t readback = 0;
		ret = RegisterWrite(step.reg, step.value);

		if (ret == 0) {
			ret = RegisterRead(step.reg, &readback);
		}

		if (ret != 0) {
			return ret;
		}

		if (readback != step.value) {
			return -EIO;
		}
	}

	// Sent last, with the steps above confirmed. It is not read back itself, so only a failed
	// transfer makes it fail.
	ret = RegisterWrite(Register::PMU_CMD, PMU_CMD_NM);

	if (ret == 0) {
		_vyr_mag.set_scale(0.01f); // microtesla to gauss
	}

	return ret;
}

uint32_t BMM350::OutputDataRatePeriod() const
{
	static constexpr uint32_t kPeriods_us[] {2500, 5000, 10000, 20000, 40000, 80000, 160000, 320000, 640000};

	if (_mag_odr_mode < ODR_400HZ || _mag_odr_mode > ODR_1_5625HZ) {
		return 5000;
	}

	// The table starts at the 400 Hz code, so rate code 5 is entry 3, 20000 us or 50 Hz.
	return kPeriods_us[_mag_odr_mode - ODR_400HZ];
}

void BMM350::updateParams()
{
	ModuleParams::updateParams();
	UpdateMagParams();
}

void BMM350::ParametersUpdate(bool force)
{
	if (_parameter_update_sub.updated() || force) {
		parameter_update_s update{};
		_parameter_update_sub.copy(&update);
		updateParams();
	}
}

void BMM350::UpdateMagParams()
{
	// A rate or averaging value outside its range gives 200 Hz or 2-sample averaging, not the
	// nearest valid setting. The drive is not checked here; Configure() masks it to 0 to 7.
	const int32_t odr = _param_bmm350_odr.get();
	const int32_t avg = _param_bmm350_avg.get();

	// 0 (400 Hz) to 8 (1.5625 Hz) are the chip's rates 2 to 10.
	_mag_odr_mode = (odr >= 0 && odr <= 8) ? static_cast<uint8_t>(odr + ODR_400HZ) : static_cast<uint8_t>(ODR_200HZ);
	_mag_avg_mode = (avg >= 0 && avg <= 3) ? static_cast<uint8_t>(avg) : static_cast<uint8_t>(AVG_2);
	_mag_pad_drive = static_cast<uint8_t>(_param_bmm350_drive.get());
}

void BMM350::RunImpl()
{
	const hrt_abstime now = hrt_absolute_time();
	ParametersUpdate(false);

	switch (_state) {
	case STATE::RESET:
		// A failed write leaves the state as it is, so the command is tried again in 10 ms; the 1
		// s limits start with one that went through.
		if (RegisterWrite(Register::CMD, SOFT_RESET) == 0) {
			_reset_timestamp = now;
			_state = STATE::WAIT_FOR_RESET;
			perf_count(_reset_perf);
		}

		ScheduleDelayed(10000);
		break;

	case STATE::WAIT_FOR_RESET:
		if (probe() == 0) {
			// RESET is set first and replaced only when the checks below succeed, so a failing
			// path starts over without its own error branch. FGR, BR, AFTER_RESET and
			// SELF_TEST_CHECK do the same.
			_state = STATE::RESET;
			uint8_t status = 0;

			if (RegisterRead(Register::PMU_STATUS_0, &status) == 0 && (status & PWR_NORMAL) == 0
			    && UpdateMagOffsets() == 0) {
				_state = STATE::FGR;
			}

			ScheduleDelayed(10000);

		} else if (now - _reset_timestamp > 1000000) {
			_state = STATE::RESET;
			ScheduleDelayed(100000);

		} else {
			ScheduleDelayed(10000);
		}

		break;

	case STATE::FGR:
		// Flux-guide reset at 100 Hz with 2-sample averaging on all axes.
		_state = STATE::RESET;

		if (RegisterWrite(Register::PMU_CMD_AGGR_SET, (AVG_2 << 4) | ODR_100HZ) == 0
		    && RegisterWrite(Register::PMU_CMD_AXIS_EN, EN_XYZ) == 0
		    && RegisterWrite(Register::PMU_CMD, PMU_CMD_FGR) == 0) {
			_state = STATE::BR;
		}

		ScheduleDelayed(30000);
		break;

	case STATE::BR: {
			_state = STATE::RESET;
			uint8_t status = 0;

			// The top three bits of PMU_STATUS_0 have to name the flux-guide reset sent 30 ms ago
			// before the bit reset follows.
			if (RegisterRead(Register::PMU_STATUS_0, &status) == 0 && (status >> 5) == PMU_STATUS_FGR
			    && RegisterWrite(Register::PMU_CMD, PMU_CMD_BR_FAST) == 0) {
				_state = STATE::AFTER_RESET;
			}

			ScheduleDelayed(4000);
		}

		break;

	case STATE::AFTER_RESET: {
			_state = STATE::RESET;
			uint8_t status = 0;

			if (RegisterRead(Register::PMU_STATUS_0, &status) == 0 && (status >> 5) == PMU_STATUS_BR) {
				_state = STATE::MEASURE_FORCED;
				_self_test_state = SELF_TEST_STATE::INIT;
			}

			ScheduleNow();
		}

		break;

	case STATE::MEASURE_FORCED: {
			_state = RegisterWrite(Register::PMU_CMD, PMU_CMD_FAST_FM) == 0 ? STATE::SELF_TEST_CHECK : STATE::RESET;
			const uint32_t period = OutputDataRatePeriod();
			// At least 6 ms for the forced measurement: the 2500 us of 400 Hz become 6000, the
			// 20000 us of 50 Hz stay.
			ScheduleDelayed(period > 6000 ? period : 6000);
		}

		break;

	// A passing self test comes here five times, each after a forced measurement: INIT stores the
	// baseline, then +x, -x, +y and -y are checked against it, and the last visit goes on to
	// CONFIGURE. The z axis is not judged.
	case STATE::SELF_TEST_CHECK: {
			_state = STATE::RESET;
			float raw[4] {};

			if (ReadOutRawData(raw) != 0) {
				perf_count(_self_test_failed_perf);
				ScheduleNow();
				break;
			}

			// Each step checks the response to the last one, then sets up the next.
			const float dx = raw[0] - _initial_self_test_values[0];
			// With a baseline of 20 uT on y, the +y step needs a reading of 150 or more and the -y
			// step one of -110 or less.
			const float dy = raw[1] - _initial_self_test_values[1];
			const struct {
				bool passed;
				uint8_t next_setting;
				SELF_TEST_STATE next;
			} step = [&]() {
				switch (_self_test_state) {
				case SELF_TEST_STATE::INIT: return decltype(step) {true, SELF_TEST_POS_X, SELF_TEST_STATE::POS_X};

				case SELF_TEST_STATE::POS_X: return decltype(step) {dx >= kSelfTestResponse, SELF_TEST_NEG_X, SELF_TEST_STATE::NEG_X};

				case SELF_TEST_STATE::NEG_X: return decltype(step) {dx <= -kSelfTestResponse, SELF_TEST_POS_Y, SELF_TEST_STATE::POS_Y};

				case SELF_TEST_STATE::POS_Y: return decltype(step) {dy >= kSelfTestResponse, SELF_TEST_NEG_Y, SELF_TEST_STATE::NEG_Y};

				default: return decltype(step) {dy <= -kSelfTestResponse, SELF_TEST_DISABLE, SELF_TEST_STATE::INIT};
				}
			}();

			// Stored after the step was chosen: dx and dy of this visit still use the old
			// baseline, which INIT does not look at.
			if (_self_test_state == SELF_TEST_STATE::INIT) {
				for (int i = 0; i < 4; i++) {
					_initial_self_test_values[i] = raw[i];
				}
			}

			// A response that is too weak or a failed write leaves the state at RESET; either is
			// counted once below.
			if (step.passed && RegisterWrite(Register::TMR_SELF_TEST_USER, step.next_setting) == 0) {
				_state = step.next_setting == SELF_TEST_DISABLE ? STATE::CONFIGURE : STATE::MEASURE_FORCED;
				_self_test_state = step.next;
			}

			if (_state == STATE::RESET) {
				perf_count(_self_test_failed_perf);
			}

			ScheduleDelayed(1000);
		}

		break;

	case STATE::CONFIGURE:
		if (Configure() == 0) {
			_state = STATE::READ;
			ScheduleOnInterval(OutputDataRatePeriod(), 50000);

		} else {
			if (now - _reset_timestamp > 1000000) {
				_state = STATE::RESET;
			}

			ScheduleDelayed(100000);
		}

		break;

	case STATE::READ: {
			float raw[4] {};

			if (ReadOutRawData(raw) != 0) {
				// The interval set in CONFIGURE keeps running, so the next read follows on its
				// own; no number of failed reads resets the chip.
				perf_count(_bad_read_perf);
				break;
			}

			float compensated[4] {};
			compensate(_mag_comp_vals, raw, compensated);
			_vyr_mag.set_error_count(perf_event_count(_bad_read_perf) + perf_event_count(_self_test_failed_perf));
			_vyr_mag.set_temperature(compensated[3]);
			_vyr_mag.update(now, compensated[0], compensated[1], compensated[2]);
		}

		break;
	}
}
