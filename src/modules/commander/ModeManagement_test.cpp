// Mode management on registration records published as a companion's bridge would, with the
// external arming checks answered (or not) on the test clock.
#include "ModeManagement.hpp"

#include <support/platform_environment.h>
#include <support/stdout_capture.h>
#include <support/topic_watch.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/event.h>
#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <memory>
#include <string.h>
#include <string>

// Drives a real ModeManagement and ExternalChecks pair through their topics and checks the
// replies, log text, parameters and masks that come back. The fixture publishes a request, runs
// one update() on the test clock and reads the result, so registering, answering and time-outs all
// happen in a fixed order. State that outlives a cycle sits in the two objects and in the hash
// parameters; restart() rebuilds the former and keeps the latter, while SetUp() clears both. Tests
// that need a component to answer or fall silent step through checkCycle() instead of plain
// updates.
VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

using vs = vehicle_status_s;
constexpr uint8_t kExt1 = vs::NAVIGATION_STATE_EXTERNAL1;

// What a component asks for; the defaults describe a plain mode with its arming check, so {} is an
// ordinary successful registration.
struct Registration {
	bool arming_check{true};
	bool mode{true};
	bool executor{false};
	// Nav state to replace, -1 for none. The sign is needed because 0 is itself a nav state;
	// registerComponent() turns it into an enable flag and a value.
	int replaces{-1};
	bool activate{false};
};

// Slots count from 0 here, unlike the EXTERNAL1..8 names: slot 0 belongs to nav state 23 and slot
// 4 to nav state 27.
int32_t hashParam(int slot)
{
	char name[17];
	snprintf(name, sizeof(name), "COM_MODE%d_HASH", slot);
	int32_t value = 0;
	EXPECT_EQ(param_get(param_find(name), &value), 0);
	return value;
}

class ModeManagementTest : public ::testing::Test
{
protected:
	// The replies' topic exists before the checks subscribe, as on a vehicle whose bridge runs.
	static void SetUpTestSuite()
	{
		// Static, so that the topic stays advertised after this function returns and for the tests
		// that follow.
		static vEDO::Publication<arming_check_reply_s> bridge{ORB_ID(arming_check_reply)};
		arming_check_reply_s nobody{};
		// No registration gets 255, as the ids in use are small slot numbers from 0 up, so the
		// checks can match this record to no component.
		nobody.registration_id = 255;
		bridge.publish(nobody);
	}

	void SetUp() override
	{
		// Well past boot, so that the checks' first request is due at once.
		if (hrt_absolute_time() < 10'000'000) {
			vyr_test_clock_advance(10'000'000 - hrt_absolute_time());
		}

		// Hashes stored by an earlier test would otherwise steer which slot a name gets in this
		// one.
		param_reset_all();
		restart();
	}

	// A new commander (the hash parameters stay). A new subscriber sees the latest record of a
	// topic, so the latest requests are made ones that change nothing, and consumed.
	void restart()
	{
		// The mode management goes first because it holds a reference to the checks; the new pair
		// is built in the opposite order.
		mm.reset();
		ext.reset();
		_request_pub.publish(register_ext_component_request_s{});
		unregister_ext_component_s nothing{};
		// -1 stands for "none" in each field. Zero would not do, since 0 is the id of the first
		// arming check registration.
		nothing.arming_check_id = nothing.mode_id = nothing.mode_executor_id = -1;
		_unregister_pub.publish(nothing);
		ext = std::make_unique<ExternalChecks>();
		mm = std::make_unique<ModeManagement>(*ext);
		update();
		// Drops whatever the blank request was answered with, so that registerComponent() finds
		// just its own reply.
		_replies.take();
		request = {};
	}

	void update(bool armed = false, uint8_t intended = vs::NAVIGATION_STATE_POSCTL)
	{
		// Cleared before each cycle, so a flag that is set afterwards was raised by this very
		// update.
		request = {};
		mm->update(armed, intended, request);
	}

	// Runs a whole registration in one cycle: publishes the request, updates once and returns the
	// reply. It also checks that exactly one reply came and that it echoes the request id, name
	// and API version; success is left to the caller, since refusals are answered too.
	register_ext_component_reply_s registerComponent(const char *name, const Registration &r, bool armed = false)
	{
		register_ext_component_request_s req{};
		req.timestamp = hrt_absolute_time();
		req.request_id = ++_request_id;
		// The request was zeroed, so a name shorter than the field stays null-terminated.
		strncpy(req.name, name, sizeof(req.name));
		req.vyr_ros2_api_version = 1;
		req.register_arming_check = r.arming_check;
		req.register_mode = r.mode;
		req.register_mode_executor = r.executor;
		req.enable_replace_internal_mode = r.replaces >= 0;
		req.replace_internal_mode = r.replaces >= 0 ? static_cast<uint8_t>(r.replaces) : 0;
		req.activate_mode_immediately = r.activate;
		_request_pub.publish(req);
		update(armed);

		const std::vector<register_ext_component_reply_s> replies = _replies.take();
		EXPECT_EQ(replies.size(), 1u);

		// EXPECT_EQ does not stop the function, so without this return a missing reply would lead
		// to reading replies[0] of an empty vector. The caller gets a zeroed reply, with success
		// false.
		if (replies.empty()) {
			return {};
		}

		EXPECT_EQ(replies[0].request_id, _request_id);
		EXPECT_STREQ(replies[0].name, name);
		EXPECT_EQ(replies[0].vyr_ros2_api_version, 1);
		return replies[0];
	}

	// Always runs its cycle disarmed. An id of -1 leaves that part out, and intended is the mode
	// the user is taken to have chosen, which decides whether a switch to Hold is requested.
	void unregisterComponent(const char *name, int8_t check_id, int8_t mode_id, int8_t executor_id, uint8_t intended)
	{
		unregister_ext_component_s u{};
		u.timestamp = hrt_absolute_time();
		strncpy(u.name, name, sizeof(u.name));
		u.arming_check_id = check_id;
		u.mode_id = mode_id;
		u.mode_executor_id = executor_id;
		_unregister_pub.publish(u);
		update(false, intended);
	}

	// One arming-check request cycle (300 ms) in which the listed registrations answer.
	void checkCycle(std::initializer_list<int> answering, bool armed)
	{
		update(armed);
		arming_check_request_s req{};
		// Replies must carry the id of the current request, so it is read back after the update
		// that sends it. A failure here leaves this helper but not the calling test.
		ASSERT_TRUE(_check_requests.copy(&req));
		vyr_test_clock_advance(10'000);

		for (int id : answering) {
			arming_check_reply_s reply{};
			reply.timestamp = hrt_absolute_time();
			reply.request_id = req.request_id;
			reply.registration_id = static_cast<uint8_t>(id);
			reply.can_arm_and_run = true;
			_check_replies.publish(reply);
		}

		// The first update collects the replies; the one after the time-out judges who has not
		// answered.
		update(armed);
		vyr_test_clock_advance(ExternalChecks::REQUEST_TIMEOUT);
		update(armed);
		// Fills the cycle up: 10 ms + REQUEST_TIMEOUT + (300 ms - 10 ms - REQUEST_TIMEOUT) = 300
		// ms, so the next call starts just when a new request is due.
		vyr_test_clock_advance(ExternalChecks::UPDATE_INTERVAL - 10'000 - ExternalChecks::REQUEST_TIMEOUT);
	}

	std::unique_ptr<ExternalChecks> ext;
	// Declared after ext and therefore destroyed before it, which keeps the reference it holds
	// valid to the end.
	std::unique_ptr<ModeManagement> mm;
	ModeManagement::UpdateRequest request{};
	vyr_test::TopicRecorder<config_overrides_s> overrides_published{ORB_ID(config_overrides)};

private:
	// Counts up across restarts, so a reply can be matched to the request that caused it.
	uint64_t _request_id{0};
	vEDO::Publication<register_ext_component_request_s> _request_pub{ORB_ID(register_ext_component_request)};
	vEDO::Publication<unregister_ext_component_s> _unregister_pub{ORB_ID(unregister_ext_component)};
	vEDO::Publication<arming_check_reply_s> _check_replies{ORB_ID(arming_check_reply)};
	vEDO::Subscription _check_requests{ORB_ID(arming_check_request)};
	vyr_test::TopicRecorder<register_ext_component_reply_s> _replies{ORB_ID(register_ext_component_reply)};
};

TEST_F(ModeManagementTest, ANameRegisteredAgainAfterARestartGetsItsNavStateThroughItsStoredHash)
{
	EXPECT_EQ(registerComponent("alpha", {}).mode_id, kExt1);
	const register_ext_component_reply_s my_mode = registerComponent("my_mode", {});
	EXPECT_TRUE(my_mode.success);
	EXPECT_EQ(my_mode.mode_id, kExt1 + 1);
	EXPECT_EQ(my_mode.arming_check_id, 1);
	EXPECT_EQ(my_mode.mode_executor_id, -1);
	EXPECT_EQ(registerComponent("Custom RTL", {}).mode_id, kExt1 + 2);

	// FNV-1a of the names; a hash above 2^31 is stored as the negative int32 of the same bits.
	EXPECT_EQ(hashParam(1), 1543560615);
	// Slot 2 holds "Custom RTL": the unsigned hash 2506003816 minus 2^32 gives -1788963480.
	EXPECT_EQ(hashParam(2), -1788963480);

	restart();
	// Registered first this time, yet it gets 24 again and not the free 23, because the hash in
	// slot 1 matches its name.
	EXPECT_EQ(registerComponent("my_mode", {}).mode_id, kExt1 + 1);
	EXPECT_EQ(registerComponent("newcomer", {}).mode_id, kExt1 + 3) << "the first slot no name remembers";
	EXPECT_EQ(registerComponent("Custom RTL", {}).mode_id, kExt1 + 2);
	EXPECT_EQ(registerComponent("alpha", {}).mode_id, kExt1);

	// The same name twice: a slot, but the first one keeps the name's memory.
	vyr_test::StdoutCapture out;
	EXPECT_EQ(registerComponent("alpha", {}).mode_id, kExt1 + 4);
	EXPECT_NE(out.text().find("WARN  [commander] Mode 'alpha' already registered (as 'alpha')"), std::string::npos);
	// The second "alpha" sits in slot 4 without storing a hash; two slots with the same hash would
	// make the name's place ambiguous after a restart.
	EXPECT_EQ(hashParam(4), 0);
}

TEST_F(ModeManagementTest, InconsistentOrExcessRegistrationsAreRefused)
{
	struct Case {
		const char *name;
		Registration registration;
		bool success;
	};
	// The registration fields are arming check, mode, executor, replaced nav state and immediate
	// activation, in that order.
	const Case cases[] = {
		{"no arming check", {false, true, false, -1, false}, false},
		{"executor, no mode", {true, false, true, -1, false}, false},
		{"mode, check, executor", {true, true, true, -1, false}, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const register_ext_component_reply_s reply = registerComponent(c.name, c.registration);
		EXPECT_EQ(reply.success, c.success);

		if (!c.success) {
			// A refusal hands out no id at all, even for the parts that would have been acceptable
			// alone.
			EXPECT_EQ(reply.arming_check_id, -1);
			EXPECT_EQ(reply.mode_id, -1);
			EXPECT_EQ(reply.mode_executor_id, -1);
		}
	}

	// Replacing Return twice.
	EXPECT_TRUE(registerComponent("return one", {true, true, false, vs::NAVIGATION_STATE_AUTO_RTL, false}).success);
	{
		vyr_test::StdoutCapture out;
		EXPECT_FALSE(registerComponent("return two", {true, true, false, vs::NAVIGATION_STATE_AUTO_RTL, false}).success);
		EXPECT_NE(out.text().find("ERROR [commander] Trying to replace an already replaced mode (5)"), std::string::npos);
	}

	// Two modes so far; six more fill the table (the arming checks too).
	for (int i = 0; i < 6; i++) {
		// All six succeed only if the refused requests above took no slot: 2 accepted + 6 = 8 =
		// Modes::MAX_NUM.
		EXPECT_TRUE(registerComponent(("mode " + std::to_string(i)).c_str(), {true, true, false, -1, false}).success);
	}

	vyr_test::StdoutCapture out;
	const register_ext_component_reply_s ninth = registerComponent("ninth", {});
	EXPECT_FALSE(ninth.success);
	EXPECT_EQ(ninth.mode_id, -1);
	EXPECT_NE(out.text().find("WARN  [commander] No free slots for modes"), std::string::npos) << out.text();
}

TEST_F(ModeManagementTest, WhileArmedRegistrationsAreRefused)
{
	vyr_test::StdoutCapture out;
	const register_ext_component_reply_s reply = registerComponent("late", {}, true);
	EXPECT_FALSE(reply.success);
	EXPECT_EQ(reply.arming_check_id, -1);
	EXPECT_EQ(reply.mode_id, -1);
	EXPECT_EQ(reply.mode_executor_id, -1);
	EXPECT_NE(out.text().find("ERROR [commander] Not accepting registration requests while armed"), std::string::npos);

	uint32_t valid = 0, can_set = 0;
	mm->getModeStatus(valid, can_set);
	// The settable mask is the one to test. The valid mask carries the bits of all eight external
	// states even when a single mode is registered.
	EXPECT_EQ(can_set & (1u << kExt1), 0u) << "nothing registered";
}

// COM_MODE_ARM_CHK lets components register while armed (a check that is run in flight).
TEST_F(ModeManagementTest, RegistrationWhileArmedWhenAllowed)
{
	const int32_t allow = 1;
	param_set(param_find("COM_MODE_ARM_CHK"), &allow);
	// The parameter is set first, so it already has its value when the new objects are built.
	restart();
	const register_ext_component_reply_s reply = registerComponent("in flight", {}, true);
	EXPECT_TRUE(reply.success);
	EXPECT_GE(reply.arming_check_id, 0);
	EXPECT_GE(reply.mode_id, 0);
}

TEST_F(ModeManagementTest, UnregisteringTheIntendedModeSwitchesToHold)
{
	const register_ext_component_reply_s reply = registerComponent("flown", {true, true, true, -1, false});
	ASSERT_TRUE(reply.success);

	{
		vyr_test::StdoutCapture out;
		// Right ids under the wrong name: the name must match as well, so one component cannot
		// remove the mode of another by mistake.
		unregisterComponent("other name", -1, reply.mode_id, reply.mode_executor_id, vs::NAVIGATION_STATE_POSCTL);
		EXPECT_NE(out.text().find("ERROR [commander] trying to remove invalid mode other name"), std::string::npos);
		EXPECT_FALSE(request.change_user_intended_nav_state);
	}

	// Here the mode being removed is also the intended one, so the commander must be told to leave
	// it; the call above had Position as the intended mode and asked for no change.
	unregisterComponent("flown", reply.arming_check_id, reply.mode_id, reply.mode_executor_id, reply.mode_id);
	EXPECT_TRUE(request.change_user_intended_nav_state);
	EXPECT_EQ(request.user_intended_nav_state, vs::NAVIGATION_STATE_AUTO_LOITER);

	uint32_t valid = 0, can_set = 0;
	mm->getModeStatus(valid, can_set);
	EXPECT_EQ(can_set & (1u << kExt1), 0u);
	EXPECT_TRUE(registerComponent("next", {}).success) << "the check slot is free again";
}

TEST_F(ModeManagementTest, AReplacedModeIsFlownExternallyWhileItAnswersAndInternallyAfter)
{
	const register_ext_component_reply_s reply =
		registerComponent("Custom RTL", {true, true, false, vs::NAVIGATION_STATE_AUTO_RTL, false});
	ASSERT_EQ(reply.mode_id, kExt1);
	ASSERT_EQ(reply.arming_check_id, 0);
	EXPECT_EQ(mm->getReplacedModeIfAny(kExt1), vs::NAVIGATION_STATE_AUTO_RTL);
	EXPECT_EQ(mm->getReplacedModeIfAny(vs::NAVIGATION_STATE_POSCTL), vs::NAVIGATION_STATE_POSCTL);

	uint32_t valid = 0, can_set = 0;
	mm->getModeStatus(valid, can_set);
	// Bits 23 to 30 (0x7F800000) are all set although just nav state 23 is registered.
	EXPECT_EQ(valid, 0x7FFEE57Fu);
	// Registering adds bit 23 and takes away bit 5, Return, which is now reached through its
	// replacement: 0x7EC57F becomes 0xFEC55F.
	EXPECT_EQ(can_set, (0x7EC57Fu | (1u << kExt1)) & ~(1u << vs::NAVIGATION_STATE_AUTO_RTL));

	for (int i = 0; i < 3; i++) {
		checkCycle({reply.arming_check_id}, true);
	}

	EXPECT_EQ(mm->getNavStateReplacementIfValid(vs::NAVIGATION_STATE_AUTO_RTL), kExt1);
	EXPECT_EQ(mm->getNavStateReplacementIfValid(vs::NAVIGATION_STATE_AUTO_LAND), vs::NAVIGATION_STATE_AUTO_LAND);

	// The component stops answering in flight: three missed requests.
	vyr_test::TopicRecorder<event_s> events{ORB_ID(event)};

	// One cycle more than the three misses, so the check has surely been declared unresponsive by
	// the end.
	for (int i = 0; i < 4; i++) {
		checkCycle({}, true);
	}

	ASSERT_TRUE(ext->isUnresponsive(reply.arming_check_id));
	EXPECT_EQ(mm->getNavStateReplacementIfValid(vs::NAVIGATION_STATE_AUTO_RTL), vs::NAVIGATION_STATE_AUTO_RTL);
	// Asked a second time on purpose: the answer stays the same, but the fallback event counted
	// below must not be sent again.
	EXPECT_EQ(mm->getNavStateReplacementIfValid(vs::NAVIGATION_STATE_AUTO_RTL), vs::NAVIGATION_STATE_AUTO_RTL);
	int fallbacks = 0;

	for (const event_s &e : events.take()) {
		fallbacks += e.id == events::ID("commander_mode_fallback_internal");
	}

	EXPECT_EQ(fallbacks, 1);

	// Kept while armed, removed once disarmed.
	mm->getModeStatus(valid, can_set);
	EXPECT_NE(can_set & (1u << kExt1), 0u);
	update(false);
	mm->getModeStatus(valid, can_set);
	// With the mode gone, bit 23 is cleared and Return, bit 5, can be chosen directly again.
	EXPECT_EQ(can_set, 0x7EC57Fu);
}

TEST_F(ModeManagementTest, AnExecutorInChargeAddsItsOverridesExceptDuringAFailsafe)
{
	const register_ext_component_reply_s reply = registerComponent("mission planner", {true, true, true, -1, true});
	ASSERT_TRUE(reply.success);
	EXPECT_EQ(reply.mode_executor_id, 1);
	EXPECT_TRUE(request.change_user_intended_nav_state) << "activated immediately";
	EXPECT_EQ(request.user_intended_nav_state, kExt1);

	// The update only requests the switch; the test then plays the commander and reports it.
	// Choosing the mode an executor owns puts that executor in charge.
	mm->onUserIntendedNavStateChange(ModeChangeSource::User, kExt1);
	EXPECT_EQ(mm->modeExecutorInCharge(), 1);

	vEDO::Publication<config_overrides_s> overrides_request{ORB_ID(config_overrides_request)};
	config_overrides_s executor_overrides{};
	executor_overrides.defer_failsafes = true;
	executor_overrides.defer_failsafes_timeout_s = 12;
	executor_overrides.source_type = config_overrides_s::SOURCE_TYPE_MODE_EXECUTOR;
	executor_overrides.source_id = 1;
	overrides_request.publish(executor_overrides);
	// Lets the executor's record be read before the mode's record is published on the same topic.
	update(true, kExt1);
	config_overrides_s mode_overrides{};
	mode_overrides.disable_auto_disarm = true;
	mode_overrides.source_type = config_overrides_s::SOURCE_TYPE_MODE;
	mode_overrides.source_id = kExt1;
	overrides_request.publish(mode_overrides);
	update(true, kExt1);

	config_overrides_s active{};
	// Empties the recorder, so the count further down covers just the next two calls.
	overrides_published.take();
	mm->updateActiveConfigOverrides(vs::NAVIGATION_STATE_POSCTL, active);
	EXPECT_TRUE(active.defer_failsafes) << "the executor's, in any mode it flies";
	EXPECT_EQ(active.defer_failsafes_timeout_s, 12);
	EXPECT_FALSE(active.disable_auto_disarm);

	// Both sources now apply: the deferral comes from the executor in charge, the disabled
	// auto-disarm from the mode itself.
	mm->updateActiveConfigOverrides(kExt1, active);
	EXPECT_TRUE(active.defer_failsafes);
	EXPECT_TRUE(active.disable_auto_disarm);
	EXPECT_EQ(overrides_published.take().size(), 2u) << "each change at once";

	// Unchanged: published again once more than 500 ms passed (at the next 10 ms cycle).
	for (int i = 0; i < 110; i++) {
		vyr_test_clock_advance(10'000);
		mm->updateActiveConfigOverrides(kExt1, active);
	}

	const std::vector<config_overrides_s> again = overrides_published.take();
	// The 110 steps cover 1100 ms. The interval must be exceeded, so publications fall at 510 ms
	// and 1020 ms, and a third would come at 1530 ms.
	ASSERT_EQ(again.size(), 2u);
	EXPECT_EQ(again[1].timestamp - again[0].timestamp, 510'000u);
	EXPECT_TRUE(again[1].defer_failsafes && again[1].disable_auto_disarm);

	mm->setFailsafeState(true);
	EXPECT_EQ(mm->modeExecutorInCharge(), 0);
	mm->updateActiveConfigOverrides(kExt1, active);
	// active still held true from the previous call, so the overrides are worked out afresh and
	// not added to what is passed in.
	EXPECT_FALSE(active.defer_failsafes) << "a failsafe takes charge from the executor";
	EXPECT_TRUE(active.disable_auto_disarm);
	mm->setFailsafeState(false);

	// A pilot's choice hands charge back; disarming restores the executor's mode.
	mm->onUserIntendedNavStateChange(ModeChangeSource::ModeExecutor, vs::NAVIGATION_STATE_AUTO_LOITER);
	// A change made by the executor keeps it in charge, even though Hold is not the mode it owns.
	EXPECT_EQ(mm->modeExecutorInCharge(), 1);
	// The stored mode is passed in, but while an executor is in charge its owned nav state comes
	// back instead.
	EXPECT_EQ(mm->onDisarm(vs::NAVIGATION_STATE_POSCTL), kExt1);
	mm->onUserIntendedNavStateChange(ModeChangeSource::User, vs::NAVIGATION_STATE_POSCTL);
	EXPECT_EQ(mm->modeExecutorInCharge(), 0);
	EXPECT_EQ(mm->onDisarm(vs::NAVIGATION_STATE_POSCTL), vs::NAVIGATION_STATE_POSCTL);
}

TEST_F(ModeManagementTest, ControlSetpointConfigurationOfExternalModes)
{
	vehicle_control_mode_s control{};
	mm->updateControlMode(kExt1 + 1, control);
	EXPECT_TRUE(control.flag_control_position_enabled && control.flag_control_allocation_enabled)
			<< "an unregistered external state flies on every loop";
	EXPECT_FALSE(control.flag_control_manual_enabled);

	ASSERT_EQ(registerComponent("rates only", {}).mode_id, kExt1);
	vEDO::Publication<vehicle_control_mode_s> config_pub{ORB_ID(config_control_setpoints)};
	vehicle_control_mode_s config{};
	config.source_id = kExt1;
	config.flag_control_rates_enabled = true;
	config.flag_control_allocation_enabled = true;
	config_pub.publish(config);
	update();
	EXPECT_TRUE(request.control_setpoint_update);

	control = {};
	// Set beforehand to show that the mode's configuration replaces the flags and does not merely
	// add to them.
	control.flag_control_position_enabled = true;
	mm->updateControlMode(kExt1, control);
	EXPECT_FALSE(control.flag_control_position_enabled);
	EXPECT_TRUE(control.flag_control_rates_enabled);

	control = {};
	mm->updateControlMode(vs::NAVIGATION_STATE_POSCTL, control);
	EXPECT_FALSE(control.flag_control_rates_enabled) << "internal states are not touched";

	vyr_test::StdoutCapture out;

	for (int i = 0; i < 3; i++) {
		// Nav state 28, a valid external number that no mode has registered.
		config.source_id = kExt1 + 5;
		config_pub.publish(config);
		update();
		EXPECT_FALSE(request.control_setpoint_update);
	}

	const std::string text = out.text();
	const std::string line = "ERROR [commander] Control sp config request for invalid mode: 28\n";
	ASSERT_NE(text.find(line), std::string::npos) << text;
	// Searches on from one character past the first match, so a second copy of the line would be
	// found.
	EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "once per run";
}

TEST_F(ModeManagementTest, StatusListsModesAndExecutors)
{
	registerComponent("Custom RTL", {true, true, false, vs::NAVIGATION_STATE_AUTO_RTL, false});
	registerComponent("survey", {true, true, true, -1, false});
	mm->onUserIntendedNavStateChange(ModeChangeSource::User, kExt1 + 1);

	// Capture starts after the registrations, because the whole text is compared and their own log
	// lines would spoil the match.
	vyr_test::StdoutCapture out;
	mm->printStatus();
	EXPECT_EQ(out.text(),
		  "INFO  [commander] External Mode 1: nav_state: 23, name: Custom RTL\n"
		  "INFO  [commander]   Replaces mode: Return\n"
		  "INFO  [commander] External Mode 2: nav_state: 24, name: survey\n"
		  "INFO  [commander] Mode Executor 1: owned nav_state: 24, in charge: yes\n");
}

} // namespace
