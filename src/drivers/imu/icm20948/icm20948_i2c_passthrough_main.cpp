/*
 * icm20948_i2c_passthrough command: start, stop and status of the pass-through on the I2C buses.
 */
#include "ICM20948_I2C_Passthrough.hpp"

#include <string.h>

extern "C" int icm20948_i2c_passthrough_main(int argc, char *argv[]);

int icm20948_i2c_passthrough_main(int argc, char *argv[])
{
	using ThisDriver = ICM20948_I2C_Passthrough;
	BusCLIArguments cli{true, false};
	cli.default_i2c_frequency = InvenSense_ICM20948::I2C_SPEED;
	cli.i2c_address = InvenSense_ICM20948::I2C_ADDRESS_DEFAULT;

	while (cli.getOpt(argc, argv, "") != -1) {
	}

	const char *verb = cli.optArg();

	if (verb == nullptr) {
		ThisDriver::print_usage();
		return -1;
	}

	BusInstanceIterator iterator("icm20948_i2c_passthrough", cli, InvenSense_ICM20948::DEVTYPE);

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
