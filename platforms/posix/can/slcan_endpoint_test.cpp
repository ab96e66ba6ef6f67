/*
 * The serial-line adapter endpoint through its pseudo-terminal, as a CAN tool on the host sees
 * it, with a library test node as the other station on a bus of the test's own.
 */
#include "slcan_endpoint.hpp"

#include <support/can_host_node.hpp>
#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

using vyr::can::Bus;
using vyr::can::HostClock;
using vyr::can::HostNodeDriver;
using vyr::can::SlcanEndpoint;

constexpr uint64_t kFarDeadlineUs = 1ull << 50;

uavcan::CanFrame frame(uint32_t id, std::vector<uint8_t> bytes)
{
	return uavcan::CanFrame(id, bytes.data(), uint8_t(bytes.size()));
}

class SlcanEndpointTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		static uint64_t start_us = 1000000;
		start_us += 100000000;
		vyr_test_clock_enable(start_us);
		char dir_template[] = "/tmp/slcan_test_XXXXXX";
		ASSERT_NE(mkdtemp(dir_template), nullptr);
		_dir = dir_template;
		_link = _dir + "/can0";
		_bus = std::make_unique<Bus>("test");
		_endpoint = std::make_unique<SlcanEndpoint>(*_bus);
		ASSERT_EQ(_endpoint->open(_link.c_str()), 0);
		_fd = open(_link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		ASSERT_GE(_fd, 0);
		termios t{};
		tcgetattr(_fd, &t);
		cfmakeraw(&t);
		tcsetattr(_fd, TCSANOW, &t);
	}

	void TearDown() override
	{
		if (_fd >= 0) {
			close(_fd);
		}

		_node.reset();
		_endpoint.reset();
		_bus.reset();
		rmdir(_dir.c_str());
		vyr_test_clock_disable();
	}

	// Sends a command and returns the answer up to its CR or BEL (empty after 5 s of nothing).
	std::string command(const std::string &text)
	{
		const std::string line = text + "\r";
		EXPECT_EQ(write(_fd, line.data(), line.size()), ssize_t(line.size()));
		return read_line();
	}

	std::string read_line(int timeout_ms = 5000)
	{
		std::string out;

		for (;;) {
			pollfd p{_fd, POLLIN, 0};

			if (poll(&p, 1, timeout_ms) <= 0) {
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

	// True when nothing arrives on the line within the time.
	bool line_quiet(int timeout_ms)
	{
		pollfd p{_fd, POLLIN, 0};
		return poll(&p, 1, timeout_ms) == 0;
	}

	HostNodeDriver &node(uint32_t bitrate = 1000000)
	{
		_node = std::make_unique<HostNodeDriver>(*_bus, _clock, bitrate);
		return *_node;
	}

	std::vector<uavcan::CanFrame> node_frames()
	{
		std::vector<uavcan::CanFrame> out;
		uavcan::CanFrame f;
		uavcan::MonotonicTime mono;
		uavcan::UtcTime utc;
		uavcan::CanIOFlags flags;

		while (_node->receive(f, mono, utc, flags) == 1) {
			out.push_back(f);
		}

		return out;
	}

	std::string _dir;
	std::string _link;
	std::unique_ptr<Bus> _bus;
	std::unique_ptr<SlcanEndpoint> _endpoint;
	HostClock _clock;
	std::unique_ptr<HostNodeDriver> _node;
	int _fd{-1};
};

TEST_F(SlcanEndpointTest, CommandsAreAnsweredWithCrOrRefusedWithBel)
{
	struct Row {
		const char *command;
		const char *answer;
	};
	const Row rows[] = {
		{"", "\r"},
		{"S9", "\a"},
		{"S", "\a"},
		{"O", "\a"},            // no bit rate yet
		{"Z2", "\a"},
		{"Z", "\a"},
		{"Z1", "\r"},
		{"Z0", "\r"},
		{"t1231AA", "\a"},      // channel closed
		{"S6", "\r"},
		{"S8", "\r"},
		{"V", "\a"},            // not offered
		{"O", "\r"},
		{"O", "\a"},            // open already
		{"S6", "\a"},           // not while open
		{"Z1", "\a"},           // not while open
		{"F", "F00\r"},
		{"t1231AA", "z\r"},
		{"t0000", "z\r"},
		{"T1ABCDEF02BBCC", "Z\r"},
		{"T000000008", "\a"},   // length 8 needs 16 digits of data
		{"t12", "\a"},
		{"t1239", "\a"},        // length 9
		{"t1231A", "\a"},       // half a byte
		{"t1231AAB", "\a"},     // a digit too many
		{"t8001AA", "\a"},      // id above 11 bits
		{"T200000000", "\a"},   // id above 29 bits
		{"t1231GG", "\a"},
		{"r1230", "\a"},        // remote frames are not sent
		{"t123800112233445566778899AABBCCDDEEFF", "\a"}, // longer than a line may be
		{"C", "\r"},
		{"C", "\r"},
		{"t1231AA", "\a"},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.command);
		EXPECT_EQ(command(row.command), row.answer);
	}
}

TEST_F(SlcanEndpointTest, FramesPassBothWaysOnlyWhileOpenAtTheSameRate)
{
	HostNodeDriver &n = node(500000);
	ASSERT_EQ(n.send(frame(0x7ff, {0xde, 0xad}), uavcan::MonotonicTime::fromUSec(kFarDeadlineUs), 0), 1);
	vyr_test_clock_advance(1000);
	EXPECT_TRUE(line_quiet(50)) << "the channel is closed";

	ASSERT_EQ(command("S6"), "\r");
	ASSERT_EQ(command("O"), "\r");
	vyr_test_clock_advance(1000);
	EXPECT_EQ(read_line(), "t7FF2DEAD\r") << "the frame the node kept sending";

	ASSERT_EQ(n.send(frame(0x1234567 | uavcan::CanFrame::FlagEFF, {1, 2, 3, 4, 5, 6, 7, 8}),
			 uavcan::MonotonicTime::fromUSec(kFarDeadlineUs), 0), 1);
	vyr_test_clock_advance(1000);
	EXPECT_EQ(read_line(), "T0123456780102030405060708\r");

	ASSERT_EQ(command("t0010"), "z\r");
	ASSERT_EQ(command("T1FFFFFFF3ABCDEF"), "Z\r");
	vyr_test_clock_advance(1000);
	const std::vector<uavcan::CanFrame> got = node_frames();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0], frame(0x001, {}));
	EXPECT_EQ(got[1], frame(0x1fffffff | uavcan::CanFrame::FlagEFF, {0xab, 0xcd, 0xef}));
	EXPECT_EQ(command("F"), "F00\r");

	// Closed, the frames of the bus stay away.
	ASSERT_EQ(command("C"), "\r");
	ASSERT_EQ(n.send(frame(0x100, {}), uavcan::MonotonicTime::fromUSec(kFarDeadlineUs), 0), 1);
	vyr_test_clock_advance(1000);
	EXPECT_TRUE(line_quiet(50));
	EXPECT_EQ(n.txPending(), 1u) << "and nobody acknowledges the node's frame";

	// Open at another rate: still nothing, and the errors show in the status flags.
	ASSERT_EQ(command("S8"), "\r");
	ASSERT_EQ(command("O"), "\r");
	vyr_test_clock_advance(5000);
	EXPECT_TRUE(line_quiet(50));
	EXPECT_EQ(command("F"), "F80\r") << "bus error";
	EXPECT_EQ(command("t0011AA"), "z\r");
	vyr_test_clock_advance(5000);
	EXPECT_TRUE(node_frames().empty());
	EXPECT_EQ(command("F"), "FA4\r") << "bus error, and error passive (over warning) from unacknowledged sends";
}

TEST_F(SlcanEndpointTest, TimeStampsGiveTheBusTimeInMillisecondsModulo60000)
{
	HostNodeDriver &n = node();
	ASSERT_EQ(command("S8"), "\r");
	ASSERT_EQ(command("Z1"), "\r");
	ASSERT_EQ(command("O"), "\r");

	// Two frames of one length, 61.234 s apart: their stamps are 1234 ms apart (the end of a
	// frame may fall on either side of a millisecond).
	unsigned stamps[2];

	for (unsigned &stamp : stamps) {
		ASSERT_EQ(n.send(frame(0x7ff, {0xde, 0xad}), uavcan::MonotonicTime::fromUSec(kFarDeadlineUs), 0), 1);
		vyr_test_clock_advance(1000);
		const std::string line = read_line();
		ASSERT_EQ(line.size(), 14u) << line;
		EXPECT_EQ(line.substr(0, 9), "t7FF2DEAD");
		EXPECT_EQ(line.back(), '\r');
		stamp = unsigned(strtoul(line.substr(9, 4).c_str(), nullptr, 16));
		EXPECT_LT(stamp, 60000u);
		vyr_test_clock_advance(61233000);
	}

	const unsigned apart = (stamps[1] + 60000 - stamps[0]) % 60000;
	EXPECT_GE(apart, 1233u);
	EXPECT_LE(apart, 1235u);

	// Off again: plain frames.
	ASSERT_EQ(command("C"), "\r");
	ASSERT_EQ(command("Z0"), "\r");
	ASSERT_EQ(command("O"), "\r");
	ASSERT_EQ(n.send(frame(0x1234567 | uavcan::CanFrame::FlagEFF, {1, 2, 3, 4, 5, 6, 7, 8}),
			 uavcan::MonotonicTime::fromUSec(kFarDeadlineUs), 0), 1);
	vyr_test_clock_advance(1000);
	EXPECT_EQ(read_line(), "T0123456780102030405060708\r");
}

} // namespace
