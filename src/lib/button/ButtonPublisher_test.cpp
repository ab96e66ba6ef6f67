/*
 * Checks which records the two trigger calls publish, in what order and with what contents, on a
 * simulated clock that stands at 7 s when each test begins. Plain subscriptions read the records
 * back field by field, while callback subscriptions sharing one list show the order across topics.
 * Records can outlast a test, so subscriptions are drained before the trigger.
 */
#include "ButtonPublisher.hpp"

#include <drivers/drv_hrt.h>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include <support/platform_environment.h>

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

namespace
{

// Records the order of publications over several topics: its call() runs inside each publish.
class OrderRecorder : public vEDO::SubscriptionCallback
{
public:
	OrderRecorder(const orb_metadata *meta, std::vector<std::string> &log) :
		vEDO::SubscriptionCallback(meta), _log(log)
	{
		registerCallback();
	}

	// Unregisters first, so that no later publish calls into a destroyed recorder.
	~OrderRecorder() override { unregisterCallback(); }

	void call() override { _log.push_back(get_topic()->o_name); }

private:
	// Shared by the recorders of a test and not owned: declare the list before them, so that it is
	// destroyed after them.
	std::vector<std::string> &_log;
};

VYR_TEST_PLATFORM_ENVIRONMENT(0, false);

class ButtonPublisherTest : public ::testing::Test
{
protected:
	// Reads what earlier tests left on the topic, so only new records count.
	template<typename T>
	static void drain(vEDO::Subscription &sub)
	{
		T record;

		// update() returns false once nothing new is left, which ends the loop.
		while (sub.update(&record)) {}
	}

	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(0);
		hrt_init();
		// Starting away from 0 makes a record whose timestamp was never set fail the comparisons.
		vyr_test_clock_advance(7'000'000);
	}

	void TearDown() override
	{
		// Leaves test time again, so that a later test does not inherit the simulated clock.
		vyr_tim2_reset();
		vyr_test_clock_disable();
		hrt_init();
	}
};

TEST_F(ButtonPublisherTest, SafetyButtonIsAdvertisedAtOnceAndEachPressPublished)
{
	ButtonPublisher publisher;
	vEDO::Subscription sub{ORB_ID(safety_button)};
	EXPECT_TRUE(sub.advertised()) << "advertised before the first press";
	drain<button_event_s>(sub);

	publisher.safetyButtonTriggerEvent();
	// The gap gives the presses different timestamps, 7'000'000 and 7'000'500, which shows that
	// the older one is read first.
	vyr_test_clock_advance(500);
	publisher.safetyButtonTriggerEvent();

	// The topic keeps two records: both presses are there, in order.
	button_event_s event{};
	ASSERT_TRUE(sub.update(&event));
	EXPECT_TRUE(event.triggered);
	EXPECT_EQ(event.timestamp, 7'000'000u);
	ASSERT_TRUE(sub.update(&event));
	EXPECT_EQ(event.timestamp, 7'000'500u);
	EXPECT_FALSE(sub.update(&event));
}

TEST_F(ButtonPublisherTest, PairingPublishesCommandThenLedThenTune)
{
	ButtonPublisher publisher;
	std::vector<std::string> order;
	OrderRecorder command_rec(ORB_ID(vehicle_command), order);
	OrderRecorder led_rec(ORB_ID(led_control), order);
	OrderRecorder tune_rec(ORB_ID(tune_control), order);
	// Pairing must leave this topic alone: a stray safety record would add a fourth name to the
	// list and fail the comparison.
	OrderRecorder safety_rec(ORB_ID(safety_button), order);

	vEDO::Subscription command_sub{ORB_ID(vehicle_command)};
	vEDO::Subscription led_sub{ORB_ID(led_control)};
	vEDO::Subscription tune_sub{ORB_ID(tune_control)};
	drain<vehicle_command_s>(command_sub);
	drain<led_control_s>(led_sub);
	drain<tune_control_s>(tune_sub);

	publisher.pairingButtonTriggerEvent();

	EXPECT_EQ(order, (std::vector<std::string> {"vehicle_command", "led_control", "tune_control"}));

	vehicle_command_s command{};
	ASSERT_TRUE(command_sub.update(&command));
	EXPECT_FALSE(command_sub.update(&command)) << "exactly one command";
	EXPECT_EQ(command.timestamp, 7'000'000u);
	EXPECT_EQ(command.command, vehicle_command_s::VEHICLE_CMD_START_RX_PAIR);
	// Pins the number as well as the name, so a changed constant is noticed.
	EXPECT_EQ(command.command, 500u);
	EXPECT_EQ(command.param1, 10.f);
	// The publisher does not assign the fields expected to be zero from here on; they depend on
	// the empty braces that initialise its record.
	EXPECT_EQ(command.param2, 0.f);
	EXPECT_EQ(command.param5, 0.0);
	EXPECT_EQ(command.param7, 0.f);
	EXPECT_EQ(command.target_system, 0);
	EXPECT_EQ(command.target_component, 0);
	EXPECT_EQ(command.source_system, 0);
	EXPECT_EQ(command.source_component, 0);
	EXPECT_EQ(command.confirmation, 0);
	EXPECT_FALSE(command.from_external);

	led_control_s led{};
	ASSERT_TRUE(led_sub.update(&led));
	EXPECT_FALSE(led_sub.update(&led)) << "exactly one LED request";
	EXPECT_EQ(led.timestamp, 7'000'000u);
	EXPECT_EQ(led.led_mask, 0xFF);
	EXPECT_EQ(led.color, led_control_s::COLOR_WHITE);
	EXPECT_EQ(led.mode, led_control_s::MODE_BLINK_FAST);
	EXPECT_EQ(led.num_blinks, 20);
	EXPECT_EQ(led.priority, 2);

	tune_control_s tune{};
	ASSERT_TRUE(tune_sub.update(&tune));
	EXPECT_FALSE(tune_sub.update(&tune)) << "exactly one tune request";
	EXPECT_EQ(tune.timestamp, 7'000'000u);
	EXPECT_EQ(tune.tune_id, tune_control_s::TUNE_ID_NOTIFY_POSITIVE);
	EXPECT_EQ(tune.volume, 20);
	EXPECT_FALSE(tune.tune_override);
	EXPECT_EQ(tune.frequency, 0);
	EXPECT_EQ(tune.duration, 0u);
	EXPECT_EQ(tune.silence, 0u);

	// A second gesture publishes the three again; safety_button is not touched by pairing.
	order.clear();
	publisher.pairingButtonTriggerEvent();
	EXPECT_EQ(order, (std::vector<std::string> {"vehicle_command", "led_control", "tune_control"}));
}

} // namespace
