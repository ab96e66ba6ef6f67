/*
 * The host's chain for system tests: the supervisor running the boot loader and then the
 * application on one root folder, and the uploader putting the built application into the flash
 * through the loader's USB port (as `make run` does).
 */
#pragma once

#include "firmware_process.h"

#include <fstream>
#include <stdint.h>
#include <string>
#include <vector>

namespace vyr_test
{

/* The supervisor's command line for the chain on root. */
inline std::vector<std::string> boot_chain(const std::string &root)
{
	return {"/bin/bash", VYR_SUPERVISOR_PATH, VYR_BOOTLOADER_PATH, VYR_FIRMWARE_PATH, root};
}

/* The reset mode word (the first word of the backup registers' file) on root. */
inline uint32_t reset_mode_word(const std::string &root)
{
	std::ifstream in(root + "/board/rtc_backup.bin", std::ios::binary);
	unsigned char b[4] {};
	in.read(reinterpret_cast<char *>(b), sizeof(b));
	return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

/*
 * Runs the uploader on root's USB port with the built image (waiting up to 20 s for a loader
 * there): a full upload, or with if_changed only a reboot when the flash holds the image. Its
 * exit code (-1 when it did not end in time); its output in *output when given.
 */
inline int upload_image(const std::string &root, bool if_changed, std::string *output = nullptr, int timeout_ms = 60000)
{
	std::vector<std::string> argv{VYR_PYTHON, "-B", VYR_UPLOADER_PATH, "--port", root + "/dev/ttyACM0", "--wait", "20"};

	if (if_changed) {
		argv.push_back("--if-changed");
	}

	argv.push_back(VYR_APP_IMAGE_PATH);
	FirmwareProcess uploader(argv);
	const int code = uploader.wait_exit(timeout_ms);

	if (output != nullptr) {
		*output = uploader.output();
	}

	return code;
}

} // namespace vyr_test
