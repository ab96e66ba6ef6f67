/*
 * Magnetometer control: when the field may be used, how (heading only, all three axes, or the
 * magnetic states alone), declination fusion while nothing else observes the horizontal field
 * direction, the in-flight alignment above the ground's magnetic anomalies, and the world
 * magnetic model values the checks compare against.
 */
#include "ekf.h"

#include <cfloat>
#include <cmath>

#include <lib/mathlib/math/Functions.hpp>
#include <lib/world_magnetic_model/geo_mag_declination.h>
#include <voz2_sym/sym_models.hpp>

namespace estimator
{
namespace
{
// Serves two tests: how old the newest buffered sample may be before fusion stops, and how large a
// gap between two popped samples restarts the low-pass filter.
constexpr uint64_t kMagLostUs = 1000000;
constexpr uint64_t kWmmRecheckUs = 10000000;
constexpr float kMagAnomaliesHaglMax = 1.5f;   // m; below it the ground disturbs the field
constexpr float kDegToRad = 0.017453292f;
// The stored model values are replaced once an angle has changed by more than this (1 degree) or
// the strength by more than the limit below, since a replacement can reset the magnetic states.
constexpr float kWmmAngleChangeMin = 0.017453292f; // rad
constexpr float kWmmStrengthChangeMin = 0.01f;     // gauss
constexpr float kDeclVarianceModel = 0.5f;          // rad^2
constexpr float kDeclVarianceStored = 0.25f;        // rad^2
// Field strength expected anywhere on earth when no model value is known, gauss.
constexpr float kEarthFieldAvg = 0.45f;
// With the average above this accepts 0.05 to 0.85 gauss.
constexpr float kEarthFieldDev = 0.4f;

// Both bounds are inclusive. A NaN on either side makes the comparisons false, so it counts as not
// matching.
bool isMeasuredMatchingExpected(float measured, float expected, float gate)
{
	return (measured >= expected - gate) && (measured <= expected + gate);
}

float minOf(const Vector3f &v) { return fminf(fminf(v(0), v(1)), v(2)); }
float maxOf(const Vector3f &v) { return fmaxf(fmaxf(v(0), v(1)), v(2)); }

// A zero vector has no direction to derive a heading from, so it is refused like a non-finite one.
bool isValidField(const Vector3f &field)
{
	return field.isAllFinite() && (field.norm_squared() > 0.f);
}
} // namespace

// Handles at most one magnetometer sample per call. The sample first updates the low-pass filter,
// the model and the innovation, then the mode flags are chosen, and only then is it fused, used
// for a reset, or used to start fusion. The steps share _aid_src_mag, whose time_last_fuse drives
// both the timeout and the origin check.
void Ekf::controlMagFusion(const imuSample &imu_sample)
{
	auto &flags = _control_status.flags;

	// a new flight aligns the heading in the air again
	if (flags.in_air && !_control_status_prev.flags.in_air) {
		flags.mag_aligned_in_flight = false;
	}

	const int32_t mag_type = _params.voz2_mag_type;

	if (mag_type == static_cast<int32_t>(MagFuseType::NONE)) {
		stopMagFusion();
		return;
	}

	magSample mag_sample;

	// Without a sample due at this time nothing is fused and the mode flags stay as they are.
	// Fusion ends only when the newest push into the buffer is over 1 s old, so short gaps pass
	// unnoticed.
	if ((_mag_buffer == nullptr) || !_mag_buffer->pop_first_older_than(imu_sample.time_us, &mag_sample)) {
		if (!isNewestSampleRecent(_time_last_mag_buffer_push, kMagLostUs)) {
			stopMagFusion();
		}

		return;
	}

	if (mag_sample.reset || (_mag_counter == 0)) {
		// a new sensor or calibration: its bias and the heading it gave are not known
		_state.mag_B.setZero();
		// The bias covariance is reset here as well because stopMagFusion() returns early, without
		// touching it, when fusion is not running.
		flags.mag_fault = false;
		resetMagBiasCov();
		stopMagFusion();
		_mag_lpf.reset(mag_sample.mag);
		_mag_counter = 1;

		if (!flags.in_air) {
			flags.yaw_align = false;
		}

	} else if (mag_sample.time_us > _mag_time_last_sample + kMagLostUs) {
		// Back after an outage: the filtered field is the one from before it (the body may have
		// turned since) and may hold the last samples of a failing sensor, which the innovation gate
		// turned away but the filter took. The heading realigned on the way back is taken from
		// this filter, so it starts again from this sample; the sensor's states are kept.
		_mag_lpf.reset(mag_sample.mag);
		// Counting restarts with this sample, so a start needs three more: the test below asks for
		// at least 4.
		_mag_counter = 1;

	} else {
		_mag_lpf.update(mag_sample.mag);
		_mag_counter++;
	}

	_mag_time_last_sample = mag_sample.time_us;

	bool wmm_updated = false;

	if (_local_origin_lat_lon.isInitialized()) {
		// An origin set after the last magnetometer fusion asks for a new model lookup at once.
		// Otherwise the lookup repeats every 10 s, and only while the horizontal position has not
		// been dead reckoned for too long, as the lookup depends on that position.
		const bool origin_moved = _local_origin_lat_lon.getProjectionReferenceTimestamp() > _aid_src_mag.time_last_fuse;

		if (origin_moved || (!_horizontal_deadreckon_time_exceeded && isTimedOut(_wmm_mag_time_last_checked, kWmmRecheckUs))) {
			wmm_updated = updateWorldMagneticModel(_gpos.latitude_deg(), _gpos.longitude_deg());
			_wmm_mag_time_last_checked = _time_delayed_us;
		}
	}

	flags.synthetic_mag_z = false;

	if ((_params.voz2_synt_mag_z != 0)
	    && ((_params.voz2_decl_type & static_cast<int32_t>(GeoDeclinationMask::USE_GEO_DECL)) != 0)
	    && isValidField(_wmm_earth_field_gauss)) {
		// The replacement comes after the low-pass update, so the filter keeps the measured z,
		// while the innovation, the field check and the heading check below see the derived one.
		mag_sample.mag(2) = calculate_synthetic_mag_z_measurement(mag_sample.mag, _wmm_earth_field_gauss);
		flags.synthetic_mag_z = true;
	}

	// The floor of 1e-4 gauss² equals a noise of 0.01 gauss. A setting of 0.05 gives 0.0025 and is
	// used as it is.
	const float R_MAG = fmaxf(_params.voz2_mag_noise * _params.voz2_mag_noise, 1e-4f);

	_fault_status.flags.bad_mag_x = false;
	_fault_status.flags.bad_mag_y = false;
	_fault_status.flags.bad_mag_z = false;

	// Innovations and variances are found for all three axes, but H for the x axis only. fuseMag()
	// starts from this H and recomputes it for y and z.
	Vector3f innovation;
	Vector3f innovation_variance;
	VectorState H;
	sym::ComputeMagInnovInnovVarAndHx(_state.vector(), P, mag_sample.mag, R_MAG, FLT_EPSILON, &innovation,
					  &innovation_variance, &H);

	updateAidSourceStatus(_aid_src_mag, mag_sample.time_us, mag_sample.mag, Vector3f(R_MAG, R_MAG, R_MAG), innovation,
			      innovation_variance, fmaxf(_params.voz2_mag_gate, 1.f));

	_innov_check_fail_status.flags.reject_mag_x = _aid_src_mag.test_ratio[0] > 1.f;
	_innov_check_fail_status.flags.reject_mag_y = _aid_src_mag.test_ratio[1] > 1.f;
	_innov_check_fail_status.flags.reject_mag_z = _aid_src_mag.test_ratio[2] > 1.f;

	const bool type_uses_mag = (mag_type == static_cast<int32_t>(MagFuseType::AUTO))
				   || (mag_type == static_cast<int32_t>(MagFuseType::HEADING))
				   || (mag_type == static_cast<int32_t>(MagFuseType::INIT));

	// While vision supplies the yaw and the heading is not yet aligned, the magnetometer stays
	// out, so that it does not align the heading itself.
	const bool continuing = type_uses_mag && flags.tilt_align && !(!flags.yaw_align && flags.ev_yaw)
				&& isValidField(mag_sample.mag);

	// The result gates a start only: a disturbed field raises its flag during running fusion but
	// does not end it. The operands are evaluated in order, so checkMagField() runs, and its
	// health timer advances, only while `continuing` holds. A yaw alignment change or quaternion
	// reset since the previous step postpones the start.
	const bool starting = continuing && checkMagField(mag_sample.mag) && (_mag_counter >= 4)
			      && (flags.yaw_align == _control_status_prev.flags.yaw_align)
			      && (_state_reset_status.reset_count.quat == _state_reset_count_prev.quat)
			      && isNewestSampleRecent(_time_last_mag_buffer_push, MAG_MAX_INTERVAL);

	// Must run before the mode is chosen, because it updates mag_heading_consistent, which the
	// choice reads.
	checkMagHeadingConsistency(mag_sample);

	const bool ne_aiding = flags.gnss_pos || flags.aux_gpos || flags.gnss_vel;

	if (flags.mag) {
		const bool no_heading_use = (!flags.mag_heading_consistent && ne_aiding && (flags.yaw_align || flags.ev_yaw))
					    || flags.ev_yaw || flags.mag_fault || flags.gnss_yaw
					    || (flags.yaw_manual && !flags.mag_aligned_in_flight);

		// With both flags false fusion goes on, but it corrects the earth field and bias states
		// alone.
		if (no_heading_use || (mag_type == static_cast<int32_t>(MagFuseType::INIT))) {
			flags.mag_hdg = false;
			flags.mag_3D = false;

		} else if (mag_type == static_cast<int32_t>(MagFuseType::HEADING)) {
			flags.mag_hdg = true;
			flags.mag_3D = false;

		} else {
			// The automatic type fuses heading only until the alignment in flight is done, and all
			// three axes, tilt included, from then on.
			flags.mag_3D = flags.mag_aligned_in_flight;
			flags.mag_hdg = !flags.mag_3D;
		}

	} else {
		flags.mag_hdg = false;
		flags.mag_3D = false;
	}

	const bool no_ne_aiding_or_not_moving = ne_aiding ? static_cast<bool>(flags.vehicle_at_rest) : true;

	// declination: from the model, else the stored value, else 0 with a loose variance
	auto fuseDeclinationFor = [&](bool update_all_states, bool update_tilt) {
		const bool use_geo = (_params.voz2_decl_type & static_cast<int32_t>(GeoDeclinationMask::USE_GEO_DECL)) != 0;
		const bool save_geo = (_params.voz2_decl_type & static_cast<int32_t>(GeoDeclinationMask::SAVE_GEO_DECL)) != 0;

		if (use_geo && std::isfinite(_wmm_declination_rad)) {
			fuseDeclination(_wmm_declination_rad, kDeclVarianceModel, update_all_states, update_tilt);

		} else if (save_geo && std::isfinite(_params.voz2_mag_decl) && (_params.voz2_mag_decl != 0.f)) {
			fuseDeclination(_params.voz2_mag_decl * kDegToRad, kDeclVarianceStored, update_all_states, update_tilt);

		} else {
			// The fallback ignores the caller's two arguments: an assumed declination of 0 may
			// shape the magnetic states but not the heading or tilt.
			fuseDeclination(0.f, kDeclVarianceStored, false, false);
		}
	};

	if (flags.mag) {
		flags.mag_dec = no_ne_aiding_or_not_moving;

		if (!(continuing && flags.yaw_align)) {
			stopMagFusion();
			return;
		}

		const bool heading_use = flags.mag_hdg || flags.mag_3D;

		// True from the moment the vehicle is above the height limit until mag_aligned_in_flight
		// is set. resetMagStates() sets that flag on a heading reset or with a manual yaw. If
		// neither applies, this branch is taken again at each sample and fuses the declination
		// whatever mag_dec says.
		if (checkHaglYawResetReq()) {
			if (heading_use || flags.yaw_manual || (wmm_updated && no_ne_aiding_or_not_moving)) {
				resetMagStates(_mag_lpf.getState(), heading_use);
				_aid_src_mag.time_last_fuse = imu_sample.time_us;

			} else {
				fuseMag(mag_sample.mag, R_MAG, H, _aid_src_mag, false, false);
				fuseDeclinationFor(false, false);
			}

		} else if (wmm_updated && no_ne_aiding_or_not_moving) {
			resetMagStates(_mag_lpf.getState(), heading_use);
			_aid_src_mag.time_last_fuse = imu_sample.time_us;

		} else {
			const bool update_all_states = heading_use;
			const bool update_tilt = flags.mag_3D;
			fuseMag(mag_sample.mag, R_MAG, H, _aid_src_mag, update_all_states, update_tilt);

			if (update_all_states && update_tilt) {
				// The innovation variance contains the observation variance, so a smaller value
				// means a bad covariance. fuseMag() stores the variance of the axis it fails on
				// before returning, which lets these comparisons name that axis.
				_fault_status.flags.bad_mag_x = _aid_src_mag.innovation_variance[0] < _aid_src_mag.observation_variance[0];
				_fault_status.flags.bad_mag_y = _aid_src_mag.innovation_variance[1] < _aid_src_mag.observation_variance[1];
				_fault_status.flags.bad_mag_z = _aid_src_mag.innovation_variance[2] < _aid_src_mag.observation_variance[2];
			}

			if (flags.mag_dec) {
				fuseDeclinationFor(update_all_states, update_tilt);
			}
		}

		// Rejected samples leave time_last_fuse unchanged, so a lasting disagreement ends here.
		// With no horizontal aiding, or at rest, the states are set again from the filtered field.
		if (isTimedOut(_aid_src_mag.time_last_fuse, _params.reset_timeout_max)) {
			if (no_ne_aiding_or_not_moving) {
				resetMagStates(_mag_lpf.getState(), flags.mag_hdg || flags.mag_3D);
				_aid_src_mag.time_last_fuse = imu_sample.time_us;

			} else {
				// moving with aiding that disagrees: the field is not trusted
				stopMagFusion();
			}
		}

		return;
	}

	flags.mag_dec = false;

	if (!starting) {
		return;
	}

	if (flags.yaw_align && !wmm_updated) {
		// The heading is already known, so learned field states are kept if they are usable. Their
		// first fusion corrects the magnetic states alone, and a rejected sample postpones the
		// start.
		const Vector3f mag_I_var = getStateVariance<State::mag_I>();
		const Vector3f mag_B_var = getStateVariance<State::mag_B>();
		const bool states_unusable = (_state.mag_I.norm_squared() <= 0.f) || (minOf(mag_I_var) < kMagVarianceMin)
					     || (minOf(mag_B_var) < kMagVarianceMin);

		if (states_unusable) {
			resetMagStates(_mag_lpf.getState(), false);
			// the states now match this field: count it as fused
			_aid_src_mag.time_last_fuse = _time_delayed_us;

		} else if (!fuseMag(mag_sample.mag, R_MAG, H, _aid_src_mag, false, false)) {
			return;
		}

	} else {
		const bool reset_heading = !flags.yaw_align;
		resetMagStates(_mag_lpf.getState(), reset_heading);
		_aid_src_mag.time_last_fuse = _time_delayed_us;

		if (reset_heading) {
			// The innovation computed above belongs to the heading before the reset, so the status
			// is cleared along with marking the yaw aligned.
			flags.yaw_align = true;
			resetAidSourceStatusZeroInnovation(_aid_src_mag);
		}
	}

	// Set last: the heading or three-axis mode is picked when the next sample arrives.
	flags.mag = true;
}

bool Ekf::haglYawResetReq() const
{
	const auto &flags = _control_status.flags;
	return flags.yaw_align && flags.in_air && !flags.mag_aligned_in_flight;
}

bool Ekf::checkHaglYawResetReq() const
{
	if (!haglYawResetReq()) {
		return false;
	}

	// Positions count downward, so terrain minus position is the height: terrain at 0.2 and the
	// vehicle at -1.4 give 1.6 m, above the 1.5 m limit. Without a valid terrain estimate the last
	// position on the ground stands in.
	const float terrain = _terrain_valid ? _state.terrain : _last_on_ground_posD;
	return (terrain - _state.pos(2)) > kMagAnomaliesHaglMax;
}

void Ekf::limitMagGain(VectorState &K, const bool update_all_states, const bool update_tilt) const
{
	if (!update_all_states) {
		// the magnetic states alone
		for (unsigned i = 0; i < State::size; i++) {
			// Relies on mag_I and mag_B being neighbours in the state vector, since everything
			// from the start of one to the end of the other keeps its gain.
			if ((i < State::mag_I.idx) || (i >= State::mag_B.idx + State::mag_B.dof)) {
				K(i) = 0.f;
			}
		}

	} else if (!update_tilt) {
		// heading only: neither the tilt nor the x and y gyro biases
		K(State::quat_nominal.idx) = 0.f;
		K(State::quat_nominal.idx + 1) = 0.f;
		K(State::gyro_bias.idx) = 0.f;
		K(State::gyro_bias.idx + 1) = 0.f;
	}
}

// Fuses the axes one after another as scalars. On entry H must belong to the x axis, and aid_src
// must describe this same sample. A false return on a later axis leaves the corrections of the
// earlier axes in place.
bool Ekf::fuseMag(const Vector3f &mag, const float R_MAG, VectorState &H, estimator_aid_source3d_s &aid_src,
		  const bool update_all_states, const bool update_tilt)
{
	if (aid_src.innovation_rejected) {
		aid_src.fused = false;
		return false;
	}

	// A synthetic z is computed from x, y and the model, so it carries no measurement of its own
	// and is left out.
	const unsigned axes = _control_status.flags.synthetic_mag_z ? 2 : 3;

	for (unsigned axis = 0; axis < axes; axis++) {
		if (axis > 0) {
			// from the state the previous axis left
			if (axis == 1) {
				sym::ComputeMagYInnovVarAndH(_state.vector(), P, R_MAG, FLT_EPSILON, &aid_src.innovation_variance[1], &H);

			} else {
				sym::ComputeMagZInnovVarAndH(_state.vector(), P, R_MAG, FLT_EPSILON, &aid_src.innovation_variance[2], &H);
			}

			// The innovation is predicted minus measured and must be refreshed here, since fusing
			// the previous axis moved the states.
			const Vector3f predicted = _R_to_earth.transpose() * _state.mag_I + _state.mag_B;
			aid_src.innovation[axis] = predicted(axis) - mag(axis);
		}

		if (aid_src.innovation_variance[axis] < R_MAG) {
			// the covariance has gone bad: start the affected blocks again, skip this sample
			if (update_all_states) {
				// Attitude covariance is restarted only if this fusion was allowed to correct the
				// attitude.
				resetQuatCov(_params.voz2_head_noise);
			}

			resetMagEarthCov();
			resetMagBiasCov();
			return false;
		}

		VectorState K;

		for (unsigned i = 0; i < State::size; i++) {
			float PH = 0.f;

			for (unsigned j = 0; j < State::size; j++) {
				PH += P(i, j) * H(j);
			}

			K(i) = PH / aid_src.innovation_variance[axis];
		}

		limitMagGain(K, update_all_states, update_tilt);
		measurementUpdate(K, H, R_MAG, aid_src.innovation[axis]);
	}

	_fault_status.flags.bad_mag_x = false;
	_fault_status.flags.bad_mag_y = false;
	_fault_status.flags.bad_mag_z = false;

	aid_src.fused = true;
	aid_src.time_last_fuse = _time_delayed_us;

	// Updates confined to the magnetic states do not observe the heading and must not refresh its
	// timer.
	if (update_all_states) {
		_time_last_heading_fuse = _time_delayed_us;
	}

	return true;
}

bool Ekf::fuseDeclination(const float decl_measurement_rad, const float R, const bool update_all_states,
			  const bool update_tilt)
{
	float decl_pred = 0.f;
	float innovation_variance = 0.f;
	VectorState H;
	sym::ComputeMagDeclinationPredInnovVarAndH(_state.vector(), P, R, FLT_EPSILON, &decl_pred, &innovation_variance, &H);

	// Wrapping keeps the short way round: 3.1 against -3.1 rad gives -0.08 instead of 6.2.
	const float innovation = matrix::wrap_pi(decl_pred - decl_measurement_rad);

	if (innovation_variance < R) {
		_fault_status.flags.bad_mag_decl = true;
		return false;
	}

	VectorState K;

	for (unsigned i = 0; i < State::size; i++) {
		// H is non-zero at the north and east earth-field states only
		K(i) = (P(i, State::mag_I.idx) * H(State::mag_I.idx) + P(i, State::mag_I.idx + 1) * H(State::mag_I.idx + 1))
		       / innovation_variance;
	}

	limitMagGain(K, update_all_states, update_tilt);
	measurementUpdate(K, H, R, innovation);
	_fault_status.flags.bad_mag_decl = false;
	return true;
}

// Checks -----------------------------------------------------------------------------------------

bool Ekf::checkMagField(const Vector3f &mag)
{
	_control_status.flags.mag_field_disturbed = false;

	const int32_t checks = _params.voz2_mag_check;

	// With no check selected the reported strength and inclination keep their previous values.
	if (checks == 0) {
		return true;
	}

	const bool force_wmm = (checks & static_cast<int32_t>(MagCheckMask::FORCE_WMM)) != 0;
	bool failing = false;

	_mag_strength = mag.norm();

	if ((checks & static_cast<int32_t>(MagCheckMask::STRENGTH)) != 0) {
		if (std::isfinite(_wmm_field_strength_gauss)) {
			if (!isMeasuredMatchingExpected(_mag_strength, _wmm_field_strength_gauss, _params.voz2_mag_chk_str)) {
				failing = true;
				_control_status.flags.mag_field_disturbed = true;
			}

		} else if (force_wmm) {
			// A required but absent model value fails the check without marking the field as
			// disturbed.
			failing = true;

		} else if (!isMeasuredMatchingExpected(_mag_strength, kEarthFieldAvg, kEarthFieldDev)) {
			failing = true;
			_control_status.flags.mag_field_disturbed = true;
		}
	}

	const Vector3f mag_earth = _R_to_earth * mag;
	// The earth z component depends on roll and pitch but not on yaw, so this works before the
	// heading is aligned. A z of 0.4 in a field of 0.5 gauss gives asin(0.8), about 53 degrees.
	_mag_inclination = asinf(mag_earth(2) / fmaxf(mag_earth.norm(), 1e-4f));

	if ((checks & static_cast<int32_t>(MagCheckMask::INCLINATION)) != 0) {
		if (std::isfinite(_wmm_inclination_rad)) {
			const float max_error = _params.voz2_mag_chk_inc * kDegToRad;

			if (fabsf(matrix::wrap_pi(_mag_inclination - _wmm_inclination_rad)) > max_error) {
				failing = true;
				_control_status.flags.mag_field_disturbed = true;
			}

		} else if (force_wmm) {
			failing = true;
		}
	}

	// Each failure restarts the waiting time, and the very first call counts as one. The field
	// passes only after it has stayed good for longer than _min_mag_health_time_us.
	if (failing || (_time_last_mag_check_failing == 0)) {
		_time_last_mag_check_failing = _time_delayed_us;
	}

	return _time_delayed_us > _time_last_mag_check_failing + _min_mag_health_time_us;
}

// Levels the field with the current tilt but with yaw set to zero, so that its horizontal angle
// shows the heading. The bias estimate is subtracted only once its largest variance is no more
// than the sensor noise variance.
Vector3f Ekf::magEarthAtZeroYaw(const Vector3f &mag) const
{
	const Vector3f bias_var = getStateVariance<State::mag_B>();
	const float noise_var = _params.voz2_mag_noise * _params.voz2_mag_noise;
	const bool bias_usable = (minOf(bias_var) > 0.f) && (maxOf(bias_var) <= noise_var);
	const Vector3f bias = bias_usable ? _state.mag_B : Vector3f();

	const Dcmf R_zero_yaw = math::Utilities::updateYawInRotMat(0.f, _R_to_earth);
	return R_zero_yaw * (mag - bias);
}

void Ekf::checkMagHeadingConsistency(const magSample &mag_sample)
{
	auto &flags = _control_status.flags;

	if (flags.yaw_align) {
		const Vector3f mag_earth = magEarthAtZeroYaw(mag_sample.mag);
		// Facing east with zero declination, the field lies along -y, atan2f gives -90 degrees and
		// the heading becomes +90.
		const float measured_heading = getMagDeclination() - atan2f(mag_earth(1), mag_earth(0));
		const float innovation = matrix::wrap_pi(math::Utilities::getEulerYaw(_R_to_earth) - measured_heading);
		// An angle is filtered on the circle: the filter moves along the short way from its state
		// to the new innovation and stays wrapped. Filtered as a plain number, an error near half
		// a turn that alternates between +pi and -pi would average to zero and read consistent.
		const float filtered = _mag_heading_innov_lpf.getState();
		// With a state of 3.0 and an innovation of -3.0 the step is 0.28 rad, not -6.0. It may
		// carry the state past pi, hence the wrap afterwards.
		_mag_heading_innov_lpf.update(filtered + matrix::wrap_pi(innovation - filtered));
		_mag_heading_innov_lpf.reset(matrix::wrap_pi(_mag_heading_innov_lpf.getState()));

	} else {
		_mag_heading_innov_lpf.reset(0.f);
	}

	// One filtered value over the limit withdraws the consistency at once. Below the limit,
	// without aiding and acceleration, the flag keeps its last value.
	if (fabsf(_mag_heading_innov_lpf.getState()) >= _params.voz2_head_noise) {
		flags.mag_heading_consistent = false;

	} else if ((flags.gnss_pos || flags.aux_gpos || flags.gnss_vel)
		   && (_accel_horiz_lpf.getState().norm() > _params.voz2_mag_acclim)) {
		// the heading only proves consistent while accelerating horizontally with aiding
		flags.mag_heading_consistent = true;
	}
}

// Resets and stop --------------------------------------------------------------------------------

void Ekf::resetMagStates(const Vector3f &mag, const bool reset_heading)
{
	auto &flags = _control_status.flags;
	bool heading_reset_done = false;

	// The model field is written before a heading reset because getMagDeclination() may read
	// mag_I. A squared difference of up to 1e-4, or 0.01 gauss, leaves the earth field and its
	// covariance alone.
	if (isValidField(_wmm_earth_field_gauss)) {
		bool mag_I_reset = false;

		if ((_state.mag_I - _wmm_earth_field_gauss).norm_squared() > 1e-4f) {
			_state.mag_I = _wmm_earth_field_gauss;
			resetMagEarthCov();
			mag_I_reset = true;
		}

		if (mag_I_reset && !reset_heading) {
			// The heading is kept, so whatever the new earth field does not explain in the
			// measurement is put into the bias.
			_state.mag_B = flags.yaw_align ? Vector3f(mag - _R_to_earth.transpose() * _state.mag_I) : Vector3f();
			resetMagBiasCov();

		} else if (reset_heading) {
			// Zeroed before the heading is computed, so that no old bias is subtracted from the
			// field.
			_state.mag_B.setZero();
			resetMagBiasCov();
			resetMagHeading(mag);
			heading_reset_done = true;

		} else if (!flags.yaw_align) {
			_state.mag_B.setZero();
			resetMagBiasCov();
		}

	} else {
		_state.mag_B.setZero();
		resetMagBiasCov();

		// The heading comes first here: without a model the earth field is the measurement rotated
		// by the attitude.
		if (reset_heading) {
			resetMagHeading(mag);
			heading_reset_done = true;
		}

		const Vector3f mag_I = _R_to_earth * mag;

		if ((_state.mag_I - mag_I).norm_squared() > 1e-4f) {
			_state.mag_I = mag_I;
			resetMagEarthCov();
		}
	}

	if (flags.in_air && (heading_reset_done || flags.yaw_manual)) {
		flags.mag_aligned_in_flight = true;
		_flt_mag_align_start_time = _time_delayed_us;
	}
}

void Ekf::resetMagHeading(const Vector3f &mag)
{
	const Vector3f mag_earth = magEarthAtZeroYaw(mag);
	const float yaw = getMagDeclination() - atan2f(mag_earth(1), mag_earth(0));
	const float yaw_var = fmaxf(_params.voz2_head_noise * _params.voz2_head_noise, 1e-4f);
	resetQuatStateYaw(yaw, yaw_var);

	_mag_heading_innov_lpf.reset(0.f);
	_control_status.flags.mag_heading_consistent = true;
}

// Calling it again while fusion is stopped changes nothing. Field and bias values stay, but their
// covariances restart.
void Ekf::stopMagFusion()
{
	auto &flags = _control_status.flags;

	if (!flags.mag) {
		return;
	}

	resetMagEarthCov();
	resetMagBiasCov();

	// a heading held by the magnetometer alone is lost with it
	if (flags.yaw_align && (flags.mag_hdg || flags.mag_3D) && !(flags.gnss_pos || flags.aux_gpos || flags.gnss_vel)) {
		flags.yaw_align = false;
	}

	// The mode flags are cleared only now because the heading test above reads them.
	flags.mag_dec = false;
	flags.mag = false;
	flags.mag_3D = false;
	flags.mag_hdg = false;
	_fault_status.flags.bad_hdg = false;
	// A later restart in the air thereby asks for the height-triggered alignment again.
	flags.mag_aligned_in_flight = false;

	_fault_status.flags.bad_mag_x = false;
	_fault_status.flags.bad_mag_y = false;
	_fault_status.flags.bad_mag_z = false;
	_fault_status.flags.bad_mag_decl = false;
}

// Declination and the world model ---------------------------------------------------------------

float Ekf::getMagDeclination() const
{
	if (_control_status.flags.mag_aligned_in_flight) {
		// the field learned in flight is the best estimate
		return atan2f(_state.mag_I(1), _state.mag_I(0));
	}

	// The order of sources, model before stored value, matches the declination fusion, and a
	// stored 0 counts as not set.
	if (((_params.voz2_decl_type & static_cast<int32_t>(GeoDeclinationMask::USE_GEO_DECL)) != 0)
	    && std::isfinite(_wmm_declination_rad)) {
		return _wmm_declination_rad;
	}

	if (((_params.voz2_decl_type & static_cast<int32_t>(GeoDeclinationMask::SAVE_GEO_DECL)) != 0)
	    && std::isfinite(_params.voz2_mag_decl) && (_params.voz2_mag_decl != 0.f)) {
		return _params.voz2_mag_decl * kDegToRad;
	}

	return 0.f;
}

void Ekf::get_mag_checks(float &inc_deg, float &inc_ref_deg, float &strength_gs, float &strength_ref_gs) const
{
	// The measured pair dates from the last field check that had a check selected.
	inc_deg = math::degrees(_mag_inclination);
	inc_ref_deg = math::degrees(_wmm_inclination_rad);
	strength_gs = _mag_strength;
	strength_ref_gs = _wmm_field_strength_gauss;
}

bool Ekf::updateWorldMagneticModel(const double lat_deg, const double lon_deg)
{
	const float lat = static_cast<float>(lat_deg);
	const float lon = static_cast<float>(lon_deg);
	const float declination = get_mag_declination_degrees(lat, lon) * kDegToRad;
	const float inclination = get_mag_inclination_degrees(lat, lon) * kDegToRad;
	const float strength = get_mag_strength_gauss(lat, lon);

	// A failed lookup keeps the previous model.
	if (!std::isfinite(declination) || !std::isfinite(inclination) || !std::isfinite(strength)) {
		return false;
	}

	const bool stored_valid = std::isfinite(_wmm_declination_rad) && std::isfinite(_wmm_inclination_rad)
				  && std::isfinite(_wmm_field_strength_gauss) && _wmm_earth_field_gauss.isAllFinite();

	// The comparison is with the stored values, not the previous lookup, so small changes over a
	// long flight add up until they pass a limit.
	if (stored_valid && (fabsf(declination - _wmm_declination_rad) <= kWmmAngleChangeMin)
	    && (fabsf(inclination - _wmm_inclination_rad) <= kWmmAngleChangeMin)
	    && (fabsf(strength - _wmm_field_strength_gauss) <= kWmmStrengthChangeMin)) {
		return false;
	}

	_wmm_declination_rad = declination;
	_wmm_inclination_rad = inclination;
	_wmm_field_strength_gauss = strength;
	// North, east, down: an inclination of 60 degrees, no declination and 0.5 gauss give (0.25, 0,
	// 0.433).
	_wmm_earth_field_gauss = Vector3f(cosf(inclination) * cosf(declination), cosf(inclination) * sinf(declination),
					  sinf(inclination)) * strength;
	return true;
}

float Ekf::calculate_synthetic_mag_z_measurement(const Vector3f &mag_meas, const Vector3f &mag_earth_predicted) const
{
	const float z_abs = sqrtf(fmaxf(mag_earth_predicted.norm_squared() - mag_meas(0) * mag_meas(0)
					- mag_meas(1) * mag_meas(1), 0.f));

	// body z of the predicted field: the third row of R^T
	const float z_pred = _R_to_earth(0, 2) * mag_earth_predicted(0) + _R_to_earth(1, 2) * mag_earth_predicted(1)
			     + _R_to_earth(2, 2) * mag_earth_predicted(2);

	return (z_pred < 0.f) ? -z_abs : z_abs;
}

} // namespace estimator
