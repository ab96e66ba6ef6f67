/*
 * Registers of the LIS3MDL three-axis magnetometer (I2C or SPI).
 */
#pragma once

#include <stdint.h>

namespace lis3mdl
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint32_t SPI_SPEED = 11 * 1000 * 1000;
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x1E; // 0x1C with its address pin low
static constexpr uint8_t DEVTYPE = 0x05;

static constexpr uint8_t ADDR_WHO_AM_I = 0x0F;
static constexpr uint8_t ID_WHO_AM_I = 0x3D;
static constexpr uint8_t ADDR_CTRL_REG1 = 0x20;
static constexpr uint8_t ADDR_CTRL_REG2 = 0x21;
static constexpr uint8_t ADDR_CTRL_REG3 = 0x22;
static constexpr uint8_t ADDR_CTRL_REG4 = 0x23;
static constexpr uint8_t ADDR_CTRL_REG5 = 0x24;
static constexpr uint8_t ADDR_OUT_X_L = 0x28; // x, y, z, low byte first
static constexpr uint8_t ADDR_OUT_T_L = 0x2E;

static constexpr uint8_t MODE_REG_CONTINOUS_MODE = 0x00;
static constexpr uint8_t MODE_REG_SINGLE_MODE = 0x01;

static constexpr uint32_t MEASURE_INTERVAL = 12500; // us, 80 Hz

} // namespace lis3mdl
