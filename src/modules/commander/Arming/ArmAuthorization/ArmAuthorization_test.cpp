// Arm authorization against an authorizer played by the test, on the test clock: the blocking
// method waits in its caller's task while the test moves time and answers.
#include "ArmAuthorization.h"

#include <support/platform_environment.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/mavlink_log.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vyr/tasks.h>

VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

using ack_s = vehicle_command_ack_s;

constexpr uint8_t kSystemId = 1;
// The step of test time is also the precision of the time checks below: a deadline is noticed at
// most one step late.
constexpr uint64_t kStepUs = 10'000;


class ArmAuth : public ::testing::Test
{
protected:
	// The parameters are set before arm_auth_init(), which reads them. Commands and texts left by
	// an earlier test are then drained, so that requests() and texts() start from nothing.
	void SetUp() override
	{
		vyr_test::set_params({{"COM_ARM_AUTH_ID", 10}, {"COM_ARM_AUTH_TO", 1.f}, {"COM_ARM_AUTH_MET", 0}});
		arm_auth_init(&_log_pub, &_system_id);
		vehicle_command_s old;

		while (_commands.update(&old)) {}

		_texts.take();
	}

	void TearDown() override
	{
		// Goes back to idle, so that an approval still running does not reach the next test.
		arm_auth_init(&_log_pub, &_system_id);
	}

	// Stamped with the current test time, so the ack is not older than the request and passes the
	// age test. Another target makes it an answer for a different vehicle.
	void answer(uint8_t result, int32_t param2 = 0, uint8_t param1 = 0, uint8_t target = kSystemId)
	{
		ack_s ack{};
		ack.timestamp = hrt_absolute_time();
		ack.command = vehicle_command_s::VEHICLE_CMD_ARM_AUTHORIZATION_REQUEST;
		ack.result = result;
		ack.result_param1 = param1;
		ack.result_param2 = param2;
		ack.target_system = target;
		_acks.publish(ack);
	}

	// The requests sent to the authorizer since the last call.
	int requests()
	{
		int n = 0;
		vehicle_command_s c;

		while (_commands.update(&c)) {
			if (c.command == vehicle_command_s::VEHICLE_CMD_ARM_AUTHORIZATION_REQUEST) {
				EXPECT_EQ(c.target_system, 10);
				n++;
			}
		}

		return n;
	}

	std::string texts()
	{
		std::string all;

		for (const mavlink_log_s &t : _texts.take()) {
			all += std::string("[") + reinterpret_cast<const char *>(t.text) + "]";
		}

		return all;
	}

	// Runs the blocking check in a task of its own; authorizer(elapsed_us) may answer at each
	// step of test time, which moves on only while the check sleeps. The check's result.
	template<typename Authorizer>
	uint8_t blockingCheck(Authorizer authorizer)
	{
		// -1 stands for not finished; a verdict is zero or more, so the loop below can tell the
		// two apart.
		g_result = -1;
		const vyr_task_t caller = vyr_task_spawn_cmd("arm_auth_caller", SCHED_DEFAULT, 100, 8192, callerMain, nullptr);
		EXPECT_GT(caller, 0);
		uint64_t elapsed = 0;

		// Each round waits until the check sleeps or has ended, lets the authorizer answer, and
		// then moves time by one step. Moving time while the check still runs would make the
		// measured times depend on thread scheduling.
		for (;;) {
			// Asleep until a time still to come (of the platform clock), or done.
			EXPECT_TRUE(vyr_test::wait_for([&] {
				return g_result >= 0 || vyr_test_clock_wake_of(caller) > vyr_clock_us();
			}, 20000));

			// The limit of 5 s of test time ends the loop for a check that does not return, well
			// above the 1 s time-out used here.
			if (g_result >= 0 || elapsed > 5'000'000) {
				break;
			}

			// Called before time moves, so that an answer is stamped with exactly the elapsed time
			// the test chose.
			authorizer(elapsed);
			vyr_test_clock_advance(kStepUs);
			elapsed += kStepUs;
		}

		EXPECT_EQ(vyr_task_wait(caller, nullptr, UINT64_MAX), 0);
		EXPECT_GE(g_result, 0) << "the check did not end";
		return static_cast<uint8_t>(g_result.load());
	}

	static int callerMain(int argc, char *argv[])
	{
		g_result = arm_auth_check();
		return 0;
	}

	// Static because callerMain() is a plain task entry without access to the fixture object, and
	// atomic because the task writes it while the test reads it.
	static std::atomic<int> g_result;

	uint8_t _system_id{kSystemId};
	orb_advert_t _log_pub{nullptr};
	vEDO::Subscription _commands{ORB_ID(vehicle_command)};
	vEDO::Publication<ack_s> _acks{ORB_ID(vehicle_command_ack)};
	vyr_test::TopicRecorder<mavlink_log_s> _texts{ORB_ID(mavlink_log)};
};

std::atomic<int> ArmAuth::g_result{-1};

TEST_F(ArmAuth, WithoutAnAuthorizerTheBlockingMethodDeniesAfterTheTimeout)
{
	const hrt_abstime start = hrt_absolute_time();
	EXPECT_EQ(blockingCheck([](uint64_t) {}), ack_s::VEHICLE_CMD_RESULT_DENIED);
	EXPECT_GE(hrt_absolute_time() - start, 1'000'000u);
	// The upper bound is the 1 s time-out plus one step of 10 ms.
	EXPECT_LE(hrt_absolute_time() - start, 1'010'000u);
	EXPECT_EQ(texts(), "[Arm auth: No response]");
	EXPECT_EQ(arm_auth_state(), ARM_AUTH_IDLE);
}

TEST_F(ArmAuth, AnApprovalHoldsForTheGrantedTimeFromTheAnswer)
{
	hrt_abstime answered = 0;
	EXPECT_EQ(blockingCheck([&](uint64_t elapsed) {
		if (elapsed == 200'000) {
			// First an answer for another vehicle, which counts for nothing.
			answer(ack_s::VEHICLE_CMD_RESULT_DENIED, 0, 0, kSystemId + 1);
			// The module takes one ack per poll, so the answer for the other vehicle is used up
			// first and this one is read by a later poll.
			answer(ack_s::VEHICLE_CMD_RESULT_ACCEPTED, 60);
			answered = hrt_absolute_time();
		}
	}), ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_EQ(texts(), "[Arm auth: Authorized for the next 60 seconds]");
	EXPECT_EQ(requests(), 1);

	// 30 s later: no new request.
	vyr_test_clock_advance(30'000'000);
	arm_auth_update(hrt_absolute_time(), false);
	EXPECT_EQ(arm_auth_check(), ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_EQ(requests(), 0);

	// 61 s after the answer: expired, a new request goes out.
	vyr_test_clock_advance(answered + 61'000'000 - hrt_absolute_time());
	arm_auth_update(hrt_absolute_time(), false);
	EXPECT_EQ(arm_auth_state(), ARM_AUTH_IDLE);
	EXPECT_EQ(blockingCheck([](uint64_t) {}), ack_s::VEHICLE_CMD_RESULT_DENIED);
	EXPECT_EQ(requests(), 1);
}

TEST_F(ArmAuth, DenialsAreExplainedAndInProgressWaitsOnlyUntilTheTimeout)
{
	struct Row {
		uint8_t result;
		uint8_t reason;
		int32_t param2;
		const char *text;
	};
	// The rows cover a reason with a parameter, one with a fixed text, a result without a case of
	// its own, the silent reason, a temporary rejection, and an in-progress answer that nothing
	// follows.
	const Row rows[] = {
		{ack_s::VEHICLE_CMD_RESULT_DENIED, ack_s::ARM_AUTH_DENIED_REASON_INVALID_WAYPOINT, 4,
		 "[Arm auth: Denied, waypoint 4 have a invalid value]"},
		{ack_s::VEHICLE_CMD_RESULT_DENIED, ack_s::ARM_AUTH_DENIED_REASON_BAD_WEATHER, 0, "[Arm auth: Denied because of bad weather]"},
		{ack_s::VEHICLE_CMD_RESULT_FAILED, ack_s::ARM_AUTH_DENIED_REASON_GENERIC, 0, "[Arm auth: Denied]"},
		{ack_s::VEHICLE_CMD_RESULT_DENIED, ack_s::ARM_AUTH_DENIED_REASON_NONE, 0, ""},
		{ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED, 0, 0, "[Arm auth: Temporarily rejected]"},
		{ack_s::VEHICLE_CMD_RESULT_IN_PROGRESS, 0, 0, "[Arm auth: No response]"},
	};

	// The module is not set up again between rows: each ends in the idle state, which lets the
	// next check send its own request.
	for (const Row &r : rows) {
		SCOPED_TRACE(r.text);
		const hrt_abstime start = hrt_absolute_time();
		EXPECT_EQ(blockingCheck([&](uint64_t elapsed) {
			if (elapsed == 100'000) {
				answer(r.result, r.param2, r.reason);
			}
		}), ack_s::VEHICLE_CMD_RESULT_DENIED);
		EXPECT_EQ(texts(), r.text);
		const bool waited = r.result == ack_s::VEHICLE_CMD_RESULT_IN_PROGRESS;
		// Only the in-progress row may take the full second; the others end soon after the answer
		// at 100 ms.
		EXPECT_EQ(hrt_absolute_time() - start >= 1'000'000, waited);
	}
}

TEST_F(ArmAuth, TheTwoStepMethodAsksFirstAndArmsAfterTheAnswer)
{
	vyr_test::set_params({{"COM_ARM_AUTH_MET", 1}});
	// arm_auth_check() does not read parameters before it chooses the method, so the new one has
	// to be loaded here.
	arm_auth_param_update();
	EXPECT_EQ(arm_auth_check(), ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	EXPECT_EQ(texts(), "[Arm auth: Requesting authorization...]");
	EXPECT_EQ(requests(), 1);
	EXPECT_EQ(arm_auth_check(), ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED) << "still waiting";
	EXPECT_EQ(requests(), 0);

	vyr_test_clock_advance(300'000);
	answer(ack_s::VEHICLE_CMD_RESULT_ACCEPTED, 10);
	// With this method the check only looks at the state; the answer counts once arm_auth_update()
	// has taken it.
	arm_auth_update(hrt_absolute_time(), false);
	EXPECT_EQ(arm_auth_check(), ack_s::VEHICLE_CMD_RESULT_ACCEPTED);

	// An unknown method acts as the blocking one.
	vyr_test::set_params({{"COM_ARM_AUTH_MET", 5}});
	// Besides reading the new method, this drops the 10 s approval from above, with which the
	// check would return ACCEPTED without asking. texts() then discards the authorization text.
	arm_auth_init(&_log_pub, &_system_id);
	texts();
	EXPECT_EQ(blockingCheck([](uint64_t) {}), ack_s::VEHICLE_CMD_RESULT_DENIED);
	EXPECT_EQ(texts(), "[Arm auth: No response]");
	vyr_test::set_params({{"COM_ARM_AUTH_MET", 0}});
}

} // namespace
