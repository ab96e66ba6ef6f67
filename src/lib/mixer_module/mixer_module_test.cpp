// The output mixing library with an output driver stand-in: channel values from the motor,
// servo and other providers through arming, ramp, prearm, lockdown, termination and ESC
// calibration; the centre rule; parameter handling; actuator tests; scheduling by the callback
// topic, the fixed and the low rate; the move to wq:rate_ctrl; the status printout.

#include "mixer_test_owner.h"

#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/actuator_motors.h>
#include <vEDO/topics/actuator_outputs.h>
#include <vEDO/topics/actuator_servos.h>
#include <vEDO/topics/actuator_servos_trim.h>
#include <vEDO/topics/actuator_test.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/platform_environment.h>
#include <support/stdout_capture.h>
#include <support/test_params.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <math.h>
#include <memory>
#include <string>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using Policy = MixingOutput::SchedulingPolicy;
using vyr_test::set_param;
using vyr_test::set_params;

// Holds one owner at a time and the publishers that feed it. The helpers stamp each record with
// the current test time, so a test controls the age of its data by moving the clock after
// publishing.
class MixerTest : public ::testing::Test
{
protected:
	// The static flag starts the manager once per process, even if the suite is set up again by a
	// repeated run. A failed assertion returns from here at once, leaving the probe pointers null.
	static void SetUpTestSuite()
	{
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			started = true;
		}

		// Function-local statics are built when control first gets here, which is after the
		// manager has started, and they live until the process ends. The class only keeps pointers
		// to them.
		static vyr_test::WorkQueueProbe hp_default{vyr::wq_configurations::hp_default};
		static vyr_test::WorkQueueProbe rate_ctrl{vyr::wq_configurations::rate_ctrl};
		_hp_default = &hp_default;
		_rate_ctrl = &rate_ctrl;
	}

	// The clock moves before the first publications, so the disarmed record and the all-NaN
	// commands are newer than whatever an earlier test left in the topics.
	void SetUp() override
	{
		param_reset_all();
		// Requests and records of earlier tests are old by now.
		vyr_test_clock_advance(1000000);
		armed(false);
		motors({});
		servos({});
	}

	void TearDown() override
	{
		// Unregistering and clearing the schedule stop new runs, and the flush waits out one
		// already queued. Only then may the owner go, because its destructor requires that no run
		// is in progress.
		if (_owner) {
			_owner->mixing.unregister();
			_owner->ScheduleClear();
			flush();
			_owner.reset();
		}

		param_reset_all();
	}

	// Ready for update() calls in this thread: providers created.
	MixerTestOwner &make(Policy policy = Policy::Disabled, bool esc_calibration = true, bool ramp_up = true)
	{
		// The new owner is built before the old one is destroyed, so a test that calls make()
		// twice resets _owner first; otherwise two would exist for a moment. Parameters meant for
		// the owner have to be set before this call.
		_owner = std::make_unique<MixerTestOwner>(policy, esc_calibration, ramp_up);

		// Under Disabled nothing else would create the providers. Under Auto the owner's Run()
		// calls updateSubscriptions() on its queue, so calling it here too would mix two threads.
		if (policy == Policy::Disabled) {
			EXPECT_TRUE(_owner->mixing.updateSubscriptions(false));
		}

		return *_owner;
	}

	void flush()
	{
		// hp_default goes first because an owner that moves does so from there to rate_ctrl. A
		// failed assertion leaves only this helper, not the test that called it.
		ASSERT_TRUE(_hp_default->flush());
		ASSERT_TRUE(_rate_ctrl->flush());
	}

	// Moves the time and then lets the runs that have become due finish. Tests that call update()
	// themselves move the clock directly, as they have no queue to wait for.
	void advance(uint64_t us)
	{
		vyr_test_clock_advance(us);
		flush();
	}

	void armed(bool is_armed, bool prearmed = false)
	{
		// The remaining flags stay zero, so this also ends a lockdown, kill, termination or
		// calibration set by an earlier record.
		actuator_armed_s a{};
		a.armed = is_armed;
		a.prearmed = prearmed;
		publish_armed(a);
	}

	// Takes the record by value: the time goes into the copy, and the caller can change a flag in
	// its own record and publish it again.
	void publish_armed(actuator_armed_s a)
	{
		a.timestamp = hrt_absolute_time();
		_armed_pub.publish(a);
	}

	// Motor commands 0 .. 1 (-1 .. 1 for reversible ones); missing entries NaN (stopped).
	void motors(std::initializer_list<float> values, uint16_t reversible = 0)
	{
		actuator_motors_s m{};

		// NaN means stopped, while 0 means running at the minimum: on 1100..1900 with 1000
		// disarmed, 0 gives 1100 and NaN gives 1000. Zero-filled entries would therefore start
		// motors the test did not name.
		for (float &c : m.control) { c = NAN; }

		int i = 0;

		// The list may hold at most as many values as the control array has entries.
		for (float v : values) { m.control[i++] = v; }

		// Bit n stands for the motor with function 101 + n, so motor 103 needs 1 << 2.
		m.reversible_flags = reversible;
		m.timestamp_sample = hrt_absolute_time();
		m.timestamp = hrt_absolute_time();
		_motors_pub.publish(m);
	}

	void servos(std::initializer_list<float> values)
	{
		actuator_servos_s s{};

		// Servo commands run from -1 to 1 with 0 in the middle, so an entry the test leaves out
		// has to be NaN to differ from a real command.
		for (float &c : s.control) { c = NAN; }

		int i = 0;

		for (float v : values) { s.control[i++] = v; }

		s.timestamp = hrt_absolute_time();
		_servos_pub.publish(s);
	}

	// Arms, then lets the 0.5 s ramp pass.
	void arm_and_ramp(MixerTestOwner &owner)
	{
		// The first update() reads the armed record, and the second falls at the end of the ramp.
		// Commands published after this reach their full value in a single update().
		armed(true);
		owner.mixing.update();
		vyr_test_clock_advance(500000);
		owner.mixing.update();
	}

	// The function is the same number as in the channel's function parameter. A time-out of 0
	// keeps the override until it is released. The request carries the present time and has to be
	// read within 100 ms.
	void test_request(float value, uint16_t function, uint32_t timeout_ms,
			  uint8_t action = actuator_test_s::ACTION_DO_CONTROL)
	{
		actuator_test_s t{};
		t.timestamp = hrt_absolute_time();
		t.value = value;
		t.function = function;
		t.timeout_ms = timeout_ms;
		t.action = action;
		_test_pub.publish(t);
	}

	std::unique_ptr<MixerTestOwner> _owner;
	vEDO::Publication<actuator_armed_s> _armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<actuator_motors_s> _motors_pub{ORB_ID(actuator_motors)};
	vEDO::Publication<actuator_servos_s> _servos_pub{ORB_ID(actuator_servos)};
	vEDO::Publication<actuator_test_s> _test_pub{ORB_ID(actuator_test)};

	static vyr_test::WorkQueueProbe *_hp_default;
	static vyr_test::WorkQueueProbe *_rate_ctrl;
};

vyr_test::WorkQueueProbe *MixerTest::_hp_default = nullptr;
vyr_test::WorkQueueProbe *MixerTest::_rate_ctrl = nullptr;

// Gives channel n the motor with function 100 + n, all with the same limits. Parameter names count
// channels from 1, while sent() counts from 0, so PWM_MAIN_FUNC1 shows up in sent(0).
void motor_limits(int channels, float min, float max, float disarmed)
{
	for (int n = 1; n <= channels; n++) {
		set_param(("PWM_MAIN_FUNC" + std::to_string(n)).c_str(), 100.f + n);
		set_param(("PWM_MAIN_MIN" + std::to_string(n)).c_str(), min);
		set_param(("PWM_MAIN_MAX" + std::to_string(n)).c_str(), max);
		set_param(("PWM_MAIN_DIS" + std::to_string(n)).c_str(), disarmed);
	}
}

TEST_F(MixerTest, MotorValuesThroughThrustCurveAndRange)
{
	// The thrust curve solves f * x * x + (1 - f) * x = command for x. With f = 0.3 and 0.5 that
	// is (-0.7 + sqrt(0.49 + 0.6)) / 0.6 = 0.57338, so 1100 + 800 * 0.57338 rounds to 1559. A
	// reversible motor spreads -1..1 over the range: at -0.5 the same x goes down from the middle,
	// 1500 - 500 * 0.57338 = 1213.
	struct Case {
		const char *name;
		float thrust_factor;
		float min, max;
		float command;
		uint16_t expected;
		bool reversible;
	};
	const Case cases[] = {
		{"half", 0.f, 1100, 1900, 0.5f, 1500, false},
		{"zero is the minimum", 0.f, 1100, 1900, 0.f, 1100, false},
		{"full", 0.f, 1100, 1900, 1.f, 1900, false},
		{"stopped", 0.f, 1100, 1900, NAN, 1000, false},
		{"negative on a non-reversible motor stops it", 0.f, 1100, 1900, -0.5f, 1000, false},
		{"above full is held at the maximum", 0.f, 1100, 1900, 1.5f, 1900, false},
		{"thrust curve 0.3: 0.5 gives 0.57338", 0.3f, 1100, 1900, 0.5f, 1559, false},
		{"thrust curve 0.3 on 1000..2000", 0.3f, 1000, 2000, 0.5f, 1573, false},
		{"thrust curve 1: square root", 1.f, 1000, 2000, 0.25f, 1500, false},
		{"reversible: -1 is the minimum", 0.f, 1100, 1900, -1.f, 1100, true},
		{"reversible: 0 is the middle", 0.f, 1100, 1900, 0.f, 1500, true},
		{"reversible with thrust curve: symmetric", 0.3f, 1000, 2000, -0.5f, 1213, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Otherwise the thrust factor of the previous case would carry over.
		param_reset_all();
		motor_limits(1, c.min, c.max, 1000);
		set_param("THR_MDL_FAC", c.thrust_factor);
		MixerTestOwner &owner = make();
		arm_and_ramp(owner);
		// The command arrives after the ramp and takes full effect in one update(), as the ramp
		// counts from arming and not from the command.
		motors({c.command}, c.reversible ? 1 : 0);
		owner.mixing.update();
		EXPECT_EQ(owner.sent(0), c.expected);
		EXPECT_EQ(owner.mixing.reversibleOutputs() & 1u, c.reversible ? 1u : 0u);
		_owner.reset();
		// The next case then arms from a disarmed state again.
		armed(false);
	}
}

TEST_F(MixerTest, RampAfterArmingThenDisarmedAtOnce)
{
	// The disarmed value lies below the minimum, so the expected numbers show that the ramp starts
	// at 900 and not at 1000.
	motor_limits(2, 1000, 2000, 900);
	MixerTestOwner &owner = make();
	motors({0.5f, 1.f});
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 900) << "disarmed";

	armed(true);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 900) << "the ramp starts at the disarmed value";

	// Half of the 0.5 s ramp. Each motor has covered half the distance from its disarmed value to
	// its own target, so the two move at different speeds and arrive together.
	vyr_test_clock_advance(250000);
	motors({0.5f, 1.f});
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1200) << "900 + (1500 - 900) / 2";
	EXPECT_EQ(owner.sent(1), 1450) << "900 + (2000 - 900) / 2";

	vyr_test_clock_advance(250000);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1500);
	EXPECT_EQ(owner.sent(1), 2000);

	// There is no ramp on the way down: one update() brings both motors back to 900 without the
	// clock moving.
	armed(false);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 900);
	EXPECT_EQ(owner.sent(1), 900);

	// Without a ramp the motors jump.
	_owner.reset();
	MixerTestOwner &no_ramp = make(Policy::Disabled, true, false);
	armed(true);
	motors({0.5f, 1.f});
	no_ramp.mixing.update();
	EXPECT_EQ(no_ramp.sent(0), 1500);
	EXPECT_EQ(no_ramp.sent(1), 2000);
}

TEST_F(MixerTest, DisarmedPrearmedLockdownKill)
{
	motor_limits(1, 1100, 1900, 1000);
	// The servo keeps the default range 1000..2000, so 0.5 gives 1500 + 0.5 * 500 = 1750, clearly
	// apart from its disarmed 1500.
	set_params({{"PWM_MAIN_FUNC2", 201}, {"PWM_MAIN_DIS2", 1500}});
	MixerTestOwner &owner = make();
	motors({0.8f});
	servos({0.5f});

	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1000);
	EXPECT_EQ(owner.sent(1), 1500) << "servos too rest at their disarmed value";

	armed(false, true);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1000) << "prearmed: motors stay disarmed";
	EXPECT_EQ(owner.sent(1), 1750) << "prearmed: servos follow at once";

	arm_and_ramp(owner);
	motors({0.5f});
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1500);

	// Lockdown is set together with armed, so the disarmed values below show that lockdown wins
	// over arming.
	actuator_armed_s a{};
	a.armed = true;
	a.lockdown = true;
	publish_armed(a);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1000) << "lockdown";
	EXPECT_EQ(owner.sent(1), 1500);

	// The clock has stood still since the lockdown record, yet the motor is back at 1500 after one
	// update(): leaving a lockdown starts no new ramp.
	owner.mixing.setIgnoreLockdown(true);
	publish_armed(a);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1500) << "lockdown ignored";

	// setIgnoreLockdown(true) is still in force here, so the disarmed value shows that it does not
	// cover kill.
	a.lockdown = false;
	a.kill = true;
	publish_armed(a);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1000) << "kill";
}

TEST_F(MixerTest, TerminationSendsEachFunctionsFailsafe)
{
	// Channels 5 and 6 carry the same servo and differ only in the failsafe parameter: a value set
	// for the channel comes first, and without one the function's own default applies.
	set_params({
		{"PWM_MAIN_FUNC1", 101}, {"PWM_MAIN_MIN1", 1100}, {"PWM_MAIN_MAX1", 1900},
		{"PWM_MAIN_FUNC2", 201}, {"PWM_MAIN_CENT2", 1400},
		{"PWM_MAIN_FUNC3", 401},
		{"PWM_MAIN_FUNC4", 1},
		{"PWM_MAIN_FUNC5", 202}, {"PWM_MAIN_FAIL5", 1234},
		{"PWM_MAIN_FUNC6", 202},
	});
	MixerTestOwner &owner = make();
	arm_and_ramp(owner);
	// These commands would give values other than the failsafe ones, for example 1100 + 0.7 * 800
	// = 1660 for the motor, so a command that leaked through would show.
	motors({0.7f});
	servos({0.9f, -0.9f});

	actuator_armed_s a{};
	a.armed = true;
	a.termination = true;
	publish_armed(a);
	owner.mixing.update();

	EXPECT_EQ(owner.sent(0), 1000) << "motor: disarmed";
	EXPECT_EQ(owner.sent(1), 1400) << "servo: its centre";
	EXPECT_EQ(owner.sent(2), 2000) << "parachute: maximum";
	EXPECT_EQ(owner.sent(3), 1000) << "constant minimum: minimum";
	EXPECT_EQ(owner.sent(4), 1234) << "a set failsafe value";
	EXPECT_EQ(owner.sent(5), 1500) << "servo without centre: the middle";
	EXPECT_EQ(owner.sent(6), 1000) << "no function: disarmed";
	// The getter must report the value that was really sent, here the parachute's maximum.
	EXPECT_EQ(owner.mixing.actualFailsafeValue(2), 2000);
}

// Commands 1 and 0 give 2000 and 1000 although the channels are limited to 1100..1900, so the
// limits do not apply in this mode. The ramp does not either: this owner has one, and the values
// are reached in the first update().
TEST_F(MixerTest, EscCalibrationSendsTheFullRange)
{
	motor_limits(2, 1100, 1900, 1000);
	MixerTestOwner &owner = make();
	actuator_armed_s a{};
	a.armed = true;
	a.in_esc_calibration_mode = true;
	publish_armed(a);
	motors({1.f, 0.f});
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 2000);
	EXPECT_EQ(owner.sent(1), 1000);

	// A driver without ESC calibration ignores the mode.
	_owner.reset();
	// Built without a ramp too, so one update() already shows the channel limits at work.
	MixerTestOwner &plain = make(Policy::Disabled, false, false);
	publish_armed(a);
	motors({1.f, 0.f});
	plain.mixing.update();
	EXPECT_EQ(plain.sent(0), 1900);
	EXPECT_EQ(plain.sent(1), 1100);
}

TEST_F(MixerTest, CentreRuleOnlyWithinItsRange)
{
	// From 800 to 2200 the centre splits the range into two straight pieces that meet at value 0.
	// With centre 800, -0.5 gives 500 + 0.5 * 300 = 650 and 0.5 gives 800 + 0.5 * 1700 = 1650.
	// Just outside that range one line from 500 to 2500 is used and 0 gives 1500, as if no centre
	// were set. Functions that do not follow the rule, such as radio pass-through, use the single
	// line for any centre.
	struct Case {
		const char *name;
		float function;
		float centre;
		uint16_t at_minus_half, at_zero, at_plus_half;
	};
	// Minimum 500, maximum 2500.
	const Case cases[] = {
		{"servo, centre 799: plain", 201, 799, 1000, 1500, 2000},
		{"servo, centre 800", 201, 800, 650, 800, 1650},
		{"servo, centre 2200", 201, 2200, 1350, 2200, 2350},
		{"servo, centre 2201: plain", 201, 2201, 1000, 1500, 2000},
		{"servo, no centre (-1): plain", 201, -1, 1000, 1500, 2000},
		{"gimbal pitch, centre 1000", 421, 1000, 750, 1000, 1750},
		{"landing-gear wheel, centre 1000", 440, 1000, 750, 1000, 1750},
		{"radio pass-through ignores the centre", 402, 1000, 1000, 1500, 2000},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		param_reset_all();
		set_params({{"PWM_MAIN_FUNC1", c.function}, {"PWM_MAIN_CENT1", c.centre}, {"PWM_MAIN_MIN1", 500},
			{"PWM_MAIN_MAX1", 2500}});
		// Without a ramp each value of the loop below can be checked after one update(), with the
		// clock standing still.
		MixerTestOwner &owner = make(Policy::Disabled, true, false);
		// The servo follows its topic while armed; the other providers read topics of their
		// own, so their value comes from a test request while disarmed.
		armed(c.function == 201);

		for (float v : {-0.5f, 0.f, 0.5f}) {
			if (c.function == 201) {
				servos({v});

			} else {
				test_request(v, static_cast<uint16_t>(c.function), 0);
			}

			owner.mixing.update();
			const uint16_t expected = v < 0.f ? c.at_minus_half : (v > 0.f ? c.at_plus_half : c.at_zero);
			EXPECT_EQ(owner.sent(0), expected) << "value " << v;
		}

		_owner.reset();
		armed(false);
	}
}

TEST_F(MixerTest, ParametersReversalSwapAndSharedProviders)
{
	// PWM_MAIN_REV is a bit mask counted from bit 0, so 2 reverses sent(1) alone. Servo 0.5 then
	// gives 1750 on the first channel and 1500 - 250 = 1250 on the second.
	set_params({
		{"PWM_MAIN_FUNC1", 201}, {"PWM_MAIN_FUNC2", 201}, {"PWM_MAIN_REV", 2},
		{"PWM_MAIN_FUNC3", 202}, {"PWM_MAIN_MIN3", 1900}, {"PWM_MAIN_MAX3", 1100},
	});
	MixerTestOwner &owner = make(Policy::Disabled, true, false);
	EXPECT_EQ(owner.mixing.minValue(2), 1100) << "minimum above maximum: swapped";
	EXPECT_EQ(owner.mixing.maxValue(2), 1900);
	EXPECT_EQ(owner.mixer_changes.load(), 1u);
	EXPECT_TRUE(owner.mixing.isFunctionSet(0));
	EXPECT_FALSE(owner.mixing.isFunctionSet(3));
	EXPECT_EQ(owner.mixing.outputFunction(2), static_cast<OutputFunction>(202));

	armed(true);
	servos({0.5f, -1.f});
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1750);
	EXPECT_EQ(owner.sent(1), 1250) << "same function, reversed channel";
	// Swapping the limits only puts them in order and does not reverse the channel: -1 still gives
	// the lower value.
	EXPECT_EQ(owner.sent(2), 1100);
	// The driver is handed the whole set of channels, including the nine without a function.
	EXPECT_EQ(owner.num_sent(), 12u);

	// Values the owner sets itself are no longer overridden by the parameters.
	owner.mixing.setAllMinValues(1200);
	owner.mixing.setAllDisarmedValues(0);
	// Rereading the parameters is the real check: it must leave the owner's 1200 and 0 in place.
	owner.mixing.updateParams();
	EXPECT_EQ(owner.mixing.minValue(0), 1200);
	EXPECT_EQ(owner.mixing.disarmedValue(5), 0);
	// Once the owner has set the minimum, its parameter handle is invalid. The maximum was left to
	// the parameters and keeps its handle.
	EXPECT_EQ(owner.mixing.minParamHandle(0), PARAM_INVALID);
	EXPECT_NE(owner.mixing.maxParamHandle(0), PARAM_INVALID);
}

TEST_F(MixerTest, FunctionChangesWaitUntilDisarmed)
{
	set_param("PWM_MAIN_FUNC1", 201);
	MixerTestOwner &owner = make();
	armed(true);
	// The mixer learns that it is armed only by reading the record in update(); without this call
	// the change below would not be held back.
	owner.mixing.update();

	set_param("PWM_MAIN_FUNC1", 101);
	// The new function is read now but stays pending, and outputFunction() keeps reporting the old
	// one until updateSubscriptions() accepts it.
	owner.mixing.updateParams();
	EXPECT_FALSE(owner.mixing.updateSubscriptions(false)) << "armed";
	EXPECT_EQ(owner.mixing.outputFunction(0), static_cast<OutputFunction>(201));

	armed(false);
	// As with arming, the disarmed record has to pass through update() before
	// updateSubscriptions() can apply the pending change.
	owner.mixing.update();
	EXPECT_TRUE(owner.mixing.updateSubscriptions(false));
	EXPECT_EQ(owner.mixing.outputFunction(0), static_cast<OutputFunction>(101));
	EXPECT_FALSE(owner.mixing.updateSubscriptions(false)) << "nothing pending";

	// Disabling a function takes the same route as a parameter change: updateSubscriptions()
	// reports true when it applies it.
	owner.mixing.disableFunction(0);
	EXPECT_TRUE(owner.mixing.updateSubscriptions(false));
	EXPECT_FALSE(owner.mixing.isFunctionSet(0));
}

TEST_F(MixerTest, PublishesActuatorOutputsWithTheValuesSent)
{
	motor_limits(1, 1100, 1900, 1000);
	MixerTestOwner &owner = make();
	vEDO::Subscription outputs_sub{ORB_ID(actuator_outputs), 0};
	actuator_outputs_s outputs{};

	// After this drain a successful update() can only bring the record published by the call
	// below.
	while (outputs_sub.update(&outputs)) {} // an earlier test's record

	owner.mixing.update();
	ASSERT_TRUE(outputs_sub.update(&outputs));
	EXPECT_EQ(outputs.noutputs, 12u);
	EXPECT_EQ(outputs.output[0], 1000.f);
	EXPECT_EQ(outputs.output[1], 1000.f) << "no function: disarmed value";
	// An exact comparison works because the test clock does not move between the publication and
	// this line.
	EXPECT_EQ(outputs.timestamp, hrt_absolute_time());
}

TEST_F(MixerTest, ActuatorTestDrivesOneMotorWhileDisarmed)
{
	motor_limits(2, 1100, 1900, 1000);
	set_params({{"PWM_MAIN_FUNC3", 201}, {"PWM_MAIN_DIS3", 1500}});
	MixerTestOwner &owner = make();
	// These commands would give 1820 when armed. Disarmed, they must not reach a channel, whether
	// or not it is under test.
	motors({0.9f, 0.9f});

	test_request(0.5f, 101, 3000);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1000) << "the ramp starts";

	vyr_test_clock_advance(250000);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1250) << "half way up to 1500";
	EXPECT_EQ(owner.sent(1), 1000) << "another motor stays off";
	EXPECT_EQ(owner.sent(2), 1500) << "a servo not under test: its disarmed value";

	vyr_test_clock_advance(250000);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1500);

	// The two steps put one update() at 2.9 s and the next at 3.1 s after the request, on either
	// side of its 3 s time-out.
	vyr_test_clock_advance(2400000);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1500) << "before the time-out";

	vyr_test_clock_advance(200000);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1000) << "3 s after the request: back to disarmed";

	// Without a time-out the override lasts until released.
	test_request(0.f, 201, 0);
	owner.mixing.update();
	// Value 0 sends 1500, which is also the disarmed value, so the next request for 0.6 makes the
	// override visible: 1500 + 0.6 * 500 = 1800.
	vyr_test_clock_advance(10000000);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(2), 1500);
	test_request(0.6f, 201, 0);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(2), 1800);
	test_request(0.f, 201, 0, actuator_test_s::ACTION_RELEASE_CONTROL);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(2), 1500) << "released: disarmed";

	// A request older than 100 ms when read is ignored.
	test_request(1.f, 102, 0);
	// One microsecond past the age limit.
	vyr_test_clock_advance(100001);
	owner.mixing.update();
	// An accepted request would also have sent 1000 at first, at the start of its ramp. By now
	// that ramp would be over and the motor at 1900, so 1000 means the request was ignored.
	vyr_test_clock_advance(600000);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(1), 1000);

	// Armed, tests do nothing.
	arm_and_ramp(owner);
	// Command 0 gives the minimum 1100, while the test request for 1 would give 1900.
	motors({0.f, 0.f});
	test_request(1.f, 101, 0);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1100);
}

TEST_F(MixerTest, ActuatorTestAddsServoTrimAndMapsReversibleMotors)
{
	set_params({{"PWM_MAIN_FUNC1", 202}, {"PWM_MAIN_FUNC2", 103}});
	MixerTestOwner &owner = make(Policy::Disabled, true, false);
	actuator_servos_trim_s trim{};
	// Trims are indexed from 0, so entry 1 belongs to servo 202.
	trim.trim[1] = 0.2f;
	trim.timestamp = hrt_absolute_time();
	vEDO::Publication<actuator_servos_trim_s> trim_pub{ORB_ID(actuator_servos_trim)};
	trim_pub.publish(trim);
	// The motors stay stopped; the record is needed for its reversible flag, which the test value
	// for motor 103 is mapped by.
	motors({NAN, NAN, NAN}, 1u << 2);

	test_request(0.3f, 202, 0);
	// Both requests are waiting when update() runs once, and both must take effect, so reading
	// only the newest one would fail here.
	test_request(-0.5f, 103, 0);
	owner.mixing.update();
	EXPECT_EQ(owner.sent(0), 1750) << "0.3 + trim 0.2";
	EXPECT_EQ(owner.sent(1), 1250) << "reversible motor keeps -0.5";
}

// Scheduling with the Auto policy: the driver stand-in's Run() is the cycle.
TEST_F(MixerTest, MotorTopicDrivesTheCycleWithBackupAndMoveToRateCtrl)
{
	// The servo's provider is created first (channel 1), yet the motors' topic drives the cycle.
	set_params({{"PWM_MAIN_FUNC1", 201}, {"PWM_MAIN_FUNC2", 101}});
	MixerTestOwner &owner = make(Policy::Auto);
	// The first run has to be asked for: the topic and the timer wake the owner only after a cycle
	// has set them up.
	owner.ScheduleNow();
	flush();
	flush(); // the first run moves the item, the run on rate_ctrl configures
	ASSERT_TRUE(owner.on_rate_ctrl());
	EXPECT_EQ(owner.mixer_changes.load(), 1u);

	// Later checks count from here, because the move between queues has already used up some runs.
	const unsigned runs = owner.runs.load();
	servos({0.2f});
	flush();
	EXPECT_EQ(owner.runs.load(), runs) << "servos do not wake a driver with motors";

	motors({0.3f});
	flush();
	EXPECT_EQ(owner.runs.load(), runs + 1);
	EXPECT_EQ(owner.updated_calls.load(), 1u) << "the cycle knew the topic brought data";

	// The backup interval counts from the last run, which the motor topic caused: 49 ms is still
	// too early, and one more millisecond completes the 50 ms.
	advance(49000);
	EXPECT_EQ(owner.runs.load(), runs + 1);
	advance(1000);
	EXPECT_EQ(owner.runs.load(), runs + 2) << "50 ms backup";
	// The backup run found no new motor data, so the driver was called without an updated group
	// and this count stays.
	EXPECT_EQ(owner.updated_calls.load(), 1u);

	{
		vyr_test::StdoutCapture capture;
		owner.mixing.printStatus();
		const std::string text = capture.text();
		EXPECT_NE(text.find("INFO  [mixer_module] Param prefix: PWM_MAIN\n"), std::string::npos) << text;
		EXPECT_NE(text.find("INFO  [mixer_module] Switched to rate_ctrl work queue\n"), std::string::npos) << text;
		// Both channels still send 1000 because the vehicle is disarmed, but their failsafe values
		// differ: the servo's is the middle of its range and the motor's is its disarmed value. A
		// channel without a centre prints 65535.
		EXPECT_NE(text.find("Channel Configuration:\n"
				    "Channel 0: func: 201, value: 1000, failsafe: 1500, disarmed: 1000, min: 1000, max: 2000, center: 65535\n"
				    "Channel 1: func: 101, value: 1000, failsafe: 1000, disarmed: 1000, min: 1000, max: 2000, center: 65535\n"
				    "Channel 2: func:   0, value: 1000, failsafe: 1000, disarmed: 1000, min: 1000, max: 2000, center: 65535\n"),
			  std::string::npos) << text;
	}
}

TEST_F(MixerTest, ScheduleWithoutMotors)
{
	struct Case {
		const char *name;
		float function;
		uint32_t interval_us;  // 0: woken by actuator_servos
	};
	const Case cases[] = {
		{"servo: woken by its topic", 201, 0},
		{"constant: fixed 4 ms", 2, 4000},
		{"nothing: 300 ms", 0, 300000},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		param_reset_all();
		set_param("PWM_MAIN_FUNC1", c.function);
		MixerTestOwner &owner = make(Policy::Auto);
		owner.ScheduleNow();
		flush();
		// Without a motor the owner stays on its first queue, although it would be allowed to
		// move.
		EXPECT_FALSE(owner.on_rate_ctrl());
		unsigned runs = owner.runs.load();

		if (c.interval_us == 0) {
			servos({0.1f});
			flush();
			EXPECT_EQ(owner.runs.load(), runs + 1);

		} else {
			// The first interval run falls on the scheduling time itself; count from after it.
			advance(c.interval_us);
			runs = owner.runs.load();
			// Stopping one microsecond short and then adding it pins the interval exactly: a
			// shorter one fails the first check and a longer one the second.
			advance(c.interval_us - 1);
			EXPECT_EQ(owner.runs.load(), runs);
			advance(1);
			EXPECT_EQ(owner.runs.load(), runs + 1);
			advance(c.interval_us);
			EXPECT_EQ(owner.runs.load(), runs + 2);
		}

		if (c.function == 0) {
			// The runs go on at the slow rate, but after the first call the driver is left alone.
			EXPECT_EQ(owner.update_calls.load(), 1u) << "all disabled: the driver was called once";

		} else {
			EXPECT_EQ(owner.update_calls.load(), owner.runs.load()) << "every cycle reaches the driver";
		}

		// This owner is scheduled by its queue, so it is stopped in the same order as in
		// TearDown() before the next case replaces it.
		owner.mixing.unregister();
		owner.ScheduleClear();
		flush();
		_owner.reset();
	}
}

TEST_F(MixerTest, MotorsStayOnTheirQueueWhenNotAllowedToMove)
{
	set_param("PWM_MAIN_FUNC1", 101);
	// Built directly because make() has no argument for the last flag, which forbids the move.
	_owner = std::make_unique<MixerTestOwner>(Policy::Auto, true, true, false);
	_owner->ScheduleNow();
	flush();
	EXPECT_FALSE(_owner->on_rate_ctrl());
	// The functions were configured on the first queue without a move, so a single flush was
	// enough.
	EXPECT_EQ(_owner->mixer_changes.load(), 1u);
	const unsigned runs = _owner->runs.load();
	motors({0.5f});
	flush();
	EXPECT_EQ(_owner->runs.load(), runs + 1);
}

} // namespace
