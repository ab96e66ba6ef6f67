/*
 * PositionControl: the multicopter position, velocity and acceleration controller.
 *
 * Knows no topics or parameters: the owner configures gains and limits, hands it the estimated
 * state and a setpoint in which any component may be NaN (not controlled), runs update(dt) once
 * per cycle and reads back a local position setpoint and an attitude-and-thrust setpoint. The
 * cascade is position error -> velocity setpoint (P), velocity error -> acceleration setpoint
 * (PID with anti-windup, D on the measured acceleration), acceleration -> thrust vector
 * (tilt-limited, scaled by the hover thrust), the vertical axis taking priority when thrust is
 * short. Local NED frame; thrust normalised, negative z up. No allocation; owner's thread only.
 */
#pragma once

#include <matrix/math.hpp>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_local_position_setpoint.h>

#include <math.h>

struct PositionControlStates {
	matrix::Vector3f position;
	matrix::Vector3f velocity;
	matrix::Vector3f acceleration;
	float yaw;
};

class PositionControl
{
public:
	static constexpr float HOVER_THRUST_MIN = 0.05f;
	static constexpr float HOVER_THRUST_MAX = 0.9f;

	PositionControl() = default;

	void setPositionGains(const matrix::Vector3f &P) { _gain_pos_p = P; }
	void setVelocityGains(const matrix::Vector3f &P, const matrix::Vector3f &I, const matrix::Vector3f &D);

	/* Horizontal speed limit and the vertical ones, all positive (m/s). */
	void setVelocityLimits(float vel_horizontal, float vel_up, float vel_down);

	/* Collective thrust limits; the minimum is at least 0.001 so that a direction is kept. */
	void setThrustLimits(float min, float max);

	void setHorizontalThrustMargin(float margin) { _lim_thr_xy_margin = margin; }
	void setTiltLimit(float tilt) { _lim_tilt = tilt; }
	void decoupleHorizontalAndVecticalAcceleration(bool val) { _decouple_horizontal_and_vertical_acceleration = val; }

	/* Sets the hover thrust (clamped to [0.05, 0.9]) without touching the integrator. */
	void setHoverThrust(float hover_thrust);

	/* Changes the hover thrust and compensates the vertical integrator so that the output thrust
	 * does not jump. */
	void updateHoverThrust(float hover_thrust_new);

	void setState(const PositionControlStates &states);
	void setInputSetpoint(const trajectory_setpoint_s &setpoint);

	/*
	 * One cycle of the cascade. false when the setpoint combination is invalid (nothing computed)
	 * or the result is not finite.
	 */
	bool update(float dt);

	void resetIntegral() { _vel_int.setZero(); }
	void resetIntegralXY() { _vel_int(0) = _vel_int(1) = 0.f; }

	void getLocalPositionSetpoint(vehicle_local_position_setpoint_s &local_position_setpoint) const;
	void getAttitudeSetpoint(vehicle_attitude_setpoint_s &attitude_setpoint) const;

	const matrix::Vector3f &getVelocityIntegral() const { return _vel_int; }
	float getHoverThrust() const { return _hover_thrust; }

	/* Every position, velocity, acceleration, jerk, yaw and yaw-rate value NaN, timestamp 0. */
	static const trajectory_setpoint_s empty_trajectory_setpoint;

private:
	bool _inputValid();
	void _positionControl();
	void _velocityControl(float dt);
	void _accelerationControl();

	matrix::Vector3f _gain_pos_p;
	matrix::Vector3f _gain_vel_p;
	matrix::Vector3f _gain_vel_i;
	matrix::Vector3f _gain_vel_d;

	float _lim_vel_horizontal{0.f};
	float _lim_vel_up{0.f};
	float _lim_vel_down{0.f};
	float _lim_thr_min{0.f};
	float _lim_thr_max{0.f};
	float _lim_thr_xy_margin{0.f};
	float _lim_tilt{0.f};

	float _hover_thrust{0.f};
	bool _decouple_horizontal_and_vertical_acceleration{true};

	matrix::Vector3f _pos;
	matrix::Vector3f _vel;
	matrix::Vector3f _vel_dot;
	matrix::Vector3f _vel_int;
	float _yaw{0.f};

	matrix::Vector3f _pos_sp;
	matrix::Vector3f _vel_sp;
	matrix::Vector3f _acc_sp;
	matrix::Vector3f _thr_sp;
	float _yaw_sp{0.f};
	float _yawspeed_sp{0.f};
};
