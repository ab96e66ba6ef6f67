/*
 * Checks how the filter folds one measurement into its state and covariance, from judging an
 * innovation to the corrected estimate. In most tests a filter is built and given a time,
 * covariance and attitude. An aid source record is then filled by a status update, which sets the
 * test ratio and the rejection, and passed to a fuse function, which corrects state and covariance
 * and stamps the fusion times. The order matters, because the fuse functions act on the
 * innovation, variance and rejection already in the record. Innovations are estimate minus
 * observation, so a positive one lowers the state. Expected values come from scalar Kalman
 * formulas or from a dense reference computed in double.
 */
#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace estimator;

namespace
{

// Ten seconds, large enough for the cases below to subtract up to 6 s without wrapping, and for a
// stored time of 0 to count as long ago.
constexpr uint64_t kFusionT0 = 10000000; // us

using FusionMatrixD = matrix::SquareMatrix<double, State::size>;

// Compares bit-equal values without a tolerance, so rounding that differs between the two
// triangles is enough to fail. A NaN off the diagonal fails too, since it is unequal to itself.
bool exactlySymmetric(const Ekf::SquareMatrixState &P)
{
	for (unsigned i = 0; i < State::size; i++) {
		for (unsigned j = 0; j < i; j++) {
			if (P(i, j) != P(j, i)) {
				return false;
			}
		}
	}

	return true;
}

/* (I - K H) P (I - K H)^T + K R K^T, in double. */
FusionMatrixD denseJoseph(const Ekf::SquareMatrixState &P, const Ekf::VectorState &K, const Ekf::VectorState &H, float R)
{
	FusionMatrixD I_KH;
	I_KH.setIdentity();
	FusionMatrixD Pd;

	for (unsigned i = 0; i < State::size; i++) {
		for (unsigned j = 0; j < State::size; j++) {
			// Both factors are widened before the multiplication, so the reference does not
			// inherit float rounding from the product.
			I_KH(i, j) -= double(K(i)) * double(H(j));
			Pd(i, j) = P(i, j);
		}
	}

	FusionMatrixD out = I_KH * Pd * I_KH.transpose();

	for (unsigned i = 0; i < State::size; i++) {
		for (unsigned j = 0; j < State::size; j++) {
			// Adds the measurement noise term element by element. For a single state with P =
			// 0.04, R = 0.01 and K = 0.8 the result is 0.2 * 0.04 * 0.2 + 0.8 * 0.01 * 0.8 =
			// 0.008.
			out(i, j) += double(K(i)) * double(R) * double(K(j));
		}
	}

	return out;
}

// Returns the largest element error, measured against the standard deviations of the two states
// involved. This lets one tolerance cover states whose variances differ by orders of magnitude.
double maxRelativeDifference(const Ekf::SquareMatrixState &P, const FusionMatrixD &ref)
{
	double m = 0.0;

	for (unsigned i = 0; i < State::size; i++) {
		for (unsigned j = 0; j < State::size; j++) {
			// An off-diagonal element can be near zero, so it is scaled by its two variances and
			// not by itself. The small constant prevents a division by zero where a variance is
			// zero.
			const double scale = sqrt(fabs(ref(i, i) * ref(j, j))) + 1e-12;
			m = fmax(m, fabs(double(P(i, j)) - ref(i, j)) / scale);
		}
	}

	return m;
}

TEST(AidSourceStatus, TheTestRatioAcceptsUpToTheGate)
{
	struct Case {
		const char *name;
		float innovation;
		float innovation_variance;
		float gate;
		bool rejected;
		float test_ratio; // NaN: not finite
	};

	const Case cases[] = {
		{"exactly at the gate", 3.f, 1.f, 3.f, false, 1.f},
		{"just beyond the gate", 3.01f, 1.f, 3.f, true, 3.01f * 3.01f / 9.f},
		{"negative, inside", -2.f, 4.f, 1.5f, false, 4.f / (2.25f * 4.f)},
		{"not a number", NAN, 1.f, 3.f, true, NAN},
		{"infinite innovation", INFINITY, 1.f, 3.f, true, NAN},
		{"variance not finite", 0.5f, INFINITY, 3.f, true, 0.f},
		{"variance not a number", 0.5f, NAN, 3.f, true, NAN},
	};

	TestEkf ekf;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		estimator_aid_source1d_s status{};
		// Set beforehand to show that a status update clears the flag, so a record cannot carry an
		// earlier fusion over to a new sample.
		status.fused = true;
		ekf.updateAidSourceStatus(status, kFusionT0, 7.f, 0.25f, c.innovation, c.innovation_variance, c.gate);

		EXPECT_EQ(status.innovation_rejected, c.rejected);
		EXPECT_FALSE(status.fused);
		EXPECT_EQ(status.timestamp_sample, kFusionT0);
		EXPECT_EQ(status.observation, 7.f);
		EXPECT_EQ(status.observation_variance, 0.25f);
		// NaN is unequal to itself, so a variance passed through as NaN needs the second
		// condition.
		EXPECT_TRUE((status.innovation_variance == c.innovation_variance)
			    || (std::isnan(status.innovation_variance) && std::isnan(c.innovation_variance)));

		if (std::isnan(c.test_ratio)) {
			EXPECT_FALSE(std::isfinite(status.test_ratio));

		} else {
			EXPECT_FLOAT_EQ(status.test_ratio, c.test_ratio);
		}
	}

	// Each axis of a record is tested; one rejected axis rejects the record.
	estimator_aid_source3d_s status3{};
	// Only the middle axis is over the gate: 3.01^2 / 9 is about 1.007, while the outer axes have
	// 0.01 / 9.
	ekf.updateAidSourceStatus(status3, kFusionT0, Vector3f(1.f, 2.f, 3.f), Vector3f(0.1f, 0.1f, 0.1f), Vector3f(0.1f, 3.01f, 0.1f),
				  Vector3f(1.f, 1.f, 1.f), 3.f);
	EXPECT_TRUE(status3.innovation_rejected);
	EXPECT_FLOAT_EQ(status3.test_ratio[0], 0.01f / 9.f);
	EXPECT_EQ(status3.observation[2], 3.f);

	// The 2d record keeps a double observation (latitude and longitude).
	estimator_aid_source2d_s status2{};
	ekf.updateAidSourceStatus(status2, kFusionT0, matrix::Vector2<double>(47.123456789, 8.987654321), Vector2f(1.f, 1.f),
				  Vector2f(0.f, 0.f), Vector2f(1.f, 1.f), 3.f);
	EXPECT_FALSE(status2.innovation_rejected);
	// Exact equality holds only if the value never passes through a float, which would keep about
	// seven of these digits.
	EXPECT_EQ(status2.observation[0], 47.123456789);
	EXPECT_EQ(status2.observation[1], 8.987654321);
}

// The expected weight is alpha = dt / (dt + 0.5 s), with dt held between 1 ms and 1 s. In the 1 s
// case alpha is 2/3, so the filtered ratio goes from 0.25 to 0.25 + 2/3 * (-1.25) = -0.583 and the
// filtered innovation from -1 to -1.667.
TEST(AidSourceStatus, FilteredValuesFollowTheSignedRatioWithTheTimeStep)
{
	struct Case {
		const char *name;
		uint64_t dt_us;
		float alpha; // negative: restart at the plain values
	};

	const Case cases[] = {
		{"1 ms", 1000, 0.001f / 0.501f},
		{"0.5 ms counts as 1 ms", 500, 0.001f / 0.501f},
		{"100 ms", 100000, 0.1f / 0.6f},
		{"1 s", 1000000, 1.f / 1.5f},
		{"10 s counts as 1 s", 10000000, 1.f / 1.5f},
		{"time standing still restarts", 0, -1.f},
	};

	TestEkf ekf;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		estimator_aid_source1d_s status{};

		// The first update of a record takes the plain (unsigned) ratio.
		ekf.updateAidSourceStatus(status, kFusionT0, 0.f, 1.f, -1.f, 1.f, 2.f);
		EXPECT_FLOAT_EQ(status.test_ratio_filtered, 0.25f);
		EXPECT_FLOAT_EQ(status.innovation_filtered, -1.f);

		// Then the signed ratio (innovation -2: ratio 1, signed -1) is followed by alpha.
		ekf.updateAidSourceStatus(status, kFusionT0 + c.dt_us, 0.f, 1.f, -2.f, 1.f, 2.f);

		if (c.alpha < 0.f) {
			// The restart takes the unsigned ratio, 4 / 4 = 1, although the innovation is
			// negative.
			EXPECT_FLOAT_EQ(status.test_ratio_filtered, 1.f);
			EXPECT_FLOAT_EQ(status.innovation_filtered, -2.f);

		} else {
			EXPECT_NEAR(status.test_ratio_filtered, 0.25f + c.alpha * (-1.f - 0.25f), 1e-6f);
			EXPECT_NEAR(status.innovation_filtered, -1.f + c.alpha * (-2.f + 1.f), 1e-6f);
		}
	}

	// A filtered value that is not finite restarts at the plain one.
	estimator_aid_source1d_s status{};
	// A non-zero earlier time makes this an ordinary 1 ms step, so the restart can come only from
	// the non-finite filtered values.
	status.timestamp_sample = kFusionT0;
	status.test_ratio_filtered = NAN;
	status.innovation_filtered = INFINITY;
	ekf.updateAidSourceStatus(status, kFusionT0 + 1000, 0.f, 1.f, -1.f, 1.f, 1.f);
	EXPECT_FLOAT_EQ(status.test_ratio_filtered, 1.f);
	EXPECT_FLOAT_EQ(status.innovation_filtered, -1.f);
}

// The limits apply to the filter's output: 4 for the signed ratio and twice gate * sqrt(S) for the
// innovation, here 2 * 1.5 * 2 = 6. Limiting the input instead would leave 2/3 of these values,
// 2.67 and 4.
TEST(AidSourceStatus, AGrossOutlierIsHeldInTheFilteredValues)
{
	TestEkf ekf;

	for (const float sign : {1.f, -1.f}) {
		SCOPED_TRACE(sign);
		estimator_aid_source1d_s status{};
		// A zero innovation starts both filtered values at 0, so the next step yields just alpha
		// times the new value.
		ekf.updateAidSourceStatus(status, kFusionT0, 0.f, 1.f, 0.f, 4.f, 1.5f);

		// innovation 5 gate sqrt(S) (S = 4, gate 1.5): ratio 25; after 1 s alpha = 2/3 would
		// give 16.7 and 10 without the limits
		ekf.updateAidSourceStatus(status, kFusionT0 + 1000000, 0.f, 1.f, sign * 15.f, 4.f, 1.5f);
		EXPECT_FLOAT_EQ(status.test_ratio, 25.f);
		EXPECT_TRUE(status.innovation_rejected);
		EXPECT_FLOAT_EQ(status.test_ratio_filtered, sign * 4.f);
		EXPECT_FLOAT_EQ(status.innovation_filtered, sign * 2.f * 1.5f * 2.f);
	}

	// A ratio of 4 or below is not limited.
	estimator_aid_source1d_s status{};
	ekf.updateAidSourceStatus(status, kFusionT0, 0.f, 1.f, 0.f, 1.f, 1.f);
	// The ratio is exactly 4, and filtering brings it to 8/3, below the limit.
	ekf.updateAidSourceStatus(status, kFusionT0 + 1000000, 0.f, 1.f, 2.f, 1.f, 1.f);
	EXPECT_FLOAT_EQ(status.test_ratio_filtered, 4.f * 2.f / 3.f);
	EXPECT_FLOAT_EQ(status.innovation_filtered, 2.f * 2.f / 3.f);
}

// Each record has one bad element: a NaN innovation, an innovation far outside its gate, a NaN
// variance or a NaN observation. The good axes of the same record must not be fused either.
TEST(MeasurementUpdate, ARejectedOrNonFiniteObservationLeavesTheFilterAlone)
{
	TestEkf ekf;
	ekf.setTime(kFusionT0);
	ekf.setCorrelatedCovariance(3);
	ekf._state.vel = Vector3f(1.f, 2.f, 3.f);
	const StateSample state_before = ekf.state();
	const Ekf::SquareMatrixState P_before = ekf.P;

	estimator_aid_source2d_s vel{};
	ekf.updateAidSourceStatus(vel, kFusionT0, Vector2f(1.f, 2.f), Vector2f(0.1f, 0.1f), Vector2f(NAN, 0.f), Vector2f(0.2f, 0.2f), 5.f);
	ASSERT_TRUE(vel.innovation_rejected);
	EXPECT_FALSE(ekf.fuseHorizontalVelocity(vel));

	estimator_aid_source3d_s vel3{};
	// The first two axes have zero innovation, so fusing them would leave the state as it is and
	// shrink the covariance. Only the covariance comparison at the end can catch that.
	ekf.updateAidSourceStatus(vel3, kFusionT0, Vector3f(), Vector3f(0.1f, 0.1f, 0.1f), Vector3f(0.f, 0.f, 100.f),
				  Vector3f(0.2f, 0.2f, 0.2f), 5.f);
	EXPECT_FALSE(ekf.fuseVelocity(vel3));

	estimator_aid_source2d_s pos{};
	ekf.updateAidSourceStatus(pos, kFusionT0, Vector2f(), Vector2f(0.1f, 0.1f), Vector2f(0.f, 0.f), Vector2f(NAN, 0.2f), 5.f);
	EXPECT_FALSE(ekf.fuseHorizontalPosition(pos));

	estimator_aid_source1d_s hgt{};
	ekf.updateVerticalPositionAidStatus(hgt, kFusionT0, NAN, 0.1f, 5.f);
	EXPECT_FALSE(ekf.fuseVerticalPosition(hgt));

	EXPECT_FALSE(vel.fused || vel3.fused || pos.fused || hgt.fused);
	EXPECT_EQ(vel.time_last_fuse + vel3.time_last_fuse + pos.time_last_fuse + hgt.time_last_fuse, 0u);
	EXPECT_EQ((ekf.state().vector() - state_before.vector()).norm(), 0.f);
	// The tolerance is zero, because a refused observation must not touch a single element.
	EXPECT_EQ(maxAbsDifference(ekf.P, P_before), 0.f);
}

// With uncorrelated axes each one follows the scalar update: gain P / (P + R), new variance P * R
// / (P + R). For P = 0.99 and R = 0.01 the gain is 0.99 and the variance falls to 0.0099. Velocity
// occupies states 3 to 5 and position 6 to 8, with down at 8.
TEST(MeasurementUpdate, TheFusionFunctionsCorrectTheirStatesAndRecordTheFusion)
{
	enum Kind { HorVel, Vel, HorPos, VertPos };

	struct Case {
		const char *name;
		Kind kind;
		unsigned first_state;
		unsigned axes;
	};

	const Case cases[] = {
		{"horizontal velocity", HorVel, 3, 2},
		{"velocity", Vel, 3, 3},
		{"horizontal position", HorPos, 6, 2},
		{"vertical position", VertPos, 8, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		ekf.setTime(kFusionT0);
		ekf.initialiseCovariance();
		ekf._gpos = LatLonAlt(47.0, 8.0, 500.f);
		// The down position has to agree with the altitude of 500 m, since both describe the same
		// height with opposite signs.
		ekf._state.pos(2) = -500.f;

		// Every observed state is measured 1 unit below the estimate (innovation +1).
		const float R = 0.01f;
		bool fused = false;
		// Each case fills just one of the three records. The others stay zero, so the checks after
		// the switch can combine all three without knowing which was used.
		estimator_aid_source1d_s s1{};
		estimator_aid_source2d_s s2{};
		estimator_aid_source3d_s s3{};
		Vector3f var_before;

		for (unsigned i = 0; i < c.axes; i++) {
			var_before(i) = ekf.P(c.first_state + i, c.first_state + i);
		}

		const Vector3f innov_var = var_before + Vector3f(R, R, R);

		switch (c.kind) {
		case HorVel:
			ekf.updateAidSourceStatus(s2, kFusionT0, Vector2f(-1.f, -1.f), Vector2f(R, R), Vector2f(1.f, 1.f),
						  Vector2f(innov_var(0), innov_var(1)), 5.f);
			fused = ekf.fuseHorizontalVelocity(s2);
			EXPECT_EQ(ekf._time_last_hor_vel_fuse, kFusionT0);
			// A horizontal fusion must not make the vertical velocity look recently aided.
			EXPECT_EQ(ekf._time_last_ver_vel_fuse, 0u);
			break;

		case Vel:
			ekf.updateAidSourceStatus(s3, kFusionT0, Vector3f(-1.f, -1.f, -1.f), Vector3f(R, R, R), Vector3f(1.f, 1.f, 1.f),
						  innov_var, 5.f);
			fused = ekf.fuseVelocity(s3);
			EXPECT_EQ(ekf._time_last_hor_vel_fuse, kFusionT0);
			EXPECT_EQ(ekf._time_last_ver_vel_fuse, kFusionT0);
			break;

		case HorPos:
			ekf.updateAidSourceStatus(s2, kFusionT0, Vector2f(), Vector2f(R, R), Vector2f(1.f, 1.f),
						  Vector2f(innov_var(0), innov_var(1)), 5.f);
			fused = ekf.fuseHorizontalPosition(s2);
			EXPECT_EQ(ekf._time_last_hor_pos_fuse, kFusionT0);
			break;

		case VertPos:
			// down position -500 observed as -499: the vehicle is 1 m lower than estimated
			ekf.updateVerticalPositionAidStatus(s1, kFusionT0, -499.f, R, 5.f);
			// The height function forms the innovation itself: -500 - (-499) = -1.
			EXPECT_FLOAT_EQ(s1.innovation, -1.f);
			EXPECT_FLOAT_EQ(s1.innovation_variance, innov_var(0));
			fused = ekf.fuseVerticalPosition(s1);
			EXPECT_EQ(ekf._time_last_hgt_fuse, kFusionT0);
			break;
		}

		ASSERT_TRUE(fused);
		EXPECT_TRUE(s1.fused || s2.fused || s3.fused);
		EXPECT_EQ(s1.time_last_fuse + s2.time_last_fuse + s3.time_last_fuse, kFusionT0);

		for (unsigned i = 0; i < c.axes; i++) {
			const unsigned n = c.first_state + i;
			const float gain = var_before(i) / innov_var(i);
			EXPECT_NEAR(ekf.P(n, n), var_before(i) * R / innov_var(i), 1e-6f) << "state " << n;

			if (c.kind == HorVel || c.kind == Vel) {
				EXPECT_NEAR(ekf.state().vel(i), -gain, 1e-5f);
			}
		}

		if (c.kind == HorPos) {
			// Horizontal corrections are read from the global position, as a north and east offset
			// in metres from the starting point.
			const Vector3f moved = ekf._gpos - LatLonAlt(47.0, 8.0, 500.f);
			EXPECT_NEAR(moved(0), -var_before(0) / innov_var(0), 1e-4f);
			EXPECT_NEAR(moved(1), -var_before(1) / innov_var(1), 1e-4f);
		}

		if (c.kind == VertPos) {
			// The down state rises by the gain, from -500 towards -499, so the altitude falls by
			// the same amount.
			EXPECT_NEAR(ekf._gpos.altitude(), 500.f - var_before(0) / innov_var(0), 1e-4f);
			EXPECT_EQ(ekf.state().pos(2), -ekf._gpos.altitude());
		}
	}
}

// Chains 40 updates on one covariance, so an asymmetry or error left by one step is carried into
// the next. Even steps use the general update with a gain formed here, odd steps the shortcut for
// a directly observed state.
TEST(MeasurementUpdate, TheJosephUpdateIsExactlySymmetricAndMatchesTheDenseForm)
{
	TestEkf ekf;
	ekf.setTime(kFusionT0);
	// With these groups off their gains would be suppressed, and the dense reference, which uses
	// the full K, would no longer describe the same update.
	ekf._control_status.flags.mag = true;
	ekf._control_status.flags.wind = true;
	ekf.setCorrelatedCovariance(11);

	std::mt19937 rng(5);
	std::uniform_real_distribution<float> u(-1.f, 1.f);

	for (int k = 0; k < 40; k++) {
		SCOPED_TRACE(k);
		const Ekf::SquareMatrixState P_before = ekf.P;
		const float R = 0.05f + 0.05f * fabsf(u(rng));

		Ekf::VectorState H{};
		Ekf::VectorState K;

		if (k % 2 == 0) {
			// a sparse observation of a few states, as the models give
			H(k % 24) = u(rng);
			H((k * 7 + 3) % 24) = u(rng);
			H(2) = u(rng);
			float S = R;
			Ekf::VectorState PH;

			for (unsigned i = 0; i < State::size; i++) {
				PH(i) = 0.f;

				for (unsigned j = 0; j < State::size; j++) {
					PH(i) += P_before(i, j) * H(j);
				}
			}

			for (unsigned i = 0; i < State::size; i++) {
				S += H(i) * PH(i);
			}

			// The optimal gain, P H / S with S = H^T P H + R, built from the covariance as it was
			// before the update.
			K = PH / S;
			ekf.measurementUpdate(K, H, R, 0.01f * u(rng));

		} else {
			// k is odd here, so n is odd too, and the 20 odd steps reach each of the 12 odd state
			// indices at least once.
			const unsigned n = (k * 5) % 24;
			H(n) = 1.f;
			const float S = P_before(n, n) + R;
			for (unsigned i = 0; i < State::size; i++) {
				// The filter forms its own gain from S. This copy feeds the reference only.
				K(i) = P_before(i, n) / S;
			}

			ekf.fuseDirectStateMeasurement(0.01f * u(rng), S, R, n, false);
		}

		EXPECT_TRUE(exactlySymmetric(ekf.P));
		// The small corrections keep every variance inside its limits, so the dense form
		// applies as it stands.
		EXPECT_LT(maxRelativeDifference(ekf.P, denseJoseph(P_before, K, H, R)), 1e-5);
	}
}

// The gyro bias occupies states 9 to 11 and the magnetic states 15 to 20. Correlation with
// velocity would normally correct them all, so exact equality shows that both gain and variance
// change were suppressed.
TEST(MeasurementUpdate, InhibitedBiasesAndTheMagneticStatesOffAreNotCorrected)
{
	TestEkf ekf;
	ekf.setTime(kFusionT0);
	ekf.setCorrelatedCovariance(21);
	ekf._state.gyro_bias = Vector3f(0.01f, 0.02f, 0.03f);
	ekf._state.mag_I = Vector3f(0.2f, 0.0f, 0.4f);
	ekf._state.mag_B = Vector3f(0.01f, 0.01f, 0.01f);
	// Only the x axis is inhibited, leaving y as the control that shows the fusion does teach
	// biases.
	ekf._gyro_bias_inhibit[0] = true;
	ekf._control_status.flags.mag = false;
	const StateSample before = ekf.state();
	const Ekf::SquareMatrixState P_before = ekf.P;

	// A velocity innovation of 1 m/s with a covariance that correlates velocity with every state.
	estimator_aid_source2d_s vel{};
	ekf.updateAidSourceStatus(vel, kFusionT0, Vector2f(), Vector2f(0.1f, 0.1f), Vector2f(1.f, -1.f),
				  Vector2f(P_before(3, 3) + 0.1f, P_before(4, 4) + 0.1f), 5.f);
	ASSERT_TRUE(ekf.fuseHorizontalVelocity(vel));

	EXPECT_EQ(ekf.state().gyro_bias(0), before.gyro_bias(0));
	EXPECT_EQ(ekf.P(9, 9), P_before(9, 9)) << "the inhibited bias learns nothing";
	EXPECT_NE(ekf.state().gyro_bias(1), before.gyro_bias(1)) << "the other axes learn";
	EXPECT_LT(ekf.P(10, 10), P_before(10, 10));

	EXPECT_EQ((ekf.state().mag_I - before.mag_I).norm(), 0.f);
	EXPECT_EQ((ekf.state().mag_B - before.mag_B).norm(), 0.f);

	for (unsigned i = 15; i < 21; i++) {
		EXPECT_EQ(ekf.P(i, i), P_before(i, i)) << "state " << i;
	}

	// With the magnetic states on, the same fusion moves them.
	TestEkf on;
	on.setTime(kFusionT0);
	on.setCorrelatedCovariance(21);
	on._state.mag_I = before.mag_I;
	on._control_status.flags.mag = true;
	// The record's innovation variances were computed for the first filter. They fit this one
	// because its covariance is set up with the same argument.
	estimator_aid_source2d_s vel_on = vel;
	vel_on.innovation_rejected = false;
	ASSERT_TRUE(on.fuseHorizontalVelocity(vel_on));
	EXPECT_GT((on.state().mag_I - before.mag_I).norm(), 1e-4f);
}

// Plain fusion has the gain 0.04 / 0.05 = 0.8, so yaw moves by 0.24 to 0.26 and the variance
// becomes 0.008. A reset acts like a gain of 1: yaw lands on the measured 0.2 and the variance
// becomes R.
TEST(YawFusion, AResetByFusionAppliesTheWholeInnovation)
{
	for (const bool reset : {true, false}) {
		SCOPED_TRACE(reset ? "reset" : "plain fusion");
		TestEkf ekf;
		ekf.setTime(kFusionT0);
		ekf.initialiseCovariance();
		ekf.P(2, 2) = 0.04f;
		// Roll and pitch are non-zero, so a correction about a body axis instead of the vertical
		// would miss the expected yaw by more than the tolerance.
		ekf.setAttitude(Quatf(matrix::Eulerf(0.1f, -0.05f, 0.5f)));

		// measured heading 0.2 rad: innovation 0.3
		const float R = 0.01f;
		estimator_aid_source1d_s yaw{};
		ekf.updateAidSourceStatus(yaw, kFusionT0, 0.2f, R, 0.3f, ekf.P(2, 2) + R, 5.f);
		Ekf::VectorState H{};
		H(2) = 1.f;
		ASSERT_TRUE(ekf.fuseYaw(yaw, H, reset));

		const float expected_yaw = reset ? 0.2f : 0.5f - 0.3f * 0.04f / 0.05f;
		EXPECT_NEAR(matrix::Eulerf(ekf.state().quat_nominal).psi(), expected_yaw, 2e-5f);
		EXPECT_NEAR(ekf.P(2, 2), reset ? R : 0.04f * R / 0.05f, 1e-7f);
		EXPECT_TRUE(yaw.fused);
		EXPECT_EQ(yaw.time_last_fuse, kFusionT0);
		EXPECT_EQ(ekf._time_last_heading_fuse, kFusionT0);
		EXPECT_TRUE(exactlySymmetric(ekf.P));
	}
}

// The innovation variance is the state's share plus R, so a value below R means the covariance is
// broken. NaN makes every ordering comparison false and still has to take the same path. The
// covariance is rebuilt while the state is kept.
TEST(YawFusion, AnInnovationVarianceBelowTheObservationVarianceRebuildsTheCovariance)
{
	TestEkf fresh;
	fresh.initialiseCovariance();

	for (const float innov_var : {0.009f, NAN}) {
		SCOPED_TRACE(innov_var);
		TestEkf ekf;
		ekf.setTime(kFusionT0);
		ekf.setCorrelatedCovariance(4);
		const StateSample before = ekf.state();

		estimator_aid_source1d_s yaw{};
		// The record is filled by hand because the status update would reject the NaN variance,
		// and the fusion would then be refused for another reason.
		yaw.observation_variance = 0.01f;
		yaw.innovation_variance = innov_var;
		yaw.innovation = 0.1f;
		Ekf::VectorState H{};
		H(2) = 1.f;

		EXPECT_FALSE(ekf.fuseYaw(yaw, H));
		EXPECT_TRUE(ekf.fault_status().flags.bad_hdg);
		EXPECT_EQ(maxAbsDifference(ekf.P, fresh.P), 0.f);
		EXPECT_EQ((ekf.state().vector() - before.vector()).norm(), 0.f);
		EXPECT_FALSE(yaw.fused);

		// A sound one clears the fault.
		yaw.innovation_variance = ekf.P(2, 2) + 0.01f;
		EXPECT_TRUE(ekf.fuseYaw(yaw, H));
		EXPECT_FALSE(ekf.fault_status().flags.bad_hdg);
	}
}

// Fusing a rejected heading needs the vehicle to be on the ground for a time lying between 4 s and
// 6 s, and the last heading fusion to be older than a limit between 0.5 s and 2 s.
TEST(YawFusion, ARejectedHeadingIsFusedOnlyOnTheGroundAfterAWhile)
{
	struct Case {
		const char *name;
		bool in_air;
		uint64_t last_in_air_ago_us;   // 0: never in the air
		uint64_t last_fuse_ago_us;     // 0: never fused
		bool fused;
	};

	const Case cases[] = {
		{"in the air", true, 1, 0, false},
		{"landed 4 s ago", false, 4000000, 0, false},
		{"landed 6 s ago", false, 6000000, 0, true},
		{"never flown", false, 0, 0, true},
		{"landed long ago, heading fused 0.5 s ago", false, 6000000, 500000, false},
		{"landed long ago, heading fused 2 s ago", false, 6000000, 2000000, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		ekf.setTime(kFusionT0);
		ekf.setCorrelatedCovariance(8);
		ekf._control_status.flags.in_air = c.in_air;
		// Zero stands for never flown, which at the test time reads as 10 s ago and so satisfies
		// the wait.
		ekf._time_last_in_air = c.last_in_air_ago_us ? kFusionT0 - c.last_in_air_ago_us : 0;
		ekf.setAttitude(Quatf(matrix::Eulerf(0.f, 0.f, 1.f)));

		const float S = ekf.P(2, 2) + 0.01f;
		estimator_aid_source1d_s yaw{};
		yaw.time_last_fuse = c.last_fuse_ago_us ? kFusionT0 - c.last_fuse_ago_us : 0;
		// The narrow gate of 0.5 turns the 1 rad innovation into a rejection, which the assertion
		// below confirms.
		ekf.updateAidSourceStatus(yaw, kFusionT0, 0.f, 0.01f, 1.f, S, 0.5f);
		ASSERT_TRUE(yaw.innovation_rejected);

		Ekf::VectorState H{};
		H(2) = 1.f;
		const float yaw_before = matrix::Eulerf(ekf.state().quat_nominal).psi();

		EXPECT_EQ(ekf.fuseYaw(yaw, H), c.fused);
		// The rejection stays reported even when the heading is fused with a limited innovation.
		EXPECT_TRUE(ekf.innov_check_fail_status().flags.reject_yaw);

		if (c.fused) {
			// limited to voz2_hdg_gate (2.6) sigma; the z gyro bias starts learning afresh
			EXPECT_LT(matrix::Eulerf(ekf.state().quat_nominal).psi(), yaw_before);
			EXPECT_EQ(yaw.time_last_fuse, kFusionT0);

		} else {
			EXPECT_EQ(matrix::Eulerf(ekf.state().quat_nominal).psi(), yaw_before);
		}
	}

	// A heading inside its gate clears the rejection.
	TestEkf ekf;
	ekf.setTime(kFusionT0);
	ekf.initialiseCovariance();
	ekf._innov_check_fail_status.flags.reject_yaw = true;
	estimator_aid_source1d_s yaw{};
	ekf.updateAidSourceStatus(yaw, kFusionT0, 0.f, 0.01f, 0.01f, ekf.P(2, 2) + 0.01f, 3.f);
	Ekf::VectorState H{};
	H(2) = 1.f;
	EXPECT_TRUE(ekf.fuseYaw(yaw, H));
	EXPECT_FALSE(ekf.innov_check_fail_status().flags.reject_yaw);
}

// S is 0.02, so the limit is 2.6 * 0.1414 = 0.368 rad and, with a gain of 0.5, yaw goes from 1 to
// about 0.816. The full innovation would have taken it to 0.5.
TEST(YawFusion, TheGroundFusionOfARejectedHeadingIsLimitedToTheGate)
{
	// With yaw uncorrelated, the yaw moves by K times the limited innovation exactly.
	TestEkf ekf;
	ekf.setTime(kFusionT0);
	ekf.initialiseCovariance();
	ekf.P(2, 2) = 0.01f;
	ekf.P(11, 11) = 1e-6f;
	// Gives a correlation coefficient of 0.5. The covariance must stay below sqrt(0.01 * 1e-6) =
	// 1e-4 in size for the matrix to remain valid.
	ekf.P(2, 11) = ekf.P(11, 2) = 5e-5f;
	ekf._control_status.flags.in_air = false;
	ekf.setAttitude(Quatf(matrix::Eulerf(0.f, 0.f, 1.f)));

	const float R = 0.01f;
	const float S = 0.01f + R;
	estimator_aid_source1d_s yaw{};
	ekf.updateAidSourceStatus(yaw, kFusionT0, 0.f, R, 1.f, S, 1.f);
	ASSERT_TRUE(yaw.innovation_rejected);

	Ekf::VectorState H{};
	H(2) = 1.f;
	ASSERT_TRUE(ekf.fuseYaw(yaw, H));

	const float limited = 2.6f * sqrtf(S);
	EXPECT_NEAR(matrix::Eulerf(ekf.state().quat_nominal).psi(), 1.f - 0.5f * limited, 1e-5f);
	// The z gyro bias variance restarts at voz2_gbias_init^2 (the gain, formed before, still
	// carries the old correlation: a small trace of it remains).
	EXPECT_NEAR(ekf.P(11, 11), 0.1f * 0.1f, 1e-6f);
	// The restart clears the correlation, and the two parts the old gain then brings in, -1.25e-5
	// and +1.25e-5, cancel because P and R are equal.
	EXPECT_NEAR(ekf.P(2, 11), 0.f, 1e-9f);
}

// With the accelerometer fault raised, the innovation is cut to gate * sqrt(S) = 3 and accepted,
// so height can still pull the estimate back. The test ratio keeps the uncut 100 / 9, so the size
// of the error stays visible.
TEST(MeasurementUpdate, VerticalPositionStatusKeepsCorrectingWhileTheAccelerometerIsBad)
{
	for (const bool bad_acc : {false, true}) {
		SCOPED_TRACE(bad_acc ? "bad vertical acceleration" : "healthy");
		TestEkf ekf;
		ekf.setTime(kFusionT0);
		ekf.initialiseCovariance();
		ekf.P(8, 8) = 0.75f;
		ekf._gpos.setAltitude(100.f);
		ekf._fault_status.flags.bad_acc_vertical = bad_acc;

		// observed down position -90 (10 m lower): innovation -100 + 90 = -10, S = 1
		estimator_aid_source1d_s hgt{};
		ekf.updateVerticalPositionAidStatus(hgt, kFusionT0, -90.f, 0.25f, 3.f);
		EXPECT_FLOAT_EQ(hgt.innovation_variance, 1.f);
		EXPECT_EQ(hgt.innovation_rejected, !bad_acc);
		EXPECT_FLOAT_EQ(hgt.innovation, bad_acc ? -3.f : -10.f);
		EXPECT_FLOAT_EQ(hgt.test_ratio, 100.f / 9.f);
	}
}

} // namespace
