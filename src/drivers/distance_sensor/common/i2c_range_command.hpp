/*
 * The shell command of a range finder on I2C: the bus sensors' command on I2C only, with the
 * range finders' orientation option (-R 0 to 25, downward facing by default).
 */
#pragma once

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>
#include <vEDO/topics/distance_sensor.h>

inline constexpr BusSensorCommand i2c_range_finder_command(const char *name, uint8_t address, int frequency_hz,
		uint16_t devtype, int (*start)(const BusCLIArguments &, BusInstanceIterator &),
		const char *const *verbs = nullptr, void (*own_usage)() = nullptr)
{
	return BusSensorCommand{
		name, "distance_sensor", true, false, frequency_hz, 0, SPIDEV_MODE3, address, devtype,
		distance_sensor_s::ROTATION_DOWNWARD_FACING, distance_sensor_s::ROTATION_DOWNWARD_FACING,
		"Sensor rotation - downward facing by default", "", nullptr, verbs, own_usage, start,
	};
}
