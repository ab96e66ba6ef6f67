/* matrix::Vector2: two-element vector, also built from the first two elements of a Vector3. */
#pragma once

#include "Vector.hpp"

namespace matrix
{

// Declaration only, enough for the constructor below to name the type; code that instantiates that
// constructor also needs the full definition from Vector3.hpp.
template<typename Type>
class Vector3;

template<typename Type>
class Vector2 : public Vector<Type, 2>
{
public:
	using Matrix21 = Matrix<Type, 2, 1>;
	using Vector<Type, 2>::operator*;

	Vector2() = default;

	// Not explicit, so the operators below can return their Matrix21 results directly as a
	// Vector2.
	Vector2(const Matrix21 &other) : Vector<Type, 2>(other) {}

	explicit Vector2(const Type data_[2]) : Vector<Type, 2>(data_) {}

	Vector2(Type x, Type y)
	{
		Vector2 &v(*this);
		v(0) = x;
		v(1) = y;
	}

	template<typename MatrixT, typename SliceType, size_t R, size_t S>
	Vector2(const SliceT<MatrixT, SliceType, 2, 1, R, S> &in_slice) : Vector<Type, 2>(in_slice) {}

	/* x and y of a three-element vector. */
	explicit Vector2(const Vector3<Type> &other)
	{
		Vector2 &v(*this);
		v(0) = other(0);
		v(1) = other(1);
	}

	Vector2 operator+(const Matrix21 &other) const { return Matrix21::operator+(other); }
	Vector2 operator-(const Matrix21 &other) const { return Matrix21::operator-(other); }
	Vector2 operator-() const { return Matrix21::operator-(); }
	// This declaration would hide the inherited operator* overloads; the using-declaration at the
	// top of the class keeps them callable.
	Vector2 operator*(Type scalar) const { return Matrix21::operator*(scalar); }
	Vector2 operator/(Type scalar) const { return Matrix21::operator/(scalar); }
	Vector2 unit() const { return Vector<Type, 2>::unit(); }
	// The comparison with eps is strict: (3, 4) has norm 5 and gives (0.6, 0.8), while a length
	// equal to eps gives (0, 0).
	Vector2 unit_or_zero(const Type eps = Type(1e-5f)) const { return Vector<Type, 2>::unit_or_zero(eps); }
};

template<typename Type>
Vector2<Type> operator*(Type scalar, const Vector2<Type> &v)
{
	return v * scalar;
}

using Vector2f = Vector2<float>;

} // namespace matrix
