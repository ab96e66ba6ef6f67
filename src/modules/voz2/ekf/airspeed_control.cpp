/*
 * True airspeed from a pitot sensor: an observation of the speed relative to the air, which with
 * the velocity gives the wind. It corrects the wind only, except while the filter has no other
 * velocity aiding (wind dead reckoning), when it carries the whole solution.
 */
#include "ekf.h"

#include <cfloat>
#include <cmath>

#include <lib/mathlib/math/Functions.hpp>
#include <matrix/RotationUtilities.hpp>
#include <voz2_sym/sym_models.hpp>

namespace estimator
{
namespace
{
constexpr uint64_t kWindTimeoutUs = 10000000;
constexpr float kSideslipVarAtReset = 0.06853893f; // (15 deg)^2 in rad^2
} // namespace

// Handles at most one airspeed sample per call. The order matters: the wind flag is expired first,
// because the start logic below uses it to choose between keeping and resetting the wind. The
// innovation comes next, since its test ratio decides whether fusion may start.
void Ekf::controlAirDataFusion(const imuSample &imu_delayed)
{
	auto &flags = _control_status.flags;

	if (flags.fake_pos || (isTimedOut(_aid_src_airspeed.time_last_fuse, kWindTimeoutUs)
			       && isTimedOut(_aid_src_sideslip.time_last_fuse, kWindTimeoutUs) && (_params.voz2_drag_ctrl == 0))) {
		flags.wind = false;
	}

	if (flags.wind && _external_wind_init) {
		// The external estimate has done its job once the wind is being estimated. Until then the
		// flag keeps a starting airspeed fusion from overwriting that wind.
		_external_wind_init = false;
	}

	// The yaw estimator's AHRS corrects for the centripetal acceleration of coordinated turns:
	// a fixed-wing vehicle in flight without airspeed fusion gives it the assumed airspeed.
	if (flags.fixed_wing) {
		if (flags.in_air && !flags.vehicle_at_rest) {
			if (!flags.fuse_aspd) {
				_yawEstimator.setTrueAirspeed(_params.voz2_gsf_tas);
			}

		} else {
			_yawEstimator.setTrueAirspeed(0.f);
		}
	}

	if (_params.voz2_arsp_thr <= 0.f) {
		stopAirspeedFusion();
		return;
	}

	if ((_airspeed_buffer == nullptr)
	    || !_airspeed_buffer->pop_first_older_than(imu_delayed.time_us, &_airspeed_sample_delayed)) {
		// A gap between samples is normal, as the sensor is slower than the filter. Fusion ends
		// only when the last sample taken is too old.
		if (flags.fuse_aspd && isTimedOut(_airspeed_sample_delayed.time_us, kWindTimeoutUs)) {
			stopAirspeedFusion();
		}

		return;
	}

	const airspeedSample &airspeed_sample = _airspeed_sample_delayed;
	estimator_aid_source1d_s &aid_src = _aid_src_airspeed;

	// Computed before the in-air check, so innovation and rejection status are also up to date on
	// the ground, where nothing is fused.
	updateAirspeed(airspeed_sample, aid_src);
	_innov_check_fail_status.flags.reject_airspeed = aid_src.innovation_rejected;

	if (!flags.in_air) {
		stopAirspeedFusion();
		return;
	}

	// Continuing does not ask for consistency: once fusion runs, fuseAirspeed() skips rejected
	// samples and the timeout below ends it if they persist. Starting asks for both.
	const bool continuing = (airspeed_sample.true_airspeed > _params.voz2_arsp_thr) && !flags.fake_pos;
	const bool consistent = (aid_src.test_ratio > 0.f) && (aid_src.test_ratio < 1.f);
	const bool starting = continuing && consistent;

	if (flags.fuse_aspd) {
		if (continuing) {
			fuseAirspeed(airspeed_sample, aid_src);
			_yawEstimator.setTrueAirspeed(airspeed_sample.true_airspeed);

			// Checked after the fusion attempt, so a sample accepted just now renews the time.
			// Only 10 s without an accepted sample stop the fusion.
			if (isTimedOut(aid_src.time_last_fuse, kWindTimeoutUs)) {
				stopAirspeedFusion();
			}

		} else {
			stopAirspeedFusion();
		}

		return;
	}

	if (!starting) {
		return;
	}

	// Wind and velocity can't both be derived from one airspeed, so the better known one is kept:
	// a known wind stays as it is, during inertial dead reckoning the velocity is reset from the
	// wind, otherwise the wind is reset from the velocity. The starting sample itself is not
	// fused; that begins with the next one.
	if (flags.wind && !flags.inertial_dead_reckoning) {
		// the wind is known: only start

	} else if (flags.inertial_dead_reckoning) {
		resetVelUsingAirspeed(airspeed_sample);

	} else if (!_synthetic_airspeed && !_external_wind_init) {
		const Vector2f wind_var(P(State::wind_vel.idx, State::wind_vel.idx),
					P(State::wind_vel.idx + 1, State::wind_vel.idx + 1));

		if (!flags.wind || (wind_var.norm() > sq(_params.initial_wind_uncertainty))) {
			resetWindUsingAirspeed(airspeed_sample);
			// The reset counts as a fusion. Otherwise the timeout at the top could clear the wind
			// flag again in the next step.
			aid_src.time_last_fuse = _time_delayed_us;
		}
	}

	flags.wind = true;
	flags.fuse_aspd = true;
}

float Ekf::airspeedObservationVariance(const airspeedSample &airspeed_sample) const
{
	// The noise is given for equivalent airspeed and scaled to true airspeed: 1.4 m/s at a factor
	// of 1 gives 1.96 m^2/s^2. The limits keep the variance at or above (0.5 * 0.9)^2, so it can't
	// be zero.
	return sq(math::constrain(_params.voz2_eas_noise, 0.5f, 5.f) * math::constrain(airspeed_sample.eas2tas, 0.9f, 10.f));
}

void Ekf::updateAirspeed(const airspeedSample &airspeed_sample, estimator_aid_source1d_s &aid_src) const
{
	const float R = airspeedObservationVariance(airspeed_sample);
	float innovation = 0.f;
	float innovation_variance = 0.f;
	sym::ComputeAirspeedInnovAndInnovVar(_state.vector(), P, airspeed_sample.true_airspeed, R, FLT_EPSILON, &innovation,
					     &innovation_variance);

	updateAidSourceStatus(aid_src, airspeed_sample.time_us, airspeed_sample.true_airspeed, R, innovation,
			      innovation_variance, fmaxf(_params.voz2_tas_gate, 1.f));
}

void Ekf::fuseAirspeed(const airspeedSample &airspeed_sample, estimator_aid_source1d_s &aid_src)
{
	// Leaves `time_last_fuse` alone, which lets the timeouts run while samples are being rejected.
	if (aid_src.innovation_rejected) {
		return;
	}

	const auto &flags = _control_status.flags;

	// The innovation variance is the observation variance plus the projected state variance, so a
	// smaller value means that the covariance is no longer valid. The sample is then used for a
	// reset at most, not fused.
	if ((aid_src.innovation_variance < aid_src.observation_variance) || (aid_src.innovation_variance < FLT_EPSILON)) {
		_fault_status.flags.bad_airspeed = true;

		// During wind dead reckoning airspeed corrects all states, so the whole covariance is
		// started afresh; otherwise only the wind is affected and resetting it is enough.
		if (flags.wind_dead_reckoning) {
			initialiseCovariance();
			_state.wind_vel.setZero();

		} else {
			resetWindUsingAirspeed(airspeed_sample);
		}

		return;
	}

	_fault_status.flags.bad_airspeed = false;

	VectorState H;
	sym::ComputeAirspeedH(_state.vector(), FLT_EPSILON, &H);
	VectorState K = computeKalmanGain(H, aid_src.innovation_variance);

	if (!flags.wind_dead_reckoning) {
		keepWindGainsOnly(K);
	}

	// Outside wind dead reckoning this leaves no gain at all, so the state stays unchanged
	// although the sample still counts as fused and renews the timeout.
	if (_synthetic_airspeed) {
		// a synthetic airspeed carries no information about the wind
		K(State::wind_vel.idx) = 0.f;
		K(State::wind_vel.idx + 1) = 0.f;
	}

	measurementUpdate(K, H, aid_src.observation_variance, aid_src.innovation);

	aid_src.fused = true;
	aid_src.time_last_fuse = _time_delayed_us;

	if (flags.wind_dead_reckoning) {
		// Airspeed is the horizontal velocity aiding in this mode, so it has to renew that time as
		// well.
		_time_last_hor_vel_fuse = _time_delayed_us;
	}
}

void Ekf::keepWindGainsOnly(VectorState &K) const
{
	for (unsigned i = 0; i < State::size; i++) {
		if ((i != State::wind_vel.idx) && (i != State::wind_vel.idx + 1)) {
			K(i) = 0.f;
		}
	}
}

void Ekf::stopAirspeedFusion()
{
	// Only the flag falls. The wind state and the wind flag stay, so a restart can go on from the
	// known wind.
	_control_status.flags.fuse_aspd = false;
}

void Ekf::resetWindUsingAirspeed(const airspeedSample &airspeed_sample)
{
	const float yaw = math::Utilities::getEulerYaw(_R_to_earth);
	const float c = cosf(yaw);
	const float s = sinf(yaw);
	const float tas = airspeed_sample.true_airspeed;

	// Takes the air velocity to lie along the heading, without sideslip. The error of that
	// assumption enters through the variance across the heading below.
	_state.wind_vel = Vector2f(_state.vel(0) - tas * c, _state.vel(1) - tas * s);

	const float R = airspeedObservationVariance(airspeed_sample);
	// `m` and `f` are the variances across the heading from sideslip and from yaw; both angles act
	// over the length of the airspeed vector, hence the factor of its square.
	const float m = sq(tas) * kSideslipVarAtReset;
	const float f = sq(tas) * getRotVarNed()(2);
	const unsigned wn = State::wind_vel.idx;
	const unsigned we = State::wind_vel.idx + 1;
	const float var_vn = P(State::vel.idx, State::vel.idx);
	const float var_ve = P(State::vel.idx + 1, State::vel.idx + 1);

	matrix::Vector<float, 2> zero{};
	// Has to come before the assignments below, as it sets the wind variances to zero.
	resetStateCovariance<State::wind_vel>(zero);
	// Turns the variances along (R) and across (m + f) the heading into north and east and adds
	// the velocity variance. Heading east, s = 1 and c = 0, so north receives m + f and east
	// receives R.
	P(wn, wn) = var_vn + R * c * c + (m + f) * s * s;
	P(we, we) = var_ve + R * s * s + (m + f) * c * c;
	P(wn, we) = (R - m - f) * s * c;
	P(we, wn) = P(wn, we);

	// The stored innovation was computed with the old wind and no longer applies.
	resetAidSourceStatusZeroInnovation(_aid_src_airspeed);
}

void Ekf::resetVelUsingAirspeed(const airspeedSample &airspeed_sample)
{
	const float yaw = math::Utilities::getEulerYaw(_R_to_earth);
	// The inverse of the wind reset: wind plus airspeed along the heading gives the ground
	// velocity. It is therefore only as good as the wind estimate and the yaw.
	const Vector2f vel(_state.wind_vel(0) + airspeed_sample.true_airspeed * cosf(yaw),
			   _state.wind_vel(1) + airspeed_sample.true_airspeed * sinf(yaw));
	resetHorizontalVelocityTo(vel, Vector2f(NAN, NAN));
	_aid_src_airspeed.time_last_fuse = _time_delayed_us;
}

} // namespace estimator
