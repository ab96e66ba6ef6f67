/*
 * matrix::Dcm: direction-cosine (rotation) matrix. A Dcm built from an attitude maps body-frame
 * vectors into the reference (earth) frame: v_earth = R * v_body. Its columns are the body axes
 * expressed in the earth frame. The default constructor gives the identity.
 */
#pragma once

#include <cmath>

#include "SquareMatrix.hpp"

namespace matrix
{

template<typename Type>
class Quaternion;

template<typename Type>
class Euler;

template<typename Type>
class Dcm : public SquareMatrix<Type, 3>
{
public:
	using Matrix33 = Matrix<Type, 3, 3>;

	Dcm() { this->setIdentity(); }

	Dcm(const Matrix33 &other) : SquareMatrix<Type, 3>(other) {}

	explicit Dcm(const Type data_[3][3]) : SquareMatrix<Type, 3>(data_) {}

	explicit Dcm(const Type data_[9]) : SquareMatrix<Type, 3>(data_) {}

	/* From a quaternion (w, x, y, z), used as given (not renormalised). */
	Dcm(const Quaternion<Type> &q)
	{
		Dcm &R(*this);
		const Type a = q(0);
		const Type b = q(1);
		const Type c = q(2);
		const Type d = q(3);
		const Type bb = b * b;
		const Type cc = c * c;
		const Type dd = d * d;
		R(0, 0) = Type(1) - Type(2) * (cc + dd);
		R(0, 1) = Type(2) * (b * c - a * d);
		R(0, 2) = Type(2) * (a * c + b * d);
		R(1, 0) = Type(2) * (b * c + a * d);
		R(1, 1) = Type(1) - Type(2) * (bb + dd);
		R(1, 2) = Type(2) * (c * d - a * b);
		R(2, 0) = Type(2) * (b * d - a * c);
		R(2, 1) = Type(2) * (a * b + c * d);
		R(2, 2) = Type(1) - Type(2) * (bb + cc);
	}

	/* From 3-2-1 Euler angles: yaw about z, then pitch about the new y, then roll about the new x. */
	Dcm(const Euler<Type> &euler)
	{
		Dcm &R(*this);
		const Type cos_phi = std::cos(euler.phi());
		const Type sin_phi = std::sin(euler.phi());
		const Type cos_theta = std::cos(euler.theta());
		const Type sin_theta = std::sin(euler.theta());
		const Type cos_psi = std::cos(euler.psi());
		const Type sin_psi = std::sin(euler.psi());

		R(0, 0) = cos_theta * cos_psi;
		R(0, 1) = -cos_phi * sin_psi + sin_phi * sin_theta * cos_psi;
		R(0, 2) = sin_phi * sin_psi + cos_phi * sin_theta * cos_psi;

		R(1, 0) = cos_theta * sin_psi;
		R(1, 1) = cos_phi * cos_psi + sin_phi * sin_theta * sin_psi;
		R(1, 2) = -sin_phi * cos_psi + cos_phi * sin_theta * sin_psi;

		R(2, 0) = -sin_theta;
		R(2, 1) = sin_phi * cos_theta;
		R(2, 2) = cos_phi * cos_theta;
	}
};

using Dcmf = Dcm<float>;
using SquareMatrix3f = SquareMatrix<float, 3>;

} // namespace matrix
