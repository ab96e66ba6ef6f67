/*
 * matrix::Vector: M x 1 column vector with element access by index 0..M-1, dot product, norms
 * and normalisation. Arithmetic on vectors returns vectors, so norms and products chain.
 */
#pragma once

#include <cmath>
#include <cstddef>

#include "Matrix.hpp"

namespace matrix
{

template<typename Type, size_t M>
class Vector : public Matrix<Type, M, 1>
{
public:
	using MatrixM1 = Matrix<Type, M, 1>;
	using MatrixM1::operator();
	using MatrixM1::operator*;

	Vector() = default;

	Vector(const MatrixM1 &other) : MatrixM1(other) {}

	explicit Vector(const Type data_[M]) : MatrixM1(data_) {}

	template<typename MatrixT, typename SliceType, size_t R, size_t S>
	Vector(const SliceT<MatrixT, SliceType, M, 1, R, S> &in_slice) : MatrixM1(in_slice) {}

	inline const Type &operator()(size_t i) const { return this->_data[i][0]; }
	inline Type &operator()(size_t i) { return this->_data[i][0]; }
	inline const Type &operator[](size_t i) const { return this->_data[i][0]; }
	inline Type &operator[](size_t i) { return this->_data[i][0]; }

	Type dot(const MatrixM1 &b) const
	{
		Type acc = Type(0);

		for (size_t i = 0; i < M; i++) {
			acc = std::fma((*this)(i), b(i, 0), acc);
		}

		return acc;
	}

	Type norm_squared() const { return dot(*this); }

	/* Square root of the sum of squares. */
	Type norm() const { return std::sqrt(norm_squared()); }

	/* Scales to unit length in place by 1 / norm(); a zero vector becomes all NaN. */
	void normalize() { *this = unit(); }

	/* This vector times 1 / norm(); no zero test, so a zero vector gives NaN elements. */
	Vector unit() const { return (*this) * (Type(1) / norm()); }

	/* unit() when norm() > eps, otherwise the zero vector. */
	Vector unit_or_zero(const Type eps = Type(1e-5f)) const
	{
		const Type n = norm();

		if (n > eps) {
			return (*this) * (Type(1) / n);
		}

		return Vector();
	}

	Vector operator+(const MatrixM1 &other) const { return MatrixM1::operator+(other); }
	Vector operator-(const MatrixM1 &other) const { return MatrixM1::operator-(other); }
	Vector operator-() const { return MatrixM1::operator-(); }
	Vector operator*(Type scalar) const { return MatrixM1::operator*(scalar); }
	Vector operator/(Type scalar) const { return MatrixM1::operator/(scalar); }
	Vector emult(const MatrixM1 &other) const { return MatrixM1::emult(other); }
};

template<typename Type, size_t M>
Vector<Type, M> operator*(Type scalar, const Vector<Type, M> &v)
{
	return v * scalar;
}

} // namespace matrix
