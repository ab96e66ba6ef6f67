/*
 * RtlTimeEstimator (see rtl_time_estimator.h).
 */
#include "rtl_time_estimator.h"

#include <drivers/drv_hrt.h>

#include <float.h>
#include <math.h>

namespace
{

// Wind older than one second is treated as no wind.
constexpr hrt_abstime kWindMaxAgeUs = 1000000;

} // namespace

RtlTimeEstimator::RtlTimeEstimator(ModuleParams *parent) :
	ModuleParams(parent),
	_param_mpc_z_v_auto_up(param_find("MPC_Z_V_AUTO_UP")),
	_param_mpc_z_v_auto_dn(param_find("MPC_Z_V_AUTO_DN")),
	// The fixed-wing altitude controller keeps no climb or sink rate setpoints here: these two
	// stay invalid and fixed-wing altitude changes cost no time.
	_param_fw_climb_rate(param_find("FW_T_CLMB_R_SP")),
	_param_fw_sink_rate(param_find("FW_T_SINK_R_SP")),
	_param_fw_airspeed_trim(param_find("FW_AIRSPD_TRIM")),
	_param_mpc_xy_cruise(param_find("MPC_XY_CRUISE")),
	_param_rover_cruise_speed(param_find("RO_SPEED_LIM"))
{
	// The two RTL_ parameters are cached in members and need this first load. The speeds are read
	// through their handles at each use and need no refresh.
	updateParamsImpl();
}

void RtlTimeEstimator::updateParamsImpl()
{
	param_get(param_find("RTL_TIME_FACTOR"), &_param_rtl_time_factor);
	param_get(param_find("RTL_TIME_MARGIN"), &_param_rtl_time_margin);
}

void RtlTimeEstimator::update()
{
	_wind_sub.update();
}

// A parameter that does not exist or cannot be read counts as no speed limit, so a missing one
// does not make the estimate invalid.
float RtlTimeEstimator::read(param_t handle)
{
	float value = 0.f;

	if (handle == PARAM_INVALID || param_get(handle, &value) != 0) {
		return kNoLimitSpeed;
	}

	return value;
}

// Positive is a climb, negative a descent. A value that is not finite is ignored and does not make
// the estimate valid.
void RtlTimeEstimator::addVertDistance(float alt)
{
	if (isfinite(alt)) {
		_is_valid = true;
		_time_estimate += calcVertTimeEstimate(alt);
	}
}

// Both parts of a leg are flown at the same time, so the longer one counts: 50 m at 5 m/s is 10 s,
// sinking 20 m at 1.5 m/s is 13.3 s, and 13.3 s are added.
void RtlTimeEstimator::addDistance(float hor_dist, const matrix::Vector2f &hor_direction, float vert_dist)
{
	if (!isfinite(hor_dist) || !isfinite(vert_dist)) {
		return;
	}

	_is_valid = true;

	float hor_time = 0.f;

	if (hor_dist > FLT_EPSILON) {
		hor_time = hor_dist / getCruiseGroundSpeed(hor_direction.unit_or_zero());
	}

	// NaN (a crosswind above the airspeed) carries through fmaxf only from its first argument.
	const float vert_time = calcVertTimeEstimate(vert_dist);
	// A horizontal time that is not finite is added as it is, which makes the sum and so the whole
	// estimate invalid.
	_time_estimate += isfinite(hor_time) ? fmaxf(hor_time, vert_time) : hor_time;
}

// A zero or negative wait adds nothing but still marks the estimate as valid.
void RtlTimeEstimator::addWait(float time_s)
{
	if (isfinite(time_s)) {
		_is_valid = true;

		if (time_s > FLT_EPSILON) {
			_time_estimate += time_s;
		}
	}
}

rtl_time_estimate_s RtlTimeEstimator::getEstimate() const
{
	rtl_time_estimate_s estimate{};
	estimate.timestamp = hrt_absolute_time();

	// Otherwise only the timestamp is set, and valid stays false with both times at zero.
	if (_is_valid && isfinite(_time_estimate)) {
		estimate.valid = true;
		estimate.time_estimate = _time_estimate;
		estimate.safe_time_estimate = _param_rtl_time_factor * _time_estimate + _param_rtl_time_margin;
	}

	return estimate;
}

float RtlTimeEstimator::calcVertTimeEstimate(float alt)
{
	if (fabsf(alt) <= FLT_EPSILON) {
		return 0.f;
	}

	return fabsf(alt) / (alt > FLT_EPSILON ? getClimbRate() : getDescendRate());
}

float RtlTimeEstimator::getCruiseSpeed() const
{
	switch (_vehicle_type) {
	case vehicle_status_s::VEHICLE_TYPE_ROTARY_WING: return read(_param_mpc_xy_cruise);

	case vehicle_status_s::VEHICLE_TYPE_FIXED_WING: return read(_param_fw_airspeed_trim);

	case vehicle_status_s::VEHICLE_TYPE_ROVER: return read(_param_rover_cruise_speed);

	default: return kNoLimitSpeed;
	}
}

// A rover has no case here or in getDescendRate(), so its height changes use the unlimited speed.
float RtlTimeEstimator::getClimbRate() const
{
	switch (_vehicle_type) {
	case vehicle_status_s::VEHICLE_TYPE_ROTARY_WING: return read(_param_mpc_z_v_auto_up);

	case vehicle_status_s::VEHICLE_TYPE_FIXED_WING: return read(_param_fw_climb_rate);

	default: return kNoLimitSpeed;
	}
}

float RtlTimeEstimator::getDescendRate() const
{
	switch (_vehicle_type) {
	case vehicle_status_s::VEHICLE_TYPE_ROTARY_WING: return read(_param_mpc_z_v_auto_dn);

	case vehicle_status_s::VEHICLE_TYPE_FIXED_WING: return read(_param_fw_sink_rate);

	default: return kNoLimitSpeed;
	}
}

matrix::Vector2f RtlTimeEstimator::get_wind()
{
	_wind_sub.update();
	const wind_s &wind = _wind_sub.get();

	// A timestamp of zero means that no wind was ever received.
	if (wind.timestamp != 0 && hrt_elapsed_time(&wind.timestamp) < kWindMaxAgeUs) {
		return matrix::Vector2f(wind.windspeed_north, wind.windspeed_east);
	}

	return matrix::Vector2f(0.f, 0.f);
}

// For a fixed wing at 15 m/s, a 9 m/s crosswind leaves sqrt(225 - 81) = 12 m/s along the leg; a 4
// m/s headwind makes it 8 m/s, a 4 m/s tailwind leaves it at 12 m/s.
float RtlTimeEstimator::getCruiseGroundSpeed(const matrix::Vector2f &direction_norm)
{
	float cruise_speed = getCruiseSpeed();

	if (_vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
		const matrix::Vector2f wind = get_wind();
		const float wind_along = wind.dot(direction_norm);
		const float wind_across = (wind - direction_norm * wind_along).norm();
		// A crosswind stronger than the airspeed leaves no ground speed along the leg (NaN); a
		// tailwind is not counted on, a headwind slows the leg.
		cruise_speed = sqrtf(cruise_speed * cruise_speed - wind_across * wind_across) + fminf(wind_along, 0.f);
	}

	return cruise_speed;
}
