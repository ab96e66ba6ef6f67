#include "rotation.h"

#include <math.h>
#include <matrix/constants.hpp>

namespace
{

// Degrees to radians as one float factor, so the angles come out the same wherever they are
// converted.
constexpr float kDegToRad = float(matrix::kPi / 180.0);

matrix::Eulerf rotation_euler(enum Rotation rot)
{
	const rot_lookup_t &row = rot_lookup[rot];
	return matrix::Eulerf(float(row.roll) * kDegToRad, float(row.pitch) * kDegToRad, float(row.yaw) * kDegToRad);
}

int16_t negate_int16(int16_t v)
{
	// -(-32768) does not fit; the rails swap so a clipped sample stays at a rail.
	if (v == INT16_MIN) {
		return INT16_MAX;
	}

	if (v == INT16_MAX) {
		return INT16_MIN;
	}

	return int16_t(-v);
}

float negate_float(float v)
{
	return -v;
}

/*
 * Mounts whose angles are all multiples of 90 degrees: the exchange and negation of components
 * that R * v gives with R's entries rounded to -1, 0 and +1. Returns false for the other values.
 */
template<typename T, typename Negate>
bool rotate_by_permutation(enum Rotation rot, T &x, T &y, T &z, Negate neg)
{
	const T a = x;
	const T b = y;
	const T c = z;

	switch (rot) {
	case ROTATION_NONE:
		return true;

	case ROTATION_YAW_90:
		x = neg(b); y = a; z = c;
		return true;

	case ROTATION_YAW_180:
		x = neg(a); y = neg(b); z = c;
		return true;

	case ROTATION_YAW_270:
		x = b; y = neg(a); z = c;
		return true;

	case ROTATION_ROLL_180:
		x = a; y = neg(b); z = neg(c);
		return true;

	case ROTATION_ROLL_180_YAW_90:
	case ROTATION_PITCH_180_YAW_270:
		x = b; y = a; z = neg(c);
		return true;

	case ROTATION_PITCH_180:
		x = neg(a); y = b; z = neg(c);
		return true;

	case ROTATION_ROLL_180_YAW_270:
	case ROTATION_PITCH_180_YAW_90:
		x = neg(b); y = neg(a); z = neg(c);
		return true;

	case ROTATION_ROLL_90:
		x = a; y = neg(c); z = b;
		return true;

	case ROTATION_ROLL_90_YAW_90:
		x = c; y = a; z = b;
		return true;

	case ROTATION_ROLL_270:
		x = a; y = c; z = neg(b);
		return true;

	case ROTATION_ROLL_270_YAW_90:
		x = neg(c); y = a; z = neg(b);
		return true;

	case ROTATION_PITCH_90:
		x = c; y = b; z = neg(a);
		return true;

	case ROTATION_PITCH_270:
		x = neg(c); y = b; z = a;
		return true;

	case ROTATION_ROLL_90_PITCH_90:
		x = b; y = neg(c); z = neg(a);
		return true;

	case ROTATION_ROLL_180_PITCH_90:
		x = neg(c); y = neg(b); z = neg(a);
		return true;

	case ROTATION_ROLL_270_PITCH_90:
		x = neg(b); y = c; z = neg(a);
		return true;

	case ROTATION_ROLL_90_PITCH_180:
		x = neg(a); y = neg(c); z = neg(b);
		return true;

	case ROTATION_ROLL_270_PITCH_180:
		x = neg(a); y = c; z = b;
		return true;

	case ROTATION_ROLL_90_PITCH_270:
		x = neg(b); y = neg(c); z = a;
		return true;

	case ROTATION_ROLL_180_PITCH_270:
		x = c; y = neg(b); z = a;
		return true;

	case ROTATION_ROLL_270_PITCH_270:
		x = b; y = c; z = a;
		return true;

	case ROTATION_ROLL_90_PITCH_180_YAW_90:
		x = c; y = neg(a); z = neg(b);
		return true;

	case ROTATION_ROLL_90_YAW_270:
		x = neg(c); y = neg(a); z = b;
		return true;

	default:
		return false;
	}
}

int16_t round_to_int16(float v)
{
	// Halves away from zero, then limited to the 16-bit range (a NaN cannot arise from finite
	// integer input and a finite matrix).
	const float r = roundf(v);

	if (r >= float(INT16_MAX)) {
		return INT16_MAX;
	}

	if (r <= float(INT16_MIN)) {
		return INT16_MIN;
	}

	return int16_t(r);
}

} // namespace

matrix::Dcm<float> get_rot_matrix(enum Rotation rot)
{
	if (rot >= ROTATION_MAX) {
		return matrix::Dcm<float>();
	}

	return matrix::Dcm<float>(rotation_euler(rot));
}

matrix::Quaternion<float> get_rot_quaternion(enum Rotation rot)
{
	if (rot >= ROTATION_MAX) {
		return matrix::Quaternion<float>(1.f, 0.f, 0.f, 0.f);
	}

	return matrix::Quaternion<float>(rotation_euler(rot));
}

void rotate_3f(enum Rotation rot, float &x, float &y, float &z)
{
	if (rot >= ROTATION_MAX || rotate_by_permutation(rot, x, y, z, negate_float)) {
		return;
	}

	const matrix::Vector3f v = get_rot_matrix(rot) * matrix::Vector3f(x, y, z);
	x = v(0);
	y = v(1);
	z = v(2);
}

void rotate_3i(enum Rotation rot, int16_t &x, int16_t &y, int16_t &z)
{
	if (rot >= ROTATION_MAX || rotate_by_permutation(rot, x, y, z, negate_int16)) {
		return;
	}

	const matrix::Vector3f v = get_rot_matrix(rot) * matrix::Vector3f(float(x), float(y), float(z));
	x = round_to_int16(v(0));
	y = round_to_int16(v(1));
	z = round_to_int16(v(2));
}
