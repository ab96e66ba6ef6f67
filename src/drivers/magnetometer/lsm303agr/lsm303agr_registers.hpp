/*
 * Magnetometer registers of the LSM303AGR accelerometer and magnetometer (SPI).
 */
#pragma once

#include <stdint.h>

namespace lsm303agr
{

static constexpr uint32_t SPI_SPEED = 8 * 1000 * 1000;
static constexpr uint8_t DEVTYPE = 0x62;

static constexpr uint8_t DIR_READ = 0x80;

static constexpr uint8_t WHO_AM_I_M = 0x4F;
static constexpr uint8_t LSM303AGR_WHO_AM_I_M = 0x40;
static constexpr uint8_t CFG_REG_A_M = 0x60;
static constexpr uint8_t CFG_REG_B_M = 0x61;
static constexpr uint8_t CFG_REG_C_M = 0x62;
static constexpr uint8_t STATUS_REG_M = 0x67;
static constexpr uint8_t OUTX_L_REG_M = 0x68; // x, y, z, low byte first

// CFG_REG_A_M: 0x0D one measurement at 100 Hz, 0x0C continuous at 100 Hz, 0x03 idle.
static constexpr uint8_t CFG_REG_A_M_SINGLE_100HZ = 0x0D;
static constexpr uint8_t CFG_REG_A_M_CONTINUOUS_100HZ = 0x0C;
static constexpr uint8_t CFG_REG_A_M_IDLE = 0x03;
// CFG_REG_B_M: 0x03 offset cancellation and low-pass filter; 0x02 offset cancellation.
static constexpr uint8_t CFG_REG_B_M_VALUE = 0x03;
static constexpr uint8_t CFG_REG_B_M_SELF_TEST = 0x02;
// CFG_REG_C_M: 0x20 SPI only (I2C off); 0x10 block data update; 0x12 with the self test.
static constexpr uint8_t CFG_REG_C_M_VALUE = 0x20;
static constexpr uint8_t CFG_REG_C_M_BDU = 0x10;
static constexpr uint8_t CFG_REG_C_M_SELF_TEST = 0x12;

static constexpr uint8_t STATUS_REG_M_Zyxda = 0x08;

} // namespace lsm303agr
