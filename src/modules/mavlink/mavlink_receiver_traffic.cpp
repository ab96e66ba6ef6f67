// Other aircraft and the operator: ADS-B traffic reports for traffic avoidance, the position of a
// target to follow, and the Open Drone ID (Remote ID) operator, self and system messages of the
// ground station for the Remote ID transmitter.
#define MODULE_NAME "mavlink"

#include "mavlink_main.h"
#include "mavlink_receiver.h"

#include <math.h>
#include <string.h>
#include <matrix/constants.hpp>

namespace
{

// Masks the low six bits of the sender's flags; higher bits are dropped before this side adds its
// own. For example, 0x0143 & 0x3F leaves 0x03.
constexpr uint16_t kAdsbValidityFlags = 0x3F; // coordinates, altitude, heading, velocity, callsign, squawk

} // namespace

void MavlinkReceiver::handle_message_adsb_vehicle(const mavlink_message_t *msg)
{
	mavlink_adsb_vehicle_t in;
	mavlink_msg_adsb_vehicle_decode(msg, &in);

	// Value-initialised, so a field not assigned below reads as zero and not as leftover stack
	// content.
	transponder_report_s report{};
	// The time of arrival on this system's clock. How long ago the aircraft itself was last heard
	// is passed on separately in tslc.
	report.timestamp = hrt_absolute_time();
	report.icao_address = in.ICAO_address;
	// Degrees times 1e7 become degrees: 473977420 gives 47.397742. The product stays in double
	// because a float near 47 degrees has steps of about 4e-6 degrees, roughly 0.4 m on the
	// ground.
	report.lat = static_cast<double>(in.lat) * 1e-7;
	report.lon = static_cast<double>(in.lon) * 1e-7;
	report.altitude_type = in.altitude_type;
	// Millimetres to metres: 1500 becomes 1.5. The reference it is measured from is whatever
	// altitude_type says, so the two must be read together.
	report.altitude = static_cast<float>(in.altitude) * 0.001f;
	// Not wrapped: 36000 centidegrees stays 2 pi.
	report.heading = static_cast<float>(in.heading) * 0.01f * static_cast<float>(matrix::kPi) / 180.0f;
	// Centimetres per second to metres per second, for both speeds: 1234 becomes 12.34.
	report.hor_velocity = static_cast<float>(in.hor_velocity) * 0.01f;
	report.ver_velocity = static_cast<float>(in.ver_velocity) * 0.01f;
	// The copy below takes its length from the destination, so a size mismatch would read past the
	// source or cut the text; this stops the build instead.
	static_assert(sizeof(report.callsign) == sizeof(in.callsign), "callsign sizes");
	memcpy(report.callsign, in.callsign, sizeof(report.callsign));
	report.emitter_type = in.emitter_type;
	report.tslc = in.tslc;
	report.squawk = in.squawk;
	// A report heard over MAVLink may be passed on again.
	report.flags = static_cast<uint16_t>((in.flags & kAdsbValidityFlags) | transponder_report_s::VYR_ADSB_FLAGS_RETRANSLATE);
	_input_pubs.transponder_report.publish(report);
}

void MavlinkReceiver::handle_message_follow_target(const mavlink_message_t *msg)
{
	mavlink_follow_target_t in;
	mavlink_msg_follow_target_decode(msg, &in);

	follow_target_s target{};
	target.timestamp = hrt_absolute_time();
	target.lat = static_cast<double>(in.lat) * 1e-7;
	target.lon = static_cast<double>(in.lon) * 1e-7;
	// Altitude and velocity are taken over without scaling, unlike the integer latitude and
	// longitude above.
	target.alt = in.alt;
	target.vx = in.vel[0];
	target.vy = in.vel[1];
	target.vz = in.vel[2];
	// Stays 0 whatever capabilities the sender announces.
	target.est_cap = 0;
	_input_pubs.follow_target.publish(target);
}

void MavlinkReceiver::handle_message_open_drone_id_operator_id(const mavlink_message_t *msg)
{
	mavlink_open_drone_id_operator_id_t in;
	mavlink_msg_open_drone_id_operator_id_decode(msg, &in);

	open_drone_id_operator_id_s out{};
	out.timestamp = hrt_absolute_time();
	static_assert(sizeof(out.id_or_mac) == sizeof(in.id_or_mac), "id sizes");
	static_assert(sizeof(out.operator_id) == sizeof(in.operator_id), "operator id sizes");
	memcpy(out.id_or_mac, in.id_or_mac, sizeof(out.id_or_mac));
	out.operator_id_type = in.operator_id_type;
	// Copies the whole array, not up to a terminator: an ID that fills it has no closing zero, so
	// readers must bound it by the array size.
	memcpy(out.operator_id, in.operator_id, sizeof(out.operator_id));
	_input_pubs.open_drone_id_operator_id.publish(out);
}

void MavlinkReceiver::handle_message_open_drone_id_self_id(const mavlink_message_t *msg)
{
	mavlink_open_drone_id_self_id_t in;
	mavlink_msg_open_drone_id_self_id_decode(msg, &in);

	open_drone_id_self_id_s out{};
	out.timestamp = hrt_absolute_time();
	static_assert(sizeof(out.id_or_mac) == sizeof(in.id_or_mac), "id sizes");
	static_assert(sizeof(out.description) == sizeof(in.description), "description sizes");
	memcpy(out.id_or_mac, in.id_or_mac, sizeof(out.id_or_mac));
	out.description_type = in.description_type;
	// As with the operator ID, the full fixed length is copied and no terminator is added.
	memcpy(out.description, in.description, sizeof(out.description));
	_input_pubs.open_drone_id_self_id.publish(out);
}

void MavlinkReceiver::handle_message_open_drone_id_system(const mavlink_message_t *msg)
{
	mavlink_open_drone_id_system_t in;
	mavlink_msg_open_drone_id_system_decode(msg, &in);

	open_drone_id_system_s out{};
	out.timestamp = hrt_absolute_time(); // the message's own time stamp is not used
	static_assert(sizeof(out.id_or_mac) == sizeof(in.id_or_mac), "id sizes");
	memcpy(out.id_or_mac, in.id_or_mac, sizeof(out.id_or_mac));
	out.operator_location_type = in.operator_location_type;
	out.classification_type = in.classification_type;
	// The operator's position is passed on in the message's integer scaling, not converted to
	// degrees as in the traffic report: 473977420 is assigned as it is.
	out.operator_latitude = in.operator_latitude;
	out.operator_longitude = in.operator_longitude;
	out.area_count = in.area_count;
	out.area_radius = in.area_radius;
	out.area_ceiling = in.area_ceiling;
	out.area_floor = in.area_floor;
	out.category_eu = in.category_eu;
	out.class_eu = in.class_eu;
	out.operator_altitude_geo = in.operator_altitude_geo;
	_input_pubs.open_drone_id_system.publish(out);
}
