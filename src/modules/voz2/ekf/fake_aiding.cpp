/*
 * Observations the filter makes up when nothing real aids it: a zero heading innovation that
 * bounds the yaw variance without a heading source, and a fake horizontal position and height
 * that hold the last known values, so that an unaided filter stays bounded. Each (re)start
 * takes the current estimate as the value to hold.
 */
#include "ekf.h"

#include <cmath>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
constexpr uint64_t kFakeFusionInterval = 200000; // us between fake fusions
constexpr uint64_t kFakeResetTimeout = 400000;   // us without fusion before the held value is reset
constexpr float kFakeGate = 3.f;

// Tilt variance ((3 deg)^2, rad^2) beyond which an unaided, moving vehicle holds its position.
constexpr float kFakePosTiltVariance = 0.0027415568f;

constexpr uint64_t kZeroHeadingInterval = 200000; // us
} // namespace

void Ekf::controlZeroInnovationHeadingUpdate()
{
	const auto &flags = _control_status.flags;

	if (flags.mag_hdg || flags.mag_3D || flags.ev_yaw || flags.gnss_yaw
	    || isRecent(_time_last_heading_fuse, kZeroHeadingInterval)) {
		return;
	}

	// Before tilt alignment the yaw is held tightly, so the alignment does not move it.
	const float obs_var = flags.tilt_align ? 0.25f : 0.001f;

	estimator_aid_source1d_s aid_src{};
	aid_src.observation = math::Utilities::getEulerYaw(_R_to_earth);
	aid_src.observation_variance = obs_var;
	aid_src.innovation = 0.f;
	aid_src.innovation_variance = P(2, 2) + obs_var;

	VectorState H_YAW{};
	H_YAW(State::quat_nominal.idx + 2) = 1.f;

	if (!flags.tilt_align || ((aid_src.innovation_variance - obs_var) > _params.voz2_head_noise * _params.voz2_head_noise)) {
		fuseYaw(aid_src, H_YAW);
	}
}

// Fake position ------------------------------------------------------------------------------------

void Ekf::controlFakePosFusion()
{
	estimator_aid_source2d_s &aid_src = _aid_src_fake_pos;

	if (isHorizontalAidingActive()) {
		_control_status.flags.fake_pos = false;
		_control_status.flags.valid_fake_pos = false;
		return;
	}

	if (isRecent(aid_src.time_last_fuse, kFakeFusionInterval)) {
		return;
	}

	const auto &flags = _control_status.flags;
	float obs_var;

	if (flags.in_air && flags.tilt_align) {
		const float noise = fmaxf(_params.voz2_noaid_noise, 1.f);
		obs_var = noise * noise;

	} else if (!flags.in_air && flags.vehicle_at_rest) {
		obs_var = 1e-4f;

	} else {
		obs_var = 0.25f;
	}

	const Vector3f offset = _gpos - _last_known_gpos;
	const Vector2f innovation(offset(0), offset(1));
	const Vector2f innovation_variance(P(State::pos.idx, State::pos.idx) + obs_var,
					   P(State::pos.idx + 1, State::pos.idx + 1) + obs_var);

	updateAidSourceStatus(aid_src, _time_delayed_us, matrix::Vector2<double>(_gpos.latitude_deg(), _gpos.longitude_deg()),
			      Vector2f(obs_var, obs_var), innovation, innovation_variance, kFakeGate);

	const float tilt_var = P(State::quat_nominal.idx, State::quat_nominal.idx)
			       + P(State::quat_nominal.idx + 1, State::quat_nominal.idx + 1);

	// Known to be still: the position is valid and held. Moving without aiding: held only once
	// the tilt is too uncertain to integrate (without gravity fusion) and the dead reckoning
	// has lasted too long; the estimate is then not valid.
	const bool enable_valid_fake_pos = flags.constant_pos || flags.vehicle_at_rest;
	const bool enable_fake_pos = !enable_valid_fake_pos && (tilt_var > kFakePosTiltVariance)
				     && !flags.gravity_vector && _horizontal_deadreckon_time_exceeded;

	_control_status.flags.valid_fake_pos = runFakePosStateMachine(enable_valid_fake_pos, flags.valid_fake_pos, aid_src);
	_control_status.flags.fake_pos = runFakePosStateMachine(enable_fake_pos, flags.fake_pos, aid_src);
}

bool Ekf::runFakePosStateMachine(const bool enable, const bool status_flag, estimator_aid_source2d_s &aid_src)
{
	if (!enable) {
		return false;
	}

	if (status_flag) {
		if (!aid_src.innovation_rejected) {
			for (unsigned i = 0; i < 2; i++) {
				fuseDirectStateMeasurement(aid_src.innovation[i], aid_src.innovation_variance[i],
							   aid_src.observation_variance[i], State::pos.idx + i);
			}

			aid_src.fused = true;
			aid_src.time_last_fuse = _time_delayed_us;
		}

		if (isRecent(aid_src.time_last_fuse, kFakeResetTimeout)) {
			return true;
		}
	}

	// starting, or nothing fused for too long: hold the current position
	resetFakePosFusion();
	return true;
}

void Ekf::resetFakePosFusion()
{
	_last_known_gpos.setLatLonRad(_gpos.latitude_rad(), _gpos.longitude_rad());
	resetHorizontalPositionToLastKnown();

	_information_events.flags.reset_vel_to_zero = true;
	resetHorizontalVelocityTo(Vector2f(0.f, 0.f), Vector2f(25.f, 25.f));

	_aid_src_fake_pos.time_last_fuse = _time_delayed_us;
}

// Fake height --------------------------------------------------------------------------------------

void Ekf::controlFakeHgtFusion()
{
	estimator_aid_source1d_s &aid_src = _aid_src_fake_hgt;

	if (isVerticalAidingActive()) {
		_control_status.flags.fake_hgt = false;
		return;
	}

	if (isRecent(aid_src.time_last_fuse, kFakeFusionInterval)) {
		return;
	}

	const float obs_var = _params.voz2_noaid_noise * _params.voz2_noaid_noise;
	updateVerticalPositionAidStatus(aid_src, _time_delayed_us, -_last_known_gpos.altitude(), obs_var, kFakeGate);

	if (_vertical_velocity_deadreckon_time_exceeded && !_control_status.flags.fake_hgt) {
		if (_vertical_position_deadreckon_time_exceeded) {
			_control_status.flags.fake_hgt = true;
			resetFakeHgtFusion();
		}

	} else if (_control_status.flags.fake_hgt) {
		if (!aid_src.innovation_rejected) {
			fuseDirectStateMeasurement(aid_src.innovation, aid_src.innovation_variance, aid_src.observation_variance,
						   State::pos.idx + 2);
			aid_src.fused = true;
			aid_src.time_last_fuse = _time_delayed_us;
		}

		if (isTimedOut(aid_src.time_last_fuse, kFakeResetTimeout)) {
			resetFakeHgtFusion();
		}
	}
}

void Ekf::resetFakeHgtFusion()
{
	_last_known_gpos.setAltitude(_gpos.altitude());

	resetVerticalVelocityTo(0.f, 10.f);

	_information_events.flags.reset_pos_to_last_known = true;
	resetAltitudeTo(_last_known_gpos.altitude(), _params.voz2_noaid_noise * _params.voz2_noaid_noise);

	_aid_src_fake_hgt.time_last_fuse = _time_delayed_us;
}

} // namespace estimator
