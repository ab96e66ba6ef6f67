// mc_rate_control driven through its topics: each test publishes the mode, setpoints and gyro
// samples and reads what the controller publishes, cycle by cycle.

#include "mc_rate_control.hpp"

#include <lib/parameters/param.h>
#include <vEDO/SubscriptionCallback.hpp>

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/rate_control_topic_test.h>
#include <support/test_params.h>
#include <support/topic_watch.h>

#include <gtest/gtest.h>

#include <math.h>

#include <atomic>

// The fixture takes this entry point as a template argument and run_entry() calls it, so it has to
// be declared before both, with C linkage.
extern "C" int mc_rate_control_main(int argc, char *argv[]);

namespace
{

using vyr_test::PublicationCounter;
using vyr_test::set_param;

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

constexpr float kDegToRad = 0.017453292f;

// Records, when a torque setpoint is published, the thrust setpoint's sample time at that moment.
class TorqueWatcher : public vEDO::SubscriptionCallback
{
public:
	// Only the torque topic triggers the callback. The thrust topic is a plain subscription that
	// call() reads.
	explicit TorqueWatcher(const orb_metadata *torque, const orb_metadata *thrust) :
		SubscriptionCallback(torque), _thrust_sub(thrust) {}

	// Unregisters first, so that no later publication calls into a destroyed object.
	~TorqueWatcher() override { unregisterCallback(); }

	void call() override
	{
		// Starts zeroed: if no thrust has been published yet, the recorded sample time is 0 and
		// the order test fails.
		vehicle_thrust_setpoint_s thrust{};
		_thrust_sub.copy(&thrust);
		thrust_sample_at_torque = thrust.timestamp_sample;
	}

	// Atomic because call() runs where the controller publishes, while the test thread reads the
	// value.
	std::atomic<uint64_t> thrust_sample_at_torque{0};

private:
	vEDO::Subscription _thrust_sub;
};

// A named array, since a string literal cannot be a template argument.
constexpr char kModuleName[] = "mc_rate_control";

class McRateControlTest : public vyr_test::RateControlTopicTest<mc_rate_control_main, kModuleName,
	vyr::wq_configurations::rate_ctrl>
{
protected:
	void SetUp() override
	{
		ModuleTopicTest::SetUp();
		drain();
	}

	// Armed, rate control on, airborne unless asked otherwise.
	void mode(bool rates_enabled = true, bool armed = true, bool manual = false, bool attitude = true)
	{
		vehicle_control_mode_s mode{};
		mode.flag_armed = armed;
		mode.flag_control_rates_enabled = rates_enabled;
		// Manual on with attitude off selects the controller's acro branch. The defaults make it
		// follow vehicle_rates_setpoint.
		mode.flag_control_manual_enabled = manual;
		mode.flag_control_attitude_enabled = attitude;
		mode.timestamp = hrt_absolute_time();
		_mode_pub.publish(mode);
	}

	// A test that does not call this runs with the controller's initial landed state: the integral
	// stays frozen and the torque is easy to predict from the P gain.
	void landed(bool landed, bool maybe_landed = false)
	{
		vehicle_land_detected_s land{};
		land.landed = landed;
		land.maybe_landed = maybe_landed;
		land.timestamp = hrt_absolute_time();
		_land_pub.publish(land);
	}

	// An axis given as NAN counts as having no setpoint. Negative thrust_z points up.
	void rates_setpoint(float roll, float pitch, float yaw, float thrust_z = -0.5f)
	{
		vehicle_rates_setpoint_s sp{};
		sp.roll = roll;
		sp.pitch = pitch;
		sp.yaw = yaw;
		sp.thrust_body[2] = thrust_z;
		sp.timestamp = hrt_absolute_time();
		_rates_sp_pub.publish(sp);
	}

	// One gyro sample; returns after the controller's cycle has run.
	void gyro(uint64_t timestamp_sample, matrix::Vector3f rates = {}, matrix::Vector3f accel = {})
	{
		vehicle_angular_velocity_s sample{};
		// The controller derives its time step from this value alone, so the tests choose it
		// freely, apart from the clock.
		sample.timestamp_sample = timestamp_sample;
		rates.copyTo(sample.xyz);
		accel.copyTo(sample.xyz_derivative);
		sample.timestamp = hrt_absolute_time();
		_gyro_pub.publish(sample);
		// A failed assertion here leaves only this helper, and the test goes on. It also requires
		// the helper to return void.
		ASSERT_TRUE(_probe->flush());
	}

	// update() succeeds only for a record not read before, so each call demands a publication
	// since the last one. After several cycles it gives the newest record. thrust() and status()
	// work alike.
	vehicle_torque_setpoint_s torque()
	{
		vehicle_torque_setpoint_s record{};
		EXPECT_TRUE(_torque_sub.update(&record)) << "no new torque setpoint";
		return record;
	}

	vehicle_thrust_setpoint_s thrust()
	{
		vehicle_thrust_setpoint_s record{};
		EXPECT_TRUE(_thrust_sub.update(&record)) << "no new thrust setpoint";
		return record;
	}

	rate_ctrl_status_s status()
	{
		rate_ctrl_status_s record{};
		EXPECT_TRUE(_status_sub.update(&record)) << "no new status";
		return record;
	}

	vEDO::Publication<battery_status_s> _battery_pub{ORB_ID(battery_status)};
	vEDO::Publication<control_allocator_status_s> _allocator_status_pub{ORB_ID(control_allocator_status)};

	// take() returns the publications since the previous take(), so a call with its result dropped
	// sets the count back to zero.
	PublicationCounter _thrust_count{ORB_ID(vehicle_thrust_setpoint)};
	PublicationCounter _torque_mc_count{ORB_ID(vehicle_torque_setpoint_virtual_mc)};
	PublicationCounter _thrust_mc_count{ORB_ID(vehicle_thrust_setpoint_virtual_mc)};
	PublicationCounter _status_count{ORB_ID(rate_ctrl_status)};
	PublicationCounter _rates_sp_count{ORB_ID(vehicle_rates_setpoint)};
};

TEST_F(McRateControlTest, StartRefusesASecondInstanceAndStops)
{
	start();
	const vyr_test::CommandResult again = vyr_test::run_entry(mc_rate_control_main, "mc_rate_control", "start");
	EXPECT_EQ(again.status, -1);
	EXPECT_NE(again.out.find("ERROR [mc_rate_control] Task already running"), std::string::npos);
	EXPECT_EQ(stop(), 0);
	// After the stop the instance pointer has to be cleared, not just the task ended.
	EXPECT_EQ(MulticopterRateControl::get_instance(), nullptr);

	const vyr_test::CommandResult usage = vyr_test::run_entry(mc_rate_control_main, "mc_rate_control", "");
	EXPECT_NE(usage.out.find("vtol"), std::string::npos);
	EXPECT_NE(usage.out.find("VTOL mode"), std::string::npos);
}

TEST_F(McRateControlTest, ThrustIsPublishedBeforeTorqueWithTheGyroSampleTime)
{
	// Registered before the module starts, so that the first torque setpoint is caught too.
	TorqueWatcher watcher(ORB_ID(vehicle_torque_setpoint), ORB_ID(vehicle_thrust_setpoint));
	ASSERT_TRUE(watcher.registerCallback());
	start();
	mode();
	rates_setpoint(0.f, 0.f, 0.f, -0.6f);
	gyro(5'000'000);

	const vehicle_thrust_setpoint_s th = thrust();
	const vehicle_torque_setpoint_s tq = torque();
	EXPECT_EQ(th.timestamp_sample, 5'000'000u);
	EXPECT_EQ(tq.timestamp_sample, 5'000'000u);
	EXPECT_FLOAT_EQ(th.xyz[2], -0.6f);
	// When the torque went out, the thrust of the same sample was already there.
	EXPECT_EQ(watcher.thrust_sample_at_torque.load(), 5'000'000u);
}

TEST_F(McRateControlTest, NothingIsPublishedWhileRateControlIsOff)
{
	start();
	mode(false);
	// A nonzero setpoint: the silence below comes from the mode and not from having nothing to
	// command.
	rates_setpoint(1.f, 0.f, 0.f);
	gyro(5'000'000);
	gyro(5'004'000);
	EXPECT_EQ(_torque_count.take(), 0u);
	EXPECT_EQ(_thrust_count.take(), 0u);
	EXPECT_EQ(_status_count.take(), 0u);

	mode(true);
	gyro(5'008'000);
	// One gyro sample makes exactly one record on each output, and the cycles skipped before are
	// not made up for.
	EXPECT_EQ(_torque_count.take(), 1u);
	EXPECT_EQ(_thrust_count.take(), 1u);
	EXPECT_EQ(_status_count.take(), 1u);
}

TEST_F(McRateControlTest, VtolPublishesOnlyTheVirtualTopics)
{
	start("start vtol");
	mode();
	rates_setpoint(0.5f, 0.f, 0.f);
	gyro(5'000'000);
	EXPECT_EQ(_torque_mc_count.take(), 1u);
	EXPECT_EQ(_thrust_mc_count.take(), 1u);
	EXPECT_EQ(_torque_count.take(), 0u);
	EXPECT_EQ(_thrust_count.take(), 0u);
}

TEST_F(McRateControlTest, YawTorqueLowPass)
{
	struct Case {
		const char *name;
		float cutoff_hz;
		float first_yaw_torque;
	};

	// 2 Hz at 4 ms: alpha = 0.004 / (0.004 + 1 / (2 pi 2)) = 0.047860.
	const Case cases[] = {
		{"2 Hz", 2.f, 0.004786f},
		{"off", 0.f, 0.1f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Set before start(), as the controller loads its gains when it is constructed.
		set_param("MC_YAW_TQ_CUTOFF", c.cutoff_hz);
		start();
		mode();
		rates_setpoint(0.f, 0.f, 0.f);
		// This cycle uses up the 20 ms step of a first sample. Without it the filter would step
		// with alpha 0.02 / (0.02 + 0.0796) = 0.2008 and give about 0.0201 instead of 0.0048.
		gyro(5'000'000);
		EXPECT_EQ(torque().xyz[2], 0.f);

		// A yaw rate error of 0.5 rad/s with MC_YAWRATE_P 0.2: a step of 0.1 (the integral is
		// frozen while landed).
		rates_setpoint(0.f, 0.f, 0.5f);
		gyro(5'004'000);
		// With the filter on, the first output is alpha times the step: 0.047860 * 0.1 = 0.004786.
		EXPECT_NEAR(torque().xyz[2], c.first_yaw_torque, 1e-6f);
		// Stopping here gives the next case a new controller with an empty filter and its own
		// cutoff.
		EXPECT_EQ(stop(), 0);
	}
}

TEST_F(McRateControlTest, TimeStepComesFromTheSampleTimesAndIsClamped)
{
	// The roll integral grows by 0.979483 * I 0.2 * 1 rad/s * dt per cycle.
	const float per_second = 0.979483f * 0.2f;
	start();
	mode();
	// Needed because the integral does not grow while landed, and this test measures dt by that
	// growth.
	landed(false);
	rates_setpoint(1.f, 0.f, 0.f);

	struct Step {
		const char *name;
		uint64_t timestamp_sample;
		float dt;
	};

	// The order matters, as each step is measured from the sample before it. An older sample
	// becomes the new reference: the last row is 1 s after 5'003'000.
	const Step steps[] = {
		{"first sample: the largest step", 5'000'000, 0.02f},
		{"4 ms later", 5'004'000, 0.004f},
		{"the same sample time: the smallest step", 5'004'000, 0.000125f},
		{"an older sample: the smallest step", 5'003'000, 0.000125f},
		{"after a gap of 1 s: the largest step", 6'003'000, 0.02f},
	};

	float integral = 0.f;

	for (const Step &step : steps) {
		SCOPED_TRACE(step.name);
		gyro(step.timestamp_sample);
		const float now = status().rollspeed_integ;
		// The status holds the running sum, so the growth of one cycle is the difference: 0.195897
		// * 0.02 = 0.003918 for the largest step and 0.0000245 for the smallest.
		EXPECT_NEAR(now - integral, per_second * step.dt, 1e-7f);
		integral = now;
	}
}

TEST_F(McRateControlTest, BatteryScalesThrustAndTorqueOnceAConnectedBatteryIsSeen)
{
	set_param("MC_BAT_SCALE_EN", 1);
	start();
	mode();
	// Roll rate error 6 rad/s with P 0.15: torque 0.9 (landed: no integral).
	rates_setpoint(6.f, 0.f, 0.f, -0.5f);
	gyro(5'000'000);
	EXPECT_FLOAT_EQ(torque().xyz[0], 0.9f);
	EXPECT_FLOAT_EQ(thrust().xyz[2], -0.5f);

	battery_status_s battery{};
	battery.connected = false;
	battery.scale = 1.5f;
	_battery_pub.publish(battery);
	gyro(5'004'000);
	// Had the disconnected battery counted, 0.9 * 1.5 would have been cut to 1.
	EXPECT_FLOAT_EQ(torque().xyz[0], 0.9f);

	battery.connected = true;
	battery.scale = 1.2f;
	_battery_pub.publish(battery);
	gyro(5'008'000);
	// 0.9 * 1.2 = 1.08 is limited to 1, while the thrust has room and scales in full to -0.6.
	EXPECT_FLOAT_EQ(torque().xyz[0], 1.f);
	EXPECT_FLOAT_EQ(thrust().xyz[2], -0.6f);

	// A later bad record keeps the last good scale.
	battery.scale = 0.f;
	_battery_pub.publish(battery);
	gyro(5'012'000);
	EXPECT_FLOAT_EQ(thrust().xyz[2], -0.6f);
}

TEST_F(McRateControlTest, AcroTakesRatesAndThrustFromTheSticks)
{
	struct Case {
		const char *name;
		float roll, pitch, throttle;
		float rate_roll, rate_pitch, thrust_z;
	};

	// The acro limit in rad/s, about 1.745. The last case expects half of it for half stick, so
	// the stick curve has to be a straight line here.
	const float max = 100.f * kDegToRad;
	const Case cases[] = {
		{"throttle at the bottom", 0.f, 0.f, -1.f, 0.f, 0.f, 0.f},
		{"throttle at the top", 0.f, 0.f, 1.f, 0.f, 0.f, -1.f},
		{"half roll, pitch stick forward noses down", 0.5f, 1.f, 0.f, 0.5f * max, -max, -0.5f},
	};

	start();
	mode(true, true, true, false);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		manual_control_setpoint_s manual{};
		manual.roll = c.roll;
		manual.pitch = c.pitch;
		manual.throttle = c.throttle;
		_manual_pub.publish(manual);
		// The sample time follows the test clock, which moves on by 4 ms after each case, so the
		// samples stay in order.
		gyro(hrt_absolute_time() + 5'000'000);

		EXPECT_FLOAT_EQ(thrust().xyz[2], c.thrust_z);
		vehicle_rates_setpoint_s sp{};
		ASSERT_TRUE(_rates_sp_sub.update(&sp));
		EXPECT_NEAR(sp.roll, c.rate_roll, 1e-6f);
		EXPECT_NEAR(sp.pitch, c.rate_pitch, 1e-6f);
		EXPECT_FLOAT_EQ(sp.thrust_body[2], c.thrust_z);
		EXPECT_FALSE(sp.reset_integral);
		vyr_test_clock_advance(4000);
	}

	// Between stick records the last setpoint stays.
	gyro(hrt_absolute_time() + 5'000'000);
	// Still the thrust of the last case, centre throttle, though no new stick record came.
	EXPECT_FLOAT_EQ(thrust().xyz[2], -0.5f);
	_rates_sp_count.take();
	gyro(hrt_absolute_time() + 5'004'000);
	EXPECT_EQ(_rates_sp_count.take(), 0u);
}

TEST_F(McRateControlTest, MissingYawSetpointHoldsTheMeasuredRate)
{
	// Switched off so that the yaw torque shows at once and in full.
	set_param("MC_YAW_TQ_CUTOFF", 0.f);
	set_param("MC_YAWRATE_FF", 0.1f);
	start();
	mode();
	rates_setpoint(0.f, 0.f, NAN);
	// Measured yaw rate 2 rad/s: no P action on yaw, the feed-forward acts on the measured rate.
	gyro(5'000'000, matrix::Vector3f(0.f, 0.f, 2.f));
	const vehicle_torque_setpoint_s tq = torque();
	// The setpoint becomes the measured 2 rad/s, so the error is zero and only 0.1 * 2 = 0.2
	// remains. A NaN carried through the PID would come out as 0 and fail here.
	EXPECT_NEAR(tq.xyz[2], 0.1f * 2.f, 1e-6f);
	EXPECT_TRUE(isfinite(tq.xyz[2]));
}

TEST_F(McRateControlTest, AllocatorSaturationStopsTheIntegralInThatDirection)
{
	start();
	mode();
	landed(false);

	control_allocator_status_s allocator{};
	// A positive remainder on yaw: the allocator could not deliver all the positive yaw torque.
	allocator.unallocated_torque[2] = 0.05f;
	allocator.torque_setpoint_achieved = false;
	_allocator_status_pub.publish(allocator);

	// Positive yaw error: saturated that way, no growth.
	rates_setpoint(0.f, 0.f, 1.f);
	gyro(5'000'000);
	EXPECT_EQ(status().yawspeed_integ, 0.f);

	// Negative yaw error: integrates.
	rates_setpoint(0.f, 0.f, -1.f);
	gyro(5'004'000);
	// Saturation is tracked per direction, so the integral can still move away from the limit.
	EXPECT_LT(status().yawspeed_integ, 0.f);

	// Achieved: no saturation, whatever is left unallocated.
	allocator.torque_setpoint_achieved = true;
	_allocator_status_pub.publish(allocator);
	rates_setpoint(0.f, 0.f, 2.f);
	gyro(5'008'000);
	gyro(5'012'000);
	// The integral was negative before, so a value above zero proves that positive growth is
	// allowed again.
	EXPECT_GT(status().yawspeed_integ, 0.f);
}

TEST_F(McRateControlTest, IntegralIsFrozenWhileLandedAndResetWhenNotFlying)
{
	start();
	mode();
	rates_setpoint(1.f, 0.f, 0.f);

	// Landed until the land detector says otherwise.
	gyro(5'000'000);
	EXPECT_EQ(status().rollspeed_integ, 0.f);

	landed(false);
	gyro(5'004'000);
	// One 4 ms step, the unit for the checks below.
	const float airborne = status().rollspeed_integ;
	EXPECT_GT(airborne, 0.f);

	landed(false, true); // maybe landed freezes as well
	gyro(5'008'000);
	EXPECT_EQ(status().rollspeed_integ, airborne);

	landed(false);
	gyro(5'012'000);
	gyro(5'016'000);
	// The step from before the freeze plus two new ones. Nothing is made up for the frozen cycle.
	EXPECT_NEAR(status().rollspeed_integ, 3.f * airborne, 1e-7f);

	mode(true, false); // disarmed: reset, then the one step of this cycle
	gyro(5'020'000);
	// Back to one step: without the reset it would be four.
	EXPECT_NEAR(status().rollspeed_integ, airborne, 1e-7f);

	// Armed again, so that the vehicle type is the only reason left for a reset.
	mode();
	vehicle_status_s vehicle_status{};
	vehicle_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	_vehicle_status_pub.publish(vehicle_status);
	gyro(5'024'000);
	gyro(5'028'000);
	// Two cycles ran and the sum is still one step, so each of them reset the integral first.
	EXPECT_NEAR(status().rollspeed_integ, airborne, 1e-7f);
}

TEST_F(McRateControlTest, ControlPowerOverHalfASecond)
{
	set_param("MC_YAW_TQ_CUTOFF", 0.f);
	start();
	mode();
	// Roll torque 0.15 (landed: P only), pitch -0.3.
	rates_setpoint(1.f, -2.f, 0.f);
	uint64_t t = 5'000'000;
	int cycles = 0;

	while (_controls_count.take() == 0) {
		gyro(t);
		t += 4000;
		cycles++;
		// Bounds the loop, so a controller that does not publish fails the test instead of hanging
		// it.
		ASSERT_LT(cycles, 200);
	}

	// The first cycle counts 0.02 s, then 4 ms each, until more than 0.5 s (rounding of the
	// float sum decides whether 0.02 + 120 x 0.004 is already above).
	EXPECT_GE(cycles, 1 + 120);
	EXPECT_LE(cycles, 1 + 121);
	actuator_controls_status_s power{};
	ASSERT_TRUE(_controls_sub.copy(&power));
	// The torque is constant, so its mean square is its square, 0.0225, however long the window
	// was. Pitch gives 0.09 whatever its sign.
	EXPECT_NEAR(power.control_power[0], 0.15f * 0.15f, 1e-5f);
	EXPECT_NEAR(power.control_power[1], 0.3f * 0.3f, 1e-5f);
	EXPECT_NEAR(power.control_power[2], 0.f, 1e-7f);
}

} // namespace
