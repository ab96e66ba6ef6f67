/*
 * The output mixing library (see mixer_module.hpp).
 */
#define MODULE_NAME "mixer_module"

#include "mixer_module.hpp"

#include "functions/FunctionActuatorSet.hpp"
#include "functions/FunctionConstants.hpp"
#include "functions/FunctionInputs.hpp"
#include "functions/FunctionMotors.hpp"
#include "functions/FunctionServos.hpp"

#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <errno.h>
#include <math.h>
#include <stdio.h>

namespace
{
// A failsafe parameter of -1 becomes 65535 when updateParams() casts it to uint16_t, so this value
// cannot be used as a fixed failsafe output; actualFailsafeValue() then asks the function provider
// instead.
constexpr uint16_t kFailsafeFromFunction = UINT16_MAX; // the parameter value -1
constexpr uint32_t kBackupScheduleUs = 50000;
constexpr uint32_t kMinScheduleIntervalUs = 4000;
constexpr hrt_abstime kRampUpTimeUs = 500000;
} // namespace

// Both ends of a range are inclusive, and updateSubscriptions() stops at the first row that
// matches. Of the callback topics in use, the one with the lowest row wins, so moving a row can
// change what wakes the driver. The length 12 is also fixed in the header's declaration, so both
// must change when a row is added.
const FunctionProvider all_function_providers[12] = {
	{OutputFunction::Constant_Min, OutputFunction::Constant_Min, &FunctionConstantMin::allocate},
	{OutputFunction::Constant_Max, OutputFunction::Constant_Max, &FunctionConstantMax::allocate},
	{OutputFunction::Motor1, OutputFunction::MotorMax, &FunctionMotors::allocate},
	{OutputFunction::Servo1, OutputFunction::ServoMax, &FunctionServos::allocate},
	{OutputFunction::Peripheral_via_Actuator_Set1, OutputFunction::Peripheral_via_Actuator_SetMax, &FunctionActuatorSet::allocate},
	{OutputFunction::Landing_Gear, OutputFunction::Landing_Gear, &FunctionLandingGear::allocate},
	{OutputFunction::Landing_Gear_Wheel, OutputFunction::Landing_Gear_Wheel, &FunctionLandingGearWheel::allocate},
	{OutputFunction::Parachute, OutputFunction::Parachute, &FunctionParachute::allocate},
	{OutputFunction::Gripper, OutputFunction::Gripper, &FunctionGripper::allocate},
	{OutputFunction::RC_Roll, OutputFunction::RC_AUXMax, &FunctionManualRC::allocate},
	{OutputFunction::Gimbal_Roll, OutputFunction::Gimbal_Yaw, &FunctionGimbal::allocate},
	{OutputFunction::IC_Engine_Ignition, OutputFunction::IC_Engine_Starter, &FunctionICEControl::allocate},
};

// The order in the body matters: the handles must be looked up and the failsafe values preset
// before updateParams() reads the parameters. A channel without a readable failsafe parameter then
// keeps the preset and takes its failsafe from its function. Providers are not created here;
// _need_function_update starts as true, so the first updateSubscriptions() call while disarmed
// builds them.
MixingOutput::MixingOutput(const char *param_prefix, uint8_t max_num_outputs, OutputModuleInterface &interface,
			   SchedulingPolicy scheduling_policy, bool support_esc_calibration, bool ramp_up,
			   uint8_t instance_start) :
	ModuleParams(&interface),
	_output_ramp_up(ramp_up),
	_scheduling_policy(scheduling_policy),
	_support_esc_calibration(support_esc_calibration),
	_max_num_outputs(max_num_outputs < MAX_ACTUATORS ? max_num_outputs : MAX_ACTUATORS),
	_interface(interface),
	_control_latency_perf(perf_alloc(PC_ELAPSED, "control latency")),
	_param_prefix(param_prefix)
{
	_thrust_factor = _param_thr_mdl_fac.get();
	vyr_sem_init(&_lock, 1);

	initParamHandles(instance_start);

	for (uint16_t &v : _failsafe_value) {
		v = kFailsafeFromFunction;
	}

	updateParams();

	_outputs_pub.advertise();
}

MixingOutput::~MixingOutput()
{
	perf_free(_control_latency_perf);
	cleanupFunctions();
	vyr_sem_destroy(&_lock);
	// The actuator_outputs publication and the subscriptions go with their members.
}

// Looks up handles only for the first _max_num_outputs channels; the rest stay PARAM_INVALID and
// are treated as disabled. Numbering starts at instance_start: with prefix "PWM_MAIN" and a start
// of 1, channel 0 reads PWM_MAIN_FUNC1.
void MixingOutput::initParamHandles(uint8_t instance_start)
{
	// Room for 16 characters and the terminator; snprintf cuts a longer name, and the lookup would
	// then use the shortened one.
	char name[17];

	for (int i = 0; i < _max_num_outputs; i++) {
		const int n = instance_start + i;
		ParamHandles &h = _param_handles[i];
		snprintf(name, sizeof(name), "%s_%s%d", _param_prefix, "FUNC", n);
		h.function = param_find(name);
		snprintf(name, sizeof(name), "%s_%s%d", _param_prefix, "DIS", n);
		h.disarmed = param_find(name);
		snprintf(name, sizeof(name), "%s_%s%d", _param_prefix, "MIN", n);
		h.min = param_find(name);
		snprintf(name, sizeof(name), "%s_%s%d", _param_prefix, "CENT", n);
		h.center = param_find(name);
		snprintf(name, sizeof(name), "%s_%s%d", _param_prefix, "MAX", n);
		h.max = param_find(name);
		snprintf(name, sizeof(name), "%s_%s%d", _param_prefix, "FAIL", n);
		h.failsafe = param_find(name);
	}

	snprintf(name, sizeof(name), "%s_%s", _param_prefix, "REV");
	_param_handle_rev_range = param_find(name);
}

// Refreshes the scaling values at once, even while armed, but only flags a changed function. A
// parameter that is missing or cannot be read leaves the channel's earlier value in place.
void MixingOutput::updateParams()
{
	ModuleParams::updateParams();
	_thrust_factor = _param_thr_mdl_fac.get();

	bool function_changed = false;

	for (int i = 0; i < _max_num_outputs; i++) {
		const ParamHandles &h = _param_handles[i];
		int32_t value = 0;

		if (h.function != PARAM_INVALID && param_get(h.function, &value) == 0) {
			// _function_assignment is left alone here because it must keep matching the providers
			// in _functions until updateSubscriptions() replaces both together.
			function_changed |= value != output_function_value(_function_assignment[i]);
		}

		if (h.disarmed != PARAM_INVALID && param_get(h.disarmed, &value) == 0) {
			_disarmed_value[i] = static_cast<uint16_t>(value);
		}

		if (h.min != PARAM_INVALID && param_get(h.min, &value) == 0) {
			_min_value[i] = static_cast<uint16_t>(value);
		}

		if (h.max != PARAM_INVALID && param_get(h.max, &value) == 0) {
			_max_value[i] = static_cast<uint16_t>(value);
		}

		// Keeps min <= max, which the scaling relies on. MIN 1900 with MAX 1100 becomes 1100 to
		// 1900; the direction is not reversed by this, only the bits of the REV parameter do that.
		if (_min_value[i] > _max_value[i]) {
			const uint16_t swap = _min_value[i];
			_min_value[i] = _max_value[i];
			_max_value[i] = swap;
		}

		if (h.center != PARAM_INVALID && param_get(h.center, &value) == 0) {
			_center_value[i] = static_cast<uint16_t>(value);
		}

		if (h.failsafe != PARAM_INVALID && param_get(h.failsafe, &value) == 0) {
			_failsafe_value[i] = static_cast<uint16_t>(value);
		}
	}

	// Rebuilt from zero, so an unreadable parameter means no channel is reversed. Bit i belongs to
	// channel i, and the cast keeps the low 16 bits, one for each possible channel.
	_reverse_output_mask = 0;
	int32_t rev = 0;

	if (_param_handle_rev_range != PARAM_INVALID && param_get(_param_handle_rev_range, &rev) == 0) {
		_reverse_output_mask = static_cast<uint16_t>(rev);
	}

	if (function_changed) {
		_need_function_update = true;
	}
}

// The callback pointer was obtained from a provider, so it is unregistered and cleared before the
// providers are deleted. Several channels can share one provider, which is why deletion goes
// through _function_allocated, where each provider appears once, and _functions is only cleared.
void MixingOutput::cleanupFunctions()
{
	if (_subscription_callback != nullptr) {
		_subscription_callback->unregisterCallback();
		_subscription_callback = nullptr;
	}

	// Providers fill this array from the front without gaps, so the first null ends the list. The
	// array has one entry more than there are channels, so a null remains even when every channel
	// created its own provider.
	for (int i = 0; i < MAX_ACTUATORS + 1 && _function_allocated[i] != nullptr; i++) {
		delete _function_allocated[i];
		_function_allocated[i] = nullptr;
	}

	for (FunctionProviderBase *&f : _functions) {
		f = nullptr;
	}
}

// Rebuilds all providers from the function parameters and then chooses how the driver is woken.
// While armed it returns at once and leaves the request pending, so providers are not replaced
// under running outputs.
bool MixingOutput::updateSubscriptions(bool allow_wq_switch)
{
	if (!_need_function_update || _armed.armed) {
		return false;
	}

	// A wait interrupted by a signal returns without the lock, so it is repeated until the lock is
	// held.
	while (vyr_sem_wait(&_lock) == -EINTR) {}

	_has_backup_schedule = false;

	// The old wake-ups are removed first, so that neither the topic callback nor a timer queues
	// the driver during the rebuild.
	if (_scheduling_policy == SchedulingPolicy::Auto) {
		unregister();
		_interface.ScheduleClear();

		bool has_motor = false;

		// Reads the parameters directly, since _function_assignment still holds the functions from
		// before this reconfiguration.
		for (int i = 0; i < _max_num_outputs; i++) {
			int32_t function = 0;

			if (_param_handles[i].function != PARAM_INVALID && param_get(_param_handles[i].function, &function) == 0) {
				has_motor |= function >= output_function_value(OutputFunction::Motor1)
					     && function <= output_function_value(OutputFunction::MotorMax);
			}
		}

		// The move happens at most once. If the queue cannot be had, the rebuild continues on the
		// present queue. After a successful move _need_function_update is still set, which is what
		// makes the next run do the rebuild.
		if (has_motor && allow_wq_switch && !_wq_switched
		    && _interface.ChangeWorkQueue(vyr::wq_configurations::rate_ctrl)) {
			_wq_switched = true;
			// The lock is released before the item is queued on its new thread, whose run
			// redoes this reconfiguration from the start.
			vyr_sem_post(&_lock);
			_interface.ScheduleNow();
			return false;
		}
	}

	cleanupFunctions();

	const FunctionProviderBase::Context context{_interface, _thrust_factor};
	int created_rows[MAX_ACTUATORS];
	int num_created = 0;
	int callback_row = -1;
	bool all_disabled = true;

	for (int i = 0; i < _max_num_outputs; i++) {
		int32_t value = 0;

		if (_param_handles[i].function == PARAM_INVALID || param_get(_param_handles[i].function, &value) != 0) {
			value = output_function_value(OutputFunction::Disabled);
		}

		// Stored even when no provider row matches; such a channel keeps a null provider and
		// counts as disabled.
		_function_assignment[i] = static_cast<OutputFunction>(value);

		for (int row = 0; row < static_cast<int>(sizeof(all_function_providers) / sizeof(all_function_providers[0])); row++) {
			const FunctionProvider &provider = all_function_providers[row];

			if (!output_function_in(_function_assignment[i], provider.min_func, provider.max_func)) {
				continue;
			}

			all_disabled = false;

			// One provider serves all channels of its family. With Motor1 to Motor4 on channels 0
			// to 3, channel 0 creates the provider for row 2 and the other three find that row
			// here and share it.
			for (int c = 0; c < num_created; c++) {
				if (created_rows[c] == row) {
					_functions[i] = _function_allocated[c];
				}
			}

			if (_functions[i] == nullptr) {
				FunctionProviderBase *created = provider.constructor(context);

				if (created == nullptr) {
					// The channel is left without a provider and outputs its disarmed value; a
					// later channel of the same family tries the allocation again.
					VYR_ERR("function alloc failed");

				} else {
					created_rows[num_created] = row;
					_function_allocated[num_created++] = created;
					_functions[i] = created;

					// The lowest row wins whatever the channel order. With a servo on channel 0
					// and a motor on channel 1, row 3 is chosen first and then replaced by row 2,
					// so the motor topic wakes the driver.
					if (created->subscriptionCallback() != nullptr && (callback_row < 0 || row < callback_row)) {
						callback_row = row;
						_subscription_callback = created->subscriptionCallback();
					}
				}
			}

			break;
		}
	}

	if (_scheduling_policy == SchedulingPolicy::Auto) {
		// An interval of 0 gives 4000 us (250 Hz), while 20000 us is kept as it is.
		const uint32_t interval_us = _max_topic_update_interval_us > kMinScheduleIntervalUs ?
					     _max_topic_update_interval_us : kMinScheduleIntervalUs;

		if (_subscription_callback == nullptr) {
			_interface.ScheduleOnInterval(all_disabled ? static_cast<uint32_t>(_lowrate_schedule_interval) : interval_us);

		} else if (_subscription_callback->registered()) {
			_has_backup_schedule = true;
			_interface.ScheduleDelayed(kBackupScheduleUs);

		} else if (_subscription_callback->registerCallback()) {
			_has_backup_schedule = true;
			_interface.ScheduleDelayed(kBackupScheduleUs);

		} else {
			VYR_ERR("registerCallback failed, scheduling at fixed rate");
			_interface.ScheduleOnInterval(interval_us);
		}
	}

	// The callback may be a new object, so the stored interval has to be applied to it again.
	setMaxTopicUpdateRate(_max_topic_update_interval_us);
	_need_function_update = false;
	// Actuator tests work on the function assignment that has just been replaced, so their state
	// is cleared.
	_actuator_test.reset();
	vyr_sem_post(&_lock);

	// Called after the lock is released and the new assignment is complete, so the driver's
	// handler sees the final functions.
	_interface.mixerChanged();
	return true;
}

void MixingOutput::unregister()
{
	if (_subscription_callback != nullptr) {
		_subscription_callback->unregisterCallback();
	}
}

void MixingOutput::setMaxTopicUpdateRate(unsigned max_topic_update_interval_us)
{
	_max_topic_update_interval_us = max_topic_update_interval_us;

	if (_subscription_callback != nullptr) {
		_subscription_callback->set_interval_us(max_topic_update_interval_us);
	}
}

// Limited to the array size because the per-channel loops use this count as their bound.
void MixingOutput::setMaxNumOutputs(uint8_t max_num_outputs)
{
	_max_num_outputs = max_num_outputs < MAX_ACTUATORS ? max_num_outputs : MAX_ACTUATORS;
}

// Covers all MAX_ACTUATORS entries, not just the channels in use. Clearing the handles makes
// updateParams() skip these values from then on. Passing 65535 selects each function's own
// failsafe instead of a fixed one.
void MixingOutput::setAllFailsafeValues(uint16_t value)
{
	for (int i = 0; i < MAX_ACTUATORS; i++) {
		_param_handles[i].failsafe = PARAM_INVALID;
		_failsafe_value[i] = value;
	}
}

void MixingOutput::setAllDisarmedValues(uint16_t value)
{
	for (int i = 0; i < MAX_ACTUATORS; i++) {
		_param_handles[i].disarmed = PARAM_INVALID;
		_disarmed_value[i] = value;
	}
}

// The value is not compared with the maximum here; the next updateParams() swaps the two if they
// are out of order.
void MixingOutput::setAllMinValues(uint16_t value)
{
	for (int i = 0; i < MAX_ACTUATORS; i++) {
		_param_handles[i].min = PARAM_INVALID;
		_min_value[i] = value;
	}
}

void MixingOutput::setAllCenterValues(uint16_t value)
{
	for (int i = 0; i < MAX_ACTUATORS; i++) {
		_param_handles[i].center = PARAM_INVALID;
		_center_value[i] = value;
	}
}

void MixingOutput::setAllMaxValues(uint16_t value)
{
	for (int i = 0; i < MAX_ACTUATORS; i++) {
		_param_handles[i].max = PARAM_INVALID;
		_max_value[i] = value;
	}
}

// Takes effect at the next updateSubscriptions() call that is allowed to run, so an armed channel
// keeps its function until disarm. The flag is set by hand because updateParams() no longer
// compares a channel whose handle is invalid.
void MixingOutput::disableFunction(int index)
{
	if (!valid(index)) {
		return;
	}

	_param_handles[index].function = PARAM_INVALID;
	_need_function_update = true;
}

// Runs in a fixed order: arming state, provider inputs, one normalised value per channel, test
// overrides, then limiting and sending. NAN stands for "no command" throughout and ends up as the
// channel's disarmed value.
bool MixingOutput::update()
{
	// The received message is adjusted in the local copy, so a change made with
	// setIgnoreLockdown() shows only when the next actuator_armed message arrives. The calibration
	// flag is cleared for drivers that do not support it.
	if (_armed_sub.update(&_armed)) {
		_armed.in_esc_calibration_mode &= _support_esc_calibration;

		if (_ignore_lockdown) {
			_armed.lockdown = false;
		}

		_throttle_armed = (_armed.armed && !_armed.lockdown) || _armed.in_esc_calibration_mode;
	}

	// Asked before the providers update, because reading the topic there can clear its new-data
	// state.
	const bool has_updates = _subscription_callback != nullptr && _subscription_callback->updated();

	for (int i = 0; i < MAX_ACTUATORS && _function_allocated[i] != nullptr; i++) {
		_function_allocated[i]->update();
	}

	// Each cycle asks for another wake-up 50 ms ahead, so the driver keeps running if its callback
	// topic falls silent.
	if (_has_backup_schedule) {
		_interface.ScheduleDelayed(kBackupScheduleUs);
	}

	// One clock reading serves the whole cycle (the host's clock is costly to read).
	const hrt_abstime now = hrt_absolute_time();
	_actuator_test.update(_max_num_outputs, _thrust_factor, now);

	float outputs[MAX_ACTUATORS];
	bool all_disabled = true;
	_reversible_mask = 0;

	for (int i = 0; i < _max_num_outputs; i++) {
		FunctionProviderBase *provider = _functions[i];

		if (provider == nullptr) {
			outputs[i] = NAN;
			continue;
		}

		all_disabled = false;

		// While prearmed but not armed, only functions whose provider permits it deliver values;
		// the others stay at their disarmed value.
		if (_armed.armed || (_armed.prearmed && provider->allowPrearmControl())) {
			outputs[i] = provider->value(_function_assignment[i]);

		} else {
			outputs[i] = NAN;
		}

		_reversible_mask |= static_cast<uint32_t>(provider->reversible(_function_assignment[i])) << i;
	}

	// With every channel disabled the driver gets the disarmed values once, then rests.
	if (all_disabled && _was_all_disabled) {
		return true;
	}

	// Test values can replace outputs only while disarmed and not killed. Lockdown and termination
	// still take precedence, as limitAndUpdateOutputs() checks them before it uses these values.
	if (!_armed.armed && !_armed.kill) {
		_actuator_test.overrideValues(outputs, _max_num_outputs);
	}

	limitAndUpdateOutputs(outputs, has_updates, now);
	_was_all_disabled = all_disabled;
	return true;
}

// Lockdown and kill come before termination, and termination before normal output. The first two
// branches ignore the computed values and do not advance the output state.
void MixingOutput::limitAndUpdateOutputs(float outputs[MAX_ACTUATORS], bool has_updates, hrt_abstime now)
{
	if (_armed.lockdown || _armed.kill) {
		for (int i = 0; i < _max_num_outputs; i++) {
			_current_output_value[i] = _disarmed_value[i];
		}

	} else if (_armed.termination) {
		for (int i = 0; i < _max_num_outputs; i++) {
			_current_output_value[i] = actualFailsafeValue(i);
		}

	} else {
		// A running test counts as armed here; otherwise the OFF state would replace its values
		// with the disarmed ones.
		output_limit_calc(_throttle_armed || _actuator_test.inTestMode(), _max_num_outputs, outputs, now);
	}

	// Stretches the end points to the 1000 to 2000 range for calibration. With MIN 1100 and MAX
	// 1900, 1100 is sent as 1000 and 1900 as 2000, while 1500 stays unchanged.
	if (_armed.in_esc_calibration_mode) {
		for (int i = 0; i < _max_num_outputs; i++) {
			if (_current_output_value[i] == _min_value[i]) {
				_current_output_value[i] = 1000;
			}

			if (_current_output_value[i] == _max_value[i]) {
				_current_output_value[i] = 2000;
			}
		}
	}

	if (_interface.updateOutputs(_current_output_value, _max_num_outputs, has_updates ? 1 : 0)) {
		actuator_outputs_s actuator_outputs{};
		actuator_outputs.noutputs = _max_num_outputs;

		for (int i = 0; i < _max_num_outputs; i++) {
			actuator_outputs.output[i] = _current_output_value[i];
		}

		actuator_outputs.timestamp = now;
		_outputs_pub.publish(actuator_outputs);

		hrt_abstime sample_time = 0;

		// Entry 0 is the first provider created, the one for the lowest channel that got a
		// provider. The latency runs from its sample to the clock reading in update(), so the time
		// spent in updateOutputs() is not included.
		if (_function_allocated[0] != nullptr && _function_allocated[0]->getLatestSampleTimestamp(sample_time)) {
			perf_set_elapsed(_control_latency_perf, static_cast<int64_t>(actuator_outputs.timestamp - sample_time));
		}
	}
}

// Advances the state first and then writes the outputs from it, so a change of arming acts in the
// same cycle. Disarming leads to OFF from either other state, and the next arming starts a new
// ramp where ramping is enabled.
void MixingOutput::output_limit_calc(bool armed, int num_channels, const float outputs[MAX_ACTUATORS], hrt_abstime now)
{

	switch (_output_state) {
	case OutputLimitState::OFF:
		if (armed) {
			_output_state = _output_ramp_up ? OutputLimitState::RAMP : OutputLimitState::ON;
			_output_time_armed = now;
		}

		break;

	case OutputLimitState::RAMP:
		if (!armed) {
			_output_state = OutputLimitState::OFF;

		} else if (now - _output_time_armed >= kRampUpTimeUs) {
			_output_state = OutputLimitState::ON;
		}

		break;

	case OutputLimitState::ON:
		if (!armed) {
			_output_state = OutputLimitState::OFF;
		}

		break;
	}

	// Outputs armed without throttle (prearmed, ESC calibration) follow their values at once.
	const bool armed_without_throttle = (_armed.prearmed && !_armed.armed) || _armed.in_esc_calibration_mode;
	// The override affects only this cycle's outputs. _output_state stays OFF while merely
	// prearmed, so arming afterwards still goes through the ramp.
	const OutputLimitState state = armed_without_throttle ? OutputLimitState::ON : _output_state;

	switch (state) {
	case OutputLimitState::OFF:
		for (int i = 0; i < num_channels; i++) {
			_current_output_value[i] = _disarmed_value[i];
		}

		break;

	// Moves each channel linearly from its disarmed value to its commanded one. With 900 disarmed
	// and 1500 commanded, the output 250 ms after arming is 900 + 600 * 0.5 = 1200.
	case OutputLimitState::RAMP: {
			float progress = static_cast<float>(now - _output_time_armed) / static_cast<float>(kRampUpTimeUs);
			progress = progress < 0.f ? 0.f : (progress > 1.f ? 1.f : progress);

			for (int i = 0; i < num_channels; i++) {
				const float disarmed = _disarmed_value[i];
				const float desired = output_limit_calc_single(i, outputs[i]);
				_current_output_value[i] = static_cast<uint16_t>(disarmed + (desired - disarmed) * progress);
			}
		}
		break;

	case OutputLimitState::ON:
		for (int i = 0; i < num_channels; i++) {
			_current_output_value[i] = output_limit_calc_single(i, outputs[i]);
		}

		break;
	}
}

// Decides whether a channel scales in two halves around its centre. It needs a suitable function,
// a centre parameter and a centre from 800 to 2200; a parameter of -1 is stored as 65535 and so
// selects plain linear scaling.
bool MixingOutput::has_center_rule(int i) const
{
	const OutputFunction f = _function_assignment[i];
	const bool centred_function = output_function_in(f, OutputFunction::Servo1, OutputFunction::ServoMax)
				      || output_function_in(f, OutputFunction::Gimbal_Roll, OutputFunction::Gimbal_Yaw)
				      || f == OutputFunction::Landing_Gear_Wheel;
	return centred_function && _param_handles[i].center != PARAM_INVALID && _center_value[i] >= 800
	       && _center_value[i] <= 2200;
}

// Maps a normalised value from -1 to 1 into the channel's range and holds anything beyond at min
// or max. NAN and infinity give the disarmed value, which may lie outside that range.
uint16_t MixingOutput::output_limit_calc_single(int i, float value) const
{
	if (!isfinite(value)) {
		return _disarmed_value[i];
	}

	// Done before scaling, so a reversed channel is mirrored about zero: 0.5 is treated as -0.5.
	if ((_reverse_output_mask >> i) & 1u) {
		value = -value;
	}

	const float min = _min_value[i];
	const float max = _max_value[i];
	float out;

	// Each half has its own slope. With min 1000, centre 1400 and max 2000, -0.5 gives 1400 - 200
	// = 1200 and 0.5 gives 1400 + 300 = 1700.
	if (has_center_rule(i)) {
		const float center = _center_value[i];

		if (value < 0.f) {
			out = value <= -1.f ? min : center + (center - min) * value;

		} else {
			out = value > 1.f ? max : center + (max - center) * value;
		}

	} else {
		// Zero lands midway between min and max. With 1000 to 2000, 0.5 gives 1000 + 1000 * 0.5 *
		// 1.5 = 1750.
		out = value <= -1.f ? min : (value > 1.f ? max : min + (max - min) * 0.5f * (value + 1.f));
	}

	// The cast alone would drop the fraction, so the value is rounded first: 1499.6 becomes 1500.
	out = roundf(out);
	return static_cast<uint16_t>(out < 0.f ? 0.f : (out > 65535.f ? 65535.f : out));
}

// A fixed value comes first, then the provider's default scaled like any other command, including
// reversal, and last the disarmed value for a channel without a provider. A default of 0 on a
// plain 1000 to 2000 channel gives 1500.
uint16_t MixingOutput::actualFailsafeValue(int index) const
{
	if (!valid(index)) {
		return UINT16_MAX;
	}

	if (_failsafe_value[index] != kFailsafeFromFunction) {
		return _failsafe_value[index];
	}

	if (_functions[index] != nullptr) {
		return output_limit_calc_single(index, _functions[index]->defaultFailsafeValue(_function_assignment[index]));
	}

	return _disarmed_value[index];
}

void MixingOutput::printStatus() const
{
	VYR_INFO("Param prefix: %s", _param_prefix);
	perf_print_counter(_control_latency_perf);

	if (_wq_switched) {
		VYR_INFO("Switched to rate_ctrl work queue");
	}

	vyr_printf("Channel Configuration:\n");

	for (int i = 0; i < _max_num_outputs; i++) {
		// Resolves the 65535 marker, so the printed figure is the value termination would send.
		const uint16_t failsafe = _failsafe_value[i] == kFailsafeFromFunction ? actualFailsafeValue(i) : _failsafe_value[i];
		vyr_printf("Channel %i: func: %3i, value: %i, failsafe: %d, disarmed: %d, min: %d, max: %d, center: %d\n", i,
			   static_cast<int>(output_function_value(_function_assignment[i])), _current_output_value[i], failsafe,
			   _disarmed_value[i], _min_value[i], _max_value[i], _center_value[i]);
	}
}
