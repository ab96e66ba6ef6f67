/*
 * BMP388 / BMP390 registers, settings and the records of the chip's compensation.
 */
#pragma once

#include <stdint.h>

namespace Bosch_BMP388
{

static constexpr uint8_t DEVTYPE = 0x67;        // BMP388
static constexpr uint8_t DEVTYPE_BMP390 = 0x6E;
static constexpr uint8_t CHIP_ID_BMP388 = 0x50;
static constexpr uint8_t CHIP_ID_BMP390 = 0x60;

static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x76;
static constexpr uint32_t I2C_SPEED = 100 * 1000;
static constexpr uint32_t SPI_SPEED = 10 * 1000 * 1000;

// Registers.
static constexpr uint8_t BMP3_CHIP_ID_ADDR = 0x00;
static constexpr uint8_t BMP3_REV_ID_ADDR = 0x01;
static constexpr uint8_t BMP3_ERR_REG_ADDR = 0x02;
static constexpr uint8_t BMP3_SENS_STATUS_REG_ADDR = 0x03;
static constexpr uint8_t BMP3_PWR_CTRL_ADDR = 0x1B;
static constexpr uint8_t BMP3_OSR_ADDR = 0x1C;
static constexpr uint8_t BMP3_ODR_ADDR = 0x1D;
static constexpr uint8_t BMP3_CONFIG_ADDR = 0x1F;
static constexpr uint8_t BMP3_TRIM_CRC_DATA_ADDR = 0x30;
static constexpr uint8_t BMP3_CALIB_DATA_ADDR = 0x31;
static constexpr uint8_t BMP3_CMD_ADDR = 0x7E;

static constexpr uint8_t BMP3_CALIB_DATA_LEN = 21;
// STATUS, then three bytes of pressure and three of temperature.
static constexpr uint8_t BMP3_P_T_DATA_LEN = 7;

// Bits.
static constexpr uint8_t BMP3_CMD_RDY = 0x10;
static constexpr uint8_t BMP3_DRDY_PRESS = 0x20;
static constexpr uint8_t BMP3_DRDY_TEMP = 0x40;
static constexpr uint8_t BMP3_CMD_ERR = 0x02;
static constexpr uint8_t BMP3_OP_MODE_MSK = 0x30;
static constexpr uint8_t BMP3_FORCED_MODE = 0x01;
static constexpr uint8_t BMP3_SOFT_RESET = 0xB6;

} // namespace Bosch_BMP388

/* The coefficients as read from the chip (little-endian, in this order), and the temperature
 * term the temperature step hands to the pressure step. */
struct bmp3_reg_calib_data {
	uint16_t par_t1;
	uint16_t par_t2;
	int8_t par_t3;
	int16_t par_p1;
	int16_t par_p2;
	int8_t par_p3;
	int8_t par_p4;
	uint16_t par_p5;
	uint16_t par_p6;
	int8_t par_p7;
	int8_t par_p8;
	int16_t par_p9;
	int8_t par_p10;
	int8_t par_p11;
	int64_t t_lin;
};

/* Raw counts of one conversion. */
struct bmp3_uncomp_data {
	uint32_t pressure;
	uint32_t temperature;
};

/* Compensated values: temperature in 0.01 degC, pressure in 0.01 Pa. */
struct bmp3_data {
	int64_t temperature;
	uint64_t pressure;
};

/* Decodes the 21 coefficient bytes (t_lin becomes 0). */
void bmp3_parse_calib_data(const uint8_t *reg_data, bmp3_reg_calib_data *calib);

/* The chip's integer compensation: the temperature first (it sets calib->t_lin), then the
 * pressure with that term. */
void bmp3_compensate_data(const bmp3_uncomp_data &uncomp, bmp3_reg_calib_data *calib, bmp3_data *comp);

/* CRC-8 of the coefficient bytes (polynomial 0x1D, start 0xFF, most significant bit first); the
 * chip stores its complement. */
uint8_t bmp3_calib_crc(const uint8_t *reg_data, unsigned len);
