/*
 * The DShot output driver (see DShot.hpp).
 */
#define MODULE_NAME "dshot"

#include "DShot.hpp"

#include <drivers/drv_dshot.h>
#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/print.h>
#include <vyr_arch/io_timer.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Drives motor ESCs with DShot frames and gathers what they report back. Run() is the cycle: the
// mixer update leads to updateOutputs(), which turns mixer values into throttle or command frames,
// and then serial telemetry and bidirectional RPM are merged into _esc_status and published.
// Commands from the shell and from vehicle commands both end up in _current_command, which
// updateOutputs() repeats on stopped channels and counts down. The shell runs in another context,
// so it hands over work only through _new_command and the telemetry request flag, both polled by
// Run(). Outputs must be set up by enable_dshot_outputs() before frames are sent.
extern "C" int dshot_main(int argc, char *argv[]);

// Filled by the shell in custom_command() and read by Run() once _request_telemetry_init is set.
// It holds 19 characters and the terminator.
char DShot::_telemetry_device[20] {};
bool DShot::_telemetry_swap_rxtx = false;
vyr::atomic<bool> DShot::_request_telemetry_init{false};

namespace
{
// DShot keeps the values 0 to 47 for stop and commands and uses 48 to 2047 for throttle, which
// leaves offsets 0 to 1999.
constexpr uint16_t kMaxThrottleStep = 1999;
// ESCs act on a settings command only after receiving it several times in a row.
constexpr int kCommandRepetitions = 10;
constexpr uint64_t kCommandTimeoutUs = 2000000;
constexpr unsigned kNumTimerGroups = 4;

// DShot rate of a timer protocol value, 0 for a value that is not DShot.
unsigned dshot_rate(int32_t protocol)
{
	switch (protocol) {
	case -5: return 150000;
	case -4: return 300000;
	case -3: return 600000;
	// Zero also tells enable_dshot_outputs() to leave the timer group to another driver.
	default: return 0;
	}
}

// x + 0.5 truncated, for command parameters (not a number: nothing matches).
int rounded(double x)
{
	// The bound keeps the cast inside the range of int, as converting a larger value is undefined.
	// Truncation goes towards zero, so 4.6 gives 5 and -1.0 gives 0, which matches no action or
	// function either.
	return isfinite(x) && fabs(x) < 1e9 ? static_cast<int>(x + 0.5) : -1000000000;
}
} // namespace

DShot::DShot() :
	OutputModuleInterface(MODULE_NAME, vyr::wq_configurations::hp_default),
	_cycle_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle")),
	_bdshot_rpm_perf(perf_alloc(PC_COUNT, MODULE_NAME": bdshot rpm")),
	_dshot_telem_perf(perf_alloc(PC_COUNT, MODULE_NAME": dshot telem"))
{
	// The channel limits are the protocol's, not the PWM parameters'.
	_mixing_output.setAllDisarmedValues(0);
	// 0 is kept for a stopped channel, since updateOutputs() sends stop or a command for it, so
	// running starts at 1.
	_mixing_output.setAllMinValues(1);
	_mixing_output.setAllMaxValues(kMaxThrottleStep);
	_mixing_output.setAllFailsafeValues(UINT16_MAX);
}

DShot::~DShot()
{
	// Only outputs that were set up are disarmed.
	if (_outputs_initialized) {
		up_dshot_arm(false);
	}

	delete _telemetry;
	perf_free(_cycle_perf);
	perf_free(_bdshot_rpm_perf);
	perf_free(_dshot_telem_perf);
}

int DShot::task_spawn(int argc, char *argv[])
{
	DShot *instance = new (std::nothrow) DShot();

	if (instance != nullptr) {
		// Starts with all outputs claimed; enable_dshot_outputs() then removes those whose timer
		// group is not set to DShot.
		instance->_output_mask = (1u << NUM_OUTPUTS) - 1;
		instance->update_params();

		// The outputs are set up before start returns: without a DShot group the driver is gone
		// again at once, with its actuator_outputs instance, so that the PWM driver started next
		// publishes on instance 0.
		instance->enable_dshot_outputs(true);

		// Set by enable_dshot_outputs() when no channel is left, which counts as a successful
		// start. A failed up_dshot_init() does not set it: the driver stays, and Run() tries the
		// set-up again.
		if (instance->should_exit()) {
			delete instance;
			return 0;
		}
	}

	return start_work_item(instance, [](DShot &started) { started.ScheduleNow(); });
}

void DShot::update_params()
{
	parameter_update_s update;
	// Copying marks the update as seen; otherwise Run() would come back here in each cycle.
	_parameter_update_sub.copy(&update);

	updateParams();

	// The parameter is a fraction of full throttle: 0.055 * 1999 = 109.9 gives step 109. The clamp
	// keeps the minimum at 1 or more, because 0 means stopped.
	int32_t min = static_cast<int32_t>(_param_dshot_min.get() * kMaxThrottleStep);
	min = min < 1 ? 1 : (min > kMaxThrottleStep ? kMaxThrottleStep : min);
	_mixing_output.setAllMinValues(static_cast<uint16_t>(min));

	// Reversible outputs need the whole range, since convert_output_to_3d_scaling() splits it in
	// the middle and applies the minimum to each half itself. This must follow setAllMinValues(),
	// which would overwrite it.
	for (unsigned i = 0; i < NUM_OUTPUTS; i++) {
		if (_reversible_outputs & (1u << i)) {
			_mixing_output.minValue(static_cast<int>(i)) = 1;
		}
	}
}

void DShot::enable_dshot_outputs(bool enabled)
{
	// The set-up is done once; later calls only arm or disarm.
	if (!_outputs_initialized) {
		unsigned rate = 0;
		int32_t first_protocol = 0;

		for (unsigned group = 0; group < kNumTimerGroups; group++) {
			const uint32_t channels = io_timer_get_group(group);

			if (channels == 0) {
				continue;
			}

			// Room for a 16-character parameter name and its terminator.
			char name[17];
			snprintf(name, sizeof(name), "%s_TIM%u", _mixing_output.paramPrefix(), group);
			const param_t handle = param_find(name);
			// Stays 0 when the parameter does not exist, which drops the group like any value that
			// is not DShot.
			int32_t protocol = 0;

			if (handle != PARAM_INVALID) {
				param_get(handle, &protocol);
			}

			const unsigned group_rate = dshot_rate(protocol);

			if (group_rate == 0) {
				_output_mask &= ~channels;

			} else if (rate == 0) {
				// The first DShot group sets the rate for all of them.
				rate = group_rate;
				first_protocol = protocol;

			} else if (group_rate != rate) {
				// The group keeps its channels but runs at the first group's rate, and its
				// parameter is changed to match. With group 0 at -5 and group 1 at -3, both run at
				// 150000 and group 1 is stored as -5. No notification is sent for this change.
				VYR_WARN("Only supporting a single frequency, adjusting param %s", name);
				param_set_no_notification(handle, &first_protocol);
			}
		}

		_bidirectional_dshot_enabled = _param_bidirectional_enable.get();

		// Without a DShot group there is no rate and nothing to set up.
		const int ret = _output_mask != 0 ? up_dshot_init(_output_mask, rate, _bidirectional_dshot_enabled) : 0;

		// _outputs_initialized and _outputs_on both stay false here, so the next Run() repeats the
		// set-up.
		if (ret < 0) {
			VYR_ERR("up_dshot_init failed (%i)", ret);
			return;
		}

		// The return value is the mask of channels really set up, which may be smaller than the
		// one asked for.
		_output_mask = static_cast<uint32_t>(ret);

		// Channels this driver does not own lose their function here, so they are not counted as
		// motors.
		for (unsigned i = 0; i < NUM_OUTPUTS; i++) {
			if ((_output_mask & (1u << i)) == 0) {
				_mixing_output.disableFunction(static_cast<int>(i));
			}
		}

		_outputs_initialized = true;

		if (_output_mask == 0) {
			// Only the flag: at start the object is deleted right away, and in a cycle the
			// caller schedules the run that ends the driver.
			ModuleBase::request_stop();
			return;
		}
	}

	up_dshot_arm(enabled);
	// updateOutputs() sends nothing until this is true.
	_outputs_on = enabled;
}

void DShot::mixerChanged()
{
	// Telemetry slots follow the order of the channels in use, not the channel numbers: with
	// functions on channels 0, 2 and 3 the slots are 0, 1 and 2. updateOutputs() and
	// handle_new_bdshot_erpm() count the same way and must stay in step with this. Motors beyond
	// MAX_TELEMETRY_MOTORS are counted but get no slot.
	_num_motors = 0;

	for (unsigned i = 0; i < NUM_OUTPUTS; i++) {
		if (_mixing_output.isFunctionSet(static_cast<int>(i))) {
			if (_num_motors < MAX_TELEMETRY_MOTORS) {
				_actuator_functions[_num_motors] =
					static_cast<uint8_t>(output_function_value(_mixing_output.outputFunction(static_cast<int>(i))));
			}

			++_num_motors;
		}
	}
}

uint16_t DShot::convert_output_to_3d_scaling(uint16_t value) const
{
	// Inside the dead band the result is throttle step 0, to which the caller still adds
	// DShot_cmd_MIN_throttle; it is not the stop command.
	if (value >= _param_dshot_3d_dead_l.get() && value < _param_dshot_3d_dead_h.get()) {
		return 0;
	}

	// The range is split into two directions, 1000 and up and 999 and down, with the slowest speed
	// next to the middle. The lower half is mirrored, as DShot 3D counts up from slow in both
	// halves. With a minimum of 0.1, 1500 has magnitude 500 and gives 99.9 + 450 = 549, so 1549;
	// 499 has the same magnitude and gives 549.
	const bool upper = value >= 1000;
	const float magnitude = upper ? static_cast<float>(value - 1000) : static_cast<float>(999 - value);
	const float min_step = _param_dshot_min.get() * 999.f;
	float scaled = min_step + magnitude * (999.f - min_step) / 999.f;
	scaled = scaled > 999.f ? 999.f : scaled;
	const uint16_t step = static_cast<uint16_t>(scaled);
	return upper ? static_cast<uint16_t>(step + 1000) : step;
}

bool DShot::updateOutputs(uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs, unsigned num_control_groups_updated)
{
	if (!_outputs_on) {
		return false;
	}

	// -1 stands for no request and matches no channel, since the index counts from 0.
	const int requested_telemetry = _telemetry != nullptr ? _telemetry->getRequestMotorIndex() : -1;
	int telemetry_index = 0;

	for (unsigned i = 0; i < num_outputs && i < NUM_OUTPUTS; i++) {
		const bool has_function = _mixing_output.isFunctionSet(static_cast<int>(i));
		// Only a channel with an ESC may ask for telemetry: every ESC asked answers on the
		// one shared line.
		const bool telemetry = has_function && telemetry_index == requested_telemetry;
		uint16_t value = outputs[i];

		if (value != 0) {
			if (_param_dshot_3d_enable.get() || (_reversible_outputs & (1u << i))) {
				value = convert_output_to_3d_scaling(value);
			}

			// Capped before the offset is added, so the sum cannot pass the top DShot value: 1999
			// + 48 = 2047.
			value = static_cast<uint16_t>((value < kMaxThrottleStep ? value : kMaxThrottleStep) + DShot_cmd_MIN_throttle);
			dshot_motor_data_set(i, value, telemetry);

		} else if (_current_command.num_repetitions > 0 && (_current_command.motor_mask & (1u << i))) {
			dshot_motor_data_set(i, _current_command.command, true);

		} else {
			dshot_motor_data_set(i, DShot_cmd_motor_stop, telemetry);
		}

		if (has_function) {
			++telemetry_index;
		}
	}

	if (_current_command.num_repetitions > 0) {
		// One repetition is used up per call. When the last one is done and a save was asked for,
		// the record is reused to send the save command to the same motors: ten cycles of a
		// direction change, then ten of saving. The save flag is cleared first, or the saving
		// would start itself again without end.
		if (--_current_command.num_repetitions == 0 && _current_command.save) {
			_current_command.save = false;
			_current_command.num_repetitions = kCommandRepetitions;
			_current_command.command = DShot_cmd_save_settings;
		}
	}

	// The frames prepared above go out together here.
	up_dshot_trigger();
	return true;
}

int32_t DShot::esc_rpm(int32_t erpm_hundreds) const
{
	// The input is in hundreds of electrical RPM, and one turn of the motor takes one electrical
	// turn per pole pair. With 14 poles, 700 means 70000 / 7 = 10000 RPM. Fewer than two poles
	// gives 0 instead of a division by zero.
	const int32_t pole_pairs = _param_mot_pole_count.get() / 2;
	return pole_pairs >= 1 ? erpm_hundreds * 100 / pole_pairs : 0;
}

bool DShot::handle_new_telemetry_data(int telemetry_index, const DShotTelemetry::EscData &data, bool ignore_rpm)
{
	bool round_complete = false;

	// Guards the report array, as more motors can be in use than there are slots.
	if (telemetry_index < MAX_TELEMETRY_MOTORS) {
		esc_report_s &esc = _esc_status.esc[telemetry_index];
		_esc_status.esc_online_flags |= 1u << telemetry_index;
		esc.actuator_function = _actuator_functions[telemetry_index];

		// With bidirectional DShot the RPM and its time come from handle_new_bdshot_erpm(), and
		// serial telemetry adds only voltage, current and temperature.
		if (!ignore_rpm) {
			esc.timestamp = data.time;
			esc.esc_rpm = esc_rpm(data.erpm);
		}

		esc.esc_voltage = static_cast<float>(data.voltage) * 0.01f;
		esc.esc_current = static_cast<float>(data.current) * 0.01f;
		esc.esc_temperature = static_cast<float>(data.temperature);

		// Motors are asked in turn, so an index that does not rise means a new round has begun:
		// after 0, 1, 2, 3 the next 0 completes one. With a single motor each report does.
		if (telemetry_index <= _last_telemetry_index) {
			_esc_status.timestamp = hrt_absolute_time();
			_esc_status.esc_connectiontype = esc_status_s::ESC_CONNECTION_TYPE_DSHOT;
			_esc_status.esc_count = static_cast<uint8_t>(_num_motors);
			++_esc_status.counter;
			round_complete = true;
		}
	}

	_last_telemetry_index = telemetry_index;
	perf_count(_dshot_telem_perf);
	return round_complete;
}

int DShot::handle_new_bdshot_erpm()
{
	const hrt_abstime now = hrt_absolute_time();
	_esc_status.timestamp = now;
	_esc_status.counter = _esc_status_counter++;
	_esc_status.esc_connectiontype = esc_status_s::ESC_CONNECTION_TYPE_DSHOT;
	_esc_status.esc_armed_flags = _outputs_on ? 1 : 0;

	// Waits until all motors have a fresh value, so a published set belongs together. Returning 0
	// tells Run() not to publish yet.
	if (up_bdshot_num_erpm_ready() < _num_motors) {
		return 0;
	}

	int read = 0;
	int telemetry_index = 0;

	for (unsigned channel = 0; channel < NUM_OUTPUTS; channel++) {
		if (!_mixing_output.isFunctionSet(static_cast<int>(channel))) {
			continue;
		}

		uint32_t erpm = 0;

		if (telemetry_index < MAX_TELEMETRY_MOTORS && up_bdshot_get_erpm(static_cast<uint8_t>(channel), &erpm) == 0) {
			esc_report_s &esc = _esc_status.esc[telemetry_index];
			_esc_status.esc_online_flags |= 1u << telemetry_index;
			esc.timestamp = now;
			esc.esc_rpm = esc_rpm(static_cast<int32_t>(erpm));
			esc.actuator_function = _actuator_functions[telemetry_index];
			++read;
		}

		// Advanced even when the read failed, so that the later motors keep their own slots.
		++telemetry_index;
	}

	perf_count(_bdshot_rpm_perf);
	return read;
}

void DShot::publish_esc_status()
{
	// Slots that got no report since the last publication are emptied, so old values are not sent
	// again. This has to come before the flags are overwritten below.
	for (int i = 0; i < MAX_TELEMETRY_MOTORS && i < _last_telemetry_index; i++) {
		if ((_esc_status.esc_online_flags & (1u << i)) == 0) {
			_esc_status.esc[i] = esc_report_s{};
		}
	}

	_esc_status.esc_count = static_cast<uint8_t>(_num_motors);
	// One bit per motor, limited to the eight bits of the field: three motors give 0x07.
	const uint32_t all = _num_motors >= 8 ? 0xffu : (1u << _num_motors) - 1;
	_esc_status.esc_online_flags = static_cast<uint8_t>(all);
	_esc_status.esc_armed_flags = static_cast<uint8_t>(all);

	if (_bidirectional_dshot_enabled) {
		int bit = 0;

		for (unsigned channel = 0; channel < NUM_OUTPUTS && bit < 8; channel++) {
			if (!_mixing_output.isFunctionSet(static_cast<int>(channel))) {
				continue;
			}

			if (up_bdshot_channel_status(static_cast<uint8_t>(channel)) != 0) {
				_esc_status.esc_online_flags |= static_cast<uint8_t>(1u << channel);

			} else {
				_esc_status.esc_online_flags &= static_cast<uint8_t>(~(1u << channel));
			}

			++bit;
		}
	}

	if (!esc_status_pub.advertised()) {
		esc_status_pub.advertise();

	} else {
		esc_status_pub.publish(_esc_status);
	}

	// Starts a new collection: the flags set from here on show who has reported by the next
	// publication.
	_esc_status.esc_online_flags = 0;
}

void DShot::handle_vehicle_commands()
{
	vehicle_command_s command;

	// Messages are taken only while no command is being sent. Accepting one sets the repetitions
	// and so ends the loop, leaving further messages for a later cycle.
	while (_current_command.num_repetitions < 1 && _vehicle_command_sub.update(&command)) {
		if (command.command != vehicle_command_s::VEHICLE_CMD_CONFIGURE_ACTUATOR) {
			continue;
		}

		int function = rounded(command.param5);

		// Values from 1000 up carry the output function number directly, so 1101 means function
		// 101. 1 to 12 select Motor1 onwards and 33 to 40 select Servo1 onwards; anything else
		// becomes -1, which skips the search below.
		if (function >= 1000) {
			function -= 1000;

		} else if (function >= 1 && function <= 12) {
			function += output_function_value(OutputFunction::Motor1) - 1;

		} else if (function >= 33 && function <= 40) {
			function += output_function_value(OutputFunction::Servo1) - 33;

		} else {
			function = -1;
		}

		int channel = -1;

		for (unsigned i = 0; i < NUM_OUTPUTS && function >= 0; i++) {
			// The search runs to the end, so if several channels have the function the last one is
			// taken.
			if (output_function_value(_mixing_output.outputFunction(static_cast<int>(i))) == function) {
				channel = static_cast<int>(i);
			}
		}

		vehicle_command_ack_s ack{};
		ack.command = command.command;
		ack.target_system = command.source_system;
		ack.target_component = command.source_component;
		// This answer stands both when no channel has the function and when the action is unknown.
		ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED;

		if (channel >= 0) {
			const int action = rounded(command.param1);
			bool known = true;
			dshot_command_t dshot_command = DShot_cmd_motor_stop;

			switch (action) {
			case 1: dshot_command = DShot_cmd_beacon1; break;
			case 2: dshot_command = DShot_cmd_3d_mode_on; break;
			case 3: dshot_command = DShot_cmd_3d_mode_off; break;
			case 4: dshot_command = DShot_cmd_spin_direction_1; break;
			case 5: dshot_command = DShot_cmd_spin_direction_2; break;

			default:
				VYR_WARN("unknown command: %i", action);
				known = false;
				break;
			}

			if (known) {
				ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED;
				_current_command.command = dshot_command;
				_current_command.num_repetitions = kCommandRepetitions;
				_current_command.motor_mask = static_cast<uint8_t>(1u << channel);
				// Makes updateOutputs() follow the command with the save command.
				_current_command.save = true;
			}
		}

		ack.timestamp = hrt_absolute_time();
		_command_ack_pub.publish(ack);
	}
}

void DShot::init_telemetry(const char *device, bool swap_rxtx)
{
	// The object is created once and reused, so a later request can switch to another device or
	// try again after a failed init.
	if (_telemetry == nullptr) {
		_telemetry = new (std::nothrow) DShotTelemetry();

		if (_telemetry == nullptr) {
			VYR_ERR("alloc failed");
			return;
		}
	}

	const int ret = _telemetry->init(device, swap_rxtx);

	if (ret != 0) {
		VYR_ERR("telemetry init failed (%i)", ret);
	}

	mixerChanged();
}

void DShot::Run()
{
	if (should_exit()) {
		// Scheduling and the mixer's subscriptions are ended before the clean-up, so that nothing
		// starts another cycle on an object that is going away.
		ScheduleClear();
		_mixing_output.unregister();
		exit_and_cleanup();
		return;
	}

	perf_begin(_cycle_perf);

	// Leads to updateOutputs(), which sends this cycle's frames.
	_mixing_output.update();

	// Reached when the set-up failed at start. If it now finds no DShot channel it requests a
	// stop, and the extra run scheduled here carries that out.
	if (!_outputs_on) {
		enable_dshot_outputs(true);

		if (should_exit()) {
			ScheduleNow();
		}
	}

	if (_telemetry != nullptr) {
		const int telemetry_index = _telemetry->update(_num_motors);

		// A negative index means no complete report arrived in this cycle.
		if (telemetry_index >= 0) {
			const bool round_complete = handle_new_telemetry_data(telemetry_index, _telemetry->latestESCData(),
						    _bidirectional_dshot_enabled);

			// With bidirectional DShot the RPM readings decide when to publish; without it, a
			// finished telemetry round does.
			if (_bidirectional_dshot_enabled ? handle_new_bdshot_erpm() > 0 : round_complete) {
				publish_esc_status();
			}

		} else if (_bidirectional_dshot_enabled && handle_new_bdshot_erpm() > 0) {
			publish_esc_status();
		}

	} else if (_bidirectional_dshot_enabled && handle_new_bdshot_erpm() > 0) {
		publish_esc_status();
	}

	if (_parameter_update_sub.updated()) {
		update_params();
	}

	if (_request_telemetry_init.load()) {
		init_telemetry(_telemetry_device, _telemetry_swap_rxtx);
		_request_telemetry_init.store(false);
	}

	// A new command waits until the running one, including its save sequence, has been sent.
	if (_current_command.num_repetitions < 1) {
		// Taken in one masked section with the shell's give-up, so the shell's record (on its
		// stack) is never read after the shell has left.
		vyr::IrqGuard guard;
		Command *command = _new_command.load();

		if (command != nullptr) {
			// Copied before the pointer is cleared: null tells the waiting shell that it may
			// return, and its record is then gone.
			_current_command = *command;
			_new_command.store(nullptr);
		}
	}

	// Comes after the shell's command, which therefore wins when both are waiting.
	handle_vehicle_commands();

	// Only taken over while disarmed, because it changes how throttle values are scaled and must
	// not do so under a running motor. update_params() then resets the minimum of the outputs
	// concerned.
	if (!_mixing_output.armed().armed && _mixing_output.reversibleOutputs() != _reversible_outputs) {
		_reversible_outputs = _mixing_output.reversibleOutputs();
		update_params();
	}

	// Done before the reconfiguration: when that moves the driver to wq:rate_ctrl, the next
	// cycle may begin there at once, and nothing of this one may run alongside it.
	perf_end(_cycle_perf);

	_mixing_output.updateSubscriptions(true);
}

int DShot::send_command_thread_safe(dshot_command_t command, int num_repetitions, int motor_index)
{
	Command cmd{};
	cmd.command = command;
	cmd.num_repetitions = num_repetitions;
	// A negative index selects all motors; index 2 gives the mask 0x04.
	cmd.motor_mask = motor_index < 0 ? 0xff : static_cast<uint8_t>(1u << motor_index);
	cmd.save = false;

	// Points to a local record, so this method must not return before the pointer is null again,
	// cleared either by Run() or by the timeout below. The wait ends when the command is picked
	// up, not when it has been sent.
	_new_command.store(&cmd);
	const uint64_t deadline = vyr_clock_us() + kCommandTimeoutUs;

	while (true) {
		{
			// The guard lives in its own block so that interrupts are enabled again before the
			// sleep.
			vyr::IrqGuard guard;

			if (_new_command.load() == nullptr) {
				break;
			}

			if (vyr_clock_us() >= deadline) {
				_new_command.store(nullptr);
				VYR_WARN("DShot command timeout!");
				break;
			}
		}

		vyr_usleep(1000);
	}

	return 0;
}

int DShot::print_status()
{
	VYR_INFO("Outputs initialized: %s", _outputs_initialized ? "yes" : "no");
	VYR_INFO("Outputs used: 0x%lx", static_cast<unsigned long>(_output_mask));
	VYR_INFO("Outputs on: %s", _outputs_on ? "yes" : "no");
	perf_print_counter(_cycle_perf);
	perf_print_counter(_bdshot_rpm_perf);
	perf_print_counter(_dshot_telem_perf);
	_mixing_output.printStatus();

	if (_telemetry != nullptr) {
		VYR_INFO("telemetry on: %s", _telemetry_device);
		_telemetry->printStatus();
	}

	if (_bidirectional_dshot_enabled) {
		up_bdshot_status();
	}

	return 0;
}

int DShot::custom_command(int argc, char *argv[])
{
	const char *verb = argv[0];
	int motor_index = -1;
	const char *device = nullptr;
	bool swap_rxtx = false;
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	while ((ch = vyr_getopt(argc, argv, "d:xm:", &myoptind, &myoptarg)) != -1) {
		switch (ch) {
		case 'd':
			device = myoptarg;
			break;

		case 'x':
			swap_rxtx = true;
			break;

		case 'm': {
				char *end = nullptr;
				const long n = strtol(myoptarg, &end, 10);

				// Refuses text without digits, trailing characters such as "3x", and numbers
				// outside 1 to NUM_OUTPUTS. The shell counts motors from 1, the driver from 0.
				if (end == myoptarg || *end != '\0' || n < 1 || n > static_cast<long>(NUM_OUTPUTS)) {
					return print_usage("unrecognized flag");
				}

				motor_index = static_cast<int>(n) - 1;
			}
			break;

		default:
			return print_usage("unrecognized flag");
		}
	}

	if (strcmp(verb, "telemetry") == 0) {
		if (device != nullptr) {
			// The name first, then the flag the driver polls.
			strncpy(_telemetry_device, device, sizeof(_telemetry_device) - 1);
			// strncpy() writes no terminator when the name fills the space it is given.
			_telemetry_device[sizeof(_telemetry_device) - 1] = '\0';
			_telemetry_swap_rxtx = swap_rxtx;
			_request_telemetry_init.store(true);
		}

		return 0;
	}

	struct VerbCommand {
		const char *verb;
		dshot_command_t command;
		int repetitions;
	};
	// Settings are repeated so that the ESC accepts them, while a beep is sent once.
	static const VerbCommand commands[] = {
		{"reverse", DShot_cmd_spin_direction_2, kCommandRepetitions},
		{"normal", DShot_cmd_spin_direction_1, kCommandRepetitions},
		{"save", DShot_cmd_save_settings, kCommandRepetitions},
		{"3d_on", DShot_cmd_3d_mode_on, kCommandRepetitions},
		{"3d_off", DShot_cmd_3d_mode_off, kCommandRepetitions},
		{"beep1", DShot_cmd_beacon1, 1},
		{"beep2", DShot_cmd_beacon2, 1},
		{"beep3", DShot_cmd_beacon3, 1},
		{"beep4", DShot_cmd_beacon4, 1},
		{"beep5", DShot_cmd_beacon5, 1},
	};

	for (const VerbCommand &c : commands) {
		if (strcmp(verb, c.verb) == 0) {
			DShot *instance = get_instance();

			if (!is_running() || instance == nullptr) {
				VYR_ERR("module not running");
				return -1;
			}

			return instance->send_command_thread_safe(c.command, c.repetitions, motor_index);
		}
	}

	if (!is_running()) {
		const int ret = task_spawn(argc, argv);

		if (ret < 0) {
			return ret;
		}
	}

	return print_usage("unknown command");
}

int DShot::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("dshot", "driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("telemetry", "Enable Telemetry on a UART");
	PRINT_MODULE_USAGE_PARAM_STRING('d', nullptr, "<device>", "UART device", false);
	PRINT_MODULE_USAGE_PARAM_FLAG('x', "Swap RX/TX pins", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("reverse", "Reverse motor direction");
	PRINT_MODULE_USAGE_PARAM_INT('m', -1, 0, 16, "Motor index (1-based, default=all)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("normal", "Normal motor direction");
	PRINT_MODULE_USAGE_PARAM_INT('m', -1, 0, 16, "Motor index (1-based, default=all)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("save", "Save current settings");
	PRINT_MODULE_USAGE_PARAM_INT('m', -1, 0, 16, "Motor index (1-based, default=all)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("3d_on", "Enable 3D mode");
	PRINT_MODULE_USAGE_PARAM_INT('m', -1, 0, 16, "Motor index (1-based, default=all)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("3d_off", "Disable 3D mode");
	PRINT_MODULE_USAGE_PARAM_INT('m', -1, 0, 16, "Motor index (1-based, default=all)", true);

	for (int beep = 1; beep <= 5; beep++) {
		// "beep5" needs 6 bytes and "Send Beep pattern 5" needs 20, so both buffers are large
		// enough for one-digit numbers.
		char verb[8];
		char text[24];
		snprintf(verb, sizeof(verb), "beep%d", beep);
		snprintf(text, sizeof(text), "Send Beep pattern %d", beep);
		PRINT_MODULE_USAGE_COMMAND_DESCR(verb, text);
		PRINT_MODULE_USAGE_PARAM_INT('m', -1, 0, 16, "Motor index (1-based, default=all)", true);
	}

	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int dshot_main(int argc, char *argv[])
{
	return DShot::main(argc, argv);
}
