// fw_att_control driven through its topics: each test publishes the vehicle state, setpoints and
// attitude estimates on the test clock and reads what the module publishes, cycle by cycle.

#include "fw_att_control.hpp"

#include <lib/parameters/param.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <support/module_topic_test.h>

#include <gtest/gtest.h>

#include <math.h>

// Drives the fixed-wing attitude module through its topics and checks the rate, attitude and wheel
// setpoints it answers with. The fixture's input helpers stamp a message with the test clock,
// publish it and return without waiting for the module. attitude() also runs a cycle: it advances
// the clock, publishes an estimate and flushes the work queue, so the other inputs for a cycle
// have to be published before it. rates() and wheel() then read the new output and record a
// failure if there is none, while drain() discards what earlier cycles left. Loops that start and
// stop the module give each row its own run.
extern "C" int fw_att_control_main(int argc, char *argv[]);

namespace
{

using matrix::Dcmf;
using matrix::Eulerf;
using matrix::Quatf;
using vyr_test::PublicationCounter;
using vyr_test::set_param;

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

constexpr float kFwAttDeg = 0.017453292f;
constexpr uint64_t kFwAttCycleUs = 4000;

// The defaults describe a vehicle that follows an attitude setpoint from elsewhere: neither manual
// nor automatic, with the attitude and rate loops on. Tests initialise this by position, so the
// member order matters.
struct Flags {
	bool manual{false};
	bool auto_{false};
	bool climb_rate{false};
	bool attitude{true};
	bool rates{true};
};

constexpr char kFwAttModuleName[] = "fw_att_control";

class FwAttControlTest : public vyr_test::ModuleTopicTest<fw_att_control_main, kFwAttModuleName,
	vyr::wq_configurations::nav_and_controllers>
{
protected:
	// The defaults are a plain plane. A VTOL in transition is passed as a rotary wing with
	// in_transition set, so the type alone does not decide whether the wing loop runs.
	void status(uint8_t type = vehicle_status_s::VEHICLE_TYPE_FIXED_WING, bool vtol = false, bool tailsitter = false,
		    bool in_transition = false)
	{
		vehicle_status_s s{};
		s.vehicle_type = type;
		s.is_vtol = vtol;
		s.is_vtol_tailsitter = tailsitter;
		s.in_transition_mode = in_transition;
		s.timestamp = hrt_absolute_time();
		_status_pub.publish(s);
	}

	void mode(const Flags &f)
	{
		vehicle_control_mode_s m{};
		m.flag_armed = true;
		m.flag_control_manual_enabled = f.manual;
		m.flag_control_auto_enabled = f.auto_;
		m.flag_control_climb_rate_enabled = f.climb_rate;
		m.flag_control_attitude_enabled = f.attitude;
		m.flag_control_rates_enabled = f.rates;
		m.timestamp = hrt_absolute_time();
		_mode_pub.publish(m);
	}

	void landed(bool landed)
	{
		vehicle_land_detected_s l{};
		l.landed = landed;
		l.timestamp = hrt_absolute_time();
		_land_pub.publish(l);
	}

	void sticks(float roll, float pitch, float yaw, float throttle)
	{
		manual_control_setpoint_s m{};
		m.roll = roll;
		m.pitch = pitch;
		m.yaw = yaw;
		m.throttle = throttle;
		m.timestamp = hrt_absolute_time();
		_manual_pub.publish(m);
	}

	// Publishes on the topic the module itself writes for a plane, so _att_sp_sub sees this
	// message too until drain() discards it.
	void attitude_setpoint(const Quatf &q, float thrust_x = 0.6f)
	{
		vehicle_attitude_setpoint_s sp{};
		q.copyTo(sp.q_d);
		sp.thrust_body[0] = thrust_x;
		sp.timestamp = hrt_absolute_time();
		_att_sp_pub.publish(sp);
	}

	// One attitude estimate 4 ms after the previous one; returns after the module's cycle.
	void attitude(const Quatf &q)
	{
		// The clock moves before the sample is stamped, so two estimates never share a timestamp
		// and a record stamped one cycle ahead has age zero when the module runs.
		vyr_test_clock_advance(kFwAttCycleUs);
		vehicle_attitude_s att{};
		q.copyTo(att.q);
		att.timestamp = att.timestamp_sample = hrt_absolute_time();
		_att_pub.publish(att);
		// A failed ASSERT here leaves only this helper, not the calling test, which goes on and
		// reads whatever was published.
		ASSERT_TRUE(_probe->flush());
	}

	void attitude(float roll, float pitch, float yaw) { attitude(Quatf(Eulerf(roll, pitch, yaw))); }

	vehicle_rates_setpoint_s rates()
	{
		vehicle_rates_setpoint_s r{};
		// The check does not stop the test: without a new message the zeroed struct is returned,
		// and comparisons against zero would still hold, so this failure is the one to look at.
		EXPECT_TRUE(_rates_sub.update(&r)) << "no new rate setpoint";
		return r;
	}

	float wheel()
	{
		landing_gear_wheel_s w{};
		EXPECT_TRUE(_wheel_sub.update(&w)) << "no new wheel setpoint";
		return w.normalized_wheel_setpoint;
	}

	// Clears both the unread messages and the publication counts. The attitude setpoint has to be
	// read as well, because the test's own publication would otherwise pass for an answer of the
	// module.
	void drain() override
	{
		vehicle_rates_setpoint_s r;
		landing_gear_wheel_s w;
		vehicle_attitude_setpoint_s a;
		_rates_sub.update(&r);
		_wheel_sub.update(&w);
		_att_sp_sub.update(&a);
		_fw_virtual_sub.update(&a);
		_rates_count.take();
		_wheel_count.take();
	}

	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<vehicle_control_mode_s> _mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<vehicle_land_detected_s> _land_pub{ORB_ID(vehicle_land_detected)};
	vEDO::Publication<manual_control_setpoint_s> _manual_pub{ORB_ID(manual_control_setpoint)};
	vEDO::Publication<vehicle_attitude_setpoint_s> _att_sp_pub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Publication<vehicle_attitude_s> _att_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<airspeed_validated_s> _airspeed_pub{ORB_ID(airspeed_validated)};
	vEDO::Publication<fixed_wing_runway_control_s> _runway_pub{ORB_ID(fixed_wing_runway_control)};
	vEDO::Publication<autotune_attitude_control_status_s> _autotune_pub{ORB_ID(autotune_attitude_control_status)};

	vEDO::Subscription _rates_sub{ORB_ID(vehicle_rates_setpoint)};
	vEDO::Subscription _wheel_sub{ORB_ID(landing_gear_wheel)};
	vEDO::Subscription _att_sp_sub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Subscription _fw_virtual_sub{ORB_ID(fw_virtual_attitude_setpoint)};

	// Counts are used where the number of publications matters, above all where it must be zero,
	// since rates() and wheel() expect a message. take() returns the count and starts it again.
	PublicationCounter _rates_count{ORB_ID(vehicle_rates_setpoint)};
	PublicationCounter _wheel_count{ORB_ID(landing_gear_wheel)};
};

TEST_F(FwAttControlTest, StabilisedSticksMakeTheAttitudeSetpoint)
{
	struct Case {
		const char *name;
		// Stick values are normalised. Centred throttle gives half thrust, and the ends -1 and 1
		// give thrust 0 and 1.
		float roll_stick, pitch_stick, throttle;
		// Half a roll stick gives 22.5 deg of bank, so the full range is 45 deg; half a pitch
		// stick gives 15 deg, so the full range is 30 deg. Pushing forward is positive on the
		// stick and negative in pitch.
		float roll_sp_deg, pitch_sp_deg, thrust_x;
		// With the vehicle level, 22.5 deg over 0.4 s is 56.25 deg/s or 0.981748 rad/s. Full back
		// pitch would ask for 30 / 0.4 = 75 deg/s, which the positive pitch limit cuts to 60
		// deg/s.
		float roll_rate, pitch_rate;
	};

	// Level, no airspeed record: the rates are the angle errors over the 0.4 s time constants.
	const Case cases[] = {
		{"centred", 0.f, 0.f, 0.f, 0.f, 0.f, 0.5f, 0.f, 0.f},
		{"roll half right", 0.5f, 0.f, 0.f, 22.5f, 0.f, 0.5f, 0.981748f, 0.f},
		{"pitch half forward: nose down", 0.f, 0.5f, 0.f, 0.f, -15.f, 0.5f, 0.f, -0.654498f},
		{"full pitch back is limited", 0.f, -1.f, 1.f, 0.f, 30.f, 1.f, 0.f, 60.f * kFwAttDeg},
		{"both half, throttle low", 0.5f, 0.5f, -1.f, 22.5f, -15.f, 0.f, 0.981748f, -0.654498f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		start();
		status();
		mode({true, false, false, true, true});
		landed(true);
		// The sticks are read once the module knows the mode: from the next cycle on.
		attitude(0.f, 0.f, 0.3f);
		// The learning cycle may have published outputs of its own; dropping them makes the reads
		// below see the cycle that used the sticks.
		drain();
		sticks(c.roll_stick, c.pitch_stick, 0.f, c.throttle);
		attitude(0.f, 0.f, 0.3f);

		vehicle_attitude_setpoint_s sp{};
		ASSERT_TRUE(_att_sp_sub.update(&sp));
		const Eulerf e(Quatf(sp.q_d));
		EXPECT_NEAR(e.phi(), c.roll_sp_deg * kFwAttDeg, 1e-5f);
		EXPECT_NEAR(e.theta(), c.pitch_sp_deg * kFwAttDeg, 1e-5f);
		EXPECT_NEAR(e.psi(), 0.3f, 1e-5f) << "the current heading";
		EXPECT_FLOAT_EQ(sp.thrust_body[0], c.thrust_x);

		const vehicle_rates_setpoint_s r = rates();
		EXPECT_NEAR(r.roll, c.roll_rate, 1e-5f);
		EXPECT_NEAR(r.pitch, c.pitch_rate, 1e-5f);
		// The turn rate follows the bank being flown, which is still zero here, so even the rows
		// with a banked setpoint ask for no yaw.
		EXPECT_NEAR(r.yaw, 0.f, 1e-6f);
		EXPECT_FLOAT_EQ(r.thrust_body[0], c.thrust_x);
		EXPECT_TRUE(r.reset_integral) << "landed";
		stop();
	}
}

// Automatic modes need a fixed-wing position and altitude controller this system does not have:
// the loop holds a glide instead of the last setpoint (which could be a stabilized one with power
// on): wings level, the nose 6 degrees below FW_PSP_OFF, the current heading, no thrust. A VTOL gets it on its virtual
// topic while it flies or transitions as a fixed-wing; in hover, and in modes of the sticks, the
// loop makes none.
TEST_F(FwAttControlTest, AutomaticModesGlideWingsLevelWithTheMotorOff)
{
	struct Case {
		const char *name;
		const char *start;
		uint8_t type;
		bool vtol, in_transition;
		Flags flags;
		bool glide;
	};

	const Flags descend{false, true, true, true, true};
	const Flags hold{false, true, true, true, true};
	const Flags stabilized{true, false, false, true, true};
	const Case cases[] = {
		{"plane in descend", "start", vehicle_status_s::VEHICLE_TYPE_FIXED_WING, false, false, descend, true},
		{"plane in hold", "start", vehicle_status_s::VEHICLE_TYPE_FIXED_WING, false, false, hold, true},
		{"VTOL going back to hover for hold", "start vtol", vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, true, true, hold, true},
		{"VTOL flying forward into hold", "start vtol", vehicle_status_s::VEHICLE_TYPE_FIXED_WING, true, false, hold, true},
		{"VTOL hovering in hold", "start vtol", vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, true, false, hold, false},
		{"plane in stabilized", "start", vehicle_status_s::VEHICLE_TYPE_FIXED_WING, false, false, stabilized, false},
	};

	// Chosen different from zero so that the expected pitch, 3 - 6 = -3 deg, shows that the offset
	// takes part in the glide angle.
	set_param("FW_PSP_OFF", 3.f);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		start(c.start);
		status(c.type, c.vtol, false, c.in_transition);
		mode(c.flags);
		landed(false);
		// The last stabilized setpoint: banked, full throttle.
		attitude_setpoint(Quatf(Eulerf(0.5f, 0.f, 0.f)), 1.f);
		// This cycle lets the module take in the status and mode. The drain after it also removes
		// the banked, full-thrust setpoint published above, which would otherwise be read back as
		// the glide.
		attitude(0.f, 0.f, 0.3f);
		drain();
		// A bank of 0.1 rad gives the rate loop something to correct: back to level over 0.4 s is
		// -0.25 rad/s, well past the -0.1 checked below.
		attitude(0.1f, 0.f, 0.3f);

		vehicle_attitude_setpoint_s sp{};
		// A VTOL's glide is looked for on the virtual topic, a plane's on the vehicle attitude
		// setpoint.
		vEDO::Subscription &out = c.vtol ? _fw_virtual_sub : _att_sp_sub;

		if (!c.glide) {
			EXPECT_FALSE(out.update(&sp));
			// The module has to be stopped before leaving the row early, because the next row
			// starts it again with its own arguments.
			stop();
			continue;
		}

		ASSERT_TRUE(out.update(&sp));
		const Eulerf e(Quatf(sp.q_d));
		EXPECT_NEAR(e.phi(), 0.f, 1e-6f) << "wings level";
		EXPECT_NEAR(e.theta(), (3.f - 6.f) * kFwAttDeg, 1e-5f);
		EXPECT_NEAR(e.psi(), 0.3f, 1e-5f) << "the current heading";
		EXPECT_EQ(sp.thrust_body[0], 0.f) << "the motor off";

		if (!c.vtol) {
			// The plane's own rate loop flies it: the roll back to level, no thrust.
			const vehicle_rates_setpoint_s r = rates();
			EXPECT_LT(r.roll, -0.1f);
			EXPECT_EQ(r.thrust_body[0], 0.f);
		}

		stop();
	}
}

TEST_F(FwAttControlTest, IntegralResetOnlyInFlightAsAFixedWing)
{
	struct Case {
		const char *name;
		bool landed;
		uint8_t type;
		bool in_transition;
		bool tailsitter;
		bool reset;
	};

	const Case cases[] = {
		{"flying fixed wing", false, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, false, false, false},
		{"landed fixed wing", true, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, false, false, true},
		{"VTOL in transition", false, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, true, false, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		start();
		// The VTOL flag is set in all rows, so what varies is landed, type and transition. Only
		// the landed row expects a reset; the transition row shows that a rotary-wing type in
		// transition keeps its integrators like a flying wing.
		status(c.type, true, c.tailsitter, c.in_transition);
		mode({});
		landed(c.landed);
		attitude_setpoint(Quatf(Eulerf(0.1f, 0.f, 0.f)));
		attitude(0.f, 0.f, 0.f);
		EXPECT_EQ(rates().reset_integral, c.reset);
		stop();
	}
}

TEST_F(FwAttControlTest, CoordinatedTurn)
{
	start();
	status();
	mode({});
	landed(false);
	attitude_setpoint(Quatf(Eulerf(30.f * kFwAttDeg, 0.f, 0.f)));

	attitude(20.f * kFwAttDeg, 0.f, 0.f);
	vehicle_rates_setpoint_s r = rates();
	// The error is 30 - 20 = 10 deg, over 0.4 s 25 deg/s or 0.436332 rad/s. Pitch is level, so the
	// yaw Euler rate adds nothing to roll.
	EXPECT_NEAR(r.roll, 0.436332f, 1e-5f);
	EXPECT_NEAR(r.pitch, 0.f, 1e-5f);
	// Without an airspeed record the turn uses 15 m/s: tan(20 deg) * 9.80665 / 15 = 0.237955 rad/s
	// about the vertical, times cos(20 deg) for the body axis.
	EXPECT_NEAR(r.yaw, 0.223605f, 1e-5f);
	EXPECT_FALSE(r.reset_integral);

	// The pitch loop takes the yaw Euler rate of the previous cycle.
	attitude(20.f * kFwAttDeg, 0.f, 0.f);
	// sin(20 deg) * 0.237955 = 0.081385. The first cycle gave zero because the pitch loop runs
	// before the yaw loop has a turn rate to hand over.
	EXPECT_NEAR(rates().pitch, 0.081385f, 1e-5f);

	// Inverted: the yaw loop keeps its output.
	attitude(95.f * kFwAttDeg, 0.f, 0.f);
	EXPECT_NEAR(rates().yaw, 0.223605f, 1e-5f);

	// A level setpoint while banked: no turn.
	attitude_setpoint(Quatf(Eulerf(0.f, 0.f, 0.f)));
	attitude(20.f * kFwAttDeg, 0.f, 0.f);
	// The bank used for the turn is limited to the size of the bank setpoint, here zero, so the 20
	// deg still flown produce no yaw rate.
	EXPECT_NEAR(rates().yaw, 0.f, 1e-6f);
}

TEST_F(FwAttControlTest, AirspeedOfTheCoordinatedTurn)
{
	struct Case {
		const char *name;
		bool publish;
		float airspeed;
		uint64_t age_us;
		bool use_airspeed;
		// Speeds are limited to 7 to 20 m/s, and a record that cannot be used is replaced by 15
		// m/s, so the divisor in the turn formula stays well above zero.
		float expected; // m/s in the turn
	};

	const Case cases[] = {
		{"no record: trim", false, 0.f, 0, true, 15.f},
		{"measured", true, 12.f, 0, true, 12.f},
		{"fast: the maximum", true, 30.f, 0, true, 20.f},
		{"slow: the stall speed", true, 3.f, 0, true, 7.f},
		{"not finite: trim", true, NAN, 0, true, 15.f},
		{"older than 1 s: trim", true, 12.f, 1'000'000, true, 15.f},
		{"not to be used: trim", true, 12.f, 0, false, 15.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_param("FW_USE_AIRSPD", c.use_airspeed ? 1.f : 0.f);
		start();
		status();
		mode({});
		landed(false);
		attitude_setpoint(Quatf(Eulerf(30.f * kFwAttDeg, 0.f, 0.f)));

		if (c.publish) {
			airspeed_validated_s a{};
			a.calibrated_airspeed_m_s = c.airspeed;
			// attitude() advances the clock by one cycle before the module runs, so adding that
			// cycle here makes age_us the exact age the module sees. The stale row is therefore
			// exactly 1 s old, which already counts as too old.
			a.timestamp = hrt_absolute_time() + kFwAttCycleUs - c.age_us;
			_airspeed_pub.publish(a);
		}

		attitude(20.f * kFwAttDeg, 0.f, 0.f);
		const float euler_yaw = tanf(20.f * kFwAttDeg) * 9.80665f / c.expected;
		// The body yaw rate is the Euler rate times cos(bank). The slowest row, 7 m/s, gives about
		// 0.479 rad/s, still under the yaw limit of 50 deg/s, so no row is hidden by that limit.
		EXPECT_NEAR(rates().yaw, cosf(20.f * kFwAttDeg) * euler_yaw, 1e-5f);
		stop();
		param_reset_all();
	}
}

TEST_F(FwAttControlTest, ManualYawAndAutotuneAddToTheRates)
{
	// Stabilised with climb-rate control (altitude mode): the sticks make no attitude setpoint,
	// the yaw stick adds FW_MAN_YR_MAX, within FW_Y_RMAX.
	set_param("FW_MAN_YR_MAX", 80.f);
	start();
	status();
	landed(false);
	// Level setpoint and level vehicle: all three controllers ask for zero, so what is read below
	// comes from the stick or from autotune alone.
	attitude_setpoint(Quatf(1.f, 0.f, 0.f, 0.f));
	mode({true, false, true, true, true});
	attitude(0.f, 0.f, 0.f);
	sticks(0.f, 0.f, 0.5f, 0.f);
	attitude(0.f, 0.f, 0.f);
	// Half stick of 80 deg/s is 40 deg/s. Full stick would be 80 and comes out as 50, which shows
	// that the limit is applied after the stick is added.
	EXPECT_NEAR(rates().yaw, 40.f * kFwAttDeg, 1e-5f);
	sticks(0.f, 0.f, 1.f, 0.f);
	attitude(0.f, 0.f, 0.f);
	EXPECT_NEAR(rates().yaw, 50.f * kFwAttDeg, 1e-5f);

	// Autotune excitation is added while it runs, and only then.
	sticks(0.f, 0.f, 0.f, 0.f);
	autotune_attitude_control_status_s tune{};
	// A different value per axis, so that an exchange of axes would show.
	tune.rate_sp[0] = 0.1f;
	tune.rate_sp[1] = 0.2f;
	tune.rate_sp[2] = 0.3f;

	struct Case {
		const char *name;
		uint8_t state;
		float added;
	};

	const Case cases[] = {
		{"roll excitation", 3, 1.f},
		{"test", 13, 1.f},
		{"idle", 0, 0.f},
		{"waiting for the pilot", 10, 0.f},
	};

	// The module keeps running through these rows. The idle row follows rows that added the
	// excitation, so it also shows that the excitation goes away again.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		tune.state = c.state;
		tune.timestamp = hrt_absolute_time();
		_autotune_pub.publish(tune);
		attitude(0.f, 0.f, 0.f);
		const vehicle_rates_setpoint_s r = rates();
		EXPECT_NEAR(r.roll, 0.1f * c.added, 1e-6f);
		EXPECT_NEAR(r.pitch, 0.2f * c.added, 1e-6f);
		EXPECT_NEAR(r.yaw, 0.3f * c.added, 1e-6f);
	}
}

TEST_F(FwAttControlTest, NonFiniteSetpointGivesNoRatesButTheWheelStillSteers)
{
	start();
	status();
	mode({});
	landed(false);
	// One NaN component is enough to make the attitude taken from the quaternion unusable.
	attitude_setpoint(Quatf(NAN, 0.f, 0.f, 0.f));
	attitude(0.f, 0.f, 0.f);
	EXPECT_EQ(_rates_count.take(), 0u);
	// One cycle ran, so exactly one wheel message is due although the rate setpoint was withheld.
	EXPECT_EQ(_wheel_count.take(), 1u);
}

TEST_F(FwAttControlTest, HoverAndAcroLeaveTheRateSetpointToOthers)
{
	struct Case {
		const char *name;
		uint8_t type;
		bool vtol;
		Flags flags;
		uint32_t wheel;
	};

	const Case cases[] = {
		{"VTOL in hover", vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, true, {}, 1},
		{"acro", vehicle_status_s::VEHICLE_TYPE_FIXED_WING, false, {true, false, false, false, true}, 1},
		{"multicopter: nothing at all", vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, false, {}, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		start();
		status(c.type, c.vtol);
		mode(c.flags);
		// A banked setpoint would ask a flying wing for a roll rate, so the zero count below comes
		// from the vehicle type or mode and not from a lack of work.
		attitude_setpoint(Quatf(Eulerf(0.1f, 0.f, 0.f)));
		attitude(0.f, 0.f, 0.f);
		EXPECT_EQ(_rates_count.take(), 0u);
		EXPECT_EQ(_wheel_count.take(), c.wheel);
		stop();
	}
}

TEST_F(FwAttControlTest, BackupCycleWithoutEstimatesExceptOnAMulticopter)
{
	struct Case {
		const char *name;
		uint8_t type;
		uint32_t backups;
	};

	const Case cases[] = {
		{"fixed wing: every 20 ms", vehicle_status_s::VEHICLE_TYPE_FIXED_WING, 5},
		{"multicopter: none", vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		start();
		status(c.type);
		mode({});
		attitude(0.f, 0.f, 0.f);
		// Drops the wheel message of the cycle that the estimate triggered; only cycles run
		// without an estimate are counted from here.
		_wheel_count.take();

		for (int i = 0; i < 5; i++) {
			// One microsecond past the 20 ms interval, so that the backup is due on each pass.
			// Five passes give five wheel messages for the plane.
			vyr_test_clock_advance(20'001);
			ASSERT_TRUE(_probe->flush());
		}

		EXPECT_EQ(_wheel_count.take(), c.backups);
		stop();
	}
}

TEST_F(FwAttControlTest, WheelSteering)
{
	set_param("FW_W_EN", 1.f);
	start();
	status();
	mode({false, true, false, true, true});
	landed(true);

	fixed_wing_runway_control_s runway{};
	runway.wheel_steering_enabled = true;
	runway.timestamp = hrt_absolute_time() + kFwAttCycleUs;
	_runway_pub.publish(runway);
	// The stick is deflected during automatic steering on purpose: the zero expected next shows
	// that it is ignored until the runway record runs out.
	sticks(0.f, 0.f, 0.3f, 0.f);

	// The heading of the first automatic cycle is held ...
	attitude(0.f, 0.f, 0.5f);
	EXPECT_NEAR(wheel(), 0.f, 1e-6f);

	// ... not captured again: 0.02 rad right of it, steer left with the feed-forward and the
	// proportional part (stopped, scaler 1, no integration).
	attitude(0.f, 0.f, 0.52f);
	// The error of -0.02 rad over a time constant of 0.1 s asks for -0.2 rad/s. Feed-forward 0.2
	// gives -0.04 and the proportional gain 0.5 gives -0.1, together -0.14.
	EXPECT_NEAR(wheel(), -0.2f * 0.2f - 0.2f * 0.5f, 1e-5f);

	// The operator's nudge is added.
	runway.wheel_steering_nudging_rate = 0.1f;
	runway.timestamp = hrt_absolute_time() + kFwAttCycleUs;
	_runway_pub.publish(runway);
	attitude(0.f, 0.f, 0.52f);
	EXPECT_NEAR(wheel(), -0.14f + 0.1f, 1e-5f);

	// A runway record of 1 s: the yaw stick steers and the heading is released ...
	vyr_test_clock_advance(1'000'000);
	// With the cycle added by attitude() the runway record is now 1.004 s old.
	attitude(0.f, 0.f, 0.52f);
	EXPECT_FLOAT_EQ(wheel(), 0.3f);

	// ... so the next automatic steering holds the heading it then finds.
	runway.wheel_steering_nudging_rate = 0.f;
	runway.timestamp = hrt_absolute_time() + kFwAttCycleUs;
	_runway_pub.publish(runway);
	attitude(0.f, 0.f, 0.52f);
	// Zero means that 0.52 rad was captured. Had the old 0.5 rad been kept, the command would be
	// -0.14 again.
	EXPECT_NEAR(wheel(), 0.f, 1e-6f);
}

TEST_F(FwAttControlTest, WheelFollowsTheYawStickOutsideAutomaticSteering)
{
	struct Case {
		const char *name;
		// The first three rows each take away one condition of automatic steering: the parameter,
		// the automatic mode or the runway record's enable flag. The stick then passes through
		// with its sign and size unchanged.
		float w_en;
		bool auto_;
		bool steering_enabled;
		float stick;
		float expected;
	};

	const Case cases[] = {
		{"disabled by parameter", 0.f, true, true, 0.4f, 0.4f},
		{"not in an automatic mode", 1.f, false, true, -0.4f, -0.4f},
		{"the runway record does not enable it", 1.f, true, false, 0.2f, 0.2f},
		{"a non-finite stick steers straight", 0.f, false, true, NAN, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_param("FW_W_EN", c.w_en);
		start();
		status();
		mode({!c.auto_, c.auto_, false, true, true});
		fixed_wing_runway_control_s runway{};
		runway.wheel_steering_enabled = c.steering_enabled;
		// No cycle is added here, so the record is 4 ms old when the module runs and is not ruled
		// out by its age.
		runway.timestamp = hrt_absolute_time();
		_runway_pub.publish(runway);
		sticks(0.f, 0.f, c.stick, 0.f);
		attitude(0.f, 0.f, 0.5f);
		EXPECT_FLOAT_EQ(wheel(), c.expected);
		stop();
	}
}

TEST_F(FwAttControlTest, TailsitterFliesTheWingFrameAndAnswersInTheHoverFrame)
{
	// The same flight state twice: as a plane, and as a tailsitter whose hover frame is the
	// wing's frame turned by 90 deg about its pitch axis.
	const Dcmf wing(Eulerf(20.f * kFwAttDeg, 5.f * kFwAttDeg, 0.4f));
	// As a rotation of 90 deg about the pitch axis, this turns a wing-frame vector (x, y, z) into
	// the hover-frame vector (z, y, -x). The transpose below applies the inverse, so that hover *
	// to_wing is the wing attitude again.
	Dcmf to_wing;
	to_wing.setZero();
	to_wing(0, 2) = 1.f;
	to_wing(1, 1) = 1.f;
	to_wing(2, 0) = -1.f;
	const Dcmf hover = Dcmf(wing * to_wing.transpose());

	vehicle_rates_setpoint_s plane{};
	vehicle_rates_setpoint_s tailsitter{};

	for (bool is_tailsitter : {false, true}) {
		start();
		status(vehicle_status_s::VEHICLE_TYPE_FIXED_WING, is_tailsitter, is_tailsitter);
		mode({});
		landed(false);
		attitude_setpoint(Quatf(1.f, 0.f, 0.f, 0.f));
		// The vehicle status (tailsitter or not) counts from the next cycle on.
		attitude(Quatf(is_tailsitter ? hover : wing));
		// The first cycle may still have treated the vehicle as a plane; the rates are read after
		// this second one.
		attitude(Quatf(is_tailsitter ? hover : wing));
		(is_tailsitter ? tailsitter : plane) = rates();
		stop();
	}

	// Guards against comparing zeros. Levelling 20 deg of bank asks for about -0.873 rad/s in
	// roll, and taking out 5 deg of pitch while banked gives about 0.075 rad/s in yaw.
	ASSERT_GT(fabsf(plane.roll), 0.1f);
	ASSERT_GT(fabsf(plane.yaw), 0.05f);
	EXPECT_NEAR(tailsitter.roll, plane.yaw, 1e-4f);
	EXPECT_NEAR(tailsitter.pitch, plane.pitch, 1e-4f);
	// Follows from the frame change: hover x is wing z, and hover z is the reverse of wing x.
	// Pitch is the shared axis and keeps its value.
	EXPECT_NEAR(tailsitter.yaw, -plane.roll, 1e-4f);
}

TEST_F(FwAttControlTest, VtolPublishesItsStickSetpointOnTheVirtualTopic)
{
	start("start vtol");
	status(vehicle_status_s::VEHICLE_TYPE_FIXED_WING, true);
	mode({true, false, false, true, true});
	attitude(0.f, 0.f, 0.f);
	sticks(0.5f, 0.f, 0.f, 0.f);
	attitude(0.f, 0.f, 0.f);

	vehicle_attitude_setpoint_s sp{};
	ASSERT_TRUE(_fw_virtual_sub.update(&sp));
	EXPECT_NEAR(Eulerf(Quatf(sp.q_d)).phi(), 22.5f * kFwAttDeg, 1e-5f);
	// The stick setpoint must appear on the virtual topic only.
	EXPECT_FALSE(_att_sp_sub.update(&sp));

	const vyr_test::CommandResult usage = vyr_test::run_entry(fw_att_control_main, "fw_att_control", "");
	EXPECT_NE(usage.out.find("VTOL mode"), std::string::npos);
}

} // namespace
