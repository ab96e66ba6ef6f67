/*
 * Command entry and usage text of the sensor drivers on the I2C and SPI buses.
 */
#include "bus_sensor_command.hpp"

#include <vyr_platform_common/module_usage.h>

#include <string.h>

// start, stop or status: true with the verb's result, false for any other verb.
static bool run_common_verb(const char *verb, const BusCLIArguments &cli, BusInstanceIterator &iterator,
			    int (*start)(const BusCLIArguments &cli, BusInstanceIterator &iterator), int &result)
{
	// result is written only on the paths that return true. Both callers leave it uninitialised
	// and read it only in that case.
	if (strcmp(verb, "start") == 0) {
		result = start(cli, iterator);
		return true;
	}

	// stop and status also work without a bus option: the iterator then walks this driver's
	// running instances on whatever bus they are. I2CSPIDriverBase::module_start refuses that
	// selection.
	if (strcmp(verb, "stop") == 0) {
		result = I2CSPIDriverBase::module_stop(iterator);
		return true;
	}

	if (strcmp(verb, "status") == 0) {
		result = I2CSPIDriverBase::module_status(iterator);
		return true;
	}

	return false;
}

void bus_sensor_usage(const BusSensorCommand &command)
{
	PRINT_MODULE_USAGE_NAME(command.name, "driver");
	if (command.subcategory != nullptr) {
		PRINT_MODULE_USAGE_SUBCATEGORY(command.subcategory);
	}
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(command.i2c, command.spi);

	if (command.i2c) {
		PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(command.i2c_address);
	}

	if (command.rotation_max >= 0) {
		PRINT_MODULE_USAGE_PARAM_INT('R', command.rotation_default, 0, command.rotation_max, command.rotation_text, true);
	}

	// Called between start and stop, so the own lines come right after start's parameters.
	if (command.own_usage != nullptr) {
		command.own_usage();
	}

	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
}

int bus_sensor_main(const BusSensorCommand &command, int argc, char *argv[])
{
	BusCLIArguments cli{command.i2c, command.spi};
	cli.custom1 = -1; // an own option's value: none given
	// Set before the options are parsed, so that -R can replace it.
	cli.rotation = static_cast<Rotation>(command.rotation_default);

	// Only the defaults of supported bus types are filled in. A supported type without its default
	// clock makes getOpt() fail when that bus is selected.
	if (command.i2c) {
		cli.default_i2c_frequency = command.i2c_frequency_hz;
		cli.i2c_address = command.i2c_address;
	}

	if (command.spi) {
		cli.default_spi_frequency = command.spi_frequency_hz;
		cli.spi_mode = command.spi_mode;
	}

	// -R (rotation) is one of the framework's common options.
	int letter;

	while ((letter = cli.getOpt(argc, argv, command.options)) != -1) {
		// An own letter without a handler is refused in the same way as one the handler rejects.
		if (command.option == nullptr || !command.option(cli, letter, cli.optArg())) {
			bus_sensor_usage(command);
			return -1;
		}
	}

	// The parser accepts its whole rotation table, so a driver's smaller range is enforced here:
	// with rotation_max 8, -R 10 gets through getOpt() and is refused at this point.
	if (command.rotation_max >= 0 && static_cast<int>(cli.rotation) > command.rotation_max) {
		bus_sensor_usage(command);
		return -1;
	}

	const char *verb = cli.optArg();

	// Null both when the words hold no verb and when getOpt() refused an option, since its -1 does
	// not tell the two apart.
	if (verb == nullptr) {
		bus_sensor_usage(command);
		return -1;
	}

	// Takes the instance list's mutex until this function returns and copies the bus selection, so
	// the options must be final by now.
	BusInstanceIterator iterator(command.name, cli, command.devtype);
	int result;

	if (run_common_verb(verb, cli, iterator, command.start, result)) {
		return result;
	}

	for (int i = 0; command.verbs != nullptr && command.verbs[i] != nullptr; i++) {
		if (strcmp(verb, command.verbs[i]) == 0) {
			// Replaces any value an own option stored in custom1. For verbs {"a", "b", nullptr}
			// the verb "b" arrives as 1.
			cli.custom1 = i;
			return I2CSPIDriverBase::module_custom_method(cli, iterator);
		}
	}

	bus_sensor_usage(command);
	return -1;
}

int bus_driver_run(const char *name, uint16_t devtype, BusCLIArguments &cli, int argc, char *argv[],
		   const char *options, void (*option)(BusCLIArguments &cli, int letter), void (*usage)(),
		   int (*start)(const BusCLIArguments &cli, BusInstanceIterator &iterator))
{
	// -R (rotation) is one of the framework's common options.
	int letter;

	while ((letter = cli.getOpt(argc, argv, options)) != -1) {
		// option() returns nothing, so unlike in bus_sensor_main() a driver cannot refuse a letter
		// here.
		if (option != nullptr) {
			option(cli, letter);
		}
	}

	const char *verb = cli.optArg();

	if (verb == nullptr) {
		usage();
		return -1;
	}

	// Built only once a verb is known, because the constructor locks the instance list for the
	// rest of the call.
	BusInstanceIterator iterator(name, cli, devtype);
	int result;

	if (run_common_verb(verb, cli, iterator, start, result)) {
		return result;
	}

	usage();
	return -1;
}
