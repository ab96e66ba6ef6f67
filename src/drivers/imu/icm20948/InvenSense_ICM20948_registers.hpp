/*
 * Registers, bits and FIFO layout of the ICM20948 as its drivers use them.
 */
#pragma once

#include <lib/drivers/magnetometer/AKM_AK09916_registers.hpp>

#include <stddef.h>
#include <stdint.h>

namespace InvenSense_ICM20948
{

static constexpr uint32_t SPI_SPEED = 7 * 1000 * 1000; // 7 MHz SPI clock
static constexpr uint32_t I2C_SPEED = 100 * 1000;      // 100 kHz I2C clock
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x69;
// Register addresses need seven bits; on SPI the top bit marks a read, so reading 0x39 sends 0xB9.
static constexpr uint8_t DIR_READ = 0x80;

static constexpr uint8_t WHOAMI = 0xEA;

// Device type in the device id (both drivers).
static constexpr uint8_t DEVTYPE = 0x28;

// Temperature is raw / 333.87 + 21, so a raw 0 means 21 degC. A signed 16-bit count spans about
// -77 to 119 degC, so the limits below can really reject a reading.
static constexpr float TEMPERATURE_SENSITIVITY = 333.87f; // counts per degC
static constexpr float TEMPERATURE_OFFSET = 21.f;         // degC
static constexpr float TEMPERATURE_SENSOR_MIN = -40.f;    // degC
static constexpr float TEMPERATURE_SENSOR_MAX = 85.f;     // degC

namespace Register
{

// An address means something only together with its bank: 0x01 is GYRO_CONFIG_1 in bank 2 but
// I2C_MST_CTRL in bank 3. Separate enum types keep a register from being passed to an accessor for
// another bank.
enum class BANK_0 : uint8_t {
	WHO_AM_I             = 0x00,
	USER_CTRL            = 0x03,
	PWR_MGMT_1           = 0x06,
	INT_PIN_CFG          = 0x0F,
	INT_ENABLE_1         = 0x11,
	I2C_MST_STATUS       = 0x17,
	TEMP_OUT_H           = 0x39,
	TEMP_OUT_L           = 0x3A,
	EXT_SLV_SENS_DATA_00 = 0x3B,
	FIFO_EN_2            = 0x67,
	FIFO_RST             = 0x68,
	FIFO_MODE            = 0x69,
	FIFO_COUNTH          = 0x70,
	FIFO_COUNTL          = 0x71,
	FIFO_R_W             = 0x72,
	FIFO_CFG             = 0x76,
	REG_BANK_SEL         = 0x7F,
};

enum class BANK_2 : uint8_t {
	GYRO_SMPLRT_DIV    = 0x00,
	GYRO_CONFIG_1      = 0x01,
	ACCEL_SMPLRT_DIV_2 = 0x11,
	ACCEL_CONFIG       = 0x14,
	REG_BANK_SEL       = 0x7F,
};

enum class BANK_3 : uint8_t {
	I2C_MST_CTRL       = 0x01,
	I2C_MST_DELAY_CTRL = 0x02,
	I2C_SLV0_ADDR      = 0x03,
	I2C_SLV0_REG       = 0x04,
	I2C_SLV0_CTRL      = 0x05,
	I2C_SLV0_DO        = 0x06,
	I2C_SLV4_CTRL      = 0x15,
	REG_BANK_SEL       = 0x7F,
};

} // namespace Register

// REG_BANK_SEL
enum REG_BANK_SEL_BIT : uint8_t {
	// The bank number sits in bits 4 and 5, so bank 2 is 2 << 4 = 0x20. Code that reads the
	// register back has to shift it down by 4.
	USER_BANK_0 = 0x00,
	USER_BANK_1 = 0x10,
	USER_BANK_2 = 0x20,
	USER_BANK_3 = 0x30,
};

// USER_CTRL
enum USER_CTRL_BIT : uint8_t {
	DMP_EN      = 0x80,
	FIFO_EN     = 0x40,
	I2C_MST_EN  = 0x20,
	// Turns off the chip's I2C interface, so a driver that talks to it over I2C must keep this bit
	// clear.
	I2C_IF_DIS  = 0x10,
	DMP_RST     = 0x08,
	SRAM_RST    = 0x04,
	I2C_MST_RST = 0x02,
};

// PWR_MGMT_1
enum PWR_MGMT_1_BIT : uint8_t {
	DEVICE_RESET = 0x80,
	SLEEP        = 0x40,
	TEMP_DIS     = 0x08,
	CLKSEL_2     = 0x04,
	CLKSEL_1     = 0x02,
	CLKSEL_0     = 0x01,
};

// INT_PIN_CFG
enum INT_PIN_CFG_BIT : uint8_t {
	INT1_ACTL   = 0x80,
	// Connects the auxiliary bus to the host's I2C pins; it takes effect only with I2C_MST_EN off
	// in USER_CTRL.
	BYPASS_EN   = 0x02,
};

// INT_ENABLE_1
enum INT_ENABLE_1_BIT : uint8_t {
	RAW_DATA_0_RDY_EN = 0x01,
};

// FIFO_EN_2
enum FIFO_EN_2_BIT : uint8_t {
	ACCEL_FIFO_EN  = 0x10,
	GYRO_Z_FIFO_EN = 0x08,
	GYRO_Y_FIFO_EN = 0x04,
	GYRO_X_FIFO_EN = 0x02,
	TEMP_FIFO_EN   = 0x01,
};

// FIFO_RST
enum FIFO_RST_BIT : uint8_t {
	FIFO_RESET = 0x1F,
};

// FIFO_MODE
enum FIFO_MODE_BIT : uint8_t {
	Snapshot = 0x01,
};

// GYRO_CONFIG_1
enum GYRO_CONFIG_1_BIT : uint8_t {
	// A mask over a whole field, unlike the range values below, which are settings of bits 1 and
	// 2. Changing the range means clearing the bits not wanted too: from 2000 to 500 dps, 0x04
	// must go while 0x02 stays.
	GYRO_DLPFCFG         = 0x38,
	GYRO_FS_SEL_250_DPS  = 0,
	GYRO_FS_SEL_500_DPS  = 0x02,
	GYRO_FS_SEL_1000_DPS = 0x04,
	GYRO_FS_SEL_2000_DPS = 0x06,
	GYRO_FCHOICE         = 0x01,
};

// ACCEL_CONFIG
enum ACCEL_CONFIG_BIT : uint8_t {
	ACCEL_DLPFCFG    = 0x38,
	// Zero has no bits to set, so this range is chosen by clearing 0x06.
	ACCEL_FS_SEL_2G  = 0,
	ACCEL_FS_SEL_4G  = 0x02,
	ACCEL_FS_SEL_8G  = 0x04,
	// At this range one g is 32768 / 16 = 2048 counts.
	ACCEL_FS_SEL_16G = 0x06,
	ACCEL_FCHOICE    = 0x01,
};

// I2C_MST_CTRL
enum I2C_MST_CTRL_BIT : uint8_t {
	I2C_MST_P_NSR       = 0x10,
	I2C_MST_CLK_400_kHz = 0x07,
};

// I2C_MST_DELAY_CTRL
enum I2C_MST_DELAY_CTRL_BIT : uint8_t {
	I2C_SLVX_DLY_EN = 0x1F,
};

// I2C_SLV0_ADDR
enum I2C_SLV0_ADDR_BIT : uint8_t {
	// Joined with the 7-bit address: reading from 0x0C takes 0x8C.
	I2C_SLV0_RNW = 0x80,
	I2C_ID_0     = 0x7F,
};

// I2C_SLV0_CTRL
enum I2C_SLV0_CTRL_BIT : uint8_t {
	I2C_SLV0_EN      = 0x80,
	I2C_SLV0_BYTE_SW = 0x40,
	I2C_SLV0_REG_DIS = 0x20,
	// Four bits of length allow at most 15 bytes per transfer; the magnetometer's 9-byte block
	// fits.
	I2C_SLV0_LENG    = 0x0F,
};

// I2C_SLV4_CTRL
enum I2C_SLV4_CTRL_BIT : uint8_t {
	I2C_MST_DLY = 0x1F,
};

namespace FIFO
{
static constexpr size_t SIZE = 512;

// One record per gyroscope sample: accelerometer then gyroscope, high byte first.
struct DATA {
	// The accelerometer runs at half the gyroscope's rate here, so its values appear in two
	// records in a row.
	uint8_t ACCEL_XOUT_H;
	uint8_t ACCEL_XOUT_L;
	uint8_t ACCEL_YOUT_H;
	uint8_t ACCEL_YOUT_L;
	uint8_t ACCEL_ZOUT_H;
	uint8_t ACCEL_ZOUT_L;
	uint8_t GYRO_XOUT_H;
	uint8_t GYRO_XOUT_L;
	uint8_t GYRO_YOUT_H;
	uint8_t GYRO_YOUT_L;
	uint8_t GYRO_ZOUT_H;
	uint8_t GYRO_ZOUT_L;
};
// FIFO bytes are laid over this struct record by record, so its size must match what the chip
// writes.
static_assert(sizeof(DATA) == 12, "FIFO record is 12 bytes");
} // namespace FIFO

} // namespace InvenSense_ICM20948
