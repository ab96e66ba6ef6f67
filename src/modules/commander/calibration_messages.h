/*
 * The texts of the calibration protocol that ground stations read: every one starts with
 * "[cal] ", and their wording must not change (a station matches them). %s of the first three is
 * the sensor ("accel", "gyro", "mag", "level", "baro", "airspeed", "esc") or a reason.
 */
#pragma once

// 2 is the protocol version.
#define CAL_GCS_STARTED_MSG "[cal] calibration started: 2 %s"
#define CAL_GCS_DONE_MSG "[cal] calibration done: %s"
#define CAL_GCS_FAILED_MSG "[cal] calibration failed: %s"
#define CAL_GCS_CANCELLED_MSG "[cal] calibration cancelled"
#define CAL_GCS_PROGRESS_MSG "[cal] progress <%u>"
#define CAL_GCS_ORIENTATION_DETECTED_MSG "[cal] %s orientation detected"
#define CAL_GCS_SIDE_DONE_MSG "[cal] %s side done, rotate to a different side"

#define CAL_ERROR_SENSOR_MSG "[cal] calibration failed: reading sensor"
#define CAL_ERROR_SAVE_PARAMS_MSG "calibration save failed"
#define CAL_ERROR_SET_PARAMS_MSG "[cal] calibration failed: to set parameters"
#define CAL_ERROR_FACTORY_STORAGE_MSG "ERROR: cannot open calibration storage"
