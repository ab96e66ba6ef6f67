/*
 * MissionBlock (see mission_block.h): item completion, item to setpoint, item to command, the
 * item builders and the terrain and height-above-ground checks.
 */
#define MODULE_NAME "navigator"

#include "mission_block.h"

#include "navigator.h"

#include <lib/geo/geo.h>
#include <lib/matrix/matrix/math.hpp>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <float.h>
#include <math.h>
#include <string.h>

using matrix::wrap_pi;

// Turns one mission item into what the vehicle needs: a position setpoint for items with a place,
// a vehicle command for the rest, and a verdict on when the item is finished. The item setters
// fill an item for internal steps such as hold, takeoff, land or heading alignment. The completion
// check first asks whether the command alone decides, then position, heading, hold time and the
// exit from a circle. It keeps its progress in latches and time stamps between calls, so these
// must be reset before a new item starts. Several methods edit the shared setpoint triplet in
// place.
MissionBlock::MissionBlock(Navigator *navigator, uint8_t navigator_state_id) :
	NavigatorMode(navigator, navigator_state_id)
{
}

// NaN marks position and heading as not set; zeros would be a real place and a heading of north.
void MissionBlock::initialize()
{
	_mission_item.lat = static_cast<double>(NAN);
	_mission_item.lon = static_cast<double>(NAN);
	_mission_item.yaw = NAN;
	_mission_item.loiter_radius = _navigator->get_loiter_radius();
	_mission_item.acceptance_radius = _navigator->get_acceptance_radius();
	_mission_item.time_inside = 0.0f;
	_mission_item.autocontinue = true;
	_mission_item.origin = ORIGIN_ONBOARD;
}

// These items become setpoints and are not sent out as commands. A gate also has coordinates but
// is left out on purpose: it is watched for while the vehicle flies towards another setpoint.
bool MissionBlock::item_contains_position(const mission_item_s &item)
{
	return item.nav_cmd == NAV_CMD_WAYPOINT || item.nav_cmd == NAV_CMD_LOITER_UNLIMITED ||
	       item.nav_cmd == NAV_CMD_LOITER_TIME_LIMIT || item.nav_cmd == NAV_CMD_LAND ||
	       item.nav_cmd == NAV_CMD_TAKEOFF || item.nav_cmd == NAV_CMD_LOITER_TO_ALT ||
	       item.nav_cmd == NAV_CMD_VTOL_TAKEOFF || item.nav_cmd == NAV_CMD_VTOL_LAND;
}

bool MissionBlock::item_contains_gate(const mission_item_s &item)
{
	return item.nav_cmd == NAV_CMD_CONDITION_GATE;
}

// Keep this list in step with the timed cases in completion_by_command: issue_command starts the
// clock for these commands alone, and a timed case without a fresh start time would be measured
// against an old one.
bool MissionBlock::item_has_timeout(const mission_item_s &item)
{
	return item.nav_cmd == NAV_CMD_DO_WINCH || item.nav_cmd == NAV_CMD_DO_GRIPPER ||
	       item.nav_cmd == NAV_CMD_DO_GIMBAL_MANAGER_PITCHYAW;
}

// Commands that count as done as soon as they are checked, with no feedback awaited. A command
// without a position that is neither listed here nor handled in completion_by_command falls
// through to the position check, and is then judged by the coordinates in its item.
bool MissionBlock::command_completes_at_once(uint16_t nav_cmd)
{
	switch (nav_cmd) {
	case NAV_CMD_DO_CHANGE_SPEED:
	case NAV_CMD_DO_SET_HOME:
	case NAV_CMD_DO_SET_ACTUATOR:
	case NAV_CMD_DO_LAND_START:
	case NAV_CMD_DO_SET_ROI_LOCATION:
	case NAV_CMD_DO_SET_ROI_WPNEXT_OFFSET:
	case NAV_CMD_DO_SET_ROI_NONE:
	case NAV_CMD_DO_CONTROL_VIDEO:
	case NAV_CMD_DO_SET_ROI:
	case NAV_CMD_DO_DIGICAM_CONTROL:
	case NAV_CMD_DO_MOUNT_CONFIGURE:
	case NAV_CMD_DO_MOUNT_CONTROL:
	case NAV_CMD_DO_SET_CAM_TRIGG_DIST:
	case NAV_CMD_DO_SET_CAM_TRIGG_INTERVAL:
	case NAV_CMD_OBLIQUE_SURVEY:
	case NAV_CMD_COMPONENT_ARM_DISARM:
	case NAV_CMD_SET_CAMERA_MODE:
	case NAV_CMD_SET_CAMERA_ZOOM:
	case NAV_CMD_SET_CAMERA_FOCUS:
	case NAV_CMD_SET_CAMERA_SOURCE:
	case NAV_CMD_DO_GIMBAL_MANAGER_CONFIGURE:
	case NAV_CMD_IMAGE_START_CAPTURE:
	case NAV_CMD_IMAGE_STOP_CAPTURE:
	case NAV_CMD_DO_TRIGGER_CONTROL:
	case NAV_CMD_VIDEO_START_CAPTURE:
	case NAV_CMD_VIDEO_STOP_CAPTURE:
		return true;

	default:
		return false;
	}
}

// The hold time that really applies, in seconds. A waypoint with time_inside of 10 holds for 10 s
// on a rotary wing but gives 0 on a fixed wing, which cannot stop at a point.
float MissionBlock::get_time_inside(const mission_item_s &item) const
{
	if (item.time_inside > 0.f && (item.nav_cmd == NAV_CMD_LOITER_TIME_LIMIT || item.nav_cmd == NAV_CMD_DELAY ||
				       (item.nav_cmd == NAV_CMD_WAYPOINT && _navigator->is_rotary_wing()))) {
		return item.time_inside;
	}

	return 0.f;
}

// Uses the home altitude of this moment, so a relative item moves up or down when home is updated.
float MissionBlock::get_absolute_altitude_for_item(const mission_item_s &mission_item) const
{
	return get_absolute_altitude_for_item(mission_item, _navigator->get_home_position()->alt);
}

// With home at 488 m, a relative altitude of 30 gives 518 m; an absolute 30 stays 30.
float MissionBlock::get_absolute_altitude_for_item(const mission_item_s &mission_item, float home_alt)
{
	return mission_item.altitude_is_relative ? mission_item.altitude + home_alt : mission_item.altitude;
}

// Meant to be polled. The stages run in a fixed order and each one is latched, so a call carries
// on where the previous one stopped. The last stage, may_leave_item, can rewrite the current
// setpoint and must therefore stay behind all the others.
bool MissionBlock::is_mission_item_reached_or_completed()
{
	const hrt_abstime now = hrt_absolute_time();
	const vehicle_status_s &status = *_navigator->get_vstatus();

	switch (completion_by_command(now, status)) {
	case CommandCompletion::kCompleted:
		return true;

	case CommandCompletion::kNotCompleted:
		return false;

	case CommandCompletion::kCheckProgress:
		break;
	}

	const vehicle_global_position_s &global = *_navigator->get_global_position();
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	// Once reached, the position stays reached even if the vehicle drifts out of the radius. While
	// landed the check is skipped, so a vehicle on the ground does not tick off an item that
	// happens to be near it.
	if (!_navigator->get_land_detected()->landed && !_waypoint_position_reached) {
		update_position_reached(now, status, global, triplet);
	}

	if (!_waypoint_position_reached) {
		return false;
	}

	// Heading is judged only after arrival, because its timeout counts from _time_wp_reached.
	if (!_waypoint_yaw_reached) {
		update_yaw_reached(now);
	}

	if (!_waypoint_yaw_reached) {
		return false;
	}

	const float time_inside = get_time_inside(_mission_item);

	// The hold runs from arrival at the position, not from the end of the turn: with a 5 s hold
	// and a 2 s turn the item ends 5 s after arrival, not 7.
	if (time_inside >= FLT_EPSILON && now < _time_wp_reached + static_cast<hrt_abstime>(time_inside * 1e6f)) {
		return false;
	}

	return may_leave_item(global, triplet);
}

// Decides what the command and vehicle state can settle without geometry. kCheckProgress hands the
// item on to the position, heading and time checks.
MissionBlock::CommandCompletion MissionBlock::completion_by_command(hrt_abstime now, const vehicle_status_s &status)
{
	if (command_completes_at_once(_mission_item.nav_cmd)) {
		return CommandCompletion::kCompleted;
	}

	switch (_mission_item.nav_cmd) {
	case NAV_CMD_DELAY:
		// A delay has no place to reach, so both latches are set by hand and time_inside alone
		// decides.
		_waypoint_position_reached = true;
		_waypoint_yaw_reached = true;

		// Zero means not started. Without this test each poll would restart the delay and it would
		// never run out.
		if (_time_wp_reached == 0) {
			_time_wp_reached = now;
		}

		return CommandCompletion::kCheckProgress;

	case NAV_CMD_LAND:
	case NAV_CMD_VTOL_LAND:
		// Landing ends on the land detector, not on distance to the landing point or its altitude.
		return _navigator->get_land_detected()->landed ? CommandCompletion::kCompleted : CommandCompletion::kNotCompleted;

	case NAV_CMD_LOITER_UNLIMITED:
	case NAV_CMD_IDLE:
		// These two have no end of their own; something else has to replace the item.
		return CommandCompletion::kNotCompleted;

	case NAV_CMD_RETURN_TO_LAUNCH:
		return CommandCompletion::kCompleted;

	case NAV_CMD_VTOL_TAKEOFF:
		// Flying as a fixed wing proves that takeoff and transition are over. Until then the climb
		// is judged by altitude.
		return status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING ? CommandCompletion::kCompleted :
		       CommandCompletion::kCheckProgress;

	case NAV_CMD_DO_VTOL_TRANSITION: {
			bool transitioned = false;

			// 3 asks for multicopter and 4 for fixed wing. The way back to multicopter also waits
			// for the transition flag to clear; a value other than these two never completes.
			if (static_cast<int>(_mission_item.params[0]) == 3) {
				transitioned = status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING && !status.in_transition_mode;

			} else if (static_cast<int>(_mission_item.params[0]) == 4) {
				transitioned = status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
			}

			return transitioned ? CommandCompletion::kCompleted : CommandCompletion::kNotCompleted;
		}

	case NAV_CMD_DO_GRIPPER:
	case NAV_CMD_DO_GIMBAL_MANAGER_PITCHYAW:
	case NAV_CMD_DO_WINCH:
		return static_cast<float>(now) > static_cast<float>(_timestamp_command_timeout) + _command_timeout * 1e6f ?
		       CommandCompletion::kCompleted : CommandCompletion::kNotCompleted;

	default:
		return CommandCompletion::kCheckProgress;
	}
}

MissionBlock::DistanceToPoint MissionBlock::distance_to(float alt_amsl, const vehicle_global_position_s &global) const
{
	DistanceToPoint d;
	d.total = get_distance_to_point_global_wgs84(_mission_item.lat, _mission_item.lon, alt_amsl, global.lat, global.lon,
			global.alt, &d.xy, &d.z);
	return d;
}

// On or inside the circle, widened by the acceptance radius, counts: with a radius of 80 m and an
// acceptance of 10 m, 90 m from the centre is enough. The altitude must fit too. A NaN distance
// fails the comparison.
bool MissionBlock::on_loiter_circle(const DistanceToPoint &d, float loiter_radius) const
{
	return d.total >= 0.f && d.xy <= _navigator->get_acceptance_radius() + loiter_radius
	       && d.z <= _navigator->get_altitude_acceptance_radius();
}

// Picks the arrival test by command and vehicle type, then sets the latches. The order of the
// branches matters: takeoff on a rotary wing has to be caught before the general takeoff test, and
// the plain waypoint test comes last as the fallback.
void MissionBlock::update_position_reached(hrt_abstime now, const vehicle_status_s &status,
		const vehicle_global_position_s &global, position_setpoint_triplet_s &triplet)
{
	const float mission_item_altitude_amsl = get_absolute_altitude_for_item(_mission_item);
	// The sign of the radius carries the turn direction, so only its size is used here. Zero or a
	// value that is not finite falls back to the navigator's radius.
	const float item_loiter_radius = (isfinite(_mission_item.loiter_radius)
					  && fabsf(_mission_item.loiter_radius) > FLT_EPSILON) ? fabsf(_mission_item.loiter_radius) :
					 _navigator->get_loiter_radius();
	const DistanceToPoint to_item = distance_to(mission_item_altitude_amsl, global);
	bool reached = false;

	if ((_mission_item.nav_cmd == NAV_CMD_TAKEOFF || _mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF)
	    && _navigator->is_rotary_wing()) {
		reached = rotary_wing_takeoff_reached(mission_item_altitude_amsl, global);

	} else if (_mission_item.nav_cmd == NAV_CMD_TAKEOFF) {
		reached = takeoff_reached(mission_item_altitude_amsl, global, to_item);

	} else if (_navigator->is_fixed_wing() && (_mission_item.nav_cmd == NAV_CMD_LOITER_UNLIMITED
			|| _mission_item.nav_cmd == NAV_CMD_LOITER_TIME_LIMIT)) {
		reached = on_loiter_circle(to_item, item_loiter_radius);

	} else if (_mission_item.nav_cmd == NAV_CMD_LOITER_TO_ALT) {
		reached = loiter_to_alt_reached(mission_item_altitude_amsl, item_loiter_radius, to_item, global, triplet);

	} else if (_mission_item.nav_cmd == NAV_CMD_CONDITION_GATE) {
		reached = gate_passed(now, global, triplet);

		if (reached) {
			// A gate is flown through, so no heading is awaited there.
			_waypoint_yaw_reached = true;
		}

	} else if (_mission_item.nav_cmd != NAV_CMD_VTOL_TAKEOFF || !_navigator->is_rotary_wing()) {
		reached = waypoint_reached(status, to_item, global, triplet);
	}

	if (reached) {
		_waypoint_position_reached = true;
		// Start of both the hold time and the heading timeout.
		_time_wp_reached = now;

		// Vehicles other than a rotary wing cannot turn on the spot, so they do not wait for a
		// heading.
		if (!_navigator->is_rotary_wing()) {
			_waypoint_yaw_reached = true;
		}
	}
}

// Looks at altitude alone, so sideways drift during the climb does not hold up the takeoff.
bool MissionBlock::rotary_wing_takeoff_reached(float altitude_amsl, const vehicle_global_position_s &global) const
{
	const float takeoff_height = _mission_item.altitude_is_relative ? _mission_item.altitude :
				     _mission_item.altitude - _navigator->get_home_position()->alt;
	float altitude_acceptance_radius = _navigator->get_altitude_acceptance_radius();

	// A low takeoff target is reached within half its height, not within the full
	// acceptance (which could lie below the ground).
	if (takeoff_height > 0.f && takeoff_height < altitude_acceptance_radius) {
		// Example with home at 100 m, a relative target of 1.5 m and an acceptance of 2 m: the
		// radius becomes 0.75 m and takeoff is reached above 100.75 m. With the full 2 m it would
		// be reached at 99.5 m, before leaving the ground.
		altitude_acceptance_radius = takeoff_height / 2.f;
	}

	return global.alt > altitude_amsl - altitude_acceptance_radius;
}

// A fixed wing has to climb past the full altitude with no tolerance, wherever it is by then. A
// rover is judged by horizontal distance alone, other vehicles by distance and altitude together.
bool MissionBlock::takeoff_reached(float altitude_amsl, const vehicle_global_position_s &global,
				   const DistanceToPoint &to_item) const
{
	if (_navigator->is_fixed_wing()) {
		return global.alt > altitude_amsl;
	}

	if (_navigator->is_rover()) {
		return to_item.xy >= 0.f && to_item.xy <= _navigator->get_acceptance_radius();
	}

	return to_item.total >= 0.f && to_item.total <= _navigator->get_acceptance_radius()
	       && to_item.z <= _navigator->get_altitude_acceptance_radius();
}

// Works in two phases told apart by the altitude in the current setpoint, which
// mission_item_to_position_setpoint sets to the vehicle's altitude at the start. Entering at 120 m
// for an item at 80 m, the vehicle first joins the circle at 120 m, then the setpoint changes to
// 80 m, and the item is reached on the circle at 80 m.
bool MissionBlock::loiter_to_alt_reached(float altitude_amsl, float loiter_radius, const DistanceToPoint &to_item,
		const vehicle_global_position_s &global, position_setpoint_triplet_s &triplet)
{
	if (fabsf(triplet.current.alt - altitude_amsl) >= FLT_EPSILON) {
		// First circle at the entry altitude, then switch to the item's altitude.
		if (on_loiter_circle(distance_to(triplet.current.alt, global), loiter_radius)) {
			// Copying the value makes the two altitudes equal, which is what moves the next call
			// on to the second phase.
			triplet.current.alt = altitude_amsl;
			triplet.current.type = position_setpoint_s::SETPOINT_TYPE_LOITER;
			_navigator->set_position_setpoint_triplet_updated();
		}

		return false;
	}

	return on_loiter_circle(to_item, loiter_radius);
}

// The current setpoint here is the point being flown to, since a gate never becomes a setpoint
// itself. With that point 100 m north of the gate, a vehicle 5 m south gives -5 and has not
// passed; 1 m north gives +1 and has, however far east or west it is.
bool MissionBlock::gate_passed(hrt_abstime now, const vehicle_global_position_s &global,
			       const position_setpoint_triplet_s &triplet) const
{
	if (!triplet.current.valid) {
		return false;
	}

	// Reached once the vehicle has crossed the line through the gate at right angles
	// to the gate-to-setpoint direction.
	MapProjection ref_pos{_mission_item.lat, _mission_item.lon, now};
	matrix::Vector2f position_setpoint;
	matrix::Vector2f vehicle;
	ref_pos.project(triplet.current.lat, triplet.current.lon, position_setpoint(0), position_setpoint(1));
	ref_pos.project(global.lat, global.lon, vehicle(0), vehicle(1));
	const float norm = position_setpoint.norm();

	// The length is tested first so that a setpoint lying on the gate does not cause a division by
	// zero.
	return norm > FLT_EPSILON && vehicle.dot(position_setpoint / norm) >= 0.f;
}

bool MissionBlock::waypoint_reached(const vehicle_status_s &status, const DistanceToPoint &to_item,
				    const vehicle_global_position_s &global, const position_setpoint_triplet_s &triplet) const
{
	float acceptance_radius = _navigator->get_acceptance_radius();

	// The item's own radius is honoured on a rotary wing only; other vehicles keep the navigator's
	// radius.
	if (_navigator->is_rotary_wing() && isfinite(_mission_item.acceptance_radius)
	    && _mission_item.acceptance_radius > FLT_EPSILON) {
		acceptance_radius = _mission_item.acceptance_radius;
	}

	float alt_acc_rad_m = _navigator->get_altitude_acceptance_radius();

	// A VTOL that changes back to multicopter must begin braking ahead of the point. The radius
	// becomes the stopping distance v^2 / (2a): at 20 m/s and 2 m/s^2 that is 100 m. With no
	// usable speed or deceleration the normal radius stays.
	if (_mission_item.vtol_back_transition && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
		const vehicle_local_position_s &local = *_navigator->get_local_position();
		const float velocity = sqrtf(local.vx * local.vx + local.vy * local.vy);
		const float deceleration = _navigator->get_vtol_back_trans_deceleration();

		if (deceleration > FLT_EPSILON && velocity > FLT_EPSILON) {
			acceptance_radius = velocity * velocity / (2.f * deceleration);
		}

		// Altitude must not delay the start of braking, or the vehicle would overshoot the point.
		alt_acc_rad_m = INFINITY;
	}

	// A fixed wing that misses the radius still gets credit once it is beyond the point, instead
	// of turning back for it. The altitude condition still applies.
	const bool passed_curr_wp = _navigator->is_fixed_wing() && passed_current_waypoint(global, triplet);

	return to_item.xy >= 0.f && (to_item.xy <= acceptance_radius || passed_curr_wp) && to_item.z <= alt_acc_rad_m;
}

// True when the vehicle is on the far side of the line through the current waypoint at right
// angles to the leg. On a leg running north, any position north of the waypoint counts. Without a
// valid previous point, or with both points in one place, the leg has no direction and the answer
// is false.
bool MissionBlock::passed_current_waypoint(const vehicle_global_position_s &global,
		const position_setpoint_triplet_s &triplet)
{
	if (!triplet.previous.valid) {
		return false;
	}

	const float dist_prev_to_curr = get_distance_to_next_waypoint(triplet.previous.lat, triplet.previous.lon,
					triplet.current.lat, triplet.current.lon);

	if (dist_prev_to_curr > 1.0e-6f) {
		matrix::Vector2f prev_to_curr;
		matrix::Vector2f curr_to_vehicle;
		get_vector_to_next_waypoint_fast(triplet.previous.lat, triplet.previous.lon, triplet.current.lat,
						 triplet.current.lon, &prev_to_curr(0), &prev_to_curr(1));
		get_vector_to_next_waypoint_fast(triplet.current.lat, triplet.current.lon, global.lat, global.lon,
						 &curr_to_vehicle(0), &curr_to_vehicle(1));
		return prev_to_curr.dot(curr_to_vehicle) > 0.f;
	}

	return false;
}

void MissionBlock::update_yaw_reached(hrt_abstime now)
{
	const vehicle_local_position_s &local = *_navigator->get_local_position();

	// No heading is awaited when the vehicle cannot hold one, the item gives none that is
	// acceptable, or the estimate is too poor to steer by. Waiting in these cases could block the
	// mission.
	if (!_navigator->is_rotary_wing() || !_navigator->get_yaw_to_be_accepted(_mission_item.yaw)
	    || !local.heading_good_for_control) {
		_waypoint_yaw_reached = true;
		return;
	}

	// Wrapping keeps the error small across south: 3.1 rad wanted and -3.1 rad measured differ by
	// 6.2, which wraps to about -0.08.
	const float yaw_err = wrap_pi(_mission_item.yaw - local.heading);
	const bool timeout_set = _navigator->get_yaw_timeout() >= FLT_EPSILON;

	// With a timeout configured, a heading that is not forced is accepted straight away. A forced
	// one has to be met or run into the timeout below.
	if (fabsf(yaw_err) < _navigator->get_yaw_threshold() || (timeout_set && !_mission_item.force_heading)) {
		_waypoint_yaw_reached = true;
	}

	// The timeout counts whole seconds.
	const hrt_abstime timeout_us = static_cast<hrt_abstime>(static_cast<int>(_navigator->get_yaw_timeout())) *
				       1000000ull;

	// The latch stays unset after the failure is reported, so the item does not count as
	// completed.
	if (!_waypoint_yaw_reached && _mission_item.force_heading && timeout_set && now - _time_wp_reached >= timeout_us) {
		_navigator->set_mission_failure_heading_timeout();
	}
}

// Last gate before the next item. It can hold a circling vehicle back until it points the right
// way, or swap the circle for a straight exit.
bool MissionBlock::may_leave_item(const vehicle_global_position_s &global, position_setpoint_triplet_s &triplet)
{
	const position_setpoint_s &curr_sp = triplet.current;
	const position_setpoint_s &next_sp = triplet.next;
	const float range = get_distance_to_next_waypoint(curr_sp.lat, curr_sp.lon, next_sp.lat, next_sp.lon);

	// The range test leaves out next points inside or close to the circle, which the vehicle may
	// never point at while circling. With a radius of 80 m the wait applies from just over 84 m.
	if (!_navigator->is_rotary_wing() && next_sp.valid && curr_sp.type == position_setpoint_s::SETPOINT_TYPE_LOITER
	    && (_mission_item.force_heading || _mission_item.nav_cmd == NAV_CMD_WAYPOINT)
	    && curr_sp.loiter_radius * 1.05f < range && !heading_for_setpoint(global, next_sp)) {
		// Leave the circle only when heading for the next setpoint.
		return false;
	}

	if (_mission_item.loiter_exit_xtrack && next_sp.valid && isfinite(range)
	    && (_mission_item.nav_cmd == NAV_CMD_LOITER_TIME_LIMIT || _mission_item.nav_cmd == NAV_CMD_LOITER_TO_ALT)) {
		// Leave the circle on its tangent towards the next setpoint.
		const float bearing = get_bearing_to_next_waypoint(curr_sp.lat, curr_sp.lon, next_sp.lat, next_sp.lon);
		// Angle at the centre between the next point and the tangent point: a radius of 100 m and
		// a range of 200 m give acos(0.5), 60 degrees. The limit of 1 keeps acosf defined when the
		// next point is inside the circle; the angle is then 0.
		const float inner_angle = acosf(fminf(fabsf(curr_sp.loiter_radius / range), 1.f));
		// Going clockwise with the next point due east (90 degrees), the exit lies at 30 degrees,
		// where the direction of flight already points at it. Counter-clockwise it lies at 150
		// degrees.
		const float exit_bearing = curr_sp.loiter_direction_counter_clockwise ? bearing + inner_angle :
					   bearing - inner_angle;
		position_setpoint_s &current = triplet.current;
		// From here on the current setpoint holds the exit point and the centre of the circle is
		// lost, so this may run only when the item is otherwise complete.
		current.type = position_setpoint_s::SETPOINT_TYPE_POSITION;
		waypoint_from_heading_and_distance(current.lat, current.lon, exit_bearing, fabsf(current.loiter_radius),
						   &current.lat, &current.lon);
	}

	return true;
}

bool MissionBlock::heading_for_setpoint(const vehicle_global_position_s &global, const position_setpoint_s &sp) const
{
	// Within 5 degrees of the direction to the setpoint.
	const vehicle_local_position_s &local = *_navigator->get_local_position();
	matrix::Vector2f vehicle_to_sp;
	get_vector_to_next_waypoint(global.lat, global.lon, sp.lat, sp.lon, &vehicle_to_sp(0), &vehicle_to_sp(1));
	const matrix::Vector2f velocity(local.vx, local.vy);

	// Comparing against the product of the lengths avoids dividing by a zero speed. At a
	// standstill both sides are 0 and the result is false.
	return vehicle_to_sp.dot(velocity) > vehicle_to_sp.norm() * velocity.norm() * 0.99619f;
}

// Call before starting a new item; otherwise the latches of the old one would complete it at once.
// The zero time also tells a delay item that it has not started.
void MissionBlock::reset_mission_item_reached()
{
	_waypoint_position_reached = false;
	_waypoint_yaw_reached = false;
	_time_wp_reached = 0;
}

void MissionBlock::issue_command(const mission_item_s &item)
{
	// These items are carried out by following setpoints or act as markers in the mission, so
	// there is nothing to send.
	if (item_contains_position(item) || item.nav_cmd == NAV_CMD_DO_LAND_START || item_contains_gate(item)) {
		return;
	}

	// Control of the gimbal is requested before the mount command goes out.
	if (item.nav_cmd == NAV_CMD_DO_MOUNT_CONTROL) {
		_navigator->acquire_gimbal_control();
	}

	vehicle_command_s vcmd{};
	vcmd.command = item.nav_cmd;
	vcmd.param1 = item.params[0];
	vcmd.param2 = item.params[1];
	vcmd.param3 = item.params[2];
	vcmd.param4 = item.params[3];

	// The region of interest takes its place from the coordinate fields, with the altitude made
	// absolute; other commands pass their raw parameters through.
	if (item.nav_cmd == NAV_CMD_DO_SET_ROI_LOCATION) {
		vcmd.param5 = item.lat;
		vcmd.param6 = item.lon;
		vcmd.param7 = item.altitude_is_relative ? item.altitude + _navigator->get_home_position()->alt : item.altitude;

	} else {
		vcmd.param5 = static_cast<double>(item.params[4]);
		vcmd.param6 = static_cast<double>(item.params[5]);
		vcmd.param7 = item.params[6];
	}

	_navigator->publish_vehicle_command(vcmd);

	// Starts the clock that completion_by_command compares with _command_timeout.
	if (item_has_timeout(item)) {
		_timestamp_command_timeout = hrt_absolute_time();
	}
}

// Returns false and leaves the setpoint untouched for items without a position, so the caller can
// keep flying the old one.
bool MissionBlock::mission_item_to_position_setpoint(const mission_item_s &item, position_setpoint_s *sp)
{
	// An idle item (on the ground) becomes an idle setpoint at its position.
	if (!item_contains_position(item) && item.nav_cmd != NAV_CMD_IDLE) {
		return false;
	}

	sp->lat = item.lat;
	sp->lon = item.lon;
	sp->alt = get_absolute_altitude_for_item(item);
	sp->yaw = item.yaw;
	// Splits the signed radius into size and direction: -50 becomes 50 m counter-clockwise. Zero
	// and NaN give the default radius, flown clockwise.
	sp->loiter_radius = (fabsf(item.loiter_radius) > FLT_EPSILON) ? fabsf(item.loiter_radius) :
			    _navigator->get_loiter_radius();
	sp->loiter_direction_counter_clockwise = item.loiter_radius < 0.f;

	if (item.acceptance_radius > FLT_EPSILON && isfinite(item.acceptance_radius)) {
		sp->acceptance_radius = item.acceptance_radius;

	} else {
		sp->acceptance_radius = _navigator->get_default_acceptance_radius();
	}

	sp->alt_acceptance_radius = NAN;
	sp->cruising_speed = _navigator->get_cruising_speed();
	sp->cruising_throttle = _navigator->get_cruising_throttle();
	sp->gliding_enabled = sp->cruising_throttle < FLT_EPSILON; // false for NaN

	switch (item.nav_cmd) {
	case NAV_CMD_IDLE:
		sp->type = position_setpoint_s::SETPOINT_TYPE_IDLE;
		break;

	case NAV_CMD_LOITER_UNLIMITED:
	case NAV_CMD_LOITER_TIME_LIMIT:
		sp->type = position_setpoint_s::SETPOINT_TYPE_LOITER;
		break;

	case NAV_CMD_LOITER_TO_ALT:
		// Circle at the current altitude first; the item's altitude follows once there.
		sp->type = position_setpoint_s::SETPOINT_TYPE_LOITER;
		sp->alt = _navigator->get_global_position()->alt;
		break;

	case NAV_CMD_LAND:
	case NAV_CMD_VTOL_LAND:
		sp->type = position_setpoint_s::SETPOINT_TYPE_LAND;
		break;

	case NAV_CMD_TAKEOFF:
	case NAV_CMD_VTOL_TAKEOFF: {
			const vehicle_land_detected_s &land = *_navigator->get_land_detected();

			// Already in the air, a takeoff item is flown as an ordinary position. On the ground
			// it becomes a real takeoff with the heading left free.
			if (_navigator->is_armed() && !land.landed && !land.maybe_landed) {
				sp->type = position_setpoint_s::SETPOINT_TYPE_POSITION;

			} else {
				sp->type = position_setpoint_s::SETPOINT_TYPE_TAKEOFF;
				sp->yaw = NAN;
			}

			break;
		}

	default:
		sp->type = position_setpoint_s::SETPOINT_TYPE_POSITION;
		break;
	}

	sp->valid = true;
	sp->timestamp = hrt_absolute_time();
	return true;
}

// Call this first in a setter: it resets the heading to NaN, which would wipe one set earlier. The
// item never completes by itself.
void MissionBlock::setLoiterItemCommonFields(mission_item_s *item)
{
	item->nav_cmd = NAV_CMD_LOITER_UNLIMITED;
	item->altitude_is_relative = false;
	item->acceptance_radius = _navigator->get_acceptance_radius();
	item->yaw = NAN;
	item->time_inside = 0.f;
	item->origin = ORIGIN_ONBOARD;
	item->autocontinue = false;
}

void MissionBlock::setLoiterItemFromCurrentPositionSetpoint(mission_item_s *item)
{
	setLoiterItemCommonFields(item);
	const position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
	item->lat = current.lat;
	item->lon = current.lon;
	item->altitude = current.alt;
	item->yaw = isfinite(current.yaw) ? current.yaw : heldHeading();
	// Puts the direction back into the sign, the reverse of mission_item_to_position_setpoint.
	item->loiter_radius = current.loiter_direction_counter_clockwise ? -current.loiter_radius : current.loiter_radius;
}

float MissionBlock::heldHeading() const
{
	// A vehicle that stops here keeps the heading it has. Left free, the heading would follow
	// the automatic task's heading mode, which points the nose at the hold point whenever the
	// vehicle is off it by more than the acceptance radius: a hover blown off its point by a
	// gust would turn round, and keep the heading it had on coming back.
	const vehicle_local_position_s &local = *_navigator->get_local_position();
	// NaN leaves the heading free when the vehicle cannot hold one or the estimate is not good
	// enough.
	return (_navigator->is_rotary_wing() && local.heading_good_for_control && isfinite(local.heading)) ? local.heading
	       : NAN;
}

// Asks for the hold by command instead of filling an item, so the mode switch goes through the
// normal command path.
void MissionBlock::request_hold_at(double lat, double lon, float alt)
{
	vehicle_command_s vcmd{};
	vcmd.command = vehicle_command_s::VEHICLE_CMD_DO_REPOSITION;
	// A negative speed means the default speed.
	vcmd.param1 = -1.f;
	vcmd.param2 = 1.f; // switch mode
	// A zero here would be a heading of north; NaN (no heading known) leaves it free.
	vcmd.param4 = heldHeading();
	vcmd.param5 = lat;
	vcmd.param6 = lon;
	vcmd.param7 = alt;
	_navigator->publish_vehicle_command(vcmd);
}

void MissionBlock::setLoiterItemFromCurrentPositionWithBraking(mission_item_s *item)
{
	setLoiterItemCommonFields(item);
	// Holds where the vehicle can come to a stop, so that it does not fly past the point and back
	// again.
	_navigator->preproject_stop_point(item->lat, item->lon);
	item->altitude = _navigator->get_global_position()->alt;
	item->loiter_radius = _navigator->get_loiter_radius();
	item->yaw = heldHeading();
}

void MissionBlock::setLoiterItemFromCurrentPosition(mission_item_s *item)
{
	setLoiterItemCommonFields(item);
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	item->lat = global.lat;
	item->lon = global.lon;

	float loiter_altitude_amsl = global.alt;
	// Fractions are cut off, so a parameter of 0.9 becomes 0 and switches the minimum off.
	const float min_loiter_alt = truncf(_navigator->get_param_min_ltr_alt());

	if (min_loiter_alt > FLT_EPSILON) {
		// Raises the hold but never lowers it: with home at 100 m and a minimum of 10 m, a vehicle
		// at 105 m holds at 110 m and one at 130 m stays there.
		loiter_altitude_amsl = fmaxf(loiter_altitude_amsl, _navigator->get_home_position()->alt + min_loiter_alt);
	}

	item->altitude = loiter_altitude_amsl;
	item->yaw = heldHeading();
	item->loiter_radius = _navigator->get_loiter_radius();
}

// Climbs above the present position. time_inside is not written, which does no harm as
// get_time_inside ignores it for takeoff.
void MissionBlock::set_takeoff_item(mission_item_s *item, float abs_altitude)
{
	item->nav_cmd = NAV_CMD_TAKEOFF;
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	item->lat = global.lat;
	item->lon = global.lon;
	item->yaw = NAN;
	item->altitude = abs_altitude;
	item->altitude_is_relative = false;
	item->loiter_radius = _navigator->get_loiter_radius();
	item->acceptance_radius = _navigator->get_acceptance_radius();
	item->autocontinue = false;
	item->origin = ORIGIN_ONBOARD;
}

// More than a setter: it may also publish a transition to multicopter, so call it only when the
// landing is really to begin.
void MissionBlock::set_land_item(mission_item_s *item)
{
	if (_navigator->force_vtol()) {
		vehicle_command_s vcmd{};
		vcmd.command = NAV_CMD_DO_VTOL_TRANSITION;
		vcmd.param1 = 3.f; // multicopter
		_navigator->publish_vehicle_command(vcmd);
	}

	item->nav_cmd = NAV_CMD_LAND;

	// Without a global position the item carries NaN coordinates instead of an outdated place.
	if (_navigator->get_local_position()->xy_global) {
		item->lat = _navigator->get_global_position()->lat;
		item->lon = _navigator->get_global_position()->lon;

	} else {
		item->lat = static_cast<double>(NAN);
		item->lon = static_cast<double>(NAN);
	}

	item->yaw = NAN;
	item->altitude = 0.f;
	item->altitude_is_relative = false;
	item->loiter_radius = _navigator->get_loiter_radius();
	item->acceptance_radius = _navigator->get_acceptance_radius();
	item->time_inside = 0.f;
	item->autocontinue = true;
	item->origin = ORIGIN_ONBOARD;
}

void MissionBlock::set_idle_item(mission_item_s *item)
{
	item->nav_cmd = NAV_CMD_IDLE;
	const home_position_s &home = *_navigator->get_home_position();
	item->lat = home.lat;
	item->lon = home.lon;
	item->altitude = home.alt;
	item->altitude_is_relative = false;
	item->yaw = NAN;
	item->loiter_radius = _navigator->get_loiter_radius();
	item->acceptance_radius = _navigator->get_acceptance_radius();
	item->time_inside = 0.f;
	item->autocontinue = true;
	item->origin = ORIGIN_ONBOARD;
}

// The mode is kept in params[0], where completion_by_command reads it back: 3 for multicopter, 4
// for fixed wing.
void MissionBlock::set_vtol_transition_item(mission_item_s *item, uint8_t new_mode)
{
	item->nav_cmd = NAV_CMD_DO_VTOL_TRANSITION;
	item->params[0] = static_cast<float>(new_mode);
	item->params[1] = 0.f;
	item->autocontinue = true;
}

void MissionBlock::copy_position_if_valid(mission_item_s *item, const position_setpoint_s *setpoint)
{
	// Reuses the setpoint only if it is a plain position. For a circle, landing or takeoff
	// setpoint the vehicle's own position is taken, to avoid moving it while it should stay.
	if (setpoint->valid && setpoint->type == position_setpoint_s::SETPOINT_TYPE_POSITION) {
		item->lat = setpoint->lat;
		item->lon = setpoint->lon;
		item->altitude = setpoint->alt;

	} else {
		const vehicle_global_position_s &global = *_navigator->get_global_position();
		item->lat = global.lat;
		item->lon = global.lon;
		item->altitude = global.alt;
	}

	item->altitude_is_relative = false;
}

// Holds position while turning towards the next item. It reads the current setpoint, so call it
// before that is replaced.
void MissionBlock::set_align_mission_item(mission_item_s *item, const mission_item_s *next_mission_item)
{
	item->nav_cmd = NAV_CMD_WAYPOINT;
	copy_position_if_valid(item, &_navigator->get_position_setpoint_triplet()->current);
	item->altitude_is_relative = false;
	item->autocontinue = true;
	item->time_inside = 0.f;
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	item->yaw = get_bearing_to_next_waypoint(global.lat, global.lon, next_mission_item->lat, next_mission_item->lon);
	// Without this, a configured heading timeout would let update_yaw_reached accept the heading
	// before the turn.
	item->force_heading = true;
}

void MissionBlock::setLoiterToAltMissionItem(mission_item_s &item, const PositionYawSetpoint &pos_yaw,
		float loiter_radius)
{
	item.nav_cmd = NAV_CMD_LOITER_TO_ALT;
	item.lat = pos_yaw.lat;
	item.lon = pos_yaw.lon;
	item.altitude = pos_yaw.alt;
	item.yaw = pos_yaw.yaw;
	item.altitude_is_relative = false;
	item.acceptance_radius = _navigator->get_acceptance_radius();
	item.time_inside = 0.f;
	item.loiter_radius = loiter_radius;
	item.origin = ORIGIN_ONBOARD;
	item.autocontinue = true;
}

void MissionBlock::setLoiterHoldMissionItem(mission_item_s &item, const PositionYawSetpoint &pos_yaw,
		float loiter_time, float loiter_radius)
{
	// A negative time means hold without end: -1 gives an unlimited loiter without autocontinue. 0
	// gives a timed loiter that is over once the circle is reached, and 30 one that lasts 30 s.
	const bool timed = loiter_time > -FLT_EPSILON;
	item.nav_cmd = timed ? NAV_CMD_LOITER_TIME_LIMIT : NAV_CMD_LOITER_UNLIMITED;
	item.lat = pos_yaw.lat;
	item.lon = pos_yaw.lon;
	item.altitude = pos_yaw.alt;
	item.altitude_is_relative = false;
	// The heading in pos_yaw is deliberately not used for a hold.
	item.yaw = NAN;
	item.acceptance_radius = _navigator->get_acceptance_radius();
	item.loiter_radius = loiter_radius;
	item.origin = ORIGIN_ONBOARD;
	item.autocontinue = timed;
	item.time_inside = fmaxf(loiter_time, 0.f);
}

void MissionBlock::setMoveToPositionMissionItem(mission_item_s &item, const PositionYawSetpoint &pos_yaw)
{
	item.nav_cmd = NAV_CMD_WAYPOINT;
	item.lat = pos_yaw.lat;
	item.lon = pos_yaw.lon;
	item.altitude = pos_yaw.alt;
	item.altitude_is_relative = false;
	item.autocontinue = true;
	item.acceptance_radius = _navigator->get_acceptance_radius();
	item.time_inside = 0.f;
	item.origin = ORIGIN_ONBOARD;
	item.yaw = pos_yaw.yaw;
}

// Unlike set_land_item, this lands at the given point and sends no transition command.
void MissionBlock::setLandMissionItem(mission_item_s &item, const PositionYawSetpoint &pos_yaw)
{
	item.nav_cmd = NAV_CMD_LAND;
	item.lat = pos_yaw.lat;
	item.lon = pos_yaw.lon;
	item.altitude = pos_yaw.alt;
	item.yaw = pos_yaw.yaw;
	item.acceptance_radius = _navigator->get_acceptance_radius();
	item.time_inside = 0.f;
	item.origin = ORIGIN_ONBOARD;
	item.autocontinue = true;
}

void MissionBlock::startPrecLand()
{
	// 1 is opportunistic and 2 is required; other values leave precision landing off. The mode is
	// set before activation.
	if (_mission_item.land_precision == 1 || _mission_item.land_precision == 2) {
		PrecLand &precland = _navigator->get_precland();
		precland.set_mode(_mission_item.land_precision == 1 ? PrecLandMode::Opportunistic : PrecLandMode::Required);
		precland.on_activation();
	}
}

void MissionBlock::fill_navigator_mission_item(navigator_mission_item_s &item, uint16_t sequence) const
{
	// Clears fields left from an earlier use of the struct.
	item = navigator_mission_item_s{};
	item.sequence_current = sequence;
	item.nav_cmd = _mission_item.nav_cmd;
	item.latitude = static_cast<float>(_mission_item.lat);
	item.longitude = static_cast<float>(_mission_item.lon);
	item.altitude = _mission_item.altitude;
	// Reports the hold time that will really be flown, not the raw field.
	item.time_inside = get_time_inside(_mission_item);
	item.acceptance_radius = _mission_item.acceptance_radius;
	item.loiter_radius = _mission_item.loiter_radius;
	item.yaw = _mission_item.yaw;
	item.frame = _mission_item.frame;
	item.origin = _mission_item.origin;
	item.loiter_exit_xtrack = _mission_item.loiter_exit_xtrack;
	item.force_heading = _mission_item.force_heading;
	item.altitude_is_relative = _mission_item.altitude_is_relative;
	item.autocontinue = _mission_item.autocontinue;
	item.vtol_back_transition = _mission_item.vtol_back_transition;
	item.timestamp = hrt_absolute_time();
}

void MissionBlock::updateMaxHaglFailsafe()
{
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const vehicle_local_position_s &local = *_navigator->get_local_position();
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	// The lower of the two limits counts: with terrain at 400 m and limits of 50 and 30 m, a
	// target of 440 m is 40 m up and triggers. fminf skips a NaN limit, and if both are NaN the
	// comparison is false.
	if (global.terrain_alt_valid
	    && triplet.current.alt - global.terrain_alt > fminf(local.hagl_max_z, local.hagl_max_xy)) {
		_navigator->operator_text(MAVLINK_LOG_SEVERITY_INFO, "Target altitude higher than max HAGL\t");
		/* EVENT
		 * The target lies higher above the ground than the distance sensor can measure.
		 */
		events::send(events::ID("navigator_fail_max_hagl"), events::LogLevel::Error,
			     "Target altitude higher than max HAGL");
		_navigator->trigger_hagl_failsafe(_navigator_state_id);

		// Replaces the item as well as the setpoint, so that completion is judged against the hold
		// and not the target that was too high.
		setLoiterItemFromCurrentPosition(&_mission_item);
		mission_item_to_position_setpoint(_mission_item, &triplet.current);
		_navigator->set_position_setpoint_triplet_updated();
	}
}

void MissionBlock::updateAltToAvoidTerrainCollisionAndRepublishTriplet(mission_item_s item)
{
	const vehicle_local_position_s &local = *_navigator->get_local_position();
	const vehicle_global_position_s &global = *_navigator->get_global_position();

	// Steps in only while sinking (vz points down) below the minimum ground distance, with more
	// than 2 m still to descend. Landing, transition and idle are exempt because they may have to
	// be near the ground.
	if (_navigator->get_nav_min_gnd_dist_param() > FLT_EPSILON && _mission_item.nav_cmd != NAV_CMD_LAND
	    && _mission_item.nav_cmd != NAV_CMD_VTOL_LAND && _mission_item.nav_cmd != NAV_CMD_DO_VTOL_TRANSITION
	    && _mission_item.nav_cmd != NAV_CMD_IDLE && local.dist_bottom_valid
	    && local.dist_bottom < _navigator->get_nav_min_gnd_dist_param() && local.vz > FLT_EPSILON
	    && global.alt > get_absolute_altitude_for_item(item) + 2.f) {
		_navigator->sendWarningDescentStoppedDueToTerrain();

		_navigator->get_position_setpoint_triplet()->current.alt = global.alt;
		_navigator->set_position_setpoint_triplet_updated();

		// The item must follow the setpoint, or its altitude would still be the lower one and
		// arrival could not be detected at the height now held.
		_mission_item.altitude = global.alt;
		_mission_item.altitude_is_relative = false;
	}
}
