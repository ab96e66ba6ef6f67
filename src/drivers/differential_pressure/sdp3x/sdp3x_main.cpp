/*
 * sdp3x command: start, stop and status of SDP3x instances on the I2C buses.
 */
#include "SDP3X.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>

extern "C" int sdp3x_main(int argc, char *argv[]);

int sdp3x_main(int argc, char *argv[])
{
	using ThisDriver = SDP3X;
	BusCLIArguments cli{true, false};
	cli.i2c_address = ThisDriver::I2C_ADDRESS_DEFAULT;
	cli.default_i2c_frequency = ThisDriver::I2C_SPEED;
	cli.support_keep_running = true;

	return bus_driver_main<ThisDriver>("sdp3x", ThisDriver::DEVTYPE_SDP31, cli, argc, argv);
}
