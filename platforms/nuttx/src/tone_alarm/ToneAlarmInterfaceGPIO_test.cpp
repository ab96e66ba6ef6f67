#include <vyr_arch/ToneAlarmInterface.h>

#include <timer_config.h>
#include <vyr/clock.h>
#include <vyr/tim.h>
#include <vyr/tim_model.h>

#include <gtest/gtest.h>

namespace
{

class ToneAlarmTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim_model_reset();
		vyr_tim2_reset();
		vyr_test_clock_enable(5000);
		hrt_init();
	}

	void TearDown() override
	{
		vyr_tim_model_reset();
		vyr_tim2_reset();
		vyr_test_clock_disable();
		hrt_init();
	}
};

TEST_F(ToneAlarmTest, NoteSwitchesTheBuzzerPinAndReportsItsStartTime)
{
	ToneAlarmInterface::init();
	vyr_gpio_view pin = vyr_gpio_model_pin(GPIO_TONE_ALARM_GPIO);
	EXPECT_TRUE(pin.configured);
	EXPECT_EQ(pin.mode, VYR_GPIO_OUTPUT);
	EXPECT_FALSE(pin.level) << "silent after init";
	EXPECT_EQ(GPIO_TONE_ALARM_GPIO & (VYR_GPIO_PORT_MASK | VYR_GPIO_PIN_MASK), VYR_GPIO_PORTA | VYR_GPIO_PIN(15));

	vyr_test_clock_advance(250);
	const hrt_abstime started = ToneAlarmInterface::start_note(2000);
	EXPECT_EQ(started, hrt_absolute_time());
	EXPECT_TRUE(vyr_gpio_model_pin(GPIO_TONE_ALARM_GPIO).level);

	// The buzzer has one tone: another frequency changes nothing but the start time.
	vyr_test_clock_advance(100);
	EXPECT_EQ(ToneAlarmInterface::start_note(440), started + 100);
	EXPECT_TRUE(vyr_gpio_model_pin(GPIO_TONE_ALARM_GPIO).level);

	vyr_test_clock_advance(40);
	ToneAlarmInterface::stop_note();
	EXPECT_FALSE(vyr_gpio_model_pin(GPIO_TONE_ALARM_GPIO).level);

	// The pin model's history: one edge each way, at the platform clock's times; the second
	// start of a sounding buzzer is no edge.
	vyr_gpio_edge history[4];
	ASSERT_EQ(vyr_gpio_model_history(GPIO_TONE_ALARM_GPIO, history, 4), 2u);
	EXPECT_TRUE(history[0].level);
	EXPECT_FALSE(history[1].level);
	EXPECT_EQ(history[1].time_us - history[0].time_us, 140u);
	EXPECT_EQ(vyr_gpio_model_history(GPIO_TONE_ALARM_GPIO + 1, history, 4), 0u) << "another pin's";
}

} // namespace
