/*
 * Registers of the AK8963 three-axis magnetometer (I2C).
 */
#pragma once

#include <stdint.h>

namespace AKM_AK8963
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x0C;
static constexpr uint8_t Device_ID = 0x48;
static constexpr uint8_t DEVTYPE = 0x04;

enum class Register : uint8_t {
	WIA = 0x00,
	ST1 = 0x02,
	HXL = 0x03,
	HXH = 0x04,
	HYL = 0x05,
	HYH = 0x06,
	HZL = 0x07,
	HZH = 0x08,
	ST2 = 0x09,
	CNTL1 = 0x0A,
	CNTL2 = 0x0B,
	ASAX = 0x10, // sensitivity adjustments (fuse ROM)
	ASAY = 0x11,
	ASAZ = 0x12,
};

// ST1
enum ST1_BIT : uint8_t {
	DRDY = 0x01,
};

// ST2
enum ST2_BIT : uint8_t {
	BITM = 0x10, // 16-bit output
	HOFL = 0x08, // magnetic sensor overflow
};

// CNTL1
enum CNTL1_BIT : uint8_t {
	BIT_16 = 0x10,
	POWER_DOWN_MODE = 0x00,
	SINGLE_MEASUREMENT_MODE = 0x01,
	CONTINUOUS_MODE_1 = 0x02, // 8 Hz
	CONTINUOUS_MODE_2 = 0x06, // 100 Hz
	FUSE_ROM_ACCESS_MODE = 0x0F,
};

// CNTL2
enum CNTL2_BIT : uint8_t {
	SRST = 0x01,
};

} // namespace AKM_AK8963
