/*
 * perf: prints all performance counters, resets them, or prints the timer latency histogram.
 */
#define MODULE_NAME "perf"

#include <lib/perf/perf_counter.h>
#include <vyr_platform_common/module_usage.h>

#include <string.h>

extern "C" int perf_main(int argc, char *argv[]);

namespace
{

void print_usage()
{
	PRINT_MODULE_USAGE_NAME_SIMPLE("perf", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("reset", "Reset all counters");
	PRINT_MODULE_USAGE_COMMAND_DESCR("latency", "Print HRT timer latency histogram");
	PRINT_MODULE_USAGE_PARAM_COMMENT("Prints all performance counters if no arguments given");
}

} // namespace

int perf_main(int argc, char *argv[])
{
	if (argc > 1) {
		if (strcmp(argv[1], "reset") == 0) {
			perf_reset_all();

		} else if (strcmp(argv[1], "latency") == 0) {
			perf_print_latency();

		} else {
			print_usage();
			return -1;
		}

	} else {
		perf_print_all();
	}

	// Console output is written straight through (vyr/print.h): nothing is left to flush.
	return 0;
}
