/*
 * Checks the scalar bias filter and its height and position wrappers with hand-worked numbers. The
 * filter has no clock: time passes solely through the dt given to predict, so the loops alternate
 * prediction and fusion as the filter would.
 */
#include "bias_estimator.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{

TEST(BiasEstimator, LearnsAnOffsetAndRefusesOutliers)
{
	BiasEstimator b;
	b.setProcessNoiseSpectralDensity(0.13f);
	b.setMaxStateNoise(2.f);

	// The variance starts at 0: nothing is learned before a prediction.
	b.fuseBias(1.f, 0.25f);
	// The measurement passes the gate, 1 / (9 * 0.25) = 0.44, but a zero variance makes the gain
	// zero.
	EXPECT_EQ(b.getBias(), 0.f);

	for (int i = 0; i < 2000; i++) {
		b.predict(0.01f);
		// The first of these is just inside the gate: one prediction adds 0.01 * 0.13^2 =
		// 0.000169, giving a ratio of 2.25 / (9 * 0.250169), about 0.999.
		b.fuseBias(1.5f, 0.25f);
	}

	EXPECT_NEAR(b.getBias(), 1.5f, 0.01f);
	EXPECT_EQ(b.getStatus().bias, b.getBias());

	// Beyond 3 sigma: the bias stays, the status and the ratio are updated.
	const float bias = b.getBias();
	const float var = b.getBiasVar();
	b.predict(0.01f);
	b.fuseBias(bias + 10.f, 0.25f);
	EXPECT_EQ(b.getBias(), bias);
	EXPECT_GT(b.getStatus().innov_test_ratio, 1.f);
	EXPECT_NEAR(b.getStatus().innov, 10.f, 1e-4f);
	EXPECT_NEAR(b.getStatus().innov_var, var + 0.01f * 0.13f * 0.13f + 0.25f, 1e-4f);

	// Tiny measurement variances count as 1e-4.
	BiasEstimator tight;
	tight.predict(1.f);
	tight.fuseBias(0.f, 0.f);
	EXPECT_FLOAT_EQ(tight.getStatus().innov_var, 1.25e-6f + 1e-4f);
}

TEST(BiasEstimator, APersistentOffsetInflatesTheProcessNoise)
{
	// Innovations of one sign for more than 10 s: the variance grows 1000 times faster.
	BiasEstimator b;
	b.setProcessNoiseSpectralDensity(0.01f);

	for (int i = 0; i < 200; i++) {
		b.predict(0.1f);
	}

	const float var_before = b.getBiasVar();
	b.predict(0.1f);
	const float normal_step = b.getBiasVar() - var_before;
	EXPECT_NEAR(normal_step, 0.1f * 1e-4f, 1e-9f);

	// keep the innovations positive but inside the gate
	for (int i = 0; i < 101; i++) {
		// Half a sigma gives a ratio of 0.25 / 9 = 0.028, well under 0.2, so the boost can come
		// only from the timer: 101 fusions of 0.1 s make 10.1 s.
		b.fuseBias(b.getBias() + 0.5f * sqrtf(b.getBiasVar() + 1.f), 1.f);
	}

	const float v = b.getBiasVar();
	b.predict(0.1f);
	EXPECT_NEAR(b.getBiasVar() - v, 1000.f * normal_step, 1e-6f);

	// The variance stays within its limits.
	b.setMaxStateNoise(0.001f);
	b.predict(100.f);
	EXPECT_FLOAT_EQ(b.getBiasVar(), 1e-4f) << "max(0.001^2, 1e-4)";

	b.reset();
	b.setProcessNoiseSpectralDensity(0.f);
	// The noise density is 0 here, so the next prediction adds nothing and shows the lower limit
	// alone.
	EXPECT_EQ(b.getBias(), 0.f);
	EXPECT_EQ(b.getBiasVar(), 0.f);
	b.predict(0.001f);
	EXPECT_FLOAT_EQ(b.getBiasVar(), 1e-8f) << "lower limit";
}

TEST(BiasEstimator, HeightAndPositionBiasesLearnOnlyWhenFusedAndNotTheReference)
{
	HeightSensor reference = HeightSensor::BARO;
	HeightBiasEstimator baro(HeightSensor::BARO, reference);
	HeightBiasEstimator gnss(HeightSensor::GNSS, reference);
	baro.setProcessNoiseSpectralDensity(0.5f);
	gnss.setProcessNoiseSpectralDensity(0.5f);

	auto learn = [](HeightBiasEstimator & e) {
		for (int i = 0; i < 100; i++) {
			e.predict(0.1f);
			// The first measurement is refused, 4 / (9 * 0.125) = 3.6. The variance then grows by
			// 0.025 a step until, at about the 14th, the gate lets it in.
			e.fuseBias(2.f, 0.1f);
		}
	};

	learn(gnss);
	EXPECT_EQ(gnss.getBias(), 0.f) << "fusion inactive";
	gnss.setFusionActive();
	learn(gnss);
	EXPECT_GT(gnss.getBias(), 1.5f);

	baro.setFusionActive();
	learn(baro);
	EXPECT_EQ(baro.getBias(), 0.f) << "the reference has no bias";
	// The estimators hold a reference to this variable, so changing it makes the barometer a
	// learning source without any call.
	reference = HeightSensor::GNSS;
	learn(baro);
	EXPECT_GT(baro.getBias(), 1.5f) << "follows the reference";

	PositionSensor pos_reference = PositionSensor::GNSS;
	PositionBiasEstimator ev(PositionSensor::EV, pos_reference);
	ev.setProcessNoiseSpectralDensity(0.5f);

	for (int i = 0; i < 100; i++) {
		ev.predict(0.1f);
		ev.fuse(Vector2f(1.f, -1.f), Vector2f(0.1f, 0.1f));
	}

	EXPECT_EQ(ev.getBias().norm(), 0.f);
	ev.setFusionActive();

	for (int i = 0; i < 100; i++) {
		ev.predict(0.1f);
		// Opposite signs on the two axes would reveal a mix-up between north and east.
		ev.fuse(Vector2f(1.f, -1.f), Vector2f(0.1f, 0.1f));
	}

	EXPECT_NEAR(ev.getBias()(0), 1.f, 0.2f);
	EXPECT_NEAR(ev.getBias()(1), -1.f, 0.2f);
}

} // namespace
