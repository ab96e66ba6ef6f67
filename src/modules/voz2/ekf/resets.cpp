/*
 * State resets of the navigation filter and its local origin. A reset jumps a state to a given
 * value instead of fusing it; each is recorded (step and counter) for the output predictor and
 * for the users of the published estimate, who shift their own values by the same step.
 */
#include "ekf.h"

#include <cfloat>
#include <cmath>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
constexpr float kResetVarianceMin = 1e-4f;
constexpr float kAltitudeMin = -12000.f;  // m
constexpr float kAltitudeMax = 100000.f;  // m

// An external position farther off than 5 sigma is taken by a reset: 1/5^2.
constexpr float kExtPosTestScale = 0.04f;
// An external position this accurate (m) is always taken by a reset.
constexpr float kExtPosResetAccuracy = 1.f;

bool isLatLonValid(const double latitude, const double longitude)
{
	return std::isfinite(latitude) && std::isfinite(longitude) && (fabs(latitude) <= 90.0) && (fabs(longitude) <= 180.0);
}

bool isAltitudeValid(const float altitude)
{
	return std::isfinite(altitude) && (altitude > kAltitudeMin) && (altitude < kAltitudeMax);
}

uint64_t minTime(const uint64_t a, const uint64_t b) { return (a < b) ? a : b; }
} // namespace

void Ekf::recordReset(float &change, const float delta, uint8_t &count, const uint8_t count_prev)
{
	change = (count == count_prev) ? delta : change + delta;
	count++;
}

void Ekf::clearCorrelations(const unsigned index)
{
	const float variance = P(index, index);

	for (unsigned k = 0; k < State::size; k++) {
		P(index, k) = 0.f;
		P(k, index) = 0.f;
	}

	P(index, index) = variance;
}

void Ekf::resetStateVariance(const unsigned index, const float variance)
{
	clearCorrelations(index);
	P(index, index) = fmaxf(variance, kResetVarianceMin);
}

// Velocity -----------------------------------------------------------------------------------------

void Ekf::resetHorizontalVelocityTo(const Vector2f &new_horz_vel, const Vector2f &new_horz_vel_var)
{
	const Vector2f delta(new_horz_vel(0) - _state.vel(0), new_horz_vel(1) - _state.vel(1));
	_state.vel(0) = new_horz_vel(0);
	_state.vel(1) = new_horz_vel(1);

	// The velocity correlations are cleared in any case; a variance that is not finite keeps
	// the current one.
	for (unsigned i = 0; i < 2; i++) {
		const unsigned n = State::vel.idx + i;

		if (std::isfinite(new_horz_vel_var(i))) {
			resetStateVariance(n, new_horz_vel_var(i));

		} else {
			clearCorrelations(n);
		}
	}

	// The position was integrated from the old velocity: its correlations no longer hold.
	clearCorrelations(State::pos.idx);
	clearCorrelations(State::pos.idx + 1);

	_output_predictor.resetHorizontalVelocityTo(delta);

	StateResets &r = _state_reset_status;

	if (r.reset_count.velNE == _state_reset_count_prev.velNE) {
		r.velNE_change = delta;

	} else {
		r.velNE_change += delta;
	}

	r.reset_count.velNE++;

	_time_last_hor_vel_fuse = _time_delayed_us;
}

void Ekf::resetVerticalVelocityTo(const float new_vert_vel, const float new_vert_vel_var)
{
	const float delta = new_vert_vel - _state.vel(2);
	_state.vel(2) = new_vert_vel;

	if (std::isfinite(new_vert_vel_var)) {
		resetStateVariance(State::vel.idx + 2, new_vert_vel_var);
	}

	clearCorrelations(State::pos.idx + 2);

	_output_predictor.resetVerticalVelocityTo(delta);
	recordReset(_state_reset_status.velD_change, delta, _state_reset_status.reset_count.velD,
		    _state_reset_count_prev.velD);

	_time_last_ver_vel_fuse = _time_delayed_us;
}

void Ekf::resetVelocityTo(const Vector3f &new_vel, const Vector3f &new_vel_var)
{
	resetHorizontalVelocityTo(Vector2f(new_vel(0), new_vel(1)), Vector2f(new_vel_var(0), new_vel_var(1)));
	resetVerticalVelocityTo(new_vel(2), new_vel_var(2));
}

// Horizontal position ------------------------------------------------------------------------------

Vector2f Ekf::getLocalHorizontalPosition() const
{
	Vector2f pos;

	if (_local_origin_lat_lon.isInitialized()) {
		_local_origin_lat_lon.project(_gpos.latitude_deg(), _gpos.longitude_deg(), pos(0), pos(1));

	} else {
		const MapProjection zero_reference(0.0, 0.0, 0);
		zero_reference.project(_gpos.latitude_deg(), _gpos.longitude_deg(), pos(0), pos(1));
	}

	return pos;
}

Vector2f Ekf::computeDeltaHorizontalPosition(const double latitude, const double longitude) const
{
	Vector2f pos_new;

	if (_local_origin_lat_lon.isInitialized()) {
		_local_origin_lat_lon.project(latitude, longitude, pos_new(0), pos_new(1));

	} else {
		const MapProjection zero_reference(0.0, 0.0, 0);
		zero_reference.project(latitude, longitude, pos_new(0), pos_new(1));
	}

	return pos_new - getLocalHorizontalPosition();
}

void Ekf::updateHorizontalPositionResetStatus(const Vector2f &delta)
{
	StateResets &r = _state_reset_status;

	if (r.reset_count.posNE == _state_reset_count_prev.posNE) {
		r.posNE_change = delta;

	} else {
		r.posNE_change += delta;
	}

	r.reset_count.posNE++;
}

void Ekf::resetHorizontalPositionTo(const double new_latitude, const double new_longitude, const Vector2f &new_horz_pos_var)
{
	const Vector2f delta = computeDeltaHorizontalPosition(new_latitude, new_longitude);
	updateHorizontalPositionResetStatus(delta);

	// The vision position keeps its relation to the estimate.
	_ev_pos_b_est.setBias(_ev_pos_b_est.getBias() - delta);

	_gpos.setLatLonDeg(new_latitude, new_longitude);
	_output_predictor.resetLatLonTo(new_latitude, new_longitude);

	for (unsigned i = 0; i < 2; i++) {
		if (std::isfinite(new_horz_pos_var(i))) {
			resetStateVariance(State::pos.idx + i, new_horz_pos_var(i));
		}
	}

	_time_last_hor_pos_fuse = _time_delayed_us;
}

void Ekf::resetHorizontalPositionTo(const Vector2f &new_pos, const Vector2f &new_horz_pos_var)
{
	double latitude;
	double longitude;

	if (_local_origin_lat_lon.isInitialized()) {
		_local_origin_lat_lon.reproject(new_pos(0), new_pos(1), latitude, longitude);

	} else {
		const MapProjection zero_reference(0.0, 0.0, 0);
		zero_reference.reproject(new_pos(0), new_pos(1), latitude, longitude);
	}

	resetHorizontalPositionTo(latitude, longitude, new_horz_pos_var);
}

void Ekf::resetHorizontalPositionToLastKnown()
{
	_information_events.flags.reset_pos_to_last_known = true;

	const float var = _params.voz2_noaid_noise * _params.voz2_noaid_noise;
	resetHorizontalPositionTo(_last_known_gpos.latitude_deg(), _last_known_gpos.longitude_deg(), Vector2f(var, var));
}

// Altitude -----------------------------------------------------------------------------------------

void Ekf::resetAltitudeTo(const float new_altitude, const float new_vert_pos_var)
{
	const float old_altitude = _gpos.altitude();
	_gpos.setAltitude(new_altitude);
	_state.pos(2) = -new_altitude;

	if (std::isfinite(new_vert_pos_var)) {
		resetStateVariance(State::pos.idx + 2, new_vert_pos_var);
	}

	// the change of the down position
	const float delta_z = old_altitude - new_altitude;

	_output_predictor.resetAltitudeTo(new_altitude, delta_z);
	recordReset(_state_reset_status.posD_change, delta_z, _state_reset_status.reset_count.posD,
		    _state_reset_count_prev.posD);

	// The height biases keep the sensors' relation to the estimate (vision measures up).
	_baro_b_est.setBias(_baro_b_est.getBias() + delta_z);
	_gps_hgt_b_est.setBias(_gps_hgt_b_est.getBias() + delta_z);
	_ev_hgt_b_est.setBias(_ev_hgt_b_est.getBias() - delta_z);

	// The terrain moves with the vehicle, so the height above ground stays.
	recordReset(_state_reset_status.hagl_change, delta_z, _state_reset_status.reset_count.hagl,
		    _state_reset_count_prev.hagl);
	_state.terrain += delta_z;

	_time_last_hgt_fuse = _time_delayed_us;
}

bool Ekf::initialiseAltitudeTo(const float altitude, const float vpos_var)
{
	if (!isAltitudeValid(altitude)) {
		return false;
	}

	if (!std::isfinite(_local_origin_alt)) {
		// keep the local down position unless it has drifted beyond use
		_local_origin_alt = _vertical_position_deadreckon_time_exceeded ? altitude : altitude - _gpos.altitude();
	}

	resetAltitudeTo(altitude, vpos_var);
	return true;
}

bool Ekf::setAltOrigin(const float altitude, const float vpos_var)
{
	(void)vpos_var; // the altitude covariance does not change

	if (!isAltitudeValid(altitude)) {
		return false;
	}

	if (!std::isfinite(_local_origin_alt) && !_vertical_position_deadreckon_time_exceeded) {
		// Until now the altitude was relative to an origin at 0 m: it becomes absolute.
		_local_origin_alt = altitude;
		resetAltitudeTo(altitude + _gpos.altitude(), NAN);

	} else {
		const float previous = std::isfinite(_local_origin_alt) ? _local_origin_alt : 0.f;
		_local_origin_alt = altitude;

		// The vehicle and the terrain stay where they are; their local down positions move.
		const float delta_z = altitude - previous;
		recordReset(_state_reset_status.posD_change, delta_z, _state_reset_status.reset_count.posD,
			    _state_reset_count_prev.posD);
		recordReset(_state_reset_status.hagl_change, delta_z, _state_reset_status.reset_count.hagl,
			    _state_reset_count_prev.hagl);
	}

	return true;
}

// Latitude and longitude ---------------------------------------------------------------------------

bool Ekf::setLatLonOrigin(const double latitude, const double longitude, const float hpos_var)
{
	if (!isLatLonValid(latitude, longitude)) {
		return false;
	}

	if (_local_origin_lat_lon.isInitialized() || _horizontal_deadreckon_time_exceeded) {
		// The vehicle stays where it is; its local position jumps.
		const Vector2f before = getLocalHorizontalPosition();
		_local_origin_lat_lon.initReference(latitude, longitude, _time_delayed_us);
		updateHorizontalPositionResetStatus(getLocalHorizontalPosition() - before);

	} else {
		// The local position stays: the global one moves to it around the new origin.
		const Vector2f local = getLocalHorizontalPosition();
		_local_origin_lat_lon.initReference(latitude, longitude, _time_delayed_us);

		double new_latitude;
		double new_longitude;
		_local_origin_lat_lon.reproject(local(0), local(1), new_latitude, new_longitude);
		resetHorizontalPositionTo(new_latitude, new_longitude, Vector2f(hpos_var, hpos_var));
	}

	return true;
}

bool Ekf::resetLatLonTo(const double latitude, const double longitude, const float hpos_var)
{
	if (!isLatLonValid(latitude, longitude)) {
		return false;
	}

	const Vector2f before = getLocalHorizontalPosition();

	if (!_local_origin_lat_lon.isInitialized()) {
		_local_origin_lat_lon.initReference(latitude, longitude, _time_delayed_us);

		if (!_horizontal_deadreckon_time_exceeded) {
			// Keep the local position: the origin goes where the point has the old local position.
			double origin_latitude;
			double origin_longitude;
			_local_origin_lat_lon.reproject(-before(0), -before(1), origin_latitude, origin_longitude);
			_local_origin_lat_lon.initReference(origin_latitude, origin_longitude, _time_delayed_us);
		}
	}

	_gpos.setLatLonDeg(latitude, longitude);
	_output_predictor.resetLatLonTo(latitude, longitude);

	const Vector2f delta = getLocalHorizontalPosition() - before;
	_ev_pos_b_est.setBias(_ev_pos_b_est.getBias() - delta);
	updateHorizontalPositionResetStatus(delta);

	if (std::isfinite(hpos_var)) {
		resetStateVariance(State::pos.idx, hpos_var);
		resetStateVariance(State::pos.idx + 1, hpos_var);
	}

	_time_last_hor_pos_fuse = _time_delayed_us;
	return true;
}

bool Ekf::resetGlobalPosToExternalObservation(const double latitude, const double longitude, const float altitude,
		const float eph, const float epv, const uint64_t timestamp_observation)
{
	if (!isLatLonValid(latitude, longitude)) {
		return false;
	}

	if (!_local_origin_lat_lon.isInitialized()) {
		if (!resetLatLonTo(latitude, longitude, eph * eph)) {
			return false;
		}

		initialiseAltitudeTo(altitude, epv * epv);
		return true;
	}

	// Carry the observation to the filter's delayed time with the current velocity.
	Vector3f pos_correction{};

	if ((timestamp_observation > 0) && !_horizontal_deadreckon_time_exceeded) {
		const uint64_t t = minTime(timestamp_observation, _time_latest_us);
		const float dt_s = static_cast<float>(static_cast<int64_t>(_time_delayed_us - t)) * 1e-6f;
		pos_correction = _state.vel * dt_s;
	}

	const bool altitude_valid = isAltitudeValid(altitude);

	if (!altitude_valid) {
		pos_correction(2) = 0.f;
	}

	const LatLonAlt observed(latitude, longitude, altitude_valid ? altitude : _gpos.altitude());
	const LatLonAlt corrected = observed + pos_correction;

	const Vector3f offset = _gpos - corrected;
	const Vector2f innovation(offset(0), offset(1));
	const float R = fmaxf(eph * eph, kResetVarianceMin);
	const Vector2f innov_var(P(State::pos.idx, State::pos.idx) + R, P(State::pos.idx + 1, State::pos.idx + 1) + R);

	const float test = innovation(0) * innovation(0) * kExtPosTestScale / innov_var(0)
			   + innovation(1) * innovation(1) * kExtPosTestScale / innov_var(1);

	if (!_control_status.flags.in_air || (test > 1.f) || ((eph > 0.f) && (eph < kExtPosResetAccuracy))) {
		_information_events.flags.reset_pos_to_ext_obs = true;
		resetHorizontalPositionTo(corrected.latitude_deg(), corrected.longitude_deg(), Vector2f(R, R));

	} else {
		const Vector2f local_before = getLocalHorizontalPosition();

		for (unsigned i = 0; i < 2; i++) {
			const unsigned n = State::pos.idx + i;
			VectorState H{};
			H(n) = 1.f;
			VectorState K;

			for (unsigned k = 0; k < State::size; k++) {
				K(k) = P(k, n) / innov_var(i);
			}

			measurementUpdate(K, H, R, innovation(i));
		}

		// The step the users see is how far the fusion moved the position (the innovation
		// only when the observation is far more accurate than the estimate).
		updateHorizontalPositionResetStatus(getLocalHorizontalPosition() - local_before);
		_output_predictor.resetLatLonTo(_gpos.latitude_deg(), _gpos.longitude_deg());
		_time_last_hor_pos_fuse = _time_delayed_us;
	}

	_last_known_gpos.setLatLonDeg(corrected.latitude_deg(), corrected.longitude_deg());

	if (altitude_valid) {
		initialiseAltitudeTo(corrected.altitude(), fmaxf(epv * epv, kResetVarianceMin));
		_last_known_gpos.setAltitude(corrected.altitude());
	}

	return true;
}

// Yaw ----------------------------------------------------------------------------------------------

void Ekf::resetQuatStateYaw(const float yaw, const float yaw_variance)
{
	const Quatf quat_before_reset = _state.quat_nominal;

	if (std::isfinite(yaw_variance) && (yaw_variance > FLT_EPSILON)) {
		clearCorrelations(State::quat_nominal.idx + 2);
		P(2, 2) = yaw_variance;
	}

	_R_to_earth = math::Utilities::updateYawInRotMat(yaw, _R_to_earth);
	_state.quat_nominal = Quatf(_R_to_earth);

	_time_last_heading_fuse = _time_delayed_us;
	propagateQuatReset(quat_before_reset);
}

void Ekf::resetYawByFusion(const float yaw, const float yaw_variance)
{
	const Quatf quat_before_reset = _state.quat_nominal;

	estimator_aid_source1d_s aid_src{};
	aid_src.observation = yaw;
	aid_src.observation_variance = yaw_variance;
	aid_src.innovation = matrix::wrap_pi(math::Utilities::getEulerYaw(_R_to_earth) - yaw);
	aid_src.innovation_variance = P(2, 2) + yaw_variance;

	VectorState H_YAW{};
	H_YAW(State::quat_nominal.idx + 2) = 1.f;

	fuseYaw(aid_src, H_YAW, true);

	propagateQuatReset(quat_before_reset);
}

void Ekf::propagateQuatReset(const Quatf &quat_before_reset)
{
	const Quatf q_error = (_state.quat_nominal * quat_before_reset.inversed()).unit();

	_output_predictor.resetQuaternion(q_error);

	StateResets &r = _state_reset_status;

	if (r.reset_count.quat == _state_reset_count_prev.quat) {
		r.quat_change = q_error;

	} else {
		r.quat_change = (q_error * r.quat_change).unit();
	}

	r.reset_count.quat++;
}

void Ekf::resetHeadingToExternalObservation(const float heading, const float heading_accuracy)
{
	const float variance = heading_accuracy * heading_accuracy;

	if (_control_status.flags.yaw_align) {
		resetYawByFusion(heading, variance);

	} else {
		resetQuatStateYaw(heading, variance);
		_control_status.flags.yaw_align = true;
	}

	_control_status.flags.yaw_manual = true;
	_control_status.flags.mag_heading_consistent = false;
}

// Wind ---------------------------------------------------------------------------------------------

void Ekf::resetWindTo(const Vector2f &wind, const Vector2f &wind_var)
{
	_state.wind_vel = wind;
	const float var_max = _params.initial_wind_uncertainty * _params.initial_wind_uncertainty;

	for (unsigned i = 0; i < 2; i++) {
		if (std::isfinite(wind_var(i))) {
			const unsigned n = State::wind_vel.idx + i;
			clearCorrelations(n);
			P(n, n) = fminf(wind_var(i), var_max);
		}
	}
}

void Ekf::resetWindToExternalObservation(const float wind_speed, const float wind_direction,
		const float wind_speed_accuracy, const float wind_direction_accuracy)
{
	const float c = cosf(wind_direction);
	const float s = sinf(wind_direction);
	const Vector2f wind(wind_speed * c, wind_speed * s);
	const float speed_var = wind_speed_accuracy * wind_speed_accuracy;
	Vector2f wind_var;

	if (wind_speed > 0.f) {
		const float dir_var = wind_direction_accuracy * wind_direction_accuracy * wind_speed * wind_speed;
		wind_var(0) = speed_var * c * c + dir_var * s * s;
		wind_var(1) = speed_var * s * s + dir_var * c * c;

	} else {
		// Without a speed the direction says nothing: the speed accuracy holds on both axes
		// (the rotated form would make one axis exact for directions of 0 or 90 degrees).
		wind_var(0) = speed_var;
		wind_var(1) = speed_var;
	}

	_external_wind_init = true;
	_information_events.flags.reset_wind_to_ext_obs = true;
	resetWindTo(wind, wind_var);
}

} // namespace estimator
