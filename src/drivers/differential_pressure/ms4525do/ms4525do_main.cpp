/*
 * ms4525do command: start, stop and status of MS4525DO instances on the I2C buses.
 */
#include "MS4525DO.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>

extern "C" int ms4525do_main(int argc, char *argv[]);

int ms4525do_main(int argc, char *argv[])
{
	using ThisDriver = MS4525DO;
	BusCLIArguments cli{true, false};
	cli.i2c_address = ThisDriver::I2C_ADDRESS_DEFAULT;
	cli.default_i2c_frequency = ThisDriver::I2C_SPEED;

	return bus_driver_main<ThisDriver>("ms4525do", ThisDriver::DEVTYPE, cli, argc, argv);
}
