/*
 * The land_detector command: start with the vehicle type, stop, status.
 */
#define MODULE_NAME "land_detector"

#include "AirshipLandDetector.h"
#include "FixedwingLandDetector.h"
#include "MulticopterLandDetector.h"
#include "RoverLandDetector.h"
#include "VtolLandDetector.h"

#include <vyr_platform_common/module_usage.h>

#include <new>
#include <string.h>

// The definition at the end of the file has no extern "C" of its own and takes its C linkage from
// this declaration.
extern "C" int land_detector_main(int argc, char *argv[]);

namespace land_detector
{

// Here argv[1] is the vehicle type. The choice is made once, by the class created, and the rest of
// the module works through the LandDetector base.
int LandDetector::task_spawn(int argc, char *argv[])
{
	if (argc < 2) {
		print_usage();
		// print_usage() returns 0, so the failure status has to be given separately.
		return -1;
	}

	LandDetector *obj = nullptr;

	if (strcmp(argv[1], "fixedwing") == 0) {
		obj = new (std::nothrow) FixedwingLandDetector();

	} else if (strcmp(argv[1], "multicopter") == 0) {
		obj = new (std::nothrow) MulticopterLandDetector();

	} else if (strcmp(argv[1], "vtol") == 0) {
		obj = new (std::nothrow) VtolLandDetector();

	} else if (strcmp(argv[1], "rover") == 0) {
		obj = new (std::nothrow) RoverLandDetector();

	} else if (strcmp(argv[1], "airship") == 0) {
		obj = new (std::nothrow) AirshipLandDetector();

	} else {
		// Nothing has been allocated on this path, so an unknown type leaves no instance behind.
		print_usage("unknown mode");
		return -1;
	}

	const char *mode = argv[1];
	return start_work_item(obj, [mode](LandDetector &instance) {
		// The name is set before the instance starts, so it is in place for the status output,
		// such as "running (multicopter)".
		instance.set_mode_name(mode);
		instance.start();
	});
}

int LandDetector::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

// Without a reason only the usage is printed, with no error line.
int LandDetector::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_ERR("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("land_detector", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the background task");
	PRINT_MODULE_USAGE_ARG("fixedwing|multicopter|vtol|rover|airship", "Select vehicle type", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

} // namespace land_detector

int land_detector_main(int argc, char *argv[])
{
	return land_detector::LandDetector::main(argc, argv);
}
