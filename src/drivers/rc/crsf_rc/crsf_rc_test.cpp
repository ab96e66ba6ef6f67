// The CRSF receiver driver on a serial port of the host, on the test clock, with the receiver
// played at the port's far end: channels, the link's signal, loss of either, telemetry and what
// a port that does not open leaves.

#include "CrsfRc.hpp"

#include <lib/rc/rc_port_test_fixture.h>
#include <lib/rc/common_rc.h>
#include <matrix/math.hpp>
#include <support/platform_environment.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_attitude.h>

#include <math.h>

// Runs the CRSF driver through its command entry point and checks what it publishes, sends and
// logs. The fixture ties the shared port tests to this driver, and cycle_with steps it: bytes go
// in at the far end of the port, one cycle runs, and the input_rc record comes back. Time is the
// test clock's, so the tests judge loss limits and telemetry slots by differences between record
// timestamps. Parameters are set before start, while no driver is running.
extern "C" int crsf_rc_main(int argc, char *argv[]);

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using namespace rc_test;

// What kCrsfFrame decodes to in microseconds, with the fractions cut.
const std::vector<uint16_t> kChannels = {1000, 1500, 2000, 1505, 1200, 1810, 1000, 2000,
					 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500};

class CrsfRcTest : public RcPortTest
{
protected:
	int64_t runs() override
	{
		// -1 tells a missing driver apart from one that exists but has not run yet, which would
		// give 0.
		CrsfRc *d = CrsfRc::get_instance();
		return d != nullptr ? static_cast<int64_t>(d->runs()) : -1;
	}

	Entry entry() override { return crsf_rc_main; }
	const char *name() override { return "crsf_rc"; }

	void SetUp() override
	{
		// Telemetry is off by default here, so a test that wants frames sent to the receiver has
		// to enable it before start.
		set_param("RC_CRSF_TEL_EN", 0);
		_blocking_reads = true;
		RcPortTest::SetUp();
		wiring(VYR_SERIAL_WIRING_NORMAL, 420000);
	}

	// One cycle with bytes from the receiver (none for an empty list); the record it published.
	input_rc_s cycle_with(const Bytes &bytes)
	{
		// Sending nothing makes the cycle run into its read timeout, which is how a receiver that
		// is switched off is played.
		if (!bytes.empty()) {
			send(bytes);
		}

		cycle();
		input_rc_s rc{};
		EXPECT_TRUE(latest_rc(&rc)) << "a record in every cycle";

		if (!bytes.empty()) {
			expect_from_last_cycle(rc.timestamp);
		}

		return rc;
	}
};

TEST_F(CrsfRcTest, OpensThePortAndPublishesTheChannels)
{
	start();
	EXPECT_EQ(logged("Crsf serial opened sucessfully"), 1u);
	// Reads the settings back from the port itself, so the test sees what was really applied.
	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line(kPort, &line), 0);
	EXPECT_EQ(line.ispeed, 420000u);
	EXPECT_EQ(line.parity, 'N');

	const input_rc_s rc = cycle_with(kCrsfFrame);
	EXPECT_EQ(values_of(rc), kChannels);
	EXPECT_EQ(rc.channel_count, 16);
	EXPECT_EQ(rc.input_source, input_rc_s::RC_INPUT_SOURCE_VYRFMU_CRSF);
	EXPECT_EQ(rc.rssi, -1);
	EXPECT_FALSE(rc.rc_lost);
	EXPECT_FALSE(rc.rc_failsafe);
	EXPECT_EQ(rc.link_quality, -1) << "no link statistics yet";
	EXPECT_TRUE(isnan(rc.rssi_dbm));
	EXPECT_EQ(rc.timestamp_last_signal, rc.timestamp);
	EXPECT_EQ(rc.rc_ppm_frame_length, 0);
}

TEST_F(CrsfRcTest, EveryCyclePublishesAndTheLossOfChannelsOrLinkShows)
{
	start();
	// Both packets arrive in one read and must both be handled in that cycle, since its single
	// record has to show channels and link quality.
	input_rc_s rc = cycle_with(concat({kCrsfFrame, kCrsfLinkStatistics}));
	const hrt_abstime channels_at = rc.timestamp;
	EXPECT_EQ(rc.link_quality, 100);
	EXPECT_EQ(rc.rssi_dbm, -60.f);
	EXPECT_FALSE(rc.rc_lost);

	// Only link statistics from now on: the channels are lost once 50 ms have passed, the link
	// holds.
	while (hrt_absolute_time() < channels_at + 80000) {
		rc = cycle_with(kCrsfLinkStatistics);
		// The limit is exclusive: at exactly 50 ms the channels still count as present. The loop
		// runs to 80 ms, so it sees both sides of the limit.
		const bool lost = rc.timestamp - channels_at > 50000;
		EXPECT_EQ(rc.rc_lost, lost) << rc.timestamp - channels_at;
		EXPECT_EQ(rc.rc_failsafe, lost);
		EXPECT_EQ(rc.link_quality, 100);
		EXPECT_EQ(values_of(rc), kChannels) << "the last channels stay";
	}

	// Bytes that make no packet: the link goes 100 ms after its last packet.
	const hrt_abstime link_at = rc.timestamp;

	while (hrt_absolute_time() < link_at + 140000) {
		// Zeros hold no sync byte, so no packet can begin, yet they keep the cycle from waiting
		// for its read timeout. The link's age thus grows in small steps past the 100 ms limit.
		rc = cycle_with(Bytes(8, 0x00));
		const bool gone = rc.timestamp - link_at > 100000;
		EXPECT_EQ(rc.link_quality, gone ? -1 : 100) << rc.timestamp - link_at;
		EXPECT_EQ(isnan(rc.rssi_dbm), gone);
		EXPECT_TRUE(rc.rc_lost);
	}

	// The receiver off: each cycle waits 100 ms for a byte, then publishes all the same.
	for (int i = 0; i < 3; i++) {
		const hrt_abstime before = hrt_absolute_time();
		// The wait shows in the record's own timestamp, taken at least 100 ms after the cycle
		// began.
		rc = cycle_with({});
		EXPECT_GE(rc.timestamp - before, 100000u);
		EXPECT_TRUE(rc.rc_lost);
		EXPECT_TRUE(rc.rc_failsafe);
		EXPECT_EQ(rc.input_source, input_rc_s::RC_INPUT_SOURCE_VYRFMU_CRSF);
	}

	// And back.
	rc = cycle_with(kCrsfFrame);
	EXPECT_FALSE(rc.rc_lost);

	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("UART device: /dev/ttyS3"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("Telemetry: no"), std::string::npos);
	EXPECT_NE(status.out.find("crsf_rc: cycle interval"), std::string::npos);
	EXPECT_NE(status.out.find("crsf_rc: publish interval"), std::string::npos);
	EXPECT_NE(status.out.find("\nValid known packet CRCs: 2"), std::string::npos) << "two packets in the first cycle";
	EXPECT_NE(status.out.find("\nInvalid CRCs: 0\n"), std::string::npos);
	EXPECT_NE(status.out.find("\nDisposed bytes: "), std::string::npos);
	// The zeros sent above were thrown away by the parser, so this counter cannot still be 0.
	EXPECT_EQ(status.out.find("\nDisposed bytes: 0\n"), std::string::npos) << "the bytes that made no packet";
}

TEST_F(CrsfRcTest, TelemetryOnlyWhenEnabledOneTypePerSlotInTurn)
{
	TelemetryRecords records;
	records.gps.altitude_msl_m = 400.7; // whole metres, cut

	auto publish_all = [&](uint8_t nav_state) {
		records.publish();
		publish_status(false, nav_state);
	};

	// Disabled: nothing goes to the receiver.
	publish_all(2);
	// Taken before start, so bytes sent while the port is being opened would count too.
	const uint32_t tx_start = sent_bytes();
	start();

	for (int i = 0; i < 100; i++) {
		cycle_with(kCrsfFrame);
	}

	EXPECT_EQ(sent_bytes(), tx_start);
	EXPECT_EQ(stop(), 0);

	set_param("RC_CRSF_TEL_EN", 1);
	publish_all(2);
	start();
	std::vector<hrt_abstime> sent_at;
	uint32_t bytes = 0;

	for (int i = 0; i < 120; i++) {
		const uint32_t before = sent_bytes();
		const input_rc_s rc = cycle_with(kCrsfFrame);

		// Growth of the port's byte count marks the cycles that sent a frame; the record's
		// timestamp then serves as the time of the slot.
		if (sent_bytes() != before) {
			sent_at.push_back(rc.timestamp);
			bytes += sent_bytes() - before;
		}
	}

	// One frame of each type, in turn, in slots more than 100 ms apart.
	ASSERT_EQ(sent_at.size(), 4u);

	for (size_t i = 1; i < sent_at.size(); i++) {
		EXPECT_GT(sent_at[i] - sent_at[i - 1], 100000u) << "frame " << i;
	}

	// The altitude in the second frame is 05 78, or 1400: 400.7 m cut to 400, plus the 1000 m
	// offset of CRSF altitudes. Rounding would give 05 79. The last frame carries "Position" with
	// its closing zero, the name for state 2.
	const Bytes expected = concat({hex("C8 0A 08 00 A0 00 19 00 04 B0 32 91"),
				       hex("C8 11 02 1B B7 56 40 03 EF 14 80 00 B4 23 28 05 78 0A 73"),
				       hex("C8 08 1E FC 18 13 88 27 10 1B"),
				       hex("C8 0B 21 50 6F 73 69 74 69 6F 6E 00 AC")});
	EXPECT_EQ(received(bytes), expected);

	// A state without a name, in its turn (the battery, GPS and attitude slots pass empty).
	publish_status(false, 6);

	for (int i = 0; i < 120; i++) {
		cycle_with(kCrsfFrame);
	}

	const Bytes body = concat({{0x21}, hex("55 6E 6B 6E 6F 77 6E 00")}); // "Unknown"
	// Type, seven letters and the closing zero make 9 bytes; the CRC brings the size byte to 10,
	// and sync and size bring the frame to 12.
	EXPECT_EQ(received(12), concat({{0xC8, 10}, body, {crc8_dvb_s2_buf(body.data(), body.size())}}));
	// Counted from before the first start, so it also proves that nothing but these five frames
	// was ever sent.
	EXPECT_EQ(sent_bytes() - tx_start, bytes + 12u);

	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("Telemetry: yes"), std::string::npos) << status.out;
}

TEST_F(CrsfRcTest, APortThatDoesNotOpenLeavesTheDriverIdleUntilStopped)
{
	// The command succeeds although the device is missing, because the failure only appears once
	// the driver runs; hence the wait for the first run before the log is read.
	const vyr_test::CommandResult r = command("start -d /dev/ttyS9");
	ASSERT_EQ(r.status, 0) << r.out;
	ASSERT_TRUE(vyr_test::wait_for([this] { return runs() >= 1; }));
	EXPECT_EQ(logged("Error opening serial device  /dev/ttyS9"), 1u);

	// A full second on the test clock would give a retry or a further cycle the time to show
	// itself.
	vyr_test_clock_advance(1000000);
	input_rc_s rc{};
	EXPECT_FALSE(latest_rc(&rc));
	EXPECT_EQ(runs(), 1) << "no cycle after the failure";
	EXPECT_EQ(logged("Error opening serial device"), 1u) << "not tried again";

	EXPECT_EQ(stop(), 0);
	EXPECT_EQ(CrsfRc::get_instance(), nullptr);
}

TEST_F(CrsfRcTest, CommandLine)
{
	const struct {
		const char *words;
		int status;
		const char *text;
	} cases[] = {
		{"start", -EINVAL, "Valid device required"},
		{"start -d /dev/a_device_path_too_long", -EINVAL, "Valid device required"},
		{"start -x", -EINVAL, "unrecognized flag"},
		{"status", -1, "not running"},
	};

	// The driver is never running here: each command has to fail with its own text and leave no
	// instance behind.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.words);
		const vyr_test::CommandResult r = command(c.words);
		EXPECT_EQ(r.status, c.status);
		EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
		EXPECT_EQ(CrsfRc::get_instance(), nullptr);
	}
}

TEST(CrsfRcFlightMode, NamedStatesAndUnknownOnes)
{
	const struct {
		uint8_t nav_state;
		const char *name;
	} cases[] = {
		{0, "Manual"}, {2, "Position"}, {5, "Return"}, {8, "Altitude Cruise"}, {15, "Stabilized"}, {20, "Auto"},
		{6, "Unknown"}, {16, "Unknown"}, {21, "Unknown"}, {255, "Unknown"},
	};

	// The unnamed states cover gaps between named ones (6 and 16), the value after the last named
	// one here (21) and the largest a uint8_t holds.
	for (const auto &c : cases) {
		EXPECT_STREQ(CrsfRc::flight_mode_name(c.nav_state), c.name) << int(c.nav_state);
	}
}

} // namespace
