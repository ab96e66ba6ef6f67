/*
 * World magnetic model: declination, inclination and field strength at a position, from three
 * coarse global grids (10 degrees) interpolated bilinearly. No time or altitude dependence.
 *
 * Arguments are geodetic latitude and longitude in degrees. Latitudes beyond the poles are taken
 * at the pole; a longitude outside -180..180 is wrapped once by 360 degrees.
 * Pure functions on constant tables: any context, no allocation, a few hundred instructions.
 */
#pragma once

/* Magnetic declination (degrees, east positive). */
float get_mag_declination_degrees(float lat, float lon);

/* Magnetic inclination (degrees, down positive). */
float get_mag_inclination_degrees(float lat, float lon);

/* Total field strength (gauss). */
float get_mag_strength_gauss(float lat, float lon);
