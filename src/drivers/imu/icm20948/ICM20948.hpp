/*
 * icm20948: driver of the ICM20948's accelerometer and gyroscope on SPI, and with -M of its
 * AK09916 magnetometer through the chip's I2C master (ICM20948_AK09916).
 *
 * Follows the bus-driver pattern of the bmi270 driver: after a device reset it writes and checks
 * its three register-bank tables, then polls the FIFO (9 kHz gyroscope records with the 4.5 kHz
 * accelerometer in each pair) every few records and publishes sensor_accel(_fifo) and
 * sensor_gyro(_fifo) in the board frame (-R); IMU_GYRO_RATEMAX read at start sizes the batches.
 * A FIFO holding more or fewer records than expected shifts the polling phase. A failed register
 * check resets the chip; more than 10 net failed cycles too.
 *
 * Runs on the work queue of its SPI bus, together with its magnetometer item.
 */
#pragma once

#include "InvenSense_ICM20948_registers.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/accelerometer/VyrAccelerometer.hpp>
#include <lib/drivers/device/SPI.hpp>
#include <lib/drivers/gyroscope/VyrGyroscope.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/perf/perf_counter.h>
#include <vyr_common/atomic.h>

using namespace InvenSense_ICM20948;

class ICM20948_AK09916;

class ICM20948 : public device::SPI, public I2CSPIDriver<ICM20948>
{
public:
	explicit ICM20948(const I2CSPIDriverConfig &config);
	~ICM20948() override;

	static void print_usage();

	void RunImpl();

	int init() override;
	void print_status() override;

	/* The chip's I2C master, for the auxiliary magnetometer (bank 3 and bank 0 registers). */
	void I2CSlaveRegisterWrite(uint8_t slave_i2c_addr, uint8_t reg, uint8_t val);
	void I2CSlaveExternalSensorDataEnable(uint8_t slave_i2c_addr, uint8_t reg, uint8_t size);
	bool I2CSlaveExternalSensorDataRead(uint8_t *buffer, uint8_t length);

	int fifo_gyro_samples() const { return _fifo_gyro_samples; }
	uint16_t fifo_empty_interval_us() const { return _fifo_empty_interval_us; }

private:
	void exit_and_cleanup() override;

	// Sensor configuration.
	static constexpr float GYRO_RATE{9000.f};
	static constexpr float ACCEL_RATE{4500.f};
	static constexpr float FIFO_SAMPLE_DT{1e6f / GYRO_RATE}; // 111.11111 us
	static constexpr int32_t FIFO_MAX_SAMPLES{32};

	// FIFO count and records in one transaction.
	struct FIFOTransferBuffer {
		uint8_t cmd{static_cast<uint8_t>(Register::BANK_0::FIFO_COUNTH) | DIR_READ};
		uint8_t FIFO_COUNTH{0};
		uint8_t FIFO_COUNTL{0};
		FIFO::DATA f[FIFO_MAX_SAMPLES] {};
	};
	static_assert(sizeof(FIFOTransferBuffer) == 3 + FIFO_MAX_SAMPLES * sizeof(FIFO::DATA), "no padding");

	template<typename T>
	struct register_config_t {
		T reg;
		uint8_t set_bits{0};
		uint8_t clear_bits{0};
	};

	int probe() override;

	bool Reset();

	bool Configure();
	void ConfigureAccel();
	void ConfigureGyro();
	void ConfigureSampleRate(int sample_rate);

	void SelectRegisterBank(uint8_t bank, bool force = false);
	void SelectRegisterBank(Register::BANK_0 reg) { SelectRegisterBank(USER_BANK_0); }
	void SelectRegisterBank(Register::BANK_2 reg) { SelectRegisterBank(USER_BANK_2); }
	void SelectRegisterBank(Register::BANK_3 reg) { SelectRegisterBank(USER_BANK_3); }

	template<typename T> bool RegisterCheck(const register_config_t<T> &reg_cfg);
	template<typename T> uint8_t RegisterRead(T reg);
	template<typename T> void RegisterWrite(T reg, uint8_t value);
	template<typename T> void RegisterSetAndClearBits(T reg, uint8_t setbits, uint8_t clearbits);
	template<typename T> void RegisterSetBits(T reg, uint8_t setbits) { RegisterSetAndClearBits(reg, setbits, 0); }
	template<typename T> void RegisterClearBits(T reg, uint8_t clearbits) { RegisterSetAndClearBits(reg, 0, clearbits); }

	uint16_t FIFOReadCount();
	bool FIFORead(const hrt_abstime &timestamp_sample, uint8_t samples);
	void FIFOReset();

	bool ProcessAccel(const hrt_abstime &timestamp_sample, const FIFO::DATA fifo[], uint8_t samples);
	void ProcessGyro(const hrt_abstime &timestamp_sample, const FIFO::DATA fifo[], uint8_t samples);
	void UpdateTemperature();

	uint32_t ErrorCount() const;

	const uint32_t _drdy_gpio;

	ICM20948_AK09916 *_slave_ak09916_magnetometer{nullptr};

	VyrAccelerometer _vyr_accel;
	VyrGyroscope _vyr_gyro;

	perf_counter_t _bad_register_perf{perf_alloc(PC_COUNT, "icm20948: bad register")};
	perf_counter_t _bad_transfer_perf{perf_alloc(PC_COUNT, "icm20948: bad transfer")};
	perf_counter_t _fifo_empty_perf{perf_alloc(PC_COUNT, "icm20948: FIFO empty")};
	perf_counter_t _fifo_overflow_perf{perf_alloc(PC_COUNT, "icm20948: FIFO overflow")};
	perf_counter_t _fifo_reset_perf{perf_alloc(PC_COUNT, "icm20948: FIFO reset")};
	perf_counter_t _drdy_missed_perf{nullptr};

	hrt_abstime _reset_timestamp{0};
	hrt_abstime _last_config_check_timestamp{0};
	hrt_abstime _temperature_update_timestamp{0};
	int32_t _failure_count{0};

	uint8_t _last_register_bank{USER_BANK_0};

	vyr::atomic<hrt_abstime> _drdy_timestamp_sample{0};
	int32_t _drdy_count{0};
	bool _data_ready_interrupt_enabled{false};

	enum class STATE : uint8_t {
		RESET = 0,
		WAIT_FOR_RESET = 1,
		CONFIGURE = 2,
		FIFO_READ = 3,
	} _state{STATE::RESET};

	uint16_t _fifo_empty_interval_us{1250};
	int32_t _fifo_gyro_samples{11};

	uint8_t _checked_register_bank0{0};
	static constexpr uint8_t size_register_bank0_cfg{6};
	register_config_t<Register::BANK_0> _register_bank0_cfg[size_register_bank0_cfg] {
		// Register                           | Set bits, Clear bits
		{Register::BANK_0::USER_CTRL,           FIFO_EN | I2C_MST_EN | I2C_IF_DIS, DMP_EN},
		{Register::BANK_0::PWR_MGMT_1,          CLKSEL_0, DEVICE_RESET | SLEEP},
		{Register::BANK_0::INT_PIN_CFG,         INT1_ACTL, 0},
		{Register::BANK_0::INT_ENABLE_1,        RAW_DATA_0_RDY_EN, 0},
		{Register::BANK_0::FIFO_EN_2,           ACCEL_FIFO_EN | GYRO_Z_FIFO_EN | GYRO_Y_FIFO_EN | GYRO_X_FIFO_EN, TEMP_FIFO_EN},
		{Register::BANK_0::FIFO_MODE,           Snapshot, 0},
	};

	uint8_t _checked_register_bank2{0};
	static constexpr uint8_t size_register_bank2_cfg{2};
	register_config_t<Register::BANK_2> _register_bank2_cfg[size_register_bank2_cfg] {
		{Register::BANK_2::GYRO_CONFIG_1,       GYRO_FS_SEL_2000_DPS, GYRO_FCHOICE},
		{Register::BANK_2::ACCEL_CONFIG,        ACCEL_FS_SEL_16G, ACCEL_FCHOICE},
	};

	uint8_t _checked_register_bank3{0};
	static constexpr uint8_t size_register_bank3_cfg{3};
	register_config_t<Register::BANK_3> _register_bank3_cfg[size_register_bank3_cfg] {
		{Register::BANK_3::I2C_MST_CTRL,        0, 0}, // with -M: I2C_MST_P_NSR | I2C_MST_CLK_400_kHz
		{Register::BANK_3::I2C_MST_DELAY_CTRL,  0, 0}, // with -M: I2C_SLVX_DLY_EN
		{Register::BANK_3::I2C_SLV4_CTRL,       0, 0}, // with -M: I2C_MST_DLY
	};
};
