/*
 * matrix::SquareMatrix: M x M matrix, with inversion (inv) and the full-rank Cholesky factor
 * (fullRankCholesky) that the generalised inverse is built on.
 */
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "Matrix.hpp"
#include "Vector.hpp"

namespace matrix
{

template<typename Type, size_t M>
class SquareMatrix : public Matrix<Type, M, M>
{
public:
	using MatrixMM = Matrix<Type, M, M>;

	SquareMatrix() = default;

	SquareMatrix(const MatrixMM &other) : MatrixMM(other) {}

	explicit SquareMatrix(const Type data_[M * M]) : MatrixMM(data_) {}

	explicit SquareMatrix(const Type data_[M][M]) : MatrixMM(data_) {}

	template<typename MatrixT, typename SliceType, size_t R, size_t S>
	SquareMatrix(const SliceT<MatrixT, SliceType, M, M, R, S> &in_slice) : MatrixMM(in_slice) {}

	/* The diagonal as a vector. */
	Vector<Type, M> diag() const
	{
		Vector<Type, M> res;

		for (size_t i = 0; i < M; i++) {
			res(i) = (*this)(i, i);
		}

		return res;
	}
};

/* Square matrix with d on the diagonal and zeros elsewhere. */
template<typename Type, size_t M>
SquareMatrix<Type, M> diag(const Vector<Type, M> &d)
{
	SquareMatrix<Type, M> res;

	for (size_t i = 0; i < M; i++) {
		res(i, i) = d(i);
	}

	return res;
}

/*
 * Inverse of the leading rank x rank block of A (rank defaults to M) by LU factorisation.
 *
 * Rows are exchanged only when a pivot's magnitude is below FLT_EPSILON: the first row further
 * down the block whose entry in that column exceeds FLT_EPSILON takes its place. Returns false
 * when no such row exists or when any element of the result is not finite; `inverse` is written
 * only on success, so a failed call leaves the caller's matrix as it was.
 *
 * With rank < M the block's inverse fills the leading block of `inverse`; the rest is the
 * identity (the result is the inverse of A's leading block bordered by an identity).
 *
 * Cost: O(M^3) operations on three M x M matrices on the stack.
 */
template<typename Type, size_t M>
bool inv(const SquareMatrix<Type, M> &A, SquareMatrix<Type, M> &inverse, size_t rank = M)
{
	if (rank > M) {
		rank = M;
	}

	SquareMatrix<Type, M> L;
	L.setIdentity();
	SquareMatrix<Type, M> U = A;
	SquareMatrix<Type, M> P;
	P.setIdentity();

	const Type eps = Type(FLT_EPSILON);

	for (size_t n = 0; n < rank; n++) {
		if (std::fabs(U(n, n)) < eps) {
			size_t swap_row = n;

			for (size_t i = n + 1; i < rank; i++) {
				if (std::fabs(U(i, n)) > eps) {
					swap_row = i;
					break;
				}
			}

			if (swap_row == n) {
				return false;
			}

			U.swapRows(n, swap_row);
			P.swapRows(n, swap_row);

			// Only the columns of L computed so far move with the rows; its unit diagonal stays.
			for (size_t k = 0; k < n; k++) {
				const Type tmp = L(n, k);
				L(n, k) = L(swap_row, k);
				L(swap_row, k) = tmp;
			}
		}

		if (std::fabs(U(n, n)) < eps) {
			return false;
		}

		for (size_t i = n + 1; i < rank; i++) {
			L(i, n) = U(i, n) / U(n, n);

			for (size_t k = n; k < rank; k++) {
				U(i, k) -= L(i, n) * U(n, k);
			}
		}
	}

	// Solve L U X = P column by column: forward substitution with L (unit diagonal) ...
	for (size_t c = 0; c < M; c++) {
		for (size_t i = 0; i < rank; i++) {
			for (size_t j = 0; j < i; j++) {
				P(i, c) -= L(i, j) * P(j, c);
			}
		}
	}

	// ... then back substitution with U.
	for (size_t c = 0; c < M; c++) {
		for (size_t i = rank; i-- > 0;) {
			for (size_t j = i + 1; j < rank; j++) {
				P(i, c) -= U(i, j) * P(j, c);
			}

			P(i, c) /= U(i, i);
		}
	}

	if (!P.isAllFinite()) {
		return false;
	}

	inverse = P;
	return true;
}

/*
 * Full-rank Cholesky factor of a symmetric positive semi-definite A: returns L (M x M) with
 * A = L L^T using only the first `rank` columns of L, and sets `rank`.
 *
 * A column is accepted when its pivot exceeds M * FLT_EPSILON * (largest diagonal element of A);
 * a rejected column's slot is reused for the next one. The rejected candidate values are
 * cleared, so every column from `rank` on is exactly zero and no residue of a dependent row
 * leaks into L L^T or into the generalised inverse built on it.
 */
template<typename Type, size_t M>
SquareMatrix<Type, M> fullRankCholesky(const SquareMatrix<Type, M> &A, size_t &rank)
{
	Type max_diag = A(0, 0);

	for (size_t i = 1; i < M; i++) {
		if (A(i, i) > max_diag) {
			max_diag = A(i, i);
		}
	}

	const Type tol = Type(M) * Type(FLT_EPSILON) * max_diag;

	SquareMatrix<Type, M> L;
	size_t r = 0;

	for (size_t k = 0; k < M; k++) {
		for (size_t i = k; i < M; i++) {
			Type v = A(i, k);

			for (size_t j = 0; j < r; j++) {
				v -= L(i, j) * L(k, j);
			}

			L(i, r) = v;
		}

		if (L(k, r) > tol) {
			L(k, r) = std::sqrt(L(k, r));

			for (size_t i = k + 1; i < M; i++) {
				L(i, r) /= L(k, r);
			}

			r++;

		} else {
			for (size_t i = k; i < M; i++) {
				L(i, r) = Type(0);
			}
		}
	}

	rank = r;
	return L;
}

} // namespace matrix
