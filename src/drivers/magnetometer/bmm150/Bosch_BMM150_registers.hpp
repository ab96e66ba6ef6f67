/*
 * Registers of the BMM150 three-axis magnetometer (I2C) and its trim data.
 */
#pragma once

#include <stdint.h>

namespace Bosch_BMM150
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x10;
static constexpr uint8_t chip_identification_number = 0x32;
static constexpr uint8_t DEVTYPE = 0x43;

// Raw values that mean the axis overflowed.
static constexpr int16_t OVERFLOW_XYAXES = -4096;
static constexpr int16_t OVERFLOW_ZAXIS = -16384;

enum class Register : uint8_t {
	CHIP_ID = 0x40,
	DATAX_LSB = 0x42,
	DATAX_MSB = 0x43,
	DATAY_LSB = 0x44,
	DATAY_MSB = 0x45,
	DATAZ_LSB = 0x46,
	DATAZ_MSB = 0x47,
	RHALL_LSB = 0x48,
	RHALL_MSB = 0x49,
	STATUS = 0x4A,
	POWER_CONTROL = 0x4B,
	OP_MODE = 0x4C,
	REPXY = 0x51,
	REPZ = 0x52,

	// Trim registers.
	DIG_X1 = 0x5D,
	DIG_Z4_LSB = 0x62,
	DIG_Z2_LSB = 0x68,
};

// POWER_CONTROL
enum POWER_CONTROL_BIT : uint8_t {
	SoftReset = 0x82, // bits 7 and 1
	PowerControl = 0x01,
};

// OP_MODE
enum OP_MODE_BIT : uint8_t {
	ODR_20HZ_SET = 0x28,   // data rate 20 Hz, normal mode
	ODR_20HZ_CLEAR = 0x10,
	Opmode_Sleep = 0x06,
	Self_Test = 0x01,
};

// STATUS (interrupt status)
enum STATUS_BIT : uint8_t {
	Overflow = 0x40,
};

// The chip's trim coefficients.
struct trim_registers {
	int8_t dig_x1;
	int8_t dig_y1;
	int8_t dig_x2;
	int8_t dig_y2;
	uint16_t dig_z1;
	int16_t dig_z2;
	int16_t dig_z3;
	int16_t dig_z4;
	uint8_t dig_xy1;
	int8_t dig_xy2;
	uint16_t dig_xyz1;
};

} // namespace Bosch_BMM150
