/*
 * Registers of the RM3100 three-axis magnetometer (I2C or SPI).
 */
#pragma once

#include <stdint.h>

namespace rm3100
{

static constexpr uint32_t I2C_SPEED = 400 * 1000; // 400 kHz fast mode
static constexpr uint32_t SPI_SPEED = 1 * 1000 * 1000;
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x20;
static constexpr uint8_t DEVTYPE = 0x07;

static constexpr uint8_t ADDR_POLL = 0x00;
static constexpr uint8_t ADDR_CMM = 0x01;
static constexpr uint8_t ADDR_CCX = 0x04; // cycle counts, high byte first
static constexpr uint8_t ADDR_CCY = 0x06;
static constexpr uint8_t ADDR_CCZ = 0x08;
static constexpr uint8_t ADDR_TMRC = 0x0B;
static constexpr uint8_t ADDR_MX = 0x24;  // x, y, z: 24-bit, high byte first
static constexpr uint8_t ADDR_BIST = 0x33;
static constexpr uint8_t ADDR_STATUS = 0x34;
static constexpr uint8_t ADDR_HSHAKE = 0x35;
static constexpr uint8_t ADDR_REVID = 0x36;
static constexpr uint8_t RM3100_REVID = 0x22;

static constexpr uint8_t CMM_DEFAULT = 0x71;   // continuous measurement of x, y and z
static constexpr uint8_t CMM_SELF_TEST = 0x70; // all axes, not started
static constexpr uint8_t HSHAKE_DEFAULT = 0x0B;
static constexpr uint8_t HSHAKE_SELF_TEST = 0x08;
static constexpr uint8_t TMRC_DEFAULT = 0x95;  // about 75 Hz
static constexpr uint8_t BIST_SELF_TEST = 0x8F; // self test on, longest timeout and counts
static constexpr uint8_t POLL_XYZ = 0x70;
static constexpr uint8_t STATUS_DRDY = 0x80;
static constexpr uint8_t BIST_STE = 0x80;
static constexpr uint8_t BIST_XOK = 0x10;
static constexpr uint8_t BIST_YOK = 0x20;
static constexpr uint8_t BIST_ZOK = 0x40;

static constexpr uint16_t CYCLE_COUNT_DEFAULT = 200;
static constexpr uint32_t MEASURE_INTERVAL = 13000; // us

} // namespace rm3100
