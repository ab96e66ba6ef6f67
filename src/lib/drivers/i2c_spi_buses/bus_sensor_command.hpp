/*
 * The command entry and usage text shared by the sensor drivers on the I2C and SPI buses
 * (magnetometers, range finders, flow sensors).
 *
 * Each driver describes its command once (name, bus types, default clocks, SPI mode and address,
 * device type, default orientation, its own options and verbs) and hands it to
 * bus_sensor_main(), which parses the framework's bus options with those defaults, then
 * dispatches start, stop, status and the driver's own verbs to the instances the options select.
 * Without a verb, with an unknown one or with a refused option it prints the usage text and
 * returns -1.
 *
 * Drivers that keep their own usage text (Driver::print_usage) and take only start, stop and
 * status fill BusCLIArguments with their defaults themselves and hand it to
 * bus_driver_main<Driver>(), which does the same option parsing and verb dispatch.
 */
#pragma once

#include "i2c_spi_buses.h"

#include <stdint.h>

struct BusSensorCommand {
	const char *name;
	const char *subcategory;  // usage subcategory, null for none
	bool i2c;                 // bus types the chip can sit on
	bool spi;
	int i2c_frequency_hz;     // default clocks (0 where the bus type is not supported)
	int spi_frequency_hz;
	spi_mode_e spi_mode;
	uint8_t i2c_address;      // default I2C address (0 where there is no I2C)
	uint16_t devtype;         // device type of the device id

	// -R: default, largest value and usage text; a negative largest value leaves -R out of the
	// usage (the framework still takes it).
	int rotation_default;
	int rotation_max;
	const char *rotation_text;

	// The driver's own option letters (as for vyr_getopt, "" for none) and what each does with
	// its value (cli.custom1 starts at -1 for it); false refuses the option.
	const char *options;
	bool (*option)(BusCLIArguments &cli, int letter, const char *value);

	// The driver's own verbs, each run as custom_method() on the instance's work queue with
	// cli.custom1 = its index in this list; null-terminated, or null for none.
	const char *const *verbs;

	// Usage lines of the own options and verbs (null for none).
	void (*own_usage)();

	// The driver's I2CSPIDriver<T>::module_start.
	int (*start)(const BusCLIArguments &cli, BusInstanceIterator &iterator);
};

/* The whole command: 0 on success, -1 (after the usage text where it applies) otherwise. */
int bus_sensor_main(const BusSensorCommand &command, int argc, char *argv[]);

/* The usage text of the command. */
void bus_sensor_usage(const BusSensorCommand &command);

/* Defines the driver's print_usage() and the command's entry function name_main() from the
 * command's description. */
#define BUS_SENSOR_COMMAND_ENTRY(name, Driver, command) \
	void Driver::print_usage() { bus_sensor_usage(command); } \
	extern "C" int name##_main(int argc, char *argv[]); \
	int name##_main(int argc, char *argv[]) { return bus_sensor_main(command, argc, argv); }

/* The option parsing and verb dispatch of bus_driver_main(): options as for vyr_getopt, each
 * own option letter handed to option() (null for none; unknown letters are passed over), then
 * start, stop or status on the instances the options select. */
int bus_driver_run(const char *name, uint16_t devtype, BusCLIArguments &cli, int argc, char *argv[],
		   const char *options, void (*option)(BusCLIArguments &cli, int letter), void (*usage)(),
		   int (*start)(const BusCLIArguments &cli, BusInstanceIterator &iterator));

/* The whole command of a driver with its own usage text: cli holds the driver's defaults (bus
 * types, clocks, SPI mode, I2C address). 0 on success, -1 (after the usage text where it
 * applies) otherwise. */
template<typename Driver>
int bus_driver_main(const char *name, uint16_t devtype, BusCLIArguments &cli, int argc, char *argv[],
		    const char *options = "", void (*option)(BusCLIArguments &cli, int letter) = nullptr)
{
	return bus_driver_run(name, devtype, cli, argc, argv, options, option, &Driver::print_usage,
			      &Driver::module_start);
}
