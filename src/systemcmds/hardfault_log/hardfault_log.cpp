/*
 * hardfault_log: the crash record in battery-backed RAM: check for it, commit it to the SD card
 * and the flight log, drop it, and the count of reboots while it waited.
 */
#define MODULE_NAME "hardfault_log"

#include <vyr_platform/hardfault.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <string.h>

extern "C" int hardfault_log_main(int argc, char *argv[]);

namespace
{

void usage()
{
	PRINT_MODULE_USAGE_NAME("hardfault_log", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("check", "Check if there's an uncommitted hardfault");
	PRINT_MODULE_USAGE_COMMAND_DESCR("rearm", "Drop an uncommitted hardfault");
	PRINT_MODULE_USAGE_COMMAND_DESCR("commit", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("count", "Read the reboot counter, counts the number of reboots of an uncommitted "
					 "hardfault (returned as the exit code of the program)");
	PRINT_MODULE_USAGE_COMMAND_DESCR("reset", "Reset the reboot counter");
}

} // namespace

int hardfault_log_main(int argc, char *argv[])
{
	const char *self = "hardfault_log";

	if (argc <= 1) {
		usage();
		return 1;
	}

	const char *verb = argv[1];

	if (strcmp(verb, "check") == 0) {
		return hardfault_check_status(self);
	}

	if (strcmp(verb, "rearm") == 0) {
		return hardfault_rearm(self);
	}

	if (strcmp(verb, "commit") == 0) {
		return hardfault_commit(self);
	}

	if (strcmp(verb, "count") == 0) {
		return hardfault_increment_reboot(self, false);
	}

	if (strcmp(verb, "reset") == 0) {
		return hardfault_increment_reboot(self, true);
	}

	usage();
	return -EINVAL;
}
