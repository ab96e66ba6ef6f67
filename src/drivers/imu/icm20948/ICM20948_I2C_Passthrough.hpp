/*
 * icm20948_i2c_passthrough: keeps an ICM20948 on an external I2C bus awake with its own I2C
 * master off and its auxiliary I2C bus passed through to the host bus, so the separate ak09916
 * driver finds the package's magnetometer there. Publishes nothing; checks its configuration and
 * the chip's temperature every 500 ms and resets the chip when either goes wrong.
 *
 * Runs on the work queue of its I2C bus.
 */
#pragma once

#include "InvenSense_ICM20948_registers.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/perf/perf_counter.h>

class ICM20948_I2C_Passthrough : public device::I2C, public I2CSPIDriver<ICM20948_I2C_Passthrough>
{
public:
	explicit ICM20948_I2C_Passthrough(const I2CSPIDriverConfig &config);
	~ICM20948_I2C_Passthrough() override;

	static void print_usage();

	void RunImpl();

	int init() override;
	void print_status() override;

private:
	struct register_bank0_config_t {
		InvenSense_ICM20948::Register::BANK_0 reg;
		uint8_t set_bits{0};
		uint8_t clear_bits{0};
	};

	int probe() override;

	bool Reset();
	bool Configure();

	void SelectRegisterBank(uint8_t bank, bool force = false);
	bool RegisterCheck(const register_bank0_config_t &reg_cfg);
	uint8_t RegisterRead(InvenSense_ICM20948::Register::BANK_0 reg);
	void RegisterWrite(InvenSense_ICM20948::Register::BANK_0 reg, uint8_t value);
	void RegisterSetAndClearBits(InvenSense_ICM20948::Register::BANK_0 reg, uint8_t setbits, uint8_t clearbits);

	perf_counter_t _reset_perf{perf_alloc(PC_COUNT, "icm20948_i2c_passthrough: reset")};
	perf_counter_t _bad_register_perf{perf_alloc(PC_COUNT, "icm20948_i2c_passthrough: bad register")};
	perf_counter_t _bad_transfer_perf{perf_alloc(PC_COUNT, "icm20948_i2c_passthrough: bad transfer")};

	hrt_abstime _reset_timestamp{0};
	hrt_abstime _last_config_check_timestamp{0};
	int32_t _failure_count{0};

	float _temperature{NAN};

	uint8_t _last_register_bank{InvenSense_ICM20948::USER_BANK_0};

	enum class STATE : uint8_t {
		RESET = 0,
		WAIT_FOR_RESET = 1,
		CONFIGURE = 2,
		READ = 3,
	} _state{STATE::RESET};

	uint8_t _checked_register_bank0{0};
	static constexpr uint8_t size_register_bank0_cfg{3};
	register_bank0_config_t _register_bank0_cfg[size_register_bank0_cfg] {
		// Register                                               | Set bits, Clear bits
		{InvenSense_ICM20948::Register::BANK_0::USER_CTRL,   0, InvenSense_ICM20948::DMP_EN | InvenSense_ICM20948::I2C_MST_EN | InvenSense_ICM20948::I2C_IF_DIS | InvenSense_ICM20948::I2C_MST_RST},
		{InvenSense_ICM20948::Register::BANK_0::PWR_MGMT_1,  0, InvenSense_ICM20948::DEVICE_RESET | InvenSense_ICM20948::SLEEP | InvenSense_ICM20948::TEMP_DIS},
		{InvenSense_ICM20948::Register::BANK_0::INT_PIN_CFG, InvenSense_ICM20948::BYPASS_EN, 0},
	};
};
