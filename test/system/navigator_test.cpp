// The navigator of the default airframe from a fresh boot: the return mode's status and time
// estimate without a home position, and the shell's fake traffic reaching the conflict checks.
#include "console_session.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using vyr_test::ConsoleSession;
using vyr_test::Record;

class SystemNavigator : public ConsoleSession
{
};

TEST_F(SystemNavigator, TheReturnIsEvaluatedWithoutAHomePositionAndGivesNoTimeEstimate)
{
	const Record status = poll_single("rtl_status", [](const Record &r) { return r.integer("timestamp") > 0; });
	ASSERT_TRUE(status.found());
	EXPECT_EQ(status.integer("rtl_type"), 1) << "direct, to home";

	const Record estimate = poll_single("rtl_time_estimate", [](const Record &r) { return r.integer("timestamp") > 0; });
	ASSERT_TRUE(estimate.found());
	EXPECT_EQ(estimate.text("valid"), "False");
}

TEST_F(SystemNavigator, FakeTrafficIsPublishedAndAnnouncedAsConflicts)
{
	const size_t from = run("navigator fake_traffic");

	// The navigator takes what the report queue holds and lists the aircraft in conflict.
	EXPECT_NE(_fc->wait_for("icao_address added. Buffer Size: 1", kTimeoutMs, from), std::string::npos) << _fc->output();

	const Record last = poll_single("transponder_report", [](const Record &r) { return r.integer("squawk") == 6667; });
	ASSERT_TRUE(last.found());
	EXPECT_EQ(last.integer("flags"), 31);
	EXPECT_EQ(last.integer("icao_address"), 15);
	EXPECT_EQ(last.integer("tslc"), 2);
}

} // namespace
