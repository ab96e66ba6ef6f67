/*
 * Registers of the MMC5983MA three-axis magnetometer (I2C or SPI).
 */
#pragma once

#include <stdint.h>

namespace mmc5983ma
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint32_t SPI_SPEED = 10 * 1000 * 1000;
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x30;
static constexpr uint8_t DEVTYPE = 0x0D;

static constexpr uint8_t MMC5983MA_ADDR_XOUT_0 = 0x00; // x, y, z (bits 17..2), then bits 1..0 of each
static constexpr uint8_t MMC5983MA_ADDR_STATUS_REG = 0x08;
static constexpr uint8_t MMC5983MA_ADDR_CTRL_REG0 = 0x09;
static constexpr uint8_t MMC5983MA_ADDR_CTRL_REG1 = 0x0A;
static constexpr uint8_t MMC5983MA_ADDR_CTRL_REG2 = 0x0B;
static constexpr uint8_t MMC5983MA_ADDR_PRODUCT_ID = 0x2F;
static constexpr uint8_t MMC5983MA_PRODUCT_ID = 0x30;

static constexpr uint8_t MMC5983MA_CTRL_REG0_MEASURE_SET = 0x09;   // measure after a SET pulse
static constexpr uint8_t MMC5983MA_CTRL_REG0_MEASURE_RESET = 0x11; // measure after a RESET pulse
static constexpr uint8_t MMC5983MA_CTRL_REG1_BW = 0x01;            // 4 ms measurements
static constexpr uint8_t MMC5983MA_CTRL_REG2_RESET = 0x80;
static constexpr uint8_t MMC5983MA_STATUS_MEAS_DONE = 0x01;

static constexpr uint32_t MMC5983MA_CONVERSION_INTERVAL = 5000; // us

} // namespace mmc5983ma
