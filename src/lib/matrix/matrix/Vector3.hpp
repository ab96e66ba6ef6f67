/* matrix::Vector3: three-element vector with the cross product and an x-y window. */
#pragma once

#include "Vector.hpp"

namespace matrix
{

template<typename Type>
class Vector3 : public Vector<Type, 3>
{
public:
	using Matrix31 = Matrix<Type, 3, 1>;
	using Vector<Type, 3>::operator*;

	Vector3() = default;

	// Implicit on purpose of the wrappers below: base-class arithmetic yields a Matrix31 or
	// Vector, and this turns it back into a Vector3.
	Vector3(const Matrix31 &other) : Vector<Type, 3>(other) {}

	explicit Vector3(const Type data_[3]) : Vector<Type, 3>(data_) {}

	Vector3(Type x, Type y, Type z)
	{
		Vector3 &v(*this);
		v(0) = x;
		v(1) = y;
		v(2) = z;
	}

	template<typename MatrixT, typename SliceType, size_t R, size_t S>
	Vector3(const SliceT<MatrixT, SliceType, 3, 1, R, S> &in_slice) : Vector<Type, 3>(in_slice) {}

	/* (a1 b2 - a2 b1, a2 b0 - a0 b2, a0 b1 - a1 b0) */
	Vector3 cross(const Matrix31 &b) const
	{
		const Vector3 &a(*this);
		// Argument order sets the sign: (1, 0, 0) cross (0, 1, 0) is (0, 0, 1), and swapping the
		// two gives (0, 0, -1). Parallel or zero inputs give a zero vector, for which unit()
		// returns NaN.
		return Vector3(a(1) * b(2, 0) - a(2) * b(1, 0),
			       a(2) * b(0, 0) - a(0) * b(2, 0),
			       a(0) * b(1, 0) - a(1) * b(0, 0));
	}

	/* Window on x and y, writable in place. */
	Slice<Type, 2, 1, 3, 1> xy() { return Slice<Type, 2, 1, 3, 1>(0, 0, this); }
	// Chosen when the vector is const; the 2 x 1 window starts at row 0, so z stays outside it.
	ConstSlice<Type, 2, 1, 3, 1> xy() const { return ConstSlice<Type, 2, 1, 3, 1>(0, 0, this); }

	Vector3 operator+(const Matrix31 &other) const { return Matrix31::operator+(other); }
	Vector3 operator-(const Matrix31 &other) const { return Matrix31::operator-(other); }
	Vector3 operator-() const { return Matrix31::operator-(); }
	Vector3 operator*(Type scalar) const { return Matrix31::operator*(scalar); }
	Vector3 operator/(Type scalar) const { return Matrix31::operator/(scalar); }
	// Returning Vector3 rather than Vector keeps cross() and xy() available on the result.
	Vector3 unit() const { return Vector<Type, 3>::unit(); }
	Vector3 unit_or_zero(const Type eps = Type(1e-5f)) const { return Vector<Type, 3>::unit_or_zero(eps); }
};

// Type is deduced from both arguments, so the scalar must have the element type exactly: 2.f with
// a Vector3f, not 2.0.
template<typename Type>
Vector3<Type> operator*(Type scalar, const Vector3<Type> &v)
{
	return v * scalar;
}

using Vector3f = Vector3<float>;
using Vector3d = Vector3<double>;

} // namespace matrix
