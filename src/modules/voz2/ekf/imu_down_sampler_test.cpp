#include "imu_down_sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{

imuSample rawSample(uint64_t time_us, float dt, const Vector3f &rate = {}, const Vector3f &specific_force = {})
{
	imuSample s{};
	s.time_us = time_us;
	s.delta_ang = rate * dt;
	s.delta_vel = specific_force * dt;
	s.delta_ang_dt = dt;
	s.delta_vel_dt = dt;
	return s;
}

/* Raw samples `dt` apart until one completes; returns how many it took. */
int samplesToComplete(ImuDownSampler &sampler, uint64_t &time_us, float dt)
{
	for (int n = 1; n <= 1000; n++) {
		time_us += static_cast<uint64_t>(dt * 1e6f);

		if (sampler.update(rawSample(time_us, dt))) {
			return n;
		}
	}

	return -1;
}

TEST(ImuDownSampler, RequiredCountFollowsTheMeasuredImuRate)
{
	int32_t predict_us = 10000;
	ImuDownSampler sampler(predict_us);

	// Before any sample the interval guess is 5 ms: two samples per 10 ms period.
	EXPECT_EQ(sampler.required_samples(), 2);

	// A 1 kHz IMU: once the average interval has settled at 1 ms every reset asks for 10 samples.
	uint64_t time_us = 0;

	for (int period = 0; period < 30; period++) {
		ASSERT_GT(samplesToComplete(sampler, time_us, 0.001f), 0);
		sampler.getDownSampledImuAndTriggerReset();
	}

	EXPECT_NEAR(sampler.delta_ang_dt_avg(), 0.001f, 1e-7f);
	EXPECT_EQ(sampler.required_samples(), 10);
	EXPECT_NEAR(sampler.target_dt_s(), 0.01f, 1e-6f);
	EXPECT_NEAR(sampler.min_dt_s(), 0.009f, 1e-6f);
	EXPECT_EQ(samplesToComplete(sampler, time_us, 0.001f), 10);
	sampler.getDownSampledImuAndTriggerReset();

	// Samples that now come 3 ms apart complete one on the interval test (12 ms > 10 ms) at the
	// 4th, long before the count of 10.
	EXPECT_EQ(samplesToComplete(sampler, time_us, 0.003f), 4);
	EXPECT_NEAR(sampler.getDownSampledImuAndTriggerReset().delta_ang_dt, 0.012f, 1e-6f);
}

TEST(ImuDownSampler, AccumulatesRotationAndVelocityInTheNewestBodyFrame)
{
	int32_t predict_us = 10000;
	ImuDownSampler sampler(predict_us);

	// A body turning at 10 rad/s about z while a constant force acts along its own x axis.
	const float rate_z = 10.f;
	const float dt = 0.001f;
	const Vector3f rate(0.f, 0.f, rate_z);
	const Vector3f force(1.f, 0.f, 0.f);

	int n = 0;
	uint64_t time_us = 0;
	bool done = false;

	while (!done && n < 100) {
		time_us += 1000;
		n++;
		imuSample s = rawSample(time_us, dt, rate, force);
		s.delta_vel_clipping[1] = (n == 3);
		done = sampler.update(s);
	}

	ASSERT_TRUE(done);
	const imuSample out = sampler.getDownSampledImuAndTriggerReset();
	const float T = n * dt;

	EXPECT_EQ(out.time_us, time_us);
	EXPECT_NEAR(out.delta_ang_dt, T, 1e-7f);
	EXPECT_NEAR(out.delta_vel_dt, T, 1e-7f);
	EXPECT_NEAR(out.delta_ang(2), rate_z * T, 1e-6f);
	EXPECT_NEAR(out.delta_ang(0), 0.f, 1e-9f);

	// Seen from the newest frame the force turned from -rate*T to 0:
	// x = sin(rate T) / rate, y = -(1 - cos(rate T)) / rate.
	EXPECT_NEAR(out.delta_vel(0), sinf(rate_z * T) / rate_z, 1e-6f);
	EXPECT_NEAR(out.delta_vel(1), -(1.f - cosf(rate_z * T)) / rate_z, 2e-7f);
	EXPECT_NEAR(out.delta_vel(2), 0.f, 1e-9f);

	// One clipping raw sample marks the whole down-sampled sample.
	EXPECT_FALSE(out.delta_vel_clipping[0]);
	EXPECT_TRUE(out.delta_vel_clipping[1]);

	// The next accumulation starts empty.
	EXPECT_FALSE(sampler.update(rawSample(time_us + 1000, dt)));
}

TEST(ImuDownSampler, TheTargetPeriodIsReadAtEveryResetWithinItsLimits)
{
	int32_t predict_us = 10000;
	ImuDownSampler sampler(predict_us);
	uint64_t time_us = 0;

	for (int i = 0; i < 100; i++) {
		samplesToComplete(sampler, time_us, 0.001f);
		sampler.getDownSampledImuAndTriggerReset();
	}

	struct Case {
		int32_t predict_us;
		int required;
	};

	// 1 ms to 100 ms are used as set; outside they are limited.
	const Case cases[] = {{20000, 20}, {4000, 4}, {500, 1}, {250000, 100}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.predict_us);
		predict_us = c.predict_us;
		sampler.reset();
		EXPECT_EQ(sampler.required_samples(), c.required);
	}
}

} // namespace
