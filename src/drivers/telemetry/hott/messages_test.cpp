// HoTT messages: the replies built from topic records byte for byte, the GAM reply read back
// into an ESC report, and the reply fuzz target over its seeds, mutations and random input.

#include "fuzz/hott_reply_fuzz.h"
#include "messages.h"

#include <lib/fuzz/fuzz_support.h>
#include <lib/rc/rc_test_frames.h>

#include <gtest/gtest.h>

#include <string.h>

namespace
{

using rc_test::Bytes;
using rc_test::hex;

// Checks the message builders, the GAM reader and the reply parser against values worked out by
// hand. Builder tests fill topic records, build a message and compare either the whole message
// through bytes_of or single fields joined from their byte pairs. Reply tests start from a
// well-formed GAM reply, then damage it or surround it with noise. The last test runs the fuzz
// target over its seeds, mutated seeds and random bytes.
template<typename Msg>
Bytes bytes_of(const Msg &msg)
{
	return Bytes(reinterpret_cast<const uint8_t *>(&msg), reinterpret_cast<const uint8_t *>(&msg) + sizeof(msg));
}

TEST(HottMessages, EamReplyCarriesAirDataBatteryAndAirspeed)
{
	vehicle_air_data_s air{};
	air.ambient_temperature = 25.f;
	air.baro_alt_meter = 400.f;
	battery_status_s battery{};
	battery.voltage_v = 16.f;
	airspeed_s airspeed{};
	hott::eam_module_msg msg;
	hott::build_eam(air, battery, airspeed, msg);

	// 4 + 20 + 7 + 12 + 2 = 45 bytes. 2D is 25 + 20 = 45 degrees, 28 is 5 less, 84 03 is 400 + 500
	// = 900 and A0 is 160 tenths of a volt. The bytes before E3 add up to E3 modulo 256.
	const Bytes expected = rc_test::concat({hex("7C 8E 00 E0"), Bytes(20, 0), hex("2D 28 84 03 00 00 A0"), Bytes(12, 0),
		hex("7D E3")});
	EXPECT_EQ(bytes_of(msg), expected);

	// Values past a byte use both bytes; speed in km/h.
	battery.voltage_v = 25.2f;
	airspeed.indicated_airspeed_m_s = 20.f;
	air.ambient_temperature = -30.f;
	// The same msg is filled again, which relies on build_eam clearing what the first build left.
	hott::build_eam(air, battery, airspeed, msg);
	EXPECT_EQ(msg.main_voltage_L | (msg.main_voltage_H << 8), 252);
	EXPECT_EQ(msg.speed_L | (msg.speed_H << 8), 72);
	EXPECT_EQ(msg.temperature1, 0) << "below -20 degC the field stays at its lowest";
	EXPECT_EQ(msg.checksum, hott::checksum(reinterpret_cast<const uint8_t *>(&msg)));
}

TEST(HottMessages, GamReplyCarriesTheFirstEsc)
{
	esc_status_s esc{};
	// These values leave a fraction after scaling, which tells truncation from rounding: 15.27 V
	// is 152.7 and must give 152, 4.56 A is 45.6 and must give 45.
	esc.esc[0].esc_rpm = 12345;
	esc.esc[0].esc_voltage = 15.27f;
	esc.esc[0].esc_current = 4.56f;
	// 300 + 20 = 320 does not fit a byte, so the field must stop at 255 and not wrap to 64.
	esc.esc[0].esc_temperature = 300.f;
	hott::gam_module_msg msg;
	hott::build_gam(esc, msg);

	EXPECT_EQ(msg.start, 0x7C);
	EXPECT_EQ(msg.gam_sensor_id, 0x8D);
	EXPECT_EQ(msg.sensor_text_id, 0xD0);
	EXPECT_EQ(msg.temperature1, 255) << "limited to a byte";
	EXPECT_EQ(msg.temperature2, 20);
	EXPECT_EQ(msg.rpm_L | (msg.rpm_H << 8), 1234);
	EXPECT_EQ(msg.main_voltage_L | (msg.main_voltage_H << 8), 152);
	EXPECT_EQ(msg.current_L | (msg.current_H << 8), 45);
	EXPECT_EQ(msg.stop, 0x7D);
	EXPECT_EQ(msg.checksum, hott::checksum(reinterpret_cast<const uint8_t *>(&msg)));
}

TEST(HottMessages, GpsReplyGivesPositionInDegreesAndMinutesAndTheWayHome)
{
	struct Case {
		const char *name;
		uint8_t fix_type;
		double lat, lon;
		uint8_t ns, ew;
		uint16_t lat_min, lat_sec, lon_min, lon_sec;
	};
	const Case cases[] = {
		{"12.5 degrees west", 3, 46.5, -12.5, 0, 1, 4630, 0, 1230, 0},
		{"south and east, seconds", 3, -33.8688, 151.2093, 1, 0, 3352, 1280, 15112, 5580},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sensor_gps_s gps{};
		gps.fix_type = c.fix_type;
		gps.satellites_used = 11;
		gps.latitude_deg = c.lat;
		gps.longitude_deg = c.lon;
		// Altitude is rounded, unlike the other scaled fields: 123.6 becomes 124, plus 500 is 624,
		// where truncation would give 623.
		gps.altitude_msl_m = 123.6;
		gps.vel_m_s = 10.f;
		// A course of -90 degrees, to exercise the shift into 0 .. 360.
		gps.cog_rad = -static_cast<float>(M_PI) / 2.f;
		hott::gps_module_msg msg;
		hott::build_gps(gps, hott::Home{}, msg);

		EXPECT_EQ(msg.latitude_ns, c.ns);
		EXPECT_EQ(msg.longitude_ew, c.ew);
		EXPECT_EQ(msg.latitude_min_L | (msg.latitude_min_H << 8), c.lat_min);
		// One unit of tolerance, because the fraction is truncated and a double just under 0.128
		// would give 1279 instead of 1280.
		EXPECT_NEAR(msg.latitude_sec_L | (msg.latitude_sec_H << 8), c.lat_sec, 1);
		EXPECT_EQ(msg.longitude_min_L | (msg.longitude_min_H << 8), c.lon_min);
		EXPECT_NEAR(msg.longitude_sec_L | (msg.longitude_sec_H << 8), c.lon_sec, 1);
		EXPECT_EQ(msg.altitude_L | (msg.altitude_H << 8), 624);
		EXPECT_EQ(msg.gps_speed_L | (msg.gps_speed_H << 8), 36);
		EXPECT_EQ(msg.flight_direction, 270 & 0xff) << "west, as a course in 0 .. 360 degrees";
		EXPECT_EQ(msg.gps_num_sat, 11);
		EXPECT_EQ(msg.gps_fix_char, '3');
		EXPECT_EQ(msg.gps_fix, '3');
		// The bytes are ORed together, so the result is 0 only if all three are 0.
		EXPECT_EQ(msg.distance_L | msg.distance_H | msg.home_direction, 0) << "no home yet";
	}
}

TEST(HottMessages, GpsReplyWithoutA3dFixHasOnlySatellitesAndFix)
{
	sensor_gps_s gps{};
	gps.fix_type = 2;
	gps.satellites_used = 5;
	gps.latitude_deg = 46.5;
	gps.longitude_deg = 6.6;
	gps.altitude_msl_m = 400.0;
	gps.vel_m_s = 3.f;
	hott::gps_module_msg msg;
	// Home is set on purpose: with a fix type of 2, even a known home must not produce a distance
	// or direction.
	hott::build_gps(gps, hott::Home{true, 46.4, 6.6}, msg);

	// Cleared and compared as a whole message, so a stray value in any field fails the test, not
	// just in the position fields.
	hott::gps_module_msg expected;
	memset(&expected, 0, sizeof(expected));
	expected.start = 0x7C;
	expected.sensor_id = 0x8A;
	expected.sensor_text_id = 0xA0;
	expected.gps_num_sat = 5;
	expected.gps_fix_char = '2';
	expected.gps_fix = '2';
	expected.stop = 0x7D;
	expected.checksum = hott::checksum(reinterpret_cast<const uint8_t *>(&expected));
	EXPECT_EQ(bytes_of(msg), bytes_of(expected));
}

TEST(HottMessages, GpsReplyMeasuresDistanceAndDirectionFromHome)
{
	// The west case checks that longitude shrinks with latitude: 0.002 degrees at 47 north is
	// about 222 m x 0.68, or 151 m. Its bearing of 270 is halved to 135.
	struct Case {
		const char *name;
		double lat, lon;
		uint16_t distance;
		uint8_t direction;   // bearing / 2
	};
	// 0.001 degrees of latitude is 111.2 m.
	const Case cases[] = {
		{"north of home", 47.001, 8.0, 111, 0},
		{"south of home", 46.999, 8.0, 111, 90},
		{"west of home", 47.0, 7.998, 151, 135},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sensor_gps_s gps{};
		gps.fix_type = 3;
		gps.latitude_deg = c.lat;
		gps.longitude_deg = c.lon;
		hott::gps_module_msg msg;
		hott::build_gps(gps, hott::Home{true, 47.0, 8.0}, msg);
		EXPECT_NEAR(msg.distance_L | (msg.distance_H << 8), c.distance, 1);
		EXPECT_EQ(msg.home_direction, c.direction);
	}
}

TEST(HottReply, AGamReplyBecomesAnEscReportAndAnythingElseDoesNot)
{
	// Raw field values: 1200 x 10 rpm, 160 x 0.1 V, 25 x 0.1 A and 45 - 20 degrees.
	const Bytes good = hott_gam_reply(1200, 160, 25, 45);
	esc_status_s esc{};
	ASSERT_TRUE(hott::gam_to_esc_status(good.data(), good.size(), 777, esc));
	EXPECT_EQ(esc.timestamp, 777u);
	EXPECT_EQ(esc.esc_count, 1);
	EXPECT_EQ(esc.esc[0].esc_rpm, 12000);
	EXPECT_FLOAT_EQ(esc.esc[0].esc_voltage, 16.f);
	EXPECT_FLOAT_EQ(esc.esc[0].esc_current, 2.5f);
	EXPECT_FLOAT_EQ(esc.esc[0].esc_temperature, 25.f);
	EXPECT_EQ(esc.esc[0].actuator_function, 101);

	struct Case {
		const char *name;
		size_t at;       // byte changed
		uint8_t value;
		size_t size;
	};
	// The last row writes back the start byte's own value, so only its size of 44 makes the reply
	// unacceptable.
	const Case bad[] = {
		{"another module", 1, 0x8E, 45},
		{"bad checksum", 44, static_cast<uint8_t>(good[44] + 1), 45},
		{"no stop byte", 43, 0x00, 45},
		{"no start byte", 0, 0x00, 45},
		{"cut short", 0, 0x7C, 44},
	};

	for (const Case &c : bad) {
		SCOPED_TRACE(c.name);
		Bytes reply = good;
		reply[c.at] = c.value;
		esc_status_s untouched{};
		// A marker that neither clearing the report (0) nor filling it (1) would leave, so it
		// shows that a refused reply does not touch esc.
		untouched.esc_count = 9;
		EXPECT_FALSE(hott::gam_to_esc_status(reply.data(), c.size, 1, untouched));
		EXPECT_EQ(untouched.esc_count, 9);
	}
}

TEST(HottReply, ParserSkipsNoiseAndEndsAReplyAfterItsStopByte)
{
	const Bytes good = hott_gam_reply(1, 2, 3, 4);
	// The leading 7D is skipped like the other noise, since nothing is stored before a start byte.
	// After the short reply, 66 is skipped for the same reason.
	const Bytes input = rc_test::concat({hex("80 8D 00 7D"), good, hex("7C 01 7D 55 66")});
	hott::ReplyParser parser;
	std::vector<Bytes> replies;

	for (uint8_t b : input) {
		if (parser.add(b)) {
			replies.emplace_back(parser.data(), parser.data() + parser.size());
			// Needed before the next byte: a complete parser returns true for every further byte
			// and would yield the same reply again. The reply is copied out first because reset
			// sets the size to 0.
			parser.reset();
		}
	}

	ASSERT_EQ(replies.size(), 2u);
	EXPECT_EQ(replies[0], good);
	EXPECT_EQ(replies[1], hex("7C 01 7D 55")) << "a short reply ends with the byte after its stop byte";
}

TEST(HottReply, FuzzTargetHoldsOnSeedsMutationsAndRandomInput)
{
	const std::vector<std::vector<uint8_t>> seeds = hott_reply_fuzz_seeds();
	fuzz_support::Random random;

	// Read before the runs, so that the check below counts only reports made in this test.
	const unsigned before = hott_reply_fuzz_reports;

	for (const std::vector<uint8_t> &seed : seeds) {
		EXPECT_EQ(hott_reply_fuzz(seed.data(), seed.size()), 0);

		for (int i = 0; i < 2000; i++) {
			const std::vector<uint8_t> m = fuzz_support::mutate(seed, random);
			hott_reply_fuzz(m.data(), m.size());
		}
	}

	EXPECT_GE(hott_reply_fuzz_reports, before + 2) << "the seeds' GAM replies are read";

	for (int i = 0; i < 2000; i++) {
		std::vector<uint8_t> input(random.below(200));

		for (uint8_t &b : input) {
			// Mixes in extra start and stop bytes (0x7C and 0x7D), which uniformly random bytes
			// would seldom contain, so that more inputs get past the parser's first checks.
			b = static_cast<uint8_t>(random.below(3) == 0 ? 0x7C + random.below(2) : random.next());
		}

		hott_reply_fuzz(input.data(), input.size());
	}
}

} // namespace
