// The LED controller fed through led_control and parameter_update, on the test clock. The LED
// driver's periodic call is modelled by update() every 10 ms.

#include "led.h"

#include <lib/parameters/param.h>

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include <support/platform_environment.h>

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

namespace
{

using L = led_control_s;

constexpr uint64_t kStepUs = 10'000;

struct Change {
	uint64_t at_ms; // since the start of the run
	uint8_t color;
	uint8_t brightness;
};

VYR_TEST_PLATFORM_ENVIRONMENT(0, true);

class LedControllerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(0);
		hrt_init();
		vyr_test_clock_advance(10'000'000);

		_controller = std::make_unique<LedController>();
		ASSERT_EQ(_controller->update(_out), 1) << "the first call always gives the output";
	}

	void TearDown() override
	{
		_controller.reset();
		// The next test's controller must not pick up this test's last request.
		request(0xFF, L::COLOR_OFF, L::MODE_DISABLED, 0, 0);
		param_reset_all();
		vyr_tim2_reset();
		vyr_test_clock_disable();
		hrt_init();
	}

	void request(uint8_t mask, uint8_t color, uint8_t mode, uint8_t num_blinks, uint8_t priority)
	{
		led_control_s r{};
		r.timestamp = hrt_absolute_time();
		r.led_mask = mask;
		r.color = color;
		r.mode = mode;
		r.num_blinks = num_blinks;
		r.priority = priority;
		ASSERT_TRUE(_pub.publish(r));
	}

	// Calls update() every 10 ms for duration_ms; the changes of LED led (the first call is at
	// 10 ms).
	std::vector<Change> run(uint64_t duration_ms, int led = 0)
	{
		std::vector<Change> changes;

		for (uint64_t t = kStepUs; t <= duration_ms * 1000; t += kStepUs) {
			vyr_test_clock_advance(kStepUs);

			if (_controller->update(_out) == 1) {
				const LedControlDataSingle &o = _out.leds[led];

				if (changes.empty() || changes.back().color != o.color || changes.back().brightness != o.brightness) {
					changes.push_back({t / 1000, o.color, o.brightness});
				}
			}
		}

		return changes;
	}

	// One call without time passing; the colour of every LED.
	std::vector<uint8_t> colors_now()
	{
		_controller->update(_out);
		std::vector<uint8_t> c;

		for (const auto &led : _out.leds) { c.push_back(led.color); }

		return c;
	}

	vEDO::Publication<led_control_s> _pub{ORB_ID(led_control)};
	std::unique_ptr<LedController> _controller;
	LedControlData _out{};
};

TEST_F(LedControllerTest, StartsDarkAndReportsOnlyChanges)
{
	for (const auto &led : _out.leds) {
		EXPECT_EQ(led.color, L::COLOR_OFF);
		EXPECT_EQ(led.brightness, 255);
	}

	EXPECT_TRUE(run(500).empty());

	request(0x01, L::COLOR_GREEN, L::MODE_ON, 0, 0);
	const auto changes = run(100);
	ASSERT_EQ(changes.size(), 1u);
	EXPECT_EQ(changes[0].color, L::COLOR_GREEN);
	EXPECT_EQ(changes[0].at_ms, 10u) << "nothing blinks, so the request shows at the next call";
}

TEST_F(LedControllerTest, ThreeFastBlinksThenTheLowerPriorityStateReturns)
{
	request(0x01, L::COLOR_GREEN, L::MODE_ON, 0, 0);
	run(50);
	request(0x01, L::COLOR_RED, L::MODE_BLINK_FAST, 3, 2);
	const auto changes = run(2000);

	// Red on and off three times, then green for good.
	const uint8_t expected[] = {L::COLOR_RED, L::COLOR_OFF, L::COLOR_RED, L::COLOR_OFF, L::COLOR_RED, L::COLOR_OFF, L::COLOR_GREEN};
	ASSERT_EQ(changes.size(), sizeof(expected));

	for (size_t i = 0; i < changes.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(changes[i].color, expected[i]);

		if (i > 0) {
			// 100 ms per phase; a phase ends at the first call after its period is exceeded.
			const uint64_t phase_ms = changes[i].at_ms - changes[i - 1].at_ms;
			EXPECT_GE(phase_ms, 100u);
			EXPECT_LE(phase_ms, 110u);
		}
	}
}

TEST_F(LedControllerTest, TheHighestEnabledPriorityIsShown)
{
	request(0x01, L::COLOR_GREEN, L::MODE_ON, 0, 0);
	run(20);
	request(0x01, L::COLOR_BLUE, L::MODE_ON, 0, 1);
	run(20);
	EXPECT_EQ(colors_now()[0], L::COLOR_BLUE);

	// A lower priority changes underneath without showing.
	request(0x01, L::COLOR_YELLOW, L::MODE_ON, 0, 0);
	run(20);
	EXPECT_EQ(colors_now()[0], L::COLOR_BLUE);

	// A priority above the highest counts as the highest.
	request(0x01, L::COLOR_CYAN, L::MODE_ON, 0, 7);
	run(20);
	EXPECT_EQ(colors_now()[0], L::COLOR_CYAN);
	request(0x01, L::COLOR_OFF, L::MODE_DISABLED, 0, 2);
	run(20);
	EXPECT_EQ(colors_now()[0], L::COLOR_BLUE);

	// MODE_OFF hides the lower priorities; disabling uncovers them.
	request(0x01, L::COLOR_BLUE, L::MODE_OFF, 0, 1);
	run(20);
	EXPECT_EQ(colors_now()[0], L::COLOR_OFF);
	request(0x01, L::COLOR_OFF, L::MODE_DISABLED, 0, 1);
	run(20);
	EXPECT_EQ(colors_now()[0], L::COLOR_YELLOW);
}

TEST_F(LedControllerTest, TheMaskSelectsTheLeds)
{
	request(0x0A, L::COLOR_PURPLE, L::MODE_ON, 0, 0);
	run(20);
	EXPECT_EQ(colors_now(), (std::vector<uint8_t> {L::COLOR_OFF, L::COLOR_PURPLE, L::COLOR_OFF, L::COLOR_PURPLE}));

	// Bits beyond the LEDs there are change nothing.
	request(0xF0, L::COLOR_RED, L::MODE_ON, 0, 2);
	EXPECT_TRUE(run(100).empty());
	EXPECT_EQ(colors_now(), (std::vector<uint8_t> {L::COLOR_OFF, L::COLOR_PURPLE, L::COLOR_OFF, L::COLOR_PURPLE}));
}

TEST_F(LedControllerTest, RequestsInOneBatchKeepEveryPriority)
{
	struct Case {
		const char *name;
		bool high_first;
	};

	const Case cases[] = {{"high priority first", true}, {"low priority first", false}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);

		if (c.high_first) {
			request(0x01, L::COLOR_RED, L::MODE_ON, 0, 2);
			request(0x01, L::COLOR_GREEN, L::MODE_ON, 0, 0);

		} else {
			request(0x01, L::COLOR_GREEN, L::MODE_ON, 0, 0);
			request(0x01, L::COLOR_RED, L::MODE_ON, 0, 2);
		}

		run(20);
		EXPECT_EQ(colors_now()[0], L::COLOR_RED);

		request(0x01, L::COLOR_OFF, L::MODE_DISABLED, 0, 2);
		run(20);
		EXPECT_EQ(colors_now()[0], L::COLOR_GREEN) << "the low priority request was not lost";

		request(0x01, L::COLOR_OFF, L::MODE_DISABLED, 0, 0);
		run(20);
		EXPECT_EQ(colors_now()[0], L::COLOR_OFF);
	}
}

TEST_F(LedControllerTest, ANewRequestWaitsForTheNextBlinkEdge)
{
	request(0x01, L::COLOR_RED, L::MODE_BLINK_NORMAL, 0, 0);
	auto changes = run(200);
	ASSERT_EQ(changes.size(), 1u);
	ASSERT_EQ(changes[0].color, L::COLOR_RED);

	// The blink period is 500 ms: the new state waits for the edge at about 510 ms.
	request(0x01, L::COLOR_YELLOW, L::MODE_ON, 0, 0);
	changes = run(400);
	ASSERT_EQ(changes.size(), 1u);
	EXPECT_EQ(changes[0].color, L::COLOR_YELLOW);
	EXPECT_GE(changes[0].at_ms, 300u);
	EXPECT_LE(changes[0].at_ms, 320u);
}

TEST_F(LedControllerTest, EndlessBlinkingKeepsItsRhythm)
{
	request(0x01, L::COLOR_WHITE, L::MODE_BLINK_FAST, 0, 1);
	const auto changes = run(10'000);

	// 100 ms phases for 10 s: about 100 changes, alternating, never ending.
	ASSERT_GE(changes.size(), 90u);

	for (size_t i = 1; i < changes.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(changes[i].color, (i % 2 == 0) ? L::COLOR_WHITE : L::COLOR_OFF);
		EXPECT_LE(changes[i].at_ms - changes[i - 1].at_ms, 110u);
	}

	EXPECT_GE(changes.back().at_ms, 9'800u);
}

TEST_F(LedControllerTest, FlashingGivesTwoShortFlashesPerSecond)
{
	request(0x01, L::COLOR_AMBER, L::MODE_FLASH, 2, 0);
	const auto changes = run(3000);

	// Per flash count: dark, 100 ms on, 100 ms off, 100 ms on, dark for the rest of the second.
	std::vector<uint64_t> on_times;

	for (const Change &c : changes) {
		if (c.color == L::COLOR_AMBER) { on_times.push_back(c.at_ms); }
	}

	ASSERT_EQ(on_times.size(), 4u);
	EXPECT_NEAR(double(on_times[1] - on_times[0]), 200.0, 10.0);
	EXPECT_NEAR(double(on_times[2] - on_times[0]), 1000.0, 10.0);
	EXPECT_NEAR(double(on_times[3] - on_times[2]), 200.0, 10.0);
	EXPECT_EQ(changes.back().color, L::COLOR_OFF);
	EXPECT_LT(changes.back().at_ms, 2100u) << "two flash counts take 2 s";
}

TEST_F(LedControllerTest, LargeBlinkCountsEndInsteadOfBlinkingForever)
{
	// 8 bits of blink steps: 123 blinks would land in the endless range, 30 flashes would wrap.
	struct Case {
		const char *name;
		uint8_t mode;
		uint8_t num_blinks;
		uint64_t limit_ms;
	};

	const Case cases[] = {
		{"blinks", L::MODE_BLINK_FAST, 200, 122 * 2 * 110},
		{"flashes", L::MODE_FLASH, 30, 24 * 10 * 110},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		request(0x01, L::COLOR_GREEN, L::MODE_ON, 0, 0);
		request(0x01, L::COLOR_RED, c.mode, c.num_blinks, 2);
		const auto changes = run(c.limit_ms + 2000);
		ASSERT_FALSE(changes.empty());
		EXPECT_EQ(changes.back().color, L::COLOR_GREEN);
		EXPECT_GT(changes.back().at_ms, c.limit_ms * 9 / 10) << "the count was not cut short";
		EXPECT_LT(changes.back().at_ms, c.limit_ms);
	}
}

TEST_F(LedControllerTest, BreathingRisesAndFallsEvery1600ms)
{
	request(0x01, L::COLOR_BLUE, L::MODE_BREATHE, 0, 0);
	const auto changes = run(3200);

	// Brightness at a given time since the state started (first call at 10 ms shows t = 0).
	auto brightness_at = [&](uint64_t ms) {
		uint8_t b = 0;

		for (const Change &c : changes) {
			if (c.at_ms <= ms + 10) { b = c.brightness; }
		}

		return b;
	};

	EXPECT_EQ(brightness_at(0), 0);
	EXPECT_EQ(brightness_at(400), 63);   // a quarter of the square law at half way up
	EXPECT_EQ(brightness_at(800), 255);
	EXPECT_EQ(brightness_at(1200), 63);
	EXPECT_EQ(brightness_at(1600), 0);
	EXPECT_EQ(brightness_at(2400), 255);

	for (const Change &c : changes) { EXPECT_EQ(c.color, L::COLOR_BLUE); }
}

TEST_F(LedControllerTest, MaximumBrightnessFollowsTheParameter)
{
	struct Case {
		const char *name;
		float value;
		uint8_t expected;
	};

	const Case cases[] = {
		{"half", 0.5f, 128},
		{"above 1", 3.f, 255},
		{"below 0", -1.f, 0},
		{"a fifth", 0.2f, 51},
	};

	const param_t p = param_find("SYS_RGB_MAXBRT");
	ASSERT_NE(p, PARAM_INVALID);
	request(0x01, L::COLOR_GREEN, L::MODE_ON, 0, 0);
	run(20);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(param_set(p, &c.value), 0);
		// parameter_update is looked at once per second.
		const auto changes = run(1100);
		ASSERT_FALSE(changes.empty());
		EXPECT_EQ(changes.back().brightness, c.expected);
		EXPECT_EQ(_out.leds[2].brightness, c.expected) << "every LED, lit or not";
	}
}

TEST_F(LedControllerTest, LostRequestsAreCounted)
{
	perf_counter_t lost = nullptr;
	perf_iterate_all([](perf_counter_t handle, void *user) {
		char line[128];
		perf_print_counter_buffer(line, sizeof(line), handle);

		if (strncmp(line, "uavcan: led_control message missed", 34) == 0) {
			*static_cast<perf_counter_t *>(user) = handle;
		}
	}, &lost);
	ASSERT_NE(lost, nullptr);
	const uint64_t before = perf_event_count(lost);

	// Eight records fit the topic's queue; twelve before one call lose four.
	for (int i = 0; i < 8; i++) { request(0x01, L::COLOR_RED, L::MODE_ON, 0, 0); }

	run(10);
	EXPECT_EQ(perf_event_count(lost), before);

	for (uint8_t i = 0; i < 12; i++) { request(static_cast<uint8_t>(1u << (i % 4)), L::COLOR_GREEN, L::MODE_ON, 0, 0); }

	run(10);
	EXPECT_EQ(perf_event_count(lost), before + 1);
	// The last eight (all four LEDs, twice) were taken.
	EXPECT_EQ(colors_now(), std::vector<uint8_t>(4, L::COLOR_GREEN));
}

} // namespace
