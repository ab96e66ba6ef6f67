// FrSky byte streams: S.Port data frames with their CRC and stuffing, the values' encodings, the
// flight-mode codes, the D-type frames, the host-frame parser and its fuzz target.

#include "frsky_data.h"
#include "frsky_protocol.h"
#include "fuzz/frsky_host_fuzz.h"

#include <lib/fuzz/fuzz_support.h>
#include <lib/rc/rc_test_frames.h>

#include <gtest/gtest.h>

#include <map>

namespace
{

using rc_test::Bytes;
using rc_test::hex;

// Checks the exact bytes and values of the FrSky protocol code, with no serial port or task
// running. S.Port cases build a frame through this helper and compare it with one written out in
// hex. D-type cases fill FrameInputs, let a frame function write into a DtypeFrame, and take the
// result apart with dtype_values. The host parser gets hand-made chunks first, then seeds,
// mutations and random bytes through its fuzz target.
Bytes sport(uint16_t id, uint32_t value)
{
	uint8_t out[frsky::SPORT_FRAME_MAX];
	const size_t n = frsky::sport_frame(id, value, out);
	return Bytes(out, out + n);
}

TEST(FrskySport, DataFramesCarryIdValueAndCrcWithStuffing)
{
	struct Case {
		const char *name;
		uint16_t id;
		uint32_t value;
		const char *frame;
	};
	// After 0x10 come the id and the value, low byte first, then 0xFF minus the byte sum with its
	// carries added back in. For LAT the sum is 0x1DA, folded to 0xDB, so the CRC is 0x24. The CRC
	// covers the bytes before stuffing: 0xFF - (0x10 + 0x01 + 0x7E) = 0x70, though 7D 5E is sent.
	const Case cases[] = {
		{"BATV 16.00 V", frsky::SPORT_ID_BATV, 1600, "10 10 02 40 06 00 00 97"},
		{"CUR 2.5 A", frsky::SPORT_ID_CUR, 25, "10 00 02 19 00 00 00 D4"},
		{"FUEL 88 %", frsky::SPORT_ID_FUEL, 88, "10 00 06 58 00 00 00 91"},
		{"GPS_FIX 3D, 10 satellites", frsky::SPORT_ID_GPS_FIX, 3 + 10 * 10, "10 01 50 67 00 00 00 37"},
		{"NAV_STATE 2", frsky::SPORT_ID_NAV_STATE, 2 + 128, "10 00 50 82 00 00 00 1D"},
		{"LAT 46.5", frsky::SPORT_ID_GPS_LAT_LON, frsky::sport_latitude(46.5), "10 00 08 60 B8 A9 01 24"},
		{"LON 6.6", frsky::SPORT_ID_GPS_LAT_LON, frsky::sport_longitude(6.6), "10 00 08 C0 6C 3C 80 FD"},
		{"a value byte 0x7E", frsky::SPORT_ID_ALT, 0x7E, "10 00 01 7D 5E 00 00 00 70"},
		{"a value byte 0x7D", frsky::SPORT_ID_ALT, 0x7D, "10 00 01 7D 5D 00 00 00 71"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(sport(c.id, c.value), hex(c.frame));
	}
}

TEST(FrskySport, CoordinatesAndTimeEncodeHemisphereAndDate)
{
	// Degrees times 600000, that is ten-thousandths of a minute: 46.5 gives 27900000. The sign
	// moves to bit 30, and bit 31 tells a longitude from a latitude.
	EXPECT_EQ(frsky::sport_latitude(46.5), 27900000u);
	EXPECT_EQ(frsky::sport_latitude(-46.5), 27900000u | (1u << 30));
	EXPECT_EQ(frsky::sport_longitude(6.6), 3960000u | (1u << 31));
	EXPECT_EQ(frsky::sport_longitude(-6.6), 3960000u | (1u << 31) | (1u << 30));

	// 2026-12-15 13:24:05 UTC.
	const uint64_t t = 1797341045ull * 1000000;
	// Date and time share one layout; the low byte tells them apart, 0xFF for a date and 0 for a
	// time.
	EXPECT_EQ(frsky::sport_date(t), (26u << 24) | (12u << 16) | (15u << 8) | 0xFF);
	EXPECT_EQ(frsky::sport_time(t), (13u << 24) | (24u << 16) | (5u << 8));
}

TEST(FrskyFlightMode, EveryNavigationStateHasItsCode)
{
	// Indexed by navigation state. 65535 marks a state without a code, and states past the end of
	// the table must give it too.
	const uint16_t expected[] = {18, 23, 22, 27, 26, 28, 28, 28, 29, 29, 19, 65535, 65535, 65535, 24, 20, 65535, 25, 29, 30};

	for (int nav_state = 0; nav_state < 20; nav_state++) {
		EXPECT_EQ(frsky::get_telemetry_flight_mode(nav_state), expected[nav_state]) << nav_state;
	}

	EXPECT_EQ(frsky::get_telemetry_flight_mode(20), 65535);
	EXPECT_EQ(frsky::get_telemetry_flight_mode(31), 65535);
}

// The values of a D-type frame by id (the frame unstuffed and checked for its shape).
std::map<uint8_t, uint16_t> dtype_values(frsky::DtypeFrame &frame)
{
	size_t n = 0;
	const uint8_t *bytes = frame.finish(&n);
	Bytes plain;

	for (size_t i = 0; i < n; i++) {
		// 0x5D announces a changed byte, restored by XOR with 0x60: 5D 3E becomes 5E. The bound
		// keeps ++i inside the buffer.
		if (bytes[i] == 0x5D && i + 1 < n) {
			plain.push_back(static_cast<uint8_t>(bytes[++i] ^ 0x60));

		} else {
			plain.push_back(bytes[i]);
		}
	}

	std::map<uint8_t, uint16_t> values;
	EXPECT_EQ(plain.back(), 0x5E);
	// Without the closing 0x5E the frame must be whole groups of four: 0x5E, id, low byte, high
	// byte.
	EXPECT_EQ((plain.size() - 1) % 4, 0u);

	for (size_t i = 0; i + 4 <= plain.size() - 1; i += 4) {
		EXPECT_EQ(plain[i], 0x5E);
		values[plain[i + 1]] = static_cast<uint16_t>(plain[i + 2] | (plain[i + 3] << 8));
	}

	frame.clear();
	return values;
}

TEST(FrskyDtype, FrameOneCarriesAccelerationAltitudeBatteryAndModes)
{
	frsky::FrameInputs in;
	in.acceleration.xyz[0] = 0.5f;
	in.acceleration.xyz[1] = -0.25f;
	in.acceleration.xyz[2] = -9.81f;
	in.air_data.baro_alt_meter = 412.37f;
	in.battery.voltage_v = 16.04f;
	in.battery.current_a = -1.f;
	in.status.nav_state = 2;
	in.gps.fix_type = 3;
	in.gps.satellites_used = 10;
	frsky::DtypeFrame frame;
	frsky::frame1(in, frame);
	std::map<uint8_t, uint16_t> v = dtype_values(frame);

	EXPECT_EQ(v[0x24], 500);
	EXPECT_EQ(v[0x25], static_cast<uint16_t>(-250));
	EXPECT_EQ(v[0x26], static_cast<uint16_t>(-9810));
	// The altitude is split over two ids, whole metres and hundredths.
	EXPECT_EQ(v[0x10], 412);
	EXPECT_EQ(v[0x21], 37);
	EXPECT_EQ(v[0x39], 160);
	EXPECT_EQ(v[0x28], 0) << "no current when it is not measured";
	EXPECT_EQ(v[0x02], 22);
	EXPECT_EQ(v[0x05], 103);
	// The lookups above name nine ids, so a size of nine means the frame holds no other.
	EXPECT_EQ(v.size(), 9u);
}

TEST(FrskyDtype, StuffingReplacesTheFrameBytesInsideAFrame)
{
	frsky::DtypeFrame frame;
	frame.value(0x10, 0x5D5E);
	size_t n = 0;
	const uint8_t *bytes = frame.finish(&n);
	// The low byte goes first: 5E becomes 5D 3E, then 5D becomes 5D 3D, while the 5E at each end
	// stays as it is.
	EXPECT_EQ(Bytes(bytes, bytes + n), hex("5E 10 5D 3E 5D 3D 5E"));
}

TEST(FrskyDtype, FrameTwoSendsZerosWithoutARecentPosition)
{
	frsky::FrameInputs in;
	in.battery.remaining = 0.88f;
	frsky::DtypeFrame frame;
	frsky::frame2(in, 5'000'000, frame);
	std::map<uint8_t, uint16_t> v = dtype_values(frame);
	ASSERT_EQ(v.size(), 14u);

	for (const auto &[id, value] : v) {
		if (id != 0x04) {
			EXPECT_EQ(value, 0) << "id " << int(id);
		}
	}

	EXPECT_EQ(v[0x04], 88) << "the fuel comes from the battery";

	// With a fresh position: degrees and minutes, hemispheres, course, speed and altitude.
	in.global_position.timestamp = 4'990'000;
	in.global_position.lat = -33.8688;
	in.global_position.lon = 151.2093;
	in.global_position.alt = 123.25f;
	in.local_position.heading = -static_cast<float>(M_PI) / 2.f;
	in.local_position.vx = 3.f;
	in.local_position.vy = 4.f;
	frsky::frame2(in, 5'000'000, frame);
	v = dtype_values(frame);
	// Degrees times 100 plus whole minutes, with the minute's fraction under its own id: 0.8688 *
	// 60 = 52.128 gives 3352 and 1280. The sign goes into the hemisphere letter.
	EXPECT_EQ(v[0x12], 3352);
	EXPECT_NEAR(v[0x1A], 1280, 1);
	EXPECT_EQ(v[0x22], 'S');
	EXPECT_EQ(v[0x13], 15112);
	EXPECT_NEAR(v[0x1B], 5580, 1);
	EXPECT_EQ(v[0x23], 'E');
	EXPECT_EQ(v[0x14], 270);
	EXPECT_EQ(v[0x11], 2) << "5 m/s as the receiver's unit";
	EXPECT_EQ(v[0x01], 123);
	EXPECT_EQ(v[0x09], 25);
}

TEST(FrskyDtype, FrameThreeCarriesTheGpsDateAndTime)
{
	frsky::FrameInputs in;
	in.gps.time_utc_usec = 1797341045ull * 1000000; // 2026-12-15 13:24:05 UTC
	frsky::DtypeFrame frame;
	frsky::frame3(in, frame);
	// Hour and minute share one value, the hour in the low byte. Comparing whole maps also rules
	// out extra ids.
	const std::map<uint8_t, uint16_t> expected = {{0x15, 15}, {0x16, 126}, {0x17, 24 << 8 | 13}, {0x18, 5}};
	EXPECT_EQ(dtype_values(frame), expected);
}

TEST(FrskyHost, ParserReadsLinkQualityFramesAndIgnoresOthers)
{
	frsky::HostParser parser;
	frsky::adc_linkquality link{};
	// The leading 0x55 lies outside a frame and is skipped. The parser keeps the begun frame
	// between calls, so the second chunk completes it.
	EXPECT_FALSE(parser.parse(hex("55 7E FE 11").data(), 4, &link));
	EXPECT_TRUE(parser.parse(hex("22 33 00 7E").data(), 4, &link)) << "a frame split over two reads";
	EXPECT_EQ(link.ad1, 0x11);
	EXPECT_EQ(link.ad2, 0x22);
	EXPECT_EQ(link.linkq, 0x33);

	// True reports a completed frame, not new link values.
	EXPECT_TRUE(parser.parse(hex("7E FD 01 02 03 7E").data(), 6, &link));
	EXPECT_EQ(link.linkq, 0x33) << "another frame type leaves the values";
}

TEST(FrskyHost, FuzzTargetHoldsOnSeedsMutationsAndRandomInput)
{
	const unsigned before = frsky_host_fuzz_frames;
	fuzz_support::Random random;

	for (const std::vector<uint8_t> &seed : frsky_host_fuzz_seeds()) {
		EXPECT_EQ(frsky_host_fuzz(seed.data(), seed.size()), 0);

		for (int i = 0; i < 2000; i++) {
			const std::vector<uint8_t> m = fuzz_support::mutate(seed, random);
			frsky_host_fuzz(m.data(), m.size());
		}
	}

	// The counter runs on across calls, so its growth is what shows that inputs got as far as
	// whole frames.
	EXPECT_GT(frsky_host_fuzz_frames, before + 3);

	for (int i = 0; i < 2000; i++) {
		std::vector<uint8_t> input(random.below(100));

		for (uint8_t &b : input) {
			// About one byte in four is forced to 0x7E, since evenly random bytes would seldom
			// form frame boundaries.
			b = static_cast<uint8_t>(random.below(4) == 0 ? 0x7E : random.next());
		}

		frsky_host_fuzz(input.data(), input.size());
	}
}

} // namespace
