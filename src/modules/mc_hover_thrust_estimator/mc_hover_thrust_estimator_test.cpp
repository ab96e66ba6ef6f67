// The hover thrust estimator module on wq:nav_and_controllers, driven by its topics and the test
// clock: learning a hover thrust in flight, validity, limits from the parameters, the noise
// scale in fast flight, a new initial uncertainty in flight and disarming.

#include "MulticopterHoverThrustEstimator.hpp"

#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <math.h>

extern "C" int mc_hover_thrust_estimator_main(int argc, char *argv[]);

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using vyr_test::set_params;

// Has to equal the filter's private kOneG; otherwise a steady hover at the true thrust would leave
// a lasting innovation.
constexpr float kHoverG = 9.80665f;
// The step length the estimator sees: 100 cycles make 2 s and 500 make 10 s.
constexpr uint64_t kHoverCycleUs = 20000;

class HoverThrustModuleTest : public ::testing::Test
{
protected:
	// The static locals outlive the suite, so the work queue manager is started once even if this
	// runs again. The probe is built only after that start; a failed ASSERT returns before it.
	static void SetUpTestSuite()
	{
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			started = true;
		}

		static vyr_test::WorkQueueProbe probe{vyr::wq_configurations::nav_and_controllers};
		_probe = &probe;
	}

	void SetUp() override { param_reset_all(); }

	// Stops a module the test left running, also after a failed assertion. The limits test stops
	// its own, so get_instance() is normally null by then.
	void TearDown() override
	{
		if (MulticopterHoverThrustEstimator::get_instance() != nullptr) {
			vyr_test::TestClockDriver clock;
			EXPECT_EQ(command("stop").status, 0);
		}
	}

	static vyr_test::CommandResult command(const char *words)
	{
		return vyr_test::run_entry(mc_hover_thrust_estimator_main, "mc_hover_thrust_estimator", words);
	}

	// Parameters that the module should start with have to be set before this call. A failed
	// ASSERT leaves only this helper, not the calling test.
	void start()
	{
		const vyr_test::CommandResult result = command("start");
		ASSERT_EQ(result.status, 0) << result.out;
		_module = MulticopterHoverThrustEstimator::get_instance();
		ASSERT_NE(_module, nullptr);
	}

	// Publishing the status does not wake the estimator; the new state takes effect with the next
	// local position, that is, in the next cycle().
	void arm(bool armed)
	{
		vehicle_status_s status{};
		status.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_DISARMED;
		status.timestamp = hrt_absolute_time();
		_status_pub.publish(status);
	}

	void land(bool landed)
	{
		vehicle_land_detected_s land{};
		land.landed = landed;
		land.timestamp = hrt_absolute_time();
		_land_pub.publish(land);
	}

	// One cycle 20 ms after the previous: level attitude, the thrust `thrust` (up), the vertical
	// acceleration that thrust gives with the true hover thrust, and the velocity given.
	void cycle(float thrust, float true_hover, float vz = 0.f, float vx = 0.f)
	{
		vyr_test_clock_advance(kHoverCycleUs);
		const hrt_abstime now = hrt_absolute_time();

		vehicle_attitude_s att{};
		att.q[0] = 1.f;
		att.timestamp = now;
		_attitude_pub.publish(att);

		vehicle_thrust_setpoint_s sp{};
		// The z axis points down, so an upward thrust is negative.
		sp.xyz[2] = -thrust;
		sp.timestamp = now;
		_thrust_pub.publish(sp);

		// The unallocated thrust stays zero, so the whole setpoint counts as delivered.
		control_allocator_status_s allocator{};
		allocator.timestamp = now;
		_allocator_pub.publish(allocator);

		vehicle_local_position_s lpos{};
		// The filter's model with the true hover thrust as h, negated because z points down. A
		// thrust equal to true_hover gives 0; a thrust of 0 gives +9.80665, free fall.
		lpos.az = -(kHoverG * thrust / true_hover - kHoverG);
		lpos.vz = vz;
		lpos.vx = vx;
		lpos.dist_bottom = 5.f;
		lpos.timestamp = now;
		// Published last because it wakes the estimator, which has to find the other three topics
		// already renewed. The flush lets that cycle finish before the caller looks at its
		// results.
		_lpos_pub.publish(lpos);
		ASSERT_TRUE(_probe->flush());
	}

	void fly()
	{
		arm(true);
		land(false);
	}

	static vyr_test::WorkQueueProbe *_probe;
	MulticopterHoverThrustEstimator *_module{nullptr};

	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<vehicle_land_detected_s> _land_pub{ORB_ID(vehicle_land_detected)};
	vEDO::Publication<vehicle_attitude_s> _attitude_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<vehicle_thrust_setpoint_s> _thrust_pub{ORB_ID(vehicle_thrust_setpoint)};
	vEDO::Publication<control_allocator_status_s> _allocator_pub{ORB_ID(control_allocator_status)};
	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<parameter_update_s> _param_update_pub{ORB_ID(parameter_update)};
};

vyr_test::WorkQueueProbe *HoverThrustModuleTest::_probe = nullptr;

// The estimate starts at 0.5, so for a thrust of 0.42 the model expects 9.80665 * 0.42 / 0.5 -
// 9.80665 = -1.57 m/s^2. The measured 0 lies above that, and the innovation of +1.57 pulls the
// estimate down towards 0.42.
TEST_F(HoverThrustModuleTest, LearnsTheHoverThrustInTenSecondsAndBecomesValid)
{
	start();
	vyr_test::TopicRecorder<hover_thrust_estimate_s> estimates{ORB_ID(hover_thrust_estimate)};
	fly();
	cycle(0.42f, 0.42f);   // takes the arming; no step length yet
	estimates.take();

	// Stays -1 if no record is ever valid, which then fails the check for at least 100 cycles.
	int first_valid = -1;

	for (int i = 1; i <= 500; i++) {
		cycle(0.42f, 0.42f);
		const std::vector<hover_thrust_estimate_s> got = estimates.take();
		ASSERT_EQ(got.size(), 1u) << i;

		if (got[0].valid && first_valid < 0) {
			first_valid = i;
			EXPECT_LT(got[0].hover_thrust_var, 0.001f);
		}

		if (i == 500) {
			EXPECT_NEAR(got[0].hover_thrust, 0.42f, 0.02f);
			EXPECT_TRUE(got[0].valid);
			// The clock moves only at the start of cycle(), so it still shows the time of the
			// local position just used.
			EXPECT_EQ(got[0].timestamp_sample, hrt_absolute_time());
		}
	}

	// Valid only after the variance has been low for the 2 s hysteresis.
	EXPECT_GE(first_valid, 100);

	// Disarming publishes one invalid record and resets the estimate.
	arm(false);
	cycle(0.f, 0.42f);
	std::vector<hover_thrust_estimate_s> got = estimates.take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_FALSE(got[0].valid);
	EXPECT_TRUE(isnan(got[0].hover_thrust));
	EXPECT_EQ(got[0].timestamp_sample, 0u);
	// MPC_THR_HOVER is at its default here, because SetUp() resets the parameters.
	EXPECT_FLOAT_EQ(_module->filter().getHoverThrustEstimate(), 0.5f);
	cycle(0.f, 0.42f);
	EXPECT_TRUE(estimates.take().empty());

	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("mc_hover_thrust_estimator: cycle time"), std::string::npos) << status.out;
}

TEST_F(HoverThrustModuleTest, LimitsFollowTheConfiguredHoverThrust)
{
	struct Case {
		const char *name;
		float hover;
		float min;
		float max;
	};
	// The limits lie 0.2 either side of MPC_THR_HOVER and are then cut: 0.75 + 0.2 = 0.95 becomes
	// 0.9, and 0.1 - 0.2 = -0.1 becomes 0.
	const Case cases[] = {
		{"0.5", 0.5f, 0.3f, 0.7f},
		{"0.75: upper limit 0.9", 0.75f, 0.55f, 0.9f},
		{"0.1: lower limit 0", 0.1f, 0.f, 0.3f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_params({{"MPC_THR_HOVER", c.hover}});
		start();
		EXPECT_FLOAT_EQ(_module->filter().getMinHoverThrust(), c.min);
		EXPECT_FLOAT_EQ(_module->filter().getMaxHoverThrust(), c.max);
		vyr_test::TestClockDriver clock;
		// Without the stop, the next case would not get a new module started with its own
		// MPC_THR_HOVER.
		ASSERT_EQ(command("stop").status, 0);
	}
}

TEST_F(HoverThrustModuleTest, FastFlightScalesTheMeasurementNoise)
{
	set_params({{"HTE_VZ_THR", 2.f}, {"HTE_VXY_THR", 10.f}});
	start();
	fly();
	cycle(0.5f, 0.5f);

	struct Case {
		const char *name;
		float vz;
		float vx;
		float scale;
	};
	// The noise factor is 1 plus the speed above the threshold, and the getter returns its square:
	// 4 m/s against 2 gives 3 and so 9, 2.5 m/s gives 1.5 and so 2.25. Climbing is a negative vz.
	const Case cases[] = {
		{"hover", 0.f, 0.f, 1.f},
		{"climbing 4 m/s", -4.f, 0.f, 9.f},
		{"12 m/s forward", 0.f, 12.f, 9.f},
		{"slow climb", -2.5f, 0.f, 2.25f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		cycle(0.5f, 0.5f, c.vz, c.vx);
		EXPECT_FLOAT_EQ(_module->filter().getAccelNoiseScale(), c.scale);
	}
}

TEST_F(HoverThrustModuleTest, NewInitialUncertaintyInFlightResetsOnlyTheVariance)
{
	start();
	fly();
	cycle(0.42f, 0.42f);

	for (int i = 0; i < 200; i++) {
		cycle(0.42f, 0.42f);
	}

	const float estimate = _module->filter().getHoverThrustEstimate();
	// Both values must first have moved away from their start, or a reset of either could not be
	// told from no reset.
	ASSERT_LT(estimate, 0.46f);
	ASSERT_LT(_module->filter().getHoverThrustEstimateVar(), 0.001f);

	set_params({{"HTE_HT_ERR_INIT", 0.2f}});
	parameter_update_s update{};
	update.timestamp = hrt_absolute_time();
	_param_update_pub.publish(update);
	// A cycle that takes the parameters but has no thrust setpoint to fuse.
	vyr_test_clock_advance(kHoverCycleUs);
	// Built by hand instead of with cycle(), whose fusion would shift the estimate and shrink the
	// variance before they are checked.
	vehicle_local_position_s lpos{};
	lpos.dist_bottom = 5.f;
	lpos.timestamp = hrt_absolute_time();
	_lpos_pub.publish(lpos);
	ASSERT_TRUE(_probe->flush());
	EXPECT_EQ(_module->filter().getHoverThrustEstimate(), estimate);
	// 0.2 squared; the tolerance leaves room for process noise added in the same cycle.
	EXPECT_NEAR(_module->filter().getHoverThrustEstimateVar(), 0.04f, 1e-5f);
}

TEST_F(HoverThrustModuleTest, NothingIsEstimatedOnTheGroundOrWithStaleInputs)
{
	start();
	vyr_test::PublicationCounter published{ORB_ID(hover_thrust_estimate)};
	arm(true);
	land(true);
	cycle(0.42f, 0.42f);
	// The first cycle after arming has no step length anyway; this second one shows that being
	// landed is what prevents the estimate.
	cycle(0.42f, 0.42f);
	EXPECT_EQ(published.take(), 0u);
	EXPECT_FLOAT_EQ(_module->filter().getHoverThrustEstimateVar(), 0.01f);

	// In the air: fused, except with a thrust setpoint 20 ms old.
	land(false);
	cycle(0.42f, 0.42f);
	EXPECT_EQ(published.take(), 1u);
	vyr_test_clock_advance(kHoverCycleUs);
	const hrt_abstime now = hrt_absolute_time();
	vehicle_attitude_s att{};
	att.q[0] = 1.f;
	att.timestamp = now;
	_attitude_pub.publish(att);
	vehicle_thrust_setpoint_s sp{};
	sp.xyz[2] = -0.42f;
	// The only input that is not current, so it alone can be the reason that nothing is fused.
	sp.timestamp = now - kHoverCycleUs;
	_thrust_pub.publish(sp);
	control_allocator_status_s allocator{};
	allocator.timestamp = now;
	_allocator_pub.publish(allocator);
	vehicle_local_position_s lpos{};
	lpos.dist_bottom = 5.f;
	lpos.timestamp = now;
	_lpos_pub.publish(lpos);
	ASSERT_TRUE(_probe->flush());
	// Not even an invalid record appears: that one follows a valid estimate, and a single fused
	// cycle is far short of the 2 s needed.
	EXPECT_EQ(published.take(), 0u);
}

} // namespace
