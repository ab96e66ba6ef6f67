// The trapezoid integrators, their coning correction, and the integration configuration a unit
// derives from its measured record intervals.

#include "Integrator.hpp"
#include "VehicleIMU.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using matrix::Vector3f;
using sensors::Integrator;
using sensors::IntegratorConing;

TEST(IntegratorConfiguration, FollowsTheMeasuredIntervals)
{
	struct Case {
		float gyro_hz, accel_hz, integ_rate_hz;
		sensors::IntegratorConfiguration expected;
	};
	const Case cases[] = {
		{1000.f, 1000.f, 200.f, {5, 4500, 5, 4500, 4000, 5}},
		{8000.f, 1600.f, 200.f, {40, 4938, 8, 4688, 1000, 5}},
		{1000.f, 1000.f, 400.f, {3, 2500, 3, 2500, 4000, 3}},
		// The host board: 2-sample bursts at 800 Hz.
		{800.f, 800.f, 200.f, {4, 4375, 4, 4375, 5000, 4}},
		{800.f, 800.f, 50.f, {16, 19375, 16, 19375, 5000, 8}},
		// Slow sensors: one record per integral, and the watchdog at its 20 ms limit.
		{100.f, 50.f, 200.f, {1, 5000, 1, 10000, 20000, 1}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.gyro_hz << " Hz gyro, " << c.accel_hz << " Hz accel, " << c.integ_rate_hz);
		const sensors::IntegratorConfiguration got = sensors::ComputeIntegratorConfiguration(1e6f / c.integ_rate_hz,
				1e6f / c.accel_hz, 1e6f / c.gyro_hz);
		EXPECT_EQ(got.gyro_samples, c.expected.gyro_samples);
		EXPECT_EQ(got.gyro_reset_interval_us, c.expected.gyro_reset_interval_us);
		EXPECT_EQ(got.accel_samples, c.expected.accel_samples);
		EXPECT_EQ(got.accel_reset_interval_us, c.expected.accel_reset_interval_us);
		EXPECT_EQ(got.backup_schedule_timeout_us, c.expected.backup_schedule_timeout_us);
		EXPECT_EQ(got.gyro_wakeup_count, c.expected.gyro_wakeup_count);
	}
}

TEST(Integrator, IntegratesByTrapezoidsJoinedAcrossIntegrals)
{
	// A ramp v(t) = 1 + 2t (t in s) on x, constant on y, sampled every 1 ms from t = 0.
	Integrator integrator;
	integrator.set_reset_samples(5);
	integrator.set_reset_interval(1.f); // ready by count only
	const auto value = [](int k) { return Vector3f{1.f + 2.f * 0.001f * k, -3.f, 0.f}; };

	integrator.put(value(0), 0.f); // no previous sample: seeds only
	EXPECT_EQ(integrator.integrated_samples(), 0);

	Vector3f integral;
	uint32_t dt_us = 0;

	for (int k = 1; k <= 4; k++) {
		integrator.put(value(k), 0.001f);
		EXPECT_FALSE(integrator.integral_ready());
		EXPECT_FALSE(integrator.reset(integral, dt_us));
	}

	integrator.put(value(5), 0.001f);
	ASSERT_TRUE(integrator.reset(integral, dt_us));
	EXPECT_EQ(dt_us, 5000u);
	// The trapezoid is exact for a ramp: 0.005 + 0.005^2 = 0.005025.
	EXPECT_NEAR(integral(0), 0.005025f, 1e-7f);
	EXPECT_NEAR(integral(1), -0.015f, 1e-7f);

	// The next integral starts from the last sample of the previous one.
	for (int k = 6; k <= 10; k++) {
		integrator.put(value(k), 0.001f);
	}

	ASSERT_TRUE(integrator.reset(integral, dt_us));
	EXPECT_EQ(dt_us, 5000u);
	EXPECT_NEAR(integral(0), 0.005075f, 1e-7f); // from 0.005 to 0.010: 0.005 + (0.0001 - 0.000025)

	// Ready by time: 3.5 ms with samples 1.2 ms apart is reached at the third.
	integrator.set_reset_samples(10);
	integrator.set_reset_interval(0.0035f);
	integrator.put(value(0), 0.0012f);
	integrator.put(value(0), 0.0012f);
	EXPECT_FALSE(integrator.integral_ready());
	integrator.put(value(0), 0.0012f);
	EXPECT_TRUE(integrator.integral_ready());
	ASSERT_TRUE(integrator.reset(integral, dt_us));
	EXPECT_EQ(dt_us, 3600u);
}

TEST(Integrator, BadTimeStepsRestartTheIntegralAtTheSample)
{
	struct Case {
		const char *name;
		float dt;
	};
	const Case cases[] = {
		{"zero", 0.f},
		{"at the minimum", Integrator::DT_MIN},
		{"negative", -0.001f},
		{"past the longest integral", Integrator::DT_MAX},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		IntegratorConing integrator;
		integrator.set_reset_samples(3);
		integrator.put(Vector3f{1.f, 0.f, 0.f}, 0.f);
		integrator.put(Vector3f{1.f, 0.f, 0.f}, 0.001f);
		integrator.put(Vector3f{0.f, 1.f, 0.f}, 0.001f);
		EXPECT_GT(integrator.accumulated_coning().norm(), 0.f);

		integrator.put(Vector3f{5.f, 5.f, 5.f}, c.dt);
		EXPECT_EQ(integrator.integrated_samples(), 0);
		EXPECT_EQ(integrator.integral_dt(), 0.f);
		EXPECT_EQ(integrator.accumulated_coning().norm(), 0.f);

		// The bad sample is the previous one of the next trapezoid.
		for (int i = 0; i < 3; i++) {
			integrator.put(Vector3f{5.f, 5.f, 5.f}, 0.001f);
		}

		Vector3f integral;
		uint32_t dt_us = 0;
		ASSERT_TRUE(integrator.reset(integral, dt_us));
		EXPECT_EQ(dt_us, 3000u);
		EXPECT_NEAR(integral(0), 0.015f, 1e-6f);
	}
}

// The rotation vector of the attitude reached by integrating the body rate exactly (fine steps,
// double precision), for comparison with the integrators.
Vector3f true_rotation_vector(const std::function<Vector3f(double)> &rate, double duration_s)
{
	double q[4] {1.0, 0.0, 0.0, 0.0}; // w, x, y, z
	const int steps = 200000;
	const double h = duration_s / steps;

	for (int i = 0; i < steps; i++) {
		const Vector3f w = rate((i + 0.5) * h);
		const double angle = h * std::sqrt(double(w(0)) * w(0) + double(w(1)) * w(1) + double(w(2)) * w(2));
		const double s = angle > 0.0 ? std::sin(angle / 2.0) / angle * h : 0.0;
		const double d[4] {std::cos(angle / 2.0), s * w(0), s * w(1), s * w(2)};
		const double n[4] {
			q[0] * d[0] - q[1] * d[1] - q[2] * d[2] - q[3] * d[3],
			q[0] * d[1] + q[1] * d[0] + q[2] * d[3] - q[3] * d[2],
			q[0] * d[2] - q[1] * d[3] + q[2] * d[0] + q[3] * d[1],
			q[0] * d[3] + q[1] * d[2] - q[2] * d[1] + q[3] * d[0],
		};

		for (int k = 0; k < 4; k++) { q[k] = n[k]; }
	}

	const double vnorm = std::sqrt(q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
	const double angle = 2.0 * std::atan2(vnorm, q[0]);
	return Vector3f{float(q[1] / vnorm * angle), float(q[2] / vnorm * angle), float(q[3] / vnorm * angle)};
}

TEST(IntegratorConing, CorrectsConingMotionAndLeavesSingleAxisRotationAlone)
{
	// Coning: the rate vector turns in the x-y plane at 10 Hz. The attitude then turns about z,
	// which no sample shows: the whole z rotation is the coning correction.
	const float amplitude = 5.f;
	const float omega = 2.f * static_cast<float>(M_PI) * 10.f;
	const auto coning = [&](double t) {
		return Vector3f{amplitude * std::cos(omega * float(t)), amplitude * std::sin(omega * float(t)), 0.f};
	};

	// Running before the integral starts, as in flight: the previous step is known.
	IntegratorConing integrator;
	integrator.set_reset_samples(2);
	integrator.put(coning(-0.002), 0.f);
	integrator.put(coning(-0.001), 0.001f);
	integrator.put(coning(0.0), 0.001f);
	Vector3f integral;
	uint32_t dt_us = 0;
	ASSERT_TRUE(integrator.reset(integral, dt_us));
	integrator.set_reset_samples(5);

	for (int k = 1; k <= 5; k++) {
		integrator.put(coning(k * 0.001), 0.001f);
	}

	const Vector3f beta = integrator.accumulated_coning();
	ASSERT_TRUE(integrator.reset(integral, dt_us));

	const Vector3f truth = true_rotation_vector(coning, 0.005);
	ASSERT_GT(fabsf(truth(2)), 1e-5f);
	EXPECT_NEAR(integral(2), truth(2), 0.1f * fabsf(truth(2))) << "the correction gives the z rotation";
	EXPECT_NEAR(beta(2), truth(2), 0.1f * fabsf(truth(2)));

	// Single axis with a changing rate: every cross product vanishes.
	IntegratorConing single;
	single.set_reset_samples(5);
	const auto axis_rate = [](double t) { return Vector3f{0.f, 0.f, 2.f + 30.f * float(t)}; };
	single.put(axis_rate(0.0), 0.f);

	for (int k = 1; k <= 5; k++) {
		single.put(axis_rate(k * 0.001), 0.001f);
	}

	EXPECT_EQ(single.accumulated_coning().norm(), 0.f);
	ASSERT_TRUE(single.reset(integral, dt_us));
	EXPECT_NEAR(integral(2), true_rotation_vector(axis_rate, 0.005)(2), 1e-6f);
}

} // namespace
