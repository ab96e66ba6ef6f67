/*
 * The command entry and usage text shared by the magnetometer drivers.
 *
 * Each driver describes its command once (name, buses, default clocks and address, device type,
 * its own option letters and verbs) and hands it to magnetometer_main(), which parses the
 * framework's bus options with those defaults, then dispatches start, stop, status and the
 * driver's own verbs to the instances the options select. Without a verb, or with an unknown one,
 * it prints the usage text and returns -1.
 */
#pragma once

#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>

#include <stdint.h>

struct MagnetometerCommand {
	const char *name;
	bool i2c;                 // bus types the chip can sit on
	bool spi;
	int i2c_frequency_hz;     // default clocks (0 where the bus type is not supported)
	int spi_frequency_hz;
	uint8_t i2c_address;      // default I2C address (0 where there is no I2C)
	uint16_t devtype;         // device type of the device id
	const char *subcategory;  // usage subcategory, null for none

	// The driver's own option letters (as for vyr_getopt, "" for none) and what each does with
	// its value (null value for a flag); false refuses the option.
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
int magnetometer_main(const MagnetometerCommand &command, int argc, char *argv[]);

/* The usage text of the command. */
void magnetometer_usage(const MagnetometerCommand &command);

/* Defines the driver's print_usage() and the command's entry function name_main() from the
 * command's description. */
#define MAGNETOMETER_COMMAND_ENTRY(name, Driver, command) \
	void Driver::print_usage() { magnetometer_usage(command); } \
	extern "C" int name##_main(int argc, char *argv[]); \
	int name##_main(int argc, char *argv[]) { return magnetometer_main(command, argc, argv); }
