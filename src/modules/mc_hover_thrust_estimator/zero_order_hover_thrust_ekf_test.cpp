// The hover thrust filter alone: the model's innovation, the gate, the limits and the noise
// learning.

#include "zero_order_hover_thrust_ekf.hpp"

#include <gtest/gtest.h>

#include <math.h>

namespace
{

constexpr float kEkfG = 9.80665f;

TEST(ZeroOrderHoverThrustEkf, InnovationIsTheMeasuredLessTheModelledAcceleration)
{
	struct Case {
		const char *name;
		float acc_z;
		float thrust;
		float innov;
		bool moves;
	};
	const Case cases[] = {
		{"hovering at the estimate", 0.f, 0.5f, 0.f, false},
		{"climbing harder than modelled", 1.f, 0.5f, 1.f, true},
		{"more thrust for no acceleration", 0.f, 0.55f, -kEkfG * 0.1f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ZeroOrderHoverThrustEkf ekf;
		ekf.predict(0.02f);
		ekf.fuseAccZ(c.acc_z, c.thrust);
		EXPECT_NEAR(ekf.getInnovation(), c.innov, 1e-5f);
		EXPECT_LT(ekf.getInnovationTestRatio(), 1.f);

		if (c.moves) {
			// More acceleration per thrust than modelled: the hover thrust is lower.
			EXPECT_EQ(ekf.getHoverThrustEstimate() < 0.5f, c.innov > 0.f);
			EXPECT_LT(ekf.getHoverThrustEstimateVar(), 0.01f + 12.5e-6f * 0.0004f);

		} else {
			EXPECT_EQ(ekf.getHoverThrustEstimate(), 0.5f);
		}
	}
}

TEST(ZeroOrderHoverThrustEkf, EstimateStaysWithinItsLimits)
{
	ZeroOrderHoverThrustEkf ekf;
	ekf.setMinHoverThrust(0.3f);
	ekf.setMaxHoverThrust(0.7f);
	ekf.setAccelInnovGate(100.f);

	// A thrust of 0.9 that only just holds the vehicle: the true hover thrust would be 0.9.
	for (int i = 0; i < 5000; i++) {
		ekf.predict(0.02f);
		ekf.fuseAccZ(0.f, 0.9f);
		ASSERT_LE(ekf.getHoverThrustEstimate(), 0.7f);
	}

	EXPECT_FLOAT_EQ(ekf.getHoverThrustEstimate(), 0.7f);

	for (int i = 0; i < 5000; i++) {
		ekf.predict(0.02f);
		ekf.fuseAccZ(0.f, 0.1f);
		ASSERT_GE(ekf.getHoverThrustEstimate(), 0.3f);
	}

	EXPECT_FLOAT_EQ(ekf.getHoverThrustEstimate(), 0.3f);

	// The state itself is held within [0.1, 0.9] when set.
	ekf.setHoverThrust(0.95f);
	EXPECT_FLOAT_EQ(ekf.getHoverThrustEstimate(), 0.9f);
}

TEST(ZeroOrderHoverThrustEkf, SpikeIsRejectedButTeachesTheNoiseWhichStaysBounded)
{
	ZeroOrderHoverThrustEkf ekf;
	ekf.predict(0.02f);
	ekf.fuseAccZ(0.f, 0.5f);
	const float noise_before = ekf.getAccelNoiseVar();
	EXPECT_GE(noise_before, 1.f);

	ekf.predict(0.02f);
	ekf.fuseAccZ(30.f, 0.5f);
	EXPECT_GE(ekf.getInnovationTestRatio(), 1.f);
	EXPECT_EQ(ekf.getHoverThrustEstimate(), 0.5f);
	EXPECT_GT(ekf.getAccelNoiseVar(), noise_before);

	// Huge and tiny residuals alike: the learned noise stays in [1, 400].
	for (int i = 0; i < 3000; i++) {
		ekf.predict(0.02f);
		ekf.fuseAccZ((i % 2) ? 500.f : -500.f, 0.5f);
		ASSERT_LE(ekf.getAccelNoiseVar(), 400.f);
	}

	EXPECT_FLOAT_EQ(ekf.getAccelNoiseVar(), 400.f);

	for (int i = 0; i < 3000; i++) {
		ekf.predict(0.02f);
		ekf.fuseAccZ(0.f, ekf.getHoverThrustEstimate());
		ASSERT_GE(ekf.getAccelNoiseVar(), 1.f);
	}

	EXPECT_FLOAT_EQ(ekf.getAccelNoiseVar(), 1.f);
}

TEST(ZeroOrderHoverThrustEkf, LastingOneSidedRejectionLetsTheEstimateMove)
{
	// A tight gate and a stuck estimate: a true hover thrust of 0.3 against the model's 0.5.
	// Without the inflation the variance would grow by the process noise alone and every
	// measurement would stay rejected.
	ZeroOrderHoverThrustEkf ekf;
	ekf.setAccelInnovGate(1.f);
	ekf.setHoverThrustStdDev(0.001f);
	ekf.setProcessNoiseStdDev(0.05f);

	for (int i = 0; i < 3000; i++) {
		ekf.predict(0.02f);
		ekf.fuseAccZ(kEkfG * 0.5f / 0.3f - kEkfG, 0.5f);
	}

	EXPECT_NEAR(ekf.getHoverThrustEstimate(), 0.3f, 0.02f);
}

} // namespace
