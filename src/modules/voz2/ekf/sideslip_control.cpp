/*
 * Synthetic sideslip: an aircraft in coordinated flight moves through the air along its nose, so
 * the side component of the relative air velocity is observed as zero. With the airspeed this
 * makes the wind observable; it corrects the wind only, except during wind dead reckoning.
 */
#include "ekf.h"

#include <cfloat>
#include <cmath>

#include <voz2_sym/sym_models.hpp>

namespace estimator
{
namespace
{
constexpr float kSideslipEpsilon = 0.001f;
constexpr float kSideslipVarianceMin = 1e-4f; // rad^2
} // namespace

void Ekf::controlBetaFusion(const imuSample &imu_delayed)
{
	(void)imu_delayed;
	auto &flags = _control_status.flags;

	flags.fuse_beta = (_params.voz2_fuse_beta != 0) && (flags.fixed_wing || flags.fuse_aspd) && flags.in_air
			  && !flags.fake_pos;

	if (!flags.fuse_beta || !isTimedOut(_aid_src_sideslip.time_last_fuse, static_cast<uint64_t>(_params.beta_avg_ft_us))) {
		return;
	}

	estimator_aid_source1d_s &aid_src = _aid_src_sideslip;
	updateSideslip(aid_src);
	_innov_check_fail_status.flags.reject_sideslip = aid_src.innovation_rejected;

	if (fuseSideslip(aid_src)) {
		flags.wind = true;

	} else if (!_external_wind_init && !flags.wind) {
		resetWindCov();
	}
}

void Ekf::updateSideslip(estimator_aid_source1d_s &aid_src) const
{
	// The noise setting is an angle: it is squared into a variance.
	const float R = fmaxf(sq(_params.voz2_beta_noise), kSideslipVarianceMin);
	float innovation = 0.f;
	float innovation_variance = 0.f;
	sym::ComputeSideslipInnovAndInnovVar(_state.vector(), P, R, kSideslipEpsilon, &innovation, &innovation_variance);

	updateAidSourceStatus(aid_src, _time_delayed_us, 0.f, R, innovation, innovation_variance,
			      fmaxf(_params.voz2_beta_gate, 1.f));
}

bool Ekf::fuseSideslip(estimator_aid_source1d_s &aid_src)
{
	if (aid_src.innovation_rejected) {
		return false;
	}

	const auto &flags = _control_status.flags;

	if ((aid_src.innovation_variance < aid_src.observation_variance) || (aid_src.innovation_variance < FLT_EPSILON)) {
		_fault_status.flags.bad_sideslip = true;

		if (flags.wind_dead_reckoning) {
			initialiseCovariance();
			_state.wind_vel.setZero();

		} else {
			resetWindCov();
		}

		return false;
	}

	_fault_status.flags.bad_sideslip = false;

	VectorState H;
	sym::ComputeSideslipH(_state.vector(), kSideslipEpsilon, &H);
	VectorState K = computeKalmanGain(H, aid_src.innovation_variance);

	if (!flags.wind_dead_reckoning) {
		keepWindGainsOnly(K);
	}

	measurementUpdate(K, H, aid_src.observation_variance, aid_src.innovation);

	aid_src.fused = true;
	aid_src.time_last_fuse = _time_delayed_us;
	return true;
}

} // namespace estimator
