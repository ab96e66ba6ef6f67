/*
 * bmp388 command: start, stop and status of BMP388/BMP390 instances on the I2C and SPI buses.
 */
#include "bmp388.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>

extern "C" int bmp388_main(int argc, char *argv[]);

int bmp388_main(int argc, char *argv[])
{
	using ThisDriver = BMP388;
	BusCLIArguments cli{true, true};
	cli.i2c_address = Bosch_BMP388::I2C_ADDRESS_DEFAULT;
	cli.default_i2c_frequency = Bosch_BMP388::I2C_SPEED;
	cli.default_spi_frequency = Bosch_BMP388::SPI_SPEED;
	cli.spi_mode = SPIDEV_MODE3;

	return bus_driver_main<ThisDriver>("bmp388", Bosch_BMP388::DEVTYPE, cli, argc, argv);
}
