/*
 * vedo: starts the message bus, prints its topic statistics or the live publication rates.
 */
#define MODULE_NAME "vEDO"

#include <vEDO/vEDO.h>
#include <vEDO/vEDOTop.hpp>

#include <vyr_platform_common/module_usage.h>

#include <string.h>

extern "C" int vedo_main(int argc, char *argv[]);

namespace
{

void usage()
{
	PRINT_MODULE_USAGE_NAME("vedo", "communication");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "Print topic statistics");
	PRINT_MODULE_USAGE_COMMAND_DESCR("top", "Monitor topic publication rates");
	PRINT_MODULE_USAGE_PARAM_FLAG('a', "print all instead of only currently publishing topics with subscribers", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('1', "run only once, then exit", true);
	PRINT_MODULE_USAGE_ARG("<filter1> [<filter2>]", "topic(s) to match (implies -a)", true);
}

} // namespace

// Each known verb returns its own function's result. A missing verb prints the usage and returns
// -1, while an unknown one prints the same usage and returns 0.
int vedo_main(int argc, char *argv[])
{
	if (argc < 2) {
		usage();
		return -1;
	}

	if (strcmp(argv[1], "start") == 0) {
		return vedo_start();
	}

	if (strcmp(argv[1], "status") == 0) {
		return vedo_status();
	}

	if (strcmp(argv[1], "top") == 0) {
		// Skips the program name and the verb, so vedo_top finds its first flag or filter at index
		// 0: {vedo, top, -1} arrives as one argument, -1.
		return vedo_top(argc - 2, argv + 2);
	}

	usage();
	return 0;
}
