/*
 * Airspeed calibration: the differential-pressure sensor's zero offset (SENS_DPRES_OFF, Pa),
 * averaged over 333 records while no wind reaches the pitot, then a check that blowing into
 * the pitot raises the pressure (a negative one means the ports are swapped).
 * Commander worker thread; "[cal] " texts.
 */
#pragma once

#include <vEDO/vEDO.h>

/* 0 success, -1 failure or cancel (the offset is set back to 0 when the check fails). */
int do_airspeed_calibration(orb_advert_t *mavlink_log_pub);
