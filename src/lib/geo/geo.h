/*
 * Waypoint geometry on a spherical earth of radius CONSTANTS_RADIUS_OF_EARTH: great-circle
 * distance and bearing, destination from bearing and distance, north/east offsets, cross-track
 * error, plus the local-frame counterparts.
 *
 * Units: latitudes and longitudes in degrees (double) at the interface, radians inside; local
 * offsets in metres north and east (float); bearings in radians from north, clockwise (float).
 * Pure functions, no allocation, callable from any context. Output pointers must be valid.
 */
#pragma once

#include <stdint.h>

#include "MapProjection.hpp"

/* Mean radius of the earth sphere used by the projection and the waypoint functions, m. */
static constexpr double CONSTANTS_RADIUS_OF_EARTH = 6371000.0;

/* Standard gravity, the conventional acceleration of free fall at the earth's surface, m/s^2. */
static constexpr float CONSTANTS_STANDARD_GRAVITY = 9.80665f;

/* Cross-track error of a position against the track from a start to an end point. */
struct crosstrack_error_s {
	bool past_end;  // the position lies beyond the end point, seen along the track
	float distance; // m, signed: positive to the right of the track
	float bearing;  // rad, direction from the position towards the track
};

/* Haversine distance between two points, m (>= 0). */
float get_distance_to_next_waypoint(double lat_now, double lon_now, double lat_next, double lon_next);

/* Initial great-circle bearing from now to next, rad in [-pi, pi). */
float get_bearing_to_next_waypoint(double lat_now, double lon_now, double lat_next, double lon_next);

/*
 * The point reached from the start after dist metres along the bearing (rad; any value, taken
 * modulo 2 pi). The outputs may point at lat_start / lon_start's own variables.
 */
void waypoint_from_heading_and_distance(double lat_start, double lon_start, float bearing, float dist,
					double *lat_target, double *lon_target);

/* North and east metres from now to next along the sphere (spherical formula). */
void get_vector_to_next_waypoint(double lat_now, double lon_now, double lat_next, double lon_next,
				 float *v_n, float *v_e);

/* North and east metres from now to next, flat-earth approximation (short distances only). */
void get_vector_to_next_waypoint_fast(double lat_now, double lon_now, double lat_next, double lon_next,
				      float *v_n, float *v_e);

/* The point v_n metres north and v_e metres east of now (flat-earth approximation), degrees. */
void add_vector_to_global_position(double lat_now, double lon_now, float v_n, float v_e,
				   double *lat_res, double *lon_res);

/*
 * Cross-track error of now against the track start -> end. Clears the record first. Returns -1
 * (record left cleared) when now lies within 0.1 m of the end point, where no track direction can
 * be told; 0 otherwise, with past_end set when the end point lies behind, else distance and
 * bearing filled.
 */
int get_distance_to_line(struct crosstrack_error_s *crosstrack_error, double lat_now, double lon_now,
			 double lat_start, double lon_start, double lat_end, double lon_end);

/*
 * Horizontal (great-circle) and vertical distance between two global points (altitudes in m);
 * returns the 3-D distance sqrt(dist_xy^2 + dist_z^2).
 */
float get_distance_to_point_global_wgs84(double lat_now, double lon_now, float alt_now,
		double lat_next, double lon_next, float alt_next,
		float *dist_xy, float *dist_z);

/* The same for two local points (m): horizontal, absolute vertical and 3-D distance. */
float mavlink_wpm_distance_to_point_local(float x_now, float y_now, float z_now,
		float x_next, float y_next, float z_next,
		float *dist_xy, float *dist_z);
