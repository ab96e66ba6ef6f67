/*
 * LedController: merges the LED requests of the system (led_control records of priority 0 to 2)
 * into the colour and brightness of each of up to 4 LEDs, with blinking, flashing and breathing.
 *
 * Each LED keeps one state per priority; the highest priority whose state is not MODE_DISABLED is
 * shown. A blinking or flashing state with a count ends by itself (its slot becomes disabled) and
 * uncovers the state below it. A new request waits until the LEDs next change (or is taken at once
 * when nothing blinks), so that blink patterns are not cut short.
 *
 * Reads led_control and parameter_update (at most once per second; SYS_RGB_MAXBRT caps the
 * brightness). The LED driver calls update() periodically (every 50 ms or faster for smooth
 * breathing) from its own thread; the object is not locked.
 */
#pragma once

#include <lib/perf/perf_counter.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/parameter_update.h>
#include <vyr_platform_common/module_params.h>

#include <drivers/drv_hrt.h>

#include <stdint.h>

#define BOARD_MAX_LEDS 4

struct LedControlDataSingle {
	uint8_t color{led_control_s::COLOR_OFF};
	uint8_t brightness{0}; // 0 to 255
};

struct LedControlData {
	LedControlDataSingle leds[BOARD_MAX_LEDS];
};

class LedController : public ModuleParams
{
public:
	LedController();
	~LedController() override;

	LedController(const LedController &) = delete;
	LedController &operator=(const LedController &) = delete;

	/* Takes new requests and lets the blink time pass. Returns 1 when the LED output changed
	 * (control_data then holds it), 0 otherwise (control_data untouched). */
	int update(LedControlData &control_data);

	void updateParams() override;

	/* Blink periods in 0.1 ms. */
	static constexpr uint16_t BLINK_SLOW_DURATION = 20000;
	static constexpr uint16_t BLINK_NORMAL_DURATION = 5000;
	static constexpr uint16_t BLINK_FAST_DURATION = 1000;
	static constexpr uint16_t BREATHE_DURATION = 16000;

private:
	static constexpr uint8_t NUM_PRIORITIES = led_control_s::MAX_PRIORITY + 1;
	static constexpr uint8_t NO_PENDING_PRIORITY = NUM_PRIORITIES;

	// Blink count of a request without end: counts 255 down to 246 and starts over, so the
	// parity (on/off) and the flash pattern run on without reaching 0.
	static constexpr uint8_t BLINK_ENDLESS = 246;
	static constexpr uint8_t BLINK_ENDLESS_TOP = 255;

	struct PerPriorityData {
		uint8_t color{led_control_s::COLOR_OFF};
		uint8_t mode{led_control_s::MODE_DISABLED};
		uint8_t blink_times_left{0};
	};

	struct NextState {
		uint8_t color{led_control_s::COLOR_OFF};
		uint8_t mode{led_control_s::MODE_DISABLED};
		uint8_t num_blinks{0};
		uint8_t priority{NO_PENDING_PRIORITY};

		bool is_valid() const { return priority != NO_PENDING_PRIORITY; }
		void reset() { priority = NO_PENDING_PRIORITY; }
		void set(const led_control_s &request);
	};

	struct PerLedData {
		PerPriorityData priority[NUM_PRIORITIES];
		uint16_t current_blinking_time{0}; // 0.1 ms into the shown state's blink period
		NextState next_state;

		/* The highest priority whose state is not disabled, -1 for none. */
		int shown_priority() const;

		/* Writes the pending state into its priority slot. */
		void apply_next_state();
	};

	/* Takes one led_control request; whether a slot changed. */
	bool take_request(const led_control_s &request);

	void compute_output(LedControlData &control_data) const;

	PerLedData _states[BOARD_MAX_LEDS];

	vEDO::Subscription _led_control_sub{ORB_ID(led_control)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1'000'000};

	hrt_abstime _last_update_call{0};
	perf_counter_t _led_control_sub_lost_perf{nullptr};

	uint8_t _max_brightness{255};
	bool _force_update{true};   // output the state even without a change (first call, brightness)
	bool _breathe_enabled{false}; // some LED breathes: its brightness changes on every call

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::SYS_RGB_MAXBRT>) _param_sys_rgb_maxbrt
	)
};
