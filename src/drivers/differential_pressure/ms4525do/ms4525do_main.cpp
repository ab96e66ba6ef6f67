/*
 * ms4525do command: start, stop and status of MS4525DO instances on the I2C buses.
 */
#include "MS4525DO.hpp"

#include <string.h>

extern "C" int ms4525do_main(int argc, char *argv[]);

int ms4525do_main(int argc, char *argv[])
{
	using ThisDriver = MS4525DO;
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

	BusInstanceIterator iterator("ms4525do", cli, ThisDriver::DEVTYPE);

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
