/*
 * ControlMath: free functions of the multicopter position controller. NaN-aware addition of
 * setpoints, horizontal vector limiting with priority, tilt limiting, and the attitude quaternion
 * for a thrust direction and a yaw. Vectors are in the local NED frame; thrust is normalised and
 * negative z thrust points up. Pure functions, any context.
 */
#pragma once

#include <matrix/math.hpp>
#include <vEDO/topics/vehicle_attitude_setpoint.h>

namespace ControlMath
{

/* Attitude setpoint q_d whose body z axis is opposite to thr_sp, heading yaw_sp; thrust_body z
 * = -|thr_sp| (x and y of thrust_body are left as they are). */
void thrustToAttitude(const matrix::Vector3f &thr_sp, float yaw_sp, vehicle_attitude_setpoint_s &att_sp);

/* Rotates the unit vector body_unit towards world_unit until the angle between them is at most
 * max_angle (rad). */
void limitTilt(matrix::Vector3f &body_unit, const matrix::Vector3f &world_unit, float max_angle);

/* Attitude setpoint q_d whose body z axis is body_z (a zero vector counts as level), heading
 * yaw_sp; the nose stays forward when body_z points down. */
void bodyzToAttitude(matrix::Vector3f body_z, float yaw_sp, vehicle_attitude_setpoint_s &att_sp);

/* prio + extra limited to length max, giving prio priority: the largest multiple of extra's
 * direction that still fits is added to prio. */
matrix::Vector2f constrainXY(const matrix::Vector2f &v0, const matrix::Vector2f &v1, float max);

/* setpoint = addition when setpoint is not finite; setpoint += addition when addition is finite. */
void addIfNotNan(float &setpoint, float addition);
void addIfNotNanVector3f(matrix::Vector3f &setpoint, const matrix::Vector3f &addition);

/* Replaces non-finite components by 0. */
void setZeroIfNanVector3f(matrix::Vector3f &vector);

} // namespace ControlMath
