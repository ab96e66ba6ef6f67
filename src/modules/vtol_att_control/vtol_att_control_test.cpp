// The VTOL module through its topics: start, transition commands and actions, quad-chute,
// the order and stamps of its outputs, its status record, and the surfaces in automatic hover.

#include "vtol_test_fixture.h"

#include <support/platform_environment.h>

#include <vEDO/topics/vehicle_command_ack.h>
#include <vyr_platform_common/mavlink_log.h>

#include <atomic>
#include <string>
#include <vector>

namespace vtol_test
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

// Storage for the static pointer declared in the fixture class. Tests that publish a record by
// hand call flush() through it to let the module's work queue run before they look at the outputs.
vyr_test::WorkQueueProbe *VtolTest::_probe = nullptr;

namespace
{

using vyr_test::PublicationCounter;
using vyr_test::TopicRecorder;

constexpr int kStandard = 2;

// Empties the recorder, so a call returns the states published since the previous call, in order
// and with repeats. A test can therefore compare one stretch at a time: {3} after the start, then
// {1, 4} for the next request.
std::vector<uint8_t> states(TopicRecorder<vtol_vehicle_status_s> &recorder)
{
	std::vector<uint8_t> out;

	for (const vtol_vehicle_status_s &s : recorder.take()) {
		out.push_back(s.vehicle_vtol_state);
	}

	return out;
}

// The notices of each transition's start and end (phase_notices.cpp), left out where a test looks
// at the other texts and events.
bool phase_notice(const mavlink_log_s &text)
{
	// The prefix includes the "to ", which keeps the refusal texts out: "Transition refused ..."
	// differs right after the first space and stays visible to the tests that expect it.
	return strncmp(text.text, "Transition to ", strlen("Transition to ")) == 0;
}

// An event is recognised by its id, so the names have to be listed one by one. A phase notice
// missing from this list would pass through without_phase_notices() and upset the tests that
// expect an exact number of events.
bool phase_notice(const event_s &e)
{
	for (const char *name : {"vtol_att_ctrl_front_transition_started", "vtol_att_ctrl_front_transition_finished",
				 "vtol_att_ctrl_front_transition_aborted", "vtol_att_ctrl_back_transition_started",
				 "vtol_att_ctrl_back_transition_finished", "vtol_att_ctrl_back_transition_aborted"
				}) {
		if (e.id == events::ID(name)) {
			return true;
		}
	}

	return false;
}

// Overload resolution on the record type picks the text or the event version of phase_notice().
// The recorder is emptied, so the dropped notices cannot be fetched by a later take().
template<typename T>
std::vector<T> without_phase_notices(TopicRecorder<T> &recorder)
{
	std::vector<T> out;

	for (const T &r : recorder.take()) {
		if (!phase_notice(r)) {
			out.push_back(r);
		}
	}

	return out;
}

// Takes all events out of the recorder, not just the matching ones. A second call therefore counts
// from the first call on, and a different id asked for afterwards no longer finds earlier events.
uint32_t count_event(TopicRecorder<event_s> &events, uint32_t id)
{
	uint32_t n = 0;

	for (const event_s &e : events.take()) {
		n += e.id == id ? 1 : 0;
	}

	return n;
}

// A refused start has to do two things: return a non-zero status and leave no running instance
// behind, which the status command then confirms.
TEST_F(VtolTest, UnknownTypeDoesNotStart)
{
	vyr_test::set_param("VT_TYPE", 9.f);
	const vyr_test::CommandResult start = vyr_test::run_entry(vtol_att_control_main, "vtol_att_control", "start");
	EXPECT_NE(start.status, 0);
	const vyr_test::CommandResult status = vyr_test::run_entry(vtol_att_control_main, "vtol_att_control", "status");
	EXPECT_NE(status.out.find("not running"), std::string::npos) << status.out;

	const vyr_test::CommandResult usage = vyr_test::run_entry(vtol_att_control_main, "vtol_att_control", "");
	EXPECT_NE(usage.out.find("status"), std::string::npos) << usage.out;
}

// The forward-flight command is already on the topic when the module starts. If the start did not
// skip it, the first cycle would leave hover (3) and show state 1.
TEST_F(VtolTest, RequestsMadeBeforeTheStartAreNotCarriedOut)
{
	command(4.f);
	start(kStandard);
	cycle();
	EXPECT_EQ(vtol_state(), 3);
}

// Each request takes one cycle to enter the transition and a second to complete it, so the
// recorder sees both the passing state (1 or 2) and the final one (4 or 3).
TEST_F(VtolTest, TransitionsOnTheGroundWithinTwoCycles)
{
	TopicRecorder<vtol_vehicle_status_s> recorder{ORB_ID(vtol_vehicle_status)};
	// The first two members are armed and landed: disarmed on the ground. It is set before start()
	// so that the module comes up with it.
	_vehicle = {false, true};
	start(kStandard);
	EXPECT_EQ(states(recorder), std::vector<uint8_t>({3}));

	command(4.f);
	cycle();
	cycle();
	EXPECT_EQ(states(recorder), std::vector<uint8_t>({1, 4}));

	const vyr_test::CommandResult status = vyr_test::run_entry(vtol_att_control_main, "vtol_att_control", "status");
	EXPECT_NE(status.out.find("fixed wing"), std::string::npos) << status.out;

	command(3.f);
	cycle();
	cycle();
	EXPECT_EQ(states(recorder), std::vector<uint8_t>({2, 3}));

	// Actions of the operator's switches do the same.
	action_request_s action{};
	action.action = action_request_s::ACTION_VTOL_TRANSITION_TO_FIXEDWING;
	action.timestamp = hrt_absolute_time();
	_action_pub.publish(action);
	cycle();
	cycle();
	action.action = action_request_s::ACTION_VTOL_TRANSITION_TO_MULTICOPTER;
	action.timestamp = hrt_absolute_time();
	_action_pub.publish(action);
	cycle();
	cycle();
	// Nothing was taken between the two actions, so this one list covers the way to forward flight
	// and back.
	EXPECT_EQ(states(recorder), std::vector<uint8_t>({1, 4, 2, 3}));
}

// Runs one command against a freshly started module per row and checks three results together: the
// state after a single cycle, the acknowledgement and the operator text. In the rows,
// acknowledgement 0 goes with a request that is carried out and 1 with a refusal.
TEST_F(VtolTest, TransitionCommandsAreRefusedWhereForwardFlightIsNoOption)
{
	using VS = vehicle_status_s;
	//                    armed  landed auto   climb  alt
	const Vehicle rtl{true, false, true, true, true, VS::NAVIGATION_STATE_AUTO_RTL};
	const Vehicle takeoff{true, false, true, true, true, VS::NAVIGATION_STATE_AUTO_TAKEOFF};
	const Vehicle land{true, false, true, true, true, VS::NAVIGATION_STATE_AUTO_LAND};
	const Vehicle orbit{true, false, false, true, true, VS::NAVIGATION_STATE_ORBIT};
	const Vehicle hold{true, false, true, true, true, VS::NAVIGATION_STATE_AUTO_LOITER};
	const Vehicle mission{true, false, true, true, true, VS::NAVIGATION_STATE_AUTO_MISSION};
	const Vehicle position{true, false, false, true, true, VS::NAVIGATION_STATE_POSCTL};
	const Vehicle altitude{true, false, false, true, true, VS::NAVIGATION_STATE_ALTCTL};
	const Vehicle stabilized{true, false, false, false, false, VS::NAVIGATION_STATE_STAB};
	const Vehicle manual{true, false, false, false, false, VS::NAVIGATION_STATE_MANUAL};
	const Vehicle position_landed{true, true, false, true, true, VS::NAVIGATION_STATE_POSCTL};
	// Same mode as the refused hold row, but disarmed. Together with position_landed it shows that
	// the guidance refusal applies to an armed vehicle in the air, whereas the refusal during
	// return holds on the ground too.
	const Vehicle hold_disarmed{false, false, true, true, true, VS::NAVIGATION_STATE_AUTO_LOITER};
	const Vehicle rtl_landed{true, true, true, true, true, VS::NAVIGATION_STATE_AUTO_RTL};

	const char *during = "Transition refused during return, takeoff, landing or orbit\t";
	const char *guided = "Transition refused: fixed-wing flight needs manual, stabilized or acro mode\t";

	struct Case {
		const char *name;
		Vehicle vehicle;
		float param1;
		bool external;
		int ack; // -1: none
		uint8_t state;
		const char *text; // nullptr: none
	};

	// An accepted forward request shows state 1, not 4, because only one cycle runs. A param1 of
	// 3.6 rounds to 4 and is treated as forward flight, both where that is refused and where it is
	// allowed. NaN and infinity are refused with an acknowledgement but without a text.
	const Case cases[] = {
		{"return", rtl, 4.f, true, 1, 3, during},
		{"takeoff", takeoff, 4.f, true, 1, 3, during},
		{"land", land, 4.f, true, 1, 3, during},
		{"orbit", orbit, 4.f, true, 1, 3, during},
		{"return, even on the ground", rtl_landed, 4.f, true, 1, 3, during},
		{"refused without an answer when internal", rtl, 4.f, false, -1, 3, during},
		{"hover in return is fine", rtl, 3.f, true, 0, 3, nullptr},
		// Forward flight that would need fixed-wing altitude or position control.
		{"hold", hold, 4.f, true, 1, 3, guided},
		{"hold, from the console", hold, 4.f, false, -1, 3, guided},
		{"mission", mission, 4.f, true, 1, 3, guided},
		{"position mode", position, 4.f, true, 1, 3, guided},
		{"altitude mode", altitude, 4.f, true, 1, 3, guided},
		{"rounded to the nearest state", position, 3.6f, true, 1, 3, guided},
		{"hover in position mode is fine", position, 3.f, true, 0, 3, nullptr},
		{"stabilized", stabilized, 4.f, true, 0, 1, nullptr},
		{"manual", manual, 4.f, true, 0, 1, nullptr},
		{"stabilized, rounded", stabilized, 3.6f, true, 0, 1, nullptr},
		{"position mode on the ground", position_landed, 4.f, true, 0, 1, nullptr},
		{"hold while disarmed", hold_disarmed, 4.f, true, 0, 1, nullptr},
		{"not a number", stabilized, NAN, true, 1, 3, nullptr},
		{"infinite", stabilized, INFINITY, true, 1, 3, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The recorders exist before start(), so an answer or text sent during the start would
		// count as well and break the expected sizes.
		TopicRecorder<vehicle_command_ack_s> acks{ORB_ID(vehicle_command_ack)};
		TopicRecorder<mavlink_log_s> texts{ORB_ID(mavlink_log)};
		_vehicle = c.vehicle;
		start(kStandard);
		command(c.param1, 0.f, c.external);
		cycle();
		EXPECT_EQ(vtol_state(), c.state);

		const std::vector<vehicle_command_ack_s> answers = acks.take();

		// An internal command gets no acknowledgement even when refused, while the operator text
		// is still expected further down.
		if (c.ack < 0) {
			EXPECT_TRUE(answers.empty());

		} else {
			// ASSERT rather than EXPECT, because the lines below index the first element and must
			// not run on an empty vector.
			ASSERT_EQ(answers.size(), 1u);
			EXPECT_EQ(answers[0].command, vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION);
			EXPECT_EQ(answers[0].result, c.ack);
			EXPECT_EQ(answers[0].target_system, 255);
			EXPECT_EQ(answers[0].target_component, 190);
		}

		// An accepted forward request also produces "Transition to forward flight started". It is
		// removed here so that nullptr in the table can mean that no refusal text was sent.
		const std::vector<mavlink_log_s> told = without_phase_notices(texts);

		if (c.text == nullptr) {
			EXPECT_TRUE(told.empty());

		} else {
			ASSERT_EQ(told.size(), 1u);
			EXPECT_STREQ(told[0].text, c.text);
			EXPECT_EQ(told[0].severity, MAVLINK_LOG_SEVERITY_CRITICAL);
		}

		stop();
	}
}

TEST_F(VtolTest, TransitionSwitchIsRefusedInHoldAndTakenInStabilized)
{
	TopicRecorder<event_s> events{ORB_ID(event)};
	Vehicle hold;
	hold.auto_ = true;
	hold.nav_state = vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER;
	_vehicle = hold;
	start(kStandard);

	action_request_s action{};
	action.action = action_request_s::ACTION_VTOL_TRANSITION_TO_FIXEDWING;
	action.timestamp = hrt_absolute_time();
	_action_pub.publish(action);
	// Several cycles pass, so the count of exactly one event below also shows that a refusal is
	// told once and not again in each cycle.
	run_for(0.1f);
	EXPECT_EQ(vtol_state(), 3);
	EXPECT_EQ(count_event(events, events::ID("vtol_att_ctrl_transition_refused_guidance")), 1u);

	// The refused request is gone: switching to stabilized alone starts nothing.
	Vehicle stabilized;
	stabilized.climb_rate = false;
	stabilized.altitude = false;
	stabilized.nav_state = vehicle_status_s::NAVIGATION_STATE_STAB;
	vehicle(stabilized);
	run_for(0.1f);
	EXPECT_EQ(vtol_state(), 3);

	action.timestamp = hrt_absolute_time();
	_action_pub.publish(action);
	cycle();
	EXPECT_EQ(vtol_state(), 1);
	// The earlier count emptied the recorder, so zero here covers the time since then: the switch
	// to stabilized and the repeated action.
	EXPECT_EQ(count_event(events, events::ID("vtol_att_ctrl_transition_refused_guidance")), 0u);
}

// From a front transition (1) the vehicle goes straight to hover (3) in one cycle when the mode
// changes to return, without passing through the back transition.
TEST_F(VtolTest, ReturnAbortsAFrontTransition)
{
	start(kStandard);
	front_transition();
	ASSERT_EQ(vtol_state(), 1);

	Vehicle v;
	v.nav_state = vehicle_status_s::NAVIGATION_STATE_AUTO_RTL;
	vehicle(v);
	cycle();
	EXPECT_EQ(vtol_state(), 3);
}

TEST_F(VtolTest, ExternalQuadchuteCommandInForwardFlight)
{
	TopicRecorder<event_s> events{ORB_ID(event)};
	TopicRecorder<mavlink_log_s> texts{ORB_ID(mavlink_log)};
	_vehicle = {false, true};
	start(kStandard);
	command(4.f);
	cycle();
	cycle();
	ASSERT_EQ(vtol_state(), 4);

	// Hover at once: the transition cycle (fresh setpoints) triggers the quad-chute.
	command(3.f, 1.f);
	cycle();
	// The latch is checked after the first cycle and the hover state after the second, because the
	// phase change may follow the latch by one cycle.
	EXPECT_TRUE(quadchute_latched());
	cycle();
	EXPECT_EQ(vtol_state(), 3);

	const std::vector<mavlink_log_s> sent = without_phase_notices(texts);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_STREQ(sent[0].text, "Quad-chute triggered\t");
	EXPECT_EQ(count_event(events, events::ID("vtol_att_ctrl_quadchute_ext_cmd")), 1u);

	// Latched: the same command again reports nothing, and a hover request does not clear it.
	command(3.f, 1.f);
	run_for(0.1f);
	EXPECT_TRUE(without_phase_notices(texts).empty());
	EXPECT_TRUE(quadchute_latched());

	// A new forward-flight request clears it.
	command(4.f);
	cycle();
	EXPECT_FALSE(quadchute_latched());
	EXPECT_EQ(vtol_state(), 1);
}

// The combined rows fix the order of the checks: altitude comes before pitch, and pitch before
// roll. The last row stays inside all three limits (5 m above a minimum of 4 m, 20 degrees against
// 30) and must remain in forward flight.
TEST_F(VtolTest, QuadchuteReportsTheFirstReasonOnly)
{
	struct Case {
		const char *name;
		float min_alt, max_pitch_deg, max_roll_deg;
		float roll_deg, pitch_deg;
		const char *event;
	};

	// Flying at 5 m.
	const Case cases[] = {
		{"minimum altitude", 10.f, 0.f, 0.f, 0.f, 0.f, "vtol_att_ctrl_quadchute_min_alt"},
		{"pitch", 0.f, 30.f, 0.f, 0.f, -40.f, "vtol_att_ctrl_quadchute_max_pitch"},
		{"roll", 0.f, 0.f, 30.f, 45.f, 0.f, "vtol_att_ctrl_quadchute_max_roll"},
		{"altitude and roll: altitude", 10.f, 0.f, 30.f, 45.f, 0.f, "vtol_att_ctrl_quadchute_min_alt"},
		{"pitch and roll: pitch", 0.f, 30.f, 30.f, 45.f, -40.f, "vtol_att_ctrl_quadchute_max_pitch"},
		{"within every limit", 4.f, 30.f, 30.f, 20.f, -20.f, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_params({{"VT_FW_MIN_ALT", c.min_alt}, {"VT_FW_QC_P", c.max_pitch_deg}, {"VT_FW_QC_R", c.max_roll_deg}});
		TopicRecorder<event_s> events{ORB_ID(event)};

		// Forward flight reached on the ground, then airborne.
		_vehicle = {false, true};
		start(kStandard);
		command(4.f);
		cycle();
		cycle();
		ASSERT_EQ(vtol_state(), 4);
		vehicle_local_position_s pos{};
		// The z axis points down, so -5 is 5 m up: below the 10 m minimum of the altitude rows and
		// above the 4 m of the last one.
		pos.z = -5.f;
		pos.z_valid = true;
		pos.timestamp = hrt_absolute_time();
		_local_pos_pub.publish(pos);
		attitude(c.roll_deg * kDeg, c.pitch_deg * kDeg);
		// The default Vehicle is airborne. Position, attitude and this change are all published
		// before the next cycle, so the module meets the exceeded limits together and its choice
		// among them is what gets tested.
		vehicle(Vehicle{});
		cycle();
		cycle();

		std::vector<uint32_t> quadchutes;

		// All remaining ids are collected instead of counting the expected one, so an additional
		// event with another reason fails the test.
		for (const event_s &e : without_phase_notices(events)) {
			quadchutes.push_back(e.id);
		}

		if (c.event == nullptr) {
			EXPECT_TRUE(quadchutes.empty());
			EXPECT_EQ(vtol_state(), 4);

		} else {
			ASSERT_EQ(quadchutes.size(), 1u);
			EXPECT_EQ(quadchutes[0], events::ID(c.event));
			EXPECT_EQ(vtol_state(), 3);
		}

		stop();
		// Puts the limits back, so that they do not carry over into the tests that follow.
		param_reset_all();
	}
}

// Records the order in which the four output records are published, with their sample times.
class OutputOrder
{
public:
	struct Entry {
		// Holds the seven characters of "thrust0" or "torque1" and the terminating zero; a longer
		// name would be cut.
		char name[8];
		uint64_t timestamp_sample;
	};

	// The owner is set before the callback is registered, because call() uses it and may run as
	// soon as the registration is in place.
	OutputOrder()
	{
		for (Watch &w : _watches) {
			w.owner = this;
			EXPECT_TRUE(w.registerCallback());
		}
	}

	// Copies the entries and then resets the count in a separate step. Call it while the module is
	// idle, after cycle() or flush(), because an entry added between the two steps would be lost.
	std::vector<Entry> take()
	{
		std::vector<Entry> out(_entries, _entries + _count.load());
		_count = 0;
		return out;
	}

private:
	struct Watch : public vEDO::SubscriptionCallback {
		Watch(const orb_metadata *meta, uint8_t instance, const char *n, bool is_thrust) :
			SubscriptionCallback(meta, 0, instance), name(n), thrust(is_thrust) {}
		// Unregisters first, so that no publication can call into a watch that is being destroyed.
		~Watch() override { unregisterCallback(); }

		void call() override
		{
			// If update() delivers nothing, the entry is still recorded with sample time 0. The
			// order stays complete and the failure shows up as a wrong sample time.
			uint64_t sample = 0;

			if (thrust) {
				vehicle_thrust_setpoint_s r;

				if (update(&r)) { sample = r.timestamp_sample; }

			} else {
				vehicle_torque_setpoint_s r;

				if (update(&r)) { sample = r.timestamp_sample; }
			}

			owner->add(name, sample);
		}

		OutputOrder *owner{nullptr};
		const char *name;
		bool thrust;
	};

	void add(const char *name, uint64_t sample)
	{
		const uint32_t i = _count.load();

		// Entries beyond kMax are dropped. Four outputs per run make 64 entries enough for 16 runs
		// between two calls of take().
		if (i < kMax) {
			strncpy(_entries[i].name, name, sizeof(_entries[i].name) - 1);
			_entries[i].name[sizeof(_entries[i].name) - 1] = '\0';
			_entries[i].timestamp_sample = sample;
			// The count is raised after the entry is filled in, so a reader that sees the new
			// count also finds the entry complete.
			_count = i + 1;
		}
	}

	static constexpr uint32_t kMax = 64;
	Entry _entries[kMax] {};
	// Atomic because add() runs on the publishing thread while take() reads it from the test. It
	// is declared, like _entries, before _watches: the watches are then destroyed first, and no
	// callback can reach a member that is already gone.
	std::atomic<uint32_t> _count{0};
	Watch _watches[4] {
		{ORB_ID(vehicle_thrust_setpoint), 0, "thrust0", true},
		{ORB_ID(vehicle_thrust_setpoint), 1, "thrust1", true},
		{ORB_ID(vehicle_torque_setpoint), 0, "torque0", false},
		{ORB_ID(vehicle_torque_setpoint), 1, "torque1", false},
	};
};

TEST_F(VtolTest, EveryRunPublishesThrustThenTorqueWithTheSampleTimesOfTheirSources)
{
	start(kStandard);
	// Created after start(), so that publications made while starting are not recorded and exactly
	// one run is seen.
	OutputOrder order;
	cycle();
	// The exact comparison below relies on the test clock standing still: this reading equals the
	// one from which the fixture derived its stamps. Four different offsets make a sample time
	// taken from the wrong source visible.
	const uint64_t now = hrt_absolute_time();
	const std::vector<OutputOrder::Entry> published = order.take();
	ASSERT_EQ(published.size(), 4u);

	// The fixture stamps the virtual records 100, 200, 300 and 400 us before now.
	const struct {
		const char *name;
		uint64_t sample;
	} expected[] = {{"thrust0", now - 100}, {"thrust1", now - 200}, {"torque0", now - 300}, {"torque1", now - 400}};

	for (size_t i = 0; i < 4; i++) {
		EXPECT_STREQ(published[i].name, expected[i].name);
		EXPECT_EQ(published[i].timestamp_sample, expected[i].sample) << expected[i].name;
	}

	// Never twice within 2 ms: a second torque 1 ms later is not answered.
	vyr_test_clock_advance(1000);
	vehicle_torque_setpoint_s torque{};
	torque.timestamp = torque.timestamp_sample = hrt_absolute_time();
	// Published by hand instead of through cycle(), which refreshes the virtual records and would
	// hide which of them woke the module.
	_mc_torque_pub.publish(torque);
	ASSERT_TRUE(_probe->flush());
	EXPECT_TRUE(order.take().empty());

	// In forward flight only the fixed-wing rate loop wakes the module.
	command(4.f);
	// On the ground the transition completes in two cycles, with no need for airspeed or elapsed
	// time.
	_vehicle = {false, true};
	vehicle(_vehicle);
	cycle();
	cycle();
	ASSERT_EQ(vtol_state(), 4);
	cycle(); // the callbacks follow the phase from the next cycle on
	order.take();
	// 10 ms is well beyond the 2 ms limit, so silence after the multicopter torque comes from the
	// inactive callback and not from the rate limit.
	vyr_test_clock_advance(10000);
	_mc_torque_pub.publish(torque);
	ASSERT_TRUE(_probe->flush());
	EXPECT_TRUE(order.take().empty());
	_fw_torque_pub.publish(torque);
	ASSERT_TRUE(_probe->flush());
	EXPECT_EQ(order.take().size(), 4u);
}

// The start publishes once, and that record is discarded. Nothing more is due within 0.9 s; a
// further 0.2 s crosses the one-second mark and gives one record. The transition right after it
// comes long before the next periodic one, so that record is due to the change.
TEST_F(VtolTest, StatusOnChangeOrEverySecond)
{
	start(kStandard);
	PublicationCounter published{ORB_ID(vtol_vehicle_status)};
	published.take();
	run_for(0.9f);
	EXPECT_EQ(published.take(), 0u);
	run_for(0.2f);
	EXPECT_EQ(published.take(), 1u);
	front_transition();
	EXPECT_EQ(published.take(), 1u);
	EXPECT_EQ(vtol_state(), 1);
}

TEST_F(VtolTest, SurfacesInAutomaticHover)
{
	struct Case {
		const char *name;
		bool auto_;
		uint8_t nav_state;
		bool land_setpoint;
		bool published;
		float spoilers;
	};

	const Case cases[] = {
		{"mission", true, vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION, false, true, 0.f},
		{"landing setpoint", true, vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION, true, true, 0.6f},
		{"descend", true, vehicle_status_s::NAVIGATION_STATE_DESCEND, false, true, 0.6f},
		{"manual: not published", false, vehicle_status_s::NAVIGATION_STATE_POSCTL, true, false, 0.f},
	};

	vyr_test::set_param("VT_SPOILER_MC_LD", 0.6f);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		position_setpoint_triplet_s triplet{};
		triplet.current.valid = c.land_setpoint;
		// The type is a landing in all rows and only the valid flag varies. The mission row
		// therefore also shows that an invalid landing setpoint does not raise the spoilers.
		triplet.current.type = position_setpoint_s::SETPOINT_TYPE_LAND;
		triplet.timestamp = hrt_absolute_time();
		_triplet_pub.publish(triplet);

		Vehicle v;
		v.auto_ = c.auto_;
		v.nav_state = c.nav_state;
		_vehicle = v;
		start(kStandard);
		PublicationCounter flaps_count{ORB_ID(flaps_setpoint)};
		cycle();
		EXPECT_EQ(flaps_count.take(), c.published ? 1u : 0u);

		// The values are read only where a publication is expected; otherwise latest() could
		// return a record left by an earlier row.
		if (c.published) {
			EXPECT_EQ(latest<normalized_unsigned_setpoint_s>(ORB_ID(flaps_setpoint)).normalized_setpoint, 0.f);
			EXPECT_FLOAT_EQ(latest<normalized_unsigned_setpoint_s>(ORB_ID(spoilers_setpoint)).normalized_setpoint, c.spoilers);
		}

		stop();
	}
}

// The operator hears of every transition: when it starts, when it ends, and when it is given up,
// on the console and the ground station (info texts with their events), once each.
TEST_F(VtolTest, EveryTransitionIsToldWhenItStartsEndsOrIsAbandoned)
{
	using Notices = std::vector<std::string>;
	TopicRecorder<mavlink_log_s> texts{ORB_ID(mavlink_log)};
	TopicRecorder<event_s> events{ORB_ID(event)};
	// Empties both recorders and returns the phase texts since the last call. It compares the
	// number of texts and events, not which event belongs to which text. Other texts, such as the
	// quad-chute one, are passed over.
	const auto notices = [&]() {
		Notices out;

		for (const mavlink_log_s &t : texts.take()) {
			if (phase_notice(t)) {
				EXPECT_EQ(t.severity, MAVLINK_LOG_SEVERITY_INFO) << t.text;
				out.emplace_back(t.text);
			}
		}

		uint32_t told = 0;

		for (const event_s &e : events.take()) {
			told += phase_notice(e) ? 1 : 0;
		}

		EXPECT_EQ(told, out.size()) << "one event per text";
		return out;
	};

	// In the air in stabilized mode, without airspeed: the front transition ends after the
	// open-loop time (6 s).
	Vehicle stabilized;
	stabilized.climb_rate = false;
	stabilized.altitude = false;
	stabilized.nav_state = vehicle_status_s::NAVIGATION_STATE_STAB;
	_vehicle = stabilized;
	vyr_test::set_param("VT_FW_QC_R", 30.f); // for the quad-chute at the end
	start(kStandard);
	EXPECT_TRUE(notices().empty()) << "hovering from the start is no transition";

	command(4.f);
	cycle();
	EXPECT_EQ(notices(), Notices({"Transition to forward flight started\t"}));
	run_for(5.5f);
	EXPECT_TRUE(notices().empty());
	// Together with the 5.5 s before, this passes the 6 s open-loop time, and several cycles run
	// in the new phase. The single text shows that the end is not told repeatedly.
	run_for(1.f);
	ASSERT_EQ(vtol_state(), 4);
	EXPECT_EQ(notices(), Notices({"Transition to forward flight finished\t"}));

	// Back: it ends once slower than MPC_XY_CRUISE.
	command(3.f);
	cycle();
	EXPECT_EQ(notices(), Notices({"Transition to hover started\t"}));
	vehicle_local_position_s slow{};
	slow.v_xy_valid = true;
	slow.vx = 1.f;
	slow.timestamp = hrt_absolute_time();
	_local_pos_pub.publish(slow);
	run_for(0.05f);
	ASSERT_EQ(vtol_state(), 3);
	EXPECT_EQ(notices(), Notices({"Transition to hover finished\t"}));

	// A front transition called off before its end, and the back transition called off for forward
	// flight again.
	command(4.f);
	cycle();
	command(3.f);
	cycle();
	EXPECT_EQ(vtol_state(), 3);
	// Calling off a front transition returns directly to hover, so no back transition is
	// announced.
	EXPECT_EQ(notices(), Notices({"Transition to forward flight started\t", "Transition to forward flight aborted\t"}));

	command(4.f);
	run_for(6.5f);
	ASSERT_EQ(vtol_state(), 4);
	// Replaces the 1 m/s record by one without a valid velocity. With the old record the back
	// transition could finish by itself before the next command calls it off.
	_local_pos_pub.publish(vehicle_local_position_s{});
	// Discards the notices of the transition just flown, so that the next check starts empty.
	notices();
	command(3.f);
	cycle();
	command(4.f);
	cycle();
	EXPECT_EQ(vtol_state(), 1);
	EXPECT_EQ(notices(), Notices({"Transition to hover started\t", "Transition to hover aborted\t",
				      "Transition to forward flight started\t"
				     }));

	// Forward flight left at once by a quad-chute (banked past VT_FW_QC_R): there is no transition,
	// only its end to tell.
	run_for(6.5f);
	ASSERT_EQ(vtol_state(), 4);
	notices();
	attitude(45.f * kDeg, 0.f);
	run_for(0.05f);
	EXPECT_TRUE(quadchute_latched());
	EXPECT_EQ(vtol_state(), 3);
	EXPECT_EQ(notices(), Notices({"Transition to hover finished\t"}));
}

TEST_F(VtolTest, TransitionTimesStretchInThinAirAndSpeedWithWeight)
{
	struct Case {
		const char *name;
		float rho;
		float weight_gross;
		float airspeed; // NAN: none
		// The state must still be 1 at not_yet_s and must be 4 by done_s, in seconds since the
		// transition started. A done_s of 0 means that it is not expected to complete, and the
		// second check is skipped.
		float not_yet_s, done_s;
	};

	// Without airspeed the front transition ends after the open-loop time (6 s at sea level);
	// with one, after the minimum time (2 s) once at the transition airspeed.
	const Case cases[] = {
		{"sea level, no airspeed", 1.225f, -1.f, NAN, 5.9f, 6.1f},
		{"0.5 kg/m^3 counts as 0.7: 2.315 times longer", 0.5f, -1.f, NAN, 13.85f, 13.95f},
		{"four times the weight: 14.14 m/s needed", 1.225f, 4.f, 14.1f, 30.f, 0.f},
		{"four times the weight, 14.2 m/s", 1.225f, 4.f, 14.2f, 1.9f, 2.1f},
	};

	// The expected figures: 1.225 / 0.7 = 1.75, and 1.75 to the power 1.5 is 2.315, so 6 s become
	// 13.89 s, between 13.85 and 13.95. For the heavy rows, 10 m/s times the square root of 2 is
	// 14.14 m/s, so 14.1 stays short of it and 14.2 is enough.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The long timeout keeps the 14.1 m/s row, which waits 30 s without completing, from
		// ending in a quad-chute instead.
		vyr_test::set_params({{"WEIGHT_BASE", 1.f}, {"WEIGHT_GROSS", c.weight_gross}, {"VT_TRANS_TIMEOUT", 100.f}});
		_air_data_pub.publish(air_data(c.rho));
		start(kStandard);
		front_transition(); // the transition starts
		float t = 0.f;

		while (t < c.not_yet_s) {
			// The airspeed is published anew in each cycle so that it stays current. In rows with
			// NAN nothing is published, and the transition runs on the open-loop time.
			if (isfinite(c.airspeed)) { airspeed(c.airspeed); }

			cycle();
			t += 0.01f;
		}

		EXPECT_EQ(vtol_state(), 1);

		if (c.done_s > 0.f) {
			while (t < c.done_s) {
				if (isfinite(c.airspeed)) { airspeed(c.airspeed); }

				cycle();
				t += 0.01f;
			}

			EXPECT_EQ(vtol_state(), 4);
		}

		stop();
		param_reset_all();
	}
}

// Brackets the moment of giving up from both sides. The timeout stretches like the transition
// time: 15 s times 2.315 is 34.725 s, between 34.6 and 34.85. At 7 m/s, below the blend airspeed,
// the end comes at 6 s times 2.315, or 13.89 s.
TEST_F(VtolTest, FrontTransitionTimesOut)
{
	struct Case {
		const char *name;
		float rho;
		float airspeed;
		float not_yet_s, done_s;
	};

	// Between the blend (8 m/s) and the transition airspeed (10 m/s) the transition never
	// completes; below the blend airspeed it gives up after the open-loop time.
	const Case cases[] = {
		{"timeout 15 s", 1.225f, 9.f, 14.9f, 15.1f},
		{"thin air: 34.725 s", 0.5f, 9.f, 34.6f, 34.85f},
		{"too slow after the open-loop time, 13.89 s in thin air", 0.5f, 7.f, 13.8f, 14.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TopicRecorder<event_s> events{ORB_ID(event)};
		_air_data_pub.publish(air_data(c.rho));
		start(kStandard);
		front_transition();
		float t = 0.f;

		while (t < c.not_yet_s) {
			airspeed(c.airspeed);
			cycle();
			t += 0.01f;
		}

		EXPECT_FALSE(quadchute_latched());

		while (t < c.done_s) {
			airspeed(c.airspeed);
			cycle();
			t += 0.01f;
		}

		EXPECT_TRUE(quadchute_latched());
		// Both ways of giving up, the timeout and being too slow after the open-loop time, report
		// the same event. Cycles continue for a short while after the latch, so a count of one
		// also shows that it is not repeated.
		EXPECT_EQ(count_event(events, events::ID("vtol_att_ctrl_quadchute_tout")), 1u);
		stop();
	}
}

} // namespace
} // namespace vtol_test
