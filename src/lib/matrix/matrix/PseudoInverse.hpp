/*
 * matrix::geninv: Moore-Penrose generalised inverse of an M x N matrix through a full-rank
 * Cholesky factorisation, valid for any rank (the control allocation inverts 6 x 16
 * effectiveness matrices whose rank drops when actuators are missing or coupled).
 */
#pragma once

#include <cstddef>

#include "Matrix.hpp"
#include "SquareMatrix.hpp"

namespace matrix
{

/*
 * With G G^T = L L^T (L of full column rank r, M <= N) the inverse is
 * G^T L (L^T L)^-1 (L^T L)^-1 L^T; for M > N the same on G^T G. Returns false and writes the
 * all-zero matrix when the inner r x r inversion fails; a zero G gives a zero result.
 */
template<typename Type, size_t M, size_t N>
bool geninv(const Matrix<Type, M, N> &G, Matrix<Type, N, M> &res)
{
	size_t rank = 0;

	if (M <= N) {
		SquareMatrix<Type, M> A = G * G.transpose();
		const SquareMatrix<Type, M> L = fullRankCholesky(A, rank);
		A = L.transpose() * L;
		SquareMatrix<Type, M> X;

		if (!inv(A, X, rank)) {
			res.setZero();
			return false;
		}

		A = X * X * L.transpose();
		res = G.transpose() * (L * A);

	} else {
		SquareMatrix<Type, N> A = G.transpose() * G;
		const SquareMatrix<Type, N> L = fullRankCholesky(A, rank);
		A = L.transpose() * L;
		SquareMatrix<Type, N> X;

		if (!inv(A, X, rank)) {
			res.setZero();
			return false;
		}

		A = X * X * L.transpose();
		res = (L * A) * G.transpose();
	}

	return true;
}

} // namespace matrix
