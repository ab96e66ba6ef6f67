/*
 * Registers of the IIS2MDC three-axis magnetometer (I2C).
 */
#pragma once

#include <stdint.h>

namespace iis2mdc
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x1E;
static constexpr uint8_t DEVTYPE = 0x0E;

static constexpr uint8_t IIS2MDC_ADDR_WHO_AM_I = 0x4F;
static constexpr uint8_t IIS2MDC_WHO_AM_I = 0x40;
static constexpr uint8_t IIS2MDC_ADDR_CFG_REG_A = 0x60;
static constexpr uint8_t IIS2MDC_ADDR_CFG_REG_B = 0x61;
static constexpr uint8_t IIS2MDC_ADDR_CFG_REG_C = 0x62;
static constexpr uint8_t IIS2MDC_ADDR_STATUS_REG = 0x67;
static constexpr uint8_t IIS2MDC_ADDR_OUTX_L_REG = 0x68; // x, y, z, temperature, low byte first

// CFG_REG_A: temperature compensation, 100 Hz, continuous. CFG_REG_B: offset cancellation.
// CFG_REG_C: block data update.
static constexpr uint8_t CFG_REG_A_VALUE = 0x8C;
static constexpr uint8_t CFG_REG_B_VALUE = 0x02;
static constexpr uint8_t CFG_REG_C_VALUE = 0x10;

static constexpr uint8_t STATUS_NEW_DATA = 0x0F; // x, y, z, or all three

static constexpr float GAUSS_PER_COUNT = 0.0015259022f;

} // namespace iis2mdc
