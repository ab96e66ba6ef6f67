/* matrix::Vector4: four-element vector, the base of Quaternion. */
#pragma once

#include "Vector.hpp"

namespace matrix
{

// Declares no arithmetic of its own: sums and scalings come back as Vector<Type, 4> and convert
// through the implicit Matrix41 constructor.
template<typename Type>
class Vector4 : public Vector<Type, 4>
{
public:
	using Matrix41 = Matrix<Type, 4, 1>;

	Vector4() = default;

	Vector4(const Matrix41 &other) : Vector<Type, 4>(other) {}

	explicit Vector4(const Type data_[4]) : Vector<Type, 4>(data_) {}

	// Arguments go to indices 0 to 3 in order; for a quaternion that is w, x, y, z.
	Vector4(Type x0, Type x1, Type x2, Type x3)
	{
		Vector4 &v(*this);
		v(0) = x0;
		v(1) = x1;
		v(2) = x2;
		v(3) = x3;
	}

	template<typename MatrixT, typename SliceType, size_t R, size_t S>
	Vector4(const SliceT<MatrixT, SliceType, 4, 1, R, S> &in_slice) : Vector<Type, 4>(in_slice) {}
};

using Vector4f = Vector4<float>;

} // namespace matrix
