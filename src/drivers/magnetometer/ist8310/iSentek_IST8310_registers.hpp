/*
 * Registers of the IST8310 three-axis magnetometer (I2C).
 */
#pragma once

#include <stdint.h>

namespace iSentek_IST8310
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x0E;
static constexpr uint8_t Device_ID = 0x10;
static constexpr uint8_t DEVTYPE = 0x06;

enum class Register : uint8_t {
	WAI = 0x00,      // who am I
	STAT1 = 0x02,
	DATAXL = 0x03,
	DATAXH = 0x04,
	DATAYL = 0x05,
	DATAYH = 0x06,
	DATAZL = 0x07,
	DATAZH = 0x08,
	STAT2 = 0x09,
	CNTL1 = 0x0A,
	CNTL2 = 0x0B,
	STR = 0x0C,      // self test
	CNTL3 = 0x0D,
	TEMPL = 0x1C,
	TEMPH = 0x1D,
	TCCNTL = 0x40,
	AVGCNTL = 0x41,
	PDCNTL = 0x42,

	XX_CROSS_L = 0x9C, // cross-axis compensation, not used
	XX_CROSS_H = 0x9D,
	XY_CROSS_L = 0x9E,
	XY_CROSS_H = 0x9F,
	XZ_CROSS_L = 0xA0,
	XZ_CROSS_H = 0xA1,
	YX_CROSS_L = 0xA2,
	YX_CROSS_H = 0xA3,
	YY_CROSS_L = 0xA4,
	YY_CROSS_H = 0xA5,
	YZ_CROSS_L = 0xA6,
	YZ_CROSS_H = 0xA7,
	ZX_CROSS_L = 0xA8,
	ZX_CROSS_H = 0xA9,
	ZY_CROSS_L = 0xAA,
	ZY_CROSS_H = 0xAB,
	ZZ_CROSS_L = 0xAC,
	ZZ_CROSS_H = 0xAD,
};

// STAT1
enum STAT1_BIT : uint8_t {
	DOR = 0x02,  // data overrun
	DRDY = 0x01, // data ready
};

// CNTL1
enum CNTL1_BIT : uint8_t {
	MODE_SINGLE_MEASUREMENT = 0x01,
};

// CNTL2
enum CNTL2_BIT : uint8_t {
	SRST = 0x01, // soft reset
};

// CNTL3: sensor drive current and resolution; AVGCNTL: averaging of y and x, z; PDCNTL: pulse
// duration. The configuration table holds their values.

} // namespace iSentek_IST8310
