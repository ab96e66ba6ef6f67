/*
 * mft_cfg: reads, writes and clears the extended hardware id (version or revision) kept in a
 * storage partition of the board manifest. This firmware has no manifest EEPROM driver: reads
 * and writes of the id report so.
 */
#define MODULE_NAME "mft_cfg"

#include <vyr/fs.h>
#include <vyr_common/log.h>
#include <vyr_mtd.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <string.h>

extern "C" int mft_cfg_main(int argc, char *argv[]);

namespace
{

void usage()
{
	PRINT_MODULE_USAGE_NAME("mft_cfg", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("get", "get manifest configuration");
	PRINT_MODULE_USAGE_COMMAND_DESCR("set", "set manifest configuration");
	PRINT_MODULE_USAGE_COMMAND_DESCR("reset", "reset manifest configuration");
	PRINT_MODULE_USAGE_ARG("hwver|hwrev", "Select type: MTD_MTF_VER|MTD_MTF_REV", false);
	PRINT_MODULE_USAGE_PARAM_INT('i', 0, 16, 0xFFFF,
				     "argument to set extended hardware id (id == version for <hwver>, id == revision for <hwrev> )", false);
}

// Overwrites the partition with the erased value, block by block, until a write fails (its
// end).
int reset_partition(const char *path)
{
	const int fd = vyr_open(path, O_WRONLY);

	if (fd < 0) {
		VYR_ERR("Failed to open partition %s", path);
		return 1;
	}

	uint8_t blank[64];
	memset(blank, 0xFF, sizeof(blank));

	// Storage partitions are a few kilobytes; the bound only guards against a path that is not
	// one and would never refuse a write.
	constexpr unsigned kMaxBlocks = 65536;

	for (unsigned i = 0; i < kMaxBlocks; i++) {
		if (vyr_write(fd, blank, sizeof(blank)) != static_cast<ssize_t>(sizeof(blank))) {
			break;
		}
	}

	vyr_close(fd);
	VYR_INFO("Reset for %s completed. To remove manifest data from RAM, a reboot is required.", path);
	return 0;
}

void report_ids()
{
	static const char *const keys[] = {"MTD_MFT_VER", "MTD_MFT_REV"};

	for (const char *key : keys) {
		const char *path = nullptr;
		const int ret = vyr_mtd_query(key, nullptr, &path);

		if (ret != 0) {
			VYR_ERR("Can't get mtd query (%s, %i)", key, ret);

		} else {
			VYR_ERR("Can't read hw_extended_id from EEPROM (%s, %i)", key, -ENOSYS);
		}
	}
}

} // namespace

int mft_cfg_main(int argc, char *argv[])
{
	if (argc < 2) {
		VYR_ERR("Error, not enough parameters.");
		usage();
		return 1;
	}

	const char *verb = argv[1];

	if (argc == 2) {
		if (strcmp(verb, "get") == 0) {
			report_ids();
			return 0;
		}

		VYR_ERR("Error, not enough parameters.");
		usage();
		return 1;
	}

	const char *key;

	if (strcmp(argv[2], "hwver") == 0) {
		key = "MTD_MFT_VER";

	} else if (strcmp(argv[2], "hwrev") == 0) {
		key = "MTD_MFT_REV";

	} else {
		VYR_ERR("Missing <hwver> or <hwrev> arguments'");
		return 1;
	}

	const char *path = nullptr;
	const int ret = vyr_mtd_query(key, nullptr, &path);

	if (ret != 0 || path == nullptr) {
		VYR_ERR("Can't get mtd query (%i)", ret);
		return 1;
	}

	if (strcmp(verb, "reset") == 0) {
		return reset_partition(path);
	}

	if (strcmp(verb, "get") == 0) {
		VYR_ERR("Can't read from EEPROM (%s, %i)", path, -ENOSYS);
		return 1;
	}

	if (strcmp(verb, "set") == 0) {
		if (argc != 5) {
			VYR_ERR("Not enough arguments, try 'mft_cfg set hwver -i x'");
			return 1;
		}

		if (strcmp(argv[3], "-i") != 0) {
			VYR_ERR("To set id use '-i x'");
			return 1;
		}

		VYR_ERR("Can't write to EEPROM (%i)", -ENOSYS);
		return 1;
	}

	usage();
	return 1;
}
