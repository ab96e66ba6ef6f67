#include <gtest/gtest.h>

#include <cstdint>

#include <matrix/math.hpp>

using namespace matrix;

namespace
{

// Deterministic entries in [-1, 1) (a small linear congruential generator).
template<size_t M, size_t N>
Matrix<float, M, N> pseudoRandom(uint32_t seed)
{
	Matrix<float, M, N> m;

	for (size_t i = 0; i < M; i++) {
		for (size_t j = 0; j < N; j++) {
			seed = seed * 1664525u + 1013904223u;
			m(i, j) = float(seed >> 8) / float(1u << 23) - 1.f;
		}
	}

	return m;
}

// The four conditions that define the Moore-Penrose inverse X of G.
template<size_t M, size_t N>
void expectMoorePenrose(const Matrix<float, M, N> &G, const Matrix<float, N, M> &X, float tol)
{
	const Matrix<float, M, M> GX = G * X;
	const Matrix<float, N, N> XG = X * G;
	EXPECT_TRUE(isEqual(Matrix<float, M, N>(GX * G), G, tol)) << "G X G = G";
	EXPECT_TRUE(isEqual(Matrix<float, N, M>(XG * X), X, tol)) << "X G X = X";
	EXPECT_TRUE(isEqual(Matrix<float, M, M>(GX.transpose()), GX, tol)) << "G X symmetric";
	EXPECT_TRUE(isEqual(Matrix<float, N, N>(XG.transpose()), XG, tol)) << "X G symmetric";
}

// The Cholesky route squares the condition number, so for these well-conditioned random
// matrices with entries of order one the conditions hold to a few 1e-5 in float.
constexpr float kTol = 5e-4f;

TEST(GeneralisedInverse, FullRankWideMatrix)
{
	const Matrix<float, 6, 16> G = pseudoRandom<6, 16>(1);
	Matrix<float, 16, 6> X;
	ASSERT_TRUE(geninv(G, X));
	expectMoorePenrose(G, X, kTol);

	// Full row rank: G X is the identity.
	Matrix<float, 6, 6> I;
	I.setIdentity();
	EXPECT_TRUE(isEqual(Matrix<float, 6, 6>(G * X), I, kTol));
}

TEST(GeneralisedInverse, RankDeficientWideMatrix)
{
	// Row 4 is a combination of rows 0 and 1 and row 5 is zero (rank 4), as when an axis has no
	// actuator and two axes are driven by the same ones.
	Matrix<float, 6, 16> G = pseudoRandom<6, 16>(2);
	G.row(4) = Matrix<float, 1, 16>(G.row(0)) * 0.5f + Matrix<float, 1, 16>(G.row(1));
	G.row(5) = Matrix<float, 1, 16>();
	Matrix<float, 16, 6> X;
	ASSERT_TRUE(geninv(G, X));
	expectMoorePenrose(G, X, kTol);

	// Nothing is allocated to the axis that no actuator moves.
	for (size_t i = 0; i < 16; i++) {
		EXPECT_EQ(X(i, 5), 0.f) << i;
	}
}

TEST(GeneralisedInverse, TallMatrix)
{
	const Matrix<float, 16, 6> G = pseudoRandom<16, 6>(3);
	Matrix<float, 6, 16> X;
	ASSERT_TRUE(geninv(G, X));
	expectMoorePenrose(G, X, kTol);
}

TEST(GeneralisedInverse, KnownSmallCases)
{
	// [1 2]^+ = [1 2]^T / 5
	const float row[2] = {1.f, 2.f};
	Matrix<float, 2, 1> X;
	ASSERT_TRUE(geninv(Matrix<float, 1, 2>(row), X));
	// Two roundings on values of order one.
	EXPECT_NEAR(X(0, 0), 0.2f, 1e-6f);
	EXPECT_NEAR(X(1, 0), 0.4f, 1e-6f);

	// diag(2, 0)^+ = diag(0.5, 0)
	const float d[4] = {2.f, 0.f, 0.f, 0.f};
	Matrix<float, 2, 2> D;
	ASSERT_TRUE(geninv(Matrix<float, 2, 2>(d), D));
	const float d_inv[4] = {0.5f, 0.f, 0.f, 0.f};
	EXPECT_TRUE(isEqual(D, Matrix<float, 2, 2>(d_inv), 1e-6f));
}

TEST(GeneralisedInverse, ZeroMatrixGivesZero)
{
	Matrix<float, 16, 6> X;
	X.setAll(3.f);
	EXPECT_TRUE(geninv(Matrix<float, 6, 16>(), X));
	EXPECT_TRUE(isEqual(X, Matrix<float, 16, 6>(), 0.f));
}

TEST(GeneralisedInverse, FailedInnerInversionGivesZero)
{
	// Entries of 1e-5: the Cholesky factor is accepted (its tolerance is relative), but the
	// inner matrix's pivots fall below FLT_EPSILON, so the inversion refuses it.
	const Matrix<float, 6, 16> G = pseudoRandom<6, 16>(4) * 1e-5f;
	Matrix<float, 16, 6> X;
	X.setAll(3.f);
	EXPECT_FALSE(geninv(G, X));
	EXPECT_TRUE(isEqual(X, Matrix<float, 16, 6>(), 0.f));
}

} // namespace
