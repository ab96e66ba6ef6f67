// The camera, gimbal, traffic, Remote ID, high-latency, metadata and debug streams on a link:
// records published on the bus, the messages read at the other end
// (mavlink_streams_test_fixture.h).
#include "component_metadata.h"
#include "mavlink_streams_test_fixture.h"

#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/camera_trigger.h>
#include <vEDO/topics/debug_vect.h>
#include <vEDO/topics/event.h>
#include <vEDO/topics/gimbal_device_attitude_status.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/position_controller_status.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/transponder_report.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

namespace
{

using namespace streams_test;

// Reads a fixed-size message field that may fill its array and so carry no terminator. strnlen
// stops at n, where building the string from the bare pointer would read past the field. A field
// that starts with a zero byte gives an empty string.
std::string text_of(const char *field, size_t n)
{
	return std::string(field, strnlen(field, n));
}

// A record with feedback set must cause neither a trigger message nor a command. Each of the two
// records after it must give one trigger message with its own seq, six capture commands and six
// shutter commands.
TEST_F(StreamsTest, CameraTriggerStartsNumberedCapturesOnSixCameras)
{
	vEDO::Publication<camera_trigger_s> trigger_pub{ORB_ID(camera_trigger)};
	rate("CAMERA_TRIGGER", "50");
	// Taken before the publish, so that the checks below look only at what arrives because of this
	// record.
	const size_t start = peer->mark();
	camera_trigger_s trigger{};
	trigger.timestamp = hrt_absolute_time();
	trigger.seq = 7;
	trigger.feedback = true;
	trigger_pub.publish(trigger);
	// Silence cannot be waited for, so the test listens for a fixed time and then checks that
	// nothing came.
	peer->listen(300);
	EXPECT_TRUE(peer->of(MAVLINK_MSG_ID_CAMERA_TRIGGER, start).empty()) << "a feedback record";
	EXPECT_TRUE(peer->of(MAVLINK_MSG_ID_COMMAND_LONG, start).empty());

	// The capture commands as first sent (resends repeat them with a higher confirmation).
	const auto captures = [&](size_t from) {
		std::vector<mavlink_command_long_t> out;

		for (const Received &r : peer->of(MAVLINK_MSG_ID_COMMAND_LONG, from)) {
			const mavlink_command_long_t c = decoded(&r, mavlink_msg_command_long_decode);

			// Counting resends as well would push the total past six whenever an acknowledgement
			// is late or absent.
			if (c.command == MAV_CMD_IMAGE_START_CAPTURE && c.confirmation == 0) {
				out.push_back(c);
			}
		}

		return out;
	};

	// The trigger's shutter commands (each camera's follows its capture command).
	const auto digicams = [&](size_t from) {
		size_t count = 0;

		for (const Received &r : peer->of(MAVLINK_MSG_ID_COMMAND_LONG, from)) {
			const mavlink_command_long_t c = decoded(&r, mavlink_msg_command_long_decode);
			// The comparison adds 0 or 1. NaN is unequal even to itself, so an unused param1 can
			// be recognised only with isnan.
			count += c.command == MAV_CMD_DO_DIGICAM_CONTROL && c.param5 == 1.0f && isnan(c.param1);
		}

		return count;
	};

	// Two rounds are needed to show that image numbers carry over from one trigger to the next.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		const size_t from = peer->mark();
		trigger.timestamp = hrt_absolute_time();
		trigger.seq = 8 + round;
		trigger.feedback = false;
		trigger_pub.publish(trigger);
		// The wait ends at six or more, because several commands may arrive between two looks and
		// an exact match could be missed. The exact counts are checked afterwards.
		ASSERT_TRUE(peer->until([&] { return captures(from).size() >= 6 && digicams(from) >= 6; }, 3000));
		mavlink_camera_trigger_t msg{};
		ASSERT_TRUE(wait_message<mavlink_camera_trigger_t>(MAVLINK_MSG_ID_CAMERA_TRIGGER, mavlink_msg_camera_trigger_decode,
				msg, [](const mavlink_camera_trigger_t &) { return true; }, 3000, from));
		EXPECT_EQ(msg.seq, trigger.seq);
		const std::vector<mavlink_command_long_t> commands = captures(from);
		// This has to stop the test on a mismatch, since the loop below indexes six elements.
		ASSERT_EQ(commands.size(), 6u);

		for (int i = 0; i < 6; i++) {
			EXPECT_EQ(commands[i].target_component, MAV_COMP_ID_CAMERA + i);
			// Round 0 expects images 0 to 5 and round 1 expects 6 to 11. The number does not
			// follow seq, which is 8 and then 9, and the feedback record has used up none.
			EXPECT_EQ(commands[i].param4, static_cast<float>(6 * round + i)) << "image numbers run on";
			EXPECT_EQ(commands[i].param3, 1.0f);
		}

		EXPECT_EQ(digicams(from), 6u);
	}
}

// An attitude that came in over MAVLink must not be sent out again. One with received_from_mavlink
// cleared must be sent, with its flags and device id intact.
TEST_F(StreamsTest, GimbalAttitudeFromMavlinkIsNotEchoed)
{
	rate("GIMBAL_DEVICE_ATTITUDE_STATUS", "50");
	vEDO::Publication<gimbal_device_attitude_status_s> pub{ORB_ID(gimbal_device_attitude_status)};
	gimbal_device_attitude_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.q[0] = 1.0f;
	status.gimbal_device_id = 3;
	status.received_from_mavlink = true;
	const size_t start = peer->mark();
	pub.publish(status);
	peer->listen(300);
	EXPECT_TRUE(peer->of(MAVLINK_MSG_ID_GIMBAL_DEVICE_ATTITUDE_STATUS, start).empty());

	status.timestamp = hrt_absolute_time();
	status.received_from_mavlink = false;
	// Set only in the second record, so the flags check below also tells which of the two was
	// sent.
	status.device_flags = 0x28;
	pub.publish(status);
	mavlink_gimbal_device_attitude_status_t msg{};
	ASSERT_TRUE(wait_message<mavlink_gimbal_device_attitude_status_t>(MAVLINK_MSG_ID_GIMBAL_DEVICE_ATTITUDE_STATUS,
			mavlink_msg_gimbal_device_attitude_status_decode, msg,
	[](const mavlink_gimbal_device_attitude_status_t &) { return true; }));
	EXPECT_EQ(msg.flags, 0x28);
	EXPECT_EQ(msg.gimbal_device_id, 3);
}

// The callsign is kept in two integer parameters of four characters each. One bad character must
// empty the whole callsign and raise one event, while the rest of the configuration is still sent.
TEST_F(StreamsTest, TransponderConfigurationRefusesALowerCaseCallsign)
{
	const param_t part1 = param_find("ADSB_CALLSIGN_1");
	const param_t part2 = param_find("ADSB_CALLSIGN_2");
	// The first character sits in the highest byte, so "AbCD" is 0x41624344. ASCII codes stay
	// below 0x80, so the shift by 24 cannot reach the sign bit.
	int32_t lower = ('A' << 24) | ('b' << 16) | ('C' << 8) | 'D';
	int32_t digits = ('1' << 24) | ('2' << 16) | ('3' << 8) | '4';
	ASSERT_EQ(param_set(part1, &lower), 0);
	ASSERT_EQ(param_set(part2, &digits), 0);
	vEDO::Subscription events{ORB_ID(event)};
	event_s e;

	// Emptying the queue here lets the count below cover only events raised once the stream is set
	// up.
	while (events.update(&e)) {} // what came before

	rate("UAVIONIX_ADSB_OUT_CFG", "20");
	mavlink_uavionix_adsb_out_cfg_t cfg{};
	ASSERT_TRUE(wait_message<mavlink_uavionix_adsb_out_cfg_t>(MAVLINK_MSG_ID_UAVIONIX_ADSB_OUT_CFG,
			mavlink_msg_uavionix_adsb_out_cfg_decode, cfg,
	[](const mavlink_uavionix_adsb_out_cfg_t &) { return true; }));
	// Neither the valid letters of the first half nor the digits of the second are sent on their
	// own.
	EXPECT_EQ(text_of(cfg.callsign, sizeof(cfg.callsign)), "");
	EXPECT_EQ(cfg.rfSelect, 2);
	int critical = 0;

	while (events.update(&e)) {
		// The id holds the component in its top byte and the key in the lower 24 bits: 1 *
		// 16777216 + 8759155 = 25536371.
		critical += e.id == 25536371u && e.log_levels == 0x22;
	}

	EXPECT_EQ(critical, 1) << "one Critical event, component 1, key 8759155";

	// A valid callsign is read when the stream is made again.
	int32_t upper = ('A' << 24) | ('B' << 16) | ('C' << 8) | 'D';
	ASSERT_EQ(param_set(part1, &upper), 0);
	rate("UAVIONIX_ADSB_OUT_CFG", "0");
	rate("UAVIONIX_ADSB_OUT_CFG", "20");
	EXPECT_TRUE(wait_message<mavlink_uavionix_adsb_out_cfg_t>(MAVLINK_MSG_ID_UAVIONIX_ADSB_OUT_CFG,
			mavlink_msg_uavionix_adsb_out_cfg_decode, cfg, [](const mavlink_uavionix_adsb_out_cfg_t &m) {
		// Messages with the empty callsign may still be arriving from the earlier stream, so the
		// wait passes over them until both halves show up joined.
		return text_of(m.callsign, sizeof(m.callsign)) == "ABCD1234";
	}));
	// The wait above uses EXPECT, so a failure there still reaches these resets and the test
	// callsign does not stay set.
	param_reset(part1);
	param_reset(part2);
}

TEST_F(StreamsTest, TransponderDynamicDataAndTrafficReports)
{
	rate("UAVIONIX_ADSB_OUT_DYNAMIC", "20");
	vEDO::PublicationMulti<sensor_gps_s> gps_pub{ORB_ID(vehicle_gps_position)};
	sensor_gps_s gps{};
	gps.timestamp = hrt_absolute_time();
	gps.vel_d_m_s = -2.5f;
	gps.fix_type = 3;
	gps.satellites_used = 9;
	gps_pub.publish(gps);
	mavlink_uavionix_adsb_out_dynamic_t dyn{};
	ASSERT_TRUE(wait_message<mavlink_uavionix_adsb_out_dynamic_t>(MAVLINK_MSG_ID_UAVIONIX_ADSB_OUT_DYNAMIC,
			mavlink_msg_uavionix_adsb_out_dynamic_decode, dyn,
	[](const mavlink_uavionix_adsb_out_dynamic_t &m) { return m.numSats == 9; }));
	// The record gives velocity down in m/s and the message gives it up in cm/s: -2.5 becomes 250.
	EXPECT_EQ(dyn.velVert, 250) << "up is positive";
	EXPECT_EQ(dyn.squawk, 1200);

	rate("ADSB_VEHICLE", "50");
	vEDO::Publication<transponder_report_s> traffic_pub{ORB_ID(transponder_report)};
	transponder_report_s report{};
	report.timestamp = hrt_absolute_time();
	report.icao_address = 0x111111;
	report.flags = transponder_report_s::VYR_ADSB_FLAGS_VALID_COORDS;
	traffic_pub.publish(report); // received from the transponder itself: not echoed
	report.icao_address = 0x222222;
	report.heading = static_cast<float>(M_PI) / 2.0f;
	report.ver_velocity = -1.5f;
	// RETRANSLATE marks a report that may be passed on to the link. It steers the forwarding only
	// and must not appear in the flags sent.
	report.flags = transponder_report_s::VYR_ADSB_FLAGS_VALID_COORDS | transponder_report_s::VYR_ADSB_FLAGS_VALID_HEADING
		       | transponder_report_s::VYR_ADSB_FLAGS_RETRANSLATE;
	const size_t start = peer->mark();
	traffic_pub.publish(report);
	mavlink_adsb_vehicle_t vehicle{};
	ASSERT_TRUE(wait_message<mavlink_adsb_vehicle_t>(MAVLINK_MSG_ID_ADSB_VEHICLE, mavlink_msg_adsb_vehicle_decode, vehicle,
	[](const mavlink_adsb_vehicle_t &m) { return m.ICAO_address == 0x222222; }, 3000, start));
	// Valid coordinates are bit 0 and valid heading is bit 2, so 1 + 4 = 5.
	EXPECT_EQ(vehicle.flags, 0x5) << "the validity bits only";
	// The heading goes from radians to hundredths of a degree: pi / 2 is 90 degrees, sent as 9000.
	EXPECT_EQ(vehicle.heading, 9000);
	// From m/s to cm/s with the sign kept, unlike velVert above, which is turned round.
	EXPECT_EQ(vehicle.ver_velocity, -150);

	for (const Received &r : peer->of(MAVLINK_MSG_ID_ADSB_VEHICLE, start)) {
		EXPECT_NE(decoded(&r, mavlink_msg_adsb_vehicle_decode).ICAO_address, 0x111111u);
	}
}

TEST_F(StreamsTest, RemoteIdLocationAndSystem)
{
	rate("OPEN_DRONE_ID_LOCATION", "20");
	rate("OPEN_DRONE_ID_SYSTEM", "20");
	vEDO::PublicationMulti<sensor_gps_s> gps_pub{ORB_ID(vehicle_gps_position)};
	vEDO::Publication<home_position_s> home_pub{ORB_ID(home_position)};
	// A record older than 10 s leaves the position unknown.
	ASSERT_TRUE(vyr_test::wait_for([] { return hrt_absolute_time() > 12000000; }, 15000));
	sensor_gps_s gps{};
	gps.timestamp = hrt_absolute_time() - 11000000;
	gps.fix_type = 3;
	gps.latitude_deg = 47.0;
	gps.longitude_deg = 8.0;
	gps.vel_ned_valid = true;
	gps.vel_n_m_s = 1.0f;
	gps.vel_d_m_s = -80.0f;
	gps_pub.publish(gps);
	const size_t start = peer->mark();
	peer->listen(300);

	for (const Received &r : peer->of(MAVLINK_MSG_ID_OPEN_DRONE_ID_LOCATION, start)) {
		const mavlink_open_drone_id_location_t loc = decoded(&r, mavlink_msg_open_drone_id_location_decode);
		EXPECT_EQ(loc.latitude, 0);
		// The stale record does carry a latitude and a speed, yet none of it may be sent. 6300 and
		// 36100 are the values the message reserves for an unknown vertical speed and direction.
		EXPECT_EQ(loc.speed_vertical, 6300) << "unknown";
		EXPECT_EQ(loc.direction, 36100);
	}

	// Fresh: 80 m/s up is beyond what the message holds.
	gps.timestamp = hrt_absolute_time();
	gps.time_utc_usec = (1546300800ull + 7200ull) * 1000000ull + 12345678ull; // 2019-01-01 02:00:12.345678
	gps.altitude_msl_m = 400.0;
	gps.altitude_ellipsoid_m = 450.0;
	gps_pub.publish(gps);
	mavlink_open_drone_id_location_t loc{};
	ASSERT_TRUE(wait_message<mavlink_open_drone_id_location_t>(MAVLINK_MSG_ID_OPEN_DRONE_ID_LOCATION,
			mavlink_msg_open_drone_id_location_decode, loc,
	[](const mavlink_open_drone_id_location_t &m) { return m.latitude == 470000000; }));
	// 80 m/s would be 8000 cm/s. It is held at 6200, which also keeps it apart from 6300, the mark
	// for unknown.
	EXPECT_EQ(loc.speed_vertical, 6200);
	EXPECT_EQ(loc.direction, 0) << "north";
	EXPECT_EQ(loc.speed_horizontal, 100);
	EXPECT_FLOAT_EQ(loc.altitude_geodetic, 400.0f);
	// The full hours drop out of 02:00:12.345678. The tolerance of 0.001 covers the digits beyond
	// the millisecond.
	EXPECT_NEAR(loc.timestamp, 12.345f, 0.001f) << "seconds after the full hour";

	home_position_s home{};
	home.timestamp = hrt_absolute_time();
	home.lat = 47.5;
	home.lon = 8.5;
	home.alt = 500.0f;
	home.valid_alt = true;
	home.valid_hpos = true;
	home_pub.publish(home);
	// Only the timestamp is renewed, so that the record counts as fresh. Its UTC time and its two
	// altitudes stay as set above and feed the values expected below.
	gps.timestamp = hrt_absolute_time();
	gps_pub.publish(gps);
	mavlink_open_drone_id_system_t system{};
	ASSERT_TRUE(wait_message<mavlink_open_drone_id_system_t>(MAVLINK_MSG_ID_OPEN_DRONE_ID_SYSTEM,
			mavlink_msg_open_drone_id_system_decode, system,
	[](const mavlink_open_drone_id_system_t &) { return true; }));
	// Two hours and twelve whole seconds: 7200 + 12, with the fraction dropped.
	EXPECT_EQ(system.timestamp, 7212u) << "seconds since 2019";
	EXPECT_EQ(system.operator_latitude, 475000000);
	// The home altitude is moved to the ellipsoid by the difference between the GPS record's two
	// altitudes: 500 + (450 - 400) = 550.
	EXPECT_FLOAT_EQ(system.operator_altitude_geo, 550.0f);
	EXPECT_EQ(system.area_count, 1);
}

// Setting a rate must not make these two messages periodic. Each one is sent only in answer to a
// request for its id.
TEST_F(StreamsTest, ComponentMetadataOnlyOnRequest)
{
	rate("COMPONENT_METADATA", "50");
	rate("COMPONENT_INFORMATION", "50");
	size_t from = peer->mark();
	peer->listen(400);
	EXPECT_TRUE(peer->of(MAVLINK_MSG_ID_COMPONENT_METADATA, from).empty()) << "whatever the rate";
	EXPECT_TRUE(peer->of(MAVLINK_MSG_ID_COMPONENT_INFORMATION, from).empty());

	request_message(MAVLINK_MSG_ID_COMPONENT_METADATA);
	const Received *r = peer->wait_for_id(MAVLINK_MSG_ID_COMPONENT_METADATA, 3000, &from);
	// Stops here when no answer came, because the next line decodes through this pointer.
	ASSERT_NE(r, nullptr);
	const mavlink_component_metadata_t metadata = decoded(r, mavlink_msg_component_metadata_decode);
	EXPECT_STREQ(metadata.uri, "mftp://etc/extras/component_general.json.xz");
	EXPECT_EQ(metadata.file_crc, component_general_metadata_crc);

	request_message(MAVLINK_MSG_ID_COMPONENT_INFORMATION);
	r = peer->wait_for_id(MAVLINK_MSG_ID_COMPONENT_INFORMATION, 3000, &from);
	ASSERT_NE(r, nullptr);
	const mavlink_component_information_t info = decoded(r, mavlink_msg_component_information_decode);
	EXPECT_STREQ(info.general_metadata_uri, "mftp://etc/extras/component_general.json.xz");
	EXPECT_EQ(info.general_metadata_file_crc, component_general_metadata_crc);
	EXPECT_STREQ(info.peripherals_metadata_uri, "");
}

// A name that fills all ten bytes of the record must still leave room for a terminator in the
// message.
TEST_F(StreamsTest, DebugNamesAreCutToNineCharacters)
{
	rate("DEBUG_VECT", "50");
	vEDO::Publication<debug_vect_s> pub{ORB_ID(debug_vect)};
	debug_vect_s v{};
	v.timestamp = hrt_absolute_time();
	memcpy(v.name, "ABCDEFGHIJ", 10); // all ten, no terminator
	v.x = 1.5f;
	pub.publish(v);
	mavlink_debug_vect_t msg{};
	ASSERT_TRUE(wait_message<mavlink_debug_vect_t>(MAVLINK_MSG_ID_DEBUG_VECT, mavlink_msg_debug_vect_decode, msg,
	[](const mavlink_debug_vect_t &m) { return m.x == 1.5f; }));
	// The J gives way to the terminator. Had it been copied, text_of would return all ten
	// characters.
	EXPECT_EQ(text_of(msg.name, sizeof(msg.name)), "ABCDEFGHI");
}

// A satellite link: HIGH_LATENCY2 alone, sent while the ground link is lost.
class HighLatencyTest : public StreamsTest
{
protected:
	std::string start_options() const override { return "-m iridium -r 100000"; }

	// The fixture's own set-up comes first, because rate() needs a link to act on. The status then
	// reports the ground connection as lost, without which this link would stay silent, and a
	// mission mode that the test later finds in custom_mode.
	void SetUp() override
	{
		StreamsTest::SetUp();
		vehicle_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.gcs_connection_lost = true;
		status.nav_state = vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION;
		_status_pub.publish(status);
		rate("HIGH_LATENCY2", "20");
	}

	// A member, so that the publication outlives SetUp and lasts through the test body.
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
};

TEST_F(HighLatencyTest, AltitudeAndDistanceLimitsAndNothingWithoutNews)
{
	vEDO::Publication<vehicle_global_position_s> gpos_pub{ORB_ID(vehicle_global_position)};
	vEDO::Publication<vehicle_local_position_s> lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<position_controller_status_s> pos_ctrl_pub{ORB_ID(position_controller_status)};
	vehicle_local_position_s lpos{};
	lpos.timestamp = hrt_absolute_time();
	lpos_pub.publish(lpos);

	const struct {
		float alt;
		int16_t expected;
	} altitudes[] = {{-0.4f, 0}, {-0.6f, -1}, {40000.0f, 32767}, {123.5f, 124}};

	for (const auto &a : altitudes) {
		SCOPED_TRACE(a.alt);
		vehicle_global_position_s gpos{};
		gpos.timestamp = hrt_absolute_time();
		gpos.lat = 10.0;
		gpos.alt = a.alt;
		// All rounds use the same latitude, so without this mark a message from the round before
		// could satisfy the wait.
		const size_t from = peer->mark();
		gpos_pub.publish(gpos);
		mavlink_high_latency2_t hl{};
		ASSERT_TRUE(wait_message<mavlink_high_latency2_t>(MAVLINK_MSG_ID_HIGH_LATENCY2, mavlink_msg_high_latency2_decode, hl,
		[](const mavlink_high_latency2_t &m) { return m.latitude == 100000000; }, 3000, from));
		EXPECT_EQ(hl.altitude, a.expected);
		EXPECT_EQ(hl.custom_mode, 0x0404) << "mission: main mode 4, sub mode 4";
		EXPECT_EQ(hl.autopilot, MAV_AUTOPILOT_VYR);
	}

	position_controller_status_s pos_ctrl{};
	pos_ctrl.timestamp = hrt_absolute_time();
	pos_ctrl.wp_dist = 700000.0f;
	pos_ctrl_pub.publish(pos_ctrl);
	mavlink_high_latency2_t hl{};
	ASSERT_TRUE(wait_message<mavlink_high_latency2_t>(MAVLINK_MSG_ID_HIGH_LATENCY2, mavlink_msg_high_latency2_decode, hl,
	[](const mavlink_high_latency2_t &m) { return m.target_distance != 0; }));
	// 700000 m is 70000 units, more than 16 bits can hold. The value must stop at the maximum,
	// where merely dropping the upper bits would give 4464.
	EXPECT_EQ(hl.target_distance, 65535) << "700 km in units of 10 m";

	// No new record and no samples: nothing to report.
	peer->listen(200);
	const size_t from = peer->mark();
	peer->listen(600);
	EXPECT_TRUE(peer->of(MAVLINK_MSG_ID_HIGH_LATENCY2, from).empty());
}

} // namespace
