/*
 * ms5525dso command: start, stop and status of MS5525DSO instances on the I2C buses.
 */
#include "MS5525DSO.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>

extern "C" int ms5525dso_main(int argc, char *argv[]);

int ms5525dso_main(int argc, char *argv[])
{
	using ThisDriver = MS5525DSO;
	BusCLIArguments cli{true, false};
	cli.i2c_address = ThisDriver::I2C_ADDRESS_DEFAULT;
	cli.default_i2c_frequency = ThisDriver::I2C_SPEED;

	return bus_driver_main<ThisDriver>("ms5525dso", ThisDriver::DEVTYPE, cli, argc, argv);
}
