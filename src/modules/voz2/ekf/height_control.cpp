/*
 * Barometric and GNSS height. The source named by the height reference setting carries the
 * altitude; every other active height source is fused through a bias (its offset from the
 * filter's altitude) that a small scalar filter of its own learns. A source that stops fusing
 * for the height timeout resets the altitude when it is the reference, or stops.
 */
#include "ekf.h"

#include <cmath>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
// One second in microseconds: a GNSS buffer with no push for longer than this stops a running
// height fusion and blocks a start.
constexpr uint64_t kGnssHgtRecentUs = 1000000;
constexpr float kOneOverG = 0.10197162f;       // s^2/m; the air density cancels

// The ground effect makes the barometer read low close to the ground: a negative innovation
// inside the dead zone is ignored, and one beyond it only counts past the zone.
float applyGroundEffectDeadZone(float innovation, float dead_zone)
{
	if (innovation < 0.f) {
		// With a dead zone of 4, an innovation of -5 becomes -1 and -3 becomes -0, while exactly
		// -4 gives +0 through the addition.
		return (innovation <= -dead_zone) ? innovation + dead_zone : -0.f;
	}

	return innovation;
}
} // namespace

// Rebuilds the air velocity in body axes from the velocity, wind and attitude states, then adds
// 0.5 * C * v^2 / g per axis to the altitude. delta_ang_dt must not be zero, as it divides the
// angle increment.
float Ekf::compensateBaroForDynamicPressure(const imuSample &imu_sample, const float baro_alt) const
{
	const Vector3f angular_velocity = imu_sample.delta_ang / imu_sample.delta_ang_dt - _state.gyro_bias;
	// The velocity state belongs to the IMU, so the part that comes from the IMU turning about the
	// body origin is taken off before the wind is.
	const Vector3f vel_imu_rel_body_earth = _R_to_earth * angular_velocity.cross(_params.imu_pos_body);
	const Vector3f velocity_earth = _state.vel - vel_imu_rel_body_earth;
	const Vector3f air_velocity_earth = velocity_earth - Vector3f(_state.wind_vel(0), _state.wind_vel(1), 0.f);
	const Vector3f air_velocity_body = _R_to_earth.transpose() * air_velocity_earth;

	// The sign of the air velocity picks the coefficient for x and y, because squaring it below
	// loses the direction; z has a single coefficient for both.
	const float coef_x = (air_velocity_body(0) >= 0.f) ? _params.voz2_pcoef_xp : _params.voz2_pcoef_xn;
	const float coef_y = (air_velocity_body(1) >= 0.f) ? _params.voz2_pcoef_yp : _params.voz2_pcoef_yn;
	const float coef_z = _params.voz2_pcoef_z;
	const float max_sq = _params.voz2_aspd_max * _params.voz2_aspd_max;

	// The cap applies to each squared component: with a limit of 20 m/s, a component of 30 m/s
	// counts as 400 instead of 900.
	const float vx_sq = fminf(air_velocity_body(0) * air_velocity_body(0), max_sq);
	const float vy_sq = fminf(air_velocity_body(1) * air_velocity_body(1), max_sq);
	const float vz_sq = fminf(air_velocity_body(2) * air_velocity_body(2), max_sq);

	return baro_alt + 0.5f * (coef_x * vx_sq + coef_y * vy_sq + coef_z * vz_sq) * kOneOverG;
}

// Runs the barometer's own bias filter, builds the aid status from the bias as it was before this
// sample, and then continues, resets, stops or starts the fusion. The bias is barometer height
// minus filter altitude throughout.
void Ekf::controlBaroHeightFusion(const imuSample &imu_sample)
{
	auto &flags = _control_status.flags;
	estimator_aid_source1d_s &aid_src = _aid_src_baro_hgt;
	HeightBiasEstimator &bias_est = _baro_b_est;

	// Comes before the early return, so the bias filter also advances on steps that bring no
	// sample.
	bias_est.predict(_dt_ekf_avg);

	baroSample baro_sample;

	if ((_baro_buffer == nullptr) || !_baro_buffer->pop_first_older_than(imu_sample.time_us, &baro_sample)) {
		// A step without a sample is normal; a running fusion ends here once the buffer has had no
		// push for two maximum intervals.
		if (flags.baro_hgt && !isNewestSampleRecent(_time_last_baro_buffer_push, 2 * BARO_MAX_INTERVAL)) {
			stopBaroHgtFusion();
		}

		return;
	}

	float measurement = baro_sample.hgt;

	// The correction depends on the velocity and wind states, so it is skipped without a wind
	// estimate or after dead reckoning for too long.
	if (flags.wind && !_horizontal_deadreckon_time_exceeded) {
		measurement = compensateBaroForDynamicPressure(imu_sample, measurement);
	}

	const float measurement_var = _params.voz2_baro_noise * _params.voz2_baro_noise;
	const bool measurement_valid = std::isfinite(measurement) && std::isfinite(measurement_var);

	if (measurement_valid) {
		// Setting the counter back to 1 also ends a running fusion further down and makes the bias
		// preset start over, provided the buffer length is at least 1.
		if ((_baro_counter == 0) || baro_sample.reset) {
			_baro_lpf.reset(measurement);
			_baro_counter = 1;
			flags.baro_fault = false;

		} else {
			_baro_lpf.update(measurement);
			_baro_counter++;
		}

		// The first samples only preset the bias, so that fusion starts without a step.
		if (_baro_counter <= _obs_buffer_length) {
			bias_est.setBias(_baro_lpf.getState() - _gpos.altitude());
		}
	}

	const float gate = fmaxf(_params.voz2_baro_gate, 1.f);
	// The observation is a down position: bias minus measurement equals minus the altitude. The
	// bias variance is added because the offset is itself an estimate.
	updateVerticalPositionAidStatus(aid_src, baro_sample.time_us, bias_est.getBias() - measurement,
					measurement_var + bias_est.getBiasVar(), gate);

	// This changes the innovation fused below; the bias filter still receives the full
	// measurement.
	if (flags.gnd_effect && (_params.voz2_gnd_eff_dz > 0.f)) {
		aid_src.innovation = applyGroundEffectDeadZone(aid_src.innovation, _params.voz2_gnd_eff_dz);
	}

	if (measurement_valid) {
		bias_est.setMaxStateNoise(sqrtf(measurement_var));
		bias_est.setProcessNoiseSpectralDensity(_params.baro_bias_nsd);
		// The altitude is subtracted from the observation, so its variance from P adds to that of
		// the sensor.
		bias_est.fuseBias(measurement - _gpos.altitude(), measurement_var + P(State::pos.idx + 2, State::pos.idx + 2));
	}

	const bool continuing = (_params.voz2_baro_ctrl == 1) && measurement_valid && (_baro_counter > _obs_buffer_length)
				&& !flags.baro_fault;
	const bool starting = continuing && isNewestSampleRecent(_time_last_baro_buffer_push, 2 * BARO_MAX_INTERVAL);

	if (flags.baro_hgt) {
		if (!continuing) {
			stopBaroHgtFusion();
			return;
		}

		fuseVerticalPosition(aid_src);

		bool reset = false;

		// The altitude is reset with the old bias first, and the bias is then taken against the
		// new altitude. A filtered height of 130 with a bias of 20 gives an altitude of 110.
		if (isHeightResetRequired() && (_height_sensor_ref == HeightSensor::BARO)) {
			_information_events.flags.reset_hgt_to_baro = true;
			resetAltitudeTo(_baro_lpf.getState() - bias_est.getBias(), measurement_var);
			bias_est.setBias(_baro_lpf.getState() - _gpos.altitude());
			resetAidSourceStatusZeroInnovation(aid_src);
			reset = true;

			if (!flags.gnss_vel && !flags.ev_vel) {
				resetVerticalVelocityTo(0.f, kVertVelResetVariance);
			}
		}

		if (!reset && isTimedOut(aid_src.time_last_fuse, _params.hgt_fusion_timeout_max)) {
			stopBaroHgtFusion();

			// Other height sources fused meanwhile: the barometer disagrees with them.
			if (isRecent(_time_last_hgt_fuse, _params.hgt_fusion_timeout_max)) {
				// Blocks both continuing and restarting; in this function a sample marked as
				// reset, or a counter of 0, clears it.
				flags.baro_fault = true;
			}
		}

		return;
	}

	if (!starting) {
		return;
	}

	// As the reference, the barometer sets the altitude and its bias is reset; otherwise the bias
	// absorbs the offset and the altitude stays where it is.
	if (_params.voz2_hgt_ref == static_cast<int32_t>(HeightSensor::BARO)) {
		_height_sensor_ref = HeightSensor::BARO;
		_information_events.flags.reset_hgt_to_baro = true;
		initialiseAltitudeTo(measurement, measurement_var);
		bias_est.reset();
		resetAidSourceStatusZeroInnovation(aid_src);

	} else {
		bias_est.setBias(_baro_lpf.getState() - _gpos.altitude());
	}

	// Makes the fusion timeout count from the start and not from an older fusion.
	aid_src.time_last_fuse = _time_delayed_us;
	bias_est.setFusionActive();
	flags.baro_hgt = true;
}

// Does nothing when the fusion is not running. A reference held by the barometer is given up
// without choosing a successor.
void Ekf::stopBaroHgtFusion()
{
	if (_control_status.flags.baro_hgt) {
		if (_height_sensor_ref == HeightSensor::BARO) {
			_height_sensor_ref = HeightSensor::UNKNOWN;
		}

		_baro_b_est.setFusionInactive();
		_control_status.flags.baro_hgt = false;
	}
}

void Ekf::controlGnssHeightFusion(const gnssSample &gps_sample)
{
	auto &flags = _control_status.flags;
	estimator_aid_source1d_s &aid_src = _aid_src_gnss_hgt;
	HeightBiasEstimator &bias_est = _gps_hgt_b_est;

	bias_est.predict(_dt_ekf_avg);

	const bool recent = isNewestSampleRecent(_time_last_gps_buffer_push, kGnssHgtRecentUs);

	if (!_gps_data_ready) {
		if (flags.gps_hgt && !recent) {
			stopGpsHgtFusion();
		}

		return;
	}

	float noise = fmaxf(gps_sample.vacc, 1.5f * _params.voz2_gps_p_noise);

	// The cap comes after the floor and wins over it: a reported accuracy of 20 with a cap of 10
	// gives a noise of 10.
	if (!isOnlyActiveSourceOfVerticalPositionAiding(flags.gps_hgt)) {
		noise = fminf(noise, _params.voz2_noaid_noise);
	}

	const float measurement_var = noise * noise;
	const Vector3f pos_offset_earth = _R_to_earth * (_params.gps_pos_body - _params.imu_pos_body);
	// Moves the altitude from the antenna to the IMU. The z axis points down, so an antenna 0.5 m
	// above the IMU has an offset of -0.5 and the measurement is 0.5 m lower.
	const float measurement = gps_sample.alt + pos_offset_earth(2);
	const bool measurement_valid = std::isfinite(measurement) && std::isfinite(measurement_var);

	updateVerticalPositionAidStatus(aid_src, gps_sample.time_us, bias_est.getBias() - measurement,
					measurement_var + bias_est.getBiasVar(), fmaxf(_params.voz2_gps_p_gate, 1.f));

	if (measurement_valid) {
		bias_est.setMaxStateNoise(sqrtf(measurement_var));
		bias_est.setProcessNoiseSpectralDensity(_params.gps_hgt_bias_nsd);
		bias_est.fuseBias(measurement - _gpos.altitude(), measurement_var + P(State::pos.idx + 2, State::pos.idx + 2));
	}

	const bool gnss_is_ref_setting = (_params.voz2_hgt_ref == static_cast<int32_t>(HeightSensor::GNSS));
	const bool common = measurement_valid && _local_origin_lat_lon.isInitialized() && _gnss_checks.passed()
			    && !flags.gnss_fault;
	const bool continuing = common && ((_params.voz2_gps_ctrl & static_cast<int32_t>(GnssCtrl::VPOS)) != 0);
	const bool starting = continuing && recent;
	// Does not ask for the VPOS bit, so GNSS can set a missing origin altitude even when its
	// height is not to be fused.
	const bool altitude_initialisation = common && !std::isfinite(_local_origin_alt) && gnss_is_ref_setting && recent;

	if (flags.gps_hgt) {
		if (!continuing) {
			stopGpsHgtFusion();
			return;
		}

		fuseVerticalPosition(aid_src);

		if (isHeightResetRequired() && (_height_sensor_ref == HeightSensor::GNSS) && isGnssHgtResetAllowed()) {
			_information_events.flags.reset_hgt_to_gps = true;
			resetAltitudeTo(measurement - bias_est.getBias(), measurement_var);
			bias_est.setBias(measurement - _gpos.altitude());
			resetAidSourceStatusZeroInnovation(aid_src);
		}

		if (isTimedOut(aid_src.time_last_fuse, _params.hgt_fusion_timeout_max)) {
			stopGpsHgtFusion();

			if (!isGnssHgtResetAllowed()) {
				// GNSS height disagrees with the height the other sources hold
				flags.gnss_hgt_fault = true;
				_time_last_gnss_hgt_rejected = _time_delayed_us;
			}
		}

		return;
	}

	if (!starting) {
		if (altitude_initialisation) {
			_information_events.flags.reset_hgt_to_gps = true;
			initialiseAltitudeTo(measurement, measurement_var);
			bias_est.reset();
		}

		return;
	}

	bool start = true;

	// Without an origin altitude GNSS becomes the reference whatever the setting says, since there
	// is no altitude yet to take a bias against.
	if (!std::isfinite(_local_origin_alt)) {
		_information_events.flags.reset_hgt_to_gps = true;
		initialiseAltitudeTo(measurement, measurement_var);
		bias_est.reset();
		_height_sensor_ref = HeightSensor::GNSS;
		resetAidSourceStatusZeroInnovation(aid_src);

	} else if (gnss_is_ref_setting && isGnssHgtResetAllowed()) {
		_height_sensor_ref = HeightSensor::GNSS;
		_information_events.flags.reset_hgt_to_gps = true;
		resetAltitudeTo(measurement, measurement_var);
		bias_est.reset();
		resetAidSourceStatusZeroInnovation(aid_src);

	} else {
		if (flags.gnss_hgt_fault) {
			// restart only after the innovations have been consistent for the height timeout
			if (aid_src.innovation_rejected) {
				_time_last_gnss_hgt_rejected = _time_delayed_us;
			}

			// Each rejected sample restarts the wait, so one outlier shortly before the end costs
			// another full timeout.
			start = isTimedOut(_time_last_gnss_hgt_rejected, _params.hgt_fusion_timeout_max);
		}

		// When GNSS is the set reference but may not reset the altitude, the bias keeps the value
		// its filter has learnt.
		if (start && !gnss_is_ref_setting) {
			bias_est.setBias(measurement - _gpos.altitude());
		}
	}

	if (start) {
		flags.gps_hgt = true;
		bias_est.setFusionActive();
		aid_src.time_last_fuse = _time_delayed_us;
		flags.gnss_hgt_fault = false;
	}
}

void Ekf::stopGpsHgtFusion()
{
	if (_control_status.flags.gps_hgt) {
		if (_height_sensor_ref == HeightSensor::GNSS) {
			_height_sensor_ref = HeightSensor::UNKNOWN;
		}

		_gps_hgt_b_est.setFusionInactive();
		_control_status.flags.gps_hgt = false;
	}
}

} // namespace estimator
