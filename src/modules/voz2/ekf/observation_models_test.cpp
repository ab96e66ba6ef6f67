/*
 * The generated observation models against observations written out by hand here: every
 * Jacobian against central differences of the observation under the earth-side attitude error,
 * every innovation variance against a dense H P H^T + R, every predicted value against the
 * hand-written one, over a table of random states (double precision).
 */
#include <gtest/gtest.h>

#include <voz2_sym/sym_models.hpp>

#include <cmath>
#include <functional>
#include <random>

namespace
{

// Checks each generated function against a plain formula for the same observation. models() builds
// a table that pairs the formula with a small adapter around the generated call, and the first
// test walks that table over random states and covariances. One numerical Jacobian per row serves
// twice: it is compared with the generated Jacobian and it yields the reference variance. Further
// tests cover the yaw model, hand-calculated values, the wind initialisations and float against
// double. The state has 25 nominal entries, four of them the quaternion, but N = 24 error states,
// so beyond the attitude an error index is the nominal index minus one.
constexpr unsigned N = 24;
using StateVec = matrix::Matrix<double, 25, 1>;
using Cov = matrix::Matrix<double, N, N>;
using H24 = matrix::Matrix<double, N, 1>;
using Vector3d = matrix::Vector3<double>;
using Quatd = matrix::Quaternion<double>;
using Dcmd = matrix::Dcm<double>;

// Nominal-state indexes.
constexpr unsigned kVel = 4, kPosD = 9, kMagI = 16, kMagB = 19, kWind = 22, kTerrain = 24;

// ---- the observations, by hand -------------------------------------------------------------

Dcmd rotation(const StateVec &x) { return Dcmd(Quatd(x(0, 0), x(1, 0), x(2, 0), x(3, 0))); }
Vector3d velocity(const StateVec &x) { return Vector3d(x(kVel, 0), x(kVel + 1, 0), x(kVel + 2, 0)); }
// Wind has only north and east states, so the vertical air velocity equals the vertical ground
// velocity.
Vector3d airVelocity(const StateVec &x) { return velocity(x) - Vector3d(x(kWind, 0), x(kWind + 1, 0), 0.0); }
// rotation() turns body vectors into the earth frame, so its transpose brings the velocity into
// the body frame.
Vector3d bodyVelocity(const StateVec &x) { return rotation(x).transpose() * velocity(x); }
Vector3d bodyAirVelocity(const StateVec &x) { return rotation(x).transpose() * airVelocity(x); }
// Keeps a denominator off zero without changing its sign: a positive v moves up by 1.5 eps, a
// negative one down by 0.5 eps, and exactly 0 becomes +0.5 eps. With eps = 1e-3, 0 turns into
// 0.0005. The constants have to match the generated code, since predictions are compared to 1e-12.
double awayFromZero(double v, double eps) { return v + ((v > 0) - (v < 0) + 0.5) * eps; }

double drag(const StateVec &x, unsigned axis, double rho, double cd, double cm, double eps)
{
	const Vector3d v_rel = bodyAirVelocity(x);
	// The eps under the root keeps the speed differentiable when the relative velocity is zero.
	const double s = std::sqrt(v_rel.norm_squared() + eps);
	return -v_rel(axis) * (0.5 * rho * cd * s + cm);
}

double gnssYaw(const StateVec &x, double offset, double eps)
{
	// The antenna axis lies in the body x-y plane at `offset` from x. Only its north and east
	// components count, so roll and pitch influence the result as well as yaw.
	const Dcmd C = rotation(x);
	const double n = C(0, 0) * std::cos(offset) + C(0, 1) * std::sin(offset);
	const double e = C(1, 0) * std::cos(offset) + C(1, 1) * std::sin(offset);
	return std::atan2(e, awayFromZero(n, eps));
}

double flow(const StateVec &x, unsigned axis, double eps)
{
	const double hagl = x(kTerrain, 0) - x(kPosD, 0);
	// The magnitude of the height is used, so terrain above the vehicle gives the same flow as
	// terrain equally far below. At height 0 the divisor is eps alone, which must then be
	// positive.
	const double d = ((hagl > 0) ? hagl : ((hagl < 0) ? -hagl : 0.0)) + eps;
	const Vector3d vb = bodyVelocity(x);
	const double c22 = rotation(x)(2, 2);
	// The range along the body z axis is height / c22, so dividing by the range becomes
	// multiplying by c22 / d. Flow about x comes from the sideways velocity, flow about y from the
	// negated forward velocity.
	return (axis == 0) ? vb(1) * c22 / d : -vb(0) * c22 / d;
}

double sideslip(const StateVec &x, double eps)
{
	const Vector3d v = bodyAirVelocity(x);
	return std::atan2(v(1), awayFromZero(v(0), eps));
}

double magField(const StateVec &x, unsigned axis)
{
	// The earth field is turned into the body frame first; the bias is added afterwards because it
	// is fixed to the sensor axes.
	const Vector3d mag_I(x(kMagI, 0), x(kMagI + 1, 0), x(kMagI + 2, 0));
	return Vector3d(rotation(x).transpose() * mag_I)(axis) + x(kMagB + axis, 0);
}

double declination(const StateVec &x, double eps)
{
	return std::atan2(x(kMagI + 1, 0), awayFromZero(x(kMagI, 0), eps));
}

// At zero airspeed this gives sqrt(eps), about 0.032 for eps = 1e-3, instead of a point without a
// derivative.
double airspeed(const StateVec &x, double eps) { return std::sqrt(airVelocity(x).norm_squared() + eps); }

// This is the negated last row of the rotation matrix; a level attitude gives (0, 0, -1).
double gravity(const StateVec &x, unsigned axis) { return Vector3d(rotation(x).transpose() * Vector3d(0, 0, -1))(axis); }

// Both states are positive down, so terrain at 0 and a vehicle at -5 give a height of +5.
double hagl(const StateVec &x) { return x(kTerrain, 0) - x(kPosD, 0); }

// ---- numerical derivatives -----------------------------------------------------------------

/* The state moved by h along error state i: attitude errors turn the earth side. */
StateVec perturbed(const StateVec &x, unsigned i, double h)
{
	StateVec y = x;

	if (i < 3) {
		Vector3d rotation_vector;
		rotation_vector(i) = h;
		// The small rotation multiplies from the left, which makes it an earth-frame error. On the
		// right it would be a body-frame error, and the attitude columns would no longer be
		// comparable for a tilted vehicle.
		const Quatd q = Quatd(matrix::AxisAngle<double>(rotation_vector)) * Quatd(x(0, 0), x(1, 0), x(2, 0), x(3, 0));

		for (unsigned k = 0; k < 4; k++) {
			y(k, 0) = q(k);
		}

	} else {
		// Skips the extra quaternion entry: error state 3 moves nominal entry 4 (north velocity),
		// and error state 23 moves entry 24 (terrain).
		y(i + 1, 0) += h;
	}

	return y;
}

H24 numericJacobian(const std::function<double(const StateVec &)> &h, const StateVec &x)
{
	H24 H;
	// Small enough that the truncation error, of order step squared, is negligible, yet large
	// enough that double rounding divided by the step stays well below the 1e-6 tolerance of the
	// comparison.
	const double step = 1e-6;

	for (unsigned i = 0; i < N; i++) {
		H(i, 0) = (h(perturbed(x, i, step)) - h(perturbed(x, i, -step))) / (2 * step);
	}

	return H;
}

double denseInnovationVariance(const H24 &H, const Cov &P, double R)
{
	return (H.transpose() * P * H)(0, 0) + R;
}

// ---- random states and covariances -----------------------------------------------------------

StateVec randomObsState(std::mt19937 &rng, int index)
{
	std::uniform_real_distribution<double> u(-1.0, 1.0);
	StateVec x;
	// Yaw covers the full circle, while roll and pitch stay within 1 rad, clear of the Euler
	// singularity at 90 deg pitch.
	const Quatd q(matrix::Euler<double>(1.0 * u(rng), 1.0 * u(rng), M_PI * u(rng))); // tilted up to ~57 deg

	for (unsigned k = 0; k < 4; k++) {
		x(k, 0) = q(k);
	}

	for (unsigned k = 0; k < 3; k++) {
		x(kVel + k, 0) = 12.0 * u(rng);         // moving
		x(10 + k, 0) = 0.02 * u(rng);           // gyro bias
		x(13 + k, 0) = 0.2 * u(rng);            // accelerometer bias
		x(kMagB + k, 0) = 0.05 * u(rng);
	}

	// The north component stays between 0.1 and 0.3 and the east one within 0.05, so the
	// declination stays below about 27 deg, far from where atan2 jumps.
	x(kMagI, 0) = 0.2 + 0.1 * u(rng);
	x(kMagI + 1, 0) = 0.05 * u(rng);
	x(kMagI + 2, 0) = 0.4 + 0.1 * u(rng);
	x(kWind, 0) = 6.0 * u(rng);                // with wind
	x(kWind + 1, 0) = 6.0 * u(rng);
	// Between 0 and 60 m above the origin. It must be set before the terrain, which is placed
	// relative to it: even indexes give a height of +0.5 to +20.5 m, odd ones the same range
	// negated.
	x(kPosD, 0) = -30.0 * (1.0 + u(rng));
	// height above ground of either sign
	x(kTerrain, 0) = x(kPosD, 0) + ((index % 2 == 0) ? 1.0 : -1.0) * (0.5 + 10.0 * (1.0 + u(rng)));
	return x;
}

Cov randomObsCovariance(std::mt19937 &rng)
{
	std::uniform_real_distribution<double> u(-1.0, 1.0);
	Cov A;

	for (unsigned i = 0; i < N; i++) {
		for (unsigned j = 0; j < N; j++) {
			// The random off-diagonal part correlates the states, so a generated variance that
			// drops a cross term shows up; the 0.5 keeps the diagonal dominant in size.
			A(i, j) = 0.1 * u(rng) + ((i == j) ? 0.5 : 0.0);
		}
	}

	// A matrix times its own transpose is symmetric with no negative eigenvalues, as a covariance
	// has to be.
	return A * A.transpose();
}

// ---- the table -------------------------------------------------------------------------------

struct Generated {
	// Set by the adapter only when H belongs to the row's own observation; otherwise H is not
	// compared.
	bool has_H{false};
	H24 H;
	// Stays NaN for rows whose function yields a Jacobian only, and the table test uses that to
	// skip their variance check.
	double innov_var{NAN};
	bool has_value{false};
	double value{NAN}; // a predicted observation or an innovation
};

// One table row. `observation` is differentiated numerically, so it has to use the same constants
// and the same eps as the call inside `generated`.
struct Model {
	const char *name;
	std::function<double(const StateVec &)> observation;
	// the generated results; `value` is compared with observation - measurement
	std::function<Generated(const StateVec &, const Cov &)> generated;
	// Zero where the function returns a prediction or no value at all; the real measurement where
	// it returns an innovation, that is, predicted minus measured.
	double measurement;
	// Has to equal the noise variance that the adapter passes for this axis, because the dense
	// reference adds it.
	double R;
};

constexpr double kRho = 1.1, kCd = 0.012, kCm = 0.15, kEps = 1e-3, kOffset = 0.4, kR = 0.3;
const Vector3d kMagMeas(0.21, -0.03, 0.42);
constexpr double kAirspeedMeas = 13.0;

std::vector<Model> models()
{
	using G = Generated;
	std::vector<Model> m;

	for (unsigned axis = 0; axis < 2; axis++) {
		m.push_back({axis == 0 ? "drag x" : "drag y",
		[axis](const StateVec & x) { return drag(x, axis, kRho, kCd, kCm, kEps); },
		[axis](const StateVec & x, const Cov & P) {
			G g; g.has_H = true;

			if (axis == 0) { sym::ComputeDragXInnovVarAndH(x, P, kRho, kCd, kCm, kR, kEps, &g.innov_var, &g.H); }

			else { sym::ComputeDragYInnovVarAndH(x, P, kRho, kCd, kCm, kR, kEps, &g.innov_var, &g.H); }

			return g;
		}, 0.0, kR});
	}

	for (unsigned axis = 0; axis < 3; axis++) {
		static const char *names[] = {"body velocity x", "body velocity y", "body velocity z"};
		m.push_back({names[axis], [axis](const StateVec & x) { return bodyVelocity(x)(axis); },
		[axis](const StateVec & x, const Cov & P) {
			G g; g.has_H = true;
			matrix::Matrix<double, 3, 1> innov_var;
			H24 H[3];
			// The three axes get different noise variances, 0.3, 0.6 and 0.9, so results returned
			// in the wrong order are noticed. The row's R, (axis + 1) * kR, follows the same
			// pattern.
			sym::ComputeBodyVelInnovVarH(x, P, Vector3d(kR, 2 * kR, 3 * kR), &innov_var, &H[0], &H[1], &H[2]);
			g.H = H[axis];
			g.innov_var = innov_var(axis, 0);
			return g;
		}, 0.0, (axis + 1) * kR});
	}

	m.push_back({"body velocity y, variance only", [](const StateVec & x) { return bodyVelocity(x)(1); },
	[](const StateVec & x, const Cov & P) { G g; sym::ComputeBodyVelYInnovVar(x, P, kR, &g.innov_var); return g; }, 0.0, kR});
	m.push_back({"body velocity z, variance only", [](const StateVec & x) { return bodyVelocity(x)(2); },
	[](const StateVec & x, const Cov & P) { G g; sym::ComputeBodyVelZInnovVar(x, P, kR, &g.innov_var); return g; }, 0.0, kR});

	m.push_back({"GNSS yaw", [](const StateVec & x) { return gnssYaw(x, kOffset, kEps); },
	[](const StateVec & x, const Cov & P) {
		G g; g.has_H = g.has_value = true;
		sym::ComputeGnssYawPredInnovVarAndH(x, P, kOffset, kR, kEps, &g.value, &g.innov_var, &g.H);
		return g;
	}, 0.0, kR});

	m.push_back({"flow x", [](const StateVec & x) { return flow(x, 0, kEps); },
	[](const StateVec & x, const Cov & P) {
		G g; g.has_H = true;
		matrix::Matrix<double, 2, 1> innov_var;
		// The one call returns both variances but only the Jacobian of x; the y variance is
		// checked by the next row, which therefore leaves has_H false.
		sym::ComputeFlowXyInnovVarAndHx(x, P, kR, kEps, &innov_var, &g.H);
		g.innov_var = innov_var(0, 0);
		return g;
	}, 0.0, kR});
	m.push_back({"flow y, from the x-y variances", [](const StateVec & x) { return flow(x, 1, kEps); },
	[](const StateVec & x, const Cov & P) {
		G g;
		matrix::Matrix<double, 2, 1> innov_var;
		sym::ComputeFlowXyInnovVarAndHx(x, P, kR, kEps, &innov_var);
		g.innov_var = innov_var(1, 0);
		return g;
	}, 0.0, kR});
	m.push_back({"flow y", [](const StateVec & x) { return flow(x, 1, kEps); },
	[](const StateVec & x, const Cov & P) { G g; g.has_H = true; sym::ComputeFlowYInnovVarAndH(x, P, kR, kEps, &g.innov_var, &g.H); return g; },
	0.0, kR});

	m.push_back({"sideslip", [](const StateVec & x) { return sideslip(x, kEps); },
	[](const StateVec & x, const Cov & P) {
		G g; g.has_value = true;
		sym::ComputeSideslipInnovAndInnovVar(x, P, kR, kEps, &g.value, &g.innov_var);
		return g;
	}, 0.0, kR});
	m.push_back({"sideslip Jacobian", [](const StateVec & x) { return sideslip(x, kEps); },
	[](const StateVec & x, const Cov &) { G g; g.has_H = true; sym::ComputeSideslipH(x, kEps, &g.H); return g; }, 0.0, kR});

	for (unsigned axis = 0; axis < 3; axis++) {
		static const char *names[] = {"magnetometer x", "magnetometer y, from the x-y-z form", "magnetometer z, from the x-y-z form"};
		m.push_back({names[axis], [axis](const StateVec & x) { return magField(x, axis); },
		[axis](const StateVec & x, const Cov & P) {
			// The joint call returns the Jacobian of x alone, so for y and z only the variance and
			// the innovation are compared. Their Jacobians come from separate functions, which
			// have their own rows.
			G g; g.has_value = true; g.has_H = (axis == 0);
			matrix::Matrix<double, 3, 1> innov, innov_var;
			sym::ComputeMagInnovInnovVarAndHx(x, P, kMagMeas, kR, kEps, &innov, &innov_var, &g.H);
			g.innov_var = innov_var(axis, 0);
			g.value = innov(axis, 0);
			return g;
		}, kMagMeas(axis), kR});
	}

	m.push_back({"magnetometer y", [](const StateVec & x) { return magField(x, 1); },
	[](const StateVec & x, const Cov & P) { G g; g.has_H = true; sym::ComputeMagYInnovVarAndH(x, P, kR, kEps, &g.innov_var, &g.H); return g; },
	0.0, kR});
	m.push_back({"magnetometer z", [](const StateVec & x) { return magField(x, 2); },
	[](const StateVec & x, const Cov & P) { G g; g.has_H = true; sym::ComputeMagZInnovVarAndH(x, P, kR, kEps, &g.innov_var, &g.H); return g; },
	0.0, kR});
	m.push_back({"declination", [](const StateVec & x) { return declination(x, kEps); },
	[](const StateVec & x, const Cov & P) {
		G g; g.has_H = g.has_value = true;
		sym::ComputeMagDeclinationPredInnovVarAndH(x, P, kR, kEps, &g.value, &g.innov_var, &g.H);
		return g;
	}, 0.0, kR});

	m.push_back({"airspeed", [](const StateVec & x) { return airspeed(x, kEps); },
	[](const StateVec & x, const Cov & P) {
		G g; g.has_value = true;
		sym::ComputeAirspeedInnovAndInnovVar(x, P, kAirspeedMeas, kR, kEps, &g.value, &g.innov_var);
		return g;
	}, kAirspeedMeas, kR});
	m.push_back({"airspeed Jacobian", [](const StateVec & x) { return airspeed(x, kEps); },
	[](const StateVec & x, const Cov &) { G g; g.has_H = true; sym::ComputeAirspeedH(x, kEps, &g.H); return g; }, 0.0, kR});

	for (unsigned axis = 0; axis < 3; axis++) {
		static const char *names[] = {"gravity x", "gravity y, from the x-y-z form", "gravity z, from the x-y-z form"};
		m.push_back({names[axis], [axis](const StateVec & x) { return gravity(x, axis); },
		[axis](const StateVec & x, const Cov & P) {
			// As with the magnetometer, H is that of x whichever axis the row is for.
			G g; g.has_H = (axis == 0);
			matrix::Matrix<double, 3, 1> innov_var;
			sym::ComputeGravityXyzInnovVarAndHx(x, P, kR, &innov_var, &g.H);
			g.innov_var = innov_var(axis, 0);
			return g;
		}, 0.0, kR});
	}

	m.push_back({"gravity y", [](const StateVec & x) { return gravity(x, 1); },
	[](const StateVec & x, const Cov & P) { G g; g.has_H = true; sym::ComputeGravityYInnovVarAndH(x, P, kR, &g.innov_var, &g.H); return g; },
	0.0, kR});
	m.push_back({"gravity z", [](const StateVec & x) { return gravity(x, 2); },
	[](const StateVec & x, const Cov & P) { G g; g.has_H = true; sym::ComputeGravityZInnovVarAndH(x, P, kR, &g.innov_var, &g.H); return g; },
	0.0, kR});

	m.push_back({"height above ground", [](const StateVec & x) { return hagl(x); },
	[](const StateVec &, const Cov & P) {
		G g; g.has_H = true;
		// Height is a plain difference of two states, so its Jacobian is constant and neither call
		// needs the state.
		sym::ComputeHaglInnovVar(P, kR, &g.innov_var);
		sym::ComputeHaglH(&g.H);
		return g;
	}, 0.0, kR});

	return m;
}

TEST(ObservationModels, JacobiansVariancesAndPredictionsMatchTheModelsOverRandomStates)
{
	// A fixed seed repeats the same states on each run with a given standard library, so the state
	// number in a failure message can be reproduced.
	std::mt19937 rng(4242);
	const std::vector<Model> table = models();

	for (int s = 0; s < 12; s++) {
		const StateVec x = randomObsState(rng, s);
		const Cov P = randomObsCovariance(rng);

		for (const Model &model : table) {
			SCOPED_TRACE(testing::Message() << model.name << ", state " << s);
			const H24 H_ref = numericJacobian(model.observation, x);
			const Generated g = model.generated(x, P);

			if (g.has_H) {
				for (unsigned i = 0; i < N; i++) {
					// Absolute for small entries and relative for large ones: an entry of 0 may be
					// off by 1e-6, an entry of 9 by 1e-5.
					EXPECT_NEAR(g.H(i, 0), H_ref(i, 0), 1e-6 * (1.0 + std::fabs(H_ref(i, 0)))) << "H(" << i << ")";
				}
			}

			// Rows without a Jacobian are always checked here, so a NaN variance fails them. The
			// reference uses the numerical Jacobian, which is why it also works for functions that
			// return no H.
			if (std::isfinite(g.innov_var) || !g.has_H) {
				const double dense = denseInnovationVariance(H_ref, P, model.R);
				EXPECT_NEAR(g.innov_var, dense, 1e-6 * dense);
			}

			if (g.has_value) {
				// No numerical derivative is involved here, so the tolerance can be close to
				// double rounding.
				EXPECT_NEAR(g.value, model.observation(x) - model.measurement, 1e-12);
			}
		}
	}
}

TEST(ObservationModels, TheYawModelObservesTheYawErrorStateAlone)
{
	std::mt19937 rng(5);
	const StateVec x = randomObsState(rng, 0);
	const Cov P = randomObsCovariance(rng);
	H24 H;
	double innov_var = 0;
	sym::ComputeYawInnovVarAndH(x, P, kR, &innov_var, &H);

	for (unsigned i = 0; i < N; i++) {
		// Compared exactly, because the Jacobian is made of constants: error state 2 is the
		// rotation about the earth's down axis.
		EXPECT_EQ(H(i, 0), (i == 2) ? 1.0 : 0.0);
	}

	EXPECT_DOUBLE_EQ(innov_var, P(2, 2) + kR);
}

// Level, pointing north, with the given earth velocity. The other entries rely on the matrix type
// starting at zero: no wind, no biases, and a height above ground of 0 until a test sets one.
StateVec levelState(const Vector3d &velocity)
{
	StateVec x;
	x(0, 0) = 1.0;

	for (unsigned k = 0; k < 3; k++) {
		x(kVel + k, 0) = velocity(k);
	}

	return x;
}

TEST(ObservationModels, KnownValues)
{
	// Left at zero: these cases look at predictions, Jacobians and finiteness, not at the size of
	// a variance.
	const Cov P;

	// Drag at 10 m/s north, level, no wind: the quadratic term 0.5 rho cd |v| v plus momentum
	// drag cm v; the Jacobian treats cd as a constant.
	{
		const StateVec x = levelState(Vector3d(10, 0, 0));
		// -10 * (0.5 * 1.225 * 0.01 * 10 + 0.1) = -10 * 0.16125 = -1.6125.
		EXPECT_NEAR(drag(x, 0, 1.225, 0.01, 0.1, 1e-12), -1.6125, 1e-9);
		H24 Hx;
		sym::ComputeDragXInnovVarAndH(x, P, 1.225, 0.01, 0.1, 0.0, 1e-12, nullptr, &Hx);
		// The quadratic term counts twice in the derivative: -(2 * 0.06125 + 0.1) = -0.2225.
		EXPECT_NEAR(Hx(3, 0), -0.2225, 1e-9);
		// Error state 21 is the north wind, nominal entry 22.
		EXPECT_NEAR(Hx(21, 0), 0.2225, 1e-9) << "wind: the negative of the velocity entry";
	}

	// GNSS yaw, identity attitude: the antenna offset itself.
	for (double offset : {0.0, M_PI_2}) {
		const StateVec x = levelState(Vector3d());
		double pred = NAN;
		sym::ComputeGnssYawPredInnovVarAndH(x, P, offset, 0.1, 1e-9, &pred);
		EXPECT_NEAR(pred, offset, 1e-6);
	}

	// Flow 5 m above level ground moving 1 m/s forward: y is -0.2 rad/s, x is 0.
	{
		StateVec x = levelState(Vector3d(1, 0, 0));
		// Terrain stays at 0, so the height is 5 m; being nonzero, it permits the eps of 0 used
		// below.
		x(kPosD, 0) = -5.0;
		EXPECT_NEAR(flow(x, 0, 0.0), 0.0, 1e-12);
		EXPECT_NEAR(flow(x, 1, 0.0), -0.2, 1e-12);
		H24 H;
		sym::ComputeFlowYInnovVarAndH(x, P, 0.1, 0.0, nullptr, &H);
		EXPECT_NEAR(H(3, 0), -0.2, 1e-12) << "d flow y / d v_north = -1 / d";
		// Error state 8 is the down position. Moving down by 1 m shortens the height by 1 m, hence
		// -1 / 25 = -0.04.
		EXPECT_NEAR(H(8, 0), -0.04, 1e-12) << "a lower vehicle sees more flow: d/d pos_down = -v / d^2";
	}

	// Sideslip at zero airspeed stays finite with epsilon > 0.
	{
		// The hardest case for the ratio, as both body components are zero. In the hand formula
		// the divisor becomes 0.5 * 1e-3, so the slope is about 2000: large but finite.
		const StateVec x = levelState(Vector3d(0, 0, 0));
		double innov = NAN;
		double innov_var = NAN;
		H24 H;
		sym::ComputeSideslipInnovAndInnovVar(x, P, 0.1, 1e-3, &innov, &innov_var);
		sym::ComputeSideslipH(x, 1e-3, &H);
		EXPECT_TRUE(std::isfinite(innov));
		EXPECT_TRUE(std::isfinite(innov_var));
		EXPECT_TRUE(H.isAllFinite());
	}
}

TEST(ObservationModels, WindInitialisationsPropagateTheirInputVariances)
{
	// From airspeed: wind = v - tas (cos psi, sin psi); a sideslip error acts like a heading error.
	const Vector3d v(8.0, -3.0, 1.0);
	const double psi = 0.7, tas = 15.0;
	const Vector3d v_var(0.2, 0.3, 0.4);
	const double heading_var = 0.01, sideslip_var = 0.0685, airspeed_var = 1.96;
	matrix::Matrix<double, 2, 1> wind;
	matrix::Matrix<double, 2, 2> P_wind;
	sym::ComputeWindInitAndCovFromAirspeed(v, psi, tas, v_var, heading_var, sideslip_var, airspeed_var, &wind, &P_wind);

	EXPECT_NEAR(wind(0, 0), 8.0 - tas * std::cos(psi), 1e-12);
	EXPECT_NEAR(wind(1, 0), -3.0 - tas * std::sin(psi), 1e-12);
	// Variance across the heading: an angle error of variance s moves the tip of the airspeed
	// vector sideways by tas times the angle. Here it is 225 * 0.0785 = 17.66, against 1.96 along
	// the heading.
	const double m = tas * tas * (heading_var + sideslip_var);
	const double c = std::cos(psi), s = std::sin(psi);
	// The along and across variances are rotated into north and east, and the velocity variance is
	// added. The vertical velocity variance does not enter.
	EXPECT_NEAR(P_wind(0, 0), v_var(0) + airspeed_var * c * c + m * s * s, 1e-12);
	EXPECT_NEAR(P_wind(1, 1), v_var(1) + airspeed_var * s * s + m * c * c, 1e-12);
	EXPECT_NEAR(P_wind(0, 1), (airspeed_var - m) * s * c, 1e-12);
	EXPECT_EQ(P_wind(0, 1), P_wind(1, 0));

	// From speed and direction; with speed 0 the direction uncertainty vanishes.
	sym::ComputeWindInitAndCovFromWindSpeedAndDirection(5.0, -2.0, 0.25, 0.04, &wind, &P_wind);
	EXPECT_NEAR(wind(0, 0), 5.0 * std::cos(-2.0), 1e-12);
	EXPECT_NEAR(wind(1, 0), 5.0 * std::sin(-2.0), 1e-12);
	// Variance across the wind direction, speed squared times direction variance, which is 1.0
	// here against 0.25 along it.
	const double d = 25.0 * 0.04;
	EXPECT_NEAR(P_wind(0, 0), 0.25 * std::cos(-2.0) * std::cos(-2.0) + d * std::sin(-2.0) * std::sin(-2.0), 1e-12);
	EXPECT_NEAR(P_wind(0, 1), (0.25 - d) * std::sin(-2.0) * std::cos(-2.0), 1e-12);

	sym::ComputeWindInitAndCovFromWindSpeedAndDirection(0.0, 1.0, 0.25, 0.5, &wind, &P_wind);
	// Only the speed variance along the direction of 1 rad remains; the direction variance of 0.5
	// is multiplied by a speed of 0.
	EXPECT_NEAR(P_wind(0, 0), 0.25 * std::cos(1.0) * std::cos(1.0), 1e-12);
	EXPECT_NEAR(P_wind(1, 1), 0.25 * std::sin(1.0) * std::sin(1.0), 1e-12);
}

TEST(ObservationModels, SinglePrecisionAgreesWithDouble)
{
	std::mt19937 rng(99);
	const StateVec x = randomObsState(rng, 1);
	const Cov P = randomObsCovariance(rng);
	matrix::Matrix<float, 25, 1> xf;
	matrix::Matrix<float, N, N> Pf;

	for (unsigned i = 0; i < 25; i++) { xf(i, 0) = static_cast<float>(x(i, 0)); }

	for (unsigned i = 0; i < N; i++) {
		for (unsigned j = 0; j < N; j++) { Pf(i, j) = static_cast<float>(P(i, j)); }
	}

	double iv_d = 0;
	float iv_f = 0;
	H24 H_d;
	matrix::Matrix<float, N, 1> H_f;
	sym::ComputeDragXInnovVarAndH(x, P, kRho, kCd, kCm, kR, kEps, &iv_d, &H_d);
	// The float literals repeat the k constants used in the double call; changing one side alone
	// breaks the comparison.
	sym::ComputeDragXInnovVarAndH(xf, Pf, 1.1f, 0.012f, 0.15f, 0.3f, 1e-3f, &iv_f, &H_f);
	// Float resolves about 1e-7 relative, so 1e-4 leaves room for rounding that builds up over the
	// many terms of the variance.
	EXPECT_NEAR(iv_f, iv_d, 1e-4 * iv_d);

	for (unsigned i = 0; i < N; i++) {
		EXPECT_NEAR(H_f(i, 0), H_d(i, 0), 1e-4 * (1.0 + std::fabs(H_d(i, 0))));
	}
}

} // namespace
