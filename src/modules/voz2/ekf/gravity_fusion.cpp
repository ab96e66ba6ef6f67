/*
 * Gravity as a tilt observation: while the specific force is close to 1 g (or the vehicle is
 * at rest) and no horizontal aiding is active, the direction of the measured specific force is
 * taken as the direction of -gravity in body axes. The noise is large (1 g by default) and the
 * gate a quarter of a standard deviation, so that manoeuvres pass through without pulling the
 * tilt, while an unaided hover keeps its attitude.
 */
#include "ekf.h"

#include <cmath>

#include <voz2_sym/sym_models.hpp>

namespace estimator
{
namespace
{
// (0.9 g)^2 and (1.1 g)^2: the specific force of a vehicle that is not accelerating much.
constexpr float kAccelNormSqMin = 77.89801f;
constexpr float kAccelNormSqMax = 116.36617f;
constexpr float kGravityGate = 0.25f;
} // namespace

void Ekf::controlGravityFusion(const imuSample &imu_delayed)
{
	const float measurement_var = fmaxf(_params.voz2_grav_noise * _params.voz2_grav_noise, 1e-4f);

	const Vector3f measurement = (imu_delayed.delta_vel / imu_delayed.delta_vel_dt - _state.accel_bias).unit();

	const float accel_lpf_norm_sq = _accel_lpf.getState().norm_squared();
	const bool accel_near_1g = (accel_lpf_norm_sq > kAccelNormSqMin) && (accel_lpf_norm_sq < kAccelNormSqMax);

	_control_status.flags.gravity_vector = ((_params.voz2_imu_ctrl & static_cast<int32_t>(ImuCtrl::GravityVector)) != 0)
					       && (accel_near_1g || _control_status.flags.vehicle_at_rest)
					       && !isHorizontalAidingActive();

	const bool clipping = imu_delayed.delta_vel_clipping[0] || imu_delayed.delta_vel_clipping[1]
			      || imu_delayed.delta_vel_clipping[2];

	// -gravity in body axes, as the attitude predicts it
	Vector3f innovation = _R_to_earth.transpose() * Vector3f(0.f, 0.f, -1.f) - measurement;
	Vector3f innovation_variance;
	VectorState H;
	sym::ComputeGravityXyzInnovVarAndHx(_state.vector(), P, measurement_var, &innovation_variance, &H);

	updateAidSourceStatus(_aid_src_gravity, imu_delayed.time_us, measurement,
			      Vector3f(measurement_var, measurement_var, measurement_var), innovation, innovation_variance,
			      kGravityGate);

	const bool fusion_allowed = !clipping && _control_status.flags.gravity_vector && !_aid_src_gravity.innovation_rejected;
	bool fused[3] {};

	for (unsigned axis = 0; axis < 3; axis++) {
		// y and z from the attitude the previous axis left
		if (axis == 1) {
			sym::ComputeGravityYInnovVarAndH(_state.vector(), P, measurement_var, &innovation_variance(1), &H);
			innovation(1) = -_R_to_earth(2, 1) - measurement(1);

		} else if (axis == 2) {
			sym::ComputeGravityZInnovVarAndH(_state.vector(), P, measurement_var, &innovation_variance(2), &H);
			innovation(2) = -_R_to_earth(2, 2) - measurement(2);
		}

		if (fusion_allowed) {
			// H touches the attitude only
			VectorState K;

			for (unsigned i = 0; i < State::size; i++) {
				K(i) = (P(i, 0) * H(0) + P(i, 1) * H(1) + P(i, 2) * H(2)) / innovation_variance(axis);
			}

			fused[axis] = measurementUpdate(K, H, measurement_var, innovation(axis));
		}
	}

	if (fused[0] && fused[1] && fused[2]) {
		_aid_src_gravity.fused = true;
		_aid_src_gravity.time_last_fuse = imu_delayed.time_us;
	}
}

} // namespace estimator
