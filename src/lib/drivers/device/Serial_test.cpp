// device::Serial on a serial port of the host: opening and configuring (standard and
// non-standard rates, framing), the line options, the other end read and written by a second
// program through the pseudo-terminal, readAtLeast and its time-out, and every refusal.

#include <lib/drivers/device/Serial.hpp>

#include <drivers/drv_hrt.h>
#include <support/stdout_capture.h>
#include <vyr/fs.h>
#include <vyr/serial.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace
{

using device::Serial;
namespace cfg = device::SerialConfig;

// Path as the driver sees it, below the root set in SetUp(); link() gives the same port's path on
// the host.
constexpr char kPort[] = "/dev/ttyS5";

// Gives each test a fresh temporary root with one port in it. The driver under test opens the port
// as kPort, while the far end is opened through link() with plain host calls.
class SerialTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { hrt_init(); }

	void SetUp() override
	{
		// mkdtemp writes the generated name over the X's, so this must be a writable array and not
		// a string literal.
		char tmpl[] = "/tmp/vyr_serialdrv_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		char real[PATH_MAX];
		ASSERT_NE(realpath(tmpl, real), nullptr);
		_root = real;
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		ASSERT_EQ(vyr_serial_port_create(kPort), 0);
	}

	// The order matters: the far end is closed first, the port is removed while its root is still
	// set, and the directory goes last. The error_code overload keeps a failed removal from
	// throwing.
	void TearDown() override
	{
		if (_peer >= 0) {
			close(_peer);
		}

		vyr_serial_port_remove(kPort);
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(_root, ec);
	}

	std::string link() const { return _root + kPort; }

	// Opens the far end on first use and keeps it until TearDown(). The check is an EXPECT because
	// ASSERT macros cannot be used in a function that returns a value.
	int peer()
	{
		if (_peer < 0) {
			_peer = open(link().c_str(), O_RDWR | O_NOCTTY);
			EXPECT_GE(_peer, 0);
		}

		return _peer;
	}

	// Reads back what was recorded on the port itself, so the tests do not depend on the driver's
	// own getters.
	static vyr_serial_line line()
	{
		vyr_serial_line l{};
		EXPECT_EQ(vyr_serial_port_line(kPort, &l), 0);
		return l;
	}

	std::string _root;
	int _peer{-1};
};

// Opens the port once per row and compares the recorded line with the row. The row with rate 0
// needs the rate replaced before configurePort(), which refuses 0.
TEST_F(SerialTest, OpenSetsARawLineAtTheBaudRate)
{
	struct Case {
		const char *name;
		uint32_t baud;     // given to the constructor
		cfg::ByteSize bytesize;
		cfg::Parity parity;
		cfg::StopBits stopbits;
		cfg::FlowControl flow;
		uint32_t speed;    // recorded on the line
		unsigned bits;
		char parity_char;
		unsigned stop;
		bool rtscts;
		// The exact console text of open(); an empty string means that it must print nothing.
		const char *output;
	} const cases[] = {
		{"8N1 at 115200", 115200, cfg::ByteSize::EightBits, cfg::Parity::None, cfg::StopBits::One, cfg::FlowControl::Disabled,
		 115200, 8, 'N', 1, false, ""},
		{"baud rate 0 runs at 9600", 0, cfg::ByteSize::EightBits, cfg::Parity::None, cfg::StopBits::One, cfg::FlowControl::Disabled,
		 9600, 8, 'N', 1, false, ""},
		{"7E2 with flow control", 57600, cfg::ByteSize::SevenBits, cfg::Parity::Even, cfg::StopBits::Two, cfg::FlowControl::Enabled,
		 57600, 7, 'E', 2, true, ""},
		{"odd parity, 5 bits", 9600, cfg::ByteSize::FiveBits, cfg::Parity::Odd, cfg::StopBits::One, cfg::FlowControl::Disabled,
		 9600, 5, 'O', 1, false, ""},
		{"a receiver's non-standard rate", 420000, cfg::ByteSize::EightBits, cfg::Parity::None, cfg::StopBits::One,
		 cfg::FlowControl::Disabled, 420000, 8, 'N', 1, false, "WARN  [SerialImpl] Using non-standard baudrate: 420000\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Serial port(kPort, c.baud, c.bytesize, c.parity, c.stopbits, c.flow);
		EXPECT_STREQ(port.getPort(), kPort);
		// Started after construction, so only messages from open() are compared.
		vyr_test::StdoutCapture out;
		ASSERT_TRUE(port.open());
		EXPECT_EQ(out.text(), c.output);
		EXPECT_TRUE(port.isOpen());

		const vyr_serial_line l = line();
		EXPECT_EQ(l.ispeed, c.speed);
		EXPECT_EQ(l.ospeed, c.speed);
		EXPECT_EQ(l.data_bits, c.bits);
		EXPECT_EQ(l.parity, c.parity_char);
		EXPECT_EQ(l.stop_bits, c.stop);
		EXPECT_EQ(l.rtscts, c.rtscts);
		EXPECT_TRUE(l.raw);
		EXPECT_TRUE(port.open()) << "already open";
		EXPECT_TRUE(port.close());
		EXPECT_FALSE(port.isOpen());
	}
}

TEST_F(SerialTest, ABaudRateChangeReconfiguresAnOpenPortOnlyWhenItDiffers)
{
	Serial port(kPort, 115200);
	ASSERT_TRUE(port.open());
	// Taken after open(), so the configuration done by opening is already in the count and later
	// steps are measured against it.
	const uint32_t configured = line().configurations;

	EXPECT_TRUE(port.setBaudrate(115200));
	EXPECT_EQ(line().configurations, configured) << "the same rate does not touch the port";

	EXPECT_TRUE(port.setBaudrate(921600));
	EXPECT_EQ(line().configurations, configured + 1);
	EXPECT_EQ(line().ospeed, 921600u);

	port.close();
	EXPECT_TRUE(port.setBaudrate(230400));
	EXPECT_EQ(line().configurations, configured + 1) << "a closed port is configured by open";
	ASSERT_TRUE(port.open());
	EXPECT_EQ(line().ospeed, 230400u);
}

// Options set on a closed port are only remembered, then sent by open(); on an open port a change
// takes effect immediately.
TEST_F(SerialTest, LineOptionsSetBeforeOpenAreAppliedByOpen)
{
	Serial port(kPort, 115200);
	EXPECT_TRUE(port.setInvertedMode(true));
	EXPECT_TRUE(port.setSwapRxTxMode());
	EXPECT_TRUE(port.setSingleWireMode());
	vyr_serial_line l = line();
	EXPECT_FALSE(l.invert_rx || l.swap || l.single_wire) << "nothing reaches a closed port";

	ASSERT_TRUE(port.open());
	l = line();
	EXPECT_TRUE(l.invert_rx);
	EXPECT_TRUE(l.invert_tx);
	EXPECT_TRUE(l.swap);
	EXPECT_TRUE(l.single_wire);

	EXPECT_TRUE(port.setInvertedMode(false));
	EXPECT_FALSE(line().invert_rx) << "at once on an open port";

	// Inversion is set on every open, also to "off".
	ASSERT_EQ(vyr_serial_port_remove(kPort), 0);
	ASSERT_EQ(vyr_serial_port_create(kPort), 0);
	// A new object has all three options off, so the recreated port must show none of them after
	// open().
	Serial plain(kPort, 115200);
	ASSERT_TRUE(plain.open());
	l = line();
	EXPECT_FALSE(l.invert_rx || l.invert_tx || l.swap || l.single_wire);
}

TEST_F(SerialTest, ASecondProgramTalksThroughThePseudoTerminal)
{
	Serial port(kPort, 57600);
	ASSERT_TRUE(port.open());
	// Sent before the other process exists, so the bytes have to wait in the port until head reads
	// them.
	ASSERT_EQ(port.write("pong", 4), 4);

	// A separate process: sends "ping" into the port, then reads what the port sent.
	const std::string command = "printf ping > '" + link() + "'; head -c 4 < '" + link() + "'";
	// The shell starts at once and its standard output, which is what head read, comes back
	// through this stream.
	FILE *child = popen(command.c_str(), "r");
	ASSERT_NE(child, nullptr);

	uint8_t buf[8] {};
	// The long time-out covers the start of the child process; the call returns as soon as the
	// four bytes are in.
	EXPECT_EQ(port.readAtLeast(buf, sizeof(buf), 4, 5000), 4);
	EXPECT_EQ(memcmp(buf, "ping", 4), 0);

	// Zeroed and larger than the reply, so the four bytes read are already terminated for the
	// string comparison.
	char reply[8] {};
	EXPECT_EQ(fread(reply, 1, 4, child), 4u);
	EXPECT_STREQ(reply, "pong");
	// Waits for the child to end; 0 is the exit status of head, the last command of the line.
	EXPECT_EQ(pclose(child), 0);
}

TEST_F(SerialTest, ReadsSeeWhatArrivedAndFlushDropsIt)
{
	Serial port(kPort, 115200);
	ASSERT_TRUE(port.open());
	uint8_t buf[16];
	EXPECT_LT(port.read(buf, sizeof(buf)), 0) << "nothing there: the non-blocking read does not wait";
	EXPECT_EQ(port.bytesAvailable(), 0);

	ASSERT_EQ(write(peer(), "abcdef", 6), 6);
	// Two bytes would be enough, but the read offers all 16 bytes of room and so takes all six.
	EXPECT_EQ(port.readAtLeast(buf, sizeof(buf), 2, 5000), 6) << "everything that is there";

	ASSERT_EQ(write(peer(), "xyz", 3), 3);
	// With room for one byte, "yz" stays queued, which is the count of 2 that flush() then drops.
	ASSERT_EQ(port.readAtLeast(buf, 1, 1, 5000), 1) << "no more than the buffer holds";
	EXPECT_EQ(buf[0], 'x');
	EXPECT_EQ(port.bytesAvailable(), 2);
	port.flush();
	EXPECT_EQ(port.bytesAvailable(), 0);
	EXPECT_EQ(line().flushes, 1u);
}

TEST_F(SerialTest, ReadAtLeastGivesUpAtItsTimeOut)
{
	Serial port(kPort, 115200);
	ASSERT_TRUE(port.open());
	ASSERT_EQ(write(peer(), "12345", 5), 5);

	uint8_t buf[16] {};
	const auto start = std::chrono::steady_clock::now();
	// Only 5 of the 10 bytes ever come. The first round sleeps about 868 us and reads them, and
	// the next ones poll until the 20 ms are over.
	EXPECT_EQ(port.readAtLeast(buf, sizeof(buf), 10, 20), 5);
	const auto elapsed_ms =
		std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
	EXPECT_EQ(memcmp(buf, "12345", 5), 0);
	// At least the time-out; at most the time-out plus one character-time sleep (under 1 ms at
	// this rate) and generous room for a loaded test machine.
	EXPECT_GE(elapsed_ms, 20);
	EXPECT_LT(elapsed_ms, 1000);
}

TEST_F(SerialTest, ClosedPortsAndBadArgumentsAreRefused)
{
	struct Case {
		const char *name;
		long result;
		const char *output;
	};

	Serial port(kPort, 115200);
	uint8_t buf[4];
	vyr_test::StdoutCapture out;
	// Elements of a braced list are evaluated in order, so the messages appear in the order of the
	// rows and can be joined into one expected text.
	const Case closed[] = {
		{"read", port.read(buf, sizeof(buf)), "ERROR [SerialImpl] Cannot read from serial device until it has been opened\n"},
		{"write", port.write(buf, sizeof(buf)), "ERROR [SerialImpl] Cannot write to serial device until it has been opened\n"},
		{"readAtLeast", port.readAtLeast(buf, sizeof(buf), 1, 10),
		 "ERROR [SerialImpl] Cannot readAtLeast from serial device until it has been opened\n"},
		{"bytesAvailable", port.bytesAvailable(), "ERROR [SerialImpl] Device not open!\n"},
	};
	// Copied before the checks below run, so it holds only what the refused calls printed.
	const std::string text = out.text();
	std::string expected;

	for (const Case &c : closed) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.result, -1);
		expected += c.output;
	}

	EXPECT_EQ(text, expected);

	ASSERT_TRUE(port.open());
	{
		vyr_test::StdoutCapture out2;
		EXPECT_EQ(port.readAtLeast(buf, 2, 3, 10), -1);
		// Even the path already in use is refused while the port is open.
		EXPECT_FALSE(port.setPort("/dev/ttyS5"));
		EXPECT_EQ(out2.text(), "ERROR [SerialImpl] readAtLeast: Buffer not big enough to hold desired amount of read data\n"
			  "ERROR [SerialImpl] Cannot set port after port has already been opened\n");
	}

	// A port that does not exist is not taken, and open says so.
	Serial missing("/dev/ttyS9", 115200);
	// The constructor did not take the path, which is why the message of open() below ends without
	// a name.
	EXPECT_STREQ(missing.getPort(), "");
	EXPECT_FALSE(Serial::validatePort("/dev/ttyS9"));
	EXPECT_FALSE(Serial::validatePort(nullptr));
	EXPECT_TRUE(Serial::validatePort(kPort));
	vyr_test::StdoutCapture out3;
	EXPECT_FALSE(missing.open());
	EXPECT_EQ(out3.text(), "ERROR [SerialImpl] Invalid port \n");

	// A refused path leaves the object usable: the next setPort() succeeds. The default rate is
	// 57600.
	Serial unset;
	EXPECT_FALSE(unset.setPort("/dev/ttyS9"));
	EXPECT_TRUE(unset.setPort(kPort));
	EXPECT_EQ(unset.getBaudrate(), 57600u);
}

} // namespace
