/*
 * External vision height: a height source of the common pattern. As the height reference it
 * carries the altitude; otherwise it is fused through its learned offset (bias estimator).
 */
#include "ekf.h"

#include <cmath>

namespace estimator
{
namespace
{
// Keeps the variance above zero even when both the source and the noise parameter give none.
constexpr float kHeightVarianceMin = 1e-4f; // m^2
} // namespace

// Works in down positions, while the filter keeps an altitude, hence the sign changes. The offset
// is measurement + altitude: a measurement of -12 m at 10 m altitude gives -2 m, and removing it
// gives -10 m, the filter's own down position.
void Ekf::controlEvHeightFusion(const imuSample &imu_sample, const extVisionSample &ev_sample,
				const bool common_starting_conditions_passing, const bool ev_reset, const bool quality_sufficient,
				estimator_aid_source1d_s &aid_src)
{
	(void)imu_sample;
	auto &flags = _control_status.flags;
	HeightBiasEstimator &bias_est = _ev_hgt_b_est;

	const Vector3f pos_offset_earth = _R_to_earth * (_params.ev_pos_body - _params.imu_pos_body);

	Vector3f pos = ev_sample.pos;
	Vector3f pos_var = ev_sample.position_var;

	// The whole vector is turned, because a tilt in the attitude error mixes horizontal position
	// into down. Once vision supplies both yaw and position, its axes are the filter's and the
	// sample is used as is.
	if ((ev_sample.pos_frame == PositionFrame::LOCAL_FRAME_FRD) && !(flags.ev_pos && flags.ev_yaw)) {
		const Dcmf R_err(_ev_q_error_filt.getState());
		pos = R_err * pos;
		const matrix::SquareMatrix<float, 3> cov = R_err * matrix::diag(pos_var) * R_err.transpose();
		pos_var = cov.diag();
	}

	// down position of the IMU
	const float measurement = pos(2) - pos_offset_earth(2);
	// fmaxf returns its other operand when one is NaN, so a missing variance falls back to the
	// noise parameter or the minimum.
	float measurement_var = fmaxf(fmaxf(pos_var(2), sq(_params.voz2_evp_noise)), kHeightVarianceMin);

	// While GNSS height is active, vision is not given a smaller variance than this GNSS-based
	// one.
	if (flags.gps_hgt) {
		measurement_var = fmaxf(measurement_var, sq(1.5f * _params.voz2_gps_p_noise));
	}

	const bool measurement_valid = std::isfinite(measurement) && std::isfinite(measurement_var);

	updateVerticalPositionAidStatus(aid_src, ev_sample.time_us, measurement - bias_est.getBias(),
					measurement_var + bias_est.getBiasVar(), fmaxf(_params.voz2_evp_gate, 1.f));

	// The status above was formed with the offset as it was before this sample, so a jump shows in
	// the innovation before the offset can absorb it.
	if (measurement_valid && quality_sufficient) {
		bias_est.setMaxStateNoise(sqrtf(measurement_var));
		bias_est.setProcessNoiseSpectralDensity(_params.ev_hgt_bias_nsd);
		bias_est.fuseBias(measurement + _gpos.altitude(), measurement_var + P(State::pos.idx + 2, State::pos.idx + 2));
	}

	const bool continuing = ((_params.voz2_ev_ctrl & static_cast<int32_t>(EvCtrl::VPOS)) != 0) && measurement_valid;
	const bool starting = continuing && common_starting_conditions_passing;
	const bool ev_is_ref = (_height_sensor_ref == HeightSensor::EV);

	if (flags.ev_hgt) {
		if (!continuing) {
			stopEvHgtFusion();
			return;
		}

		// A source reset needs a good sample to re-base on. As the reference, vision moves the
		// altitude; otherwise the jump goes into the offset and the altitude stays.
		if (ev_reset) {
			if (!quality_sufficient) {
				stopEvHgtFusion();
				return;
			}

			if (ev_is_ref) {
				_information_events.flags.reset_hgt_to_ev = true;
				resetAltitudeTo(-measurement, measurement_var);
				bias_est.reset();

			} else {
				bias_est.setBias(measurement + _gpos.altitude());
			}

			// A re-base counts as a fusion, otherwise the timeout check below could stop the use
			// at once.
			aid_src.time_last_fuse = _time_delayed_us;

		} else if (quality_sufficient) {
			fuseVerticalPosition(aid_src);

		} else {
			aid_src.innovation_rejected = true;
		}

		if (isHeightResetRequired() && quality_sufficient && ev_is_ref) {
			_information_events.flags.reset_hgt_to_ev = true;
			resetAltitudeTo(-(measurement - bias_est.getBias()));
			// Computed after the altitude has been set: a measurement of -12 m with offset -2 m
			// gives altitude 10 m, and -12 + 10 gives the same offset back.
			bias_est.setBias(measurement + _gpos.altitude());
			aid_src.time_last_fuse = _time_delayed_us;

		} else if (isTimedOut(aid_src.time_last_fuse, _params.hgt_fusion_timeout_max)) {
			stopEvHgtFusion();
		}

		return;
	}

	if (!starting) {
		return;
	}

	if (_params.voz2_hgt_ref == static_cast<int32_t>(HeightSensor::EV)) {
		_information_events.flags.reset_hgt_to_ev = true;
		resetAltitudeTo(-measurement, measurement_var);
		_height_sensor_ref = HeightSensor::EV;
		bias_est.reset();

	} else {
		bias_est.setBias(measurement + _gpos.altitude());
	}

	aid_src.time_last_fuse = _time_delayed_us;
	bias_est.setFusionActive();
	flags.ev_hgt = true;
}

void Ekf::stopEvHgtFusion()
{
	if (_control_status.flags.ev_hgt) {
		// The reference is given up only if vision holds it, so that stopping vision never takes
		// it from another source.
		if (_height_sensor_ref == HeightSensor::EV) {
			_height_sensor_ref = HeightSensor::UNKNOWN;
		}

		_ev_hgt_b_est.setFusionInactive();
		_control_status.flags.ev_hgt = false;
	}
}

} // namespace estimator
