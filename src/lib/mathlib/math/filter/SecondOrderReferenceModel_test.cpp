#include <gtest/gtest.h>

#include <lib/mathlib/math/filter/SecondOrderReferenceModel.hpp>
#include <matrix/math.hpp>

#include <cmath>
#include <limits>

namespace
{

using Model = math::SecondOrderReferenceModel<float>;

/* Unit step response of w^2 / (s^2 + 2 zeta w s + w^2), zeta < 1: position, rate, acceleration. */
struct Analytic {
	double w, zeta;

	double wd() const { return w * std::sqrt(1.0 - zeta * zeta); }
	double r() const { return zeta / std::sqrt(1.0 - zeta * zeta); }
	double x(double t) const { return 1.0 - std::exp(-zeta * w * t) * (std::cos(wd() * t) + r() * std::sin(wd() * t)); }
	double v(double t) const { return w / std::sqrt(1.0 - zeta * zeta) * std::exp(-zeta * w * t) * std::sin(wd() * t); }
	double a(double t) const { return w * w * std::exp(-zeta * w * t) * (std::cos(wd() * t) - r() * std::sin(wd() * t)); }
};

TEST(SecondOrderReferenceModel, StepResponseFollowsTheContinuousModel)
{
	struct Case {
		const char *name;
		Model::DiscretizationMethod method;
		double w, zeta, dt;
		double state_tol, rate_tol, accel_tol;
	};
	// Bilinear errors are of order (w dt)^2, forward Euler of order w dt, relative to the
	// magnitudes 1, w and w^2 of state, rate and acceleration.
	const Case cases[] = {
		{"bilinear, Butterworth", Model::DiscretizationMethod::kBilinear, 10.0, M_SQRT1_2, 0.001, 1e-3, 1e-2, 1.0},
		{"bilinear, light damping", Model::DiscretizationMethod::kBilinear, 4.0, 0.2, 0.002, 1e-3, 1e-2, 0.2},
		{"forward Euler", Model::DiscretizationMethod::kForwardEuler, 10.0, M_SQRT1_2, 0.0005, 1e-2, 0.1, 2.0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Model model;
		ASSERT_TRUE(model.setParameters(c.w, c.zeta));
		model.setDiscretizationMethod(c.method);
		model.reset(0.f, 0.f);

		const Analytic truth{c.w, c.zeta};
		const int steps = static_cast<int>(3.0 / c.dt);

		for (int n = 1; n <= steps; n++) {
			model.update(c.dt, 1.f, 0.f);

			// The model holds the previous sample over each step, so the step reaches it one
			// step late: after n updates it stands at t = (n - 1) dt.
			const double t = (n - 1) * c.dt;

			if (n % 100 == 0) {
				SCOPED_TRACE(t);
				ASSERT_NEAR(model.getState(), truth.x(t), c.state_tol);
				ASSERT_NEAR(model.getRate(), truth.v(t), c.rate_tol);
				ASSERT_NEAR(model.getAccel(), truth.a(t), c.accel_tol);
			}
		}
	}
}

TEST(SecondOrderReferenceModel, LongestTimeStepComesFromTheBandwidth)
{
	// The -3 dB bandwidth of a second-order low-pass is w at zeta = 1/sqrt(2) (Butterworth) and
	// w sqrt(sqrt(2) - 1) = 0.6436 w at zeta = 1; the step limit is 1/(4 bandwidth).
	Model model;
	ASSERT_TRUE(model.setParameters(1.f, static_cast<float>(M_SQRT1_2)));
	EXPECT_NEAR(model.getMaxTimeStep(), 0.25f, 1e-5f);

	ASSERT_TRUE(model.setParameters(2.f, 1.f));
	EXPECT_NEAR(model.getMaxTimeStep(), 1.f / (4.f * 2.f * 0.6435943f), 1e-5f);

	struct Case {
		const char *name;
		float w, zeta;
	};
	const Case invalid[] = {
		{"zero frequency", 0.f, 0.7f},
		{"negative frequency", -1.f, 0.7f},
		{"negative damping", 1.f, -0.1f},
		{"NaN frequency", std::numeric_limits<float>::quiet_NaN(), 0.7f},
		{"infinite damping", 1.f, INFINITY},
	};

	for (const Case &c : invalid) {
		SCOPED_TRACE(c.name);
		EXPECT_FALSE(model.setParameters(c.w, c.zeta));
		EXPECT_NEAR(model.getMaxTimeStep(), 1.f / (4.f * 2.f * 0.6435943f), 1e-5f);
	}
}

TEST(SecondOrderReferenceModel, BadTimeStepResetsToTheSamples)
{
	struct Case {
		const char *name;
		float dt;
	};
	const Case cases[] = {
		{"negative", -0.01f},
		{"above the limit", 0.3f},
		{"NaN", std::numeric_limits<float>::quiet_NaN()},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Model model(1.f, static_cast<float>(M_SQRT1_2)); // limit 0.25 s
		model.reset(0.f, 0.f);

		for (int i = 0; i < 10; i++) {
			model.update(0.01f, 5.f, 0.f);
		}

		model.update(c.dt, -2.f, 3.f);
		EXPECT_EQ(model.getState(), -2.f);
		EXPECT_EQ(model.getRate(), 3.f);
		EXPECT_EQ(model.getAccel(), 0.f);

		// A zero-length step after the reset leaves state and rate where the reset put them.
		model.update(0.f, -2.f, 3.f);
		EXPECT_FLOAT_EQ(model.getState(), -2.f);
		EXPECT_FLOAT_EQ(model.getRate(), 3.f);
	}
}

TEST(SecondOrderReferenceModel, ZeroTimeStepOnlyRefreshesTheAcceleration)
{
	Model model(2.f, 0.5f); // k = 4, c = 2
	model.reset(1.f, 0.f);
	model.update(0.f, 3.f, 1.f);
	EXPECT_EQ(model.getState(), 1.f);
	EXPECT_EQ(model.getRate(), 0.f);
	// accel = 4 (3 - 1) + 2 (1 - 0)
	EXPECT_FLOAT_EQ(model.getAccel(), 10.f);
}

TEST(SecondOrderReferenceModel, VectorModelMatchesOneModelPerAxis)
{
	math::SecondOrderReferenceModel<matrix::Vector3f> vector_model(3.f, 0.8f);
	Model axis[3] {{3.f, 0.8f}, {3.f, 0.8f}, {3.f, 0.8f}};
	const matrix::Vector3f start(1.f, -2.f, 0.5f);
	vector_model.reset(start, matrix::Vector3f(0.f, 1.f, 0.f));

	for (int i = 0; i < 3; i++) {
		axis[i].reset(start(i), i == 1 ? 1.f : 0.f);
	}

	for (int n = 0; n < 300; n++) {
		const matrix::Vector3f sample(std::sin(0.02f * n), 3.f, -0.01f * n);
		const matrix::Vector3f rate(0.02f * std::cos(0.02f * n), 0.f, -0.01f);
		vector_model.update(0.01f, sample, rate);

		for (int i = 0; i < 3; i++) {
			axis[i].update(0.01f, sample(i), rate(i));
			// The vector arithmetic groups the products like the scalar code: 1e-6 covers any
			// fused multiply-add difference.
			ASSERT_NEAR(vector_model.getState()(i), axis[i].getState(), 1e-6f) << n;
			ASSERT_NEAR(vector_model.getRate()(i), axis[i].getRate(), 1e-6f) << n;
			ASSERT_NEAR(vector_model.getAccel()(i), axis[i].getAccel(), 1e-5f) << n;
		}
	}
}

} // namespace
