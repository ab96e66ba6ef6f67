/*
 * AdsbConflict (see adsb_conflict.h).
 */
#define MODULE_NAME "adsb"

#include "adsb_conflict.h"

#include <lib/geo/geo.h>
#include <lib/version/board_identity.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>

#include <float.h>
#include <math.h>
#include <string.h>

namespace
{

// Length of the traffic's track beyond the vehicle's distance, so that the line reaches past the
// vehicle.
constexpr float kTrackLengthBeyondTrafficM = 1000.f;
constexpr float kRadToDeg = 57.2957764f;
// The validity flags that each simulated report carries. The callsign flag is added separately.
constexpr uint16_t kRequiredFlags = transponder_report_s::VYR_ADSB_FLAGS_VALID_COORDS
				    | transponder_report_s::VYR_ADSB_FLAGS_VALID_ALTITUDE
				    | transponder_report_s::VYR_ADSB_FLAGS_VALID_HEADING
				    | transponder_report_s::VYR_ADSB_FLAGS_VALID_VELOCITY;

} // namespace

AdsbConflict::AdsbConflict()
{
	// Advertised with the empty record: creating the owner publishes one empty report.
	fake_traffic_report_publisher.publish(tr);
}

// The separations are in metres and the time threshold in seconds. Modes 0 to 4 are handled in
// send_traffic_warning(), and other values neither warn nor act.
void AdsbConflict::set_conflict_detection_params(float crosstrack_separation, float vertical_separation,
		int32_t collision_time_threshold, uint8_t traffic_avoidance_mode)
{
	_conflict_detection_params.crosstrack_separation = crosstrack_separation;
	_conflict_detection_params.vertical_separation = vertical_separation;
	_conflict_detection_params.collision_time_threshold = collision_time_threshold;
	_conflict_detection_params.traffic_avoidance_mode = traffic_avoidance_mode;
}

// Judges the report held in _transponder_report and leaves the result in _conflict_detected and
// _crosstrack_error. handle_traffic_conflict() reads both, so this has to run first for each
// report.
void AdsbConflict::detect_traffic_conflict(double lat_now, double lon_now, float alt_now, float vx_now, float vy_now,
		float vz_now)
{
	const transponder_report_s &r = _transponder_report;
	const float d_hor = get_distance_to_next_waypoint(lat_now, lon_now, r.lat, r.lon);
	const float d_vert = fabsf(alt_now - r.altitude);

	// The traffic's track: from where it is along its heading, past the vehicle's distance.
	double end_lat = 0.;
	double end_lon = 0.;
	// For traffic 500 m away the line is 1500 m long. A line of just d_hor could end level with
	// the vehicle and count as passed.
	waypoint_from_heading_and_distance(r.lat, r.lon, r.heading, d_hor + kTrackLengthBeyondTrafficM, &end_lat, &end_lon);

	crosstrack_error_s error{};
	const int line_result = get_distance_to_line(&error, lat_now, lon_now, r.lat, r.lon, end_lat, end_lon);
	// Copied whether or not there is a conflict, since the warning texts take their separation
	// from it.
	_crosstrack_error.past_end = error.past_end;
	_crosstrack_error.distance = error.distance;
	_crosstrack_error.bearing = error.bearing;

	// A line that could not be computed or that ends before the vehicle gives no conflict.
	const bool cross_track_conflict = line_result == 0 && !error.past_end
					  && fabsf(error.distance) < _conflict_detection_params.crosstrack_separation;

	// Both speeds added: the worst case of two aircraft flying at each other.
	const float closing_speed = sqrtf(r.hor_velocity * r.hor_velocity + r.ver_velocity * r.ver_velocity)
				    + sqrtf(vx_now * vx_now + vy_now * vy_now + vz_now * vz_now);
	const float distance = sqrtf(d_hor * d_hor + d_vert * d_vert);
	// The first test avoids a division by zero when neither aircraft moves. Example: 1000 m at 100
	// + 25 m/s is 8 s, a conflict for a threshold of 10 but not of 8.
	const bool collision_time_conflict = closing_speed > FLT_EPSILON
					     && distance / closing_speed < static_cast<float>(_conflict_detection_params.collision_time_threshold);

	// Track, time and height all have to be inside their limits; a value exactly on a limit is no
	// conflict.
	_conflict_detected = cross_track_conflict && collision_time_conflict
			     && d_vert < _conflict_detection_params.vertical_separation;
}

// Returns -1 when the address is not listed. An index is good only until the next removal, which
// moves the later entries.
int AdsbConflict::find_icao_address_in_conflict_list(uint32_t icao_address) const
{
	for (int i = 0; i < _traffic_buffer.size; i++) {
		if (_traffic_buffer.icao_address[i] == icao_address) {
			return i;
		}
	}

	return -1;
}

// Appends to the list, whatever the name says. It does not check for room or duplicates:
// get_traffic_state() does both before calling it.
void AdsbConflict::add_icao_address_from_conflict_list(uint32_t icao_address, hrt_abstime now)
{
	_traffic_buffer.icao_address[_traffic_buffer.size] = icao_address;
	_traffic_buffer.timestamp[_traffic_buffer.size] = now;
	_traffic_buffer.size++;
	VYR_INFO("icao_address added. Buffer Size: %d", _traffic_buffer.size);
}

// Closes the gap and keeps the order: removing index 1 of 4 moves entry 2 to 1 and entry 3 to 2.
// For the last entry the loop does nothing and only the size shrinks. The index has to be valid.
void AdsbConflict::remove_icao_address_from_conflict_list(int index)
{
	for (int i = index; i < _traffic_buffer.size - 1; i++) {
		_traffic_buffer.icao_address[i] = _traffic_buffer.icao_address[i + 1];
		_traffic_buffer.timestamp[i] = _traffic_buffer.timestamp[i + 1];
	}

	_traffic_buffer.size--;
	VYR_INFO("icao_address removed. Buffer Size: %d", _traffic_buffer.size);
}

// Combines two facts, whether the aircraft is listed and whether it conflicts now, into one state,
// and updates the list to match.
TRAFFIC_STATE AdsbConflict::get_traffic_state(hrt_abstime now)
{
	const int index = find_icao_address_in_conflict_list(_transponder_report.icao_address);
	TRAFFIC_STATE state = TRAFFIC_STATE::NO_CONFLICT;

	if (index >= 0 && _conflict_detected) {
		// Inside the reminder interval the state stays NO_CONFLICT, which means nothing to report,
		// although the aircraft is still in conflict and listed.
		if (_traffic_buffer.timestamp[index] + kReminderIntervalUs < now) {
			// Restarts the reminder interval and also puts off the expiry, which uses the same
			// time stamp.
			_traffic_buffer.timestamp[index] = now;
			state = TRAFFIC_STATE::REMIND_CONFLICT;
		}

	} else if (index >= 0) {
		remove_icao_address_from_conflict_list(index);
		state = TRAFFIC_STATE::REMOVE_OLD_CONFLICT;

	} else if (_conflict_detected) {
		// Reached only for an address that is not listed, so no address gets in twice.
		if (_traffic_buffer.size < traffic_buffer_s::kCapacity) {
			add_icao_address_from_conflict_list(_transponder_report.icao_address, now);
			state = TRAFFIC_STATE::ADD_CONFLICT;

		} else {
			state = TRAFFIC_STATE::BUFFER_FULL;
		}
	}

	// handle_traffic_conflict() works from this member and drops the return value.
	_traffic_state = state;
	return state;
}

// Call after detect_traffic_conflict(). Returns true when the avoidance mode asks for a reaction.
// It changes the list, so a second call for the same report can give another result.
bool AdsbConflict::handle_traffic_conflict()
{
	const hrt_abstime now = hrt_absolute_time();
	const transponder_report_s &r = _transponder_report;
	bool take_action = false;

	get_traffic_state(now);

	// The cast cuts off the fraction: 1.57 rad is 89.95 degrees and is reported as 89.
	const int heading = static_cast<int>(r.heading * kRadToDeg);
	// The sideways distance to the traffic's track, not the distance to the aircraft. The sign,
	// which tells the side, is dropped.
	const int separation = static_cast<int>(fabsf(_crosstrack_error.distance));

	switch (_traffic_state) {
	case TRAFFIC_STATE::ADD_CONFLICT:
	case TRAFFIC_STATE::REMIND_CONFLICT:
		take_action = send_traffic_warning(heading, separation, r.flags, r.callsign, r.icao_address, now);
		break;

	case TRAFFIC_STATE::REMOVE_OLD_CONFLICT:
		/* EVENT
		 * @arg1 ICAO address
		 */
		events::send<uint32_t>(events::ID("navigator_traffic_resolved"), events::LogLevel::Notice,
				       "Traffic Conflict Resolved {1}!", r.icao_address);
		break;

	case TRAFFIC_STATE::BUFFER_FULL:
		// Announced once on entering the state, and no more often than the reminders. The
		// aircraft that found the list full is not tracked: it is warned about like a listed
		// one (by the avoidance mode) every time, so that a crowded sky still gets its reaction
		// and a quiet one no false all-clear.
		if (_traffic_state_previous != TRAFFIC_STATE::BUFFER_FULL
		    && now - _last_buffer_full_warning_time > kBufferFullWarningIntervalUs) {
			/* EVENT
			 */
			events::send(events::ID("buffer_full"), events::LogLevel::Notice,
				     "Too much traffic! Showing all messages from now on");
			_last_buffer_full_warning_time = now;
		}

		take_action = send_traffic_warning(heading, separation, r.flags, r.callsign, r.icao_address, now);
		break;

	case TRAFFIC_STATE::NO_CONFLICT:
		break;
	}

	// Stored last, since the BUFFER_FULL case compares with the state of the previous call.
	_traffic_state_previous = _traffic_state;
	return take_action;
}

// The mode picks both the message and the result. True only says that a reaction is wanted; which
// one, return, land or hold, follows from the mode.
bool AdsbConflict::send_traffic_warning(int traffic_direction, int traffic_separation, uint16_t tr_flags,
					const char *tr_callsign, uint32_t icao_address, hrt_abstime now)
{
	(void)now;
	const bool callsign_valid = (tr_flags & transponder_report_s::VYR_ADSB_FLAGS_VALID_CALLSIGN) != 0;
	const int16_t heading = static_cast<int16_t>(traffic_direction);
	const int32_t separation = traffic_separation;

	switch (_conflict_detection_params.traffic_avoidance_mode) {
	case 0:
		// Mode 0 writes only to the log, and only when there is a valid callsign to name.
		if (callsign_valid) {
			VYR_WARN("Traffic alert - UTM callsign %s! Separation Distance %d, Heading %d, ICAO Address %d", tr_callsign,
				 traffic_separation, traffic_direction, static_cast<int>(icao_address));
		}

		return false;

	case 1:
		if (callsign_valid) {
			VYR_WARN("Traffic alert - UTM callsign %s! Separation Distance %d, Heading %d, ICAO Address %d", tr_callsign,
				 traffic_separation, traffic_direction, static_cast<int>(icao_address));
		}

		/* EVENT
		 * @arg1 ICAO address
		 * @arg2 separation (m)
		 * @arg3 heading (deg)
		 */
		events::send<uint32_t, int32_t, int16_t>(events::ID("navigator_traffic"), events::LogLevel::Notice,
				"Traffic alert - ICAO Address {1}! Separation Distance {2}, Heading {3}", icao_address, separation, heading);
		return false;

	case 2:
		/* EVENT
		 * @arg1 ICAO address
		 * @arg2 separation (m)
		 * @arg3 heading (deg)
		 */
		events::send<uint32_t, int32_t, int16_t>(events::ID("navigator_traffic_rtl"), events::LogLevel::Notice,
				"Traffic alert - ICAO Address {1}! Separation Distance {2}, Heading {3}, returning home", icao_address,
				separation, heading);
		return true;

	case 3:
		/* EVENT
		 * @arg1 ICAO address
		 * @arg2 separation (m)
		 * @arg3 heading (deg)
		 */
		events::send<uint32_t, int32_t, int16_t>(events::ID("navigator_traffic_land"), events::LogLevel::Notice,
				"Traffic alert - ICAO Address {1}! Separation Distance {2}, Heading {3}, landing", icao_address, separation,
				heading);
		return true;

	case 4:
		/* EVENT
		 * @arg1 ICAO address
		 * @arg2 separation (m)
		 * @arg3 heading (deg)
		 */
		events::send<uint32_t, int32_t, int16_t>(events::ID("navigator_traffic_hold"), events::LogLevel::Notice,
				"Traffic alert - ICAO Address {1}! Separation Distance {2}, Heading {3}, holding position", icao_address,
				separation, heading);
		return true;

	default:
		return false;
	}
}

// An entry's time is set when it is added and at each reminder, so this drops aircraft whose
// reports have stopped coming.
void AdsbConflict::remove_expired_conflicts()
{
	int i = 0;

	while (i < _traffic_buffer.size) {
		const hrt_abstime now = hrt_absolute_time();

		// The time is unsigned: without the first comparison, an entry stamped later than now
		// would wrap to a huge age and be dropped at once.
		if (now > _traffic_buffer.timestamp[i] && now - _traffic_buffer.timestamp[i] > kExpiryUs) {
			/* EVENT
			 * @arg1 ICAO address
			 */
			events::send<uint32_t>(events::ID("navigator_traffic_expired"), events::LogLevel::Notice,
					       "Traffic Conflict {1} Expired and removed from buffer", _traffic_buffer.icao_address[i]);
			// The next entry moves into this place and is looked at next.
			remove_icao_address_from_conflict_list(i);

		} else {
			// Moves on only past an entry that stays. Each pass either advances or shortens the
			// list, so the loop ends.
			i++;
		}
	}
}

// Places the aircraft the given distance in metres from the vehicle along direction, in radians,
// and publishes a report for it. The altitude is relative to the vehicle's.
void AdsbConflict::fake_traffic(const char *callsign, float distance, float direction, float traffic_heading,
				float altitude_diff, float hor_velocity, float ver_velocity, int emitter_type, uint32_t icao_address,
				double lat_uav, double lon_uav, float &alt_uav)
{
	double lat = 0.;
	double lon = 0.;
	waypoint_from_heading_and_distance(lat_uav, lon_uav, direction, distance, &lat, &lon);

	// The member is reused for each report, so it is cleared first and nothing is left from the
	// previous aircraft.
	tr = transponder_report_s{};
	tr.timestamp = hrt_absolute_time();
	tr.icao_address = icao_address;
	tr.lat = lat;
	tr.lon = lon;
	tr.altitude_type = 0;
	tr.altitude = alt_uav + altitude_diff;
	tr.heading = traffic_heading;
	tr.hor_velocity = hor_velocity;
	tr.ver_velocity = ver_velocity;
	strncpy(tr.callsign, callsign, sizeof(tr.callsign) - 1);
	// strncpy() writes no terminator when the callsign fills the space, so the last byte is set
	// here.
	tr.callsign[sizeof(tr.callsign) - 1] = '\0';
	tr.emitter_type = static_cast<uint8_t>(emitter_type);
	tr.tslc = 2;
	tr.flags = kRequiredFlags;

	// Gliders, balloons and the like (bits 1-3 of the type) carry no callsign.
	if ((emitter_type & 14) == 0) {
		tr.flags |= transponder_report_s::VYR_ADSB_FLAGS_VALID_CALLSIGN;
	}

	tr.squawk = 6667;

	vyr_guid_t guid{};
	board_get_vyr_guid(guid);
	// Copies as many bytes as uas_id holds, so the guid has to be at least that long.
	memcpy(tr.uas_id, guid, sizeof(tr.uas_id));

	fake_traffic_report_publisher.publish(tr);
}

void AdsbConflict::run_fake_traffic(double &lat_uav, double &lon_uav, float &alt_uav)
{
	struct FakeAircraft {
		const char *callsign;
		uint32_t icao_address;
		float distance;
	};

	// The order is the scenario: new aircraft and repeats close by, then four of them again at
	// 5000 m, then more close traffic with two new addresses.
	static constexpr FakeAircraft kFakeTraffic[] = {
		{"LX001", 1, 5.f}, {"LX002", 2, 5.f}, {"LX002", 2, 5.f}, {"LX002", 2, 5.f},
		{"LX003", 3, 5.f}, {"LX004", 4, 5.f}, {"LX005", 5, 5.f}, {"LX006", 6, 5.f},
		{"LX007", 7, 5.f}, {"LX008", 8, 5.f}, {"LX009", 9, 5.f}, {"LX010", 10, 5.f},
		{"LX011", 11, 5.f}, {"LX012", 12, 5.f}, {"LX013", 13, 5.f},
		{"LX001", 1, 5000.f}, {"LX002", 2, 5000.f}, {"LX003", 3, 5000.f}, {"LX004", 4, 5000.f},
		{"LX013", 13, 5.f}, {"LX013", 13, 5.f}, {"LX014", 14, 5.f}, {"LX014", 14, 5.f}, {"LX015", 15, 5.f},
	};

	constexpr float kDirection = 1.f;            // rad, bearing from the vehicle
	constexpr float kHeading = 0.f;              // rad
	// Together about 127279 m/s, so even 5000 m takes only 0.04 s. The time limit is met for any
	// threshold of 1 s or more, and the track and height limits decide.
	constexpr float kSpeed = 90000.f;            // m/s, horizontal and vertical
	constexpr int kEmitterLightAircraft = 1;

	for (const FakeAircraft &aircraft : kFakeTraffic) {
		fake_traffic(aircraft.callsign, aircraft.distance, kDirection, kHeading, 0.f, kSpeed, kSpeed,
			     kEmitterLightAircraft, aircraft.icao_address, lat_uav, lon_uav, alt_uav);
	}

	// Prints the addresses listed at this moment. This method itself only publishes reports and
	// does not judge them.
	for (int i = 0; i < _traffic_buffer.size; i++) {
		VYR_INFO("%u ", static_cast<unsigned>(_traffic_buffer.icao_address[i]));
	}
}
