// Hardware in the loop over a link's port (real clock): a simulator's sensor readings, GNSS fixes,
// ground-truth states and flow become the records of the real drivers and estimators, with a
// simulated battery, and only while the link runs hardware in the loop.
#include "mavlink_inputs_test.h"

#include <lib/geo/MapProjection.hpp>
#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/airspeed.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/differential_pressure.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/sensor_optical_flow.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>

#include <gtest/gtest.h>

#include <math.h>

namespace
{

using mavlink_test::InputLinkTest;
using mavlink_test::Watch;


// The accelerometer and the gyroscope are both checked against this one id. Laid out like the ids
// built with shifts further down, it is (20 << 16) | (1 << 8) | 12.
constexpr uint32_t kImuId = 1310988;
constexpr uint32_t kMagId = 197388;
constexpr uint32_t kBaroId = 6620172;
constexpr uint32_t kDiffPressureId = 1377548;

using mavlink_test::set_param;

// The watches are members, so they are constructed before SetUp() runs and already exist when the
// base fixture is set up. Records are taken one at a time with next(), and a test that later
// checks any() must first have taken the records it expects. Topics that only some tests need are
// watched locally in those tests.
class HilTest : public InputLinkTest
{
protected:
	// The battery parameters are set before the base SetUp(), so they are in place for whatever it
	// starts. They fix the simulated voltage: at 70 % a cell has 0.7 x 4.05 + 0.3 x 3.6 = 3.915 V,
	// and four cells have 15.66 V.
	void SetUp() override
	{
		set_param("BAT1_N_CELLS", int32_t{4});
		set_param("BAT1_V_CHARGED", 4.05f);
		set_param("BAT1_V_EMPTY", 3.6f);
		InputLinkTest::SetUp();
	}

	// The link runs hardware in the loop while the vehicle status says so (and its rate allows).
	void hil(bool on)
	{
		vehicle_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.hil_state = on ? vehicle_status_s::HIL_STATE_ON : 0;
		_status_pub.publish(status);
		// Publishing the status is not enough, because the link picks it up on its own thread.
		// Without the wait, a message sent right after could still be handled in the previous
		// mode. A timeout here fails the test but only returns from this helper; the caller goes
		// on.
		ASSERT_TRUE(vyr_test::wait_for([on]() {
			return mavlink_module_instances[0] != nullptr && mavlink_module_instances[0]->get_hil_enabled() == on;
		}, 3000));
	}

	// Every reading is filled in whatever the mask says, so a test can tell a field that was
	// ignored from one that was merely zero. Pressures are in hPa: 1013.25 must come out as 101325
	// Pa and 0.5 as 50 Pa. The message time stays zero.
	static mavlink_hil_sensor_t sensors(uint32_t fields)
	{
		mavlink_hil_sensor_t s{};
		s.xacc = 0.5f;
		s.yacc = -0.25f;
		s.zacc = -9.81f;
		s.xgyro = 0.01f;
		s.ygyro = 0.02f;
		s.zgyro = -0.03f;
		s.xmag = 0.2f;
		s.ymag = 0.0f;
		s.zmag = 0.4f;
		s.abs_pressure = 1013.25f;
		s.diff_pressure = 0.5f;
		s.pressure_alt = 12.f;
		s.temperature = 25.5f;
		s.fields_updated = fields;
		return s;
	}

	void send_sensors(uint32_t fields, float temperature = 25.5f)
	{
		mavlink_hil_sensor_t s = sensors(fields);
		s.temperature = temperature;
		send(MAVLINK_MSG_ID_HIL_SENSOR, mavlink_msg_hil_sensor_pack_payload, s);
	}

	// Integer units of the message: latitude and longitude in 1e-7 degrees, altitude in mm,
	// velocities and airspeeds in cm/s. So vx = 150 is expected as 1.5 m/s and ind_airspeed = 1200
	// as 12 m/s.
	static mavlink_hil_state_quaternion_t state(int32_t lat, int32_t lon, int32_t alt_mm)
	{
		mavlink_hil_state_quaternion_t s{};
		// A rotation about the vertical axis alone holds the cosine and sine of half the angle,
		// hence 0.25 for a heading of 0.5 rad.
		s.attitude_quaternion[0] = cosf(0.25f);
		s.attitude_quaternion[3] = sinf(0.25f); // heading 0.5 rad
		s.rollspeed = 0.1f;
		s.pitchspeed = 0.2f;
		s.yawspeed = 0.3f;
		s.lat = lat;
		s.lon = lon;
		s.alt = alt_mm;
		s.vx = 150;
		s.vy = -250;
		s.vz = 50;
		s.ind_airspeed = 1200;
		s.true_airspeed = 1300;
		s.xacc = 1000; // milli-g
		s.yacc = 0;
		s.zacc = -500;
		return s;
	}

	Watch<sensor_accel_s> accel{ORB_ID(sensor_accel)};
	Watch<sensor_gyro_s> gyro{ORB_ID(sensor_gyro)};
	Watch<sensor_mag_s> mag{ORB_ID(sensor_mag)};
	Watch<sensor_baro_s> baro{ORB_ID(sensor_baro)};
	Watch<differential_pressure_s> diff{ORB_ID(differential_pressure)};
	Watch<battery_status_s> battery{ORB_ID(battery_status)};
	Watch<sensor_gps_s> gps{ORB_ID(sensor_gps)};

private:
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
};

TEST_F(HilTest, WithoutHardwareInTheLoopTheMessagesChangeNothing)
{
	Watch<vehicle_attitude_s> attitude(ORB_ID(vehicle_attitude));
	Watch<sensor_optical_flow_s> flow(ORB_ID(sensor_optical_flow));
	// Switches the mode off explicitly instead of relying on whatever status was published before.
	hil(false);
	send_sensors(0x1FFF);
	send(MAVLINK_MSG_ID_HIL_STATE_QUATERNION, mavlink_msg_hil_state_quaternion_pack_payload,
	     state(470000000, 80000000, 500000));
	send(MAVLINK_MSG_ID_HIL_OPTICAL_FLOW, mavlink_msg_hil_optical_flow_pack_payload, mavlink_hil_optical_flow_t{});
	mavlink_hil_gps_t fix{};
	fix.fix_type = 3;
	send(MAVLINK_MSG_ID_HIL_GPS, mavlink_msg_hil_gps_pack_payload, fix);
	// The same fix again, now sent as system 1, component 1: without the parameter, the vehicle's
	// own id does not get it through either.
	send(MAVLINK_MSG_ID_HIL_GPS, mavlink_msg_hil_gps_pack_payload, fix, 1, 1);
	// That nothing was published can only be judged once the link has worked through all the
	// messages above.
	sync();
	EXPECT_FALSE(accel.any() || gyro.any() || mag.any() || baro.any() || diff.any() || battery.any() || gps.any()
		     || attitude.any() || flow.any());

	// MAV_USEHILGPS takes GNSS fixes from this system itself, HIL or not.
	set_param("MAV_USEHILGPS", int32_t{1});
	// The new link starts with the parameter already set. The last status still says that hardware
	// in the loop is off, so the parameter alone must let the fix in.
	restart("-m onboard -r 100000");
	send(MAVLINK_MSG_ID_HIL_GPS, mavlink_msg_hil_gps_pack_payload, fix);
	sync();
	EXPECT_FALSE(gps.any()) << "from 255";
	send(MAVLINK_MSG_ID_HIL_GPS, mavlink_msg_hil_gps_pack_payload, fix, 1, 1);
	sensor_gps_s g{};
	EXPECT_TRUE(gps.next(g)) << "from our own system";
	// The middle byte is the sender's system id: 1 here, 255 for the fixes sent with the default
	// sender in the GNSS test below.
	EXPECT_EQ(g.device_id, (175u << 16) | (1u << 8) | 6u);
	// Parameters outlive the link, so the value is put back. The checks above are EXPECTs, which
	// do not return early and skip this line.
	set_param("MAV_USEHILGPS", int32_t{0});
}

TEST_F(HilTest, SensorMessagesPublishEachCompleteSensorAndTheBattery)
{
	hil(true);
	const hrt_abstime before = hrt_absolute_time();
	// 0x1FFF sets bits 0 to 12: three axes each for accelerometer, gyroscope and magnetometer,
	// then absolute pressure, differential pressure, pressure altitude and temperature.
	send_sensors(0x1FFF);

	sensor_accel_s a{};
	ASSERT_TRUE(accel.next(a));
	EXPECT_EQ(a.device_id, kImuId);
	EXPECT_FLOAT_EQ(a.x, 0.5f);
	EXPECT_FLOAT_EQ(a.y, -0.25f);
	EXPECT_FLOAT_EQ(a.z, -9.81f);
	EXPECT_EQ(a.temperature, 25.5f);
	// The message carries time zero, so a sample time no earlier than this one must come from the
	// local clock.
	EXPECT_GE(a.timestamp_sample, before);
	sensor_gyro_s g{};
	ASSERT_TRUE(gyro.next(g));
	EXPECT_EQ(g.device_id, kImuId);
	EXPECT_FLOAT_EQ(g.z, -0.03f);
	EXPECT_EQ(g.temperature, 25.5f);
	sensor_mag_s m{};
	ASSERT_TRUE(mag.next(m));
	EXPECT_EQ(m.device_id, kMagId);
	EXPECT_FLOAT_EQ(m.z, 0.4f);
	EXPECT_EQ(m.temperature, 25.5f);
	sensor_baro_s b{};
	ASSERT_TRUE(baro.next(b));
	EXPECT_EQ(b.device_id, kBaroId);
	EXPECT_FLOAT_EQ(b.pressure, 101325.f) << "hPa to Pa";
	EXPECT_EQ(b.temperature, 25.5f);
	EXPECT_EQ(b.timestamp, b.timestamp_sample);
	differential_pressure_s d{};
	ASSERT_TRUE(diff.next(d));
	EXPECT_EQ(d.device_id, kDiffPressureId);
	EXPECT_FLOAT_EQ(d.differential_pressure_pa, 50.f);
	EXPECT_EQ(d.temperature, 25.5f);

	battery_status_s bat{};
	ASSERT_TRUE(battery.next(bat));
	EXPECT_NEAR(bat.voltage_v, 15.66f, 1e-4f) << "4 cells of 0.7 x 4.05 + 0.3 x 3.6";
	EXPECT_EQ(bat.cell_count, 4);
	EXPECT_NEAR(bat.voltage_cell_v[3], 3.915f, 1e-5f);
	EXPECT_EQ(bat.voltage_cell_v[4], 0.f);
	EXPECT_EQ(bat.current_a, 10.f);
	EXPECT_EQ(bat.discharged_mah, -1.f);
	EXPECT_FLOAT_EQ(bat.remaining, 0.7f);
	EXPECT_TRUE(isnan(bat.time_remaining_s));
	EXPECT_TRUE(bat.connected);

	// The same battery as the link reports it.
	ASSERT_EQ(console.run(std::string("stream -d ") + kPort + " -s BATTERY_STATUS -r 50"), 0);
	// The mark is taken before sending, so that the wait below looks at what arrives from here on.
	size_t from = peer().mark();
	send_sensors(0x7);
	const mavlink_test::Received *r = peer().wait_for_id(MAVLINK_MSG_ID_BATTERY_STATUS, 3000, &from);
	ASSERT_NE(r, nullptr);
	mavlink_battery_status_t bs{};
	mavlink_msg_battery_status_decode(&r->msg, &bs);
	// Cell voltages are in mV, so 3.915 V becomes 3915, and 65535 marks the six entries without a
	// cell. Below, 10 A is 1000 in units of 10 mA, and 0.7 is 70 %.
	const uint16_t cells[10] = {3915, 3915, 3915, 3915, 65535, 65535, 65535, 65535, 65535, 65535};

	for (int i = 0; i < 10; i++) {
		EXPECT_EQ(bs.voltages[i], cells[i]) << i;
	}

	EXPECT_EQ(bs.current_battery, 1000);
	EXPECT_EQ(bs.battery_remaining, 70);
	// Takes the two records caused by the send for the stream. Left in place, that older
	// accelerometer sample, also at 25.5 degrees, would satisfy the next check without testing
	// anything.
	ASSERT_TRUE(battery.next(bat));
	ASSERT_TRUE(accel.next(a));

	// The accelerometer alone: its temperature stays what the object had.
	send_sensors(0x7, 40.f);
	ASSERT_TRUE(accel.next(a));
	EXPECT_EQ(a.temperature, 25.5f);
	ASSERT_TRUE(battery.next(bat));
	sync();
	EXPECT_FALSE(gyro.any() || mag.any() || baro.any() || diff.any());

	// Part of a sensor is no sample; the pressures without the temperature bit.
	send_sensors(0x3 | 0x18 | (1u << 9) | (1u << 11) | (1u << 10));
	ASSERT_TRUE(diff.next(d));
	EXPECT_TRUE(isnan(d.temperature));
	sync();
	EXPECT_FALSE(accel.any() || gyro.any() || baro.any());
}

TEST_F(HilTest, TheFirstStateFixesTheLocalOriginAndSensorsStayInMetresPerSecondSquared)
{
	Watch<airspeed_s> airspeed(ORB_ID(airspeed));
	Watch<vehicle_attitude_s> attitude(ORB_ID(vehicle_attitude));
	Watch<vehicle_global_position_s> global(ORB_ID(vehicle_global_position));
	Watch<vehicle_local_position_s> local(ORB_ID(vehicle_local_position));
	hil(true);

	send(MAVLINK_MSG_ID_HIL_STATE_QUATERNION, mavlink_msg_hil_state_quaternion_pack_payload,
	     state(473977420, 85455940, 488000));
	airspeed_s as{};
	ASSERT_TRUE(airspeed.next(as));
	EXPECT_FLOAT_EQ(as.indicated_airspeed_m_s, 12.f);
	EXPECT_FLOAT_EQ(as.true_airspeed_m_s, 13.f);
	vehicle_attitude_s att{};
	ASSERT_TRUE(attitude.next(att));
	EXPECT_FLOAT_EQ(att.q[3], sinf(0.25f));
	vehicle_global_position_s gp{};
	ASSERT_TRUE(global.next(gp));
	EXPECT_NEAR(gp.lat, 47.397742, 1e-9);
	EXPECT_FLOAT_EQ(gp.alt, 488.f);
	EXPECT_EQ(gp.eph, 2.f);
	EXPECT_EQ(gp.epv, 4.f);
	// The position is filled in, yet the global record leaves its validity flags unset, unlike the
	// local position below, whose flags are all expected to be set.
	EXPECT_FALSE(gp.lat_lon_valid || gp.alt_valid);
	vehicle_local_position_s lp{};
	ASSERT_TRUE(local.next(lp));
	EXPECT_NEAR(lp.x, 0.f, 1e-3f);
	EXPECT_NEAR(lp.y, 0.f, 1e-3f);
	EXPECT_EQ(lp.z, 0.f);
	EXPECT_NEAR(lp.ref_lat, 47.397742, 1e-9);
	EXPECT_NEAR(lp.ref_lon, 8.545594, 1e-9);
	EXPECT_FLOAT_EQ(lp.ref_alt, 488.f);
	EXPECT_GT(lp.ref_timestamp, 0u);
	EXPECT_FLOAT_EQ(lp.vx, 1.5f);
	EXPECT_FLOAT_EQ(lp.vy, -2.5f);
	EXPECT_NEAR(lp.heading, 0.5f, 1e-5f);
	EXPECT_TRUE(lp.heading_good_for_control);
	EXPECT_TRUE(isnan(lp.unaided_heading));
	EXPECT_TRUE(lp.xy_valid && lp.z_valid && lp.v_xy_valid && lp.v_z_valid && lp.xy_global && lp.z_global);
	EXPECT_TRUE(isinf(lp.vxy_max) && isinf(lp.vz_max) && isinf(lp.hagl_min) && isinf(lp.hagl_max_z)
		    && isinf(lp.hagl_max_xy));
	sensor_accel_s a{};
	ASSERT_TRUE(accel.next(a));
	EXPECT_FLOAT_EQ(a.x, 9.80665f) << "milli-g";
	EXPECT_FLOAT_EQ(a.z, -4.903325f);
	sensor_gyro_s g{};
	ASSERT_TRUE(gyro.next(g));
	EXPECT_FLOAT_EQ(g.y, 0.2f);
	battery_status_s bat{};
	EXPECT_TRUE(battery.next(bat));

	// 0.001 degrees north and 10 m higher: relative to the first state.
	send(MAVLINK_MSG_ID_HIL_STATE_QUATERNION, mavlink_msg_hil_state_quaternion_pack_payload,
	     state(473987420, 85455940, 498000));
	ASSERT_TRUE(local.next(lp));
	// The expected offset is projected from the first state's coordinates, so the check fails if
	// the second state moves the origin.
	const MapProjection origin(47.397742, 8.545594, 0);
	float x, y;
	origin.project(47.398742, 8.545594, x, y);
	EXPECT_NEAR(lp.x, x, 0.01f);
	// A rough check that does not depend on MapProjection: a degree of latitude is about 111.2 km,
	// so 0.001 degrees is about 111.2 m.
	EXPECT_NEAR(lp.x, 111.2f, 0.5f);
	// z points down, so climbing from 488 m to 498 m gives -10.
	EXPECT_FLOAT_EQ(lp.z, -10.f);
	EXPECT_FLOAT_EQ(lp.ref_alt, 488.f);

	// Sensor readings after a state are m/s^2 again, not milli-g.
	send_sensors(0x7);
	ASSERT_TRUE(accel.next(a));
	ASSERT_TRUE(accel.next(a)); // the state's sample came first
	EXPECT_FLOAT_EQ(a.x, 0.5f);
	EXPECT_FLOAT_EQ(a.z, -9.81f);
}

// The status a link finds at its start counts: a link started while the vehicle already runs
// hardware in the loop runs it too, without waiting for another status record.
TEST_F(HilTest, ALinkStartedDuringHardwareInTheLoopRunsIt)
{
	hil(true);
	// hil() must not be called after this restart: it would publish a new status, and the test
	// would no longer show that the earlier one is found.
	restart();
	EXPECT_TRUE(vyr_test::wait_for([]() {
		return mavlink_module_instances[0] != nullptr && mavlink_module_instances[0]->get_hil_enabled();
	}, 3000)) << "the status published before the start";
	hil(false);
}

TEST_F(HilTest, GnssFixesAndFlow)
{
	Watch<sensor_optical_flow_s> flow(ORB_ID(sensor_optical_flow));
	hil(true);
	// Course in hundredths of a degree against the expected radians. 65535 means unknown and
	// becomes NaN, 27000 stays 1.5 pi instead of turning negative, and 36000 wraps to 0.
	const struct {
		uint16_t cog;
		float course;
	} courses[] = {{65535, NAN}, {27000, 1.5f * static_cast<float>(M_PI)}, {36000, 0.f}, {4500, static_cast<float>(M_PI_4)}};

	for (const auto &c : courses) {
		mavlink_hil_gps_t fix{};
		fix.time_usec = 1700000000000000ull;
		fix.fix_type = 3;
		fix.lat = 473977420;
		fix.lon = 85455940;
		fix.alt = 488123;
		fix.eph = 150;
		fix.epv = 250;
		// Deliberately not the length of the velocity vector, which is about 5.0 m/s for 3 north
		// and 4 west, so the 5.2 m/s expected below can only come from this field.
		fix.vel = 520;
		fix.vn = 300;
		fix.ve = -400;
		fix.vd = 10;
		fix.cog = c.cog;
		fix.satellites_visible = 14;
		send(MAVLINK_MSG_ID_HIL_GPS, mavlink_msg_hil_gps_pack_payload, fix);
		sensor_gps_s g{};
		ASSERT_TRUE(gps.next(g));

		if (isnan(c.course)) {
			EXPECT_TRUE(isnan(g.cog_rad));

		} else {
			EXPECT_NEAR(g.cog_rad, c.course, 1e-5f) << c.cog;
		}

		EXPECT_EQ(g.device_id, 11534086u) << "MAVLink bus 0, system 255, type 175";
		EXPECT_NEAR(g.latitude_deg, 47.397742, 1e-9);
		// The tolerance needs double precision: near 488 a float has steps of about 3e-5.
		EXPECT_NEAR(g.altitude_msl_m, 488.123, 1e-9);
		EXPECT_EQ(g.altitude_ellipsoid_m, g.altitude_msl_m);
		EXPECT_EQ(g.time_utc_usec, 1700000000000000ull);
		EXPECT_EQ(g.s_variance_m_s, 0.25f);
		EXPECT_EQ(g.c_variance_rad, 0.5f);
		EXPECT_FLOAT_EQ(g.eph, 1.5f);
		EXPECT_FLOAT_EQ(g.epv, 2.5f);
		EXPECT_FLOAT_EQ(g.vel_m_s, 5.2f);
		EXPECT_FLOAT_EQ(g.vel_e_m_s, -4.f);
		EXPECT_FLOAT_EQ(g.vel_d_m_s, 0.1f);
		EXPECT_TRUE(g.vel_ned_valid);
		EXPECT_EQ(g.satellites_used, 14);
		EXPECT_EQ(g.fix_type, 3);
		EXPECT_TRUE(isnan(g.heading) && isnan(g.heading_offset));
		EXPECT_EQ(g.hdop, 0.f);
		// Each fix also publishes a battery record. Taking it in every pass leaves none behind,
		// which the last check of this test relies on.
		battery_status_s bat{};
		EXPECT_TRUE(battery.next(bat));
	}

	mavlink_hil_optical_flow_t hf{};
	hf.integration_time_us = 10000;
	hf.integrated_x = 0.2f;
	hf.integrated_xgyro = 0.01f;
	hf.integrated_ygyro = 0.02f;
	hf.integrated_zgyro = 0.03f;
	hf.distance = 2.f;
	hf.quality = 255;
	send(MAVLINK_MSG_ID_HIL_OPTICAL_FLOW, mavlink_msg_hil_optical_flow_pack_payload, hf);
	sensor_optical_flow_s f{};
	ASSERT_TRUE(flow.next(f));
	// Same layout as the GNSS id, with the default sender 255 in the middle byte, but with type
	// 22.
	EXPECT_EQ(f.device_id, (22u << 16) | (255u << 8) | 6u) << "simulated flow";
	EXPECT_EQ(f.pixel_flow[0], 0.2f);
	EXPECT_TRUE(f.delta_angle_available && f.distance_available);
	EXPECT_EQ(f.quality, 255);
	sync();
	EXPECT_FALSE(battery.any()) << "flow publishes no battery";
}

} // namespace
