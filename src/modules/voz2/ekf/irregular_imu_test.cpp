/*
 * The whole filter fed by an IMU whose samples come at irregular intervals (jitter, gaps longer
 * than the prediction step allows): a vehicle hovering still must keep a still, level solution
 * whatever the timing, as it does with a steady IMU.
 */
#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace estimator;

namespace
{

// A still, level body: the IMU measures the gyro bias and the specific force that carries the
// weight, nothing else.
const Vector3f kGyroBias(0.01f, -0.01f, 0.02f); // rad/s
const Vector3f kSpecificForce(0.f, 0.f, -CONSTANTS_ONE_G);

imuSample stillImu(uint64_t time_us, float dt)
{
	imuSample s{};
	s.time_us = time_us;
	s.delta_ang = kGyroBias * dt;
	s.delta_vel = kSpecificForce * dt;
	s.delta_ang_dt = dt;
	s.delta_vel_dt = dt;
	return s;
}

systemFlagUpdate flags(uint64_t time_us, bool in_air)
{
	systemFlagUpdate f{};
	f.time_us = time_us;
	f.at_rest = !in_air;
	f.in_air = in_air;
	return f;
}

/* Interval (s) of the IMU sample with index `i`. */
using Timing = std::function<float(int i)>;

struct HoverRun {
	TestEkf ekf;
	uint64_t time_us{1000000};

	/* Feeds `seconds` of IMU samples; `each` sees the filter after every step. */
	void fly(double seconds, bool in_air, const Timing &timing, const std::function<void()> &each = nullptr)
	{
		const uint64_t end_us = time_us + static_cast<uint64_t>(seconds * 1e6);

		for (int i = 0; time_us < end_us; i++) {
			const float dt = timing(i);
			time_us += static_cast<uint64_t>(dt * 1e6f + 0.5f);
			ekf.setIMUData(stillImu(time_us, dt));
			ekf.setSystemFlagData(flags(time_us, in_air));

			if (ekf.update() && each) {
				each();
			}
		}
	}
};

float tiltOf(const Quatf &q)
{
	const Vector3f down = Dcmf(q).transpose() * Vector3f(0.f, 0.f, 1.f);
	return acosf(fminf(down(2), 1.f));
}

TEST(IrregularImu, AStillHoverStaysStillAndLevelWhateverTheSampleTiming)
{
	struct Case {
		const char *name;
		Timing timing;
	};

	std::mt19937 rng(7);
	std::uniform_real_distribution<float> jitter(0.002f, 0.03f);

	const Case cases[] = {
		{"steady 200 Hz", [](int) { return 0.005f; }},
		{"100 Hz with a 35 ms gap every 20 samples", [](int i) { return (i % 20 == 19) ? 0.035f : 0.01f; }},
		{"100 Hz with a 100 ms dropout every half second", [](int i) { return (i % 40 == 39) ? 0.1f : 0.01f; }},
		{"intervals drawn between 2 and 30 ms", [&](int) { return jitter(rng); }},
		{"125 Hz with every 4th sample 4.5 ms", [](int i) { return (i % 4 == 3) ? 0.0045f : 0.008f; }},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		HoverRun run;
		// No bias learning and no gravity fusion: only the prediction and the observations that
		// hold an unaided filter (stillness on the ground, the fake position and height in the air).
		run.ekf._params.voz2_imu_ctrl = 0;

		// Aligned on the ground with a steady IMU and the gyro bias known.
		const Timing steady = [](int) { return 0.005f; };
		run.fly(0.5, false, steady);
		run.ekf._state.gyro_bias = kGyroBias;
		run.fly(5.0, false, steady);
		ASSERT_TRUE(run.ekf.control_status().flags.tilt_align);
		const float yaw_start = matrix::Eulerf(run.ekf.state().quat_nominal).psi();

		float max_vel_error = 0.f;
		float max_tilt = 0.f;

		run.fly(30.0, true, c.timing, [&]() {
			max_vel_error = fmaxf(max_vel_error, run.ekf.state().vel.norm());
			max_tilt = fmaxf(max_tilt, tiltOf(run.ekf.state().quat_nominal));
		});

		const float yaw_drift = matrix::wrap_pi(matrix::Eulerf(run.ekf.state().quat_nominal).psi() - yaw_start);

		EXPECT_LT(max_vel_error, 0.02f);
		EXPECT_LT(max_tilt, 0.002f);
		EXPECT_LT(fabsf(yaw_drift), 0.002f);
	}
}

} // namespace
