#include "in_flight_calibration.hpp"

#include <gtest/gtest.h>

using matrix::Vector3f;

namespace
{
constexpr uint64_t kT0 = 5000000;      // us
constexpr uint64_t kStep = 100000;     // us
constexpr float kLimit = 0.4f;
const Vector3f kGoodVariance(1e-4f, 2e-4f, 3e-4f);
const Vector3f kBias(0.01f, -0.02f, 0.005f);

bool sameVector(const Vector3f &a, const Vector3f &b)
{
	return (a(0) == b(0)) && (a(1) == b(1)) && (a(2) == b(2));
}

/* Qualifying, learning steps every kStep from t0 for `duration` us (inclusive of both ends). */
uint64_t learn(InFlightCalibration &cal, uint64_t t0, uint64_t duration, const Vector3f &bias = kBias)
{
	uint64_t t = t0;

	for (; t <= t0 + duration; t += kStep) {
		cal.update(t, bias, kGoodVariance, kLimit, true, true);
	}

	return t;
}

TEST(InFlightCalibration, ExactlyTenSecondsIsNotYetStableOneMoreStepIs)
{
	InFlightCalibration cal;
	// the first step is the reference; 100 more steps of 0.1 s make exactly 10 s
	const uint64_t t = learn(cal, kT0, 10000000);
	EXPECT_EQ(cal.total_time_us, 10000000u);
	EXPECT_FALSE(cal.cal_available);

	cal.update(t, kBias, kGoodVariance, kLimit, true, true);
	EXPECT_EQ(cal.total_time_us, 10100000u);
	EXPECT_TRUE(cal.cal_available);
}

TEST(InFlightCalibration, APauseKeepsWhatWasLearnedAndItsTimeIsNeverCounted)
{
	InFlightCalibration cal;
	uint64_t t = learn(cal, kT0, 5000000);
	ASSERT_EQ(cal.total_time_us, 5000000u);

	// inhibited axis or magnetometer fusion off: 3 s of pause
	for (int i = 0; i < 30; i++, t += kStep) {
		cal.update(t, kBias, kGoodVariance, kLimit, true, false);
		EXPECT_EQ(cal.total_time_us, 5000000u);
		EXPECT_EQ(cal.last_us, 0u);
	}

	// the first step after the pause adds nothing
	cal.update(t, kBias, kGoodVariance, kLimit, true, true);
	EXPECT_EQ(cal.total_time_us, 5000000u);
	learn(cal, t + kStep, 5000000);
	EXPECT_EQ(cal.total_time_us, 10100000u);
	EXPECT_TRUE(cal.cal_available);

	// a pause after the result keeps it too
	cal.update(t + 100 * kStep, kBias, kGoodVariance, kLimit, true, false);
	EXPECT_TRUE(cal.cal_available);
}

TEST(InFlightCalibration, AStepThatDoesNotQualifyClearsTheRecordIncludingAResult)
{
	struct Case {
		const char *name;
		Vector3f variance;
		bool bias_valid;
	};
	const Case cases[] = {
		{"ratio: 0.0009 against 0.000008", Vector3f(0.0009f, 0.000008f, 0.0005f), true},
		{"a variance of 0.001", Vector3f(0.001f, 0.0005f, 0.0005f), true},
		{"bias not valid", kGoodVariance, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		InFlightCalibration cal;
		const uint64_t t = learn(cal, kT0, 12000000);
		ASSERT_TRUE(cal.cal_available);

		cal.update(t, kBias, c.variance, kLimit, c.bias_valid, true);
		EXPECT_FALSE(cal.cal_available);
		EXPECT_EQ(cal.total_time_us, 0u);
		EXPECT_EQ(cal.last_us, 0u);
		EXPECT_TRUE(sameVector(cal.bias, Vector3f()));
	}
}

TEST(InFlightCalibration, ABiasLeavingATenthOfItsLimitStartsAgainFromTheNewReference)
{
	// far from zero: the first step takes it as the reference
	const Vector3f reference(0.2f, 0.f, 0.f);
	InFlightCalibration cal;
	uint64_t t = learn(cal, kT0, 12000000, reference);
	ASSERT_TRUE(cal.cal_available);
	ASSERT_TRUE(sameVector(cal.bias, reference));

	// within 0.04 of the reference: still the same run
	cal.update(t, reference + Vector3f(0.039f, 0.f, 0.f), kGoodVariance, kLimit, true, true);
	EXPECT_TRUE(cal.cal_available);
	EXPECT_TRUE(sameVector(cal.bias, reference));

	const Vector3f moved = reference + Vector3f(0.f, 0.041f, 0.f);
	cal.update(t + kStep, moved, kGoodVariance, kLimit, true, true);
	EXPECT_FALSE(cal.cal_available);
	EXPECT_EQ(cal.total_time_us, 0u);
	EXPECT_TRUE(sameVector(cal.bias, moved));
	EXPECT_EQ(cal.last_us, t + kStep);
}

TEST(InFlightCalibration, AFreshRecordStartsAtOnceWithZeroAsTheReference)
{
	InFlightCalibration cal;
	cal.update(kT0, kBias, kGoodVariance, kLimit, true, true);
	EXPECT_TRUE(sameVector(cal.bias, Vector3f()));
	EXPECT_EQ(cal.last_us, kT0);
	cal.update(kT0 + kStep, kBias, kGoodVariance, kLimit, true, true);
	EXPECT_EQ(cal.total_time_us, kStep);
}

} // namespace
