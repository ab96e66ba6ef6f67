/*
 * Steps the filter along the delayed IMU stream. Until the averaged accelerometer and gyro
 * readings look still, update() only feeds its alignment filters and returns false; the step that
 * aligns goes straight on to predict with the same sample. Bias inhibition is decided first, then
 * covariance and state are predicted and the aid sources correct the result. The prediction steps
 * share _state, _gpos and _R_to_earth, and the code here rebuilds the matrix whenever it writes
 * the quaternion, so the two stay in step.
 */
#include "ekf.h"

#include <cmath>

#include <lib/mathlib/math/Functions.hpp>

#include "ekf_strapdown.h"

namespace estimator
{
namespace
{
// Tilt alignment waits for a still vehicle: specific force within 20 % of g, rate up to 15 deg/s.
constexpr float kAlignAccelMin = 0.8f * CONSTANTS_ONE_G;
constexpr float kAlignAccelMax = 1.2f * CONSTANTS_ONE_G;
constexpr float kAlignRateMax = 0.2617994f; // 15 deg/s

// The shortest IMU interval the filter steps on, s.
constexpr float kImuDtMin = 1e-4f;

// Earth rate is recomputed after a latitude change of 1 degree.
constexpr double kEarthRateLatitudeStep = 0.017453292519943295;

// An accelerometer axis more than 15 degrees from vertical (|cos| <= 0.966).
constexpr float kVerticalAxisCosMin = 0.966f;
} // namespace

Ekf::Ekf()
{
	_accel_horiz_lpf.setParameters(_dt_ekf_avg, _kAccelHorizLpfTimeConstant);
	_height_rate_lpf.setParameters(_dt_ekf_avg, _kHeightRateLpfTimeConstant);
	// The alignment filters keep the alpha of the nominal period; it is not recomputed per sample.
	_accel_lpf.setParameters(_dt_ekf_avg, _kSensorLpfTimeConstant);
	_gyro_lpf.setParameters(_dt_ekf_avg, _kSensorLpfTimeConstant);
	_baro_lpf.setParameters(_dt_ekf_avg, _kSensorLpfTimeConstant);
	_mag_lpf.setParameters(_dt_ekf_avg, _kSensorLpfTimeConstant);
	_mag_heading_innov_lpf.setParameters(_dt_ekf_avg, _kSensorLpfTimeConstant);

	reset();
}

// Once the interface is up, further calls return true without touching the state. After a failed
// attempt the state is still reset and the next call tries again.
bool Ekf::init(const uint64_t timestamp)
{
	if (_initialised) {
		return true;
	}

	_initialised = initialise_interface(timestamp);
	reset();
	return _initialised;
}

void Ekf::reset()
{
	_state = StateSample{};
	// Puts the ground voz2_min_rng below the vehicle, since height above ground is terrain plus
	// altitude: at 400 m with a minimum range of 0.1 m, terrain is -399.9 and getHagl() gives 0.1.
	_state.terrain = _params.voz2_min_rng - _gpos.altitude();
	_R_to_earth = Dcmf(_state.quat_nominal);

	_control_status.value = 0;
	_control_status.flags.in_air = true;
	// Copied after in_air is set, so the next comparison with the previous flags sees no takeoff.
	_control_status_prev.value = _control_status.value;

	_fault_status.value = 0;
	_innov_check_fail_status.value = 0;

	// NAN marks the origin altitude as not set; zero would be a valid altitude.
	_local_origin_alt = NAN;

	_output_predictor.reset();

	// Zero means never: isTimedOut() is then true and isRecent() false, whatever the delayed time.
	_time_last_hor_pos_fuse = 0;
	_time_last_hgt_fuse = 0;
	_time_last_hor_vel_fuse = 0;
	_time_last_ver_vel_fuse = 0;
	_time_last_heading_fuse = 0;
	_time_last_horizontal_aiding = 0;
	_time_last_v_pos_aiding = 0;
	_time_last_v_vel_aiding = 0;

	_last_known_gpos = LatLonAlt{};

	_time_bad_vert_accel = 0;
	_time_good_vert_accel = 0;

	for (uint16_t &count : _clip_counter) {
		count = 0;
	}

	_zero_velocity_update.reset();

	_gps_data_ready = false;
	_gps_intermittent = true;
	_time_last_gnss_hgt_rejected = 0;
	_gnss_checks.reset();
	_yawEstimator.reset();

	_baro_counter = 0;
	_mag_counter = 0;
	_time_last_mag_check_failing = 0;
	_wmm_mag_time_last_checked = 0;
	_mag_heading_innov_lpf.reset(0.f);

	updateParameters();
}

void Ekf::updateParameters()
{
	float *noises[] = {&_params.voz2_gyr_noise, &_params.voz2_acc_noise, &_params.voz2_gyr_b_noise,
			   &_params.voz2_acc_b_noise, &_params.voz2_mag_e_noise, &_params.voz2_mag_b_noise,
			   &_params.voz2_wind_nsd
			  };

	// The pointers reach into _params, so the limited values replace the configured ones.
	for (float *noise : noises) {
		*noise = math::constrain(*noise, 0.f, 1.f);
	}

	_aux_global_position.updateParams();
}

bool Ekf::update()
{
	if (!_imu_updated) {
		return false;
	}

	// Cleared before the interval check, so a sample that is too short is dropped and not tried
	// again on the next call.
	_imu_updated = false;

	const imuSample imu_delayed = _imu_buffer.get_oldest();

	// Both intervals are divisors below and in the prediction methods, which do not check them
	// again.
	if (imu_delayed.delta_ang_dt < kImuDtMin || imu_delayed.delta_vel_dt < kImuDtMin) {
		return false;
	}

	// The limits keep one odd interval from skewing the average period: with voz2_predict_us at
	// 10000, a 0.03 s sample counts as 0.02 s.
	const float period_s = static_cast<float>(_params.voz2_predict_us) * 1e-6f;
	const float dt = math::constrain(0.5f * (imu_delayed.delta_ang_dt + imu_delayed.delta_vel_dt),
					 0.5f * period_s, 2.f * period_s);

	// Alignment filters; they start from the first sample so a still vehicle aligns at once.
	const Vector3f specific_force = imu_delayed.delta_vel / imu_delayed.delta_vel_dt;
	const Vector3f rate = imu_delayed.delta_ang / imu_delayed.delta_ang_dt;

	if (_is_first_imu_sample) {
		_accel_lpf.reset(specific_force);
		_gyro_lpf.reset(rate);
		_dt_ekf_avg = dt;
		_is_first_imu_sample = false;

	} else {
		_accel_lpf.update(specific_force);
		_gyro_lpf.update(rate);
		// Each sample has a weight of 1 %, so the average follows a changed period over roughly
		// 100 steps.
		_dt_ekf_avg = 0.99f * _dt_ekf_avg + 0.01f * dt;
	}

	if (!_filter_initialised && !initialiseFilter()) {
		return false;
	}

	updateIMUBiasInhibit(imu_delayed);

	// The covariance is predicted with the state before this step's prediction.
	predictCovariance(imu_delayed);
	predictState(imu_delayed);

	controlFusionModes(imu_delayed);

	// Runs after fusion so that the output predictor gets the corrected state, matched to the
	// delayed sample's time.
	_output_predictor.correctOutputStates(imu_delayed.time_us, _state.quat_nominal, _state.vel, _gpos,
					      _state.gyro_bias, _state.accel_bias);
	return true;
}

bool Ekf::initialiseFilter()
{
	if (!initialiseTilt()) {
		return false;
	}

	// Tilt comes first because the output filter is aligned to the new quaternion;
	// _filter_initialised is set last and ends further alignment attempts.
	initialiseCovariance();
	_output_predictor.alignOutputFilter(_state.quat_nominal, _state.vel, _gpos);
	_filter_initialised = true;
	return true;
}

bool Ekf::initialiseTilt()
{
	// At rest the accelerometer measures the reaction to gravity, so a level vehicle reads about
	// (0, 0, -g) and the rotation onto (0, 0, -1) is the identity.
	const Vector3f &accel = _accel_lpf.getState();
	const float accel_norm = accel.norm();
	const float rate_norm = _gyro_lpf.getState().norm();

	if (accel_norm < kAlignAccelMin || accel_norm > kAlignAccelMax || rate_norm > kAlignRateMax) {
		return false;
	}

	// Roll and pitch from gravity; yaw is whatever the shortest rotation gives, to be aligned
	// later by a heading source.
	_state.quat_nominal = Quatf(accel, Vector3f(0.f, 0.f, -1.f));
	_R_to_earth = Dcmf(_state.quat_nominal);
	return true;
}

Vector3f Ekf::calcEarthRateNED(const float lat_rad)
{
	const float spin = static_cast<float>(CONSTANTS_EARTH_SPIN_RATE);
	// The spin axis lies in the north-down plane, so east is zero: at 30 degrees north the result
	// is 0.866 of the spin north and -0.5 of it down.
	return Vector3f(cosf(lat_rad) * spin, 0.f, -sinf(lat_rad) * spin);
}

void Ekf::predictState(const imuSample &imu_delayed)
{
	if (fabs(_gpos.latitude_rad() - _earth_rate_lat_ref_rad) > kEarthRateLatitudeStep) {
		_earth_rate_lat_ref_rad = _gpos.latitude_rad();
		_earth_rate_NED = calcEarthRateNED(static_cast<float>(_earth_rate_lat_ref_rad));
	}

	// Rotation of the local level frame as the vehicle moves over the curved earth, taken from the
	// velocity before this step.
	const Vector3f transport_rate = _gpos.computeAngularRateNavFrame(_state.vel);

	const StrapdownResult<float> step = strapdownStep<float>(_state.quat_nominal, _state.vel,
					    _state.gyro_bias, _state.accel_bias,
					    imu_delayed.delta_ang, imu_delayed.delta_ang_dt,
					    imu_delayed.delta_vel, imu_delayed.delta_vel_dt,
					    _earth_rate_NED, transport_rate);

	_state.quat_nominal = step.quat;
	_R_to_earth = Dcmf(_state.quat_nominal);

	// The position is advanced with the velocity before the limit below.
	_state.vel = step.vel;
	_gpos += step.delta_pos;
	// Keeps the down position equal to minus the altitude that has just moved.
	_state.pos(2) = -_gpos.altitude();

	// Each axis is limited on its own, so the speed can still reach 1.73 times voz2_vel_lim.
	for (unsigned i = 0; i < 3; i++) {
		_state.vel(i) = math::constrain(_state.vel(i), -_params.voz2_vel_lim, _params.voz2_vel_lim);
	}

	const Vector2f accel_horiz(step.delta_vel_earth(0) / imu_delayed.delta_vel_dt,
				   step.delta_vel_earth(1) / imu_delayed.delta_vel_dt);
	_accel_horiz_lpf.update(accel_horiz, imu_delayed.delta_vel_dt);
}

void Ekf::updateIMUBiasInhibit(const imuSample &imu_delayed)
{
	const Vector3f rate = imu_delayed.delta_ang / imu_delayed.delta_ang_dt - _state.gyro_bias;
	const Vector3f specific_force = imu_delayed.delta_vel / imu_delayed.delta_vel_dt - _state.accel_bias;

	// Peak-hold magnitudes that decay with the bias-learning time constant.
	const float decay_rate = 1.f - math::constrain(imu_delayed.delta_ang_dt / _params.voz2_abl_tau, 0.f, 1.f);
	const float decay_accel = 1.f - math::constrain(imu_delayed.delta_vel_dt / _params.voz2_abl_tau, 0.f, 1.f);
	// A peak is taken at once and fades slowly: with tau 0.5 s and steps of 0.01 s the factor is
	// 0.98, so 10 falls to 9.8 after one quiet step. Learning therefore stays off for a while
	// after a manoeuvre.
	_ang_rate_magnitude_filt = fmaxf(decay_rate * _ang_rate_magnitude_filt, rate.norm());
	_accel_magnitude_filt = fmaxf(decay_accel * _accel_magnitude_filt, specific_force.norm());

	const bool learn_gyro_bias = (_params.voz2_imu_ctrl & static_cast<int32_t>(ImuCtrl::GyroBias)) != 0;
	const bool learn_accel_bias = (_params.voz2_imu_ctrl & static_cast<int32_t>(ImuCtrl::AccelBias)) != 0;

	for (unsigned i = 0; i < 3; i++) {
		_gyro_bias_inhibit[i] = !learn_gyro_bias;
	}

	// One of these conditions is enough to stop all three axes, whereas clipping below stops only
	// the axis that clipped.
	const bool inhibit_all_accel_axes = (_ang_rate_magnitude_filt > _params.voz2_abl_gyrlim)
					    || !learn_accel_bias
					    || (_accel_magnitude_filt > _params.voz2_abl_acclim)
					    || _fault_status.flags.bad_acc_vertical;

	for (unsigned i = 0; i < 3; i++) {
		const bool inhibit_axis = inhibit_all_accel_axes || imu_delayed.delta_vel_clipping[i];

		// The order of the branches matters: being at rest overrides the synthetic-aiding cases,
		// and fake height blocks every axis before tilt is looked at. With fake position or
		// gravity aiding on a level vehicle, |R(2, i)| is 0 for x and y and 1 for z, so only z may
		// learn.
		if (_control_status.flags.vehicle_at_rest) {
			_accel_bias_inhibit[i] = inhibit_axis;

		} else if (_control_status.flags.fake_hgt) {
			_accel_bias_inhibit[i] = true;

		} else if (_control_status.flags.fake_pos || _control_status.flags.gravity_vector) {
			// Only an axis close to vertical is observable then.
			_accel_bias_inhibit[i] = inhibit_axis || (fabsf(_R_to_earth(2, i)) <= kVerticalAxisCosMin);

		} else {
			_accel_bias_inhibit[i] = inhibit_axis;
		}
	}
}

} // namespace estimator
