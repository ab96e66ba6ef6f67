/*
 * dmesg: prints the console buffer, the last 4 KiB of console output, optionally following it.
 */
#define MODULE_NAME "dmesg"

#include <vyr_platform/console_buffer.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

extern "C" int dmesg_main(int argc, char *argv[]);

namespace
{

void usage()
{
	PRINT_MODULE_USAGE_NAME_SIMPLE("dmesg", "system");
	PRINT_MODULE_USAGE_PARAM_FLAG('f', "Follow: wait for new messages", true);
}

} // namespace

int dmesg_main(int argc, char *argv[])
{
	int myoptind = 1;
	const char *myoptarg = nullptr;
	bool follow = false;
	int ch;

	while ((ch = vyr_getopt(argc, argv, "f", &myoptind, &myoptarg)) != -1) {
		switch (ch) {
		case 'f':
			follow = true;
			break;

		default:
			usage();
			return -1;
		}
	}

	vyr_console_buffer_print(follow);
	return 0;
}
