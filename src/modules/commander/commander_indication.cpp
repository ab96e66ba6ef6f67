// The commander's part of the status indication: tunes and LEDs from the vehicle state, once per
// cycle after the publications.
#define MODULE_NAME "commander"

#include "Commander.hpp"

#include "indication.hpp"

#include <vEDO/topics/cpuload.h>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/tune_control.h>
#include <vyr_common/log.h>

// Turns the vehicle state into sound and light, and takes up finished jobs of the worker thread.
// The tune and LED methods each walk a chain of conditions in which the first match wins, so the
// order of the branches is the priority. They keep their memory between calls in members (tune
// played, overload start, last toggle times), so blinking and delays work only if they are called
// again and again.
void Commander::setWorkerMagQuickData(float heading_rad, float lat, float lon)
{
	_worker_thread.setMagQuickData(heading_rad, lat, lon);
}

void Commander::checkWorkerThread()
{
	if (!_worker_thread.hasResult()) {
		return;
	}

	const int result = _worker_thread.getResultAndReset();
	// Cleared for any result, so a failed job cannot leave ESC calibration mode set.
	_actuator_armed.in_esc_calibration_mode = false;

	// Jobs that ran without the calibration flag end without a tune.
	if (_vehicle_status.calibration_enabled) {
		_vehicle_status.calibration_enabled = false;

		if (result == 0) {
			indication::tune_positive(true);

		} else {
			indication::tune_negative(true);
		}
	}

	// The cycle has published already: the vehicle is free to arm again from now, not from the
	// next periodic record.
	publishStatus(true);
}

void Commander::updateTunes()
{
	const bool armed = isArmed();
	const bool hil = _vehicle_status.hil_state == vehicle_status_s::HIL_STATE_ON;

	// The latch lets the arming tune through once per arming; later armed cycles fall through to
	// the warnings below.
	if (armed && !_arm_tune_played) {
		indication::set_tune(tune_control_s::TUNE_ID_ARMING_WARNING);
		_arm_tune_played = true;

	} else if (!_vehicle_status.usb_connected && !hil && _battery_warning == 2) {
		// With USB connected, level 2 matches neither battery branch and falls on to the failsafe
		// test.
		indication::set_tune(tune_control_s::TUNE_ID_BATTERY_WARNING_FAST);

	} else if (!hil && _battery_warning == 1) {
		indication::set_tune(tune_control_s::TUNE_ID_BATTERY_WARNING_SLOW);

	} else if (_vehicle_status.failsafe && armed) {
		indication::tune_failsafe(true);

	} else if (_multicopter_throw_launch.isReadyToThrow()) {
		indication::set_tune(tune_control_s::TUNE_ID_ARMING_WARNING);

	} else {
		indication::set_tune(tune_control_s::TUNE_ID_STOP);
	}

	if (!armed) {
		// The latch is still set in the first disarmed cycle, so the disarm tune sounds once;
		// clearing it readies the next arming tune.
		if (_arm_tune_played) {
			indication::tune_neutral(true);
		}

		_arm_tune_played = false;
	}
}

void Commander::control_status_leds(bool changed, uint8_t battery_warning)
{
	switch (indication::blink_msg_state()) {
	case 1:
		// Leaving here also skips the load sample and both board LEDs.
		return; // a notification flashes

	case 2:
		// Forces the colour to be written again although no state changed.
		changed = true;
		break;

	default:
		break;
	}

	const hrt_abstime now = hrt_absolute_time();
	cpuload_s cpuload;

	if (_cpuload_sub.update(&cpuload)) {
		const float cpu_max = _param_com_cpu_max.get();
		// Load is a fraction and the limit a percentage: 0.95 against 90 gives 95 > 90. A limit of
		// zero turns off the CPU test, but the RAM test stays.
		const bool overload = (cpu_max >= 1.19e-7f && cpuload.load * 100.f > cpu_max) || cpuload.ram_usage > 0.99f;

		if (overload) {
			if (_overload_start == 0) {
				// Set by the first overloaded sample only, so the delay runs from the onset. Zero
				// stands for no overload.
				_overload_start = now;
			}

		} else {
			_overload_start = 0;
		}
	}

	const bool overloaded = _overload_start != 0;
	const bool armed = isArmed();
	// In microseconds: an onset at 10,000,000 shows from 10,250,000 when disarmed, but from
	// 10,001,000 when armed.
	const hrt_abstime overload_delay = armed ? 1'000 : 250'000;
	const bool overload_shown = overloaded && now >= _overload_start + overload_delay;

	// The overload colour is due only after its delay: looked at again when that passes, not
	// just at the next change of state.
	if (changed || overloaded != _last_overload || overload_shown != _last_overload_shown) {
		uint8_t color;
		uint8_t mode;

		if (overload_shown) {
			color = led_control_s::COLOR_PURPLE;
			mode = led_control_s::MODE_BLINK_FAST;

		} else if (_multicopter_throw_launch.isReadyToThrow()) {
			color = led_control_s::COLOR_YELLOW;
			mode = led_control_s::MODE_BLINK_FAST;

		} else if (!armed && !_vehicle_status.pre_flight_checks_pass) {
			color = led_control_s::COLOR_RED;
			mode = led_control_s::MODE_BLINK_FAST;

		} else {
			mode = armed ? led_control_s::MODE_ON : led_control_s::MODE_BREATHE;

			if (_vehicle_status.failsafe) {
				color = led_control_s::COLOR_PURPLE;

			} else if (battery_warning == 1) {
				color = led_control_s::COLOR_AMBER;

			} else if (battery_warning == 2) {
				color = led_control_s::COLOR_RED;

			} else if (_failsafe_flags.home_position_invalid) {
				color = led_control_s::COLOR_BLUE;

			} else {
				// Green needs both a valid home and a valid global position.
				color = _failsafe_flags.global_position_invalid ? led_control_s::COLOR_BLUE : led_control_s::COLOR_GREEN;
			}
		}

		indication::rgbled_set_color_and_mode(color, mode);
		// Stored only when the colour is written, so the next call compares with what is on
		// display.
		_last_overload = overloaded;
		_last_overload_shown = overload_shown;
	}

	// Board LED 1: the arming state.
	if (armed) {
		if (_vehicle_status.failsafe) {
			if (now >= _led_armed_state_toggle + 250'000) {
				_led_armed_state_toggle = now;
				indication::led_toggle(1);
			}

		} else {
			indication::led_off(1);
		}

	} else {
		// Toggles each second when the checks pass, every 100 ms when they fail.
		const hrt_abstime period = _vehicle_status.pre_flight_checks_pass ? 1'000'000 : 100'000;

		if (now >= _led_armed_state_toggle + period) {
			_led_armed_state_toggle = now;
			indication::led_toggle(1);
		}
	}

	// Board LED 0: overload.
	if (overloaded) {
		// Follows the raw overload, without the delay of the colour LED.
		if (now >= _led_overload_toggle + 50'000) {
			_led_overload_toggle = now;
			indication::led_toggle(0);
		}

	} else {
		indication::led_off(0);
	}
}
