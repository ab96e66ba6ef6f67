/*
 * Solves waypoint geometry by converting degrees to radians in double and narrowing float results
 * at the end. The cross-track and global 3-D distances build on the haversine distance, and the
 * cross-track error also on the initial bearing. The two flat-earth functions, one giving an
 * offset and one applying it, scale longitude by the cosine of the starting latitude, so for the
 * same start they undo each other. No state is kept between calls, so their order does not matter.
 */
#include "geo.h"

#include <lib/mathlib/math/Functions.hpp>
#include <matrix/helper_functions.hpp>

#include <cmath>

float get_distance_to_next_waypoint(double lat_now, double lon_now, double lat_next, double lon_next)
{
	const double lat_now_rad = math::radians(lat_now);
	const double lat_next_rad = math::radians(lat_next);

	// Subtracted in double: a float near 180 degrees steps by about 1.5e-5 degrees, some 1.7 m on
	// the ground, which would swamp short distances.
	const double d_lat = lat_next_rad - lat_now_rad;
	// Needs no wrapping: the difference enters only as the squared sine of its half, which is the
	// same for -359.8 and 0.2 degrees.
	const double d_lon = math::radians(lon_next) - math::radians(lon_now);

	const double sin_half_d_lat = std::sin(d_lat / 2.0);
	const double sin_half_d_lon = std::sin(d_lon / 2.0);

	// Limited to [0, 1]: for nearly antipodal points rounding can lift it past 1, and
	// sqrt(1 - a) would turn the distance into NaN.
	const double a = math::constrain(sin_half_d_lat * sin_half_d_lat
					 + sin_half_d_lon * sin_half_d_lon * std::cos(lat_now_rad) * std::cos(lat_next_rad), 0.0, 1.0);

	// Half the central angle, hence the factor 2 below. Antipodes have a = 1, so c = pi / 2 and
	// the distance is pi times the radius.
	const double c = std::atan2(std::sqrt(a), std::sqrt(1.0 - a));

	return static_cast<float>(2.0 * CONSTANTS_RADIUS_OF_EARTH * c);
}

float get_bearing_to_next_waypoint(double lat_now, double lon_now, double lat_next, double lon_next)
{
	const double lat_now_rad = math::radians(lat_now);
	const double lat_next_rad = math::radians(lat_next);

	const double d_lon = math::radians(lon_next) - math::radians(lon_now);
	const double cos_lat_next = std::cos(lat_next_rad);

	// East component first, north second, so the angle counts clockwise from north: from (0, 0) to
	// (0, 1) north is 0 and east positive, giving pi / 2.
	const double theta = std::atan2(std::sin(d_lon) * cos_lat_next,
					std::cos(lat_now_rad) * std::sin(lat_next_rad) - std::sin(lat_now_rad) * cos_lat_next * std::cos(d_lon));

	// Wrapped after the conversion: a double just below pi rounds to the float pi, which is
	// outside [-pi, pi) in float.
	return matrix::wrap_pi(static_cast<float>(theta));
}

void waypoint_from_heading_and_distance(double lat_start, double lon_start, float bearing, float dist,
					double *lat_target, double *lon_target)
{
	const double heading = matrix::wrap_2pi(static_cast<double>(bearing));
	// Angle the path spans at the earth's centre: 111194.93 m gives 0.01745 rad, one degree.
	const double radius_ratio = static_cast<double>(dist) / CONSTANTS_RADIUS_OF_EARTH;

	const double lat_start_rad = math::radians(lat_start);
	const double lon_start_rad = math::radians(lon_start);

	const double lat_rad = std::asin(std::sin(lat_start_rad) * std::cos(radius_ratio)
					 + std::cos(lat_start_rad) * std::sin(radius_ratio) * std::cos(heading));
	// Uses the new latitude, so it must follow it. atan2 keeps the quadrant when the path crosses
	// a pole: 20 degrees due north from latitude 80 ends at latitude 80 with the longitude turned
	// by 180 degrees.
	const double lon_rad = lon_start_rad + std::atan2(std::sin(heading) * std::sin(radius_ratio) * std::cos(lat_start_rad),
			       std::cos(radius_ratio) - std::sin(lat_start_rad) * std::sin(lat_rad));

	// Outputs written last: they may alias the start's variables. Past the date line the
	// longitude is brought back into [-180, 180).
	*lat_target = math::degrees(lat_rad);
	*lon_target = math::degrees(matrix::wrap_pi(lon_rad));
}

void get_vector_to_next_waypoint(double lat_now, double lon_now, double lat_next, double lon_next,
				 float *v_n, float *v_e)
{
	const double lat_now_rad = math::radians(lat_now);
	const double lat_next_rad = math::radians(lat_next);
	const double d_lon = math::radians(lon_next) - math::radians(lon_now);

	// The outputs are the next point's position vector projected on the north and east axes at
	// now, so they grow with the sine of the separation, not with the arc.
	const double cos_lat_next = std::cos(lat_next_rad);

	*v_n = static_cast<float>(CONSTANTS_RADIUS_OF_EARTH * (std::cos(lat_now_rad) * std::sin(lat_next_rad)
				  - std::sin(lat_now_rad) * cos_lat_next * std::cos(d_lon)));
	*v_e = static_cast<float>(CONSTANTS_RADIUS_OF_EARTH * std::sin(d_lon) * cos_lat_next);
}

void get_vector_to_next_waypoint_fast(double lat_now, double lon_now, double lat_next, double lon_next,
				      float *v_n, float *v_e)
{
	const double lat_now_rad = math::radians(lat_now);
	const double d_lat = math::radians(lat_next) - lat_now_rad;
	// The short way round: two points either side of the date line are close, not 360 deg apart.
	const double d_lon = matrix::wrap_pi(math::radians(lon_next) - math::radians(lon_now));

	*v_n = static_cast<float>(CONSTANTS_RADIUS_OF_EARTH * d_lat);
	*v_e = static_cast<float>(CONSTANTS_RADIUS_OF_EARTH * d_lon * std::cos(lat_now_rad));
}

void add_vector_to_global_position(double lat_now, double lon_now, float v_n, float v_e,
				   double *lat_res, double *lon_res)
{
	const double lat_now_rad = math::radians(lat_now);
	const double lon_now_rad = math::radians(lon_now);

	const double lat_rad = lat_now_rad + static_cast<double>(v_n) / CONSTANTS_RADIUS_OF_EARTH;
	// Meridians converge with latitude: at 60 degrees the cosine is 1/2, so 111194.93 m east is 2
	// degrees of longitude.
	const double lon_rad = lon_now_rad + static_cast<double>(v_e) / (CONSTANTS_RADIUS_OF_EARTH * std::cos(lat_now_rad));

	*lat_res = math::degrees(lat_rad);
	*lon_res = math::degrees(matrix::wrap_pi(lon_rad));
}

int get_distance_to_line(struct crosstrack_error_s *crosstrack_error, double lat_now, double lon_now,
			 double lat_start, double lon_start, double lat_end, double lon_end)
{
	crosstrack_error->past_end = false;
	crosstrack_error->distance = 0.f;
	crosstrack_error->bearing = 0.f;

	const float dist_to_end = get_distance_to_next_waypoint(lat_now, lon_now, lat_end, lon_end);

	// At the end point the bearing towards it is meaningless.
	if (dist_to_end < 0.1f) {
		return -1;
	}

	const float bearing_end = get_bearing_to_next_waypoint(lat_now, lon_now, lat_end, lon_end);
	const float bearing_track = get_bearing_to_next_waypoint(lat_start, lon_start, lat_end, lon_end);
	// Both bearings jump between pi and -pi at south; wrapping turns 3.1 - (-3.1) = 6.2 into about
	// -0.083, the real angle between them.
	const float bearing_diff = matrix::wrap_pi(bearing_track - bearing_end);

	const float half_pi = static_cast<float>(matrix::kHalfPi);

	// More than a quarter turn between the track and the direction to the end means the end is
	// behind. Distance and bearing then stay at the zeros set above.
	if ((bearing_diff > half_pi) || (bearing_diff < -half_pi)) {
		crosstrack_error->past_end = true;
		return 0;
	}

	const float sin_diff = std::sin(bearing_diff);
	// Plane right triangle with dist_to_end as hypotenuse: 100 m from the end and 0.1 rad off give
	// about 10 m.
	crosstrack_error->distance = dist_to_end * sin_diff;

	// Right of the track the way back is a quarter turn left: bearing 0 for an eastbound track. A
	// position exactly on the track takes this branch too.
	if (sin_diff >= 0.f) {
		crosstrack_error->bearing = matrix::wrap_pi(bearing_track - half_pi);

	} else {
		crosstrack_error->bearing = matrix::wrap_pi(bearing_track + half_pi);
	}

	return 0;
}

float get_distance_to_point_global_wgs84(double lat_now, double lon_now, float alt_now,
		double lat_next, double lon_next, float alt_next,
		float *dist_xy, float *dist_z)
{
	const float dxy = get_distance_to_next_waypoint(lat_now, lon_now, lat_next, lon_next);
	const float dz = alt_now - alt_next;

	*dist_xy = std::fabs(dxy);
	*dist_z = std::fabs(dz);

	// Treats the arc as a straight leg at right angles to the height difference: 300 m along and
	// 400 m up give 500 m.
	return std::sqrt(dxy * dxy + dz * dz);
}

float mavlink_wpm_distance_to_point_local(float x_now, float y_now, float z_now,
		float x_next, float y_next, float z_next,
		float *dist_xy, float *dist_z)
{
	// Only squares and absolute values of the differences are used, so swapping the points or
	// flipping the z axis changes nothing.
	const float dx = x_now - x_next;
	const float dy = y_now - y_next;
	const float dz = z_now - z_next;

	*dist_xy = std::sqrt(dx * dx + dy * dy);
	*dist_z = std::fabs(dz);

	return std::sqrt(dx * dx + dy * dy + dz * dz);
}
