#include "led.h"

#include <math.h>

namespace
{

// One step of blink time: 0.1 ms.
constexpr uint64_t BLINK_TIME_UNIT_US = 100;

// Largest blink counts that stay below the endless range with their pattern intact: 122 blinks
// (two steps each), 24 flashes (ten steps each).
constexpr uint8_t MAX_FINITE_BLINKS = 122;
constexpr uint8_t MAX_FINITE_FLASHES = 24;

constexpr bool is_blinking(uint8_t mode)
{
	return mode == led_control_s::MODE_BLINK_SLOW || mode == led_control_s::MODE_BLINK_NORMAL
	       || mode == led_control_s::MODE_BLINK_FAST || mode == led_control_s::MODE_FLASH;
}

constexpr uint16_t blink_period(uint8_t mode)
{
	switch (mode) {
	case led_control_s::MODE_BLINK_SLOW: return LedController::BLINK_SLOW_DURATION;

	case led_control_s::MODE_BLINK_NORMAL: return LedController::BLINK_NORMAL_DURATION;

	default: return LedController::BLINK_FAST_DURATION; // fast blinking and flashing
	}
}

} // namespace

LedController::LedController() :
	ModuleParams(nullptr)
{
	_led_control_sub_lost_perf = perf_alloc(PC_COUNT, "uavcan: led_control message missed");
	updateParams();
}

LedController::~LedController()
{
	perf_free(_led_control_sub_lost_perf);
}

void LedController::updateParams()
{
	ModuleParams::updateParams();

	float max_brightness = _param_sys_rgb_maxbrt.get();

	if (!isfinite(max_brightness)) {
		return;
	}

	max_brightness = (max_brightness < 0.f) ? 0.f : (max_brightness > 1.f) ? 1.f : max_brightness;
	const uint8_t new_max = static_cast<uint8_t>(lroundf(max_brightness * 255.f));

	if (new_max != _max_brightness) {
		_max_brightness = new_max;
		_force_update = true;
	}
}

void LedController::NextState::set(const led_control_s &request)
{
	color = request.color;
	mode = request.mode;
	num_blinks = request.num_blinks;
	priority = (request.priority > led_control_s::MAX_PRIORITY) ? led_control_s::MAX_PRIORITY : request.priority;
}

int LedController::PerLedData::shown_priority() const
{
	for (int p = NUM_PRIORITIES - 1; p >= 0; p--) {
		if (priority[p].mode != led_control_s::MODE_DISABLED) {
			return p;
		}
	}

	return -1;
}

void LedController::PerLedData::apply_next_state()
{
	PerPriorityData &slot = priority[next_state.priority];
	slot.color = next_state.color;
	slot.mode = next_state.mode;

	if (next_state.num_blinks == 0) {
		slot.blink_times_left = BLINK_ENDLESS;

	} else if (next_state.mode == led_control_s::MODE_FLASH) {
		// Ten steps per flash; a larger count would wrap the 8-bit counter or run into the
		// endless range, so it is limited.
		const uint8_t flashes = next_state.num_blinks > MAX_FINITE_FLASHES ? MAX_FINITE_FLASHES : next_state.num_blinks;
		slot.blink_times_left = static_cast<uint8_t>(flashes * 10);

	} else {
		const uint8_t blinks = next_state.num_blinks > MAX_FINITE_BLINKS ? MAX_FINITE_BLINKS : next_state.num_blinks;
		slot.blink_times_left = static_cast<uint8_t>(blinks * 2);
	}
}

bool LedController::take_request(const led_control_s &request)
{
	NextState incoming;
	incoming.set(request);
	bool slot_changed = false;

	for (int i = 0; i < BOARD_MAX_LEDS; i++) {
		if ((request.led_mask & (1u << i)) == 0) {
			continue;
		}

		PerLedData &led = _states[i];

		if (led.next_state.is_valid() && led.next_state.priority > incoming.priority) {
			// A higher-priority state is waiting: the new one goes straight into its own slot,
			// where it shows once the higher one ends.
			const NextState pending = led.next_state;
			led.next_state = incoming;
			led.apply_next_state();
			led.next_state = pending;
			slot_changed = true;

		} else {
			// A waiting state of lower (or equal) priority is not lost: it takes its slot now.
			if (led.next_state.is_valid()) {
				led.apply_next_state();
				slot_changed = true;
			}

			led.next_state = incoming;
		}
	}

	return slot_changed;
}

int LedController::update(LedControlData &control_data)
{
	if (_parameter_update_sub.updated()) {
		parameter_update_s parameter_update;
		_parameter_update_sub.copy(&parameter_update);
		updateParams();
	}

	bool had_changes = false;

	// Every queued request, oldest first; a jump in the generation means records were lost.
	led_control_s request;

	for (;;) {
		const bool was_attached = _led_control_sub.valid();
		const uint32_t last_generation = _led_control_sub.get_last_generation();

		if (!_led_control_sub.update(&request)) {
			break;
		}

		if (was_attached && _led_control_sub.get_last_generation() != last_generation + 1) {
			perf_count(_led_control_sub_lost_perf);
		}

		had_changes |= take_request(request);
	}

	// Time since the last call, in 0.1 ms; the remainder is kept for the next call. After a
	// long pause, at most one u16 range of blink time is caught up.
	const hrt_abstime now = hrt_absolute_time();

	if (_last_update_call == 0 || now < _last_update_call) {
		_last_update_call = now;
	}

	uint64_t steps = (now - _last_update_call) / BLINK_TIME_UNIT_US;
	_last_update_call += steps * BLINK_TIME_UNIT_US;

	if (steps > UINT16_MAX) {
		steps = UINT16_MAX;
	}

	bool any_blinking = false;
	bool blink_changed = false;
	_breathe_enabled = false;

	for (PerLedData &led : _states) {
		const int shown = led.shown_priority();

		if (shown < 0) {
			continue;
		}

		PerPriorityData &slot = led.priority[shown];

		if (is_blinking(slot.mode)) {
			any_blinking = true;
			const uint32_t period = blink_period(slot.mode);
			uint32_t t = led.current_blinking_time + static_cast<uint32_t>(steps);

			while (t > period) {
				t -= period;
				blink_changed = true;

				if (slot.blink_times_left == BLINK_ENDLESS) {
					slot.blink_times_left = BLINK_ENDLESS_TOP;

				} else if (--slot.blink_times_left == 0) {
					// Done: the state below shows, from the start of its own period.
					slot.mode = led_control_s::MODE_DISABLED;
					t = 0;
					break;
				}
			}

			led.current_blinking_time = static_cast<uint16_t>(t);

		} else if (slot.mode == led_control_s::MODE_BREATHE) {
			_breathe_enabled = true;
			led.current_blinking_time = static_cast<uint16_t>((led.current_blinking_time + steps) % BREATHE_DURATION);
		}
	}

	// Waiting states are taken at a blink edge, or at once when nothing blinks.
	if (!any_blinking || blink_changed) {
		for (PerLedData &led : _states) {
			if (!led.next_state.is_valid()) {
				continue;
			}

			if (static_cast<int>(led.next_state.priority) >= led.shown_priority()) {
				led.current_blinking_time = 0;
			}

			led.apply_next_state();
			led.next_state.reset();
			had_changes = true;

			const int shown = led.shown_priority();

			if (shown >= 0 && led.priority[shown].mode == led_control_s::MODE_BREATHE) {
				_breathe_enabled = true;
			}
		}
	}

	if (!(had_changes || blink_changed || _force_update || _breathe_enabled)) {
		return 0;
	}

	compute_output(control_data);
	_force_update = false;
	return 1;
}

void LedController::compute_output(LedControlData &control_data) const
{
	for (int i = 0; i < BOARD_MAX_LEDS; i++) {
		LedControlDataSingle &out = control_data.leds[i];
		out.color = led_control_s::COLOR_OFF;
		out.brightness = _max_brightness;

		const PerLedData &led = _states[i];
		const int shown = led.shown_priority();

		if (shown < 0) {
			continue;
		}

		const PerPriorityData &slot = led.priority[shown];

		switch (slot.mode) {
		case led_control_s::MODE_ON:
			out.color = slot.color;
			break;

		case led_control_s::MODE_BLINK_SLOW:
		case led_control_s::MODE_BLINK_NORMAL:
		case led_control_s::MODE_BLINK_FAST:
			if (slot.blink_times_left % 2 == 0) {
				out.color = slot.color;
			}

			break;

		case led_control_s::MODE_FLASH:
			// Two short flashes in every ten steps.
			if (slot.blink_times_left % 2 == 0 && slot.blink_times_left % 10 > 5) {
				out.color = slot.color;
			}

			break;

		case led_control_s::MODE_BREATHE: {
				// Brightness rises with the square of 64 steps of 25 ms, then falls.
				const unsigned t = led.current_blinking_time;
				const unsigned half = BREATHE_DURATION / 2;
				const unsigned k = (t < half) ? t / 250 : 64 - t / 250;
				out.color = slot.color;
				out.brightness = static_cast<uint8_t>(k * k * _max_brightness / 1024);
				break;
			}

		default: // MODE_OFF and unknown modes
			break;
		}
	}
}
