/*
 * sdp3x command: start, stop and status of SDP3x instances on the I2C buses.
 */
#include "SDP3X.hpp"

#include <string.h>

extern "C" int sdp3x_main(int argc, char *argv[]);

int sdp3x_main(int argc, char *argv[])
{
	using ThisDriver = SDP3X;
	BusCLIArguments cli{true, false};
	cli.i2c_address = ThisDriver::I2C_ADDRESS_DEFAULT;
	cli.default_i2c_frequency = ThisDriver::I2C_SPEED;
	cli.support_keep_running = true;

	while (cli.getOpt(argc, argv, "") != -1) {
	}

	const char *verb = cli.optArg();

	if (verb == nullptr) {
		ThisDriver::print_usage();
		return -1;
	}

	BusInstanceIterator iterator("sdp3x", cli, ThisDriver::DEVTYPE_SDP31);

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
