/*
 * Obstacle map arithmetic (see ObstacleMath.hpp).
 */
#include "ObstacleMath.hpp"

#include <float.h>
#include <math.h>
#include <matrix/constants.hpp>

using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;

namespace ObstacleMath
{

// Maps angles to obstacle-map bins and back, turns a sensor mounting into a body yaw, and flattens
// a slanted range reading. The two bin functions share wrap_bin and wrap_360, so input slightly
// past either end of the circle lands on the other side. Wrapping removes whole turns, rounded
// down: -90 becomes 270 and 725 becomes 5.
float wrap_360(float angle)
{
	if (angle >= 0.f && angle < 360.f) {
		return angle;
	}

	return angle - 360.f * floorf(angle / 360.f);
}

int wrap_bin(int bin, int bin_count)
{
	// The % operator keeps the dividend's sign, so the count is added first: bin -1 of 36 gives
	// 35.
	return (bin + bin_count) % bin_count;
}

int get_bin_at_angle(float bin_width, float angle)
{
	const int bin_count = static_cast<int>(360.f / bin_width);
	// Rounding can reach bin_count itself, which wrap_bin folds back: at width 10, angle 356 gives
	// 35.6, then 36, then bin 0.
	const int bin = static_cast<int>(roundf(wrap_360(angle) / bin_width));
	return wrap_bin(bin, bin_count);
}

float get_lower_bound_angle(int bin, float bin_width, float angle_offset)
{
	// Bins are centred on their angle, so with width 10 and no offset bin 0 starts at 355.
	const int bin_count = static_cast<int>(360.f / bin_width);
	return wrap_360(angle_offset + static_cast<float>(wrap_bin(bin, bin_count)) * bin_width - bin_width / 2.f);
}

float sensor_orientation_to_yaw_offset(SensorOrientation orientation, const Quatf *q)
{
	constexpr float pi = static_cast<float>(matrix::kPi);

	switch (orientation) {
	case ROTATION_YAW_0: return 0.f;

	case ROTATION_YAW_45: return pi / 4.f;

	case ROTATION_YAW_90: return pi / 2.f;

	case ROTATION_YAW_135: return 3.f * pi / 4.f;

	case ROTATION_YAW_180: return pi;

	case ROTATION_YAW_225: return -3.f * pi / 4.f;

	case ROTATION_YAW_270: return -pi / 2.f;

	case ROTATION_YAW_315: return -pi / 4.f;

	case ROTATION_CUSTOM: return (q != nullptr) ? Eulerf(*q).psi() : 0.f;

	default: return 0.f;
	}
}

float project_distance_on_horizontal_plane(float distance, float yaw_rad, const Quatf &q_world_vehicle)
{
	const Quatf q_vehicle_sensor(Eulerf(0.f, 0.f, yaw_rad));
	const Vector3f forward(1.f, 0.f, 0.f);
	const Vector3f sensor_direction_world = q_world_vehicle.rotateVector(q_vehicle_sensor.rotateVector(forward));
	const float horizontal_scale = matrix::Vector2f(sensor_direction_world(0), sensor_direction_world(1)).norm();
	// A level beam has scale 1; a forward sensor pitched by 60 degrees has 0.5, so 10 becomes 5.
	// The floor keeps a vertical beam from yielding exactly 0.
	return distance * fminf(fmaxf(horizontal_scale, FLT_EPSILON), 1.f);
}

} // namespace ObstacleMath
