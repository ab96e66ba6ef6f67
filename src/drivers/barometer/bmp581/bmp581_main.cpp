/*
 * bmp581 command: start, stop and status of BMP581 instances on the I2C and SPI buses.
 */
#include "bmp581.hpp"

#include <string.h>

extern "C" int bmp581_main(int argc, char *argv[]);

int bmp581_main(int argc, char *argv[])
{
	using ThisDriver = BMP581;
	BusCLIArguments cli{true, true};
	cli.i2c_address = Bosch_BMP581::I2C_ADDRESS_DEFAULT;
	cli.default_i2c_frequency = Bosch_BMP581::I2C_SPEED;
	cli.default_spi_frequency = Bosch_BMP581::SPI_SPEED;
	cli.spi_mode = SPIDEV_MODE3;

	while (cli.getOpt(argc, argv, "") != -1) {
	}

	const char *verb = cli.optArg();

	if (verb == nullptr) {
		ThisDriver::print_usage();
		return -1;
	}

	BusInstanceIterator iterator("bmp581", cli, Bosch_BMP581::DEVTYPE);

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
