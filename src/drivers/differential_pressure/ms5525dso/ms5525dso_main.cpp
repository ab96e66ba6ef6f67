/*
 * ms5525dso command: start, stop and status of MS5525DSO instances on the I2C buses.
 */
#include "MS5525DSO.hpp"

#include <string.h>

extern "C" int ms5525dso_main(int argc, char *argv[]);

int ms5525dso_main(int argc, char *argv[])
{
	using ThisDriver = MS5525DSO;
	BusCLIArguments cli{true, false};
	cli.i2c_address = ThisDriver::I2C_ADDRESS_DEFAULT;
	cli.default_i2c_frequency = ThisDriver::I2C_SPEED;

	while (cli.getOpt(argc, argv, "") != -1) {
	}

	const char *verb = cli.optArg();

	if (verb == nullptr) {
		ThisDriver::print_usage();
		return -1;
	}

	BusInstanceIterator iterator("ms5525dso", cli, ThisDriver::DEVTYPE);

	if (strcmp(verb, "start") == 0) {
		return ThisDriver::module_start(cli, iterator);
	}

	if (strcmp(verb, "stop") == 0) {
		return ThisDriver::module_stop(iterator);
	}

	if (strcmp(verb, "status") == 0) {
		return ThisDriver::module_status(iterator);
	}

	ThisDriver::print_usage();
	return -1;
}
