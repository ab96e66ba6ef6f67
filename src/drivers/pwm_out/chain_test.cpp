// From the filtered gyro sample to the pulses on the pins, in one process on the test clock:
// vehicle_angular_velocity -> mc_rate_control -> control_allocator -> actuator_motors ->
// pwm_out -> timer models, with the default airframe's geometry, gains and pulse limits. A
// stand-in publishes the flight state (armed, rate control and allocation on, a zero rate
// setpoint with half thrust); the body turns at +1 rad/s in roll. Every stage publishes on
// wq:rate_ctrl, the motor commands carry the gyro sample's time, and the motors on the right
// (1 and 4) pulse longer than those on the left, to stop the roll.

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/actuator_motors.h>
#include <vEDO/topics/actuator_outputs.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>
#include <vEDO/topics/vehicle_torque_setpoint.h>
#include <vyr/clock.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/timer_outputs.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

extern "C" int mc_rate_control_main(int argc, char *argv[]);
extern "C" int control_allocator_main(int argc, char *argv[]);
extern "C" int pwm_out_main(int argc, char *argv[]);

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

// The threads a topic is published from (a callback runs in the publisher's context).
class PublisherThreads : public vEDO::SubscriptionCallback
{
public:
	explicit PublisherThreads(const orb_metadata *meta) : SubscriptionCallback(meta) { EXPECT_TRUE(registerCallback()); }
	~PublisherThreads() override { unregisterCallback(); }

	void call() override
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_threads.insert(vyr_get_taskname());
	}

	std::set<std::string> threads()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _threads;
	}

private:
	std::mutex _mutex;
	std::set<std::string> _threads;
};

TEST(OutputChain, RollRateReachesThePulsesOnRateCtrl)
{
	static bool started = false; // once per program, also across --gtest_repeat rounds

	if (!started) {
		ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
		vyr_log_initialize();
		started = true;
	}

	param_reset_all();
	vyr_test_clock_advance(1000000);
	vyr_test::WorkQueueProbe rate_ctrl{vyr::wq_configurations::rate_ctrl};
	vyr_test::WorkQueueProbe hp_default{vyr::wq_configurations::hp_default};
	vyr_test::reset_timer_outputs();

	// The default airframe: quadcopter X with 0.15 m arms, its rate gains, motors 1-4 on
	// outputs 1-4 from 1100 to 1900 us.
	vyr_test::set_params({
		{"CA_AIRFRAME", 0}, {"CA_ROTOR_COUNT", 4},
		{"CA_ROTOR0_PX", 0.15f}, {"CA_ROTOR0_PY", 0.15f}, {"CA_ROTOR0_KM", 0.05f},
		{"CA_ROTOR1_PX", -0.15f}, {"CA_ROTOR1_PY", -0.15f}, {"CA_ROTOR1_KM", 0.05f},
		{"CA_ROTOR2_PX", 0.15f}, {"CA_ROTOR2_PY", -0.15f}, {"CA_ROTOR2_KM", -0.05f},
		{"CA_ROTOR3_PX", -0.15f}, {"CA_ROTOR3_PY", 0.15f}, {"CA_ROTOR3_KM", -0.05f},
		{"MC_ROLLRATE_P", 0.08f}, {"MC_ROLLRATE_I", 0.25f}, {"MC_ROLLRATE_D", 0.001f},
		{"PWM_MAIN_FUNC1", 101}, {"PWM_MAIN_FUNC2", 102}, {"PWM_MAIN_FUNC3", 103}, {"PWM_MAIN_FUNC4", 104},
		{"PWM_MAIN_MIN1", 1100}, {"PWM_MAIN_MIN2", 1100}, {"PWM_MAIN_MIN3", 1100}, {"PWM_MAIN_MIN4", 1100},
		{"PWM_MAIN_MAX1", 1900}, {"PWM_MAIN_MAX2", 1900}, {"PWM_MAIN_MAX3", 1900}, {"PWM_MAIN_MAX4", 1900},
	});

	PublisherThreads torque_threads{ORB_ID(vehicle_torque_setpoint)};
	PublisherThreads motor_threads{ORB_ID(actuator_motors)};
	PublisherThreads output_threads{ORB_ID(actuator_outputs)};

	for (auto entry : {std::make_pair(control_allocator_main, "control_allocator"),
			   std::make_pair(mc_rate_control_main, "mc_rate_control"), std::make_pair(pwm_out_main, "pwm_out")}) {
		const vyr_test::CommandResult r = vyr_test::run_entry(entry.first, entry.second, "start");
		ASSERT_EQ(r.status, 0) << entry.second << ": " << r.out;
	}

	ASSERT_TRUE(hp_default.flush());
	ASSERT_TRUE(rate_ctrl.flush());
	ASSERT_TRUE(rate_ctrl.flush());

	// The stand-in for the commander and the attitude controller.
	vEDO::Publication<vehicle_control_mode_s> mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<actuator_armed_s> armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<vehicle_rates_setpoint_s> rates_pub{ORB_ID(vehicle_rates_setpoint)};
	vEDO::Publication<vehicle_angular_velocity_s> gyro_pub{ORB_ID(vehicle_angular_velocity)};

	vehicle_control_mode_s mode{};
	mode.flag_armed = true;
	mode.flag_control_rates_enabled = true;
	mode.flag_control_allocation_enabled = true;
	mode.timestamp = hrt_absolute_time();
	mode_pub.publish(mode);

	actuator_armed_s armed{};
	armed.armed = true;
	armed.timestamp = hrt_absolute_time();
	armed_pub.publish(armed);

	vehicle_rates_setpoint_s setpoint{};
	setpoint.thrust_body[2] = -0.5f;
	setpoint.timestamp = hrt_absolute_time();
	rates_pub.publish(setpoint);

	// 800 Hz gyro samples for 0.6 s: past the outputs' 0.5 s ramp after arming. Each stage of the
	// chain schedules the next one when it publishes, behind the probe queued with the stage
	// before: one flush per stage (rate control, allocation, outputs) runs the whole chain.
	vEDO::Subscription motors_sub{ORB_ID(actuator_motors)};
	hrt_abstime last_sample = 0;

	for (int i = 0; i < 480; i++) {
		vyr_test_clock_advance(1250);
		vehicle_angular_velocity_s gyro{};
		gyro.timestamp_sample = hrt_absolute_time() - 300; // the filter's delay behind the sample
		gyro.xyz[0] = 1.f;
		gyro.timestamp = hrt_absolute_time();
		last_sample = gyro.timestamp_sample;
		gyro_pub.publish(gyro);

		for (int stage = 0; stage < 3; stage++) {
			ASSERT_TRUE(rate_ctrl.flush());
		}
	}

	actuator_motors_s motors{};
	ASSERT_TRUE(motors_sub.copy(&motors));
	EXPECT_EQ(motors.timestamp_sample, last_sample) << "the motor commands answer the last gyro sample";

	const uint32_t pulse[4] = {
		vyr_test::output_channel_view(0).compare, vyr_test::output_channel_view(1).compare,
		vyr_test::output_channel_view(2).compare, vyr_test::output_channel_view(3).compare,
	};

	for (int m = 0; m < 4; m++) {
		EXPECT_GT(pulse[m], 1100u) << "motor " << m + 1 << " runs";
		EXPECT_LT(pulse[m], 1900u) << "motor " << m + 1;
		EXPECT_TRUE(vyr_test::output_channel_view(static_cast<unsigned>(m)).driving);
	}

	EXPECT_GT(pulse[0], pulse[1]) << "motor 1 (front right) above motor 2 (rear left)";
	EXPECT_GT(pulse[0], pulse[2]) << "motor 1 (front right) above motor 3 (front left)";
	EXPECT_GT(pulse[3], pulse[1]) << "motor 4 (rear right) above motor 2 (rear left)";
	EXPECT_GT(pulse[3], pulse[2]) << "motor 4 (rear right) above motor 3 (front left)";

	const std::set<std::string> rate_ctrl_only{"wq:rate_ctrl"};
	EXPECT_EQ(torque_threads.threads(), rate_ctrl_only) << "rate control";
	EXPECT_EQ(motor_threads.threads(), rate_ctrl_only) << "allocation";
	std::set<std::string> output_publishers = output_threads.threads();
	output_publishers.erase("wq:hp_default"); // the driver's first cycle, before it moved
	EXPECT_EQ(output_publishers, rate_ctrl_only) << "outputs";

	vyr_test::TestClockDriver clock;

	for (auto entry : {std::make_pair(pwm_out_main, "pwm_out"), std::make_pair(mc_rate_control_main, "mc_rate_control"),
			   std::make_pair(control_allocator_main, "control_allocator")}) {
		EXPECT_EQ(vyr_test::run_entry(entry.first, entry.second, "stop").status, 0) << entry.second;
	}
}

} // namespace
