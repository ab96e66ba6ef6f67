// The RC decoders on a serial port: each protocol's line set-up (which restarts its decoder), the
// DSM port the scanning driver opens, and telemetry frames written to the port.

#include "crsf.h"
#include "dsm.h"
#include "ghst.h"
#include "sbus.h"
#include "rc_test_frames.h"

#include <support/platform_environment.h>
#include <support/wait_for.h>
#include <vyr/fs.h>
#include <vyr/serial.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

// The restart test compares a decoder's time with hrt_absolute_time() for equality, so it needs a
// clock that stands still between the two calls.
VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

namespace
{

using namespace rc_test;

constexpr char kPort[] = "/dev/ttyS3";

// Gives each test its own temporary folder as the platform's file root, with one serial port in
// it, open as _fd. Tests reach the port by its platform path, or from the far end through the host
// path below _root.
class RcPortTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char folder[] = "/tmp/vyr_rc_port_XXXXXX";
		ASSERT_NE(mkdtemp(folder), nullptr);
		char real[PATH_MAX];
		// Resolves symbolic links, so that _root is the real host path of the folder.
		ASSERT_NE(realpath(folder, real), nullptr);
		_root = real;
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		ASSERT_EQ(vyr_serial_port_create(kPort), 0);
		_fd = vyr_open(kPort, O_RDWR | O_NONBLOCK);
		ASSERT_GE(_fd, 0);
	}

	void TearDown() override
	{
		// TearDown also runs when SetUp stopped at a failed assertion, and a test may have closed
		// the port itself and set _fd to -1.
		if (_fd >= 0) {
			vyr_close(_fd);
		}

		vyr_serial_port_remove(kPort);
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		// The error_code overload does not throw, so a failed clean-up does not fail the test.
		std::filesystem::remove_all(_root, ec);
	}

	vyr_serial_line line()
	{
		vyr_serial_line l{};
		// ASSERT_EQ needs a void function, so this is an EXPECT; the struct is zeroed for the case
		// that the call fails.
		EXPECT_EQ(vyr_serial_port_line(kPort, &l), 0);
		return l;
	}

	std::string _root;
	int _fd{-1};
};

TEST_F(RcPortTest, EachProtocolSetsItsLine)
{
	struct Case {
		const char *name;
		int (*config)(int fd);
		uint32_t baud;
		char parity;
		unsigned stop_bits;
		bool single_wire;
	};
	// All cases run on the same port, so each one also has to undo the framing of the one before.
	// The one-wire case is last, as no set-up function here turns single wire off again. The
	// lambdas capture nothing and so convert to plain function pointers.
	const Case cases[] = {
		{"SBUS", [](int fd) { return sbus_config(fd, false); }, 100000, 'E', 2, false},
		{"DSM", dsm_config, 115200, 'N', 1, false},
		{"CRSF", crsf_config, 420000, 'N', 1, false},
		{"GHST", ghst_config, 420000, 'N', 1, false},
		{"SBUS on one wire", [](int fd) { return sbus_config(fd, true); }, 100000, 'E', 2, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(c.config(_fd), 0);
		const vyr_serial_line l = line();
		EXPECT_EQ(l.ispeed, c.baud);
		EXPECT_EQ(l.ospeed, c.baud);
		EXPECT_EQ(l.data_bits, 8u);
		EXPECT_EQ(l.parity, c.parity);
		EXPECT_EQ(l.stop_bits, c.stop_bits);
		EXPECT_TRUE(l.raw);
		EXPECT_FALSE(l.rtscts);
		EXPECT_EQ(l.single_wire, c.single_wire);
		// A descriptor that is not open must be refused.
		EXPECT_EQ(c.config(-1), -1);
	}
}

TEST_F(RcPortTest, SettingUpTheLineRestartsTheDecoder)
{
	uint16_t values[18];
	uint16_t count;
	bool failsafe, drop;
	const Bytes half_sbus(kSbusFrame.begin(), kSbusFrame.begin() + 12);
	sbus_parse(1, half_sbus.data(), 12, values, &count, &failsafe, &drop, nullptr, 18);
	// Checks first that half a frame really moved the decoder out of DESYNC; otherwise the check
	// after sbus_config() would prove nothing.
	ASSERT_NE(sbus_decoder().state(), SBUS2_DECODE_STATE_DESYNC);
	ASSERT_EQ(sbus_config(_fd, false), 0);
	EXPECT_EQ(sbus_decoder().state(), SBUS2_DECODE_STATE_DESYNC);
	EXPECT_EQ(sbus_decoder().last_rx_time(), hrt_absolute_time());

	crsf_parse(1, kCrsfFrame.data(), 10, values, &count, 18);
	ASSERT_TRUE(crsf_decoder().synced());
	ASSERT_EQ(crsf_config(_fd), 0);
	EXPECT_FALSE(crsf_decoder().synced());

	ghstLinkStatistics_t link;
	ASSERT_TRUE(ghst_parse(1, kGhstFrameRssi.data(), 14, values, &link, &count, 18));
	ASSERT_EQ(ghst_config(_fd), 0);
	// Parsing no bytes shows what the decoder remembers: after the restart the channel reads
	// 65535, not the value from the frame above.
	ghst_parse(1, nullptr, 0, values, &link, &count, 18);
	EXPECT_EQ(values[0], 65535) << "remembered channels forgotten";
	EXPECT_EQ(ghst_decoder().link_statistics().link_quality, -1);
}

TEST_F(RcPortTest, TheDsmPortIsOpenedOnce)
{
	const int fd = dsm_init(kPort);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(dsm_init(kPort), fd) << "already open: the same descriptor, set up again";
	EXPECT_EQ(line().ispeed, 115200u);
	EXPECT_EQ(dsm_decoder().channel_shift(), 0u);
	dsm_deinit();
	EXPECT_EQ(vyr_write(fd, "x", 1), -EBADF) << "closed";
	// SetUp created no such port, so opening fails; the dsm_deinit() after it checks that closing
	// with nothing open does no harm.
	EXPECT_EQ(dsm_init("/dev/ttyS9"), -1);
	dsm_deinit();
}

TEST_F(RcPortTest, TelemetryFramesAreWrittenWhole)
{
	// The far end is opened with the host's own open() on the path below _root, so the test reads
	// what a receiver would.
	const int peer = open((_root + kPort).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
	ASSERT_GE(peer, 0);
	ASSERT_EQ(crsf_config(_fd), 0);

	EXPECT_TRUE(crsf_send_telemetry_flight_mode(_fd, "Position"));
	EXPECT_TRUE(ghst_send_telemetry_battery_status(_fd, 1600, 250, 120));
	// In the first frame the length 0B is 11: type, eight letters, terminating zero and checksum.
	// In the second, 40 06 is 1600 with the low byte first, FA 00 is 250 and 78 00 is 120.
	const Bytes expected = concat({hex("C8 0B 21 50 6F 73 69 74 69 6F 6E 00 AC"),
				       hex("89 0C 23 40 06 FA 00 78 00 00 00 00 00 78")});
	Bytes got;
	// The bytes may arrive in several pieces, so reads are gathered until the expected number is
	// there; the comparison below then also catches surplus bytes.
	ASSERT_TRUE(vyr_test::wait_for([&] {
		uint8_t buf[64];
		const ssize_t n = read(peer, buf, sizeof(buf));

		if (n > 0) {
			got.insert(got.end(), buf, buf + n);
		}

		return got.size() >= expected.size();
	}));
	EXPECT_EQ(got, expected);

	vyr_close(_fd);
	EXPECT_FALSE(crsf_send_telemetry_attitude(_fd, 1, 2, 3)) << "a failed write";
	EXPECT_FALSE(ghst_send_telemetry_gps1_status(_fd, 1, 2, 3));
	// Already closed above, so TearDown must not close it again.
	_fd = -1;
	close(peer);
}

} // namespace
