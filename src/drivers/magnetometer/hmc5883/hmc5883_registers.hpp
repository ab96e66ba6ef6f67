/*
 * Registers of the HMC5883 three-axis magnetometer (I2C or SPI).
 */
#pragma once

#include <stdint.h>

namespace hmc5883
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint32_t SPI_SPEED = 11 * 1000 * 1000;
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x1E;
static constexpr uint8_t DEVTYPE = 0x01;

static constexpr uint8_t ADDR_CONF_A = 0x00;
static constexpr uint8_t ADDR_CONF_B = 0x01;
static constexpr uint8_t ADDR_MODE = 0x02;
static constexpr uint8_t ADDR_DATA_OUT_X_MSB = 0x03; // x, z, y, high byte first
static constexpr uint8_t ADDR_STATUS = 0x09;
static constexpr uint8_t ADDR_ID_A = 0x0A;           // "H", "4", "3"
static constexpr uint8_t ADDR_TEMP_OUT_MSB = 0x31;

static constexpr uint8_t MODE_REG_SINGLE_MODE = 0x01;
static constexpr uint8_t HMC5983_TEMP_SENSOR_ENABLE = 0x80; // configuration A

static constexpr uint32_t CONVERSION_INTERVAL = 6666; // us, 150 Hz

} // namespace hmc5883
