/*
 * Preparation of the root folder on the host file system.
 */
#include "root_folder.h"

#include <vyr/chip_id.h>
#include <vyr/flash_model.h>
#include <vyr/fs.h>
#include <vyr/rtc_backup.h>

#include <errno.h>
#include <filesystem>
#include <stdio.h>
#include <system_error>

namespace fs = std::filesystem;

namespace
{

int fail(const char *what, const fs::path &path, const std::error_code &ec)
{
	fprintf(stderr, "root folder: %s %s: %s\n", what, path.c_str(), ec.message().c_str());
	return ec.value() != 0 ? -ec.value() : -EIO;
}

} // namespace

int vyr_root_folder_prepare(const char *root, const char *romfs_dir)
{
	const fs::path base(root);
	std::error_code ec;

	// The boot loader's board has no SD card and no ROM file system.
	const bool application = romfs_dir != nullptr;
	const char *const subs[] = {"board", "dev", application ? "fs/microsd" : nullptr};

	for (const char *sub : subs) {
		if (sub == nullptr) {
			continue;
		}

		fs::create_directories(base / sub, ec);

		if (ec) {
			return fail("cannot create", base / sub, ec);
		}
	}

	if (!application) {
		return 0;
	}

	const fs::path romfs(romfs_dir);

	if (!fs::is_directory(romfs, ec)) {
		fprintf(stderr, "root folder: the ROM file system %s is missing (build the firmware first)\n", romfs_dir);
		return -ENOENT;
	}

	// The ROM file system belongs to the firmware image: a new build brings new scripts, and
	// nothing of an older image may linger.
	const fs::path etc = base / "etc";
	fs::remove_all(etc, ec);

	if (ec) {
		return fail("cannot replace", etc, ec);
	}

	fs::copy(romfs, etc, fs::copy_options::recursive, ec);

	if (ec) {
		return fail("cannot copy the ROM file system to", etc, ec);
	}

	return 0;
}

int vyr_root_folder_open(const char *root, const char *romfs_dir)
{
	int ret = vyr_root_folder_prepare(root, romfs_dir);

	if (ret != 0) {
		return ret;
	}

	ret = vyr_fs_set_root(root);

	if (ret != 0) {
		fprintf(stderr, "cannot use %s as the root folder (%d)\n", root, ret);
		return ret;
	}

	ret = vyr_chip_id_attach();

	if (ret != 0) {
		fprintf(stderr, "cannot read the unique id in the root folder (%d)\n", ret);
		return ret;
	}

	ret = vyr_flash_model_attach();

	if (ret != 0) {
		fprintf(stderr, "cannot attach the flash image in the root folder (%d)\n", ret);
		return ret;
	}

	ret = vyr_rtc_bkp_attach();

	if (ret != 0) {
		fprintf(stderr, "cannot attach the RTC backup registers in the root folder (%d)\n", ret);
	}

	return ret;
}
