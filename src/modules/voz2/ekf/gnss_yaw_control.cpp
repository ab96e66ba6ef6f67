/*
 * Heading from a dual-antenna GNSS receiver: the receiver reports the vehicle's yaw from the
 * baseline between its antennas; with the baseline's angle in body axes it is a heading
 * observation independent of the magnetometer.
 */
#include "ekf.h"

#include <cfloat>
#include <cmath>

#include <voz2_sym/sym_models.hpp>

namespace estimator
{
namespace
{
constexpr float kBaselineTooSteep = 0.8660254f; // cos 30 deg: a baseline steeper than 60 deg
constexpr uint64_t kGbiasResetDelayUs = 1000000;
constexpr float kFilteredTestRatioMax = 0.2f;
} // namespace

void Ekf::controlGnssYawFusion(const gnssSample &gnss_sample)
{
	auto &flags = _control_status.flags;

	if (!std::isfinite(gnss_sample.yaw)) {
		if (flags.gnss_yaw && !isNewestSampleRecent(_time_last_gnss_yaw_buffer_push, _params.reset_timeout_max)) {
			stopGnssYawFusion();
		}

		return;
	}

	updateGnssYaw(gnss_sample);

	const bool continuing = flags.tilt_align;
	const bool starting = continuing && isNewestSampleRecent(_time_last_gnss_yaw_buffer_push, 2 * GNSS_YAW_MAX_INTERVAL)
			      && _gnss_checks.passed() && !_gps_intermittent;

	if (flags.gnss_yaw) {
		if (!continuing) {
			stopGnssYawFusion();
			return;
		}

		fuseGnssYaw(gnss_sample.yaw_offset);

		if (isTimedOut(_aid_src_gnss_yaw.time_last_fuse, _params.reset_timeout_max)) {
			stopGnssYawFusion();

			if (!flags.in_air) {
				flags.yaw_align = false;
			}
		}

		return;
	}

	if (!starting) {
		return;
	}

	const bool ne_aiding = flags.gnss_pos || flags.aux_gpos || flags.gnss_vel;

	if (flags.in_air && flags.yaw_align && ne_aiding) {
		// in aligned flight the heading is joined by fusion, never by a jump
		if (!_aid_src_gnss_yaw.innovation_rejected) {
			flags.gnss_yaw = true;
			fuseGnssYaw(gnss_sample.yaw_offset);
		}

	} else if (resetYawToGnss(gnss_sample.yaw, gnss_sample.yaw_offset)) {
		resetAidSourceStatusZeroInnovation(_aid_src_gnss_yaw);
		flags.yaw_align = true;
		flags.gnss_yaw = true;
	}
}

void Ekf::updateGnssYaw(const gnssSample &gnss_sample)
{
	// heading of the antenna baseline
	const float measured_hdg = matrix::wrap_pi(gnss_sample.yaw + gnss_sample.yaw_offset);
	const float yaw_acc = std::isfinite(gnss_sample.yaw_acc) ? gnss_sample.yaw_acc : 0.f;
	const float R_YAW = fmaxf(_params.gnss_heading_noise, yaw_acc) * fmaxf(_params.gnss_heading_noise, yaw_acc);

	float heading_pred = 0.f;
	float heading_innov_var = 0.f;
	VectorState H;
	sym::ComputeGnssYawPredInnovVarAndH(_state.vector(), P, gnss_sample.yaw_offset, R_YAW, FLT_EPSILON,
					    &heading_pred, &heading_innov_var, &H);

	updateAidSourceStatus(_aid_src_gnss_yaw, gnss_sample.time_us, measured_hdg, R_YAW,
			      matrix::wrap_pi(heading_pred - measured_hdg), heading_innov_var,
			      fmaxf(_params.voz2_hdg_gate, 1.f));
}

bool Ekf::fuseGnssYaw(float antenna_yaw_offset)
{
	estimator_aid_source1d_s &aid_src = _aid_src_gnss_yaw;

	if (aid_src.innovation_rejected) {
		_innov_check_fail_status.flags.reject_yaw = true;
		return false;
	}

	if (!std::isfinite(antenna_yaw_offset)) {
		antenna_yaw_offset = 0.f;
	}

	float heading_pred = 0.f;
	float heading_innov_var = 0.f;
	VectorState H;
	sym::ComputeGnssYawPredInnovVarAndH(_state.vector(), P, antenna_yaw_offset, aid_src.observation_variance,
					    FLT_EPSILON, &heading_pred, &heading_innov_var, &H);

	if (!(aid_src.innovation_variance >= aid_src.observation_variance)) {
		// the covariance has gone bad: start it again
		_fault_status.flags.bad_hdg = true;
		initialiseCovariance();
		stopGnssYawFusion();
		return false;
	}

	_fault_status.flags.bad_hdg = false;
	_innov_check_fail_status.flags.reject_yaw = false;

	if (!_control_status.flags.in_air && (fabsf(aid_src.test_ratio_filtered) > kFilteredTestRatioMax)
	    && isTimedOut(aid_src.time_last_fuse, kGbiasResetDelayUs)) {
		// A consistent heading offset on the ground is most likely a z gyro bias learned wrongly
		// while the heading was unobserved: let the bias learn afresh.
		const unsigned gz = State::gyro_bias.idx + 2;

		for (unsigned k = 0; k < State::size; k++) {
			P(gz, k) = 0.f;
			P(k, gz) = 0.f;
		}

		P(gz, gz) = _params.voz2_gbias_init * _params.voz2_gbias_init;
	}

	VectorState K;

	for (unsigned i = 0; i < State::size; i++) {
		float PH = 0.f;

		for (unsigned j = 0; j < State::size; j++) {
			PH += P(i, j) * H(j);
		}

		K(i) = PH / aid_src.innovation_variance;
	}

	measurementUpdate(K, H, aid_src.observation_variance, aid_src.innovation);

	aid_src.fused = true;
	aid_src.time_last_fuse = _time_delayed_us;
	_time_last_heading_fuse = _time_delayed_us;
	return true;
}

bool Ekf::resetYawToGnss(const float gnss_yaw, const float gnss_yaw_offset)
{
	// A baseline far from horizontal says little about heading.
	const Vector3f baseline_earth = _R_to_earth * Vector3f(cosf(gnss_yaw_offset), sinf(gnss_yaw_offset), 0.f);

	if (fabsf(baseline_earth(2)) > kBaselineTooSteep) {
		return false;
	}

	const float yaw_noise = fmaxf(_params.gnss_heading_noise, 0.01f);
	resetQuatStateYaw(gnss_yaw, yaw_noise * yaw_noise);
	return true;
}

void Ekf::stopGnssYawFusion()
{
	_control_status.flags.gnss_yaw = false;
}

} // namespace estimator
