/*
 * Traffic conflicts: the collision test of one report against a hovering vehicle, the list of
 * aircraft in conflict (announcement, reminder, resolution, expiry, a full list), the reaction
 * by avoidance mode, and the fake traffic of the shell.
 */
#include "adsb_conflict.h"

#include <support/platform_environment.h>
#include <support/stdout_capture.h>
#include <support/topic_watch.h>

#include <lib/geo/geo.h>
#include <lib/version/board_identity.h>
#include <vEDO/topics/event.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>

#include <math.h>
#include <string.h>
#include <string>
#include <vector>

// Tests the conflict detector by writing a report straight into its public _transponder_report and
// running the two steps, evaluation and then handling, against a vehicle that stands still at
// kLat, kLon, kAlt. The fixture builds the geometry in report(), runs it in evaluate() and reads
// the outcome from traffic_state(), traffic_buffer() and the recorded events. Time is moved by
// advance_s(), on which reminder, expiry and the full-list event depend. Reading the events also
// empties the recorder, so a check sees what came since the last reading.
VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

constexpr double kLat = 47.397742;
constexpr double kLon = 8.545594;
constexpr float kAlt = 500.f;
constexpr float kPi = 3.14159265f;
constexpr uint16_t kAllValid = 31; // coordinates, altitude, heading, velocity, callsign

class AdsbConflictTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_log_initialize();
		// Limits of 500 m to the side, 500 m in height and 60 s to collision, with mode 2
		// (return). The distances in the tests are chosen around these values, so changing one
		// here moves the expected results.
		_conflict.set_conflict_detection_params(500.f, 500.f, 60, 2);
		_events.take();
	}

	/* Traffic distance_m from the vehicle along bearing (rad), flying heading (rad) at speed. */
	void report(uint32_t icao, float distance_m, float bearing, float heading, float speed = 10.f,
		    float alt_diff = 0.f, uint16_t flags = kAllValid)
	{
		transponder_report_s &r = _conflict._transponder_report;
		// Clears the whole record, so no field of the previous report survives. It also leaves the
		// last callsign byte zero, which the strncpy below does not write.
		r = transponder_report_s{};
		r.timestamp = hrt_absolute_time();
		r.icao_address = icao;
		waypoint_from_heading_and_distance(kLat, kLon, bearing, distance_m, &r.lat, &r.lon);
		r.altitude = kAlt + alt_diff;
		r.heading = heading;
		r.hor_velocity = speed;
		r.flags = flags;
		strncpy(r.callsign, "TEST1", sizeof(r.callsign) - 1);
	}

	/* The hovering vehicle evaluates the report; whether it must react. */
	bool evaluate()
	{
		// The handling works from the result that the evaluation stores, so this order is fixed.
		_conflict.detect_traffic_conflict(kLat, kLon, kAlt, 0.f, 0.f, 0.f);
		return _conflict.handle_traffic_conflict();
	}

	/* Traffic 300 m north flying south at the vehicle: 30 s to collision. */
	bool head_on(uint32_t icao = 0xABC123)
	{
		report(icao, 300.f, 0.f, kPi);
		return evaluate();
	}

	// Called without using the result, it drops the events of a test's preparation.
	std::vector<uint32_t> event_ids()
	{
		std::vector<uint32_t> ids;

		for (const event_s &e : _events.take()) { ids.push_back(e.id); }

		return ids;
	}

	// The whole seconds used here survive the float product exactly: near 60e6 a float steps by 4,
	// and 60000000 is a multiple of 4. The expiry test needs this to stand on exactly 120 s.
	void advance_s(float seconds) { vyr_test_clock_advance(static_cast<uint64_t>(seconds * 1e6f)); }

	AdsbConflict _conflict;
	vyr_test::TopicRecorder<event_s> _events{ORB_ID(event)};
};

using Ids = std::vector<uint32_t>;

TEST_F(AdsbConflictTest, AnAircraftIsAnnouncedRemindedEveryMinuteAndResolved)
{
	EXPECT_TRUE(head_on()) << "return mode reacts on the first report";
	EXPECT_EQ(_conflict.traffic_state(), TRAFFIC_STATE::ADD_CONFLICT);
	EXPECT_EQ(event_ids(), Ids{events::ID("navigator_traffic_rtl")});
	ASSERT_EQ(_conflict.traffic_buffer().size, 1);

	// The silent evaluation at 30 s must leave the stored announcement time alone. Were it renewed
	// here, the next step would be 31 s after it and no reminder would come.
	advance_s(30.f);
	EXPECT_FALSE(head_on()) << "no message within the minute";
	EXPECT_EQ(_conflict.traffic_state(), TRAFFIC_STATE::NO_CONFLICT);
	EXPECT_TRUE(event_ids().empty());

	advance_s(31.f); // 61 s after the announcement
	EXPECT_TRUE(head_on()) << "and again on the reminder";
	EXPECT_EQ(_conflict.traffic_state(), TRAFFIC_STATE::REMIND_CONFLICT);
	EXPECT_EQ(event_ids(), Ids{events::ID("navigator_traffic_rtl")});

	// Now on a track 600 m to the east of the vehicle.
	report(0xABC123, 670.8f, atan2f(600.f, 300.f), kPi);
	// 600 m aside exceeds the 500 m limit, so the listed aircraft is no longer in conflict and its
	// entry goes.
	EXPECT_FALSE(evaluate());
	EXPECT_EQ(_conflict.traffic_state(), TRAFFIC_STATE::REMOVE_OLD_CONFLICT);
	EXPECT_EQ(event_ids(), Ids{events::ID("navigator_traffic_resolved")});
	EXPECT_EQ(_conflict.traffic_buffer().size, 0);
}

TEST_F(AdsbConflictTest, OnlyAnAircraftOnACollisionCourseIsInConflict)
{
	struct Case {
		const char *name;
		float distance;
		float bearing;
		float heading;
		float speed;
		float alt_diff;
		bool conflict;
	};

	// The refused rows each break one condition. 400 m aside and 300 m ahead make 500 m of
	// distance but stay within the side limit, while 600 m aside (670.8 m away) does not; 900 m at
	// 10 m/s takes 90 s against the limit of 60 s.
	const Case cases[] = {
		{"head on, 30 s away", 300.f, 0.f, kPi, 10.f, 0.f, true},
		{"crossing 400 m aside", 500.f, atan2f(400.f, 300.f), kPi, 10.f, 0.f, true},
		{"passing 600 m aside", 670.8f, atan2f(600.f, 300.f), kPi, 10.f, 0.f, false},
		{"90 s away", 900.f, 0.f, kPi, 10.f, 0.f, false},
		{"600 m above", 300.f, 0.f, kPi, 10.f, 600.f, false},
		{"not moving (no closing speed)", 300.f, 0.f, kPi, 0.f, 0.f, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		report(1, c.distance, c.bearing, c.heading, c.speed, c.alt_diff);
		// Without the handling step nothing is put on the list, so address 1 can serve every row.
		_conflict.detect_traffic_conflict(kLat, kLon, kAlt, 0.f, 0.f, 0.f);
		EXPECT_EQ(_conflict.conflict_detected(), c.conflict);
	}
}

TEST_F(AdsbConflictTest, TheAvoidanceModeDecidesTheMessagesAndTheReaction)
{
	struct Case {
		const char *name;
		uint8_t mode;
		uint16_t flags;
		bool react;
		Ids events;
		bool console_text;
	};

	// Flags 15 is kAllValid without 16, the callsign bit. The console text needs that bit and
	// appears in modes 0 and 1, while the event of mode 1 comes without it too.
	const Case cases[] = {
		{"disabled, callsign valid", 0, kAllValid, false, {}, true},
		{"disabled, no callsign", 0, 15, false, {}, false},
		{"warn only", 1, kAllValid, false, {events::ID("navigator_traffic")}, true},
		{"warn only, no callsign", 1, 15, false, {events::ID("navigator_traffic")}, false},
		{"return", 2, kAllValid, true, {events::ID("navigator_traffic_rtl")}, false},
		{"land", 3, kAllValid, true, {events::ID("navigator_traffic_land")}, false},
		{"hold", 4, kAllValid, true, {events::ID("navigator_traffic_hold")}, false},
		{"unknown mode", 7, kAllValid, false, {}, false},
	};

	uint32_t icao = 100;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_conflict.set_conflict_detection_params(500.f, 500.f, 60, c.mode);
		// A new address per row, 100 to 107, makes each one a first announcement; a repeated
		// address would stay silent within the minute. The eight rows fit into the ten places of
		// the list.
		report(icao++, 300.f, 0.f, kPi, 10.f, 0.f, c.flags);

		vyr_test::StdoutCapture out;
		EXPECT_EQ(evaluate(), c.react);
		const std::string text = out.text();

		EXPECT_EQ(_conflict.traffic_state(), TRAFFIC_STATE::ADD_CONFLICT);
		EXPECT_EQ(event_ids(), c.events);
		// The distance of 0 is the sideways separation of a head-on track, not the 300 m between
		// the two; 180 is kPi in degrees.
		const bool has_text = text.find("Traffic alert - UTM callsign TEST1! Separation Distance 0, Heading 180")
				      != std::string::npos;
		EXPECT_EQ(has_text, c.console_text) << text;
	}
}

TEST_F(AdsbConflictTest, AFullListReportsOnceAndStillWarnsAboutTheUntrackedAircraft)
{
	advance_s(61.f); // the full-list event waits a minute after start

	for (uint32_t icao = 1; icao <= 10; icao++) {
		EXPECT_TRUE(head_on(icao));
	}

	ASSERT_EQ(_conflict.traffic_buffer().size, 10);
	// Drops the ten announcements, so that the next check sees the events of the eleventh aircraft
	// alone.
	event_ids();

	EXPECT_TRUE(head_on(11)) << "the eleventh still makes the vehicle react";
	EXPECT_EQ(_conflict.traffic_state(), TRAFFIC_STATE::BUFFER_FULL);
	EXPECT_EQ(event_ids(), (Ids{events::ID("buffer_full"), events::ID("navigator_traffic_rtl")}));

	EXPECT_TRUE(head_on(12));
	EXPECT_EQ(_conflict.traffic_state(), TRAFFIC_STATE::BUFFER_FULL);
	EXPECT_EQ(event_ids(), Ids{events::ID("navigator_traffic_rtl")}) << "the full list is reported once";
	EXPECT_EQ(_conflict.traffic_buffer().size, 10);

	// A listed aircraft turns away, the next one finds room.
	report(3, 670.8f, atan2f(600.f, 300.f), kPi);
	EXPECT_FALSE(evaluate());
	// Removing 3 from the addresses 1 to 10 moves 4 to index 2 and leaves nine entries, so 11
	// lands at index 9.
	EXPECT_TRUE(head_on(11));
	EXPECT_EQ(_conflict.traffic_state(), TRAFFIC_STATE::ADD_CONFLICT);
	EXPECT_EQ(_conflict.traffic_buffer().icao_address[9], 11u);
	EXPECT_EQ(_conflict.traffic_buffer().icao_address[2], 4u) << "removal keeps the order";
}

TEST_F(AdsbConflictTest, AircraftWhoseReportsStopExpireTwoMinutesAfterTheirLastWarning)
{
	head_on(1);
	head_on(2);
	// Sets the third entry apart: it is 60 s old when the first two reach 120 s, and 61 s old at
	// the second pass, so it must stay.
	advance_s(60.f);
	head_on(3);
	event_ids();

	advance_s(60.f); // 120 s after the first two: not more than 120 s yet
	_conflict.remove_expired_conflicts();
	EXPECT_EQ(_conflict.traffic_buffer().size, 3);

	advance_s(1.f);
	_conflict.remove_expired_conflicts();
	// Both old entries go in one pass: the second moved into the first one's place.
	ASSERT_EQ(_conflict.traffic_buffer().size, 1);
	EXPECT_EQ(_conflict.traffic_buffer().icao_address[0], 3u);
	EXPECT_EQ(event_ids(), (Ids{events::ID("navigator_traffic_expired"), events::ID("navigator_traffic_expired")}));
}

TEST_F(AdsbConflictTest, FakeTrafficPublishesTwentyFourReportsAndRepeatedAddressesMakeOneEntry)
{
	vyr_test::TopicRecorder<transponder_report_s> recorder{ORB_ID(transponder_report)};
	double lat = kLat;
	double lon = kLon;
	float alt = kAlt;
	// A second object plays the part of the shell. The list checked at the end belongs to
	// _conflict, which is given the reports by hand.
	AdsbConflict shell;
	recorder.take(); // the empty record the owner publishes when created

	shell.run_fake_traffic(lat, lon, alt);
	const std::vector<transponder_report_s> reports = recorder.take();
	ASSERT_EQ(reports.size(), 24u);

	vyr_guid_t guid{};
	board_get_vyr_guid(guid);

	for (const transponder_report_s &r : reports) {
		EXPECT_EQ(r.flags, 31);
		EXPECT_EQ(r.squawk, 6667);
		EXPECT_EQ(r.tslc, 2);
		EXPECT_EQ(r.emitter_type, 1);
		EXPECT_EQ(memcmp(r.uas_id, guid, sizeof(r.uas_id)), 0);
	}

	EXPECT_STREQ(reports[1].callsign, "LX002");
	EXPECT_NEAR(get_distance_to_next_waypoint(kLat, kLon, reports[15].lat, reports[15].lon), 5000.f, 1.f);

	// The three LX002 reports, fed one by one, make one list entry.
	for (int i = 0; i < 4; i++) {
		// Report 0 has address 1, and reports 1 to 3 share address 2. The test moves no time
		// between them, so the repeats are neither added nor reminded.
		_conflict._transponder_report = reports[i];
		evaluate();
	}

	ASSERT_EQ(_conflict.traffic_buffer().size, 2);
	EXPECT_EQ(_conflict.traffic_buffer().icao_address[0], 1u);
	EXPECT_EQ(_conflict.traffic_buffer().icao_address[1], 2u);
}

} // namespace
