/*
 * Runs the auxiliary position source against a real filter object, with records sent over a test
 * bus, and checks the auxiliary velocity fusion separately. The fixture sets the parameters and
 * the publisher; a test then builds a filter, prepares it and steps it with one record per call.
 * Parameters must be set before prepare, which is where the filter reads them. Time is set by
 * hand, so timeouts of several seconds run without waiting.
 */
#include "ekf_test_access.h"

#include "../../../../platforms/common/vEDO/vEDO_test_support.h"

#include <support/test_params.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/vehicle_global_position.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace estimator;

namespace
{
constexpr uint64_t kAuxT0 = 20000000;  // us
constexpr uint64_t kAuxStep = 100000;  // 10 Hz
constexpr double kAuxLat = 47.4;
constexpr double kAuxLon = 8.5;
constexpr float kAuxAlt = 430.f;

class AuxGlobalPositionTest : public vedo_test::BusTest
{
protected:
	void SetUp() override
	{
		// The bus comes up before the publisher is created on it, the reverse of the order in
		// TearDown.
		BusTest::SetUp();
		vyr_test::set_params({{"VOZ2_AGP_CTRL", 1}, {"VOZ2_AGP_MODE", 0}, {"VOZ2_AGP_DELAY", 0.f},
			{"VOZ2_AGP_NOISE", 0.9f}, {"VOZ2_AGP_GATE", 3.f}});
		_pub = std::make_unique<vEDO::Publication<vehicle_global_position_s>>(ORB_ID(aux_global_position));
	}

	// the publication goes before the bus it is on
	void TearDown() override
	{
		_pub.reset();
		BusTest::TearDown();
	}

	/* A filter with tilt and heading aligned, its parameters read now. */
	static void prepare(TestEkf &ekf)
	{
		ekf.setTime(kAuxT0);
		ekf.initialiseCovariance();
		ekf._control_status.flags.tilt_align = true;
		ekf._control_status.flags.yaw_align = true;
		// Both status words are made equal, so the alignment bits set above do not look like a
		// change in the first step.
		ekf._control_status_prev = ekf._control_status;
		ekf.updateParameters();
	}

	/* One source record at t and the filter's auxiliary position step at t. */
	void step(TestEkf &ekf, uint64_t t, double lat, double lon, float eph = 1.f, uint8_t reset_counter = 0)
	{
		vehicle_global_position_s record{};
		record.timestamp = t;
		record.timestamp_sample = t;
		record.lat = lat;
		record.lon = lon;
		record.alt = kAuxAlt;
		record.eph = eph;
		record.epv = 2.f;
		record.lat_lon_reset_counter = reset_counter;
		// Published before the update so that the same step receives it. With the delay set to 0
		// the sample time equals the IMU time, and the sample is usable at once.
		_pub->publish(record);

		ekf.setTime(t);
		ekf.beginStep();
		ekf._aux_global_position.update(ekf, imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
	}

	std::unique_ptr<vEDO::Publication<vehicle_global_position_s>> _pub;
};

TEST_F(AuxGlobalPositionTest, TheFirstSampleBeforeAnyOriginSetsItAndStartsTheSource)
{
	TestEkf ekf;
	prepare(ekf);
	ASSERT_FALSE(ekf.global_origin_valid());
	step(ekf, kAuxT0, kAuxLat, kAuxLon);

	EXPECT_TRUE(ekf.control_status().flags.aux_gpos);
	ASSERT_TRUE(ekf.global_origin_valid());
	EXPECT_NEAR(ekf.global_origin().getProjectionReferenceLat(), kAuxLat, 1e-9);
	EXPECT_NEAR(ekf.global_origin().getProjectionReferenceLon(), kAuxLon, 1e-9);
	EXPECT_NEAR(ekf.getEkfGlobalOriginAltitude(), kAuxAlt, 1e-3f);
	EXPECT_NEAR(ekf.getLatLonAlt().altitude(), kAuxAlt, 1e-3f);
}

TEST_F(AuxGlobalPositionTest, WithHorizontalUseOffTheStatusIsNotUpdatedAndTheSourceNeverStarts)
{
	vyr_test::set_param("VOZ2_AGP_CTRL", 0);
	TestEkf ekf;
	prepare(ekf);

	for (uint64_t t = kAuxT0; t < kAuxT0 + 2000000; t += kAuxStep) {
		step(ekf, t, kAuxLat, kAuxLon);
	}

	EXPECT_FALSE(ekf.control_status().flags.aux_gpos);
	// Still 0 after twenty records, which shows that the update returned before filling the
	// status.
	EXPECT_EQ(ekf._aux_global_position.aid_src().timestamp_sample, 0u);
	EXPECT_FALSE(ekf.global_origin_valid());
}

TEST_F(AuxGlobalPositionTest, TheNoiseIsTheLargerOfSettingAndAccuracyWithAFloor)
{
	struct Case {
		float noise;
		float eph;
		float variance;
	};
	// In turn: 0.005 m is under the 0.01 m limit and gets the floor; the setting wins, 0.9^2 =
	// 0.81; the accuracy wins, 2^2 = 4; and 0.02 m is just above the limit, so it is squared to
	// 0.0004.
	const Case cases[] = {{0.f, 0.005f, 1e-4f}, {0.9f, 0.005f, 0.81f}, {0.9f, 2.f, 4.f}, {0.f, 0.02f, 0.0004f}};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.noise << " " << c.eph);
		vyr_test::set_param("VOZ2_AGP_NOISE", c.noise);
		TestEkf ekf;
		prepare(ekf);
		step(ekf, kAuxT0, kAuxLat, kAuxLon, c.eph);
		EXPECT_FLOAT_EQ(ekf._aux_global_position.aid_src().observation_variance[0], c.variance);
		EXPECT_FLOAT_EQ(ekf._aux_global_position.aid_src().observation_variance[1], c.variance);
	}
}

TEST_F(AuxGlobalPositionTest, ATimedOutSourceStopsWhenGnssHoldsThePositionAndResetsOtherwise)
{
	struct Case {
		const char *name;
		bool gnss_pos;
		int32_t mode;
		bool active_after;
	};
	const Case cases[] = {
		{"GNSS position, automatic mode: stops", true, 0, false},
		{"alone, automatic mode: resets", false, 0, true},
		{"GNSS position, dead-reckoning mode: stops", true, 1, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_param("VOZ2_AGP_MODE", static_cast<float>(c.mode));
		TestEkf ekf;
		prepare(ekf);
		uint64_t t = kAuxT0;
		step(ekf, t, kAuxLat, kAuxLon);
		ASSERT_TRUE(ekf.control_status().flags.aux_gpos);
		// Set after the start, so that it affects the later reset decision and not the setting of
		// the origin.
		ekf._control_status.flags.gnss_pos = c.gnss_pos;

		// the source jumps 200 m north and keeps being rejected
		const double far_lat = kAuxLat + 200.0 / 111195.0;

		// The run lasts 8 s to pass the 7 s default of reset_timeout_max. Once stopped, the source
		// keeps trying to start, but its samples are still refused and a reset is still not
		// allowed.
		for (t += kAuxStep; t < kAuxT0 + 8000000; t += kAuxStep) {
			step(ekf, t, far_lat, kAuxLon);
		}

		EXPECT_EQ(ekf.control_status().flags.aux_gpos, c.active_after);
		// The tolerance of 1e-6 degrees is about 0.1 m, so the filter is either at the new place
		// or still some 200 m from it.
		EXPECT_EQ(fabs(ekf.getLatLonAlt().latitude_deg() - far_lat) < 1e-6, c.active_after);
	}
}

TEST_F(AuxGlobalPositionTest, ASourceResetCounterChangeReBasesThePositionWhenAllowed)
{
	TestEkf ekf;
	prepare(ekf);
	step(ekf, kAuxT0, kAuxLat, kAuxLon);
	const double moved_lat = kAuxLat + 50.0 / 111195.0;
	// The counter goes from 0 to 1 together with a 50 m jump. The move must happen on this very
	// sample, without waiting for the fusion timeout.
	step(ekf, kAuxT0 + kAuxStep, moved_lat, kAuxLon, 1.f, 1);
	EXPECT_TRUE(ekf.control_status().flags.aux_gpos);
	EXPECT_NEAR(ekf.getLatLonAlt().latitude_deg(), moved_lat, 1e-7);
}

TEST_F(AuxGlobalPositionTest, SamplesEndingForFiveSecondsStopTheSource)
{
	TestEkf ekf;
	prepare(ekf);
	step(ekf, kAuxT0, kAuxLat, kAuxLon);
	ASSERT_TRUE(ekf.control_status().flags.aux_gpos);
	uint64_t t = kAuxT0 + kAuxStep;

	// Nothing is published here, so the last push stays at kAuxT0. At exactly 5 s the source must
	// still be active; the loop leaves t at 5.1 s and the final update runs at 5.2 s.
	for (; t <= kAuxT0 + 5000000; t += kAuxStep) {
		ekf.setTime(t);
		ekf._aux_global_position.update(ekf, imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
		ASSERT_TRUE(ekf.control_status().flags.aux_gpos) << t - kAuxT0;
	}

	ekf.setTime(t + kAuxStep);
	ekf._aux_global_position.update(ekf, imuSampleOf(t + kAuxStep, Vector3f(), kLevelForce, 0.01f));
	EXPECT_FALSE(ekf.control_status().flags.aux_gpos);
}

TEST(AuxVelocity, FusedOnlyWhileAnotherHorizontalSourceIsActive)
{
	for (const bool other_source : {false, true}) {
		SCOPED_TRACE(other_source);
		TestEkf ekf;
		ekf.setTime(kAuxT0);
		ekf.initialiseCovariance();
		ekf._control_status.flags.gnss_vel = other_source;
		// controlAuxVelFusion returns at once while this pointer is null, so the test has to
		// supply the ring.
		ekf._auxvel_buffer = new RingBuffer<auxVelSample>(12);
		auxVelSample s{};
		s.time_us = kAuxT0;
		s.vel = Vector2f(1.f, 0.f);
		s.velVar = Vector2f(0.01f, 0.01f);
		ekf._auxvel_buffer->push(s);
		ekf.controlAuxVelFusion(imuSampleOf(kAuxT0, Vector3f(), kLevelForce, 0.01f));

		EXPECT_EQ(ekf._aid_src_aux_vel.timestamp_sample, kAuxT0);
		// Estimate minus measurement, 0 - 1 = -1. The status is filled in both cases; only the
		// fusion depends on another source.
		EXPECT_FLOAT_EQ(ekf._aid_src_aux_vel.innovation[0], -1.f);
		EXPECT_EQ(ekf._aid_src_aux_vel.fused, other_source);
		EXPECT_EQ(ekf._state.vel(0) > 0.5f, other_source);
	}
}

} // namespace
