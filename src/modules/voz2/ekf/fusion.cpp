/*
 * Measurement update core of the navigation filter: the aid-source status bookkeeping, the
 * state correction, the Joseph-form covariance update and the shared fusion functions for
 * directly observed states (velocity, position, height) and for heading.
 *
 * Every observation is fused as scalars, each with one gain over the 24 error states, so no
 * matrix is inverted; the covariance update works on the lower triangle and mirrors it, which
 * keeps P exactly symmetric.
 */
#include "ekf.h"

#include <cfloat>
#include <cmath>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
constexpr float kFilterTimeConstant = 0.5f;    // s, of the filtered innovation and test ratio
constexpr float kFilterDtMin = 0.001f;         // s
constexpr float kFilterDtMax = 1.f;            // s
constexpr float kTestRatioFilteredLimit = 4.f;

// A yaw rejected on the ground is still fused once the vehicle has been down this long, and
// the heading was not fused for this long (us).
constexpr uint64_t kYawOnGroundTime = 5000000;
constexpr uint64_t kYawRejectedRefuseTime = 1000000;

/*
 * Weight of a new sample in the filtered values for the step from the record's previous sample
 * time: dt / (dt + 0.5 s), dt within [1 ms, 1 s]. Negative when there is no earlier sample or
 * time does not advance: the filtered values then restart at the plain ones.
 */
float filterWeight(const uint64_t previous_timestamp_sample, const uint64_t timestamp_sample)
{
	if ((previous_timestamp_sample == 0) || (previous_timestamp_sample >= timestamp_sample)) {
		return -1.f;
	}

	const float dt = math::constrain(static_cast<float>(timestamp_sample - previous_timestamp_sample) * 1e-6f,
					 kFilterDtMin, kFilterDtMax);
	return dt / (dt + kFilterTimeConstant);
}

/*
 * Tests one axis and updates its filtered innovation and signed test ratio. True when the axis
 * is rejected: a ratio above 1, or a ratio, innovation or variance that is not finite.
 */
bool updateAxis(const float innovation, const float innovation_variance, const float gate, const float weight,
		float &test_ratio, float &innovation_filtered, float &test_ratio_filtered)
{
	test_ratio = innovation * innovation / (gate * gate * innovation_variance);

	if (weight > 0.f) {
		if (std::isfinite(test_ratio_filtered)) {
			test_ratio_filtered += weight * (math::sign(innovation) * test_ratio - test_ratio_filtered);

		} else {
			test_ratio_filtered = test_ratio;
		}

		if (std::isfinite(innovation_filtered)) {
			innovation_filtered += weight * (innovation - innovation_filtered);

		} else {
			innovation_filtered = innovation;
		}

		// A gross outlier must not drag the filtered values far: they are held to what a
		// consistent source could reach.
		if (test_ratio > kTestRatioFilteredLimit) {
			test_ratio_filtered = math::constrain(test_ratio_filtered, -kTestRatioFilteredLimit, kTestRatioFilteredLimit);
			const float innov_limit = 2.f * gate * sqrtf(innovation_variance);
			innovation_filtered = math::constrain(innovation_filtered, -innov_limit, innov_limit);
		}

	} else {
		test_ratio_filtered = test_ratio;
		innovation_filtered = innovation;
	}

	return !(test_ratio <= 1.f) || !std::isfinite(innovation) || !std::isfinite(innovation_variance);
}

/* The shared part of the 2 and 3 axis records. */
template<typename Record, typename Observation, size_t N>
void updateStatusAxes(Record &status, const uint64_t timestamp_sample, const Observation &observation,
		      const matrix::Vector<float, N> &observation_variance, const matrix::Vector<float, N> &innovation,
		      const matrix::Vector<float, N> &innovation_variance, const float innovation_gate)
{
	const float weight = filterWeight(status.timestamp_sample, timestamp_sample);
	bool rejected = false;

	for (size_t i = 0; i < N; i++) {
		rejected |= updateAxis(innovation(i), innovation_variance(i), innovation_gate, weight, status.test_ratio[i],
				       status.innovation_filtered[i], status.test_ratio_filtered[i]);
		status.observation[i] = observation(i);
		status.observation_variance[i] = observation_variance(i);
		status.innovation[i] = innovation(i);
		status.innovation_variance[i] = innovation_variance(i);
	}

	status.innovation_rejected = rejected;
	status.fused = false;
	status.timestamp_sample = timestamp_sample;
}
} // namespace

// Aid-source status ---------------------------------------------------------------------------

void Ekf::updateAidSourceStatus(estimator_aid_source1d_s &status, const uint64_t timestamp_sample,
				const float observation, const float observation_variance, const float innovation,
				const float innovation_variance, const float innovation_gate) const
{
	const float weight = filterWeight(status.timestamp_sample, timestamp_sample);
	status.innovation_rejected = updateAxis(innovation, innovation_variance, innovation_gate, weight, status.test_ratio,
						status.innovation_filtered, status.test_ratio_filtered);
	status.observation = observation;
	status.observation_variance = observation_variance;
	status.innovation = innovation;
	status.innovation_variance = innovation_variance;
	status.fused = false;
	status.timestamp_sample = timestamp_sample;
}

void Ekf::updateAidSourceStatus(estimator_aid_source2d_s &status, const uint64_t timestamp_sample,
				const Vector2f &observation, const Vector2f &observation_variance, const Vector2f &innovation,
				const Vector2f &innovation_variance, const float innovation_gate) const
{
	updateStatusAxes(status, timestamp_sample, observation, observation_variance, innovation, innovation_variance,
			 innovation_gate);
}

void Ekf::updateAidSourceStatus(estimator_aid_source2d_s &status, const uint64_t timestamp_sample,
				const matrix::Vector2<double> &observation, const Vector2f &observation_variance,
				const Vector2f &innovation, const Vector2f &innovation_variance, const float innovation_gate) const
{
	updateStatusAxes(status, timestamp_sample, observation, observation_variance, innovation, innovation_variance,
			 innovation_gate);
}

void Ekf::updateAidSourceStatus(estimator_aid_source3d_s &status, const uint64_t timestamp_sample,
				const Vector3f &observation, const Vector3f &observation_variance, const Vector3f &innovation,
				const Vector3f &innovation_variance, const float innovation_gate) const
{
	updateStatusAxes(status, timestamp_sample, observation, observation_variance, innovation, innovation_variance,
			 innovation_gate);
}

void Ekf::updateVerticalPositionAidStatus(estimator_aid_source1d_s &status, const uint64_t timestamp_sample,
		const float observation, const float observation_variance, const float innovation_gate) const
{
	const float innovation = -_gpos.altitude() - observation;
	const float innovation_variance = P(State::pos.idx + 2, State::pos.idx + 2) + observation_variance;

	updateAidSourceStatus(status, timestamp_sample, observation, observation_variance, innovation, innovation_variance,
			      innovation_gate);

	// While the accelerometer cannot be trusted vertically, the height source keeps correcting
	// the vertical states, at most by the gate.
	if (_fault_status.flags.bad_acc_vertical && status.innovation_rejected) {
		const float innov_limit = innovation_gate * sqrtf(status.innovation_variance);
		status.innovation = math::constrain(status.innovation, -innov_limit, innov_limit);
		status.innovation_rejected = false;
	}
}

// State correction and covariance update --------------------------------------------------------

void Ekf::fuse(const VectorState &K, const float innovation)
{
	// attitude: the correction is a rotation on the earth side
	const Vector3f delta_theta(-K(0) * innovation, -K(1) * innovation, -K(2) * innovation);
	_state.quat_nominal = (Quatf(matrix::AxisAnglef(delta_theta)) * _state.quat_nominal).unit();
	_R_to_earth = Dcmf(_state.quat_nominal);

	for (unsigned i = 0; i < 3; i++) {
		_state.vel(i) = math::constrain(_state.vel(i) - K(State::vel.idx + i) * innovation, -1.e3f, 1.e3f);
	}

	_gpos += Vector3f(-K(State::pos.idx) * innovation, -K(State::pos.idx + 1) * innovation,
			  -K(State::pos.idx + 2) * innovation);
	_state.pos = Vector3f(0.f, 0.f, -_gpos.altitude());

	for (unsigned i = 0; i < 3; i++) {
		_state.gyro_bias(i) = math::constrain(_state.gyro_bias(i) - K(State::gyro_bias.idx + i) * innovation,
						      -_params.voz2_gyr_b_lim, _params.voz2_gyr_b_lim);
		_state.accel_bias(i) = math::constrain(_state.accel_bias(i) - K(State::accel_bias.idx + i) * innovation,
						       -_params.voz2_abl_lim, _params.voz2_abl_lim);
	}

	if (_control_status.flags.mag) {
		for (unsigned i = 0; i < 3; i++) {
			_state.mag_I(i) = math::constrain(_state.mag_I(i) - K(State::mag_I.idx + i) * innovation, -1.f, 1.f);
			_state.mag_B(i) = math::constrain(_state.mag_B(i) - K(State::mag_B.idx + i) * innovation, -0.5f, 0.5f);
		}
	}

	if (_control_status.flags.wind) {
		for (unsigned i = 0; i < 2; i++) {
			_state.wind_vel(i) = math::constrain(_state.wind_vel(i) - K(State::wind_vel.idx + i) * innovation,
							     -1.e2f, 1.e2f);
		}
	}

	_state.terrain = math::constrain(_state.terrain - K(State::terrain.idx) * innovation, -1.e4f, 1.e4f);
}

void Ekf::clearInhibitedStateKalmanGains(VectorState &K) const
{
	for (unsigned i = 0; i < 3; i++) {
		if (_gyro_bias_inhibit[i]) {
			K(State::gyro_bias.idx + i) = 0.f;
		}

		if (_accel_bias_inhibit[i]) {
			K(State::accel_bias.idx + i) = 0.f;
		}
	}

	if (!_control_status.flags.mag) {
		for (unsigned i = 0; i < State::mag_I.dof + State::mag_B.dof; i++) {
			K(State::mag_I.idx + i) = 0.f;
		}
	}
}

void Ekf::josephUpdate(const VectorState &K, const VectorState &PH, const float HPH, const float R)
{
	// (I - K H) P (I - K H)^T + K R K^T with PH = P H^T and HPH = H P H^T, expanded:
	// P - K PH^T - PH K^T + (HPH + R) K K^T. It holds for any K, also one with cleared gains.
	// Row i is P(i, :) - K(i) PH^T + (S K(i) - PH(i)) K^T: two multiply-adds per element over
	// the lower triangle, which is then mirrored, so P stays exactly symmetric.
	const float S = HPH + R;

	for (unsigned i = 0; i < State::size; i++) {
		const float a = -K(i);
		const float b = S * K(i) - PH(i);
		float *row = &P(i, 0);

		for (unsigned j = 0; j <= i; j++) {
			row[j] += a * PH(j) + b * K(j);
		}
	}

	for (unsigned i = 1; i < State::size; i++) {
		for (unsigned j = 0; j < i; j++) {
			P(j, i) = P(i, j);
		}
	}
}

bool Ekf::measurementUpdate(VectorState &K, const VectorState &H, const float R, const float innovation)
{
	clearInhibitedStateKalmanGains(K);

	const VectorState PH = covarianceTimes(H);

	float HPH = 0.f;

	for (unsigned j = 0; j < State::size; j++) {
		HPH += H(j) * PH(j);
	}

	josephUpdate(K, PH, HPH, R);

	constrainStateVariances();
	fuse(K, innovation);
	return true;
}

Ekf::VectorState Ekf::covarianceTimes(const VectorState &H) const
{
	// observations touch a few states: the product runs over their columns only
	VectorState PH{};

	for (unsigned j = 0; j < State::size; j++) {
		if (H(j) != 0.f) {
			for (unsigned i = 0; i < State::size; i++) {
				PH(i) += P(i, j) * H(j);
			}
		}
	}

	return PH;
}

Ekf::VectorState Ekf::computeKalmanGain(const VectorState &H, const float innovation_variance) const
{
	VectorState K = covarianceTimes(H);
	const float inv = 1.f / innovation_variance;

	for (unsigned i = 0; i < State::size; i++) {
		K(i) *= inv;
	}

	return K;
}

void Ekf::fuseDirectStateMeasurement(const float innov, const float innov_var, const float R, const uint32_t state_index,
				     const bool constrain_variances)
{
	// H is the unit row of the observed state: P H^T is column n of P.
	VectorState PH;

	for (unsigned i = 0; i < State::size; i++) {
		PH(i) = P(i, state_index);
	}

	VectorState K = PH / innov_var;
	clearInhibitedStateKalmanGains(K);

	josephUpdate(K, PH, PH(state_index), R);

	if (constrain_variances) {
		constrainStateVariances();
	}

	fuse(K, innov);
}

// Shared fusion functions ----------------------------------------------------------------------

bool Ekf::fuseHorizontalVelocity(estimator_aid_source2d_s &aid_src)
{
	if (aid_src.innovation_rejected) {
		aid_src.fused = false;
		return false;
	}

	for (unsigned i = 0; i < 2; i++) {
		fuseDirectStateMeasurement(aid_src.innovation[i], aid_src.innovation_variance[i], aid_src.observation_variance[i],
					   State::vel.idx + i);
	}

	aid_src.fused = true;
	aid_src.time_last_fuse = _time_delayed_us;
	_time_last_hor_vel_fuse = _time_delayed_us;
	return true;
}

bool Ekf::fuseVelocity(estimator_aid_source3d_s &aid_src)
{
	if (aid_src.innovation_rejected) {
		aid_src.fused = false;
		return false;
	}

	for (unsigned i = 0; i < 3; i++) {
		fuseDirectStateMeasurement(aid_src.innovation[i], aid_src.innovation_variance[i], aid_src.observation_variance[i],
					   State::vel.idx + i);
	}

	aid_src.fused = true;
	aid_src.time_last_fuse = _time_delayed_us;
	_time_last_hor_vel_fuse = _time_delayed_us;
	_time_last_ver_vel_fuse = _time_delayed_us;
	return true;
}

bool Ekf::fuseHorizontalPosition(estimator_aid_source2d_s &aid_src)
{
	if (aid_src.innovation_rejected) {
		aid_src.fused = false;
		return false;
	}

	for (unsigned i = 0; i < 2; i++) {
		fuseDirectStateMeasurement(aid_src.innovation[i], aid_src.innovation_variance[i], aid_src.observation_variance[i],
					   State::pos.idx + i);
	}

	aid_src.fused = true;
	aid_src.time_last_fuse = _time_delayed_us;
	_time_last_hor_pos_fuse = _time_delayed_us;
	return true;
}

bool Ekf::fuseVerticalPosition(estimator_aid_source1d_s &aid_src)
{
	if (aid_src.innovation_rejected) {
		aid_src.fused = false;
		return false;
	}

	fuseDirectStateMeasurement(aid_src.innovation, aid_src.innovation_variance, aid_src.observation_variance,
				   State::pos.idx + 2);

	aid_src.fused = true;
	aid_src.time_last_fuse = _time_delayed_us;
	_time_last_hgt_fuse = _time_delayed_us;
	return true;
}

bool Ekf::fuseYaw(estimator_aid_source1d_s &aid_src_status, const VectorState &H_YAW, const bool reset)
{
	// An innovation variance below the observation's own means the attitude covariance has
	// gone negative somewhere: start the covariance again from its initial values.
	if (!(aid_src_status.innovation_variance >= aid_src_status.observation_variance)) {
		_fault_status.flags.bad_hdg = true;
		initialiseCovariance();
		return false;
	}

	_fault_status.flags.bad_hdg = false;

	const float innov_var = aid_src_status.innovation_variance;
	VectorState K;

	for (unsigned i = 0; i < State::size; i++) {
		float PH = 0.f;

		// H is non-zero in the attitude entries only
		for (unsigned j = 0; j < 4; j++) {
			PH += P(i, j) * H_YAW(j);
		}

		K(i) = PH / innov_var;
	}

	if (reset && (fabsf(H_YAW(2)) > FLT_EPSILON)) {
		// the whole innovation goes into the yaw error
		K(2) = 1.f / H_YAW(2);
	}

	float innovation = aid_src_status.innovation;

	if (aid_src_status.innovation_rejected) {
		_innov_check_fail_status.flags.reject_yaw = true;

		if (_control_status.flags.in_air) {
			return false;
		}

		// On the ground a heading that keeps failing is taken anyway after a while, limited to
		// the gate, and the z gyro bias is allowed to learn afresh: a vehicle that sat still
		// for long is better re-aligned than left with a stuck heading.
		const bool on_ground_long = (_time_last_in_air == 0) || isTimedOut(_time_last_in_air, kYawOnGroundTime);
		const bool not_fused_lately = (aid_src_status.time_last_fuse == 0)
					      || isTimedOut(aid_src_status.time_last_fuse, kYawRejectedRefuseTime);

		if (!(on_ground_long && not_fused_lately)) {
			return false;
		}

		const float gate = (_params.voz2_hdg_gate > 1.f) ? _params.voz2_hdg_gate : 1.f;
		const float innov_limit = gate * sqrtf(innov_var);
		innovation = math::constrain(innovation, -innov_limit, innov_limit);

		const unsigned gz = State::gyro_bias.idx + 2;

		for (unsigned k = 0; k < State::size; k++) {
			P(gz, k) = 0.f;
			P(k, gz) = 0.f;
		}

		P(gz, gz) = _params.voz2_gbias_init * _params.voz2_gbias_init;

	} else {
		_innov_check_fail_status.flags.reject_yaw = false;
	}

	measurementUpdate(K, H_YAW, aid_src_status.observation_variance, innovation);

	_time_last_heading_fuse = _time_delayed_us;
	aid_src_status.time_last_fuse = _time_delayed_us;
	aid_src_status.fused = true;
	_fault_status.flags.bad_hdg = false;
	return true;
}

} // namespace estimator
