/*
 * bmi270 command: start, stop and status of BMI270 instances on the SPI buses.
 */
#include "BMI270.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>

extern "C" int bmi270_main(int argc, char *argv[]);

int bmi270_main(int argc, char *argv[])
{
	using ThisDriver = BMI270;
	BusCLIArguments cli{false, true};
	cli.default_spi_frequency = SPI_SPEED;
	cli.spi_mode = SPIDEV_MODE3;

	return bus_driver_main<ThisDriver>("bmi270", DEVTYPE, cli, argc, argv);
}
