/*
 * BMI270 driver: start-up, register state machine and FIFO cycle.
 */
#define MODULE_NAME "bmi270"

#include "BMI270.hpp"

#include <vyr/clock.h>
#include <vyr/gpio.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <string.h>

namespace
{

constexpr hrt_abstime kOneSecond_us = 1000000;

// Written in this order; checked round-robin in this order.
constexpr struct {
	Register reg;
	uint8_t set_bits;
	uint8_t clear_bits;
} kRegisterConfig[] = {
	{Register::PWR_CONF, 0, PWR_CONF_BIT::acc_pwr_save},
	{Register::PWR_CTRL, PWR_CTRL_BIT::gyr_en | PWR_CTRL_BIT::accel_en | PWR_CTRL_BIT::temp_en, 0},
	{Register::ACC_CONF, ACC_CONF_BIT::acc_bwp_Normal | ACC_CONF_BIT::acc_odr_1600, 0x03},
	{Register::GYR_CONF, GYR_CONF_BIT::gyr_flt_hp | GYR_CONF_BIT::gyr_noise_hp | GYR_CONF_BIT::gyr_flt_mode_normal | GYR_CONF_BIT::gyr_odr_1k6, 0x13},
	{Register::ACC_RANGE, ACC_RANGE_BIT::acc_range_16g, 0},
	{Register::FIFO_WTM_0, 0, 0},
	{Register::FIFO_WTM_1, 0, 0},
	{Register::FIFO_CONFIG_0, FIFO_CONFIG_0_BIT::BIT1_ALWAYS | FIFO_CONFIG_0_BIT::FIFO_mode, 0},
	{Register::FIFO_CONFIG_1, FIFO_CONFIG_1_BIT::Gyr_en | FIFO_CONFIG_1_BIT::Acc_en | FIFO_CONFIG_1_BIT::BIT4_ALWAYS, 0},
	{Register::INT1_IO_CTRL, INT1_IO_CTRL_BIT::int1_out, 0},
	{Register::INT_MAP_DATA, INT_MAP_DATA_BIT::int1_fwm, 0},
};

// x as read; y and z negated into the board's convention, where -32768 has no opposite.
inline int16_t negate(int16_t value)
{
	return value == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-value);
}

inline int16_t combine(uint8_t msb, uint8_t lsb)
{
	return static_cast<int16_t>((msb << 8) | lsb);
}

} // namespace

BMI270::BMI270(const I2CSPIDriverConfig &config) :
	SPI(config),
	I2CSPIDriver(config),
	_drdy_gpio(config.drdy_gpio),
	_vyr_accel(get_device_id(), config.rotation),
	_vyr_gyro(get_device_id(), config.rotation)
{
	static_assert(sizeof(kRegisterConfig) / sizeof(kRegisterConfig[0]) == size_register_cfg, "register table");

	for (uint8_t i = 0; i < size_register_cfg; i++) {
		_register_cfg[i] = register_config_t{kRegisterConfig[i].reg, kRegisterConfig[i].set_bits, kRegisterConfig[i].clear_bits};
	}

	if (_drdy_gpio != 0) {
		_drdy_missed_perf = perf_alloc(PC_COUNT, "bmi270: DRDY missed");
	}

	int rate = _vyr_gyro.get_max_rate_hz();
	rate = rate < 100 ? 100 : (rate > 4000 ? 4000 : rate);
	ConfigureSampleRate(rate);
}

BMI270::~BMI270()
{
	perf_free(_bad_register_perf);
	perf_free(_bad_transfer_perf);
	perf_free(_fifo_empty_perf);
	perf_free(_fifo_overflow_perf);
	perf_free(_fifo_reset_perf);
	perf_free(_drdy_missed_perf);
}

void BMI270::print_usage()
{
	PRINT_MODULE_USAGE_NAME("bmi270", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("imu");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(false, true);
	PRINT_MODULE_USAGE_PARAM_INT('R', 0, 0, 35, "Rotation", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
}

int BMI270::init()
{
	const int ret = SPI::init();

	if (ret != 0) {
		if (_debug_enabled) {
			vyr_printf("%s: SPI::init failed (%i)\n", MODULE_NAME, ret);
		}

		return ret;
	}

	return Reset() ? 0 : -1;
}

bool BMI270::Reset()
{
	_state = STATE::RESET;
	DataReadyInterruptDisable();
	_data_ready_interrupt_enabled = false;
	ScheduleClear();
	ScheduleNow();
	return true;
}

void BMI270::exit_and_cleanup()
{
	DataReadyInterruptDisable();
	I2CSPIDriverBase::exit_and_cleanup();
}

void BMI270::print_status()
{
	I2CSPIDriverBase::print_status();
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
}

int BMI270::probe()
{
	// The first access after power-on switches the chip's interface to SPI and reads nothing
	// useful: read the identity twice.
	RegisterRead(Register::CHIP_ID);
	vyr_usleep(200);
	const uint8_t id = RegisterRead(Register::CHIP_ID);

	if (id != chip_id) {
		if (_debug_enabled) {
			vyr_printf("%s unexpected CHIP_ID 0x%02x\n", MODULE_NAME, id);
		}

		return -1;
	}

	return 0;
}

void BMI270::RunImpl()
{
	const hrt_abstime now = hrt_absolute_time();

	switch (_state) {
	case STATE::RESET:
		RegisterWrite(Register::CMD, CMD_SOFT_RESET);
		_failure_count = 0;
		_reset_timestamp = now;
		_state = STATE::WAIT_FOR_RESET;
		ScheduleDelayed(1000);
		break;

	case STATE::WAIT_FOR_RESET:
		if (RegisterRead(Register::CHIP_ID) == chip_id) {
			// Advanced power save off, so the configuration image can be loaded.
			RegisterWrite(Register::PWR_CONF, 0);
			_state = STATE::MICROCODE_LOAD;
			ScheduleDelayed(450);

		} else if (now - _reset_timestamp > kOneSecond_us) {
			VYR_DEBUG("Reset failed, retrying");
			_state = STATE::RESET;
			ScheduleDelayed(100000);

		} else {
			ScheduleDelayed(10000);
		}

		break;

	case STATE::MICROCODE_LOAD:
		RegisterWrite(Register::CONFIG1, 0);

		if (transfer(maximum_fifo_config_file, nullptr, sizeof(maximum_fifo_config_file)) != 0) {
			_state = STATE::RESET;
			ScheduleDelayed(10000);

		} else {
			RegisterWrite(Register::CONFIG1, 1);
			_state = STATE::CONFIGURE;
			ScheduleDelayed(150000);
		}

		break;

	case STATE::CONFIGURE: {
			const ConfigureResult result = Configure();

			if (result == ConfigureResult::ok) {
				if (DataReadyInterruptConfigure()) {
					_data_ready_interrupt_enabled = true;
					// A back-up run in case the data-ready interrupt never comes.
					ScheduleDelayed(100000);

				} else {
					_data_ready_interrupt_enabled = false;
					ScheduleOnInterval(_fifo_empty_interval_us, _fifo_empty_interval_us);
				}

				FIFOReset();
				_state = STATE::FIFO_READ;

			} else if (result == ConfigureResult::failed) {
				if (now - _reset_timestamp > kOneSecond_us) {
					VYR_DEBUG("Configure failed, resetting");
					_state = STATE::RESET;
				}

				ScheduleDelayed(100000);
			}
		}

		break;

	case STATE::FIFO_READ: {
			hrt_abstime timestamp_sample = now;

			if (_data_ready_interrupt_enabled) {
				const hrt_abstime drdy = _drdy_timestamp_sample.exchange(0);

				if (now - drdy < _fifo_empty_interval_us) {
					timestamp_sample = drdy;

				} else {
					perf_count(_drdy_missed_perf);
				}

				// Push the back-up run out while interrupts come.
				ScheduleDelayed(_fifo_empty_interval_us * 2);
			}

			bool success = false;
			const uint16_t fifo_count = FIFOReadCount();

			// The timer keeps its grid: a run the host woke late takes the samples, and the on-time
			// run right after it finds fewer than a batch, as the chip would give any reader then.
			// That read came before the chip could have filled a batch, so it is no failure: leave
			// the samples for the next read. A FIFO still short a whole interval after the last
			// read that took samples is a chip that stopped, counted below.
			const bool early = fifo_count / sizeof(FIFO::Data) < static_cast<size_t>(_fifo_gyro_samples)
					   && now - _fifo_read_timestamp < _fifo_empty_interval_us;

			if (early) {
				// Neither success nor failure.

			} else if (fifo_count >= FIFO::SIZE) {
				FIFOReset();
				perf_count(_fifo_overflow_perf);

			} else if (fifo_count == 0) {
				perf_count(_fifo_empty_perf);

			} else {
				// Samples counted in units of one sensor's data, as the interval was sized.
				uint16_t samples = fifo_count / sizeof(FIFO::Data);

				// One sample more than expected: the batch ends one period later.
				if (samples == _fifo_gyro_samples + 1) {
					timestamp_sample -= static_cast<hrt_abstime>(FIFO_SAMPLE_DT);
					samples--;
				}

				if (fifo_count > sizeof(FIFOReadBuffer::data)) {
					// More than one read holds: start again from an empty FIFO.
					FIFOReset();
					perf_count(_fifo_overflow_perf);

				} else if (samples >= _fifo_gyro_samples) {
					success = FIFORead(timestamp_sample, fifo_count);
				}
			}

			const bool failed = !success && !early;

			if (success) {
				// When the samples were taken, not when the run began: a run held up before its
				// reads would otherwise date them too early, and the on-time read after it would
				// count as a whole interval later.
				_fifo_read_timestamp = hrt_absolute_time();

				if (_failure_count > 0) {
					_failure_count--;
				}

			} else if (failed) {
				_failure_count++;

				if (_failure_count > 10) {
					Reset();
					return;
				}
			}

			if (failed || now - _last_config_check_timestamp > 100000) {
				if (RegisterCheck(_register_cfg[_checked_register])) {
					_last_config_check_timestamp = now;
					_checked_register = (_checked_register + 1) % size_register_cfg;

				} else {
					perf_count(_bad_register_perf);
				}

			} else if (now - _temperature_update_timestamp >= kOneSecond_us) {
				UpdateTemperature();
				_temperature_update_timestamp = now;
			}
		}

		break;
	}
}

void BMI270::ConfigureAccel()
{
	// Full scale in m/s^2 of the range the chip holds.
	static constexpr float kRanges[] = {19.6133f, 39.2266f, 78.4532f, 156.9064f};
	const uint8_t bits = RegisterRead(Register::ACC_RANGE) & 0x03;
	const float range = bits <= acc_range_16g ? kRanges[bits] : kRanges[acc_range_8g];
	_vyr_accel.set_scale(range / 32768.f);
	_vyr_accel.set_range(range);
	_vyr_accel.UpdateClipLimit();
}

void BMI270::ConfigureGyro()
{
	// 2000 deg/s over 32767 counts.
	_vyr_gyro.set_scale(0.0010652969f);
}

void BMI270::ConfigureSampleRate(int sample_rate)
{
	const float rate = static_cast<float>(sample_rate);
	float interval = roundf(static_cast<float>(RATE) / rate) * FIFO_SAMPLE_DT;

	if (interval < FIFO_SAMPLE_DT) {
		interval = FIFO_SAMPLE_DT;
	}

	float samples = interval / FIFO_SAMPLE_DT;

	if (samples > static_cast<float>(FIFO_MAX_SAMPLES)) {
		samples = static_cast<float>(FIFO_MAX_SAMPLES);
	}

	_fifo_gyro_samples = static_cast<int32_t>(samples);
	_fifo_empty_interval_us = static_cast<uint16_t>(_fifo_gyro_samples * FIFO_SAMPLE_DT);
	ConfigureFIFOWatermark(static_cast<uint8_t>(_fifo_gyro_samples));
}

void BMI270::ConfigureFIFOWatermark(uint8_t samples)
{
	const uint16_t fifo_watermark_threshold = samples * sizeof(FIFO::Data);

	for (register_config_t &r : _register_cfg) {
		if (r.reg == Register::FIFO_WTM_0) {
			r.set_bits = fifo_watermark_threshold & 0xff;
			r.clear_bits = static_cast<uint8_t>(~r.set_bits);

		} else if (r.reg == Register::FIFO_WTM_1) {
			r.set_bits = (fifo_watermark_threshold >> 8) & 0xff;
			r.clear_bits = static_cast<uint8_t>(~r.set_bits);
		}
	}
}

BMI270::ConfigureResult BMI270::Configure()
{
	if (!(RegisterRead(Register::INTERNAL_STATUS) & INTERNAL_STATUS_INIT_OK)) {
		// The internal processor did not take its image: start over.
		_state = STATE::RESET;
		ScheduleDelayed(10000);
		return ConfigureResult::abandoned;
	}

	for (const register_config_t &r : _register_cfg) {
		RegisterSetAndClearBits(r.reg, r.set_bits, r.clear_bits);
	}

	bool success = true;

	for (const register_config_t &r : _register_cfg) {
		if (!RegisterCheck(r)) {
			success = false;
		}
	}

	ConfigureAccel();
	ConfigureGyro();
	return success ? ConfigureResult::ok : ConfigureResult::failed;
}

int BMI270::DataReadyInterruptCallback(int irq, void *context, void *arg)
{
	static_cast<BMI270 *>(arg)->DataReady();
	return 0;
}

void BMI270::DataReady()
{
	_drdy_timestamp_sample.store(hrt_absolute_time());
	ScheduleNow();
}

bool BMI270::DataReadyInterruptConfigure()
{
	if (_drdy_gpio == 0) {
		return false;
	}

	// The chip drives its interrupt line low when the watermark is reached.
	return vyr_gpio_setevent(_drdy_gpio, false, true, true, &DataReadyInterruptCallback, this) == 0;
}

bool BMI270::DataReadyInterruptDisable()
{
	if (_drdy_gpio == 0) {
		return false;
	}

	return vyr_gpio_setevent(_drdy_gpio, false, false, false, nullptr, nullptr) == 0;
}

bool BMI270::RegisterCheck(const register_config_t &reg_cfg)
{
	if (reg_cfg.set_bits == 0 && reg_cfg.clear_bits == 0) {
		return true;
	}

	const uint8_t reg_value = RegisterRead(reg_cfg.reg);
	bool success = true;

	if ((reg_value & reg_cfg.set_bits) != reg_cfg.set_bits) {
		success = false;
	}

	if ((reg_value & reg_cfg.clear_bits) != 0) {
		success = false;
	}

	return success;
}

uint8_t BMI270::RegisterRead(Register reg)
{
	// The chip answers a dummy byte before the value.
	uint8_t cmd[3] {static_cast<uint8_t>(static_cast<uint8_t>(reg) | DIR_READ), 0, 0};
	transfer(cmd, cmd, sizeof(cmd));
	return cmd[2];
}

void BMI270::RegisterWrite(Register reg, uint8_t value)
{
	uint8_t cmd[2] {static_cast<uint8_t>(reg), value};
	transfer(cmd, cmd, sizeof(cmd));
}

void BMI270::RegisterSetAndClearBits(Register reg, uint8_t setbits, uint8_t clearbits)
{
	const uint8_t orig_val = RegisterRead(reg);
	const uint8_t val = static_cast<uint8_t>((orig_val & ~clearbits) | setbits);

	if (orig_val != val) {
		RegisterWrite(reg, val);
	}
}

uint16_t BMI270::FIFOReadCount()
{
	FIFOLengthReadBuffer buffer{};

	if (transfer(reinterpret_cast<uint8_t *>(&buffer), reinterpret_cast<uint8_t *>(&buffer), sizeof(buffer)) != 0) {
		perf_count(_bad_transfer_perf);
		return 0;
	}

	return static_cast<uint16_t>(((buffer.FIFO_LENGTH_1 & 0x3f) << 8) | buffer.FIFO_LENGTH_0);
}

bool BMI270::FIFORead(const hrt_abstime &timestamp_sample, uint16_t fifo_bytes)
{
	if (RegisterRead(Register::ERR_REG) & ERR_REG_FIFO_ERR) {
		FIFOReset();
		return false;
	}

	FIFOReadBuffer buffer{};
	const size_t bytes = fifo_bytes < sizeof(buffer.data) ? fifo_bytes : sizeof(buffer.data);
	const size_t transfer_size = 2 + bytes;

	if (transfer(reinterpret_cast<uint8_t *>(&buffer), reinterpret_cast<uint8_t *>(&buffer), transfer_size) != 0) {
		perf_count(_bad_transfer_perf);
		return false;
	}

	sensor_accel_fifo_s accel{};
	accel.timestamp_sample = timestamp_sample;
	accel.samples = 0;
	accel.dt = FIFO_SAMPLE_DT;

	sensor_gyro_fifo_s gyro{};
	gyro.timestamp_sample = timestamp_sample;
	gyro.samples = 0;
	gyro.dt = FIFO_SAMPLE_DT;

	const auto append = [](auto & batch, const uint8_t *d) {
		// A garbled FIFO can hold more frames of one kind than a batch takes.
		if (batch.samples < FIFO_MAX_SAMPLES) {
			const FIFO::Data *data = reinterpret_cast<const FIFO::Data *>(d);
			batch.x[batch.samples] = combine(data->x_msb, data->x_lsb);
			batch.y[batch.samples] = negate(combine(data->y_msb, data->y_lsb));
			batch.z[batch.samples] = negate(combine(data->z_msb, data->z_lsb));
			batch.samples++;
		}
	};

	// Walk the frames; one cut off at the end of the received bytes is left out.
	size_t i = 0;

	while (i < bytes) {
		const uint8_t header = buffer.data[i];

		switch (header) {
		case FIFO::skip_frame:
		case FIFO::FIFO_input_config_frame:
		case FIFO::sample_drop_frame:
			i += 2;
			break;

		case FIFO::sensor_time_frame:
			i += 4;
			break;

		case FIFO::sensor_accel_frame:
			if (i + 7 <= bytes) {
				append(accel, &buffer.data[i + 1]);
			}

			i += 7;
			break;

		case FIFO::sensor_gyro_frame:
			if (i + 7 <= bytes) {
				append(gyro, &buffer.data[i + 1]);
			}

			i += 7;
			break;

		case FIFO::sensor_accel_gyro_frame:
			if (i + 13 <= bytes) {
				append(gyro, &buffer.data[i + 1]);
				append(accel, &buffer.data[i + 7]);
			}

			i += 13;
			break;

		default:
			i++;
			break;
		}
	}

	_vyr_accel.set_error_count(perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf) +
				   perf_event_count(_fifo_empty_perf) + perf_event_count(_fifo_overflow_perf));

	bool published = false;

	if (accel.samples > 0) {
		_vyr_accel.updateFIFO(accel);
		published = true;
	}

	if (gyro.samples > 0) {
		_vyr_gyro.updateFIFO(gyro);
		published = true;
	}

	return published;
}

void BMI270::FIFOReset()
{
	perf_count(_fifo_reset_perf);
	RegisterWrite(Register::CMD, CMD_FIFO_FLUSH);
	_drdy_timestamp_sample.store(0);
	// Reading starts again from an empty FIFO.
	_fifo_read_timestamp = hrt_absolute_time();
}

void BMI270::UpdateTemperature()
{
	// TEMP_MSB's content is the low byte of the little-endian value.
	uint8_t temperature_buf[4] {static_cast<uint8_t>(static_cast<uint8_t>(Register::TEMP_MSB) | DIR_READ), 0, 0, 0};

	if (transfer(temperature_buf, temperature_buf, sizeof(temperature_buf)) != 0) {
		perf_count(_bad_transfer_perf);
		return;
	}

	const int16_t raw = combine(temperature_buf[3], temperature_buf[2]);
	// 0x8000 marks an invalid reading.
	const float temperature = raw == INT16_MIN ? NAN : static_cast<float>(raw) * (1.f / 512.f) + 23.f;
	_vyr_accel.set_temperature(temperature);
	_vyr_gyro.set_temperature(temperature);
}
