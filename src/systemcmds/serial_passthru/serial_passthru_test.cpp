/*
 * Runs the real module against two emulated serial ports in a temporary root folder. The test
 * plays the programs at both ends: it writes into the peer of one port and waits for the bytes at
 * the peer of the other. The module works in its own tasks, so results that depend on them are
 * waited for, not read once. Line settings are read back from the port itself.
 */
#include "serial_passthru.hpp"

#include <drivers/drv_hrt.h>
#include <support/stdout_capture.h>
#include <support/wait_for.h>
#include <vyr/fs.h>
#include <vyr/serial.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern "C" int serial_passthru_main(int argc, char *argv[]);

namespace
{

int run_serial_passthru(std::vector<std::string> args)
{
	args.insert(args.begin(), "serial_passthru");
	std::vector<char *> argv;

	for (std::string &a : args) {
		argv.push_back(a.data());
	}

	argv.push_back(nullptr);
	return serial_passthru_main(static_cast<int>(args.size()), argv.data());
}

// The program side of a port: the pseudo-terminal end in the root folder, made raw so that the
// host passes bytes unchanged.
int open_peer(const char *port)
{
	char path[256];

	if (vyr_serial_port_peer(port, path, sizeof(path)) != 0) {
		return -1;
	}

	// O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal; O_NONBLOCK
	// lets receive() poll with read().
	const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);

	if (fd >= 0) {
		struct termios t;
		tcgetattr(fd, &t);
		cfmakeraw(&t);
		tcsetattr(fd, TCSANOW, &t);
	}

	return fd;
}

// Bytes may arrive in pieces, so got collects them across the polls. The match is on the whole
// text: a surplus or changed byte makes the wait fail.
bool receive(int fd, const std::string &expected)
{
	std::string got;
	return vyr_test::wait_for([&] {
		char buf[64];
		const ssize_t n = read(fd, buf, sizeof(buf));

		if (n > 0) {
			got.append(buf, static_cast<size_t>(n));
		}

		return got == expected;
	});
}

class SerialPassthru : public ::testing::Test
{
protected:
	void SetUp() override
	{
		hrt_init();
		char tmpl[] = "/tmp/vyr_passthru_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_root = tmpl;
		// The root comes before the ports, because their peer ends are created inside it.
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		ASSERT_EQ(vyr_serial_port_create("/dev/ttyS0"), 0);
		ASSERT_EQ(vyr_serial_port_create("/dev/ttyS5"), 0);
	}

	void TearDown() override
	{
		// The module has to let go of the ports before they are removed. Tests that already
		// stopped it, or never got it running, pass through here too, so the result is ignored.
		run_serial_passthru({"stop"});
		vyr_serial_port_remove("/dev/ttyS0");
		vyr_serial_port_remove("/dev/ttyS5");
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		// With an error code the removal reports failure without throwing out of the teardown.
		std::filesystem::remove_all(_root, ec);
	}

	std::string _root;
};

TEST_F(SerialPassthru, CopiesBothWaysAndFollowsTheExternalBaudRate)
{
	vyr_test::StdoutCapture capture;
	ASSERT_EQ(run_serial_passthru({"start", "-e", "/dev/ttyS0", "-d", "/dev/ttyS5", "-b", "57600", "-t"}), 0);

	const int ext = open_peer("/dev/ttyS0");
	const int internal = open_peer("/dev/ttyS5");
	ASSERT_GE(ext, 0);
	ASSERT_GE(internal, 0);

	ASSERT_EQ(write(ext, "to the receiver", 15), 15);
	EXPECT_TRUE(receive(internal, "to the receiver"));
	ASSERT_EQ(write(internal, "from the receiver", 17), 17);
	EXPECT_TRUE(receive(ext, "from the receiver"));

	// Both ports were set to the start's rate; then the external side changes its rate.
	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line("/dev/ttyS5", &line), 0);
	// Tracking is on, but the external port was also opened at 57600, so following it changes
	// nothing yet.
	EXPECT_EQ(line.ispeed, 57600u);
	EXPECT_TRUE(line.raw);

	// A separate descriptor stands in for the external program. The line settings belong to the
	// port, so the module sees the change through its own descriptor.
	const int port = vyr_open("/dev/ttyS0", O_RDWR | O_NONBLOCK);
	ASSERT_GE(port, 0);
	struct termios t {};
	ASSERT_EQ(vyr_tcgetattr(port, &t), 0);
	vyr_cfsetispeed(&t, 115200);
	vyr_cfsetospeed(&t, 115200);
	ASSERT_EQ(vyr_tcsetattr(port, TCSANOW, &t), 0);
	vyr_close(port);

	// The new rate is picked up on a later pass of ext_to_int(), which may first wait out its
	// poll.
	EXPECT_TRUE(vyr_test::wait_for([] {
		vyr_serial_line l{};
		return vyr_serial_port_line("/dev/ttyS5", &l) == 0 && l.ispeed == 115200 && l.ospeed == 115200;
	}));

	EXPECT_EQ(run_serial_passthru({"stop"}), 0);
	close(ext);
	close(internal);
	EXPECT_EQ(capture.text().find("ERROR"), std::string::npos) << capture.text();
}

TEST_F(SerialPassthru, MissingPortsCreateNoModule)
{
	struct Case {
		std::vector<std::string> args;
		const char *message;
	};
	// ttyS9 and ttyS8 are never created. The last case names two good ports, so only the rate can
	// stop it.
	const Case cases[] = {
		{{"start", "-e", "/dev/ttyS9", "-d", "/dev/ttyS5"}, "ERROR [serial_passthru] Invalid external device (-e) /dev/ttyS9\n"},
		{{"start", "-e", "/dev/ttyS0", "-d", "/dev/ttyS8"}, "ERROR [serial_passthru] Invalid internal device (-d) /dev/ttyS8\n"},
		{{"start", "-e", "/dev/ttyS0", "-d", "/dev/ttyS5", "-b", "fast"}, "ERROR [serial_passthru] baudrate parsing failed\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		vyr_test::StdoutCapture capture;
		EXPECT_EQ(run_serial_passthru(c.args), 0) << "the task starts and gives up";
		EXPECT_TRUE(vyr_test::wait_for([&] {
			const std::string out = capture.text();
			return out.find(c.message) != std::string::npos && out.find("failed to instantiate object") != std::string::npos;
		})) << capture.text();
		// Waiting until the task is gone also keeps the next case's start from meeting a module
		// that is still ending.
		EXPECT_TRUE(vyr_test::wait_for([] { return run_serial_passthru({"status"}) != 0; })) << "not running";
	}
}

TEST_F(SerialPassthru, UnknownRatesAreRefused)
{
	const int fd = vyr_open("/dev/ttyS0", O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	vyr_test::StdoutCapture capture;
	EXPECT_EQ(SERIALPASSTHRU::set_baudrate(fd, 1234), -EINVAL);
	// The highest rate in the list.
	EXPECT_EQ(SERIALPASSTHRU::set_baudrate(fd, 921600), 0);
	vyr_close(fd);
	EXPECT_NE(capture.text().find("ERR: unknown baudrate: 1234"), std::string::npos) << capture.text();

	// Read after the descriptor was closed: the port keeps its settings.
	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line("/dev/ttyS0", &line), 0);
	EXPECT_EQ(line.ispeed, 921600u);
}

} // namespace
