#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include <matrix/math.hpp>

using namespace matrix;

namespace
{

template<size_t M>
SquareMatrix<float, M> identity()
{
	SquareMatrix<float, M> I;
	I.setIdentity();
	return I;
}

template<size_t M>
SquareMatrix<float, M> sentinel()
{
	SquareMatrix<float, M> s;
	s.setAll(7.f);
	return s;
}

TEST(Inverse, InvertibleMatricesGiveTheInverse)
{
	const float general[16] = {4, 7, 2, 0, 3, 6, 1, 0, 2, 5, 3, 0, 0, 0, 0, 1};
	// Zero first pivot: succeeds only by taking a row from further down.
	const float zero_first_pivot[16] = {0, 1, 2, 0, 1, 0, 3, 0, 4, -3, 8, 0, 0, 0, 0, 1};
	// A zero pivot appears in the middle of the elimination (rows 0 and 1 agree in column 0..1).
	const float zero_mid_pivot[16] = {1, 2, 3, 4, 2, 4, 7, 9, 0, 1, 1, 1, 3, 5, 2, 1};
	// Pivot exactly FLT_EPSILON: not below the threshold, so no exchange, and still invertible.
	const float pivot_at_threshold[16] = {FLT_EPSILON, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

	const struct {
		const char *name;
		const float *data;
	} cases[] = {
		{"general", general},
		{"zero first pivot", zero_first_pivot},
		{"zero pivot mid-way", zero_mid_pivot},
		{"pivot at the threshold", pivot_at_threshold},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const SquareMatrix<float, 4> A(c.data);
		SquareMatrix<float, 4> A_inv = sentinel<4>();
		ASSERT_TRUE(inv(A, A_inv));
		// Entries are small integers; a few roundings per element of the products.
		EXPECT_TRUE(isEqual(SquareMatrix<float, 4>(A * A_inv), identity<4>(), 1e-5f));
		EXPECT_TRUE(isEqual(SquareMatrix<float, 4>(A_inv * A), identity<4>(), 1e-5f));
	}
}

TEST(Inverse, KnownInverseOfA2x2)
{
	const float a[4] = {4, 7, 2, 6};
	const float a_inv[4] = {0.6f, -0.7f, -0.2f, 0.4f};  // the adjugate divided by det = 10
	SquareMatrix<float, 2> out;
	ASSERT_TRUE(inv(SquareMatrix<float, 2>(a), out));
	// A couple of roundings on values of order one.
	EXPECT_TRUE(isEqual(out, SquareMatrix<float, 2>(a_inv), 1e-6f));
}

TEST(Inverse, FailureIsReportedAndLeavesTheOutputUntouched)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	const float dependent_rows[9] = {1, 2, 3, 2, 4, 6, 1, 0, 1};  // row 1 = 2 * row 0
	const float zero_column[9] = {0, 1, 2, 0, 3, 4, 0, 5, 6};     // no row can supply a pivot
	const float zero[9] = {};
	const float below_epsilon[9] = {1e-8f, 0, 0, 0, 1e-8f, 0, 0, 0, 1e-8f};
	const float with_nan[9] = {1, 0, 0, 0, nan, 0, 0, 0, 1};
	// Pivots pass, but 0 * inf in the elimination poisons the result.
	const float with_inf[9] = {1, inf, 0, 0, 1, 0, 0, 0, 1};
	// Pivots 2e-7 pass the threshold, but the inverse's corner, -1e38 / 4e-14, overflows.
	const float overflowing[9] = {2e-7f, 1e38f, 0, 0, 2e-7f, 0, 0, 0, 1};

	const struct {
		const char *name;
		const float *data;
	} cases[] = {
		{"dependent rows", dependent_rows},
		{"zero column", zero_column},
		{"zero matrix", zero},
		{"pivots below FLT_EPSILON", below_epsilon},
		{"NaN element", with_nan},
		{"infinite element", with_inf},
		{"inverse overflows", overflowing},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SquareMatrix<float, 3> out = sentinel<3>();
		EXPECT_FALSE(inv(SquareMatrix<float, 3>(c.data), out));
		EXPECT_TRUE(isEqual(out, sentinel<3>(), 0.f));
	}
}

TEST(Inverse, RankLimitedInversionInvertsTheLeadingBlock)
{
	// The leading 2 x 2 block is invertible, the whole matrix is not.
	const float a[9] = {2, 1, 0, 1, 1, 0, 0, 0, 0};
	const SquareMatrix<float, 3> A(a);
	SquareMatrix<float, 3> out = sentinel<3>();
	EXPECT_FALSE(inv(A, out));
	ASSERT_TRUE(inv(A, out, 2));
	// Block inverse [[1 -1] [-1 2]], bordered by the identity.
	const float expected[9] = {1, -1, 0, -1, 2, 0, 0, 0, 1};
	// Exact small integers after two roundings.
	EXPECT_TRUE(isEqual(out, SquareMatrix<float, 3>(expected), 1e-6f));
}

template<size_t M>
bool isLowerTriangular(const SquareMatrix<float, M> &L)
{
	for (size_t i = 0; i < M; i++) {
		for (size_t j = i + 1; j < M; j++) {
			if (L(i, j) != 0.f) {
				return false;
			}
		}
	}

	return true;
}

TEST(Cholesky, FullRankFactorReproducesTheMatrix)
{
	const float a[9] = {4, 12, -16, 12, 37, -43, -16, -43, 98};
	const float l[9] = {2, 0, 0, 6, 1, 0, -8, 5, 3};  // the textbook factor of this matrix
	size_t rank = 0;
	const SquareMatrix<float, 3> L = fullRankCholesky(SquareMatrix<float, 3>(a), rank);
	EXPECT_EQ(rank, 3u);
	// Integer factor; a few roundings in the square roots and divisions.
	EXPECT_TRUE(isEqual(L, SquareMatrix<float, 3>(l), 1e-5f));
	EXPECT_TRUE(isLowerTriangular(L));
}

TEST(Cholesky, RankDeficientMatrixGivesZeroColumnsFromTheRank)
{
	// A = B B^T with B of rank 2 (third row = first + second): a symmetric PSD matrix of rank 2.
	const float b[12] = {1, 2, 0, 1, 0, 1, 3, 1, 1, 3, 3, 2};
	const Matrix<float, 3, 4> B(b);
	const SquareMatrix<float, 3> A = B * B.transpose();

	// Same structure with the dependent row first and in the middle.
	const float b_mid[12] = {1, 2, 0, 1, 1, 3, 3, 2, 0, 1, 3, 1};
	const SquareMatrix<float, 3> A_mid = Matrix<float, 3, 4>(b_mid) * Matrix<float, 3, 4>(b_mid).transpose();

	// A diagonal whose second entry is below the tolerance 3 * FLT_EPSILON * 1.
	const float small[9] = {1, 0, 0, 0, 1e-8f, 0, 0, 0, 0.5f};

	const float zero[9] = {};

	const struct {
		const char *name;
		SquareMatrix<float, 3> A;
		size_t rank;
	} cases[] = {
		{"dependent last row", A, 2},
		{"dependent middle row", A_mid, 2},
		{"entry below tolerance", SquareMatrix<float, 3>(small), 2},
		{"zero matrix", SquareMatrix<float, 3>(zero), 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		size_t rank = 99;
		const SquareMatrix<float, 3> L = fullRankCholesky(c.A, rank);
		EXPECT_EQ(rank, c.rank);

		// Columns from the rank on are exactly zero.
		for (size_t j = rank; j < 3; j++) {
			for (size_t i = 0; i < 3; i++) {
				EXPECT_EQ(L(i, j), 0.f) << "(" << i << ", " << j << ")";
			}
		}

		// L L^T gives A back to the tolerance of the rejected pivots (entries of order 10).
		EXPECT_TRUE(isEqual(SquareMatrix<float, 3>(L * L.transpose()), c.A, 1e-4f));
	}
}

} // namespace
