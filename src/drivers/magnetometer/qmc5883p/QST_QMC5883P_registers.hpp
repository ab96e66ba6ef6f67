/*
 * Registers of the QMC5883P three-axis magnetometer (I2C).
 */
#pragma once

#include <stdint.h>

namespace QST_QMC5883P
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x2C;
static constexpr uint8_t Chip_ID = 0x80;
static constexpr uint8_t DEVTYPE = 0x0F;

enum class Register : uint8_t {
	CHIP_ID = 0x00,
	X_LSB = 0x01,
	X_MSB = 0x02,
	Y_LSB = 0x03,
	Y_MSB = 0x04,
	Z_LSB = 0x05,
	Z_MSB = 0x06,
	N_LSB = 0x07,
	N_MSB = 0x08,
	STATUS = 0x09,
	CNTL1 = 0x0A,
	CNTL2 = 0x0B,
};

// STATUS
enum STATUS_BIT : uint8_t {
	OVL = 0x02,
	DRDY = 0x01,
};

// CNTL1: over-sampling, output data rate, mode (continuous at 50 Hz in the table).

// CNTL2
enum CNTL2_BIT : uint8_t {
	SELF_TEST = 0x40,
	RNG_2G = 0x0C,
	SOFT_RST = 0x00, // the reset writes the whole register to 0
};

} // namespace QST_QMC5883P
