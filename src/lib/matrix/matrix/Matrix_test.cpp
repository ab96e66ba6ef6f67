/*
 * Unit tests that pin down the fixed-size matrix and vector types with small inputs whose results
 * can be worked out by hand. Each test builds its own objects, so no state passes between tests,
 * but inside a test later checks often depend on what earlier writes left behind. Comparisons use
 * a tolerance of zero where the inputs are small integers or binary fractions, which floats hold
 * exactly. A nonzero tolerance appears only where normalising a vector rounds. NaN results go
 * through predicates, because NaN compares unequal even to itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <matrix/math.hpp>

using namespace matrix;

namespace
{

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(MatrixStorage, ArrayIsReadAndWrittenRowMajor)
{
	const float data[6] = {1, 2, 3, 4, 5, 6};
	const Matrix<float, 2, 3> m(data);

	// (i, j) is element i * N + j of the flat array.
	EXPECT_EQ(m(0, 0), 1.f);
	EXPECT_EQ(m(0, 2), 3.f);
	EXPECT_EQ(m(1, 0), 4.f);
	EXPECT_EQ(m(1, 2), 6.f);

	float out[6] {};
	m.copyTo(out);

	for (int i = 0; i < 6; i++) {
		EXPECT_EQ(out[i], data[i]) << i;
	}

	// The object itself holds the elements in the same order.
	static_assert(sizeof(m) == sizeof(data), "no storage besides the elements");
	// The size check above rules out padding and extra members, so six consecutive floats can be
	// read from the object's address.
	const float *raw = reinterpret_cast<const float *>(&m);

	for (int i = 0; i < 6; i++) {
		EXPECT_EQ(raw[i], data[i]) << i;
	}

	const float rows[2][3] = {{1, 2, 3}, {4, 5, 6}};
	EXPECT_TRUE(isEqual(Matrix<float, 2, 3>(rows), m, 0.f));
}

TEST(MatrixStorage, DefaultIsZeroAndSettersFillEveryElement)
{
	Matrix<float, 3, 4> m;

	for (size_t i = 0; i < 3; i++) {
		for (size_t j = 0; j < 4; j++) {
			EXPECT_EQ(m(i, j), 0.f);
		}
	}

	// Each setter starts from the values the previous one left, so an element it failed to write
	// would still hold the old value.
	m.setAll(2.5f);
	EXPECT_EQ(m(2, 3), 2.5f);
	m.setNaN();
	EXPECT_TRUE(m.isAllNan());
	// Runs on a matrix full of NaN, so the zeros checked below prove that off-diagonal elements
	// are written too. With 3 x 4 the diagonal ends at (2, 2) and the last column is all zero.
	m.setIdentity();
	EXPECT_EQ(m(0, 0), 1.f);
	EXPECT_EQ(m(2, 2), 1.f);
	EXPECT_EQ(m(2, 3), 0.f);
	EXPECT_EQ(m(0, 1), 0.f);
	m.setZero();
	EXPECT_TRUE(isEqual(m, Matrix<float, 3, 4>(), 0.f));

	// Quaternions start from zeros, a rotation matrix from the identity.
	EXPECT_EQ(Quatf().norm(), 0.f);
	EXPECT_TRUE(isEqual(Dcmf(), Dcmf(Quatf(1, 0, 0, 0)), 0.f));
}

TEST(MatrixStorage, SelfAssignmentKeepsTheElements)
{
	const float data[4] = {1, 2, 3, 4};
	Matrix<float, 2, 2> m(data);
	Matrix<float, 2, 2> &alias = m;
	m = alias;
	EXPECT_TRUE(isEqual(m, Matrix<float, 2, 2>(data), 0.f));
}

TEST(MatrixArithmetic, ProductOfKnownMatrices)
{
	const float a_data[6] = {1, 2, 3, 4, 5, 6};        // 2 x 3
	const float b_data[6] = {7, 8, 9, 10, 11, 12};     // 3 x 2
	// For example, the first element is 1*7 + 2*9 + 3*11 = 58 and the last is 4*8 + 5*10 + 6*12 =
	// 154.
	const float ab_data[4] = {58, 64, 139, 154};       // worked by hand
	const Matrix<float, 2, 3> a(a_data);
	const Matrix<float, 3, 2> b(b_data);
	EXPECT_TRUE(isEqual(a * b, Matrix<float, 2, 2>(ab_data), 0.f));

	// The transpose reverses the product order.
	EXPECT_TRUE(isEqual(Matrix<float, 2, 2>((b.transpose() * a.transpose()).transpose()), a * b, 0.f));
}

TEST(MatrixArithmetic, ProductAccumulatesWithFusedMultiplyAdd)
{
	// (1 + 2^-11) * 1 + (1 + 2^-12) * -(1 + 2^-12): the exact second product is
	// -(1 + 2^-11 + 2^-24). Rounded on its own it would cancel the first term to 0; fused into the
	// running sum the result is exactly -2^-24, the same bits the flight computer computes.
	const float e11 = std::ldexp(1.f, -11);
	const float e12 = std::ldexp(1.f, -12);
	// Both sums fit in a float's 23 fraction bits, so the inputs are exact and only the
	// accumulation can round.
	const float row_data[2] = {1.f + e11, 1.f + e12};
	const float col_data[2] = {1.f, -(1.f + e12)};
	const Matrix<float, 1, 2> row(row_data);
	const Matrix<float, 2, 1> col(col_data);
	EXPECT_EQ((row * col)(0, 0), -std::ldexp(1.f, -24));
	// The dot product must accumulate the same way as the matrix product, so it gives the same
	// tiny remainder.
	EXPECT_EQ((Vector<float, 2>(row.transpose()).dot(col)), -std::ldexp(1.f, -24));
}

TEST(MatrixArithmetic, ElementWiseOperations)
{
	const Vector3f a(1.f, -2.f, 4.f);
	const Vector3f b(0.5f, 3.f, -1.f);

	struct Case {
		const char *name;
		Vector3f got;
		Vector3f expected;
	} cases[] = {
		{"sum", a + b, Vector3f(1.5f, 1.f, 3.f)},
		{"difference", a - b, Vector3f(0.5f, -5.f, 5.f)},
		{"negation", -a, Vector3f(-1.f, 2.f, -4.f)},
		{"scalar product", a * 2.f, Vector3f(2.f, -4.f, 8.f)},
		{"scalar product on the left", 2.f * a, Vector3f(2.f, -4.f, 8.f)},
		{"scalar division", a / 4.f, Vector3f(0.25f, -0.5f, 1.f)},
		{"element-wise product", a.emult(b), Vector3f(0.5f, -6.f, -4.f)},
		{"cross product", a.cross(b), Vector3f(-10.f, 3.f, 4.f)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Every value is exact in binary floating point.
		EXPECT_TRUE(isEqual(c.got, c.expected, 0.f));
	}

	// All intermediate sums are exact, so a + b - a returns b with no rounding residue.
	Vector3f v = a;
	v += b;
	v -= a;
	EXPECT_TRUE(isEqual(v, b, 0.f));
	v *= 2.f;
	v /= 2.f;
	EXPECT_TRUE(isEqual(v, b, 0.f));
	EXPECT_EQ(a.dot(b), 0.5f - 6.f - 4.f);
	EXPECT_EQ(Vector3f(3.f, 4.f, 12.f).norm(), 13.f);
	EXPECT_EQ(Vector3f(3.f, 4.f, 12.f).norm_squared(), 169.f);
}

TEST(MatrixArithmetic, CrossProductFollowsTheRightHandRule)
{
	const Vector3f x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
	EXPECT_TRUE(isEqual(x.cross(y), z, 0.f));
	EXPECT_TRUE(isEqual(y.cross(z), x, 0.f));
	EXPECT_TRUE(isEqual(z.cross(x), y, 0.f));
	EXPECT_TRUE(isEqual(y.cross(x), -z, 0.f));
}

TEST(MatrixVector, UnitOfZeroIsNanAndUnitOrZeroIsZero)
{
	// A zero vector has no direction: dividing zero by its zero norm gives NaN, which unit() and
	// normalize() pass on to the caller. unit_or_zero() returns zeros instead.
	const Vector3f zero;
	EXPECT_TRUE(zero.unit().isAllNan());
	Vector3f n = zero;
	n.normalize();
	EXPECT_TRUE(n.isAllNan());
	EXPECT_TRUE(isEqual(zero.unit_or_zero(1e-5f), Vector3f(), 0.f));

	// The threshold is strict: a norm of exactly 0.5 with eps 0.5 gives zero, while eps 0.49 lets
	// the same vector through to be normalised.
	struct Case {
		const char *name;
		Vector3f in;
		float eps;
		Vector3f expected;
	} cases[] = {
		{"above eps", Vector3f(0.f, 3.f, 4.f), 1e-5f, Vector3f(0.f, 0.6f, 0.8f)},
		{"norm equal to eps", Vector3f(0.f, 0.f, 0.5f), 0.5f, Vector3f()},
		{"norm just above eps", Vector3f(0.f, 0.f, 0.5f), 0.49f, Vector3f(0.f, 0.f, 1.f)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// One rounding of the reciprocal and one of the product.
		EXPECT_TRUE(isEqual(c.in.unit_or_zero(c.eps), c.expected, 1e-6f));
	}

	EXPECT_NEAR(Vector3f(1.f, 2.f, 3.f).unit().norm(), 1.f, 1e-6f);
}

TEST(MatrixShape, TransposeSwapsIndices)
{
	const float data[6] = {1, 2, 3, 4, 5, 6};
	const Matrix<float, 2, 3> m(data);
	const Matrix<float, 3, 2> t = m.transpose();

	for (size_t i = 0; i < 2; i++) {
		for (size_t j = 0; j < 3; j++) {
			EXPECT_EQ(t(j, i), m(i, j));
		}
	}
}

TEST(MatrixShape, SwapRowsExchangesWholeRowsAndIgnoresTheSameRow)
{
	const float data[6] = {1, 2, 3, 4, 5, 6};
	Matrix<float, 3, 2> m(data);
	m.swapRows(0, 2);
	// Rows {1, 2}, {3, 4}, {5, 6} with the first and last exchanged; the middle row stays put.
	const float swapped[6] = {5, 6, 3, 4, 1, 2};
	EXPECT_TRUE(isEqual(m, Matrix<float, 3, 2>(swapped), 0.f));
	m.swapRows(1, 1);
	EXPECT_TRUE(isEqual(m, Matrix<float, 3, 2>(swapped), 0.f));
}

TEST(MatrixSlice, SlicesReadAndWriteTheMatrixInPlace)
{
	const float data[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
	Matrix<float, 3, 4> m(data);

	// Template arguments give the size and call arguments the top-left corner: rows 1 to 2 and
	// columns 2 to 3, holding 6, 7, 10, 11.
	const Matrix<float, 2, 2> window = m.slice<2, 2>(1, 2);
	EXPECT_EQ(window(0, 0), 6.f);
	EXPECT_EQ(window(1, 1), 11.f);

	const Vector<float, 3> column = m.col(1);
	EXPECT_TRUE(isEqual(column, Vector3f(1.f, 5.f, 9.f), 0.f));
	const Matrix<float, 1, 4> row = m.row(2);
	EXPECT_EQ(row(0, 3), 11.f);

	// Assigning to the temporary window writes into m itself. Element (1, 2) lies just outside the
	// window and must keep its 6.
	m.slice<2, 2>(0, 0) = Matrix<float, 2, 2>();
	EXPECT_EQ(m(0, 0), 0.f);
	EXPECT_EQ(m(1, 1), 0.f);
	EXPECT_EQ(m(1, 2), 6.f);

	m.col(3) = Vector3f(-1.f, -2.f, -3.f);
	EXPECT_EQ(m(2, 3), -3.f);
	// Adds 0, 1, 2, 3 to the first row. Its last element was set to -1 by the column write above,
	// so it becomes -1 + 3 = 2.
	m.row(0) += Matrix<float, 1, 4>(data);
	EXPECT_EQ(m(0, 3), 2.f);
	// Only 8 and 9 in the last row are doubled; the neighbouring 10 stays as it was.
	m.slice<1, 2>(2, 0) *= 2.f;
	EXPECT_EQ(m(2, 0), 16.f);
	EXPECT_EQ(m(2, 1), 18.f);
	EXPECT_EQ(m(2, 2), 10.f);

	// A window inside a window, and the norm of a vector-shaped window.
	EXPECT_EQ((m.slice<3, 3>(0, 1).slice<1, 1>(2, 1)(0, 0)), 10.f);
	Vector3f v(3.f, 4.f, 12.f);
	EXPECT_EQ(v.xy().norm(), 5.f);
	// xy() is a writable window on the first two elements, so z keeps its 12.
	v.xy() = Vector2f(1.f, 2.f);
	EXPECT_TRUE(isEqual(v, Vector3f(1.f, 2.f, 12.f), 0.f));
	EXPECT_TRUE(isEqual(Vector2f(v), Vector2f(1.f, 2.f), 0.f));
}

TEST(MatrixSlice, OverlappingWindowsCopyAsIfSeparate)
{
	float data[4] = {1, 2, 3, 4};
	Vector4f v(data);
	// Shift down by one: each element must receive the old value above it.
	v.slice<3, 1>(1, 0) = v.slice<3, 1>(0, 0);
	// Copying in place from the top would spread the first element and give 1, 1, 1, 1.
	EXPECT_TRUE(isEqual(v, Vector4f(1, 1, 2, 3), 0.f));
}

TEST(MatrixTests, FinitenessAndNan)
{
	struct Case {
		const char *name;
		float value;
		bool finite;
		bool nan;
	} cases[] = {
		{"zero", 0.f, true, false},
		{"largest float", std::numeric_limits<float>::max(), true, false},
		{"lowest float", -std::numeric_limits<float>::max(), true, false},
		{"infinity", kInf, false, false},
		{"minus infinity", -kInf, false, false},
		{"NaN", kNaN, false, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// One non-finite element is enough to make isAllFinite() false, whereas isAllNan() needs
		// NaN in every element.
		Vector3f v(1.f, c.value, 2.f);
		EXPECT_EQ(v.isAllFinite(), c.finite);
		EXPECT_FALSE(v.isAllNan());  // the other elements are numbers
		v.setAll(c.value);
		EXPECT_EQ(v.isAllNan(), c.nan);
	}
}

TEST(MatrixConstrain, ClampsElementsKeepsNanAndRejectsAnEmptyInterval)
{
	// Covers an element below, inside and above the interval, plus a NaN that must not be turned
	// into a limit.
	const Vector4f v(-3.f, 0.5f, 7.f, kNaN);
	const Vector4f clamped = constrain(v, -1.f, 1.f);
	EXPECT_EQ(clamped(0), -1.f);
	EXPECT_EQ(clamped(1), 0.5f);
	EXPECT_EQ(clamped(2), 1.f);
	EXPECT_TRUE(std::isnan(clamped(3)));

	// With the lower limit above the upper one, even the finite elements become NaN. Equal limits
	// still form a valid interval and force every element to that value.
	EXPECT_TRUE(constrain(v, 1.f, -1.f).isAllNan());
	EXPECT_TRUE(isEqual(constrain(Vector4f(1, 2, 3, 4), 2.f, 2.f), Vector4f(2, 2, 2, 2), 0.f));
}

TEST(MatrixDiag, DiagonalInAndOut)
{
	const SquareMatrix<float, 3> d = diag(Vector3f(1.f, 2.f, 3.f));
	EXPECT_EQ(d(1, 1), 2.f);
	EXPECT_EQ(d(0, 1), 0.f);
	// Reading the diagonal back returns the vector the matrix was built from.
	EXPECT_TRUE(isEqual(d.diag(), Vector<float, 3>(Vector3f(1.f, 2.f, 3.f)), 0.f));
}

TEST(MatrixDouble, DoubleInstancesWork)
{
	const Vector3<double> a(1.0, 2.0, 3.0);
	// Building a 2-vector from a 3-vector keeps x and y and drops z.
	const Vector2<double> b(a);
	EXPECT_EQ(b(1), 2.0);
	EXPECT_EQ(Vector3<double>(0.0, 3.0, 4.0).norm(), 5.0);
}

} // namespace
