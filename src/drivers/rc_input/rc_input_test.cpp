// The scanning RC input driver on a serial port of the host, on the test clock: the test plays the
// receiver at the port's other end (wired as the receiver would be) and reads what the driver
// sends back.

#include "RCInput.hpp"

#include <lib/rc/rc_port_test_fixture.h>
#include <support/platform_environment.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_command.h>
#include <matrix/math.hpp>

#include <math.h>

#include <algorithm>

// Exercises the scanning driver from outside: each test sets the wiring and baud rate of the
// simulated line, starts the driver by its command and streams receiver frames while the test
// clock moves on. Results are checked on the published records, the scan state, the parameters,
// the status text and the bytes sent back. RcInputTest resets the parameters before each test,
// because the driver itself may store the protocol it found. Expected times follow from the 4 ms
// cycle, the 0.5 s windows, the 1 s silence limit and the 3 s hold.
extern "C" int rc_input_main(int argc, char *argv[]);

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using namespace rc_test;

// A failed lookup marks the test as failed but does not stop it; the value returned is then 0.
int32_t get_param(const char *name)
{
	int32_t value = 0;
	EXPECT_EQ(param_get(param_find(name), &value), 0) << name;
	return value;
}

// Null while the driver is not running, so a test may follow this pointer only between start and
// stop.
RCInput *driver()
{
	return RCInput::get_instance();
}

// The two digital channels follow the proportional ones in the record, so they are appended to a
// copy of the expected list.
std::vector<uint16_t> with_digital(const std::vector<uint16_t> &v, uint16_t ch17, uint16_t ch18)
{
	std::vector<uint16_t> out = v;
	out.push_back(ch17);
	out.push_back(ch18);
	return out;
}

// Builds a SUMD packet: three header bytes, each channel as microseconds times 8 with the high
// byte first, and a CRC. 1200 us becomes 9600, sent as 0x25 0x80. Eight channels make 3 + 16 + 2 =
// 21 bytes.
Bytes sumd_packet(const std::vector<uint16_t> &us)
{
	Bytes p{0xA8, 0x01, static_cast<uint8_t>(us.size())};

	for (uint16_t v : us) {
		p.push_back(static_cast<uint8_t>((v * 8) >> 8));
		p.push_back(static_cast<uint8_t>(v * 8));
	}

	uint16_t crc = 0;

	// The CRC covers the header as well as the channels, so it is taken before its own two bytes
	// are added.
	for (uint8_t b : p) {
		crc = sumd_crc16(crc, b);
	}

	p.push_back(static_cast<uint8_t>(crc >> 8));
	p.push_back(static_cast<uint8_t>(crc));
	return p;
}

class RcInputTest : public RcPortTest
{
protected:
	// -1 tells the fixture that no driver exists, which differs from a driver with 0 completed
	// runs.
	int64_t runs() override { return driver() != nullptr ? static_cast<int64_t>(driver()->runs()) : -1; }
	Entry entry() override { return rc_input_main; }
	const char *name() override { return "rc_input"; }

	void SetUp() override
	{
		// The driver may have stored a protocol in an earlier test; -1 brings back the full scan.
		// RSSI channel 0 means that no channel is used.
		set_param("RC_INPUT_PROTO", -1);
		set_param("RC_RSSI_PWM_CHAN", 0);
		set_param("RC_RSSI_PWM_MIN", 1000);
		set_param("RC_RSSI_PWM_MAX", 2000);
		RcPortTest::SetUp();
	}

	// Streams until the driver is locked (at most 4 s, a whole scan round and more).
	bool lock_on(const Bytes &frame, uint64_t period_us)
	{
		// The condition follows the driver pointer, so the driver has to be running before this is
		// called.
		return stream(frame, period_us, 4000000, [] { return driver()->scan_locked(); });
	}
};

TEST_F(RcInputTest, SbusOnAnInvertedLineLocksInTheFirstWindowAndIsRememberedAfterThreeSeconds)
{
	// The driver reads these frames correctly only if it switches on inversion itself.
	wiring(VYR_SERIAL_WIRING_INVERTED, 100000);
	start();
	ASSERT_TRUE(lock_on(kSbusFrame, 10000));
	EXPECT_LE(hrt_absolute_time() - _start, 500000u) << "found in the SBUS window, the first";
	EXPECT_EQ(driver()->scan_state(), RCInput::RC_SCAN_SBUS);
	EXPECT_TRUE(logged("RC scan: SBUS RC input locked"));

	input_rc_s rc{};
	ASSERT_TRUE(latest_rc(&rc));
	EXPECT_EQ(values_of(rc), with_digital(kSbusValues, 1998, 1998));
	EXPECT_EQ(rc.input_source, input_rc_s::RC_INPUT_SOURCE_VYRFMU_SBUS);
	// SBUS has no strength of its own and RC_RSSI_PWM_CHAN is 0, which leaves 255.
	EXPECT_EQ(rc.rssi, 255);
	EXPECT_TRUE(isnan(rc.rssi_dbm));
	EXPECT_EQ(rc.link_quality, -1);
	EXPECT_FALSE(rc.rc_lost);
	EXPECT_FALSE(rc.rc_failsafe);
	EXPECT_EQ(rc.timestamp, hrt_absolute_time());
	EXPECT_EQ(rc.timestamp_last_signal, rc.timestamp);

	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("RC state: found: SBUS"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("UART device: /dev/ttyS3"), std::string::npos);
	EXPECT_NE(status.out.find("Max update rate: 250 Hz"), std::string::npos);
	EXPECT_NE(status.out.find("SBUS frame drops: 0"), std::string::npos);

	// The protocol is remembered once it has held 3 s (from its window's start) while disarmed.
	const hrt_abstime window_start = _start + kCycleUs;
	// Stops 2.9 s after the window began; the next 0.2 s lead past the 3 s mark, so the parameter
	// is checked just before and just after it.
	stream(kSbusFrame, 10000, window_start + 2900000 - hrt_absolute_time());
	EXPECT_EQ(get_param("RC_INPUT_PROTO"), -1);
	stream(kSbusFrame, 10000, 200000);
	EXPECT_EQ(get_param("RC_INPUT_PROTO"), 2);

	// Failsafe and lost-frame flags of the receiver come through.
	stream(sbus_frame(kRaw, 0x0C, 0x14), 10000, 20000);
	ASSERT_TRUE(latest_rc(&rc));
	EXPECT_TRUE(rc.rc_failsafe);
	EXPECT_EQ(rc.rssi, 255);
}

// Changes the receiver under a running driver, which must give up SBUS by itself and scan on to
// CRSF.
TEST_F(RcInputTest, ThenACrsfReceiverIsFoundOnceTheSbusOneFallsSilent)
{
	wiring(VYR_SERIAL_WIRING_INVERTED, 100000);
	start();
	ASSERT_TRUE(lock_on(kSbusFrame, 10000));

	// The remembered protocol is cleared again and the receiver changed for a CRSF one.
	set_param("RC_INPUT_PROTO", -1);
	wiring(VYR_SERIAL_WIRING_NORMAL, 420000);
	const hrt_abstime changed = hrt_absolute_time();
	ASSERT_TRUE(stream(kCrsfFrame, 4000, 4000000, [] { return driver()->scan_locked() && driver()->scan_state() == RCInput::RC_SCAN_CRSF; }));
	// The silence takes 1 s and the DSM, ST24 and SUMD windows 1.5 s, so the CRSF window opens
	// after about 2.5 s. The limit leaves a second to spare.
	EXPECT_LE(hrt_absolute_time() - changed, 3500000u);
	EXPECT_TRUE(logged("RC scan: CRSF RC input locked"));

	input_rc_s rc{};
	ASSERT_TRUE(latest_rc(&rc));
	EXPECT_EQ(rc.input_source, input_rc_s::RC_INPUT_SOURCE_VYRFMU_CRSF);
	EXPECT_EQ(values_of(rc), kCrsfValues);
	EXPECT_EQ(rc.rssi, 255);

	// 6 is RC_SCAN_CRSF. The 3.6 s leave room for the 3 s hold.
	ASSERT_TRUE(stream(kCrsfFrame, 4000, 3600000, [] { return get_param("RC_INPUT_PROTO") == 6; }));
}

TEST_F(RcInputTest, EveryProtocolIsFoundByTheScan)
{
	struct Case {
		const char *name;
		vyr_serial_wiring wiring;
		uint32_t baud;
		Bytes frame;
		uint64_t period_us;
		RCInput::RC_SCAN state;
		uint8_t source;
		std::vector<uint16_t> values;
		int rssi;
	};
	std::vector<uint16_t> ghst_values = kGhstValues1to8;
	// These frames fill channels 1 to 8 only. The remaining ones lie within the channel count but
	// have no value, so they appear as 65535, not 0.
	ghst_values.resize(16, 65535);
	// The sources are written as plain numbers, so a changed constant in the message would be
	// noticed. An rssi of 255 marks the frames that bring no strength with them.
	const Case cases[] = {
		{"SBUS", VYR_SERIAL_WIRING_INVERTED, 100000, kSbusFrame, 10000, RCInput::RC_SCAN_SBUS, 9, with_digital(kSbusValues, 1998, 1998), 255},
		{"DSM", VYR_SERIAL_WIRING_NORMAL, 115200, kDsm2048Frame, 22000, RCInput::RC_SCAN_DSM, 12, kDsmValues, 83},
		{"ST24", VYR_SERIAL_WIRING_NORMAL, 115200, kSt24Packet, 10000, RCInput::RC_SCAN_ST24, 10, kSt24Values, 100},
		{"SUMD", VYR_SERIAL_WIRING_NORMAL, 115200, kSumdPacket, 10000, RCInput::RC_SCAN_SUMD, 11, kSumdValues, 100},
		{"CRSF", VYR_SERIAL_WIRING_NORMAL, 420000, kCrsfFrame, 4000, RCInput::RC_SCAN_CRSF, 14, kCrsfValues, 255},
		{"GHST", VYR_SERIAL_WIRING_NORMAL, 420000, kGhstFrame5to8, 4000, RCInput::RC_SCAN_GHST, 15, ghst_values, 255},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		wiring(c.wiring, c.baud);
		start();
		// Streaming ends at the lock, at most 0.5 s into the window and so before the 3 s hold.
		// RC_INPUT_PROTO therefore stays at -1, and the next case scans from SBUS again.
		ASSERT_TRUE(lock_on(c.frame, c.period_us));
		EXPECT_EQ(driver()->scan_state(), c.state);
		input_rc_s rc{};
		ASSERT_TRUE(latest_rc(&rc));
		EXPECT_EQ(rc.input_source, c.source);
		EXPECT_EQ(values_of(rc), c.values);
		EXPECT_EQ(rc.rssi, c.rssi);
		EXPECT_FALSE(rc.rc_lost);
		EXPECT_EQ(stop(), 0);
	}
}

TEST_F(RcInputTest, GhstRssiComesFromItsLinkFrame)
{
	wiring(VYR_SERIAL_WIRING_NORMAL, 420000);
	start();
	ASSERT_TRUE(lock_on(concat({kGhstFrame5to8, kGhstFrameRssi}), 8000));
	// The lock may come from the channel frame before a link frame has been decoded, so a few more
	// pairs are sent.
	stream(concat({kGhstFrame5to8, kGhstFrameRssi}), 8000, 40000);
	input_rc_s rc{};
	ASSERT_TRUE(latest_rc(&rc));
	EXPECT_EQ(rc.rssi, 83);
	EXPECT_TRUE(isnan(rc.rssi_dbm)) << "the record carries no dBm";
	EXPECT_EQ(rc.link_quality, -1);
}

TEST_F(RcInputTest, SilenceWhileDisarmedResumesTheScanWhileArmedTheProtocolStays)
{
	wiring(VYR_SERIAL_WIRING_INVERTED, 100000);
	start();
	ASSERT_TRUE(lock_on(kSbusFrame, 10000));

	// Armed: 2 s of silence keep the lock and the protocol, and nothing is published.
	publish_status(true);
	stream(kSbusFrame, 10000, 20000);
	input_rc_s rc{};
	// Takes the last record out of the way, so that the check after the silence sees only newer
	// ones.
	latest_rc(&rc);
	silence(2000000);
	EXPECT_TRUE(driver()->scan_locked());
	EXPECT_EQ(driver()->scan_state(), RCInput::RC_SCAN_SBUS);
	EXPECT_FALSE(latest_rc(&rc));

	// Disarmed: the receiver comes back, then falls silent; 1 s later the scan resumes.
	publish_status(false);
	// The last signal is 2 s old by now. A cycle that sees the disarming without decoding a frame
	// would drop the lock, so frames must flow again at once.
	stream(kSbusFrame, 10000, 40000);
	// The two silences add up to 1.04 s: the first check falls just short of the 1 s limit, the
	// second just past it.
	silence(960000);
	EXPECT_TRUE(driver()->scan_locked());
	silence(80000);
	EXPECT_FALSE(driver()->scan_locked());
	EXPECT_EQ(driver()->scan_state(), RCInput::RC_SCAN_DSM) << "the window had long expired";
}

TEST_F(RcInputTest, RssiFromAChannel)
{
	// Channel 8 of these frames is 1500 us.
	std::vector<unsigned> raw = kRaw;
	raw[7] = 1001;
	const Bytes frame = sbus_frame(raw, 0x00);

	// Channel 8 at 1500 in 1000 to 2000 gives 500 * 100 / 1000 = 50. With 1600 to 2000 the result
	// is -25, raised to 0; with 1000 to 1200 it is 250, cut to 100.
	const struct {
		int32_t channel;
		int32_t min;
		int32_t max;
		int32_t rssi;
	} cases[] = {
		{8, 1000, 2000, 50},
		{8, 1600, 2000, 0},   // below the range
		{8, 1000, 1200, 100}, // above it
		{8, 1000, 1000, 0},   // no range
		{1, 900, 1100, 41},   // channel 1: 982 us
		{19, 1000, 2000, 255}, // no such channel
		{0, 1000, 2000, 255},
	};

	wiring(VYR_SERIAL_WIRING_INVERTED, 100000);

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "channel " << c.channel << " range " << c.min << ".." << c.max);
		// Set before the start, so the driver has them from its construction and need not wait for
		// its next look at parameter_update, which comes at most once a second.
		set_param("RC_RSSI_PWM_CHAN", c.channel);
		set_param("RC_RSSI_PWM_MIN", c.min);
		set_param("RC_RSSI_PWM_MAX", c.max);
		start();
		ASSERT_TRUE(lock_on(frame, 10000));
		input_rc_s rc{};
		ASSERT_TRUE(latest_rc(&rc));
		EXPECT_EQ(rc.rssi, c.rssi);
		EXPECT_EQ(stop(), 0);
	}
}

TEST_F(RcInputTest, AnSt24PacketWithALostCountOnlyMarksTheInputLost)
{
	wiring(VYR_SERIAL_WIRING_NORMAL, 115200);
	start();
	ASSERT_TRUE(lock_on(kSt24Packet, 10000));
	input_rc_s before{};
	ASSERT_TRUE(latest_rc(&before));

	Bytes lost = kSt24Packet;
	lost[7] = 3; // lost-frame count
	// The changed byte makes the old checksum wrong, and the decoder would reject the packet. The
	// sum leaves out the first two bytes and the checksum byte itself, hence the length minus 3.
	lost.back() = st24_common_crc8(lost.data() + 2, lost.size() - 3);
	// 8 ms is less than one period, so the packet goes out once and the driver has two cycles to
	// read it.
	stream(lost, 10000, 8000);

	input_rc_s rc{};
	ASSERT_TRUE(latest_rc(&rc));
	EXPECT_TRUE(rc.rc_lost);
	EXPECT_EQ(values_of(rc), kSt24Values) << "the previous channels";
	EXPECT_EQ(rc.input_source, input_rc_s::RC_INPUT_SOURCE_VYRFMU_ST24);
	// The packet moves only the record's timestamp, so the silence still counts from the last good
	// packet.
	EXPECT_EQ(rc.timestamp_last_signal, before.timestamp_last_signal);
	EXPECT_GT(rc.timestamp, before.timestamp);
}

TEST_F(RcInputTest, OnlyAPacketEndingWithTheLastByteReadCounts)
{
	wiring(VYR_SERIAL_WIRING_NORMAL, 115200);
	start();
	ASSERT_TRUE(lock_on(kSumdPacket, 10000));
	// Lets the driver finish what is left on the line, so that the two packets start on an empty
	// port.
	stream({}, 0, 12000);
	input_rc_s rc{};
	latest_rc(&rc);

	// Two packets at once: the first cycle reads 37 of their 42 bytes, the second the rest.
	const std::vector<uint16_t> second = {1200, 1300, 1400, 1600, 1700, 1800, 1900, 1950};
	send(concat({kSumdPacket, sumd_packet(second)}));
	// The first packet ends at byte 21 and 16 bytes of the second follow. The last byte completes
	// nothing, so even the finished first packet is not published.
	cycle();
	EXPECT_FALSE(latest_rc(&rc)) << "the second packet was cut";
	// The decoder kept its state, so the remaining 5 bytes complete the second packet.
	cycle();
	ASSERT_TRUE(latest_rc(&rc));
	// The first three channels come out in another order than sent: 1200, 1300, 1400 arrive as
	// 1300, 1400, 1200.
	EXPECT_EQ(values_of(rc), (std::vector<uint16_t> {1300, 1400, 1200, 1600, 1700, 1800, 1900, 1950}));
}

TEST_F(RcInputTest, ReceiverPairingIsRefusedToTheCommandsSource)
{
	// Both the pairing command and the check of its answer are in the fixture.
	expect_pairing_refused();
}

TEST_F(RcInputTest, AReceiverReadAsGarbageNeverLocks)
{
	// An SBUS receiver on a plain line: its window reads it inverted (garbage); the other windows
	// run at other rates and get nothing.
	wiring(VYR_SERIAL_WIRING_NORMAL, 100000);
	start();
	// Runs the full 4 s, longer than a round of about 3 s, so each protocol has had its window.
	EXPECT_FALSE(lock_on(kSbusFrame, 10000));
	input_rc_s rc{};
	EXPECT_FALSE(latest_rc(&rc));
	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("RC state: searching for signal"), std::string::npos) << status.out;
	EXPECT_EQ(status.out.find("UART RX bytes: 0\n"), std::string::npos) << "bytes came, as garbage";
}

TEST_F(RcInputTest, AFixedProtocolIsTheOnlyOneTried)
{
	// 6 is RC_SCAN_CRSF; each time its window expires, the parameter brings the same state back.
	set_param("RC_INPUT_PROTO", 6);
	wiring(VYR_SERIAL_WIRING_INVERTED, 100000);
	start();
	EXPECT_FALSE(lock_on(kSbusFrame, 10000)) << "an SBUS receiver is not looked for";
	EXPECT_EQ(driver()->scan_state(), RCInput::RC_SCAN_CRSF);
	EXPECT_EQ(get_param("RC_INPUT_PROTO"), 6);
	EXPECT_EQ(stop(), 0);

	set_param("RC_INPUT_PROTO", 0);
	start();
	// In RC_SCAN_NONE the cycle still reads the port but never sets it up anew, so the speed from
	// init, 100000 baud, must remain.
	silence(1000000);
	EXPECT_EQ(driver()->scan_state(), RCInput::RC_SCAN_NONE);
	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line(kPort, &line), 0);
	EXPECT_EQ(line.ispeed, 100000u) << "the port keeps its first set-up";
}

TEST_F(RcInputTest, CrsfTelemetryTakesItsTurnsWithNewRecordsOnly)
{
	TelemetryRecords records;

	auto publish_all = [&](uint8_t nav_state) {
		records.publish();
		publish_status(false, nav_state);
	};

	wiring(VYR_SERIAL_WIRING_NORMAL, 420000);
	publish_all(2);
	// The checks use the difference from here, so bytes counted earlier on this port do not
	// matter.
	const uint32_t tx_start = sent_bytes();
	start();
	ASSERT_TRUE(lock_on(kCrsfFrame, 4000));
	// 200 ms hold more than four slots of 25 ms, so a frame repeated without a new record would
	// show up in the count.
	stream(kCrsfFrame, 4000, 200000);

	// One frame of each type, in turn, and nothing more.
	const Bytes expected = concat({hex("C8 0A 08 00 A0 00 19 00 04 B0 32 91"),
				       hex("C8 11 02 1B B7 56 40 03 EF 14 80 00 B4 23 28 05 78 0A 73"),
				       hex("C8 08 1E FC 18 13 88 27 10 1B"),
				       hex("C8 0B 21 50 6F 73 69 74 69 6F 6E 00 AC")});
	EXPECT_EQ(received(expected.size()), expected);
	EXPECT_EQ(sent_bytes() - tx_start, expected.size());

	// With new records all the time: one frame per slot of at least 25 ms, the types in turn.
	std::vector<hrt_abstime> sent_at;
	uint32_t burst_bytes = 0;

	// 70 cycles of 4 ms are 280 ms. A 25 ms slot rounds up to 7 cycles, or 28 ms, which gives
	// about 10 frames; at least 9 are asked for.
	for (int i = 0; i < 70; i++) {
		publish_all(3);
		const uint32_t before = sent_bytes();
		stream(kCrsfFrame, 4000, kCycleUs);

		if (sent_bytes() != before) {
			sent_at.push_back(hrt_absolute_time());
			burst_bytes += sent_bytes() - before;
		}
	}

	EXPECT_GE(sent_at.size(), 9u);

	for (size_t i = 1; i < sent_at.size(); i++) {
		EXPECT_GE(sent_at[i] - sent_at[i - 1], 25000u) << "frame " << i;
	}

	const Bytes burst = received(burst_bytes);
	ASSERT_EQ(burst.size(), burst_bytes);
	std::vector<uint8_t> types;

	// Walks from frame to frame: the length in the second byte leaves out itself and the byte
	// before it, so a length of 0x0A means a step of 12.
	for (size_t i = 0; i + 2 < burst.size(); i += burst[i + 1] + 2u) {
		ASSERT_EQ(burst[i], 0xC8);
		types.push_back(burst[i + 2]);
	}

	ASSERT_EQ(types.size(), sent_at.size()) << "one frame per slot";
	const std::vector<uint8_t> order = {0x08, 0x02, 0x1E, 0x21};

	// Starts at the second frame, because the first type depends on where the rotation stood
	// before the burst.
	for (size_t i = 1; i < types.size(); i++) {
		const size_t prev = std::find(order.begin(), order.end(), types[i - 1]) - order.begin();
		EXPECT_EQ(types[i], order[(prev + 1) % 4]) << "frame " << i;
	}

	// Once the last records are out, nothing new means nothing sent; the next new record goes out
	// in its turn.
	uint32_t before = sent_bytes();
	// Four types at 28 ms each need 112 ms, so 150 ms are enough to send what is still waiting.
	stream(kCrsfFrame, 4000, 150000);
	received(sent_bytes() - before);
	before = sent_bytes();
	stream(kCrsfFrame, 4000, 200000);
	EXPECT_EQ(sent_bytes(), before);

	records.battery.voltage_v = 12.6f;
	records.battery_pub.publish(records.battery);
	stream(kCrsfFrame, 4000, 200000);
	// Only the battery record is new, so exactly one frame of 12 bytes goes out and the other
	// types are passed over.
	EXPECT_EQ(sent_bytes() - before, 12u);
	const Bytes next = received(12);
	ASSERT_EQ(next.size(), 12u);
	EXPECT_EQ(next[2], 0x08);
	// The voltage is sent in tenths of a volt: 12.6 V becomes 126.
	EXPECT_EQ(next[4], 126) << "12.6 V";

	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("CRSF Telemetry: yes"), std::string::npos) << status.out;
}

TEST_F(RcInputTest, GhstTelemetryOnceLocked)
{
	TelemetryRecords records;
	wiring(VYR_SERIAL_WIRING_NORMAL, 420000);
	start();
	ASSERT_TRUE(lock_on(kGhstFrame5to8, 4000));
	// Nothing is published before the lock, so the first telemetry frame on the line must come
	// from this record.
	records.battery.timestamp = hrt_absolute_time();
	records.battery_pub.publish(records.battery);
	stream(kGhstFrame5to8, 4000, 200000);
	EXPECT_EQ(received(14), hex("89 0C 23 40 06 FA 00 78 00 00 00 00 00 78"));

	records.gps.timestamp = hrt_absolute_time();
	records.gps_pub.publish(records.gps);
	stream(kGhstFrame5to8, 4000, 200000);
	// One GPS record yields two frames of 14 bytes, a primary and a secondary one.
	const Bytes frames = received(28);
	ASSERT_EQ(frames.size(), 28u);
	EXPECT_EQ(Bytes(frames.begin(), frames.begin() + 14), hex("89 0C 25 40 56 B7 1B 80 14 EF 03 90 01 7F"));
	const Bytes secondary = hex("26 F4 01 28 23 0A 00 00 00 00 00"); // 500 cm/s, 90.00 degrees, 10 satellites
	// The length 0x0C is 12: the 11 bytes of the secondary frame and its CRC, which leaves out the
	// two leading bytes.
	EXPECT_EQ(Bytes(frames.begin() + 14, frames.end()),
		  concat({{0x89, 0x0C}, secondary, {crc8_dvb_s2_buf(secondary.data(), secondary.size())}}));

	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("GHST Telemetry: yes"), std::string::npos) << status.out;
}

TEST_F(RcInputTest, CommandLine)
{
	// The rows run in order against one driver and build on each other: the unknown verb starts
	// it, and the last row needs it running to be refused.
	const struct {
		const char *words;
		int status;
		const char *text;
		bool running;
	} cases[] = {
		{"status", -1, "not running", false},
		{"start -d /dev/ttyS9", -EINVAL, "invalid device (-d) /dev/ttyS9", false},
		{"start -d /dev/a_device_path_too_long", -EINVAL, "invalid device (-d)", false},
		{"start -x", -EINVAL, "unrecognized flag", false},
		{"start", -EINVAL, "invalid device (-d) /dev/ttyS4", false}, // the default port does not exist here
		{"bogus -d /dev/ttyS3", 0, "unknown command", true},           // starts it, then the usage
		{"start -d /dev/ttyS3", -1, "Task already running", true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.words);
		const vyr_test::CommandResult r = command(c.words);
		EXPECT_EQ(r.status, c.status);
		EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
		// Checked after each row, so a refused start that left an instance behind would be caught.
		EXPECT_EQ(driver() != nullptr, c.running);
	}
}

} // namespace
