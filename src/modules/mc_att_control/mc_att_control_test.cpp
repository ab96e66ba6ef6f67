// mc_att_control driven through its topics: following an attitude setpoint, the stabilized
// mode's setpoint from the sticks (tilt, heading lock, thrust curve and spool-up), estimator
// resets and the VTOL cases.

#include "mc_att_control.hpp"

#include <lib/parameters/param.h>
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

// The command entry of the module. start() and stop() go through it, so the tests also cover the
// parsing of the "vtol" argument.
extern "C" int mc_att_control_main(int argc, char *argv[]);

using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;

namespace
{

using vyr_test::PublicationCounter;
using vyr_test::set_params;

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

// Rate limits and tilts are given in degrees in the parameters and in radians in the topics.
constexpr float kMcAttDegToRad = 0.017453292f;
// 4 ms lies below the controller's upper step limit of 20 ms, so a normal cycle advances ramps by
// the real time.
constexpr uint64_t kMcAttCycleUs = 4000;

// The fixture plays all the neighbours of the controller: it publishes the input topics, triggers
// one cycle with attitude(), and reads the output topics back. A test sets its parameters, calls
// start(), publishes mode, sticks or setpoint, and then calls attitude(); inputs published after
// that call are seen only in the next cycle.
class McAttControlTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// The work queue manager lives as long as the process, so a repeated suite set-up must not
		// start it again.
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			// Setpoints are taken only when newer than the last one used (time 0 never is).
			vyr_test_clock_advance(1000);
			started = true;
		}

		// Static as well: the probe stays valid for every test that reaches it through _probe.
		static vyr_test::WorkQueueProbe probe{vyr::wq_configurations::nav_and_controllers};
		_probe = &probe;
	}

	// Runs before and after each test, so values from set_params() do not leak into another test.
	void SetUp() override { param_reset_all(); }

	void TearDown() override
	{
		// Tests that loop over cases stop the module themselves; this catches the others,
		// including those that left early on a failed assertion.
		if (MulticopterAttitudeControl::get_instance() != nullptr) {
			EXPECT_EQ(stop(), 0);
		}

		param_reset_all();
	}

	// Parameters that matter at construction have to be set before this call. A failed ASSERT
	// leaves this helper only, not the test that called it.
	void start(const char *args = "start")
	{
		const vyr_test::CommandResult result = vyr_test::run_entry(mc_att_control_main, "mc_att_control", args);
		ASSERT_EQ(result.status, 0) << result.out;
	}

	static int stop()
	{
		vyr_test::TestClockDriver clock;
		return vyr_test::run_entry(mc_att_control_main, "mc_att_control", "stop").status;
	}

	// Attitude control on; stabilized adds manual control without the higher loops.
	void mode(bool stabilized, bool attitude = true)
	{
		vehicle_control_mode_s mode{};
		mode.flag_control_attitude_enabled = attitude;
		mode.flag_control_manual_enabled = stabilized;
		// The three higher loops switch together. With stabilized false the controller generates
		// nothing and follows what attitude_setpoint() publishes.
		mode.flag_control_altitude_enabled = !stabilized;
		mode.flag_control_velocity_enabled = !stabilized;
		mode.flag_control_position_enabled = !stabilized;
		_mode_pub.publish(mode);
	}

	void sticks(float roll, float pitch, float yaw, float throttle)
	{
		manual_control_setpoint_s manual{};
		manual.roll = roll;
		manual.pitch = pitch;
		manual.yaw = yaw;
		manual.throttle = throttle;
		manual.valid = true;
		_manual_pub.publish(manual);
	}

	void armed(bool armed, hrt_abstime armed_time = 0, uint8_t type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING,
		   bool vtol = false, bool transition = false)
	{
		vehicle_status_s status{};
		status.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_DISARMED;
		// The default arming time of 0 makes the vehicle armed for as long as the clock has run,
		// which is meant for tests that do not look at spool-up.
		status.armed_time = armed_time;
		status.vehicle_type = type;
		status.is_vtol = vtol;
		status.in_transition_mode = transition;
		_status_pub.publish(status);
	}

	void landed(bool landed)
	{
		vehicle_land_detected_s land{};
		land.landed = landed;
		_land_pub.publish(land);
	}

	void attitude_setpoint(const Quatf &q, float thrust_z = -0.5f, float yaw_rate = 0.f)
	{
		vehicle_attitude_setpoint_s sp{};
		q.copyTo(sp.q_d);
		sp.thrust_body[2] = thrust_z;
		sp.yaw_sp_move_rate = yaw_rate;
		// The clock stands still between calls of attitude(), so two setpoints published without a
		// cycle in between carry the same time, and the controller would take only a later one.
		sp.timestamp = hrt_absolute_time();
		_att_sp_pub.publish(sp);
	}

	// One attitude estimate a cycle after the previous; returns after the controller ran.
	void attitude(const Quatf &q, uint8_t reset_counter = 0, const Quatf &delta_q = Quatf(1.f, 0.f, 0.f, 0.f))
	{
		// The clock moves first, so the estimate is newer than the inputs published before the
		// call and the controller sees a step of 4 ms.
		vyr_test_clock_advance(kMcAttCycleUs);
		vehicle_attitude_s att{};
		q.copyTo(att.q);
		delta_q.copyTo(att.delta_q_reset);
		att.quat_reset_counter = reset_counter;
		att.timestamp_sample = hrt_absolute_time();
		att.timestamp = att.timestamp_sample;
		_attitude_pub.publish(att);
		// Waits for the work queue to finish, so results can be read directly after the call
		// without sleeping.
		ASSERT_TRUE(_probe->flush());
	}

	vehicle_rates_setpoint_s rates()
	{
		vehicle_rates_setpoint_s sp{};
		// copy() returns the latest message even when it was read before; use the counters below
		// to prove that something new was published.
		EXPECT_TRUE(_rates_sub.copy(&sp));
		return sp;
	}

	vehicle_attitude_setpoint_s generated(bool vtol = false)
	{
		vehicle_attitude_setpoint_s sp{};
		// With "start vtol" the generated setpoint is on its own topic, and
		// vehicle_attitude_setpoint carries only what the test publishes.
		EXPECT_TRUE((vtol ? _mc_virtual_sub : _att_sp_sub).copy(&sp));
		return sp;
	}

	static vyr_test::WorkQueueProbe *_probe;

	vEDO::Publication<vehicle_control_mode_s> _mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<manual_control_setpoint_s> _manual_pub{ORB_ID(manual_control_setpoint)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<vehicle_land_detected_s> _land_pub{ORB_ID(vehicle_land_detected)};
	vEDO::Publication<vehicle_attitude_setpoint_s> _att_sp_pub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Publication<vehicle_attitude_s> _attitude_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<hover_thrust_estimate_s> _hover_pub{ORB_ID(hover_thrust_estimate)};
	vEDO::Publication<vehicle_local_position_s> _local_position_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<autotune_attitude_control_status_s> _autotune_pub{ORB_ID(autotune_attitude_control_status)};

	vEDO::Subscription _rates_sub{ORB_ID(vehicle_rates_setpoint)};
	vEDO::Subscription _att_sp_sub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Subscription _mc_virtual_sub{ORB_ID(mc_virtual_attitude_setpoint)};

	PublicationCounter _rates_count{ORB_ID(vehicle_rates_setpoint)};
	// Counts publications from both sides, also those of the fixture's own _att_sp_pub. In the
	// roll test the expected 1 is the test's own setpoint, which proves that the controller added
	// none.
	PublicationCounter _att_sp_count{ORB_ID(vehicle_attitude_setpoint)};
	PublicationCounter _mc_virtual_count{ORB_ID(mc_virtual_attitude_setpoint)};
};

vyr_test::WorkQueueProbe *McAttControlTest::_probe = nullptr;

// Identity: level at heading 0. Used as the vehicle attitude, it makes the attitude error equal to
// the setpoint.
const Quatf kLevel(1.f, 0.f, 0.f, 0.f);

TEST_F(McAttControlTest, RollSetpointWithTheAirframeAndCompiledGains)
{
	struct Case {
		const char *name;
		float roll_p;
		float rate;
	};

	// The expected rate is the gain times 2 sin(angle / 2): 2 sin(0.05) = 0.099958, times 8 gives
	// 0.79967 and times 4 gives 0.39983.
	const Case cases[] = {
		{"airframe MC_ROLL_P 8", 8.f, 0.79967f},
		{"compiled MC_ROLL_P 4", 4.f, 0.39983f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_params({{"MC_ROLL_P", c.roll_p}});
		start();
		mode(false);
		// A thrust other than the helper's default of -0.5 shows that the value is passed through
		// from the setpoint.
		attitude_setpoint(Quatf(Eulerf(0.1f, 0.f, 0.f)), -0.6f);
		attitude(kLevel);
		const vehicle_rates_setpoint_s sp = rates();
		EXPECT_NEAR(sp.roll, c.rate, 1e-5f);
		EXPECT_NEAR(sp.pitch, 0.f, 1e-6f);
		EXPECT_FLOAT_EQ(sp.thrust_body[2], -0.6f);
		EXPECT_FALSE(sp.reset_integral);
		// Not stabilized: nothing generated here.
		EXPECT_EQ(_att_sp_count.take(), 1u);
		// The next case needs a fresh instance, which reads the new gain when it is constructed.
		EXPECT_EQ(stop(), 0);
	}
}

TEST_F(McAttControlTest, RatesAreClampedToTheirLimits)
{
	// Without the limit the command would be about 8 * 2 sin(0.5) = 7.7 rad/s; 100 degrees per
	// second is 1.745 rad/s. The roll is negative to check the lower side of the clamp.
	set_params({{"MC_ROLL_P", 8.f}, {"MC_ROLLRATE_MAX", 100.f}});
	start();
	mode(false);
	attitude_setpoint(Quatf(Eulerf(-1.f, 0.f, 0.f)));
	attitude(kLevel);
	EXPECT_FLOAT_EQ(rates().roll, -100.f * kMcAttDegToRad);
}

TEST_F(McAttControlTest, OlderOrEqualSetpointsAreIgnored)
{
	start();
	mode(false);
	attitude_setpoint(Quatf(Eulerf(0.1f, 0.f, 0.f)));
	attitude(kLevel);
	const float first = rates().roll;

	// Same timestamp as the one in use: ignored.
	vehicle_attitude_setpoint_s sp{};
	// Reading the message back keeps its timestamp while the attitude is replaced. If it were
	// accepted, the roll rate would change its sign.
	ASSERT_TRUE(_att_sp_sub.copy(&sp));
	Quatf(Eulerf(-0.1f, 0.f, 0.f)).copyTo(sp.q_d);
	_att_sp_pub.publish(sp);
	attitude(kLevel);
	EXPECT_FLOAT_EQ(rates().roll, first);
}

TEST_F(McAttControlTest, NothingWithoutAttitudeControlOrInForwardFlight)
{
	start();
	// Attitude control is switched off, so even a fresh setpoint must not lead to a rate setpoint.
	mode(false, false);
	attitude_setpoint(Quatf(Eulerf(0.1f, 0.f, 0.f)));
	attitude(kLevel);
	EXPECT_EQ(_rates_count.take(), 0u);

	// The fixed-wing phase of a VTOL (not hovering, not a tailsitter in transition).
	mode(false, true);
	armed(true, 0, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, true);
	attitude(kLevel);
	EXPECT_EQ(_rates_count.take(), 0u);

	// Still a VTOL, but now hovering as a rotary wing outside a transition: the same inputs give
	// one publication.
	armed(true, 0, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, true);
	attitude(kLevel);
	EXPECT_EQ(_rates_count.take(), 1u);
}

TEST_F(McAttControlTest, AutotuneExcitationIsAddedWhileFresh)
{
	start();
	mode(false);
	attitude_setpoint(kLevel);

	autotune_attitude_control_status_s autotune{};
	// Index 1 is pitch. Setpoint and attitude are both level, so the controller itself contributes
	// 0 and the published rate is the excitation alone.
	autotune.rate_sp[1] = 0.3f;
	autotune.state = autotune_attitude_control_status_s::STATE_PITCH;
	autotune.timestamp = hrt_absolute_time();
	_autotune_pub.publish(autotune);

	attitude(kLevel);
	EXPECT_FLOAT_EQ(rates().pitch, 0.3f);

	// Together with the two 4 ms cycles the status is 1.008 s old, past the limit of 1 s.
	vyr_test_clock_advance(1'000'000);
	attitude(kLevel);
	EXPECT_FLOAT_EQ(rates().pitch, 0.f);

	// Fresh again, but a pause is not one of the exciting states, so rate_sp must be ignored
	// although it still holds 0.3.
	autotune.state = autotune_attitude_control_status_s::STATE_PITCH_PAUSE;
	autotune.timestamp = hrt_absolute_time();
	_autotune_pub.publish(autotune);
	attitude(kLevel);
	EXPECT_FLOAT_EQ(rates().pitch, 0.f);
}

TEST_F(McAttControlTest, StabilizedTiltFollowsTheSticksUpToTheMaximum)
{
	// With 60 degrees as the full deflection, half a stick gives 30 degrees.
	set_params({{"MPC_MAN_TILT_MAX", 60.f}});
	start();
	mode(true);

	struct Case {
		const char *name;
		float roll, pitch;
		float tilt_deg;
		float roll_sign;
		float pitch_sign;
	};

	const Case cases[] = {
		{"half right", 0.5f, 0.f, 30.f, 1.f, 0.f},
		{"full forward noses down", 0.f, 1.f, 60.f, 0.f, -1.f},
		{"diagonal: not sqrt(2) times", 1.f, 1.f, 60.f, 1.f, -1.f},
		{"centred", 0.f, 0.f, 0.f, 0.f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sticks(c.roll, c.pitch, 0.f, 0.f);
		// One cycle has to reach the full tilt, so these cases also rely on a default
		// MC_MAN_TILT_TAU that does not smooth the stick.
		attitude(kLevel);
		const Quatf q_d(generated().q_d);
		const Vector3f z = q_d.dcm_z();
		// The angle between the body z axis and the vertical is the total tilt, whatever its
		// direction. Rounding can push the cosine slightly above 1, where acosf() returns NAN,
		// hence the clamp.
		EXPECT_NEAR(acosf(math::constrain(z(2), -1.f, 1.f)), c.tilt_deg * kMcAttDegToRad, 1e-4f);
		// The body z axis leans opposite to where the thrust pushes: a right roll moves it to -y,
		// nose down to -x.
		EXPECT_EQ(z(1) < -1e-3f, c.roll_sign > 0.f);
		// Comparing two truth values also checks the cases without a lean: a centred stick must
		// show none on either axis.
		EXPECT_EQ(z(0) < -1e-3f, c.pitch_sign < 0.f);
	}
}

TEST_F(McAttControlTest, HeadingLockAtTheBottomOfTheThrottleDependsOnAirmode)
{
	struct Case {
		const char *name;
		int airmode;
		bool kept;
	};

	const Case cases[] = {
		{"air mode off: released", 0, false},
		{"air mode roll/pitch/yaw: kept", 2, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_params({{"MC_AIRMODE", static_cast<float>(c.airmode)}, {"MPC_MAN_Y_TAU", 0.f}});
		start();
		mode(true);
		sticks(0.f, 0.f, 0.f, 0.f);
		// A first cycle with the yaw stick centred and the throttle at mid-position locks the
		// heading at 0.5.
		attitude(Quatf(Eulerf(0.f, 0.f, 0.5f)));
		EXPECT_NEAR(Eulerf(Quatf(generated().q_d)).psi(), 0.5f, 1e-5f);

		// Throttle at the bottom while the vehicle turned to 0.7: the lock follows the vehicle
		// unless air mode keeps it.
		sticks(0.f, 0.f, 0.f, -1.f);
		// A throttle of -1 is below the -0.9 threshold. With air mode 0 the lock is dropped and
		// the current heading 0.7 is used; with air mode 2 the setpoint stays at 0.5.
		attitude(Quatf(Eulerf(0.f, 0.f, 0.7f)));
		EXPECT_NEAR(Eulerf(Quatf(generated().q_d)).psi(), c.kept ? 0.5f : 0.7f, 1e-5f);
		EXPECT_EQ(stop(), 0);
	}
}

TEST_F(McAttControlTest, EstimatorYawResetMovesTheHeadingLock)
{
	set_params({{"MPC_MAN_Y_TAU", 0.f}});
	start();
	mode(true);
	sticks(0.f, 0.f, 0.f, 0.f);
	// Chosen just below pi, so the reset of 0.1 carries the heading over the seam to 3.2 - 2 pi =
	// -3.083.
	attitude(Quatf(Eulerf(0.f, 0.f, 3.1f)));
	ASSERT_NEAR(Eulerf(Quatf(generated().q_d)).psi(), 3.1f, 1e-5f);

	// A reset of +0.1 rad: the lock moves by it, wrapped.
	attitude(Quatf(Eulerf(0.f, 0.f, 3.2f - 2.f * M_PI)), 1, Quatf(Eulerf(0.f, 0.f, 0.1f)));
	// The first cycle with the new counter makes its setpoint before the lock is moved, so the
	// moved lock shows in the second one. The counter is unchanged there, so the lock is not moved
	// twice.
	attitude(Quatf(Eulerf(0.f, 0.f, 3.2f - 2.f * M_PI)), 1, Quatf(Eulerf(0.f, 0.f, 0.1f)));
	EXPECT_NEAR(Eulerf(Quatf(generated().q_d)).psi(), 3.2f - 2.f * M_PI, 1e-4f);
	// Vehicle and setpoint moved by the same angle, so no yaw correction may result.
	EXPECT_NEAR(rates().yaw, 0.f, 1e-4f);
}

TEST_F(McAttControlTest, ThrustCurveAfterSpoolUp)
{
	set_params({{"MPC_THR_HOVER", 0.35f}, {"COM_SPOOLUP_TIME", 1.f}});
	start();
	mode(true);
	landed(false);
	// Half a stick above the centre would give 0.675 on the curve, so any smaller thrust below
	// comes from the ceiling.
	sticks(0.f, 0.f, 0.f, 0.5f);

	// Disarmed: no thrust at all.
	armed(false);
	attitude(kLevel);
	EXPECT_EQ(generated().thrust_body[2], 0.f);

	// Armed now: closed for COM_SPOOLUP_TIME (decided on each vehicle_status record) ...
	armed(true, hrt_absolute_time());
	attitude(kLevel);
	EXPECT_EQ(generated().thrust_body[2], 0.f);
	vyr_test_clock_advance(1'000'000);
	armed(true, hrt_absolute_time() - 1'000'000);
	// attitude() adds 4 ms, so the arming age in this cycle is 1.004 s and the ceiling starts to
	// open. It does so after the setpoint was made, which is why the thrust read here is still 0.
	attitude(kLevel);
	EXPECT_EQ(generated().thrust_body[2], 0.f);

	// ... then the ceiling opens at 0.5 per second: by 0.01 in a first cycle after the pause (its
	// time step limited to 0.02 s), then by 0.002 per 4 ms cycle.
	vyr_test_clock_advance(1);
	armed(true, hrt_absolute_time() - 1'000'001);
	attitude(kLevel);
	EXPECT_NEAR(generated().thrust_body[2], -0.01f, 1e-6f);
	attitude(kLevel);
	EXPECT_NEAR(generated().thrust_body[2], -0.012f, 1e-6f);

	// 2.5 s later the ceiling is 1 and the minimum has reached MPC_MANTHR_MIN.
	for (int i = 0; i < 625; i++) {
		// 625 cycles of 4 ms are 2.5 s: the ceiling needs 2 s from 0 to 1 and the minimum 0.08 /
		// 0.05 = 1.6 s.
		attitude(kLevel);
	}

	struct Case {
		float stick;
		float thrust;
	};

	// Above the centre the curve runs from 0.35 to 1, so 0.5 gives 0.35 + 0.325 = 0.675. Below it
	// runs from 0.08 to 0.35, so -0.5 gives 0.08 + 0.135 = 0.215. The ends give the two limits.
	for (const Case &c : {Case{0.f, 0.35f}, Case{0.5f, 0.675f}, Case{-0.5f, 0.215f}, Case{-1.f, 0.08f}, Case{1.f, 1.f}}) {
		SCOPED_TRACE(c.stick);
		sticks(0.f, 0.f, 0.f, c.stick);
		attitude(kLevel);
		EXPECT_NEAR(generated().thrust_body[2], -c.thrust, 1e-5f);
		// Read back in the same cycle and passed on with the rate setpoint.
		EXPECT_NEAR(rates().thrust_body[2], -c.thrust, 1e-5f);
	}
}

TEST_F(McAttControlTest, HoverThrustEstimateIsTheStickCentre)
{
	set_params({{"MPC_THR_HOVER", 0.5f}});
	start();
	mode(true);
	// Published once only: the controller decides on spool-up when it reads this record and keeps
	// that result for the whole test.
	armed(true, 0);
	sticks(0.f, 0.f, 0.f, 0.f);

	hover_thrust_estimate_s estimate{};
	estimate.hover_thrust = 0.95f; // limited to 0.9
	estimate.valid = true;
	_hover_pub.publish(estimate);

	// The ceiling opens in 2 s; the centre slews at 0.05 per second from 0.5 towards 0.9.
	for (int i = 0; i < 1000; i++) {
		attitude(kLevel);
	}

	// 1000 cycles are 4 s, long enough for the ceiling to be fully open but only half of the 8 s
	// that the centre needs to reach 0.9.
	EXPECT_NEAR(generated().thrust_body[2], -(0.5f + 0.05f * 4.f), 1e-3f);

	// An invalid estimate means the parameter again.
	estimate.valid = false;
	_hover_pub.publish(estimate);

	for (int i = 0; i < 1000; i++) {
		attitude(kLevel);
	}

	// Another 4 s at 0.05 per second bring the centre back down from 0.7 to 0.5, so the return is
	// a ramp too and not a jump.
	EXPECT_NEAR(generated().thrust_body[2], -0.5f, 1e-3f);
}

TEST_F(McAttControlTest, VtolPublishesTheVirtualSetpointAndFollowsTheVtolModule)
{
	start("start vtol");
	mode(true);
	// Half right stick: the generated setpoint must roll to the right, while the rate output must
	// not react to it directly.
	sticks(0.5f, 0.f, 0.f, 0.f);
	attitude(kLevel);
	EXPECT_EQ(_mc_virtual_count.take(), 1u);
	EXPECT_EQ(_att_sp_count.take(), 0u);
	EXPECT_GT(Eulerf(Quatf(generated(true).q_d)).phi(), 0.1f);

	// The rate setpoint follows vehicle_attitude_setpoint (the VTOL module's), here none yet.
	EXPECT_NEAR(rates().roll, 0.f, 1e-6f);
	// Now the test stands in for the VTOL module. Only this message changes what the controller
	// follows, and the roll rate becomes positive.
	attitude_setpoint(Quatf(Eulerf(0.1f, 0.f, 0.f)));
	attitude(kLevel);
	EXPECT_GT(rates().roll, 0.f);
}

} // namespace
