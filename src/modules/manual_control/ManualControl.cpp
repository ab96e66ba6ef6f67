/*
 * The operator's manual input (ManualControl.hpp).
 */
#define MODULE_NAME "manual_control"

#include "ManualControl.hpp"

#include <lib/parameters/param.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <new>
#include <string.h>

// Turns the manual input picked by _selector into one published setpoint, and turns stick gestures
// and switch movements into action, landing gear and camera messages. Each cycle refreshes vehicle
// status and parameters, passes new samples to the selector, publishes the result, and then
// evaluates the switches. Requests are sent on edges, not levels: gestures go through hysteresis
// objects that demand a hold time, while switches are compared with the last message seen. Losing
// the input clears both kinds of memory, so nothing held across a gap fires when it returns.
// Cycles are started by callbacks from the chosen input and the switches, with a delayed backup
// run behind them.
extern "C" int manual_control_main(int argc, char *argv[]);

namespace manual_control
{

namespace
{

constexpr float kStickCentred = 0.1f;   // right stick centred: |roll| and |pitch| below this
constexpr float kThrottleLow = -0.8f;   // gestures need the throttle below this
constexpr float kStickCorner = 0.9f;    // an axis pushed to its end

// The navigation states of the mode-slot parameter values 0..16.
constexpr uint8_t kModeOfSlotValue[] = {
	vehicle_status_s::NAVIGATION_STATE_MANUAL,
	vehicle_status_s::NAVIGATION_STATE_ALTCTL,
	vehicle_status_s::NAVIGATION_STATE_POSCTL,
	vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION,
	vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER,
	vehicle_status_s::NAVIGATION_STATE_AUTO_RTL,
	vehicle_status_s::NAVIGATION_STATE_ACRO,
	vehicle_status_s::NAVIGATION_STATE_OFFBOARD,
	vehicle_status_s::NAVIGATION_STATE_STAB,
	vehicle_status_s::NAVIGATION_STATE_POSITION_SLOW,
	vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF,
	vehicle_status_s::NAVIGATION_STATE_AUTO_LAND,
	vehicle_status_s::NAVIGATION_STATE_AUTO_FOLLOW_TARGET,
	vehicle_status_s::NAVIGATION_STATE_AUTO_PRECLAND,
	vehicle_status_s::NAVIGATION_STATE_ORBIT,
	vehicle_status_s::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF,
	vehicle_status_s::NAVIGATION_STATE_ALTITUDE_CRUISE,
};

constexpr int32_t kFirstExternalSlotValue = 100;
constexpr int32_t kExternalModes = 8;

// Whether a hysteresis went from false to true by this update.
bool rising(systemlib::Hysteresis &hysteresis, bool input, hrt_abstime now)
{
	// The old state is taken before the update, so only the cycle that completes the hold returns
	// true. Holding on gives no second edge; the input has to go false first.
	const bool before = hysteresis.get_state();
	hysteresis.set_state_and_update(input, now);
	return !before && hysteresis.get_state();
}

} // namespace

ManualControl::ManualControl() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::hp_default),
	_loop_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle")),
	_loop_interval_perf(perf_alloc(PC_INTERVAL, MODULE_NAME": interval"))
{
	// Gives the hold times and the selector their settings before the first cycle uses them.
	updateParams();
}

ManualControl::~ManualControl()
{
	perf_free(_loop_perf);
	perf_free(_loop_interval_perf);
}

bool ManualControl::init()
{
	// Only the first cycle is requested here; from then on Run() schedules its own successor.
	ScheduleNow();
	return true;
}

// Maps a mode-slot parameter to a navigation state, or to -1 for no mode, which
// sendActionRequest() drops. For example, 2 gives POSCTL, 17 lies past the table and gives -1, and
// 103 gives the third state after EXTERNAL1. The sizeof bound counts entries only because each
// entry is one byte.
int8_t ManualControl::navigation_state_of(int32_t mode_parameter)
{
	if (mode_parameter >= 0 && mode_parameter < static_cast<int32_t>(sizeof(kModeOfSlotValue))) {
		return static_cast<int8_t>(kModeOfSlotValue[mode_parameter]);
	}

	if (mode_parameter >= kFirstExternalSlotValue && mode_parameter < kFirstExternalSlotValue + kExternalModes) {
		return static_cast<int8_t>(vehicle_status_s::NAVIGATION_STATE_EXTERNAL1 + (mode_parameter - kFirstExternalSlotValue));
	}

	return -1;
}

void ManualControl::updateParams()
{
	// Refreshes the cached values first, since everything below reads them through get().
	ModuleParams::updateParams();

	// Milliseconds to microseconds, so 1000 becomes 1,000,000. A negative value is taken as 0, as
	// the unsigned conversion would otherwise turn it into an enormous hold time.
	const uint64_t arm_hold_us = static_cast<uint64_t>(_param_com_rc_arm_hyst.get() > 0 ? _param_com_rc_arm_hyst.get() : 0)
				     * 1000;
	// Only the way from false to true is given this delay; arm, disarm and the arm button share
	// it.
	_stick_arm_hysteresis.set_hysteresis_time_from(false, arm_hold_us);
	_stick_disarm_hysteresis.set_hysteresis_time_from(false, arm_hold_us);
	_button_arm_hysteresis.set_hysteresis_time_from(false, arm_hold_us);

	// Seconds to microseconds: 1.5 becomes 1,500,000. A value of 0 or less does not mean an
	// instant kill, because processStickArming() then skips the gesture altogether.
	const float kill_hold_s = _param_man_kill_gest_t.get();
	_stick_kill_hysteresis.set_hysteresis_time_from(false,
			kill_hold_s > 0.f ? static_cast<uint64_t>(kill_hold_s * 1e6f) : 0);

	_selector.setRcInMode(_param_com_rc_in_mode.get());
	const float loss_s = _param_com_rc_loss_t.get();
	_selector.setTimeout(loss_s > 0.f ? static_cast<hrt_abstime>(loss_s * 1e6f) : 0);

	// The rest only settles conflicts between the arm gesture and other settings. Settings that do
	// not depend on the gesture have to be applied above this return.
	if (!_param_man_arm_gesture.get()) {
		return;
	}

	// Looked up by name, with an invalid handle or a failed read treated as no conflict. A channel
	// of 0 or less counts as no arm switch mapped.
	const param_t arm_switch = param_find("RC_MAP_ARM_SW");
	int32_t arm_switch_channel = 0;

	if (arm_switch != PARAM_INVALID && param_get(arm_switch, &arm_switch_channel) == 0 && arm_switch_channel > 0) {
		const int32_t off = 0;
		param_set(_param_man_arm_gesture.handle(), &off);
		// Reloads the cached value after the store, so the airmode check below already sees the
		// gesture as off and leaves airmode alone.
		_param_man_arm_gesture.update();
		critical_text("Arm stick gesture disabled if arm switch in use\t");
		/* EVENT
		 * An arm switch is mapped (RC_MAP_ARM_SW), so the arm and disarm stick gestures were turned
		 * off (MAN_ARM_GESTURE).
		 */
		events::send(events::ID("stick_gesture_disabled_by_arm_switch"),
			     {events::LogLevel::Info, events::LogLevel::Disabled},
			     "Arm stick gesture disabled if arm switch in use");
	}

	// Reached with the gesture still on only if no arm switch took its place. The vehicle type
	// comes from the last status that processInput() read.
	if (_param_man_arm_gesture.get() && (_rotary_wing || _vtol)) {
		const param_t airmode = param_find("MC_AIRMODE");
		int32_t airmode_value = 0;

		if (airmode != PARAM_INVALID && param_get(airmode, &airmode_value) == 0 && airmode_value == 2) {
			// Full yaw authority at zero throttle would turn the disarm gesture into a yaw command.
			const int32_t roll_pitch = 1;
			param_set(airmode, &roll_pitch);
			critical_text("Yaw Airmode requires disabling the stick arm gesture\t");
			/* EVENT
			 * Yaw airmode (MC_AIRMODE 2) cannot be used with the stick arm gesture: airmode was set
			 * back to roll/pitch.
			 */
			events::send(events::ID("commander_airmode_requires_no_arm_gesture"),
				     {events::LogLevel::Error, events::LogLevel::Disabled},
				     "Yaw Airmode requires disabling the stick arm gesture");
		}
	}
}

void ManualControl::critical_text(const char *text)
{
	// The text is passed as an argument to "%s", so a percent sign in it is not taken as a format.
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &_mavlink_log_pub, "%s", text);
	const size_t length = strlen(text);
	// A trailing tab goes out with the MAVLink text but is cut from the console line by shortening
	// the printed length by one.
	VYR_WARN("%.*s", static_cast<int>(length > 0 && text[length - 1] == '\t' ? length - 1 : length), text);
}

void ManualControl::Run()
{
	if (should_exit()) {
		// The schedule is cleared before the cleanup, and the return keeps the rest of the cycle
		// from running on an instance that has been given up.
		ScheduleClear();
		exit_and_cleanup();
		return;
	}

	// One clock read serves the cycle's start, its interval and its time.
	const hrt_abstime now = hrt_absolute_time();
	perf_count_interval(_loop_interval_perf, now);

	processInput(now);

	// Renewed in each cycle, so that a lost input is still noticed when no callback arrives any
	// more.
	ScheduleDelayed(kBackupIntervalUs);
	perf_set_elapsed(_loop_perf, static_cast<int64_t>(hrt_absolute_time() - now));
}

void ManualControl::processInput(hrt_abstime now)
{
	vehicle_status_s status;

	// Comes before the parameter check because updateParams() uses the vehicle type, and before
	// the switches because they depend on _armed.
	if (_vehicle_status_sub.update(&status)) {
		_armed = status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
		_system_id = status.system_id;
		_rotary_wing = status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
		_vtol = status.is_vtol;
	}

	// At most once a second, on the cycle's own time.
	if (now >= _last_parameter_check + kParameterCheckIntervalUs && _parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		_last_parameter_check = now;
		updateParams();
	}

	// Done before the new samples are offered, so that they meet a selection whose validity is
	// already up to date for this cycle.
	_selector.updateValidityOfChosenInput(now);

	for (int i = 0; i < MAX_MANUAL_INPUT_COUNT; i++) {
		manual_control_setpoint_s input;

		if (_manual_control_input_subs[i].update(&input)) {
			_selector.updateWithNewInputSample(now, input, i);
		}
	}

	// Held by reference: the sticks_moving flag and timestamp set below are written to the
	// selector's setpoint, not to a local copy.
	manual_control_setpoint_s &setpoint = _selector.setpoint();

	if (setpoint.valid) {
		// Allows the next loss of input to be announced once again.
		_published_invalid_once = false;
		processStickArming(setpoint, now);

		const float dt_s = static_cast<float>(now - _timestamp_last_loop) * 1e-6f;
		// The parameter is scaled by 0.01, so 30 becomes a threshold of 0.3 for each axis.
		const float minimum_rate = _param_com_rc_stick_ov.get() * 0.01f;

		// In this order, stopping at the first axis that moves.
		setpoint.sticks_moving = fabsf(_roll_diff.update(setpoint.roll, dt_s)) > minimum_rate
					 || fabsf(_pitch_diff.update(setpoint.pitch, dt_s)) > minimum_rate
					 || fabsf(_yaw_diff.update(setpoint.yaw, dt_s)) > minimum_rate
					 || fabsf(_throttle_diff.update(setpoint.throttle, dt_s)) > minimum_rate;

		setpoint.timestamp = now;
		_manual_control_setpoint_pub.publish(setpoint);

		const int instance = _selector.instance();

		// Moves the wake-up callback from the old input to the new one, so the chosen input starts
		// cycles; the others are read whenever a cycle runs. The range checks keep an instance
		// outside the array, such as a negative one, from being used as an index. The callback is
		// left in place when the input becomes invalid, so its return can start a cycle.
		if (instance != _previous_manual_control_input_instance) {
			if (_previous_manual_control_input_instance >= 0
			    && _previous_manual_control_input_instance < MAX_MANUAL_INPUT_COUNT) {
				_manual_control_input_subs[_previous_manual_control_input_instance].unregisterCallback();
			}

			if (instance >= 0 && instance < MAX_MANUAL_INPUT_COUNT) {
				_manual_control_input_subs[instance].registerCallback();
			}

			_previous_manual_control_input_instance = instance;
		}

		// Lets a switch message start a cycle itself instead of waiting for the next stick sample.
		_manual_control_switches_sub.registerCallback();

	} else {
		// Subscribers get one setpoint with valid false when the input is lost; the following
		// invalid cycles publish nothing.
		if (!_published_invalid_once) {
			_published_invalid_once = true;
			setpoint.timestamp = now;
			_manual_control_setpoint_pub.publish(setpoint);
		}

		// The filters and holds start afresh after a gap. A gesture held for half its time before
		// the loss has to be held for the full time afterwards, and no stick speed is computed
		// across the gap.
		_roll_diff.reset();
		_pitch_diff.reset();
		_yaw_diff.reset();
		_throttle_diff.reset();
		_stick_arm_hysteresis.set_state_and_update(false, now);
		_stick_disarm_hysteresis.set_state_and_update(false, now);
		_button_arm_hysteresis.set_state_and_update(false, now);
		_stick_kill_hysteresis.set_state_and_update(false, now);
	}

	// Called for an invalid setpoint too, because that is how the remembered switch positions are
	// dropped.
	processSwitches(now);
	_timestamp_last_loop = now;
}

// Detects the three stick gestures; processInput() calls it only for a valid setpoint. In the arm
// and disarm checks rising() runs before the parameter is tested, so the hold is tracked even
// while gestures are off. Sticks already resting in the corner when the parameter is turned on
// therefore do not arm or disarm.
void ManualControl::processStickArming(const manual_control_setpoint_s &input, hrt_abstime now)
{
	// Throttle -0.9 and yaw 0.95 with roll and pitch at 0.05 is the arm position; yaw -0.95
	// instead is the disarm position.
	const bool right_stick_centred = fabsf(input.pitch) < kStickCentred && fabsf(input.roll) < kStickCentred;
	const bool left_stick_lower_right = input.throttle < kThrottleLow && input.yaw > kStickCorner;
	const bool left_stick_lower_left = input.throttle < kThrottleLow && input.yaw < -kStickCorner;

	if (rising(_stick_arm_hysteresis, left_stick_lower_right && right_stick_centred, now)
	    && _param_man_arm_gesture.get()) {
		sendActionRequest(action_request_s::ACTION_ARM, action_request_s::SOURCE_STICK_GESTURE);
	}

	if (rising(_stick_disarm_hysteresis, left_stick_lower_left && right_stick_centred, now)
	    && _param_man_arm_gesture.get()) {
		sendActionRequest(action_request_s::ACTION_DISARM, action_request_s::SOURCE_STICK_GESTURE);
	}

	// Kill shares the left stick corner with disarm and is told apart by the right stick: centred
	// for disarm, lower right for kill, so one sample cannot match both. It does not depend on the
	// arm gesture parameter.
	if (_param_man_kill_gest_t.get() > 0.f) {
		const bool right_stick_lower_right = input.pitch < -kStickCorner && input.roll > kStickCorner;

		if (rising(_stick_kill_hysteresis, left_stick_lower_left && right_stick_lower_right, now)) {
			sendActionRequest(action_request_s::ACTION_KILL, action_request_s::SOURCE_STICK_GESTURE);
		}
	}
}

// Compares the newest switch message with the previous one and sends a request for each relevant
// change. Inputs other than RC are turned away first.
void ManualControl::processSwitches(hrt_abstime now)
{
	const manual_control_setpoint_s &setpoint = _selector.setpoint();

	if (!setpoint.valid || setpoint.data_source != manual_control_setpoint_s::SOURCE_RC) {
		// Forget the positions, so that no edge comes from a stale one when RC returns.
		_previous_switches_initialized = false;
		return;
	}

	manual_control_switches_s switches;

	// With no new message nothing is judged, and that includes the progress of the arm button's
	// hold.
	if (!_manual_control_switches_sub.update(&switches)) {
		return;
	}

	if (!_previous_switches_initialized) {
		// At (re)connection only the mode slot is applied, and only on the ground.
		if (!_armed) {
			evaluateModeSlot(switches.mode_slot);
		}

	} else {
		// The first message after a connection serves as the baseline: a kill switch that was
		// already on then sends nothing until it is moved.
		const manual_control_switches_s &previous = _previous_switches;

		if (switches.mode_slot != previous.mode_slot) {
			evaluateModeSlot(switches.mode_slot);
		}

		// In button mode a press held long enough toggles arming once, and releasing it sends
		// nothing. In switch mode each of the two end positions has its own request, and any other
		// position is ignored.
		if (_param_com_arm_swisbtn.get()) {
			if (rising(_button_arm_hysteresis, switches.arm_switch == manual_control_switches_s::SWITCH_POS_ON, now)) {
				sendActionRequest(action_request_s::ACTION_TOGGLE_ARMING, action_request_s::SOURCE_RC_BUTTON);
			}

		} else if (switches.arm_switch != previous.arm_switch) {
			if (switches.arm_switch == manual_control_switches_s::SWITCH_POS_ON) {
				sendActionRequest(action_request_s::ACTION_ARM, action_request_s::SOURCE_RC_SWITCH);

			} else if (switches.arm_switch == manual_control_switches_s::SWITCH_POS_OFF) {
				sendActionRequest(action_request_s::ACTION_DISARM, action_request_s::SOURCE_RC_SWITCH);
			}
		}

		// The three switches follow one rule, so they share a table. If several change in one
		// message, their requests go out in this order.
		const struct {
			uint8_t position;
			uint8_t previous;
			uint8_t mode;
		} mode_switches[] = {
			{switches.return_switch, previous.return_switch, vehicle_status_s::NAVIGATION_STATE_AUTO_RTL},
			{switches.loiter_switch, previous.loiter_switch, vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER},
			{switches.offboard_switch, previous.offboard_switch, vehicle_status_s::NAVIGATION_STATE_OFFBOARD},
		};

		for (const auto &s : mode_switches) {
			if (s.position != s.previous) {
				if (s.position == manual_control_switches_s::SWITCH_POS_ON) {
					sendActionRequest(action_request_s::ACTION_SWITCH_MODE, action_request_s::SOURCE_RC_SWITCH,
							  static_cast<int8_t>(s.mode));

				} else if (s.position == manual_control_switches_s::SWITCH_POS_OFF) {
					evaluateModeSlot(switches.mode_slot); // back to the slot's mode
				}
			}
		}

		// Kill can be taken back by moving the switch to off; the termination switch below has no
		// such counterpart.
		if (switches.kill_switch != previous.kill_switch) {
			if (switches.kill_switch == manual_control_switches_s::SWITCH_POS_ON) {
				sendActionRequest(action_request_s::ACTION_KILL, action_request_s::SOURCE_RC_SWITCH);

			} else if (switches.kill_switch == manual_control_switches_s::SWITCH_POS_OFF) {
				sendActionRequest(action_request_s::ACTION_UNKILL, action_request_s::SOURCE_RC_SWITCH);
			}
		}

		if (switches.termination_switch != previous.termination_switch
		    && switches.termination_switch == manual_control_switches_s::SWITCH_POS_ON) {
			sendActionRequest(action_request_s::ACTION_TERMINATION, action_request_s::SOURCE_RC_SWITCH);
		}

		// A change out of SWITCH_POS_NONE is not a movement by the operator, so a gear switch that
		// has only just been assigned does not move the gear.
		if (switches.gear_switch != previous.gear_switch
		    && previous.gear_switch != manual_control_switches_s::SWITCH_POS_NONE) {
			if (switches.gear_switch == manual_control_switches_s::SWITCH_POS_ON) {
				publishLandingGear(landing_gear_s::GEAR_UP);

			} else if (switches.gear_switch == manual_control_switches_s::SWITCH_POS_OFF) {
				publishLandingGear(landing_gear_s::GEAR_DOWN);
			}
		}

		if (switches.transition_switch != previous.transition_switch) {
			if (switches.transition_switch == manual_control_switches_s::SWITCH_POS_ON) {
				sendActionRequest(action_request_s::ACTION_VTOL_TRANSITION_TO_FIXEDWING, action_request_s::SOURCE_RC_SWITCH);

			} else if (switches.transition_switch == manual_control_switches_s::SWITCH_POS_OFF) {
				sendActionRequest(action_request_s::ACTION_VTOL_TRANSITION_TO_MULTICOPTER,
						  action_request_s::SOURCE_RC_SWITCH);
			}
		}

		if (switches.photo_switch != previous.photo_switch
		    && switches.photo_switch == manual_control_switches_s::SWITCH_POS_ON) {
			// The camera is put into the matching mode before the capture command. Only the move
			// to on counts, so returning the switch does not trigger anything.
			send_camera_mode_command(CameraMode::Image);
			send_photo_command();
		}

		if (switches.video_switch != previous.video_switch
		    && switches.video_switch == manual_control_switches_s::SWITCH_POS_ON) {
			send_camera_mode_command(CameraMode::Video);
			send_video_command();
		}
	}

	// Stored last, since all comparisons above need the old positions.
	_previous_switches = switches;
	_previous_switches_initialized = true;
}

void ManualControl::evaluateModeSlot(uint8_t mode_slot)
{
	const int32_t slot_modes[manual_control_switches_s::MODE_SLOT_NUM] = {
		_param_fltmode_1.get(), _param_fltmode_2.get(), _param_fltmode_3.get(),
		_param_fltmode_4.get(), _param_fltmode_5.get(), _param_fltmode_6.get(),
	};

	// Has to return before the lookup, which subtracts one from the slot.
	if (mode_slot == manual_control_switches_s::MODE_SLOT_NONE) {
		return;
	}

	// The slot number itself may equal MODE_SLOT_NUM, because slots count from 1: slot 3 reads
	// slot_modes[2], the value of _param_fltmode_3.
	if (mode_slot > manual_control_switches_s::MODE_SLOT_NUM) {
		VYR_WARN("mode slot overflow");
		return;
	}

	sendActionRequest(action_request_s::ACTION_SWITCH_MODE, action_request_s::SOURCE_RC_MODE_SLOT,
			  navigation_state_of(slot_modes[mode_slot - 1]));
}

void ManualControl::sendActionRequest(uint8_t action, uint8_t source, int8_t mode)
{
	// A mode switch to no mode is no request.
	if (action == action_request_s::ACTION_SWITCH_MODE && mode < 0) {
		return;
	}

	action_request_s request{};
	request.timestamp = hrt_absolute_time();
	request.action = action;
	request.source = source;
	// The message field is unsigned, so a negative mode on other actions is sent as 0 instead of
	// wrapping to a large number.
	request.mode = static_cast<uint8_t>(mode < 0 ? 0 : mode);
	_action_request_pub.publish(request);
}

void ManualControl::publishLandingGear(int8_t value)
{
	landing_gear_s gear{};
	gear.timestamp = hrt_absolute_time();
	gear.landing_gear = value;
	_landing_gear_pub.publish(gear);
}

void ManualControl::publish_camera_command(uint32_t command, float param2, float param3, float param4)
{
	// Value-initialised, so the command parameters not passed in go out as zero.
	vehicle_command_s cmd{};
	cmd.timestamp = hrt_absolute_time();
	cmd.command = command;
	cmd.param2 = param2;
	cmd.param3 = param3;
	cmd.param4 = param4;
	cmd.target_system = _system_id;
	cmd.target_component = kCameraComponent;
	_vehicle_command_pub.publish(cmd);
}

void ManualControl::send_camera_mode_command(CameraMode mode)
{
	publish_camera_command(vehicle_command_s::VEHICLE_CMD_SET_CAMERA_MODE, static_cast<float>(mode), 0.f, 0.f);
}

void ManualControl::send_photo_command()
{
	// Asks for a single image. The counter advances after each request, so successive photos carry
	// different sequence numbers.
	publish_camera_command(vehicle_command_s::VEHICLE_CMD_IMAGE_START_CAPTURE, 0.f, 1.f,
			       static_cast<float>(_image_sequence));
	_image_sequence++;
}

void ManualControl::send_video_command()
{
	// One switch position both starts and stops recording, so the flag remembers which was
	// requested last. It follows the commands sent, not an answer from the camera.
	if (_video_recording) {
		publish_camera_command(vehicle_command_s::VEHICLE_CMD_VIDEO_STOP_CAPTURE, 1.f, 0.f, 0.f);

	} else {
		publish_camera_command(vehicle_command_s::VEHICLE_CMD_VIDEO_START_CAPTURE, 0.f, 0.f, 0.f);
	}

	_video_recording = !_video_recording;
}

int ManualControl::task_spawn(int argc, char *argv[])
{
	// With std::nothrow a failed allocation yields a null pointer instead of an exception; it is
	// handed on together with the error code for that case.
	return start_work_item(new (std::nothrow) ManualControl(), -ENOMEM);
}

int ManualControl::print_status()
{
	perf_print_counter(_loop_perf);
	perf_print_counter(_loop_interval_perf);
	return 0;
}

int ManualControl::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

int ManualControl::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("manual_control", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the manual control selection");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

} // namespace manual_control

// Defined outside the namespace so that it matches the C-linkage declaration at the top.
int manual_control_main(int argc, char *argv[])
{
	return manual_control::ManualControl::main(argc, argv);
}
