#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include <matrix/math.hpp>

using namespace matrix;

namespace
{

constexpr float kRotationPi = float(M_PI);
constexpr float kHalfPi = float(M_PI / 2);

// Trigonometry and a handful of products in float: a few ulp of values of order one.
constexpr float kRotationTol = 1e-6f;

// q and -q are the same rotation.
bool sameRotation(const Quatf &a, const Quatf &b, float tol)
{
	return isEqual(a, b, tol) || isEqual(a, Quatf(-b), tol);
}

TEST(QuaternionProduct, HamiltonOrder)
{
	const Quatf i(0, 1, 0, 0), j(0, 0, 1, 0), k(0, 0, 0, 1);
	const Quatf minus_one(-1, 0, 0, 0);

	const struct {
		const char *name;
		Quatf got;
		Quatf expected;
	} cases[] = {
		{"i j = k", i * j, k},
		{"j k = i", j * k, i},
		{"k i = j", k * i, j},
		{"j i = -k", j * i, -k},
		{"i i = -1", i * i, minus_one},
		{"i j k = -1", i * j * k, minus_one},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_TRUE(isEqual(c.got, c.expected, 0.f));
	}

	// Composition matches the matrices: R(p q) = R(p) R(q).
	const Quatf p(Eulerf(0.3f, -0.2f, 1.1f));
	const Quatf q(Eulerf(-0.7f, 0.4f, -2.f));
	EXPECT_TRUE(isEqual(Dcmf(p * q), Dcmf(Dcmf(p) * Dcmf(q)), kRotationTol));
	EXPECT_FALSE(isEqual(Dcmf(p * q), Dcmf(Dcmf(q) * Dcmf(p)), 1e-2f));

	// The 3-2-1 sequence is yaw, then pitch about the new y, then roll about the new x.
	const Quatf yaw(AxisAnglef(Vector3f(0, 0, 1), 1.1f));
	const Quatf pitch(AxisAnglef(Vector3f(0, 1, 0), -0.2f));
	const Quatf roll(AxisAnglef(Vector3f(1, 0, 0), 0.3f));
	EXPECT_TRUE(sameRotation(yaw * pitch * roll, p, kRotationTol));
}

// Earth frame north-east-down, body frame forward-right-down.
TEST(RotationConvention, AttitudeMapsBodyVectorsIntoTheEarthFrame)
{
	const struct {
		const char *name;
		Eulerf attitude;
		Vector3f body;
		Vector3f earth;
	} cases[] = {
		{"heading east: the nose points east", Eulerf(0, 0, kHalfPi), Vector3f(1, 0, 0), Vector3f(0, 1, 0)},
		{"heading east: the right wing points south", Eulerf(0, 0, kHalfPi), Vector3f(0, 1, 0), Vector3f(-1, 0, 0)},
		{"nose up: the nose points up", Eulerf(0, kHalfPi, 0), Vector3f(1, 0, 0), Vector3f(0, 0, -1)},
		{"nose up: the belly faces north", Eulerf(0, kHalfPi, 0), Vector3f(0, 0, 1), Vector3f(1, 0, 0)},
		{"right wing down: the wing points down", Eulerf(kHalfPi, 0, 0), Vector3f(0, 1, 0), Vector3f(0, 0, 1)},
		{"right wing down: the belly faces west", Eulerf(kHalfPi, 0, 0), Vector3f(0, 0, 1), Vector3f(0, -1, 0)},
		{"level heading south", Eulerf(0, 0, kRotationPi), Vector3f(1, 0, 0), Vector3f(-1, 0, 0)},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const Dcmf R(c.attitude);
		const Quatf q(c.attitude);
		EXPECT_TRUE(isEqual(Vector3f(R * c.body), c.earth, kRotationTol));
		EXPECT_TRUE(isEqual(Vector3f(Dcmf(q) * c.body), c.earth, kRotationTol));
		EXPECT_TRUE(isEqual(q.rotateVector(c.body), c.earth, kRotationTol));
		EXPECT_TRUE(isEqual(q.rotateVectorInverse(c.earth), c.body, kRotationTol));
		EXPECT_TRUE(isEqual(Vector3f(R.transpose() * c.earth), c.body, kRotationTol));
	}

	// The third column of the matrix (dcm_z) is the body z axis in the earth frame.
	const Quatf q(Eulerf(0.4f, -0.3f, 2.f));
	EXPECT_TRUE(isEqual(q.dcm_z(), Vector3f(Dcmf(q).col(2)), kRotationTol));
	EXPECT_TRUE(isEqual(q.dcm_z(), q.rotateVector(Vector3f(0, 0, 1)), kRotationTol));
}

TEST(RotationConvention, RotateVectorDoesNotNeedUnitLength)
{
	const Quatf q(Eulerf(0.2f, 0.5f, -1.f));
	const Quatf scaled = q * 3.f;
	const Vector3f v(1.f, -2.f, 0.5f);
	// Relative error of a few roundings on a vector of length ~2.3.
	EXPECT_TRUE(isEqual(scaled.rotateVector(v), q.rotateVector(v), 1e-5f));
	EXPECT_TRUE(isEqual(scaled.rotateVectorInverse(v), q.rotateVectorInverse(v), 1e-5f));

	// The inverse divides by the squared norm: q q^-1 = 1 for any length.
	EXPECT_TRUE(isEqual(scaled * scaled.inversed(), Quatf(1, 0, 0, 0), kRotationTol));
	Quatf inverted = scaled;
	inverted.invert();
	EXPECT_TRUE(isEqual(inverted * scaled, Quatf(1, 0, 0, 0), kRotationTol));
}

TEST(Euler, RoundTripsAwayFromTheSingularities)
{
	const float rolls[] = {-3.f, -1.f, 0.f, 0.5f, 2.9f};
	const float pitches[] = {-1.5f, -0.7f, 0.f, 0.4f, 1.5f};
	const float yaws[] = {-3.1f, -1.f, 0.f, 1.f, 3.1f};

	for (float roll : rolls) {
		for (float pitch : pitches) {
			for (float yaw : yaws) {
				const Eulerf e(roll, pitch, yaw);
				SCOPED_TRACE(testing::Message() << roll << " " << pitch << " " << yaw);
				// At |pitch| = 1.5 the angles are ill-conditioned by 1 / cos(1.5) = 14.
				const float tol = 2e-5f;
				EXPECT_TRUE(isEqual(Eulerf(Dcmf(e)), e, tol));
				EXPECT_TRUE(isEqual(Eulerf(Quatf(e)), e, tol));
				EXPECT_TRUE(sameRotation(Quatf(Dcmf(e)), Quatf(e), kRotationTol));
			}
		}
	}
}

TEST(Euler, GimbalLockPutsTheWholeHeadingIntoYaw)
{
	const struct {
		const char *name;
		Eulerf in;
		float yaw;  // roll and yaw turn about one axis: only their difference (+90) or sum (-90) counts
	} cases[] = {
		{"pitch +90", Eulerf(0.3f, kHalfPi, 0.5f), 0.5f - 0.3f},
		{"pitch -90", Eulerf(0.3f, -kHalfPi, 0.5f), 0.5f + 0.3f},
		{"pitch +90, no roll", Eulerf(0.f, kHalfPi, -2.f), -2.f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const Dcmf R(c.in);

		for (const Eulerf &out : {Eulerf(R), Eulerf(Quatf(c.in))}) {
			EXPECT_EQ(out.phi(), 0.f);
			// Near the pole asin turns a rounding error d of the sine into sqrt(2 d): a float
			// rounding of 6e-8 becomes 3.5e-4 rad of pitch.
			EXPECT_NEAR(out.theta(), c.in.theta(), 1e-3f);
			EXPECT_NEAR(out.psi(), c.yaw, 1e-5f);
			EXPECT_TRUE(out.isAllFinite());
			// Still the same rotation, up to that pitch error.
			EXPECT_TRUE(isEqual(Dcmf(out), R, 1e-3f));
		}
	}

	// Inside the 0.001 rad band roll is dropped; outside it roll is recovered.
	EXPECT_EQ(Eulerf(Dcmf(Eulerf(0.3f, kHalfPi - 5e-4f, 0.5f))).phi(), 0.f);
	EXPECT_NEAR(Eulerf(Dcmf(Eulerf(0.3f, kHalfPi - 5e-3f, 0.5f))).phi(), 0.3f, 1e-3f);
}

TEST(Euler, RoundedUnitQuaternionAtTheLockGivesFiniteAngles)
{
	// (w, 0, y, 0) with w = y = sqrt(0.5) rounded up: 2 w y = 1 + 1 ulp in float.
	const float c = std::nextafter(std::sqrt(0.5f), 1.f);
	ASSERT_GT(2.f * (c * c), 1.f);
	const Quatf q(c, 0.f, c, 0.f);

	for (const Eulerf &e : {Eulerf(q), Eulerf(Dcmf(q))}) {
		EXPECT_TRUE(e.isAllFinite());
		EXPECT_NEAR(e.theta(), kHalfPi, 1e-6f);
		EXPECT_EQ(e.phi(), 0.f);
	}
}

TEST(AxisAngle, ConversionsWithQuaternions)
{
	const float s45 = std::sqrt(0.5f);

	const struct {
		const char *name;
		AxisAnglef aa;
		Quatf q;
	} cases[] = {
		{"zero is the identity", AxisAnglef(0, 0, 0), Quatf(1, 0, 0, 0)},
		{"below 1e-10 is the identity", AxisAnglef(1e-11f, 0, 0), Quatf(1, 0, 0, 0)},
		{"90 degrees about z", AxisAnglef(0, 0, kHalfPi), Quatf(s45, 0, 0, s45)},
		{"180 degrees about x", AxisAnglef(kRotationPi, 0, 0), Quatf(0, 1, 0, 0)},
		{"axis and angle", AxisAnglef(Vector3f(0, 3, 0), -kHalfPi), Quatf(s45, 0, -s45, 0)},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_TRUE(isEqual(Quatf(c.aa), c.q, kRotationTol));
	}

	// Quaternion to axis-angle and back, including w < 0 (the same rotation the long way).
	const Quatf rotations[] = {
		Quatf(Eulerf(0.1f, 0.2f, 0.3f)),
		Quatf(Eulerf(2.f, -1.f, 3.f)),
		-Quatf(Eulerf(2.f, -1.f, 3.f)),
		Quatf(AxisAnglef(Vector3f(1, 1, 0), 1e-6f)),
	};

	for (const Quatf &q : rotations) {
		SCOPED_TRACE(testing::Message() << q(0) << " " << q(1) << " " << q(2) << " " << q(3));
		EXPECT_TRUE(sameRotation(Quatf(AxisAnglef(q)), q, kRotationTol));
	}

	// A rotation vector that small keeps its length exactly: 2 atan2(m, 1) / m = 2.
	const AxisAnglef tiny(Quatf(1.f, 1e-8f, 0.f, 0.f));
	EXPECT_FLOAT_EQ(tiny(0), 2e-8f);

	// Below 1e-10 the vector part is doubled with the sign of w.
	const struct {
		const char *name;
		Quatf q;
		AxisAnglef expected;
	} small[] = {
		{"positive w", Quatf(1.f, 1e-12f, 0, 0), AxisAnglef(2e-12f, 0, 0)},
		{"negative w", Quatf(-1.f, 1e-12f, 0, 0), AxisAnglef(-2e-12f, 0, 0)},
		{"zero w", Quatf(0.f, 1e-12f, 0, 0), AxisAnglef(0, 0, 0)},
	};

	for (const auto &c : small) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(AxisAnglef(c.q)(0), c.expected(0));
	}

	const AxisAnglef aa(Vector3f(0, 0, -4), 0.5f);
	EXPECT_TRUE(isEqual(aa, AxisAnglef(0, 0, -0.5f), 0.f));
	EXPECT_TRUE(isEqual(aa.axis(), Vector3f(0, 0, -1), 0.f));
	EXPECT_FLOAT_EQ(aa.angle(), 0.5f);
}

TEST(QuaternionFromVectors, ShortestRotationBetweenTwoDirections)
{
	const float s45 = std::sqrt(0.5f);

	const struct {
		const char *name;
		Vector3f src;
		Vector3f dst;
		Quatf expected;
	} cases[] = {
		{"x to y: 90 degrees about z", Vector3f(1, 0, 0), Vector3f(0, 1, 0), Quatf(s45, 0, 0, s45)},
		{"parallel, other length", Vector3f(1, 0, 0), Vector3f(2, 0, 0), Quatf(1, 0, 0, 0)},
		// Opposite: the smallest component of src picks the axis, ties go to the later axis.
		{"opposite x: tie of y and z picks z", Vector3f(1, 0, 0), Vector3f(-1, 0, 0), Quatf(0, 0, -1, 0)},
		{"opposite z: tie of x and y picks y", Vector3f(0, 0, 1), Vector3f(0, 0, -1), Quatf(0, -1, 0, 0)},
		{"opposite y: tie of x and z picks z", Vector3f(0, 1, 0), Vector3f(0, -1, 0), Quatf(0, 1, 0, 0)},
		{"opposite, smallest x", Vector3f(0.1f, 1, 2), Vector3f(-0.1f, -1, -2),
		 Quatf(0.f, 0.f, 2.f / std::sqrt(5.f), -1.f / std::sqrt(5.f))},  // unit(src x (1, 0, 0))
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const Quatf q(c.src, c.dst, 1e-5f);
		EXPECT_TRUE(isEqual(q, c.expected, kRotationTol));
		EXPECT_NEAR(q.norm(), 1.f, kRotationTol);
		EXPECT_TRUE(isEqual(q.rotateVector(c.src).unit(), c.dst.unit(), 1e-5f));
	}

	// General directions: the rotation takes src onto dst and is about their common normal.
	const Vector3f src(0.3f, -1.2f, 2.f);
	const Vector3f dst(-2.f, 0.5f, 0.7f);
	const Quatf q(src, dst);
	EXPECT_TRUE(isEqual(q.rotateVector(src).unit(), dst.unit(), 1e-5f));
	EXPECT_TRUE(isEqual(AxisAnglef(q).axis(), src.cross(dst).unit(), 1e-5f));
}

TEST(QuaternionFromDcm, EveryBranchRoundTrips)
{
	const struct {
		const char *name;
		Quatf q;
	} cases[] = {
		{"positive trace", Quatf(Eulerf(0.3f, -0.2f, 0.5f))},
		{"180 about x", Quatf(0, 1, 0, 0)},
		{"180 about y", Quatf(0, 0, 1, 0)},
		{"180 about z", Quatf(0, 0, 0, 1)},
		{"near 180 about a diagonal", Quatf(AxisAnglef(Vector3f(1, 2, 3), 3.1f))},
		{"near 180 about y mostly", Quatf(AxisAnglef(Vector3f(0.2f, -1, 0.1f), 3.13f))},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_TRUE(sameRotation(Quatf(Dcmf(c.q)), c.q, 2e-6f));
	}
}

TEST(Quaternion, CanonicalMakesTheFirstSignificantComponentPositive)
{
	const struct {
		const char *name;
		Quatf in;
		Quatf expected;
	} cases[] = {
		{"negative w", Quatf(-0.5f, 0.5f, 0.5f, -0.5f), Quatf(0.5f, -0.5f, -0.5f, 0.5f)},
		{"positive w unchanged", Quatf(0.5f, -0.5f, 0.5f, 0.5f), Quatf(0.5f, -0.5f, 0.5f, 0.5f)},
		{"w zero, negative x", Quatf(0.f, -1.f, 0.f, 0.f), Quatf(0.f, 1.f, 0.f, 0.f)},
		{"w below FLT_EPSILON is skipped", Quatf(1e-8f, -1.f, 0.f, 0.f), Quatf(-1e-8f, 1.f, 0.f, 0.f)},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_TRUE(isEqual(c.in.canonical(), c.expected, 0.f));
		Quatf q = c.in;
		q.canonicalize();
		EXPECT_TRUE(isEqual(q, c.expected, 0.f));
	}
}

TEST(UpdateYawInRotMat, KeepsTheTiltAndSetsTheHeading)
{
	const struct {
		const char *name;
		Eulerf attitude;
		float yaw;
	} cases[] = {
		{"roll dominant: 3-2-1", Eulerf(0.2f, 0.1f, 1.f), -2.f},
		{"pitch dominant: 3-1-2", Eulerf(0.05f, 0.6f, 1.f), 2.5f},
		{"steep pitch: 3-1-2", Eulerf(0.3f, 1.4f, -0.5f), 0.2f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const Dcmf R(c.attitude);
		const Dcmf out = math::Utilities::updateYawInRotMat(c.yaw, R);

		// Still a rotation.
		Dcmf I;
		EXPECT_TRUE(isEqual(Dcmf(out * out.transpose()), I, 1e-5f));
		// Gravity seen from the body (third row) is unchanged.
		EXPECT_TRUE(isEqual(Matrix<float, 1, 3>(out.row(2)), Matrix<float, 1, 3>(R.row(2)), 1e-5f));
		// The heading is the requested one: the body x axis for 3-2-1, the body y axis for 3-1-2.
		const bool roll_dominant = std::fabs(R(2, 0)) < std::fabs(R(2, 1));
		const float heading = roll_dominant ? std::atan2(out(1, 0), out(0, 0)) : std::atan2(-out(0, 1), out(1, 1));
		EXPECT_NEAR(heading, c.yaw, 1e-5f);
	}
}

} // namespace
