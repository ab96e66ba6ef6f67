// The estimator check: the validity hysteresis of positions, GNSS quality before arming, the
// spoofing and bias tests, and missing estimator data.
#include "estimatorCheck.hpp"

#include "../checks_test_support.h"

#include <support/platform_environment.h>
#include <support/test_params.h>
#include <vEDO/Publication.hpp>
#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <math.h>

VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

using checks_test::Harness;

// Mask the tests expect for failures tied to mode_req_attitude. Such a failure must leave every
// other mode able to arm, which is why the first test compares can_arm with its complement.
constexpr uint32_t kAttitudeModes = 0x7ED17E;

TEST(EstimatorChecks, MissingEstimatorDataBlocksTheAttitudeModesOnlyWhenTheEstimatorIsOn)
{
	Harness h;

	// SENS_IMU_MODE 1 skips the selector, so the data are missing simply because nobody publishes
	// estimator_status. VOZ2_EN then decides alone whether that is a failure.
	for (const int voz2_en : {0, 1}) {
		SCOPED_TRACE(voz2_en);
		vyr_test::set_params({{"VOZ2_EN", float(voz2_en)}, {"SENS_IMU_MODE", 1}});
		// Built anew for each value, so that no state of the former round carries over.
		EstimatorChecks check;
		h.run(check);
		EXPECT_EQ(h.hasEvent(events::ID("check_estimator_missing_data")), voz2_en == 1);
		EXPECT_EQ(h.hasText("Preflight Fail: voz2 missing data"), voz2_en == 1);

		if (voz2_en == 1) {
			EXPECT_EQ(uint32_t(h.results().arming_checks.can_arm), ~kAttitudeModes);
			EXPECT_TRUE(h.report.canArm(vehicle_status_s::NAVIGATION_STATE_MANUAL));
			EXPECT_FALSE(h.report.canArm(vehicle_status_s::NAVIGATION_STATE_STAB));

		} else {
			EXPECT_TRUE(h.canArmAll());
		}

		// Without any data every validity flag is down.
		EXPECT_TRUE(h.flags.attitude_invalid && h.flags.angular_velocity_invalid && h.flags.local_position_invalid
			    && h.flags.global_position_invalid && h.flags.local_altitude_invalid);
	}
}

TEST(EstimatorChecks, PositionValidityHasHysteresisBothWays)
{
	// Far enough from 0 that a last failure time of 0 lies well over a second back. Rows that use
	// 0 therefore test accuracy and age without the recovery time.
	const hrt_abstime now = 100'000'000;
	const float limit = 5.f;
	struct Row {
		const char *name;
		bool data_valid;
		float accuracy;
		hrt_abstime timestamp;
		hrt_abstime last_fail;
		bool was_valid;
		bool valid;
		bool fail_time_set; // the last failure time moves to now
	};
	// With the limit of 5 the thresholds are 12.5 for a valid quantity and 5 for an invalid one,
	// so an error of 6 gives opposite results depending on was_valid. The rows around 1'000'000
	// fix on which side the exact second falls: still fresh as an age, not yet enough as a
	// recovery time.
	const Row rows[] = {
		{"valid at 1.2 times the limit stays valid", true, 1.2f * limit, now, 0, true, true, false},
		{"valid up to 2.5 times the limit", true, 2.49f * limit, now, 0, true, true, false},
		{"valid at 2.5 times the limit fails", true, 2.5f * limit, now, 0, true, false, true},
		{"invalid at 1.2 times the limit stays invalid", true, 1.2f * limit, now, 0, false, false, true},
		{"invalid, passing for exactly 1 s", true, 1.f, now, now - 1'000'000, false, false, false},
		{"invalid, passing for more than 1 s", true, 1.f, now, now - 1'000'001, false, true, false},
		{"not valid by the estimator", false, 1.f, now, 0, true, false, true},
		{"stale", true, 1.f, now - 1'000'001, 0, true, false, true},
		{"1 s old is still fresh", true, 1.f, now - 1'000'000, 0, true, true, false},
		{"never published", true, 1.f, 0, 0, true, false, true},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		// A copy, because the function writes through the pointer and the row's own value is
		// needed for the comparison afterwards.
		hrt_abstime last_fail = r.last_fail;
		EXPECT_EQ(EstimatorChecks::checkPosVelValidity(now, r.data_valid, r.accuracy, limit, r.timestamp, &last_fail,
				r.was_valid), r.valid);
		// Only a failed test may move the time. Waiting out the second must leave it alone, or the
		// wait would never end.
		EXPECT_EQ(last_fail, r.fail_time_set ? now : r.last_fail);
	}

	// No limit (a negative COM_POS_FS_EPH): any accuracy.
	hrt_abstime last_fail = 0;
	EXPECT_TRUE(EstimatorChecks::checkPosVelValidity(now, true, 1e6f, INFINITY, now, &last_fail, true));
}

class EstimatorFixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// VOZ2_EN 0 keeps missing estimator data from blocking modes, and SENS_IMU_MODE 1 makes
		// the check read the status without a selector. Tests override single values before they
		// build their check.
		vyr_test::set_params({{"VOZ2_EN", 0}, {"SENS_IMU_MODE", 1}, {"COM_POS_FS_EPH", 5}, {"COM_ARM_WO_GPS", 1},
			{"SYS_HAS_GPS", 1}, {"COM_ARM_MAG_STR", 2}});
		h.status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	}

	void publishLocalPosition(float eph)
	{
		vehicle_local_position_s lpos{};
		lpos.timestamp = hrt_absolute_time();
		lpos.xy_valid = lpos.v_xy_valid = lpos.z_valid = true;
		lpos.eph = eph;
		lpos.evh = 0.1f;
		_lpos_pub.publish(lpos);
	}

	// The default control flags set bit 2, the one checkGps reads as GNSS position fusion, so the
	// receiver counts as in use unless a test passes something else.
	void publishStatus(uint16_t gps_check_fail_flags, uint64_t control_mode_flags = 1ull << 2)
	{
		estimator_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.gps_check_fail_flags = gps_check_fail_flags;
		s.control_mode_flags = control_mode_flags;
		_status_pub.publish(s);
	}

	Harness h;
	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<estimator_status_s> _status_pub{ORB_ID(estimator_status)};
};

TEST_F(EstimatorFixture, ALocalPositionRecoversOnlyAfterASecondOfGoodData)
{
	vyr_test::set_params({{"COM_POS_FS_EPH", -1}});
	EstimatorChecks check;
	publishStatus(0);

	// With no limit, any accuracy is good, but only after a second from start.
	publishLocalPosition(500.f);
	// The clock has not moved past the start by a second, so even passing data leave the position
	// invalid.
	h.run(check);
	EXPECT_TRUE(h.flags.local_position_invalid);
	// One microsecond more than the required second, since the comparison is strict.
	vyr_test_clock_advance(1'000'001);
	publishLocalPosition(500.f);
	h.run(check);
	EXPECT_FALSE(h.flags.local_position_invalid);
	EXPECT_FALSE(h.flags.local_altitude_invalid);

	// One bad evaluation, then good data: invalid for more than a second.
	vyr_test::set_params({{"COM_POS_FS_EPH", 5}});
	// The running check keeps its parameter values until told to reload them.
	check.updateParams();
	// The position was valid, so the limit that applies is 12.5 and 13 fails. This run sets the
	// failure time from which the loop below counts.
	publishLocalPosition(13.f); // over 2.5 times the limit
	h.run(check);
	EXPECT_TRUE(h.flags.local_position_invalid);
	EXPECT_TRUE(h.flags.local_position_invalid_relaxed == false) << "the relaxed position has no accuracy limit";

	// Ten steps of 100 ms: the last run falls exactly 1'000'000 us after the failure and must
	// still be invalid. The single microsecond added after the loop tips it over.
	for (int i = 0; i < 10; i++) {
		vyr_test_clock_advance(100'000);
		publishLocalPosition(1.f);
		h.run(check);
		EXPECT_TRUE(h.flags.local_position_invalid) << i;
	}

	vyr_test_clock_advance(1);
	publishLocalPosition(1.f);
	h.run(check);
	EXPECT_FALSE(h.flags.local_position_invalid);

	// Now valid: 1.2 times the limit keeps it so.
	publishLocalPosition(6.f);
	// 6 is above the limit of 5 but below 12.5; the same error would have kept an invalid position
	// from recovering.
	h.run(check);
	EXPECT_FALSE(h.flags.local_position_invalid);
}

TEST_F(EstimatorFixture, GnssQualityBeforeArmingDependsOnTheArmingWithoutGnssSetting)
{
	// Both bits are set at once to show that the chain stops at the first match, here the
	// satellite count.
	constexpr uint16_t kSatellites = 1u << 1;
	constexpr uint16_t kPdop = 1u << 2;
	struct Row {
		int wo_gps;
		const char *text; // null: none
		uint32_t modes;
		uint8_t level;
		bool can_arm;
	};
	// Rotary wing: local position 0x7A0038, relaxed 0x040044, global 0x38.
	const Row rows[] = {
		{0, "Preflight Fail: not enough GPS Satellites", 0xffffffff, uint8_t(events::LogLevel::Error), false},
		{1, "Preflight: not enough GPS Satellites", 0x7A0038 | 0x040044 | 0x38, uint8_t(events::LogLevel::Warning), true},
		{2, nullptr, 0xffffffff, uint8_t(events::LogLevel::Disabled), true},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(r.wo_gps);
		vyr_test::set_params({{"COM_ARM_WO_GPS", float(r.wo_gps)}});
		EstimatorChecks check;
		publishStatus(kSatellites | kPdop);
		h.run(check);
		// The event is expected under all three settings; what changes is its level, its modes and
		// whether arming stays possible.
		const std::vector<checks_test::Event> gps = h.eventsWithId(events::ID("check_estimator_gps_num_sats_too_low"));
		ASSERT_EQ(gps.size(), 1u) << "the first failing test alone";
		EXPECT_FALSE(h.hasEvent(events::ID("check_estimator_gps_pdop_too_high")));
		// For setting 1 the event names the modes that need a position, yet canArmAll() holds:
		// message modes and blocked modes are separate.
		EXPECT_EQ(gps[0].modes, r.modes);
		EXPECT_EQ(gps[0].log_levels & 0xf, r.level);
		EXPECT_EQ(h.canArmAll(), r.can_arm);
		EXPECT_EQ(h.allTexts(), r.text ? std::string("[") + r.text + "]" : std::string());
		EXPECT_EQ(h.results().health.is_present & uint32_t(health_component_t::gps), uint32_t(health_component_t::gps))
				<< "fused GNSS is present";
	}

	// Without a failing test, the fusion state decides the event.
	vyr_test::set_params({{"COM_ARM_WO_GPS", 0}});
	EstimatorChecks check;
	// Some bit must be set, or checkGps returns before it looks at the fusion state.
	publishStatus(1u << 11, 0); // a bit past the known tests, not fused
	h.run(check);
	EXPECT_TRUE(h.hasText("Preflight Fail: Estimator not using GPS")) << h.allTexts();
}

TEST_F(EstimatorFixture, SpoofingIsAnnouncedOncePerEpisode)
{
	EstimatorChecks check;
	const uint16_t spoofed = 1u << estimator_status_s::GPS_CHECK_FAIL_SPOOFED;
	const auto spoofingEvents = [&] {
		int n = 0;

		// The counts below are per run: the second run expects 0 although the first one sent the
		// event.
		for (const event_s &e : h.directEvents()) {
			n += e.id == events::ID("check_estimator_gnss_warning_spoofing");
		}

		return n;
	};

	h.status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	publishStatus(spoofed);
	h.run(check);
	EXPECT_EQ(spoofingEvents(), 1);
	EXPECT_TRUE(h.hasText("GNSS signal spoofed\t"));
	// Same status as before: the signal is still spoofed, so the episode goes on and nothing new
	// may be sent.
	h.run(check);
	EXPECT_EQ(spoofingEvents(), 0);
	// A run without the bit ends the episode; without it the last run would stay silent.
	publishStatus(0);
	h.run(check);
	// The announcement comes before the part of checkGps that depends on arming, so it must appear
	// on the ground as well.
	h.status.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;
	publishStatus(spoofed);
	h.run(check);
	EXPECT_EQ(spoofingEvents(), 1) << "a new episode, disarmed";
}

TEST_F(EstimatorFixture, TheBiasTestStopsAtTheFirstAxisOverItsLimit)
{
	EstimatorChecks check;
	publishStatus(0);
	vEDO::Publication<estimator_sensor_bias_s> pub{ORB_ID(estimator_sensor_bias)};
	estimator_sensor_bias_s bias{};
	bias.timestamp = hrt_absolute_time();
	bias.accel_bias_valid = true;
	bias.accel_bias_limit = 0.4f; // 0.3 after the factor
	// Axis 0 passes with 0.2 against 0.3. Axis 1 fails with 0.5 against 0.3 + 0.03. Axis 2 would
	// fail too, but must not be reported after axis 1.
	bias.accel_bias[0] = 0.2f;
	bias.accel_bias[1] = 0.5f;
	bias.accel_bias[2] = -0.6f;
	bias.accel_bias_variance[1] = 0.0001f; // 0.03 of uncertainty
	bias.gyro_bias_valid = true;
	bias.gyro_bias_limit = 0.1f;
	// Far over its threshold of 0.075, yet the accelerometer failure ends the check before the
	// gyroscope is looked at.
	bias.gyro_bias[0] = 1.f;
	pub.publish(bias);
	h.run(check);

	const std::vector<checks_test::Event> accel = h.eventsWithId(events::ID("check_estimator_high_accel_bias"));
	ASSERT_EQ(accel.size(), 1u);
	// The index passed to arg() is a byte offset into the packed arguments: the axis takes one
	// byte, so the floats follow at 1, 5 and 9.
	EXPECT_EQ(accel[0].arg<uint8_t>(0), 1);
	EXPECT_FLOAT_EQ(accel[0].arg<float>(1), 0.5f);
	EXPECT_FLOAT_EQ(accel[0].arg<float>(5), 0.3f);
	EXPECT_NEAR(accel[0].arg<float>(9), 0.03f, 1e-6f);
	EXPECT_FALSE(h.hasEvent(events::ID("check_estimator_high_gyro_bias")));
	EXPECT_EQ(accel[0].modes, kAttitudeModes);

	// With the accelerometer estimate marked invalid its test is skipped, and the gyroscope bias
	// that was hidden before is reported.
	bias.accel_bias_valid = false;
	pub.publish(bias);
	h.run(check);
	EXPECT_EQ(h.eventsWithId(events::ID("check_estimator_high_gyro_bias")).size(), 1u);
}

} // namespace
