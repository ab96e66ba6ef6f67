/*
 * The four small controllers of the fixed-wing attitude loop: roll, pitch, yaw (coordinated turn)
 * and nose-wheel steering. Plain value classes, all angles in radians, rates in rad/s, times in s.
 *
 * Each control_* call returns a body-rate setpoint (the wheel rate stage a normalised steering
 * command) and keeps it; a call with a non-finite input returns the kept value unchanged, so a
 * bad sample never propagates. The yaw controller's Euler-rate setpoint of one cycle feeds the
 * roll and pitch controllers of the next.
 */
#pragma once

class RollController
{
public:
	void set_time_constant(float tc) { _tc = tc; }
	void set_max_rate(float max_rate) { _max_rate = max_rate; }

	/* (roll_setpoint - roll) / tc, turned into a body rate against the yaw Euler rate. */
	float control_roll(float roll_setpoint, float euler_yaw_rate_setpoint, float roll, float pitch);

	float get_euler_rate_setpoint() const { return _euler_rate_setpoint; }
	float get_body_rate_setpoint() const { return _body_rate_setpoint; }

private:
	float _tc{0.4f};
	float _max_rate{0.f};
	float _euler_rate_setpoint{0.f};
	float _body_rate_setpoint{0.f};
};

class PitchController
{
public:
	void set_time_constant(float tc) { _tc = tc; }
	void set_max_rate_pos(float max_rate) { _max_rate_pos = max_rate; }
	void set_max_rate_neg(float max_rate) { _max_rate_neg = max_rate; }

	float control_pitch(float pitch_setpoint, float euler_yaw_rate_setpoint, float roll, float pitch);

	float get_euler_rate_setpoint() const { return _euler_rate_setpoint; }
	float get_body_rate_setpoint() const { return _body_rate_setpoint; }

private:
	float _tc{0.4f};
	float _max_rate_pos{0.f};
	float _max_rate_neg{0.f};
	float _euler_rate_setpoint{0.f};
	float _body_rate_setpoint{0.f};
};

class YawController
{
public:
	void set_max_rate(float max_rate) { _max_rate = max_rate; }

	/* The yaw rate of a coordinated turn at the bank the aircraft flies (limited to the bank it
	 * is asked to fly); inverted flight keeps the previous outputs. airspeed in m/s. */
	float control_yaw(float roll_setpoint, float euler_pitch_rate_setpoint, float roll, float pitch, float airspeed);

	float get_euler_rate_setpoint() const { return _euler_rate_setpoint; }
	float get_body_rate_setpoint() const { return _body_rate_setpoint; }

private:
	float _max_rate{0.f};
	float _euler_rate_setpoint{0.f};
	float _body_rate_setpoint{0.f};
};

class WheelController
{
public:
	void set_time_constant(float tc) { _tc = tc; }
	void set_k_p(float k_p) { _k_p = k_p; }
	void set_k_i(float k_i) { _k_i = k_i; }
	void set_k_ff(float k_ff) { _k_ff = k_ff; }
	void set_integrator_max(float integrator_max) { _integrator_max = integrator_max; }
	void set_max_rate(float max_rate) { _max_rate = max_rate; }

	/* Heading hold: the yaw-rate setpoint (rad/s) towards yaw_setpoint. */
	float control_attitude(float yaw_setpoint, float yaw);

	/* The steering command (-1 .. 1) that follows the attitude stage's yaw rate; groundspeed in
	 * m/s, the scaler lowers the gains at speed. */
	float control_bodyrate(float dt, float body_z_rate, float groundspeed, float groundspeed_scaler);

	void reset_integrator() { _integrator = 0.f; }
	float get_integrator() const { return _integrator; }
	float get_body_rate_setpoint() const { return _body_rate_setpoint; }

private:
	float _tc{0.1f};
	float _k_p{0.f};
	float _k_i{0.f};
	float _k_ff{0.f};
	float _integrator_max{0.f};
	float _max_rate{0.f};
	float _last_output{0.f};
	float _integrator{0.f};
	float _body_rate_setpoint{0.f};
};
