/*
 * HoTT sensor messages (see messages.h).
 */
#include "messages.h"

#include <drivers/drv_hrt.h>
#include <lib/geo/geo.h>

#include <math.h>
#include <string.h>
#include <matrix/constants.hpp>

namespace hott
{
namespace
{

// Turns vehicle topic records into 45-byte HoTT replies. Each builder clears the message, writes
// the start byte and ids, scales its values into low/high byte pairs and calls finish last,
// because the checksum covers every byte before it. The HottMessages methods copy records from
// their subscriptions, run the matching builder and copy the packed result to the caller's buffer.
// The GPS path also remembers the home position from one reply to the next.
void put16(uint8_t &low, uint8_t &high, uint32_t value)
{
	low = static_cast<uint8_t>(value & 0xff);
	high = static_cast<uint8_t>((value >> 8) & 0xff);
}

// A value converted to an unsigned field of the given maximum: negative values and NaN give 0.
uint32_t field(float value, uint32_t max)
{
	// Negated because comparisons with NaN are false: testing value <= 0 instead would let NaN
	// through to the cast.
	if (!(value > 0.f)) {
		return 0;
	}

	// The limit is applied before the cast, since converting an out-of-range float is undefined.
	// The fraction is dropped, so 152.7 gives 152.
	return value >= static_cast<float>(max) ? max : static_cast<uint32_t>(value);
}

// Must be a builder's last write: the stop byte is itself summed, and any field changed afterwards
// would make the checksum wrong.
void finish(uint8_t *message)
{
	message[MESSAGE_SIZE - 2] = STOP_BYTE;
	message[MESSAGE_SIZE - 1] = checksum(message);
}

// Degrees as the GPS module sends them: degrees x 100 + whole minutes, and the fraction of the
// minute x 10000.
void put_coordinate(double degrees, uint8_t &min_L, uint8_t &min_H, uint8_t &sec_L, uint8_t &sec_H)
{
	// The sign is lost here; build_gps sends it separately in latitude_ns or longitude_ew.
	const double magnitude = fabs(degrees);
	const double whole = floor(magnitude);
	const double minutes = (magnitude - whole) * 60.0;
	const double whole_minutes = floor(minutes);
	// For 33.8688 degrees the minutes are 52.128, so this pair holds 33 x 100 + 52 = 3352 and the
	// next one 1280.
	put16(min_L, min_H, static_cast<uint32_t>(whole * 100.0 + whole_minutes));
	put16(sec_L, sec_H, static_cast<uint32_t>((minutes - whole_minutes) * 10000.0));
}

} // namespace

void build_eam(const vehicle_air_data_s &air_data, const battery_status_s &battery, const airspeed_s &airspeed,
	       eam_module_msg &msg)
{
	// Callers pass an uninitialised msg, and the checksum sums every byte, including fields not
	// set below.
	memset(&msg, 0, sizeof(msg));
	msg.start = START_BYTE;
	msg.eam_sensor_id = EAM_SENSOR_ID;
	msg.sensor_text_id = EAM_SENSOR_TEXT_ID;

	msg.temperature1 = static_cast<uint8_t>(field(air_data.ambient_temperature + 20.f, 255));
	// Not a measurement: always 5 below temperature1, held at 0 so that the byte cannot wrap.
	msg.temperature2 = static_cast<uint8_t>(msg.temperature1 >= 5 ? msg.temperature1 - 5 : 0);
	// Both bytes: a battery above 25.5 V must not wrap around.
	put16(msg.main_voltage_L, msg.main_voltage_H, field(battery.voltage_v * 10.f, UINT16_MAX));
	// The offset lets heights down to -500 m fit an unsigned field: 400 m is sent as 900, bytes 84
	// 03.
	put16(msg.altitude_L, msg.altitude_H, field(air_data.baro_alt_meter + 500.f, UINT16_MAX));
	put16(msg.speed_L, msg.speed_H, field(airspeed.indicated_airspeed_m_s * 3.6f, UINT16_MAX));
	finish(reinterpret_cast<uint8_t *>(&msg));
}

void build_gam(const esc_status_s &esc, gam_module_msg &msg)
{
	memset(&msg, 0, sizeof(msg));
	msg.start = START_BYTE;
	msg.gam_sensor_id = GAM_SENSOR_ID;
	msg.sensor_text_id = GAM_SENSOR_TEXT_ID;

	const esc_report_s &report = esc.esc[0];
	msg.temperature1 = static_cast<uint8_t>(field(report.esc_temperature + 20.f, 255));
	msg.temperature2 = 20;
	put16(msg.main_voltage_L, msg.main_voltage_H, field(report.esc_voltage * 10.f, UINT16_MAX));
	put16(msg.current_L, msg.current_H, field(report.esc_current * 10.f, UINT16_MAX));
	// Sent in tens of revolutions, so 12345 becomes 1234 and the last digit is lost to
	// gam_to_esc_status.
	put16(msg.rpm_L, msg.rpm_H, field(static_cast<float>(report.esc_rpm) * 0.1f, UINT16_MAX));
	finish(reinterpret_cast<uint8_t *>(&msg));
}

void build_gps(const sensor_gps_s &gps, const Home &home, gps_module_msg &msg)
{
	memset(&msg, 0, sizeof(msg));
	msg.start = START_BYTE;
	msg.sensor_id = GPS_SENSOR_ID;
	msg.sensor_text_id = GPS_SENSOR_TEXT_ID;

	msg.gps_num_sat = gps.satellites_used;
	msg.gps_fix_char = static_cast<uint8_t>('0' + gps.fix_type);
	msg.gps_fix = msg.gps_fix_char;

	// Below a fix type of 3, position, speed, altitude and the home fields keep their zeros from
	// the memset.
	if (gps.fix_type > 2) {
		// Course over ground in [0, 360) degrees; the field holds its low byte.
		float course = fmodf(gps.cog_rad * 180.f / static_cast<float>(matrix::kPi), 360.f);
		// fmodf keeps the sign of its first argument, so a course of -90 arrives here negative and
		// becomes 270, sent as 270 - 256 = 14.
		course = course < 0.f ? course + 360.f : course;
		msg.flight_direction = static_cast<uint8_t>(static_cast<uint32_t>(course) & 0xff);
		put16(msg.gps_speed_L, msg.gps_speed_H, field(gps.vel_m_s * 3.6f, UINT16_MAX));

		msg.latitude_ns = gps.latitude_deg < 0.0 ? 1 : 0;
		put_coordinate(gps.latitude_deg, msg.latitude_min_L, msg.latitude_min_H, msg.latitude_sec_L, msg.latitude_sec_H);
		msg.longitude_ew = gps.longitude_deg < 0.0 ? 1 : 0;
		put_coordinate(gps.longitude_deg, msg.longitude_min_L, msg.longitude_min_H, msg.longitude_sec_L,
			       msg.longitude_sec_H);

		put16(msg.altitude_L, msg.altitude_H, static_cast<uint16_t>(lround(gps.altitude_msl_m) + 500));

		if (home.set) {
			// Measured from home to the vehicle, so a vehicle west of home has bearing 270 and is
			// sent as 135.
			const float distance = get_distance_to_next_waypoint(home.latitude_deg, home.longitude_deg,
					       gps.latitude_deg, gps.longitude_deg);
			put16(msg.distance_L, msg.distance_H, field(distance, UINT16_MAX));
			float bearing = get_bearing_to_next_waypoint(home.latitude_deg, home.longitude_deg, gps.latitude_deg,
					gps.longitude_deg) * 180.f / static_cast<float>(matrix::kPi);
			bearing = bearing < 0.f ? bearing + 360.f : bearing;
			// Two-degree steps: 0 .. 179.
			msg.home_direction = static_cast<uint8_t>((static_cast<uint32_t>(bearing) % 360u) >> 1);
		}
	}

	finish(reinterpret_cast<uint8_t *>(&msg));
}

void HottMessages::build_eam_response(uint8_t *buffer)
{
	// Zeroed first, so whatever a copy leaves unfilled is built from 0: altitude 500 and
	// temperature1 20.
	vehicle_air_data_s air_data{};
	battery_status_s battery{};
	airspeed_s airspeed{};
	_air_data_sub.copy(&air_data);
	_battery_sub.copy(&battery);
	_airspeed_sub.copy(&airspeed);
	eam_module_msg msg;
	build_eam(air_data, battery, airspeed, msg);
	memcpy(buffer, &msg, sizeof(msg));
}

void HottMessages::build_gam_response(uint8_t *buffer)
{
	esc_status_s esc{};
	_esc_sub.copy(&esc);
	gam_module_msg msg;
	build_gam(esc, msg);
	memcpy(buffer, &msg, sizeof(msg));
}

void HottMessages::build_gps_response(uint8_t *buffer)
{
	home_position_s home;

	// home is uninitialised until update succeeds, so the order of the two tests matters. A record
	// without valid_hpos leaves the earlier home in use.
	if (_home_sub.update(&home) && home.valid_hpos) {
		_home.set = true;
		_home.latitude_deg = home.lat;
		_home.longitude_deg = home.lon;
	}

	sensor_gps_s gps{};
	_gps_sub.copy(&gps);
	gps_module_msg msg;
	build_gps(gps, _home, msg);
	memcpy(buffer, &msg, sizeof(msg));
}

} // namespace hott
