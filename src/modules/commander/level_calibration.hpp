/*
 * Level-horizon calibration: the small roll and pitch misalignment of the flight controller
 * board, from vehicle_attitude while the vehicle stands level, added to SENS_BOARD_X_OFF and
 * SENS_BOARD_Y_OFF (degrees). Commander worker thread; "[cal] " texts.
 */
#pragma once

#include <vEDO/vEDO.h>

/* 0 success, 1 failure (no attitude, motion in every window, or beyond 0.8 rad of tilt). */
int do_level_calibration(orb_advert_t *mavlink_log_pub);
