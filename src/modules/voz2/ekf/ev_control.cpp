/*
 * External vision (visual-inertial odometry, motion capture): the step that takes the vision
 * sample of the delayed horizon, judges its quality and continuity, keeps the rotation between
 * the vision frame and the filter frame, and runs the yaw, velocity, position and height uses.
 */
#include "ekf.h"
#include "ev_vel.h"

#include <cmath>

namespace estimator
{
namespace
{
// The timeout counts from the last sample of sufficient quality, not from the last one received,
// because poor samples never replace _ev_sample_prev.
constexpr uint64_t kEvLostTimeoutUs = 2 * EV_MAX_INTERVAL; // all vision use stops without samples this long
constexpr float kQuatErrorDtMin = 0.001f;  // s
constexpr float kQuatErrorDtMax = 1.f;     // s
} // namespace

void Ekf::controlExternalVisionFusion(const imuSample &imu_delayed)
{
	auto &flags = _control_status.flags;

	// Both offset estimators advance on each call, before the sample check, so their prediction
	// follows filter time and not the vision rate.
	_ev_pos_b_est.predict(_dt_ekf_avg);
	_ev_hgt_b_est.predict(_dt_ekf_avg);

	extVisionSample ev_sample;

	// A call without a sample changes no use until the timeout has passed, so ordinary pauses
	// between vision samples are harmless.
	if ((_ext_vision_buffer == nullptr) || !_ext_vision_buffer->pop_first_older_than(imu_delayed.time_us, &ev_sample)) {
		if ((flags.ev_pos || flags.ev_vel || flags.ev_yaw || flags.ev_hgt)
		    && isTimedOut(_ev_sample_prev.time_us, kEvLostTimeoutUs)) {
			stopEvPosFusion();
			stopEvVelFusion();
			stopEvYawFusion();
			stopEvHgtFusion();
			// Clearing this makes the next finite sample set the rotation directly instead of
			// blending it with one from before the loss.
			_ev_q_error_initialized = false;
		}

		return;
	}

	const bool quality_limit = _params.voz2_ev_qmin >= 1;
	const bool quality_sufficient = !quality_limit || (ev_sample.quality >= _params.voz2_ev_qmin);

	bool starting_conditions_passing = false;

	if (quality_sufficient) {
		// The order is tested first because the times are unsigned: an earlier sample would wrap
		// the difference to a huge number. After a long pause the first sample counts as a gap, so
		// a use can start with the following one at the earliest.
		const bool gap = (ev_sample.time_us < _ev_sample_prev.time_us)
				 || (ev_sample.time_us - _ev_sample_prev.time_us >= EV_MAX_INTERVAL);
		const bool poor_neighbours = quality_limit && ((_ev_sample_prev.quality < _params.voz2_ev_qmin)
					     || (_ext_vision_buffer->get_newest().quality < _params.voz2_ev_qmin));
		starting_conditions_passing = !gap && !poor_neighbours
					      && isNewestSampleRecent(_time_last_ext_vision_buffer_push, EV_MAX_INTERVAL);
	}

	// The counter is compared with the last kept sample. A reset that arrives on a poor sample
	// therefore stays pending until a good sample has carried it.
	const bool ev_reset = (ev_sample.reset_counter != _ev_sample_prev.reset_counter);

	// The order matters. The rotation comes first because the uses below read it, and yaw comes
	// before velocity and position because they choose their frame handling by flags.ev_yaw.
	updateEvAttitudeErrorFilter(ev_sample, ev_reset);
	controlEvYawFusion(imu_delayed, ev_sample, starting_conditions_passing, ev_reset, quality_sufficient, _aid_src_ev_yaw);

	switch (ev_sample.vel_frame) {
	case VelocityFrame::LOCAL_FRAME_NED: {
			EvVelLocalFrameNed ev_vel(*this, ev_sample, imu_delayed);
			controlEvVelFusion(ev_vel, starting_conditions_passing, ev_reset, quality_sufficient, _aid_src_ev_vel);
			break;
		}

	case VelocityFrame::LOCAL_FRAME_FRD: {
			EvVelLocalFrameFrd ev_vel(*this, ev_sample, imu_delayed);
			controlEvVelFusion(ev_vel, starting_conditions_passing, ev_reset, quality_sufficient, _aid_src_ev_vel);
			break;
		}

	case VelocityFrame::BODY_FRAME_FRD: {
			EvVelBodyFrameFrd ev_vel(*this, ev_sample, imu_delayed);
			controlEvVelFusion(ev_vel, starting_conditions_passing, ev_reset, quality_sufficient, _aid_src_ev_vel);
			break;
		}

	default:
		return;
	}

	// Position runs before height, which reads flags.ev_pos to decide whether to rotate the
	// sample.
	controlEvPosFusion(imu_delayed, ev_sample, starting_conditions_passing, ev_reset, quality_sufficient, _aid_src_ev_pos);
	controlEvHeightFusion(imu_delayed, ev_sample, starting_conditions_passing, ev_reset, quality_sufficient,
			      _aid_src_ev_hgt);

	if (quality_sufficient) {
		_ev_sample_prev = ev_sample;
	}
}

// The error is the rotation from the vision frame to the filter frame. With the filter at yaw 0
// and vision at 90 degrees it is -90 degrees, and a vision vector (1, 0, 0) becomes (0, -1, 0).
void Ekf::updateEvAttitudeErrorFilter(const extVisionSample &ev_sample, const bool ev_reset)
{
	const Quatf q_error = _state.quat_nominal.unit() * ev_sample.quat.unit().inversed();

	if (!q_error.isAllFinite()) {
		return;
	}

	if (!_ev_q_error_initialized || ev_reset) {
		_ev_q_error_filt.reset(q_error);
		_ev_q_error_initialized = true;
		_ev_q_error_time_us = ev_sample.time_us;
		return;
	}

	// A time that does not advance gets the minimum step, again to avoid unsigned wrap. A 20 ms
	// spacing gives 0.02 s, and a 5 s pause is cut to 1 s.
	const float dt = (ev_sample.time_us > _ev_q_error_time_us)
			 ? math::constrain(static_cast<float>(ev_sample.time_us - _ev_q_error_time_us) * 1e-6f,
					   kQuatErrorDtMin, kQuatErrorDtMax)
			 : kQuatErrorDtMin;
	_ev_q_error_time_us = ev_sample.time_us;
	_ev_q_error_filt.setParameters(dt, _kQuatErrorLpfTimeConstant);

	// Move the filtered rotation toward the error along the shortest way.
	const Quatf &q_filt = _ev_q_error_filt.getState();
	Quatf delta = q_filt.inversed() * q_error;

	// q and -q are the same rotation. Making the first non-zero component positive keeps the angle
	// within 180 degrees, so the step below never takes the long way round.
	for (unsigned i = 0; i < 4; i++) {
		if (delta(i) != 0.f) {
			if (delta(i) < 0.f) {
				delta = -delta;
			}

			break;
		}
	}

	// Scaling the rotation vector moves a fraction of the angle: with 90 degrees left and alpha
	// 0.02 the step is 1.8 degrees. The product is normalised so rounding does not build up over
	// many samples.
	const Vector3f step = matrix::AxisAnglef(delta) * _ev_q_error_filt.getAlpha();
	_ev_q_error_filt.reset((q_filt * Quatf(matrix::AxisAnglef(step))).unit());
}

} // namespace estimator
