#include "ekf_strapdown.h"
#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <voz2_sym/sym_models.hpp>

#include <cmath>
#include <random>

using namespace estimator;

namespace
{

constexpr unsigned kStateCount = State::size;
using MatrixD = matrix::Matrix<double, kStateCount, kStateCount>;
using Vector3d = matrix::Vector3<double>;
using Quatd = matrix::Quaternion<double>;

/*
 * A random covariance of a flying filter: correlated, positive definite, each block's variances
 * drawn from a range the filter sees in flight.
 */
MatrixD randomCovariance(std::mt19937 &rng)
{
	// log10 of the smallest and largest variance per error state
	static const double kRanges[kStateCount][2] = {
		{-5, -2}, {-5, -2}, {-5, -2},   // attitude, rad^2
		{-3, 0}, {-3, 0}, {-3, 0},      // velocity, (m/s)^2
		{-2, 1}, {-2, 1}, {-2, 1},      // position, m^2
		{-8, -5}, {-8, -5}, {-8, -5},   // gyro bias, (rad/s)^2
		{-5, -2}, {-5, -2}, {-5, -2},   // accelerometer bias, (m/s^2)^2
		{-5, -3}, {-5, -3}, {-5, -3},   // earth field, gauss^2
		{-5, -3}, {-5, -3}, {-5, -3},   // magnetometer bias, gauss^2
		{-2, 0}, {-2, 0},               // wind, (m/s)^2
		{-2, 1},                        // terrain, m^2
	};

	std::uniform_real_distribution<double> u(-1.0, 1.0);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	MatrixD correlation;

	// A random correlation matrix: B B^T with rows of unit length.
	MatrixD B;

	for (unsigned i = 0; i < kStateCount; i++) {
		double norm = 0.0;

		for (unsigned j = 0; j < kStateCount; j++) {
			B(i, j) = u(rng) + ((i == j) ? 3.0 : 0.0);
			norm += B(i, j) * B(i, j);
		}

		for (unsigned j = 0; j < kStateCount; j++) {
			B(i, j) /= std::sqrt(norm);
		}
	}

	correlation = B * B.transpose();

	double sigma[kStateCount];

	for (unsigned i = 0; i < kStateCount; i++) {
		const double log_var = kRanges[i][0] + (kRanges[i][1] - kRanges[i][0]) * unit(rng);
		sigma[i] = std::sqrt(std::pow(10.0, log_var));
	}

	MatrixD P;

	for (unsigned i = 0; i < kStateCount; i++) {
		for (unsigned j = 0; j < kStateCount; j++) {
			P(i, j) = correlation(i, j) * sigma[i] * sigma[j];
		}
	}

	return P;
}

struct RandomState {
	Quatd q;
	Vector3d vel, gyro_bias, accel_bias, mag_I, mag_B;
	double wind[2];
	double terrain;

	matrix::Matrix<double, 25, 1> vector() const
	{
		matrix::Matrix<double, 25, 1> v;
		unsigned k = 0;

		for (unsigned i = 0; i < 4; i++) { v(k++, 0) = q(i); }

		for (unsigned i = 0; i < 3; i++) { v(k++, 0) = vel(i); }

		for (unsigned i = 0; i < 3; i++) { v(k++, 0) = 0.0; } // position: held at 0 north and east

		for (const Vector3d *b : {&gyro_bias, &accel_bias, &mag_I, &mag_B}) {
			for (unsigned i = 0; i < 3; i++) { v(k++, 0) = (*b)(i); }
		}

		v(k++, 0) = wind[0];
		v(k++, 0) = wind[1];
		v(k, 0) = terrain;
		return v;
	}
};

RandomState randomState(std::mt19937 &rng)
{
	std::uniform_real_distribution<double> u(-1.0, 1.0);
	RandomState s;
	s.q = Quatd(matrix::Euler<double>(0.6 * u(rng), 0.6 * u(rng), M_PI * u(rng)));
	s.vel = Vector3d(15 * u(rng), 15 * u(rng), 3 * u(rng));
	s.gyro_bias = Vector3d(0.05 * u(rng), 0.05 * u(rng), 0.05 * u(rng));
	s.accel_bias = Vector3d(0.3 * u(rng), 0.3 * u(rng), 0.3 * u(rng));
	s.mag_I = Vector3d(0.2 + 0.1 * u(rng), 0.05 * u(rng), 0.4 + 0.1 * u(rng));
	s.mag_B = Vector3d(0.05 * u(rng), 0.05 * u(rng), 0.05 * u(rng));
	s.wind[0] = 8 * u(rng);
	s.wind[1] = 8 * u(rng);
	s.terrain = 20 * u(rng);
	return s;
}

/* Error state after one strapdown step from a nominal state moved by the error `dx`. */
matrix::Vector<double, kStateCount> propagatedError(const RandomState &s, const matrix::Vector<double, kStateCount> &dx,
		const Vector3d &rate, const Vector3d &force, double dt)
{
	const Vector3d zero{};
	const auto nominal = strapdownStep<double>(s.q, s.vel, s.gyro_bias, s.accel_bias, rate * dt, dt, force * dt, dt,
			     zero, zero);

	const Quatd q_perturbed = Quatd(matrix::AxisAngle<double>(dx(0), dx(1), dx(2))) * s.q; // earth side
	const Vector3d vel_perturbed = s.vel + Vector3d(dx(3), dx(4), dx(5));
	const Vector3d gyro_bias = s.gyro_bias + Vector3d(dx(9), dx(10), dx(11));
	const Vector3d accel_bias = s.accel_bias + Vector3d(dx(12), dx(13), dx(14));
	const auto perturbed = strapdownStep<double>(q_perturbed, vel_perturbed, gyro_bias, accel_bias, rate * dt, dt,
			       force * dt, dt, zero, zero);

	matrix::Vector<double, kStateCount> error = dx; // biases, field, wind and terrain errors carry over
	const Vector3d attitude_error(matrix::AxisAngle<double>(perturbed.quat * nominal.quat.inversed()));

	for (unsigned i = 0; i < 3; i++) {
		error(i) = attitude_error(i);
		error(3 + i) = perturbed.vel(i) - nominal.vel(i);
		error(6 + i) = dx(6 + i) + perturbed.delta_pos(i) - nominal.delta_pos(i);
	}

	return error;
}

TEST(CovariancePrediction, ClosedFormMatchesADenseProductWithTheStepsJacobian)
{
	std::mt19937 rng(20240611);
	std::uniform_real_distribution<double> u(-1.0, 1.0);
	const double dt = 0.01;
	const double gyro_var = 0.015 * 0.015;

	for (int trial = 0; trial < 20; trial++) {
		SCOPED_TRACE(trial);
		const RandomState s = randomState(rng);
		const MatrixD P = randomCovariance(rng);
		const Vector3d rate(0.5 * u(rng), 0.5 * u(rng), 0.5 * u(rng));
		const Vector3d force = Vector3d(3 * u(rng), 3 * u(rng), -9.80665 + 3 * u(rng));
		const Vector3d accel_var(0.35 * 0.35, (trial % 3 == 0) ? 24.01 : 0.35 * 0.35, 0.5);

		// F column by column from central differences of the strapdown step.
		MatrixD F;
		const double h = 1e-6;

		for (unsigned j = 0; j < kStateCount; j++) {
			matrix::Vector<double, kStateCount> dx;
			dx(j) = h;
			const auto up = propagatedError(s, dx, rate, force, dt);
			dx(j) = -h;
			const auto down = propagatedError(s, dx, rate, force, dt);

			for (unsigned i = 0; i < kStateCount; i++) {
				F(i, j) = (up(i) - down(i)) / (2 * h);
			}
		}

		const matrix::Dcm<double> R(s.q);
		MatrixD Q;

		for (unsigned i = 0; i < 3; i++) {
			Q(i, i) = gyro_var * dt * dt;

			for (unsigned j = 0; j < 3; j++) {
				for (unsigned k = 0; k < 3; k++) {
					Q(3 + i, 3 + j) += R(i, k) * R(j, k) * accel_var(k) * dt * dt;
				}
			}
		}

		const MatrixD reference = F * P * F.transpose() + Q;
		const MatrixD closed = sym::PredictCovariance(s.vector(), P, force, accel_var, rate, gyro_var, dt);

		// The model leaves out second-order terms of the step (dt^2 in position, the attitude
		// change within the step in the bias coupling); entries agree relative to their scale.
		for (unsigned i = 0; i < kStateCount; i++) {
			for (unsigned j = 0; j < kStateCount; j++) {
				const double scale = std::sqrt(reference(i, i) * reference(j, j));

				if (j >= i) {
					EXPECT_NEAR(closed(i, j), reference(i, j), 1e-3 * scale) << "(" << i << ", " << j << ")";

				} else {
					EXPECT_EQ(closed(i, j), 0.0) << "lower triangle (" << i << ", " << j << ")";
				}
			}
		}
	}
}

/* One covariance prediction on a filter with a chosen covariance; returns the new covariance. */
Ekf::SquareMatrixState predictOnce(TestEkf &ekf, const imuSample &sample)
{
	ekf._filter_initialised = true;
	ekf.predictCovariance(sample);
	return ekf.covariances();
}

TEST(CovariancePrediction, ClippingOrABadVerticalAccelerometerRaisesTheAccelerometerNoise)
{
	struct Case {
		const char *name;
		int clipping_axis;
		bool bad_vertical;
		float expected[3];
	};

	const float normal = 0.35f * 0.35f;
	const Case cases[] = {
		{"clean", -1, false, {normal, normal, normal}},
		{"x clipping", 0, false, {24.01f, normal, normal}},
		{"bad vertical acceleration", -1, true, {24.01f, 24.01f, 24.01f}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		ekf._params.voz2_acc_noise = 0.35f;
		ekf._fault_status.flags.bad_acc_vertical = c.bad_vertical;
		ekf.P.setZero();
		imuSample s = imuSampleOf(1000000, Vector3f{}, kLevelForce, 0.01f);

		if (c.clipping_axis >= 0) {
			s.delta_vel_clipping[c.clipping_axis] = true;
		}

		// From zero covariance the velocity variance is sigma_a^2 dt^2 alone (level attitude).
		const Ekf::SquareMatrixState P = predictOnce(ekf, s);

		for (unsigned i = 0; i < 3; i++) {
			EXPECT_NEAR(P(3 + i, 3 + i), c.expected[i] * 1e-4f, 1e-9f) << "axis " << i;
		}
	}
}

TEST(CovariancePrediction, BiasFieldWindAndTerrainNoiseFollowTheirCaps)
{
	TestEkf ekf;
	ekf.initialiseCovariance();
	const parameters &p = ekf._params;
	const float dt = 0.01f;
	const float gyro_var = p.voz2_gyr_noise * p.voz2_gyr_noise;

	// gyro bias: x at 2 sigma_g^2 gets nothing, y below the cap gets (dt gyr_b_noise)^2
	ekf.P(9, 9) = 2.f * gyro_var;
	ekf.P(10, 10) = 0.5f * gyro_var;
	// earth field below its cap, magnetometer bias above it
	ekf.P(15, 15) = 1e-4f;
	ekf.P(18, 18) = 0.01f;
	ekf.P(21, 21) = 0.5f;
	ekf._state.vel = Vector3f(3.f, 4.f, -4.f);

	Ekf::SquareMatrixState before = ekf.covariances();
	const Ekf::SquareMatrixState P = predictOnce(ekf, imuSampleOf(1000000, Vector3f{}, kLevelForce, dt));

	EXPECT_FLOAT_EQ(P(9, 9), before(9, 9));
	EXPECT_FLOAT_EQ(P(10, 10), before(10, 10) + (dt * p.voz2_gyr_b_noise) * (dt * p.voz2_gyr_b_noise));
	EXPECT_FLOAT_EQ(P(15, 15), before(15, 15) + (dt * p.voz2_mag_e_noise) * (dt * p.voz2_mag_e_noise));
	EXPECT_FLOAT_EQ(P(18, 18), before(18, 18));

	// wind: noise grows with the filtered vertical speed (time constant 10 s)
	const float height_rate = -4.f * dt / (dt + 10.f);
	const float nsd = p.voz2_wind_nsd * (1.f + 0.5f * fabsf(height_rate));
	EXPECT_FLOAT_EQ(P(21, 21), before(21, 21) + nsd * nsd * dt);

	// terrain: random walk plus gradient times horizontal speed (5 m/s)
	const float terrain_noise = (dt * p.voz2_terr_noise) * (dt * p.voz2_terr_noise)
				    + (dt * p.voz2_terr_grad) * (dt * p.voz2_terr_grad) * 25.f;
	EXPECT_FLOAT_EQ(P(23, 23), before(23, 23) + terrain_noise);

	// With the range finder as height reference the terrain variance is frozen.
	ekf._height_sensor_ref = HeightSensor::RANGE;
	before = ekf.covariances();
	EXPECT_EQ(predictOnce(ekf, imuSampleOf(1010000, Vector3f{}, kLevelForce, dt))(23, 23), before(23, 23));
}

TEST(VarianceLimits, BlocksAreLimitedWithinTheirRangeAndRatio)
{
	struct Case {
		const char *name;
		IdxDof block;
		float variances[3];
		float expected[3];
		bool mag;
		bool wind;
	};

	const float r = 10.f / 11.f;
	const Case cases[] = {
		{"gyro bias above 1: one reduction by 10/11, the others to the ratio floor", State::gyro_bias,
			{2.f, 1e-12f, 1e-12f}, {2.f * r, 1e-6f, 1e-6f}, false, false},
		{"gyro bias all tiny: the absolute floor", State::gyro_bias, {1e-12f, 1e-12f, 1e-12f}, {1e-9f, 1e-9f, 1e-9f}, false, false},
		{"accelerometer bias: floor at largest / 1e6", State::accel_bias, {0.5f, 1e-12f, 0.01f}, {0.5f, 5e-7f, 0.01f}, false, false},
		{"attitude above 1", State::quat_nominal, {2.f, 0.5f, 1e-12f}, {2.f * r, 0.5f, 1e-9f}, false, false},
		{"velocity floor", State::vel, {1e-8f, 1.f, 1e7f}, {1e-6f, 1.f, 1e7f * r}, false, false},
		{"field held while mag is off", State::mag_I, {2.f, 1e-9f, 0.1f}, {2.f, 1e-9f, 0.1f}, false, false},
		{"field limited while mag is on", State::mag_I, {2.f, 1e-9f, 0.1f}, {2.f * r, 1e-6f, 0.1f}, true, false},
		{"wind held while wind is off", State::wind_vel, {1e-9f, 2e6f, 0.f}, {1e-9f, 2e6f, 0.f}, false, false},
		{"wind limited while wind is on", State::wind_vel, {1e-9f, 2e6f, 0.f}, {1.f, 1e6f * 2.f * r, 0.f}, false, true},
		{"terrain", State::terrain, {2e4f, 0.f, 0.f}, {2e4f * r, 0.f, 0.f}, false, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		ekf.P.setZero();

		for (unsigned i = 0; i < kStateCount; i++) {
			ekf.P(i, i) = 1e-2f; // everything else inside its limits
		}

		for (unsigned i = 0; i < c.block.dof; i++) {
			ekf.P(c.block.idx + i, c.block.idx + i) = c.variances[i];
		}

		ekf._control_status.flags.mag = c.mag;
		ekf._control_status.flags.wind = c.wind;
		ekf.constrainStateVariances();

		for (unsigned i = 0; i < c.block.dof; i++) {
			EXPECT_NEAR(ekf.P(c.block.idx + i, c.block.idx + i), c.expected[i], 1e-6f * fabsf(c.expected[i]) + 1e-15f)
					<< "state " << c.block.idx + i;
		}
	}
}

TEST(VarianceLimits, AReductionKeepsCorrelatedStatesConsistent)
{
	TestEkf ekf;
	ekf.P.setZero();

	for (unsigned i = 0; i < kStateCount; i++) {
		ekf.P(i, i) = 1e-2f;
	}

	// gyro bias x above its limit, correlated with y
	ekf.P(9, 9) = 2.f;
	ekf.P(10, 10) = 1.f;
	ekf.P(9, 10) = ekf.P(10, 9) = 1.f;
	const Vector3f gyro_bias(0.01f, 0.02f, 0.03f);
	ekf._state.gyro_bias = gyro_bias;

	ekf.constrainStateVar(State::gyro_bias, 1e-9f, 1.f);

	// As a fusion of the state with a variance of 10 v: y loses P(9,10)^2 / (11 v).
	EXPECT_FLOAT_EQ(ekf.P(9, 9), 2.f * 10.f / 11.f);
	EXPECT_FLOAT_EQ(ekf.P(10, 10), 1.f - 1.f / 22.f);
	EXPECT_FLOAT_EQ(ekf.P(9, 10), ekf.P(10, 9));
	EXPECT_FLOAT_EQ(ekf.P(9, 10), 1.f * 10.f / 11.f);
	// a zero innovation moves no state
	EXPECT_EQ((ekf.state().gyro_bias - gyro_bias).norm(), 0.f);
}

/* Positive semi-definite within single precision: the correlation matrix (unit diagonal) plus a
 * small margin has a Cholesky factor. */
bool positiveSemiDefinite(const Ekf::SquareMatrixState &P, double margin)
{
	MatrixD C;

	for (unsigned i = 0; i < kStateCount; i++) {
		for (unsigned j = 0; j < kStateCount; j++) {
			C(i, j) = double(P(i, j)) / std::sqrt(double(P(i, i)) * double(P(j, j)));
		}

		C(i, i) += margin;
	}

	for (unsigned j = 0; j < kStateCount; j++) {
		double d = C(j, j);

		for (unsigned k = 0; k < j; k++) {
			d -= C(j, k) * C(j, k);
		}

		if (!(d > 0.0)) {
			return false;
		}

		C(j, j) = std::sqrt(d);

		for (unsigned i = j + 1; i < kStateCount; i++) {
			double v = C(i, j);

			for (unsigned k = 0; k < j; k++) {
				v -= C(i, k) * C(j, k);
			}

			C(i, j) = v / C(j, j);
		}
	}

	return true;
}

TEST(CovariancePrediction, StaysSymmetricAndPositiveOverManyRandomSteps)
{
	TestEkf ekf;
	ekf._gpos = LatLonAlt(47.0, 8.0, 400.f);
	ekf.initialiseCovariance();
	ekf._filter_initialised = true;
	ekf._control_status.flags.mag = true;
	ekf._control_status.flags.wind = true;

	std::mt19937 rng(7);
	std::uniform_real_distribution<float> u(-1.f, 1.f);
	uint64_t t = 1000000;
	int psd_failures = 0;
	float worst_norm_error = 0.f;

	for (int step = 0; step < 100000; step++) {
		t += 10000;
		imuSample s = imuSampleOf(t, Vector3f(2.f * u(rng), 2.f * u(rng), 2.f * u(rng)),
					  kLevelForce + Vector3f(5.f * u(rng), 5.f * u(rng), 5.f * u(rng)), 0.008f + 0.004f * (u(rng) + 1.f));
		s.delta_vel_clipping[step % 3] = (step % 97 == 0);

		ekf.updateIMUBiasInhibit(s);
		ekf.predictCovariance(s);
		ekf.predictState(s);

		// bounded velocities keep the run physical
		if (ekf.state().vel.norm() > 50.f) {
			ekf._state.vel *= 0.5f;
		}

		const Ekf::SquareMatrixState &P = ekf.covariances();

		for (unsigned i = 0; i < kStateCount; i++) {
			for (unsigned j = 0; j < i; j++) {
				ASSERT_EQ(P(i, j), P(j, i)) << "step " << step << " (" << i << ", " << j << ")";
			}
		}

		worst_norm_error = fmaxf(worst_norm_error, fabsf(ekf.state().quat_nominal.norm() - 1.f));

		if (step % 1000 == 999 && !positiveSemiDefinite(P, 1e-4)) {
			psd_failures++;
		}
	}

	EXPECT_EQ(psd_failures, 0);
	EXPECT_LT(worst_norm_error, 1e-6f);
	EXPECT_TRUE(ekf.covariances().isAllFinite());
}

} // namespace
