/*
 * Sensor and board mounting rotations.
 *
 * The `Rotation` values name the fixed orientations a sensor or a board can be mounted in. The
 * numbering is stored in calibration parameters and passed on driver command lines, so it never
 * changes: values are not in name order (ROTATION_PITCH_180 sits between the roll-180 rows).
 * Each value is a 3-2-1 Euler rotation of whole-degree angles (rot_lookup). ROTATION_CUSTOM is a
 * rotation given by separate roll, pitch and yaw parameters; it has no table row and the caller
 * applies it.
 *
 * Drivers rotate samples into the board frame with rotate_3i / rotate_3f in their sample loops:
 * mounts whose angles are all multiples of 90 degrees are applied by exchanging and negating
 * components (exact, no trigonometry); the others multiply by the rotation matrix.
 */
#pragma once

#include <stdint.h>

#include <matrix/math.hpp>

enum Rotation : uint8_t {
	ROTATION_NONE                      = 0,
	ROTATION_YAW_45                    = 1,
	ROTATION_YAW_90                    = 2,
	ROTATION_YAW_135                   = 3,
	ROTATION_YAW_180                   = 4,
	ROTATION_YAW_225                   = 5,
	ROTATION_YAW_270                   = 6,
	ROTATION_YAW_315                   = 7,
	ROTATION_ROLL_180                  = 8,
	ROTATION_ROLL_180_YAW_45           = 9,
	ROTATION_ROLL_180_YAW_90           = 10,
	ROTATION_ROLL_180_YAW_135          = 11,
	ROTATION_PITCH_180                 = 12,
	ROTATION_ROLL_180_YAW_225          = 13,
	ROTATION_ROLL_180_YAW_270          = 14,
	ROTATION_ROLL_180_YAW_315          = 15,
	ROTATION_ROLL_90                   = 16,
	ROTATION_ROLL_90_YAW_45            = 17,
	ROTATION_ROLL_90_YAW_90            = 18,
	ROTATION_ROLL_90_YAW_135           = 19,
	ROTATION_ROLL_270                  = 20,
	ROTATION_ROLL_270_YAW_45           = 21,
	ROTATION_ROLL_270_YAW_90           = 22,
	ROTATION_ROLL_270_YAW_135          = 23,
	ROTATION_PITCH_90                  = 24,
	ROTATION_PITCH_270                 = 25,
	ROTATION_PITCH_180_YAW_90          = 26,
	ROTATION_PITCH_180_YAW_270         = 27,
	ROTATION_ROLL_90_PITCH_90          = 28,
	ROTATION_ROLL_180_PITCH_90         = 29,
	ROTATION_ROLL_270_PITCH_90         = 30,
	ROTATION_ROLL_90_PITCH_180         = 31,
	ROTATION_ROLL_270_PITCH_180        = 32,
	ROTATION_ROLL_90_PITCH_270         = 33,
	ROTATION_ROLL_180_PITCH_270        = 34,
	ROTATION_ROLL_270_PITCH_270        = 35,
	ROTATION_ROLL_90_PITCH_180_YAW_90  = 36,
	ROTATION_ROLL_90_YAW_270           = 37,
	ROTATION_ROLL_90_PITCH_68_YAW_293  = 38,
	ROTATION_PITCH_315                 = 39,
	ROTATION_ROLL_90_PITCH_315         = 40,
	ROTATION_MAX,                      // number of table rows (41)

	ROTATION_CUSTOM                    = 100,
};

/* Angles of one table row, whole degrees. */
struct rot_lookup_t {
	uint16_t roll;
	uint16_t pitch;
	uint16_t yaw;
};

/* One row per Rotation value below ROTATION_MAX, indexed by the value. */
inline constexpr rot_lookup_t rot_lookup[ROTATION_MAX] = {
	{  0,   0,   0 },
	{  0,   0,  45 },
	{  0,   0,  90 },
	{  0,   0, 135 },
	{  0,   0, 180 },
	{  0,   0, 225 },
	{  0,   0, 270 },
	{  0,   0, 315 },
	{180,   0,   0 },
	{180,   0,  45 },
	{180,   0,  90 },
	{180,   0, 135 },
	{  0, 180,   0 },
	{180,   0, 225 },
	{180,   0, 270 },
	{180,   0, 315 },
	{ 90,   0,   0 },
	{ 90,   0,  45 },
	{ 90,   0,  90 },
	{ 90,   0, 135 },
	{270,   0,   0 },
	{270,   0,  45 },
	{270,   0,  90 },
	{270,   0, 135 },
	{  0,  90,   0 },
	{  0, 270,   0 },
	{  0, 180,  90 },
	{  0, 180, 270 },
	{ 90,  90,   0 },
	{180,  90,   0 },
	{270,  90,   0 },
	{ 90, 180,   0 },
	{270, 180,   0 },
	{ 90, 270,   0 },
	{180, 270,   0 },
	{270, 270,   0 },
	{ 90, 180,  90 },
	{ 90,   0, 270 },
	{ 90,  68, 293 },
	{  0, 315,   0 },
	{ 90, 315,   0 },
};

/*
 * The 3-2-1 rotation matrix of the row (v_board = R * v_sensor). Callers validate the value; a
 * value without a table row (ROTATION_CUSTOM, anything from ROTATION_MAX on) gives the identity
 * rather than reading past the table.
 */
matrix::Dcm<float> get_rot_matrix(enum Rotation rot);

/* The quaternion of the same rotation; the identity for values without a table row. */
matrix::Quaternion<float> get_rot_quaternion(enum Rotation rot);

/* Rotates (x, y, z) in place; unchanged for ROTATION_NONE and for any value above 40. */
void rotate_3f(enum Rotation rot, float &x, float &y, float &z);

/*
 * Rotates a 16-bit sample in place; unchanged for ROTATION_NONE and for any value above 40.
 * Negation swaps the rails (32767 <-> -32768) so a clipped sample stays clipped; the matrix
 * path rounds halves away from zero and limits to [-32768, 32767].
 */
void rotate_3i(enum Rotation rot, int16_t &x, int16_t &y, int16_t &z);
