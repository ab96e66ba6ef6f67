/*
 * manual_control: the operator's manual input, a work item on hp_default, woken by the chosen
 * stick source and by the switch record, and at the latest 200 ms after each cycle.
 *
 * Chooses one of up to three stick sources (manual_control_input instances: the RC mapper and the
 * ground links) by the source policy and republishes it as manual_control_setpoint, marking
 * whether the sticks move; an input lost for COM_RC_LOSS_T is published once as invalid. From
 * the sticks it detects the arm, disarm and kill gestures; from the RC switches
 * (manual_control_switches) mode slots, arm/disarm/kill/termination, return, loiter, offboard,
 * VTOL transition, landing gear and camera requests. It changes no vehicle state itself: requests
 * leave as action_request, landing_gear and camera vehicle_command records. Reads
 * vehicle_status (armed, system id, vehicle type) and parameter_update.
 */
#pragma once

#include "ManualControlSelector.hpp"
#include "MovingDiff.hpp"

#include <lib/hysteresis/hysteresis.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/topics/action_request.h>
#include <vEDO/topics/landing_gear.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/manual_control_switches.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

namespace manual_control
{

class ManualControl : public ModuleBase<ManualControl>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	static constexpr int MAX_MANUAL_INPUT_COUNT = 3;

	ManualControl();
	~ManualControl() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Schedules the first cycle at once. */
	bool init();

	int print_status() override;

	/* Refreshes the parameters and applies them (hold times, source policy and timeout, the arm
	 * gesture's conflicts with an arm switch and with yaw airmode). */
	void updateParams() override;

	/* One cycle. The work queue calls it; a test may call it on an instance of its own that it
	 * took off the queue (Deinit). */
	void Run() override;

	/* Completed cycles. */
	uint64_t cycles() const { return perf_event_count(_loop_perf); }

	/* The navigation state of a mode-slot parameter value (COM_FLTMODEn); -1 for no mode. */
	static int8_t navigation_state_of(int32_t mode_parameter);

private:
	enum class CameraMode : uint8_t {
		Image = 0,
		Video = 1,
	};

	static constexpr uint32_t kBackupIntervalUs = 200000;
	static constexpr hrt_abstime kParameterCheckIntervalUs = 1000000;
	static constexpr uint8_t kCameraComponent = 100;

	void processInput(hrt_abstime now);
	void processStickArming(const manual_control_setpoint_s &input, hrt_abstime now);
	void processSwitches(hrt_abstime now);
	void evaluateModeSlot(uint8_t mode_slot);
	void sendActionRequest(uint8_t action, uint8_t source, int8_t mode = 0);
	void publishLandingGear(int8_t value);
	void send_camera_mode_command(CameraMode mode);
	void send_photo_command();
	void send_video_command();
	void publish_camera_command(uint32_t command, float param2, float param3, float param4);

	/* A critical text for the operator, also on the console (the tab that marks an event's text
	 * left out there). */
	void critical_text(const char *text);

	vEDO::SubscriptionCallbackWorkItem _manual_control_input_subs[MAX_MANUAL_INPUT_COUNT] {
		{this, ORB_ID(manual_control_input), 0},
		{this, ORB_ID(manual_control_input), 1},
		{this, ORB_ID(manual_control_input), 2},
	};
	vEDO::SubscriptionCallbackWorkItem _manual_control_switches_sub{this, ORB_ID(manual_control_switches)};
	vEDO::Subscription _parameter_update_sub{ORB_ID(parameter_update)};
	hrt_abstime _last_parameter_check{0};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	vEDO::Publication<action_request_s> _action_request_pub{ORB_ID(action_request)};
	vEDO::Publication<landing_gear_s> _landing_gear_pub{ORB_ID(landing_gear)};
	vEDO::Publication<manual_control_setpoint_s> _manual_control_setpoint_pub{ORB_ID(manual_control_setpoint)};
	vEDO::Publication<vehicle_command_s> _vehicle_command_pub{ORB_ID(vehicle_command)};
	orb_advert_t _mavlink_log_pub{nullptr};

	ManualControlSelector _selector;
	hrt_abstime _timestamp_last_loop{0};
	int _previous_manual_control_input_instance{-1};
	bool _previous_switches_initialized{false};
	manual_control_switches_s _previous_switches{};
	bool _published_invalid_once{false};

	systemlib::Hysteresis _stick_arm_hysteresis{false};
	systemlib::Hysteresis _stick_disarm_hysteresis{false};
	systemlib::Hysteresis _button_arm_hysteresis{false};
	systemlib::Hysteresis _stick_kill_hysteresis{false};

	MovingDiff _roll_diff;
	MovingDiff _pitch_diff;
	MovingDiff _yaw_diff;
	MovingDiff _throttle_diff;

	perf_counter_t _loop_perf;
	perf_counter_t _loop_interval_perf;

	uint8_t _image_sequence{0};
	bool _video_recording{false};

	bool _armed{false};
	uint8_t _system_id{1};
	bool _rotary_wing{false};
	bool _vtol{false};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::COM_RC_IN_MODE>) _param_com_rc_in_mode,
		(ParamFloat<vyr::params::COM_RC_LOSS_T>) _param_com_rc_loss_t,
		(ParamFloat<vyr::params::COM_RC_STICK_OV>) _param_com_rc_stick_ov,
		(ParamBool<vyr::params::MAN_ARM_GESTURE>) _param_man_arm_gesture,
		(ParamFloat<vyr::params::MAN_KILL_GEST_T>) _param_man_kill_gest_t,
		(ParamInt<vyr::params::COM_RC_ARM_HYST>) _param_com_rc_arm_hyst,
		(ParamBool<vyr::params::COM_ARM_SWISBTN>) _param_com_arm_swisbtn,
		(ParamInt<vyr::params::COM_FLTMODE1>) _param_fltmode_1,
		(ParamInt<vyr::params::COM_FLTMODE2>) _param_fltmode_2,
		(ParamInt<vyr::params::COM_FLTMODE3>) _param_fltmode_3,
		(ParamInt<vyr::params::COM_FLTMODE4>) _param_fltmode_4,
		(ParamInt<vyr::params::COM_FLTMODE5>) _param_fltmode_5,
		(ParamInt<vyr::params::COM_FLTMODE6>) _param_fltmode_6
	)
};

} // namespace manual_control
