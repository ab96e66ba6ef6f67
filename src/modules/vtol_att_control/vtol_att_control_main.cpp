/*
 * The VTOL module (see vtol_att_control_main.hpp).
 */
#define MODULE_NAME "vtol_att_control"

#include "vtol_att_control_main.hpp"

#include "standard.hpp"
#include "tailsitter.hpp"
#include "tiltrotor.hpp"

#include <drivers/drv_hrt.h>
#include <lib/mode_util/mode_util.hpp>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>
#include <vyr_platform_common/module_usage.h>

#include <new>

// The definition at the end of the file names no linkage and takes C linkage from this earlier
// declaration.
extern "C" int vtol_att_control_main(int argc, char *argv[]);

namespace
{
constexpr hrt_abstime kMinCycleInterval = 2000;          // us: at most 500 Hz
// After this long without a new sample the airspeed becomes NAN and the VTOL types fall back to
// their rules without airspeed.
constexpr hrt_abstime kAirspeedTimeout = 1000000;        // us
constexpr hrt_abstime kStatusRepublishInterval = 1000000; // us

// The switch has no default, so a compiler can warn when a mode is added without a name; the last
// return covers values outside the enum.
const char *phase_name(mode m)
{
	switch (m) {
	case mode::TRANSITION_TO_FW: return "transition to fixed wing";

	case mode::TRANSITION_TO_MC: return "transition to multicopter";

	case mode::ROTARY_WING: return "multicopter";

	case mode::FIXED_WING: return "fixed wing";
	}

	return "?";
}
}

// Builds the one VTOL type object chosen by parameter. An unknown type or a failed allocation
// leaves none, which is why task_spawn() checks valid() before it schedules the first run.
VtolAttitudeControl::VtolAttitudeControl() :
	ModuleParams(nullptr),
	WorkItem(MODULE_NAME, vyr::wq_configurations::rate_ctrl),
	_loop_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle"))
{
	_vtol_vehicle_status.vehicle_vtol_state = vtol_vehicle_status_s::VEHICLE_VTOL_STATE_MC;

	// Must come before the switch, which reads the type parameter. The type object does not exist
	// yet, so its own parameters are loaded separately after it is created.
	parameters_update();

	switch (static_cast<vtol_type>(_param_vt_type.get())) {
	case vtol_type::TAILSITTER:
		_vtol_type = new (std::nothrow) Tailsitter(this);
		break;

	case vtol_type::TILTROTOR:
		_vtol_type = new (std::nothrow) Tiltrotor(this);
		break;

	case vtol_type::STANDARD:
		_vtol_type = new (std::nothrow) Standard(this);
		break;

	default:
		break;
	}

	if (_vtol_type != nullptr) {
		_vtol_type->parameters_update();
	}

	// Requests made before this start were not made to this instance: a module started again
	// must not repeat the last transition it finds on the bus.
	vehicle_command_s command;

	while (_vehicle_cmd_sub.update(&command)) {}

	action_request_s action;

	while (_action_request_sub.update(&action)) {}

	// In this order: the allocator reads the rotors on instance 0 and the surfaces on 1.
	_vehicle_thrust_setpoint0_pub.advertise();
	_vehicle_thrust_setpoint1_pub.advertise();
	_vehicle_torque_setpoint0_pub.advertise();
	_vehicle_torque_setpoint1_pub.advertise();
	_flaps_setpoint_pub.advertise();
	_spoilers_setpoint_pub.advertise();
	_vehicle_attitude_sp_pub.advertise();
	_vtol_vehicle_status_pub.advertise();
}

VtolAttitudeControl::~VtolAttitudeControl()
{
	delete _vtol_type;
	perf_free(_loop_perf);
}

// Also called from the constructor before the type object exists, hence the null check.
void VtolAttitudeControl::parameters_update()
{
	updateParams();

	if (_vtol_type != nullptr) {
		_vtol_type->parameters_update();
	}
}

// Latches the fixed-wing failure and tells the operator why. While the latch is set further calls
// return at once, so only the first reason is reported. An accepted request for forward flight, by
// action or by command, clears it.
void VtolAttitudeControl::quadchute(QuadchuteReason reason)
{
	if (_vtol_vehicle_status.fixed_wing_system_failure) {
		return;
	}

	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &_mavlink_log_pub, "%s", "Quad-chute triggered\t");
	VYR_WARN("Quad-chute triggered");

	switch (reason) {
	case QuadchuteReason::TransitionTimeout:
		/* EVENT
		 */
		events::send(events::ID("vtol_att_ctrl_quadchute_tout"), events::LogLevel::Critical,
			     "Quad-chute triggered due to transition timeout");
		break;

	case QuadchuteReason::ExternalCommand:
		/* EVENT
		 */
		events::send(events::ID("vtol_att_ctrl_quadchute_ext_cmd"), events::LogLevel::Critical,
			     "Quad-chute triggered due to external command");
		break;

	case QuadchuteReason::MinimumAltBreached:
		/* EVENT
		 */
		events::send(events::ID("vtol_att_ctrl_quadchute_min_alt"), events::LogLevel::Critical,
			     "Quad-chute triggered due to minimum altitude breach");
		break;

	case QuadchuteReason::UncommandedDescent:
		/* EVENT
		 */
		events::send(events::ID("vtol_att_ctrl_quadchute_alt_loss"), events::LogLevel::Critical,
			     "Quad-chute triggered due to uncommanded descent detection");
		break;

	case QuadchuteReason::TransitionAltitudeLoss:
		/* EVENT
		 */
		events::send(events::ID("vtol_att_ctrl_quadchute_trans_alt_err"), events::LogLevel::Critical,
			     "Quad-chute triggered due to loss of altitude during transition");
		break;

	case QuadchuteReason::MaximumPitchExceeded:
		/* EVENT
		 */
		events::send(events::ID("vtol_att_ctrl_quadchute_max_pitch"), events::LogLevel::Critical,
			     "Quad-chute triggered due to maximum pitch angle exceeded");
		break;

	case QuadchuteReason::MaximumRollExceeded:
		/* EVENT
		 */
		events::send(events::ID("vtol_att_ctrl_quadchute_max_roll"), events::LogLevel::Critical,
			     "Quad-chute triggered due to maximum roll angle exceeded");
		break;

	case QuadchuteReason::None:
		break;
	}

	_vtol_vehicle_status.fixed_wing_system_failure = true;
}

// The new callback is registered before the old one is dropped, so if registering fails the old
// topic still wakes the module. Both transitions are woken by the hover torque.
void VtolAttitudeControl::update_callbacks()
{
	const mode m = _vtol_type->get_mode();

	// Only the active phase's rate loop wakes the module.
	if (m == mode::FIXED_WING) {
		if (_vehicle_torque_setpoint_virtual_fw_sub.registerCallback()) {
			_vehicle_torque_setpoint_virtual_mc_sub.unregisterCallback();
		}

	} else {
		if (_vehicle_torque_setpoint_virtual_mc_sub.registerCallback()) {
			_vehicle_torque_setpoint_virtual_fw_sub.unregisterCallback();
		}
	}

	_previous_vtol_mode = m;
}

// Acts only on the change into return mode, not on every cycle spent in it. Established forward
// flight is left alone here.
void VtolAttitudeControl::vehicle_status_poll()
{
	_vehicle_status_sub.copy(&_vehicle_status);

	// Return to launch aborts a front transition.
	if (_vehicle_status.nav_state != _nav_state_prev
	    && _vehicle_status.nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_RTL
	    && _vtol_type->get_mode() == mode::TRANSITION_TO_FW) {
		_transition_command = vtol_vehicle_status_s::VEHICLE_VTOL_STATE_MC;
	}

	_nav_state_prev = _vehicle_status.nav_state;
}

// Takes every queued request in order, so the last accepted one counts. Hover is always granted; a
// refused request for forward flight leaves the command and the failure latch unchanged.
void VtolAttitudeControl::action_request_poll()
{
	action_request_s action;

	while (_action_request_sub.update(&action)) {
		if (action.action == action_request_s::ACTION_VTOL_TRANSITION_TO_MULTICOPTER) {
			_transition_command = vtol_vehicle_status_s::VEHICLE_VTOL_STATE_MC;
			_immediate_transition = false;

		} else if (action.action == action_request_s::ACTION_VTOL_TRANSITION_TO_FIXEDWING
			   && !forward_flight_refused()) {
			_transition_command = vtol_vehicle_status_s::VEHICLE_VTOL_STATE_FW;
			_immediate_transition = false;
			_vtol_vehicle_status.fixed_wing_system_failure = false;
		}
	}
}

// Handles every queued command and skips those that are not transitions. Accepted ones set the
// target state, which update_vtol_state() acts on later in the same cycle.
void VtolAttitudeControl::vehicle_cmd_poll()
{
	vehicle_command_s cmd;

	while (_vehicle_cmd_sub.update(&cmd)) {
		if (cmd.command != vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION) {
			continue;
		}

		// A state that is no number is no request (rounding NaN is undefined).
		const bool finite = isfinite(cmd.param1) && fabsf(cmd.param1) < 1000.f;
		// Adding 0.5 before the cast rounds a positive value: 2.7 becomes 3. The limit of 1000
		// above keeps the cast within the range of int.
		const int state = finite ? static_cast<int>(cmd.param1 + 0.5f) : 0;
		const bool refused = !finite
				     || (state == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_FW && forward_flight_refused());

		if (!refused) {
			_transition_command = state;
			// Any value that rounds to something other than zero asks for an immediate transition:
			// 1 does, 0.4 does not. A value that is not finite counts as no.
			_immediate_transition = isfinite(cmd.param2) && fabsf(cmd.param2) < 1000.f
						&& static_cast<int>(cmd.param2 + 0.5f) != 0;

			if (state == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_FW) {
				_vtol_vehicle_status.fixed_wing_system_failure = false;
			}
		}

		// Only external senders get an answer, addressed back to their system and component; a
		// refusal is reported as temporary, since it depends on the current mode.
		if (cmd.from_external) {
			vehicle_command_ack_s ack{};
			ack.command = cmd.command;
			ack.result = refused ? vehicle_command_ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED
				     : vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED;
			ack.target_system = cmd.source_system;
			ack.target_component = cmd.source_component;
			ack.timestamp = hrt_absolute_time();
			_vehicle_command_ack_pub.publish(ack);
		}
	}
}

// Whether a request for forward flight must be refused in the current mode; a refusal is told to
// the operator with its reason (the event is sent at each reason, where the catalogue reads it).
bool VtolAttitudeControl::forward_flight_refused()
{
	// Run() has already refreshed this and the control mode in the same cycle, so the decision
	// uses current modes.
	const uint8_t nav = _vehicle_status.nav_state;

	if (nav == vehicle_status_s::NAVIGATION_STATE_AUTO_RTL || nav == vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF
	    || nav == vehicle_status_s::NAVIGATION_STATE_AUTO_LAND || nav == vehicle_status_s::NAVIGATION_STATE_ORBIT) {
		tell_operator(MAVLINK_LOG_SEVERITY_CRITICAL, "Transition refused during return, takeoff, landing or orbit");
		/* EVENT
		 * A transition to forward flight was requested while the vehicle returns, takes off, lands
		 * or orbits: it stays in hover.
		 */
		events::send(events::ID("vtol_att_ctrl_transition_refused_mode"), events::LogLevel::Critical,
			     "Transition refused during return, takeoff, landing or orbit");
		return true;
	}

	// In the air, forward flight in a mode that steers altitude, speed or position needs the
	// fixed-wing position and altitude controller, which this system does not have: the transition
	// would never get its pusher throttle and the vehicle would lose its hover. Only modes flown
	// from attitude or rate setpoints (manual, stabilized, acro, offboard attitude) can fly it. On
	// the ground a transition ends at once and flies nothing, so it stays possible there.
	if (mode_util::needsPositionOrAltitudeControl(_vehicle_control_mode) && !_vtol_type->can_transition_on_ground()) {
		tell_operator(MAVLINK_LOG_SEVERITY_CRITICAL, "Transition refused: fixed-wing flight needs manual, stabilized or acro mode");
		/* EVENT
		 * A transition to forward flight was requested in the air in a mode that holds altitude,
		 * speed or position, which this vehicle cannot fly as a fixed-wing: it stays in hover.
		 */
		events::send(events::ID("vtol_att_ctrl_transition_refused_guidance"), events::LogLevel::Critical,
			     "Transition refused: fixed-wing flight needs manual, stabilized or acro mode");
		return true;
	}

	return false;
}

void VtolAttitudeControl::tell_operator(int severity, const char *text)
{
	mavlink_vasprintf(severity, &_mavlink_log_pub, "%s\t", text);

	// Severity numbers fall as urgency rises, so this covers warnings and everything more serious.
	if (severity <= MAVLINK_LOG_SEVERITY_WARNING) {
		VYR_WARN("%s", text);

	} else {
		VYR_INFO("%s", text);
	}
}

// Keeps a finite airspeed only when use of the sensor is enabled and the value comes from one of
// the three sensor sources; otherwise it is NAN.
void VtolAttitudeControl::update_airspeed()
{
	airspeed_validated_s airspeed;

	if (_airspeed_validated_sub.update(&airspeed)) {
		const bool from_sensor = airspeed.airspeed_source >= airspeed_validated_s::SOURCE_SENSOR_1
					 && airspeed.airspeed_source <= airspeed_validated_s::SOURCE_SENSOR_3;
		_calibrated_airspeed = (_param_fw_use_airspd.get() && from_sensor) ? airspeed.calibrated_airspeed_m_s : NAN;
		// The age is counted from the sample's own timestamp, and a sample from another source
		// renews it too.
		_time_last_airspeed_update = airspeed.timestamp;

	} else if (_cycle_time > _time_last_airspeed_update + kAirspeedTimeout) {
		_calibrated_airspeed = NAN;
	}
}

// Runs in auto modes during hover and both transitions. Flaps go out as zero, and spoilers are set
// only while landing or descending.
void VtolAttitudeControl::publish_surfaces_in_auto_hover()
{
	const hrt_abstime now = _cycle_time;

	normalized_unsigned_setpoint_s flaps{};
	flaps.timestamp = now;
	_flaps_setpoint_pub.publish(flaps);

	const bool landing = (_pos_sp_triplet.current.valid
			      && _pos_sp_triplet.current.type == position_setpoint_s::SETPOINT_TYPE_LAND)
			     || _vehicle_status.nav_state == vehicle_status_s::NAVIGATION_STATE_DESCEND;

	normalized_unsigned_setpoint_s spoilers{};
	spoilers.normalized_setpoint = landing ? _param_vt_spoiler_mc_ld.get() : 0.f;
	spoilers.timestamp = now;
	_spoilers_setpoint_pub.publish(spoilers);
}

// Publishes at once when the phase or the failure latch changes, otherwise once a second. The
// stored copy is replaced only on publishing, so its timestamp marks the last message sent.
void VtolAttitudeControl::publish_vtol_vehicle_status(hrt_abstime now)
{
	const bool changed = _vtol_vehicle_status.vehicle_vtol_state != _prev_published_vtol_vehicle_status.vehicle_vtol_state
			     || _vtol_vehicle_status.fixed_wing_system_failure
			     != _prev_published_vtol_vehicle_status.fixed_wing_system_failure;

	if (changed || now >= _prev_published_vtol_vehicle_status.timestamp + kStatusRepublishInterval) {
		_vtol_vehicle_status.timestamp = now;
		_vtol_vehicle_status_pub.publish(_vtol_vehicle_status);
		_prev_published_vtol_vehicle_status = _vtol_vehicle_status;
	}
}

// One control cycle: take the virtual setpoints, decide whether the active phase has new data,
// refresh the other inputs, advance the phase, compute the attitude setpoint, then fill and
// publish the actuator setpoints. The order matters, as each step reads what earlier ones stored.
void VtolAttitudeControl::Run()
{
	// Callbacks are removed before the cleanup, so that no topic schedules this item while it goes
	// away.
	if (should_exit()) {
		_vehicle_torque_setpoint_virtual_fw_sub.unregisterCallback();
		_vehicle_torque_setpoint_virtual_mc_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	const hrt_abstime now = hrt_absolute_time();

	// A skipped run has read nothing, so its samples wait for the next one. Woken every 1000 us,
	// the module runs every second time.
	if (_last_run_timestamp != 0 && now < _last_run_timestamp + kMinCycleInterval) {
		return;
	}

	_last_run_timestamp = now;
	// One time for the whole cycle: the type objects read it through cycle_time(), so their timers
	// and timestamps agree.
	_cycle_time = now;

	// The callbacks are first registered here, so until this run only the ScheduleNow() in
	// task_spawn() can start the module.
	if (!_initialized) {
		_vtol_type->init();
		update_callbacks();
		_initialized = true;
	}

	perf_begin(_loop_perf);

	// All four are read into locals first; joined directly with ||, a new torque would skip the
	// thrust update and leave old thrust in use.
	const bool updated_fw_torque = _vehicle_torque_setpoint_virtual_fw_sub.update(&_vehicle_torque_setpoint_virtual_fw);
	const bool updated_fw_thrust = _vehicle_thrust_setpoint_virtual_fw_sub.update(&_vehicle_thrust_setpoint_virtual_fw);
	const bool updated_mc_torque = _vehicle_torque_setpoint_virtual_mc_sub.update(&_vehicle_torque_setpoint_virtual_mc);
	const bool updated_mc_thrust = _vehicle_thrust_setpoint_virtual_mc_sub.update(&_vehicle_thrust_setpoint_virtual_mc);

	// The phase changes further down in the cycle, so the callbacks follow at the start of the
	// next run, which the old topic still wakes.
	if (_vtol_type->get_mode() != _previous_vtol_mode) {
		update_callbacks();
	}

	const bool mc_new = updated_mc_torque || updated_mc_thrust;
	const bool fw_new = updated_fw_torque || updated_fw_thrust;
	bool should_run = false;

	switch (_vtol_type->get_mode()) {
	case mode::ROTARY_WING: should_run = mc_new; break;

	case mode::FIXED_WING: should_run = fw_new; break;

	// Transitions mix both controllers, so new data from either is enough.
	case mode::TRANSITION_TO_FW:
	case mode::TRANSITION_TO_MC: should_run = mc_new || fw_new; break;
	}

	if (!should_run) {
		perf_end(_loop_perf);
		return;
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s parameter_update;
		// The copy marks the update as read; without it the parameters would be reloaded on every
		// cycle.
		_parameter_update_sub.copy(&parameter_update);
		parameters_update();
	}

	_v_control_mode_sub.update(&_vehicle_control_mode);
	_v_att_sub.update(&_vehicle_attitude);
	_local_pos_sub.update(&_local_pos);
	_local_pos_sp_sub.update(&_local_pos_sp);
	_pos_sp_triplet_sub.update(&_pos_sp_triplet);
	_tecs_status_sub.update(&_tecs_status);
	_land_detected_sub.update(&_land_detected);

	home_position_s home;

	if (_home_position_sub.update(&home)) {
		// NAN marks an unknown home altitude, so an old height is not kept when home loses its
		// valid altitude.
		_home_position_z = home.valid_alt ? home.z : NAN;
	}

	update_airspeed();
	// Comes before the two request polls because forward_flight_refused() reads the navigation
	// state. Commands are read after actions, so a command wins when both arrive in one cycle.
	vehicle_status_poll();
	action_request_poll();
	vehicle_cmd_poll();

	vehicle_air_data_s air_data;

	if (_vehicle_air_data_sub.update(&air_data)) {
		_air_density = air_data.rho;
	}

	_vtol_type->handleEkfResets();

	const bool mc_att_sp_updated = _mc_virtual_att_sp_sub.update(&_mc_virtual_att_sp);
	const bool fw_att_sp_updated = _fw_virtual_att_sp_sub.update(&_fw_virtual_att_sp);

	const mode phase_before = _vtol_type->get_mode();
	// Runs on every cycle that gets this far, even without a new attitude setpoint, so timeouts
	// and failures still change the phase. Everything below uses the new phase.
	_vtol_type->update_vtol_state();
	notify_phase_change(phase_before, _vtol_type->get_mode());

	switch (_vtol_type->get_mode()) {
	case mode::TRANSITION_TO_FW:
	case mode::TRANSITION_TO_MC:
		// The cast relies on the transition values of mode having the same numbers as the
		// vehicle_vtol_state field.
		_vtol_vehicle_status.vehicle_vtol_state = static_cast<uint8_t>(_vtol_type->get_mode());

		// Either setpoint will do here, since a transition may draw on both; the steady phases
		// below wait for their own.
		if (mc_att_sp_updated || fw_att_sp_updated) {
			_vtol_type->update_transition_state();
			_vehicle_attitude_sp_pub.publish(_vehicle_attitude_sp);
		}

		break;

	case mode::ROTARY_WING:
		_vtol_vehicle_status.vehicle_vtol_state = vtol_vehicle_status_s::VEHICLE_VTOL_STATE_MC;

		if (mc_att_sp_updated) {
			_vtol_type->update_mc_state();
			_vehicle_attitude_sp_pub.publish(_vehicle_attitude_sp);
		}

		break;

	case mode::FIXED_WING:
		_vtol_vehicle_status.vehicle_vtol_state = vtol_vehicle_status_s::VEHICLE_VTOL_STATE_FW;

		if (fw_att_sp_updated) {
			_vtol_type->update_fw_state();
			_vehicle_attitude_sp_pub.publish(_vehicle_attitude_sp);
		}

		break;
	}

	// Follows the phase update, as the weights and thrust choices depend on it. It runs with new
	// torque or thrust even if the attitude setpoint did not change.
	_vtol_type->fill_actuator_outputs();

	// Thrust before torque: the allocator runs on the torque and takes the thrust it finds.
	_vehicle_thrust_setpoint0_pub.publish(_thrust_setpoint_0);
	_vehicle_thrust_setpoint1_pub.publish(_thrust_setpoint_1);
	_vehicle_torque_setpoint0_pub.publish(_torque_setpoint_0);
	_vehicle_torque_setpoint1_pub.publish(_torque_setpoint_1);

	publish_vtol_vehicle_status(now);

	if (_vehicle_control_mode.flag_control_auto_enabled && _vtol_type->get_mode() != mode::FIXED_WING) {
		publish_surfaces_in_auto_hover();
	}

	perf_end(_loop_perf);
}

int VtolAttitudeControl::print_status()
{
	VYR_INFO("phase: %s, quad-chute %s", phase_name(_vtol_type->get_mode()),
		 _vtol_vehicle_status.fixed_wing_system_failure ? "latched" : "clear");
	perf_print_counter(_loop_perf);
	return 0;
}

// The callback rejects an instance without a type object before anything is scheduled.
// ScheduleNow() is needed because topic callbacks are registered only in the first Run().
int VtolAttitudeControl::task_spawn(int argc, char *argv[])
{
	return start_work_item(new (std::nothrow) VtolAttitudeControl(), [](VtolAttitudeControl &instance) {
		if (!instance.valid()) {
			VYR_ERR("unknown VT_TYPE %d", static_cast<int>(instance._param_vt_type.get()));
			return false;
		}

		instance.ScheduleNow();
		return true;
	});
}

int VtolAttitudeControl::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

// The warning appears only when a reason is given, so a null reason prints the plain usage text.
int VtolAttitudeControl::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("vtol_att_control", "controller");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int vtol_att_control_main(int argc, char *argv[])
{
	return VtolAttitudeControl::main(argc, argv);
}
