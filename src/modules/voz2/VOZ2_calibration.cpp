/*
 * In-flight calibration learning of the filter's bias estimates, reported as stable in
 * estimator_sensor_bias for the sensor pipeline to take into the calibrations, and the one
 * declination store per start.
 */
#include "VOZ2.hpp"

#include <cmath>

namespace
{
constexpr float kMagBiasLimit = 0.5f;               // gauss
constexpr float kMagVarianceNormSqMax = 4e-4f;      // the variance vector at most 0.02 long
constexpr float kDeclinationStoreThresholdDeg = 0.1f;
constexpr float kRadToDeg = 57.29578f;

// Reads three consecutive diagonal entries of the state covariance from index `first`, so these
// are per-axis variances; the correlations between axes are left out.
matrix::Vector3f diagonal(const estimator::Ekf &ekf, const unsigned first)
{
	return matrix::Vector3f(ekf.stateCovariance(first, first), ekf.stateCovariance(first + 1, first + 1),
				ekf.stateCovariance(first + 2, first + 2));
}
} // namespace

// Shared by the accel, gyro and mag paths, each with its own `cal`. The take-off shows only while
// the previous and current control status differ in in_air, so a calibration not updated during
// that time keeps its old learning.
void VOZ2::UpdateCalibration(const hrt_abstime timestamp, InFlightCalibration &cal, const matrix::Vector3f &bias,
			     const matrix::Vector3f &bias_variance, const float bias_limit, const bool bias_valid,
			     const bool learning_valid)
{
	// A take-off drops what an earlier flight learned.
	if (!_ekf.control_status_prev().flags.in_air && _ekf.control_status().flags.in_air) {
		cal.reset();
	}

	cal.update(timestamp, bias, bias_variance, bias_limit, bias_valid, learning_valid);
}

void VOZ2::UpdateAccelCalibration(const hrt_abstime timestamp)
{
	const bool bias_valid = ((_param_voz2_imu_ctrl.get() & static_cast<int32_t>(estimator::ImuCtrl::AccelBias)) != 0)
				&& _ekf.control_status().flags.tilt_align && (_ekf.fault_status().value == 0);
	// Stricter than bias_valid: a single inhibited axis stops learning on all three, while the
	// bias itself still counts as valid.
	const bool learning_valid = bias_valid && !_ekf.accel_bias_inhibited(0) && !_ekf.accel_bias_inhibited(1)
				    && !_ekf.accel_bias_inhibited(2);

	UpdateCalibration(timestamp, _accel_cal, _ekf.getAccelBias(), diagonal(_ekf, estimator::State::accel_bias.idx),
			  _params->voz2_abl_lim, bias_valid, learning_valid);
}

void VOZ2::UpdateGyroCalibration(const hrt_abstime timestamp)
{
	const bool bias_valid = ((_param_voz2_imu_ctrl.get() & static_cast<int32_t>(estimator::ImuCtrl::GyroBias)) != 0)
				&& _ekf.control_status().flags.tilt_align && (_ekf.fault_status().value == 0);
	const bool learning_valid = bias_valid && !_ekf.gyro_bias_inhibited(0) && !_ekf.gyro_bias_inhibited(1)
				    && !_ekf.gyro_bias_inhibited(2);

	UpdateCalibration(timestamp, _gyro_cal, _ekf.getGyroBias(), diagonal(_ekf, estimator::State::gyro_bias.idx),
			  _params->voz2_gyr_b_lim, bias_valid, learning_valid);
}

void VOZ2::UpdateMagCalibration(const hrt_abstime timestamp)
{
	const matrix::Vector3f variance = diagonal(_ekf, estimator::State::mag_B.idx);
	const float variance_norm_sq = variance.norm_squared();
	// The limit applies to the squared length of the variance vector, not to each axis: 0.01 on
	// every axis gives 3e-4 and passes, 0.012 gives 4.3e-4 and fails. An all-zero variance is
	// refused too.
	const bool bias_valid = (_ekf.fault_status().value == 0) && _ekf.control_status().flags.yaw_align
				&& (variance_norm_sq > 0.f) && (variance_norm_sq <= kMagVarianceNormSqMax);
	const bool learning_valid = bias_valid && _ekf.control_status().flags.mag;

	UpdateCalibration(timestamp, _mag_cal, _ekf.getMagBias(), variance, kMagBiasLimit, bias_valid, learning_valid);

	// Only the declination part below ends here; the bias update above runs on every call.
	if (_mag_decl_saved) {
		return;
	}

	const float declination_rad = _ekf.getWmmDeclination();
	const bool save = (_params->voz2_decl_type & static_cast<int32_t>(estimator::GeoDeclinationMask::SAVE_GEO_DECL)) != 0;

	if (!std::isfinite(declination_rad) || !save) {
		// tried again next cycle
		return;
	}

	// Refreshes the cached parameter so that the comparison uses the value stored now.
	_param_voz2_mag_decl.update();
	const float declination_deg = declination_rad * kRadToDeg;

	// For example, 0.05 rad is 2.86 deg: a stored 2.8 is kept, a stored 2.7 is replaced.
	if (std::isfinite(declination_deg)
	    && (fabsf(declination_deg - _param_voz2_mag_decl.get()) > kDeclinationStoreThresholdDeg)) {
		_param_voz2_mag_decl.commit_no_notification(declination_deg);
	}

	// Also set when the stored value was close enough, so the comparison is made once.
	_mag_decl_saved = true;
}
