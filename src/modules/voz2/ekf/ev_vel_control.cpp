/*
 * External vision velocity: the frame objects and the control step (start, fuse, reset, stop).
 */
#include "ekf.h"
#include "ev_vel.h"

#include <cmath>

#include <lib/mathlib/math/Functions.hpp>
#include <voz2_sym/sym_models.hpp>

namespace estimator
{
namespace
{
// Lower bound for each velocity variance, which holds even with a zero noise parameter.
constexpr float kVelocityVarianceMin = 1e-4f;  // (m/s)^2
constexpr float kStartGateScale = 3.1622777f;  // sqrt(10): a wider gate for the first fusion
// A body-axes reset enters the states with five times its variance: 0.01 becomes 0.05.
constexpr float kBodyResetVarianceScale = 5.f;

// Turns per-axis variances into another frame and keeps the diagonal, dropping the correlations. A
// 90 degree yaw swaps the x and y values.
Vector3f rotatedDiagonal(const Dcmf &R, const Vector3f &var)
{
	const matrix::SquareMatrix<float, 3> cov = R * matrix::diag(var) * R.transpose();
	return cov.diag();
}
} // namespace

// Frame objects -----------------------------------------------------------------------------------

ExternalVisionVel::ExternalVisionVel(Ekf &ekf, const extVisionSample &sample, const imuSample &imu_delayed) :
	_ekf(ekf), _sample(sample)
{
	const parameters &params = *ekf.getParamHandle();
	// The delta angle over its interval is the mean body rate, from which the gyro bias is
	// removed. The interval must not be zero, or the measurement is not finite and the velocity is
	// not used.
	const Vector3f body_rate = imu_delayed.delta_ang / imu_delayed.delta_ang_dt - ekf.getGyroBias();
	// A sensor away from the IMU sees extra velocity when the vehicle turns. At a yaw rate of 1
	// rad/s and 0.2 m ahead of the IMU this is 0.2 m/s along body y.
	_velocity_offset_body = body_rate.cross(params.ev_pos_body - params.imu_pos_body);
	_min_variance = fmaxf(sq(params.voz2_evv_noise), kVelocityVarianceMin);
}

void ExternalVisionVel::setEarthFrameMeasurement(const Vector3f &vel_earth, const Vector3f &var)
{
	// The lever-arm velocity is in body axes, so it is turned into earth axes before it is
	// subtracted.
	_measurement = vel_earth - _ekf.getRotationMatrix() * _velocity_offset_body;
	_measurement_var = var;
}

void ExternalVisionVel::applyMinimumVariance()
{
	// Repeated because a derived constructor may have replaced the minimum with one that lacks
	// this bound.
	_min_variance = fmaxf(_min_variance, kVelocityVarianceMin);

	for (unsigned i = 0; i < 3; i++) {
		// fmaxf drops a NaN operand, so a missing variance takes the minimum.
		_measurement_var(i) = fmaxf(_measurement_var(i), _min_variance);
	}
}

bool ExternalVisionVel::fuseVelocity(estimator_aid_source3d_s &aid_src, const float gate)
{
	return _ekf.fuseLocalFrameVelocity(aid_src, _sample.time_us, _measurement, _measurement_var, gate);
}

void ExternalVisionVel::resetVelocity()
{
	_ekf.resetHorizontalVelocityTo(Vector2f(_measurement(0), _measurement(1)),
				       Vector2f(_measurement_var(0), _measurement_var(1)));
	_ekf.resetVerticalVelocityTo(_measurement(2), _measurement_var(2));
}

EvVelLocalFrameNed::EvVelLocalFrameNed(Ekf &ekf, const extVisionSample &sample, const imuSample &imu_delayed) :
	ExternalVisionVel(ekf, sample, imu_delayed)
{
	// Without heading alignment the measurement keeps its initial NaN, and the control step then
	// neither starts nor continues the use.
	if (ekf.control_status().flags.yaw_align) {
		setEarthFrameMeasurement(sample.vel, sample.velocity_var);
	}

	applyMinimumVariance();
}

EvVelLocalFrameFrd::EvVelLocalFrameFrd(Ekf &ekf, const extVisionSample &sample, const imuSample &imu_delayed) :
	ExternalVisionVel(ekf, sample, imu_delayed)
{
	if (ekf.control_status().flags.ev_yaw) {
		// the filter's heading is the vision frame's own
		setEarthFrameMeasurement(sample.vel, sample.velocity_var);

	} else {
		const Dcmf R_err(ekf.getEvQuatError());
		// The variances are turned with the vector, so each one still belongs to its axis.
		setEarthFrameMeasurement(R_err * sample.vel, rotatedDiagonal(R_err, sample.velocity_var));
		// An uncertain attitude makes the turned velocity uncertain too, so the largest
		// orientation variance raises the minimum. With noise 0.1 and orientation variance 0.04 it
		// becomes max(0.01, 0.04) = 0.04. It has to be set before applyMinimumVariance() runs.
		_min_variance = fmaxf(sq(ekf.getParamHandle()->voz2_evv_noise),
				     fmaxf(sample.orientation_var(0), fmaxf(sample.orientation_var(1), sample.orientation_var(2))));
	}

	applyMinimumVariance();
}

EvVelBodyFrameFrd::EvVelBodyFrameFrd(Ekf &ekf, const extVisionSample &sample, const imuSample &imu_delayed) :
	ExternalVisionVel(ekf, sample, imu_delayed)
{
	// Both terms are in body axes, so no rotation and no heading alignment is needed to form this
	// measurement.
	_measurement = sample.vel - _velocity_offset_body;
	_measurement_var = sample.velocity_var;
	applyMinimumVariance();
}

bool EvVelBodyFrameFrd::fuseVelocity(estimator_aid_source3d_s &aid_src, const float gate)
{
	return _ekf.fuseBodyFrameVelocity(aid_src, _sample.time_us, _measurement, _measurement_var, gate);
}

void EvVelBodyFrameFrd::resetVelocity()
{
	// The states are in earth axes, so the body measurement is turned by the current attitude. The
	// larger variance allows for a reset that also depends on that attitude.
	const Dcmf &R = _ekf.getRotationMatrix();
	const Vector3f vel_earth = R * _measurement;
	const Vector3f var_earth = rotatedDiagonal(R, _measurement_var) * kBodyResetVarianceScale;
	_ekf.resetHorizontalVelocityTo(Vector2f(vel_earth(0), vel_earth(1)), Vector2f(var_earth(0), var_earth(1)));
	_ekf.resetVerticalVelocityTo(vel_earth(2), var_earth(2));
}

// Fusion in the two frames --------------------------------------------------------------------------

bool Ekf::fuseLocalFrameVelocity(estimator_aid_source3d_s &aid_src, const uint64_t timestamp_sample,
				 const Vector3f &measurement, const Vector3f &measurement_var, const float gate)
{
	// The innovation is state minus measurement, the same sign as in the body-frame variant and
	// the position control.
	const Vector3f innovation = _state.vel - measurement;
	const Vector3f innovation_var = getVelocityVariance() + measurement_var;
	updateAidSourceStatus(aid_src, timestamp_sample, measurement, measurement_var, innovation, innovation_var, gate);
	return fuseVelocity(aid_src);
}

bool Ekf::fuseBodyFrameVelocity(estimator_aid_source3d_s &aid_src, const uint64_t timestamp_sample,
				const Vector3f &measurement, const Vector3f &measurement_var, const float gate)
{
	// The state velocity is turned into body axes to compare it with the measurement. The
	// prediction thus depends on attitude as well as velocity, which is why the variances and
	// Jacobians come from the symbolic model.
	const Vector3f innovation = _R_to_earth.transpose() * _state.vel - measurement;
	Vector3f innovation_var;
	VectorState H[3];
	sym::ComputeBodyVelInnovVarH(_state.vector(), P, measurement_var, &innovation_var, &H[0], &H[1], &H[2]);

	updateAidSourceStatus(aid_src, timestamp_sample, measurement, measurement_var, innovation, innovation_var, gate);

	// One rejection covers the whole vector: no axis is fused and the fusion times stay old, so
	// repeated rejections lead to the timeout.
	if (aid_src.innovation_rejected) {
		aid_src.fused = false;
		return false;
	}

	// The axes are fused one after the other as scalars, which avoids a matrix inversion. Each
	// update changes P, so the y and z innovation variances are computed again just before their
	// gains; the x variance is still valid from above.
	for (unsigned i = 0; i < 3; i++) {
		if (i == 1) {
			sym::ComputeBodyVelYInnovVar(_state.vector(), P, measurement_var(1), &aid_src.innovation_variance[1]);

		} else if (i == 2) {
			sym::ComputeBodyVelZInnovVar(_state.vector(), P, measurement_var(2), &aid_src.innovation_variance[2]);
		}

		VectorState K = computeKalmanGain(H[i], aid_src.innovation_variance[i]);
		measurementUpdate(K, H[i], measurement_var(i), aid_src.innovation[i]);
	}

	aid_src.fused = true;
	aid_src.time_last_fuse = _time_delayed_us;
	// Three body axes together observe horizontal and vertical velocity, so both times are
	// refreshed.
	_time_last_hor_vel_fuse = _time_delayed_us;
	_time_last_ver_vel_fuse = _time_delayed_us;
	return true;
}

// Control -------------------------------------------------------------------------------------------

void Ekf::controlEvVelFusion(ExternalVisionVel &ev, const bool common_starting_conditions_passing, const bool ev_reset,
			     const bool quality_sufficient, estimator_aid_source3d_s &aid_src)
{
	auto &flags = _control_status.flags;
	const extVisionSample &sample = ev.sample();

	// The meaning of the measured axes changes with the heading source, so such a change leads to
	// a reset and not to a fusion.
	const bool yaw_alignment_changed = (!_control_status_prev.flags.ev_yaw && flags.ev_yaw)
					   || (_control_status_prev.flags.yaw_align != flags.yaw_align);
	// A gate below 1 is raised to 1, so a parameter of zero cannot reject each sample.
	const float gate = fmaxf(_params.voz2_evv_gate, 1.f);

	// A speed equal to the limit still passes. The last line catches a measurement left at NaN by
	// the frame object, such as a NED velocity without heading alignment.
	const bool continuing = ((_params.voz2_ev_ctrl & static_cast<int32_t>(EvCtrl::VEL)) != 0) && flags.tilt_align
				&& sample.vel.isAllFinite() && (sample.vel.norm_squared() <= sq(_params.voz2_vel_lim))
				&& ev.measurement().isAllFinite() && ev.measurement_var().isAllFinite();

	auto resetToVision = [&]() {
		_information_events.flags.reset_vel_to_vision = true;
		ev.resetVelocity();
		resetAidSourceStatusZeroInnovation(aid_src);
	};

	if (flags.ev_vel) {
		if (!continuing) {
			stopEvVelFusion();
			return;
		}

		// A source reset forces a velocity reset only when vision velocity is the sole horizontal
		// aiding. With other aiding the sample goes through the normal gate, and the other source
		// keeps its hold on the state.
		if (yaw_alignment_changed || (ev_reset && isOnlyActiveSourceOfHorizontalAiding(flags.ev_vel))) {
			if (!quality_sufficient) {
				stopEvVelFusion();
				return;
			}

			resetToVision();

		} else if (quality_sufficient) {
			// The result is not needed here: a rejected sample leaves the fusion time old, and the
			// timeout check below acts on that.
			ev.fuseVelocity(aid_src, gate);

		} else {
			aid_src.innovation_rejected = true;
		}

		// Nothing has been fused for the timeout. A good sample may reset the velocity while
		// resets are left, and those in the air use up the budget; otherwise the use stops.
		if (isTimedOut(aid_src.time_last_fuse, _params.no_aid_timeout_max)) {
			if ((_nb_ev_vel_reset_available > 0) && quality_sufficient) {
				resetToVision();

				if (flags.in_air) {
					_nb_ev_vel_reset_available--;
				}

			} else {
				stopEvVelFusion();
			}

		} else if (isHeightResetRequired()) {
			resetVerticalVelocityTo(ev.measurement()(2), ev.measurement_var()(2));
		}

		return;
	}

	if (!continuing || !common_starting_conditions_passing) {
		return;
	}

	bool start = false;

	// With no horizontal aiding, or after a heading change, there is no estimate to test against,
	// so the velocity is taken directly. Otherwise the first sample has to pass the gate.
	if (!isHorizontalAidingActive() || yaw_alignment_changed) {
		resetToVision();
		start = true;

	} else {
		// A configured gate of 3 becomes about 9.5 for this first fusion. If the sample is still
		// rejected the use stays off, and the next sample that meets the conditions tries again.
		start = ev.fuseVelocity(aid_src, gate * kStartGateScale);
	}

	if (start) {
		flags.ev_vel = true;
		// Each start renews the budget of in-air resets.
		_nb_ev_vel_reset_available = 5;
		_information_events.flags.starting_vision_vel_fusion = true;
	}
}

void Ekf::stopEvVelFusion()
{
	// The velocity states and their variances stay as they are; ending the use does not undo what
	// was fused.
	_control_status.flags.ev_vel = false;
}

} // namespace estimator
