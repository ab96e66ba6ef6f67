/*
 * Optical flow: the angular rate of the ground texture under a downward camera, with the
 * sensor's own rotation removed, is the body horizontal velocity over the distance to the
 * ground. Fused for the velocity (opt_flow) and, unless the range finder is the height
 * reference, for the terrain height (opt_flow_terrain).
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
constexpr float kFlowEpsilon = 0.001f;            // m, keeps the distance in the flow model above zero
constexpr float kFlowNoiseMin = 0.05f;            // rad/s
constexpr float kFlowGyroBiasStepMax = 0.1f;      // rad/s per sample into the sensor gyro offset
constexpr float kFlowGyroBiasWeight = 0.01f;
constexpr float kFlowHaglMin = 0.01f;             // m
constexpr uint64_t kFlowRestartDelayUs = 2000000;  // an unfused flow may start again after this long
constexpr uint32_t kFlowSamplesBeforeStart = 10;
constexpr float kFlowTerrainResetVariance = 100.f; // m^2
constexpr float kFlowLpfTimeConstant = 0.1f;       // s, of the filtered flow velocity and compensated rate
constexpr float kFlowLpfDtMin = 0.001f;            // s
constexpr float kFlowLpfDtMax = 0.5f;              // s
} // namespace

// Takes at most one sample per call, derives rates, innovation and flow velocity from it, then
// walks one chain of conditions. Branches that do not return end in the timeout check at the
// bottom, which resets or stops a flow left unfused for too long.
void Ekf::controlOpticalFlowFusion(const imuSample &imu_delayed)
{
	auto &flags = _control_status.flags;
	estimator_aid_source2d_s &aid_src = _aid_src_optical_flow;

	if ((_flow_buffer == nullptr) || (_params.voz2_of_ctrl != 1)) {
		if (flags.opt_flow) {
			stopFlowFusion();
		}

		return;
	}

	// Read before the pop overwrites _flow_sample_delayed; afterwards the interval for the
	// low-pass filters could no longer be formed.
	const uint64_t previous_sample_time = _flow_sample_delayed.time_us;

	if (!_flow_buffer->pop_first_older_than(imu_delayed.time_us, &_flow_sample_delayed)) {
		if (flags.opt_flow && isTimedOut(_flow_sample_delayed.time_us, _params.reset_timeout_max)) {
			stopFlowFusion();
		}

		return;
	}

	flowSample &flow_sample = _flow_sample_delayed;

	// Negated because the flow convention counts rotation with the opposite sign to the IMU. Only
	// with equal signs can this rate replace the sensor's gyro or be compared with it.
	_ref_body_rate = -(imu_delayed.delta_ang / imu_delayed.delta_ang_dt - _state.gyro_bias);

	if (_params.voz2_of_gyr_src == static_cast<int32_t>(FlowGyroSource::Internal)) {
		flow_sample.gyro_rate = _ref_body_rate;

	} else if (!std::isfinite(flow_sample.gyro_rate(0)) || !std::isfinite(flow_sample.gyro_rate(1))) {
		// One bad horizontal axis replaces all three, so x and y come from the same gyro. A bad z
		// alone is filled in below and keeps the sensor's x and y.
		flow_sample.gyro_rate = _ref_body_rate;

	} else if (!std::isfinite(flow_sample.gyro_rate(2))) {
		flow_sample.gyro_rate(2) = _ref_body_rate(2);
	}

	// Has to follow the replacement above: a non-finite rate could enter the running offset and
	// stay there.
	calcOptFlowBodyRateComp(flow_sample);

	const Vector3f flow_gyro_corrected = flow_sample.gyro_rate - _flow_gyro_bias;
	_flow_rate_compensated = flow_sample.flow_rate - Vector2f(flow_gyro_corrected(0), flow_gyro_corrected(1));

	const float R_LOS = calcOptFlowMeasVar(flow_sample);
	Vector2f innov_var;
	VectorState H;
	sym::ComputeFlowXyInnovVarAndHx(_state.vector(), P, R_LOS, kFlowEpsilon, &innov_var, &H);

	const Vector2f innovation = predictFlow(flow_gyro_corrected) - _flow_rate_compensated;

	updateAidSourceStatus(aid_src, flow_sample.time_us, _flow_rate_compensated, Vector2f(R_LOS, R_LOS), innovation,
			      innov_var, fmaxf(_params.voz2_of_gate, 1.f));

	// Distance along the camera axis: 2 m of height at a tilt cosine of 0.8 give 2.5 m. The next
	// line inverts predictFlow, so a rate of (0, -0.4) at that range is 1 m/s forward.
	const float range = predictFlowHagl() / _R_to_earth(2, 2);
	_flow_vel_body = Vector2f(-_flow_rate_compensated(1) * range, _flow_rate_compensated(0) * range);

	if (_flow_counter == 0) {
		// The first sample after a stop seeds both filters, so nothing of an earlier flow period
		// remains in them.
		_flow_vel_body_lpf.reset(_flow_vel_body);
		_flow_rate_compensated_lpf.reset(_flow_rate_compensated);
		_flow_counter = 1;

	} else {
		// The comparison comes first because the times are unsigned: a sample older than the
		// previous one would wrap to a huge interval. A gap of 2 s counts as 0.5 s.
		const float dt = (flow_sample.time_us > previous_sample_time)
				 ? math::constrain(static_cast<float>(flow_sample.time_us - previous_sample_time) * 1e-6f,
						   kFlowLpfDtMin, kFlowLpfDtMax)
				 : kFlowLpfDtMin;
		_flow_vel_body_lpf.setParameters(dt, kFlowLpfTimeConstant);
		_flow_rate_compensated_lpf.setParameters(dt, kFlowLpfTimeConstant);
		_flow_vel_body_lpf.update(_flow_vel_body);
		_flow_rate_compensated_lpf.update(_flow_rate_compensated);
		_flow_counter++;
	}

	const bool is_flow_required = flags.in_air
				      && (flags.inertial_dead_reckoning || isOnlyActiveSourceOfHorizontalAiding(flags.opt_flow));
	const float hagl = getHagl();
	const bool is_within_sensor_dist = (hagl >= _flow_min_distance) && (hagl <= _flow_max_distance);
	const bool is_magnitude_good = flow_sample.flow_rate.isAllFinite()
				       && (flow_sample.flow_rate.norm() <= _flow_max_rate)
				       && (_flow_rate_compensated.norm() <= _flow_max_rate);
	const int32_t quality_min = flags.in_air ? _params.voz2_of_qmin : _params.voz2_of_qmin_gnd;
	const bool is_quality_good = static_cast<int32_t>(flow_sample.quality) >= quality_min;
	const bool is_tilt_good = _R_to_earth(2, 2) > _params.range_cos_max_tilt;

	// With the range finder as height reference the terrain is the reference: flow never moves it.
	const bool update_terrain = (_height_sensor_ref != HeightSensor::RANGE);

	// Placed after the filter update so that the filters and the sample counter can fill while
	// tilt alignment is still pending.
	if (!flags.tilt_align) {
		if (flags.opt_flow) {
			stopFlowFusion();
		}

		return;
	}

	// Neither condition lets a flow start. For a running one, a distance outside the limits ends
	// it at once, whereas low quality only skips this sample and leaves the end to the timeout.
	if (!is_within_sensor_dist || !is_quality_good) {
		if (!flags.opt_flow) {
			flags.opt_flow_terrain = false;
			return;
		}

		flags.opt_flow_terrain = update_terrain;

		if (!is_within_sensor_dist) {
			stopFlowFusion();
			return;
		}

	} else if (!is_magnitude_good || !is_tilt_good) {
		if (!flags.opt_flow) {
			flags.opt_flow_terrain = false;
			return;
		}

		flags.opt_flow_terrain = update_terrain;

	} else if (_flow_counter <= kFlowSamplesBeforeStart) {
		if (!flags.opt_flow) {
			flags.opt_flow_terrain = false;
			return;
		}

		flags.opt_flow_terrain = update_terrain;
		fuseOptFlow(H, update_terrain);

	} else if (!isTerrainEstimateValid() && !isHorizontalAidingActive() && update_terrain) {
		// Neither a velocity nor a distance to scale the flow with.
		flags.opt_flow_terrain = false;
		return;

	} else if (flags.opt_flow) {
		fuseOptFlow(H, update_terrain);

	} else if (isRecent(aid_src.time_last_fuse, kFlowRestartDelayUs)) {
		flags.opt_flow_terrain = false;
		return;

	} else {
		// With another velocity source the flow has to agree with it first. If it is rejected, the
		// terrain is moved to fit, but only where flow may change it and no range finder supplies
		// it; otherwise the start waits for a later sample.
		if (isHorizontalAidingActive()) {
			if (fuseOptFlow(H, update_terrain)) {
				flags.opt_flow = true;

			} else if (update_terrain && !flags.rng_terrain) {
				resetTerrainToFlow();
				flags.opt_flow = true;
			}

		} else {
			resetFlowFusion(flow_sample);
			flags.opt_flow = true;
		}

		flags.opt_flow_terrain = flags.opt_flow && update_terrain;
		return;
	}

	if (!isTimedOut(aid_src.time_last_fuse, _params.no_aid_timeout_max)) {
		return;
	}

	// A reset needs a usable sample now. A flow that other aiding can replace is stopped instead
	// and has to collect its samples again before a new start.
	if (is_quality_good && is_flow_required && is_magnitude_good) {
		resetFlowFusion(flow_sample);

		if (flags.opt_flow_terrain && !isTerrainEstimateValid()) {
			resetTerrainToFlow();
		}

	} else if (flags.opt_flow) {
		stopFlowFusion();
	}
}

// Fuses x, then y on the state x has left, and returns true once x is in, even if y then fails its
// gate.
bool Ekf::fuseOptFlow(VectorState &H, const bool update_terrain)
{
	estimator_aid_source2d_s &aid_src = _aid_src_optical_flow;

	if (aid_src.innovation_rejected) {
		_innov_check_fail_status.flags.reject_optflow_X = true;
		_innov_check_fail_status.flags.reject_optflow_Y = true;
		return false;
	}

	const float R_LOS = aid_src.observation_variance[0];
	const float gate = fmaxf(_params.voz2_of_gate, 1.f);

	for (unsigned index = 0; index < 2; index++) {
		if (index == 1) {
			// y with the state and covariance the x update left
			sym::ComputeFlowYInnovVarAndH(_state.vector(), P, R_LOS, kFlowEpsilon, &aid_src.innovation_variance[1], &H);
			const Vector3f flow_gyro_corrected = _flow_sample_delayed.gyro_rate - _flow_gyro_bias;
			aid_src.innovation[1] = predictFlow(flow_gyro_corrected)(1) - aid_src.observation[1];
			aid_src.test_ratio[1] = sq(aid_src.innovation[1]) / (sq(gate) * aid_src.innovation_variance[1]);

			// Written negated so that a NaN ratio also ends here. The x update shrinks the
			// covariance, so a y that passed at first can fail now; x stays fused.
			if (!(aid_src.test_ratio[1] <= 1.f)) {
				break;
			}
		}

		// The innovation variance is the projected covariance plus R_LOS, so a value below R_LOS
		// means that the projection has become negative.
		if (aid_src.innovation_variance[index] < R_LOS) {
			// the covariance has lost its meaning
			initialiseCovariance();
			return false;
		}

		VectorState K = computeKalmanGain(H, aid_src.innovation_variance[index]);

		if (!update_terrain) {
			K(State::terrain.idx) = 0.f;
		}

		measurementUpdate(K, H, R_LOS, aid_src.innovation[index]);
	}

	_fault_status.flags.bad_optflow_X = false;
	_fault_status.flags.bad_optflow_Y = false;
	_innov_check_fail_status.flags.reject_optflow_X = aid_src.test_ratio[0] > 1.f;
	_innov_check_fail_status.flags.reject_optflow_Y = aid_src.test_ratio[1] > 1.f;

	aid_src.fused = true;
	aid_src.time_last_fuse = _time_delayed_us;
	_time_last_hor_vel_fuse = _time_delayed_us;

	if (update_terrain) {
		_time_last_terrain_fuse = _time_delayed_us;
	}

	return true;
}

float Ekf::calcOptFlowMeasVar(const flowSample &flow_sample) const
{
	const float n_max = fmaxf(_params.voz2_of_n_max, kFlowNoiseMin);
	const float n_min = fmaxf(_params.voz2_of_n_min, kFlowNoiseMin);
	const float span = 255.f - static_cast<float>(_params.voz2_of_qmin);
	const float weight = (span < 1.f) ? 0.f
			     : math::constrain((static_cast<float>(flow_sample.quality) - static_cast<float>(_params.voz2_of_qmin)) / span,
					       0.f, 1.f);
	return sq(n_min * weight + n_max * (1.f - weight));
}

void Ekf::calcOptFlowBodyRateComp(const flowSample &flow_sample)
{
	for (unsigned i = 0; i < 3; i++) {
		// A single difference of 0.5 rad/s enters as 0.1 and adds 0.001 to the offset, so spikes
		// hardly count.
		const float step = math::constrain(flow_sample.gyro_rate(i) - _ref_body_rate(i), -kFlowGyroBiasStepMax,
						   kFlowGyroBiasStepMax);
		_flow_gyro_bias(i) = (1.f - kFlowGyroBiasWeight) * _flow_gyro_bias(i) + kFlowGyroBiasWeight * step;
	}
}

float Ekf::predictFlowHagl() const
{
	// z points down: with the terrain at -98, the IMU at -100 and the camera 0.1 m below it, the
	// distance is 1.9 m.
	const Vector3f pos_offset_earth = _R_to_earth * (_params.flow_pos_body - _params.imu_pos_body);
	return fmaxf(fabsf(_state.terrain - (_state.pos(2) + pos_offset_earth(2))), kFlowHaglMin);
}

Vector2f Ekf::predictFlow(const Vector3f &flow_gyro) const
{
	// The flow convention negates the rates: the lever-arm velocity is body rate x offset.
	const Vector3f pos_offset_body = _params.flow_pos_body - _params.imu_pos_body;
	const Vector3f vel_rel_imu_body = -flow_gyro.cross(pos_offset_body);
	const Vector3f vel_rel_earth = _state.vel + _R_to_earth * vel_rel_imu_body;
	const Vector3f vel_body = _state.quat_nominal.rotateVectorInverse(vel_rel_earth);

	// The inverse of the distance along the camera axis. Level at 2 m, 1 m/s forward predicts (0,
	// -0.5) rad/s.
	const float scale = _R_to_earth(2, 2) / predictFlowHagl();
	return Vector2f(vel_body(1) * scale, -vel_body(0) * scale);
}

void Ekf::resetFlowFusion(const flowSample &flow_sample)
{
	_information_events.flags.reset_vel_to_flow = true;

	const Vector2f &vel_body = _flow_vel_body_lpf.getState();
	const Vector3f vel_earth = _R_to_earth * Vector3f(vel_body(0), vel_body(1), 0.f);
	// Angular variance times the squared range: 0.15 rad/s at 2 m gives 0.0225 * 4 = 0.09 m^2/s^2.
	const float var = calcOptFlowMeasVar(flow_sample) * sq(predictFlowHagl() / _R_to_earth(2, 2));
	resetHorizontalVelocityTo(Vector2f(vel_earth(0), vel_earth(1)), Vector2f(var, var));

	resetAidSourceStatusZeroInnovation(_aid_src_optical_flow);
	_innov_check_fail_status.flags.reject_optflow_X = false;
	_innov_check_fail_status.flags.reject_optflow_Y = false;
}

void Ekf::resetTerrainToFlow()
{
	const float terrain_before = _state.terrain;
	// Terrain counts downwards and altitude upwards, so 2 m above ground at 100 m altitude is -98.
	// This fallback puts the ground at the minimum range.
	float new_terrain = _params.voz2_min_rng - _gpos.altitude();

	if (isOtherSourceOfHorizontalAidingThan(_control_status.flags.opt_flow)) {
		// The distance that makes the filtered flow match the velocity the other sources hold.
		const Vector2f &flow = _flow_rate_compensated_lpf.getState();
		const Vector3f flow_earth = _R_to_earth * Vector3f(flow(0), flow(1), 0.f);
		const float flow_norm = Vector2f(flow_earth(0), flow_earth(1)).norm();

		if (flow_norm > 1e-6f) {
			// For example 3 m/s seen as 0.5 rad/s means 6 m.
			const float range = Vector2f(_state.vel(0), _state.vel(1)).norm() / flow_norm;

			if (range > _params.voz2_min_rng) {
				new_terrain = range - _gpos.altitude();
			}
		}
	}

	_state.terrain = new_terrain;
	matrix::Vector<float, 1> terrain_var;
	terrain_var(0) = kFlowTerrainResetVariance;
	resetStateCovariance<State::terrain>(terrain_var);

	resetAidSourceStatusZeroInnovation(_aid_src_optical_flow);
	_innov_check_fail_status.flags.reject_optflow_X = false;
	_innov_check_fail_status.flags.reject_optflow_Y = false;

	recordReset(_state_reset_status.hagl_change, _state.terrain - terrain_before, _state_reset_status.reset_count.hagl,
		    _state_reset_count_prev.hagl);
}

void Ekf::stopFlowFusion()
{
	auto &flags = _control_status.flags;
	flags.opt_flow = false;
	flags.opt_flow_terrain = false;
	_fault_status.flags.bad_optflow_X = false;
	_fault_status.flags.bad_optflow_Y = false;
	_innov_check_fail_status.flags.reject_optflow_X = false;
	_innov_check_fail_status.flags.reject_optflow_Y = false;
	// Makes the next sample seed the filters and a new start wait for ten samples again.
	_flow_counter = 0;
}

Vector2f Ekf::getFlowVelNE() const
{
	const Vector3f v = _R_to_earth * Vector3f(_flow_vel_body(0), _flow_vel_body(1), 0.f);
	return Vector2f(v(0), v(1));
}

Vector2f Ekf::getFilteredFlowVelNE() const
{
	// The filter runs in body axes; the result is rotated with the attitude at the time of the
	// call.
	const Vector2f &vb = _flow_vel_body_lpf.getState();
	const Vector3f v = _R_to_earth * Vector3f(vb(0), vb(1), 0.f);
	return Vector2f(v(0), v(1));
}

} // namespace estimator
