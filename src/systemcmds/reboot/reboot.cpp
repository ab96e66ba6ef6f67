/*
 * reboot: restarts the board (into the boot loader with -b) through the shutdown service, or
 * takes and releases the shutdown lock for tests.
 */
#define MODULE_NAME "reboot"

#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>
#include <vyr_platform_common/shutdown.h>

#include <string.h>

extern "C" int reboot_main(int argc, char *argv[]);

namespace
{

void usage()
{
	PRINT_MODULE_USAGE_NAME_SIMPLE("reboot", "command");
	PRINT_MODULE_USAGE_PARAM_FLAG('b', "Reboot into bootloader", true);
	PRINT_MODULE_USAGE_ARG("lock|unlock", "Take/release the shutdown lock (for testing)", true);
}

} // namespace

int reboot_main(int argc, char *argv[])
{
	bool to_bootloader = false;
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	while ((ch = vyr_getopt(argc, argv, "b", &myoptind, &myoptarg)) != -1) {
		switch (ch) {
		case 'b':
			to_bootloader = true;
			break;

		default:
			usage();
			return 1;
		}
	}

	if (myoptind >= 1 && myoptind < argc) {
		const char *verb = argv[myoptind];

		if (strcmp(verb, "lock") == 0) {
			const int ret = vyr_shutdown_lock();

			if (ret != 0) {
				VYR_ERR("lock failed (%i)", ret);
			}

			return ret;
		}

		if (strcmp(verb, "unlock") == 0) {
			const int ret = vyr_shutdown_unlock();

			if (ret != 0) {
				VYR_ERR("unlock failed (%i)", ret);
			}

			return ret;
		}

		return -1;
	}

	const int ret = vyr_reboot_request(to_bootloader ? REBOOT_TO_BOOTLOADER : REBOOT_REQUEST, 0);

	if (ret < 0) {
		VYR_ERR("reboot failed (%i)", ret);
		return -1;
	}

	// The reset comes from the shutdown worker; this task has nothing left to do.
	for (;;) {
		vyr_usleep(1000000);
	}

	return 0;
}
