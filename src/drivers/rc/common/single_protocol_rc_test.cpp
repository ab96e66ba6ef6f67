// The single-protocol RC drivers (sbus_rc, dsm_rc, ghst_rc) on a serial port of the host, on the
// test clock, with the receiver played at the port's far end.

#include <lib/rc/rc_port_test_fixture.h>

#include <drivers/rc/dsm_rc/DsmRc.hpp>
#include <drivers/rc/ghst_rc/GhstRc.hpp>
#include <drivers/rc/sbus_rc/SbusRc.hpp>
#include <drivers/rc_input/RCInput.hpp>
#include <lib/rc/common_rc.h>
#include <lib/rc/ghst.h>
#include <support/platform_environment.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_command.h>

#include <math.h>

extern "C" int sbus_rc_main(int argc, char *argv[]);
extern "C" int dsm_rc_main(int argc, char *argv[]);
extern "C" int ghst_rc_main(int argc, char *argv[]);
extern "C" int rc_input_main(int argc, char *argv[]);

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using namespace rc_test;

template<class Driver>
int64_t runs_of()
{
	Driver *d = Driver::get_instance();
	return d != nullptr ? static_cast<int64_t>(d->runs()) : -1;
}

template<class Driver>
bool locked()
{
	Driver *d = Driver::get_instance();
	return d != nullptr && d->locked();
}

class SbusRcTest : public RcPortTest
{
protected:
	int64_t runs() override { return runs_of<SbusRc>(); }
	Entry entry() override { return sbus_rc_main; }
	const char *name() override { return "sbus_rc"; }

	void SetUp() override
	{
		set_param("RC_RSSI_PWM_CHAN", 0);
		set_param("RC_RSSI_PWM_MIN", 1000);
		set_param("RC_RSSI_PWM_MAX", 2000);
		RcPortTest::SetUp();
		wiring(VYR_SERIAL_WIRING_INVERTED, 100000);
	}

	bool lock_on(const Bytes &frame) { return stream(frame, 10000, 1000000, [] { return locked<SbusRc>(); }); }
};

TEST_F(SbusRcTest, LocksOnTheInvertedLineAndPublishesEveryFrame)
{
	start();
	ASSERT_TRUE(lock_on(kSbusFrame));
	EXPECT_EQ(logged("RC input locked"), 1u);

	input_rc_s rc{};
	ASSERT_TRUE(latest_rc(&rc));
	std::vector<uint16_t> expected = kSbusValues;
	expected.push_back(1998); // the two digital channels, both set in this frame
	expected.push_back(1998);
	EXPECT_EQ(values_of(rc), expected);
	EXPECT_EQ(rc.channel_count, 18);
	EXPECT_EQ(rc.input_source, input_rc_s::RC_INPUT_SOURCE_VYRFMU_SBUS);
	EXPECT_EQ(rc.rssi, -1) << "no RSSI channel";
	EXPECT_TRUE(isnan(rc.rssi_dbm));
	EXPECT_EQ(rc.link_quality, -1);
	EXPECT_FALSE(rc.rc_lost);
	EXPECT_FALSE(rc.rc_failsafe);
	EXPECT_EQ(rc.timestamp, hrt_absolute_time());
	EXPECT_EQ(rc.timestamp_last_signal, rc.timestamp);

	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line(kPort, &line), 0);
	EXPECT_EQ(line.ispeed, 100000u);
	EXPECT_EQ(line.parity, 'E');
	EXPECT_EQ(line.stop_bits, 2u);
	EXPECT_TRUE(line.invert_rx && line.invert_tx);

	// A record in the cycle that decodes a frame, none in a cycle without one.
	for (int i = 0; i < 5; i++) {
		send(kSbusFrame);
		cycle();
		ASSERT_TRUE(latest_rc(&rc)) << i;
		EXPECT_EQ(rc.timestamp, hrt_absolute_time());
		cycle();
		EXPECT_FALSE(latest_rc(&rc)) << i;
	}

	// The receiver's failsafe flag and the decoder's drop count come through.
	const Bytes bad_start = sbus_frame(kRaw, 0x00, 0x00, 0x0E);
	stream(concat({bad_start, sbus_frame(kRaw, 0x08, 0x00)}), 10000, 10000);
	ASSERT_TRUE(latest_rc(&rc));
	EXPECT_TRUE(rc.rc_failsafe);
	EXPECT_EQ(rc.rc_lost_frame_count, 1);

	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("Max update rate: 250 Hz"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("UART device: /dev/ttyS3"), std::string::npos);
	EXPECT_NE(status.out.find("UART RX bytes: "), std::string::npos);
	EXPECT_EQ(status.out.find("UART RX bytes: 0\n"), std::string::npos);
	EXPECT_NE(status.out.find("RC state: found"), std::string::npos);
	EXPECT_NE(status.out.find("sbus_rc: cycle time"), std::string::npos);
	EXPECT_NE(status.out.find("sbus_rc: publish interval"), std::string::npos);
}

TEST_F(SbusRcTest, RssiFromAChannel)
{
	const struct {
		int32_t channel;
		int32_t min;
		int32_t max;
		int32_t rssi;
	} cases[] = {
		{16, 1000, 2000, 49}, // channel 16: 1494 us
		{16, 1600, 2000, 0},  // below the range
		{16, 1000, 1200, 100}, // above it
		{16, 1000, 1000, 0},  // no range
		{17, 1000, 2000, 99}, // a digital channel: 1998 us
		{19, 1000, 2000, -1}, // beyond the valid channels
		{0, 1000, 2000, -1},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "channel " << c.channel << " range " << c.min << ".." << c.max);
		set_param("RC_RSSI_PWM_CHAN", c.channel);
		set_param("RC_RSSI_PWM_MIN", c.min);
		set_param("RC_RSSI_PWM_MAX", c.max);
		start();
		ASSERT_TRUE(lock_on(kSbusFrame));
		input_rc_s rc{};
		ASSERT_TRUE(latest_rc(&rc));
		EXPECT_EQ(rc.rssi, c.rssi);
		EXPECT_EQ(stop(), 0);
	}
}

TEST_F(SbusRcTest, UnpluggedForTwoSecondsUnlocksAfterOneReopensAndLocksAgain)
{
	start();
	ASSERT_TRUE(lock_on(kSbusFrame));
	// Locked, the port stays as it is however long it has been open.
	stream(kSbusFrame, 10000, 3500000);
	const uint32_t set_ups = configurations();
	input_rc_s rc{};
	latest_rc(&rc);

	silence(960000);
	EXPECT_TRUE(locked<SbusRc>());
	EXPECT_EQ(configurations(), set_ups);
	silence(80000);
	EXPECT_FALSE(locked<SbusRc>()) << "unlocked after 1 s of silence";
	EXPECT_FALSE(latest_rc(&rc)) << "nothing published without frames";
	// The port has been open more than 3 s without a lock now: it is reopened and set up again.
	EXPECT_EQ(configurations(), set_ups + 1);

	silence(960000);
	ASSERT_TRUE(lock_on(kSbusFrame));
	EXPECT_EQ(logged("RC input locked"), 2u);
	ASSERT_TRUE(latest_rc(&rc));
	EXPECT_FALSE(rc.rc_lost);
}

TEST_F(SbusRcTest, WithoutValidFramesThePortIsReopenedEveryThreeSeconds)
{
	// A receiver at another rate: nothing arrives.
	wiring(VYR_SERIAL_WIRING_INVERTED, 115200);
	_bytes_dropped = true;
	start();
	const uint32_t set_ups = configurations();
	const hrt_abstime opened = hrt_absolute_time();

	// Closed 3 s after it was opened, opened and set up again in the next cycle, and so on.
	for (uint32_t n = 1; n <= 2; n++) {
		SCOPED_TRACE(n);
		ASSERT_TRUE(stream(kSbusFrame, 10000, 3100000, [&] { return configurations() == set_ups + n; }));
		// Each period: 3 s, then the cycle that closes the port; then the cycle that opens it.
		EXPECT_NEAR(static_cast<double>(hrt_absolute_time() - opened), n * 3004000. + kCycleUs, kCycleUs);
		EXPECT_FALSE(locked<SbusRc>());
	}

	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("RC state: searching for signal"), std::string::npos) << status.out;
}

TEST_F(SbusRcTest, APortThatCannotBeOpenedIsTriedAgainEveryThreeSeconds)
{
	constexpr char kOther[] = "/dev/ttyS2";
	ASSERT_EQ(vyr_serial_port_create(kOther), 0);
	ASSERT_EQ(command("start -d /dev/ttyS2").status, 0);
	// Gone before the first cycle opens it.
	vyr_serial_port_remove(kOther);
	_start = hrt_absolute_time();
	vyr_test_clock_advance(50);
	ASSERT_TRUE(vyr_test::wait_for([this] { return runs() >= 1; }));
	_runs = 1;
	_next_cycle = _start + kCycleUs;
	silence(1000000);

	ASSERT_EQ(vyr_serial_port_create(kOther), 0);
	const std::string peer_path = root() + kOther;
	const int peer = open(peer_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
	ASSERT_GE(peer, 0);
	vyr_serial_line line{};
	// Not yet: the next try comes 3 s after the first.
	silence(1900000);
	ASSERT_EQ(vyr_serial_port_line(kOther, &line), 0);
	EXPECT_EQ(line.configurations, 0u);
	silence(200000);
	ASSERT_EQ(vyr_serial_port_line(kOther, &line), 0);
	EXPECT_EQ(line.configurations, 1u);
	EXPECT_EQ(line.ispeed, 100000u);

	EXPECT_EQ(stop(), 0);
	close(peer);
	vyr_serial_port_remove(kOther);
}

TEST_F(SbusRcTest, CommandLine)
{
	const struct {
		const char *words;
		int status;
		const char *text;
		bool running;
	} cases[] = {
		{"status", -1, "not running", false},
		{"start", -EINVAL, "valid device required", false},
		{"start -d /dev/ttyS9", -EINVAL, "invalid device (-d) /dev/ttyS9", false},
		{"start -d /dev/a_device_path_too_long", -EINVAL, "invalid device (-d)", false},
		{"start -x", -EINVAL, "unrecognized flag", false},
		{"bogus -d /dev/ttyS3", 0, "unknown command", true}, // starts it, then the usage
		{"start -d /dev/ttyS3", -1, "Task already running", true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.words);
		const vyr_test::CommandResult r = command(c.words);
		EXPECT_EQ(r.status, c.status);
		EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
		EXPECT_EQ(runs() >= 0 || SbusRc::get_instance() != nullptr, c.running);
	}
}

TEST_F(SbusRcTest, TheDecoderHasOneUserAtATime)
{
	// The scanning driver feeds every decoder: while it runs, no single-protocol driver starts.
	ASSERT_EQ(vyr_test::run_entry(rc_input_main, "rc_input", "start -d /dev/ttyS3").status, 0);
	vyr_test::CommandResult r = command("start -d /dev/ttyS3");
	EXPECT_EQ(r.status, -EBUSY);
	EXPECT_NE(r.out.find("SBUS decoder in use by rc_input"), std::string::npos) << r.out;
	r = vyr_test::run_entry(dsm_rc_main, "dsm_rc", "start -d /dev/ttyS3");
	EXPECT_EQ(r.status, -EBUSY);
	EXPECT_NE(r.out.find("DSM decoder in use by rc_input"), std::string::npos) << r.out;
	EXPECT_EQ(SbusRc::get_instance(), nullptr);
	EXPECT_EQ(DsmRc::get_instance(), nullptr);

	std::atomic<bool> done{false};
	std::thread clock([&done] {
		while (!done.load()) {
			vyr_test_clock_advance(1000);
			std::this_thread::yield();
		}
	});
	EXPECT_EQ(vyr_test::run_entry(rc_input_main, "rc_input", "stop").status, 0);
	done = true;
	clock.join();

	// Once it stopped, the SBUS driver starts, and then the scanning driver is the one refused,
	// while a driver of another protocol runs beside it.
	start();
	r = vyr_test::run_entry(rc_input_main, "rc_input", "start -d /dev/ttyS3");
	EXPECT_EQ(r.status, -EBUSY);
	EXPECT_NE(r.out.find("SBUS decoder in use by sbus_rc"), std::string::npos) << r.out;
	EXPECT_EQ(RCInput::get_instance(), nullptr);
	EXPECT_EQ(rc_decoder_owner(RC_DECODER_DSM), nullptr) << "its refused claim took nothing";
	ASSERT_TRUE(lock_on(kSbusFrame)) << "the running driver's decoding is undisturbed";
}

class DsmRcTest : public RcPortTest
{
protected:
	int64_t runs() override { return runs_of<DsmRc>(); }
	Entry entry() override { return dsm_rc_main; }
	const char *name() override { return "dsm_rc"; }

	void SetUp() override
	{
		RcPortTest::SetUp();
		wiring(VYR_SERIAL_WIRING_NORMAL, 115200);
	}

	// The format is known after 15 frames 22 ms apart.
	bool lock_on() { return stream(kDsm2048Frame, 22000, 1000000, [] { return locked<DsmRc>(); }); }
};

TEST_F(DsmRcTest, A2048ModeReceiverIsDecodedWithItsSignalStrength)
{
	// As an SBUS driver before it left the port: inverted; the DSM line is a plain one.
	ASSERT_EQ(vyr_ioctl(_port, TIOCSINVERT, SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX), 0);
	start();
	ASSERT_TRUE(lock_on());
	EXPECT_GE(hrt_absolute_time() - _start, 14u * 22000u) << "15 frames to find the format";
	EXPECT_EQ(logged("RC input locked"), 1u);

	input_rc_s rc{};
	ASSERT_TRUE(latest_rc(&rc));
	EXPECT_EQ(values_of(rc), kDsmValues);
	EXPECT_EQ(rc.channel_count, 7);
	EXPECT_EQ(rc.rssi, 83);
	EXPECT_EQ(rc.input_source, input_rc_s::RC_INPUT_SOURCE_VYRFMU_DSM);
	EXPECT_TRUE(isnan(rc.rssi_dbm));
	EXPECT_EQ(rc.link_quality, -1);
	EXPECT_FALSE(rc.rc_lost);

	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line(kPort, &line), 0);
	EXPECT_EQ(line.ispeed, 115200u);
	EXPECT_EQ(line.parity, 'N');
	EXPECT_FALSE(line.invert_rx);
}

TEST_F(DsmRcTest, ArmedWithTheReceiverOffStaysLockedAndPublishesNothing)
{
	start();
	ASSERT_TRUE(lock_on());
	publish_status(true);
	stream(kDsm2048Frame, 22000, 22000);
	input_rc_s rc{};
	latest_rc(&rc);

	silence(2000000);
	EXPECT_TRUE(locked<DsmRc>());
	EXPECT_FALSE(latest_rc(&rc));

	// Disarmed, the silence ends the lock at once (it has lasted more than 1 s).
	publish_status(false);
	silence(8000);
	EXPECT_FALSE(locked<DsmRc>());
}

TEST_F(DsmRcTest, ReceiverPairingIsRefusedToTheCommandsSource)
{
	expect_pairing_refused();
}

class GhstRcTest : public RcPortTest
{
protected:
	int64_t runs() override { return runs_of<GhstRc>(); }
	Entry entry() override { return ghst_rc_main; }
	const char *name() override { return "ghst_rc"; }

	void SetUp() override
	{
		set_param("RC_GHST_TEL_EN", 0);
		RcPortTest::SetUp();
		wiring(VYR_SERIAL_WIRING_NORMAL, 420000);
	}

	TelemetryRecords _records;
};

TEST_F(GhstRcTest, ChannelsAndTheLinkFramesSignal)
{
	start();
	ASSERT_TRUE(stream(concat({kGhstFrame5to8, kGhstFrameRssi}), 8000, 1000000, [] { return locked<GhstRc>(); }));
	stream(concat({kGhstFrame5to8, kGhstFrameRssi}), 8000, 16000);

	input_rc_s rc{};
	ASSERT_TRUE(latest_rc(&rc));
	EXPECT_EQ(rc.input_source, input_rc_s::RC_INPUT_SOURCE_VYRFMU_GHST);
	EXPECT_EQ(values_of(rc), kGhstValues1to8) << "channels 9-16 have not come yet";
	EXPECT_EQ(rc.channel_count, 8);
	EXPECT_EQ(rc.rssi, lu_dbm_percent[60]);
	EXPECT_EQ(rc.rssi_dbm, -60.f);
	EXPECT_EQ(rc.link_quality, 0x5F);
	EXPECT_EQ(logged("RC input locked"), 1u);
}

TEST_F(GhstRcTest, TelemetryOnlyWhenEnabledFromTheFirstDecodedFrameInTurn)
{
	// Disabled: records to send, frames decoded, nothing written.
	_records.publish();
	const uint32_t tx_start = sent_bytes();
	start();
	stream(kGhstFrame5to8, 4000, 300000);
	EXPECT_TRUE(locked<GhstRc>());
	EXPECT_EQ(sent_bytes(), tx_start);
	EXPECT_EQ(stop(), 0);

	set_param("RC_GHST_TEL_EN", 1);
	_records.publish();
	start();
	silence(200000);
	EXPECT_EQ(sent_bytes(), tx_start) << "nothing before the first decoded frame";

	// Frames every cycle, new records all the time: one frame per slot of more than 33333 us,
	// battery, GPS primary, GPS secondary in turn.
	std::vector<hrt_abstime> sent_at;
	uint32_t bytes = 0;

	for (int i = 0; i < 60; i++) {
		_records.publish();
		const uint32_t before = sent_bytes();
		stream(kGhstFrame5to8, 4000, kCycleUs);

		if (sent_bytes() != before) {
			sent_at.push_back(hrt_absolute_time());
			bytes += sent_bytes() - before;
		}
	}

	ASSERT_GE(sent_at.size(), 6u);

	for (size_t i = 1; i < sent_at.size(); i++) {
		EXPECT_GT(sent_at[i] - sent_at[i - 1], 33333u) << "frame " << i;
	}

	const Bytes frames = received(bytes);
	ASSERT_EQ(frames.size(), sent_at.size() * GHST_TELEMETRY_FRAME_SIZE);
	const uint8_t order[] = {0x23, 0x25, 0x26};

	for (size_t i = 0; i < sent_at.size(); i++) {
		EXPECT_EQ(frames[i * GHST_TELEMETRY_FRAME_SIZE], 0x89);
		EXPECT_EQ(frames[i * GHST_TELEMETRY_FRAME_SIZE + 2], order[i % 3]) << "frame " << i;
	}

	EXPECT_EQ(Bytes(frames.begin(), frames.begin() + 14), hex("89 0C 23 40 06 FA 00 78 00 00 00 00 00 78"));
	EXPECT_EQ(Bytes(frames.begin() + 14, frames.begin() + 28), hex("89 0C 25 40 56 B7 1B 80 14 EF 03 90 01 7F"));
}

} // namespace
