#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <lib/parameters/param.h>

#include "blocks.hpp"

using namespace control;
using matrix::Vector;

namespace
{

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Filters stepping at 100 Hz with a cut-off of 1 Hz. The compiled table holds no filter
// parameters of its own yet, so the filters are named after a float parameter that exists in
// every build (a block without a parent reads the parameter of its own name).
class FilterBlockTest : public testing::Test
{
protected:
	void SetUp() override
	{
		_fcut = param_find(kName);
		ASSERT_NE(_fcut, PARAM_INVALID);
		setCutoff(1.f);
	}

	void TearDown() override { param_reset_no_notification(_fcut); }

	void setCutoff(float hz) { ASSERT_EQ(param_set_no_notification(_fcut, &hz), 0); }

	static constexpr const char *kName = "SYS_RGB_MAXBRT";
	static constexpr float kDt = 0.01f;
	param_t _fcut{PARAM_INVALID};
};

TEST_F(FilterBlockTest, LowPassPassesTheFirstSampleAndFollowsAStep)
{
	BlockLowPass lp(nullptr, kName);
	lp.setDt(kDt);

	EXPECT_TRUE(std::isnan(lp.getState()));
	EXPECT_EQ(lp.update(3.f), 3.f);

	// Step from 0 to 1: after one time constant 1 / (2 pi fc) = 0.159 s the output has covered
	// about 1 - 1/e of the step. The discrete filter is a little slower than the continuous one
	// (0.62 after 16 steps of 10 ms); 0.02 covers that.
	lp.setState(0.f);
	float y = 0.f;

	for (int i = 0; i < 16; i++) {
		y = lp.update(1.f);
	}

	EXPECT_NEAR(y, 1.f - std::exp(-1.f), 0.02f);

	// Monotonic approach, never past the input.
	float previous = y;

	for (int i = 0; i < 500; i++) {
		y = lp.update(1.f);
		EXPECT_GE(y, previous);
		EXPECT_LE(y, 1.f);
		previous = y;
	}

	EXPECT_NEAR(y, 1.f, 1e-6f);  // 500 more steps: the residue is far below float resolution
}

TEST_F(FilterBlockTest, LowPassRestartsFromTheInputAfterANonFiniteState)
{
	BlockLowPass lp(nullptr, kName);
	lp.setDt(kDt);

	lp.update(2.f);
	EXPECT_TRUE(std::isnan(lp.update(kNaN)));
	EXPECT_EQ(lp.update(7.f), 7.f);
}

TEST_F(FilterBlockTest, LowPassWithZeroCutoffHolds)
{
	setCutoff(0.f);
	BlockLowPass lp(nullptr, kName);
	lp.setDt(kDt);
	lp.update(4.f);
	EXPECT_EQ(lp.update(10.f), 4.f);
}

TEST_F(FilterBlockTest, HighPassDecaysAConstantByTheStepFactor)
{
	BlockHighPass hp(nullptr, kName);
	hp.setDt(kDt);

	const float factor = 1.f / (1.f + 2.f * float(M_PI) * 1.f * kDt);
	float previous = hp.update(1.f);
	EXPECT_NEAR(previous, factor, 1e-6f);  // the step passes through scaled once

	for (int i = 0; i < 200; i++) {
		const float y = hp.update(1.f);
		// One division per step: the ratio holds to float resolution.
		EXPECT_NEAR(y / previous, factor, 1e-5f);
		previous = y;
	}

	EXPECT_LT(previous, 1e-4f);  // 0.94^200
	EXPECT_EQ(hp.getU(), 1.f);
}

TEST_F(FilterBlockTest, LowPassVectorStartsFromTheInputAndRestartsOnNan)
{
	BlockLowPassVector<float, 10> lpv(nullptr, kName);
	lpv.setDt(kDt);

	EXPECT_TRUE(lpv.getState().isAllNan());

	Vector<float, 10> u;

	for (size_t i = 0; i < 10; i++) {
		u(i) = float(i);
	}

	EXPECT_TRUE(matrix::isEqual(lpv.update(u), u, 0.f));

	// Each element moves towards the new input by the same fraction.
	Vector<float, 10> target;
	target.setAll(10.f);
	const Vector<float, 10> y = lpv.update(target);

	for (size_t i = 0; i < 10; i++) {
		SCOPED_TRACE(i);
		EXPECT_GT(y(i), u(i));
		EXPECT_LT(y(i), 10.f);
		// Same fraction of the remaining distance for every element (a few roundings).
		EXPECT_NEAR((y(i) - u(i)) / (10.f - u(i)), (y(0) - u(0)) / 10.f, 1e-5f);
	}

	// One non-finite element restarts every element from the next input.
	Vector<float, 10> with_nan = target;
	with_nan(3) = kNaN;
	lpv.update(with_nan);
	EXPECT_TRUE(matrix::isEqual(lpv.update(u), u, 0.f));
}

TEST(BlockStats, MeanVarianceAndStandardDeviation)
{
	BlockStats<float, 1> stats(nullptr, "S");
	const float samples[] = {2, 4, 4, 4, 5, 5, 7, 9};

	for (float s : samples) {
		stats.update(Vector<float, 1>(&s));
	}

	EXPECT_EQ(stats.getCount(), 8u);
	// Sums of small integers are exact; the divisions round once.
	EXPECT_FLOAT_EQ(stats.getMean()(0), 5.f);
	EXPECT_FLOAT_EQ(stats.getVar()(0), 4.f);  // population variance
	EXPECT_FLOAT_EQ(stats.getStdDev()(0), 2.f);

	stats.reset();
	EXPECT_EQ(stats.getCount(), 0u);
	EXPECT_FALSE(stats.getMean().isAllFinite());
	EXPECT_FALSE(stats.getStdDev().isAllFinite());

	const float one = 3.5f;
	stats.update(Vector<float, 1>(&one));
	EXPECT_EQ(stats.getStdDev()(0), 0.f);
	EXPECT_EQ(stats.getMean()(0), 3.5f);
}

TEST(BlockStats, VectorsAreIndependentPerElement)
{
	BlockStats<double, 6> stats(nullptr, "S");

	for (int k = 0; k < 4; k++) {
		Vector<double, 6> u;

		for (size_t i = 0; i < 6; i++) {
			u(i) = double(i) + ((k % 2 == 0) ? -double(i) : double(i));  // i +- i
		}

		stats.update(u);
	}

	for (size_t i = 0; i < 6; i++) {
		SCOPED_TRACE(i);
		// Exact in double: mean i, standard deviation i.
		EXPECT_DOUBLE_EQ(stats.getMean()(i), double(i));
		EXPECT_NEAR(stats.getStdDev()(i), double(i), 1e-12);
	}
}

TEST(BlockDelay, ReturnsTheValueUpToNineUpdatesBack)
{
	BlockDelay<float, 10, 1, 10> delay(nullptr, "D");
	Vector<float, 10> u;

	for (int n = 1; n <= 25; n++) {
		u.setAll(float(n));
		const Vector<float, 10> out = delay.update(u);
		// The delay grows by one per update (the first returns its own input) up to 9.
		const int expected = (n <= 10) ? 1 : n - 9;
		SCOPED_TRACE(n);
		EXPECT_EQ(out(0), float(expected));
		EXPECT_EQ(out(9), float(expected));
	}

	// get(1) is the latest value stored, get(10) the oldest.
	EXPECT_EQ(delay.get(1)(0, 0), 25.f);
	EXPECT_EQ(delay.get(2)(0, 0), 24.f);
	EXPECT_EQ(delay.get(10)(0, 0), 16.f);
}

TEST(BlockDelay, DelaysTimestamps)
{
	BlockDelay<uint64_t, 1, 1, 10> delay(nullptr, "T");
	matrix::Matrix<uint64_t, 1, 1> t;
	t(0, 0) = 1000;
	EXPECT_EQ(delay.update(t)(0, 0), 1000u);

	for (uint64_t k = 2; k <= 4; k++) {
		t(0, 0) = 1000 * k;
		delay.update(t);
	}

	// After 4 updates the fifth returns the value 4 updates back.
	t(0, 0) = 5000;
	EXPECT_EQ(delay.update(t)(0, 0), 1000u);
	t(0, 0) = 6000;
	EXPECT_EQ(delay.update(t)(0, 0), 1000u);
	EXPECT_EQ(delay.get(1)(0, 0), 6000u);
}

} // namespace
