// The PWM output driver on the host timer models, on the test clock: timer groups and their
// protocols, pulse widths through the mixing library (motors, channels without function),
// OneShot pulses on new data, the automatic defaults for newly assigned channels, the status
// printout, the move to wq:rate_ctrl, and the two set-up failures (timer set-up, callback
// registration), injected by stand-ins for the library's functions.

#include "PWMOut.hpp"

#include <drivers/drv_pwm_output.h>
#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/actuator_motors.h>
#include <vEDO/topics/actuator_outputs.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/command.h>
#include <support/interpose.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/timer_outputs.h>
#include <support/topic_watch.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <errno.h>
#include <initializer_list>
#include <math.h>
#include <string>

extern "C" int pwm_out_main(int argc, char *argv[]);

// Fault injection: the next n calls fail.
namespace
{
std::atomic<int> g_pwm_init_failures{0};
std::atomic<int> g_register_callback_failures{0};
} // namespace

// Stand-ins for the library's own (the program's definitions take their place): each fails while
// its count of failures to inject is above zero, and otherwise calls the library's.
int up_pwm_servo_init(uint32_t channel_mask)
{
	static const auto library = vyr_test::next_definition<int (*)(uint32_t)>("_Z17up_pwm_servo_initj");

	if (g_pwm_init_failures > 0) {
		g_pwm_init_failures--;
		return -EIO;
	}

	return library(channel_mask);
}

bool vEDO::DeviceNode::register_callback(SubscriptionCallback *callback)
{
	static const auto library = vyr_test::next_definition<bool (*)(DeviceNode *, SubscriptionCallback *)>(
					    "_ZN4vEDO10DeviceNode17register_callbackEPNS_20SubscriptionCallbackE");

	if (g_register_callback_failures > 0) {
		g_register_callback_failures--;
		return false;
	}

	return library(this, callback);
}

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using vyr_test::output_channel_view;
using vyr_test::output_timer_view;
using vyr_test::set_param;
using vyr_test::set_params;

class PwmOutTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			started = true;
		}

		static vyr_test::WorkQueueProbe hp_default{vyr::wq_configurations::hp_default};
		static vyr_test::WorkQueueProbe rate_ctrl{vyr::wq_configurations::rate_ctrl};
		_hp_default = &hp_default;
		_rate_ctrl = &rate_ctrl;
	}

	void SetUp() override
	{
		param_reset_all();
		vyr_test::reset_timer_outputs();
		vyr_test_clock_advance(1000000);
		armed(false);
	}

	void TearDown() override
	{
		if (PWMOut::get_instance() != nullptr) {
			vyr_test::TestClockDriver clock;
			EXPECT_EQ(command("stop").status, 0);
		}

		g_pwm_init_failures = 0;
		g_register_callback_failures = 0;
		param_reset_all();
	}

	static vyr_test::CommandResult command(const char *words)
	{
		return vyr_test::run_entry(pwm_out_main, "pwm_out", words);
	}

	void flush()
	{
		ASSERT_TRUE(_hp_default->flush());
		ASSERT_TRUE(_rate_ctrl->flush());
	}

	// Starts the driver; its first cycles (and the move to wq:rate_ctrl with a motor) are over on
	// return.
	void start()
	{
		const vyr_test::CommandResult r = command("start");
		ASSERT_EQ(r.status, 0) << r.out;
		flush();
		flush();
	}

	void advance(uint64_t us)
	{
		vyr_test_clock_advance(us);
		flush();
	}

	void armed(bool is_armed)
	{
		actuator_armed_s a{};
		a.armed = is_armed;
		a.timestamp = hrt_absolute_time();
		_armed_pub.publish(a);
	}

	void motors(std::initializer_list<float> values)
	{
		actuator_motors_s m{};

		for (float &c : m.control) { c = NAN; }

		int i = 0;

		for (float v : values) { m.control[i++] = v; }

		m.timestamp_sample = hrt_absolute_time();
		m.timestamp = hrt_absolute_time();
		_motors_pub.publish(m);
		flush();
	}

	static void quad_motors()
	{
		set_params({
			{"PWM_MAIN_FUNC1", 101}, {"PWM_MAIN_FUNC2", 102}, {"PWM_MAIN_FUNC3", 103}, {"PWM_MAIN_FUNC4", 104},
			{"PWM_MAIN_MIN1", 1100}, {"PWM_MAIN_MIN2", 1100}, {"PWM_MAIN_MIN3", 1100}, {"PWM_MAIN_MIN4", 1100},
			{"PWM_MAIN_MAX1", 1900}, {"PWM_MAIN_MAX2", 1900}, {"PWM_MAIN_MAX3", 1900}, {"PWM_MAIN_MAX4", 1900},
		});
	}

	static int32_t param(const char *name)
	{
		int32_t value = 0;
		EXPECT_EQ(param_get(param_find(name), &value), 0) << name;
		return value;
	}

	vEDO::Publication<actuator_armed_s> _armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<actuator_motors_s> _motors_pub{ORB_ID(actuator_motors)};

	static vyr_test::WorkQueueProbe *_hp_default;
	static vyr_test::WorkQueueProbe *_rate_ctrl;
};

vyr_test::WorkQueueProbe *PwmOutTest::_hp_default = nullptr;
vyr_test::WorkQueueProbe *PwmOutTest::_rate_ctrl = nullptr;

TEST_F(PwmOutTest, MotorsPulseThroughTheMixerOnRateCtrl)
{
	quad_motors();
	vyr_test::LogLines log;
	start();
	// The first cycles switch the outputs on (no pulse yet) and configure the functions; the
	// disarmed values go out from the next cycle, the 50 ms backup at the latest.
	advance(50000);

	for (unsigned output = 0; output < 12; output++) {
		SCOPED_TRACE("output " + std::to_string(output));
		const vyr_tim_channel_view ch = output_channel_view(output);
		EXPECT_TRUE(ch.driving) << "outputs are on from the first cycle";
		EXPECT_EQ(ch.compare, output < 4 ? 1000u : 0u) << "disarmed value; no pulse without function";
		EXPECT_NEAR(output_timer_view(output).rate_hz, 400.0, 1e-6);
	}

	// No automatic limits for functions the first cycle found.
	EXPECT_FALSE(log.contains("Setting channel")) << log.text();
	EXPECT_EQ(param("PWM_MAIN_MIN1"), 1100);

	vEDO::Subscription outputs_sub{ORB_ID(actuator_outputs), 0};
	actuator_outputs_s outputs{};
	armed(true);
	motors({0.5f, 0.f, 1.f, NAN});
	advance(250000);
	motors({0.5f, 0.f, 1.f, NAN});
	EXPECT_EQ(output_channel_view(0).compare, 1250u) << "half way up the ramp";
	advance(250000);
	motors({0.5f, 0.f, 1.f, NAN});

	const uint32_t expected[5] = {1500, 1100, 1900, 1000, 0};

	for (unsigned output = 0; output < 5; output++) {
		EXPECT_EQ(output_channel_view(output).compare, expected[output]) << "output " << output;
	}

	ASSERT_TRUE(outputs_sub.copy(&outputs));
	EXPECT_EQ(outputs.noutputs, 12u);
	EXPECT_EQ(outputs.output[0], 1500.f);
	EXPECT_EQ(outputs.output[4], 1000.f) << "the library's disarmed value, though no pulse goes out";

	const vyr_test::CommandResult status = command("status");
	const char *expected_lines[] = {
		"INFO  [mixer_module] Param prefix: PWM_MAIN\n",
		"INFO  [mixer_module] Switched to rate_ctrl work queue\n",
		"Channel Configuration:\n",
		"Channel 0: func: 101, value: 1500, failsafe: 1000, disarmed: 1000, min: 1100, max: 1900, center: 65535\n",
		"Channel 4: func:   0, value: 1000, failsafe: 1000, disarmed: 1000, min: 1000, max: 2000, center: 65535\n",
		"Timer 0: rate: 400 channels: 0 1 \n",
		"Timer 1: rate: 400 channels: 6 7 8 9 \n",
		"Timer 2: rate: 400 channels: 2 3 4 5 \n",
		"Timer 3: rate: 400 channels: 10 11 \n",
		"pwm_out: cycle: ",
		"pwm_out: interval: ",
	};

	for (const char *line : expected_lines) {
		EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n--- status ---\n" << status.out;
	}

	// Stopping switches the outputs off.
	{
		vyr_test::TestClockDriver clock;
		EXPECT_EQ(command("stop").status, 0);
	}

	EXPECT_FALSE(output_channel_view(0).driving);
}

TEST_F(PwmOutTest, GroupProtocolsOneShotDshotAndUnused)
{
	set_params({
		{"PWM_MAIN_TIM0", -1},  // outputs 0-1 OneShot
		{"PWM_MAIN_TIM1", -3},  // outputs 6-9 left to the DShot driver
		{"PWM_MAIN_TIM2", 0},   // outputs 2-5 unused
		{"PWM_MAIN_TIM3", 50},  // outputs 10-11 at 50 Hz
		{"PWM_MAIN_FUNC1", 101}, {"PWM_MAIN_FUNC3", 102}, {"PWM_MAIN_FUNC7", 103}, {"PWM_MAIN_FUNC11", 201},
	});
	start();

	EXPECT_EQ(io_timer_get_channel_mode(0), IOTimerChanMode_OneShot);
	EXPECT_NEAR(output_timer_view(0).count_hz, 8e6, 1e-3) << "OneShot counts 1/8 us";
	EXPECT_EQ(io_timer_get_channel_mode(2), IOTimerChanMode_NotUsed);
	EXPECT_EQ(io_timer_get_channel_mode(6), IOTimerChanMode_NotUsed) << "free for the DShot driver";
	EXPECT_NEAR(output_timer_view(10).rate_hz, 50.0, 1e-6);

	// Functions of channels this driver does not drive are dropped.
	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("Channel 2: func:   0"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("Channel 6: func:   0"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("Channel 10: func: 201"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("Timer 0: rate:   0 channels: 0 1 \n"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("Timer 3: rate:  50 channels: 10 11 \n"), std::string::npos) << status.out;
	EXPECT_EQ(status.out.find("Timer 1:"), std::string::npos) << status.out;
	EXPECT_EQ(status.out.find("Timer 2:"), std::string::npos) << status.out;

	// OneShot pulses start when new motor commands arrive, not on the backup schedule.
	const uint32_t before = output_timer_view(0).update_events;
	motors({0.2f});
	const uint32_t after_topic = output_timer_view(0).update_events;
	EXPECT_GT(after_topic, before);
	advance(50000);
	EXPECT_EQ(output_timer_view(0).update_events, after_topic) << "the backup run sends no pulse";
}

TEST_F(PwmOutTest, AllGroupsDshotLeavesNothingToDrive)
{
	set_params({{"PWM_MAIN_TIM0", -5}, {"PWM_MAIN_TIM1", -4}, {"PWM_MAIN_TIM2", -3}, {"PWM_MAIN_TIM3", -3},
		{"PWM_MAIN_FUNC1", 101}});
	start();

	for (unsigned output = 0; output < 12; output++) {
		EXPECT_EQ(io_timer_get_channel_mode(output), IOTimerChanMode_NotUsed) << output;
	}

	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("Channel 0: func:   0"), std::string::npos) << status.out;
	EXPECT_EQ(status.out.find("Timer "), std::string::npos) << status.out;
}

TEST_F(PwmOutTest, AutomaticDefaultsForNewlyAssignedChannels)
{
	set_params({{"PWM_MAIN_FUNC4", 201}, {"PWM_MAIN_FUNC7", 101}});
	start();
	vyr_test::LogLines log;

	// A motor on a free channel, a servo on an idle group (outputs 10-11), a servo on a group
	// with a channel in use (outputs 2-5: output 3 has a servo), and a new function on a channel
	// that had one: only the first three set anything.
	int32_t value = 104;
	ASSERT_EQ(param_set(param_find("PWM_MAIN_FUNC1"), &value), 0);
	value = 202;
	ASSERT_EQ(param_set(param_find("PWM_MAIN_FUNC11"), &value), 0);
	value = 203;
	ASSERT_EQ(param_set(param_find("PWM_MAIN_FUNC3"), &value), 0);
	value = 102;
	ASSERT_EQ(param_set(param_find("PWM_MAIN_FUNC7"), &value), 0);
	advance(1000000); // parameter changes are read at most once per second

	EXPECT_TRUE(log.contains("Setting channel 1 minimum to 1100")) << log.text();
	EXPECT_TRUE(log.contains("Setting channel 1 maximum to 1900")) << log.text();
	EXPECT_TRUE(log.contains("Setting channel 11 disarmed to 1500")) << log.text();
	EXPECT_TRUE(log.contains("Setting timer 3 to 50 Hz")) << log.text();
	EXPECT_TRUE(log.contains("Setting channel 3 disarmed to 1500")) << log.text();
	EXPECT_FALSE(log.contains("Setting timer 2")) << log.text();
	EXPECT_FALSE(log.contains("Setting channel 7")) << log.text();

	EXPECT_EQ(param("PWM_MAIN_MIN1"), 1100);
	EXPECT_EQ(param("PWM_MAIN_MAX1"), 1900);
	EXPECT_EQ(param("PWM_MAIN_DIS11"), 1500);
	EXPECT_EQ(param("PWM_MAIN_TIM3"), 50);
	EXPECT_EQ(param("PWM_MAIN_TIM2"), 400);
	EXPECT_EQ(param("PWM_MAIN_MIN7"), 1000);
	EXPECT_NEAR(output_timer_view(10).rate_hz, 400.0, 1e-6) << "the new rate applies from the next start";

	// The new limits are read with the announcement of the change.
	advance(1000000);
	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("Channel 0: func: 104, value: 1000, failsafe: 1000, disarmed: 1000, min: 1100, max: 1900"),
		  std::string::npos) << status.out;

	// After a restart the servo group runs at 50 Hz.
	{
		vyr_test::TestClockDriver clock;
		ASSERT_EQ(command("stop").status, 0);
	}

	start();
	EXPECT_NEAR(output_timer_view(10).rate_hz, 50.0, 1e-6);
}

TEST_F(PwmOutTest, TimerSetUpFailureIsRetried)
{
	quad_motors();
	g_pwm_init_failures = 2;
	vyr_test::LogLines log;
	const vyr_test::CommandResult r = command("start");
	ASSERT_EQ(r.status, 0) << r.out;
	flush();
	flush();
	EXPECT_TRUE(log.contains("up_pwm_servo_init failed (-5)")) << log.text();
	EXPECT_FALSE(output_channel_view(0).driving);

	advance(50000);
	advance(50000); // the second failure, then success on the next cycle
	advance(50000);
	EXPECT_EQ(g_pwm_init_failures.load(), 0);
	EXPECT_TRUE(output_channel_view(0).driving);
	EXPECT_EQ(output_channel_view(0).compare, 1000u);
}

TEST_F(PwmOutTest, CallbackRegistrationFailureSchedulesAtFixedRate)
{
	quad_motors();
	vyr_test::LogLines log;
	g_register_callback_failures = 1;
	start();
	EXPECT_TRUE(log.contains("registerCallback failed, scheduling at fixed rate")) << log.text();

	// Not woken by the motor topic any more, but every 4 ms.
	PWMOut *driver = PWMOut::get_instance();
	ASSERT_NE(driver, nullptr);
	advance(4000); // past the run at the scheduling time itself
	const uint32_t runs = driver->run_count();
	motors({0.3f});
	EXPECT_EQ(driver->run_count(), runs);
	advance(4000);
	EXPECT_EQ(driver->run_count(), runs + 1);

	for (int i = 0; i < 10; i++) {
		advance(4000);
	}

	EXPECT_EQ(driver->run_count(), runs + 11);
}

} // namespace
