/*
 * Registers of the IST8308 three-axis magnetometer (I2C).
 */
#pragma once

#include <stdint.h>

namespace iSentek_IST8308
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x0C;
static constexpr uint8_t Device_ID = 0x08;
static constexpr uint8_t DEVTYPE = 0x0B;

enum class Register : uint8_t {
	WAI = 0x00,
	STR = 0x0C,
	STAT = 0x10,
	DATAXL = 0x11,
	DATAXH = 0x12,
	DATAYL = 0x13,
	DATAYH = 0x14,
	DATAZL = 0x15,
	DATAZH = 0x16,
	ACTR = 0x20,
	CNTL1 = 0x30,
	CNTL2 = 0x31,
	CNTL3 = 0x32,
	CNTL4 = 0x34,
	OSRCNTL = 0x41,
};

// STAT
enum STAT_BIT : uint8_t {
	DOR = 0x02,
	DRDY = 0x01,
};

// CNTL3
enum CNTL3_BIT : uint8_t {
	SRST = 0x01,
};

// ACTR: suspend; CNTL1: noise suppression; CNTL2: operating mode (continuous 50 Hz);
// CNTL4: dynamic range; OSRCNTL: over-sampling. The configuration table holds their values.

} // namespace iSentek_IST8308
