// The position, sensor, power and control-input streams on a link: records published on the bus,
// the messages read at the other end (mavlink_streams_test_fixture.h).
#include "mavlink_streams_test_fixture.h"

#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/airspeed_validated.h>
#include <vEDO/topics/battery_info.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_imu.h>
#include <vEDO/topics/vehicle_imu_status.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_local_position_setpoint.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

namespace
{

using namespace streams_test;

// Exercises a running link from end to end: a test sets a stream's rate, publishes records and
// checks the decoded messages that reach the peer. mark() notes a place in what the peer has
// received, and searches from it leave out older messages, so it is usually taken before the
// publish it belongs to. wait_message() takes a condition on a published value, which passes over
// messages sent before the record arrived. That a stream stays silent, or sends no more than it
// should, is checked by listening for a fixed time and then looking at what came.
TEST_F(StreamsTest, GlobalPositionAndHudWithoutHomeOrAirspeedSources)
{
	rate("GLOBAL_POSITION_INT", "50");
	rate("VFR_HUD", "50");
	vEDO::Publication<vehicle_global_position_s> gpos_pub{ORB_ID(vehicle_global_position)};
	vEDO::Publication<vehicle_local_position_s> lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<airspeed_validated_s> airspeed_pub{ORB_ID(airspeed_validated)};
	vEDO::Publication<actuator_armed_s> armed_pub{ORB_ID(actuator_armed)};

	actuator_armed_s armed{};
	armed.timestamp = hrt_absolute_time();
	armed_pub.publish(armed);
	airspeed_validated_s airspeed{};
	airspeed.timestamp = hrt_absolute_time();
	airspeed.airspeed_source = airspeed_validated_s::SOURCE_GROUND_MINUS_WIND;
	airspeed.calibrated_airspeed_m_s = 12.0f;
	airspeed_pub.publish(airspeed);
	vehicle_local_position_s lpos{};
	lpos.timestamp = hrt_absolute_time();
	// Chosen as a 3-4-5 triangle: the ground speed is 5 m/s, and in cm/s the components are 300
	// and -400. The z axis points down, so vz = -1.5 reads as a climb of +1.5.
	lpos.vx = 3.0f;
	lpos.vy = -4.0f;
	lpos.vz = -1.5f;
	lpos.v_z_valid = true;
	// -0.1 rad plus one turn is 6.18319 rad or 354.27 degrees: 35427 in hundredths for
	// GLOBAL_POSITION_INT, 354 in whole degrees for VFR_HUD.
	lpos.heading = -0.1f;
	lpos.z_valid = true;
	lpos.z_global = true;
	// ref_alt - z = 500 + 12.25 = 512.25 m, the same altitude as in the global record, so both
	// sources agree.
	lpos.ref_alt = 500.0f;
	lpos.z = -12.25f;
	vehicle_global_position_s gpos{};
	gpos.timestamp = hrt_absolute_time();
	gpos.lat = 47.3977419;
	gpos.lon = 8.5455938;
	gpos.alt = 512.25f;
	const size_t start = peer->mark();
	// The local record goes first: the wait below matches on the altitude of the global record,
	// while the velocities checked afterwards exist only in the local one.
	lpos_pub.publish(lpos);
	gpos_pub.publish(gpos);

	mavlink_global_position_int_t g{};
	ASSERT_TRUE(wait_message<mavlink_global_position_int_t>(MAVLINK_MSG_ID_GLOBAL_POSITION_INT,
			mavlink_msg_global_position_int_decode, g,
	[](const mavlink_global_position_int_t &m) { return m.alt == 512250; }, 3000, start));
	EXPECT_EQ(g.relative_alt, g.alt) << "no home: relative to nothing";
	EXPECT_EQ(g.hdg, 35427) << "-0.1 rad wrapped into one turn";
	EXPECT_EQ(g.lat, 473977419);
	EXPECT_EQ(g.vx, 300);
	EXPECT_EQ(g.vy, -400);

	mavlink_vfr_hud_t hud{};
	// The condition skips HUD messages sent before the local position arrived, whose ground speed
	// would not yet be 5.
	ASSERT_TRUE(wait_message<mavlink_vfr_hud_t>(MAVLINK_MSG_ID_VFR_HUD, mavlink_msg_vfr_hud_decode, hud,
	[](const mavlink_vfr_hud_t &m) { return m.groundspeed > 4.9f; }, 3000, start));
	EXPECT_EQ(hud.heading, 354);
	EXPECT_TRUE(isnan(hud.airspeed)) << "an estimate from ground speed and wind is no airspeed source";
	EXPECT_EQ(hud.throttle, 0) << "disarmed";
	EXPECT_FLOAT_EQ(hud.alt, 512.25f);
	EXPECT_FLOAT_EQ(hud.climb, 1.5f);
	EXPECT_FLOAT_EQ(hud.groundspeed, 5.0f);

	// With a home altitude GLOBAL_POSITION_INT is relative to it.
	vEDO::Publication<home_position_s> home_pub{ORB_ID(home_position)};
	home_position_s home{};
	home.timestamp = hrt_absolute_time();
	home.alt = 500.0f;
	home.valid_alt = true;
	// Home goes out ahead of the two position records. These are published again with fresh
	// timestamps, so there is new data to send once home is known.
	home_pub.publish(home);
	lpos.timestamp = hrt_absolute_time();
	lpos_pub.publish(lpos);
	gpos.timestamp = hrt_absolute_time();
	gpos_pub.publish(gpos);
	// 512.25 m less the home altitude of 500 m is 12.25 m, or 12250 mm.
	EXPECT_TRUE(wait_message<mavlink_global_position_int_t>(MAVLINK_MSG_ID_GLOBAL_POSITION_INT,
			mavlink_msg_global_position_int_decode, g,
	[](const mavlink_global_position_int_t &m) { return m.relative_alt == 12250; }));
}

TEST_F(StreamsTest, HomePositionOnlyWithAValidHorizontalPosition)
{
	rate("HOME_POSITION", "50");
	vEDO::Publication<home_position_s> home_pub{ORB_ID(home_position)};
	home_position_s home{};
	home.timestamp = hrt_absolute_time();
	home.lat = 47.5;
	home.lon = 8.25;
	home.alt = 400.0f;
	home.yaw = 1.0f;
	home.valid_alt = true;
	home.valid_hpos = false;
	home_pub.publish(home);
	// The first 300 ms give the link time to take up the record; what counts is the second window,
	// in which a 50 Hz stream would have had about 15 chances to send.
	peer->listen(300);
	const size_t from = peer->mark();
	peer->listen(300);
	EXPECT_TRUE(peer->of(MAVLINK_MSG_ID_HOME_POSITION, from).empty()) << "no valid horizontal position";

	home.timestamp = hrt_absolute_time();
	home.valid_hpos = true;
	home_pub.publish(home);
	mavlink_home_position_t msg{};
	ASSERT_TRUE(wait_message<mavlink_home_position_t>(MAVLINK_MSG_ID_HOME_POSITION, mavlink_msg_home_position_decode, msg,
	[](const mavlink_home_position_t &) { return true; }));
	EXPECT_EQ(msg.latitude, 475000000);
	EXPECT_EQ(msg.altitude, 400000);
	// A pure yaw of 1 rad becomes a quaternion with half the angle: w = cos(0.5), z = sin(0.5).
	EXPECT_NEAR(msg.q[0], cosf(0.5f), 1e-6f);
	EXPECT_NEAR(msg.q[3], sinf(0.5f), 1e-6f);
	// The message carries the record's own time, which also shows that it stems from the second
	// publish and not from the refused one.
	EXPECT_EQ(msg.time_usec, home.timestamp);
}

TEST_F(StreamsTest, GpsGlobalOriginOncePerChangeAndAgainOnRequest)
{
	rate("GPS_GLOBAL_ORIGIN", "50");
	vEDO::Publication<vehicle_local_position_s> lpos_pub{ORB_ID(vehicle_local_position)};
	vehicle_local_position_s lpos{};
	lpos.xy_global = true;
	lpos.z_global = true;
	// This stamp tells one origin from the next. The record's own timestamp changes with each
	// publish and does not count as a new origin.
	lpos.ref_timestamp = 777;
	lpos.ref_lat = 47.12345678;
	lpos.ref_lon = -122.5;
	lpos.ref_alt = 123.4567f;
	const size_t start = peer->mark();

	// lpos is captured by reference, so the second call publishes the changed ref_timestamp. The
	// 40 ms between records are two intervals of the 50 Hz stream, which gives it the chance to
	// see them one by one.
	const auto publish_times = [&](int n) {
		for (int i = 0; i < n; i++) {
			lpos.timestamp = hrt_absolute_time();
			lpos_pub.publish(lpos);
			peer->listen(40);
		}
	};
	publish_times(10);
	mavlink_gps_global_origin_t origin{};
	ASSERT_TRUE(wait_message<mavlink_gps_global_origin_t>(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN,
			mavlink_msg_gps_global_origin_decode, origin,
	[](const mavlink_gps_global_origin_t &m) { return m.time_usec == 777; }, 3000, start));
	// 47.12345678 x 10^7 is 471234567.8; plain truncation would end in 567. The altitude rounds
	// likewise, from 123456.7 to 123457 mm.
	EXPECT_EQ(origin.latitude, 471234568) << "rounded";
	EXPECT_EQ(origin.longitude, -1225000000);
	EXPECT_EQ(origin.altitude, 123457);
	EXPECT_EQ(peer->of(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN, start).size(), 1u) << "ten records, one origin";

	// A request sends the same origin again.
	size_t from = peer->mark();
	request_message(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN);
	EXPECT_NE(peer->wait_for_id(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN, 3000, &from), nullptr);

	// A moved origin goes out once.
	lpos.ref_timestamp = 888;
	// Marked anew so that the answer to the request above is not counted with the moved origin.
	from = peer->mark();
	publish_times(10);
	EXPECT_TRUE(wait_message<mavlink_gps_global_origin_t>(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN,
			mavlink_msg_gps_global_origin_decode, origin,
	[](const mavlink_gps_global_origin_t &m) { return m.time_usec == 888; }, 3000, from));
	// Leaves time for an unwanted repeat to arrive before the count. Position and altitude are
	// unchanged, so the new stamp alone has to trigger the send.
	peer->listen(200);
	EXPECT_EQ(peer->of(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN, from).size(), 1u);
}

TEST_F(StreamsTest, PositionTargetMarksUnsetComponentsAndAttitudeTargetFollowsRates)
{
	rate("POSITION_TARGET_LOCAL_NED", "50");
	vEDO::Publication<vehicle_local_position_setpoint_s> sp_pub{ORB_ID(vehicle_local_position_setpoint)};
	vehicle_local_position_setpoint_s sp{};
	sp.timestamp = hrt_absolute_time();
	sp.x = 1.0f;
	sp.y = 2.0f;
	sp.z = -3.0f;
	// NAN means the component is not set. The mask gets bits 3, 4 and 5 for the three velocities:
	// 8 + 16 + 32 = 0x38. The accelerations and yaw rate are 0 from the initialiser and so count
	// as set.
	sp.vx = NAN;
	sp.vy = NAN;
	sp.vz = NAN;
	sp.yaw = 0.5f;
	sp_pub.publish(sp);
	mavlink_position_target_local_ned_t target{};
	ASSERT_TRUE(wait_message<mavlink_position_target_local_ned_t>(MAVLINK_MSG_ID_POSITION_TARGET_LOCAL_NED,
			mavlink_msg_position_target_local_ned_decode, target,
	[](const mavlink_position_target_local_ned_t &m) { return m.z == -3.0f; }));
	EXPECT_EQ(target.type_mask, 0x38) << "the three velocities";
	EXPECT_EQ(target.coordinate_frame, MAV_FRAME_LOCAL_NED);

	// An attitude setpoint goes out with the rate setpoint's rates.
	rate("ATTITUDE_TARGET", "50");
	vEDO::Publication<vehicle_attitude_setpoint_s> att_sp_pub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Publication<vehicle_rates_setpoint_s> rates_pub{ORB_ID(vehicle_rates_setpoint)};
	vehicle_rates_setpoint_s rates{};
	rates.timestamp = hrt_absolute_time();
	rates.roll = 0.1f;
	// Published ahead of the attitude setpoint, so that its rates are already known when that
	// setpoint triggers a message.
	rates_pub.publish(rates);
	vehicle_attitude_setpoint_s att_sp{};
	att_sp.timestamp = hrt_absolute_time();
	att_sp.q_d[0] = 1.0f;
	// With 0.8 on the x axis the length is sqrt(0.36 + 0.64) = 1, a value that neither component
	// alone would give.
	att_sp.thrust_body[2] = -0.6f;
	att_sp.thrust_body[0] = 0.8f;
	att_sp_pub.publish(att_sp);
	mavlink_attitude_target_t att{};
	ASSERT_TRUE(wait_message<mavlink_attitude_target_t>(MAVLINK_MSG_ID_ATTITUDE_TARGET, mavlink_msg_attitude_target_decode,
			att, [](const mavlink_attitude_target_t &m) {
				// The rates alone may already have sent one (without thrust) before the setpoint came.
				return m.body_roll_rate == 0.1f && m.thrust > 0.f;
			}));
	EXPECT_FLOAT_EQ(att.thrust, 1.0f) << "the length of the thrust vector";

	// Within 0.5 s of that setpoint new rate setpoints send nothing; after it they do. The link
	// runs on the host's clock here, and a loaded host may hold the test or the link back past
	// those 0.5 s: only messages the peer had received before they ended (on the peer's clock,
	// with 2 ms for the two clocks' rounding) were surely sent within them, and only those are
	// looked at.
	const size_t from = peer->mark();
	rates.timestamp = hrt_absolute_time();
	rates.roll = 0.2f;
	rates_pub.publish(rates);
	// Stops 100 ms short of the 0.5 s, so the listening ends inside the quiet time on a host that
	// keeps up.
	const hrt_abstime quiet_until = att_sp.timestamp + 400000;
	// Carries the end of the 0.5 s over to the peer's millisecond clock by way of the setpoint's
	// age: if the peer's clock reads 10000 and the setpoint is 30 ms old, the window ends at 10000
	// - 30 + 500 - 2 = 10468.
	const uint64_t window_end_ms = mavlink_test::now_ms() - (hrt_absolute_time() - att_sp.timestamp) / 1000 + 500 - 2;

	while (hrt_absolute_time() < quiet_until) {
		peer->listen(20);
	}

	for (const Received &r : peer->of(MAVLINK_MSG_ID_ATTITUDE_TARGET, from)) {
		if (r.at_ms < window_end_ms) {
			EXPECT_NE(decoded(&r, mavlink_msg_attitude_target_decode).body_roll_rate, 0.2f) << "rates within 0.5 s";
		}
	}

	// Each round publishes a new record, because a single one might fall within the 0.5 s and be
	// passed over. The value 0.3 tells these messages from the 0.1 and 0.2 sent before, and floats
	// cross the link unchanged, so an exact comparison works.
	EXPECT_TRUE(peer->until([&] {
		rates.timestamp = hrt_absolute_time();
		rates.roll = 0.3f;
		rates_pub.publish(rates);
		peer->listen(30);

		for (const Received &r : peer->of(MAVLINK_MSG_ID_ATTITUDE_TARGET, from)) {
			if (decoded(&r, mavlink_msg_attitude_target_decode).body_roll_rate == 0.3f) {
				return true;
			}
		}

		return false;
	}, 3000)) << "rate-controlled flight: the rate setpoints go out";
}

TEST_F(StreamsTest, ScaledImuHighresImuAndVibration)
{
	rate("SCALED_IMU", "50");
	rate("VIBRATION", "50");
	vEDO::PublicationMulti<vehicle_imu_s> imu_pub{ORB_ID(vehicle_imu)};
	vEDO::PublicationMulti<vehicle_imu_status_s> status_pub{ORB_ID(vehicle_imu_status)};
	vEDO::Publication<sensor_selection_s> selection_pub{ORB_ID(sensor_selection)};
	// The publisher's instance depends on how many came before it; the checks below count on this
	// one being the first.
	ASSERT_EQ(imu_pub.get_instance(), 0) << "the first IMU of this program";

	// The selection first: VIBRATION is sent when an IMU status is new, with the metrics of the
	// selected accelerometer as known then; a status published before the selection may go out
	// alone (metrics 0), and nothing new comes after it.
	sensor_selection_s selection{};
	selection.timestamp = hrt_absolute_time();
	selection.accel_device_id = 0x1234;
	selection_pub.publish(selection);

	vehicle_imu_status_s status{};
	status.timestamp = hrt_absolute_time();
	// The same id as in the selection, which makes this status the source of the vibration
	// metrics. The IMU record further down first carries another id.
	status.accel_device_id = 0x1234;
	status.temperature_accel = NAN;
	// With the accelerometer's temperature NAN, this one remains. In hundredths of a degree it is
	// 0.4, which would truncate to 0, and 0 on the wire means no temperature; hence the 1 expected
	// below.
	status.temperature_gyro = 0.004f;
	// Powers of two, so the sum of 7 in the first clipping field proves that each axis is counted
	// exactly once.
	status.accel_clipping[0] = 1;
	status.accel_clipping[1] = 2;
	status.accel_clipping[2] = 4;
	status.accel_vibration_metric = 0.7f;
	status.gyro_vibration_metric = 0.2f;
	status.delta_angle_coning_metric = 0.01f;
	// The status goes out before the IMU record because SCALED_IMU takes its temperature from it,
	// and the wait below matches on the IMU record's time.
	status_pub.publish(status);
	vehicle_imu_s imu{};
	imu.timestamp = hrt_absolute_time();
	imu.timestamp_sample = imu.timestamp;
	imu.accel_device_id = 0x9999; // not the selected one
	imu.delta_velocity_dt = 5000;
	imu.delta_angle_dt = 5000;
	// A delta velocity is the acceleration summed over delta_velocity_dt; divided by 5 ms it gives
	// -9.80665 m/s^2 again, which is -1000 in thousandths of g.
	imu.delta_velocity[2] = -9.80665f * 0.005f;
	const size_t start = peer->mark();
	imu_pub.publish(imu);

	mavlink_scaled_imu_t scaled{};
	ASSERT_TRUE(wait_message<mavlink_scaled_imu_t>(MAVLINK_MSG_ID_SCALED_IMU, mavlink_msg_scaled_imu_decode, scaled,
	[&](const mavlink_scaled_imu_t &m) { return m.time_boot_ms == imu.timestamp / 1000; }, 3000, start));
	EXPECT_EQ(scaled.zacc, -1000) << "the record's -9.8066502 m/s^2 x 1000 x 0.10197162, truncated";
	EXPECT_EQ(scaled.temperature, 1) << "0.004 degC is no 'no temperature'";

	mavlink_vibration_t vib{};
	ASSERT_TRUE(wait_message<mavlink_vibration_t>(MAVLINK_MSG_ID_VIBRATION, mavlink_msg_vibration_decode, vib,
	[](const mavlink_vibration_t &m) { return m.clipping_0 == 7; }, 3000, start));
	// The three vibration fields are not axes here: x carries the coning metric, y the gyro metric
	// and z the accelerometer metric.
	EXPECT_FLOAT_EQ(vib.vibration_x, 0.01f);
	EXPECT_FLOAT_EQ(vib.vibration_y, 0.2f);
	EXPECT_FLOAT_EQ(vib.vibration_z, 0.7f);

	// HIGHRES_IMU (ONBOARD's default) sends nothing while the selected accelerometer has no IMU.
	peer->listen(300);
	EXPECT_TRUE(peer->of(MAVLINK_MSG_ID_HIGHRES_IMU, start).empty());
	// The same measurement under the selected id: nothing but the id and the timestamp differs
	// from the record that HIGHRES_IMU ignored.
	imu.accel_device_id = 0x1234;
	imu.timestamp = hrt_absolute_time();
	imu_pub.publish(imu);
	mavlink_highres_imu_t highres{};
	ASSERT_TRUE(wait_message<mavlink_highres_imu_t>(MAVLINK_MSG_ID_HIGHRES_IMU, mavlink_msg_highres_imu_decode, highres,
	[](const mavlink_highres_imu_t &) { return true; }));
	EXPECT_NEAR(highres.zacc, -9.80665f, 1e-4f);
	// The low six bits stand for the three accelerometer and three gyro axes; the mask leaves the
	// flags of the other sensors out of the check.
	EXPECT_EQ(highres.fields_updated & 0x3F, 0x3F);
}

TEST_F(StreamsTest, GpsRawSendsNoGpsOnceASecondAfterTheReceiverStops)
{
	rate("GPS_RAW_INT", "20");
	vEDO::PublicationMulti<sensor_gps_s> gps_pub{ORB_ID(sensor_gps)};
	ASSERT_EQ(gps_pub.get_instance(), 0);
	sensor_gps_s gps{};
	gps.timestamp = hrt_absolute_time();
	gps.fix_type = 3;
	gps.latitude_deg = 1.5;
	// A true heading of 0 needs care: on the wire a yaw of 0 means that none is available, so
	// north is sent as 36000 hundredths of a degree.
	gps.heading = 0.0f;
	gps.heading_accuracy = NAN;
	gps.vel_m_s = 2.5f;
	gps_pub.publish(gps);

	mavlink_gps_raw_int_t raw{};
	ASSERT_TRUE(wait_message<mavlink_gps_raw_int_t>(MAVLINK_MSG_ID_GPS_RAW_INT, mavlink_msg_gps_raw_int_decode, raw,
	[](const mavlink_gps_raw_int_t &m) { return m.fix_type == 3; }));
	EXPECT_EQ(raw.yaw, 36000) << "north is not 'no heading'";
	EXPECT_EQ(raw.vel, 250);
	EXPECT_EQ(raw.lat, 15000000);

	// Silence: the no-GPS message, about once a second (the stream runs at 20 Hz).
	const size_t from = peer->mark();
	ASSERT_TRUE(wait_message<mavlink_gps_raw_int_t>(MAVLINK_MSG_ID_GPS_RAW_INT, mavlink_msg_gps_raw_int_decode, raw,
	[](const mavlink_gps_raw_int_t &m) { return m.fix_type == 0; }, 3000, from));
	// 255 and 65535 are the wire's marks for unknown; zeros would read as real measurements.
	EXPECT_EQ(raw.satellites_visible, 255);
	EXPECT_EQ(raw.eph, 65535);
	EXPECT_EQ(raw.cog, 65535);
	// The wait has just returned on the first no-GPS message, so the latest one in the list is
	// that first one. The last check of the test confirms it.
	const uint64_t first = peer->of(MAVLINK_MSG_ID_GPS_RAW_INT, from).back().at_ms;
	// With the first message at 0 s, 2.6 s leave room for two more, at about 1 s and 2 s. The
	// bounds of 2 and 4 allow for a loaded host, while 20 Hz would bring some 50.
	peer->listen(2600);
	std::vector<uint64_t> times;

	for (const Received &r : peer->of(MAVLINK_MSG_ID_GPS_RAW_INT, from)) {
		// The mark was set after the real fix had been received, so none of the messages from
		// there on may show a fix again.
		EXPECT_EQ(decoded(&r, mavlink_msg_gps_raw_int_decode).fix_type, 0);
		times.push_back(r.at_ms);
	}

	ASSERT_GE(times.size(), 2u);
	EXPECT_LE(times.size(), 4u) << "not at the stream's 20 Hz";

	for (size_t i = 1; i < times.size(); i++) {
		// The margin of 100 ms absorbs scheduling and the rounding of the arrival times to
		// milliseconds.
		EXPECT_GE(times[i] - times[i - 1], 900u) << "a second apart";
	}

	EXPECT_EQ(times.front(), first);
}

TEST_F(StreamsTest, DistanceSensorTypeQualityAndInstance)
{
	rate("DISTANCE_SENSOR", "50");
	vEDO::PublicationMulti<distance_sensor_s> dist_pub{ORB_ID(distance_sensor)};
	// The message's id is compared with 0 below, so the publisher has to hold the first instance.
	ASSERT_EQ(dist_pub.get_instance(), 0);
	struct Case {
		const char *name;
		uint8_t type;
		int8_t quality;
		uint8_t wire_type, wire_quality;
	};
	// On the wire a quality of 0 means unknown, whereas the record uses -1 for that. A real 0 % is
	// therefore raised to 1, and -1 becomes 0. Types 0, 1 and 2 are laser, ultrasound and
	// infrared.
	const Case cases[] = {
		{"radar as laser, 0 % as 1", distance_sensor_s::MAV_DISTANCE_SENSOR_RADAR, 0, 0, 1},
		{"ultrasound, unknown quality", distance_sensor_s::MAV_DISTANCE_SENSOR_ULTRASOUND, -1, 1, 0},
		{"infrared", distance_sensor_s::MAV_DISTANCE_SENSOR_INFRARED, 80, 2, 80},
	};
	float distance = 1.0f;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		distance_sensor_s dist{};
		dist.timestamp = hrt_absolute_time();
		dist.type = c.type;
		dist.signal_quality = c.quality;
		// Grows by 1 m per case, giving 200, 300 and 400 cm, so the wait cannot be satisfied by a
		// message left over from the previous case.
		dist.current_distance = distance += 1.0f;
		dist.max_distance = 40.0f;
		// Square metres become square centimetres, a factor of 10^4, so 0.0004 is sent as 4.
		dist.variance = 0.0004f;
		dist.orientation = distance_sensor_s::ROTATION_DOWNWARD_FACING;
		dist_pub.publish(dist);
		const uint16_t cm = static_cast<uint16_t>(distance * 100.0f);
		mavlink_distance_sensor_t msg{};
		ASSERT_TRUE(wait_message<mavlink_distance_sensor_t>(MAVLINK_MSG_ID_DISTANCE_SENSOR, mavlink_msg_distance_sensor_decode,
				msg, [cm](const mavlink_distance_sensor_t &m) { return m.current_distance == cm; }));
		EXPECT_EQ(msg.type, c.wire_type);
		EXPECT_EQ(msg.signal_quality, c.wire_quality);
		EXPECT_EQ(msg.id, 0);
		EXPECT_EQ(msg.max_distance, 4000);
		EXPECT_EQ(msg.covariance, 4);
		EXPECT_EQ(msg.orientation, 25);
	}
}

TEST_F(StreamsTest, BatteryStatusOfAPackAndInfoOnlyWithItsInfoRecord)
{
	rate("BATTERY_STATUS", "50");
	rate("BATTERY_INFO", "50");
	vEDO::PublicationMulti<battery_status_s> battery_pub{ORB_ID(battery_status)};
	vEDO::PublicationMulti<battery_info_s> info_pub{ORB_ID(battery_info)};
	battery_status_s b{};
	b.timestamp = hrt_absolute_time();
	// Ids count from 1 in the records and from 0 in the message, hence the 0 expected below.
	b.id = 1;
	b.connected = true;
	b.voltage_v = 16.8f;
	b.cell_count = 4;
	b.remaining = 0.5f;
	b.capacity = 5000;
	b.state_of_health = 90;
	b.cycle_count = 17;
	// A packed date: years since 1980 from bit 9 up, the month in bits 5 to 8 and the day in the
	// low five bits. 41, 7 and 15 give 15 July 2021, sent as the text 15072021.
	b.manufacture_date = static_cast<uint16_t>((41 << 9) | (7 << 5) | 15);
	b.temperature = NAN;
	const size_t start = peer->mark();
	battery_pub.publish(b);

	mavlink_battery_status_t status{};
	ASSERT_TRUE(wait_message<mavlink_battery_status_t>(MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_decode,
			status, [](const mavlink_battery_status_t &m) { return m.voltages[0] == 16800; }, 3000, start));
	// Without single cell voltages the whole pack's 16800 mV go into the first slot, and the
	// unused slots hold 65535, even though cell_count is 4.
	EXPECT_EQ(status.voltages[1], 65535);
	EXPECT_EQ(status.voltages[9], 65535);
	EXPECT_EQ(status.id, 0);
	EXPECT_EQ(status.battery_remaining, 50);
	peer->listen(200);
	EXPECT_TRUE(peer->of(MAVLINK_MSG_ID_BATTERY_INFO, start).empty()) << "no info record for the battery";

	battery_info_s info{};
	info.timestamp = hrt_absolute_time();
	// Has to equal the battery's id; this is how the info record is matched to its pack.
	info.id = 1;
	strcpy(info.serial_number, "SN-0042");
	info_pub.publish(info);
	b.timestamp = hrt_absolute_time();
	// Disconnecting gives the wait below something to recognise, since a current of -1 means not
	// measured. The remaining charge turns to -1 as well, although the record still says 0.5.
	b.connected = false;
	battery_pub.publish(b);
	ASSERT_TRUE(wait_message<mavlink_battery_status_t>(MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_decode,
			status, [](const mavlink_battery_status_t &m) { return m.current_battery == -1; }));
	EXPECT_EQ(status.battery_remaining, -1);
	// The NAN temperature is sent as the largest int16, the wire's mark for unknown.
	EXPECT_EQ(status.temperature, INT16_MAX);
	mavlink_battery_info_t bi{};
	ASSERT_TRUE(wait_message<mavlink_battery_info_t>(MAVLINK_MSG_ID_BATTERY_INFO, mavlink_msg_battery_info_decode, bi,
	[](const mavlink_battery_info_t &) { return true; }, 3000, start));
	// strnlen() bounds the read to the field, as a text that fills it completely has no
	// terminator.
	EXPECT_EQ(std::string(bi.serial_number, strnlen(bi.serial_number, sizeof(bi.serial_number))), "SN-0042");
	EXPECT_EQ(std::string(bi.manufacture_date, strnlen(bi.manufacture_date, sizeof(bi.manufacture_date))), "15072021");
	EXPECT_FLOAT_EQ(bi.design_capacity, 5.0f);
	// 5000 mAh are 5 Ah of design capacity, and a state of health of 90 % leaves 4.5 Ah.
	EXPECT_FLOAT_EQ(bi.full_charge_capacity, 4.5f);
	EXPECT_EQ(bi.cycle_count, 17);
}

TEST_F(StreamsTest, SixEscsGoOutInTwoBatchesOfEachMessage)
{
	rate("ESC_INFO", "50");
	rate("ESC_STATUS", "50");
	vEDO::Publication<esc_status_s> esc_pub{ORB_ID(esc_status)};
	esc_status_s esc{};
	esc.timestamp = hrt_absolute_time();
	esc.esc_count = 6;
	esc.counter = 42;

	// All eight slots are filled although esc_count is 6, because a batch has room for four and
	// the second one carries slots 6 and 7 too.
	for (int i = 0; i < 8; i++) {
		esc.esc[i].esc_rpm = 1000 * (i + 1);
		esc.esc[i].esc_temperature = 30.0f + i;
		esc.esc[i].esc_errorcount = i;
	}

	const size_t start = peer->mark();
	esc_pub.publish(esc);
	ASSERT_TRUE(peer->until([&] {
		return peer->of(MAVLINK_MSG_ID_ESC_INFO, start).size() >= 2 && peer->of(MAVLINK_MSG_ID_ESC_STATUS, start).size() >= 2;
	}, 3000));
	// Both streams go on running at 50 Hz during this time, so a record sent twice would push the
	// counts past 2.
	peer->listen(200);
	const std::vector<Received> infos = peer->of(MAVLINK_MSG_ID_ESC_INFO, start);
	const std::vector<Received> statuses = peer->of(MAVLINK_MSG_ID_ESC_STATUS, start);
	ASSERT_EQ(infos.size(), 2u) << "one record, two batches";
	ASSERT_EQ(statuses.size(), 2u);

	for (int batch = 0; batch < 2; batch++) {
		SCOPED_TRACE(batch);
		const mavlink_esc_info_t info = decoded(&infos[batch], mavlink_msg_esc_info_decode);
		const mavlink_esc_status_t status = decoded(&statuses[batch], mavlink_msg_esc_status_decode);
		EXPECT_EQ(info.index, 4 * batch);
		EXPECT_EQ(status.index, 4 * batch);
		// The count is that of the whole vehicle, repeated in both batches, and not the number of
		// reports in this one.
		EXPECT_EQ(info.count, 6);
		EXPECT_EQ(info.counter, 42);
		// Traced for batch 1: slot 4 has 34 degrees, sent as 3400 hundredths, and 5000 rpm; slot 5
		// has an error count of 5.
		EXPECT_EQ(info.temperature[0], (30 + 4 * batch) * 100);
		EXPECT_EQ(info.error_count[1], static_cast<uint32_t>(4 * batch + 1));
		EXPECT_EQ(status.rpm[0], 1000 * (4 * batch + 1));
		EXPECT_EQ(status.rpm[3], 1000 * (4 * batch + 4)) << "the second batch carries reports 4 to 7";
	}
}

TEST_F(StreamsTest, RcChannelsAndManualControlScaling)
{
	rate("RC_CHANNELS", "50");
	rate("MANUAL_CONTROL", "50");
	vEDO::Publication<input_rc_s> rc_pub{ORB_ID(input_rc)};
	input_rc_s rc{};
	rc.timestamp = hrt_absolute_time();
	rc.channel_count = 8;
	rc.rssi = 0x1ff;

	// All 18 values are set, not just the 8 in use, so the 65535 expected in channels 9 to 18
	// shows that the stream blanks them instead of passing on 1008 to 1017.
	for (int i = 0; i < 18; i++) {
		rc.values[i] = static_cast<uint16_t>(1000 + i);
	}

	rc_pub.publish(rc);
	mavlink_rc_channels_t channels{};
	ASSERT_TRUE(wait_message<mavlink_rc_channels_t>(MAVLINK_MSG_ID_RC_CHANNELS, mavlink_msg_rc_channels_decode, channels,
	[](const mavlink_rc_channels_t &m) { return m.chancount == 8; }));
	EXPECT_EQ(channels.chan1_raw, 1000);
	EXPECT_EQ(channels.chan8_raw, 1007);
	const uint16_t beyond[] = {channels.chan9_raw, channels.chan10_raw, channels.chan11_raw, channels.chan12_raw,
				   channels.chan13_raw, channels.chan14_raw, channels.chan15_raw, channels.chan16_raw,
				   channels.chan17_raw, channels.chan18_raw
				  };

	for (uint16_t v : beyond) {
		EXPECT_EQ(v, 65535);
	}

	EXPECT_EQ(channels.rssi, 0xff) << "the low byte";

	vEDO::Publication<manual_control_setpoint_s> manual_pub{ORB_ID(manual_control_setpoint)};
	const struct {
		float throttle;
		// The throttle range of -1 to 1 is mapped onto 0 to 1000, so the middle position becomes
		// 500. The other sticks keep their sign and are scaled by 1000.
		int16_t z;
	} throttles[] = {{-1.0f, 0}, {1.0f, 1000}, {0.0f, 500}};

	for (const auto &t : throttles) {
		SCOPED_TRACE(t.throttle);
		manual_control_setpoint_s sp{};
		sp.timestamp = hrt_absolute_time();
		sp.throttle = t.throttle;
		sp.pitch = 0.5f;
		sp.roll = -0.25f;
		// NAN marks an auxiliary input as not set. With just aux2 given, bit 3 is the single bit
		// expected in enabled_extensions; bit 2 would be aux1.
		sp.aux1 = NAN;
		sp.aux2 = 0.5f;
		sp.aux3 = NAN;
		sp.aux4 = NAN;
		sp.aux5 = NAN;
		sp.aux6 = NAN;
		manual_pub.publish(sp);
		mavlink_manual_control_t m{};
		// The three z values differ, so the condition tells this round's message from those of the
		// round before.
		ASSERT_TRUE(wait_message<mavlink_manual_control_t>(MAVLINK_MSG_ID_MANUAL_CONTROL, mavlink_msg_manual_control_decode, m,
		[&](const mavlink_manual_control_t &msg) { return msg.z == t.z; }));
		EXPECT_EQ(m.x, 500);
		EXPECT_EQ(m.y, -250);
		EXPECT_EQ(m.aux2, 500);
		EXPECT_EQ(m.enabled_extensions, 0x8) << "only the auxiliary input that is set";
	}
}

} // namespace
