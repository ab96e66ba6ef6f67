/*
 * Barometer calibration: each barometer's pressure offset (CAL_BARO slots) chosen so that its
 * pressure altitude, against SENS_BARO_QNH as the sensor pipeline computes it, equals the
 * satellite-navigation altitude above mean sea level. Averages 3 s of sensor_baro (instances
 * 0..3) and sensor_gps (0..2, fix 2D or better, eph below 100 m). Commander worker thread.
 */
#pragma once

#include <vEDO/vEDO.h>

/* 0 done (also when no barometer could be matched), -1 without satellite altitude. */
int do_baro_calibration(orb_advert_t *mavlink_log_pub);

/* The pressure shift s (Pa, within +-10000) for which the altitude of pressure_pa - s against
 * the sea-level pressure lies within 0.1 m of target_altitude_m; NaN when there is none. */
float baro_pressure_shift(float pressure_pa, float sea_level_pa, float target_altitude_m);
