// The SBUS receiver model: its frames (through the real decoder), and the receiver on a serial
// port of the host on the test clock, read by the port's owner set up for SBUS as the RC driver
// sets it up.
#include "sbus_receiver_model.hpp"

#include <lib/rc/rc_test_frames.h>
#include <lib/rc/sbus.h>
#include <support/platform_environment.h>
#include <support/wait_for.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/serial.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <filesystem>
#include <vector>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

namespace
{

using vyr::sim::SbusReceiverModel;
using vyr::sim::Transmitter;
using vyr::sim::TransmitterState;

struct Decoded {
	std::vector<uint16_t> values;
	bool failsafe;
};

// One frame through the decoder the RC driver uses; false when it does not take it.
bool decode(const uint8_t *bytes, size_t len, Decoded *out)
{
	SbusDecoder decoder;
	decoder.reset();
	uint16_t values[18] {};
	uint16_t count = 0;
	bool failsafe = false;
	bool frame_drop = false;

	if (!decoder.parse(1000, bytes, static_cast<unsigned>(len), values, &count, &failsafe, &frame_drop, nullptr, 16)) {
		return false;
	}

	out->values.assign(values, values + count);
	out->failsafe = failsafe;
	return true;
}

TEST(SbusReceiverModelFrames, EveryPulseWidthComesBackExactlyThroughTheDecoder)
{
	for (unsigned us = SbusReceiverModel::kMinUs; us <= SbusReceiverModel::kMaxUs; us++) {
		uint16_t channels[TransmitterState::kChannels];

		for (int ch = 0; ch < TransmitterState::kChannels; ch++) {
			// Neighbouring channels differ, so that a packing error shows.
			channels[ch] = static_cast<uint16_t>(ch % 2 == 0 ? us : SbusReceiverModel::kMaxUs + SbusReceiverModel::kMinUs - us);
		}

		uint8_t bytes[SbusReceiverModel::kFrameSize];
		SbusReceiverModel::frame(channels, false, bytes);
		Decoded d{};
		ASSERT_TRUE(decode(bytes, sizeof(bytes), &d)) << us;
		ASSERT_EQ(d.values, std::vector<uint16_t>(channels, channels + TransmitterState::kChannels)) << us;
		ASSERT_FALSE(d.failsafe);
	}
}

TEST(SbusReceiverModelFrames, TheLayoutOfAFrame)
{
	const uint16_t channels[TransmitterState::kChannels] = {982, 1494, 2006, 1499, 1187, 1812, 874, 2153,
								   1494, 1494, 1494, 1494, 1494, 1494, 1494, 1494
								  };
	std::vector<unsigned> raw;

	for (uint16_t us : channels) {
		raw.push_back(SbusReceiverModel::raw_of_us(us));
	}

	// The reference frame's raw values, except that 2046 and 2047 both decode to 2153.
	EXPECT_EQ(raw, (std::vector<unsigned> {172, 992, 1811, 1000, 500, 1500, 0, 2046, 992, 992, 992, 992, 992, 992, 992, 992}));

	for (const bool failsafe : {false, true}) {
		uint8_t bytes[SbusReceiverModel::kFrameSize];
		SbusReceiverModel::frame(channels, failsafe, bytes);
		EXPECT_EQ(rc_test::Bytes(bytes, bytes + sizeof(bytes)), rc_test::sbus_frame(raw, failsafe ? 0x08 : 0x00, 0x00));

		Decoded d{};
		ASSERT_TRUE(decode(bytes, sizeof(bytes), &d));
		EXPECT_EQ(d.failsafe, failsafe);
	}
}

class SbusReceiverOnAPort : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_NE(mkdtemp(_folder), nullptr);
		ASSERT_EQ(vyr_fs_set_root(_folder), 0);
		ASSERT_EQ(vyr_serial_port_create(kPort), 0);

		// The port's owner set up for SBUS: 100000 baud 8E2, inverted.
		_port = vyr_open(kPort, O_RDWR | O_NONBLOCK);
		ASSERT_GE(_port, 0);
		ASSERT_EQ(sbus_config(_port, false), 0);
		ASSERT_EQ(vyr_ioctl(_port, TIOCSINVERT, SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX), 0);
	}

	void TearDown() override
	{
		_model.stop();
		vyr_close(_port);
		vyr_serial_port_remove(kPort);
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(_folder, ec);
	}

	int pending()
	{
		int n = -1;
		vyr_ioctl(_port, FIONREAD, reinterpret_cast<unsigned long>(&n));
		return n;
	}

	// One frame period of the platform clock, seen by the model.
	void period()
	{
		const uint32_t before = _model.periods();
		vyr_test_clock_advance(SbusReceiverModel::kFramePeriodUs);
		ASSERT_TRUE(vyr_test::wait_for([&] { return _model.periods() > before; }));
	}

	// The next frame at the port, decoded.
	Decoded next_frame()
	{
		Decoded d{};
		EXPECT_TRUE(vyr_test::wait_for([&] { return pending() >= SbusReceiverModel::kFrameSize; }));
		uint8_t bytes[SbusReceiverModel::kFrameSize];
		EXPECT_EQ(vyr_read(_port, bytes, sizeof(bytes)), static_cast<ssize_t>(sizeof(bytes)));
		EXPECT_TRUE(decode(bytes, sizeof(bytes), &d));
		return d;
	}

	static constexpr char kPort[] = "/dev/ttyS3";
	char _folder[32] = "/tmp/vyr_sbus_rx_XXXXXX";
	int _port{-1};
	Transmitter _tx;
	SbusReceiverModel _model{_tx};
};

TEST_F(SbusReceiverOnAPort, FramesEvery10MsWhileTheTransmitterIsOnNoneWhileItIsOff)
{
	ASSERT_EQ(_model.start(kPort), 0);
	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line(kPort, &line), 0);
	EXPECT_EQ(line.wiring, VYR_SERIAL_WIRING_INVERTED);
	EXPECT_EQ(line.wiring_baud, 100000u);

	// Off: nothing on the line.
	for (int i = 0; i < 3; i++) {
		period();
	}

	EXPECT_EQ(_model.frames_sent(), 0u);
	EXPECT_EQ(pending(), 0);

	// On: the given channels, the others centred; one frame a period.
	const uint16_t given[] = {1000, 2000, 1234};
	_tx.set_channels(given, 3);
	period();
	Decoded d = next_frame();
	std::vector<uint16_t> expected(16, 1500);
	expected[0] = 1000;
	expected[1] = 2000;
	expected[2] = 1234;
	EXPECT_EQ(d.values, expected);
	EXPECT_FALSE(d.failsafe);
	period();
	period();
	EXPECT_EQ(_model.frames_sent(), 3u);
	next_frame();
	next_frame();

	// Failsafe: frames go on, flagged, with the last channels.
	_tx.set_failsafe();
	period();
	d = next_frame();
	EXPECT_TRUE(d.failsafe);
	EXPECT_EQ(d.values, expected);

	// Off again.
	_tx.set_off();
	period();
	period();
	EXPECT_EQ(pending(), 0);
	EXPECT_EQ(_model.frames_sent(), 4u);

	// Unplugged: the model no longer looks.
	_model.stop();
	const uint32_t periods = _model.periods();
	vyr_test_clock_advance(5 * SbusReceiverModel::kFramePeriodUs);
	EXPECT_EQ(_model.periods(), periods);
}

TEST_F(SbusReceiverOnAPort, APortThatDoesNotExistIsRefused)
{
	EXPECT_EQ(_model.start("/dev/ttyS7"), -ENOENT);
	EXPECT_EQ(_model.periods(), 0u);
}

} // namespace
