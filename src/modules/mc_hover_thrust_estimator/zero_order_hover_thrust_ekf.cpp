/*
 * The hover thrust filter (see zero_order_hover_thrust_ekf.hpp).
 */
#include "zero_order_hover_thrust_ekf.hpp"

#include <lib/mathlib/math/Functions.hpp>

#include <math.h>

void ZeroOrderHoverThrustEkf::setHoverThrust(float hover_thrust)
{
	_hover_thr = math::constrain(hover_thrust, 0.1f, 0.9f);
}

void ZeroOrderHoverThrustEkf::predict(float dt)
{
	// The state is modelled as constant: only its uncertainty grows.
	_state_var += _process_var * dt * dt;
	_dt = dt;
}

void ZeroOrderHoverThrustEkf::fuseAccZ(float acc_z, float thrust)
{
	const float h = _hover_thr;
	const float predicted_acc_z = kOneG * thrust / h - kOneG;
	const float innov = acc_z - predicted_acc_z;
	const float H = -kOneG * thrust / (h * h);

	const float R = _acc_var * _acc_var_scale;
	const float P = _state_var;
	// The innovation variance never falls below the measurement noise, even if P went wrong.
	const float innov_var = fmaxf(H * H * P + R, R);
	const float test_ratio = (innov * innov) / (_gate_size * _gate_size * innov_var);

	float residual;

	if (test_ratio < 1.f) {
		const float K = H * P / innov_var;
		_hover_thr = math::constrain(h + K * innov, _hover_thr_min, _hover_thr_max);
		_state_var = math::constrain(P * (1.f - K * H), 1e-10f, 1.f);
		residual = acc_z - (kOneG * thrust / _hover_thr - kOneG);

	} else {
		// Rejected on one side again and again: the estimate is stuck, let it move.
		if (fabsf(_signed_innov_test_ratio_lpf) > 0.2f) {
			_state_var += 1000.f * _process_var * _dt * _dt;
		}

		residual = innov;
	}

	const float alpha = _dt / (_dt + kLpfTimeConstant);
	_residual_lpf = (1.f - alpha) * _residual_lpf + alpha * residual;
	const float signed_ratio = math::constrain(math::sign(innov) * test_ratio, -1.f, 1.f);
	_signed_innov_test_ratio_lpf = (1.f - alpha) * _signed_innov_test_ratio_lpf + alpha * signed_ratio;

	// The noise is learned from the residual's spread around its mean, plus what the state's own
	// uncertainty explains.
	const float beta = _dt / (_dt + kNoiseLearningTimeConstant);
	const float spread = residual - _residual_lpf;
	_acc_var = math::constrain((1.f - beta) * _acc_var + beta * (spread * spread + H * H * _state_var), 1.f, 400.f);

	_innov = innov;
	_innov_var = innov_var;
	_innov_test_ratio = test_ratio;
}
