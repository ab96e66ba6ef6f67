// The MSP OSD's pieces without a port or a clock: MSP v1 framing both ways on a byte buffer, the
// record builders against the goggles' expected bytes and texts, the scrolling status line, and
// the Receive fuzz target over its seeds.
#include "MessageDisplay.hpp"
#include "MspV1.hpp"
#include "fuzz/msp_receive_fuzz.h"
#include "vedo_to_msp.hpp"

#include <lib/fuzz/fuzz_support.h>
#include <matrix/math.hpp>

#include <gtest/gtest.h>

#include <errno.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Views a record as raw memory, so comparisons cover the field order, the byte order and any
// padding, not just the values. T has to be a plain structure without pointers to its data.
template<class T>
Bytes msp_bytes_of(const T &record)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
	return Bytes(p, p + sizeof(record));
}

// A port on a buffer: what the other end sent (arrived), what we wrote, and failures on demand.
struct BufferPort {
	Bytes in;
	// Bytes that were read stay in the buffer and only this index moves on; the bytes still
	// waiting are in.size() - read_at.
	size_t read_at{0};
	Bytes out;
	bool count_fails{false};
	int write_limit{-1}; // bytes a write takes at most; -1: all
};

// Global because the callbacks below capture nothing and ignore the descriptor they are given, so
// this is the only way for them to reach the buffers. SetUp() replaces it for each test.
BufferPort port;

// In order: how many bytes wait, read, write. The count is the one that can report an error, and
// -EIO has to come out of Receive unchanged.
const MspIo kBufferIo{
	[](int) { return port.count_fails ? -EIO : static_cast<int>(port.in.size() - port.read_at); },
	[](int, uint8_t *buffer, size_t size)
	{
		// Gives at most what has arrived, so a reader that asks for more gets a short count, and 0
		// on an empty buffer.
		const size_t n = std::min(size, port.in.size() - port.read_at);
		memcpy(buffer, port.in.data() + port.read_at, n);
		port.read_at += n;
		return static_cast<int>(n);
	},
	[](int, const uint8_t *buffer, size_t size)
	{
		// With a limit the bytes that fit are still stored and the short count is returned, as a
		// full serial buffer would do.
		const size_t n = port.write_limit < 0 ? size : std::min(size, static_cast<size_t>(port.write_limit));
		port.out.insert(port.out.end(), buffer, buffer + n);
		return static_cast<int>(n);
	},
};

class MspFraming : public ::testing::Test
{
protected:
	void SetUp() override { port = BufferPort{}; }

	void arrive(const Bytes &b) { port.in.insert(port.in.end(), b.begin(), b.end()); }

	// Receives until nothing complete waits; each result with the payload's bytes.
	struct Result {
		int r;
		uint8_t id;
		Bytes payload;
	};

	// -EAGAIN is the normal end: no complete frame waits. Any other negative result is recorded
	// and the loop goes on, because a damaged frame must not hide the ones after it. The limit of
	// 100 calls turns a receiver that never says -EAGAIN into a failure instead of a hang.
	std::vector<Result> receive_all()
	{
		std::vector<Result> results;

		for (int i = 0; i < 100; i++) {
			uint8_t payload[MspV1::kReceiveBuffer];
			uint8_t id = 0;
			const int r = _msp.Receive(payload, &id);

			if (r == -EAGAIN) {
				return results;
			}

			// A result of 0 or more is the payload's length, so 0 is a valid empty frame. On an
			// error the buffer's content is not looked at.
			results.push_back({r, id, r >= 0 ? Bytes(payload, payload + r) : Bytes{}});
		}

		ADD_FAILURE() << "Receive never ran out of input";
		return results;
	}

	// The 7 is just a descriptor that counts as open; the callbacks never use it.
	MspV1 _msp{7, kBufferIo};
};

TEST_F(MspFraming, SentFramesCarryTheDirectionSizeIdAndXorChecksum)
{
	const uint8_t heartbeat = msp_osd::MSP_DP_HEARTBEAT;
	const uint8_t clear = msp_osd::MSP_DP_CLEAR_SCREEN;
	const uint8_t draw = msp_osd::MSP_DP_DRAW_SCREEN;
	const msp_osd::msp_fc_variant_t variant = msp_osd::construct_FC_VARIANT();
	const struct {
		const char *name;
		uint8_t id;
		const void *payload;
		uint32_t size;
		Bytes wire;
	} cases[] = {
		{"configuration request", msp_osd::MSP_VTX_CONFIG, nullptr, 0, {0x24, 0x4D, 0x3E, 0x00, 0x58, 0x58}},
		{"heartbeat", msp_osd::MSP_CMD_DISPLAYPORT, &heartbeat, 1, {0x24, 0x4D, 0x3E, 0x01, 0xB6, 0x00, 0xB7}},
		{"clear", msp_osd::MSP_CMD_DISPLAYPORT, &clear, 1, {0x24, 0x4D, 0x3E, 0x01, 0xB6, 0x02, 0xB5}},
		{"draw", msp_osd::MSP_CMD_DISPLAYPORT, &draw, 1, {0x24, 0x4D, 0x3E, 0x01, 0xB6, 0x04, 0xB3}},
		{"identifier", msp_osd::MSP_FC_VARIANT, &variant, sizeof(variant), {0x24, 0x4D, 0x3E, 0x04, 0x02, 0x42, 0x54, 0x46, 0x4C, 0x1A}},
	};

	// The output is cleared before each case so that it holds one frame. The last byte is the XOR
	// of size, id and payload: for the heartbeat 01 ^ B6 ^ 00 = B7, for clear 01 ^ B6 ^ 02 = B5.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		port.out.clear();
		EXPECT_TRUE(_msp.Send(c.id, c.payload, c.size));
		EXPECT_EQ(port.out, c.wire);
	}
}

TEST_F(MspFraming, TheDescriptorTableGivesTheSizeAndShortOrOversizedWritesFail)
{
	// As long as the largest size in the table below. Send without a size reads as many bytes as
	// its descriptor says, so a shorter buffer would be read past its end.
	uint8_t record[165] {};
	const struct {
		uint8_t id;
		bool known;
		size_t size;
	} table[] = {{130, true, 11}, {105, true, 32}, {101, true, 22}, {84, true, 165}, {134, true, 3}, {88, false, 0}, {2, false, 0}};

	for (const auto &row : table) {
		SCOPED_TRACE(static_cast<int>(row.id));
		port.out.clear();
		// Ids 88 and 2 have no descriptor: this form of Send refuses them and writes nothing, and
		// they need the form with an explicit size, as in the test above.
		EXPECT_EQ(_msp.Send(row.id, record), row.known);
		// Every frame adds 6 bytes to its payload: '$', 'M', the direction, size, id and checksum.
		EXPECT_EQ(port.out.size(), row.known ? row.size + 6 : 0u);
	}

	uint8_t big[256] {};
	port.out.clear();
	// 255 is the largest payload the size byte can state. 256 has to be refused before anything is
	// written, because it would go out as size 0.
	EXPECT_FALSE(_msp.Send(msp_osd::MSP_CMD_DISPLAYPORT, big, 256)) << "the size is one byte";
	EXPECT_TRUE(port.out.empty());
	EXPECT_TRUE(_msp.Send(msp_osd::MSP_CMD_DISPLAYPORT, big, 255));
	EXPECT_EQ(port.out.size(), 261u);

	// The frame has 7 bytes and the port takes 5, so Send must report failure although part of it
	// is already on the line.
	port.write_limit = 5;
	EXPECT_FALSE(_msp.Send(msp_osd::MSP_CMD_DISPLAYPORT, big, 1)) << "part of a frame written";

	// A default constructed object has no port, and sending through it fails instead of calling an
	// unset callback.
	MspV1 unbound;
	EXPECT_FALSE(unbound.Send(msp_osd::MSP_VTX_CONFIG, nullptr, 0));
}

TEST_F(MspFraming, OnlyWholeFramesToTheFlightControllerWithAGoodChecksumComeThrough)
{
	const Bytes config = msp_frame(89, Bytes(15, 0x11));
	Bytes bad_sum = config;
	bad_sum.back() ^= 1;
	// The lone '$' followed by another byte makes the receiver start a header and give it up
	// again; it must still find the frames behind it.
	Bytes stream = {0x00, 0x24, 0x13};  // noise, a lone '$'
	const Bytes parts[] = {
		msp_frame(88, {1, 2, 3}, '>'),   // our own direction: skipped
		bad_sum,                          // dropped with -EINVAL
		config,
		msp_frame(228, {1, 25, 0, 3, '2', '5', ' '}),
		msp_frame(7, {}),                 // empty payload
	};

	for (const Bytes &p : parts) {
		stream.insert(stream.end(), p.begin(), p.end());
	}

	arrive(stream);
	const std::vector<Result> results = receive_all();
	// Five frames go in and four results come out. The one in our own direction leaves no trace,
	// while the one with the bad checksum is reported once as -EINVAL.
	ASSERT_EQ(results.size(), 4u);
	EXPECT_EQ(results[0].r, -EINVAL);
	EXPECT_EQ(results[1].r, 15);
	EXPECT_EQ(results[1].id, 89);
	EXPECT_EQ(results[1].payload, Bytes(15, 0x11));
	EXPECT_EQ(results[2].r, 7);
	EXPECT_EQ(results[2].id, 228);
	EXPECT_EQ(results[3].r, 0);
	EXPECT_EQ(results[3].id, 7);
	EXPECT_EQ(port.read_at, port.in.size()) << "everything read";
}

TEST_F(MspFraming, AFrameArrivingInPiecesWaitsForItsPayload)
{
	const Bytes frame = msp_frame(227, Bytes(29, 0x42));

	// Cut after the header's first bytes, after the header, and one byte before the end.
	for (const size_t cut : {size_t(3), size_t(5), frame.size() - 1}) {
		// The frame has 29 + 6 = 35 bytes, so the cuts fall after "$M<", after size and id, and
		// after byte 34, where only the checksum is missing.
		SCOPED_TRACE(cut);
		// Renews the port but not _msp, so each round also shows that the receiver is ready for a
		// new frame after the previous one.
		SetUp();
		arrive(Bytes(frame.begin(), frame.begin() + cut));
		EXPECT_TRUE(receive_all().empty());
		arrive(Bytes(frame.begin() + cut, frame.end()));
		const std::vector<Result> results = receive_all();
		ASSERT_EQ(results.size(), 1u);
		EXPECT_EQ(results[0].r, 29);
		EXPECT_EQ(results[0].id, 227);
	}
}

TEST_F(MspFraming, APortWhoseByteCountCannotBeAskedReportsIt)
{
	arrive(msp_frame(89, Bytes(15, 0)));
	// A whole frame is waiting, so -EIO here can only come from the failed count. It has to differ
	// from -EAGAIN, which would tell the caller that there is simply nothing to read yet.
	port.count_fails = true;
	uint8_t payload[MspV1::kReceiveBuffer];
	uint8_t id = 0;
	EXPECT_EQ(_msp.Receive(payload, &id), -EIO);
	MspV1 unbound;
	EXPECT_EQ(unbound.Receive(payload, &id), -EIO);
}

TEST(MspRecords, BatteryStatusAndArmingRecordsMatchTheGogglesBytes)
{
	battery_status_s battery{};
	battery.cell_count = 4;
	battery.capacity = 5000;
	battery.voltage_v = 16.f;
	battery.discharged_mah = 1200.f;
	battery.current_a = 2.5f;
	// The frame as sent: 24 4D 3E 0B 82 04 88 13 A0 B0 04 FA 00 00 40 06 BE.
	EXPECT_EQ(msp_bytes_of(msp_osd::construct_BATTERY_STATE(battery)),
		  (Bytes{0x04, 0x88, 0x13, 0xA0, 0xB0, 0x04, 0xFA, 0x00, 0x00, 0x40, 0x06}));

	// A low pack flags its state; values beyond a field saturate instead of wrapping.
	battery.voltage_v = 14.f;
	// A negative current is sent as 0. The 90000 mAh of the next line exceed 16 bits and have to
	// stop at 65535; a plain conversion would wrap to 24464. At 14 V the four cells have 3.5 V
	// each, which sets the state to 1.
	battery.current_a = -1.f; // not measured
	battery.discharged_mah = 90000.f;
	const msp_osd::msp_battery_state_t low = msp_osd::construct_BATTERY_STATE(battery);
	// Packed fields are copied out before they are compared (a reference to one is misaligned).
	const uint8_t state = low.batteryState;
	const uint16_t amperage = low.amperage;
	const uint16_t drawn = low.mAhDrawn;
	EXPECT_EQ(state, 1);
	EXPECT_EQ(amperage, 0);
	EXPECT_EQ(drawn, 65535);
	// The voltage is still 14 V, so the 0 comes from the cell count alone.
	battery.cell_count = 0;
	const uint16_t cell_voltage = msp_osd::construct_BATTERY_STATE(battery).batteryVoltage;
	EXPECT_EQ(cell_voltage, 0) << "no cells, no cell voltage";

	vehicle_status_s status{};
	status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	EXPECT_EQ(msp_bytes_of(msp_osd::construct_STATUS(status)), (Bytes{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
	status.arming_state = 1;
	EXPECT_EQ(msp_bytes_of(msp_osd::construct_STATUS(status)), Bytes(13, 0));

	input_rc_s rc{};
	// The fifth value is there to show that only four channels are passed on. 1400 (78 05) comes
	// before 1300 (14 05) because of the swap.
	const uint16_t values[] = {1100, 1200, 1300, 1400, 1500};
	memcpy(rc.values, values, sizeof(values));
	// Roll, pitch, yaw, throttle: the third and fourth input channels swapped; the rest 0.
	Bytes sticks = {0x4c, 0x04, 0xb0, 0x04, 0x78, 0x05, 0x14, 0x05};
	sticks.resize(32, 0);
	EXPECT_EQ(msp_bytes_of(msp_osd::construct_RC(rc)), sticks);
}

// An element's head (sub-command, row, column, attribute, symbol) and its text up to the first zero.
struct Element {
	Bytes head;
	std::string text;
};

// Takes everything before the text as the head, so str has to be the last member with no padding
// behind it. The head is 5 bytes long, or 6 for the satellites, which have two symbols.
template<class T>
Element element_of(const T &e)
{
	const Bytes b = msp_bytes_of(e);
	const size_t head = sizeof(T) - sizeof(e.str);
	// The length is bounded by the array, so a text that fills it without a terminator is not read
	// past its end.
	return {Bytes(b.begin(), b.begin() + static_cast<long>(head)), std::string(e.str, strnlen(e.str, sizeof(e.str)))};
}

TEST(MspRecords, ElementsCarryTheirPlaceSymbolAndText)
{
	input_rc_s rc{};
	rc.link_quality = 87;
	battery_status_s battery{};
	battery.cell_count = 4;
	sensor_gps_s gps{};
	gps.latitude_deg = 47.3977419;
	gps.longitude_deg = -122.1234567;
	gps.altitude_msl_m = 488.26;
	gps.satellites_used = 12;
	vehicle_local_position_s local{};
	local.z = -12.34f;
	vehicle_attitude_s attitude{};
	// The angles are in radians: a roll of 0.3 is 17.2 degrees and a pitch of -0.2 is -11.5, the
	// texts expected below.
	matrix::Quatf(matrix::Eulerf(0.3f, -0.2f, 1.f)).copyTo(attitude.q);

	// Both helpers change the shared message, which works because a braced list is evaluated in
	// order and element_of() copies the bytes at once. The satellites row takes gps as the row
	// before left it, with fix type 0, so the count shows without a fix too.
	const auto battery_at = [&](float volts) { battery.voltage_v = volts; return element_of(msp_osd::construct_rendor_BATTERY_STATE(battery)); };
	const auto gps_fix = [&](uint8_t fix) { gps.fix_type = fix; return gps; };

	// The battery symbol follows the voltage per cell: 16.4 V over 4 cells is 4.1 V and gives 145,
	// 3.6 V gives 147, 3.3 V gives 149 and 3.2 V gives 150. Fix type 2 is enough for a position
	// and 1 is not. Without a fix the altitude is taken from the local position, where z points
	// down: -12.34 becomes 12.3.
	const struct {
		const char *name;
		Element got;
		Bytes head;
		std::string text;
	} cases[] = {
		{"rssi", element_of(msp_osd::construct_rendor_RSSI(rc)), {3, 2, 2, 0, 1}, " 87%"},
		{"battery full", battery_at(16.4f), {3, 4, 2, 0, 145}, "4.1V"},
		{"battery at 3.6 V a cell", battery_at(14.4f), {3, 4, 2, 0, 147}, "3.6V"},
		{"battery at 3.3 V a cell", battery_at(13.2f), {3, 4, 2, 0, 149}, "3.3V"},
		{"battery empty", battery_at(12.8f), {3, 4, 2, 0, 150}, "3.2V"},
		{"latitude with a fix", element_of(msp_osd::construct_rendor_GPS_LAT(gps_fix(3))), {3, 10, 41, 0, 137}, "47.397742"},
		{"longitude with a fix", element_of(msp_osd::construct_rendor_GPS_LON(gps_fix(2))), {3, 9, 41, 0, 152}, "-122.123457"},
		{"latitude without", element_of(msp_osd::construct_rendor_GPS_LAT(gps_fix(1))), {3, 10, 41, 0, 137}, "0.000000"},
		{"longitude without", element_of(msp_osd::construct_rendor_GPS_LON(gps_fix(0))), {3, 9, 41, 0, 152}, "-0.000000"},
		{"satellites", element_of(msp_osd::construct_rendor_GPS_NUM(gps)), {3, 8, 41, 0, 30, 31}, "12"},
		{"altitude with a fix", element_of(msp_osd::construct_ALTITUDE(gps_fix(3), local)), {3, 6, 2, 0, 127}, "488.3"},
		{"altitude without", element_of(msp_osd::construct_ALTITUDE(gps_fix(1), local)), {3, 6, 2, 0, 127}, "12.3"},
		{"pitch", element_of(msp_osd::construct_rendor_PITCH(attitude)), {3, 13, 41, 0, 21}, "-11.5"},
		{"roll", element_of(msp_osd::construct_rendor_ROLL(attitude)), {3, 14, 41, 0, 20}, "17.2"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.got.head, c.head);
		EXPECT_EQ(c.got.text, c.text);
	}

	// A pack of no cells reads as an empty one rather than dividing by zero.
	battery.cell_count = 0;
	EXPECT_EQ(element_of(msp_osd::construct_rendor_BATTERY_STATE(battery)).head.back(), 150);
}

TEST(MspRecords, HomeDistanceNeedsAValidHomeAndAFreshPosition)
{
	home_position_s home{};
	home.lat = 47.0;
	home.lon = 8.0;
	home.valid_hpos = true;
	home.valid_lpos = true;
	vehicle_global_position_s global{};
	global.lat = 47.001; // 111.2 m north
	global.lon = 8.0;
	// Far enough from 0 that the stale time stamps below do not wrap around.
	const uint64_t now = 50'000'000;

	// The limit of one second is tested closely from both sides, 0.999 s and 1.001 s. A time stamp
	// ahead of now counts as fresh; a plain unsigned difference would turn it into a huge age.
	// Both home flags are needed, and without them the text is "0" while the element keeps its
	// place.
	const struct {
		const char *name;
		bool hpos, lpos;
		uint64_t timestamp;
		const char *text;
	} cases[] = {
		{"fresh", true, true, now - 999'000, "111"},
		{"from the future", true, true, now + 5'000'000, "111"},
		{"stale", true, true, now - 1'001'000, "0"},
		{"no horizontal home", false, true, now, "0"},
		{"no local home", true, false, now, "0"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		home.valid_hpos = c.hpos;
		home.valid_lpos = c.lpos;
		global.timestamp = c.timestamp;
		const Element e = element_of(msp_osd::construct_rendor_distanceToHome(home, global, now));
		EXPECT_EQ(e.head, (Bytes{3, 8, 2, 0, 113}));
		EXPECT_EQ(e.text, c.text);
	}
}

// The 12-character window as a string (shorter where the text is).
std::string window(msp_osd::MessageDisplay &display, uint64_t now)
{
	char out[13];
	// Filled with a visible character so that a byte get() leaves unwritten shows up in the
	// comparison instead of passing as a zero.
	memset(out, 'x', sizeof(out));
	display.get(out, now);
	EXPECT_EQ(out[12], '\0');
	return std::string(out, strnlen(out, 12));
}

TEST(MessageDisplayScroll, AShortLineStaysAndALongOneHoldsMovesAndStartsOver)
{
	msp_osd::MessageDisplay display;
	// Before any part has been set the display gives this fixed text, which fills the window
	// exactly.
	EXPECT_EQ(window(display, 0), "INITIALIZING");
	display.set(msp_osd::MessageDisplayType::FLIGHT_MODE, "Position");
	display.set(msp_osd::MessageDisplayType::ARMING, "DSRM");
	display.set(msp_osd::MessageDisplayType::HEADING, "NE");

	for (uint64_t t = 0; t < 3'000'000; t += 100'000) {
		ASSERT_EQ(window(display, t), "POS|DSRM|NE") << "11 characters never scroll, at " << t;
	}

	// 11 + "   WARN: " + 10 + 12 blanks: 42 characters, windows 0 to 30. The defaults: a step at
	// least 125 ms after the previous one, so every second 100 ms cycle, after a 500 ms hold.
	display.set(msp_osd::MessageDisplayType::WARNING, "ABCDEFGHIJ");
	// The three parts make 11 characters, the lead 9, the warning 10 and the blank tail 12. The
	// last window starts at 42 - 12 = 30.
	const std::string full = "POS|DSRM|NE   WARN: ABCDEFGHIJ            ";
	ASSERT_EQ(full.size(), 42u);
	const uint64_t t0 = 10'000'000;
	const struct {
		uint64_t at_us;
		size_t index;
	} expected[] = {
		{0, 0}, {400'000, 0}, {500'000, 1}, {600'000, 1}, {700'000, 2}, {900'000, 3},
		{6'300'000, 30}, {6'400'000, 30}, {6'500'000, 0}, {6'900'000, 0}, {7'000'000, 1}, {7'200'000, 2},
	};
	size_t row = 0;

	// The display moves only when it is asked, so every cycle has to call it, including those
	// without an expected row. Step n comes at 500 + 200 * (n - 1) ms: step 30 at 6300 ms, back to
	// 0 at 6500 ms, and after a new hold step 1 at 7000 ms.
	for (uint64_t t = 0; t <= 7'200'000; t += 100'000) {
		const std::string shown = window(display, t0 + t);

		if (row < sizeof(expected) / sizeof(expected[0]) && expected[row].at_us == t) {
			EXPECT_EQ(shown, full.substr(expected[row].index, 12)) << "at " << t;
			row++;
		}
	}

	// Makes sure that each row was reached; a time that is no multiple of the cycle would
	// otherwise be skipped silently.
	EXPECT_EQ(row, sizeof(expected) / sizeof(expected[0]));
	EXPECT_EQ(full.substr(30, 12), "            ") << "the last window is the blank tail";
}

TEST(MessageDisplayScroll, ANewTextRestartsTheHoldAndTheRatesFollowTheSettings)
{
	// The step interval comes first, then the hold, both in microseconds: 300 ms and 1 s.
	msp_osd::MessageDisplay display(300'000, 1'000'000);
	display.set(msp_osd::MessageDisplayType::WARNING, "0123456789");
	// Parts that were never set appear as question marks in their full widths of 3, 4 and 2. The
	// warning makes the line long enough to scroll.
	EXPECT_EQ(window(display, 0), "???|????|?? ");
	EXPECT_EQ(window(display, 900'000), "???|????|?? ");
	EXPECT_EQ(window(display, 1'000'000), "??|????|??  ");
	EXPECT_EQ(window(display, 1'200'000), "??|????|??  ") << "steps 300 ms apart";
	EXPECT_EQ(window(display, 1'300'000), "?|????|??   ");

	// set() is given no time, so the hold counts from the first get() afterwards: from 1.4 s,
	// which puts the next step at 2.4 s. The position goes back to the start as well.
	display.set(msp_osd::MessageDisplayType::WARNING, "9876543210");
	EXPECT_EQ(window(display, 1'400'000), "???|????|?? ");
	EXPECT_EQ(window(display, 2'300'000), "???|????|?? ") << "held anew";
	EXPECT_EQ(window(display, 2'400'000), "??|????|??  ");

	// Setting the same text must not restart anything, as the status line may be built from the
	// same values each cycle. A restart would show the first window again.
	display.set(msp_osd::MessageDisplayType::WARNING, "9876543210");
	EXPECT_EQ(window(display, 2'500'000), "??|????|??  ") << "the same text changes nothing";
	// A type outside the known ones is dropped without touching the text or the scroll position.
	display.set(static_cast<msp_osd::MessageDisplayType>(9), "ignored");
	EXPECT_EQ(window(display, 2'600'000), "??|????|??  ");
}

TEST(MessageDisplayScroll, LongPartsAreCutToTheirShare)
{
	msp_osd::MessageDisplay display;
	display.set(msp_osd::MessageDisplayType::FLIGHT_MODE, "altitude cruise");
	display.set(msp_osd::MessageDisplayType::ARMING, "ARMED!");
	display.set(msp_osd::MessageDisplayType::HEADING, "NNE");
	// The shares are 3, 4 and 2 characters, in upper case. With two separators that makes at most
	// 11, so a line without a warning always fits the window.
	EXPECT_EQ(window(display, 0), "ALT|ARME|NN");

	std::string warning(400, 'w');
	// Of the 400 characters 217 are kept, which bounds the whole line at 249.
	display.set(msp_osd::MessageDisplayType::WARNING, warning.c_str());
	// 11 + 9 + 217 + 12 = 249 characters: the last window (index 237) is blanks.
	uint64_t t = 0;
	std::string shown = window(display, t);

	// One second is longer than both the hold and the step interval, so each call moves the text.
	// It moves by one character even though eight intervals have passed, hence 237 calls to reach
	// the last window.
	for (int step = 0; step < 237; step++) {
		t += 1'000'000;
		shown = window(display, t);
	}

	EXPECT_EQ(shown, "            ");
	EXPECT_EQ(window(display, t + 1'000'000), "ALT|ARME|NN ");
}

class StatusLine : public ::testing::Test
{
protected:
	// One cycle of the status line. _display and _state carry over from call to call, which the
	// scrolling and the age of a warning depend on. A null log means that no new message has come.
	std::string line(uint64_t now, const log_message_s *log = nullptr, int32_t log_level = 3)
	{
		const msp_osd::msp_name_t name = msp_osd::construct_display_message(_status, _attitude, log, log_level, _display, _state, now);
		EXPECT_EQ(name.craft_name[12], '\0');
		EXPECT_EQ(name.craft_name[13], '\0');
		EXPECT_EQ(name.craft_name[14], '\0');
		return std::string(name.craft_name, strnlen(name.craft_name, 12));
	}

	// Also renews the time stamp. A test that moves its time on has to call this each cycle, or
	// the heading turns into "N?" after a second.
	void yaw(float degrees, uint64_t now)
	{
		matrix::Quatf(matrix::Eulerf(0.f, 0.f, degrees / 57.295776f)).copyTo(_attitude.q);
		_attitude.timestamp = now;
	}

	static log_message_s log_line(uint8_t severity, const char *text)
	{
		log_message_s log{};
		log.severity = severity;
		// Copies one byte less than the array holds; the last byte stays zero from the
		// initialization, so a text that is too long is still terminated.
		strncpy(log.text, text, sizeof(log.text) - 1);
		return log;
	}

	vehicle_status_s _status{};
	vehicle_attitude_s _attitude{};
	msp_osd::MessageDisplay _display;
	msp_osd::StatusLineState _state;
};

TEST_F(StatusLine, WithoutAVehicleStatusTheStateIsUnknownAndTheHeadingFollowsTheYaw)
{
	const uint64_t now = 5'000'000;
	yaw(0.f, now);
	EXPECT_EQ(line(now), "???|???|N");

	// Each heading covers 45 degrees around its direction, so N ends at 22.5: 22.4 is still N and
	// 22.6 is NE.
	const struct {
		float degrees;
		const char *heading;
	} table[] = {
		{100.f, "E"}, {-100.f, "W"}, {45.f, "NE"}, {135.f, "SE"}, {180.f, "S"}, {-135.f, "SW"}, {-45.f, "NW"}, {-10.f, "N"},
		{22.4f, "N"}, {22.6f, "NE"},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.degrees);
		yaw(row.degrees, now);
		EXPECT_EQ(line(now), std::string("???|???|") + row.heading);
	}

	yaw(100.f, now);
	// The result is dropped: the call only puts E into the kept heading, so that the next check
	// can tell a kept heading from a default one.
	line(now);
	_attitude.q[0] = NAN;
	EXPECT_EQ(line(now), "???|???|E") << "a yaw that is no number leaves the heading";

	_attitude.timestamp = now - 1'000'001;
	EXPECT_EQ(line(now), "???|???|N?") << "old attitude";
}

TEST_F(StatusLine, ArmingAndTheModeFromTheNavigationStateNames)
{
	const uint64_t now = 5'000'000;
	yaw(0.f, now);
	// Half a second old and so still valid; the last check of this test goes one microsecond
	// beyond the limit of one second.
	_status.timestamp = now - 500'000;
	const struct {
		uint8_t arming_state;
		uint8_t nav_state;
		const char *expected;
	} table[] = {
		{2, vehicle_status_s::NAVIGATION_STATE_POSCTL, "POS|ARM|N"},
		{1, vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER, "HOL|DSRM|N"},
		{2, vehicle_status_s::NAVIGATION_STATE_AUTO_PRECLAND, "PRE|ARM|N"},
		{1, vehicle_status_s::NAVIGATION_STATE_ALTITUDE_CRUISE, "ALT|DSRM|N"},
		{2, vehicle_status_s::NAVIGATION_STATE_EXTERNAL3, "EXT|ARM|N"},
		{1, vehicle_status_s::NAVIGATION_STATE_FREE5, "7: |DSRM|N"},
		{1, 31, "???|DSRM|N"},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.expected);
		_status.arming_state = row.arming_state;
		_status.nav_state = row.nav_state;
		EXPECT_EQ(line(now), row.expected);
	}

	// An old status makes both of its parts unknown. The heading has its own time stamp and stays.
	_status.timestamp = now - 1'000'001;
	EXPECT_EQ(line(now), "???|???|N") << "old status";
}

TEST_F(StatusLine, AnErrorIsShownForThirtySecondsAndAWarningNotAtTheDefaultLevel)
{
	uint64_t now = 5'000'000;
	yaw(0.f, now);
	const log_message_s warn = log_line(4, "[ekf] low accuracy");
	// A higher severity number is less serious: 4 lies above the level of 3 and is left out.
	EXPECT_EQ(line(now, &warn), "???|???|N");
	const log_message_s error = log_line(3, "[cmd] no gps");

	now += 100'000;
	yaw(0.f, now);
	EXPECT_EQ(line(now, &error), "???|???|N   ") << "the line is now long: the window has 12";

	// After the hold the line moves one character at a time: each new window brings its last
	// character in, and the warning comes into view behind its lead.
	std::string previous = "???|???|N   ";
	std::string seen = previous;

	// 70 cycles are 7 s. The line has 9 + 9 + 12 + 12 = 42 characters and needs 30 steps, the last
	// at 6.3 s, so it passes through completely. The characters added after it has started over do
	// no harm, as the check looks for a substring.
	for (int i = 0; i < 70; i++) {
		now += 100'000;
		yaw(0.f, now);
		const std::string shown = line(now);

		if (shown != previous) {
			seen += shown.back();
			previous = shown;
		}
	}

	EXPECT_NE(seen.find("???|???|N   WARN: [cmd] no gps            "), std::string::npos) << seen;

	// A warning of severity 4 neither shows nor renews the stamp; 30 s after the error it goes.
	const uint64_t error_at = 5'100'000;

	while (now < error_at + 30'000'000) {
		now += 100'000;
		yaw(0.f, now);
		// The warning arrives halfway through the 30 s. Had it renewed the stamp, the line would
		// still be long at 35.2 s, where the next check finds the short one again.
		line(now, now == error_at + 15'000'000 ? &warn : nullptr);
	}

	now += 100'000;
	yaw(0.f, now);
	EXPECT_EQ(line(now), "???|???|N");

	// With OSD_LOG_LEVEL 4 the warning does show.
	now += 100'000;
	yaw(0.f, now);
	EXPECT_EQ(line(now, &warn, 4), "???|???|N   ");
}

TEST(MspReceiveFuzzTarget, SeedsComeThroughAndMutatedOrRandomInputsKeepTheContract)
{
	fuzz_support::Random random;
	const std::vector<std::vector<uint8_t>> seeds = msp_receive_fuzz_seeds();
	ASSERT_FALSE(seeds.empty());

	for (const std::vector<uint8_t> &seed : seeds) {
		SCOPED_TRACE(testing::Message() << "seed of " << seed.size() << " bytes");
		// The counter runs on over all inputs, so it is compared with its value from just before:
		// each unchanged seed has to yield at least one frame.
		const unsigned before = msp_receive_fuzz_frames;
		EXPECT_EQ(msp_receive_fuzz(seed.data(), seed.size()), 0);
		EXPECT_GT(msp_receive_fuzz_frames, before);

		// No frame count is asked of mutated input, since a changed byte can spoil the only frame
		// in it.
		for (int i = 0; i < 2000; i++) {
			const std::vector<uint8_t> m = fuzz_support::mutate(seed, random);
			msp_receive_fuzz(m.data(), m.size());
		}
	}

	for (int i = 0; i < 2000; i++) {
		std::vector<uint8_t> input(random.below(600));

		for (uint8_t &b : input) {
			// Frame starts often, so that headers begin everywhere.
			const uint32_t pick = random.below(16);
			// Three of 16 picks give a header byte, so "$M<" starts at about one position in 4096
			// at least. With even random bytes it would be one in 16 million, and the code behind
			// the header would hardly run.
			b = pick == 0 ? '$' : pick == 1 ? 'M' : pick == 2 ? '<' : static_cast<uint8_t>(random.next());
		}

		msp_receive_fuzz(input.data(), input.size());
	}
}

} // namespace
