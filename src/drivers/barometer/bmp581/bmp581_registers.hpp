/*
 * BMP581 registers and settings.
 */
#pragma once

#include <stdint.h>

namespace Bosch_BMP581
{

static constexpr uint8_t DEVTYPE = 0x6F;
// The driver starts with either identity; 0x60, for example, is refused with a warning.
static constexpr uint8_t CHIP_ID_PRIM = 0x50;
static constexpr uint8_t CHIP_ID_SEC = 0x51;

static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x46;
static constexpr uint32_t I2C_SPEED = 100 * 1000;
static constexpr uint32_t SPI_SPEED = 10 * 1000 * 1000;

// Registers.
static constexpr uint8_t BMP5_REG_CHIP_ID = 0x01;
static constexpr uint8_t BMP5_REG_REV_ID = 0x02;
static constexpr uint8_t BMP5_REG_INT_CONFIG = 0x14;
static constexpr uint8_t BMP5_REG_INT_SOURCE = 0x15;
static constexpr uint8_t BMP5_REG_FIFO_SEL = 0x18;
static constexpr uint8_t BMP5_REG_TEMP_DATA_XLSB = 0x1D;
static constexpr uint8_t BMP5_REG_INT_STATUS = 0x27;
static constexpr uint8_t BMP5_REG_STATUS = 0x28;
static constexpr uint8_t BMP5_REG_DSP_CONFIG = 0x30;
static constexpr uint8_t BMP5_REG_DSP_IIR = 0x31;
static constexpr uint8_t BMP5_REG_OSR_CONFIG = 0x36;
static constexpr uint8_t BMP5_REG_ODR_CONFIG = 0x37;
static constexpr uint8_t BMP5_REG_CMD = 0x7E;

static constexpr uint8_t BMP5_SOFT_RESET_CMD = 0xB6;

// Bits.
static constexpr uint8_t BMP5_INT_ASSERTED_DRDY = 0x01;
// This flag is in INT_STATUS, unlike the two NVM flags below, which are in STATUS. A start needs
// it set after the soft reset.
static constexpr uint8_t BMP5_INT_ASSERTED_POR_SOFTRESET_COMPLETE = 0x10;
// After a reset STATUS must show ready without error: 0x02 passes, 0x06 (ready and error) and 0x00
// do not.
static constexpr uint8_t BMP5_INT_NVM_RDY = 0x02;
static constexpr uint8_t BMP5_INT_NVM_ERR = 0x04;
static constexpr uint8_t BMP5_POWERMODE_MSK = 0x03;
static constexpr uint8_t BMP5_DEEP_DISABLE = 0x80;
// The rate field is bits 6 to 2 of ODR_CONFIG: 0x64 holds 25 and qualifies, 0x60 holds 24 and does
// not.
static constexpr uint8_t BMP5_DEEP_STANDBY_ODR_MIN = 24; // a rate field above this allows deep standby

// Plausible pressure range (Pa).
static constexpr float BMP5_PRESSURE_MIN_PA = 30000.f;
static constexpr float BMP5_PRESSURE_MAX_PA = 125000.f;

} // namespace Bosch_BMP581

enum bmp5_intf : uint8_t {
	BMP5_SPI_INTF = 0,
	BMP5_I2C_INTF = 1,
};

// Values 0 to 3 are the two mode bits of ODR_CONFIG. 4 and 0xFF do not fit there: they are
// conclusions drawn from several registers and must not be written as mode bits.
enum bmp5_powermode : uint8_t {
	BMP5_POWERMODE_STANDBY = 0,
	BMP5_POWERMODE_NORMAL = 1,
	BMP5_POWERMODE_FORCED = 2,
	BMP5_POWERMODE_CONTINOUS = 3,
	BMP5_POWERMODE_DEEP_STANDBY = 4,
	BMP5_POWERMODE_UNKNOWN = 0xFF,
};

struct bmp5_sensor_data {
	float pressure;    // Pa
	float temperature; // degC
};
