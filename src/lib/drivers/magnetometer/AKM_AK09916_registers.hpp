/*
 * Registers of the AK09916 three-axis magnetometer (I2C; also inside the ICM20948 package, so
 * both drivers read them from here).
 */
#pragma once

#include <stdint.h>

namespace AKM_AK09916
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x0C;
static constexpr uint8_t Company_ID = 0x48;
static constexpr uint8_t Device_ID = 0x09;

// Device type of the magnetometer in the device id.
static constexpr uint8_t DEVTYPE = 0x09;

enum class Register : uint8_t {
	WIA1  = 0x00,
	WIA2  = 0x01,
	ST1   = 0x10,
	HXL   = 0x11,
	HXH   = 0x12,
	HYL   = 0x13,
	HYH   = 0x14,
	HZL   = 0x15,
	HZH   = 0x16,
	TMPS  = 0x17,
	ST2   = 0x18,
	CNTL2 = 0x31,
	CNTL3 = 0x32,
};

// ST1
enum ST1_BIT : uint8_t {
	DOR  = 0x02,
	DRDY = 0x01,
};

// ST2
enum ST2_BIT : uint8_t {
	HOFL = 0x08,
};

// CNTL2
enum CNTL2_BIT : uint8_t {
	MODE1 = 0x02, // 10 Hz
	MODE2 = 0x04, // 20 Hz
	MODE3 = 0x06, // 50 Hz
	MODE4 = 0x08, // 100 Hz
};

// CNTL3
enum CNTL3_BIT : uint8_t {
	SRST = 0x01,
};

// Variants of the chip family by their WIA2 value.
enum class AKTYPE : uint8_t {
	AK09916 = 9,
	AK09918 = 12,
	AK09915 = 16,
};

} // namespace AKM_AK09916
