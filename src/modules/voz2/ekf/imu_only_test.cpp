/*
 * Whole filter runs on the IMU alone (seeded noise, test clock): the synthetic observations
 * must keep the solution bounded and learn what can be learned without aiding.
 */
#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace estimator;

namespace
{

constexpr double kImuOnlyDeg = M_PI / 180.0;
constexpr float kImuDt = 0.005f; // 200 Hz
constexpr uint64_t kImuDtUs = 5000;

/* The body's attitude and specific force (body axes) over time, seconds from the run's start. */
struct Motion {
	std::function<Quatf(double)> attitude;
	std::function<Vector3f(double)> specific_force;
};

/* A level, still body. */
Motion still()
{
	return {[](double) { return Quatf(1.f, 0.f, 0.f, 0.f); },
		[](double) { return Vector3f(0.f, 0.f, -CONSTANTS_ONE_G); }};
}

/*
 * Hover with a roll sway of `amplitude` at `frequency`: the thrust along body -z carries the
 * weight, so its horizontal part accelerates the body sideways.
 */
Motion sway(double amplitude, double frequency, double start)
{
	auto phi = [ = ](double t) { return (t < start) ? 0.0 : amplitude * sin(2.0 * M_PI * frequency * (t - start)); };
	return {[ = ](double t) { return Quatf(matrix::Eulerf(static_cast<float>(phi(t)), 0.f, 0.f)); },
		[ = ](double t) { return Vector3f(0.f, 0.f, static_cast<float>(-CONSTANTS_ONE_G / cos(phi(t)))); }};
}

/* A seeded IMU with constant gyro bias and white noise, sampling a motion. */
class ImuSimulator
{
public:
	ImuSimulator(unsigned seed, const Vector3f &gyro_bias, float gyro_noise, float accel_noise) :
		_rng(seed), _gyro_bias(gyro_bias), _gyro_noise(gyro_noise), _accel_noise(accel_noise) {}

	imuSample sample(const Motion &m, uint64_t time_us, double t_end)
	{
		const double t_start = t_end - kImuDt;

		// rotation of the body over the interval, in body axes
		const Quatf dq = m.attitude(t_start).inversed() * m.attitude(t_end);
		const Vector3f delta_ang_true = matrix::AxisAnglef(dq.canonical());

		// specific force integrated over ten sub-steps in the body axes of the interval's end
		Vector3f delta_vel_true{};
		const Dcmf R_end_inv = Dcmf(m.attitude(t_end)).transpose();

		for (int k = 0; k < 10; k++) {
			const double t = t_start + (k + 0.5) * kImuDt / 10.0;
			delta_vel_true += R_end_inv * (Dcmf(m.attitude(t)) * m.specific_force(t)) * (kImuDt / 10.f);
		}

		imuSample s{};
		s.time_us = time_us;
		s.delta_ang_dt = kImuDt;
		s.delta_vel_dt = kImuDt;

		for (unsigned i = 0; i < 3; i++) {
			s.delta_ang(i) = delta_ang_true(i) + (_gyro_bias(i) + _gyro_noise * _n(_rng)) * kImuDt;
			s.delta_vel(i) = delta_vel_true(i) + _accel_noise * _n(_rng) * kImuDt;
		}

		return s;
	}

private:
	std::mt19937 _rng;
	std::normal_distribution<float> _n{0.f, 1.f};
	Vector3f _gyro_bias;
	float _gyro_noise;
	float _accel_noise;
};

/* Angle between the estimated and the true down axis (tilt error), rad. */
float tiltError(const Quatf &estimate, const Quatf &truth)
{
	const Vector3f down_est = Dcmf(estimate).transpose() * Vector3f(0.f, 0.f, 1.f);
	const Vector3f down_true = Dcmf(truth).transpose() * Vector3f(0.f, 0.f, 1.f);
	return acosf(fminf(down_est.dot(down_true), 1.f));
}

/* Feeds the filter a motion with the vehicle flags; calls `each` after every filter step. */
struct FilterRun {
	TestEkf ekf;
	ImuSimulator imu;
	uint64_t time_us{1000000};
	double t{0.0};

	explicit FilterRun(const ImuSimulator &sim) : imu(sim) {}

	void fly(const Motion &m, double seconds, const systemFlagUpdate &flags,
		 const std::function<void(double truth_time)> &each = nullptr)
	{
		const int samples = static_cast<int>(seconds / kImuDt + 0.5);

		for (int i = 0; i < samples; i++) {
			time_us += kImuDtUs;
			t += kImuDt;
			ekf.setIMUData(imu.sample(m, time_us, t));

			systemFlagUpdate f = flags;
			f.time_us = time_us;
			ekf.setSystemFlagData(f);

			if (ekf.update() && each) {
				// the filter's state belongs to its delayed time
				each(t - static_cast<double>(time_us - ekf.time_delayed_us()) * 1e-6);
			}
		}
	}
};

systemFlagUpdate atRestOnGround()
{
	systemFlagUpdate f{};
	f.at_rest = true;
	f.in_air = false;
	return f;
}

systemFlagUpdate flying()
{
	systemFlagUpdate f{};
	f.in_air = true;
	return f;
}

TEST(ImuOnly, AtRestTheTiltAlignsAndTheGyroBiasIsLearned)
{
	const Vector3f bias(0.01f, 0.01f, 0.01f);
	FilterRun run(ImuSimulator(1, bias, 0.01f, 0.1f));
	run.ekf._params.voz2_imu_ctrl = 7;
	bool fake_pos_seen = false;

	run.fly(still(), 120.0, atRestOnGround(), [&](double) { fake_pos_seen |= run.ekf.control_status().flags.fake_pos; });

	const auto &f = run.ekf.control_status().flags;
	EXPECT_TRUE(f.tilt_align);
	EXPECT_TRUE(f.vehicle_at_rest);
	EXPECT_TRUE(f.valid_fake_pos);
	EXPECT_FALSE(f.fake_pos);
	EXPECT_FALSE(fake_pos_seen);

	for (unsigned i = 0; i < 3; i++) {
		EXPECT_NEAR(run.ekf.getGyroBias()(i), bias(i), 0.002f) << "axis " << i;
	}

	EXPECT_LT(tiltError(run.ekf.state().quat_nominal, Quatf(1.f, 0.f, 0.f, 0.f)), 1.f * kImuOnlyDeg);
	EXPECT_LT(run.ekf.state().vel.norm(), 0.05f);
}

TEST(ImuOnly, GravityFusionHoldsTheTiltOfAnUnaidedHover)
{
	const Motion hover = sway(10.0 * kImuOnlyDeg, 0.5, 5.0);
	FilterRun run(ImuSimulator(2, Vector3f(0.003f, -0.002f, 0.001f), 0.01f, 0.1f));
	run.ekf._params.voz2_imu_ctrl = 7;

	run.fly(hover, 5.0, atRestOnGround());
	ASSERT_TRUE(run.ekf.control_status().flags.tilt_align);
	const float altitude_start = run.ekf.getLatLonAlt().altitude();

	float max_tilt_error = 0.f;
	bool fake_pos_seen = false;
	bool fake_hgt_always = true;
	int gravity_fusions = 0;
	uint64_t last_gravity_fuse = 0;

	run.fly(hover, 60.0, flying(), [&](double truth_time) {
		max_tilt_error = fmaxf(max_tilt_error, tiltError(run.ekf.state().quat_nominal, hover.attitude(truth_time)));
		fake_pos_seen |= run.ekf.control_status().flags.fake_pos;
		fake_hgt_always &= run.ekf.control_status().flags.fake_hgt;

		if (run.ekf.aid_src_gravity().time_last_fuse != last_gravity_fuse) {
			last_gravity_fuse = run.ekf.aid_src_gravity().time_last_fuse;
			gravity_fusions++;
		}
	});

	EXPECT_TRUE(run.ekf.control_status().flags.gravity_vector);
	EXPECT_GT(gravity_fusions, 5000) << "fused at almost every one of the 6000 steps";
	EXPECT_LT(max_tilt_error, 2.f * kImuOnlyDeg);
	EXPECT_FALSE(fake_pos_seen);
	EXPECT_TRUE(fake_hgt_always);
	EXPECT_NEAR(run.ekf.getLatLonAlt().altitude(), altitude_start, 1.f);
}

TEST(ImuOnly, WithoutGravityFusionTheFakePositionStartsOnceTheTiltIsUncertain)
{
	FilterRun run(ImuSimulator(3, Vector3f(0.002f, 0.002f, -0.001f), 0.01f, 0.1f));
	run.ekf._params.voz2_imu_ctrl = 3;

	// On the ground the stillness observations align the tilt and learn the gyro bias.
	run.fly(still(), 20.0, atRestOnGround());
	ASSERT_TRUE(run.ekf.control_status().flags.tilt_align);
	ASSERT_FALSE(run.ekf.control_status().flags.gravity_vector);

	const float threshold = 0.0027415568f;
	ASSERT_LT(run.ekf.P(0, 0) + run.ekf.P(1, 1), threshold);

	// The fake position check sees the variance of its own filter step.
	double passed_at = -1.0;
	double started_at = -1.0;

	run.fly(still(), 120.0, flying(), [&](double truth_time) {
		if ((passed_at < 0.0) && (run.ekf.P(0, 0) + run.ekf.P(1, 1) > threshold)) {
			passed_at = truth_time;
		}

		if ((started_at < 0.0) && run.ekf.control_status().flags.fake_pos) {
			started_at = truth_time;
		}
	});

	ASSERT_GT(passed_at, 20.5) << "the tilt variance grows in flight";
	EXPECT_GE(started_at, passed_at);
	EXPECT_LE(started_at, passed_at + 0.25);
	EXPECT_TRUE(run.ekf.control_status().flags.fake_pos);
	EXPECT_FALSE(run.ekf.control_status().flags.valid_fake_pos);
}


/*
 * The tilt of a still vehicle that the land detector has not yet reported at rest is observed by
 * gravity fusion alone. At level each horizontal gravity axis observes one attitude error axis
 * (Jacobian 1) with the variance VOZ2_GRAV_NOISE² (1: the noise is given in g of a unit vector),
 * and the attitude error of that axis grows with the gyro bias error of the same axis
 * (δθ' = δθ − δb dt). Per axis this is a filter of two states, which the hand calculation below
 * runs step by step with the defaults: attitude variance 0.1² and gyro bias variance 0.1² at the
 * start, gyro noise 0.015 rad/s, gyro bias noise 0.001 rad/s² (added only below 0.015²), 10 ms
 * steps. Its attitude variance falls as 1/(1/P0 + n/R) at first, but the gyro bias error keeps
 * feeding it: the sum of the two axes' variances passes (3°)² in the test of step 2853, at 28.5 s.
 */
struct TiltAxisByHand {
	double att{0.01};  // attitude error variance, rad²
	double cross{0.0}; // attitude-bias covariance
	double bias{0.01}; // gyro bias variance, (rad/s)²

	void predict(double dt)
	{
		const double gyro_noise = 0.015;
		att += -2.0 * dt * cross + dt * dt * bias + (gyro_noise * dt) * (gyro_noise * dt);
		cross -= dt * bias;

		if (bias < gyro_noise * gyro_noise) {
			bias += (dt * 0.001) * (dt * 0.001);
		}
	}

	void fuse(double observation_variance)
	{
		const double s = att + observation_variance;
		const double k_att = att / s;
		const double k_bias = cross / s;
		bias -= k_bias * cross;
		cross -= k_att * cross;
		att -= k_att * att;
	}
};

TEST(ImuOnly, UntilRestIsReportedGravityFusionAlignsTheTiltAsCalculatedByHand)
{
	// No noise and no bias: the variances do not depend on the samples.
	FilterRun run(ImuSimulator(4, Vector3f(), 0.f, 0.f));
	run.ekf._params.voz2_imu_ctrl = 7; // VOZ2_IMU_CTRL's default: gravity fusion on
	ASSERT_FLOAT_EQ(run.ekf._params.voz2_angerr_init, 0.1f);
	ASSERT_FLOAT_EQ(run.ekf._params.voz2_gbias_init, 0.1f);
	ASSERT_FLOAT_EQ(run.ekf._params.voz2_gyr_noise, 0.015f);
	ASSERT_FLOAT_EQ(run.ekf._params.voz2_gyr_b_noise, 0.001f);
	ASSERT_FLOAT_EQ(run.ekf._params.voz2_grav_noise, 1.f);
	ASSERT_EQ(run.ekf._params.voz2_predict_us, 10000);

	TiltAxisByHand hand;
	const double threshold = 0.0027415568; // (3°)²
	int step = 0;
	int hand_aligned_step = 0;
	int filter_aligned_step = 0;
	double worst_ratio = 1.0;

	systemFlagUpdate on_ground{};
	run.fly(still(), 35.0, on_ground, [&](double) {
		step++;
		hand.predict(0.01);

		// the alignment test of a step comes before its gravity fusion
		if (hand_aligned_step == 0 && 2.0 * hand.att < threshold) {
			hand_aligned_step = step;
		}

		hand.fuse(1.0);

		if (filter_aligned_step == 0 && run.ekf.control_status().flags.tilt_align) {
			filter_aligned_step = step;
		}

		ASSERT_TRUE(run.ekf.control_status().flags.gravity_vector) << "step " << step;
		ASSERT_FALSE(run.ekf.control_status().flags.vehicle_at_rest);

		for (int axis = 0; axis < 2; axis++) {
			const double ratio = run.ekf.P(axis, axis) / hand.att;
			worst_ratio = fabs(ratio - 1.0) > fabs(worst_ratio - 1.0) ? ratio : worst_ratio;
		}
	});

	EXPECT_EQ(hand_aligned_step, 2853) << "28.5 s by hand";
	printf("tilt aligned from gravity alone: step %d by hand, step %d in the filter; attitude variance ratio at worst %.4f\n",
	       hand_aligned_step, filter_aligned_step, worst_ratio);
	EXPECT_NEAR(filter_aligned_step, hand_aligned_step, 2) << "the filter steps as the hand calculation";
	EXPECT_NEAR(worst_ratio, 1.0, 0.001) << "attitude variance of the filter over the hand calculation's, at worst";
}

/*
 * Reported at rest, the zero-velocity update (variance 1e-6 before the tilt is aligned) observes
 * the tilt through the velocity error that it builds: the first fusion pins the velocity, and by
 * the second, 0.2 s later, a tilt error of 0.1 rad would have made 0.2 m/s (g × 0.1 × 0.2 s)
 * against the 1e-3 m/s the update allows: the tilt aligns on that fusion.
 */
TEST(ImuOnly, ReportedAtRestTheTiltAlignsOnTheSecondZeroVelocityFusion)
{
	FilterRun run(ImuSimulator(5, Vector3f(), 0.f, 0.f));
	run.ekf._params.voz2_imu_ctrl = 7;
	int fusions = 0;
	uint64_t last_fuse = 0;
	int aligned_after_fusions = -1;

	run.fly(still(), 1.0, atRestOnGround(), [&](double) {
		// the alignment test of a step comes before its zero-velocity update
		if (aligned_after_fusions < 0 && run.ekf.control_status().flags.tilt_align) {
			aligned_after_fusions = fusions;
		}

		if (run.ekf._zero_velocity_update.time_last_fuse() != last_fuse) {
			last_fuse = run.ekf._zero_velocity_update.time_last_fuse();
			fusions++;
		}
	});

	EXPECT_EQ(aligned_after_fusions, 2);
	EXPECT_LT(run.ekf.P(0, 0) + run.ekf.P(1, 1), 0.0027415568f);
}

} // namespace
