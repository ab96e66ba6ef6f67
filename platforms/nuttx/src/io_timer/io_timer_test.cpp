/*
 * Timer layer and PWM outputs against the output timer models.
 */
#include "io_timer_fixture.h"

#include <drivers/drv_pwm_output.h>
#include <vyr/gpio.h>

#include <errno.h>
#include <string>

namespace
{

using IoTimerTest = IoTimerFixture;

// Programs outputs through the PWM and timer layer calls, then reads the simulated timers and pins
// back to check what was set up. The up_pwm_servo functions act on masks of outputs or on rate
// groups, while the io_timer functions beneath them also set up single outputs in a given mode.
// Outputs on one timer share its owner, period and kind of use, so many expected masks cover whole
// timers. The timer layer keeps its state between calls, so the tables whose rows need a free
// output reset it before each row.
TEST_F(IoTimerTest, EveryOutputDrivesItsTimerChannelOnItsPin)
{
	struct Case {
		unsigned output;
		uint32_t base;
		unsigned timer_channel;
		uint32_t pin;       // port and pin
		uint32_t af;
	};
	const Case cases[] = {
		{0, VYR_TIM3_BASE, 3, VYR_GPIO_PORTB | VYR_GPIO_PIN(0), 2},
		{1, VYR_TIM3_BASE, 4, VYR_GPIO_PORTB | VYR_GPIO_PIN(1), 2},
		{2, VYR_TIM5_BASE, 1, VYR_GPIO_PORTA | VYR_GPIO_PIN(0), 2},
		{3, VYR_TIM5_BASE, 2, VYR_GPIO_PORTA | VYR_GPIO_PIN(1), 2},
		{4, VYR_TIM5_BASE, 3, VYR_GPIO_PORTA | VYR_GPIO_PIN(2), 2},
		{5, VYR_TIM5_BASE, 4, VYR_GPIO_PORTA | VYR_GPIO_PIN(3), 2},
		{6, VYR_TIM4_BASE, 1, VYR_GPIO_PORTD | VYR_GPIO_PIN(12), 2},
		{7, VYR_TIM4_BASE, 2, VYR_GPIO_PORTD | VYR_GPIO_PIN(13), 2},
		{8, VYR_TIM4_BASE, 3, VYR_GPIO_PORTD | VYR_GPIO_PIN(14), 2},
		{9, VYR_TIM4_BASE, 4, VYR_GPIO_PORTD | VYR_GPIO_PIN(15), 2},
		{10, VYR_TIM15_BASE, 1, VYR_GPIO_PORTE | VYR_GPIO_PIN(5), 4},
		{11, VYR_TIM15_BASE, 2, VYR_GPIO_PORTE | VYR_GPIO_PIN(6), 4},
	};

	// The return value is the mask of outputs that were set up, so 0xfff means that all of 0 to 11
	// succeeded.
	ASSERT_EQ(up_pwm_servo_init(0xfff), 0xfff);

	for (const Case &c : cases) {
		SCOPED_TRACE("output " + std::to_string(c.output));
		// Each output gets its own value, 1000 for output 0 up to 1110 for output 11, so two
		// swapped channels would show in the compare check below.
		ASSERT_EQ(up_pwm_servo_set(c.output, static_cast<uint16_t>(1000 + 10 * c.output)), 0);
	}

	ASSERT_EQ(up_pwm_servo_arm(true, 0xfff), 0);

	for (const Case &c : cases) {
		SCOPED_TRACE("output " + std::to_string(c.output));
		const vyr_tim_view v = view(c.base);
		// Timer channels count from 1 but the view's array counts from 0.
		const vyr_tim_channel_view &ch = v.ch[c.timer_channel - 1];
		EXPECT_EQ(ch.ocm, VYR_TIM_OCM_PWM1);
		EXPECT_TRUE(ch.preload);
		EXPECT_TRUE(ch.driving);
		EXPECT_EQ(ch.compare, 1000u + 10 * c.output);
		EXPECT_NEAR(v.rate_hz, 50.0, 1e-9) << "first use: 1 MHz count, 20 ms period (exact in double)";
		EXPECT_TRUE(v.auto_reload_preload);

		const vyr_gpio_view pin = vyr_gpio_model_pin(c.pin);
		EXPECT_EQ(pin.mode, VYR_GPIO_ALT);
		EXPECT_EQ(pin.af, c.af);
		// The same pin as a plain output, starting low: only port and pin are shared with the
		// alternate function set-up checked above.
		EXPECT_EQ(io_timer_channel_get_gpio_output(c.output), c.pin | VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_CLEAR);
	}

	// Groups follow the order of io_timers, not that of the outputs: group 1 is TIM4 with outputs
	// 6-9 and group 2 is TIM5 with outputs 2-5.
	EXPECT_EQ(io_timer_get_group(0), 0x003u);
	EXPECT_EQ(io_timer_get_group(1), 0x3c0u);
	EXPECT_EQ(io_timer_get_group(2), 0x03cu);
	EXPECT_EQ(io_timer_get_group(3), 0xc00u);
	// Group 4 and output 12 are one past the end; both lookups answer 0 instead of an error code.
	EXPECT_EQ(io_timer_get_group(4), 0u);
	EXPECT_EQ(io_timer_channel_get_gpio_output(12), 0u);
}

TEST_F(IoTimerTest, AllocationErrorsLeaveTheOutputAsItWas)
{
	struct Case {
		const char *name;
		// The assertions in a setup function return from that function only, so after a failed
		// setup the row's call still runs.
		void (*setup)();
		int (*call)();
		int expected;
		// Where the call is refused because of a neighbour on the same timer, this is the refused
		// output, not the one that holds the timer.
		unsigned output;          // output whose mode is checked afterwards
		int expected_mode;
	};
	// The rate limits come from the 1 MHz count: 16 Hz needs 62500 counts and fits in 16 bits,
	// while 15 Hz needs 66666 and does not. 10001 Hz and group 4 are turned down by the PWM
	// functions before the timer layer is asked for a rate.
	const Case cases[] = {
		{"output 12 does not exist", [] {}, [] { return io_timer_channel_init(12, IOTimerChanMode_PWMOut, nullptr, nullptr); },
		 -EINVAL, 0, IOTimerChanMode_NotUsed},
		{"LED mode is not supported", [] {}, [] { return io_timer_channel_init(0, IOTimerChanMode_LED, nullptr, nullptr); },
		 -EINVAL, 0, IOTimerChanMode_NotUsed},
		{"PPS mode is not supported", [] {}, [] { return io_timer_channel_init(0, IOTimerChanMode_PPS, nullptr, nullptr); },
		 -EINVAL, 0, IOTimerChanMode_NotUsed},
		{"RPM mode is not supported", [] {}, [] { return io_timer_channel_init(0, IOTimerChanMode_RPM, nullptr, nullptr); },
		 -EINVAL, 0, IOTimerChanMode_NotUsed},
		{"Other mode is not supported", [] {}, [] { return io_timer_channel_init(0, IOTimerChanMode_Other, nullptr, nullptr); },
		 -EINVAL, 0, IOTimerChanMode_NotUsed},
		{"enable in LED mode", [] {}, [] { return io_timer_set_enable(true, IOTimerChanMode_LED, 0); }, -EINVAL, 0,
		 IOTimerChanMode_NotUsed},
		{"output in PWM asked for capture", [] { ASSERT_EQ(io_timer_channel_init(6, IOTimerChanMode_PWMOut, nullptr, nullptr), 0); },
		 [] { return io_timer_channel_init(6, IOTimerChanMode_Capture, nullptr, nullptr); }, -EBUSY, 6, IOTimerChanMode_PWMOut},
		{"timer in PWM use asked for DShot", [] { ASSERT_EQ(io_timer_channel_init(6, IOTimerChanMode_PWMOut, nullptr, nullptr), 0); },
		 [] { return io_timer_channel_init(7, IOTimerChanMode_Dshot, nullptr, nullptr); }, -EBUSY, 7, IOTimerChanMode_NotUsed},
		{"timer in DShot use asked for capture", [] { ASSERT_EQ(io_timer_channel_init(0, IOTimerChanMode_Dshot, nullptr, nullptr), 0); },
		 [] { return io_timer_channel_init(1, IOTimerChanMode_Capture, nullptr, nullptr); }, -EBUSY, 1, IOTimerChanMode_NotUsed},
		{"PWM and OneShot share a timer", [] { ASSERT_EQ(io_timer_channel_init(6, IOTimerChanMode_PWMOut, nullptr, nullptr), 0); },
		 [] { return io_timer_channel_init(7, IOTimerChanMode_OneShot, nullptr, nullptr); }, 0, 7, IOTimerChanMode_OneShot},
		{"the same mode again", [] { ASSERT_EQ(io_timer_channel_init(2, IOTimerChanMode_Dshot, nullptr, nullptr), 0); },
		 [] { return io_timer_channel_init(2, IOTimerChanMode_Dshot, nullptr, nullptr); }, 0, 2, IOTimerChanMode_Dshot},
		{"compare value of a capture output", [] { ASSERT_EQ(io_timer_channel_init(8, IOTimerChanMode_Capture, nullptr, nullptr), 0); },
		 [] { return io_timer_set_ccr(8, 1500); }, -EIO, 8, IOTimerChanMode_Capture},
		{"compare value of a free output", [] {}, [] { return io_timer_set_ccr(3, 1500); }, -EIO, 3, IOTimerChanMode_NotUsed},
		{"compare value of output 12", [] {}, [] { return io_timer_set_ccr(12, 1500); }, -EINVAL, 0, IOTimerChanMode_NotUsed},
		{"rate above 10000 Hz", [] { ASSERT_EQ(up_pwm_servo_init(0x3), 0x3); },
		 [] { return up_pwm_servo_set_rate_group_update(0, 10001); }, -ERANGE, 0, IOTimerChanMode_PWMOut},
		{"rate below 16 Hz does not fit the counter", [] { ASSERT_EQ(up_pwm_servo_init(0x3), 0x3); },
		 [] { return up_pwm_servo_set_rate_group_update(0, 15); }, -ERANGE, 0, IOTimerChanMode_PWMOut},
		{"rate group 4 has no timer", [] {}, [] { return up_pwm_servo_set_rate_group_update(4, 50); }, -1, 0,
		 IOTimerChanMode_NotUsed},
		{"rate of a timer in DShot use", [] { ASSERT_EQ(io_timer_channel_init(2, IOTimerChanMode_Dshot, nullptr, nullptr), 0); },
		 [] { return up_pwm_servo_set_rate_group_update(2, 400); }, -EINVAL, 2, IOTimerChanMode_Dshot},
		{"rate of an unused timer", [] {}, [] { return io_timer_set_pwm_rate(1, 400); }, -EINVAL, 6, IOTimerChanMode_NotUsed},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Rows must not inherit claims: one row leaves outputs 6 and 7 in use, and the last row
		// needs output 6 free.
		reset();
		c.setup();
		EXPECT_EQ(c.call(), c.expected);
		// Checked after refused calls too, since an error must not leave the output half allocated
		// or in another mode.
		EXPECT_EQ(io_timer_get_channel_mode(c.output), c.expected_mode);
	}
}

TEST_F(IoTimerTest, RateSwitchesAGroupBetweenPwmAndOneShot)
{
	ASSERT_EQ(up_pwm_servo_init(0xfff), 0xfff);
	ASSERT_EQ(up_pwm_servo_arm(true, 0xfff), 0);

	struct Case {
		const char *name;
		unsigned rate;
		uint32_t psc;
		// Both registers hold one less than their divisor. With psc 239 the timer counts at 1 MHz,
		// so arr 2499 gives 2500 counts, which is 400 Hz; psc 29 divides by 30 and counts eight
		// times as fast.
		uint32_t arr;
		io_timer_channel_mode_t mode;
	};
	// The order matters: OneShot stands between two PWM rates, so each group is switched in both
	// directions.
	const Case cases[] = {
		{"400 Hz", 400, 239, 2499, IOTimerChanMode_PWMOut},
		{"OneShot", 0, 29, 0xffff, IOTimerChanMode_OneShot},
		{"back to 50 Hz", 50, 239, 19999, IOTimerChanMode_PWMOut},
		{"highest rate 10000 Hz", 10000, 239, 99, IOTimerChanMode_PWMOut},
		{"lowest rate 16 Hz", 16, 239, 62499, IOTimerChanMode_PWMOut},
	};

	for (unsigned group = 0; group < 4; group++) {
		const uint32_t base = io_timers[group].base;

		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(c.name) + ", group " + std::to_string(group));
			// The model's count of update events keeps running over the rows, so only the
			// difference across the call is compared.
			const uint32_t updates_before = view(base).update_events;
			ASSERT_EQ(up_pwm_servo_set_rate_group_update(group, c.rate), 0);
			const vyr_tim_view v = view(base);
			EXPECT_EQ(v.psc, c.psc);
			EXPECT_EQ(v.arr, c.arr);
			EXPECT_EQ(v.update_events - updates_before, c.rate == 0 ? 1u : 0u)
					<< "OneShot restarts the counter; a PWM rate takes effect at the next period";
			// The mode mask spans all timers, and other groups may be in the same mode, so it is
			// cut down to this group first.
			EXPECT_EQ(io_timer_get_mode_channels(c.mode) & io_timer_get_group(group), io_timer_get_group(group))
					<< "the whole group changes mode";
			// Holds in the OneShot row as well, because the rate group takes in outputs of both
			// modes.
			EXPECT_EQ(up_pwm_servo_get_rate_group(group), io_timer_get_group(group));
		}
	}
}

TEST_F(IoTimerTest, ChannelGroupChangesTogetherAndAloneAmongTheGroups)
{
	ASSERT_EQ(up_pwm_servo_init(0xfff), 0xfff);
	ASSERT_EQ(up_pwm_servo_arm(true, 0xfff), 0);

	ASSERT_EQ(up_pwm_servo_set_rate_group_update(2, 400), 0);
	// Rate 0 selects OneShot, here for the TIM3 outputs 0 and 1.
	ASSERT_EQ(up_pwm_servo_set_rate_group_update(0, 0), 0);

	// Rates are per timer: outputs 2-5 all run at 400 Hz, the other groups keep 50 Hz.
	for (unsigned output = 2; output <= 5; output++) {
		EXPECT_EQ(io_timer_get_channel_mode(output), IOTimerChanMode_PWMOut);
	}

	// 2500 counts at 1 MHz make 400 Hz, and the 20000 counts of the two untouched timers make 50
	// Hz.
	EXPECT_EQ(view(VYR_TIM5_BASE).arr, 2499u);
	EXPECT_EQ(view(VYR_TIM4_BASE).arr, 19999u);
	EXPECT_EQ(view(VYR_TIM15_BASE).arr, 19999u);
	EXPECT_EQ(io_timer_get_mode_channels(IOTimerChanMode_OneShot), 0x003u);

	// A OneShot pulse starts only when triggered, and only on the timers of OneShot outputs.
	ASSERT_EQ(up_pwm_servo_set(0, 8 * 1500), 0);
	// OneShot counts at 8 MHz, so a pulse of 1500 us is 8 * 1500 = 12000 counts.
	EXPECT_EQ(channel_view(0).compare, 12000u);

	struct Trigger {
		const char *name;
		unsigned mask;
		// Update events expected on TIM3, the one timer in OneShot here. An event restarts the
		// counter, so a second one for output 1 would cut into the pulse of output 0.
		uint32_t tim3_updates;
	};
	const Trigger triggers[] = {
		{"output 0 starts its timer", 0x001, 1},
		{"outputs 0 and 1 share one update event", 0x003, 1},
		{"PWM outputs are not triggered", 0xffc, 0},
		{"all outputs", 0xfff, 1},
	};

	for (const Trigger &t : triggers) {
		SCOPED_TRACE(t.name);
		const uint32_t tim3 = view(VYR_TIM3_BASE).update_events;
		// One sum is enough for the three PWM timers, since none of them may see an event in any
		// row.
		const uint32_t others = view(VYR_TIM4_BASE).update_events + view(VYR_TIM5_BASE).update_events +
					view(VYR_TIM15_BASE).update_events;
		up_pwm_update(t.mask);
		EXPECT_EQ(view(VYR_TIM3_BASE).update_events - tim3, t.tim3_updates);
		EXPECT_EQ(view(VYR_TIM4_BASE).update_events + view(VYR_TIM5_BASE).update_events +
			  view(VYR_TIM15_BASE).update_events, others);
	}

	// Disarming a group's outputs stops its timer only when none of its outputs is left.
	up_pwm_servo_deinit(0x004);
	// Mask 0x004 is output 2 alone; outputs 3-5 on the same timer must go on driving.
	EXPECT_FALSE(channel_view(2).enabled);
	EXPECT_TRUE(channel_view(3).driving);
	EXPECT_TRUE(view(VYR_TIM5_BASE).running);
	// Mask 0x038 takes the remaining outputs 3, 4 and 5, after which TIM5 has nothing left to
	// drive.
	ASSERT_EQ(up_pwm_servo_arm(false, 0x038), 0);
	EXPECT_FALSE(view(VYR_TIM5_BASE).running);
	EXPECT_TRUE(view(VYR_TIM4_BASE).running);
}

TEST_F(IoTimerTest, PwmInitReleasesThePreviousSetAndSkipsBusyOutputs)
{
	ASSERT_EQ(up_pwm_servo_init(0x003), 0x003);
	ASSERT_EQ(up_pwm_servo_arm(true, 0x003), 0);
	// Comparing with a std::string compares the text of the name, not the pointer.
	EXPECT_EQ(view(VYR_TIM3_BASE).owner, std::string("io_timer"));

	ASSERT_EQ(io_timer_channel_init(6, IOTimerChanMode_Capture, nullptr, nullptr), 0);

	// Output 6 is a capture, so its timer cannot serve PWM: outputs 6-9 are skipped.
	EXPECT_EQ(up_pwm_servo_init(0x3fc), 0x03c);
	// The request 0x3fc was for outputs 2-9; without 6-9 (0x3c0) it leaves 0x03c.
	EXPECT_EQ(io_timer_get_mode_channels(IOTimerChanMode_PWMOut), 0x03cu);
	// The release at the start of the PWM set-up covers PWM and OneShot outputs only, so the
	// capture survives it.
	EXPECT_EQ(io_timer_get_mode_channels(IOTimerChanMode_Capture), 0x040u);

	// Outputs 0-1 were released with their timer, which is free for another mode now.
	EXPECT_FALSE(channel_view(0).enabled);
	EXPECT_EQ(view(VYR_TIM3_BASE).owner, nullptr);
	// This would be -EBUSY if TIM3 were still in PWM use.
	EXPECT_EQ(io_timer_channel_init(0, IOTimerChanMode_Dshot, nullptr, nullptr), 0);

	// An empty mask releases the previous set and sets up nothing, so the 0 returned here is the
	// empty mask of outputs.
	EXPECT_EQ(up_pwm_servo_init(0), 0);
	EXPECT_EQ(io_timer_get_mode_channels(IOTimerChanMode_PWMOut), 0u);
	EXPECT_EQ(view(VYR_TIM5_BASE).owner, nullptr);
}

TEST_F(IoTimerTest, ChannelModesProgramTheirCompareAndCaptureSetUp)
{
	struct Case {
		const char *name;
		unsigned output;
		io_timer_channel_mode_t mode;
		uint8_t ccs;
		uint8_t ocm;
		// Output modes stay off until they are enabled separately, while the capture and input
		// modes are on as soon as they are set up.
		bool enabled_at_init;
		bool irq;
		bool pin_input;
	};
	const Case cases[] = {
		{"PWM", 6, IOTimerChanMode_PWMOut, 0, VYR_TIM_OCM_PWM1, false, false, false},
		{"OneShot", 6, IOTimerChanMode_OneShot, 0, VYR_TIM_OCM_PWM1, false, false, false},
		{"Trigger", 6, IOTimerChanMode_Trigger, 0, VYR_TIM_OCM_PWM1, false, false, false},
		{"DShot", 6, IOTimerChanMode_Dshot, 0, VYR_TIM_OCM_PWM1, false, false, false},
		{"inverted DShot", 6, IOTimerChanMode_DshotInverted, 0, VYR_TIM_OCM_PWM2, false, false, false},
		{"capture", 6, IOTimerChanMode_Capture, 1, 0, true, true, true},
		{"capture by DMA", 6, IOTimerChanMode_CaptureDMA, 1, 0, true, true, true},
		{"PWM input", 6, IOTimerChanMode_PWMIn, 0, 0, true, true, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The rows all use output 6, which would refuse a new mode while it still holds the last
		// one.
		reset();
		ASSERT_EQ(io_timer_channel_init(c.output, c.mode, nullptr, nullptr), 0);
		const vyr_tim_channel_view ch = channel_view(c.output);
		EXPECT_EQ(ch.ccs, c.ccs);
		EXPECT_EQ(ch.ocm, c.ocm);
		EXPECT_EQ(ch.enabled, c.enabled_at_init);
		EXPECT_EQ(ch.irq_enabled, c.irq);
		EXPECT_EQ(ch.compare, 0u);
		// The pull-up is expected for the input modes only; a pin in an output mode floats.
		EXPECT_EQ(vyr_gpio_model_pin(timer_io_channels[c.output].gpio_in).pull,
			  c.pin_input ? VYR_GPIO_PULLUP : VYR_GPIO_FLOAT);
		EXPECT_EQ(io_timer_get_mode_channels(c.mode), 1u << c.output);

		// Back to unused: the channel is cleared and its timer goes back to the board.
		ASSERT_EQ(io_timer_channel_init(c.output, IOTimerChanMode_NotUsed, nullptr, nullptr), -EBUSY)
				<< "an output leaves its mode by being released";
		// Releasing reports the mode the output had. It was the only output in use on TIM4, so the
		// timer loses its owner as well.
		EXPECT_EQ(io_timer_unallocate_channel(c.output), c.mode);
		EXPECT_EQ(view(VYR_TIM4_BASE).owner, nullptr);
	}
}

// What the capture handler was last called with, and how often it was called.
struct Captured {
	int calls;
	uint32_t chan_index;
	uint32_t capture;
	hrt_abstime time;
	const io_timers_t *timer;
};

// Copies its arguments into the Captured passed as context. The call count tells a missed
// interrupt from one that repeats the same values.
void on_capture(void *context, const io_timers_t *timer, uint32_t chan_index, const timer_io_channels_t *,
		hrt_abstime isrs_time, uint32_t capture)
{
	Captured *c = static_cast<Captured *>(context);
	c->calls++;
	c->chan_index = chan_index;
	c->capture = capture;
	c->time = isrs_time;
	c->timer = timer;
}

TEST_F(IoTimerTest, CaptureInterruptCallsTheOutputsHandlerWithTheCount)
{
	// The handler writes here through its context pointer, so captures must be raised while this
	// object is in scope.
	Captured captured{};
	ASSERT_EQ(io_timer_channel_init(8, IOTimerChanMode_Capture, on_capture, &captured), 0);
	ASSERT_EQ(io_timer_set_enable(true, IOTimerChanMode_Capture, 0), 0);
	// Moves time on from the set-up, so a time stamp taken when the handler was registered would
	// fail the check below.
	vyr_test_clock_advance(500);

	// Channel 3 of TIM4 is output 8, the index the handler must be given.
	ASSERT_EQ(vyr_tim_model_capture(VYR_TIM4_BASE, 3, 4321), 0);
	EXPECT_EQ(captured.calls, 1);
	EXPECT_EQ(captured.chan_index, 8u);
	EXPECT_EQ(captured.capture, 4321u);
	EXPECT_EQ(captured.time, hrt_absolute_time());
	// Entry 1 of io_timers is TIM4.
	EXPECT_EQ(captured.timer, &io_timers[1]);

	ASSERT_EQ(vyr_tim_model_capture(VYR_TIM4_BASE, 3, 4400), 0);
	EXPECT_EQ(captured.calls, 2) << "the handler cleared the flag, so the next edge interrupts again";

	uint32_t isr_count = 0;
	uint32_t overflows = 0;
	ASSERT_EQ(io_timer_get_channel_stats(8, &isr_count, &overflows), 0);
	// One count for each of the two captures; neither overwrote a value that was still unread.
	EXPECT_EQ(isr_count, 2u);
	EXPECT_EQ(overflows, 0u);

	// Disabled: no more interrupts.
	ASSERT_EQ(io_timer_set_enable(false, IOTimerChanMode_Capture, 1u << 8), 0);
	// The model refuses the edge with -EAGAIN, and the call count confirms that the handler did
	// not run.
	EXPECT_EQ(vyr_tim_model_capture(VYR_TIM4_BASE, 3, 4500), -EAGAIN);
	EXPECT_EQ(captured.calls, 2);
}

// TIM5 drives outputs 2-5; a second user (a CAN clock a board put on it) is refused while they
// hold it, and the outputs are refused while the other user holds it.
TEST_F(IoTimerTest, CanClockTimerIsClaimedByOneUserOnly)
{
	// One output is enough to hold the whole timer.
	ASSERT_EQ(up_pwm_servo_init(0x004), 0x004);
	const vyr_tim_ops *ops = nullptr;
	::testing::internal::CaptureStderr();
	EXPECT_EQ(vyr_tim_claim(VYR_TIM5_BASE, "can_clock", &ops), -EBUSY);
	// The full text is compared, so a change of wording in the claim message has to be made here
	// too.
	EXPECT_EQ(::testing::internal::GetCapturedStderr(),
		  "TIM5: claim by \"can_clock\" refused: the timer is in use by \"io_timer\"\n");
	// A refused claim must not hand out the register access table.
	EXPECT_EQ(ops, nullptr);

	// Released with its last output, the timer can go to the other user; then the outputs of
	// TIM5 are refused while the other timers still serve PWM.
	ASSERT_EQ(up_pwm_servo_init(0), 0);
	ASSERT_EQ(vyr_tim_claim(VYR_TIM5_BASE, "can_clock", &ops), 0);

	::testing::internal::CaptureStderr();
	EXPECT_EQ(io_timer_channel_init(2, IOTimerChanMode_PWMOut, nullptr, nullptr), -EBUSY);
	// Busy outputs are skipped without an error: 0xfff less outputs 2-5 (0x03c) is 0xfc3.
	EXPECT_EQ(up_pwm_servo_init(0xfff), 0xfc3);
	const std::string refused = ::testing::internal::GetCapturedStderr();
	// Two calls wrote to this capture, so the message is searched for instead of compared with the
	// whole text.
	EXPECT_NE(refused.find("TIM5: claim by \"io_timer\" refused: the timer is in use by \"can_clock\""), std::string::npos)
			<< refused;
	// All four outputs of TIM5 must still count as unused after the refusals.
	EXPECT_EQ(io_timer_get_mode_channels(IOTimerChanMode_NotUsed) & 0x03cu, 0x03cu);
	EXPECT_EQ(view(VYR_TIM5_BASE).owner, std::string("can_clock"));
	// Group 2 still has its outputs and 400 Hz is in range, so the error comes from the timer
	// layer and is not the -1 of a missing group.
	EXPECT_EQ(up_pwm_servo_set_rate_group_update(2, 400), -EINVAL) << "the group has no PWM timer";
	// The test made this claim itself, and a release must give the name the timer was claimed
	// under.
	EXPECT_EQ(vyr_tim_release(VYR_TIM5_BASE, "can_clock"), 0);
}

} // namespace
