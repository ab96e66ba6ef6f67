/*
 * Preparation of the root folder on the host file system.
 */
#include "root_folder.h"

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
