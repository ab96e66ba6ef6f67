/*
 * The downward range finder: height above ground, used for the terrain state (rng_terrain) and,
 * when allowed, as a height source (rng_hgt). In the conditional mode the range is used for
 * height only close to the ground and at low horizontal speed, where the ground below can be
 * taken as flat; with hysteresis (start within 70 % of the limits, stop outside them).
 */
#include "ekf.h"

#include <cfloat>
#include <cmath>

#include <lib/mathlib/math/Functions.hpp>
#include <voz2_sym/sym_models.hpp>

namespace estimator
{
namespace
{
constexpr uint64_t kRangeRecentUs = 2 * sensor::RNG_MAX_INTERVAL; // a sample pushed this recently keeps the source
constexpr float kConditionalStartScale = 0.7f;  // start within this fraction of the conditional limits
constexpr float kStableTestRatioActive = 1.f;
constexpr float kStableTestRatioInactive = 0.01f;
constexpr float kRangeVarianceMin = 0.001f;      // m^2, of the consistency check's distance
constexpr float kHorizontalMotionVarMin = 0.1f;  // (m/s)^2
} // namespace

void Ekf::controlRangeHaglFusion(const imuSample &imu_delayed)
{
	auto &flags = _control_status.flags;
	estimator_aid_source1d_s &aid_src = _aid_src_rng_hgt;

	const bool popped = (_range_buffer != nullptr)
			    && _range_buffer->pop_first_older_than(imu_delayed.time_us, _range_sensor.getSampleAddress());
	_range_sensor.setDataReadiness(popped);

	_range_sensor.setPitchOffset(_params.voz2_rng_pitch);
	_range_sensor.setCosMaxTilt(_params.range_cos_max_tilt);
	_range_sensor.setQualityHysteresis(_params.voz2_rng_qlty_t);
	_range_sensor.setMaxFogDistance(_params.voz2_rng_fog);
	_range_sensor.runChecks(imu_delayed.time_us, _R_to_earth);

	if (_range_sensor.isDataHealthy()) {
		// The lever arm moves the sensor's origin relative to the IMU.
		const Vector3f pos_offset_earth = _R_to_earth * (_params.rng_pos_body - _params.imu_pos_body);
		_range_sensor.setRange(_range_sensor.getRange() + pos_offset_earth(2) / _range_sensor.getCosTilt());

		if (flags.in_air) {
			const float dist = _range_sensor.getDistBottom();
			const float dist_var = fmaxf(sq(_params.voz2_rng_noise) + sq(_params.voz2_rng_sfe * dist), kRangeVarianceMin);
			const float hor_speed_sq = sq(_state.vel(0)) + sq(_state.vel(1));
			const bool horizontal_motion = flags.fixed_wing
						       || (hor_speed_sq > fmaxf(P(State::vel.idx, State::vel.idx)
								       + P(State::vel.idx + 1, State::vel.idx + 1), kHorizontalMotionVarMin));

			_rng_consistency_check.setGate(_params.voz2_rng_k_gate);
			_rng_consistency_check.update(dist, dist_var, _state.vel(2), P(State::vel.idx + 2, State::vel.idx + 2),
						      horizontal_motion, imu_delayed.time_us);
		}

	} else if (_range_sensor.isDataReady() && flags.vehicle_at_rest && !flags.in_air
		   && _range_sensor.isRegularlySendingData()) {
		// Landed: the ground is right under the sensor, whatever it reads.
		_range_sensor.setRange(_params.voz2_min_rng);
		_range_sensor.setValidity(true);
	}

	flags.rng_kin_consistent = _rng_consistency_check.isKinematicallyConsistent();

	if (_range_sensor.isDataReady()) {
		const float measurement = fmaxf(_range_sensor.getDistBottom(), _params.voz2_min_rng);
		const float measurement_var = fmaxf(P(State::pos.idx + 2, State::pos.idx + 2) + sq(_params.voz2_rng_noise)
						    + sq(_params.voz2_rng_sfe * _range_sensor.getRange()), 0.f);
		float innovation_variance = 0.f;
		sym::ComputeHaglInnovVar(P, measurement_var, &innovation_variance);

		updateAidSourceStatus(aid_src, _range_sensor.getSample().time_us, measurement, measurement_var,
				      getHagl() - measurement, innovation_variance, fmaxf(_params.voz2_rng_gate, 1.f));

		if (_fault_status.flags.bad_acc_vertical && aid_src.innovation_rejected && _range_sensor.isDataHealthy()) {
			const float gate = fmaxf(_params.voz2_rng_gate, 1.f);
			const float innov_limit = gate * sqrtf(aid_src.innovation_variance);
			aid_src.innovation = math::constrain(aid_src.innovation, -innov_limit, innov_limit);
			aid_src.innovation_rejected = false;
		}
	}

	// The last sample's measurement stands until the next one: the filter steps faster than a
	// range finder measures, and the steps between its samples must not drop the range (the age
	// of the newest sample ends it when the sensor falls silent).
	const bool measurement_valid = std::isfinite(aid_src.observation) && std::isfinite(aid_src.observation_variance);
	const bool recent = isNewestSampleRecent(_time_last_range_buffer_push, kRangeRecentUs);
	const bool enabled = (_params.voz2_rng_ctrl == static_cast<int32_t>(RngCtrl::CONDITIONAL))
			     || (_params.voz2_rng_ctrl == static_cast<int32_t>(RngCtrl::ENABLED));
	const bool continuing = enabled && measurement_valid && flags.tilt_align && recent;
	const bool starting = continuing && _range_sensor.isDataHealthy() && _range_sensor.isRegularlySendingData();

	const bool conditional = (_params.voz2_rng_ctrl == static_cast<int32_t>(RngCtrl::CONDITIONAL));
	const bool hgt_allowed = !conditional || isConditionalRangeAidSuitable();
	const bool rng_is_ref = (_params.voz2_hgt_ref == static_cast<int32_t>(HeightSensor::RANGE));

	if (!continuing) {
		stopRngHgtFusion();
		stopRngTerrFusion();
		return;
	}

	// Starts -------------------------------------------------------------------------------
	bool terrain_reset = false;

	if (starting && hgt_allowed && !flags.rng_hgt) {
		if (rng_is_ref) {
			_height_sensor_ref = HeightSensor::RANGE;
			_information_events.flags.reset_hgt_to_rng = true;
			resetAltitudeTo(aid_src.observation, aid_src.observation_variance);
			_state.terrain = 0.f;
			resetAidSourceStatusZeroInnovation(aid_src);
			aid_src.time_last_fuse = imu_delayed.time_us;

		} else if (aid_src.innovation_rejected && !flags.opt_flow_terrain) {
			resetTerrainToRng(aid_src);
			resetAidSourceStatusZeroInnovation(aid_src);
			terrain_reset = true;
		}

		flags.rng_hgt = true;
	}

	if (starting && !flags.rng_terrain) {
		if (flags.opt_flow_terrain && !aid_src.innovation_rejected) {
			fuseHaglRng(aid_src, flags.rng_hgt, true);

		} else if (!terrain_reset) {
			// (a terrain the height start has just put under the range needs no second reset)
			resetTerrainToRng(aid_src);
			resetAidSourceStatusZeroInnovation(aid_src);
		}

		flags.rng_terrain = true;
	}

	if (flags.rng_hgt && conditional && !hgt_allowed) {
		stopRngHgtFusion();
	}

	if (!flags.rng_hgt && !flags.rng_terrain) {
		return;
	}

	// Fusion -------------------------------------------------------------------------------
	if (_range_sensor.isDataHealthy() && flags.in_air) {
		if (aid_src.innovation_rejected) {
			_innov_check_fail_status.flags.reject_hagl = true;

		} else {
			fuseHaglRng(aid_src, flags.rng_hgt, flags.rng_terrain);
		}
	}

	const bool failing = isTimedOut(aid_src.time_last_fuse, _params.hgt_fusion_timeout_max);

	if (flags.rng_hgt && (_height_sensor_ref == HeightSensor::RANGE) && isHeightResetRequired()) {
		_information_events.flags.reset_hgt_to_rng = true;
		resetAltitudeTo(aid_src.observation - _state.terrain);
		resetAidSourceStatusZeroInnovation(aid_src);

		if (!flags.gnss_vel && !flags.ev_vel) {
			resetVerticalVelocityTo(0.f, kVertVelResetVariance);
		}

		aid_src.time_last_fuse = imu_delayed.time_us;

	} else if (failing) {
		if (flags.opt_flow_terrain && isTerrainEstimateValid()) {
			stopRngHgtFusion();
			stopRngTerrFusion();

		} else if (starting) {
			resetTerrainToRng(aid_src);
			resetAidSourceStatusZeroInnovation(aid_src);
		}
	}
}

bool Ekf::isConditionalRangeAidSuitable() const
{
	const auto &flags = _control_status.flags;
	const bool active = flags.rng_hgt;
	const float scale = active ? 1.f : kConditionalStartScale;

	const bool in_range = getHagl() < scale * _params.voz2_rng_a_hmax;
	const float ratio_limit = active ? kStableTestRatioActive : kStableTestRatioInactive;
	const bool stable = _aid_src_rng_hgt.test_ratio < ratio_limit;

	if (!isHorizontalAidingActive()) {
		return in_range && stable;
	}

	const float hor_speed = Vector2f(_state.vel(0), _state.vel(1)).norm();
	return in_range && stable && (hor_speed <= scale * _params.voz2_rng_a_vmax);
}

bool Ekf::fuseHaglRng(estimator_aid_source1d_s &aid_src, const bool update_height, const bool update_terrain)
{
	if (aid_src.innovation_variance < aid_src.observation_variance) {
		return false;
	}

	VectorState H;
	sym::ComputeHaglH(&H);

	VectorState K = computeKalmanGain(H, aid_src.innovation_variance);

	if (update_terrain && !update_height) {
		const float k_terrain = K(State::terrain.idx);
		K.setZero();
		K(State::terrain.idx) = k_terrain;

	} else if (update_height && !update_terrain) {
		K(State::terrain.idx) = 0.f;
	}

	measurementUpdate(K, H, aid_src.observation_variance, aid_src.innovation);

	_innov_check_fail_status.flags.reject_hagl = false;
	aid_src.fused = true;
	aid_src.time_last_fuse = _time_delayed_us;

	if (update_height) {
		_time_last_hgt_fuse = _time_delayed_us;
	}

	if (update_terrain) {
		_time_last_terrain_fuse = _time_delayed_us;
	}

	return true;
}

void Ekf::resetTerrainToRng(estimator_aid_source1d_s &aid_src)
{
	const float terrain_before = _state.terrain;

	// A unit gain on the terrain alone: the height above ground becomes the measurement.
	clearCorrelations(State::terrain.idx);
	_state.terrain -= aid_src.innovation;
	P(State::terrain.idx, State::terrain.idx) = aid_src.observation_variance;

	recordReset(_state_reset_status.hagl_change, _state.terrain - terrain_before, _state_reset_status.reset_count.hagl,
		    _state_reset_count_prev.hagl);

	aid_src.time_last_fuse = _time_delayed_us;
}

void Ekf::stopRngHgtFusion()
{
	if (_control_status.flags.rng_hgt) {
		if (_height_sensor_ref == HeightSensor::RANGE) {
			_height_sensor_ref = HeightSensor::UNKNOWN;
		}

		_control_status.flags.rng_hgt = false;
	}
}

void Ekf::stopRngTerrFusion()
{
	_control_status.flags.rng_terrain = false;
}

} // namespace estimator
