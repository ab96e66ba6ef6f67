// Reports the vehicle to a CAN Remote ID transmitter and passes the transmitter's arm status back.
// A periodic timer callback copies vehicle_status into a member shared by the BasicID and Location
// steps, then runs one send step per message type. Location and System are assembled from several
// records, with "unknown" values or silence where data is missing, while the others mostly copy
// one record across. ArmStatus takes the opposite path, from a bus handler to a publication.
#define MODULE_NAME "uavcan"

#include "remoteid.hpp"

#include <lib/open_drone_id/open_drone_id_translations.h>
#include <lib/version/board_identity.h>
#include <vyr_common/log.h>

#include <math.h>
#include <string.h>
#include <matrix/constants.hpp>

using namespace open_drone_id_translations;

namespace
{
// The "unknown" values of a Location field.
constexpr uint16_t kDirectionUnknown = 36100;
constexpr uint16_t kSpeedHorizontalUnknown = 25500;
constexpr int16_t kSpeedVerticalUnknown = 6300;
constexpr float kAltitudeUnknown = -1000.f;
constexpr float kTimestampUnknown = 65535.f;

// One step below a full circle (36000), so a course rounded up to 360 degrees still fits the
// range.
constexpr uint16_t kDirectionMax = 35999;      // cm-degrees
// Both speed limits lie below the matching unknown values (25500 and 6300), so a clamped speed
// can't be read as unknown.
constexpr float kSpeedHorizontalMax = 25425.f; // cm/s
constexpr float kSpeedVerticalMax = 6200.f;    // cm/s

constexpr uint8_t kGuidTextBuffer = 20;

int32_t deg_e7(double deg)
{
	// Rounds rather than truncates, because a product such as 47.3977419 * 1e7 may land just under
	// 473977419. Longitudes up to 180 degrees give 1.8e9, which fits in int32_t.
	return int32_t(lround(deg * 1e7));
}

/* Copies a fixed-size field of a record into a byte array of the message (all of its bytes). */
template<typename Array, size_t N>
void copy_field(Array &to, const uint8_t (&from)[N])
{
	to.assign(from, N);
}

template<typename Array, size_t N>
void copy_field(Array &to, const char (&from)[N])
{
	// Zero padding after the text is copied too, so the message array has the field's full length,
	// not the text's.
	to.assign(reinterpret_cast<const uint8_t *>(from), N);
}
} // namespace

UavcanRemoteIDController::UavcanRemoteIDController(uavcan::NodeCore &node) :
	_timer(node),
	_uavcan_pub_remoteid_basicid(node),
	_uavcan_pub_remoteid_location(node),
	_uavcan_pub_remoteid_selfid(node),
	_uavcan_pub_remoteid_system(node),
	_uavcan_pub_remoteid_operatorid(node),
	_uavcan_sub_arm_status(node)
{
	// A tenth of the send period, so a message stuck in the queue expires well before its
	// successor is made.
	const uavcan::MonotonicDuration timeout = uavcan::MonotonicDuration::fromMSec(100);
	_uavcan_pub_remoteid_basicid.setTxTimeout(timeout);
	_uavcan_pub_remoteid_location.setTxTimeout(timeout);
	_uavcan_pub_remoteid_selfid.setTxTimeout(timeout);
	_uavcan_pub_remoteid_system.setTxTimeout(timeout);
	_uavcan_pub_remoteid_operatorid.setTxTimeout(timeout);
}

int UavcanRemoteIDController::init()
{
	// The callback is set before the timer starts, so the first event has a handler.
	_timer.setCallback(uavcan::bindMethod(this, &UavcanRemoteIDController::periodic_update));
	_timer.startPeriodic(uavcan::MonotonicDuration::fromMSec(1000 / MAX_RATE_HZ));

	const int res = _uavcan_sub_arm_status.start(uavcan::bindMethod(this, &UavcanRemoteIDController::handle_arm_status));

	// The timer is already running here, so a negative result doesn't mean that the periodic
	// messages have stopped.
	if (res < 0) {
		VYR_WARN("ArmStatus sub failed %i", res);
		return res;
	}

	return 0;
}

uint32_t UavcanRemoteIDController::odid_timestamp(uint64_t time_utc_usec)
{
	// Whole seconds only: 1700000123456789 us becomes 1700000123, and less the epoch 153699323.
	const uint64_t seconds = time_utc_usec / 1000000;
	// No time, or a clock before the epoch: unknown, rather than a wrapped time far ahead.
	return seconds > ODID_EPOCH_UNIX_S ? uint32_t(seconds - ODID_EPOCH_UNIX_S) : 0;
}

void UavcanRemoteIDController::periodic_update(const uavcan::TimerEvent &event)
{
	(void)event;
	// One time for all age checks of this run. The status copy must come before the send steps, as
	// BasicID and Location read it from the member.
	const hrt_abstime now = hrt_absolute_time();
	refresh_vehicle_status();

	send_basic_id();
	send_location(now);
	send_self_id();
	send_system();
	send_operator_id();
}

void UavcanRemoteIDController::send_basic_id()
{
	dronecan::remoteid::BasicID msg;
	msg.id_type = dronecan::remoteid::BasicID::ODID_ID_TYPE_SERIAL_NUMBER;
	// Until a vehicle_status has been copied the member is zeroed, so the type translated here is
	// 0.
	msg.ua_type = odidTypeForMavType(_vehicle_status.system_type);

	// The serial number: the unique end of the system id as lower-case hex text, zero-padded.
	char uas_id[kGuidTextBuffer] {};
	(void)board_get_vyr_guid_formated(uas_id, sizeof(uas_id));
	copy_field(msg.uas_id, uas_id);

	(void)_uavcan_pub_remoteid_basicid.broadcast(msg);
}

bool UavcanRemoteIDController::fill_location(Location &msg, hrt_abstime now)
{
	// Starts from the unknown values, so each block below only overwrites what its own record
	// supplies.
	msg = Location();
	msg.status = Location::ODID_STATUS_UNDECLARED;
	msg.direction = kDirectionUnknown;
	msg.speed_horizontal = kSpeedHorizontalUnknown;
	msg.speed_vertical = kSpeedVerticalUnknown;
	msg.altitude_barometric = kAltitudeUnknown;
	msg.altitude_geodetic = kAltitudeUnknown;
	msg.height_reference = Location::ODID_HEIGHT_REF_OVER_TAKEOFF;
	msg.height = kAltitudeUnknown;
	msg.timestamp = kTimestampUnknown;

	bool have_data = false;

	vehicle_land_detected_s land;

	if (fresh(_vehicle_land_detected_sub, land, now)) {
		msg.status = land.landed ? Location::ODID_STATUS_GROUND : Location::ODID_STATUS_AIRBORNE;
		have_data = true;
	}

	// Reads the member rather than the subscription, so refresh_vehicle_status() has to run first.
	// It follows the landed check because an emergency must override ground or airborne.
	if (_vehicle_status.timestamp != 0 && now - _vehicle_status.timestamp <= DATA_TIMEOUT_US) {
		if (_vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED && _vehicle_status.failsafe) {
			msg.status = Location::ODID_STATUS_EMERGENCY;
		}

		have_data = true;
	}

	sensor_gps_s gps;

	if (fresh(_vehicle_gps_position_sub, gps, now)) {
		if (gps.vel_ned_valid) {
			// East over north gives the course clockwise from north, between -pi and pi. West
			// comes out as -90 degrees and is turned into 270 below.
			float direction = atan2f(gps.vel_e_m_s, gps.vel_n_m_s);

			if (direction < 0.f) {
				direction += 2.f * float(matrix::kPi);
			}

			// Rounded to whole degrees: 53.13 gives 5300. 359.94 rounds to 360, so 36000 is cut to
			// 35999.
			const long direction_deg = lroundf(direction * 180.f / float(matrix::kPi));
			msg.direction = uint16_t(direction_deg * 100 > kDirectionMax ? kDirectionMax : direction_deg * 100);

			const float speed = sqrtf(gps.vel_n_m_s * gps.vel_n_m_s + gps.vel_e_m_s * gps.vel_e_m_s) * 100.f;
			// Limited before the cast, since converting a float outside the integer's range is
			// undefined: 300 m/s is 30000 and becomes 25425.
			msg.speed_horizontal = uint16_t(fminf(speed, kSpeedHorizontalMax));

			// The record's velocity points down and the message's up: -2.346 m/s down is a climb
			// of 234.6, sent as 235.
			const float climb = roundf(-gps.vel_d_m_s * 100.f);
			msg.speed_vertical = int16_t(fmaxf(fminf(climb, kSpeedVerticalMax), -kSpeedVerticalMax));
			msg.speed_accuracy = odidSpeedAccForVariance(gps.s_variance_m_s);
		}

		if (gps.fix_type >= 2) {
			msg.latitude = deg_e7(gps.latitude_deg);
			msg.longitude = deg_e7(gps.longitude_deg);

			// A 2-D fix has no altitude worth reporting.
			if (gps.fix_type >= 3) {
				msg.altitude_geodetic = float(gps.altitude_msl_m);
			}

			msg.horizontal_accuracy = odidHorAccForEph(gps.eph);
			msg.vertical_accuracy = odidVerAccForEpv(gps.epv);
		}

		if (gps.time_utc_usec != 0) {
			// Seconds into the current UTC hour: 22:15:23.456 gives 923.456. The remainder is
			// taken on integers, as a float can't hold milliseconds since 1970.
			msg.timestamp = float((gps.time_utc_usec / 1000) % 3600000) * 0.001f;
			msg.timestamp_accuracy = odidTimeForElapsed(now - gps.timestamp);
		}

		have_data = true;
	}

	vehicle_air_data_s air_data;

	if (fresh(_vehicle_air_data_sub, air_data, now)) {
		msg.altitude_barometric = air_data.baro_alt_meter;
		have_data = true;
	}

	vehicle_local_position_s lpos;
	home_position_s home;

	// The order matters: update() takes the new local position even if a later condition fails,
	// and the fields of both records are read only once both copies have succeeded.
	if (_vehicle_local_position_sub.update(&lpos) && _home_position_sub.copy(&home)
	    && now - lpos.timestamp < LOCAL_POSITION_TIMEOUT_US && home.valid_alt && lpos.z_valid && lpos.z_global) {
		msg.height_reference = Location::ODID_HEIGHT_REF_OVER_TAKEOFF;
		// Local z points down, so ref_alt - z is the altitude: 470 + 25 = 495, which is 15 above a
		// home at 480.
		msg.height = (lpos.ref_alt - lpos.z) - home.alt;
		have_data = true;
	}

	return have_data;
}

void UavcanRemoteIDController::send_location(hrt_abstime now)
{
	Location msg;

	if (fill_location(msg, now)) {
		(void)_uavcan_pub_remoteid_location.broadcast(msg);
	}
}

void UavcanRemoteIDController::send_self_id()
{
	open_drone_id_self_id_s self_id;

	if (_open_drone_id_self_id_sub.update(&self_id)) {
		dronecan::remoteid::SelfID msg;
		copy_field(msg.id_or_mac, self_id.id_or_mac);
		msg.description_type = self_id.description_type;
		copy_field(msg.description, self_id.description);
		(void)_uavcan_pub_remoteid_selfid.broadcast(msg);
	}
}

void UavcanRemoteIDController::send_system()
{
	dronecan::remoteid::System msg;
	sensor_gps_s gps;
	// The record has no initial value, so its fields may be read only when this is true.
	const bool have_gps = _vehicle_gps_position_sub.copy(&gps);
	open_drone_id_system_s system;

	// Uses copy(), not update(), so the ground station's record is sent again in every run.
	if (_open_drone_id_system_sub.advertised() && _open_drone_id_system_sub.copy(&system)) {
		copy_field(msg.id_or_mac, system.id_or_mac);
		msg.operator_location_type = system.operator_location_type;
		msg.classification_type = system.classification_type;
		msg.operator_latitude = system.operator_latitude;
		msg.operator_longitude = system.operator_longitude;
		msg.area_count = system.area_count;
		msg.area_radius = system.area_radius;
		msg.area_ceiling = system.area_ceiling;
		msg.area_floor = system.area_floor;
		msg.category_eu = system.category_eu;
		msg.class_eu = system.class_eu;
		msg.operator_altitude_geo = system.operator_altitude_geo;
		// The record carries only its reception time (since boot): the message's time is the
		// satellite time, when there is one.
		msg.timestamp = have_gps ? odid_timestamp(gps.time_utc_usec) : 0;

	} else {
		home_position_s home;

		// Without the ground station's record, both a 3-D fix and a fully valid home are needed;
		// otherwise no System message goes out.
		if (!have_gps || !_home_position_sub.copy(&home) || gps.fix_type < 3 || !home.valid_alt || !home.valid_hpos) {
			return;
		}

		msg.operator_latitude = deg_e7(home.lat);
		msg.operator_longitude = deg_e7(home.lon);
		msg.area_count = 1;
		msg.area_ceiling = kAltitudeUnknown;
		msg.area_floor = kAltitudeUnknown;
		// Home's altitude is raised by the fix's gap between ellipsoid and sea level: 480 + (535.5
		// - 488.25) = 527.25.
		msg.operator_altitude_geo = home.alt + float(gps.altitude_ellipsoid_m - gps.altitude_msl_m);
		msg.timestamp = odid_timestamp(gps.time_utc_usec);
	}

	(void)_uavcan_pub_remoteid_system.broadcast(msg);
}

void UavcanRemoteIDController::send_operator_id()
{
	open_drone_id_operator_id_s operator_id;

	if (_open_drone_id_operator_id_sub.update(&operator_id)) {
		dronecan::remoteid::OperatorID msg;
		copy_field(msg.id_or_mac, operator_id.id_or_mac);
		msg.operator_id_type = operator_id.operator_id_type;
		copy_field(msg.operator_id, operator_id.operator_id);
		(void)_uavcan_pub_remoteid_operatorid.broadcast(msg);
	}
}

void UavcanRemoteIDController::handle_arm_status(const uavcan::ReceivedDataStructure<dronecan::remoteid::ArmStatus> &msg)
{
	open_drone_id_arm_status_s arm_status{};
	arm_status.timestamp = hrt_absolute_time();
	arm_status.status = msg.status;
	// Copies no more than the smaller side holds. A shorter text stays terminated by the zeroed
	// record; one that fills the field has no terminator.
	const size_t length = msg.error.size() < sizeof(arm_status.error) ? msg.error.size() : sizeof(arm_status.error);
	memcpy(arm_status.error, msg.error.data(), length);
	_open_drone_id_arm_status_pub.publish(arm_status);
}
