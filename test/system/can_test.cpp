// The CAN bus of the host board in the booted firmware: the serial-line adapter endpoint that a
// CAN tool opens at dev/can0 of the root folder, and the bus's faults from the console.
#include "firmware_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;

using vyr_test::kTimeoutMs;

// The CAN tool's end of dev/can0.
class Adapter
{
public:
	explicit Adapter(const std::string &path) : _fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
	{
		if (_fd >= 0) {
			termios t{};
			tcgetattr(_fd, &t);
			cfmakeraw(&t);
			tcsetattr(_fd, TCSANOW, &t);
		}
	}

	~Adapter()
	{
		if (_fd >= 0) {
			close(_fd);
		}
	}

	bool opened() const { return _fd >= 0; }

	// The answer to a command, up to its CR or BEL.
	std::string command(const std::string &text)
	{
		const std::string line = text + "\r";

		if (write(_fd, line.data(), line.size()) != ssize_t(line.size())) {
			return "write failed";
		}

		std::string out;

		for (;;) {
			pollfd p{_fd, POLLIN, 0};

			if (poll(&p, 1, kTimeoutMs) <= 0) {
				return out;
			}

			char c;

			while (read(_fd, &c, 1) == 1) {
				out += c;

				if (c == '\r' || c == '\a') {
					return out;
				}
			}
		}
	}

private:
	int _fd;
};

std::string status_line(FirmwareProcess &fc)
{
	const size_t from = fc.output().size();
	fc.send("hostsim status\n");
	const size_t at = fc.wait_for("can 0: ", kTimeoutMs, from);

	if (at == std::string::npos || fc.wait_for("\n", kTimeoutMs, at) == std::string::npos) {
		return "";
	}

	return fc.output().substr(at - 7, fc.output().find('\n', at) - (at - 7));
}

TEST(SystemCan, AdapterEndpointAtDevCan0AndTheBusFaults)
{
	TempFolder root;
	FirmwareProcess fc({VYR_FIRMWARE_PATH, "--root", root.path()});
	ASSERT_TRUE(fc.started());
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();

	Adapter adapter(root.path() + "/dev/can0");
	ASSERT_TRUE(adapter.opened());
	EXPECT_EQ(adapter.command(""), "\r");
	EXPECT_EQ(adapter.command("S8"), "\r");
	EXPECT_EQ(adapter.command("O"), "\r");
	EXPECT_EQ(adapter.command("F"), "F00\r");
	EXPECT_EQ(status_line(fc), "can 0: CAN1 ok");

	// Protocol errors on the wire: the adapter's frame breaks, and says so.
	fc.send("hostsim fault can 0 garbage\n");
	EXPECT_EQ(status_line(fc), "can 0: CAN1 garbage");
	EXPECT_EQ(adapter.command("t0011AA"), "z\r");
	// The wire runs on its own clock: ask until the error shows, at most kTimeoutMs.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
	std::string flags = adapter.command("F");

	while ((flags.size() != 4 || (std::stoul(flags.substr(1, 2), nullptr, 16) & 0x80) == 0)
	       && std::chrono::steady_clock::now() < deadline) {
		flags = adapter.command("F");
	}

	ASSERT_EQ(flags.size(), 4u) << flags;
	EXPECT_NE(std::stoul(flags.substr(1, 2), nullptr, 16) & 0x80, 0u) << "bus error: " << flags;

	size_t from = fc.output().size();
	fc.send("hostsim fault can 0 stale\n");
	EXPECT_NE(fc.wait_for("hostsim: can 0 has no fault stale", kTimeoutMs, from), std::string::npos) << fc.output();
	fc.send("hostsim fault can 0 resume\n");
	EXPECT_EQ(status_line(fc), "can 0: CAN1 ok");
	EXPECT_EQ(adapter.command("C"), "\r");

	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), 0) << fc.output();
}

} // namespace
