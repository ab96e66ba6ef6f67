/*
 * The flight-mode manager (see FlightModeManager.hpp).
 */
#define MODULE_NAME "flight_mode_manager"

#include "FlightModeManager.hpp"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <new>
#include <string.h>

// Runs one flight task for each new position estimate and publishes what it asks for. Run()
// refreshes the parameters and vehicle state, start_flight_task() picks the task, handleCommand()
// stores an orbit command or passes on a speed, tryApplyCommandIfAny() offers the stored command
// to the task, and generateTrajectorySetpoint() steps it. While running, tasks change through
// switchTask(), which hands on the last setpoint, and _initTask(), which destroys the old object
// before the new one takes its storage. Selection comes before the commands, so a new orbit
// command influences the choice only in the next cycle.
extern "C" int flight_mode_manager_main(int argc, char *argv[]);

namespace
{
constexpr uint32_t kLocalPositionIntervalUs = 20000;
constexpr hrt_abstime kCommandTimeoutUs = 200000;
// The two values of MPC_POS_MODE that position mode accepts; start_flight_task() resets others to
// 4.
constexpr int32_t kPosModeDirectVelocity = 0;
constexpr int32_t kPosModeAcceleration = 4;
} // namespace

FlightModeManager::FlightModeManager() :
	ModuleParams(nullptr),
	WorkItem(MODULE_NAME, vyr::wq_configurations::nav_and_controllers),
	_loop_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle"))
{
	updateParams();

	// Creating every task once binds all their parameters at start.
	for (int i = 0; i < static_cast<int>(FlightTaskIndex::Count); i++) {
		_initTask(static_cast<FlightTaskIndex>(i));
	}

	// Ends the last task made by the loop. None of them was activated; the first Run() with an
	// estimate selects the task to fly.
	_initTask(FlightTaskIndex::None);
}

FlightModeManager::~FlightModeManager()
{
	// The task was built with placement new, so its destructor has to be called explicitly, which
	// _initTask() does.
	_initTask(FlightTaskIndex::None);
	perf_free(_loop_perf);
}

bool FlightModeManager::init()
{
	if (!_vehicle_local_position_sub.registerCallback()) {
		VYR_ERR("callback registration failed");
		return false;
	}

	_vehicle_local_position_sub.set_interval_us(kLocalPositionIntervalUs);
	return true;
}

void FlightModeManager::updateParams()
{
	ModuleParams::updateParams();

	// Tasks have no parameter parent: the running one is refreshed from here.
	if (isAnyTaskActive()) {
		_current_task.task->updateParams();
	}
}

void FlightModeManager::Run()
{
	// request_stop() schedules the item at once, so a stop is noticed here even when no position
	// estimates arrive.
	if (should_exit()) {
		// Unregistered first, so that new estimates no longer schedule an item that is being
		// cleaned up.
		_vehicle_local_position_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	perf_begin(_loop_perf);

	// The subscription has an interval of one second, which limits how often parameters are
	// reloaded. The fields of the record are not used; its arrival is the signal.
	if (_parameter_update_sub.updated()) {
		parameter_update_s param_update;
		_parameter_update_sub.copy(&param_update);
		updateParams();
	}

	vehicle_local_position_s vehicle_local_position;

	// The estimate itself is not read here: a new one is the trigger for a task cycle, and without
	// it nothing is selected or published.
	if (_vehicle_local_position_sub.update(&vehicle_local_position)) {
		_vehicle_control_mode_sub.update();
		_vehicle_land_detected_sub.update();
		_vehicle_status_sub.update();

		start_flight_task();

		if (_vehicle_command_sub.updated()) {
			handleCommand();
		}

		tryApplyCommandIfAny();

		if (isAnyTaskActive()) {
			generateTrajectorySetpoint();
		}
	}

	perf_end(_loop_perf);
}

// The steps are not exclusive: a failure in one opens later ones through task_failure. In POSCTL
// with MPC_POS_MODE 0 and no valid position, ManualPosition fails and ManualAltitude is tried; its
// success clears task_failure, so Descend is skipped, but matching_task_running stays false and
// the mismatch is logged when armed. The wanted task is tried again every cycle and takes over as
// soon as it activates.
void FlightModeManager::start_flight_task()
{
	bool matching_task_running = true;
	bool task_failure = false;
	bool found_some_task = false;
	const vehicle_status_s &status = _vehicle_status_sub.get();
	const vehicle_control_mode_s &control_mode = _vehicle_control_mode_sub.get();

	// A success here leaves an earlier failure standing, unlike try_fallback_task below.
	auto try_task = [&](FlightTaskIndex index) {
		found_some_task = true;

		if (switchTask(index) != FlightTaskError::NoError) {
			task_failure = true;
			matching_task_running = false;
		}
	};

	// Steps in which a success also clears an earlier failure.
	auto try_fallback_task = [&](FlightTaskIndex index) {
		found_some_task = true;
		const FlightTaskError error = switchTask(index);
		task_failure = error != FlightTaskError::NoError;

		if (task_failure) {
			matching_task_running = false;
		}
	};

	// A range test, inclusive at both ends, that relies on the external states having consecutive
	// numbers.
	const bool external_mode = status.nav_state >= vehicle_status_s::NAVIGATION_STATE_EXTERNAL1
				   && status.nav_state <= vehicle_status_s::NAVIGATION_STATE_EXTERNAL8;

	if (status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING || external_mode) {
		switchTask(FlightTaskIndex::None);
		return;
	}

	// Without altitude control the transition is ignored here and the navigation state decides as
	// usual.
	if (status.in_transition_mode && control_mode.flag_control_altitude_enabled) {
		switchTask(FlightTaskIndex::Transition);
		return;
	}

	if (status.nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_FOLLOW_TARGET) {
		try_task(FlightTaskIndex::AutoFollowTarget);
	}

	if (status.nav_state == vehicle_status_s::NAVIGATION_STATE_ORBIT) {
		// After the orbit task refused its command it switched to the failsafe task: that task
		// stays until a new DO_ORBIT comes, or the vehicle would fly on without any task (should
		// it not activate, the fallbacks below take over).
		try_task(_command_failed ? FlightTaskIndex::Failsafe : FlightTaskIndex::Orbit);
	}

	// The descend state is left out because it may come with the auto flag set, and the Descend
	// step further down serves it.
	if (control_mode.flag_control_auto_enabled && status.nav_state != vehicle_status_s::NAVIGATION_STATE_DESCEND) {
		try_task(FlightTaskIndex::Auto);
	}

	if (status.nav_state == vehicle_status_s::NAVIGATION_STATE_POSITION_SLOW) {
		try_fallback_task(FlightTaskIndex::ManualAccelerationSlow);
	}

	if (status.nav_state == vehicle_status_s::NAVIGATION_STATE_POSCTL || task_failure) {
		FlightTaskIndex index = FlightTaskIndex::ManualAcceleration;

		switch (_param_mpc_pos_mode.get()) {
		case kPosModeDirectVelocity:
			index = FlightTaskIndex::ManualPosition;
			break;

		case kPosModeAcceleration:
			break;

		default: {
				VYR_ERR("MPC_POS_MODE %ld invalid, resetting", static_cast<long>(_param_mpc_pos_mode.get()));
				const int32_t value = kPosModeAcceleration;
				// The stored parameter is corrected, and update() then reloads the cached copy, so
				// the altitude step below and the next cycles see 4 and the message is not
				// repeated.
				param_set(_param_mpc_pos_mode.handle(), &value);
				_param_mpc_pos_mode.update();
				break;
			}
		}

		try_fallback_task(index);
	}

	if (status.nav_state == vehicle_status_s::NAVIGATION_STATE_ALTCTL || task_failure) {
		// Only 0 selects the direct variant; other values count as smooth and are neither reported
		// nor changed.
		try_fallback_task(_param_mpc_pos_mode.get() == kPosModeDirectVelocity ? FlightTaskIndex::ManualAltitude
				  : FlightTaskIndex::ManualAltitudeSmoothVel);
	}

	if (status.nav_state == vehicle_status_s::NAVIGATION_STATE_ALTITUDE_CRUISE) {
		try_fallback_task(FlightTaskIndex::AltitudeCruise);
	}

	if (status.nav_state == vehicle_status_s::NAVIGATION_STATE_DESCEND || task_failure) {
		found_some_task = true;

		if (task_failure) {
			// Descending is only a stand-in for the task the state asks for.
			matching_task_running = false;
		}

		if (switchTask(FlightTaskIndex::Descend) != FlightTaskError::NoError) {
			matching_task_running = false;

			// The last two resorts: Failsafe when Descend does not activate, then no task.
			if (switchTask(FlightTaskIndex::Failsafe) != FlightTaskError::NoError) {
				switchTask(FlightTaskIndex::None);
			}
		}

	} else if (!found_some_task) {
		// Manual, acro, stabilized, offboard, termination and the like need no task.
		switchTask(FlightTaskIndex::None);
	}

	// A matching cycle rearms the message, so each period of mismatch is logged once.
	if (matching_task_running) {
		_no_matching_task_error_printed = false;

	} else if (_vehicle_control_mode_sub.get().flag_armed && !_no_matching_task_error_printed) {
		// The task printed is the fallback now running, not the one the state asked for.
		VYR_ERR("Matching flight task was not able to run, Nav state: %u, Task: %lu",
			static_cast<unsigned>(status.nav_state), static_cast<unsigned long>(_current_task.index));
		_no_matching_task_error_printed = true;
	}
}

void FlightModeManager::handleCommand()
{
	vehicle_command_s command;

	// Reads all waiting commands. Of several orbit commands the last one is kept, and clearing
	// _command_failed lets the orbit task be tried again. A speed command is not stored: it goes
	// to the running task at once or is dropped.
	while (_vehicle_command_sub.update(&command)) {
		if (command.command == vehicle_command_s::VEHICLE_CMD_DO_ORBIT) {
			_current_command = command;
			_command_failed = false;

		} else if (command.command == vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED && isAnyTaskActive()) {
			// A speed type that is no byte is none (its conversion would be undefined).
			const bool byte = command.param1 > -.5f && command.param1 < 255.5f;
			// Rounds to the nearest type: 1.4 + 0.5 = 1.9 becomes 1. The limits keep the sum above
			// 0 and below 256, and NAN fails both comparisons and ends as UINT8_MAX.
			const uint8_t speed_type = byte ? static_cast<uint8_t>(command.param1 + .5f) : UINT8_MAX;

			if (speed_type == vehicle_command_s::SPEED_TYPE_GROUNDSPEED && command.param2 > 0.f) {
				_current_task.task->overrideCruiseSpeed(command.param2);
			}
		}
	}
}

void FlightModeManager::tryApplyCommandIfAny()
{
	// Command 0 means that none is waiting. The age counts from the command's own timestamp; at
	// exactly 200000 us it is already too old.
	if (!isAnyTaskActive() || _current_command.command == 0
	    || hrt_absolute_time() >= _current_command.timestamp + kCommandTimeoutUs) {
		return;
	}

	bool success = false;

	// False means that the task did not take the command, which then stays stored and is offered
	// again in later cycles until it is too old.
	if (_current_task.task->applyCommandParameters(_current_command, success)) {
		_current_command.command = 0;

		if (!success) {
			switchTask(FlightTaskIndex::Failsafe);
			// Set after switchTask(), because a successful activation there clears the flag.
			_command_failed = true;
		}
	}
}

void FlightModeManager::generateTrajectorySetpoint()
{
	// The empty records are published as they are when the task cannot initialize or update in
	// this cycle.
	trajectory_setpoint_s setpoint = FlightTask::empty_trajectory_setpoint;
	vehicle_constraints_s constraints = FlightTask::empty_constraints;

	if (_current_task.task->updateInitialize() && _current_task.task->update()) {
		setpoint = _current_task.task->getTrajectorySetpoint();
		constraints = _current_task.task->constraints();
	}

	takeoff_status_s takeoff_status;

	if (_takeoff_status_sub.update(&takeoff_status)) {
		_takeoff_state = takeoff_status.takeoff_state;
	}

	// Until the takeoff ramp begins the task starts afresh from the current state every cycle.
	if (_takeoff_state <= takeoff_status_s::TAKEOFF_STATE_READY_FOR_TAKEOFF) {
		// Runs after the setpoint was copied, so this cycle still publishes the result from before
		// the restart.
		_current_task.task->reActivate();
	}

	const hrt_abstime now = hrt_absolute_time();
	setpoint.timestamp = now;
	_trajectory_setpoint_pub.publish(setpoint);

	constraints.timestamp = now;
	_vehicle_constraints_pub.publish(constraints);

	landing_gear_s gear = _current_task.task->gear();

	if (gear.landing_gear != _old_landing_gear_position && gear.landing_gear != landing_gear_s::GEAR_KEEP) {
		gear.timestamp = now;
		_landing_gear_pub.publish(gear);
	}

	// GEAR_KEEP is remembered too although it is not published, so up, keep, up publishes up
	// twice.
	_old_landing_gear_position = gear.landing_gear;
}

FlightTaskError FlightModeManager::switchTask(FlightTaskIndex new_task_index)
{
	// A running task is not activated again, and it stays even if its inputs would no longer allow
	// an activation.
	if (new_task_index == _current_task.index) {
		return FlightTaskError::NoError;
	}

	trajectory_setpoint_s last_setpoint = FlightTask::empty_trajectory_setpoint;

	if (isAnyTaskActive()) {
		// Has to be read before _initTask() destroys the task that holds it.
		last_setpoint = _current_task.task->getTrajectorySetpoint();
	}

	if (_initTask(new_task_index) != 0) {
		return FlightTaskError::InvalidTask;
	}

	if (!isAnyTaskActive()) {
		return FlightTaskError::NoError;
	}

	if (_current_task.task->updateInitialize() && _current_task.task->activate(last_setpoint)) {
		_command_failed = false;
		return FlightTaskError::NoError;
	}

	// A task that did not activate is removed, so that a failure leaves no task rather than a
	// half-started one.
	_initTask(FlightTaskIndex::None);
	return FlightTaskError::ActivationFailed;
}

int FlightModeManager::_initTask(FlightTaskIndex task_index)
{
	if (isAnyTaskActive()) {
		// Pointer and index are cleared with the object, so the default case below also leaves a
		// consistent state without a task.
		_current_task.task->~FlightTask();
		_current_task.task = nullptr;
		_current_task.index = FlightTaskIndex::None;
	}

	switch (task_index) {
	case FlightTaskIndex::None:
		return 0;

// Makes one case for each entry of FLIGHT_TASK_LIST. The storage is zeroed first to clear the
// bytes of the previous task, and the new object is built in place.
#define FLIGHT_TASK_FACTORY_CASE(name, cls) \
	case FlightTaskIndex::name: \
		memset(static_cast<void *>(&_task_union), 0, sizeof(_task_union)); \
		_current_task.task = new (&_task_union.name) cls(); \
		_current_task.index = task_index; \
		return 0;

		FLIGHT_TASK_LIST(FLIGHT_TASK_FACTORY_CASE)
#undef FLIGHT_TASK_FACTORY_CASE

	default:
		return 1;
	}
}

int FlightModeManager::print_status()
{
	if (isAnyTaskActive()) {
		VYR_INFO("Running, active flight task: %lu", static_cast<unsigned long>(_current_task.index));

	} else {
		VYR_INFO("Running, no flight task active");
	}

	perf_print_counter(_loop_perf);
	return 0;
}

int FlightModeManager::task_spawn(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return start_work_item(new (std::nothrow) FlightModeManager());
}

int FlightModeManager::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int FlightModeManager::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("flight_mode_manager", "controller");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int flight_mode_manager_main(int argc, char *argv[])
{
	return FlightModeManager::main(argc, argv);
}
