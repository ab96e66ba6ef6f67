/*
 * RC trim calibration: the current stick positions (manual_control_setpoint), scaled by the
 * manual scales FW_MAN_R_SC / _P_SC / _Y_SC, are added to TRIM_ROLL, TRIM_PITCH and TRIM_YAW.
 * Commander worker thread.
 */
#pragma once

#include <vEDO/vEDO.h>

/* 0 success, -1 without stick input or when a trim cannot be set. */
int do_trim_calibration(orb_advert_t *mavlink_log_pub);
