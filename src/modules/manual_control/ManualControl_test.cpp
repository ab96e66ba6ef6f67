// The manual control selection on the test clock: an instance of the test's own, taken off its
// work queue, runs one cycle whenever the test says, after the test published stick samples on the
// three input instances, switch records and vehicle states. Requests are recorded as they are
// published (action_request keeps only one record).

#include "ManualControl.hpp"

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/action_request.h>
#include <vEDO/topics/event.h>
#include <vEDO/topics/landing_gear.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/manual_control_switches.h>
#include <vEDO/topics/mavlink_log.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>
#include <vyr_platform_common/events.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Drives ManualControl through its topics and checks what it publishes in answer. In most tests
// make() builds an instance and takes it off its queue, the test publishes samples, switch records
// or a vehicle status, and cycle() then handles them on the test's own thread, so the order of
// publishing, cycling and advancing the clock decides each result. The stick publishers outlive
// the single tests, while parameters, status and recorders are reset before each one. The last
// test starts the module by its command instead and has to wait for cycles that run on the work
// queue.
extern "C" int manual_control_main(int argc, char *argv[]);

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using manual_control::ManualControl;
using Switches = manual_control_switches_s;
using Request = action_request_s;

// The spacing of samples in hold() and of most single steps. It is far below the 0.5 s loss time,
// so a source sampled at this rate stays chosen.
constexpr uint64_t kSampleUs = 20000;

template<typename T>
using Recorder = vyr_test::TopicRecorder<T>;

// The part of an action request that the tests compare; the timestamp is left out. The mode is 0
// for requests that carry none, matching the default argument of sendActionRequest().
struct Action {
	uint8_t action;
	uint8_t source;
	uint8_t mode;

	bool operator==(const Action &o) const { return action == o.action && source == o.source && mode == o.mode; }
};

// Lets gtest print a mismatch readably. The casts to int are needed because a stream writes
// uint8_t as a character.
std::ostream &operator<<(std::ostream &os, const Action &a)
{
	return os << "{action " << int(a.action) << ", source " << int(a.source) << ", mode " << int(a.mode) << "}";
}

// Leaves both timestamps at zero; input() stamps the sample when it is published, so one pose can
// be sent many times.
manual_control_setpoint_s sticks(float roll, float pitch, float yaw, float throttle,
				 uint8_t source = manual_control_setpoint_s::SOURCE_RC)
{
	manual_control_setpoint_s s{};
	s.roll = roll;
	s.pitch = pitch;
	s.yaw = yaw;
	s.throttle = throttle;
	s.valid = true;
	s.data_source = source;
	return s;
}

// Arm and disarm differ only in the sign of yaw. The kill pose shares yaw and throttle with disarm
// and differs in roll and pitch, so the gesture cases also show that holding it is not taken for a
// disarm.
const manual_control_setpoint_s kCentred = sticks(0.f, 0.f, 0.f, 0.f);
const manual_control_setpoint_s kArm = sticks(0.f, 0.f, 1.f, -1.f);
const manual_control_setpoint_s kDisarm = sticks(0.f, 0.f, -1.f, -1.f);
const manual_control_setpoint_s kKill = sticks(1.f, -1.f, -1.f, -1.f);

// The argument's type picks the overload and has to match the parameter's type, since param_set
// gets only the address of the value. Write 1.f, not 1, for a float parameter.
void set_manual_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

void set_manual_param(const char *name, float value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

// The odd start value cannot be confused with the 0, 1 or 2 the tests expect, should the read
// fail.
int32_t manual_int_param(const char *name)
{
	int32_t value = -12345;
	EXPECT_EQ(param_get(param_find(name), &value), 0) << name;
	return value;
}

// The three stick sources, advertised in order so that source i publishes on instance i.
struct Inputs {
	vEDO::PublicationMulti<manual_control_setpoint_s> pub[3] {
		vEDO::PublicationMulti<manual_control_setpoint_s>{ORB_ID(manual_control_input)},
		vEDO::PublicationMulti<manual_control_setpoint_s>{ORB_ID(manual_control_input)},
		vEDO::PublicationMulti<manual_control_setpoint_s>{ORB_ID(manual_control_input)},
	};
};

// Created once and not deleted here, so source i keeps instance i through all tests. A new set of
// publishers for each test could land on other instances.
Inputs *g_inputs = nullptr;

class ManualControlTest : public ::testing::Test
{
protected:
	// The null check makes a repeated suite setup harmless: the work queue manager is started and
	// the instances are claimed only the first time. The queues have to exist before the first
	// ManualControl is built.
	static void SetUpTestSuite()
	{
		if (g_inputs == nullptr) {
			vyr_log_initialize();
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			g_inputs = new Inputs();

			for (int i = 0; i < 3; i++) {
				// Checked here because the tests address sources by instance number; a publisher
				// made earlier elsewhere would shift them.
				ASSERT_EQ(g_inputs->pub[i].get_instance(), i);
			}
		}
	}

	void SetUp() override
	{
		// Parameters and the armed state are global and survive a test, so both are put back
		// before anything is built. The drain comes last to discard what earlier tests left on the
		// topics.
		param_reset_all();
		status(false);
		drain();
	}

	// _mc is the first member and would otherwise be destroyed last, after the recorders and
	// publications declared below it.
	void TearDown() override { _mc.reset(); }

	// A fresh selection with the parameters as they are now; the test runs its cycles. Samples of
	// earlier tests are too old by then.
	void make()
	{
		// One second is twice the 0.5 s loss time, so the last sample of an earlier test or table
		// row is not chosen by the new instance.
		vyr_test_clock_advance(1000000);
		_mc.reset(new ManualControl());
		// Without this, a published sample could wake the instance on its queue thread and run a
		// cycle beside the ones the test calls.
		_mc->Deinit();
		// With no fresh sample this cycle publishes the single invalid setpoint; the drain removes
		// it, so that a test finds only the answers to its own samples.
		cycle();
		drain();
	}

	void drain()
	{
		manual_control_setpoint_s s;

		// Reads until nothing new is left, so the next setpoint() call reports only what was
		// published after the drain.
		while (_setpoint_sub.update(&s)) {}

		_actions.take();
		_gear.take();
		_commands.take();
		_texts.take();
		_events.take();
	}

	void cycle() { _mc->Run(); }

	// The module subscribes to the status without a callback, so a change takes effect in the next
	// cycle and has to be published before it. The defaults describe a multicopter with system id
	// 1.
	void status(bool armed, uint8_t vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, bool vtol = false,
		    uint8_t system_id = 1)
	{
		vehicle_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_DISARMED;
		s.vehicle_type = vehicle_type;
		s.is_vtol = vtol;
		s.system_id = system_id;
		_status_pub.publish(s);
	}

	// A sample from a source now (on the instance of its number, RC on 0).
	void input(manual_control_setpoint_s s, int instance = 0)
	{
		// The selector measures age from timestamp_sample, so this stamp starts the loss time. The
		// sample is passed by value and the shared poses stay unstamped.
		s.timestamp = s.timestamp_sample = hrt_absolute_time();
		g_inputs->pub[instance].publish(s);
	}

	void switches(Switches s)
	{
		s.timestamp = s.timestamp_sample = hrt_absolute_time();
		_switches_pub.publish(s);
	}

	// The sticks held for duration_us: a sample and a cycle every 20 ms (the first at once); the
	// clock ends one period after the last.
	void hold(const manual_control_setpoint_s &s, uint64_t duration_us)
	{
		// A hold of 1100000 us gives 55 samples, at 0 to 1080 ms, and leaves the clock at 1100 ms.
		// The pose is therefore seen for one period less than the duration, which matters when
		// choosing a duration near a hold time.
		const hrt_abstime end = hrt_absolute_time() + duration_us;

		while (hrt_absolute_time() < end) {
			input(s);
			cycle();
			vyr_test_clock_advance(kSampleUs);
		}
	}

	std::vector<Action> actions()
	{
		std::vector<Action> out;

		// Taking the records empties the recorder, so each call returns only the requests made
		// since the previous one. Several tests use an expectation of no actions in this way to
		// begin a new phase.
		for (const Request &r : _actions.take()) {
			out.push_back({r.action, r.source, r.mode});
		}

		return out;
	}

	// Returns false if no setpoint was published since the last read, which is how the tests see
	// that a cycle stayed silent.
	bool setpoint(manual_control_setpoint_s *s) { return _setpoint_sub.update(s); }

	std::unique_ptr<ManualControl> _mc;
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<Switches> _switches_pub{ORB_ID(manual_control_switches)};
	vEDO::Subscription _setpoint_sub{ORB_ID(manual_control_setpoint)};
	Recorder<Request> _actions{ORB_ID(action_request)};
	Recorder<landing_gear_s> _gear{ORB_ID(landing_gear)};
	Recorder<vehicle_command_s> _commands{ORB_ID(vehicle_command)};
	Recorder<mavlink_log_s> _texts{ORB_ID(mavlink_log)};
	Recorder<event_s> _events{ORB_ID(event)};
};

TEST_F(ManualControlTest, RcSticksBecomeTheSetpointAndALostInputIsPublishedInvalidOnce)
{
	make();
	input(sticks(0.5f, 0.f, 0.f, -1.f));
	const hrt_abstime sampled = hrt_absolute_time();
	cycle();

	manual_control_setpoint_s s{};
	ASSERT_TRUE(setpoint(&s));
	EXPECT_TRUE(s.valid);
	EXPECT_EQ(s.data_source, manual_control_setpoint_s::SOURCE_RC);
	EXPECT_FLOAT_EQ(s.roll, 0.5f);
	EXPECT_FLOAT_EQ(s.throttle, -1.f);
	// The clock has not moved between the sample and the cycle, so the time of choosing equals the
	// time of sampling.
	EXPECT_EQ(s.timestamp, sampled);
	EXPECT_EQ(s.timestamp_sample, sampled);

	// No more samples: valid for COM_RC_LOSS_T (0.5 s), then one invalid record, then none.
	for (int step = 1; step <= 8; step++) {
		// At steps 1 to 4 the sample is 100 to 400 ms old and is published again although no new
		// one came. At step 5 its age is 500 ms, equal to the loss time, and that already counts
		// as lost.
		vyr_test_clock_advance(100000);
		cycle();
		const bool published = setpoint(&s);
		SCOPED_TRACE(step);

		if (step < 5) {
			ASSERT_TRUE(published);
			EXPECT_TRUE(s.valid);

		} else if (step == 5) {
			ASSERT_TRUE(published);
			EXPECT_FALSE(s.valid);
			EXPECT_EQ(s.timestamp, hrt_absolute_time());

		} else {
			EXPECT_FALSE(published);
		}
	}

	// Back: valid again at once, and invalid once more after the next loss.
	input(kCentred);
	cycle();
	ASSERT_TRUE(setpoint(&s));
	EXPECT_TRUE(s.valid);
	vyr_test_clock_advance(600000);
	cycle();
	// The valid sample before has rearmed the one-time invalid record; otherwise this second loss
	// would go unreported.
	ASSERT_TRUE(setpoint(&s));
	EXPECT_FALSE(s.valid);
}

TEST_F(ManualControlTest, AMavlinkSourceUnderItsPolicy)
{
	// Under policy 8 the highest MAVLink number wins and RC comes last.
	set_manual_param("COM_RC_IN_MODE", 8);
	make();
	input(kCentred, 0);
	cycle();
	manual_control_setpoint_s s{};
	ASSERT_TRUE(setpoint(&s));
	EXPECT_EQ(s.data_source, manual_control_setpoint_s::SOURCE_RC);

	// Both sources publish before the one cycle, so the policy and not the arrival order has to
	// settle the choice. RC is published last and still loses.
	input(sticks(0.f, 0.3f, 0.f, 0.f, manual_control_setpoint_s::SOURCE_MAVLINK_1), 2);
	input(kCentred, 0);
	cycle();

	// Reads up to the newest record; s keeps the contents of the last successful read.
	while (setpoint(&s)) {}

	EXPECT_EQ(s.data_source, manual_control_setpoint_s::SOURCE_MAVLINK_1);
	EXPECT_FLOAT_EQ(s.pitch, 0.3f);

	// With the policy "disabled" nothing is valid.
	set_manual_param("COM_RC_IN_MODE", 4);
	// The instance is kept this time, so the clock has to pass the one second between parameter
	// checks before the new policy applies. The MAVLink sample expires over the same step.
	vyr_test_clock_advance(1000000);
	input(kCentred, 0);
	cycle();
	ASSERT_TRUE(setpoint(&s));
	EXPECT_FALSE(s.valid);
}

TEST_F(ManualControlTest, StickGestures)
{
	struct Case {
		const char *name;
		int32_t arm_gesture;
		// The hold time in seconds; the negative value turns the kill gesture off, as the case
		// without a hold time shows.
		float kill_hold_s;
		manual_control_setpoint_s sticks;
		// Chosen 100 ms to either side of the required time: 0.9 and 1.1 s around the one second
		// for arming, 1.9 and 2.1 s around a kill time of 2 s. That margin is wider than the 20 ms
		// sample period.
		uint64_t hold_us;
		std::vector<Action> expected;
	} cases[] = {
		{"arm held long enough", 1, -1.f, kArm, 1100000, {{Request::ACTION_ARM, Request::SOURCE_STICK_GESTURE, 0}}},
		{"arm held too short", 1, -1.f, kArm, 900000, {}},
		{"arm held 3 s: one request", 1, -1.f, kArm, 3000000, {{Request::ACTION_ARM, Request::SOURCE_STICK_GESTURE, 0}}},
		{"arm with the gesture off", 0, -1.f, kArm, 1100000, {}},
		{"arm with the right stick off centre", 1, -1.f, sticks(0.15f, 0.f, 1.f, -1.f), 1100000, {}},
		{"arm with some throttle", 1, -1.f, sticks(0.f, 0.f, 1.f, -0.7f), 1100000, {}},
		{"disarm", 1, -1.f, kDisarm, 1100000, {{Request::ACTION_DISARM, Request::SOURCE_STICK_GESTURE, 0}}},
		{"disarm too short", 1, -1.f, kDisarm, 900000, {}},
		{"kill without a kill hold time", 1, -1.f, kKill, 3000000, {}},
		{"kill", 1, 1.f, kKill, 1100000, {{Request::ACTION_KILL, Request::SOURCE_STICK_GESTURE, 0}}},
		{"kill with the arm gesture off", 0, 2.f, kKill, 2100000, {{Request::ACTION_KILL, Request::SOURCE_STICK_GESTURE, 0}}},
		{"kill too short", 1, 2.f, kKill, 1900000, {}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_manual_param("MAN_ARM_GESTURE", c.arm_gesture);
		set_manual_param("MAN_KILL_GEST_T", c.kill_hold_s);
		// The instance is built after the parameters are set, so it starts with them and needs no
		// refresh. It also starts with fresh gesture timers, so no hold carries over between
		// cases.
		make();
		hold(kCentred, 100000);
		hold(c.sticks, c.hold_us);
		// Releasing the sticks must not cause a request of its own, nor complete a hold that was
		// too short.
		hold(kCentred, 100000);
		EXPECT_EQ(actions(), c.expected);
	}

	// Released and made again: a second request.
	set_manual_param("MAN_ARM_GESTURE", 1);
	make();
	hold(kArm, 1100000);
	// Two centred samples are enough to release the gesture. Without them the second hold would
	// continue the first, and one long hold gives only one request.
	hold(kCentred, 40000);
	hold(kArm, 1100000);
	EXPECT_EQ(actions().size(), 2u);

	// A lost input resets the gesture: held across a loss, no request.
	hold(kCentred, 40000);
	hold(kArm, 600000);
	// The last sample is 620 ms old at the next cycle, so the input is lost. Each part of the hold
	// lasts 600 ms, too short alone, but from first to last the pose spans about 1.8 s and would
	// arm if the loss did not reset the timer.
	vyr_test_clock_advance(600000);
	cycle();
	hold(kArm, 600000);
	EXPECT_TRUE(actions().empty());
}

TEST_F(ManualControlTest, SticksAreMovingAboveTheOverrideRate)
{
	struct Case {
		const char *name;
		float rate;  // units per second
		int axis;    // 0 roll, 1 pitch, 2 yaw, 3 throttle
		bool moving;
	} cases[] = {
		{"still", 0.f, 0, false},
		{"roll at 0.2/s", 0.2f, 0, false},
		{"roll at 1/s", 1.f, 0, true},
		{"pitch at -1/s", -1.f, 1, true},
		{"yaw at 1/s", 1.f, 2, true},
		{"throttle at 1/s", 1.f, 3, true},
		{"throttle at 0.25/s", 0.25f, 3, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The rate filters belong to the instance, so a new one keeps the movement of one case out
		// of the next.
		make();
		// Starting at -0.5 keeps each ramp within the stick range: at 1 per second the 20 samples
		// run from -0.5 to -0.12, at -1 per second down to -0.88. The still case shows that a
		// constant offset is not movement.
		float value = -0.5f;
		manual_control_setpoint_s s{};

		for (int i = 0; i < 20; i++) {
			input(sticks(c.axis == 0 ? value : 0.f, c.axis == 1 ? value : 0.f, c.axis == 2 ? value : 0.f,
				     c.axis == 3 ? value : 0.f));
			cycle();
			ASSERT_TRUE(setpoint(&s));
			// A rate of 1 per second gives 0.02 per sample.
			value += c.rate * kSampleUs * 1e-6f;
			vyr_test_clock_advance(kSampleUs);
		}

		// Only the flag of the last setpoint counts, after 380 ms of steady movement, so the
		// filtered rate has had time to build up.
		EXPECT_EQ(s.sticks_moving, c.moving);
	}
}

// Switch records, each in a cycle with a fresh RC sample.
struct SwitchCase {
	const char *name;
	// The first record the new instance sees. It only sets the starting positions and must not
	// cause a request, even with a switch already on.
	Switches before;
	Switches after;
	std::vector<Action> expected;
};

Switches with_slot(uint8_t slot, Switches s = Switches{})
{
	s.mode_slot = slot;
	return s;
}

// The switches are set to OFF explicitly because a zeroed record is a different position: the gear
// test shows that going from there to ON requests nothing for the gear.
Switches all_off()
{
	Switches s{};
	s.arm_switch = s.return_switch = s.loiter_switch = s.offboard_switch = s.kill_switch = s.termination_switch =
			s.gear_switch = s.transition_switch = Switches::SWITCH_POS_OFF;
	return s;
}

TEST_F(ManualControlTest, SwitchesBecomeRequests)
{
	constexpr uint8_t ON = Switches::SWITCH_POS_ON;
	constexpr uint8_t SWITCH = Request::SOURCE_RC_SWITCH;
	constexpr uint8_t SLOT = Request::SOURCE_RC_MODE_SLOT;
	constexpr uint8_t MODE = Request::ACTION_SWITCH_MODE;

	// The pointer to member lets one helper set any switch. It changes a copy, so the common
	// starting record stays as it is.
	auto set = [](Switches s, uint8_t Switches::*field, uint8_t position) {
		s.*field = position;
		return s;
	};

	const Switches off = with_slot(1, all_off());

	// Each row changes one thing, so a request can be traced to one switch. Switching return or
	// offboard off asks for the mode of slot 1 again, with the slot as its source. Kill has a
	// counterpart when switched off, termination has none. Slot 7 lies beyond the six slots and is
	// ignored.
	const SwitchCase cases[] = {
		{"slot 1 to 3 (position slow)", off, with_slot(3, off), {{MODE, SLOT, vehicle_status_s::NAVIGATION_STATE_POSITION_SLOW}}},
		{"slot 1 to 4 (no mode)", off, with_slot(4, off), {}},
		{"slot 1 to 5 (external 1)", off, with_slot(5, off), {{MODE, SLOT, vehicle_status_s::NAVIGATION_STATE_EXTERNAL1}}},
		{"slot 1 to 6 (external 8)", off, with_slot(6, off), {{MODE, SLOT, vehicle_status_s::NAVIGATION_STATE_EXTERNAL8}}},
		{"slot 1 to 2 (altitude cruise)", off, with_slot(2, off), {{MODE, SLOT, vehicle_status_s::NAVIGATION_STATE_ALTITUDE_CRUISE}}},
		{"slot 1 to none", off, with_slot(0, off), {}},
		{"slot overflow", off, with_slot(7, off), {}},
		{"arm switch on", off, set(off, &Switches::arm_switch, ON), {{Request::ACTION_ARM, SWITCH, 0}}},
		{"arm switch off", set(off, &Switches::arm_switch, ON), off, {{Request::ACTION_DISARM, SWITCH, 0}}},
		{"return on", off, set(off, &Switches::return_switch, ON), {{MODE, SWITCH, vehicle_status_s::NAVIGATION_STATE_AUTO_RTL}}},
		{"loiter on", off, set(off, &Switches::loiter_switch, ON), {{MODE, SWITCH, vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER}}},
		{"offboard on", off, set(off, &Switches::offboard_switch, ON), {{MODE, SWITCH, vehicle_status_s::NAVIGATION_STATE_OFFBOARD}}},
		{"return off: back to the slot's mode", set(off, &Switches::return_switch, ON), off, {{MODE, SLOT, vehicle_status_s::NAVIGATION_STATE_MANUAL}}},
		{"offboard off", set(off, &Switches::offboard_switch, ON), off, {{MODE, SLOT, vehicle_status_s::NAVIGATION_STATE_MANUAL}}},
		{"kill on", off, set(off, &Switches::kill_switch, ON), {{Request::ACTION_KILL, SWITCH, 0}}},
		{"kill off", set(off, &Switches::kill_switch, ON), off, {{Request::ACTION_UNKILL, SWITCH, 0}}},
		{"termination on", off, set(off, &Switches::termination_switch, ON), {{Request::ACTION_TERMINATION, SWITCH, 0}}},
		{"termination off", set(off, &Switches::termination_switch, ON), off, {}},
		{"transition on", off, set(off, &Switches::transition_switch, ON), {{Request::ACTION_VTOL_TRANSITION_TO_FIXEDWING, SWITCH, 0}}},
		{"transition off", set(off, &Switches::transition_switch, ON), off, {{Request::ACTION_VTOL_TRANSITION_TO_MULTICOPTER, SWITCH, 0}}},
		{"unchanged", off, off, {}},
	};

	// Slot n takes its mode from COM_FLTMODEn. The values test the mapping at its ends: 100 and
	// 107 give the first and the last external mode, while 99, just below them, gives no mode and
	// so no request.
	set_manual_param("COM_FLTMODE1", 0);
	set_manual_param("COM_FLTMODE2", 16);
	set_manual_param("COM_FLTMODE3", 9);
	set_manual_param("COM_FLTMODE4", 99);
	set_manual_param("COM_FLTMODE5", 100);
	set_manual_param("COM_FLTMODE6", 107);

	for (const SwitchCase &c : cases) {
		SCOPED_TRACE(c.name);
		make();
		status(true); // armed: the first record sets no mode
		input(kCentred);
		switches(c.before);
		cycle();
		// Stops the case here if the starting record alone caused a request, which would otherwise
		// be mixed up with the answer to the second record.
		ASSERT_TRUE(actions().empty());
		vyr_test_clock_advance(kSampleUs);
		input(kCentred);
		switches(c.after);
		cycle();
		EXPECT_EQ(actions(), c.expected);
	}
}

TEST_F(ManualControlTest, TheGearSwitchAndTheCameraSwitches)
{
	constexpr uint8_t ON = Switches::SWITCH_POS_ON;
	constexpr uint8_t OFF = Switches::SWITCH_POS_OFF;
	make();
	// The unusual system id 7 shows that camera commands address the id from the status and not
	// the default of 1.
	status(false, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, false, 7);

	auto step = [&](Switches s) {
		vyr_test_clock_advance(kSampleUs);
		input(kCentred);
		switches(s);
		cycle();
	};

	// The same record is changed field by field, so a switch stays where it was until it is set
	// again. The photo switch, for example, is still on during the video steps and must not
	// trigger further images.
	Switches s{};
	step(s);                 // connection
	s.gear_switch = ON;      // from NONE: nothing
	step(s);
	EXPECT_TRUE(_gear.take().empty());
	s.gear_switch = OFF;
	step(s);
	s.gear_switch = ON;
	step(s);
	std::vector<landing_gear_s> gear = _gear.take();
	// The step to OFF gives the first record, gear down, and the step back to ON the second, gear
	// up.
	ASSERT_EQ(gear.size(), 2u);
	EXPECT_EQ(gear[0].landing_gear, landing_gear_s::GEAR_DOWN);
	EXPECT_EQ(gear[1].landing_gear, landing_gear_s::GEAR_UP);

	// Photo: camera mode Image, then one image with the sequence number; video: mode Video, then
	// start, and stop on the next press.
	s.photo_switch = ON;
	step(s);
	// Letting go sends nothing, but it is needed for the next press to count as a change.
	s.photo_switch = OFF;
	step(s);
	s.photo_switch = ON;
	step(s);
	s.video_switch = ON;
	step(s);
	s.video_switch = OFF;
	step(s);
	s.video_switch = ON;
	step(s);

	// Four presses with two commands each make eight records. The mode command is repeated on
	// every press, and param4 of the image command counts the images from 0. Param2 of the mode
	// command is 0 for images and 1 for video.
	struct Expected {
		uint32_t command;
		float param2, param3, param4;
	} expected[] = {
		{vehicle_command_s::VEHICLE_CMD_SET_CAMERA_MODE, 0.f, 0.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_IMAGE_START_CAPTURE, 0.f, 1.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_SET_CAMERA_MODE, 0.f, 0.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_IMAGE_START_CAPTURE, 0.f, 1.f, 1.f},
		{vehicle_command_s::VEHICLE_CMD_SET_CAMERA_MODE, 1.f, 0.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_VIDEO_START_CAPTURE, 0.f, 0.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_SET_CAMERA_MODE, 1.f, 0.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_VIDEO_STOP_CAPTURE, 1.f, 0.f, 0.f},
	};

	const std::vector<vehicle_command_s> commands = _commands.take();
	// Has to stop the test on a mismatch, because the loop indexes the expected table by the
	// number of recorded commands.
	ASSERT_EQ(commands.size(), sizeof(expected) / sizeof(expected[0]));

	for (size_t i = 0; i < commands.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(commands[i].command, expected[i].command);
		EXPECT_EQ(commands[i].param1, 0.f);
		EXPECT_EQ(commands[i].param2, expected[i].param2);
		EXPECT_EQ(commands[i].param3, expected[i].param3);
		EXPECT_EQ(commands[i].param4, expected[i].param4);
		EXPECT_EQ(commands[i].target_system, 7);
		EXPECT_EQ(commands[i].target_component, 100);
	}

	// Gear and camera have topics of their own and must not appear as action requests.
	EXPECT_TRUE(actions().empty());
}

TEST_F(ManualControlTest, TheSlotAtConnectionOnlyWhileDisarmedAndSwitchesOnlyFromRc)
{
	// Slots 2 and 3 hold different modes, so the mode in a request tells which slot it came from.
	set_manual_param("COM_FLTMODE2", 1);
	set_manual_param("COM_FLTMODE3", 2);
	const Switches slot2 = with_slot(2, all_off());

	// Disarmed: the slot of the first record is applied.
	make();
	input(kCentred);
	switches(slot2);
	cycle();
	EXPECT_EQ(actions(), (std::vector<Action> {{Request::ACTION_SWITCH_MODE, Request::SOURCE_RC_MODE_SLOT, 1}}));

	// Armed: not; a change later is.
	make();
	// Published after make() and before the first switch record, so the instance already knows it
	// is armed when it meets the slot.
	status(true);
	input(kCentred);
	switches(slot2);
	cycle();
	EXPECT_TRUE(actions().empty());
	vyr_test_clock_advance(kSampleUs);
	input(kCentred);
	switches(with_slot(3, all_off()));
	cycle();
	// Being armed blocks only the slot found at connection; a slot moved afterwards is requested
	// as usual.
	EXPECT_EQ(actions(), (std::vector<Action> {{Request::ACTION_SWITCH_MODE, Request::SOURCE_RC_MODE_SLOT, 2}}));

	// RC lost: switch positions are forgotten, so the kill switch found on at reconnection is not an
	// edge; only the (armed: no) slot would be applied.
	vyr_test_clock_advance(600000);
	// This cycle has to run before RC returns, as it is the one that notices the loss and forgets
	// the positions. Otherwise the kill switch below would look like a change from off to on.
	cycle();
	switches(with_slot(3, all_off()));
	cycle();
	input(kCentred);
	Switches kill = with_slot(3, all_off());
	kill.kill_switch = Switches::SWITCH_POS_ON;
	switches(kill);
	cycle();
	EXPECT_TRUE(actions().empty());
	vyr_test_clock_advance(kSampleUs);
	input(kCentred);
	switches(with_slot(3, all_off()));
	cycle();
	// The kill position found at reconnection was remembered without a request, so moving the
	// switch off now counts as a change.
	EXPECT_EQ(actions(), (std::vector<Action> {{Request::ACTION_UNKILL, Request::SOURCE_RC_SWITCH, 0}}));

	// A MAVLink source chosen: switch records are not acted on.
	set_manual_param("COM_RC_IN_MODE", 1);
	make();
	input(sticks(0.f, 0.f, 0.f, 0.f, manual_control_setpoint_s::SOURCE_MAVLINK_0), 1);
	switches(slot2);
	cycle();
	vyr_test_clock_advance(kSampleUs);
	input(sticks(0.f, 0.f, 0.f, 0.f, manual_control_setpoint_s::SOURCE_MAVLINK_0), 1);
	// Both the slot and the kill switch differ from the previous record, so either would cause a
	// request if RC were the chosen source.
	switches(kill);
	cycle();
	EXPECT_TRUE(actions().empty());
}

TEST_F(ManualControlTest, AMomentaryArmButtonTogglesArmingAfterItsHoldTime)
{
	set_manual_param("COM_ARM_SWISBTN", 1);
	make();
	Switches s = all_off();

	// The clock moves before the record is published, so advance_us is the time since the previous
	// record. The fresh stick sample matters for the one second steps: they exceed the loss time,
	// and the sample makes RC the chosen source again within the same cycle.
	auto record_at = [&](uint64_t advance_us, uint8_t arm) {
		vyr_test_clock_advance(advance_us);
		input(kCentred);
		s.arm_switch = arm;
		switches(s);
		cycle();
	};

	record_at(0, Switches::SWITCH_POS_OFF);
	record_at(kSampleUs, Switches::SWITCH_POS_ON);   // pressed
	// The button was down for 500 ms, half of the step that completes the hold below. The release
	// also clears the timer, so the next press starts from zero.
	record_at(500000, Switches::SWITCH_POS_OFF);     // released too early
	EXPECT_TRUE(actions().empty());

	// Held: the repeated record a second later completes the hold.
	record_at(kSampleUs, Switches::SWITCH_POS_ON);
	record_at(1000000, Switches::SWITCH_POS_ON);
	EXPECT_EQ(actions(), (std::vector<Action> {{Request::ACTION_TOGGLE_ARMING, Request::SOURCE_RC_BUTTON, 0}}));
	// The button is still down after a second full hold time; a new toggle would need a release
	// first.
	record_at(1000000, Switches::SWITCH_POS_ON);
	EXPECT_TRUE(actions().empty()) << "once per press";
}

TEST_F(ManualControlTest, TheArmGestureGivesWayToAnArmSwitchAndYawAirmodeToTheGesture)
{
	// An arm switch mapped: the gesture is turned off, with a critical text and its event.
	set_manual_param("RC_MAP_ARM_SW", 5);
	vyr_test_clock_advance(1000000);
	// Built by hand because the conflict is handled during construction, and the drain in make()
	// would throw away the text and the event checked below.
	_mc.reset(new ManualControl());
	_mc->Deinit();
	// The parameter itself is rewritten, so the gesture is also off for other readers of it.
	EXPECT_EQ(manual_int_param("MAN_ARM_GESTURE"), 0);
	std::vector<mavlink_log_s> texts = _texts.take();
	ASSERT_EQ(texts.size(), 1u);
	// The recorded text still ends with the tab that is left out on the console.
	EXPECT_STREQ(texts[0].text, "Arm stick gesture disabled if arm switch in use\t");
	EXPECT_EQ(texts[0].severity, 2);
	std::vector<event_s> events = _events.take();
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].id, events::ID("stick_gesture_disabled_by_arm_switch"));
	EXPECT_EQ(events[0].log_levels, events::log_levels(events::LogLevel::Info, events::LogLevel::Disabled));
	// Confirms that this instance has taken over the change and does not merely store it.
	hold(kArm, 1100000);
	EXPECT_TRUE(actions().empty());

	// Yaw airmode on a multicopter with the gesture: airmode goes back to 1 at the next refresh.
	param_reset_all();
	make();
	status(false, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
	// Set after make(), so the conflict arises at a parameter refresh in a running instance. The
	// clock step of one second makes the next cycle do that refresh, and the status published
	// before it supplies the vehicle type.
	set_manual_param("MC_AIRMODE", 2);
	vyr_test_clock_advance(1000000);
	cycle();
	EXPECT_EQ(manual_int_param("MC_AIRMODE"), 1);
	texts = _texts.take();
	ASSERT_EQ(texts.size(), 1u);
	EXPECT_STREQ(texts[0].text, "Yaw Airmode requires disabling the stick arm gesture\t");
	events = _events.take();
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].id, events::ID("commander_airmode_requires_no_arm_gesture"));
	EXPECT_EQ(events[0].log_levels, events::log_levels(events::LogLevel::Error, events::LogLevel::Disabled));

	// Not on a fixed-wing vehicle, nor without the gesture.
	struct Case {
		const char *name;
		uint8_t type;
		bool vtol;
		int32_t gesture;
		// A value of 2 means that airmode was left as set. The VTOL row reports the fixed-wing
		// type and is still changed to 1, so the VTOL flag counts as well as the vehicle type.
		int32_t airmode_after;
	} cases[] = {
		{"fixed wing", vehicle_status_s::VEHICLE_TYPE_FIXED_WING, false, 1, 2},
		{"VTOL", vehicle_status_s::VEHICLE_TYPE_FIXED_WING, true, 1, 1},
		{"multicopter without the gesture", vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, false, 0, 2},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		param_reset_all();
		// Set again in each row because the reset just before restores the default; it has to
		// precede make() for the instance to start with it.
		set_manual_param("MAN_ARM_GESTURE", c.gesture);
		make();
		status(false, c.type, c.vtol);
		set_manual_param("MC_AIRMODE", 2);
		vyr_test_clock_advance(1000000);
		cycle();
		EXPECT_EQ(manual_int_param("MC_AIRMODE"), c.airmode_after);
	}
}

// Stops the module; stopping waits in sleeps of the platform clock, which another thread moves on.
int stop_manual_control()
{
	// Must exist before the stop command, which blocks until the clock moves. Its scope ends with
	// this function, so the tests keep exact control of the time elsewhere.
	vyr_test::TestClockDriver clock;
	return vyr_test::run_entry(manual_control_main, "manual_control", "stop").status;
}

TEST_F(ManualControlTest, TheCommandRunsTheSelectionOnItsQueue)
{
	vyr_test_clock_advance(1000000); // samples of earlier tests are too old
	// This instance stays on its work queue, so the test only publishes, moves the clock and
	// waits, and does not call Run() itself.
	ASSERT_EQ(vyr_test::run_entry(manual_control_main, "manual_control", "start").status, 0);
	ManualControl *running = ManualControl::get_instance();
	ASSERT_NE(running, nullptr);

	// The first cycle at once, publishing the invalid setpoint; then every 200 ms.
	manual_control_setpoint_s s{};
	ASSERT_TRUE(vyr_test::wait_for([&] { return setpoint(&s); }));
	EXPECT_FALSE(s.valid);
	// The setpoint can be seen before the cycle that published it has ended. Waiting for the count
	// lets that cycle finish before the clock moves, so that the next one is due exactly 200 ms
	// later.
	ASSERT_TRUE(vyr_test::wait_for([&] { return running->cycles() == 1; }));
	vyr_test_clock_advance(200000);
	EXPECT_TRUE(vyr_test::wait_for([&] { return running->cycles() == 2; }));

	// An RC sample wakes it once it is backed up by a cycle; then samples wake it at once.
	input(kCentred);
	vyr_test_clock_advance(200000);
	ASSERT_TRUE(vyr_test::wait_for([&] { return setpoint(&s) && s.valid; }));
	const uint64_t cycles = running->cycles();
	input(sticks(0.4f, 0.f, 0.f, 0.f));
	// The clock has not moved since the count was read, so the periodic wake-up cannot be due and
	// the new cycle has to come from the sample.
	ASSERT_TRUE(vyr_test::wait_for([&] { return running->cycles() > cycles; }));
	ASSERT_TRUE(vyr_test::wait_for([&] { return setpoint(&s) && s.roll > 0.3f; }));

	const vyr_test::CommandResult status = vyr_test::run_entry(manual_control_main, "manual_control", "status");
	EXPECT_NE(status.out.find("manual_control: cycle"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("manual_control: interval"), std::string::npos) << status.out;
	EXPECT_EQ(stop_manual_control(), 0);
	// A successful stop also has to remove the instance, or a later start would find the module
	// still running.
	EXPECT_EQ(ManualControl::get_instance(), nullptr);
}

} // namespace
