/*
 * External vision horizontal position. Without GNSS it carries the position (resets to vision);
 * with GNSS position active the vision position keeps a learned offset (the bias estimator) and
 * only corrects the filter through it, so the two sources never fight.
 */
#include "ekf.h"

#include <cmath>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
// Lower bound that keeps the measurement variance positive when the noise parameter is zero.
constexpr float kPositionVarianceMin = 1e-4f; // m^2
} // namespace

// Brings the sample into the filter's horizontal axes, updates the offset and the status, then
// hands over to the start, update or stop method. The status is filled in before any of these, so
// it is current even while the position is not in use.
void Ekf::controlEvPosFusion(const imuSample &imu_sample, const extVisionSample &ev_sample,
			     const bool common_starting_conditions_passing, const bool ev_reset, const bool quality_sufficient,
			     estimator_aid_source2d_s &aid_src)
{
	(void)imu_sample;
	auto &flags = _control_status.flags;

	// A change of heading source or alignment changes what the measured axes mean, so a running
	// use is re-based instead of fusing across the change.
	const bool yaw_alignment_changed = (!_control_status_prev.flags.ev_yaw && flags.ev_yaw)
					   || (_control_status_prev.flags.yaw_align != flags.yaw_align);
	const bool continuing = ((_params.voz2_ev_ctrl & static_cast<int32_t>(EvCtrl::HPOS)) != 0) && flags.tilt_align
				&& std::isfinite(ev_sample.pos(0)) && std::isfinite(ev_sample.pos(1));

	// Taken before the frame selection below, which may switch the estimator; the comparison later
	// detects that switch.
	const bool bias_fusion_was_active = _ev_pos_b_est.fusionActive();
	const Vector3f pos_offset_earth = _R_to_earth * (_params.ev_pos_body - _params.imu_pos_body);

	// Stays NaN when no case below fits, for example a NED sample without yaw alignment, and the
	// finite check further down then stops the use.
	Vector2f pos{NAN, NAN};
	Vector2f pos_var{NAN, NAN};

	if ((ev_sample.pos_frame == PositionFrame::LOCAL_FRAME_NED) && flags.yaw_align) {
		pos = Vector2f(ev_sample.pos(0) - pos_offset_earth(0), ev_sample.pos(1) - pos_offset_earth(1));
		pos_var = Vector2f(ev_sample.position_var(0), ev_sample.position_var(1));

		if (flags.gnss_pos) {
			_ev_pos_b_est.setFusionActive();

		} else {
			_ev_pos_b_est.setFusionInactive();
		}

	} else if ((ev_sample.pos_frame == PositionFrame::LOCAL_FRAME_FRD) && flags.ev_yaw) {
		// the filter's heading is the vision frame's own
		pos = Vector2f(ev_sample.pos(0) - pos_offset_earth(0), ev_sample.pos(1) - pos_offset_earth(1));
		pos_var = Vector2f(ev_sample.position_var(0), ev_sample.position_var(1));
		_ev_pos_b_est.reset();

	} else if (ev_sample.pos_frame == PositionFrame::LOCAL_FRAME_FRD) {
		const Dcmf R_err(_ev_q_error_filt.getState());
		const Vector3f pos_rotated = R_err * ev_sample.pos;
		const matrix::SquareMatrix<float, 3> cov = R_err * matrix::diag(ev_sample.position_var) * R_err.transpose();
		// The larger variance serves both axes. With (0.01, 0.04) and a 90 degree turn the
		// diagonal becomes (0.04, 0.01), and both axes get 0.04.
		const float var = fmaxf(cov(0, 0), cov(1, 1));
		pos = Vector2f(pos_rotated(0) - pos_offset_earth(0), pos_rotated(1) - pos_offset_earth(1));
		pos_var = Vector2f(var, var);

	} else {
		_ev_pos_b_est.reset();
	}

	// With GNSS active, vision gets no smaller variance than the GNSS position noise squared.
	if (flags.gnss_pos) {
		for (unsigned i = 0; i < 2; i++) {
			pos_var(i) = fmaxf(pos_var(i), sq(_params.voz2_gps_p_noise));
		}
	}

	const float noise_var = fmaxf(sq(_params.voz2_evp_noise), kPositionVarianceMin);
	// fmaxf ignores a NaN operand, so a missing variance becomes noise_var here, and it is the
	// position itself that shows an unusable sample.
	const Vector2f measurement_var(fmaxf(pos_var(0), noise_var), fmaxf(pos_var(1), noise_var));
	const Vector2f position_estimate = getLocalHorizontalPosition();

	// When the offset comes into use, it is set so that the corrected vision position equals the
	// estimate and the switch causes no jump. For example, vision at 5 m and the filter at 0 m
	// give an offset of 5 m.
	if (!bias_fusion_was_active && _ev_pos_b_est.fusionActive()) {
		if (quality_sufficient) {
			_ev_pos_b_est.setBias(pos - position_estimate);

		} else if (isOtherSourceOfHorizontalAidingThan(flags.ev_pos)) {
			// A poor sample cannot set the offset. With other aiding present the use is dropped,
			// and a later good sample starts it again.
			flags.ev_pos = false;
		}
	}

	const Vector2f observation = pos - _ev_pos_b_est.getBias();
	const Vector2f observation_var = measurement_var + _ev_pos_b_est.getBiasVar();
	const Vector2f innovation = position_estimate - observation;
	const Vector2f innovation_var = Vector2f(P(State::pos.idx, State::pos.idx), P(State::pos.idx + 1, State::pos.idx + 1))
					+ observation_var;

	updateAidSourceStatus(aid_src, ev_sample.time_us, observation, observation_var, innovation, innovation_var,
			      fmaxf(_params.voz2_evp_gate, 1.f));

	if (!pos.isAllFinite() || !measurement_var.isAllFinite()) {
		stopEvPosFusion();
		return;
	}

	// The offset learns from each good sample even while the position is not in use. This comes
	// after the innovation was formed, so that value still refers to the offset before this
	// sample.
	if (quality_sufficient) {
		_ev_pos_b_est.setMaxStateNoise(Vector2f(sqrtf(measurement_var(0)), sqrtf(measurement_var(1))));
		_ev_pos_b_est.setProcessNoiseSpectralDensity(_params.ev_hgt_bias_nsd);
		// The offset is observed as vision minus filter, so the uncertainty of both enters its
		// variance.
		_ev_pos_b_est.fuse(pos - position_estimate,
				   measurement_var + Vector2f(P(State::pos.idx, State::pos.idx), P(State::pos.idx + 1, State::pos.idx + 1)));
	}

	if (flags.ev_pos) {
		if (continuing) {
			// Each of these breaks the continuity with earlier samples: the source moved its
			// origin, the offset was switched on or off, or the heading changed.
			const bool reset = ev_reset || (bias_fusion_was_active != _ev_pos_b_est.fusionActive()) || yaw_alignment_changed;
			updateEvPosFusion(pos, measurement_var, quality_sufficient, reset, aid_src);

		} else {
			stopEvPosFusion();
		}

	} else if (continuing && common_starting_conditions_passing) {
		startEvPosFusion(pos, measurement_var, aid_src);
	}
}

// The filter position becomes the vision position, so an offset between them no longer has a
// meaning and is cleared.
void Ekf::resetHorizontalPositionToVision(const Vector2f &pos, const Vector2f &pos_var)
{
	_information_events.flags.reset_pos_to_vision = true;
	resetHorizontalPositionTo(pos, pos_var);
	_ev_pos_b_est.reset();
}

// With GNSS active the position is left alone and the difference becomes the offset; without it
// the position jumps to the measurement.
void Ekf::startEvPosFusion(const Vector2f &measurement, const Vector2f &measurement_var,
			   estimator_aid_source2d_s &aid_src)
{
	if (_control_status.flags.gnss_pos) {
		_ev_pos_b_est.setBias(measurement - getLocalHorizontalPosition());
		_ev_pos_b_est.setFusionActive();

	} else {
		resetHorizontalPositionToVision(measurement, measurement_var);
	}

	// Starts the timeout afresh. An old fusion time would make the next update treat the use as
	// timed out.
	aid_src.time_last_fuse = _time_delayed_us;
	_nb_ev_pos_reset_available = 5;
	_information_events.flags.starting_vision_pos_fusion = true;
	_control_status.flags.ev_pos = true;
}

void Ekf::updateEvPosFusion(const Vector2f &measurement, const Vector2f &measurement_var, const bool quality_sufficient,
			    const bool reset, estimator_aid_source2d_s &aid_src)
{
	const auto &flags = _control_status.flags;

	// A re-base on a poor sample would carry its error into the position or the offset, so the use
	// stops instead and must start again.
	if (reset) {
		if (!quality_sufficient) {
			stopEvPosFusion();
			return;
		}

		if (flags.gnss_pos) {
			_ev_pos_b_est.setBias(measurement - getLocalHorizontalPosition());

		} else {
			resetHorizontalPositionToVision(measurement, measurement_var);
		}

		aid_src.time_last_fuse = _time_delayed_us;

	} else if (quality_sufficient) {
		fuseHorizontalPosition(aid_src);

	} else {
		// The fusion time is left as it is, so a long run of poor samples reaches the timeout
		// below.
		aid_src.innovation_rejected = true;
	}

	// Reached while samples keep arriving but none has been fused for the timeout. A good sample
	// then re-bases the use if a reset is left; otherwise it stops.
	if (!isTimedOut(aid_src.time_last_fuse, _params.no_aid_timeout_max)) {
		return;
	}

	if ((_nb_ev_pos_reset_available > 0) && quality_sufficient) {
		if (flags.gnss_pos) {
			// Only when no source holds the position any more does vision move it.
			if (isTimedOut(_time_last_hor_pos_fuse, _params.no_aid_timeout_max)) {
				_information_events.flags.reset_pos_to_vision = true;
				// The position is set first and the offset is then taken from it. With a
				// measurement of 205 m and an offset of 105 m the position becomes 100 m, and 205
				// - 100 gives 105 m again.
				resetHorizontalPositionTo(measurement - _ev_pos_b_est.getBias(), measurement_var + _ev_pos_b_est.getBiasVar());
			}

			_ev_pos_b_est.setBias(measurement - getLocalHorizontalPosition());

		} else {
			resetHorizontalPositionToVision(measurement, measurement_var);
		}

		aid_src.time_last_fuse = _time_delayed_us;

		// Resets on the ground are not counted. In the air the budget set at the start keeps a
		// diverging source from resetting the filter without end.
		if (flags.in_air) {
			_nb_ev_pos_reset_available--;
		}

	} else {
		stopEvPosFusion();
	}
}

void Ekf::stopEvPosFusion()
{
	// The offset estimator is left as it is; starting again with GNSS sets a new offset, and
	// without GNSS clears it.
	_control_status.flags.ev_pos = false;
}

} // namespace estimator
