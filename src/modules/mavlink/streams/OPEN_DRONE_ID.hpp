/*
 * The Remote ID (Open Drone ID) streams for a transmitter on the link:
 * - OPEN_DRONE_ID_BASIC_ID on a new vehicle status: the board's serial number and aircraft type;
 * - OPEN_DRONE_ID_LOCATION at every due time from fresh data (less than 10 s old): state,
 *   position, altitudes, speeds and their accuracies, the unknown values of the protocol where
 *   nothing is fresh;
 * - OPEN_DRONE_ID_SYSTEM on a new 3-D fix once home is set: the operator (home) location and the
 *   time in seconds since 2019;
 * - OPEN_DRONE_ID_ARM_STATUS on a new arm status of the transmitter.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"
#include <lib/open_drone_id/open_drone_id_translations.h>

#include <lib/version/board_identity.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/open_drone_id_arm_status.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>

#include <math.h>
#include <string.h>

// Feeds a Remote ID transmitter with four independent streams that share no state: each class
// holds its own subscriptions and decides by itself when to send. Identity, system and arm status
// wait for a new record of their trigger topic, while location is rebuilt from whatever is recent
// each time it is due. This first class sends the identity; tying it to the vehicle status repeats
// it regularly, so a transmitter that starts late still receives it.
class MavlinkStreamOpenDroneIdBasicId : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamOpenDroneIdBasicId, "OPEN_DRONE_ID_BASIC_ID", MAVLINK_MSG_ID_OPEN_DRONE_ID_BASIC_ID)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_OPEN_DRONE_ID_BASIC_ID_LEN); }

private:
	explicit MavlinkStreamOpenDroneIdBasicId(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr uint8_t kIdTypeSerialNumber = 1;

	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	bool send() override
	{
		vehicle_status_s status;

		if (!_vehicle_status_sub.update(&status)) {
			return false;
		}

		mavlink_open_drone_id_basic_id_t msg{};
		msg.id_type = kIdTypeSerialNumber;
		// Converts the MAVLink vehicle type into the separate numbering that Remote ID uses for
		// aircraft.
		msg.ua_type = open_drone_id_translations::odidTypeForMavType(status.system_type);
		// The buffer has exactly the size of the message field and starts zeroed, so the
		// fixed-length memcpy stays within it and pads a shorter identifier with zeros.
		char guid[sizeof(msg.uas_id)] {};
		board_get_vyr_guid_formated(guid, sizeof(guid));
		memcpy(msg.uas_id, guid, sizeof(msg.uas_id));
		mavlink_msg_open_drone_id_basic_id_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};

// Assembles the aircraft's dynamic state from several topics that may each be missing or old.
// send() first puts unknown markers into the message, then lets each recent source overwrite its
// own fields, and sends if at least one source contributed. fresh() is the common age test, and
// fill_gnss() handles the satellite data, whose parts have separate validity conditions.
class MavlinkStreamOpenDroneIdLocation : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamOpenDroneIdLocation, "OPEN_DRONE_ID_LOCATION", MAVLINK_MSG_ID_OPEN_DRONE_ID_LOCATION)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_OPEN_DRONE_ID_LOCATION_LEN); }

private:
	explicit MavlinkStreamOpenDroneIdLocation(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr hrt_abstime kFreshUs = 10000000;
	static constexpr hrt_abstime kLocalPositionFreshUs = 1000000;
	static constexpr uint8_t kStatusGround = 1;
	static constexpr uint8_t kStatusAirborne = 2;
	static constexpr uint8_t kStatusEmergency = 3;
	static constexpr uint8_t kHeightOverTakeoff = 0;

	vEDO::Subscription _home_position_sub{ORB_ID(home_position)};
	vEDO::Subscription _vehicle_air_data_sub{ORB_ID(vehicle_air_data)};
	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	/* The latest record when the topic is advertised and the record less than 10 s old. */
	template<class T>
	static bool fresh(vEDO::Subscription &sub, T &record, hrt_abstime now)
	{
		// The order protects the last test, which reads a timestamp that exists only after a
		// successful copy. Callers may use the record only when this returns true. The limit is
		// strict: an age of 9999999 us passes, 10000000 us does not.
		return sub.advertised() && sub.copy(&record) && now - record.timestamp < kFreshUs;
	}

	bool send() override
	{
		// Read once, so that all sources are aged against the same instant.
		const hrt_abstime now = hrt_absolute_time();
		mavlink_open_drone_id_location_t msg{};
		// These are the protocol's markers for unknown, chosen outside the valid ranges; a plain 0
		// would read as a real altitude, direction or speed.
		msg.altitude_geodetic = -1000.0f;
		msg.height = -1000.0f;
		msg.timestamp = 65535.0f;
		msg.direction = 36100;
		msg.speed_horizontal = 25500;
		msg.speed_vertical = 6300;
		bool have_data = false;

		vehicle_land_detected_s land;

		if (fresh(_vehicle_land_detected_sub, land, now)) {
			msg.status = land.landed ? kStatusGround : kStatusAirborne;
			have_data = true;
		}

		vehicle_status_s status;

		if (fresh(_vehicle_status_sub, status, now)) {
			// Must come after the landed check, because it replaces ground or airborne with
			// emergency. In the opposite order the landed state would hide the failsafe.
			if (status.arming_state == vehicle_status_s::ARMING_STATE_ARMED && status.failsafe) {
				msg.status = kStatusEmergency;
			}

			// A recent status counts as data even without an emergency, so it is enough to send
			// the message.
			have_data = true;
		}

		sensor_gps_s gps;

		if (fresh(_vehicle_gps_position_sub, gps, now)) {
			fill_gnss(gps, now, msg);
			have_data = true;
		}

		vehicle_air_data_s air_data;

		if (fresh(_vehicle_air_data_sub, air_data, now)) {
			msg.altitude_barometric = air_data.baro_alt_meter;
			msg.barometer_accuracy = 0;
			have_data = true;
		}

		home_position_s home;
		vehicle_local_position_s lpos;

		// Height needs a new local position less than 1 s old, a valid home altitude, and a local
		// z tied to a global reference, without which ref_alt could not be used. If a condition
		// fails, the height keeps its unknown marker.
		if (_home_position_sub.advertised() && _vehicle_local_position_sub.update(&lpos) && _home_position_sub.copy(&home)
		    && now - lpos.timestamp < kLocalPositionFreshUs && home.valid_alt && lpos.z_valid && lpos.z_global) {
			msg.height_reference = kHeightOverTakeoff;
			// z points down, so ref_alt - z is the current altitude. With ref_alt 100, z -30 and
			// home at 105, the height is 130 - 105 = 25 m.
			msg.height = (lpos.ref_alt - lpos.z) - home.alt;
			have_data = true;
		}

		if (!have_data) {
			return false;
		}

		mavlink_msg_open_drone_id_location_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	// Writes only the fields whose data is valid and leaves the others as the caller set them, so
	// the caller must put in the unknown markers first. Velocity, position and time are tested
	// separately because a receiver can deliver one without the others.
	static void fill_gnss(const sensor_gps_s &gps, hrt_abstime now, mavlink_open_drone_id_location_t &msg)
	{
		using namespace open_drone_id_translations;

		if (gps.vel_ned_valid) {
			const float direction_deg = stream_units::wrapped_degrees(atan2f(gps.vel_e_m_s, gps.vel_n_m_s));
			// The cast to int drops the fraction of a degree before scaling, so 271.9 is sent as
			// 27100. The cap keeps the result below 360 degrees and away from the unknown marker
			// 36100.
			const uint16_t direction = static_cast<uint16_t>(static_cast<int>(direction_deg) * 100);
			msg.direction = direction > 35999 ? 35999 : direction;
			const float speed = sqrtf(gps.vel_n_m_s * gps.vel_n_m_s + gps.vel_e_m_s * gps.vel_e_m_s) * 100.0f;
			// 25425 stands for 254.25 m/s or more, so the limit keeps a fast aircraft from
			// reaching the unknown marker 25500: 260 m/s is sent as 25425.
			msg.speed_horizontal = static_cast<uint16_t>(fminf(speed, 25425.0f));
			// The sign is flipped because the topic counts downward speed as positive and the
			// message upward. The limit of 62 m/s either way stays clear of the marker 6300.
			msg.speed_vertical = static_cast<int16_t>(fmaxf(fminf(-gps.vel_d_m_s * 100.0f, 6200.0f), -6200.0f));
			msg.speed_accuracy = odidSpeedAccForVariance(gps.s_variance_m_s);
		}

		// A 2-D fix is enough for latitude and longitude; the nested test keeps altitude_geodetic
		// at its unknown marker until the fix is 3-D.
		if (gps.fix_type >= 2) {
			msg.latitude = stream_units::deg_e7(gps.latitude_deg);
			msg.longitude = stream_units::deg_e7(gps.longitude_deg);

			if (gps.fix_type >= 3) {
				msg.altitude_geodetic = static_cast<float>(gps.altitude_msl_m);
			}

			msg.horizontal_accuracy = odidHorAccForEph(gps.eph);
			msg.vertical_accuracy = odidVerAccForEpv(gps.epv);
		}

		if (gps.time_utc_usec != 0) {
			// Seconds since the last full UTC hour: 12:34:56.789 gives 2096.789. The remainder is
			// taken in integers first, because a float cannot hold a full UTC time in milliseconds
			// exactly.
			msg.timestamp = static_cast<float>((gps.time_utc_usec / 1000) % 3600000) * 0.001f;
			msg.timestamp_accuracy = odidTimeForElapsed(now - gps.timestamp);
		}
	}
};

// Sends the operator's location, for which the home position stands in, together with the current
// time. A new satellite fix triggers it, as it supplies both the clock and the offset between the
// two altitude references. The location type stays 0, which the protocol defines as the takeoff
// point.
class MavlinkStreamOpenDroneIdSystem : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamOpenDroneIdSystem, "OPEN_DRONE_ID_SYSTEM", MAVLINK_MSG_ID_OPEN_DRONE_ID_SYSTEM)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_OPEN_DRONE_ID_SYSTEM_LEN); }

private:
	explicit MavlinkStreamOpenDroneIdSystem(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr uint64_t utc_offset_s = 1546300800; // 1970-01-01 to 2019-01-01

	vEDO::Subscription _home_position_sub{ORB_ID(home_position)};
	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};

	bool send() override
	{
		sensor_gps_s gps;
		home_position_s home;

		// update() runs first and consumes the fix even when home is not usable yet; the next
		// attempt then comes with the next fix. The short circuit also keeps gps and home from
		// being read before they are filled.
		if (!_vehicle_gps_position_sub.update(&gps) || gps.fix_type < 3 || !_home_position_sub.copy(&home)
		    || !home.valid_alt || !home.valid_hpos) {
			return false;
		}

		mavlink_open_drone_id_system_t msg{};
		msg.operator_latitude = stream_units::deg_e7(home.lat);
		msg.operator_longitude = stream_units::deg_e7(home.lon);
		// Home altitude is above mean sea level and the field is above the ellipsoid, so the local
		// difference between the two is added. With home at 100, ellipsoid 160 and sea level 112,
		// the result is 100 + 48 = 148 m.
		msg.operator_altitude_geo = home.alt + static_cast<float>(gps.altitude_ellipsoid_m - gps.altitude_msl_m);
		// One aircraft with no operating radius; -1000 marks the ceiling and floor as unknown.
		msg.area_count = 1;
		msg.area_radius = 0;
		msg.area_ceiling = -1000.0f;
		msg.area_floor = -1000.0f;
		// Microseconds are reduced to seconds before the epoch shift. One day into 2019,
		// 1546387200 - 1546300800 gives 86400.
		msg.timestamp = static_cast<uint32_t>(gps.time_utc_usec / 1000000 - utc_offset_s);
		mavlink_msg_open_drone_id_system_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};

// Relays the transmitter's own verdict on whether arming is allowed, along with its error text. It
// sends once per new record and reports a size of 0 until a transmitter has published a status, so
// vehicles without one reserve no bandwidth.
class MavlinkStreamOpenDroneIdArmStatus : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamOpenDroneIdArmStatus, "OPEN_DRONE_ID_ARM_STATUS",
				MAVLINK_MSG_ID_OPEN_DRONE_ID_ARM_STATUS)

	unsigned get_size() override
	{
		return _arm_status_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_OPEN_DRONE_ID_ARM_STATUS_LEN) : 0;
	}

private:
	explicit MavlinkStreamOpenDroneIdArmStatus(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _arm_status_sub{ORB_ID(open_drone_id_arm_status)};

	bool send() override
	{
		open_drone_id_arm_status_s arm_status;

		if (!_arm_status_sub.update(&arm_status)) {
			return false;
		}

		mavlink_open_drone_id_arm_status_t msg{};
		msg.status = arm_status.status;
		// Guards the fixed-length copy below: both text fields must keep the same size, since the
		// whole field is copied regardless of where the text ends.
		static_assert(sizeof(msg.error) == sizeof(arm_status.error), "50 characters on both sides");
		memcpy(msg.error, arm_status.error, sizeof(msg.error));
		mavlink_msg_open_drone_id_arm_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
