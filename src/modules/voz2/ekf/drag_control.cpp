/*
 * Drag specific force of a multirotor: the body x and y accelerometer readings are the drag of
 * the air moving past the vehicle (bluff-body drag, quadratic in the relative speed, plus rotor
 * momentum drag, linear in it), so they observe the velocity relative to the air and hence the
 * wind. Each axis is fused on its own within a 5-sigma gate.
 */
#include "ekf.h"

#include <cfloat>
#include <cmath>

#include <voz2_sym/sym_models.hpp>

namespace estimator
{
namespace
{
constexpr float kAirDensityMin = 0.1f;            // kg/m^3
constexpr float kOneOverSeaLevelDensity = 0.8163265f; // m^3/kg
constexpr float kBcoefMin = 1.f;                   // kg/m^2; at or below it the axis term is off
constexpr float kMcoefMin = 0.001f;                // 1/s
constexpr float kDragNoiseMin = 0.5f;
constexpr float kDragGateScale = 0.04f;            // 1/5^2
} // namespace

void Ekf::controlDragFusion(const imuSample &imu_delayed)
{
	auto &flags = _control_status.flags;

	if ((_params.voz2_drag_ctrl <= 0) || (_drag_buffer == nullptr)) {
		return;
	}

	if (flags.in_air && !flags.wind && !flags.fake_pos) {
		flags.wind = true;

		if (!_external_wind_init) {
			resetWindCov();
		}
	}

	dragSample drag_sample;

	if (_drag_buffer->pop_first_older_than(imu_delayed.time_us, &drag_sample)) {
		fuseDrag(drag_sample);
	}
}

float Ekf::inverseBallisticCoefficient(const unsigned axis, const Vector3f &rel_wind_body) const
{
	const bool x_on = _params.voz2_bcoef_x > kBcoefMin;
	const bool y_on = _params.voz2_bcoef_y > kBcoefMin;

	if (x_on && y_on) {
		// an ellipse between the two coefficients along the direction of the relative wind
		const float vxy = fmaxf(Vector2f(rel_wind_body(0), rel_wind_body(1)).norm(), FLT_EPSILON);
		return sqrtf(sq(rel_wind_body(0) / (_params.voz2_bcoef_x * vxy)) + sq(rel_wind_body(1) / (_params.voz2_bcoef_y * vxy)));
	}

	if (axis == 0) {
		return x_on ? 1.f / _params.voz2_bcoef_x : 0.f;
	}

	return y_on ? 1.f / _params.voz2_bcoef_y : 0.f;
}

void Ekf::fuseDrag(const dragSample &drag_sample)
{
	const auto &flags = _control_status.flags;
	const float rho = fmaxf(_air_density, kAirDensityMin);
	const bool bcoef_x_on = _params.voz2_bcoef_x > kBcoefMin;
	const bool bcoef_y_on = _params.voz2_bcoef_y > kBcoefMin;
	const bool mcoef_on = _params.voz2_mcoef > kMcoefMin;

	if (!bcoef_x_on && !bcoef_y_on && !mcoef_on) {
		return;
	}

	const Vector3f rel_wind_earth(_state.vel(0) - _state.wind_vel(0), _state.vel(1) - _state.wind_vel(1), _state.vel(2));
	const Vector3f rel_wind_body = _R_to_earth.transpose() * rel_wind_earth;
	const float speed = rel_wind_body.norm();

	const float cm = fmaxf(_params.voz2_mcoef * sqrtf(rho * kOneOverSeaLevelDensity), 0.f);
	const float R = fmaxf(_params.voz2_drag_noise, kDragNoiseMin);

	Vector2f observation;
	Vector2f innovation;
	Vector2f innovation_variance;

	for (unsigned axis = 0; axis < 2; axis++) {
		if ((axis == 0) && !bcoef_x_on && !mcoef_on) {
			continue;
		}

		if ((axis == 1) && !bcoef_y_on && !mcoef_on) {
			break;
		}

		const float cd = inverseBallisticCoefficient(axis, rel_wind_body);
		observation(axis) = drag_sample.accelXY(axis) - _state.accel_bias(axis);
		const float predicted = -0.5f * rho * cd * rel_wind_body(axis) * speed - cm * rel_wind_body(axis);
		innovation(axis) = predicted - observation(axis);

		VectorState H;

		if (axis == 0) {
			sym::ComputeDragXInnovVarAndH(_state.vector(), P, rho, cd, cm, R, FLT_EPSILON, &innovation_variance(0), &H);

		} else {
			sym::ComputeDragYInnovVarAndH(_state.vector(), P, rho, cd, cm, R, FLT_EPSILON, &innovation_variance(1), &H);
		}

		if (innovation_variance(axis) < R) {
			// the covariance has lost its meaning: nothing of this sample is used
			return;
		}

		if (flags.in_air && flags.wind && !flags.fake_pos
		    && (sq(innovation(axis)) * kDragGateScale / innovation_variance(axis) < 1.f)) {
			VectorState K = computeKalmanGain(H, innovation_variance(axis));
			measurementUpdate(K, H, R, innovation(axis));
		}
	}

	updateAidSourceStatus(_aid_src_drag, drag_sample.time_us, observation, Vector2f(R, R), innovation,
			      innovation_variance, 5.f);
	_aid_src_drag.fused = true;
	_aid_src_drag.time_last_fuse = _time_delayed_us;
}

} // namespace estimator
