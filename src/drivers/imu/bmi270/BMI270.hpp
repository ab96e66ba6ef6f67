/*
 * bmi270: driver of the BMI270 six-axis IMU on SPI.
 *
 * Owns one chip at one chip select. After a soft reset it uploads the chip's configuration image,
 * writes and checks its register table, then reads the chip's FIFO every few sample periods (or
 * on its data-ready pin where the board routes one) and hands the accelerometer and gyroscope
 * batches to VyrAccelerometer and VyrGyroscope, which publish sensor_accel(_fifo) and
 * sensor_gyro(_fifo) in the board frame (the -R rotation). Reads IMU_GYRO_RATEMAX at start to
 * size its reads: 1600 Hz samples in batches of 1 to 16.
 *
 * Runs on the work queue of its SPI bus. Failures are counted in its performance counters; more
 * than 10 net failed cycles reset the chip; a register that lost its configuration is counted as
 * a bad register. The driver never stops on its own once started.
 *
 * This driver is the pattern every bus driver follows: command entry (bmi270_main.cpp), bus
 * options and instance iteration of the framework, construction on the bus's queue, a register
 * state machine in RunImpl(), failure counting, status.
 */
#pragma once

#include "Bosch_BMI270_registers.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/accelerometer/VyrAccelerometer.hpp>
#include <lib/drivers/device/SPI.hpp>
#include <lib/drivers/gyroscope/VyrGyroscope.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/perf/perf_counter.h>
#include <vyr_common/atomic.h>

using namespace Bosch_BMI270;

class BMI270 : public device::SPI, public I2CSPIDriver<BMI270>
{
public:
	explicit BMI270(const I2CSPIDriverConfig &config);
	~BMI270() override;

	static void print_usage();

	void RunImpl();

	int init() override;
	void print_status() override;

	/* Samples expected per FIFO read and the polling interval (for tests and status). */
	int fifo_gyro_samples() const { return _fifo_gyro_samples; }
	uint16_t fifo_empty_interval_us() const { return _fifo_empty_interval_us; }

private:
	void exit_and_cleanup() override;

	// Sensor configuration.
	static constexpr float FIFO_SAMPLE_DT{1e6f / RATE}; // 625 us
	static constexpr int32_t FIFO_MAX_SAMPLES{32};
	// A frame with its header, the gyroscope and the accelerometer.
	static constexpr size_t FIFO_FRAME_SIZE{1 + 2 * sizeof(FIFO::Data)};

	// Transfer buffers, one transaction each.
	struct FIFOLengthReadBuffer {
		uint8_t cmd{static_cast<uint8_t>(Register::FIFO_LENGTH_0) | DIR_READ};
		uint8_t dummy{0};
		uint8_t FIFO_LENGTH_0{0};
		uint8_t FIFO_LENGTH_1{0};
	};

	struct FIFOReadBuffer {
		uint8_t cmd{static_cast<uint8_t>(Register::FIFO_DATA) | DIR_READ};
		uint8_t dummy{0};
		// Room for FIFO_MAX_SAMPLES whole frames of both sensors with their headers.
		uint8_t data[FIFO_MAX_SAMPLES * FIFO_FRAME_SIZE] {};
	};

	struct register_config_t {
		Register reg;
		uint8_t set_bits{0};
		uint8_t clear_bits{0};
	};

	enum class ConfigureResult : uint8_t {
		ok,
		abandoned, // the chip's initialisation is not OK: reset (already scheduled)
		failed,
	};

	int probe() override;

	bool Reset();

	ConfigureResult Configure();
	void ConfigureAccel();
	void ConfigureGyro();
	void ConfigureSampleRate(int sample_rate);
	void ConfigureFIFOWatermark(uint8_t samples);

	static int DataReadyInterruptCallback(int irq, void *context, void *arg);
	void DataReady();
	bool DataReadyInterruptConfigure();
	bool DataReadyInterruptDisable();

	bool RegisterCheck(const register_config_t &reg_cfg);

	uint8_t RegisterRead(Register reg);
	void RegisterWrite(Register reg, uint8_t value);
	void RegisterSetAndClearBits(Register reg, uint8_t setbits, uint8_t clearbits);

	uint16_t FIFOReadCount();
	bool FIFORead(const hrt_abstime &timestamp_sample, uint16_t fifo_bytes);
	void FIFOReset();

	void UpdateTemperature();

	hrt_abstime _temperature_update_timestamp{0};

	const uint32_t _drdy_gpio;

	VyrAccelerometer _vyr_accel;
	VyrGyroscope _vyr_gyro;

	perf_counter_t _bad_register_perf{perf_alloc(PC_COUNT, "bmi270: bad register")};
	perf_counter_t _bad_transfer_perf{perf_alloc(PC_COUNT, "bmi270: bad transfer")};
	perf_counter_t _fifo_empty_perf{perf_alloc(PC_COUNT, "bmi270: FIFO empty")};
	perf_counter_t _fifo_overflow_perf{perf_alloc(PC_COUNT, "bmi270: FIFO overflow")};
	perf_counter_t _fifo_reset_perf{perf_alloc(PC_COUNT, "bmi270: FIFO reset")};
	perf_counter_t _drdy_missed_perf{nullptr};

	hrt_abstime _reset_timestamp{0};
	hrt_abstime _last_config_check_timestamp{0};
	hrt_abstime _fifo_read_timestamp{0}; // last read that took samples, or the last flush
	int32_t _failure_count{0};

	vyr::atomic<hrt_abstime> _drdy_timestamp_sample{0};
	bool _data_ready_interrupt_enabled{false};

	enum class STATE : uint8_t {
		WAIT_FOR_RESET = 0,
		RESET = 1,
		MICROCODE_LOAD = 2,
		CONFIGURE = 3,
		FIFO_READ = 4,
	} _state{STATE::RESET};

	uint16_t _fifo_empty_interval_us{1250};
	int32_t _fifo_gyro_samples{2};

	uint8_t _checked_register{0};
	static constexpr uint8_t size_register_cfg{11};
	register_config_t _register_cfg[size_register_cfg];
};
