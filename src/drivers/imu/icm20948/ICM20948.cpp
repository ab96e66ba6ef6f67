/*
 * ICM20948 driver: register banks, state machine and FIFO cycle.
 */
#define MODULE_NAME "icm20948"

#include "ICM20948.hpp"

#include "ICM20948_AK09916.hpp"

#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <new>
#include <string.h>

namespace
{

constexpr hrt_abstime kOneSecond_us = 1000000;

// The shift is done in int, and the cast to int16_t restores the sign: msb 0xFF with lsb 0xFE
// gives 0xFFFE, which is -2.
inline int16_t combine(uint8_t msb, uint8_t lsb)
{
	return static_cast<int16_t>((msb << 8) | lsb);
}

// y and z into the board's convention, where -32768 has no opposite.
inline int16_t negate(int16_t value)
{
	// Negating -32768 gives 32768 in int, and the cast would wrap it back to -32768 with the wrong
	// sign, so it saturates to 32767.
	return value == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-value);
}

} // namespace

ICM20948::ICM20948(const I2CSPIDriverConfig &config) :
	SPI(config),
	I2CSPIDriver(config),
	_drdy_gpio(config.drdy_gpio),
	_vyr_accel(get_device_id(), config.rotation),
	_vyr_gyro(get_device_id(), config.rotation)
{
	if (_drdy_gpio != 0) {
		_drdy_missed_perf = perf_alloc(PC_COUNT, "icm20948: DRDY missed");
	}

	// A failed allocation leaves the pointer null, and the driver then runs without the
	// magnetometer and with the I2C master entries at zero.
	if (config.custom1 != 0) {
		_slave_ak09916_magnetometer = new (std::nothrow) ICM20948_AK09916(*this, config.rotation);

		if (_slave_ak09916_magnetometer != nullptr) {
			// The bank 3 table is patched here, before the first Configure(), so the same entries
			// are both written and later verified by RegisterCheck(). Entries left at 0, 0 change
			// nothing and pass their check.
			for (auto &r : _register_bank3_cfg) {
				if (r.reg == Register::BANK_3::I2C_MST_CTRL) {
					r.set_bits = I2C_MST_P_NSR | I2C_MST_CLK_400_kHz;

				} else if (r.reg == Register::BANK_3::I2C_MST_DELAY_CTRL) {
					r.set_bits = I2C_SLVX_DLY_EN;

				} else if (r.reg == Register::BANK_3::I2C_SLV4_CTRL) {
					r.set_bits = I2C_MST_DLY;
				}
			}
		}
	}

	int rate = _vyr_gyro.get_max_rate_hz();
	// The lower bound also keeps the divisor in ConfigureSampleRate() away from zero.
	rate = rate < 100 ? 100 : (rate > 4000 ? 4000 : rate);
	ConfigureSampleRate(rate);
}

ICM20948::~ICM20948()
{
	// The magnetometer was given *this, so it is deleted while this object's members still exist.
	delete _slave_ak09916_magnetometer;
	perf_free(_bad_register_perf);
	perf_free(_bad_transfer_perf);
	perf_free(_fifo_empty_perf);
	perf_free(_fifo_overflow_perf);
	perf_free(_fifo_reset_perf);
	perf_free(_drdy_missed_perf);
}

void ICM20948::print_usage()
{
	PRINT_MODULE_USAGE_NAME("icm20948", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("imu");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(false, true);
	PRINT_MODULE_USAGE_PARAM_FLAG('M', "Enable Magnetometer (AK09916)", true);
	PRINT_MODULE_USAGE_PARAM_INT('R', 0, 0, 35, "Rotation", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
}

int ICM20948::init()
{
	const int ret = SPI::init();

	if (ret != 0) {
		if (_debug_enabled) {
			vyr_printf("%s: SPI::init failed (%i)\n", MODULE_NAME, ret);
		}

		return ret;
	}

	// Reset() only queues the work, so 0 here means that the bus came up. The chip itself is reset
	// and configured later, in RunImpl().
	return Reset() ? 0 : -1;
}

bool ICM20948::Reset()
{
	// Touches no register: it sets the state and lets the next run do the reset. The old schedule
	// is cleared first so that the FIFO polling interval does not carry on into the reset states.
	_state = STATE::RESET;
	_data_ready_interrupt_enabled = false;
	ScheduleClear();
	ScheduleNow();
	return true;
}

void ICM20948::exit_and_cleanup()
{
	// The magnetometer's item reaches the chip through this object, so its schedule is cleared
	// before the base class cleans up.
	if (_slave_ak09916_magnetometer != nullptr) {
		_slave_ak09916_magnetometer->ScheduleClear();
	}

	I2CSPIDriverBase::exit_and_cleanup();
}

void ICM20948::print_status()
{
	I2CSPIDriverBase::print_status();
	// The division is by at least 222, the shortest interval ConfigureSampleRate() produces.
	vyr_printf("FIFO empty interval: %d us (%.1f Hz)\n", _fifo_empty_interval_us,
		   1e6 / static_cast<double>(_fifo_empty_interval_us));
	perf_print_counter(_bad_register_perf);
	perf_print_counter(_bad_transfer_perf);
	perf_print_counter(_fifo_empty_perf);
	perf_print_counter(_fifo_overflow_perf);
	perf_print_counter(_fifo_reset_perf);

	if (_drdy_missed_perf != nullptr) {
		perf_print_counter(_drdy_missed_perf);
	}

	if (_slave_ak09916_magnetometer != nullptr) {
		_slave_ak09916_magnetometer->PrintInfo();
	}
}

int ICM20948::probe()
{
	for (int attempt = 0; attempt < 3; attempt++) {
		const uint8_t whoami = RegisterRead(Register::BANK_0::WHO_AM_I);

		if (whoami == WHOAMI) {
			return 0;
		}

		if (_debug_enabled) {
			vyr_printf("%s unexpected WHO_AM_I 0x%02x\n", MODULE_NAME, whoami);
		}

		// The chip may still be on another bank from before: go back to bank 0 and try again.
		const uint8_t reg_bank_sel = RegisterRead(Register::BANK_0::REG_BANK_SEL);
		// Bits 5:4 hold the active bank, so 0x20 reads as bank 2.
		const uint8_t bank = (reg_bank_sel >> 4) & 0x03;

		if (bank >= 1 && bank <= 3) {
			// The cached bank may already say USER_BANK_0 while the chip is elsewhere. Without
			// force the select would then be skipped.
			SelectRegisterBank(USER_BANK_0, true);
		}
	}

	return -1;
}

// One step of the state machine per run: RESET, WAIT_FOR_RESET, CONFIGURE, then FIFO_READ until
// something fails. Each setup state has to schedule the next run itself, while FIFO_READ runs on
// an interval that it shifts when the batch size is off.
void ICM20948::RunImpl()
{
	const hrt_abstime now = hrt_absolute_time();

	switch (_state) {
	case STATE::RESET:
		RegisterWrite(Register::BANK_0::PWR_MGMT_1, DEVICE_RESET);
		_failure_count = 0;
		// Both WAIT_FOR_RESET and CONFIGURE measure their one-second limit from this moment, so
		// the time spent waiting for the reset also counts against configuration.
		_reset_timestamp = now;
		_state = STATE::WAIT_FOR_RESET;
		ScheduleDelayed(100000);
		break;

	case STATE::WAIT_FOR_RESET:
		if (RegisterRead(Register::BANK_0::WHO_AM_I) == WHOAMI
		    && RegisterRead(Register::BANK_0::PWR_MGMT_1) == 0x41) {
			// Awake with the best clock, the I2C interface off, FIFO and I2C master reset.
			RegisterWrite(Register::BANK_0::PWR_MGMT_1, CLKSEL_0);
			// FIFO_EN is not set yet; the bank 0 table adds it in Configure().
			RegisterWrite(Register::BANK_0::USER_CTRL, I2C_MST_EN | I2C_IF_DIS | SRAM_RST | I2C_MST_RST);
			_state = STATE::CONFIGURE;
			ScheduleDelayed(100000);

		} else {
			if (now - _reset_timestamp > kOneSecond_us) {
				VYR_DEBUG("Reset failed, retrying");
				_state = STATE::RESET;
			}

			ScheduleDelayed(100000);
		}

		break;

	case STATE::CONFIGURE:
		if (Configure()) {
			if (_slave_ak09916_magnetometer != nullptr) {
				// The magnetometer starts only after the bank 3 table is verified, because it
				// depends on the chip's I2C master. It is restarted after each reset of the chip.
				_slave_ak09916_magnetometer->Reset();
			}

			// The driver polls; it does not use a data-ready interrupt.
			_state = STATE::FIFO_READ;
			_data_ready_interrupt_enabled = false;
			// The first run comes one full interval from now, and the FIFO is emptied right after,
			// so that the first poll finds about one batch and no records from the configuration
			// phase.
			ScheduleOnInterval(_fifo_empty_interval_us, _fifo_empty_interval_us);
			FIFOReset();

		} else {
			if (now - _reset_timestamp > kOneSecond_us) {
				VYR_DEBUG("Configure failed, resetting");
				_state = STATE::RESET;
			}

			ScheduleDelayed(100000);
		}

		break;

	case STATE::FIFO_READ: {
			const hrt_abstime timestamp_sample = now;
			bool success = false;
			// A failed transfer also returns 0, so it is counted as a bad transfer and as an empty
			// FIFO.
			const uint16_t fifo_count = FIFOReadCount();

			// A full FIFO is discarded, not read. success stays false, so the cycle counts as a
			// failure.
			if (fifo_count >= FIFO::SIZE) {
				FIFOReset();
				perf_count(_fifo_overflow_perf);

			} else if (fifo_count == 0) {
				perf_count(_fifo_empty_perf);

			} else {
				uint16_t samples = fifo_count / sizeof(FIFO::DATA);
				const int32_t tick_us = static_cast<int32_t>(FIFO_SAMPLE_DT);

				if (samples > _fifo_gyro_samples) {
					// Running late: read the expected records and come back earlier, by the
					// extra records' time, to get back in phase.
					const int32_t extra = samples - _fifo_gyro_samples;
					// With 22 records expected and 25 found, 22 are read now and 3 stay behind.
					// The next run comes after (22 - 3) * 111 = 2109 us, when 19 new records make
					// 22 again. A backlog of a whole batch or more gives a delay of 0.
					const int32_t delay = (_fifo_gyro_samples - extra) * tick_us;
					ScheduleOnInterval(_fifo_empty_interval_us, delay > 0 ? static_cast<uint32_t>(delay) : 0);
					samples = static_cast<uint16_t>(_fifo_gyro_samples);

				} else if (samples < _fifo_gyro_samples) {
					// Running early: come back when the missing records are there.
					ScheduleOnInterval(_fifo_empty_interval_us, static_cast<uint32_t>((_fifo_gyro_samples - samples) * tick_us));
					// With 22 expected and 20 found, the next run comes after 2 * 111 = 222 us.
					// Nothing is read now, so success stays false and _failure_count goes up for
					// this cycle.
					samples = 0;
				}

				if (samples > 0) {
					success = FIFORead(timestamp_sample, static_cast<uint8_t>(samples));
				}
			}

			if (success) {
				if (_failure_count > 0) {
					// Successes pay back failures one for one, so occasional bad cycles do not add
					// up to a reset; eleven in a row from zero do.
					_failure_count--;
				}

			} else {
				_failure_count++;

				if (_failure_count > 10) {
					Reset();
					// Reset() has already changed the state and the schedule, so the rest of this
					// cycle must not run.
					return;
				}
			}

			// Checks run after any unsuccessful cycle and otherwise about every 100 ms. The
			// indices advance only when all three entries pass, and wrap separately at 6, 2 and 3
			// entries, so six passing rounds cover every table.
			if (!success || now - _last_config_check_timestamp > 100000) {
				// One entry of each bank's table per cycle.
				if (RegisterCheck(_register_bank0_cfg[_checked_register_bank0])
				    && RegisterCheck(_register_bank2_cfg[_checked_register_bank2])
				    && RegisterCheck(_register_bank3_cfg[_checked_register_bank3])) {
					_last_config_check_timestamp = now;
					_checked_register_bank0 = (_checked_register_bank0 + 1) % size_register_bank0_cfg;
					_checked_register_bank2 = (_checked_register_bank2 + 1) % size_register_bank2_cfg;
					_checked_register_bank3 = (_checked_register_bank3 + 1) % size_register_bank3_cfg;

				} else {
					// The chip lost its configuration: start over.
					perf_count(_bad_register_perf);
					Reset();
				}

			} else if (now - _temperature_update_timestamp >= kOneSecond_us) {
				UpdateTemperature();
				_temperature_update_timestamp = now;
			}
		}

		break;
	}
}

// Caches the bank so that repeated accesses to one bank cost no extra transfer. The value goes to
// REG_BANK_SEL unshifted, so callers pass USER_BANK_x, not an index from 0 to 3. Code that calls
// transfer() directly must select its bank first.
void ICM20948::SelectRegisterBank(uint8_t bank, bool force)
{
	if (bank != _last_register_bank || force) {
		uint8_t cmd[2] {static_cast<uint8_t>(Register::BANK_0::REG_BANK_SEL), bank};
		transfer(cmd, cmd, sizeof(cmd));
		_last_register_bank = bank;
	}
}

bool ICM20948::Configure()
{
	// All tables are written before any is checked, so the check sees the final state of the chip.
	// Bits named in neither mask keep their value.
	for (const auto &r : _register_bank0_cfg) {
		RegisterSetAndClearBits(r.reg, r.set_bits, r.clear_bits);
	}

	for (const auto &r : _register_bank2_cfg) {
		RegisterSetAndClearBits(r.reg, r.set_bits, r.clear_bits);
	}

	for (const auto &r : _register_bank3_cfg) {
		RegisterSetAndClearBits(r.reg, r.set_bits, r.clear_bits);
	}

	bool success = true;

	for (const auto &r : _register_bank0_cfg) {
		// RegisterCheck() stands left of && so that it still runs after an earlier mismatch.
		success = RegisterCheck(r) && success;
	}

	for (const auto &r : _register_bank2_cfg) {
		success = RegisterCheck(r) && success;
	}

	for (const auto &r : _register_bank3_cfg) {
		success = RegisterCheck(r) && success;
	}

	// The scales come from the range bits read back from the chip, not from the table, so they
	// match what the chip really uses.
	ConfigureAccel();
	ConfigureGyro();
	return success;
}

void ICM20948::ConfigureAccel()
{
	// Ranges in m/s^2 for 2, 4, 8 and 16 g, indexed by bits 2:1 of ACCEL_CONFIG. A register value
	// of 0x06 gives index 3 and a scale of 156.9064 / 32768, about 0.00479 m/s^2 per count.
	static constexpr float kRanges[] = {19.6133f, 39.2266f, 78.4532f, 156.9064f};
	const uint8_t fs_sel = (RegisterRead(Register::BANK_2::ACCEL_CONFIG) >> 1) & 0x03;
	_vyr_accel.set_scale(kRanges[fs_sel] / 32768.f);
	_vyr_accel.set_range(kRanges[fs_sel]);
}

void ICM20948::ConfigureGyro()
{
	static constexpr float kRanges_dps[] = {250.f, 500.f, 1000.f, 2000.f};
	const uint8_t fs_sel = (RegisterRead(Register::BANK_2::GYRO_CONFIG_1) >> 1) & 0x03;
	const float range_dps = kRanges_dps[fs_sel];
	// 0.017453292 is pi / 180, from degrees to radians. At 2000 deg/s one count is about 0.001065
	// rad/s.
	_vyr_gyro.set_scale(range_dps / 32768.f * 0.017453292f);
	_vyr_gyro.set_range(range_dps * 0.017453292f);
}

// Turns a wanted rate into a batch size and polling interval. For 400 Hz, 4500 / 400 rounds to 11
// accelerometer periods, 2444 us, which is 21.996 and so 22 gyroscope records, polled every 2444
// us.
void ICM20948::ConfigureSampleRate(int sample_rate)
{
	// Whole accelerometer periods (two gyroscope records each).
	const float accel_dt = 1e6f / ACCEL_RATE; // 222.22223 us
	float interval = roundf(ACCEL_RATE / static_cast<float>(sample_rate)) * accel_dt;

	// Rates above 9000 Hz round to zero periods; one period is the minimum.
	if (interval < accel_dt) {
		interval = accel_dt;
	}

	float samples = truncf(interval) * (GYRO_RATE / 1e6f);

	// Keeps a batch within FIFOTransferBuffer. At 100 Hz, 45 periods would need 90 records; the
	// cap makes it 32, polled every 3555 us.
	if (samples > static_cast<float>(FIFO_MAX_SAMPLES)) {
		samples = static_cast<float>(FIFO_MAX_SAMPLES);
	}

	_fifo_gyro_samples = static_cast<int32_t>(roundf(samples));
	_fifo_empty_interval_us = static_cast<uint16_t>(static_cast<float>(_fifo_gyro_samples) * (1e6f / GYRO_RATE));
}

// The register templates are defined here and not in the header, so other files cannot instantiate
// them; the magnetometer uses the I2CSlave methods instead.
template<typename T>
bool ICM20948::RegisterCheck(const register_config_t<T> &reg_cfg)
{
	const uint8_t reg_value = RegisterRead(reg_cfg.reg);
	bool success = true;

	if (reg_cfg.set_bits && ((reg_value & reg_cfg.set_bits) != reg_cfg.set_bits)) {
		success = false;
	}

	if (reg_cfg.clear_bits && ((reg_value & reg_cfg.clear_bits) != 0)) {
		success = false;
	}

	return success;
}

template<typename T>
uint8_t ICM20948::RegisterRead(T reg)
{
	uint8_t cmd[2] {static_cast<uint8_t>(static_cast<uint8_t>(reg) | DIR_READ), 0};
	// The type of reg picks the overload and so the bank. This must come before the transfer,
	// since the same address means another register in another bank.
	SelectRegisterBank(reg);
	transfer(cmd, cmd, sizeof(cmd));
	return cmd[1];
}

template<typename T>
void ICM20948::RegisterWrite(T reg, uint8_t value)
{
	uint8_t cmd[2] {static_cast<uint8_t>(reg), value};
	SelectRegisterBank(reg);
	transfer(cmd, cmd, sizeof(cmd));
}

template<typename T>
void ICM20948::RegisterSetAndClearBits(T reg, uint8_t setbits, uint8_t clearbits)
{
	const uint8_t orig_val = RegisterRead(reg);
	// A bit in both masks ends up set. For example, 0x41 with clear 0x40 and set 0x01 becomes
	// 0x01.
	const uint8_t val = static_cast<uint8_t>((orig_val & ~clearbits) | setbits);

	if (orig_val != val) {
		RegisterWrite(reg, val);
	}
}

// Loads slave 0's address, register and data byte for the chip's I2C master and leaves
// I2C_SLV0_CTRL alone. I2CSlaveExternalSensorDataEnable() uses the same slave 0, so each call
// replaces the address and register set by the other.
void ICM20948::I2CSlaveRegisterWrite(uint8_t slave_i2c_addr, uint8_t reg, uint8_t val)
{
	RegisterWrite(Register::BANK_3::I2C_SLV0_ADDR, slave_i2c_addr);
	RegisterWrite(Register::BANK_3::I2C_SLV0_REG, reg);
	RegisterWrite(Register::BANK_3::I2C_SLV0_DO, val);
}

void ICM20948::I2CSlaveExternalSensorDataEnable(uint8_t slave_i2c_addr, uint8_t reg, uint8_t size)
{
	RegisterWrite(Register::BANK_3::I2C_SLV0_ADDR, slave_i2c_addr | I2C_SLV0_RNW);
	RegisterWrite(Register::BANK_3::I2C_SLV0_REG, reg);
	// The enable bit goes last, once address and register are in place. size shares this register
	// with it and must not reach into that bit.
	RegisterWrite(Register::BANK_3::I2C_SLV0_CTRL, size | I2C_SLV0_EN);
}

bool ICM20948::I2CSlaveExternalSensorDataRead(uint8_t *buffer, uint8_t length)
{
	// 24 is the room in cmd behind the command byte. On any failure the caller's buffer is left
	// untouched.
	if (buffer == nullptr || length > 24) {
		return false;
	}

	SelectRegisterBank(USER_BANK_0);
	uint8_t cmd[1 + 24] {static_cast<uint8_t>(static_cast<uint8_t>(Register::BANK_0::EXT_SLV_SENS_DATA_00) | DIR_READ)};

	if (transfer(cmd, cmd, length + 1) != 0) {
		return false;
	}

	// cmd[0] was clocked in while the address went out, so the data starts at cmd[1].
	memcpy(buffer, &cmd[1], length);
	return true;
}

uint16_t ICM20948::FIFOReadCount()
{
	SelectRegisterBank(USER_BANK_0);
	uint8_t fifo_count_buf[3] {static_cast<uint8_t>(static_cast<uint8_t>(Register::BANK_0::FIFO_COUNTH) | DIR_READ), 0, 0};

	if (transfer(fifo_count_buf, fifo_count_buf, sizeof(fifo_count_buf)) != 0) {
		perf_count(_bad_transfer_perf);
		return 0;
	}

	return static_cast<uint16_t>((fifo_count_buf[1] << 8) | fifo_count_buf[2]);
}

bool ICM20948::FIFORead(const hrt_abstime &timestamp_sample, uint8_t samples)
{
	FIFOTransferBuffer buffer{};
	// The 3 extra bytes are the command and the two count bytes. The burst starts at FIFO_COUNTH,
	// so count and records arrive together in the layout of FIFOTransferBuffer.
	size_t transfer_size = samples * sizeof(FIFO::DATA) + 3;

	if (transfer_size > sizeof(buffer)) {
		transfer_size = sizeof(buffer);
	}

	SelectRegisterBank(USER_BANK_0);

	if (transfer(reinterpret_cast<uint8_t *>(&buffer), reinterpret_cast<uint8_t *>(&buffer), transfer_size) != 0) {
		perf_count(_bad_transfer_perf);
		return false;
	}

	// The count is taken again from this burst, as the FIFO may have filled further since
	// FIFOReadCount().
	const uint16_t fifo_count_bytes = static_cast<uint16_t>((buffer.FIFO_COUNTH << 8) | buffer.FIFO_COUNTL);

	if (fifo_count_bytes >= FIFO::SIZE) {
		perf_count(_fifo_overflow_perf);
		FIFOReset();
		return false;
	}

	const uint8_t fifo_count_samples = fifo_count_bytes / sizeof(FIFO::DATA);

	if (fifo_count_samples == 0) {
		perf_count(_fifo_empty_perf);
		return false;
	}

	// The records this transaction holds.
	const uint8_t valid_samples = samples < fifo_count_samples ? samples : fifo_count_samples;

	if (valid_samples == 0) {
		return false;
	}

	ProcessGyro(timestamp_sample, buffer.f, valid_samples);
	// Only the accelerometer result decides success, so a batch with mismatched pairs counts as
	// failed although its gyroscope data is already published.
	return ProcessAccel(timestamp_sample, buffer.f, valid_samples);
}

void ICM20948::FIFOReset()
{
	perf_count(_fifo_reset_perf);
	// The reset bits are set and then cleared again, in two separate writes.
	RegisterSetBits(Register::BANK_0::FIFO_RST, FIFO_RESET);
	RegisterClearBits(Register::BANK_0::FIFO_RST, FIFO_RESET);
	_drdy_count = 0;
	_drdy_timestamp_sample.store(0);
}

uint32_t ICM20948::ErrorCount() const
{
	return perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf) +
	       perf_event_count(_fifo_empty_perf) + perf_event_count(_fifo_overflow_perf);
}

bool ICM20948::ProcessAccel(const hrt_abstime &timestamp_sample, const FIFO::DATA fifo[], uint8_t samples)
{
	sensor_accel_fifo_s accel{};
	accel.timestamp_sample = timestamp_sample;
	accel.samples = 0;
	accel.dt = 1e6f / ACCEL_RATE;

	// Each accelerometer value is in two consecutive records: take one of each pair.
	bool bad_data = false;
	int start = 1;

	const auto same = [&fifo](int a, int b) { return memcmp(&fifo[a].ACCEL_XOUT_H, &fifo[b].ACCEL_XOUT_H, 6) == 0; };

	// The pairing test needs four records. If 0 = 1 and 2 = 3, records 1, 3, 5 are taken; if 1 =
	// 2, the batch begins in mid-pair and 0, 2, 4 are taken. Either way it is the second copy of
	// each pair. With neither pattern the data is still published, but the method returns false.
	if (samples >= 4) {
		if (same(0, 1) && same(2, 3)) {
			start = 1;

		} else if (same(1, 2)) {
			start = 0;

		} else {
			perf_count(_bad_transfer_perf);
			start = 1;
			bad_data = true;
		}
	}

	for (int i = start; i < samples; i += 2) {
		accel.x[accel.samples] = combine(fifo[i].ACCEL_XOUT_H, fifo[i].ACCEL_XOUT_L);
		accel.y[accel.samples] = negate(combine(fifo[i].ACCEL_YOUT_H, fifo[i].ACCEL_YOUT_L));
		accel.z[accel.samples] = negate(combine(fifo[i].ACCEL_ZOUT_H, fifo[i].ACCEL_ZOUT_L));
		accel.samples++;
	}

	_vyr_accel.set_error_count(ErrorCount());

	// A single record with start at 1 yields no value, and then nothing is published.
	if (accel.samples > 0) {
		_vyr_accel.updateFIFO(accel);
	}

	return !bad_data;
}

void ICM20948::ProcessGyro(const hrt_abstime &timestamp_sample, const FIFO::DATA fifo[], uint8_t samples)
{
	sensor_gyro_fifo_s gyro{};
	gyro.timestamp_sample = timestamp_sample;
	gyro.samples = samples;
	gyro.dt = FIFO_SAMPLE_DT;

	// Unlike the accelerometer, each record holds a new gyroscope value. The y and z flips match
	// those in ProcessAccel(), so both sensors share the same axes.
	for (int i = 0; i < samples; i++) {
		gyro.x[i] = combine(fifo[i].GYRO_XOUT_H, fifo[i].GYRO_XOUT_L);
		gyro.y[i] = negate(combine(fifo[i].GYRO_YOUT_H, fifo[i].GYRO_YOUT_L));
		gyro.z[i] = negate(combine(fifo[i].GYRO_ZOUT_H, fifo[i].GYRO_ZOUT_L));
	}

	_vyr_gyro.set_error_count(ErrorCount());
	_vyr_gyro.updateFIFO(gyro);
}

void ICM20948::UpdateTemperature()
{
	SelectRegisterBank(USER_BANK_0);
	uint8_t temperature_buf[3] {static_cast<uint8_t>(static_cast<uint8_t>(Register::BANK_0::TEMP_OUT_H) | DIR_READ), 0, 0};

	if (transfer(temperature_buf, temperature_buf, sizeof(temperature_buf)) != 0) {
		perf_count(_bad_transfer_perf);
		// On a failed read both sensors keep their previous temperature; the caller tries again a
		// second later.
		return;
	}

	const int16_t raw = combine(temperature_buf[1], temperature_buf[2]);
	const float temperature = static_cast<float>(raw) / TEMPERATURE_SENSITIVITY + TEMPERATURE_OFFSET;

	if (isfinite(temperature)) {
		_vyr_accel.set_temperature(temperature);
		_vyr_gyro.set_temperature(temperature);
	}
}
