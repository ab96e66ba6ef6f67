/*
 * icm20948 command: start, stop and status of ICM20948 instances on the SPI buses; -M also runs
 * the package's magnetometer.
 */
#include "ICM20948.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>

// -M: also run the package's magnetometer.
static void icm20948_option(BusCLIArguments &cli, int letter)
{
	if (letter == 'M') {
		cli.custom1 = 1;
	}
}

extern "C" int icm20948_main(int argc, char *argv[]);

int icm20948_main(int argc, char *argv[])
{
	using ThisDriver = ICM20948;
	BusCLIArguments cli{false, true};
	cli.default_spi_frequency = SPI_SPEED;
	cli.spi_mode = SPIDEV_MODE3;

	return bus_driver_main<ThisDriver>("icm20948", DEVTYPE, cli, argc, argv, "M", icm20948_option);
}
