// msp_osd on a serial port of the host, on the test clock: the test plays the goggles at the far
// end of /dev/ttyS2, drives the 100 ms cycles and reads every frame the driver sends.
#include "fuzz/msp_receive_fuzz.h"
#include "msp_osd.hpp"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <matrix/math.hpp>
#include <support/command.h>
#include <support/platform_environment.h>
#include <support/serial_port_root.h>
#include <support/test_clock_driver.h>
#include <support/wait_for.h>
#include <support/work_queue_probe.h>
#include <vEDO/Publication.hpp>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int msp_osd_main(int argc, char *argv[]);

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using Bytes = std::vector<uint8_t>;
constexpr char kPort[] = "/dev/ttyS2";

struct Frame {
	uint8_t id;
	Bytes payload;
};

// The ASSERT returns from this helper only, so a caller goes on after a failed set. The value is
// passed by address as an int32_t, so the parameters named here have to be integer ones.
void set_osd_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

// Builds a 29-byte band record: band number, name length, 8 name bytes ending in the letter, the
// letter alone, a zero, the channel count and 8 frequencies of 2 bytes each.
Bytes band_record(uint8_t band, char letter, std::vector<uint16_t> frequencies, uint8_t name_length = 8)
{
	// The count is taken before the list is resized below. Nine frequencies therefore give a
	// record that claims 9 channels but has the normal size, so only the count can make the driver
	// refuse it. In the same way name_length changes just the length byte, not the name.
	Bytes r{band, name_length, 'B', 'A', 'N', 'D', ' ', ' ', ' ', static_cast<uint8_t>(letter), static_cast<uint8_t>(letter), 0,
		static_cast<uint8_t>(frequencies.size())};
	// Short lists are filled up with zeros, so a band with one frequency still makes a full
	// record. Each value goes out low byte first: 5865 is 0x16E9 and becomes E9 16.
	frequencies.resize(8, 0);

	for (uint16_t f : frequencies) {
		r.push_back(static_cast<uint8_t>(f & 0xff));
		r.push_back(static_cast<uint8_t>(f >> 8));
	}

	return r;
}

// The transmitter's configuration: power level 2 of 3, pit mode on, low power while disarmed
// until the first arming, band 2 channel 1 at 5740 MHz, two bands of 8 channels.
Bytes vtx_configuration(uint8_t band_count = 2)
{
	// Frequencies are low byte first: 6C 16 is 0x166C, 5740 MHz, and 0C 17 is 0x170C, the 5900 MHz
	// that the status verb later prints as the PIT frequency. The record has 15 bytes, and the
	// driver must refuse one of 14.
	return {0x6c, 0x16, 2, 1, 2, 0x0c, 0x17, 2, 1, 0x6c, 0x16, band_count, 8, 3, 0};
}

class MspOsdTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// GoogleTest can run the suite setup again in the same process, for example with repeated
		// runs. The work queue manager and the first clock step belong to the process and happen
		// once, while the port below is created anew each time.
		static bool once = false;

		if (!once) {
			once = true;
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			// Keeps lp_default for the whole program: a driver started right after a stop
			// would find a queue whose last item left ending.
			static vyr_test::WorkQueueProbe keeper{vyr::wq_configurations::lp_default};
			// A timer deadline of 0 means "not queued": begin after time 0.
			vyr_test_clock_advance(1000);
		}

		port_root().create("vyr_msp_osd", kPort);
		received() = 0; // a new port has written nothing
	}

	static void TearDownTestSuite() { port_root().remove(); }

	// A local static, because the static suite functions and the per-test methods share one root,
	// and it is built on first use.
	static vyr_test::SerialPortRoot &port_root()
	{
		static vyr_test::SerialPortRoot root;
		return root;
	}

	void SetUp() override
	{
		// Tests change OSD_SYMBOLS and OSD_RC_STICK, so the values are put back before each test
		// and before its driver starts. 16383 is 2^14 - 1: all 14 symbol bits set.
		for (const auto &p : {std::make_pair("OSD_SYMBOLS", 16383), std::make_pair("OSD_RC_STICK", 1),
				      std::make_pair("OSD_LOG_LEVEL", 3), std::make_pair("OSD_SCROLL_RATE", 125),
				      std::make_pair("OSD_DWELL_TIME", 500)
				     }) {
			set_osd_param(p.first, p.second);
		}

		// Non-blocking, so that a read on an empty line returns at once and the polling loop in
		// take() can check its end condition. O_NOCTTY keeps the line from becoming the test's
		// controlling terminal.
		_peer = open(port_root().far_end().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		ASSERT_GE(_peer, 0);
		take(); // what an earlier test's driver left on the line
	}

	void TearDown() override
	{
		// Also covers a test that an ASSERT ended early: a driver left running would make the next
		// start and its cycle count wrong. It is stopped while the far end is still open.
		if (MspOsd::is_running()) {
			EXPECT_EQ(stop(), 0);
		}

		close(_peer);
	}

	vyr_test::CommandResult command(const std::string &words)
	{
		return vyr_test::run_entry(msp_osd_main, "msp_osd", words);
	}

	// Stopping waits in sleeps of the clock: another thread moves it on meanwhile.
	int stop()
	{
		// The local lives until the return expression has been evaluated, so the clock keeps
		// moving until the stop command is through.
		vyr_test::TestClockDriver clock;
		return command("stop").status;
	}

	// Gives -1 without an instance, which is below every count wait_run() waits for, so a driver
	// that has gone makes the wait fail instead of crashing the test.
	int64_t runs()
	{
		MspOsd *d = MspOsd::get_instance();
		return d != nullptr ? static_cast<int64_t>(d->runs()) : -1;
	}

	// Starts the driver; its first cycle is over on return.
	void start(const char *port = kPort)
	{
		const vyr_test::CommandResult r = command(std::string("start -d ") + port);
		ASSERT_EQ(r.status, 0) << r.out;
		_out = r.out;
		// The driver's own count starts over with a new instance, so the expected count has to as
		// well.
		_runs = 0;
		// 50 us is enough for the first run and far below the 100 ms cycle, so a second run cannot
		// become due here.
		vyr_test_clock_advance(50);
		wait_run();
		// Reading the first cycle's frames now also empties the line, so the next cycle() returns
		// its own frames only.
		_first = frames();
	}

	void wait_run()
	{
		// The wait accepts a count that is too high, and the equality after it then reports the
		// surplus. Each call stands for exactly one clock step; advancing by several cycles before
		// one call would break the count.
		_runs++;
		ASSERT_TRUE(vyr_test::wait_for([this] { return runs() >= _runs; }, 20000)) << "cycle " << _runs;
		EXPECT_EQ(runs(), _runs) << "one cycle at a time, at " << hrt_absolute_time();
	}

	// One more cycle; the frames it sent.
	std::vector<Frame> cycle()
	{
		vyr_test_clock_advance(MspOsd::kCycleUs);
		wait_run();
		return frames();
	}

	// n cycles; the frames of the last.
	std::vector<Frame> cycles(int n)
	{
		std::vector<Frame> last;

		// Steps one cycle at a time because wait_run() expects one run per advance. The frames of
		// the earlier cycles are read, checked and dropped; with n of 0 the result is empty.
		for (int i = 0; i < n; i++) {
			last = cycle();
		}

		return last;
	}

	// Every byte the driver has written so far and the test has not read.
	Bytes take()
	{
		// The port's total of written bytes is taken first and is the target: the loop reads until
		// the test's own total has caught up. The bytes may arrive late and in pieces, so a single
		// read would not do.
		vyr_serial_line line{};
		EXPECT_EQ(vyr_serial_port_line(kPort, &line), 0);
		Bytes got;
		const bool all = vyr_test::wait_for([&] {
			uint8_t buf[512];
			const ssize_t r = read(_peer, buf, sizeof(buf));

			if (r > 0) {
				got.insert(got.end(), buf, buf + r);
				received() += static_cast<uint32_t>(r);
			}

			return received() >= line.tx_bytes;
		});
		EXPECT_TRUE(all) << "the bytes written reach the goggles";
		return got;
	}

	// Total over all tests of the suite, as the port outlives each fixture object. It must move
	// with every read from the peer and return to 0 with a new port, or take() would stop too
	// early or wait for bytes that never come.
	static uint32_t &received()
	{
		static uint32_t count = 0;
		return count;
	}

	// The frames of the bytes taken; each must be a whole '>' frame with a good checksum.
	std::vector<Frame> frames()
	{
		const Bytes b = take();
		std::vector<Frame> out;
		size_t at = 0;

		while (at < b.size()) {
			// A frame is 6 bytes plus its payload: three of signature, size, id and checksum. The
			// check for 6 bytes stands first so that the later tests may index up to the size
			// byte; a size of 4 then needs 10 bytes.
			if (b.size() - at < 6 || b[at] != '$' || b[at + 1] != 'M' || b[at + 2] != '>' || b.size() - at < 6u + b[at + 3]) {
				ADD_FAILURE() << "not a frame at byte " << at;
				break;
			}

			const uint8_t size = b[at + 3];
			Frame f{b[at + 4], Bytes(b.begin() + static_cast<long>(at) + 5, b.begin() + static_cast<long>(at) + 5 + size)};
			// The checksum is the XOR of size, id and payload. For the empty request with id 88 it
			// is 0 ^ 0x58 = 0x58.
			uint8_t sum = size ^ f.id;

			for (uint8_t v : f.payload) {
				sum ^= v;
			}

			EXPECT_EQ(sum, b[at + 5 + size]) << "checksum of message " << int(f.id);
			out.push_back(f);
			at += 6u + size;
		}

		return out;
	}

	// The goggles' frames reach the port: wait until the port has them waiting.
	void deliver(const std::vector<Bytes> &goggle_frames)
	{
		size_t total = 0;

		for (const Bytes &f : goggle_frames) {
			ASSERT_EQ(write(_peer, f.data(), f.size()), static_cast<ssize_t>(f.size()));
			total += f.size();
		}

		// A second descriptor on the driver's side asks how many bytes wait without taking them.
		// The total covers this call alone, so frames of an earlier call should have been consumed
		// by a cycle before the next one.
		const int fd = vyr_open(kPort, O_RDONLY | O_NONBLOCK);
		ASSERT_GE(fd, 0);
		EXPECT_TRUE(vyr_test::wait_for([&] {
			int n = 0;
			return vyr_ioctl(fd, FIONREAD, reinterpret_cast<unsigned long>(&n)) == 0 && n >= static_cast<int>(total);
		}));
		vyr_close(fd);
	}

	static std::vector<int> ids(const std::vector<Frame> &fs)
	{
		std::vector<int> out;

		for (const Frame &f : fs) {
			// Display port frames share one id, so the first payload byte tells them apart: 1000
			// is the heartbeat, 1002 clear, 1003 write string and 1004 draw. Other frames keep
			// their plain id.
			out.push_back(f.id == msp_osd::MSP_CMD_DISPLAYPORT && !f.payload.empty() ? 1000 + f.payload[0] : f.id);
		}

		return out;
	}

	// The write-string elements of a cycle by (row, column), their text after the symbol(s).
	static std::vector<std::pair<int, int>> places(const std::vector<Frame> &fs)
	{
		std::vector<std::pair<int, int>> out;

		for (const Frame &f : fs) {
			if (f.id == msp_osd::MSP_CMD_DISPLAYPORT && f.payload.size() > 3 && f.payload[0] == msp_osd::MSP_DP_WRITE_STRING) {
				out.emplace_back(f.payload[1], f.payload[2]);
			}
		}

		return out;
	}

	// The result points into fs. With a temporary, as in find(cycles(11), ...), it may be compared
	// with null in the same expression but not kept. A row of -1 accepts any frame with the id.
	static const Frame *find(const std::vector<Frame> &fs, uint8_t id, int row = -1)
	{
		for (const Frame &f : fs) {
			if (f.id == id && (row < 0 || (f.payload.size() > 1 && f.payload[0] == msp_osd::MSP_DP_WRITE_STRING && f.payload[1] == row))) {
				return &f;
			}
		}

		return nullptr;
	}

	// Frames of the goggles' transmitter table: the configuration, two bands, three power levels.
	static std::vector<Bytes> transmitter_table()
	{
		// A power record holds the level, the power in mW low byte first, the label's length and
		// the label. Level 3 has 20 03, which is 0x0320 or 800 mW.
		return {
			msp_frame(msp_osd::MSP_SET_VTX_CONFIG, vtx_configuration()),
			msp_frame(msp_osd::MSP_SET_VTXTABLE_BAND, band_record(1, 'A', {5865, 5845, 5825, 5805, 5785, 5765, 5745, 5725})),
			msp_frame(msp_osd::MSP_SET_VTXTABLE_BAND, band_record(2, 'R', {5658, 5695, 5732, 5769, 5806, 5843, 5880, 5917})),
			msp_frame(msp_osd::MSP_SET_VTXTABLE_POWERLEVEL, {1, 25, 0, 3, '2', '5', ' '}),
			msp_frame(msp_osd::MSP_SET_VTXTABLE_POWERLEVEL, {2, 200, 0, 3, '2', '0', '0'}),
			msp_frame(msp_osd::MSP_SET_VTXTABLE_POWERLEVEL, {3, 0x20, 0x03, 3, '8', '0', '0'}),
		};
	}

	int _peer{-1};
	int64_t _runs{0};
	std::string _out;
	std::vector<Frame> _first; // of the first cycle
};

TEST_F(MspOsdTest, StartNeedsADeviceAndNoOtherFlag)
{
	const struct {
		const char *words;
		const char *message;
	} cases[] = {
		{"start", "ERROR [msp_osd] Missing device"},
		{"start -x -d /dev/ttyS2", "WARN  [msp_osd] unrecognized flag"},
		{"start -d", "Missing device"},
	};

	// Each refused start has to leave no instance behind, or the next case would meet a running
	// driver and fail for another reason.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.words);
		const vyr_test::CommandResult r = command(c.words);
		EXPECT_NE(r.status, 0);
		EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
		EXPECT_FALSE(MspOsd::is_running());
	}

	const vyr_test::CommandResult r = command("channel r3");
	EXPECT_NE(r.out.find("not running"), std::string::npos) << r.out;
}

TEST_F(MspOsdTest, EveryCycleSendsTheDisplayAndTheRecordsInOrder)
{
	battery_status_s battery{};
	battery.connected = true;
	battery.cell_count = 4;
	battery.capacity = 5000;
	battery.voltage_v = 16.f;
	battery.discharged_mah = 1200.f;
	battery.current_a = 2.5f;
	vEDO::Publication<battery_status_s> battery_pub{ORB_ID(battery_status)};
	battery_pub.publish(battery);

	vehicle_status_s status{};
	status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	status.nav_state = vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION;
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};

	input_rc_s rc{};
	const uint16_t values[] = {1100, 1200, 1300, 1400};
	memcpy(rc.values, values, sizeof(values));
	rc.link_quality = 95;
	vEDO::Publication<input_rc_s> rc_pub{ORB_ID(input_rc)};
	rc_pub.publish(rc);

	start();
	EXPECT_NE(_out.find("INFO  [msp_osd] MSP OSD running on /dev/ttyS2"), std::string::npos) << _out;
	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line(kPort, &line), 0);
	EXPECT_EQ(line.ispeed, 115200u);
	EXPECT_EQ(line.ospeed, 115200u);
	EXPECT_EQ(line.parity, 'N');
	EXPECT_EQ(line.stop_bits, 1u);
	EXPECT_FALSE(line.rtscts);
	EXPECT_TRUE(line.raw);

	// Published after the first cycle on purpose: that cycle runs without any status, which the
	// size of _first is compared for at the end. The time stamp has to be current, as a status
	// older than a second counts as unknown in the status line.
	status.timestamp = hrt_absolute_time();
	status_pub.publish(status);
	std::vector<Frame> fs = cycle();

	// Display port: 1000 + sub-command.
	const std::vector<int> armed_order = {88, 1000, 1002, 1003, 2, 1003, 130, 1003, 1003, 1003, 1003, 1003, 1003, 1003, 1003, 101, 1004};
	EXPECT_EQ(ids(fs), armed_order);
	// In sending order: status line, link quality, battery, latitude, longitude, satellites, home
	// distance, pitch, roll and altitude. The order is part of the expectation, not just the set.
	const std::vector<std::pair<int, int>> armed_places = {{2, 20}, {2, 2}, {4, 2}, {10, 41}, {9, 41}, {8, 41}, {8, 2}, {13, 41}, {14, 41}, {6, 2}};
	EXPECT_EQ(places(fs), armed_places);
	// Stops here on a wrong count, because the lines below index up to fs[15].
	ASSERT_EQ(fs.size(), armed_order.size());

	// The goggles' exact bytes of the plain records.
	EXPECT_TRUE(fs[0].payload.empty()) << "configuration request";
	EXPECT_EQ(fs[4].payload, (Bytes{'B', 'T', 'F', 'L'}));
	// Four cells; 0x1388 is 5000 mAh; A0 is 160, 16.0 V in tenths; 0x04B0 is 1200 mAh drawn;
	// 0x00FA is 250, 2.5 A in hundredths; state 0; 0x0640 is 1600, 16.00 V in hundredths.
	EXPECT_EQ(fs[6].payload, (Bytes{0x04, 0x88, 0x13, 0xA0, 0xB0, 0x04, 0xFA, 0x00, 0x00, 0x40, 0x06}));
	EXPECT_EQ(fs[15].payload, (Bytes{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

	// The status line: row 2 column 20, symbol 3, 12 characters, a terminator and zeros.
	const Bytes &line_payload = fs[3].payload;
	ASSERT_EQ(line_payload.size(), 20u);
	EXPECT_EQ(Bytes(line_payload.begin(), line_payload.begin() + 5), (Bytes{3, 2, 20, 0, 3}));
	// The length 12 is given because the expected text holds zeros, at which a plain literal would
	// end. "N?" is the heading without a recent attitude, which this test never publishes.
	EXPECT_EQ(std::string(line_payload.begin() + 5, line_payload.begin() + 17), std::string("MIS|ARM|N?\0\0", 12));
	EXPECT_EQ(Bytes(line_payload.begin() + 17, line_payload.end()), Bytes(3, 0));
	EXPECT_EQ(std::string(fs[5].payload.begin() + 5, fs[5].payload.end()), " 95%");

	// Disarmed: the sticks go out before the status, channels 3 and 4 swapped.
	status.arming_state = 1;
	status.timestamp = hrt_absolute_time();
	status_pub.publish(status);
	fs = cycle();
	std::vector<int> disarmed_order = armed_order;
	disarmed_order.insert(disarmed_order.end() - 2, 105);
	EXPECT_EQ(ids(fs), disarmed_order);
	const Frame *sticks = find(fs, msp_osd::MSP_RC);
	ASSERT_NE(sticks, nullptr);
	ASSERT_EQ(sticks->payload.size(), 32u);
	// 1100, 1200, 1400, 1300 with the low byte first. The record has room for 16 channels, and the
	// 12 after these stay zero.
	EXPECT_EQ(Bytes(sticks->payload.begin(), sticks->payload.begin() + 8), (Bytes{0x4c, 0x04, 0xb0, 0x04, 0x78, 0x05, 0x14, 0x05}));
	EXPECT_EQ(Bytes(sticks->payload.begin() + 8, sticks->payload.end()), Bytes(24, 0));
	EXPECT_EQ(find(fs, msp_osd::MSP_STATUS)->payload, Bytes(13, 0));

	const vyr_test::CommandResult r = command("status");
	EXPECT_NE(r.out.find("Running on /dev/ttyS2"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\tinitialized: 1"), std::string::npos);
	EXPECT_NE(r.out.find("\tinitialization issues: 0"), std::string::npos);
	EXPECT_NE(r.out.find("\tscroll rate: 125"), std::string::npos);
	// 18 frames of the first cycle, 17 armed and 18 disarmed make 53. The search text ends in a
	// newline so that 53 cannot match a longer number.
	const size_t sent = _first.size() + armed_order.size() + disarmed_order.size();
	EXPECT_EQ(_first.size(), disarmed_order.size()) << "never published status: not armed";
	EXPECT_NE(r.out.find("\tsuccessful sends: " + std::to_string(sent) + "\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\tunsuccessful sends: 0"), std::string::npos);
	EXPECT_NE(r.out.find("No VTX Configuration available, can't do channel switching"), std::string::npos);
}

TEST_F(MspOsdTest, SymbolBitsGateTheirElementsAndZeroDrawsNothing)
{
	start();
	const std::vector<std::pair<int, int>> all = places(cycle());
	ASSERT_EQ(all.size(), 10u);

	const struct {
		int bit;
		std::pair<int, int> place;
	} gated[] = {{2, {10, 41}}, {3, {9, 41}}, {4, {8, 41}}, {6, {8, 2}}, {11, {2, 2}}, {12, {6, 2}}};

	for (const auto &g : gated) {
		SCOPED_TRACE(g.bit);
		// Each round starts from the full mask, so the element hidden before has to come back: bit
		// 2 alone cleared gives 16379. Eleven cycles are 1.1 s, just over the interval of the
		// parameter check.
		set_osd_param("OSD_SYMBOLS", 16383 & ~(1 << g.bit));
		// Parameter changes are looked at once a second.
		const std::vector<std::pair<int, int>> shown = places(cycles(11));
		std::vector<std::pair<int, int>> expected = all;
		// Removing one place from the full list also pins the order of the other nine. The place
		// must be in the list, since erasing end() is undefined.
		expected.erase(std::find(expected.begin(), expected.end(), g.place));
		EXPECT_EQ(shown, expected);
	}

	// The sticks go out while disarmed only with OSD_RC_STICK 1.
	set_osd_param("OSD_SYMBOLS", 16383);
	EXPECT_NE(find(cycles(11), msp_osd::MSP_RC), nullptr) << "never armed";
	set_osd_param("OSD_RC_STICK", 0);
	EXPECT_EQ(find(cycles(11), msp_osd::MSP_RC), nullptr);

	// Nothing drawn and no records: only the configuration request, until it is answered.
	set_osd_param("OSD_SYMBOLS", 0);
	EXPECT_EQ(ids(cycles(11)), std::vector<int> {88});
	EXPECT_EQ(ids(cycle()), std::vector<int> {88});
	// The very next cycle is already silent, so the driver reads its input before it decides
	// whether to ask again. The status verb then shows the configuration block although no band
	// table has come.
	deliver({msp_frame(msp_osd::MSP_SET_VTX_CONFIG, vtx_configuration())});
	EXPECT_TRUE(cycle().empty());
	EXPECT_TRUE(cycle().empty());
	const vyr_test::CommandResult r = command("status");
	EXPECT_NE(r.out.find("=== VTX Configuration ==="), std::string::npos) << r.out;
}

TEST_F(MspOsdTest, TheTransmitterTableLetsTheChannelVerbSwitchChannels)
{
	set_osd_param("OSD_SYMBOLS", 0); // only the transmitter's frames on the line
	start();
	EXPECT_EQ(ids(_first), std::vector<int> {88}) << "the first cycle asks too";

	const vyr_test::CommandResult none = command("channel r3");
	EXPECT_NE(none.out.find("No VTX Channel table available"), std::string::npos) << none.out;
	EXPECT_NE(none.status, 0);

	// Frames the driver must not take: its own direction, a bad checksum, a short configuration.
	Bytes bad_sum = msp_frame(msp_osd::MSP_SET_VTX_CONFIG, vtx_configuration());
	// One flipped bit in the last byte spoils the checksum and leaves the payload intact.
	bad_sum.back() ^= 0x40;
	Bytes short_config = vtx_configuration();
	short_config.pop_back();
	deliver({msp_frame(msp_osd::MSP_SET_VTX_CONFIG, vtx_configuration(), '>'), bad_sum,
		 msp_frame(msp_osd::MSP_SET_VTX_CONFIG, short_config)});
	EXPECT_EQ(ids(cycle()), std::vector<int> {88});

	// The table, with records to ignore: band 8, a name of 7 characters, 9 channels, power 6.
	std::vector<Bytes> table = transmitter_table();
	// The refused bands carry the letter X, so that "channel X1" below finds nothing unless one of
	// them was stored after all.
	table.push_back(msp_frame(msp_osd::MSP_SET_VTXTABLE_BAND, band_record(8, 'X', {5000})));
	table.push_back(msp_frame(msp_osd::MSP_SET_VTXTABLE_BAND, band_record(3, 'X', {5000}, 7)));
	table.push_back(msp_frame(msp_osd::MSP_SET_VTXTABLE_BAND, band_record(4, 'X', {5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007, 5008})));
	table.push_back(msp_frame(msp_osd::MSP_SET_VTXTABLE_POWERLEVEL, {6, 1, 0, 3, '9', '9', '9'}));
	table.push_back(msp_frame(42, {1, 2, 3}));
	deliver(table);
	EXPECT_TRUE(cycle().empty()) << "configured: no more requests";

	const struct {
		const char *words;
		const char *message; // null: none
	} verbs[] = {
		{"channel", "Please provide a channel"},
		{"channel X9", "Channel not found"},
		{"channel X1", "Channel not found"},
		{"channel r9", "Channel not found"},
		{"channel r0", "Channel not found"},
		{"channel r", "Channel not found"},
	};

	// The letter may be lower case, channels count from 1 and the bands here have 8, so r0 and r9
	// lie just outside on either side.
	for (const auto &v : verbs) {
		SCOPED_TRACE(v.words);
		const vyr_test::CommandResult r = command(v.words);
		EXPECT_NE(r.out.find(v.message), std::string::npos) << r.out;
		EXPECT_NE(r.status, 0);
	}

	EXPECT_TRUE(cycle().empty()) << "nothing to switch";

	const vyr_test::CommandResult r3 = command("channel r3");
	EXPECT_EQ(r3.status, 0);
	EXPECT_EQ(r3.out, "");
	// Id 88 serves twice: empty it asks for the configuration, with these nine bytes it sets band
	// and channel. The verb itself sends nothing; the next cycle does.
	std::vector<Frame> fs = cycle();
	ASSERT_EQ(ids(fs), std::vector<int> {88});
	// Type 5, band 2, channel 3, power 0, pit mode, frequency 0, not ready, low power disarm.
	EXPECT_EQ(fs[0].payload, (Bytes{5, 2, 3, 0, 1, 0, 0, 0, 2}));
	EXPECT_TRUE(cycle().empty()) << "sent once";

	// The goggles have not answered the change, yet the status shows R3: the driver keeps its own
	// record of it. 5732 MHz is the third entry of band R, and 200 mW is the table's power level
	// 2.
	const vyr_test::CommandResult status = command("status");
	const std::string vtx_block = "=== VTX Configuration ===\n"
				      "INFO  [msp_osd] Channel: R3\n"
				      "INFO  [msp_osd] Frequency: 5732 MHz\n"
				      "INFO  [msp_osd] Transmit power: 200 mW\n"
				      "INFO  [msp_osd] PIT Mode: On\n"
				      "INFO  [msp_osd] Low Power Disarm: Until First Arm\n"
				      "INFO  [msp_osd] PIT Frequency: 5900 MHz\n";
	EXPECT_NE(status.out.find(vtx_block), std::string::npos) << status.out;

	EXPECT_EQ(command("channel a8").status, 0);
	fs = cycle();
	ASSERT_EQ(fs.size(), 1u);
	// Band A is number 1, and its eighth frequency is the 5725 MHz that the status prints.
	EXPECT_EQ(fs[0].payload[1], 1);
	EXPECT_EQ(fs[0].payload[2], 8);
	EXPECT_NE(command("status").out.find("Frequency: 5725 MHz"), std::string::npos);

	EXPECT_EQ(command("unknown").status, 0) << "other verbs are ignored";
}

TEST_F(MspOsdTest, APortThatDoesNotOpenIsRetriedEveryCycle)
{
	constexpr char kLatePort[] = "/dev/ttyS7";
	// Starting succeeds although the device does not exist yet; opening it is left to the cycles.
	start(kLatePort);
	cycles(3);
	vyr_test::CommandResult r = command("status");
	EXPECT_NE(r.out.find("\tinitialized: 0"), std::string::npos) << r.out;
	// Four cycles have run by now, one in start() and three above, and the count is still 1: it
	// does not grow with each failed attempt.
	EXPECT_NE(r.out.find("\tinitialization issues: 1"), std::string::npos);
	EXPECT_NE(r.out.find("\tsuccessful sends: 0"), std::string::npos);

	ASSERT_EQ(vyr_serial_port_create(kLatePort), 0);
	const int peer = open((port_root().path() + kLatePort).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
	ASSERT_GE(peer, 0);
	cycle();
	r = command("status");
	EXPECT_NE(r.out.find("\tinitialized: 1"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("\tsuccessful sends: 0"), std::string::npos);
	Bytes got;
	// take() follows the byte count of the suite's port only, so this port is read by hand until
	// one whole empty frame could be there.
	EXPECT_TRUE(vyr_test::wait_for([&] {
		uint8_t buf[256];
		const ssize_t n = read(peer, buf, sizeof(buf));

		if (n > 0) {
			got.insert(got.end(), buf, buf + n);
		}

		return got.size() >= 6;
	}));
	EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), (Bytes{0x24, 0x4D, 0x3E, 0x00, 0x58, 0x58}));
	// Stopped here rather than in TearDown, so that the driver has let go of the port before its
	// far end closes and it is removed.
	EXPECT_EQ(stop(), 0);
	close(peer);
	vyr_serial_port_remove(kLatePort);
}

} // namespace
