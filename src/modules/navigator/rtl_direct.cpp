/*
 * RtlDirect (see rtl_direct.h).
 */
#define MODULE_NAME "navigator"

#include "rtl_direct.h"

#include "navigator.h"

#include <lib/geo/geo.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <float.h>
#include <math.h>
#include <stdio.h>

// Until setRtlPosition() has run, the position stays NaN. calc_rtl_time_estimate() takes that as
// no destination and returns before it adds a leg.
RtlDirect::RtlDirect(Navigator *navigator) :
	MissionBlock(navigator, vehicle_status_s::NAVIGATION_STATE_AUTO_RTL),
	ModuleParams(navigator),
	_rtl_time_estimator(this)
{
	_destination.lat = static_cast<double>(NAN);
	_destination.lon = static_cast<double>(NAN);
	_land_approach.lat = static_cast<double>(NAN);
	_land_approach.lon = static_cast<double>(NAN);
}

// A precision landing started by set_rtl_item() has to be ended here, because on_active(), which
// otherwise ends it, no longer runs once the return is left.
void RtlDirect::on_inactivation()
{
	PrecLand &precland = _navigator->get_precland();

	if (precland.is_activated()) {
		precland.on_inactivation();
	}

	_rtl_state = RTLState::IDLE;
}

void RtlDirect::on_inactive()
{
	// The navigator refreshes the position and the status the estimate reads every cycle.
}

void RtlDirect::on_activation()
{
	// The state comes first because set_rtl_item() builds its item from it. _rtl_alt and
	// _enforce_rtl_alt must hold their values by now, since both the state choice and the item
	// read them.
	_rtl_state = getActivationState();

	_navigator->reset_cruising_speed();
	_navigator->set_cruising_throttle();

	set_rtl_item();

	// Both figures are rounded up to whole metres: a return altitude of 520.3 m over a destination
	// at 488 m is announced as 521 m and 33 m.
	const int return_alt = static_cast<int>(ceilf(_rtl_alt));
	const int above_destination = static_cast<int>(ceilf(_rtl_alt - _destination.alt));
	char text[80];
	snprintf(text, sizeof(text), "RTL: start return at %d m (%d m above destination)\t", return_alt, above_destination);
	_navigator->operator_text(MAVLINK_LOG_SEVERITY_INFO, text);
	/* EVENT
	 * @arg1 altitude above mean sea level
	 * @arg2 altitude above the destination
	 */
	events::send<int32_t, int32_t>(events::ID("vrtl_return_at"), events::LogLevel::Info,
				       "RTL: start return at {1} m ({2} m above destination)", return_alt, above_destination);
}

void RtlDirect::on_active()
{
	// One finished item moves the state on by one step. IDLE is left out, or the completion of the
	// mode would be reported again from set_rtl_item().
	if (_rtl_state != RTLState::IDLE && is_mission_item_reached_or_completed()) {
		_updateRtlState();
		set_rtl_item();
	}

	// LAND is left out because there the vehicle is meant to come down to the ground.
	if (_rtl_state != RTLState::LAND && _rtl_state != RTLState::IDLE) {
		updateAltToAvoidTerrainCollisionAndRepublishTriplet(_mission_item);
	}

	PrecLand &precland = _navigator->get_precland();

	// land_precision was written by the LAND case of set_rtl_item(), possibly just above in this
	// same cycle. When the state moves on to IDLE, the other branch ends the precision landing.
	if (_rtl_state == RTLState::LAND && _mission_item.land_precision != 0) {
		precland.on_active();

	} else if (precland.is_activated()) {
		precland.on_inactivation();
	}
}

void RtlDirect::setRtlPosition(PositionYawSetpoint destination, loiter_point_s loiter_point)
{
	if (isActive()) {
		// The return flies to the destination it started with.
		return;
	}

	const home_position_s &home = *_navigator->get_home_position();

	// One missing coordinate replaces the whole destination, so an altitude or yaw passed along
	// with it is dropped too.
	if (!isfinite(destination.lat) || !isfinite(destination.lon)) {
		destination.lat = home.lat;
		destination.lon = home.lon;
		destination.alt = home.alt;
		destination.yaw = home.yaw;
	}

	// Here the position is usable, so it keeps its own yaw and takes just the altitude from home.
	if (!isfinite(destination.alt)) {
		destination.alt = home.alt;
	}

	// The destination has to be stored before the next call, which fills gaps in the loiter point
	// from _destination.
	_destination = destination;
	_land_approach = sanitizeLandApproach(loiter_point);

	const float dist = get_distance_to_next_waypoint(_land_approach.lat, _land_approach.lon, _destination.lat,
			   _destination.lon);
	// The loiter items take this flag. With an acceptance radius of 10 m, a loiter point 80 m from
	// the destination sets it, and one right over the destination (distance 0) does not.
	_force_heading = dist > _navigator->get_acceptance_radius();
}

loiter_point_s RtlDirect::sanitizeLandApproach(loiter_point_s land_approach) const
{
	if (!isfinite(land_approach.lat) || !isfinite(land_approach.lon)) {
		land_approach.lat = _destination.lat;
		land_approach.lon = _destination.lon;
	}

	// For example, a destination at 488 m with RTL_DESCEND_ALT at 30 m gives a loiter height of
	// 518 m AMSL.
	if (!isfinite(land_approach.height_m)) {
		land_approach.height_m = _destination.alt + _param_rtl_descend_alt.get();
	}

	// A radius of zero counts as missing as well. A negative one is kept with its sign, so users
	// that need a length take fabsf().
	if (!isfinite(land_approach.loiter_radius_m) || fabsf(land_approach.loiter_radius_m) <= FLT_EPSILON) {
		land_approach.loiter_radius_m = _param_rtl_loiter_rad.get();
	}

	return land_approach;
}

// Also used by the time estimate while the return is inactive, to tell where a return started now
// would begin.
RtlDirect::RTLState RtlDirect::getActivationState()
{
	// Tested before the landed flag, so a rover gets its LAND item whatever that flag says.
	if (_navigator->is_rover()) {
		return RTLState::LAND;
	}

	if (_navigator->get_land_detected()->landed) {
		// On the ground the return is over at once: set_rtl_item() sets the idle item and reports
		// the mode as completed.
		return RTLState::IDLE;
	}

	if (_navigator->get_global_position()->alt < _rtl_alt || _enforce_rtl_alt) {
		return RTLState::CLIMBING;
	}

	return RTLState::MOVE_TO_LOITER;
}

// Picks the state after a finished item. A multicopter with no land delay goes CLIMBING,
// MOVE_TO_LOITER, LAND; with a delay of 5 s it goes through LOITER_DOWN, LOITER_HOLD and
// MOVE_TO_LAND_HOVER before LAND. A VTOL still flying as a fixed wing adds MOVE_TO_LAND and
// TRANSITION_TO_MC after the hold.
void RtlDirect::_updateRtlState()
{
	const vehicle_status_s &status = *_navigator->get_vstatus();

	switch (_rtl_state) {
	case RTLState::CLIMBING:
		_rtl_state = RTLState::MOVE_TO_LOITER;
		break;

	case RTLState::MOVE_TO_LOITER:
		// A multicopter that is to land at once descends while landing, without loitering down.
		_rtl_state = _navigator->is_rotary_wing() && fabsf(_param_rtl_land_delay.get()) <= FLT_EPSILON ?
			     RTLState::LAND : RTLState::LOITER_DOWN;
		break;

	case RTLState::LOITER_DOWN:
		_rtl_state = RTLState::LOITER_HOLD;
		break;

	case RTLState::LOITER_HOLD:
		_rtl_state = status.is_vtol && _navigator->is_fixed_wing() ? RTLState::MOVE_TO_LAND :
			     RTLState::MOVE_TO_LAND_HOVER;
		break;

	case RTLState::MOVE_TO_LAND:
		_rtl_state = RTLState::TRANSITION_TO_MC;
		break;

	case RTLState::TRANSITION_TO_MC:
		_rtl_state = RTLState::MOVE_TO_LAND_HOVER;
		break;

	case RTLState::MOVE_TO_LAND_HOVER:
		_rtl_state = RTLState::LAND;
		break;

	case RTLState::LAND:
	case RTLState::IDLE:
		_rtl_state = RTLState::IDLE;
		break;
	}
}

void RtlDirect::set_rtl_item()
{
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	const vehicle_global_position_s &global = *_navigator->get_global_position();

	// The loiter must not lie above the return altitude: an approach height of 530 m with a return
	// at 520 m gives 520 m.
	const float loiter_altitude = fminf(_land_approach.height_m, _rtl_alt);
	const bool weather_vane = _param_wv_en.get();
	const float landing_yaw = weather_vane ? NAN : _destination.yaw;
	const PositionYawSetpoint approach{_land_approach.lat, _land_approach.lon, loiter_altitude, landing_yaw};
	// NaN is passed on unless a state below sets FLT_MAX, which lets no altitude error hold back
	// the acceptance of the item.
	float alt_acceptance_radius = NAN;
	bool precland_started = false;

	switch (_rtl_state) {
	case RTLState::CLIMBING: {
			const float heading = weather_vane ? NAN : _navigator->get_local_position()->heading;
			const PositionYawSetpoint climb{global.lat, global.lon, _rtl_alt, heading};
			// The climb circles where the vehicle is now, so it takes the navigator's radius and
			// not the one of the landing loiter point.
			setLoiterToAltMissionItem(_mission_item, climb, _navigator->get_loiter_radius());
			break;
		}

	case RTLState::MOVE_TO_LOITER: {
			PositionYawSetpoint target{_land_approach.lat, _land_approach.lon, _rtl_alt, NAN};

			// A fixed wing cannot stop at a point, so it gets a loiter with no hold time; the
			// others simply move there.
			if (_navigator->is_fixed_wing()) {
				setLoiterHoldMissionItem(_mission_item, target, 0.f, _land_approach.loiter_radius_m);

			} else {
				// Measured to the destination itself, not to the loiter point the item flies to.
				const float dist = get_distance_to_next_waypoint(global.lat, global.lon, _destination.lat, _destination.lon);

				// Close to the destination the vehicle turns to the landing heading on the way.
				if (dist < _param_rtl_min_dist.get() && !weather_vane) {
					target.yaw = _destination.yaw;
				}

				setMoveToPositionMissionItem(_mission_item, target);
			}

			break;
		}

	case RTLState::LOITER_DOWN:
		setLoiterToAltMissionItem(_mission_item, approach, _land_approach.loiter_radius_m);
		_mission_item.force_heading = _force_heading;

		// The landing point is announced as the next setpoint while the vehicle is still circling
		// down.
		triplet.next.valid = true;
		triplet.next.lat = _destination.lat;
		triplet.next.lon = _destination.lon;
		triplet.next.type = position_setpoint_s::SETPOINT_TYPE_LAND;
		triplet.previous.valid = false;
		break;

	case RTLState::LOITER_HOLD: {
			const float delay = _param_rtl_land_delay.get();
			setLoiterHoldMissionItem(_mission_item, approach, delay, _land_approach.loiter_radius_m);
			_mission_item.yaw = landing_yaw;

			// The sign of the delay decides: -1 reports the return as completed and keeps
			// loitering, 0 goes on without a wait, and 10 holds for 10 s. In the last two cases an
			// altitude error does not delay the exit.
			if (delay < -FLT_EPSILON) {
				_navigator->operator_text(MAVLINK_LOG_SEVERITY_INFO, "RTL: completed, loitering\t");
				/* EVENT
				 */
				events::send(events::ID("rtl_completed_loiter"), events::LogLevel::Info, "RTL: completed, loitering");

			} else {
				_mission_item.force_heading = _force_heading;
				alt_acceptance_radius = FLT_MAX;
			}

			break;
		}

	case RTLState::MOVE_TO_LAND: {
			const PositionYawSetpoint land_point{_destination.lat, _destination.lon, loiter_altitude, NAN};
			setMoveToPositionMissionItem(_mission_item, land_point);
			_mission_item.force_heading = false;
			_mission_item.vtol_back_transition = true;

			// The line the back transition decelerates along starts at the loiter point.
			triplet.previous.lat = _land_approach.lat;
			triplet.previous.lon = _land_approach.lon;
			// Taken from the item just built, so the line to the landing point is level.
			triplet.previous.alt = get_absolute_altitude_for_item(_mission_item);
			triplet.previous.valid = true;
			break;
		}

	case RTLState::TRANSITION_TO_MC:
		// A transition is a command without a position: it leaves through issue_command() below,
		// and this function does not touch the current setpoint.
		set_vtol_transition_item(&_mission_item, 3);
		break;

	case RTLState::MOVE_TO_LAND_HOVER: {
			const PositionYawSetpoint land_point{_destination.lat, _destination.lon, loiter_altitude, landing_yaw};
			setMoveToPositionMissionItem(_mission_item, land_point);
			// The line from the loiter point served the back transition; in hover the vehicle goes
			// to the landing point without it.
			_navigator->reset_position_setpoint(triplet.previous);
			alt_acceptance_radius = FLT_MAX;
			break;
		}

	case RTLState::LAND: {
			const PositionYawSetpoint land_point{_destination.lat, _destination.lon, _destination.alt, landing_yaw};
			setLandMissionItem(_mission_item, land_point);
			_mission_item.land_precision = static_cast<uint16_t>(_param_rtl_pld_md.get());

			if (_mission_item.land_precision != 0) {
				startPrecLand();
				precland_started = true;
			}

			_navigator->operator_text(MAVLINK_LOG_SEVERITY_INFO, "RTL: land at destination\t");
			/* EVENT
			 */
			events::send(events::ID("rtl_land_at_destination"), events::LogLevel::Info, "RTL: land at destination");
			break;
		}

	case RTLState::IDLE:
		set_idle_item(&_mission_item);
		// Reached after LAND, or straight from the activation when already landed.
		_navigator->mode_completed(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
		break;
	}

	// Clears what was recorded for the finished item. Otherwise the next on_active() could take
	// the new item as reached at once and skip a state.
	reset_mission_item_reached();

	if (precland_started) {
		// Precision landing steers the current setpoint from here: it starts over the
		// destination at the return altitude, where the target is looked for.

	} else if (item_contains_position(_mission_item) || _mission_item.nav_cmd == NAV_CMD_IDLE) {
		// The idle item has no position but still has to replace the current setpoint, hence the
		// extra test. The acceptance radius is written after the conversion so that the conversion
		// cannot overwrite it.
		mission_item_to_position_setpoint(_mission_item, &triplet.current);
		triplet.current.alt_acceptance_radius = alt_acceptance_radius;

	} else {
		issue_command(_mission_item);
	}

	_navigator->set_position_setpoint_triplet_updated();
	publish_rtl_direct_navigator_mission_item();
}

bool RtlDirect::isLanding() const
{
	// Relies on the numeric order of RTLState: true from LOITER_DOWN (2) to LAND (7). A new state
	// has to be numbered with this range in mind.
	return _rtl_state > RTLState::MOVE_TO_LOITER && _rtl_state < RTLState::IDLE;
}

rtl_time_estimate_s RtlDirect::calc_rtl_time_estimate()
{
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const vehicle_status_s &status = *_navigator->get_vstatus();

	_rtl_time_estimator.update();
	_rtl_time_estimator.reset(status.vehicle_type);

	// While flying, only the rest of the return is counted, from the present state onwards.
	const RTLState start_state = _active ? _rtl_state : getActivationState();

	if (!isfinite(_destination.lat) || !isfinite(_destination.lon) || !isfinite(_destination.alt)) {
		return _rtl_time_estimator.getEstimate();
	}

	const loiter_point_s approach = sanitizeLandApproach(_land_approach);
	const float loiter_altitude = fminf(approach.height_m, _rtl_alt);
	const float approach_radius = _navigator->is_fixed_wing() ? fabsf(approach.loiter_radius_m) : 0.f;

	// Each start state also flies every later one: the cases fall through.
	switch (start_state) {
	case RTLState::CLIMBING:
		if (global.alt < _rtl_alt || _enforce_rtl_alt) {
			// From 480 m to a return altitude of 520 m this adds 40 m. Vertical distances are
			// signed, so descents further down are negative.
			_rtl_time_estimator.addVertDistance(_rtl_alt - global.alt);
		}

	// FALLTHROUGH
	case RTLState::MOVE_TO_LOITER: {
			matrix::Vector2f direction{};
			get_vector_to_next_waypoint(global.lat, global.lon, approach.lat, approach.lon, &direction(0), &direction(1));
			// A fixed wing has arrived at the edge of the circle: 1000 m away with a radius of 80
			// m leaves 920 m, and a start inside the circle leaves 0.
			const float leg = fmaxf(direction.norm() - approach_radius, 0.f);
			_rtl_time_estimator.addDistance(leg, direction, 0.f);
			_rtl_time_estimator.addVertDistance(loiter_altitude - _rtl_alt);
		}

	// FALLTHROUGH
	case RTLState::LOITER_DOWN:
		// Counted from the actual altitude, and just when the estimate starts here; an earlier
		// start state has already added this descent from the return altitude.
		if (start_state == RTLState::LOITER_DOWN) {
			_rtl_time_estimator.addVertDistance(loiter_altitude - global.alt);
		}

	// FALLTHROUGH
	case RTLState::LOITER_HOLD:
		_rtl_time_estimator.addWait(_param_rtl_land_delay.get());

		if (_param_rtl_land_delay.get() < -FLT_EPSILON) {
			// The vehicle loiters without end: the return ends there.
			return _rtl_time_estimator.getEstimate();
		}

	// FALLTHROUGH
	case RTLState::MOVE_TO_LAND:
	case RTLState::TRANSITION_TO_MC:
	case RTLState::MOVE_TO_LAND_HOVER: {
			// Once past the loiter, the leg runs from the vehicle's own position; before that,
			// from the loiter point it will leave.
			const bool from_here = start_state == RTLState::MOVE_TO_LAND || start_state == RTLState::TRANSITION_TO_MC
					       || start_state == RTLState::MOVE_TO_LAND_HOVER;
			const double from_lat = from_here ? global.lat : approach.lat;
			const double from_lon = from_here ? global.lon : approach.lon;
			matrix::Vector2f direction{};
			get_vector_to_next_waypoint(from_lat, from_lon, _destination.lat, _destination.lon, &direction(0), &direction(1));
			_rtl_time_estimator.addDistance(direction.norm(), direction, 0.f);
		}

	// FALLTHROUGH
	case RTLState::LAND: {
			// A VTOL lands in hover. The type changes after the horizontal legs are added, so
			// those keep the type set at the reset.
			if (status.is_vtol) {
				_rtl_time_estimator.setVehicleType(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
			}

			// With a loiter altitude of 518 m and a destination at 488 m this adds -30 m; during
			// LAND the present altitude replaces the 518 m.
			const float from_alt = start_state == RTLState::LAND ? global.alt : loiter_altitude;
			_rtl_time_estimator.addVertDistance(_destination.alt - from_alt);
			break;
		}

	case RTLState::IDLE:
		break;
	}

	return _rtl_time_estimator.getEstimate();
}

void RtlDirect::publish_rtl_direct_navigator_mission_item()
{
	navigator_mission_item_s item;
	fill_navigator_mission_item(item, static_cast<uint16_t>(_rtl_state));
	_navigator_mission_item_pub.publish(item);
}
