/*
 * Least-squares fit of magnetometer samples to a sphere: a Levenberg-Marquardt iteration with two
 * damped candidates per step. The model maps a sample p to c = S * (p - offset), S symmetric
 * (diag on the diagonal, offdiag = xy, xz, yz elsewhere); a perfect fit has |c| = radius for
 * every sample. The sphere model fits radius and offset with S held; the ellipsoid model fits
 * offset and S with the radius held.
 *
 * Pure computation on the caller's arrays: single precision, no allocation; each step is two
 * passes over the samples and two 4x4 (sphere) or 9x9 (ellipsoid) inversions.
 */
#pragma once

#include <matrix/math.hpp>

struct sphere_params {
	matrix::Vector3f offset{0.f, 0.f, 0.f};   // gauss
	matrix::Vector3f diag{1.f, 1.f, 1.f};
	matrix::Vector3f offdiag{0.f, 0.f, 0.f};  // xy, xz, yz
	float radius{0.2f};                       // gauss
};

/* S of the parameters: diag on the diagonal, offdiag (xy, xz, yz) mirrored. */
matrix::SquareMatrix3f sphere_scale_matrix(const sphere_params &params);

struct iteration_result {
	float gradient_damping{1.f};  // lambda
	float cost{1e30f};
	int result{0};                // 0 the step was taken, 1 it failed (parameters unchanged)
};

/*
 * Up to 100 steps of the chosen model, from the start values in params. 0 once a step succeeds
 * after the eleventh with 0.2 < radius < 0.7 and a cost below 0.01 or a damping below 0.001;
 * 1 otherwise. params holds the last accepted step either way; steps (when given) the number of
 * steps taken.
 */
int lm_mag_fit(const float x[], const float y[], const float z[], unsigned samples_collected, sphere_params &params,
	       bool full_ellipsoid, int *steps = nullptr);

/* One step each: updates params and result (see iteration_result). */
void lm_sphere_fit_iteration(const float x[], const float y[], const float z[], unsigned samples_collected,
			     sphere_params &params, iteration_result &result);
void lm_ellipsoid_fit_iteration(const float x[], const float y[], const float z[], unsigned samples_collected,
				sphere_params &params, iteration_result &result);
