/*
 * Registers of the QMC5883L three-axis magnetometer (I2C).
 */
#pragma once

#include <stdint.h>

namespace QST_QMC5883L
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x0D;
static constexpr uint8_t Chip_ID = 0xFF;
static constexpr uint8_t DEVTYPE = 0x08;

enum class Register : uint8_t {
	X_LSB = 0x00,
	X_MSB = 0x01,
	Y_LSB = 0x02,
	Y_MSB = 0x03,
	Z_LSB = 0x04,
	Z_MSB = 0x05,
	STATUS = 0x06,
	CNTL1 = 0x09,
	CNTL2 = 0x0A,
	SET_RESET_PERIOD = 0x0B,
	CHIP_ID = 0x0D,
};

// STATUS
enum STATUS_BIT : uint8_t {
	DOR = 0x04,
	OVL = 0x02, // a value beyond the range
	DRDY = 0x01,
};

// CNTL1: over-sampling, range, output data rate, mode (continuous, 50 Hz, +-2 G in the table).

// CNTL2
enum CNTL2_BIT : uint8_t {
	SOFT_RST = 0x80,
	ROL_PNT = 0x40, // pointer roll-over
};

} // namespace QST_QMC5883L
