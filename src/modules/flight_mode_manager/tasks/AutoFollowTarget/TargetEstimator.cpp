/*
 * The follow-target estimator (see TargetEstimator.hpp).
 */
#include "TargetEstimator.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <vyr_common/log.h>

using matrix::Vector3f;

namespace
{
constexpr float kMinPositionFusionIntervalMs = 500.f;
constexpr float kMinVelocityFusionIntervalMs = 100.f;
constexpr hrt_abstime kStaleAfterUs = 3000000;
constexpr float kMaxAccelerationM_s2 = 20.f;
// Lower bound for the intervals the corrections are divided by; it keeps them finite when two
// stamps coincide.
constexpr float kMinDeltaTimeS = 0.001f;
// After a long pause the state is extrapolated by at most 2 s, however long the pause was.
constexpr float kMaxPredictionDeltaTimeS = 2.f;
constexpr float kMaxFusionDeltaTimeS = 20.f;
// Smallest squared change that counts as a new measurement (2^-44 m^2: below float resolution).
constexpr float kUnchangedMeasurementSq = 5.684342e-14f;

// Seconds from earlier to later, clamped to [min_s, max_s]. The times are unsigned, so reversed
// stamps are caught before subtracting and give min_s. The difference is taken in whole
// microseconds and only then turned into a float, which could not hold a long uptime precisely. A
// pause of 2.5 s yields 2 s for the prediction.
float seconds_between(hrt_abstime later, hrt_abstime earlier, float min_s, float max_s)
{
	const float dt = later > earlier ? static_cast<float>(later - earlier) * 1e-6f : 0.f;
	return math::constrain(dt, min_s, max_s);
}
} // namespace

TargetEstimator::TargetEstimator() :
	ModuleParams(nullptr),
	ScheduledWorkItem("follow_target_estimator", vyr::wq_configurations::nav_and_controllers)
{
	// NaN stands for "not known". Zeros would pass the finiteness check in update() and be
	// published as a valid target at the local origin.
	_pos_measurement_old.setNaN();
	_vel_measurement_old.setNaN();
	_filter_states.pos_ned_est.setNaN();
	_filter_states.vel_ned_est.setNaN();
	_filter_states.acc_ned_est.setNaN();
}

TargetEstimator::~TargetEstimator()
{
	Stop();
}

bool TargetEstimator::Start()
{
	// reset() records _now as the time of the reset, so the clock is read first.
	_now = hrt_absolute_time();
	reset();
	updateParams();

	if (!_follow_target_sub.registerCallback() || !_vehicle_local_position_sub.registerCallback()) {
		VYR_ERR("target_estimator callback registration failed");
	}

	return true;
}

void TargetEstimator::Stop()
{
	// The callbacks go first: one still registered could queue the work item again after its
	// schedule has been cleared.
	_follow_target_sub.unregisterCallback();
	_vehicle_local_position_sub.unregisterCallback();
	ScheduleClear();
	Deinit();
}

void TargetEstimator::Run()
{
	// Each run arranges the next before doing its work, so the filter keeps predicting when
	// neither input publishes.
	ScheduleDelayed(kRunIntervalUs);
	update();
}

void TargetEstimator::update()
{
	_now = hrt_absolute_time();

	// The first step has no interval to predict over, so it only notes the time and publishes
	// nothing.
	if (_last_iteration_timestamp == 0) {
		_last_iteration_timestamp = _now;
		return;
	}

	const float deltatime = seconds_between(_now, _last_iteration_timestamp, kMinDeltaTimeS, kMaxPredictionDeltaTimeS);
	_last_iteration_timestamp = _now;

	if (_parameter_update_sub.updated()) {
		parameter_update_s update{};
		_parameter_update_sub.copy(&update);
		updateParams();
	}

	// Called each step, but it returns early unless the responsiveness has changed.
	update_filter_gains(_param_flw_tgt_rs.get(), _filter_gains);

	if (_vehicle_local_position_sub.update(&_vehicle_local_position)) {
		_vehicle_local_position_received = true;
	}

	// Predicting first brings the state up to now, so the residuals of a new report hold the
	// prediction error and not the motion since the last step.
	prediction_update(deltatime);

	follow_target_s follow_target;

	// update() must stay first: it fills follow_target, which is uninitialised until then. It also
	// consumes the report, so one that arrives before any local position, and hence without an
	// origin to project from, is dropped. The stamp checks turn away repeated reports and those no
	// newer than the last fused position.
	if (_follow_target_sub.update(&follow_target)
	    && follow_target.timestamp > _last_position_fusion_timestamp
	    && follow_target.timestamp != _last_follow_target_timestamp
	    && _vehicle_local_position_received) {
		measurement_update(follow_target);
	}

	// Without reports the target is taken to stand where it was last seen.
	const bool stale = _now - _last_follow_target_timestamp >= kStaleAfterUs;

	if (stale) {
		_filter_states.vel_ned_est.setZero();
		_filter_states.acc_ned_est.setZero();
	}

	const bool valid = _filter_states.pos_ned_est.isAllFinite() && _filter_states.vel_ned_est.isAllFinite()
			   && _filter_states.acc_ned_est.isAllFinite();

	// Discards a partly known state as a whole, so that the next report initialises all of it.
	// Until a first report arrives this happens in each step, and the reset time published moves
	// along with it. The invalid estimate is still published, with NaN states.
	if (!valid) {
		reset();
	}

	publish(valid, stale);
}

void TargetEstimator::update_filter_gains(float responsiveness, filter_gains_s &gains)
{
	const float r = math::constrain(responsiveness, 0.1f, 1.f);

	// The stored value starts as NaN, for which this comparison is false, so the first call always
	// computes the gains.
	if (fabsf(r - gains.responsiveness) < 1.1920929e-7f) {
		return;
	}

	// Critically damped alpha-beta-gamma gains for the position, from one smoothing factor
	// beta = r^(1/3); the velocity's alpha-beta gains from a slightly faster factor.
	const float beta = cbrtf(r);
	// For r = 0.1, beta is about 0.464 and G_p, H_p and K_p are about 0.9, 0.63 and 0.077. For r =
	// 1 all three are 0, and G_v = 0.19 and H_v = 0.01 remain, so only velocity reports correct
	// the state.
	const float one_minus_beta = 1.f - beta;
	gains.G_p = 1.f - beta * beta * beta;
	gains.H_p = 1.5f * one_minus_beta * one_minus_beta * (1.f + beta);
	gains.K_p = 0.5f * one_minus_beta * one_minus_beta * one_minus_beta;

	const float beta_v = 0.9f * beta;
	gains.G_v = 1.f - beta_v * beta_v;
	gains.H_v = (1.f - beta_v) * (1.f - beta_v);
	gains.responsiveness = r;
}

void TargetEstimator::prediction_update(float deltatime)
{
	_prediction_count++;
	filter_states_s &s = _filter_states;

	// Position has to be advanced before velocity, because p + v*dt + a*dt^2/2 needs the velocity
	// from the start of the interval. An unknown acceleration leaves motion at constant velocity,
	// and an unknown velocity leaves the position alone.
	if (s.vel_ned_est.isAllFinite()) {
		s.pos_ned_est += s.vel_ned_est * deltatime;

		if (s.acc_ned_est.isAllFinite()) {
			s.pos_ned_est += s.acc_ned_est * (0.5f * deltatime * deltatime);
		}
	}

	if (s.acc_ned_est.isAllFinite()) {
		s.vel_ned_est += s.acc_ned_est * deltatime;
	}
}

void TargetEstimator::measurement_update(const follow_target_s &follow_target)
{
	// Counts the reports that arrive here, including those that neither check below lets through.
	_fusion_count++;
	const vehicle_local_position_s &lpos = _vehicle_local_position;

	// The vehicle's local origin may have moved since the last report.
	_reference_position.initReference(lpos.ref_lat, lpos.ref_lon, lpos.ref_timestamp);

	Vector3f pos_measured;
	_reference_position.project(follow_target.lat, follow_target.lon, pos_measured(0), pos_measured(1));
	// Down is positive: with the origin at 100 m, a target at 110 m has z = -10.
	pos_measured(2) = lpos.ref_alt - follow_target.alt;
	const Vector3f vel_measured(follow_target.vx, follow_target.vy, follow_target.vz);

	filter_states_s &s = _filter_states;

	// The first report, also after a reset, becomes the state itself. The residuals below are then
	// zero, so fusing it only sets the fusion times. A sender without velocity starts the target
	// at rest.
	if (_last_follow_target_timestamp == 0) {
		s.pos_ned_est = pos_measured;
		s.vel_ned_est = vel_measured.isAllFinite() ? vel_measured : Vector3f(0.f, 0.f, 0.f);
		s.acc_ned_est.setZero();
		_pos_measurement_old = pos_measured;
		_vel_measurement_old = vel_measured;
	}

	// Kept even when nothing is fused below, since a repeated fix still shows that the sender is
	// alive and holds off the stale handling.
	_last_follow_target_timestamp = follow_target.timestamp;

	if (measurement_can_be_fused(pos_measured, _pos_measurement_old, _last_position_fusion_timestamp,
				     kMinPositionFusionIntervalMs, _now)) {
		// The interval runs between the stamps of the fused reports, not between their arrivals.
		// With the gains for r = 0.1 and 1 s between fusions, a residual of 1 m moves position by
		// 0.9 m, velocity by 0.63 m/s and acceleration by 0.15 m/s^2.
		const float dt = seconds_between(follow_target.timestamp, _last_position_fusion_timestamp, kMinDeltaTimeS,
						 kMaxFusionDeltaTimeS);
		const Vector3f residual = pos_measured - s.pos_ned_est;
		s.pos_ned_est += residual * _filter_gains.G_p;
		s.vel_ned_est += residual * (_filter_gains.H_p / dt);
		s.acc_ned_est += residual * (2.f * _filter_gains.K_p / (dt * dt));
		_pos_measurement_old = pos_measured;
		_last_position_fusion_timestamp = follow_target.timestamp;
	}

	if (measurement_can_be_fused(vel_measured, _vel_measurement_old, _last_velocity_fusion_timestamp,
				     kMinVelocityFusionIntervalMs, _now)) {
		const float dt = seconds_between(follow_target.timestamp, _last_velocity_fusion_timestamp, kMinDeltaTimeS,
						 kMaxFusionDeltaTimeS);
		// Taken after the position correction, which may just have changed the velocity, so only
		// the remaining error is corrected.
		const Vector3f residual = vel_measured - s.vel_ned_est;
		s.vel_ned_est += residual * _filter_gains.G_v;
		s.acc_ned_est += residual * (_filter_gains.H_v / dt);
		_vel_measurement_old = vel_measured;
		_last_velocity_fusion_timestamp = follow_target.timestamp;
	}

	const float acc_norm = s.acc_ned_est.norm();

	// Scales the whole vector, which keeps its direction: (30, 40, 0) has norm 50 and becomes (12,
	// 16, 0).
	if (acc_norm > kMaxAccelerationM_s2) {
		s.acc_ned_est *= kMaxAccelerationM_s2 / acc_norm;
	}
}

bool TargetEstimator::measurement_can_be_fused(const Vector3f &current_measurement,
		const Vector3f &previous_measurement, hrt_abstime last_fusion_timestamp, float min_interval_ms, hrt_abstime now)
{
	if (!current_measurement.isAllFinite()) {
		return false;
	}

	// In whole microseconds: a float millisecond count would blur the boundary.
	const hrt_abstime since_fusion_us = now > last_fusion_timestamp ? now - last_fusion_timestamp : 0;
	const hrt_abstime min_interval_us = static_cast<hrt_abstime>(min_interval_ms * 1000.f);

	// Exactly the minimum interval is still too early: a position 500 ms after the last is
	// refused. A fusion time later than now counts as no time passed and is refused too.
	if (since_fusion_us <= min_interval_us) {
		return false;
	}

	const bool changed = !previous_measurement.isAllFinite()
			     || (current_measurement - previous_measurement).norm_squared() > kUnchangedMeasurementSq;
	// An unchanged value is accepted after more than 1 s for position or 200 ms for velocity, so a
	// target that really stands still goes on correcting the estimate.
	return changed || since_fusion_us > 2 * min_interval_us;
}

void TargetEstimator::reset()
{
	_last_filter_reset_timestamp = _now;
	_filter_states.pos_ned_est.setNaN();
	_filter_states.vel_ned_est.setNaN();
	_filter_states.acc_ned_est.setNaN();
	_pos_measurement_old.setNaN();
	_vel_measurement_old.setNaN();
	// Zero times make the next report count as the first one and let both of its measurements pass
	// as long overdue. Gains, counters, map reference and the time of the last step survive a
	// reset.
	_last_position_fusion_timestamp = 0;
	_last_velocity_fusion_timestamp = 0;
	_last_follow_target_timestamp = 0;
}

void TargetEstimator::publish(bool valid, bool stale)
{
	follow_target_estimator_s out{};
	out.timestamp = _now;
	out.last_filter_reset_timestamp = _last_filter_reset_timestamp;
	out.lat_est = NAN;
	out.lon_est = NAN;

	const filter_states_s &s = _filter_states;

	// Latitude and longitude stay NaN until there is both a horizontal position and an origin to
	// convert it with.
	if (isfinite(s.pos_ned_est(0)) && isfinite(s.pos_ned_est(1)) && _reference_position.isInitialized()) {
		_reference_position.reproject(s.pos_ned_est(0), s.pos_ned_est(1), out.lat_est, out.lon_est);
	}

	// The inverse of the conversion in measurement_update(); an unknown position makes this NaN as
	// well.
	out.alt_est = _vehicle_local_position.ref_alt - s.pos_ned_est(2);
	s.pos_ned_est.copyTo(out.pos_est);
	s.vel_ned_est.copyTo(out.vel_est);
	s.acc_ned_est.copyTo(out.acc_est);
	out.prediction_count = _prediction_count;
	out.fusion_count = _fusion_count;
	out.valid = valid;
	out.stale = stale;
	_follow_target_estimator_pub.publish(out);
}
