/*
 * The fixed-size linear-algebra library: include this one header.
 *
 * Types (generic on the element type and sizes; float instances have short names):
 *   Matrix, SquareMatrix, Vector, Vector2 (Vector2f), Vector3 (Vector3f), Vector4 (Vector4f),
 *   Quaternion (Quatf), Dcm (Dcmf), Euler (Eulerf), AxisAngle (AxisAnglef), SliceT / Slice.
 * Conventions: row-major storage; quaternions (w, x, y, z) with the Hamilton product; a rotation
 * built from an attitude maps body vectors into the earth frame; Euler angles are 3-2-1
 * (roll, pitch, yaw).
 * Functions: inv, fullRankCholesky, geninv, diag, constrain, isEqual, isEqualF, wrap_pi,
 *   wrap_2pi, detail::wrap_floating, sign, math::Utilities::updateYawInRotMat.
 */
#pragma once

#include "helper_functions.hpp"
#include "Matrix.hpp"
#include "Slice.hpp"
#include "Vector.hpp"
#include "Vector2.hpp"
#include "Vector3.hpp"
#include "Vector4.hpp"
#include "SquareMatrix.hpp"
#include "Quaternion.hpp"
#include "Dcm.hpp"
#include "Euler.hpp"
#include "AxisAngle.hpp"
#include "PseudoInverse.hpp"
#include "RotationUtilities.hpp"
