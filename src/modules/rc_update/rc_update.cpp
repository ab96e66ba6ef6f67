/*
 * The radio-control channel mapper (rc_update.hpp).
 */
#define MODULE_NAME "rc_update"

#include "rc_update.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <vyr/print.h>
#include <vyr_platform_common/module_usage.h>

#include <float.h>
#include <math.h>
#include <new>
#include <stdio.h>
#include <string.h>

// Turns raw receiver frames into calibrated channels, stick setpoints and debounced switch
// positions, and lets channels steer parameters. Run() hands each new input_rc record to
// process_frame(), which calibrates it into _rc, publishes that and, while the signal is steady,
// updates the sticks, the switches and the steered parameters. These all read channels through
// _rc.function, a table from function to channel index that updateParams() fills, with -1 for an
// unmapped function. The table must therefore be filled before the parameter map is polled or a
// frame is handled.
extern "C" int rc_update_main(int argc, char *argv[]);

namespace rc_update
{

namespace
{

constexpr hrt_abstime kSignalGoodAfterUs = 100000;       // good frames before the signal counts again
constexpr hrt_abstime kButtonPressUs = 50000;            // a mode button held this long selects its slot
constexpr hrt_abstime kStickRepublishUs = 300000;        // still sticks are sent again after this
constexpr hrt_abstime kSwitchRepublishUs = 1000000;      // unchanged switches are sent again after this
constexpr hrt_abstime kParamsFromRcIntervalUs = 1000000; // parameters follow their channels at most this often
// Compared with a channel scaled to 0..1, so the termination switch is on above a channel value of
// +0.5.
constexpr float kTerminationThreshold = 0.75f;

// The channel index (0..17) of a mapping parameter (1..18); anything else is not mapped (-1).
int8_t channel_of(int32_t mapping)
{
	return (mapping >= 1 && mapping <= RCUpdate::RC_MAX_CHAN_COUNT) ? static_cast<int8_t>(mapping - 1) : -1;
}

// Limits the value before the cast, since converting a float outside the range of uint16_t is
// undefined. Fractions are cut off: 1499.9 becomes 1499.
uint16_t whole_us(float value)
{
	return static_cast<uint16_t>(math::constrain(value, 0.f, 65535.f));
}

// Two switch records mean the same positions (times and the change count are not compared).
bool same_positions(const manual_control_switches_s &a, const manual_control_switches_s &b)
{
	return a.mode_slot == b.mode_slot && a.arm_switch == b.arm_switch && a.return_switch == b.return_switch
	       && a.loiter_switch == b.loiter_switch && a.offboard_switch == b.offboard_switch
	       && a.kill_switch == b.kill_switch && a.termination_switch == b.termination_switch
	       && a.gear_switch == b.gear_switch && a.transition_switch == b.transition_switch
	       && a.photo_switch == b.photo_switch && a.video_switch == b.video_switch
	       && a.engage_main_motor_switch == b.engage_main_motor_switch
	       && a.payload_power_switch == b.payload_power_switch;
}

} // namespace

// Looks up the handles of the numbered parameters once, so that later updates need no search by
// name.
RCUpdate::RCUpdate() :
	ModuleParams(nullptr),
	WorkItem(MODULE_NAME, vyr::wq_configurations::hp_default),
	_loop_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle")),
	_loop_interval_perf(perf_alloc(PC_INTERVAL, MODULE_NAME": cycle interval")),
	_valid_data_interval_perf(perf_alloc(PC_INTERVAL, MODULE_NAME": valid data interval"))
{
	for (unsigned i = 0; i < RC_MAX_CHAN_COUNT; i++) {
		char name[17];
		// Parameter names count from 1 and the arrays from 0: RC1_MIN belongs to index 0.
		snprintf(name, sizeof(name), "RC%u_MIN", i + 1);
		_parameter_handles.min[i] = param_find(name);
		snprintf(name, sizeof(name), "RC%u_TRIM", i + 1);
		_parameter_handles.trim[i] = param_find(name);
		snprintf(name, sizeof(name), "RC%u_MAX", i + 1);
		_parameter_handles.max[i] = param_find(name);
		snprintf(name, sizeof(name), "RC%u_REV", i + 1);
		_parameter_handles.rev[i] = param_find(name);
	}

	for (unsigned i = 0; i < 3; i++) {
		char name[17];
		snprintf(name, sizeof(name), "RC_MAP_PARAM%u", i + 1);
		_parameter_handles.rc_map_param[i] = param_find(name);
		// No target is known until a parameter map names one.
		_parameter_handles.rc_param[i] = PARAM_INVALID;
	}

	// The delay applies to leaving the state named by the first argument: 100 ms from lost to
	// good, and below 50 ms from not pressed to pressed.
	_rc_signal_lost_hysteresis.set_hysteresis_time_from(true, kSignalGoodAfterUs);
	_button_pressed_hysteresis.set_hysteresis_time_from(false, kButtonPressUs);

	updateParams();
	// Has to follow updateParams(), because the poll skips entries whose function has no channel
	// yet.
	rc_parameter_map_poll(true);
}

RCUpdate::~RCUpdate()
{
	_input_rc_sub.unregisterCallback();
	perf_free(_loop_perf);
	perf_free(_loop_interval_perf);
	perf_free(_valid_data_interval_perf);
}

bool RCUpdate::init()
{
	if (!_input_rc_sub.registerCallback()) {
		VYR_ERR("callback registration failed");
		return false;
	}

	return true;
}

// Rebuilds the calibration and the function table from the parameters. Each call reads the stored
// trim again before the throttle correction at the end, so that correction does not build up over
// repeated updates.
void RCUpdate::updateParams()
{
	ModuleParams::updateParams();

	for (unsigned i = 0; i < RC_MAX_CHAN_COUNT; i++) {
		float value = 0.f;
		param_get(_parameter_handles.min[i], &value);
		_parameters.min[i] = whole_us(value);
		param_get(_parameter_handles.trim[i], &value);
		_parameters.trim[i] = whole_us(value);
		param_get(_parameter_handles.max[i], &value);
		_parameters.max[i] = whole_us(value);
		// Not reversed unless the parameter says otherwise; without this the maximum read just
		// before would be left in value.
		value = 1.f;
		param_get(_parameter_handles.rev[i], &value);
		_parameters.rev[i] = value < 0.f;
	}

	for (unsigned i = 0; i < 3; i++) {
		param_get(_parameter_handles.rc_map_param[i], &_parameters.rc_map_param[i]);
	}

	// The table is part of the _rc record, so it is published along with the channels.
	int8_t *f = _rc.function;
	f[rc_channels_s::FUNCTION_THROTTLE] = channel_of(_param_rc_map_throttle.get());
	f[rc_channels_s::FUNCTION_ROLL] = channel_of(_param_rc_map_roll.get());
	f[rc_channels_s::FUNCTION_PITCH] = channel_of(_param_rc_map_pitch.get());
	f[rc_channels_s::FUNCTION_YAW] = channel_of(_param_rc_map_yaw.get());
	f[rc_channels_s::FUNCTION_RETURN] = channel_of(_param_rc_map_return_sw.get());
	f[rc_channels_s::FUNCTION_LOITER] = channel_of(_param_rc_map_loiter_sw.get());
	f[rc_channels_s::FUNCTION_OFFBOARD] = channel_of(_param_rc_map_offb_sw.get());
	f[rc_channels_s::FUNCTION_FLAPS] = channel_of(_param_rc_map_flaps.get());
	f[rc_channels_s::FUNCTION_AUX_1] = channel_of(_param_rc_map_aux1.get());
	f[rc_channels_s::FUNCTION_AUX_2] = channel_of(_param_rc_map_aux2.get());
	f[rc_channels_s::FUNCTION_AUX_3] = channel_of(_param_rc_map_aux3.get());
	f[rc_channels_s::FUNCTION_AUX_4] = channel_of(_param_rc_map_aux4.get());
	f[rc_channels_s::FUNCTION_AUX_5] = channel_of(_param_rc_map_aux5.get());
	f[rc_channels_s::FUNCTION_AUX_6] = channel_of(_param_rc_map_aux6.get());

	for (unsigned i = 0; i < 3; i++) {
		f[rc_channels_s::FUNCTION_PARAM_1 + i] = channel_of(_parameters.rc_map_param[i]);
	}

	f[rc_channels_s::FUNCTION_KILLSWITCH] = channel_of(_param_rc_map_kill_sw.get());
	f[rc_channels_s::FUNCTION_TERMINATION] = channel_of(_param_rc_map_term_sw.get());
	f[rc_channels_s::FUNCTION_ARMSWITCH] = channel_of(_param_rc_map_arm_sw.get());
	f[rc_channels_s::FUNCTION_TRANSITION] = channel_of(_param_rc_map_trans_sw.get());
	f[rc_channels_s::FUNCTION_GEAR] = channel_of(_param_rc_map_gear_sw.get());
	f[rc_channels_s::FUNCTION_PAYLOAD_POWER] = channel_of(_param_rc_map_pay_sw.get());
	f[rc_channels_s::FUNCTION_ENGAGE_MAIN_MOTOR] = channel_of(_param_rc_map_eng_mot.get());

	// Mode buttons: the channels of the set bits, lowest first, fill the six slots in order.
	for (unsigned slot = 0; slot < manual_control_switches_s::MODE_SLOT_NUM; slot++) {
		// Clearing all slots first removes buttons that are no longer in the mask. An empty slot
		// reads as 0 in get_rc_value() and so does not pass the 0.5 needed for a press.
		f[rc_channels_s::FUNCTION_FLTBTN_SLOT_1 + slot] = -1;
	}

	const uint32_t buttons = static_cast<uint32_t>(_param_rc_map_fltm_btn.get());

	if (buttons != 0) {
		unsigned slot = 0;

		for (unsigned channel = 0; channel < RC_MAX_CHAN_COUNT && slot < manual_control_switches_s::MODE_SLOT_NUM;
		     channel++) {
			// A mask of 18 (binary 10010) has bits 1 and 4 set: channel index 1 fills the first
			// slot and index 4 the second. Set bits beyond the sixth are left out.
			if (buttons & (1u << channel)) {
				f[rc_channels_s::FUNCTION_FLTBTN_SLOT_1 + slot++] = static_cast<int8_t>(channel);
			}
		}
	}

	// One mapped stick is enough. The result becomes the valid flag of every stick setpoint.
	_rc_calibrated = _param_rc_chan_cnt.get() >= 1
			 && (_param_rc_map_throttle.get() > 0 || _param_rc_map_roll.get() > 0 || _param_rc_map_pitch.get() > 0
			     || _param_rc_map_yaw.get() > 0);

	const param_t mode_sw = param_find("RC_MAP_MODE_SW");
	int32_t mode_sw_value = 0;

	if (mode_sw != PARAM_INVALID && param_get(mode_sw, &mode_sw_value) == 0 && mode_sw_value != 0) {
		VYR_WARN("RC_MAP_MODE_SW deprecated");
		param_reset(mode_sw);
	}

	// A throttle calibrated with its trim at the bottom (top when reversed) spans -1..+1: the
	// middle of the range serves as its trim. The stored parameter stays as it is.
	const int8_t throttle = f[rc_channels_s::FUNCTION_THROTTLE];

	if (throttle >= 0) {
		// For a reversed channel the raw maximum is the stick's low end, because calibrated()
		// negates the value.
		const uint16_t bottom = _parameters.rev[throttle] ? _parameters.max[throttle] : _parameters.min[throttle];

		if (_parameters.trim[throttle] == bottom) {
			// With 1000/1000/2000 the trim becomes 1500, so 1000 gives -1, 1500 gives 0 and 2000
			// gives +1. Left at 1000, the output would jump from -1 to just above 0 at the first
			// microsecond of travel. The sum is computed as int and cannot overflow.
			_parameters.trim[throttle] = static_cast<uint16_t>((_parameters.min[throttle] + _parameters.max[throttle]) / 2);
		}
	}
}

// Resolves the parameter behind each mapped tuning channel when a new map arrives, so that
// set_params_from_rc() can use ready handles. The forced call also copies a map that was published
// before this object existed.
void RCUpdate::rc_parameter_map_poll(bool forced)
{
	if (!_rc_parameter_map_sub.updated() && !forced) {
		return;
	}

	_rc_parameter_map_sub.copy(&_rc_parameter_map);

	for (unsigned i = 0; i < 3; i++) {
		if (_rc.function[rc_channels_s::FUNCTION_PARAM_1 + i] < 0 || !_rc_parameter_map.valid[i]) {
			continue;
		}

		if (_rc_parameter_map.param_index[i] >= 0) {
			// An index that is not negative takes precedence over the name.
			_parameter_handles.rc_param[i] = param_for_used_index(static_cast<unsigned>(_rc_parameter_map.param_index[i]));

		} else {
			// Each name has 16 characters and its own terminator place; never trust the sender's.
			char name[17];
			memcpy(name, &_rc_parameter_map.param_id[i * 17], 16);
			name[16] = '\0';
			_parameter_handles.rc_param[i] = param_find(name);
		}
	}
}

// Writes the parameters that are tied to channels, each only when its channel has moved since the
// last call. A still channel thus does not overwrite a value set by other means.
void RCUpdate::set_params_from_rc()
{
	for (unsigned i = 0; i < 3; i++) {
		const uint8_t function = static_cast<uint8_t>(rc_channels_s::FUNCTION_PARAM_1 + i);

		if (_rc.function[function] < 0 || !_rc_parameter_map.valid[i]) {
			continue;
		}

		const float rc_value = get_rc_value(function, -1.f, 1.f);

		if (fabsf(rc_value - _param_rc_values[i]) > FLT_EPSILON) {
			// Remembered before the checks below, so a refused value is not tried again until the
			// channel moves.
			_param_rc_values[i] = rc_value;
			// With value0 0.5, scale 0.2 and a channel at 0.5 the result is 0.5 + 0.2 * 0.5 = 0.6,
			// then limited to the map's range.
			const float value = math::constrain(_rc_parameter_map.value0[i] + _rc_parameter_map.scale[i] * rc_value,
							    _rc_parameter_map.value_min[i], _rc_parameter_map.value_max[i]);
			const param_t param = _parameter_handles.rc_param[i];

			// An integer parameter takes the nearest whole number, not the float's bits. The map
			// comes from a ground station: a value the parameter does not allow is not written,
			// nor one that is no number or beyond the 32-bit integers (it has no nearest one).
			if (param_type(param) == PARAM_TYPE_INT32) {
				// Written as a negation so that NaN, for which each comparison is false, is
				// refused as well. The largest float below 2^31 is 2147483520, so whatever passes
				// fits into int32_t.
				if (!(fabsf(value) < 2147483648.f)) {
					continue;
				}

				const int32_t whole = static_cast<int32_t>(lroundf(value));
				param_set_checked(param, &whole);

			} else {
				param_set_checked(param, &value);
			}
		}
	}
}

// Converts a raw pulse width to -1..+1. With 1000/1500/2000 a raw 1750 gives 0 + 250 / 500 * 1 =
// 0.5, or -0.5 on a reversed channel; values outside the range stop at the ends.
float RCUpdate::calibrated(uint8_t i, uint16_t raw) const
{
	const float v = raw;
	const float min = _parameters.min[i];
	const float trim = _parameters.trim[i];
	const float max = _parameters.max[i];

	// Piecewise linear through (min, -1), (trim, 0), (max, +1).
	float start, end, start_value, end_value;

	if (v <= trim) {
		start = min;
		end = trim;
		start_value = -1.f;
		end_value = 0.f;

	} else {
		start = trim;
		end = max;
		start_value = 0.f;
		end_value = 1.f;
	}

	float value;

	if (v <= start) {
		value = start_value;

	} else if (v > end) {
		value = end_value;

	} else {
		// Here start < v <= end holds, so the divisor is above zero even when the trim equals one
		// of the ends.
		value = start_value + (v - start) / (end - start) * (end_value - start_value);
	}

	if (_parameters.rev[i]) {
		value = -value;
	}

	return isfinite(value) ? value : 0.f;
}

// Judges a single frame; the caller adds the delay before the signal counts as good again. The
// receiver's own flags come first, then the PPM pattern, then the configured threshold.
bool RCUpdate::frame_signal_lost(const input_rc_s &input_rc) const
{
	if (input_rc.rc_lost || input_rc.rc_failsafe || input_rc.channel_count <= 3) {
		return true;
	}

	// PPM receivers announce their own failsafe with one fixed 16-channel frame.
	if ((input_rc.input_source == input_rc_s::RC_INPUT_SOURCE_VYRFMU_PPM
	     || input_rc.input_source == input_rc_s::RC_INPUT_SOURCE_VYRIO_PPM)
	    && input_rc.channel_count == 16) {
		bool pattern = true;

		for (unsigned i = 0; i < 12 && pattern; i++) {
			const uint16_t v = input_rc.values[i];
			// Each of the first twelve channels must be 0 or within 1000..1004 and the last four
			// must be 0. One stick above 1004 is enough to make it an ordinary frame.
			pattern = v == 0 || (v >= 1000 && v <= 1004);
		}

		for (unsigned i = 12; i < 16 && pattern; i++) {
			pattern = input_rc.values[i] == 0;
		}

		if (pattern) {
			return true;
		}
	}

	const int32_t threshold = _param_rc_fails_thr.get();

	// Zero or less turns the threshold check off.
	if (threshold <= 0) {
		return false;
	}

	const int8_t channel = _param_rc_map_failsafe.get() == 0 ? _rc.function[rc_channels_s::FUNCTION_THROTTLE]
			       : channel_of(_param_rc_map_failsafe.get());

	if (channel < 0) {
		return false;
	}

	const int32_t raw = input_rc.values[channel];
	// The threshold works only outside the calibrated range, where a normal stick does not reach.
	// With a minimum of 1000 and a threshold of 900, raw 880 means lost and 950 does not; a
	// threshold of 1200 inside the range has no effect.
	return (threshold < _parameters.min[channel] && raw < threshold)
	       || (threshold > _parameters.max[channel] && raw > threshold);
}

// One cycle of the work item. Parameters and the map are refreshed before the frame, so the frame
// is already read with the new mapping.
void RCUpdate::Run()
{
	if (should_exit()) {
		// Unregistering first keeps new frames from scheduling this object while it is being taken
		// down.
		_input_rc_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	perf_begin(_loop_perf);
	perf_count(_loop_interval_perf);

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		// The content is not needed; copying it clears the updated flag.
		_parameter_update_sub.copy(&update);
		updateParams();
	}

	rc_parameter_map_poll();

	input_rc_s input_rc;

	if (_input_rc_sub.update(&input_rc)) {
		process_frame(input_rc);
	}

	perf_end(_loop_perf);
}

// Channels are published for every frame, also for a lost one, but sticks, switches and parameters
// are served only while the signal is steady: same source and channel count as the frame before,
// not lost, and close enough in time.
void RCUpdate::process_frame(const input_rc_s &input_rc)
{
	if (!input_rc.rc_lost) {
		if (input_rc.channel_count != _channel_count_previous && _channel_count_previous != 0) {
			VYR_WARN("channel count changed %d -> %d", _channel_count_previous, input_rc.channel_count);
		}

		if (input_rc.input_source != _input_source_previous && _input_source_previous != 0) {
			VYR_WARN("input source changed %d -> %d", _input_source_previous, input_rc.input_source);
		}
	}

	// Keeps the old values for the steadiness check further down, since the members take the new
	// ones right here.
	const uint8_t channel_count_previous = _channel_count_previous;
	const uint8_t input_source_previous = _input_source_previous;
	_channel_count_previous = input_rc.channel_count;
	_input_source_previous = input_rc.input_source;

	// A receiver may report more channels than the arrays hold; the loops and the final copy stay
	// within this limit.
	const uint8_t channel_limit = input_rc.channel_count < RC_MAX_CHAN_COUNT ? input_rc.channel_count : RC_MAX_CHAN_COUNT;

	if (channel_limit > _channel_count_max) {
		_channel_count_max = channel_limit;
	}

	// Uses raw values, as a threshold outside the calibrated range could not be seen once
	// calibrated() has limited the channel.
	const bool signal_lost = frame_signal_lost(input_rc);

	for (uint8_t i = 0; i < channel_limit; i++) {
		_rc.channels[i] = calibrated(i, input_rc.values[i]);
	}

	const hrt_abstime now = hrt_absolute_time();
	_rc_signal_lost_hysteresis.set_state_and_update(signal_lost, now);

	_rc.timestamp = input_rc.timestamp_last_signal;
	_rc.frame_drop_count = input_rc.rc_lost_frame_count;
	_rc.channel_count = input_rc.channel_count;
	_rc.rssi = static_cast<uint8_t>(input_rc.rssi);
	_rc.signal_lost = _rc_signal_lost_hysteresis.get_state();
	_rc_channels_pub.publish(_rc);

	if (input_rc.input_source == input_source_previous && input_rc.channel_count == channel_count_previous
	    && !_rc_signal_lost_hysteresis.get_state()) {

		const hrt_abstime signal = input_rc.timestamp_last_signal;

		// The signal must have advanced, but by less than the allowed interval. The first good
		// frame after a long gap fails this and only sets the new reference time; the next one is
		// used.
		if (signal > _last_timestamp_signal && signal < _last_timestamp_signal + VALID_DATA_MIN_INTERVAL_US) {
			perf_count(_valid_data_interval_perf);

			bool changed = false;

			for (uint8_t i = 0; i < channel_limit && !changed; i++) {
				changed = input_rc.values[i] != _rc_values_previous[i];
			}

			// Moving sticks are sent with every frame, still ones after 300 ms.
			if (changed || now > _last_manual_control_input_publish + kStickRepublishUs) {
				UpdateManualControlInput(signal);
			}

			// Called even when no raw value changed, because debouncing and the button hold time
			// need successive frames.
			UpdateManualSwitches(signal);

			if (now > _last_rc_to_param_map_time + kParamsFromRcIntervalUs) {
				set_params_from_rc();
				_last_rc_to_param_map_time = now;
			}
		}

		_last_timestamp_signal = signal;

	} else if (_manual_switches_last_publish.timestamp_sample != 0) {
		// Forget what was published, so that the next good frames publish the switches again.
		_manual_switches_last_publish = manual_control_switches_s{};
	}

	// Runs for lost frames too, so the next comparison is with the frame directly before it.
	memcpy(_rc_values_previous, input_rc.values, channel_limit * sizeof(_rc_values_previous[0]));
}

// An unmapped function reads as 0, the centre of a stick, even where 0 is not the low end.
float RCUpdate::get_rc_value(uint8_t function, float min_value, float max_value) const
{
	const int8_t channel = _rc.function[function];
	return channel >= 0 ? math::constrain(_rc.channels[channel], min_value, max_value) : 0.f;
}

uint8_t RCUpdate::getRCSwitchOnOffPosition(uint8_t function, float threshold) const
{
	if (_rc.function[function] < 0) {
		return manual_control_switches_s::SWITCH_POS_NONE;
	}

	// Scales -1..+1 to 0..1. A threshold of 0.75 means on above 0.75, that is a channel above
	// +0.5; a negative one reverses the switch, so -0.25 means on below 0.25.
	const float value = 0.5f * _rc.channels[_rc.function[function]] + 0.5f;
	const bool on = threshold < 0.f ? value < -threshold : value > threshold;
	return on ? manual_control_switches_s::SWITCH_POS_ON : manual_control_switches_s::SWITCH_POS_OFF;
}

uint8_t RCUpdate::getRCSwitch3WayPosition(uint8_t function, float on_threshold, float mid_threshold) const
{
	if (_rc.function[function] < 0) {
		return manual_control_switches_s::SWITCH_POS_NONE;
	}

	const float value = 0.5f * _rc.channels[_rc.function[function]] + 0.5f;

	// With both thresholds negative the roles swap: for on -0.75 and middle -0.25 a value below
	// 0.25 is on, below 0.75 middle, and the rest off. With 0.75 and 0.25 it is on above 0.75 and
	// middle above 0.25. Testing on first matters, as each on value also meets the middle
	// condition.
	if ((on_threshold >= 0.f && value > on_threshold) || (on_threshold < 0.f && value < -mid_threshold)) {
		return manual_control_switches_s::SWITCH_POS_ON;
	}

	if ((mid_threshold >= 0.f && value > mid_threshold) || (mid_threshold < 0.f && value < -on_threshold)) {
		return manual_control_switches_s::SWITCH_POS_MIDDLE;
	}

	return manual_control_switches_s::SWITCH_POS_OFF;
}

// Divides the channel range into six mode slots, numbered from 1.
uint8_t RCUpdate::mode_slot_of(float value)
{
	if (!isfinite(value)) {
		return manual_control_switches_s::MODE_SLOT_NONE;
	}

	const float v = math::constrain(value, -1.f, 1.f);
	// -1 gives 1.39 and slot 1, 0 gives 4.25 and slot 4. +1 gives 7.10, which the last line limits
	// to slot 6.
	const float slot = (((v + 1.05f) * 6.f + 1.f / 6.f) / 2.1f) + 1.f / 6.f + 1.f;
	const uint8_t whole = static_cast<uint8_t>(static_cast<unsigned>(slot) & 0xffu);
	return whole < manual_control_switches_s::MODE_SLOT_NUM ? whole : manual_control_switches_s::MODE_SLOT_NUM;
}

// Returns the slot of a button once it has been held long enough, otherwise no slot. If several
// are pressed, the lowest slot wins.
uint8_t RCUpdate::mode_slot_from_buttons(hrt_abstime timestamp_sample)
{
	bool consistent_press = false;

	for (uint8_t slot = 0; slot < manual_control_switches_s::MODE_SLOT_NUM; slot++) {
		if (get_rc_value(static_cast<uint8_t>(rc_channels_s::FUNCTION_FLTBTN_SLOT_1 + slot), -1.f, 1.f) > 0.5f) {
			// Compared with the slot of the last press before that is replaced, so a change to
			// another button reads as not pressed for one frame and the new button has to earn its
			// own hold time.
			consistent_press = _potential_button_press_slot == slot + 1;
			_potential_button_press_slot = static_cast<uint8_t>(slot + 1);
			break;
		}
	}

	_button_pressed_hysteresis.set_state_and_update(consistent_press, timestamp_sample);
	return _button_pressed_hysteresis.get_state() ? _potential_button_press_slot : manual_control_switches_s::MODE_SLOT_NONE;
}

// Reads all switches, then publishes them on a change, or once a second if they stay the same.
void RCUpdate::UpdateManualSwitches(hrt_abstime timestamp_sample)
{
	manual_control_switches_s switches{};
	switches.timestamp_sample = timestamp_sample;

	// A mode channel takes precedence over mode buttons; with neither mapped the slot keeps its
	// zero-initialised value.
	if (_param_rc_map_fltmode.get() > 0) {
		const int8_t channel = channel_of(_param_rc_map_fltmode.get());
		switches.mode_slot = channel >= 0 ? mode_slot_of(_rc.channels[channel]) : manual_control_switches_s::MODE_SLOT_NONE;

	} else if (_param_rc_map_fltm_btn.get() > 0) {
		switches.mode_slot = mode_slot_from_buttons(timestamp_sample);
	}

	switches.return_switch = getRCSwitchOnOffPosition(rc_channels_s::FUNCTION_RETURN, _param_rc_return_th.get());
	switches.loiter_switch = getRCSwitchOnOffPosition(rc_channels_s::FUNCTION_LOITER, _param_rc_loiter_th.get());
	switches.offboard_switch = getRCSwitchOnOffPosition(rc_channels_s::FUNCTION_OFFBOARD, _param_rc_offb_th.get());
	switches.kill_switch = getRCSwitchOnOffPosition(rc_channels_s::FUNCTION_KILLSWITCH,
			       _param_rc_killswitch_th.get());
	switches.termination_switch = getRCSwitchOnOffPosition(rc_channels_s::FUNCTION_TERMINATION,
				      kTerminationThreshold);
	switches.arm_switch = getRCSwitchOnOffPosition(rc_channels_s::FUNCTION_ARMSWITCH, _param_rc_armswitch_th.get());
	switches.transition_switch = getRCSwitchOnOffPosition(rc_channels_s::FUNCTION_TRANSITION,
				     _param_rc_trans_th.get());
	switches.gear_switch = getRCSwitchOnOffPosition(rc_channels_s::FUNCTION_GEAR, _param_rc_gear_th.get());
	switches.engage_main_motor_switch = getRCSwitchOnOffPosition(rc_channels_s::FUNCTION_ENGAGE_MAIN_MOTOR,
					    _param_rc_eng_mot_th.get());
	switches.payload_power_switch = getRCSwitch3WayPosition(rc_channels_s::FUNCTION_PAYLOAD_POWER,
					_param_rc_payload_th.get(), _param_rc_payload_midth.get());

	// Debouncing: only positions read in two frames in a row count.
	if (same_positions(switches, _manual_switches_previous)
	    && switches.timestamp_sample < _manual_switches_previous.timestamp_sample + VALID_DATA_MIN_INTERVAL_US) {

		const hrt_abstime now = hrt_absolute_time();
		bool publish = false;
		// Taken from the last published record, so a repeat keeps the count and a change of any
		// number of switches raises it by one.
		uint32_t switch_changes = _manual_switches_last_publish.switch_changes;

		if (!same_positions(switches, _manual_switches_last_publish)) {
			switch_changes++;
			publish = true;

		} else if (now >= _manual_switches_last_publish.timestamp + kSwitchRepublishUs) {
			publish = true;
		}

		if (publish) {
			_manual_switches_last_publish = switches;
			_manual_switches_last_publish.switch_changes = switch_changes;
			// The positions were first seen in the frame before this one, so that frame's time is
			// published as the sample time. Set after the copy, which would overwrite it.
			_manual_switches_last_publish.timestamp_sample = _manual_switches_previous.timestamp_sample;
			_manual_switches_last_publish.timestamp = now;
			_manual_control_switches_pub.publish(_manual_switches_last_publish);
		}
	}

	// Stored even when nothing was published; the next frame needs it to confirm a new position.
	_manual_switches_previous = switches;
}

void RCUpdate::UpdateManualControlInput(hrt_abstime timestamp_sample)
{
	manual_control_setpoint_s input{};
	input.timestamp_sample = timestamp_sample;
	input.roll = get_rc_value(rc_channels_s::FUNCTION_ROLL, -1.f, 1.f);
	input.pitch = get_rc_value(rc_channels_s::FUNCTION_PITCH, -1.f, 1.f);
	input.yaw = get_rc_value(rc_channels_s::FUNCTION_YAW, -1.f, 1.f);
	input.throttle = get_rc_value(rc_channels_s::FUNCTION_THROTTLE, -1.f, 1.f);
	input.flaps = get_rc_value(rc_channels_s::FUNCTION_FLAPS, -1.f, 1.f);
	input.aux1 = get_rc_value(rc_channels_s::FUNCTION_AUX_1, -1.f, 1.f);
	input.aux2 = get_rc_value(rc_channels_s::FUNCTION_AUX_2, -1.f, 1.f);
	input.aux3 = get_rc_value(rc_channels_s::FUNCTION_AUX_3, -1.f, 1.f);
	input.aux4 = get_rc_value(rc_channels_s::FUNCTION_AUX_4, -1.f, 1.f);
	input.aux5 = get_rc_value(rc_channels_s::FUNCTION_AUX_5, -1.f, 1.f);
	input.aux6 = get_rc_value(rc_channels_s::FUNCTION_AUX_6, -1.f, 1.f);
	// Sticks are published without a usable mapping too, but marked as not valid.
	input.valid = _rc_calibrated;
	input.data_source = manual_control_setpoint_s::SOURCE_RC;
	input.timestamp = hrt_absolute_time();
	_manual_control_input_pub.publish(input);
	// Starts the 300 ms wait after which process_frame() repeats still sticks.
	_last_manual_control_input_publish = input.timestamp;
}

int RCUpdate::task_spawn(int argc, char *argv[])
{
	RCUpdate *instance = new (std::nothrow) RCUpdate();

	if (instance == nullptr) {
		VYR_ERR("alloc failed");
		return -ENOMEM;
	}

	// Stored before init(), since frames can schedule the object as soon as the callback is
	// registered.
	_object.store(instance);
	_task_id = task_id_is_work_queue;

	if (instance->init()) {
		return 0;
	}

	// init() fails only when the registration does, so no callback refers to the object and it can
	// be deleted here.
	_object.store(nullptr);
	_task_id = -1;
	delete instance;
	return -1;
}

int RCUpdate::print_status()
{
	VYR_INFO("Running");

	if (_channel_count_max > 0) {
		vyr_printf(" #  MIN  MAX TRIM REV\n");

		// Lists as many channels as the largest frame so far had. The trim is the one in use,
		// which for the throttle may be the middle of the range instead of the stored parameter.
		for (uint8_t i = 0; i < _channel_count_max; i++) {
			vyr_printf("%2d %4d %4d %4d %3d\n", i, _parameters.min[i], _parameters.max[i], _parameters.trim[i],
				   static_cast<int>(_parameters.rev[i]));
		}
	}

	perf_print_counter(_loop_perf);
	perf_print_counter(_loop_interval_perf);
	perf_print_counter(_valid_data_interval_perf);
	return 0;
}

int RCUpdate::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

int RCUpdate::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("rc_update", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the channel mapper");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

} // namespace rc_update

// Lies outside the namespace to match the extern "C" declaration above, which gives the command
// its plain, unmangled name.
int rc_update_main(int argc, char *argv[])
{
	return rc_update::RCUpdate::main(argc, argv);
}
