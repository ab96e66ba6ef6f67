/*
 * The VTOL transition task (see FlightTaskTransition.hpp).
 */
#include "FlightTaskTransition.hpp"

#include <lib/geo/geo.h>
#include <lib/mathlib/math/Functions.hpp>

#include <algorithm>
#include <float.h>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{
// Turns a VTOL transition into a horizontal acceleration along the heading and a fading vertical
// speed. updateInitialize() refreshes the status and waypoint that update() works from; activate()
// seeds the vertical filter and clears the integrator, which otherwise carries over from cycle to
// cycle. update() then takes a fixed pitch towards forward flight, or the integrated one from
// computeBackTransitionPitchSetpoint() on the way back.
float read_float_param(const char *name)
{
	float value = 0.f;
	param_get(param_find(name), &value);
	return value;
}
} // namespace

FlightTaskTransition::FlightTaskTransition()
{
	// The fixed-wing and VTOL parameters belong to other modules: read once, not bound.
	_param_fw_psp_off = read_float_param("FW_PSP_OFF");
	_param_vt_b_dec_i = read_float_param("VT_B_DEC_I");
	_param_vt_b_dec_mss = read_float_param("VT_B_DEC_MSS");
}

bool FlightTaskTransition::updateInitialize()
{
	const bool ret = FlightTask::updateInitialize();
	_sub_vehicle_status.update();
	_sub_position_sp_triplet.update();
	return ret;
}

bool FlightTaskTransition::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTask::activate(last_setpoint);
	// Starts from the last setpoint so that the vertical speed does not jump, or from the estimate
	// when that setpoint is not finite.
	_vel_z_filter.reset(isfinite(last_setpoint.velocity[2]) ? last_setpoint.velocity[2] : _velocity(2));
	_decel_error_bt_int = 0.f;
	_gear.landing_gear = _sub_vehicle_status.get().in_transition_to_fw ? landing_gear_s::GEAR_UP
			     : landing_gear_s::GEAR_DOWN;
	return ret;
}

bool FlightTaskTransition::update()
{
	const bool ret = FlightTask::update();

	_vel_z_filter.setParameters(_deltatime, VERTICAL_VELOCITY_TIME_CONSTANT);
	_velocity_setpoint(2) = _vel_z_filter.update(0.f);

	const float pitch_setpoint = _sub_vehicle_status.get().in_transition_to_fw
				     ? math::radians(_param_fw_psp_off) : computeBackTransitionPitchSetpoint();

	// A positive pitch decelerates along the heading.
	const float acceleration = tanf(pitch_setpoint) * CONSTANTS_STANDARD_GRAVITY;
	_acceleration_setpoint.xy() = Vector2f(-cosf(_yaw), -sinf(_yaw)) * acceleration;
	_yaw_setpoint = NAN;
	return ret;
}

float FlightTaskTransition::computeBackTransitionPitchSetpoint()
{
	const vehicle_local_position_s &lpos = _sub_vehicle_local_position.get();
	const position_setpoint_s &current = _sub_position_sp_triplet.get().current;

	const Vector2f velocity_xy(_velocity(0), _velocity(1));
	const Vector2f direction = velocity_xy.unit_or_zero();
	float deceleration_setpoint = _param_vt_b_dec_mss;

	if (current.valid && lpos.xy_global && _geo_projection.isInitialized() && velocity_xy.isAllFinite() && isfinite(_position(0))
	    && isfinite(_position(1))) {
		// Stop at the waypoint when that needs a harder deceleration, within twice the nominal.
		Vector2f target;
		_geo_projection.project(current.lat, current.lon, target(0), target(1));
		// Measured along the direction of travel, so a waypoint already passed gives a negative
		// distance and takes the else branch.
		const float distance = (target - Vector2f(_position(0), _position(1))).dot(direction);

		if (distance > FLT_EPSILON) {
			// v^2 / (2 d): 20 m/s with 50 m left gives 4 m/s^2, with 200 m left only 1 m/s^2.
			deceleration_setpoint = std::min(2.f * _param_vt_b_dec_mss, velocity_xy.norm_squared() / (2.f * distance));

		} else {
			deceleration_setpoint = 2.f * _param_vt_b_dec_mss;
		}
	}

	// Braking makes the measured term negative, so the sum is the deceleration still lacking: 2
	// wanted with -1.5 measured leaves 0.5.
	const float deceleration_error = deceleration_setpoint + Vector2f(lpos.ax, lpos.ay).dot(direction);
	// Clamping the stored value prevents windup, and the lower bound of 0 keeps this pitch from
	// accelerating the vehicle forward.
	_decel_error_bt_int = math::constrain(_decel_error_bt_int + deceleration_error * _param_vt_b_dec_i * _deltatime,
					      0.f, DECELERATION_INTEGRATOR_LIMIT);
	return _decel_error_bt_int;
}
