/*
 * Fits a sphere or an ellipsoid to three arrays of samples by repeated damped least-squares steps.
 * Each step function sums the normal equations of its own model over the samples and hands them to
 * one shared template, which tries two damping values and keeps a candidate only if the cost does
 * not rise. Damping and cost travel from step to step in the result structure, so a sequence of
 * steps has to reuse the same one. The driver repeats the steps until its acceptance test passes
 * or 100 steps are used up.
 */
#include "lm_fit.hpp"

#include <math.h>

using matrix::Vector3f;

matrix::SquareMatrix3f sphere_scale_matrix(const sphere_params &p)
{
	matrix::SquareMatrix3f s;
	s(0, 0) = p.diag(0);
	s(1, 1) = p.diag(1);
	s(2, 2) = p.diag(2);
	s(0, 1) = s(1, 0) = p.offdiag(0);
	s(0, 2) = s(2, 0) = p.offdiag(1);
	s(1, 2) = s(2, 1) = p.offdiag(2);
	return s;
}

namespace
{

// sqrt(sum of squared residuals) / n of a parameter set.
float fit_cost(const float x[], const float y[], const float z[], unsigned n, const sphere_params &p)
{
	const matrix::SquareMatrix3f s = sphere_scale_matrix(p);
	float sum = 0.f;

	for (unsigned k = 0; k < n; k++) {
		const Vector3f c = s * (Vector3f{x[k], y[k], z[k]} - p.offset);
		const float r = p.radius - c.norm();
		sum += r * r;
	}

	// The root is divided by n, not by sqrt(n), so the cost shrinks with more samples at equal
	// quality: 240 residuals of 0.01 give sqrt(0.024) / 240, about 0.00065. With n = 0 the result
	// is NaN, which damped_step rejects.
	return sqrtf(sum) / static_cast<float>(n);
}

/*
 * The damped step shared by both models: two candidates (lambda and lambda / 10), the better one
 * taken when it does not raise the cost. When both are worse the damping grows and the parameters
 * stay as they are (the recorded cost still describes them).
 */
template<size_t N>
void damped_step(const matrix::SquareMatrix<float, N> &jtj, const matrix::Vector<float, N> &jtr,
		 const matrix::Vector<float, N> &theta, void (*apply)(const matrix::Vector<float, N> &, sphere_params &),
		 const float x[], const float y[], const float z[], unsigned n, sphere_params &params, iteration_result &result)
{
	matrix::SquareMatrix<float, N> identity;
	identity.setIdentity();
	const float lambda = result.gradient_damping;
	matrix::SquareMatrix<float, N> h1_inv;
	matrix::SquareMatrix<float, N> h2_inv;

	// Adding lambda to the diagonal shortens the step and helps keep the matrix invertible when
	// the samples do not determine all unknowns. If either inversion fails, the step ends with
	// parameters, cost and damping untouched.
	if (!matrix::inv(matrix::SquareMatrix<float, N>(jtj + identity * lambda), h1_inv)
	    || !matrix::inv(matrix::SquareMatrix<float, N>(jtj + identity * (lambda * 0.1f)), h2_inv)) {
		result.result = 1;
		return;
	}

	// Copies of the full set carry over the fields that apply does not write, such as the radius
	// in the ellipsoid model.
	sphere_params candidate1 = params;
	sphere_params candidate2 = params;
	// The step is subtracted because jtr is built from the derivatives of the residual itself,
	// which has to go down.
	apply(theta - h1_inv * jtr, candidate1);
	apply(theta - h2_inv * jtr, candidate2);

	const float f0 = result.cost;
	const float f1 = fit_cost(x, y, z, n, candidate1);
	const float f2 = fit_cost(x, y, z, n, candidate2);

	const sphere_params *chosen = &candidate1;
	float chosen_cost = f1;

	// The less damped candidate wins only if it beats both the old cost and the first candidate;
	// lambda then stays at a tenth. For example, f0 = 5, f1 = 6, f2 = 4 takes candidate 2, while
	// f1 = 3, f2 = 4 takes candidate 1 and leaves lambda alone.
	if (f1 > f0) {
		if (f2 < f0) {
			result.gradient_damping = lambda * 0.1f;
			chosen = &candidate2;
			chosen_cost = f2;

		} else {
			if (f2 > f0) {
				result.gradient_damping = lambda * 10.f;
			}

			// Keeping the old set still counts as result 0, since its cost equals f0; the driver
			// may therefore accept the fit on such a step.
			chosen = &params; // no better candidate: stay
			chosen_cost = f0;
		}

	} else if (f2 < f0 && f2 < f1) {
		result.gradient_damping = lambda * 0.1f;
		chosen = &candidate2;
		chosen_cost = f2;
	}

	// A NaN cost fails every comparison above and would leave candidate 1 chosen, so this test is
	// what keeps it out of params.
	if (isfinite(chosen_cost) && chosen_cost <= f0) {
		result.cost = chosen_cost;
		params = *chosen;
		result.result = 0;

	} else {
		result.result = 1;
	}
}

// The order of theta here must match theta_values and the derivative array j in
// lm_sphere_fit_iteration.
void apply_sphere(const matrix::Vector<float, 4> &theta, sphere_params &p)
{
	p.radius = theta(0);
	p.offset = Vector3f{theta(1), theta(2), theta(3)};
}

// Same ordering rule as for the sphere: offset, diag, offdiag, as in the derivatives of
// lm_ellipsoid_fit_iteration. The radius is left out and so stays fixed.
void apply_ellipsoid(const matrix::Vector<float, 9> &theta, sphere_params &p)
{
	p.offset = Vector3f{theta(0), theta(1), theta(2)};
	p.diag = Vector3f{theta(3), theta(4), theta(5)};
	p.offdiag = Vector3f{theta(6), theta(7), theta(8)};
}

} // namespace

void lm_sphere_fit_iteration(const float x[], const float y[], const float z[], unsigned samples_collected,
			     sphere_params &params, iteration_result &result)
{
	const matrix::SquareMatrix3f s = sphere_scale_matrix(params);
	matrix::SquareMatrix<float, 4> jtj;
	matrix::Vector<float, 4> jtr;

	for (unsigned k = 0; k < samples_collected; k++) {
		const Vector3f c = s * (Vector3f{x[k], y[k], z[k]} - params.offset);
		const float length = c.norm();
		const float residual = params.radius - length;
		const Vector3f sc = s * c / length; // S is symmetric: the offsets' derivatives
		// The residual is radius minus length, so its derivative by the radius is 1, and moving
		// the offset along c shortens the length and raises the residual.
		const float j[4] = {1.f, sc(0), sc(1), sc(2)};

		for (int row = 0; row < 4; row++) {
			for (int col = 0; col < 4; col++) {
				jtj(row, col) += j[row] * j[col];
			}

			jtr(row) += j[row] * residual;
		}
	}

	jtj = (jtj + jtj.transpose()) * 0.5f;
	const float theta_values[4] = {params.radius, params.offset(0), params.offset(1), params.offset(2)};
	damped_step<4>(jtj, jtr, matrix::Vector<float, 4> {theta_values}, apply_sphere, x, y, z, samples_collected, params,
		       result);
}

void lm_ellipsoid_fit_iteration(const float x[], const float y[], const float z[], unsigned samples_collected,
				sphere_params &params, iteration_result &result)
{
	const matrix::SquareMatrix3f s = sphere_scale_matrix(params);
	matrix::SquareMatrix<float, 9> jtj;
	matrix::Vector<float, 9> jtr;

	for (unsigned k = 0; k < samples_collected; k++) {
		// d is offset minus sample, the opposite sign of the vector that S maps. This puts the
		// minus sign of the residual into the derivatives by S below. An off-diagonal element
		// appears in two rows of S, hence their sums of two products.
		const Vector3f d = params.offset - Vector3f{x[k], y[k], z[k]};
		const Vector3f c = s * (-d);
		const float length = c.norm();
		const float residual = params.radius - length;
		const Vector3f sc = s * c / length;
		const float a = c(0), b = c(1), cc = c(2);
		const float j[9] = {
			sc(0), sc(1), sc(2),
			d(0) * a / length, d(1) * b / length, d(2) * cc / length,
			(d(0) * b + d(1) * a) / length, (d(0) * cc + d(2) * a) / length, (d(1) * cc + d(2) * b) / length,
		};

		for (int row = 0; row < 9; row++) {
			for (int col = 0; col < 9; col++) {
				jtj(row, col) += j[row] * j[col];
			}

			jtr(row) += j[row] * residual;
		}
	}

	const float theta_values[9] = {params.offset(0), params.offset(1), params.offset(2), params.diag(0), params.diag(1),
				       params.diag(2), params.offdiag(0), params.offdiag(1), params.offdiag(2)
				      };
	damped_step<9>(jtj, jtr, matrix::Vector<float, 9> {theta_values}, apply_ellipsoid, x, y, z, samples_collected,
		       params, result);
}

int lm_mag_fit(const float x[], const float y[], const float z[], unsigned samples_collected, sphere_params &params,
	       bool full_ellipsoid, int *steps)
{
	// Every call starts with lambda 1 and a cost of 1e30, so the first finite candidate is
	// accepted whatever an earlier fit reached.
	iteration_result result{};

	for (int i = 0; i < 100; i++) {
		if (steps != nullptr) {
			*steps = i + 1;
		}

		if (full_ellipsoid) {
			lm_ellipsoid_fit_iteration(x, y, z, samples_collected, params, result);

		} else {
			lm_sphere_fit_iteration(x, y, z, samples_collected, params, result);
		}

		// The index test holds back success until the twelfth step even for a fit that is good at
		// once. The radius limits are strict, so an ellipsoid fit, which cannot move the radius,
		// never succeeds when started at exactly 0.2.
		if (result.result == 0 && params.radius > 0.2f && params.radius < 0.7f && i > 10
		    && (result.cost < 0.01f || result.gradient_damping < 0.001f)) {
			return 0;
		}
	}

	return 1;
}
