/*
 * External vision heading. A source in a north-referenced frame is fused as a heading; one in a
 * frame of arbitrary heading takes over the filter's heading (which then no longer points north,
 * so yaw_align is cleared) and is not allowed while GNSS holds the heading to north.
 */
#include "ekf.h"

#include <cmath>

#include <matrix/RotationUtilities.hpp>
#include <voz2_sym/sym_models.hpp>

namespace estimator
{
namespace
{
constexpr float kYawVarianceMin = 1e-4f;          // rad^2
constexpr uint64_t kYawRestartDelayUs = 1000000;
} // namespace

void Ekf::controlEvYawFusion(const imuSample &imu_sample, const extVisionSample &ev_sample,
			     const bool common_starting_conditions_passing, const bool ev_reset, const bool quality_sufficient,
			     estimator_aid_source1d_s &aid_src)
{
	(void)imu_sample;
	auto &flags = _control_status.flags;

	const float observation = math::Utilities::getEulerYaw(ev_sample.quat);
	// the attitude noise setting is a variance here
	const float observation_var = fmaxf(fmaxf(ev_sample.orientation_var(2), _params.voz2_eva_noise), kYawVarianceMin);

	float innovation_var = 0.f;
	VectorState H_YAW;
	sym::ComputeYawInnovVarAndH(_state.vector(), P, observation_var, &innovation_var, &H_YAW);
	const float innovation = matrix::wrap_pi(math::Utilities::getEulerYaw(_R_to_earth) - observation);

	updateAidSourceStatus(aid_src, ev_sample.time_us, observation, observation_var, innovation, innovation_var,
			      fmaxf(_params.voz2_hdg_gate, 1.f));

	if (ev_reset) {
		flags.ev_yaw_fault = false;
	}

	bool continuing = ((_params.voz2_ev_ctrl & static_cast<int32_t>(EvCtrl::YAW)) != 0) && flags.tilt_align
			  && !flags.ev_yaw_fault && std::isfinite(observation) && std::isfinite(observation_var);

	if ((flags.gnss_vel || flags.gnss_pos)
	    && !((ev_sample.pos_frame == PositionFrame::LOCAL_FRAME_NED) || !flags.yaw_align)) {
		// GNSS holds the heading to north: a frame of its own heading would fight it.
		continuing = false;
	}

	auto resetYawToVision = [&]() {
		resetQuatStateYaw(observation, observation_var);
		resetAidSourceStatusZeroInnovation(aid_src);
	};

	if (flags.ev_yaw) {
		if (!continuing) {
			stopEvYawFusion();
			return;
		}

		if (ev_reset) {
			if (!quality_sufficient) {
				stopEvYawFusion();
				return;
			}

			resetYawToVision();

		} else if (!quality_sufficient) {
			aid_src.innovation_rejected = true;

			if (isTimedOut(aid_src.time_last_fuse, _params.no_aid_timeout_max)) {
				stopEvYawFusion();
				return;
			}

		} else {
			fuseYaw(aid_src, H_YAW);
		}

		if (isTimedOut(aid_src.time_last_fuse, _params.no_aid_timeout_max)) {
			if ((_nb_ev_yaw_reset_available > 0) && quality_sufficient) {
				resetYawToVision();

				if (flags.in_air) {
					_nb_ev_yaw_reset_available--;
				}

			} else {
				stopEvYawFusion();
			}
		}

		return;
	}

	if (!continuing || !common_starting_conditions_passing
	    || !isTimedOut(aid_src.time_last_fuse, kYawRestartDelayUs)) {
		return;
	}

	bool started = false;

	if (ev_sample.pos_frame == PositionFrame::LOCAL_FRAME_FRD) {
		resetYawToVision();
		flags.yaw_align = false;
		started = true;

	} else if (ev_sample.pos_frame == PositionFrame::LOCAL_FRAME_NED) {
		if (flags.yaw_align) {
			started = fuseYaw(aid_src, H_YAW);

		} else {
			resetYawToVision();
			flags.yaw_align = true;
			started = true;
		}
	}

	if (started) {
		_information_events.flags.starting_vision_yaw_fusion = true;
		flags.ev_yaw = true;
		_nb_ev_yaw_reset_available = 5;
	}
}

void Ekf::stopEvYawFusion()
{
	_control_status.flags.ev_yaw = false;
}

} // namespace estimator
