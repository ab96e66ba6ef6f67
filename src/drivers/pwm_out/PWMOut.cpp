/*
 * The PWM output driver (see PWMOut.hpp).
 */
#define MODULE_NAME "pwm_out"

#include "PWMOut.hpp"

#include <drivers/drv_pwm_output.h>
#include <vyr/print.h>
#include <vyr_arch/io_timer.h>
#include <vyr_platform_common/module_usage.h>

#include <new>
#include <stdio.h>

// Drives the board's PWM timer outputs from the mixing library. Each Run() lets the mixer compute,
// which hands pulse widths back through updateOutputs(), then switches the outputs on if that has
// not yet succeeded, and finally handles parameter changes. update_pwm_out_state() narrows
// _pwm_mask to the channels this driver really owns, and the later hardware writes follow that
// mask. update_params() compares channel functions before and after a refresh to give newly
// assigned channels their defaults. Subscriptions are updated last, since that may move the driver
// to another work queue.
extern "C" int pwm_out_main(int argc, char *argv[]);

namespace
{
constexpr int32_t kTimerRateDefaultHz = 400;
constexpr int32_t kServoTimerRateHz = 50;
// param_set() receives the addresses of this and the other default values, so their type has to
// stay int32_t like the parameters they are written to.
constexpr int32_t kServoDisarmedUs = 1500;
constexpr int32_t kMotorMinUs = 1100;
constexpr int32_t kMotorMaxUs = 1900;

param_t timer_param(const char *prefix, unsigned group)
{
	// Holds 16 characters and the terminator; prefix PWM_MAIN with group 2 gives "PWM_MAIN_TIM2".
	// A longer prefix would be cut and the lookup would use the shortened name.
	char name[17];
	snprintf(name, sizeof(name), "%s_TIM%u", prefix, group);
	return param_find(name);
}
} // namespace

PWMOut::PWMOut() :
	OutputModuleInterface(MODULE_NAME, vyr::wq_configurations::hp_default),
	_cycle_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle")),
	_interval_perf(perf_alloc(PC_INTERVAL, MODULE_NAME": interval"))
{
	_mixing_output.setMaxNumOutputs(static_cast<uint8_t>(_num_outputs));
	// Loads the parameters only: _first_update_cycle is still true, so no defaults are written
	// from here.
	update_params();
}

PWMOut::~PWMOut()
{
	up_pwm_servo_deinit(_pwm_mask);
	perf_free(_cycle_perf);
	perf_free(_interval_perf);
}

int PWMOut::task_spawn(int argc, char *argv[])
{
	// The first cycle has to be scheduled explicitly, because the subscriptions that wake the
	// driver later are set up at the end of Run().
	return start_work_item(new (std::nothrow) PWMOut(), [](PWMOut &instance) { instance.ScheduleNow(); });
}

bool PWMOut::update_pwm_out_state(bool on)
{
	// Timer set-up runs until it has succeeded once. Later calls, and calls with on false, go
	// straight to arming or disarming below.
	if (on && !_pwm_initialized && _pwm_mask != 0) {
		for (unsigned group = 0; group < NUM_TIMER_GROUPS; group++) {
			// Starts as not ours, so a retry after a failed set-up does not keep a rate from the
			// previous attempt.
			_timer_rates[group] = -1;
			const uint32_t channels = io_timer_get_group(group);

			if (channels == 0) {
				continue;
			}

			// Stays 0 when the group has no parameter, which releases its channels below just like
			// an explicit 0.
			int32_t protocol = 0;
			const param_t handle = timer_param(_mixing_output.paramPrefix(), group);

			if (handle != PARAM_INVALID) {
				param_get(handle, &protocol);
			}

			// A positive value is the rate itself: 400 stores 400 Hz. -1 is stored as 0, the
			// OneShot rate, because -1 in _timer_rates already means not ours.
			if (protocol >= 1) {
				_timer_rates[group] = protocol;

			} else if (protocol == -1) {
				_timer_rates[group] = 0; // OneShot

			} else {
				_pwm_mask &= ~channels; // DShot, or unused
			}
		}

		const int ret = up_pwm_servo_init(_pwm_mask);

		// _pwm_initialized stays false here, so Run() tries the whole set-up again in its next
		// cycle.
		if (ret < 0) {
			VYR_ERR("up_pwm_servo_init failed (%i)", ret);
			return false;
		}

		// A non-negative result is the mask of channels actually obtained, which may be smaller
		// than the one requested.
		_pwm_mask = static_cast<uint32_t>(ret);

		for (unsigned group = 0; group < NUM_TIMER_GROUPS; group++) {
			const uint32_t channels = io_timer_get_group(group);

			// Skips groups with no channel left, whose stored rate may be -1 and must not reach
			// the unsigned cast below.
			if ((channels & _pwm_mask) == 0) {
				continue;
			}

			const int rv = up_pwm_servo_set_rate_group_update(group, static_cast<unsigned>(_timer_rates[group]));

			// A refused rate costs only this group: its channels leave the mask and the other
			// timers carry on.
			if (rv != 0) {
				VYR_ERR("up_pwm_servo_set_rate_group_update failed for timer %i, rate %i (%i)", group,
					static_cast<int>(_timer_rates[group]), rv);
				_timer_rates[group] = -1;
				_pwm_mask &= ~channels;
			}
		}

		_pwm_initialized = true;

		for (unsigned i = 0; i < _num_outputs; i++) {
			if ((_pwm_mask & (1u << i)) == 0) {
				// Channels that did not stay in the mask lose their function in the mixer too, so
				// it does not go on treating them as outputs of this driver.
				_mixing_output.disableFunction(static_cast<int>(i));
			}
		}
	}

	up_pwm_servo_arm(on, _pwm_mask);
	return true;
}

bool PWMOut::updateOutputs(uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs, unsigned num_control_groups_updated)
{
	// The mixer can call this before the timers are set up, as Run() updates it first; until then
	// no pulse width is written.
	if (_pwm_initialized) {
		for (unsigned i = 0; i < num_outputs && i < _num_outputs; i++) {
			// A channel without function gets no pulse; actuator_outputs still shows the
			// disarmed value the library computed, so the array is left as it is.
			const uint16_t value = _mixing_output.isFunctionSet(static_cast<int>(i)) ? outputs[i] : 0;

			if (_pwm_mask & (1u << i)) {
				up_pwm_servo_set(i, value);
			}
		}
	}

	// Without new control data no update is triggered, so OneShot channels send no extra pulse for
	// a repeated value.
	if (num_control_groups_updated != 0) {
		up_pwm_update(_pwm_mask);
	}

	return true;
}

void PWMOut::update_params()
{
	bool had_function[MAX_PWM_OUTPUTS];

	for (unsigned i = 0; i < _num_outputs; i++) {
		// Taken before updateParams(), since the old state is what tells a newly assigned channel
		// from one already in use.
		had_function[i] = _mixing_output.isFunctionSet(static_cast<int>(i));
	}

	updateParams();

	// Set until the end of the first Run(), so functions loaded from storage at start-up do not
	// count as new and the user's stored limits are not overwritten.
	if (_first_update_cycle) {
		return;
	}

	for (unsigned i = 0; i < _num_outputs; i++) {
		const int channel = static_cast<int>(i);
		const param_t function_handle = _mixing_output.functionParamHandle(channel);
		int32_t function = 0;

		// Only channels that had no function before and whose function can be read now go on;
		// changing a servo to a motor directly therefore sets no defaults.
		if (had_function[i] || function_handle == PARAM_INVALID || param_get(function_handle, &function) != 0) {
			continue;
		}

		const int n = channel + 1;

		if (function >= output_function_value(OutputFunction::Servo1)
		    && function <= output_function_value(OutputFunction::ServoMax)) {
			const param_t disarmed = _mixing_output.disarmedParamHandle(channel);

			if (disarmed != PARAM_INVALID) {
				VYR_INFO("Setting channel %i disarmed to %i", n, static_cast<int>(kServoDisarmedUs));
				param_set(disarmed, &kServoDisarmedUs);
			}

			// Servos want 50 Hz: a group still at the default rate with no channel in use
			// changes (from the next start).
			for (unsigned group = 0; group < NUM_TIMER_GROUPS; group++) {
				const uint32_t channels = io_timer_get_group(group);

				if ((channels & (1u << i)) == 0) {
					continue;
				}

				bool group_in_use = false;

				for (unsigned c = 0; c < _num_outputs; c++) {
					// Uses the state before the refresh, so servos assigned together do not block
					// one another. If channels 1 and 2 share a free group at 400 Hz, the first
					// sets it to 50 and the second finds 50 and leaves it.
					group_in_use |= (channels & (1u << c)) != 0 && had_function[c];
				}

				const param_t rate_handle = timer_param(_mixing_output.paramPrefix(), group);
				int32_t rate = 0;

				if (!group_in_use && rate_handle != PARAM_INVALID && param_get(rate_handle, &rate) == 0
				    && rate == kTimerRateDefaultHz) {
					VYR_INFO("Setting timer %i to %i Hz", static_cast<int>(group), static_cast<int>(kServoTimerRateHz));
					param_set(rate_handle, &kServoTimerRateHz);
				}
			}

		} else if (function >= output_function_value(OutputFunction::Motor1)
			   && function <= output_function_value(OutputFunction::MotorMax)) {
			// Motors get pulse limits but, unlike servos, no change to the disarmed value or the
			// timer rate.
			const param_t min = _mixing_output.minParamHandle(channel);
			const param_t max = _mixing_output.maxParamHandle(channel);

			if (min != PARAM_INVALID) {
				VYR_INFO("Setting channel %i minimum to %i", n, static_cast<int>(kMotorMinUs));
				param_set(min, &kMotorMinUs);
			}

			if (max != PARAM_INVALID) {
				VYR_INFO("Setting channel %i maximum to %i", n, static_cast<int>(kMotorMaxUs));
				param_set(max, &kMotorMaxUs);
			}
		}
	}
}

void PWMOut::Run()
{
	// Wake-ups are cancelled before the cleanup, and the return keeps the rest of the cycle from
	// running on an instance that is being taken down.
	if (should_exit()) {
		ScheduleClear();
		_mixing_output.unregister();
		exit_and_cleanup();
		return;
	}

	perf_begin(_cycle_perf);
	perf_count(_interval_perf);

	_mixing_output.update();

	// _pwm_on is set only on success, so a failed set-up is repeated each cycle and a successful
	// one is not.
	if (!_pwm_on && update_pwm_out_state(true)) {
		_pwm_on = true;
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		update_params();
	}

	// Done before the reconfiguration: when that moves the driver to wq:rate_ctrl, the next
	// cycle may begin there at once, and nothing of this one may run alongside it.
	perf_end(_cycle_perf);
	// Cleared after the parameter check above, so an update arriving during the first cycle still
	// writes no defaults.
	_first_update_cycle = false;

	_mixing_output.updateSubscriptions(true);
}

int PWMOut::print_status()
{
	perf_print_counter(_cycle_perf);
	perf_print_counter(_interval_perf);
	_mixing_output.printStatus();

	if (_pwm_initialized) {
		for (unsigned group = 0; group < NUM_TIMER_GROUPS; group++) {
			// Skips groups left to others or refused by the timer; a rate of 0 in the output
			// stands for OneShot.
			if (_timer_rates[group] < 0) {
				continue;
			}

			vyr_printf("Timer %i: rate: %3i", static_cast<int>(group), static_cast<int>(_timer_rates[group]));
			vyr_printf(" channels: ");
			const uint32_t channels = io_timer_get_group(group) & _pwm_mask;

			for (unsigned long c = 0; c < MAX_PWM_OUTPUTS; c++) {
				if (channels & (1u << c)) {
					vyr_printf("%lu ", c);
				}
			}

			vyr_printf("\n");
		}
	}

	return 0;
}

int PWMOut::custom_command(int argc, char *argv[])
{
	// There are no commands beyond those of the module base, so whatever arrives here is reported
	// as unknown.
	return print_usage("unknown command");
}

int PWMOut::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("pwm_out", "driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int pwm_out_main(int argc, char *argv[])
{
	return PWMOut::main(argc, argv);
}
