/*
 * Magnetometer calibration of up to four magnetometers (sensor_mag instances 0..3), stored in
 * their CAL_MAG slots.
 *
 * Full procedure: on each requested side (SENS_MAG_SIDES) the operator rotates the vehicle; up to
 * 40 well-spread field samples per side and magnetometer are kept (sensor_gyro instance 0 tells
 * the rotation started; progress on mag_worker_data), then a sphere and an ellipsoid are fitted
 * (lm_fit.hpp) for offsets, scales and off-diagonal terms. With an internal magnetometer as the
 * reference, the mounting rotation of external ones is found (SENS_MAG_AUTOROT). Fewer than six
 * sides adjust the offsets only.
 *
 * Quick procedure: offsets only, from the world magnetic model at a known position and heading
 * and the attitude estimate (vehicle_attitude, vehicle_gps_position).
 *
 * Commander worker thread; "[cal] " texts; parameters announced once.
 */
#pragma once

#include "calibration_routines.hpp"

#include <lib/conversion/rotation.h>
#include <vEDO/vEDO.h>

/* 0 on success, -1 on failure or cancel. */
int do_mag_calibration(orb_advert_t *mavlink_log_pub);

/* The full procedure over the sides whose bits are set in cal_mask (bit = orientation). */
calibrate_return mag_calibrate_all(orb_advert_t *mavlink_log_pub, int32_t cal_mask);

/* Latitude and longitude in degrees, NaN to take them from the GNSS receiver. 0 or -1. */
int do_mag_calibration_quick(orb_advert_t *mavlink_log_pub, float heading_radians, float latitude, float longitude);

/* The expected field strength (gauss): the world magnetic model at a recent GNSS position with a
 * fix, otherwise 0.2. */
float get_sphere_radius();

/*
 * Which table rotation turns the points of one magnetometer (x, y, z) into the reference's
 * (ref_x, ...), both already calibrated, over the first n points: mse[r] is the mean squared
 * distance for rotation r (the largest float for the rotations left out: 26, 27 and 38). Returns
 * the first rotation with the smallest error; unique when no other is below twice that error.
 */
int mag_find_rotation(const float ref_x[], const float ref_y[], const float ref_z[], const float x[], const float y[],
		      const float z[], unsigned n, float mse[ROTATION_MAX], bool &unique);
