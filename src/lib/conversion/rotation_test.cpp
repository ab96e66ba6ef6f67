/*
 * Checks the rotation functions against kCases, a table of what the vector (1, 2, 3) becomes under
 * each mounting. The first test confirms that the table is in numbering order; the next three loop
 * over it and hold the matrix, the quaternion, the float rotation and the 16-bit rotation to the
 * same images. The remaining tests use chosen samples: simple mounts, values that must leave a
 * sample unchanged, and 16-bit samples at the rails. The images do not come from rot_lookup, so a
 * wrong angle there shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include <lib/conversion/rotation.h>

using matrix::Vector3f;

namespace
{

// Image of the sensor vector (1, 2, 3) under each mounting rotation, one row per value in
// numbering order. Worked out independently as Rz(yaw) Ry(pitch) Rx(roll) (1, 2, 3) in double;
// `exact` marks the mounts whose angles are all multiples of 90 degrees.
struct RotationCase {
	Rotation rot;
	bool exact;
	// Whole numbers in the exact rows, so rotate_3f can be compared without a tolerance; the other
	// rows are rounded to six decimals and need kMatrixTol.
	Vector3f image;
};

// Roll acts first, then pitch, then yaw. For ROTATION_ROLL_180_YAW_45 the roll turns (1, 2, 3)
// into (1, -2, -3), and the yaw gives x = 0.7071 * (1 + 2) = 2.1213 and y = 0.7071 * (1 - 2) =
// -0.7071. The three magnitudes differ, so a swapped pair of components changes the image.
const RotationCase kCases[] = {
	{ROTATION_NONE, true, Vector3f(1, 2, 3)},
	{ROTATION_YAW_45, false, Vector3f(-0.707107f, 2.121320f, 3.000000f)},
	{ROTATION_YAW_90, true, Vector3f(-2, 1, 3)},
	{ROTATION_YAW_135, false, Vector3f(-2.121320f, -0.707107f, 3.000000f)},
	{ROTATION_YAW_180, true, Vector3f(-1, -2, 3)},
	{ROTATION_YAW_225, false, Vector3f(0.707107f, -2.121320f, 3.000000f)},
	{ROTATION_YAW_270, true, Vector3f(2, -1, 3)},
	{ROTATION_YAW_315, false, Vector3f(2.121320f, 0.707107f, 3.000000f)},
	{ROTATION_ROLL_180, true, Vector3f(1, -2, -3)},
	{ROTATION_ROLL_180_YAW_45, false, Vector3f(2.121320f, -0.707107f, -3.000000f)},
	{ROTATION_ROLL_180_YAW_90, true, Vector3f(2, 1, -3)},
	{ROTATION_ROLL_180_YAW_135, false, Vector3f(0.707107f, 2.121320f, -3.000000f)},
	{ROTATION_PITCH_180, true, Vector3f(-1, 2, -3)},
	{ROTATION_ROLL_180_YAW_225, false, Vector3f(-2.121320f, 0.707107f, -3.000000f)},
	{ROTATION_ROLL_180_YAW_270, true, Vector3f(-2, -1, -3)},
	{ROTATION_ROLL_180_YAW_315, false, Vector3f(-0.707107f, -2.121320f, -3.000000f)},
	{ROTATION_ROLL_90, true, Vector3f(1, -3, 2)},
	{ROTATION_ROLL_90_YAW_45, false, Vector3f(2.828427f, -1.414214f, 2.000000f)},
	{ROTATION_ROLL_90_YAW_90, true, Vector3f(3, 1, 2)},
	{ROTATION_ROLL_90_YAW_135, false, Vector3f(1.414214f, 2.828427f, 2.000000f)},
	{ROTATION_ROLL_270, true, Vector3f(1, 3, -2)},
	{ROTATION_ROLL_270_YAW_45, false, Vector3f(-1.414214f, 2.828427f, -2.000000f)},
	{ROTATION_ROLL_270_YAW_90, true, Vector3f(-3, 1, -2)},
	{ROTATION_ROLL_270_YAW_135, false, Vector3f(-2.828427f, -1.414214f, -2.000000f)},
	{ROTATION_PITCH_90, true, Vector3f(3, 2, -1)},
	{ROTATION_PITCH_270, true, Vector3f(-3, 2, 1)},
	{ROTATION_PITCH_180_YAW_90, true, Vector3f(-2, -1, -3)},
	{ROTATION_PITCH_180_YAW_270, true, Vector3f(2, 1, -3)},
	{ROTATION_ROLL_90_PITCH_90, true, Vector3f(2, -3, -1)},
	{ROTATION_ROLL_180_PITCH_90, true, Vector3f(-3, -2, -1)},
	{ROTATION_ROLL_270_PITCH_90, true, Vector3f(-2, 3, -1)},
	{ROTATION_ROLL_90_PITCH_180, true, Vector3f(-1, -3, -2)},
	{ROTATION_ROLL_270_PITCH_180, true, Vector3f(-1, 3, 2)},
	{ROTATION_ROLL_90_PITCH_270, true, Vector3f(-2, -3, 1)},
	{ROTATION_ROLL_180_PITCH_270, true, Vector3f(3, -2, 1)},
	{ROTATION_ROLL_270_PITCH_270, true, Vector3f(2, 3, 1)},
	{ROTATION_ROLL_90_PITCH_180_YAW_90, true, Vector3f(3, -1, -2)},
	{ROTATION_ROLL_90_YAW_270, true, Vector3f(-3, -1, 2)},
	{ROTATION_ROLL_90_PITCH_68_YAW_293, false, Vector3f(-1.890585f, -3.223975f, -0.177971f)},
	{ROTATION_PITCH_315, false, Vector3f(-1.414214f, 2.000000f, 2.828427f)},
	{ROTATION_ROLL_90_PITCH_315, false, Vector3f(-0.707107f, -3.000000f, 2.121320f)},
};

// The array takes its length from its rows, so a new Rotation value stops the build here until its
// image is added.
static_assert(sizeof(kCases) / sizeof(kCases[0]) == ROTATION_MAX, "one row per Rotation value");

// The matrix path: float trigonometry of whole-degree angles, one product; a few ulp of |v| = 3.7.
constexpr float kMatrixTol = 2e-6f * 4.f;

TEST(Rotation, TableCoversEveryValueInOrder)
{
	// The row count alone would accept a duplicated or swapped row. With row i holding value i,
	// each value is covered exactly once.
	for (size_t i = 0; i < ROTATION_MAX; i++) {
		EXPECT_EQ(size_t(kCases[i].rot), i);
	}

	// Comparing with literals makes a renumbering fail here, even one that keeps the enum and both
	// tables consistent with each other.
	EXPECT_EQ(size_t(ROTATION_MAX), 41u);
	EXPECT_EQ(int(ROTATION_CUSTOM), 100);
	EXPECT_EQ(sizeof(Rotation), 1u);
	EXPECT_EQ(sizeof(rot_lookup) / sizeof(rot_lookup[0]), size_t(ROTATION_MAX));
}

TEST(Rotation, MatrixAndQuaternionOfEveryValue)
{
	for (const RotationCase &c : kCases) {
		SCOPED_TRACE(int(c.rot));
		const matrix::Dcmf R = get_rot_matrix(c.rot);
		EXPECT_TRUE(matrix::isEqual(Vector3f(R * Vector3f(1.f, 2.f, 3.f)), c.image, kMatrixTol));
		EXPECT_TRUE(get_rot_quaternion(c.rot).rotateVector(Vector3f(1.f, 2.f, 3.f)).isAllFinite());
		// Holding both forms to one image also fixes the direction of the quaternion: the inverse
		// of yaw 90 would give (2, -1, 3) instead of (-2, 1, 3).
		EXPECT_TRUE(matrix::isEqual(get_rot_quaternion(c.rot).rotateVector(Vector3f(1.f, 2.f, 3.f)), c.image, kMatrixTol));
	}
}

TEST(Rotation, Rotate3fOfEveryValue)
{
	for (const RotationCase &c : kCases) {
		SCOPED_TRACE(int(c.rot));
		float x = 1.f, y = 2.f, z = 3.f;
		rotate_3f(c.rot, x, y, z);

		if (c.exact) {
			// Exchange and negation only: bit-exact, no trigonometric residue.
			EXPECT_EQ(x, c.image(0));
			EXPECT_EQ(y, c.image(1));
			EXPECT_EQ(z, c.image(2));

		} else {
			EXPECT_TRUE(matrix::isEqual(Vector3f(x, y, z), c.image, kMatrixTol));
		}
	}
}

TEST(Rotation, Rotate3iOfEveryValue)
{
	for (const RotationCase &c : kCases) {
		SCOPED_TRACE(int(c.rot));
		// This is 1000 times the vector of the table. Rotation is linear, so the image scales
		// alike: x under ROTATION_YAW_45 is -707.107 and rounds to -707.
		int16_t x = 1000, y = 2000, z = 3000;
		rotate_3i(c.rot, x, y, z);
		// Rounded to the nearest count; none of these images lies near a half count.
		EXPECT_EQ(x, int16_t(lroundf(c.image(0) * 1000.f)));
		EXPECT_EQ(y, int16_t(lroundf(c.image(1) * 1000.f)));
		EXPECT_EQ(z, int16_t(lroundf(c.image(2) * 1000.f)));
	}
}

TEST(Rotation, KnownMounts)
{
	float x = 0.f, y = 1.f, z = 0.f;
	rotate_3f(ROTATION_ROLL_90, x, y, z);
	EXPECT_EQ(x, 0.f);
	// The permutation negates z = 0.f, so y is really -0.f, which compares equal to 0.f.
	EXPECT_EQ(y, 0.f);
	EXPECT_EQ(z, 1.f);

	x = 1.f, y = 0.f, z = 0.f;
	rotate_3f(ROTATION_YAW_45, x, y, z);
	// cos and sin of 45 degrees in float.
	EXPECT_NEAR(x, 0.7071068f, 1e-6f);
	EXPECT_NEAR(y, 0.7071068f, 1e-6f);
	EXPECT_NEAR(z, 0.f, 1e-6f);

	x = 5.f, y = 7.f, z = -1.f;
	rotate_3f(ROTATION_YAW_90, x, y, z);  // x' = -y, y' = x
	EXPECT_EQ(x, -7.f);
	EXPECT_EQ(y, 5.f);
	EXPECT_EQ(z, -1.f);
}

TEST(Rotation, ValuesWithoutARowLeaveTheSampleUnchanged)
{
	// ROTATION_NONE has a row and passes through the permutation unchanged. The other three are 41
	// or above and return before any table access.
	for (Rotation rot : {ROTATION_NONE, ROTATION_MAX, ROTATION_CUSTOM, Rotation(255)}) {
		SCOPED_TRACE(int(rot));
		float x = 1.5f, y = -2.5f, z = 3.5f;
		rotate_3f(rot, x, y, z);
		EXPECT_EQ(x, 1.5f);
		EXPECT_EQ(y, -2.5f);
		EXPECT_EQ(z, 3.5f);

		int16_t a = 32767, b = -32768, c = 5;
		rotate_3i(rot, a, b, c);
		EXPECT_EQ(a, 32767);
		EXPECT_EQ(b, -32768);
		EXPECT_EQ(c, 5);
	}

	// No table read past the end: the identity.
	matrix::Dcmf I;
	EXPECT_TRUE(matrix::isEqual(get_rot_matrix(ROTATION_CUSTOM), I, 0.f));
	// 200 has no enumerator but fits the uint8_t underlying type, so the cast keeps the value and
	// it reaches the range check.
	EXPECT_TRUE(matrix::isEqual(get_rot_quaternion(Rotation(200)), matrix::Quatf(1.f, 0.f, 0.f, 0.f), 0.f));
}

TEST(Rotation, Rotate3iKeepsClippedSamplesAtTheRails)
{
	// In the matrix cases, yaw 45 of (32767, 32767) gives y of about 46340, limited to 32767,
	// while x cancels to a fraction of a count and rounds to 0. With both at -32768, y is about
	// -46341 and is limited to -32768.
	const struct {
		const char *name;
		Rotation rot;
		int16_t in[3];
		int16_t out[3];
	} cases[] = {
		{"yaw 180 swaps the rails", ROTATION_YAW_180, {32767, -32768, 5}, {-32768, 32767, 5}},
		{"roll 180", ROTATION_ROLL_180, {-32768, 32767, -32768}, {-32768, -32768, 32767}},
		{"yaw 90 moves and negates a rail", ROTATION_YAW_90, {-32768, -32768, 0}, {32767, -32768, 0}},
		{"other values negate exactly", ROTATION_PITCH_180, {32766, 1, -32767}, {-32766, 1, 32767}},
		{"matrix path saturates high", ROTATION_YAW_45, {32767, 32767, 0}, {0, 32767, 0}},
		{"matrix path saturates low", ROTATION_YAW_45, {-32768, -32768, -32768}, {0, -32768, -32768}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int16_t x = c.in[0], y = c.in[1], z = c.in[2];
		rotate_3i(c.rot, x, y, z);
		EXPECT_EQ(x, c.out[0]);
		EXPECT_EQ(y, c.out[1]);
		EXPECT_EQ(z, c.out[2]);
	}
}

} // namespace
