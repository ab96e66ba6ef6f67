#include "lm_fit.hpp"
#include "mag_calibration.hpp"

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <vector>

using matrix::Vector3f;

namespace
{

// Points spread over a sphere (a spiral from pole to pole), mapped through an ellipsoid: the
// raw sample p whose S * (p - offset) lies on the sphere of the radius.
struct Samples {
	std::vector<float> x, y, z;
};

Samples ellipsoid_samples(unsigned n, float radius, const Vector3f &offset, const matrix::SquareMatrix3f &s)
{
	Samples out;
	matrix::SquareMatrix3f s_inv;
	EXPECT_TRUE(matrix::inv(s, s_inv));

	for (unsigned k = 0; k < n; k++) {
		const float h = -1.f + 2.f * (static_cast<float>(k) + 0.5f) / static_cast<float>(n);
		const float theta = acosf(h);
		const float phi = 3.6f * sqrtf(static_cast<float>(n)) * theta;
		const Vector3f c = Vector3f{sinf(theta) * cosf(phi), sinf(theta) * sinf(phi), cosf(theta)} * radius;
		const Vector3f p = s_inv * c + offset;
		out.x.push_back(p(0));
		out.y.push_back(p(1));
		out.z.push_back(p(2));
	}

	return out;
}

matrix::SquareMatrix3f identity()
{
	matrix::SquareMatrix3f s;
	s.setIdentity();
	return s;
}

TEST(LmMagFit, ASphereConvergesToItsOffsetAndRadius)
{
	const Vector3f offset{0.1f, -0.05f, 0.2f};
	const Samples s = ellipsoid_samples(240, 0.4f, offset, identity());
	sphere_params params;
	params.radius = 0.2f;
	int steps = 0;
	ASSERT_EQ(lm_mag_fit(s.x.data(), s.y.data(), s.z.data(), 240, params, false, &steps), 0);
	EXPECT_EQ(steps, 12);

	EXPECT_NEAR(params.radius, 0.4f, 1e-3f);

	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(params.offset(i), offset(i), 1e-3f) << i;
	}

	// The driver never reports before the twelfth step, although these samples fit in fewer.
	sphere_params stepped;
	stepped.radius = 0.2f;
	iteration_result result;
	int first_converged = -1;

	for (int i = 0; i < 12 && first_converged < 0; i++) {
		lm_sphere_fit_iteration(s.x.data(), s.y.data(), s.z.data(), 240, stepped, result);

		if (result.result == 0 && stepped.radius > 0.2f && stepped.radius < 0.7f && result.cost < 0.01f) {
			first_converged = i;
		}
	}

	EXPECT_GE(first_converged, 0);
	EXPECT_LT(first_converged, 11) << "the samples fit before the twelfth step already";
}

TEST(LmMagFit, ARadiusOutsideTheRangeNeverConverges)
{
	const Samples s = ellipsoid_samples(240, 0.8f, Vector3f{0.1f, -0.05f, 0.2f}, identity());
	sphere_params params;
	params.radius = 0.5f;
	EXPECT_EQ(lm_mag_fit(s.x.data(), s.y.data(), s.z.data(), 240, params, false), 1);
	EXPECT_NEAR(params.radius, 0.8f, 1e-2f) << "the last accepted step is kept";
}

TEST(LmMagFit, TheEllipsoidModelFindsTheSoftIronMatrix)
{
	matrix::SquareMatrix3f soft;
	soft.setIdentity();
	soft(0, 0) = 1.1f;
	soft(1, 1) = 0.92f;
	soft(2, 2) = 1.04f;
	soft(0, 1) = soft(1, 0) = 0.03f;
	soft(0, 2) = soft(2, 0) = -0.02f;
	soft(1, 2) = soft(2, 1) = 0.01f;
	const Vector3f offset{0.1f, -0.05f, 0.2f};
	const Samples s = ellipsoid_samples(240, 0.45f, offset, soft);

	sphere_params params;
	params.radius = 0.45f;
	ASSERT_EQ(lm_mag_fit(s.x.data(), s.y.data(), s.z.data(), 240, params, false), 0);
	ASSERT_EQ(lm_mag_fit(s.x.data(), s.y.data(), s.z.data(), 240, params, true), 0);

	// The radius is held by the ellipsoid model, so S comes out scaled by the sphere fit's radius
	// over the true one: the shape is what is found.
	const float k = params.radius / 0.45f;

	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(params.offset(i), offset(i), 2e-3f) << i;
		EXPECT_NEAR(params.diag(i), soft(i, i) * k, 3e-3f) << i;
	}

	EXPECT_NEAR(params.offdiag(0), 0.03f * k, 3e-3f);
	EXPECT_NEAR(params.offdiag(1), -0.02f * k, 3e-3f);
	EXPECT_NEAR(params.offdiag(2), 0.01f * k, 3e-3f);
}

TEST(LmMagFit, AStepWhoseCandidatesAreBothWorseRaisesTheDampingAndKeepsTheParameters)
{
	const Samples s = ellipsoid_samples(60, 0.4f, Vector3f{0.1f, -0.05f, 0.2f}, identity());
	sphere_params params;
	params.radius = 0.3f;
	const sphere_params before = params;
	iteration_result result;
	result.cost = 0.f; // nothing can beat a perfect fit
	result.gradient_damping = 2.f;

	lm_sphere_fit_iteration(s.x.data(), s.y.data(), s.z.data(), 60, params, result);

	EXPECT_FLOAT_EQ(result.gradient_damping, 20.f);
	EXPECT_FLOAT_EQ(result.cost, 0.f);
	EXPECT_FLOAT_EQ(params.radius, before.radius);
	EXPECT_FLOAT_EQ(params.offset(0), before.offset(0));
}

TEST(LmMagFit, TooFewDistinctSamplesFailTheStepAndLeaveTheParameters)
{
	// Every sample in one spot, no damping: the four unknowns cannot be told apart.
	const std::vector<float> x(20, 0.3f), y(20, 0.f), z(20, 0.f);
	sphere_params params;
	iteration_result result;
	result.gradient_damping = 0.f;
	lm_sphere_fit_iteration(x.data(), y.data(), z.data(), 20, params, result);
	EXPECT_EQ(result.result, 1);
	EXPECT_FLOAT_EQ(params.radius, 0.2f);
}

TEST(MagFindRotation, AMagnetometerTurnedByHalfATurnIsFoundUnique)
{
	const Samples ref = ellipsoid_samples(120, 0.45f, Vector3f{}, identity());
	ASSERT_EQ(ref.x.size(), 120u);
	Samples turned = ref;

	// Mounted yaw 180 degrees: its x and y read the opposite.
	for (size_t k = 0; k < turned.x.size(); k++) {
		turned.x[k] = -turned.x[k];
		turned.y[k] = -turned.y[k];
	}

	float mse[ROTATION_MAX];
	bool unique = false;
	const int best = mag_find_rotation(ref.x.data(), ref.y.data(), ref.z.data(), turned.x.data(), turned.y.data(),
					   turned.z.data(), 120, mse, unique);
	EXPECT_EQ(best, ROTATION_YAW_180);
	EXPECT_TRUE(unique);
	EXPECT_LT(mse[best], 1e-8f);
	EXPECT_EQ(mse[26], FLT_MAX);
	EXPECT_EQ(mse[ROTATION_ROLL_90_PITCH_68_YAW_293], FLT_MAX);
}

} // namespace
