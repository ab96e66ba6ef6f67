// The external arming checks: registrations, the request/reply exchange on the test clock, and
// what the replies (or their absence) do to the report.
#include "externalChecks.hpp"

#include "../checks_test_support.h"

#include <support/platform_environment.h>
#include <support/test_params.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vyr/clock.h>

#include <gtest/gtest.h>

VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

using checks_test::Harness;
using vs = vehicle_status_s;

constexpr uint8_t kExternal1 = vs::NAVIGATION_STATE_EXTERNAL1;
constexpr uint8_t kExternal2 = vs::NAVIGATION_STATE_EXTERNAL2;

class ExternalFixture : public ::testing::Test
{
protected:
	// The replies' topic exists before the checks subscribe, as on a vehicle whose bridge runs:
	// a subscription made later would see only the latest of several replies.
	static void SetUpTestSuite()
	{
		static vEDO::Publication<arming_check_reply_s> bridge{ORB_ID(arming_check_reply)};
		arming_check_reply_s nobody{};
		nobody.registration_id = 255;
		bridge.publish(nobody);
	}

	void SetUp() override
	{
		ext.setExternalNavStates(vs::NAVIGATION_STATE_EXTERNAL1, vs::NAVIGATION_STATE_EXTERNAL8);
	}

	// One request cycle: update (which sends a request), then the components in answer answer
	// within the time-out, then the clock moves to the next cycle.
	void cycle(std::initializer_list<int> answer, bool can_arm_and_run = true)
	{
		ext.update();
		arming_check_request_s request{};
		ASSERT_TRUE(_requests.copy(&request));
		ASSERT_EQ(request.timestamp, hrt_absolute_time()) << "a request every 300 ms";
		vyr_test_clock_advance(10'000);

		for (int id : answer) {
			ASSERT_NE(request.valid_registrations_mask & (1u << id), 0u) << id;
			arming_check_reply_s reply{};
			reply.timestamp = hrt_absolute_time();
			reply.request_id = request.request_id;
			reply.registration_id = id;
			reply.can_arm_and_run = can_arm_and_run;
			reply.health_component_index = HealthComponentIndex(health_component_t::camera).index;
			reply.health_component_is_present = true;
			reply.mode_req_local_position = true;
			_replies.publish(reply);
		}

		ext.update();
		vyr_test_clock_advance(ExternalChecks::REQUEST_TIMEOUT);
		ext.update(); // time-out bookkeeping
		vyr_test_clock_advance(ExternalChecks::UPDATE_INTERVAL - 10'000 - ExternalChecks::REQUEST_TIMEOUT);
	}

	Harness h;
	ExternalChecks ext;
	vEDO::Subscription _requests{ORB_ID(arming_check_request)};
	vEDO::Publication<arming_check_reply_s> _replies{ORB_ID(arming_check_reply)};
};

TEST_F(ExternalFixture, AModeThatNeverRepliesCannotArmAndIsFlaggedAfterTenCycles)
{
	h.status.nav_state_user_intention = vs::NAVIGATION_STATE_MANUAL;
	h.run(ext);
	// Nothing registered: no external state can arm, and none can run.
	EXPECT_EQ(uint32_t(h.results().arming_checks.can_arm), ~0x7F800000u);
	EXPECT_EQ(h.flags.mode_req_other, 0x7F800000u);

	const int id = ext.addRegistration(kExternal1, -1);
	ASSERT_EQ(id, 0);
	h.run(ext);
	EXPECT_FALSE(h.report.canArm(kExternal1)) << "the stored reply starts zeroed";
	EXPECT_TRUE(h.report.canArm(vs::NAVIGATION_STATE_MANUAL));
	EXPECT_NE(h.flags.mode_req_other & (1u << kExternal1), 0u);

	for (int i = 0; i < 10; i++) {
		cycle({});
		EXPECT_FALSE(ext.isUnresponsive(id)) << i;
	}

	cycle({});
	EXPECT_TRUE(ext.isUnresponsive(id)) << "the eleventh missed cycle, about 3 s";
	h.run(ext);
	const std::vector<checks_test::Event> unresponsive = h.eventsWithId(events::ID("check_external_modes_unresponsive"));
	ASSERT_EQ(unresponsive.size(), 1u);
	EXPECT_EQ(unresponsive[0].modes, 1u << kExternal1);

	// An unresponsive registration is left out of the requests.
	ext.update();
	arming_check_request_s request{};
	ASSERT_TRUE(_requests.copy(&request));
	EXPECT_EQ(request.timestamp, hrt_absolute_time());
	EXPECT_EQ(request.valid_registrations_mask, 0u);
}

TEST_F(ExternalFixture, RepliesAreMergedAndACheckOnlyComponentIsRemovedAfterThreeMisses)
{
	const int mode = ext.addRegistration(kExternal2, vs::NAVIGATION_STATE_POSCTL);
	const int checker = ext.addRegistration(-1, -1);
	ASSERT_EQ(mode, 0);
	ASSERT_EQ(checker, 1);

	cycle({mode, checker});
	h.status.vehicle_type = vs::VEHICLE_TYPE_ROTARY_WING;
	h.run(ext);
	EXPECT_TRUE(h.report.canArm(kExternal2));
	EXPECT_FALSE(h.report.canArm(kExternal1));
	EXPECT_EQ(h.results().health.is_present, uint32_t(health_component_t::camera));
	// The mode and the one it replaces now need a local position.
	EXPECT_NE(h.flags.mode_req_local_position & (1u << kExternal2), 0u);
	EXPECT_NE(h.flags.mode_req_local_position & (1u << vs::NAVIGATION_STATE_POSCTL), 0u);

	for (int i = 0; i < 3; i++) {
		cycle({mode});
		EXPECT_TRUE(h.report.canArm(kExternal2));
	}

	cycle({mode});
	EXPECT_FALSE(ext.removeRegistration(checker, -1)) << "already removed by the fourth miss";

	// A "cannot arm" answer blocks the mode and the one it replaces.
	cycle({mode}, false);
	h.run(ext);
	EXPECT_FALSE(h.report.canArm(kExternal2));
	EXPECT_FALSE(h.report.canArm(vs::NAVIGATION_STATE_POSCTL));
}

TEST_F(ExternalFixture, SlotsAreLimitedAndAReusedSlotForgetsThePreviousAnswer)
{
	const int first = ext.addRegistration(kExternal1, -1);
	cycle({first});
	h.run(ext);
	EXPECT_TRUE(h.report.canArm(kExternal1));

	EXPECT_FALSE(ext.removeRegistration(first, kExternal2)) << "another mode";
	EXPECT_FALSE(ext.removeRegistration(9, kExternal1));
	EXPECT_TRUE(ext.removeRegistration(first, kExternal1));
	EXPECT_FALSE(ext.isUnresponsive(first));

	const int again = ext.addRegistration(kExternal1, -1);
	ASSERT_EQ(again, first);
	h.run(ext);
	EXPECT_FALSE(h.report.canArm(kExternal1)) << "the new component has not answered yet";

	for (int i = 1; i < ExternalChecks::MAX_NUM_REGISTRATIONS; i++) {
		EXPECT_EQ(ext.addRegistration(-1, -1), i);
	}

	EXPECT_EQ(ext.addRegistration(-1, -1), -1);
}

TEST_F(ExternalFixture, SelectingAnUnregisteredExternalModeIsReported)
{
	h.status.nav_state_user_intention = kExternal2;
	h.run(ext);
	const std::vector<checks_test::Event> unavailable = h.eventsWithId(events::ID("check_external_modes_unavailable"));
	ASSERT_EQ(unavailable.size(), 1u);
	EXPECT_EQ(unavailable[0].modes, 1u << kExternal2);
}

} // namespace
