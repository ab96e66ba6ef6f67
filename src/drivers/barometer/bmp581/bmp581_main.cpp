/*
 * bmp581 command: start, stop and status of BMP581 instances on the I2C and SPI buses.
 */
#include "bmp581.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>

extern "C" int bmp581_main(int argc, char *argv[]);

int bmp581_main(int argc, char *argv[])
{
	using ThisDriver = BMP581;
	BusCLIArguments cli{true, true};
	cli.i2c_address = Bosch_BMP581::I2C_ADDRESS_DEFAULT;
	cli.default_i2c_frequency = Bosch_BMP581::I2C_SPEED;
	cli.default_spi_frequency = Bosch_BMP581::SPI_SPEED;
	cli.spi_mode = SPIDEV_MODE3;

	return bus_driver_main<ThisDriver>("bmp581", Bosch_BMP581::DEVTYPE, cli, argc, argv);
}
