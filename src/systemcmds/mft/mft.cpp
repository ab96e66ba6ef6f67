/*
 * mft: queries the board manifest from scripts (exit status 0 when the entry exists).
 */
#define MODULE_NAME "mft"

#include <vyr_common/log.h>
#include <vyr_manifest.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <string.h>

// Gathers the options first, then lets the first word left over choose the action. For "status" it
// returns 0 without consulting the manifest; for "query" it passes kind, key and value to
// vyr_mft_query and returns that result unchanged, so a script sees the lookup's own error code.
extern "C" int mft_main(int argc, char *argv[]);

namespace
{

void usage()
{
	PRINT_MODULE_USAGE_NAME("mfd", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("query", "Returns true if not existed");
	PRINT_MODULE_USAGE_PARAM_FLAG('q', "Quiet mode", true);
	PRINT_MODULE_USAGE_PARAM_STRING('k', "MFT", "MFT|MTD", "Manifest kind", true);
	PRINT_MODULE_USAGE_PARAM_STRING('s', nullptr, nullptr, "Key", false);
	PRINT_MODULE_USAGE_PARAM_STRING('v', nullptr, nullptr, "Value", false);
}

} // namespace

int mft_main(int argc, char *argv[])
{
	bool quiet = false;
	vyr_manifest_types_e kind = MFT;
	const char *key = nullptr;
	const char *value = nullptr;
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	while ((ch = vyr_getopt(argc, argv, "qk:s:v:", &myoptind, &myoptarg)) != -1) {
		switch (ch) {
		case 'q':
			quiet = true;
			break;

		case 'k':
			if (strcmp(myoptarg, "MFT") == 0) {
				kind = MFT;

			} else if (strcmp(myoptarg, "MTD") == 0) {
				kind = MTD;

			} else {
				usage();
				return -1;
			}

			break;

		case 's':
			key = myoptarg;
			break;

		case 'v':
			value = myoptarg;
			break;

		default:
			usage();
			return -1;
		}
	}

	if (myoptind >= argc) {
		usage();
		return 1;
	}

	const char *verb = argv[myoptind];

	if (strcmp(verb, "status") == 0) {
		return 0;
	}

	if (strcmp(verb, "query") == 0) {
		// Both are needed for a lookup; this is checked here, not while parsing, because "status"
		// takes neither.
		if (key == nullptr || value == nullptr) {
			return -EINVAL;
		}

		const int ret = vyr_mft_query(board_get_manifest(), kind, key, value);

		// The text printed is the -v argument itself, also when the lookup failed, so a script has
		// to go by the exit status.
		if (!quiet) {
			vyr_printf("%s\n", value);
		}

		return ret;
	}

	usage();
	return 1;
}
