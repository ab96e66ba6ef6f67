/*
 * bmi270 command: start, stop and status of BMI270 instances on the SPI buses.
 */
#include "BMI270.hpp"

#include <vyr_platform_common/module_usage.h>

#include <string.h>

extern "C" int bmi270_main(int argc, char *argv[]);

int bmi270_main(int argc, char *argv[])
{
	using ThisDriver = BMI270;
	BusCLIArguments cli{false, true};
	cli.default_spi_frequency = SPI_SPEED;
	cli.spi_mode = SPIDEV_MODE3;

	// -R (rotation) is one of the framework's common options: no options of its own.
	while (cli.getOpt(argc, argv, "") != -1) {
	}

	const char *verb = cli.optArg();

	if (verb == nullptr) {
		ThisDriver::print_usage();
		return -1;
	}

	BusInstanceIterator iterator("bmi270", cli, DEVTYPE);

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
