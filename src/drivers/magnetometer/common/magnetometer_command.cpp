/*
 * Command entry and usage text of the magnetometer drivers: the bus sensors' shared command with
 * the magnetometers' rotation option (0 to 35, none by default).
 */
#include "magnetometer_command.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>

namespace
{

BusSensorCommand bus_command(const MagnetometerCommand &c)
{
	return BusSensorCommand{
		c.name, c.subcategory, c.i2c, c.spi, c.i2c_frequency_hz, c.spi_frequency_hz, SPIDEV_MODE3, c.i2c_address,
		c.devtype, ROTATION_NONE, 35, "Rotation", c.options, c.option, c.verbs, c.own_usage, c.start,
	};
}

} // namespace

void magnetometer_usage(const MagnetometerCommand &command)
{
	bus_sensor_usage(bus_command(command));
}

int magnetometer_main(const MagnetometerCommand &command, int argc, char *argv[])
{
	return bus_sensor_main(bus_command(command), argc, argv);
}
