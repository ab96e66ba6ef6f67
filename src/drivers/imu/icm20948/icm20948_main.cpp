/*
 * icm20948 command: start, stop and status of ICM20948 instances on the SPI buses; -M also runs
 * the package's magnetometer.
 */
#include "ICM20948.hpp"

#include <string.h>

extern "C" int icm20948_main(int argc, char *argv[]);

int icm20948_main(int argc, char *argv[])
{
	using ThisDriver = ICM20948;
	BusCLIArguments cli{false, true};
	cli.default_spi_frequency = SPI_SPEED;
	cli.spi_mode = SPIDEV_MODE3;

	// -R (rotation) is one of the framework's common options.
	int ch;

	while ((ch = cli.getOpt(argc, argv, "M")) != -1) {
		if (ch == 'M') {
			cli.custom1 = 1;
		}
	}

	const char *verb = cli.optArg();

	if (verb == nullptr) {
		ThisDriver::print_usage();
		return -1;
	}

	BusInstanceIterator iterator("icm20948", cli, DEVTYPE);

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
