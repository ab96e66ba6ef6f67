// The whole set of checks as the commander owns it: the list, the first failsafe flags, when
// failsafe_flags and health_report are published, and the texts of the reporting pass.
#include "HealthAndArmingChecks.hpp"

#include <support/platform_environment.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/mavlink_log.h>
#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <string>

// Runs the complete set of checks on a host without sensors and reads what it publishes through
// topic recorders. Each update() evaluates all checks and, if a report goes out, evaluates them
// again with texts on before it publishes the health report; the failsafe flags follow last. The
// tests move the clock by hand to land on either side of the time limits. take() empties a
// recorder, so each expectation covers only what was published since the previous take().
VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

TEST(HealthAndArmingChecks, HoldsTheThirtyThreeChecksInTheirOrder)
{
	vehicle_status_s status{};
	HealthAndArmingChecks checks{nullptr, status};
	int n = 0;

	// Evaluation and parameter updates walk the list the same way and stop at the first null, so a
	// gap in the middle would silently cut off the checks behind it. The 33 entries leave 7 of the
	// 40 slots null.
	while (checks.checks()[n] != nullptr) {
		n++;
	}

	EXPECT_EQ(n, 33);
	// The first is the external checks (their mode bits are seen by every later check), the
	// mode check comes after the estimator, home, mission and offboard checks it reads.
	EXPECT_EQ(checks.checks()[0], static_cast<HealthAndArmingCheckBase *>(&checks.externalChecks()));
}

TEST(HealthAndArmingChecks, StartsWithNothingTheModesNeed)
{
	vehicle_status_s status{};
	HealthAndArmingChecks checks{nullptr, status};
	const failsafe_flags_s &f = checks.failsafeFlags();
	EXPECT_TRUE(f.angular_velocity_invalid && f.attitude_invalid && f.local_altitude_invalid && f.local_position_invalid
		    && f.local_position_invalid_relaxed && f.local_velocity_invalid && f.global_position_invalid
		    && f.global_position_invalid_relaxed && f.auto_mission_missing && f.offboard_control_signal_lost
		    && f.home_position_invalid);
	// The constructor raises only what the modes need; these flags keep their zero initial value
	// until a check sets them.
	EXPECT_FALSE(f.manual_control_signal_lost || f.gcs_connection_lost || f.battery_unhealthy || f.geofence_breached);
	// The mode requirements are filled in during an evaluation, and none has run yet.
	EXPECT_EQ(f.mode_req_attitude, 0u);
	EXPECT_FALSE(checks.canArm(vehicle_status_s::NAVIGATION_STATE_MANUAL));
}

class Publishing : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_test_clock_advance(2'000'000); // reports start 2 s after boot
		status.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;
		status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
		flags.take();
		health.take();
		texts.take();
	}

	// The checks read this object again on every update, so a test changes it in place, and it has
	// to outlive them.
	vehicle_status_s status{};
	vyr_test::TopicRecorder<failsafe_flags_s> flags{ORB_ID(failsafe_flags)};
	vyr_test::TopicRecorder<health_report_s> health{ORB_ID(health_report)};
	vyr_test::TopicRecorder<mavlink_log_s> texts{ORB_ID(mavlink_log)};
};

TEST_F(Publishing, FailsafeFlagsGoOutEveryHalfSecondAndAtOnceOnChange)
{
	HealthAndArmingChecks checks{nullptr, status};
	EXPECT_TRUE(checks.update());
	std::vector<failsafe_flags_s> published = flags.take();
	// One record, although an update that reports evaluates twice: the flags are published once,
	// after both passes.
	ASSERT_EQ(published.size(), 1u);
	EXPECT_EQ(published[0].mode_req_manual_control, 0x8547u) << "the requirements of the vehicle type";
	EXPECT_EQ(published[0].timestamp, hrt_absolute_time());

	vyr_test_clock_advance(100'000);
	EXPECT_FALSE(checks.update());
	EXPECT_TRUE(flags.take().empty());
	// 100,000 + 399,999 us is one microsecond short of the half second since the last publication;
	// the next step reaches it exactly.
	vyr_test_clock_advance(399'999);
	checks.update();
	EXPECT_TRUE(flags.take().empty());
	vyr_test_clock_advance(1);
	checks.update();
	EXPECT_EQ(flags.take().size(), 1u);

	// A change of a flag goes out in the same evaluation.
	vyr_test_clock_advance(100'000);
	status.gcs_connection_lost = true;
	checks.update();
	published = flags.take();
	ASSERT_EQ(published.size(), 1u);
	EXPECT_TRUE(published[0].gcs_connection_lost);

	// A fixed-wing's requirements while a VTOL transition runs.
	vyr_test_clock_advance(100'000);
	// The vehicle type stays rotary wing; the transition alone makes the evaluation prepare with
	// the fixed-wing requirements. Only 0.1 s has passed, so the publication comes from the change
	// and not from the interval.
	status.in_transition_mode = true;
	checks.update();
	published = flags.take();
	ASSERT_EQ(published.size(), 1u);
	EXPECT_EQ(published[0].mode_req_local_position, 0x380000u);
}

TEST_F(Publishing, HealthReportAndTextsOnlyWithAReport)
{
	HealthAndArmingChecks checks{nullptr, status};
	EXPECT_TRUE(checks.update());
	std::vector<health_report_s> reports = health.take();
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_EQ(reports[0].can_arm_mode_flags & (1ull << 31), 0u);
	EXPECT_EQ(reports[0].can_arm_mode_flags, reports[0].can_arm_mode_flags & 0x7fffffffull);
	const size_t texts_of_report = texts.take().size();
	EXPECT_GT(texts_of_report, 0u) << "a fresh host without sensors fails checks, with texts";

	// Five updates cover 0.5 s, well within the 2 s limit, and nothing changes in between.
	for (int i = 0; i < 5; i++) {
		vyr_test_clock_advance(100'000);
		EXPECT_FALSE(checks.update());
	}

	EXPECT_TRUE(health.take().empty());
	EXPECT_TRUE(texts.take().empty()) << "no texts outside the reporting pass";

	EXPECT_TRUE(checks.update(true));
	EXPECT_EQ(health.take().size(), 1u);
	EXPECT_EQ(texts.take().size(), texts_of_report) << "a forced report repeats every text";
}

// The estimator sample arrives just after a report, so the 2 s limit holds back the next one. The
// text still has to appear, through the log publisher that the constructor hands to the report for
// direct events.
TEST_F(Publishing, TheTextOfAnEventSentDirectlyGoesOutWithItOutsideAReport)
{
	HealthAndArmingChecks checks{nullptr, status};
	EXPECT_TRUE(checks.update());
	texts.take();

	vEDO::Publication<estimator_status_s> estimator_pub{ORB_ID(estimator_status)};
	estimator_status_s estimator{};
	estimator.timestamp = hrt_absolute_time();
	// The constant is a bit position, so it has to be shifted into the mask.
	estimator.gps_check_fail_flags = 1u << estimator_status_s::GPS_CHECK_FAIL_SPOOFED;
	estimator_pub.publish(estimator);

	for (int i = 0; i < 3; i++) {
		vyr_test_clock_advance(100'000);
		EXPECT_FALSE(checks.update()) << "within 2 s of the last report";
	}

	int spoofed = 0;

	for (const mavlink_log_s &t : texts.take()) {
		spoofed += std::string(reinterpret_cast<const char *>(t.text)) == "GNSS signal spoofed\t";
	}

	// Three updates ran with the same flag set, but the text goes out once and is not repeated by
	// each evaluation.
	EXPECT_EQ(spoofed, 1);
}

TEST_F(Publishing, ArmingIsBlockedByTheSafetyConfigurationWithItsText)
{
	// Set before the object is built, so the first update already sees it without a call to
	// updateParams().
	vyr_test::set_param("COM_ARMABLE", 0);
	HealthAndArmingChecks checks{nullptr, status};
	checks.update(true);
	bool found = false;

	for (const mavlink_log_s &t : texts.take()) {
		found |= std::string(reinterpret_cast<const char *>(t.text)) == "Preflight Fail: Vehicle is in safety configuration";
	}

	EXPECT_TRUE(found);
	EXPECT_EQ(checks.report().results().arming_checks.can_arm, NavModes::None);

	vyr_test::set_param("COM_ARMABLE", 1);
	// The running checks keep their old value until this call, which passes the refresh on to each
	// check in the list.
	checks.updateParams();
	vyr_test_clock_advance(2'000'000);
	checks.update(true);
	const std::vector<mavlink_log_s> after = texts.take();
	// Without any text the loop below would pass without comparing anything. The host still lacks
	// sensors, so other failures keep producing texts.
	EXPECT_FALSE(after.empty());

	for (const mavlink_log_s &t : after) {
		EXPECT_NE(std::string(reinterpret_cast<const char *>(t.text)), "Preflight Fail: Vehicle is in safety configuration");
	}
}

} // namespace
