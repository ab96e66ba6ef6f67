/*
 * matrix::SliceT: a P x Q window on an M x N matrix, starting at row _x0 and column _y0.
 *
 * A slice holds a pointer to its matrix and reads and writes it in place; it must not outlive
 * the matrix. MatrixT is `Matrix<Type, M, N>` for a writable window or `const Matrix<...>` (with
 * a const element type) for a read-only one. Sizes are fixed at compile time, the offsets are
 * given at run time by the caller and the window must lie inside the matrix.
 */
#pragma once

#include <cassert>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "Matrix.hpp"

namespace matrix
{

template<typename MatrixT, typename Type, size_t P, size_t Q, size_t M, size_t N>
class SliceT
{
public:
	using ValueType = std::remove_const_t<Type>;

	SliceT(size_t x0, size_t y0, MatrixT *data) : _x0(x0), _y0(y0), _data(data)
	{
		static_assert(P <= M, "slice rows exceed the matrix");
		static_assert(Q <= N, "slice columns exceed the matrix");
		assert(x0 + P <= M);
		assert(y0 + Q <= N);
	}

	SliceT(const SliceT &other) = default;

	Type &operator()(size_t i, size_t j) const { return (*_data)(_x0 + i, _y0 + j); }

	/*
	 * Element copy from another window of the same shape. The source is copied out first, so
	 * overlapping windows of one matrix give the same result as separate matrices would.
	 */
	template<typename OtherMatrixT, typename OtherType, size_t R, size_t S>
	SliceT &operator=(const SliceT<OtherMatrixT, OtherType, P, Q, R, S> &other)
	{
		return *this = Matrix<ValueType, P, Q>(other);
	}

	SliceT &operator=(const SliceT &other)
	{
		return *this = Matrix<ValueType, P, Q>(other);
	}

	SliceT &operator=(const Matrix<ValueType, P, Q> &other)
	{
		for (size_t i = 0; i < P; i++) {
			for (size_t j = 0; j < Q; j++) {
				(*this)(i, j) = other(i, j);
			}
		}

		return *this;
	}

	SliceT &operator+=(const Matrix<ValueType, P, Q> &other)
	{
		for (size_t i = 0; i < P; i++) {
			for (size_t j = 0; j < Q; j++) {
				(*this)(i, j) += other(i, j);
			}
		}

		return *this;
	}

	SliceT &operator-=(const Matrix<ValueType, P, Q> &other)
	{
		for (size_t i = 0; i < P; i++) {
			for (size_t j = 0; j < Q; j++) {
				(*this)(i, j) -= other(i, j);
			}
		}

		return *this;
	}

	SliceT &operator*=(ValueType scalar)
	{
		for (size_t i = 0; i < P; i++) {
			for (size_t j = 0; j < Q; j++) {
				(*this)(i, j) *= scalar;
			}
		}

		return *this;
	}

	SliceT &operator/=(ValueType scalar) { return *this *= (ValueType(1) / scalar); }

	/* A window inside this window, offsets relative to this window. */
	template<size_t R, size_t S>
	SliceT<MatrixT, Type, R, S, M, N> slice(size_t x0, size_t y0) const
	{
		static_assert(R <= P, "slice rows exceed the parent slice");
		static_assert(S <= Q, "slice columns exceed the parent slice");
		assert(x0 + R <= P);
		assert(y0 + S <= Q);
		return SliceT<MatrixT, Type, R, S, M, N>(_x0 + x0, _y0 + y0, _data);
	}

	ValueType norm_squared() const
	{
		ValueType acc = ValueType(0);

		for (size_t i = 0; i < P; i++) {
			for (size_t j = 0; j < Q; j++) {
				acc += (*this)(i, j) * (*this)(i, j);
			}
		}

		return acc;
	}

	ValueType norm() const { return std::sqrt(norm_squared()); }

private:
	size_t _x0, _y0;
	MatrixT *_data;
};

} // namespace matrix
