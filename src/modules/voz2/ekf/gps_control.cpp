/*
 * GNSS horizontal position and velocity: the quality gate, the observations with the antenna
 * lever arm, the start, continue, reset and stop rules of both fusions, and the heading rescue
 * by the yaw estimator (alignment on the ground without a magnetometer, emergency reset in
 * flight when the heading is found wrong).
 */
#include "ekf.h"

#include <cfloat>
#include <cmath>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
constexpr uint64_t kGnssIntermittentUs = 1000000;
constexpr float kYawFailureLimit = 0.43633232f; // 25 deg
// Compared with the sum of the north and east test ratios: 0.1 + 0.1 = 0.2 lets fusion start from
// the current state, while 0.2 + 0.1 = 0.3 does not, although each axis alone is well inside its
// gate.
constexpr float kStartTestRatioSumMax = 0.25f;

bool hasBit(int32_t word, GnssCtrl bit) { return (word & static_cast<int32_t>(bit)) != 0; }
} // namespace

// Takes at most one GNSS sample per delayed IMU sample. The records are computed first, then the
// heading is settled, and velocity and position fusion come last, so that they see a heading
// aligned in this same step. The ring must be allocated before the call, since it is read without
// a null test.
void Ekf::controlGpsFusion(const imuSample &imu_delayed)
{
	auto &flags = _control_status.flags;

	// The bias is handed over only while no axis is inhibited; with even one axis held, the
	// estimator is given no new value.
	if (!_gyro_bias_inhibit[0] && !_gyro_bias_inhibit[1] && !_gyro_bias_inhibit[2]) {
		_yawEstimator.setGyroBias(_state.gyro_bias, flags.vehicle_at_rest);
	}

	_yawEstimator.predict(imu_delayed.delta_ang, imu_delayed.delta_ang_dt, imu_delayed.delta_vel,
			      imu_delayed.delta_vel_dt, flags.in_air && !flags.vehicle_at_rest);

	_gps_intermittent = !isNewestSampleRecent(_time_last_gps_buffer_push, kGnssIntermittentUs);

	_gps_data_ready = _gps_buffer->pop_first_older_than(imu_delayed.time_us, &_gps_sample_delayed);

	if (_gps_data_ready) {
		// Kept from before the run, so that the event is raised just on the change from not passed
		// to passed.
		const bool initial_checks_passed_prev = _gnss_checks.initialChecksPassed();

		if (_gnss_checks.run(_gps_sample_delayed, _time_delayed_us)) {
			if (!initial_checks_passed_prev && _gnss_checks.initialChecksPassed()) {
				_information_events.flags.gps_checks_passed = true;
			}

		} else {
			// Ends the step once the records are updated: a failing sample is neither fused nor
			// used for a reset, yet fusion stays active until no sample has passed for
			// reset_timeout_max.
			_gps_data_ready = false;

			if ((flags.gnss_vel || flags.gnss_pos)
			    && isTimedOut(_gnss_checks.timeLastPassUs(), _params.reset_timeout_max)) {
				stopGnssFusion();
			}
		}

		// a failing sample still shows its innovations
		updateGnssPos(_gps_sample_delayed, _aid_src_gnss_pos);
		updateGnssVel(imu_delayed, _gps_sample_delayed, _aid_src_gnss_vel);

	} else if ((flags.gnss_vel || flags.gnss_pos)
		   && !isNewestSampleRecent(_time_last_gps_buffer_push, _params.reset_timeout_max)) {
		// No sample was popped, so the silence is measured from the last push into the ring and
		// not from the last passed check.
		stopGnssFusion();
	}

	if (!_gps_data_ready) {
		return;
	}

	if (hasBit(_params.voz2_gps_ctrl, GnssCtrl::YAW) && !flags.gnss_yaw_fault) {
		controlGnssYawFusion(_gps_sample_delayed);

	} else {
		// Also reached at the next ready sample after an emergency reset has raised
		// gnss_yaw_fault, which is how a GNSS heading found wrong leaves the fusion.
		stopGnssYawFusion();
	}

	controlGnssYawEstimator(_aid_src_gnss_vel);

	// The heading is wrong in flight: horizontal velocity has not been fused for over a second,
	// although it was fused after take-off. Re-base heading, velocity and position together.
	bool do_vel_pos_reset = false;

	if (!flags.gnss_fault && (flags.gnss_vel || flags.gnss_pos) && flags.in_air && isYawFailure()
	    && (_time_last_hor_vel_fuse != 0)
	    && (_time_last_hor_vel_fuse + _params.EKFGSF_reset_delay < _time_delayed_us)
	    && (_time_last_hor_vel_fuse > _time_last_on_ground_us)) {
		do_vel_pos_reset = tryYawEmergencyReset();
	}

	// Velocity goes first: a gnss_fault raised by the position step therefore stops velocity at
	// the next ready sample, and one cleared there lets velocity start again no sooner than that.
	controlGnssVelFusion(_aid_src_gnss_vel, do_vel_pos_reset);
	controlGnssPosFusion(_aid_src_gnss_pos, do_vel_pos_reset);
}

// Observations ---------------------------------------------------------------------------------

void Ekf::updateGnssVel(const imuSample &imu_sample, const gnssSample &gnss_sample, estimator_aid_source3d_s &aid_src)
{
	// the antenna moves with the body's rotation about the IMU
	const Vector3f angular_velocity = imu_sample.delta_ang / imu_sample.delta_ang_dt - _state.gyro_bias;
	const Vector3f pos_offset_body = _params.gps_pos_body - _params.imu_pos_body;
	const Vector3f vel_offset_earth = _R_to_earth * angular_velocity.cross(pos_offset_body);
	const Vector3f velocity = gnss_sample.vel - vel_offset_earth;

	const float noise = fmaxf(gnss_sample.sacc, _params.voz2_gps_v_noise);
	// The vertical variance is 2.25 times the horizontal, a standard deviation 1.5 times larger.
	// These fixed values equal the formula below at 0.01 m/s, so a zero accuracy without a noise
	// floor still leaves a positive variance.
	Vector3f obs_var(1e-4f, 1e-4f, 2.25e-4f);

	if (noise > 0.01f) {
		obs_var = Vector3f(noise * noise, noise * noise, 2.25f * noise * noise);
	}

	const Vector3f innovation = _state.vel - velocity;
	const Vector3f innov_var = getStateVariance<State::vel>() + obs_var;
	const float gate = fmaxf(_params.voz2_gps_v_gate, 1.f);

	updateAidSourceStatus(aid_src, gnss_sample.time_us, velocity, obs_var, innovation, innov_var, gate);

	// While the vertical accelerometer is known bad, a down velocity that alone fails its test
	// is taken limited to the gate rather than dropped.
	if (_fault_status.flags.bad_acc_vertical && (aid_src.test_ratio[2] > 1.f) && (aid_src.test_ratio[0] < 1.f)
	    && (aid_src.test_ratio[1] < 1.f) && (gnss_sample.sacc < _params.voz2_req_sacc)) {
		// The gate times the innovation's standard deviation: with a gate of 5 and a variance of
		// 0.04 the limit is 5 * 0.2 = 1 m/s, and an innovation of 3 becomes 1. The test ratio
		// keeps its value above 1; only the rejection mark is cleared.
		const float limit = gate * sqrtf(aid_src.innovation_variance[2]);
		aid_src.innovation[2] = math::constrain(aid_src.innovation[2], -limit, limit);
		aid_src.innovation_rejected = false;
	}
}

void Ekf::updateGnssPos(const gnssSample &gnss_sample, estimator_aid_source2d_s &aid_src)
{
	const Vector3f pos_offset_body = _params.gps_pos_body - _params.imu_pos_body;
	const Vector3f pos_offset_earth = _R_to_earth * pos_offset_body;
	const LatLonAlt measurement(gnss_sample.lat, gnss_sample.lon, gnss_sample.alt);
	const LatLonAlt corrected = measurement + (-pos_offset_earth);

	const Vector3f offset = _gpos - corrected;
	const Vector2f innovation(offset(0), offset(1));

	float noise = fmaxf(gnss_sample.hacc, _params.voz2_gps_p_noise);

	if (!isOtherSourceOfHorizontalAidingThan(_control_status.flags.gnss_pos)) {
		// the only aiding: a poor accuracy report must not let the position float away
		noise = fminf(noise, _params.voz2_noaid_noise);
	}

	// Keeps at least 1 cm of standard deviation, so that an accuracy of 0 cannot make the variance
	// zero.
	const float var = fmaxf(noise * noise, 1e-4f);
	const Vector2f obs_var(var, var);
	const Vector2f innov_var(P(State::pos.idx, State::pos.idx) + var, P(State::pos.idx + 1, State::pos.idx + 1) + var);

	// Degrees stay in double: near 47 deg neighbouring floats are about 4e-6 deg apart, roughly
	// 0.4 m on the ground.
	updateAidSourceStatus(aid_src, gnss_sample.time_us,
			      matrix::Vector2<double>(corrected.latitude_deg(), corrected.longitude_deg()),
			      obs_var, innovation, innov_var, fmaxf(_params.voz2_gps_p_gate, 1.f));
}

// Velocity and position fusion ----------------------------------------------------------------

void Ekf::controlGnssVelFusion(estimator_aid_source3d_s &aid_src, const bool force_reset)
{
	auto &flags = _control_status.flags;
	const bool continuing = hasBit(_params.voz2_gps_ctrl, GnssCtrl::VEL) && flags.tilt_align && flags.yaw_align
				&& !flags.gnss_fault && !flags.gnss_hgt_fault;

	if (flags.gnss_vel) {
		if (!continuing) {
			stopGnssVelFusion();
			return;
		}

		fuseVelocity(aid_src);

		if (isTimedOut(aid_src.time_last_fuse, _params.reset_timeout_max) || force_reset) {
			// A forced reset goes ahead even where another velocity source would refuse it,
			// because the velocity was estimated with a wrong heading.
			if (isGnssVelResetAllowed() || force_reset) {
				resetVelocityToGnss(aid_src);

			} else {
				stopGnssVelFusion();
			}
		}

		return;
	}

	if (!continuing || !_gnss_checks.passed()) {
		return;
	}

	bool start = false;

	if (force_reset) {
		resetVelocityToGnss(aid_src);
		start = true;

	} else {
		// When the heading was aligned only in this step, the velocity state still stems from the
		// old heading. The previous flags then rule out a start by fusion, and the reset below is
		// taken if it is permitted.
		if (_control_status_prev.flags.yaw_align
		    && (aid_src.test_ratio[0] + aid_src.test_ratio[1] < kStartTestRatioSumMax)) {
			start = fuseVelocity(aid_src);
		}

		if (!start && isGnssVelResetAllowed()) {
			resetVelocityToGnss(aid_src);
			start = true;
		}
	}

	if (start) {
		_information_events.flags.starting_gps_fusion = true;
		flags.gnss_vel = true;
	}
}

void Ekf::controlGnssPosFusion(estimator_aid_source2d_s &aid_src, const bool force_reset)
{
	auto &flags = _control_status.flags;
	const bool enabled = hasBit(_params.voz2_gps_ctrl, GnssCtrl::HPOS);
	const bool continuing = enabled && flags.tilt_align && flags.yaw_align && !flags.gnss_hgt_fault;

	if (flags.gnss_pos) {
		if (!continuing) {
			stopGnssPosFusion();
			return;
		}

		fuseHorizontalPosition(aid_src);

		if (isTimedOut(aid_src.time_last_fuse, _params.reset_timeout_max) || force_reset) {
			if (isGnssPosResetAllowed()) {
				resetHorizontalPositionToGnss(aid_src);

			} else {
				stopGnssPosFusion();
				// From here on both reset permissions are refused, and velocity fusion stops at
				// the next ready sample; the start branch below clears the mark.
				flags.gnss_fault = true;
			}
		}

		return;
	}

	if (!continuing) {
		// the first good position sets the local origin even before fusion may start
		if (enabled && _gnss_checks.passed() && !_local_origin_lat_lon.isInitialized()) {
			resetHorizontalPositionToGnss(aid_src);
		}

		return;
	}

	if (!_gnss_checks.passed()) {
		return;
	}

	const bool origin_set = _local_origin_lat_lon.isInitialized();
	bool start = false;

	if (!force_reset && _control_status_prev.flags.yaw_align && origin_set
	    && (aid_src.test_ratio[0] + aid_src.test_ratio[1] < kStartTestRatioSumMax)) {
		start = fuseHorizontalPosition(aid_src);
	}

	// A missing origin overrides the permission. With an origin set and gnss_fault raised the
	// reset is refused, so the way back is the fused start above, once the position agrees with
	// the state again.
	if (!start && (isGnssPosResetAllowed() || !origin_set)) {
		resetHorizontalPositionToGnss(aid_src);
		start = true;
	}

	if (start) {
		_information_events.flags.starting_gps_fusion = true;
		flags.gnss_pos = true;
		flags.gnss_fault = false;
	}
}

// Reset permissions ---------------------------------------------------------------------------

bool Ekf::isGnssVelResetAllowed() const
{
	const auto &flags = _control_status.flags;

	if (flags.gnss_fault) {
		return false;
	}

	switch (static_cast<GnssMode>(_params.voz2_gps_mode)) {
	case GnssMode::kAuto:
		// The flag of the fusion being asked about is passed in, so that GNSS velocity does not
		// count as a source other than itself.
		if (!isOtherSourceOfHorizontalVelocityAidingThan(flags.gnss_vel)) {
			return true;
		}

		// Another source gives velocity, but during wind dead reckoning a reset is allowed all the
		// same.
		return flags.wind_dead_reckoning;

	case GnssMode::kDeadReckoning:
		return !isOtherSourceOfHorizontalAidingThan(flags.gnss_vel);
	}

	// Mode values outside the two cases land here and permit the reset.
	return true;
}

// Differs from the velocity rule in auto mode: only other position sources count, so optical flow
// does not stand in the way, and wind dead reckoning makes no exception.
bool Ekf::isGnssPosResetAllowed() const
{
	const auto &flags = _control_status.flags;

	if (flags.gnss_fault) {
		return false;
	}

	switch (static_cast<GnssMode>(_params.voz2_gps_mode)) {
	case GnssMode::kAuto:
		return !isOtherSourceOfHorizontalPositionAidingThan(flags.gnss_pos);

	case GnssMode::kDeadReckoning:
		return !isOtherSourceOfHorizontalAidingThan(flags.gnss_pos);
	}

	return true;
}

// Refuses only in dead-reckoning mode, with barometer, range finder or vision height in use and a
// finite origin altitude.
bool Ekf::isGnssHgtResetAllowed() const
{
	if (static_cast<GnssMode>(_params.voz2_gps_mode) == GnssMode::kDeadReckoning) {
		const auto &flags = _control_status.flags;

		if (flags.baro_hgt || flags.rng_hgt || flags.ev_hgt) {
			// another height source carries the height once the origin is set
			return !std::isfinite(_local_origin_alt);
		}
	}

	return true;
}

// Resets and stops ----------------------------------------------------------------------------

void Ekf::resetAidSourceStatusZeroInnovation(estimator_aid_source1d_s &status) const
{
	// Counts the reset as a fusion, which restarts the timeout; otherwise the next sample could
	// find it expired and reset again.
	status.time_last_fuse = _time_delayed_us;
	status.innovation = 0.f;
	status.innovation_filtered = 0.f;
	status.innovation_variance = status.observation_variance;
	status.test_ratio = 0.f;
	status.test_ratio_filtered = 0.f;
	status.innovation_rejected = false;
	status.fused = true;
}

// N must match the length of the record's arrays. The observation, its variance and the sample
// time are left as they are.
template<typename Record, size_t N>
static void zeroInnovation(Record &status, const uint64_t time_us)
{
	status.time_last_fuse = time_us;

	for (size_t i = 0; i < N; i++) {
		status.innovation[i] = 0.f;
		status.innovation_filtered[i] = 0.f;
		status.innovation_variance[i] = status.observation_variance[i];
		status.test_ratio[i] = 0.f;
		status.test_ratio_filtered[i] = 0.f;
	}

	status.innovation_rejected = false;
	status.fused = true;
}

void Ekf::resetAidSourceStatusZeroInnovation(estimator_aid_source2d_s &status) const
{
	zeroInnovation<estimator_aid_source2d_s, 2>(status, _time_delayed_us);
}

void Ekf::resetAidSourceStatusZeroInnovation(estimator_aid_source3d_s &status) const
{
	zeroInnovation<estimator_aid_source3d_s, 3>(status, _time_delayed_us);
}

// Works from the record, so updateGnssVel must have filled it for the current sample; the state
// lands on the velocity already corrected for the antenna arm.
void Ekf::resetVelocityToGnss(estimator_aid_source3d_s &aid_src)
{
	_information_events.flags.reset_vel_to_gps = true;
	resetHorizontalVelocityTo(Vector2f(aid_src.observation[0], aid_src.observation[1]),
				  Vector2f(aid_src.observation_variance[0], aid_src.observation_variance[1]));
	resetVerticalVelocityTo(aid_src.observation[2], aid_src.observation_variance[2]);
	resetAidSourceStatusZeroInnovation(aid_src);
}

void Ekf::resetHorizontalPositionToGnss(estimator_aid_source2d_s &aid_src)
{
	_information_events.flags.reset_pos_to_gps = true;
	resetLatLonTo(aid_src.observation[0], aid_src.observation[1],
		      aid_src.observation_variance[0] + aid_src.observation_variance[1]);
	resetAidSourceStatusZeroInnovation(aid_src);
}

void Ekf::stopGnssVelFusion()
{
	if (_control_status.flags.gnss_vel) {
		_control_status.flags.gnss_vel = false;

		// The checks start over when the last of the two fusions ends. In stopGnssFusion velocity
		// stops first and leaves them alone if position is active; position then finds velocity
		// off and resets them.
		if (!_control_status.flags.gnss_pos) {
			_gnss_checks.reset();
		}
	}
}

void Ekf::stopGnssPosFusion()
{
	if (_control_status.flags.gnss_pos) {
		_control_status.flags.gnss_pos = false;

		if (!_control_status.flags.gnss_vel) {
			_gnss_checks.reset();
		}
	}
}

void Ekf::stopGnssFusion()
{
	stopGnssVelFusion();
	stopGnssPosFusion();
	stopGpsHgtFusion();
	stopGnssYawFusion();
	_yawEstimator.reset();
}

// Heading rescue ------------------------------------------------------------------------------

void Ekf::controlGnssYawEstimator(estimator_aid_source3d_s &aid_src_vel)
{
	// The estimator takes the observation variance as its accuracy, and is fed only while
	// that variance is below the required speed accuracy.
	const Vector2f vel_ne(aid_src_vel.observation[0], aid_src_vel.observation[1]);
	const float vel_var = aid_src_vel.observation_variance[0];

	// The negated comparisons turn away a NaN variance too; a variance of 0 is refused as well.
	if (!(vel_var > 0.f) || !(vel_var < _params.voz2_req_sacc) || !vel_ne.isAllFinite()) {
		return;
	}

	_yawEstimator.fuseVelocity(vel_ne, vel_var, _control_status.flags.in_air);

	auto &flags = _control_status.flags;
	const bool gnss_used = hasBit(_params.voz2_gps_ctrl, GnssCtrl::HPOS) || hasBit(_params.voz2_gps_ctrl, GnssCtrl::VEL);

	// Serves the first alignment only; a heading already aligned is left to the emergency reset.
	// No heading source is marked faulty here.
	if (gnss_used && flags.tilt_align && !flags.yaw_align && isYawEmergencyEstimateAvailable()) {
		resetQuatStateYaw(_yawEstimator.getYaw(), _yawEstimator.getYawVar());
		flags.yaw_align = true;
		_information_events.flags.yaw_aligned_to_imu_gps = true;
	}
}

// An error limit of 0.262 rad becomes a variance limit of 0.0686. A zero or NaN variance fails the
// comparisons and counts as no estimate.
bool Ekf::isYawEmergencyEstimateAvailable() const
{
	const float yaw_var = _yawEstimator.getYawVar();
	return _yawEstimator.isActive() && (yaw_var > 0.f)
	       && (yaw_var < _params.EKFGSF_yaw_err_max * _params.EKFGSF_yaw_err_max);
}

bool Ekf::isYawFailure() const
{
	if (!isYawEmergencyEstimateAvailable()) {
		return false;
	}

	// Wrapped, so that headings of 3.1 and -3.1 rad differ by 0.08 rad and not by 6.2.
	const float yaw_error = matrix::wrap_pi(math::Utilities::getEulerYaw(_R_to_earth) - _yawEstimator.getYaw());
	return fabsf(yaw_error) > kYawFailureLimit;
}

void Ekf::resetYawToEKFGSF()
{
	resetQuatStateYaw(_yawEstimator.getYaw(), _yawEstimator.getYawVar());
	_control_status.flags.yaw_align = true;
	_information_events.flags.yaw_aligned_to_imu_gps = true;
}

// True makes controlGpsFusion force the velocity and position resets in the same step; on false
// neither the heading nor a fault flag has been touched.
bool Ekf::tryYawEmergencyReset()
{
	if (!isYawEmergencyEstimateAvailable()) {
		return false;
	}

	resetYawToEKFGSF();

	// Every heading source in use is not trusted any more. That includes a magnetometer whose
	// heading use was only withheld because it disagreed with the heading: left unmarked, it
	// would take up heading fusion again as soon as north-east aiding pauses and turn the
	// heading back to its own.
	auto &flags = _control_status.flags;

	if (flags.mag_hdg || flags.mag_3D || (flags.mag && !flags.mag_heading_consistent)) {
		flags.mag_fault = true;
	}

	if (flags.gnss_yaw) {
		flags.gnss_yaw_fault = true;
	}

	if (flags.ev_yaw) {
		flags.ev_yaw_fault = true;
	}

	return true;
}

} // namespace estimator
