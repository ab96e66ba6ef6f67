/*
 * Registers of the BMM350 three-axis magnetometer (I2C), its one-time-programmable calibration
 * and the compensation values decoded from it.
 */
#pragma once

#include <stdint.h>

namespace Bosch_BMM350
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x14;
static constexpr uint8_t chip_identification_number = 0x33;
static constexpr uint8_t DEVTYPE = 0xE5;

enum class Register : uint8_t {
	CHIP_ID = 0x00,
	PAD_CTRL = 0x03,
	PMU_CMD_AGGR_SET = 0x04,
	PMU_CMD_AXIS_EN = 0x05,
	PMU_CMD = 0x06,
	PMU_STATUS_0 = 0x07,
	PMU_STATUS_1 = 0x08,
	I2C_WDT_SET = 0x0A,
	DATAX_XLSB = 0x31,
	OTP_CMD = 0x50,
	OTP_DATA_MSB = 0x52,
	OTP_DATA_LSB = 0x53,
	OTP_STATUS = 0x55,
	TMR_SELF_TEST_USER = 0x60,
	CMD = 0x7E,
};

// CMD
static constexpr uint8_t SOFT_RESET = 0xB6;

// PMU_CMD
enum PMU_CMD : uint8_t {
	PMU_CMD_SUSPEND = 0,
	PMU_CMD_NM = 1,
	PMU_CMD_UPDATE_OAE = 2,
	PMU_CMD_FM = 3,
	PMU_CMD_FAST_FM = 4,
	PMU_CMD_FGR = 5,
	PMU_CMD_FAST_FGR = 6,
	PMU_CMD_BR = 7,
	PMU_CMD_BR_FAST = 8,
	PMU_CMD_NM_TC = 9,
};

// PMU_STATUS_0: flags, and the power mode in bits 7..5
enum PMU_STATUS_0_BIT : uint8_t {
	PMU_BUSY = 0x01,
	ODR_OVWR = 0x02,
	AVG_OVWR = 0x04,
	PWR_NORMAL = 0x08,
	ILLEGAL_CMD = 0x10,
};
static constexpr uint8_t PMU_STATUS_FGR = 5;
static constexpr uint8_t PMU_STATUS_BR = 7;

// PMU_CMD_AGGR_SET: output data rate (bits 3..0) and averaging (bits 5..4)
enum ODR : uint8_t {
	ODR_400HZ = 2,
	ODR_200HZ = 3,
	ODR_100HZ = 4,
	ODR_50HZ = 5,
	ODR_25HZ = 6,
	ODR_12_5HZ = 7,
	ODR_6_25HZ = 8,
	ODR_3_125HZ = 9,
	ODR_1_5625HZ = 10,
};

enum AVG : uint8_t {
	AVG_NO_AVG = 0,
	AVG_2 = 1,
	AVG_4 = 2,
	AVG_8 = 3,
};

// PMU_CMD_AXIS_EN
enum AXIS_EN : uint8_t {
	EN_X = 1,
	EN_Y = 2,
	EN_Z = 4,
	EN_XYZ = 7,
};

// OTP_CMD
enum OTP_CMD_BIT : uint8_t {
	OTP_DIR_READ = 0x20,
	OTP_WORD_MSK = 0x1F,
	PWR_OFF_OTP = 0x80,
};

// TMR_SELF_TEST_USER
enum SELF_TEST : uint8_t {
	SELF_TEST_DISABLE = 0x00,
	SELF_TEST_POS_X = 0x0D,
	SELF_TEST_NEG_X = 0x0B,
	SELF_TEST_POS_Y = 0x15,
	SELF_TEST_NEG_Y = 0x13,
};

// Compensation values of one chip, from its one-time-programmable memory.
struct mag_compensate_vals {
	struct {
		float t_offs;
		float offset_x;
		float offset_y;
		float offset_z;
	} dut_offset_coef;
	struct {
		float t_sens;
		float sens_x;
		float sens_y;
		float sens_z;
	} dut_sensit_coef;
	struct {
		float tco_x;
		float tco_y;
		float tco_z;
	} dut_tco;
	struct {
		float tcs_x;
		float tcs_y;
		float tcs_z;
	} dut_tcs;
	float dut_t0;
	struct {
		float cross_x_y;
		float cross_y_x;
		float cross_z_x;
		float cross_z_y;
	} cross_axis;
};

} // namespace Bosch_BMM350
