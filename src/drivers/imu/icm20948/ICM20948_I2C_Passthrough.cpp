/*
 * ICM20948 on I2C kept in pass-through for its magnetometer.
 */
#define MODULE_NAME "icm20948_i2c_passthrough"

#include "ICM20948_I2C_Passthrough.hpp"

#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>

using namespace InvenSense_ICM20948;

namespace
{
// How long the chip gets to come back from a reset or to take its configuration.
constexpr hrt_abstime kGiveUp_us = 30000000;
} // namespace

ICM20948_I2C_Passthrough::ICM20948_I2C_Passthrough(const I2CSPIDriverConfig &config) :
	I2C(config),
	I2CSPIDriver(config)
{
}

ICM20948_I2C_Passthrough::~ICM20948_I2C_Passthrough()
{
	perf_free(_reset_perf);
	perf_free(_bad_register_perf);
	perf_free(_bad_transfer_perf);
}

void ICM20948_I2C_Passthrough::print_usage()
{
	PRINT_MODULE_USAGE_NAME("icm20948_i2c_passthrough", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("imu");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, false);
	PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(I2C_ADDRESS_DEFAULT);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
}

int ICM20948_I2C_Passthrough::init()
{
	const int ret = I2C::init();

	if (ret != 0) {
		if (_debug_enabled) {
			vyr_printf("%s: I2C::init failed (%i)\n", MODULE_NAME, ret);
		}

		return ret;
	}

	// Reset() merely schedules the first step, so a 0 from here does not yet mean the chip is
	// configured.
	return Reset() ? 0 : -1;
}

bool ICM20948_I2C_Passthrough::Reset()
{
	_state = STATE::RESET;
	// Cancels the 500 ms interval of READ so that the reset steps run at their own delays.
	ScheduleClear();
	ScheduleNow();
	return true;
}

void ICM20948_I2C_Passthrough::print_status()
{
	I2CSPIDriverBase::print_status();
	vyr_printf("temperature: %.1f degC\n", static_cast<double>(_temperature));
	perf_print_counter(_reset_perf);
	perf_print_counter(_bad_register_perf);
	perf_print_counter(_bad_transfer_perf);
}

int ICM20948_I2C_Passthrough::probe()
{
	for (int attempt = 0; attempt < 3; attempt++) {
		const uint8_t whoami = RegisterRead(Register::BANK_0::WHO_AM_I);

		if (whoami == WHOAMI) {
			return 0;
		}

		if (_debug_enabled) {
			vyr_printf("%s unexpected WHO_AM_I 0x%02x\n", MODULE_NAME, whoami);
		}

		// REG_BANK_SEL sits at 0x7F in each bank, so it can be read even if the chip was left in
		// another one. The bank number is in bits 4 and 5: 0x20 gives 2.
		const uint8_t bank = (RegisterRead(Register::BANK_0::REG_BANK_SEL) >> 4) & 0x03;

		if (bank >= 1 && bank <= 3) {
			// The remembered bank is already 0 here, so without force the write would be skipped
			// and WHO_AM_I would go on being read from the wrong bank.
			SelectRegisterBank(USER_BANK_0, true);
		}
	}

	return -1;
}

void ICM20948_I2C_Passthrough::RunImpl()
{
	const hrt_abstime now = hrt_absolute_time();

	switch (_state) {
	case STATE::RESET:
		perf_count(_reset_perf);
		RegisterWrite(Register::BANK_0::PWR_MGMT_1, DEVICE_RESET);
		_failure_count = 0;
		_reset_timestamp = now;
		_state = STATE::WAIT_FOR_RESET;
		ScheduleDelayed(1000);
		break;

	case STATE::WAIT_FOR_RESET:
		// 0x41 is SLEEP with CLKSEL_0, the state after a reset, with DEVICE_RESET gone again. A
		// register that could not be read comes back as 0 and matches neither value.
		if (RegisterRead(Register::BANK_0::WHO_AM_I) == WHOAMI
		    && RegisterRead(Register::BANK_0::PWR_MGMT_1) == 0x41) {
			// Wakes the chip before it is configured: 0x41 becomes 0x01.
			RegisterSetAndClearBits(Register::BANK_0::PWR_MGMT_1, 0, SLEEP);
			_state = STATE::CONFIGURE;
			ScheduleDelayed(1000);

		} else if (now - _reset_timestamp < kGiveUp_us) {
			ScheduleDelayed(10000);

		} else {
			VYR_ERR("Reset failed, retrying");
			Reset();
		}

		break;

	case STATE::CONFIGURE:
		if (Configure()) {
			_state = STATE::READ;
			ScheduleOnInterval(500000, 0);

		} else if (now - _reset_timestamp < kGiveUp_us) {
			ScheduleDelayed(10000);

		} else {
			VYR_ERR("Configure failed, resetting");
			Reset();
		}

		break;

	case STATE::READ: {
			const uint8_t high = RegisterRead(Register::BANK_0::TEMP_OUT_H);
			const uint8_t low = RegisterRead(Register::BANK_0::TEMP_OUT_L);
			// The bytes form a signed count: 0x05 and 0x37 give 1335, and 1335 / 333.87 + 21 is
			// about 25.0 degC.
			const int16_t raw = static_cast<int16_t>((high << 8) | low);
			const float temperature = static_cast<float>(raw) / TEMPERATURE_SENSITIVITY + TEMPERATURE_OFFSET;

			if (isfinite(temperature) && temperature >= TEMPERATURE_SENSOR_MIN && temperature <= TEMPERATURE_SENSOR_MAX) {
				_temperature = temperature;

				if (_failure_count > 0) {
					_failure_count--;
				}

				// After a good temperature the registers are checked at most once per 100 ms;
				// after a bad one the check below is done regardless.
				if (now - _last_config_check_timestamp <= 100000) {
					break;
				}

			} else {
				_failure_count++;

				// Ten failures are tolerated and the eleventh resets. Each good reading takes one
				// failure back.
				if (_failure_count > 10) {
					Reset();
					return;
				}
			}

			// One register is checked per run, in turn, so at 500 ms a run the three entries take
			// 1.5 s and a lost setting may stay unnoticed that long.
			if (RegisterCheck(_register_bank0_cfg[_checked_register_bank0])) {
				_last_config_check_timestamp = now;
				_checked_register_bank0 = (_checked_register_bank0 + 1) % size_register_bank0_cfg;

			} else {
				perf_count(_bad_register_perf);
				// Unlike a bad temperature, a single wrong register resets the chip at once.
				Reset();
			}
		}

		break;
	}
}

bool ICM20948_I2C_Passthrough::Configure()
{
	_retries = 2;

	// All registers are written before any is checked, so the second loop sees the configuration
	// as it stands at the end.
	for (const auto &r : _register_bank0_cfg) {
		RegisterSetAndClearBits(r.reg, r.set_bits, r.clear_bits);
	}

	bool success = true;

	for (const auto &r : _register_bank0_cfg) {
		// RegisterCheck() stands on the left so that it runs for each entry even after one has
		// failed.
		success = RegisterCheck(r) && success;
	}

	return success;
}

void ICM20948_I2C_Passthrough::SelectRegisterBank(uint8_t bank, bool force)
{
	// Remembering the bank saves a transfer per register access. It holds only while all bank
	// changes go through this method.
	if (bank != _last_register_bank || force) {
		const uint8_t cmd[2] {static_cast<uint8_t>(Register::BANK_0::REG_BANK_SEL), bank};
		transfer(cmd, sizeof(cmd), nullptr, 0);
		_last_register_bank = bank;
	}
}

bool ICM20948_I2C_Passthrough::RegisterCheck(const register_bank0_config_t &reg_cfg)
{
	const uint8_t reg_value = RegisterRead(reg_cfg.reg);
	bool success = true;

	// All of the wanted bits must be set, not just one of them. An entry with a zero mask asks for
	// nothing here.
	if (reg_cfg.set_bits && ((reg_value & reg_cfg.set_bits) != reg_cfg.set_bits)) {
		success = false;
	}

	if (reg_cfg.clear_bits && ((reg_value & reg_cfg.clear_bits) != 0)) {
		success = false;
	}

	return success;
}

uint8_t ICM20948_I2C_Passthrough::RegisterRead(Register::BANK_0 reg)
{
	SelectRegisterBank(USER_BANK_0);
	const uint8_t cmd = static_cast<uint8_t>(reg);
	// Stays 0 if the transfer delivers nothing, so callers see a failed read as a register value
	// of 0.
	uint8_t value = 0;
	transfer(&cmd, 1, &value, 1);
	return value;
}

void ICM20948_I2C_Passthrough::RegisterWrite(Register::BANK_0 reg, uint8_t value)
{
	SelectRegisterBank(USER_BANK_0);
	const uint8_t cmd[2] {static_cast<uint8_t>(reg), value};
	transfer(cmd, sizeof(cmd), nullptr, 0);
}

void ICM20948_I2C_Passthrough::RegisterSetAndClearBits(Register::BANK_0 reg, uint8_t setbits, uint8_t clearbits)
{
	const uint8_t orig_val = RegisterRead(reg);
	// Clearing comes first, so a bit named in both masks ends up set. Bits in neither mask keep
	// their value.
	const uint8_t val = static_cast<uint8_t>((orig_val & ~clearbits) | setbits);

	// A register that already holds the value is not written again, so repeated calls from
	// Configure() cost just the read.
	if (orig_val != val) {
		RegisterWrite(reg, val);
	}
}
