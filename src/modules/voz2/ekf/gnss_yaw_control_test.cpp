/*
 * Checks GNSS yaw in three stages: the observation record computed alone by updateGnssYaw, the
 * reset taken alone for several pitch angles, and the whole control step fed through the ring at 5
 * Hz. The first two call the filter's methods directly on a fresh filter; the last relies on the
 * filter's state carried from sample to sample.
 */
#include "gnss_test_filter.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{
TEST(GnssYaw, ObservationVarianceHasATenthOfARadianFloor)
{
	struct Case {
		float yaw_acc;
		float expected_R;
	};
	// An accuracy of 0.05 is lifted to 0.1 and squared to 0.01; 0.3 gives 0.09; NaN counts as 0
	// and ends at the same floor.
	const Case cases[] = {{0.05f, 0.01f}, {0.3f, 0.09f}, {0.f, 0.01f}, {NAN, 0.01f}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.yaw_acc);
		gnss_test::GnssFilter ekf;
		gnssSample s = gnss_test::GnssFilter::sampleAt(gnss_test::kT0);
		s.yaw = 0.3f;
		s.yaw_offset = 0.5f;
		s.yaw_acc = c.yaw_acc;
		ekf.updateGnssYaw(s);
		EXPECT_FLOAT_EQ(ekf._aid_src_gnss_yaw.observation_variance, c.expected_R);
		// the observation is the heading of the antenna baseline
		EXPECT_NEAR(ekf._aid_src_gnss_yaw.observation, 0.8f, 1e-6f);
		// Prediction minus measurement: at zero heading the baseline is predicted at 0.5 rad, and
		// 0.5 - 0.8 = -0.3.
		EXPECT_NEAR(ekf._aid_src_gnss_yaw.innovation, -0.3f, 1e-5f);
	}
}

TEST(GnssYaw, ASteepBaselineCannotStartByAReset)
{
	struct Case {
		float pitch_deg;
		bool resets;
	};
	// The baseline's vertical part is the sine of the pitch: 0.819 at 55 deg is under the 0.866
	// limit, 0.906 at 65 deg is over it.
	const Case cases[] = {{0.f, true}, {55.f, true}, {65.f, false}, {-70.f, false}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.pitch_deg);
		gnss_test::GnssFilter ekf;
		ekf.setAttitude(Quatf(matrix::Eulerf(0.f, c.pitch_deg * 0.017453292f, 0.f)));
		EXPECT_EQ(ekf.resetYawToGnss(0.4f, 0.f), c.resets);

		if (c.resets) {
			EXPECT_NEAR(matrix::Eulerf(ekf.state().quat_nominal).psi(), 0.4f, 1e-4f);
			EXPECT_NEAR(ekf.stateCovariance(2, 2), 0.01f, 1e-7f);
		}
	}
}

TEST(GnssYaw, StartsByAResetAndStopsSevenSecondsAfterTheLastYaw)
{
	gnss_test::GnssFilter ekf;
	ekf._params.voz2_gps_ctrl = 7 | 8;
	ekf._control_status.flags.yaw_align = false;
	ekf._control_status_prev = ekf._control_status;

	uint64_t t = gnss_test::kT0;

	// The last sample is at 10.2 s, just past the 10 s the GNSS checks need before yaw may start.
	for (; t < gnss_test::kT0 + 10400000; t += gnss_test::kGnssStep) {
		gnssSample s = gnss_test::GnssFilter::sampleAt(t);
		s.yaw = 1.f;
		s.yaw_acc = 0.05f;
		ekf.pushAndStep(s);
	}

	ASSERT_TRUE(ekf.control_status().flags.gnss_yaw);
	EXPECT_TRUE(ekf.control_status().flags.yaw_align);
	EXPECT_NEAR(matrix::Eulerf(ekf.state().quat_nominal).psi(), 1.f, 1e-3f);

	// the receiver loses its heading: the record keeps the last yaw sample, fusion stops 7 s later
	const uint64_t last_yaw_push = t - gnss_test::kGnssStep;
	const uint64_t record_time = ekf._aid_src_gnss_yaw.timestamp_sample;

	for (; t < last_yaw_push + 8000000; t += gnss_test::kGnssStep) {
		ekf.pushAndStep(gnss_test::GnssFilter::sampleAt(t));
		EXPECT_EQ(ekf._aid_src_gnss_yaw.timestamp_sample, record_time);
		ASSERT_EQ(static_cast<bool>(ekf.control_status().flags.gnss_yaw), t < last_yaw_push + 7000000)
				<< t - last_yaw_push;
	}
}

} // namespace
