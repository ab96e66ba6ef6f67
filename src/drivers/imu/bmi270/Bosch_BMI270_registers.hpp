/*
 * Registers, bits and FIFO layout of the BMI270 six-axis IMU as its driver uses them.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Bosch_BMI270
{

static constexpr uint32_t SPI_SPEED = 10 * 1000 * 1000; // 10 MHz SPI clock
static constexpr uint8_t DIR_READ = 0x80;

static constexpr uint8_t chip_id = 0x24;

// Device type in the device id.
static constexpr uint8_t DEVTYPE = 0x37;

static constexpr uint32_t RATE = 1600; // Hz, output data rate of both sensors

enum class Register : uint8_t {
	CHIP_ID         = 0x00,
	ERR_REG         = 0x02,
	STATUS          = 0x03,
	EVENT           = 0x1B,
	INTERNAL_STATUS = 0x21,
	TEMP_MSB        = 0x22,
	TEMP_LSB        = 0x23,
	FIFO_LENGTH_0   = 0x24,
	FIFO_LENGTH_1   = 0x25,
	FIFO_DATA       = 0x26,
	ACC_CONF        = 0x40,
	ACC_RANGE       = 0x41,
	GYR_CONF        = 0x42,
	FIFO_DOWNS      = 0x45,
	FIFO_WTM_0      = 0x46,
	FIFO_WTM_1      = 0x47,
	FIFO_CONFIG_0   = 0x48,
	FIFO_CONFIG_1   = 0x49,
	INT1_IO_CTRL    = 0x53,
	INT_MAP_DATA    = 0x58,
	CONFIG1         = 0x59, // initialisation control
	CONFIG2         = 0x5E, // initialisation data
	PWR_CONF        = 0x7C,
	PWR_CTRL        = 0x7D,
	CMD             = 0x7E,
};

// ACC_CONF
enum ACC_CONF_BIT : uint8_t {
	acc_bwp_Normal = 0xA0,
	acc_odr_1600   = 0x0C,
};

// ACC_RANGE
enum ACC_RANGE_BIT : uint8_t {
	acc_range_2g  = 0,
	acc_range_4g  = 1,
	acc_range_8g  = 2,
	acc_range_16g = 3,
};

// GYR_CONF
enum GYR_CONF_BIT : uint8_t {
	gyr_flt_hp          = 0x80,
	gyr_noise_hp        = 0x40,
	gyr_flt_mode_normal = 0x20,
	gyr_odr_3k2         = 0x0D,
	gyr_odr_1k6         = 0x0C,
};

// PWR_CTRL
enum PWR_CTRL_BIT : uint8_t {
	temp_en  = 0x08,
	accel_en = 0x04,
	gyr_en   = 0x02,
};

// PWR_CONF
enum PWR_CONF_BIT : uint8_t {
	acc_pwr_save = 0x03,
};

// FIFO_CONFIG_0
enum FIFO_CONFIG_0_BIT : uint8_t {
	BIT1_ALWAYS = 0x02,
	FIFO_mode   = 0x01,
};

// FIFO_CONFIG_1
enum FIFO_CONFIG_1_BIT : uint8_t {
	Gyr_en      = 0x80,
	Acc_en      = 0x40,
	BIT4_ALWAYS = 0x10,
};

// INT1_IO_CTRL
enum INT1_IO_CTRL_BIT : uint8_t {
	int1_in  = 0x10,
	int1_out = 0x08,
	int1_lvl = 0x02,
};

// INT_MAP_DATA
enum INT_MAP_DATA_BIT : uint8_t {
	int2_drdy  = 0x40,
	int2_fwm   = 0x20,
	int2_ffull = 0x10,
	int1_drdy  = 0x04,
	int1_fwm   = 0x02,
	int1_ffull = 0x01,
};

// Commands written to CMD.
static constexpr uint8_t CMD_SOFT_RESET = 0xB6;
static constexpr uint8_t CMD_FIFO_FLUSH = 0xB0;

// INTERNAL_STATUS bit 0: the internal processor's initialisation is OK.
static constexpr uint8_t INTERNAL_STATUS_INIT_OK = 0x01;

// ERR_REG bit 6: FIFO error.
static constexpr uint8_t ERR_REG_FIFO_ERR = 0x40;

namespace FIFO
{
static constexpr size_t SIZE = 1024;

// One sensor's sample in a frame, little-endian.
struct Data {
	uint8_t x_lsb;
	uint8_t x_msb;
	uint8_t y_lsb;
	uint8_t y_msb;
	uint8_t z_lsb;
	uint8_t z_msb;
};
static_assert(sizeof(Data) == 6, "FIFO data is 6 bytes");

enum Header : uint8_t {
	sensor_accel_frame         = 0x84,
	sensor_gyro_frame          = 0x88,
	sensor_accel_gyro_frame    = 0x8C, // gyroscope first, then accelerometer
	skip_frame                 = 0x40,
	sensor_time_frame          = 0x44,
	FIFO_input_config_frame    = 0x48,
	sample_drop_frame          = 0x50,
};
} // namespace FIFO

// The chip maker's configuration image for the internal processor (FIFO variant): byte 0 is the
// register CONFIG2, then the image, sent in one write transaction.
static constexpr size_t CONFIG_IMAGE_SIZE = 328;
extern const uint8_t maximum_fifo_config_file[CONFIG_IMAGE_SIZE + 1];

} // namespace Bosch_BMI270
