// The boot loader program and the chain the supervisor runs: the built image uploaded with the
// uploader and started, `reboot -b` keeping the board in the loader, the loader alone on a fresh
// root folder.
#include "boot_chain.h"
#include "firmware_process.h"

#include <support/wait_for.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdint.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;

using vyr_test::kTimeoutMs;
using vyr_test::reset_mode_word;

uint32_t file_word(const std::string &path, long offset)
{
	std::ifstream in(path, std::ios::binary);
	in.seekg(offset);
	unsigned char b[4] {};
	in.read(reinterpret_cast<char *>(b), sizeof(b));
	return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// The first word of the application area (flash offset 0x20000).
uint32_t app_first_word(const std::string &root)
{
	return file_word(root + "/board/internal_flash.bin", 0x20000);
}

std::vector<uint8_t> built_image()
{
	std::ifstream in(VYR_APP_IMAGE_PATH, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A script on one of the loader's ports.
class Port
{
public:
	explicit Port(const std::string &path)
	{
		vyr_test::wait_for([&] {
			_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
			return _fd >= 0;
		}, kTimeoutMs);

		termios t{};

		if (_fd >= 0 && tcgetattr(_fd, &t) == 0) {
			cfmakeraw(&t);
			tcsetattr(_fd, TCSANOW, &t);
		}
	}

	~Port()
	{
		if (_fd >= 0) {
			close(_fd);
		}
	}

	bool is_open() const { return _fd >= 0; }

	std::vector<uint8_t> exchange(const std::vector<uint8_t> &cmd, size_t n)
	{
		if (write(_fd, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) {
			return {};
		}

		std::vector<uint8_t> out;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
			pollfd pfd{_fd, POLLIN, 0};

			if (poll(&pfd, 1, 100) > 0) {
				uint8_t buf[256];
				const ssize_t r = read(_fd, buf, sizeof(buf));

				if (r > 0) {
					out.insert(out.end(), buf, buf + r);
				}
			}
		}

		return out;
	}

private:
	int _fd{-1};
};

TEST(SystemBootLoader, TheBuiltImageIsUploadedStartedAndRebootBStaysInTheLoader)
{
	TempFolder root;
	FirmwareProcess sv(vyr_test::boot_chain(root.path()));
	ASSERT_TRUE(sv.started());

	std::string log;
	ASSERT_EQ(vyr_test::upload_image(root.path(), false, &log), 0) << log;
	const auto uploaded = std::chrono::steady_clock::now();
	// The uploader compared the loader's CRC with its own before the reboot command.
	EXPECT_NE(log.find("upload: verified (CRC 0x"), std::string::npos) << log;
	EXPECT_NE(log.find("upload: rebooting into the application"), std::string::npos) << log;

	// The loader hands over within about a second (its 100 ms pause, then the jump; the margin is
	// for a loaded host).
	const size_t started = sv.wait_for("[supervisor] boot loader: starting the application\n", kTimeoutMs);
	ASSERT_NE(started, std::string::npos) << sv.output();
	EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - uploaded).count(),
		  3000);

	// The application area holds the image as built.
	const std::vector<uint8_t> image = built_image();
	ASSERT_GE(image.size(), 8u);
	EXPECT_EQ(app_first_word(root.path()), image[0] | image[1] << 8 | image[2] << 16 | uint32_t(image[3]) << 24);

	const size_t prompt = sv.wait_for("nsh> ", kTimeoutMs, started);
	ASSERT_NE(prompt, std::string::npos) << sv.output();
	sv.send("ver git\n");
	ASSERT_NE(sv.wait_for("Vyr git-hash: ", kTimeoutMs, prompt), std::string::npos) << sv.output();

	// Asked to stay, the loader clears the request and waits for a host.
	sv.send("reboot -b\n");
	const size_t in_loader = sv.wait_for("[supervisor] reset into the boot loader\n", kTimeoutMs, prompt);
	ASSERT_NE(in_loader, std::string::npos) << sv.output();
	EXPECT_TRUE(vyr_test::wait_for([&] { return reset_mode_word(root.path()) == 0; }, kTimeoutMs));

	{
		Port usb(root.path() + "/dev/ttyACM0");
		ASSERT_TRUE(usb.is_open());
		EXPECT_EQ(usb.exchange({0x21, 0x20}, 2), (std::vector<uint8_t> {0x12, 0x10}));
	}

	// The flash still holds the image: the uploader only has the loader start it.
	ASSERT_EQ(vyr_test::upload_image(root.path(), true, &log), 0) << log;
	EXPECT_NE(log.find("the flash holds this image already"), std::string::npos) << log;
	const size_t again = sv.wait_for("[supervisor] boot loader: starting the application\n", kTimeoutMs, in_loader);
	ASSERT_NE(again, std::string::npos) << sv.output();
	ASSERT_NE(sv.wait_for("nsh> ", kTimeoutMs, again), std::string::npos) << sv.output();

	sv.close_input();
	EXPECT_EQ(sv.wait_exit(kTimeoutMs), 0) << sv.output();
}

TEST(SystemBootLoader, OnAFreshRootTheLoaderAnswersOnItsPortsAndLeavesTheRestAlone)
{
	TempFolder root;
	FirmwareProcess loader({VYR_BOOTLOADER_PATH, "--root", root.path()});
	ASSERT_TRUE(loader.started());

	for (const char *port : {"/dev/ttyACM0", "/dev/ttyS0"}) {
		SCOPED_TRACE(port);
		Port p(root.path() + port);
		ASSERT_TRUE(p.is_open());
		EXPECT_EQ(p.exchange({0x21, 0x20}, 2), (std::vector<uint8_t> {0x12, 0x10}));
		EXPECT_EQ(p.exchange({0x29, 0x20}, 6), (std::vector<uint8_t> {0x1B, 0x26, 0xE7, 0xC8, 0x12, 0x10}));
		// End this connection (nothing programmed: the loop returns); no image, so it waits again.
		EXPECT_EQ(p.exchange({0x30, 0x20}, 2), (std::vector<uint8_t> {0x12, 0x10}));
	}

	// Its board: the memories and the two ports, no SD card, no ROM file system, no other port.
	for (const char *part : {"/board/internal_flash.bin", "/board/rtc_backup.bin", "/board/chip_uid.bin"}) {
		EXPECT_TRUE(std::filesystem::exists(root.path() + part)) << part;
	}

	for (const char *absent : {"/etc", "/fs/microsd", "/dev/ttyS1"}) {
		EXPECT_FALSE(std::filesystem::exists(root.path() + absent)) << absent;
	}

	// The end of its standard input is the power switch.
	loader.close_input();
	EXPECT_EQ(loader.wait_exit(kTimeoutMs), 0) << loader.output();
}

} // namespace
