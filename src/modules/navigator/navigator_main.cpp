/*
 * Navigator (see navigator.h): the task, the cycle, command handling, mode selection, the
 * geofence breach check and the publications.
 */
#define MODULE_NAME "navigator"

#include "navigator.h"

#include <lib/geo/geo.h>
#include <lib/geo/position_validity.h>
#include <lib/mathlib/math/Functions.hpp>
#include <vyr/fs.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <sys/stat.h>
#include <new>
#include <stdio.h>
#include <string.h>

// Runs the navigator task, in which poll wakes cycle(), and the cycle copies its inputs into
// members that commands, checks and modes then share. Command handlers do not fly anything
// themselves: they fill the reposition or takeoff triplet, and a mode picks that up once
// vehicle_status shows the matching state. The checks run before select_mode(), the modes run
// after it, and publishing comes last, so one wake-up yields at most one setpoint triplet. Mode
// changes requested here go out as vehicle_command and take effect through a later vehicle_status.
// The cycle lock keeps the shell verbs out while a cycle runs.
extern "C" int navigator_main(int argc, char *argv[]);

namespace
{

constexpr int kTaskPriority = 105;
constexpr int kTaskStack = 2200;
// Upper bound on the time between cycles when no polled topic arrives; timers checked in the
// cycle, such as the gimbal delay, can fire that late.
constexpr int kPollTimeoutMs = 1000;
constexpr unsigned kLocalPositionIntervalMs = 50;
constexpr uint8_t kCameraComponent = 100;

// A command's position (param5, param6, param7) that the commander refuses and answers (a value
// given that is no place on the earth) is not taken here either.
bool command_position_valid(const vehicle_command_s &cmd)
{
	return geo::command_position_fault(cmd.param5, cmd.param6, cmd.param7) == geo::PositionValue::none;
}

float read_param(param_t handle, float fallback)
{
	// The caller passes its present value as the fallback, so a parameter that does not exist in
	// this build leaves the member as it was, at first its default from the header.
	float value = fallback;

	if (handle != PARAM_INVALID) {
		param_get(handle, &value);
	}

	return value;
}

} // namespace

// Builds the geofence and all modes before anything can call params_update() or cycle(), since
// both dereference them without a null check. The subscriptions are opened here rather than in
// run(), so that cycle() also works when it is called directly.
Navigator::Navigator() :
	ModuleParams(nullptr),
	_gf_breach_avoidance(this)
{
	_loop_perf = perf_alloc(PC_ELAPSED, MODULE_NAME);

	_geofence = new Geofence(this, this);

	_mission = new Mission(this);
	_loiter = new Loiter(this);
	_takeoff = new Takeoff(this);
	_land = new Land(this);
	_precland = new PrecLand(this);
	_rtl = new RTL(this);

	// Slots: mission, loiter, return, takeoff, land, precision landing.
	_navigation_mode_array[0] = _mission;
	_navigation_mode_array[1] = _loiter;
	_navigation_mode_array[2] = _rtl;
	_navigation_mode_array[3] = _takeoff;
	_navigation_mode_array[4] = _land;
	_navigation_mode_array[5] = _precland;

	// The array has more slots than modes; the unused ones stay null, which is why each loop over
	// it tests the pointer.
	for (NavigatorMode *mode : _navigation_mode_array) {
		if (mode != nullptr) {
			mode->initialize();
		}
	}

	// The mission checks read these by name when they run; looked up here too, so that they
	// count as used from the start (a ground station's parameter list does not change later).
	(void)param_find("MIS_DIST_1WP");
	(void)param_find("MIS_TKO_LAND_REQ");

	// These parameters are declared outside this class, so they are looked up by name once and
	// read through their handles. A name that is not found gives PARAM_INVALID, which read_param()
	// handles.
	_handle_back_trans_dec_mss = param_find("VT_B_DEC_MSS");
	_handle_mpc_jerk_auto = param_find("MPC_JERK_AUTO");
	_handle_mpc_acc_hor = param_find("MPC_ACC_HOR");

	// Announces "off" as the starting state; publish_distance_sensor_mode_request() later
	// publishes only when the request differs from the one stored here.
	_distance_sensor_mode_change_request_pub.get().request_on_off = distance_sensor_mode_change_request_s::REQUEST_OFF;
	_distance_sensor_mode_change_request_pub.get().timestamp = hrt_absolute_time();
	_distance_sensor_mode_change_request_pub.update();

	// Also marks the triplet as updated, so the first cycle publishes an invalid, idle triplet
	// unless a mode fills it before that.
	reset_triplets();

	_local_pos_sub = orb_subscribe(ORB_ID(vehicle_local_position));
	_vehicle_status_sub = orb_subscribe(ORB_ID(vehicle_status));
	_mission_sub = orb_subscribe(ORB_ID(mission));

	vyr_mutex_init(&_cycle_lock);
}

Navigator::~Navigator()
{
	orb_unsubscribe(_local_pos_sub);
	orb_unsubscribe(_vehicle_status_sub);
	orb_unsubscribe(_mission_sub);

	// The modes go before the geofence, the reverse of the order in which they were built; they
	// were given this object and can reach the geofence through it.
	delete _rtl;
	delete _precland;
	delete _land;
	delete _takeoff;
	delete _loiter;
	delete _mission;
	delete _geofence;

	perf_free(_loop_perf);
	vyr_mutex_destroy(&_cycle_lock);
}

// Called once from start_up() and then from cycle() on a parameter_update. updateParams() comes
// first because the lines after it copy the refreshed values into the mission mode and the traffic
// detector, which hold their own copies.
void Navigator::params_update()
{
	updateParams();

	_param_back_trans_dec_mss = read_param(_handle_back_trans_dec_mss, _param_back_trans_dec_mss);
	_param_mpc_jerk_auto = read_param(_handle_mpc_jerk_auto, _param_mpc_jerk_auto);
	_param_mpc_acc_hor = read_param(_handle_mpc_acc_hor, _param_mpc_acc_hor);

	// Only mission items wait for a payload; the other modes keep no timeout.
	_mission->_command_timeout = _param_mis_command_tout.get();

	_adsb_conflict.set_conflict_detection_params(_param_nav_traff_a_hor_ct.get(), _param_nav_traff_a_ver.get(),
			_param_nav_traff_collision_time.get(), static_cast<uint8_t>(_param_nav_traff_avoid.get()));
}

void Navigator::start_up()
{
	struct stat st {};

	if (vyr_stat(Geofence::kGeofenceFile, &st) == 0) {
		VYR_INFO("Loading geofence from %s", Geofence::kGeofenceFile);
		_geofence->loadFromFile(Geofence::kGeofenceFile);
	}

	params_update();
	// Limits wake-ups by position to 20 per second; vehicle_status and mission still wake the task
	// at once.
	orb_set_interval(_local_pos_sub, kLocalPositionIntervalMs);
}

void Navigator::run()
{
	start_up();

	vyr_pollfd fds[3] {};
	fds[0].fd = _local_pos_sub;
	fds[0].events = POLLIN;
	fds[1].fd = _vehicle_status_sub;
	fds[1].events = POLLIN;
	fds[2].fd = _mission_sub;
	fds[2].events = POLLIN;

	while (!should_exit()) {
		const int ret = vyr_poll(fds, 3, kPollTimeoutMs);

		// A failing poll returns immediately, so the pause keeps the loop from taking the whole
		// processor. A return of 0, the timeout, is no error and still runs a cycle.
		if (ret < 0) {
			VYR_ERR("poll error %d, %d", ret, errno);
			vyr_usleep(10000);
			continue;
		}

		cycle();
	}
}

void Navigator::cycle()
{
	// The shell's fencefile verb takes the same lock: the geofence is never used by both.
	vyr_mutex_lock(&_cycle_lock);
	perf_begin(_loop_perf);

	// Copied without asking whether they changed: the copy also marks the topic as read, without
	// which the next poll would return at once. The rest of the cycle works on these snapshots, so
	// all its steps see the same state.
	orb_copy(ORB_ID(vehicle_local_position), _local_pos_sub, &_local_pos);
	orb_copy(ORB_ID(vehicle_status), _vehicle_status_sub, &_vstatus);

	bool mission_updated = false;
	orb_check(_mission_sub, &mission_updated);

	if (mission_updated) {
		mission_s mission{};
		orb_copy(ORB_ID(mission), _mission_sub, &mission);

		// Both ids start at 0, so the first mission message with another id loads the fence or the
		// safe points. Later messages that change just the mission items leave them alone.
		if (mission.geofence_id != _geofence_id) {
			_geofence->updateFence();
		}

		if (mission.safe_points_id != _safe_points_id) {
			_rtl->updateSafePoints(mission.safe_points_id);
		}

		_geofence_id = mission.geofence_id;
		_safe_points_id = mission.safe_points_id;
	}

	_gps_pos_sub.update(&_gps_pos);
	_global_pos_sub.update(&_global_pos);

	// The subscription's interval of 1 s merges a burst of parameter changes into one refresh, so
	// a new value can take up to about a second to arrive here.
	if (_parameter_update_sub.updated()) {
		parameter_update_s update{};
		_parameter_update_sub.copy(&update);
		params_update();
	}

	_land_detected_sub.update(&_land_detected);
	_position_controller_status_sub.update();
	_home_pos_sub.update(&_home_pos);

	// At most one queue length of commands per cycle; none while a reposition waits for the
	// commander's answer (its mode switch) in vehicle_status.
	for (uint32_t i = 0; i < kVehicleCommandQueueLength && _wait_for_vehicle_status_timestamp == 0
	     && _vehicle_command_sub.updated(); i++) {
		// Each read should advance the generation by one. Going from 10 to 13 means that two
		// commands were overwritten in the queue before this task read them; the one just read is
		// still handled.
		const uint32_t last_generation = _vehicle_command_sub.get_last_generation();
		vehicle_command_s cmd{};
		_vehicle_command_sub.update(&cmd);

		if (_vehicle_command_sub.get_last_generation() != last_generation + 1) {
			VYR_ERR("vehicle_command lost, generation %u -> %u", static_cast<unsigned>(last_generation),
				static_cast<unsigned>(_vehicle_command_sub.get_last_generation()));
		}

		handle_vehicle_command(cmd);
	}

	// Both checks come before the modes run, so a loiter point set by the breach check is already
	// in the reposition triplet when the modes run in this cycle.
	check_traffic();
	geofence_breach_check();

	select_mode();

	// Inactive modes are run too, with false, so that each can notice its own activation and
	// deactivation from the change of that argument.
	for (NavigatorMode *mode : _navigation_mode_array) {
		if (mode != nullptr) {
			mode->run(mode == _navigation_mode);
		}
	}

	// With no active mode nothing else would withdraw the last setpoint. The flag lets this happen
	// once, until select_mode() clears it on the next activation.
	if (_navigation_mode == nullptr && !_pos_sp_triplet_published_invalid_once) {
		_pos_sp_triplet_published_invalid_once = true;
		reset_triplets();
	}

	// Modes and resets only raise the flag; publishing here, after all of them, sends the final
	// content once per cycle.
	if (_pos_sp_triplet_updated) {
		publish_position_setpoint_triplet();
	}

	if (_mission_result_updated) {
		publish_mission_result();
	}

	neutralize_gimbal_if_control_activated();
	publish_navigator_status();
	publish_distance_sensor_mode_request();

	_geofence->run();

	perf_end(_loop_perf);
	vyr_mutex_unlock(&_cycle_lock);
}

// Picks the mode for the current nav_state, then applies the exceptions in order: a landing
// mission outranks return, and being disarmed outranks everything. The triplet is reset before
// _navigation_mode changes, because the comparisons need the old mode.
void Navigator::select_mode()
{
	// The mode that flies each navigation state; no other state has one.
	const struct {
		uint8_t nav_state;
		NavigatorMode *mode;
	} modes[] {
		{vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION, _mission},
		{vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER, _loiter},
		{vehicle_status_s::NAVIGATION_STATE_AUTO_RTL, _rtl},
		{vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF, _takeoff},
		{vehicle_status_s::NAVIGATION_STATE_AUTO_LAND, _land},
		{vehicle_status_s::NAVIGATION_STATE_AUTO_PRECLAND, _precland},
	};

	// Stays null for manual and other states without an entry in the table, which leaves the
	// vehicle without a navigator mode.
	NavigatorMode *navigation_mode_new = nullptr;
	bool activate_new = false;

	for (const auto &entry : modes) {
		if (entry.nav_state == _vstatus.nav_state) {
			navigation_mode_new = entry.mode;
			activate_new = true;
		}
	}

	// A mission that is landing keeps landing rather than climbing to return.
	if (_vstatus.nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_RTL && _navigation_mode == _mission
	    && _mission->isLanding()) {
		navigation_mode_new = _mission;
		activate_new = false;
	}

	if (_vstatus.nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_PRECLAND) {
		// Repeated in each cycle that shows this state, before the mode runs, so a setting made by
		// another user of the precision landing does not remain in force.
		_precland->set_mode(PrecLandMode::Required);
	}

	if (!is_armed()) {
		navigation_mode_new = nullptr;
		activate_new = false;
	}

	// The published-once flag is cleared only when a mode is actually activated: an idle,
	// disarmed navigator publishes one reset triplet, not one per cycle.
	if (activate_new) {
		_pos_sp_triplet_published_invalid_once = false;
	}

	if (navigation_mode_new != _navigation_mode) {
		// Two changes keep the triplet: takeoff to loiter, and any change to loiter while a valid
		// loiter setpoint is already current. The vehicle then goes on holding the same point. In
		// all other cases the old setpoints are wiped, so the new mode does not start from its
		// predecessor's target.
		const bool takeoff_to_loiter = _navigation_mode == _takeoff && navigation_mode_new == _loiter;
		const bool keep_loiter = navigation_mode_new == _loiter && _pos_sp_triplet.current.valid
					 && _pos_sp_triplet.current.type == position_setpoint_s::SETPOINT_TYPE_LOITER;

		if (!takeoff_to_loiter && !keep_loiter) {
			reset_triplets();
		}
	}

	if (_vstatus.nav_state == vehicle_status_s::NAVIGATION_STATE_DESCEND && _vstatus.is_vtol && is_fixed_wing()
	    && force_vtol()) {
		// Requests hover flight for a VTOL that must descend as a fixed wing. The request is
		// repeated each cycle until vehicle_status no longer shows a fixed wing or the state
		// changes.
		vehicle_command_s vcmd{};
		vcmd.command = NAV_CMD_DO_VTOL_TRANSITION;
		vcmd.param1 = 3.f; // multicopter
		publish_vehicle_command(vcmd);
		operator_text(MAVLINK_LOG_SEVERITY_INFO, "Transition to hover mode and descend.\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_transition_descend"), events::LogLevel::Critical,
			     "Transition to hover mode and descend");
	}

	_navigation_mode = navigation_mode_new;

	// The status used here was copied before the commands were handled, so a wait begun in this
	// cycle ends in a later one at the earliest, when a status newer than the command has come in.
	// Until then further commands stay in the queue.
	if (_wait_for_vehicle_status_timestamp != 0 && _vstatus.timestamp > _wait_for_vehicle_status_timestamp) {
		_wait_for_vehicle_status_timestamp = 0;
	}
}

// Stores what a command asks for in triplets, mission index, speed or region of interest.
// Reposition, altitude, orbit and takeoff are not acknowledged here. Commands the navigator
// publishes itself also come back through this function, because it subscribes to the topic it
// publishes on.
void Navigator::handle_vehicle_command(const vehicle_command_s &cmd)
{
	switch (cmd.command) {
	case vehicle_command_s::VEHICLE_CMD_DO_GO_AROUND:
		publish_vehicle_command_ack(cmd, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
		break;

	case vehicle_command_s::VEHICLE_CMD_DO_REPOSITION:
		if (is_armed() && command_position_valid(cmd)) {
			reposition(cmd);
		}

		break;

	case vehicle_command_s::VEHICLE_CMD_DO_CHANGE_ALTITUDE:
		// This command carries an altitude alone, in param1; NaN fills the places of latitude and
		// longitude to mark them as not given.
		if (is_armed() && geo::command_position_fault(static_cast<double>(NAN), static_cast<double>(NAN), cmd.param1)
		    == geo::PositionValue::none) {
			change_altitude(cmd);
		}

		break;

	case vehicle_command_s::VEHICLE_CMD_DO_ORBIT:
		if (is_fixed_wing() && command_position_valid(cmd)) {
			orbit(cmd);
		}

		break;

	case vehicle_command_s::VEHICLE_CMD_NAV_TAKEOFF:
		if (command_position_valid(cmd)) {
			takeoff_position(cmd);
		}

		break;

	case vehicle_command_s::VEHICLE_CMD_DO_LAND_START: {
			const mission_s &mission = _mission->getMission();

			// An index of -1 or any other negative value means that the mission has no such item,
			// so both the landing start and the landing itself must exist.
			if (mission.land_start_index >= 0 && mission.land_index >= 0 && _mission->isMissionValid()) {
				vehicle_command_s vcmd{};
				vcmd.command = vehicle_command_s::VEHICLE_CMD_MISSION_START;
				// The jump is made by the MISSION_START case below when this command is read back;
				// the commander sees the same command.
				vcmd.param1 = static_cast<float>(mission.land_start_index);
				publish_vehicle_command(vcmd);
				publish_vehicle_command_ack(cmd, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);

			} else {
				VYR_WARN("planned mission landing not available");
				publish_vehicle_command_ack(cmd, vehicle_command_ack_s::VEHICLE_CMD_RESULT_CANCELLED);
			}

			break;
		}

	case vehicle_command_s::VEHICLE_CMD_MISSION_START:
		// A NaN or negative index is ignored, as is any index while no valid mission is loaded.
		if (_mission_result.valid && isfinite(cmd.param1) && cmd.param1 >= 0.f) {
			if (!_mission->set_current_mission_index(static_cast<uint16_t>(cmd.param1))) {
				VYR_WARN("CMD_MISSION_START failed");
			}
		}

		break;

	case vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED:
		// A positive param2 sets the speed and leaves the throttle alone. Otherwise the speed goes
		// back to -1, the value for no override, and param3 is taken as a throttle in percent: 60
		// gives 0.6, while 0 or less gives NAN, also no override.
		if (cmd.param2 > FLT_EPSILON) {
			_cruising_speed_current_mode = cmd.param2;

		} else {
			reset_cruising_speed();
			_mission_throttle = cmd.param3 > FLT_EPSILON ? cmd.param3 / 100.f : NAN;
		}

		publish_vehicle_command_ack(cmd, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
		break;

	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_LOCATION: {
			const geo::PositionValue fault = geo::command_position_fault(cmd.param5, cmd.param6, cmd.param7, true);

			if (fault != geo::PositionValue::none) {
				char text[64];
				snprintf(text, sizeof(text), "ROI denied: invalid %s\t", geo::position_value_name(fault));
				operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, text);
				/* EVENT
				 * @arg1 value
				 * The region of interest is no place on the earth; the one set before stays.
				 */
				events::send<geo::position_value_t>(events::ID("navigator_roi_position_invalid"),
				{events::LogLevel::Error, events::LogLevel::Info}, "ROI denied: invalid {1}", fault);
				publish_vehicle_command_ack(cmd, vehicle_command_ack_s::VEHICLE_CMD_RESULT_DENIED);
				// Leaves before set_roi(), which clears the stored region first; that is what
				// keeps the earlier one in force.
				break;
			}

			set_roi(cmd);
			publish_vehicle_command_ack(cmd, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
			break;
		}

	case vehicle_command_s::VEHICLE_CMD_NAV_ROI:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_WPNEXT_OFFSET:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_NONE:
		set_roi(cmd);
		publish_vehicle_command_ack(cmd, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
		break;

	case vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION:
		// A speed or throttle chosen for one flight regime does not suit the other, so both
		// overrides are dropped on a transition. During a VTOL takeoff they are kept.
		if (_vstatus.nav_state != vehicle_status_s::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF) {
			reset_cruising_speed();
			_mission_throttle = NAN;
		}

		break;

	default:
		break;
	}
}

void Navigator::set_roi(const vehicle_command_s &cmd)
{
	// Clears all fields first, so that offsets or coordinates of the previous region are not
	// published along with the new mode.
	_vroi = {};

	switch (cmd.command) {
	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_LOCATION:
		_vroi.mode = vehicle_roi_s::ROI_LOCATION;
		_vroi.lat = cmd.param5;
		_vroi.lon = cmd.param6;
		_vroi.alt = cmd.param7;
		break;

	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_WPNEXT_OFFSET:
		_vroi.mode = vehicle_roi_s::ROI_WPNEXT;
		// The command gives the offsets in degrees, the topic holds radians: 90 becomes about
		// 1.571. Here param5 to param7 are angles, not a position, so they skip the position
		// check.
		_vroi.pitch_offset = math::radians(static_cast<float>(cmd.param5));
		_vroi.roll_offset = math::radians(static_cast<float>(cmd.param6));
		_vroi.yaw_offset = math::radians(cmd.param7);
		break;

	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_NONE:
		_vroi.mode = vehicle_roi_s::ROI_NONE;
		break;

	default:
		// A mode that is no number of a byte (the conversion would be undefined) is no region.
		_vroi.mode = (cmd.param1 >= 0.f && cmd.param1 < 256.f) ? static_cast<uint8_t>(cmd.param1)
			     : vehicle_roi_s::ROI_NONE;
		break;
	}

	publish_vehicle_roi();
}

void Navigator::publish_vehicle_roi()
{
	_vroi.timestamp = hrt_absolute_time();
	_vehicle_roi_pub.publish(_vroi);
}

void Navigator::set_to_vehicle_position(position_setpoint_s &sp) const
{
	// Fills in the place and heading only; timestamp and validity are left to the caller.
	sp.yaw = _local_pos.heading;
	sp.lat = _global_pos.lat;
	sp.lon = _global_pos.lon;
	sp.alt = _global_pos.alt;
}

void Navigator::finish_reposition(hrt_abstime now)
{
	position_setpoint_triplet_s &rep = _reposition_triplet;
	rep.previous.timestamp = now;
	rep.current.valid = true;
	rep.current.timestamp = now;
	rep.next.valid = false;
	// Ends the latching of breach flags in geofence_breach_check(), so that they follow the fence
	// again now that the operator has chosen a new point.
	_time_loitering_after_gf_breach = 0;
}

// Turns the command into a loiter setpoint in the reposition triplet. What is finite decides the
// meaning: latitude and longitude together give a new place, altitude or yaw alone keep the
// horizontal position, and nothing at all is a pause. The published triplet is not touched; it
// serves as the source for values to keep.
void Navigator::reposition(const vehicle_command_s &cmd)
{
	// Set before the geofence check, so a refused request also holds back further commands until
	// the next vehicle_status.
	_wait_for_vehicle_status_timestamp = hrt_absolute_time();

	const bool position_given = isfinite(cmd.param5) && isfinite(cmd.param6);
	PositionYawSetpoint target{};
	target.lat = position_given ? cmd.param5 : _global_pos.lat;
	target.lon = position_given ? cmd.param6 : _global_pos.lon;
	target.alt = isfinite(cmd.param7) ? cmd.param7 : _global_pos.alt;
	target.yaw = NAN;

	if (!geofence_allows_position(target)) {
		operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Reposition is outside geofence\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_reposition_outside_geofence"), {events::LogLevel::Error, events::LogLevel::Info},
			     "Reposition is outside geofence");
		// Returns before the triplet is written, so an earlier reposition target remains intact.
		return;
	}

	position_setpoint_triplet_s &rep = _reposition_triplet;
	const position_setpoint_s &curr = _pos_sp_triplet.current;
	const hrt_abstime now = hrt_absolute_time();

	set_to_vehicle_position(rep.previous);

	rep.current.type = position_setpoint_s::SETPOINT_TYPE_LOITER;

	if (cmd.param1 > 0.f && isfinite(cmd.param1)) {
		rep.current.cruising_speed = cmd.param1;

	} else {
		// The speed override belongs to the current mode, so it carries over only when the vehicle
		// is already loitering; from another mode -1 asks for the default speed.
		rep.current.cruising_speed = _navigation_mode == _loiter ? _cruising_speed_current_mode : -1.f;
	}

	rep.current.cruising_throttle = get_cruising_throttle();
	rep.current.acceptance_radius = get_acceptance_radius();
	rep.current.yaw = isfinite(cmd.param4) ? cmd.param4 : NAN;

	if (position_given) {
		rep.current.lat = cmd.param5;
		rep.current.lon = cmd.param6;
		rep.current.alt = isfinite(cmd.param7) ? cmd.param7 : _global_pos.alt;

	} else if (isfinite(cmd.param7) || isfinite(cmd.param4)) {
		// Keep the horizontal position (and the loiter shape for a new altitude).
		const bool curr_position = isfinite(curr.lat) && isfinite(curr.lon);
		// After reset_triplets() the current setpoint has NaN coordinates; the vehicle's own
		// position then takes their place.
		rep.current.lat = curr_position ? curr.lat : _global_pos.lat;
		rep.current.lon = curr_position ? curr.lon : _global_pos.lon;

		if (isfinite(cmd.param7)) {
			rep.current.alt = cmd.param7;
			rep.current.loiter_radius = (isfinite(curr.loiter_radius) && curr.loiter_radius > FLT_EPSILON) ?
						    curr.loiter_radius : get_loiter_radius();
			// A minor radius that is missing or zero means that the pattern has none. It is then
			// stored as NAN, and the orientation, which has no meaning without it, becomes 0.
			const bool minor = isfinite(curr.loiter_minor_radius) && fabsf(curr.loiter_minor_radius) > FLT_EPSILON;
			rep.current.loiter_minor_radius = minor ? curr.loiter_minor_radius : NAN;
			rep.current.loiter_orientation = (isfinite(curr.loiter_orientation) && minor) ? curr.loiter_orientation : 0.f;
			rep.current.loiter_direction_counter_clockwise = curr.loiter_direction_counter_clockwise;
			rep.current.loiter_pattern = curr.loiter_pattern;

		} else {
			rep.current.alt = _global_pos.alt;
		}

	} else {
		// Pause: hold where the vehicle comes to rest.
		rep.current.alt = _global_pos.alt;

		// A moving multicopter cannot stop on the spot, and holding the present position would
		// make it fly back after braking. During takeoff, and for other vehicles, the present
		// position is used as it is.
		if (is_rotary_wing() && curr.type != position_setpoint_s::SETPOINT_TYPE_TAKEOFF) {
			preproject_stop_point(rep.current.lat, rep.current.lon);

		} else {
			rep.current.lat = _global_pos.lat;
			rep.current.lon = _global_pos.lon;
		}
	}

	finish_reposition(now);
}

// Like a reposition with an altitude alone, but the altitude comes in param1 and the yaw is left
// free with NAN. NaN in param1 keeps the present altitude.
void Navigator::change_altitude(const vehicle_command_s &cmd)
{
	_wait_for_vehicle_status_timestamp = hrt_absolute_time();

	PositionYawSetpoint target{};
	target.lat = _global_pos.lat;
	target.lon = _global_pos.lon;
	target.alt = isfinite(cmd.param1) ? cmd.param1 : _global_pos.alt;
	target.yaw = NAN;

	if (!geofence_allows_position(target)) {
		operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Altitude change is outside geofence\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_change_altitude_outside_geofence"),
			     {events::LogLevel::Error, events::LogLevel::Info}, "Altitude change is outside geofence");
		return;
	}

	position_setpoint_triplet_s &rep = _reposition_triplet;
	const position_setpoint_s &curr = _pos_sp_triplet.current;
	const hrt_abstime now = hrt_absolute_time();

	set_to_vehicle_position(rep.previous);

	rep.current.type = position_setpoint_s::SETPOINT_TYPE_LOITER;
	rep.current.cruising_speed = _navigation_mode == _loiter ? _cruising_speed_current_mode : -1.f;
	rep.current.cruising_throttle = get_cruising_throttle();
	rep.current.acceptance_radius = get_acceptance_radius();
	rep.current.yaw = NAN;

	const bool curr_position = isfinite(curr.lat) && isfinite(curr.lon);
	rep.current.lat = curr_position ? curr.lat : _global_pos.lat;
	rep.current.lon = curr_position ? curr.lon : _global_pos.lon;
	rep.current.alt = target.alt;

	// Comes after the position was set, because for a multicopter outside takeoff it replaces that
	// position with the braking point. Other vehicles keep their current loiter centre.
	if (is_rotary_wing() && curr.type != position_setpoint_s::SETPOINT_TYPE_TAKEOFF) {
		preproject_stop_point(rep.current.lat, rep.current.lon);
	}

	rep.current.loiter_radius = (isfinite(curr.loiter_radius) && curr.loiter_radius > FLT_EPSILON) ?
				    curr.loiter_radius : get_loiter_radius();
	rep.current.loiter_direction_counter_clockwise = curr.loiter_direction_counter_clockwise;

	finish_reposition(now);
}

// Sets an orbit for a fixed wing around the given centre; each coordinate that is missing is taken
// from the vehicle on its own, so an altitude can be given without a place.
void Navigator::orbit(const vehicle_command_s &cmd)
{
	_wait_for_vehicle_status_timestamp = hrt_absolute_time();

	PositionYawSetpoint target{};
	target.lat = isfinite(cmd.param5) ? cmd.param5 : _global_pos.lat;
	target.lon = isfinite(cmd.param6) ? cmd.param6 : _global_pos.lon;
	target.alt = isfinite(cmd.param7) ? cmd.param7 : _global_pos.alt;
	target.yaw = NAN;

	if (!geofence_allows_position(target)) {
		operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Orbit is outside geofence");
		return;
	}

	position_setpoint_s &sp = _reposition_triplet.current;
	sp.type = position_setpoint_s::SETPOINT_TYPE_LOITER;
	sp.loiter_radius = get_loiter_radius();
	sp.loiter_direction_counter_clockwise = get_loiter_counter_clockwise();

	// The sign of param1 gives the direction: -80 means a radius of 80 flown counter-clockwise.
	// Without a finite value both radius and direction come from NAV_LOITER_RAD, which uses the
	// same sign rule.
	if (isfinite(cmd.param1)) {
		sp.loiter_radius = fabsf(cmd.param1);
		sp.loiter_direction_counter_clockwise = cmd.param1 < -FLT_EPSILON;
	}

	sp.loiter_orientation = 0.f;
	sp.loiter_pattern = position_setpoint_s::LOITER_TYPE_ORBIT;
	sp.cruising_throttle = get_cruising_throttle();
	sp.cruising_speed = _navigation_mode == _loiter ? _cruising_speed_current_mode : -1.f;
	sp.lat = target.lat;
	sp.lon = target.lon;
	sp.alt = target.alt;
	sp.valid = true;
	sp.timestamp = hrt_absolute_time();
	_time_loitering_after_gf_breach = 0;
}

// Prepares the takeoff triplet without asking for an armed vehicle, so the command can come before
// arming. It does not set the wait for vehicle_status, so commands queued behind it are handled in
// the same cycle.
void Navigator::takeoff_position(const vehicle_command_s &cmd)
{
	position_setpoint_triplet_s &rep = _takeoff_triplet;
	const hrt_abstime now = hrt_absolute_time();

	set_to_vehicle_position(rep.previous);
	rep.previous.timestamp = now;
	rep.previous.valid = home_global_position_valid();

	rep.current.loiter_radius = get_loiter_radius();
	rep.current.loiter_direction_counter_clockwise = get_loiter_counter_clockwise();
	rep.current.type = position_setpoint_s::SETPOINT_TYPE_TAKEOFF;
	rep.current.cruising_speed = -1.f;
	rep.current.yaw = NAN;

	if (isfinite(cmd.param5) && isfinite(cmd.param6)) {
		rep.current.lat = cmd.param5;
		rep.current.lon = cmd.param6;

	} else {
		rep.current.lat = _global_pos.lat;
		rep.current.lon = _global_pos.lon;
	}

	// Passed on as received: a missing altitude stays NaN here and in the loiter altitude below,
	// rather than being replaced by the vehicle's.
	rep.current.alt = cmd.param7;
	rep.current.valid = true;
	rep.current.timestamp = now;
	rep.next.valid = false;

	_takeoff->setLoiterPosition(cmd.param5, cmd.param6);
	_takeoff->setLoiterAltitudeAmsl(cmd.param7);
}

// Tests one point, either the vehicle's position or one predicted ahead of it, against distance
// from home, altitude and fence, and publishes the result. With the loiter action it also prepares
// a hold point, once per breach.
void Navigator::geofence_breach_check()
{
	const hrt_abstime now = hrt_absolute_time();

	// The hold point is set before vehicle_status can show loiter, so the first 100 ms in another
	// state do not count as leaving the hold.
	if (_vstatus.nav_state != vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER && _time_loitering_after_gf_breach != 0
	    && now > _time_loitering_after_gf_breach + 100000) {
		_time_loitering_after_gf_breach = 0;
	}

	const int gf_action = _geofence->getGeofenceAction();

	// Returning here publishes nothing. With cycles every 50 ms the test therefore runs at the
	// first cycle more than 200 ms after the last one.
	if (gf_action == geofence_result_s::GF_ACTION_NONE || now - _last_geofence_check <= kGeofenceCheckIntervalUs) {
		return;
	}

	float test_point_bearing = 0.f;
	float test_point_distance = 0.f;
	float vertical_test_point_distance = 0.f;

	if (is_rotary_wing()) {
		// The angle is 0 along x and grows towards y: vx = 0 and vy = 5 give about 1.571 rad. The
		// local z axis points down, hence the minus sign for the climb rate below.
		test_point_bearing = atan2f(_local_pos.vy, _local_pos.vx);
		const float velocity_hor_abs = sqrtf(_local_pos.vx * _local_pos.vx + _local_pos.vy * _local_pos.vy);
		_gf_breach_avoidance.setHorizontalVelocity(velocity_hor_abs);
		_gf_breach_avoidance.setClimbRate(-_local_pos.vz);
		test_point_distance = _gf_breach_avoidance.computeBrakingDistanceMultirotor();
		vertical_test_point_distance = _gf_breach_avoidance.computeVerticalBrakingDistanceMultirotor();

	} else {
		// A fixed wing cannot brake, so it looks ahead by the width of a loiter circle, the room
		// it needs to turn: a radius of 80 m gives 160 m.
		test_point_distance = 2.f * get_loiter_radius();
		vertical_test_point_distance = 5.f;
		const position_controller_status_s &status = _position_controller_status_sub.get();

		// The controller's bearing is preferred but trusted for 100 ms only; when it is older or
		// not finite, the direction of motion is used.
		if (now - status.timestamp < 100000 && isfinite(status.nav_bearing)) {
			test_point_bearing = status.nav_bearing;

		} else {
			test_point_bearing = atan2f(_local_pos.vy, _local_pos.vx);
		}
	}

	double current_latitude = _global_pos.lat;
	double current_longitude = _global_pos.lon;
	float current_altitude = _global_pos.alt;

	// Source 1 tests the raw satellite position instead of the estimate, with latitude, longitude
	// and altitude replaced together so that they belong to one source.
	if (_geofence->getSource() == 1) {
		current_latitude = _gps_pos.latitude_deg;
		current_longitude = _gps_pos.longitude_deg;
		current_altitude = static_cast<float>(_gps_pos.altitude_msl_m);
	}

	// A zero timestamp means that no global position has arrived yet, and the zeros in the record
	// would be tested as a real place. The check time is not updated, so the next cycle tries
	// again.
	if (_global_pos.timestamp == 0) {
		return;
	}

	_gf_breach_avoidance.setTestPointBearing(test_point_bearing);
	_gf_breach_avoidance.setTestPointDistance(test_point_distance);
	_gf_breach_avoidance.setVerticalTestPointDistance(vertical_test_point_distance);
	_gf_breach_avoidance.setCurrentPosition(current_latitude, current_longitude, current_altitude);
	_gf_breach_avoidance.setMaxHorDistHome(_geofence->getMaxHorDistHome());

	// Without a valid home the avoidance keeps the home position it was last given.
	if (home_global_position_valid()) {
		_gf_breach_avoidance.setHomePosition(_home_pos.lat, _home_pos.lon, _home_pos.alt);
	}

	double test_point_lat = current_latitude;
	double test_point_lon = current_longitude;
	float test_point_alt = current_altitude;

	if (_geofence->getPredict()) {
		const matrix::Vector2<double> test_point = _gf_breach_avoidance.getFenceViolationTestPoint();
		test_point_lat = test_point(0);
		test_point_lon = test_point(1);
		test_point_alt = current_altitude + vertical_test_point_distance;
	}

	geofence_violation_type_u violation{};
	violation.flags.dist_to_home_exceeded = !_geofence->isCloserThanMaxDistToHome(test_point_lat, test_point_lon,
						test_point_alt);
	violation.flags.max_altitude_exceeded = !_geofence->isBelowMaxAltitude(test_point_alt);
	violation.flags.fence_violation = !_geofence->isInsidePolygonOrCircle(test_point_lat, test_point_lon,
					  test_point_alt);

	// Braking shortens the prediction, so the test point can fall back inside while the vehicle is
	// still stopping. Clearing the flags then would end the breach and let a second one move the
	// hold point.
	if (_time_loitering_after_gf_breach != 0) {
		// While holding after a breach the flags can be set but not cleared.
		_geofence_result.geofence_max_dist_triggered |= violation.flags.dist_to_home_exceeded;
		_geofence_result.geofence_max_alt_triggered |= violation.flags.max_altitude_exceeded;
		_geofence_result.geofence_custom_fence_triggered |= violation.flags.fence_violation;

	} else {
		_geofence_result.geofence_max_dist_triggered = violation.flags.dist_to_home_exceeded;
		_geofence_result.geofence_max_alt_triggered = violation.flags.max_altitude_exceeded;
		_geofence_result.geofence_custom_fence_triggered = violation.flags.fence_violation;
	}

	_last_geofence_check = now;
	_geofence_result.timestamp = now;
	_geofence_result.geofence_action = static_cast<uint8_t>(gf_action);

	const bool any_flag = _geofence_result.geofence_max_dist_triggered || _geofence_result.geofence_max_alt_triggered
			      || _geofence_result.geofence_custom_fence_triggered;

	if (any_flag) {
		// One hold point per breach: the sent flag stays set until a check finds no flag raised,
		// so the target does not wander with the vehicle. Other geofence actions are merely
		// reported in geofence_result.
		if (!_geofence_reposition_sent && is_armed() && gf_action == geofence_result_s::GF_ACTION_LOITER) {
			double loiter_lat = current_latitude;
			double loiter_lon = current_longitude;
			float loiter_alt = current_altitude;

			// With prediction the avoidance computes a point from the kind of violation; without
			// it the vehicle holds at the position where the breach was found.
			if (_geofence->getPredict()) {
				matrix::Vector2<double> point;

				if (is_rotary_wing()) {
					point = _gf_breach_avoidance.generateLoiterPointForMultirotor(violation, _geofence);
					loiter_alt = _gf_breach_avoidance.generateLoiterAltitudeForMulticopter(violation);

				} else {
					point = _gf_breach_avoidance.generateLoiterPointForFixedWing(violation, _geofence);
					loiter_alt = _gf_breach_avoidance.generateLoiterAltitudeForFixedWing(violation);
				}

				loiter_lat = point(0);
				loiter_lon = point(1);
			}

			position_setpoint_s &sp = _reposition_triplet.current;
			sp.timestamp = now;
			sp.alt = loiter_alt;
			sp.yaw = NAN;
			sp.lat = loiter_lat;
			sp.lon = loiter_lon;
			sp.loiter_radius = get_loiter_radius();
			sp.valid = true;
			sp.type = position_setpoint_s::SETPOINT_TYPE_LOITER;
			sp.cruising_throttle = get_cruising_throttle();
			sp.acceptance_radius = get_acceptance_radius();
			sp.cruising_speed = _cruising_speed_current_mode;

			_geofence_reposition_sent = true;
			// Starts the latching above. It ends when the vehicle leaves loiter or the operator
			// sends a new reposition, altitude or orbit.
			_time_loitering_after_gf_breach = now;
		}

	} else {
		_geofence_reposition_sent = false;
	}

	_geofence_result_pub.publish(_geofence_result);
}

float Navigator::get_acceptance_radius()
{
	float acceptance_radius = _param_nav_acc_rad.get();
	const position_controller_status_s &status = _position_controller_status_sub.get();

	// Vehicles that turn in arcs may need more room than the parameter allows, so the larger value
	// counts: 10 from NAV_ACC_RAD and 25 from the controller give 25. A zero timestamp means that
	// the controller has not reported yet.
	if (!is_rotary_wing() && isfinite(status.acceptance_radius) && status.timestamp != 0) {
		acceptance_radius = fmaxf(acceptance_radius, status.acceptance_radius);
	}

	return acceptance_radius;
}

// Looks for the most specific value first: the setpoint's own radius, then the one for the vehicle
// type. A rover skips the setpoint's radius and gets infinity, as it cannot change its altitude.
float Navigator::get_altitude_acceptance_radius()
{
	const position_setpoint_s &curr = _pos_sp_triplet.current;

	if (!is_rover() && isfinite(curr.alt_acceptance_radius) && curr.alt_acceptance_radius > FLT_EPSILON) {
		return curr.alt_acceptance_radius;
	}

	if (is_fixed_wing()) {
		const position_setpoint_s &next = _pos_sp_triplet.next;

		// The approach to a fixed-wing landing has its own tolerance. It does not apply to a VTOL
		// that is made to hover first, since that one does not land as a fixed wing.
		if (!force_vtol() && next.valid && next.type == position_setpoint_s::SETPOINT_TYPE_LAND) {
			return _param_nav_fw_altl_rad.get();
		}

		return _param_nav_fw_alt_rad.get();
	}

	if (is_rover()) {
		return INFINITY;
	}

	return _param_nav_mc_alt_rad.get();
}

float Navigator::get_cruising_throttle() const
{
	// An unset throttle is NAN, for which the comparison is false, so unset, zero and negative
	// values all come out as NAN.
	return _mission_throttle > FLT_EPSILON ? _mission_throttle : NAN;
}

bool Navigator::force_vtol()
{
	return _vstatus.is_vtol && (is_fixed_wing() || _vstatus.in_transition_to_fw) && _param_nav_force_vt.get() != 0;
}

bool Navigator::abort_landing()
{
	bool should_abort = false;

	// Reading the status uses it up: a second call returns false until the controller publishes
	// again. The status must also be newer than the published triplet, so that an abort of an
	// earlier landing does not cancel this one.
	if (_pos_sp_triplet.current.valid && _pos_sp_triplet.current.type == position_setpoint_s::SETPOINT_TYPE_LAND
	    && _pos_ctrl_landing_status_sub.updated()) {
		_pos_ctrl_landing_status_sub.update(&_pos_ctrl_landing_status);
		should_abort = _pos_ctrl_landing_status.timestamp > _pos_sp_triplet.timestamp
			       && _pos_ctrl_landing_status.abort_status != 0;
	}

	return should_abort;
}

void Navigator::preproject_stop_point(double &lat, double &lon)
{
	const float vx = _local_pos.vx;
	const float vy = _local_pos.vy;
	const float velocity = sqrtf(vx * vx + vy * vy);
	// v^2 / (2 a) of a constant deceleration plus the jerk-limited build-up of that deceleration.
	const float jerk_term = _param_mpc_jerk_auto > FLT_EPSILON ? 0.6f * _param_mpc_jerk_auto / _param_mpc_jerk_auto : 0.6f;
	// At 6 m/s with a deceleration of 3 m/s² and the term of 0.6 s this gives 6 * (1 + 0.6) = 9.6
	// m ahead, along the direction of motion from the present global position.
	const float distance = velocity * (velocity / (2.f * _param_mpc_acc_hor) + jerk_term);
	waypoint_from_heading_and_distance(_global_pos.lat, _global_pos.lon, atan2f(vy, vx), distance, &lat, &lon);
}

bool Navigator::geofence_allows_position(const PositionYawSetpoint &position)
{
	const int action = _geofence->getGeofenceAction();

	// Without an action, or with a mere warning, the fence does not restrict targets.
	if (action == geofence_result_s::GF_ACTION_NONE || action == geofence_result_s::GF_ACTION_WARN) {
		return true;
	}

	// A point with a missing coordinate cannot be compared with the fence, so it is let through.
	if (!isfinite(position.lat) || !isfinite(position.lon) || !isfinite(position.alt)) {
		return true;
	}

	return _geofence->checkPointAgainstAllGeofences(position.lat, position.lon, position.alt);
}

// Makes a setpoint that commands nothing but already carries the default radii and the current
// speed and throttle overrides.
void Navigator::reset_position_setpoint(position_setpoint_s &sp)
{
	sp = position_setpoint_s{};
	sp.timestamp = hrt_absolute_time();
	// The cleared record holds latitude and longitude 0, which is a real place; NaN marks them as
	// unknown, which the isfinite() tests in reposition() and change_altitude() rely on.
	sp.lat = static_cast<double>(NAN);
	sp.lon = static_cast<double>(NAN);
	sp.yaw = NAN;
	sp.loiter_radius = get_loiter_radius();
	sp.acceptance_radius = get_default_acceptance_radius();
	sp.cruising_speed = get_cruising_speed();
	sp.cruising_throttle = get_cruising_throttle();
	sp.valid = false;
	sp.type = position_setpoint_s::SETPOINT_TYPE_IDLE;
	sp.loiter_direction_counter_clockwise = false;
}

void Navigator::reset_triplets()
{
	reset_position_setpoint(_pos_sp_triplet.previous);
	reset_position_setpoint(_pos_sp_triplet.current);
	reset_position_setpoint(_pos_sp_triplet.next);
	_pos_sp_triplet_updated = true;
}

void Navigator::publish_position_setpoint_triplet()
{
	// abort_landing() compares controller reports with this time, so it must be the time of
	// publication and not that of the last change.
	_pos_sp_triplet.timestamp = hrt_absolute_time();
	_pos_sp_triplet_pub.publish(_pos_sp_triplet);
	_pos_sp_triplet_updated = false;
}

void Navigator::publish_mission_result()
{
	_mission_result.timestamp = hrt_absolute_time();
	_mission_result_pub.publish(_mission_result);

	// These fields describe a single event and are cleared after it was sent, so that the next
	// message does not report it again. The validity and failure fields persist.
	_mission_result.item_do_jump_changed = false;
	_mission_result.item_changed_index = 0;
	_mission_result.item_do_jump_remaining = 0;
	_mission_result_updated = false;
}

void Navigator::publish_navigator_status()
{
	// The active mode names the state, which can differ from vehicle_status: a mission that goes
	// on landing after a return was requested reports the mission mode's own id.
	const uint8_t nav_state = _navigation_mode != nullptr ? _navigation_mode->getNavigatorStateId() : _vstatus.nav_state;

	if (nav_state != _navigator_status.nav_state) {
		_navigator_status.nav_state = nav_state;
		// A failure belongs to the state in which it arose, so a change of state clears it.
		_navigator_status.failure = navigator_status_s::FAILURE_NONE;
		_navigator_status_updated = true;
	}

	const hrt_abstime now = hrt_absolute_time();

	if (_navigator_status_updated || now - _last_navigator_status_publication > kStatusPublicationIntervalUs) {
		_navigator_status.timestamp = now;
		_navigator_status_pub.publish(_navigator_status);
		_navigator_status_updated = false;
		_last_navigator_status_publication = now;
	}
}

// Asks for the distance sensor during the landing of a mission or return and sends a message just
// when the answer changes.
void Navigator::publish_distance_sensor_mode_request()
{
	const bool on = (_navigation_mode == _rtl && _rtl->isLanding())
			|| (_navigation_mode == _mission && _mission->isLanding());
	const uint8_t request = on ? distance_sensor_mode_change_request_s::REQUEST_ON :
				distance_sensor_mode_change_request_s::REQUEST_OFF;

	if (request != _distance_sensor_mode_change_request_pub.get().request_on_off) {
		_distance_sensor_mode_change_request_pub.get().request_on_off = request;
		_distance_sensor_mode_change_request_pub.get().timestamp = hrt_absolute_time();
		_distance_sensor_mode_change_request_pub.update();
	}
}

// Fills in the sender and the target component and may rewrite the command itself, so the caller's
// record is changed and should not be reused as it was.
void Navigator::publish_vehicle_command(vehicle_command_s &vehicle_command)
{
	vehicle_command.timestamp = hrt_absolute_time();
	vehicle_command.source_system = _vstatus.system_id;
	vehicle_command.target_system = _vstatus.system_id;
	vehicle_command.source_component = _vstatus.component_id;
	vehicle_command.confirmation = 0;
	vehicle_command.from_external = false;

	switch (vehicle_command.command) {
	case vehicle_command_s::VEHICLE_CMD_IMAGE_START_CAPTURE:
		if (static_cast<int>(vehicle_command.param3) == 1) {
			// A single image: the camera's own trigger command.
			vehicle_command.command = vehicle_command_s::VEHICLE_CMD_DO_DIGICAM_CONTROL;
			vehicle_command.param1 = 0.f;
			vehicle_command.param2 = 0.f;
			vehicle_command.param3 = 0.f;
			vehicle_command.param4 = 0.f;
			vehicle_command.param5 = 1.0;
			vehicle_command.param6 = 0.0;
			vehicle_command.param7 = 0.f;
			vehicle_command.target_component = 0;

		} else {
			// Remembered so that stop_capturing_images() sends a stop only when a series was
			// started from here. A single image, converted above, does not set it.
			_is_capturing_images = true;
			// A param1 from 1 to 255 addresses that component, for example 101; 0, NaN and values
			// out of range go to the default camera component, which also keeps the conversion to
			// a byte defined.
			vehicle_command.target_component = (vehicle_command.param1 >= 1.f && vehicle_command.param1 <= 255.f) ?
							   static_cast<uint8_t>(vehicle_command.param1) : kCameraComponent;
		}

		break;

	case vehicle_command_s::VEHICLE_CMD_IMAGE_STOP_CAPTURE:
		_is_capturing_images = false;
		vehicle_command.target_component = (vehicle_command.param1 >= 1.f && vehicle_command.param1 <= 255.f) ?
						   static_cast<uint8_t>(vehicle_command.param1) : kCameraComponent;
		break;

	case vehicle_command_s::VEHICLE_CMD_SET_CAMERA_MODE:
	case vehicle_command_s::VEHICLE_CMD_SET_CAMERA_SOURCE:
		vehicle_command.target_component = (vehicle_command.param1 >= 1.f && vehicle_command.param1 <= 255.f) ?
						   static_cast<uint8_t>(vehicle_command.param1) : kCameraComponent;
		break;

	case vehicle_command_s::VEHICLE_CMD_VIDEO_START_CAPTURE:
	case vehicle_command_s::VEHICLE_CMD_VIDEO_STOP_CAPTURE:
		vehicle_command.target_component = kCameraComponent;
		break;

	default:
		vehicle_command.target_component = 0;
		break;
	}

	_vehicle_cmd_pub.publish(vehicle_command);
}

void Navigator::publish_vehicle_command_ack(const vehicle_command_s &cmd, uint8_t result)
{
	vehicle_command_ack_s ack{};
	ack.timestamp = hrt_absolute_time();
	ack.command = cmd.command;
	ack.result = result;
	// The sender of the command becomes the target of the answer, so that the right station or
	// component receives it.
	ack.target_system = cmd.source_system;
	ack.target_component = cmd.source_component;
	ack.result_param1 = 0;
	ack.result_param2 = 0;
	ack.from_external = false;
	_vehicle_cmd_ack_pub.publish(ack);
}

void Navigator::mode_completed(uint8_t nav_state, uint8_t result)
{
	mode_completed_s completed{};
	completed.timestamp = hrt_absolute_time();
	completed.result = result;
	completed.nav_state = nav_state;
	_mode_completed_pub.publish(completed);
}

// Can be called in every cycle: it acts when the failure or the state is new.
// publish_navigator_status() clears the failure again if nav_state is not the state it reports
// itself.
void Navigator::trigger_hagl_failsafe(uint8_t nav_state)
{
	if (_navigator_status.failure != navigator_status_s::FAILURE_HAGL || _navigator_status.nav_state != nav_state) {
		_navigator_status.nav_state = nav_state;
		_navigator_status.failure = navigator_status_s::FAILURE_HAGL;
		_navigator_status_updated = true;
	}
}

void Navigator::set_mission_failure_heading_timeout()
{
	// The failure field persists in the mission result, so the operator is told once and not in
	// every cycle until it is cleared.
	if (!_mission_result.failure) {
		_mission_result.failure = true;
		set_mission_result_updated();
		operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "unable to reach heading within timeout\t");
		/* EVENT
		 * The vehicle did not reach the item's heading within MIS_YAW_TMT.
		 */
		events::send(events::ID("navigator_mission_failure_heading"), events::LogLevel::Critical,
			     "Mission failure: unable to reach heading within timeout");
	}
}

void Navigator::sendWarningDescentStoppedDueToTerrain()
{
	operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Terrain collision risk, descent is stopped\t");
	/* EVENT
	 * The vehicle is closer to the ground than NAV_MIN_GND_DIST: it holds its altitude.
	 */
	events::send(events::ID("navigator_terrain_collision_risk"), events::LogLevel::Critical,
		     "Terrain collision risk, descent is stopped");
}

void Navigator::operator_text(int severity, const char *text)
{
	// The text is passed as an argument and not as the format, so a percent sign in it is printed
	// literally.
	mavlink_vasprintf(severity, &_mavlink_log_pub, "%s", text);

	// The console line without the tab that marks a text an event replaces.
	size_t length = strlen(text);

	if (length > 0 && text[length - 1] == '\t') {
		length--;
	}

	vyr_log_modulename(severity == MAVLINK_LOG_SEVERITY_INFO ? VYR_LOG_LEVEL_INFO : VYR_LOG_LEVEL_WARN, MODULE_NAME,
			   "%.*s", static_cast<int>(length), text);
}

// Names this system and component as the primary controller of the gimbal; in MAVLink's command -1
// leaves the secondary controller unchanged.
void Navigator::acquire_gimbal_control()
{
	vehicle_command_s vcmd{};
	vcmd.command = vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_CONFIGURE;
	vcmd.param1 = _vstatus.system_id;
	vcmd.param2 = _vstatus.component_id;
	vcmd.param3 = -1.f;
	vcmd.param4 = -1.f;
	publish_vehicle_command(vcmd);
}

void Navigator::release_gimbal_control()
{
	vehicle_command_s vcmd{};
	vcmd.command = vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_CONFIGURE;
	// In MAVLink's command -3 gives up control only if the sender holds it, so a controller that
	// has taken over in the meantime is not displaced.
	vcmd.param1 = -3.f;
	vcmd.param2 = -3.f;
	vcmd.param3 = -1.f;
	vcmd.param4 = -1.f;
	publish_vehicle_command(vcmd);
}

void Navigator::set_gimbal_neutral()
{
	vehicle_command_s vcmd{};
	vcmd.command = vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_PITCHYAW;
	// NaN marks the angles and rates as not commanded, so that the neutral flag alone decides the
	// attitude.
	vcmd.param1 = NAN;
	vcmd.param2 = NAN;
	vcmd.param3 = NAN;
	vcmd.param4 = NAN;
	vcmd.param5 = 2.0; // neutral
	vcmd.param6 = 0.0;
	vcmd.param7 = 0.f;
	publish_vehicle_command(vcmd);
}

void Navigator::stop_capturing_images()
{
	if (_is_capturing_images) {
		vehicle_command_s vcmd{};
		vcmd.command = vehicle_command_s::VEHICLE_CMD_IMAGE_STOP_CAPTURE;
		// No component is given, so param1 is 0 and the stop goes to the default camera.
		// publish_vehicle_command() clears the capturing flag, and a second call sends nothing.
		publish_vehicle_command(vcmd);
	}
}

void Navigator::disable_camera_trigger()
{
	vehicle_command_s vcmd{};
	vcmd.command = vehicle_command_s::VEHICLE_CMD_DO_TRIGGER_CONTROL;
	// In MAVLink's command -1 leaves the trigger's enabled state as it is, and param3 = 1 pauses
	// triggering.
	vcmd.param1 = -1.f;
	vcmd.param3 = 1.f;
	publish_vehicle_command(vcmd);
}

void Navigator::activate_set_gimbal_neutral_timer(hrt_abstime timestamp)
{
	// The first request counts: later calls do not push the time back while the timer is running.
	if (_gimbal_neutral_activation_time == kTimerDisarmed) {
		_gimbal_neutral_activation_time = timestamp;
	}
}

void Navigator::neutralize_gimbal_if_control_activated()
{
	// The test for the disarmed value must come first: UINT64_MAX plus the delay of 250000 wraps
	// around to 249999, and the timer would appear to have expired.
	if (_gimbal_neutral_activation_time != kTimerDisarmed
	    && hrt_absolute_time() > _gimbal_neutral_activation_time + kGimbalNeutralDelayUs) {
		// The order matters, since the gimbal manager takes the attitude from the component in
		// control; control is returned right after.
		acquire_gimbal_control();
		set_gimbal_neutral();
		release_gimbal_control();
		_gimbal_neutral_activation_time = kTimerDisarmed;
	}
}

int Navigator::load_fence_file()
{
	// loadFromFile() replaces data that the cycle reads, so the navigator task waits at the start
	// of its cycle until the import is done.
	vyr_mutex_lock(&_cycle_lock);
	const int ret = _geofence->loadFromFile(Geofence::kGeofenceFile);
	vyr_mutex_unlock(&_cycle_lock);
	return ret;
}

void Navigator::fake_traffic()
{
	// The cycle is held off while the shell publishes the reports and prints the list; the
	// navigator takes the reports in its next cycle.
	vyr_mutex_lock(&_cycle_lock);
	double lat = _global_pos.lat;
	double lon = _global_pos.lon;
	float alt = _global_pos.alt;
	_adsb_conflict.run_fake_traffic(lat, lon, alt);
	vyr_mutex_unlock(&_cycle_lock);
}

void Navigator::check_traffic()
{
	// Takes at most one report per cycle; others wait in the topic's queue for the following
	// cycles.
	if (_traffic_sub.updated()) {
		_traffic_sub.copy(&_adsb_conflict._transponder_report);

		constexpr uint16_t required = transponder_report_s::VYR_ADSB_FLAGS_VALID_COORDS
					      | transponder_report_s::VYR_ADSB_FLAGS_VALID_ALTITUDE
					      | transponder_report_s::VYR_ADSB_FLAGS_VALID_HEADING
					      | transponder_report_s::VYR_ADSB_FLAGS_VALID_VELOCITY;

		// All four parts are needed to predict an encounter, so a report that lacks even one, such
		// as the heading, is dropped.
		if ((_adsb_conflict._transponder_report.flags & required) == required) {
			_adsb_conflict.detect_traffic_conflict(_global_pos.lat, _global_pos.lon, _global_pos.alt, _local_pos.vx,
							       _local_pos.vy, _local_pos.vz);

			if (_adsb_conflict.handle_traffic_conflict()) {
				take_traffic_conflict_action();
			}
		}
	}

	// Runs without a new report as well, since conflicts also end when an aircraft is no longer
	// heard.
	_adsb_conflict.remove_expired_conflicts();
}

// Maps NAV_TRAFF_AVOID to a command: 2 returns, 3 lands, 4 holds, and other values command
// nothing. The vehicle changes mode only when the commander follows the command and vehicle_status
// shows it.
void Navigator::take_traffic_conflict_action()
{
	vehicle_command_s vcmd{};

	switch (_param_nav_traff_avoid.get()) {
	case 2:
		// Away from traffic at the return altitude even when flying higher already.
		_rtl->set_return_alt_min(true);
		vcmd.command = vehicle_command_s::VEHICLE_CMD_NAV_RETURN_TO_LAUNCH;
		publish_vehicle_command(vcmd);
		break;

	case 3:
		vcmd.command = vehicle_command_s::VEHICLE_CMD_NAV_LAND;
		publish_vehicle_command(vcmd);
		break;

	case 4:
		vcmd.command = vehicle_command_s::VEHICLE_CMD_NAV_LOITER_UNLIM;
		publish_vehicle_command(vcmd);
		break;

	default:
		break;
	}
}

int Navigator::print_status()
{
	VYR_INFO("Running");
	_geofence->printStatus();
	return 0;
}

int Navigator::task_spawn(int argc, char *argv[])
{
	(void)argc;
	const int ret = start_task("navigator", SCHED_DEFAULT, kTaskPriority, kTaskStack, argv, true);
	return ret < 0 ? -1 : 0;
}

Navigator *Navigator::instantiate(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	Navigator *instance = new (std::nothrow) Navigator();

	// The nothrow form returns null when memory is short, which is logged and passed on, so the
	// caller must test the result.
	if (instance == nullptr) {
		VYR_ERR("alloc failed");
	}

	return instance;
}

// Handles the verbs that need a running navigator, in the shell's own task; this is why both go
// through methods that take the cycle lock.
int Navigator::custom_command(int argc, char *argv[])
{
	(void)argc;

	if (!is_running()) {
		print_usage("not running");
		return 1;
	}

	if (!strcmp(argv[0], "fencefile")) {
		Navigator *navigator = get_instance();
		return navigator != nullptr && navigator->load_fence_file() == 0 ? 0 : 1;
	}

	if (!strcmp(argv[0], "fake_traffic")) {
		Navigator *navigator = get_instance();

		if (navigator == nullptr) {
			return 1;
		}

		navigator->fake_traffic();
		return 0;
	}

	return print_usage("unknown command");
}

int Navigator::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("navigator", "controller");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("fencefile", "load a geofence file from SD card, stored at etc/geofence.txt");
	PRINT_MODULE_USAGE_COMMAND_DESCR("fake_traffic", "publishes 24 fake transponder_report_s vEDO messages");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	// Nonzero, so that an unknown verb, which returns this value, counts as a failure in the
	// shell.
	return 1;
}

int navigator_main(int argc, char *argv[])
{
	return Navigator::main(argc, argv);
}
