/*
 * icm20948_i2c_passthrough command: start, stop and status of the pass-through on the I2C buses.
 */
#include "ICM20948_I2C_Passthrough.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>

extern "C" int icm20948_i2c_passthrough_main(int argc, char *argv[]);

int icm20948_i2c_passthrough_main(int argc, char *argv[])
{
	using ThisDriver = ICM20948_I2C_Passthrough;
	BusCLIArguments cli{true, false};
	cli.default_i2c_frequency = InvenSense_ICM20948::I2C_SPEED;
	cli.i2c_address = InvenSense_ICM20948::I2C_ADDRESS_DEFAULT;

	return bus_driver_main<ThisDriver>("icm20948_i2c_passthrough", InvenSense_ICM20948::DEVTYPE, cli, argc, argv);
}
