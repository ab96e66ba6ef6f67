/*
 * matrix::Matrix: fixed-size M x N matrix, the base of every vector, rotation and square type.
 *
 * Storage is one member `_data`, an M x N array stored row-major: element (i, j) sits at flat
 * position i * N + j (what copyTo() writes and the array constructor reads). Default construction
 * zeroes every element. Sizes are template parameters, so each size is its own type; nothing
 * allocates, nothing throws, and there is no run-time dimension check. NaN and infinity propagate
 * through arithmetic; callers test results with isAllFinite().
 *
 * Products accumulate each element from k = 0 upwards with fused multiply-add, so the same
 * expression gives the same bits on the host and on the flight computer.
 */
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "helper_functions.hpp"

namespace matrix
{

template<typename Type, size_t M, size_t N>
class Matrix;

template<typename MatrixT, typename Type, size_t P, size_t Q, size_t M, size_t N>
class SliceT;

/* A P x Q window on an M x N matrix that reads and writes the matrix in place. */
template<typename Type, size_t P, size_t Q, size_t M, size_t N>
using Slice = SliceT<Matrix<Type, M, N>, Type, P, Q, M, N>;

/* A read-only P x Q window on an M x N matrix. */
template<typename Type, size_t P, size_t Q, size_t M, size_t N>
using ConstSlice = SliceT<const Matrix<Type, M, N>, const Type, P, Q, M, N>;

template<typename Type, size_t M, size_t N>
class Matrix
{
public:
	Matrix() = default;

	/* Row-major copy of M * N values. */
	explicit Matrix(const Type data_[M * N])
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				_data[i][j] = data_[i * N + j];
			}
		}
	}

	explicit Matrix(const Type data_[M][N])
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				_data[i][j] = data_[i][j];
			}
		}
	}

	/* Copy of an M x N window of another matrix. */
	template<typename MatrixT, typename SliceType, size_t R, size_t S>
	Matrix(const SliceT<MatrixT, SliceType, M, N, R, S> &in_slice)
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				_data[i][j] = in_slice(i, j);
			}
		}
	}

	Matrix(const Matrix &other) = default;
	Matrix &operator=(const Matrix &other) = default;

	inline const Type &operator()(size_t i, size_t j) const { return _data[i][j]; }
	inline Type &operator()(size_t i, size_t j) { return _data[i][j]; }

	/* Writes the M * N elements row-major into dst. */
	void copyTo(Type dst[M * N]) const
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				dst[i * N + j] = _data[i][j];
			}
		}
	}

	void setAll(Type val)
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				_data[i][j] = val;
			}
		}
	}

	void setZero() { setAll(Type(0)); }

	void setNaN() { setAll(std::numeric_limits<Type>::quiet_NaN()); }

	/* Ones on the diagonal, zeros elsewhere (also for a non-square matrix). */
	void setIdentity()
	{
		setZero();

		for (size_t i = 0; i < M && i < N; i++) {
			_data[i][i] = Type(1);
		}
	}

	/* M x N times N x P; each element sums k = 0 .. N-1 with fused multiply-add. */
	template<size_t P>
	Matrix<Type, M, P> operator*(const Matrix<Type, N, P> &other) const
	{
		Matrix<Type, M, P> res;

		for (size_t i = 0; i < M; i++) {
			for (size_t k = 0; k < P; k++) {
				Type acc = Type(0);

				for (size_t j = 0; j < N; j++) {
					acc = std::fma(_data[i][j], other(j, k), acc);
				}

				res(i, k) = acc;
			}
		}

		return res;
	}

	/* Element-wise product. */
	Matrix emult(const Matrix &other) const
	{
		Matrix res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res._data[i][j] = _data[i][j] * other._data[i][j];
			}
		}

		return res;
	}

	Matrix operator+(const Matrix &other) const
	{
		Matrix res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res._data[i][j] = _data[i][j] + other._data[i][j];
			}
		}

		return res;
	}

	Matrix operator-(const Matrix &other) const
	{
		Matrix res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res._data[i][j] = _data[i][j] - other._data[i][j];
			}
		}

		return res;
	}

	Matrix operator-() const
	{
		Matrix res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res._data[i][j] = -_data[i][j];
			}
		}

		return res;
	}

	Matrix operator*(Type scalar) const
	{
		Matrix res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res._data[i][j] = _data[i][j] * scalar;
			}
		}

		return res;
	}

	/* One reciprocal, then M * N multiplications. */
	Matrix operator/(Type scalar) const { return (*this) * (Type(1) / scalar); }

	Matrix &operator+=(const Matrix &other) { return *this = *this + other; }
	Matrix &operator-=(const Matrix &other) { return *this = *this - other; }
	Matrix &operator*=(Type scalar) { return *this = *this * scalar; }
	Matrix &operator/=(Type scalar) { return *this = *this / scalar; }

	Matrix<Type, N, M> transpose() const
	{
		Matrix<Type, N, M> res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res(j, i) = _data[i][j];
			}
		}

		return res;
	}

	/* P x Q window starting at row x0, column y0; the window must lie inside the matrix. */
	template<size_t P, size_t Q>
	ConstSlice<Type, P, Q, M, N> slice(size_t x0, size_t y0) const
	{
		return ConstSlice<Type, P, Q, M, N>(x0, y0, this);
	}

	template<size_t P, size_t Q>
	Slice<Type, P, Q, M, N> slice(size_t x0, size_t y0)
	{
		return Slice<Type, P, Q, M, N>(x0, y0, this);
	}

	ConstSlice<Type, 1, N, M, N> row(size_t i) const { return slice<1, N>(i, 0); }
	Slice<Type, 1, N, M, N> row(size_t i) { return slice<1, N>(i, 0); }
	ConstSlice<Type, M, 1, M, N> col(size_t j) const { return slice<M, 1>(0, j); }
	Slice<Type, M, 1, M, N> col(size_t j) { return slice<M, 1>(0, j); }

	/* Exchanges two rows; nothing happens when a == b. */
	void swapRows(size_t a, size_t b)
	{
		if (a == b) {
			return;
		}

		for (size_t j = 0; j < N; j++) {
			const Type tmp = _data[a][j];
			_data[a][j] = _data[b][j];
			_data[b][j] = tmp;
		}
	}

	/* True when no element is NaN and none exceeds the largest finite value in magnitude. */
	bool isAllFinite() const
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				if (!(std::fabs(_data[i][j]) <= std::numeric_limits<Type>::max())) {
					return false;
				}
			}
		}

		return true;
	}

	bool isAllNan() const
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				if (!std::isnan(_data[i][j])) {
					return false;
				}
			}
		}

		return true;
	}

protected:
	Type _data[M][N] {};
};

template<typename Type, size_t M, size_t N>
Matrix<Type, M, N> operator*(Type scalar, const Matrix<Type, M, N> &other)
{
	return other * scalar;
}

/* Element-wise isEqualF over two matrices of the same size. */
template<typename Type, size_t M, size_t N>
bool isEqual(const Matrix<Type, M, N> &x, const Matrix<Type, M, N> &y, const Type eps = Type(1e-4f))
{
	for (size_t i = 0; i < M; i++) {
		for (size_t j = 0; j < N; j++) {
			if (!isEqualF(x(i, j), y(i, j), eps)) {
				return false;
			}
		}
	}

	return true;
}

/*
 * Each element clamped into [lower, upper]; a NaN element stays NaN. An empty interval
 * (lower > upper) has no valid answer, so every element of the result is NaN.
 */
template<typename Type, size_t M, size_t N>
Matrix<Type, M, N> constrain(const Matrix<Type, M, N> &x, const Type lower, const Type upper)
{
	Matrix<Type, M, N> res;

	if (lower > upper) {
		res.setNaN();
		return res;
	}

	for (size_t i = 0; i < M; i++) {
		for (size_t j = 0; j < N; j++) {
			const Type v = x(i, j);
			res(i, j) = (v < lower) ? lower : ((v > upper) ? upper : v);
		}
	}

	return res;
}

} // namespace matrix

#include "Slice.hpp"
