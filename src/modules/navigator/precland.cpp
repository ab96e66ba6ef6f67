/*
 * PrecLand (see precland.h).
 */
#define MODULE_NAME "navigator"

#include "precland.h"

#include "navigator.h"

#include <lib/geo/geo.h>
#include <vyr_common/log.h>

#include <float.h>
#include <math.h>

namespace
{

// Runs the landing as a state machine stepped once per on_active() call. Each step takes in a new
// target pose, updates its validity and checks for touchdown, then runs the handler of the current
// state. Handlers ask check_state_conditions() whether to stay, and the switch_to_ methods ask it
// again before moving on. All of them edit the navigator's one current setpoint in place and then
// flag it, so whatever the last state wrote stays in force. A lost target leads back to Start
// until the allowed starts are used up, then to Fallback, which lands at the present position.
constexpr const char *kLostTargetText = "Lost landing target while landing";

} // namespace

PrecLand::PrecLand(Navigator *navigator) :
	MissionBlock(navigator, vehicle_status_s::NAVIGATION_STATE_AUTO_PRECLAND),
	ModuleParams(navigator),
	_handle_param_acceleration_hor(param_find("MPC_ACC_HOR")),
	_handle_param_xy_vel_cruise(param_find("MPC_XY_CRUISE"))
{
	// Handles are already looked up by the initializer list, so the limits hold real values before
	// the first activation.
	updateParams();
}

void PrecLand::updateParams()
{
	ModuleParams::updateParams();

	// A missing parameter leaves the member at its default (3 for acceleration, 5 for speed), so
	// slewrate() still has limits to work with.
	if (_handle_param_acceleration_hor != PARAM_INVALID) {
		param_get(_handle_param_acceleration_hor, &_param_acceleration_hor);
	}

	if (_handle_param_xy_vel_cruise != PARAM_INVALID) {
		param_get(_handle_param_xy_vel_cruise, &_param_xy_vel_cruise);
	}
}

// Resets the search count and the setpoint limiter, so each activation gets its full number of
// starts. The mode is not touched here: the caller picks it with set_mode().
void PrecLand::on_activation()
{
	_state = PrecLandState::Start;
	_search_cnt = 0;
	_last_slewrate_time = 0;

	const vehicle_local_position_s &local = *_navigator->get_local_position();

	if (!_map_ref.isInitialized()) {
		_map_ref.initReference(local.ref_lat, local.ref_lon, hrt_absolute_time());
	}

	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	triplet.previous.valid = false;
	triplet.next.valid = false;

	// A valid current setpoint is kept as the point to fly to, such as the landing point of a
	// mission item. Without one the vehicle's own position is used, so that run_state_start() has
	// a point to measure its distance from.
	if (!triplet.current.valid) {
		VYR_WARN("Reset");
		const vehicle_global_position_s &global = *_navigator->get_global_position();
		triplet.current.lat = global.lat;
		triplet.current.lon = global.lon;
		triplet.current.alt = global.alt;
		triplet.current.valid = true;
		triplet.current.timestamp = hrt_absolute_time();
	}

	_sp_pev = matrix::Vector2f(0.f, 0.f);
	_sp_pev_prev = matrix::Vector2f(0.f, 0.f);
	_last_slewrate_time = 0;

	switch_to_state_start();

	_is_activated = true;
}

void PrecLand::on_active()
{
	// True only in the cycle that brings a new pose. Entering the approach or the descent depends
	// on it, so an old pose cannot start either one.
	_target_pose_updated = _target_pose_sub.update(&_target_pose);

	if (_target_pose_updated) {
		_target_pose_valid = true;
	}

	// Age counts from the pose's own timestamp, not from its arrival: a pose that is already too
	// old when it comes in is dropped in the same cycle.
	if (hrt_elapsed_time(&_target_pose.timestamp) / 1e6f > _param_pld_btout.get()) {
		_target_pose_valid = false;
	}

	// Checked before the state handlers, so no handler moves the setpoint in the cycle that
	// reports touchdown.
	if (_navigator->get_land_detected()->landed) {
		switch_to_state_done();
	}

	switch (_state) {
	case PrecLandState::Start:
		run_state_start();
		break;

	case PrecLandState::HorizontalApproach:
		run_state_horizontal_approach();
		break;

	case PrecLandState::DescendAboveTarget:
		run_state_descend_above_target();
		break;

	case PrecLandState::Search:
		run_state_search();
		break;

	case PrecLandState::FinalApproach:
	case PrecLandState::Fallback:
	case PrecLandState::Done:
		// The setpoint stays as it was last set.
		break;
	}
}

// A target seen in this cycle wins over everything else. Otherwise Opportunistic mode gives up at
// once, while Required mode first flies to the setpoint and then searches, or lands if
// PLD_SRCH_TOUT is 0 or less.
void PrecLand::run_state_start()
{
	if (switch_to_state_horizontal_approach()) {
		return;
	}

	if (_mode == PrecLandMode::Opportunistic) {
		switch_to_state_fallback();
		return;
	}

	const position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const float dist = get_distance_to_next_waypoint(global.lat, global.lon, current.lat, current.lon);

	if (dist < _navigator->get_acceptance_radius()) {
		if (_point_reached_time == 0) {
			_point_reached_time = hrt_absolute_time();
		}

		if (_param_pld_srch_tout.get() > 0.f) {
			if (hrt_elapsed_time(&_point_reached_time) > kStateDwellUs) {
				switch_to_state_search();
			}

		} else {
			switch_to_state_fallback();
		}
	}
}

// Moves the setpoint towards the target in limited steps at a fixed altitude. The descent begins
// once the dwell time has passed and a new pose arrives with the vehicle inside the radius; its
// land setpoint is written in the following cycle.
void PrecLand::run_state_horizontal_approach()
{
	if (!check_state_conditions(PrecLandState::HorizontalApproach)) {
		lost_target();
		return;
	}

	if (check_state_conditions(PrecLandState::DescendAboveTarget)) {
		if (_point_reached_time == 0) {
			_point_reached_time = hrt_absolute_time();
		}

		if (hrt_elapsed_time(&_point_reached_time) > kStateDwellUs && switch_to_state_descend_above_target()) {
			return;
		}
	}

	const matrix::Vector2f target = slewrate(matrix::Vector2f(_target_pose.x_abs, _target_pose.y_abs));
	position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
	_map_ref.reproject(target(0), target(1), current.lat, current.lon);
	current.alt = _approach_alt;
	current.type = position_setpoint_s::SETPOINT_TYPE_POSITION;
	publish();
}

void PrecLand::run_state_descend_above_target()
{
	if (check_state_conditions(PrecLandState::DescendAboveTarget)) {
		position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
		// The target position goes in without slewrate(), unlike in the approach: the vehicle was
		// already within PLD_HACC_RAD of it when this state began.
		_map_ref.reproject(_target_pose.x_abs, _target_pose.y_abs, current.lat, current.lon);
		current.type = position_setpoint_s::SETPOINT_TYPE_LAND;
		publish();
		return;
	}

	// Close to the ground the landing goes on blind; higher up the same loss counts as a lost
	// target.
	if (!switch_to_state_final_approach()) {
		lost_target();
	}
}

void PrecLand::run_state_search()
{
	if (check_state_conditions(PrecLandState::HorizontalApproach) && _target_acquired_time == 0) {
		// Seen: stop climbing, so that it is not lost again on the way up.
		_target_acquired_time = hrt_absolute_time();
		position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
		// The lower of the two altitudes is taken, so this never raises the setpoint. Seen at 8 m
		// while climbing to 10 m, the target makes it 9 m.
		current.alt = fminf(current.alt, _navigator->get_global_position()->alt + 1.f);
		publish();
	}

	// After the dwell the switch still needs a pose from this very cycle, so a target glimpsed
	// once does not end the search; the timeout below keeps running.
	if (_target_acquired_time != 0 && hrt_elapsed_time(&_target_acquired_time) > kAcquiredDwellUs
	    && switch_to_state_horizontal_approach()) {
		return;
	}

	if (hrt_elapsed_time(&_state_start_time) / 1e6f > _param_pld_srch_tout.get()) {
		VYR_WARN("Search timed out");
		switch_to_state_fallback();
	}
}

void PrecLand::lost_target()
{
	VYR_WARN("%s, state: %i", kLostTargetText, static_cast<int>(_state));

	// Pulls the setpoint to the vehicle before restarting. Start then finds its point already
	// reached, so the vehicle waits in place instead of flying back to an old point.
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
	current.lat = global.lat;
	current.lon = global.lon;
	current.alt = global.alt;

	if (!switch_to_state_start()) {
		switch_to_state_fallback();
	}
}

void PrecLand::publish()
{
	_navigator->set_position_setpoint_triplet_updated();
}

void PrecLand::enter(PrecLandState state)
{
	_state = state;
	_state_start_time = hrt_absolute_time();
}

void PrecLand::print_state_switch_message(const char *state_name)
{
	VYR_INFO("Precland: switching to %s", state_name);
}

// Counts every start, the one on activation included. With PLD_MAX_SRCH 3 the count may go from 0
// to 4: the activation and three restarts pass, and the next request finds 4 > 3 and is refused.
bool PrecLand::switch_to_state_start()
{
	if (!check_state_conditions(PrecLandState::Start)) {
		return false;
	}

	_navigator->get_position_setpoint_triplet()->current.type = position_setpoint_s::SETPOINT_TYPE_POSITION;
	publish();
	_search_cnt++;
	_point_reached_time = 0;
	enter(PrecLandState::Start);
	return true;
}

bool PrecLand::switch_to_state_horizontal_approach()
{
	if (!check_state_conditions(PrecLandState::HorizontalApproach)) {
		return false;
	}

	print_state_switch_message("horizontal approach");
	// Freezes the present altitude, which run_state_horizontal_approach() writes in every cycle.
	// After a search this is the height actually reached, not PLD_SRCH_ALT.
	_approach_alt = _navigator->get_global_position()->alt;
	// This timer is shared with Start. Without the reset, time spent over the start point would
	// count towards the dwell over the target.
	_point_reached_time = 0;
	enter(PrecLandState::HorizontalApproach);
	return true;
}

bool PrecLand::switch_to_state_descend_above_target()
{
	if (!check_state_conditions(PrecLandState::DescendAboveTarget)) {
		return false;
	}

	print_state_switch_message("descend");
	enter(PrecLandState::DescendAboveTarget);
	return true;
}

// Writes no setpoint: the last land setpoint from the descent stays and carries the vehicle down.
bool PrecLand::switch_to_state_final_approach()
{
	if (!check_state_conditions(PrecLandState::FinalApproach)) {
		return false;
	}

	print_state_switch_message("final approach");
	enter(PrecLandState::FinalApproach);
	return true;
}

void PrecLand::switch_to_state_search()
{
	VYR_INFO("Climbing to search altitude.");
	position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
	// Measured from the local origin's altitude, not from the ground below or the present height.
	// Latitude and longitude stay as they were.
	current.alt = _navigator->get_local_position()->ref_alt + _param_pld_srch_alt.get();
	current.type = position_setpoint_s::SETPOINT_TYPE_POSITION;
	publish();
	_target_acquired_time = 0;
	enter(PrecLandState::Search);
}

// Has no precondition, so it is the way out when other switches are refused. Only touchdown or a
// new activation leaves this state; a target seen later is ignored.
void PrecLand::switch_to_state_fallback()
{
	print_state_switch_message("fallback");
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
	current.lat = global.lat;
	current.lon = global.lon;
	current.alt = global.alt;
	current.type = position_setpoint_s::SETPOINT_TYPE_LAND;
	publish();
	enter(PrecLandState::Fallback);
}

void PrecLand::switch_to_state_done()
{
	enter(PrecLandState::Done);
}

// For the active state this answers whether it may go on, for another one whether it may be
// entered; entry is stricter and mostly wants a pose from this cycle.
bool PrecLand::check_state_conditions(PrecLandState state)
{
	const vehicle_local_position_s &local = *_navigator->get_local_position();
	const float dx = _target_pose.x_abs - local.x;
	const float dy = _target_pose.y_abs - local.y;
	const float hacc = _param_pld_hacc_rad.get();
	// A square, not a circle: with 0.2 m, offsets of 0.19 m on both axes pass although the
	// distance is about 0.27 m.
	const bool within_radius = fabsf(dx) < hacc && fabsf(dy) < hacc;

	switch (state) {
	case PrecLandState::Start:
		return _search_cnt <= _param_pld_max_srch.get();

	case PrecLandState::HorizontalApproach:
		if (_state == PrecLandState::HorizontalApproach) {
			// Keep flying to the last known position until there; then the target must be seen.
			if (!within_radius) {
				return true;
			}

			return _target_pose_valid && _target_pose.abs_pos_valid;
		}

		return _target_pose_updated && _target_pose_valid && _target_pose.abs_pos_valid;

	case PrecLandState::DescendAboveTarget:
		if (_state == PrecLandState::DescendAboveTarget) {
			// Low down the pose may be only 0.5 s old instead of PLD_BTOUT. The stricter age fails
			// while the pose still counts as valid, which is what lets
			// run_state_descend_above_target() pass to the final approach.
			if (check_state_conditions(PrecLandState::FinalApproach)) {
				return hrt_elapsed_time(&_target_pose.timestamp) < kFinalTargetMaxAgeUs;
			}

			return _target_pose_valid && _target_pose.abs_pos_valid;
		}

		return _target_pose_updated && _target_pose.abs_pos_valid && within_radius;

	case PrecLandState::FinalApproach:
		// Local z points down, so the difference is the height above the target: at 0.05 m up, 0 -
		// (-0.05) = 0.05, below a limit of 0.1.
		return _target_pose_valid && _target_pose.abs_pos_valid
		       && (_target_pose.z_abs - local.z) < _param_pld_fappr_alt.get();

	case PrecLandState::Search:
	case PrecLandState::Fallback:
		return true;

	case PrecLandState::Done:
		return false;
	}

	return false;
}

// Returns the next setpoint on the way to sp, limited in speed, then acceleration, then stopping
// speed. It works from the last two setpoints it returned, not from the vehicle's position.
matrix::Vector2f PrecLand::slewrate(const matrix::Vector2f &sp)
{
	const hrt_abstime now = hrt_absolute_time();
	float dt;

	if (_last_slewrate_time == 0) {
		// First step after activation: start from the current setpoint moving with the vehicle.
		dt = 0.05f;
		const vehicle_local_position_s &local = *_navigator->get_local_position();
		const position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
		_map_ref.project(current.lat, current.lon, _sp_pev(0), _sp_pev(1));
		_sp_pev_prev = _sp_pev - matrix::Vector2f(local.vx, local.vy) * dt;

	} else {
		dt = static_cast<float>(now - _last_slewrate_time) / 1e6f;
	}

	// Two calls within the same microsecond would divide by zero below.
	if (dt < 1e-6f) {
		return _sp_pev;
	}

	matrix::Vector2f sp_curr = sp;

	// Velocity limit.
	matrix::Vector2f sp_vel = (sp_curr - _sp_pev) / dt;

	if (sp_vel.norm() > _param_xy_vel_cruise) {
		sp_vel = sp_vel.unit_or_zero() * _param_xy_vel_cruise;
		sp_curr = _sp_pev + sp_vel * dt;
	}

	// Acceleration limit.
	matrix::Vector2f sp_acc = (sp_curr - _sp_pev * 2.f + _sp_pev_prev) / (dt * dt);

	// From rest with 3 m/s² and dt 0.05 s, the first step is at most 3 * 0.0025 = 0.0075 m, or
	// 0.15 m/s.
	if (sp_acc.norm() > _param_acceleration_hor) {
		sp_acc = sp_acc.unit_or_zero() * _param_acceleration_hor;
		sp_curr = _sp_pev * 2.f - _sp_pev_prev + sp_acc * (dt * dt);
	}

	// Slow enough near the target to stop on it with the acceleration limit.
	const float max_spd = sqrtf(_param_acceleration_hor * (_sp_pev - sp).norm());
	sp_vel = (sp_curr - _sp_pev) / dt;

	// Applied last, so near the target it takes precedence over the acceleration limit.
	if (sp_vel.norm() > max_spd) {
		sp_vel = sp_vel.unit_or_zero() * max_spd;
		sp_curr = _sp_pev + sp_vel * dt;
	}

	_sp_pev_prev = _sp_pev;
	_sp_pev = sp_curr;
	_last_slewrate_time = now;

	return sp_curr;
}
