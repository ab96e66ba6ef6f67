/*
 * Calibration slots: the parameters that hold one sensor's calibration.
 *
 * Each sensor type ("ACC", "GYRO", "MAG", "BARO") has four slots of parameters named
 * CAL_<type><slot>_<field> (CAL_ACC0_ID, CAL_GYRO2_XOFF, CAL_BARO3_OFF, ...). A slot belongs to the
 * sensor whose device id its ID parameter holds; ID 0 marks a free slot. These functions find and
 * read slots and write them without announcing the change (the caller writes several values and
 * announces once with param_notify_changes()).
 *
 * Failures are logged under the module name "sensor_calibration". Task context; no allocation.
 */
#pragma once

#include <lib/conversion/rotation.h>
#include <matrix/math.hpp>

#include <stdint.h>

namespace calibration
{

/* Slots per sensor type. */
static constexpr int MAX_SENSOR_COUNT = 4;
/* Voting priority of an internal sensor without a stored one. */
static constexpr int32_t DEFAULT_PRIORITY = 50;
/* Voting priority of an external sensor without a stored one. */
static constexpr int32_t DEFAULT_EXTERNAL_PRIORITY = 75;

/* The slot whose ID equals device_id (the first of 0..3), or -1 (always for device id 0). */
int8_t FindCurrentCalibrationIndex(const char *sensor_type, uint32_t device_id);

/*
 * The slot a sensor should save into: its current slot when it has one; else preferred_index when
 * that is 0..3 and free; else the first free slot (a slot whose ID cannot be read counts as free).
 * Without a free slot logs "no <type> calibration slots available" and returns -1.
 */
int8_t FindAvailableCalibrationIndex(const char *sensor_type, uint32_t device_id, int8_t preferred_index = -1);

/* CAL_<type><instance>_<cal_type>; on a failed read logs "failed to get <name>" and returns 0
 * (the float form NaN). */
int32_t GetCalibrationParamInt32(const char *sensor_type, const char *cal_type, uint8_t instance);
float GetCalibrationParamFloat(const char *sensor_type, const char *cal_type, uint8_t instance);

/* CAL_<type><instance>_X<cal_type>, _Y..., _Z...; a component that cannot be read is 0. */
matrix::Vector3f GetCalibrationParamsVector3f(const char *sensor_type, const char *cal_type, uint8_t instance);

/* Writes CAL_<type><instance>_<cal_type> without notification; false (logged) on failure. */
bool SetCalibrationParam(const char *sensor_type, const char *cal_type, uint8_t instance, int32_t value);
bool SetCalibrationParam(const char *sensor_type, const char *cal_type, uint8_t instance, float value);

/* Writes the X, Y and Z parameters of cal_type without notification; false when any failed. */
bool SetCalibrationParamsVector3f(const char *sensor_type, const char *cal_type, uint8_t instance,
				  const matrix::Vector3f &values);

/* The board's level adjustment (SENS_BOARD_X_OFF, _Y_OFF, _Z_OFF) in radians. */
matrix::Eulerf GetSensorLevelAdjustment();

/* SENS_BOARD_ROT when it names a table rotation; otherwise logs it and returns ROTATION_NONE. */
enum Rotation GetBoardRotation();
matrix::Dcmf GetBoardRotationMatrix();

/* Whether the sensor sits off the board, by the bus in its device id. */
bool DeviceExternal(uint32_t device_id);

/* Inverse of a 3x3 matrix by adjugate and determinant; zero when the determinant is not finite or
 * below FLT_EPSILON in magnitude (used to take calibrated values back to raw ones). */
matrix::SquareMatrix3f InverseOrZero(const matrix::SquareMatrix3f &m);

} // namespace calibration
