/*
 * Gyroscope calibration: the zero-rate offset of up to four gyroscopes (sensor_gyro instances
 * 0..3) measured while the vehicle rests, stored in their CAL_GYRO slots.
 *
 * Each attempt averages 250 samples per gyroscope; an attempt whose last nine samples of
 * instance 0 (their median) differ from the mean by 0.6 deg/s or more saw motion and is repeated,
 * up to 21 attempts. Runs on the commander's worker thread and reports through the "[cal] " texts.
 */
#pragma once

#include <vEDO/vEDO.h>

/* 0 on success, -1 on failure or cancel. */
int do_gyro_calibration(orb_advert_t *mavlink_log_pub);
