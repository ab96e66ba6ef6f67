/*
 * flight_mode_manager: turns the vehicle's navigation state into motion setpoints for the
 * multicopter position controller. Owns exactly one flight task at a time, constructed in place
 * in fixed storage (no allocation on a switch), chooses it from vehicle_status and
 * vehicle_control_mode every cycle (falling back position -> altitude -> descend -> failsafe ->
 * none when a task cannot run), hands commands to it (orbit, speed change) and runs it.
 *
 * Work item "flight_mode_manager" on wq:nav_and_controllers, woken by vehicle_local_position at
 * most every 20 ms. Reads parameter_update, takeoff_status, vehicle_command,
 * vehicle_control_mode, vehicle_land_detected, vehicle_status; publishes trajectory_setpoint,
 * vehicle_constraints and landing_gear (only on a change of the request).
 */
#pragma once

#include "FlightTasks.hpp"

#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/landing_gear.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/takeoff_status.h>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_constraints.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_common/workqueue/WorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

class FlightModeManager : public ModuleBase<FlightModeManager>, public ModuleParams, public vyr::WorkItem
{
public:
	FlightModeManager();
	~FlightModeManager() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Registers the work item on vehicle_local_position; false when that fails. */
	bool init();

	int print_status() override;

	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

	void updateParams() override;

	FlightTaskIndex currentTaskIndex() const { return _current_task.index; }

private:
	struct flight_task_t {
		FlightTask *task{nullptr};
		FlightTaskIndex index{FlightTaskIndex::None};
	};

	void Run() override;

	void start_flight_task();
	void handleCommand();
	void tryApplyCommandIfAny();
	void generateTrajectorySetpoint();

	/* The task at index, activated from the running task's last setpoint. */
	FlightTaskError switchTask(FlightTaskIndex new_task_index);

	/* Destroys the running task and constructs the one at index (None: no task); nonzero when
	 * the index has no task class. */
	int _initTask(FlightTaskIndex task_index);

	bool isAnyTaskActive() const { return _current_task.task != nullptr; }

	TaskUnion _task_union;
	flight_task_t _current_task{};

	int8_t _old_landing_gear_position{landing_gear_s::GEAR_KEEP};
	uint8_t _takeoff_state{takeoff_status_s::TAKEOFF_STATE_UNINITIALIZED};
	bool _no_matching_task_error_printed{false};
	perf_counter_t _loop_perf;

	vehicle_command_s _current_command{};
	bool _command_failed{false};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _takeoff_status_sub{ORB_ID(takeoff_status)};
	vEDO::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};
	vEDO::SubscriptionData<vehicle_control_mode_s> _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	vEDO::SubscriptionData<vehicle_land_detected_s> _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	vEDO::SubscriptionData<vehicle_status_s> _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::SubscriptionCallbackWorkItem _vehicle_local_position_sub{this, ORB_ID(vehicle_local_position)};

	vEDO::Publication<landing_gear_s> _landing_gear_pub{ORB_ID(landing_gear)};
	vEDO::Publication<trajectory_setpoint_s> _trajectory_setpoint_pub{ORB_ID(trajectory_setpoint)};
	vEDO::Publication<vehicle_constraints_s> _vehicle_constraints_pub{ORB_ID(vehicle_constraints)};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::MPC_POS_MODE>) _param_mpc_pos_mode
	)
};
