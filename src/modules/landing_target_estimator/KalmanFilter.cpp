/*
 * One axis of the landing target filter (see KalmanFilter.hpp).
 */
#include "KalmanFilter.hpp"

namespace landing_target_estimator
{

namespace
{
// 95 % of a chi-square distribution with one degree of freedom.
constexpr float kChiSquareGate = 3.84f;
}

void KalmanFilter::init(float pos, float vel, float varP, float varV)
{
	_x = matrix::Vector2f(pos, vel);
	_covariance.setZero();
	_covariance(0, 0) = varP;
	_covariance(1, 1) = varV;
}

void KalmanFilter::predict(float dt, float acc, float acc_unc)
{
	// Position goes first because it needs the velocity from before this step. From position 1,
	// velocity 2, with dt 0.5 and acc 4: 1 + 1 + 0.5 = 2.5, then velocity 4.
	_x(0) += _x(1) * dt + acc * dt * dt / 2.f;
	_x(1) += acc * dt;

	matrix::SquareMatrix<float, 2> A;
	A(0, 0) = 1.f;
	A(0, 1) = dt;
	A(1, 0) = 0.f;
	A(1, 1) = 1.f;

	const matrix::Vector2f G(dt * dt / 2.f, dt);
	// One acceleration error drives both states, so the added noise is correlated: dt^4/4, dt^3/2
	// and dt^2, times acc_unc.
	_covariance = A * _covariance * A.transpose() + G * G.transpose() * acc_unc;
}

bool KalmanFilter::update(float meas, float var)
{
	// Stored ahead of the gate, so getInnovations() also describes a rejected measurement.
	_residual = meas - _x(0);
	_innovCov = _covariance(0, 0) + var;

	if (_residual * _residual / _innovCov > kChiSquareGate) {
		return false;
	}

	// The gain needs the predicted covariance, so it is taken before _covariance is overwritten
	// below.
	const matrix::Vector2f K(_covariance(0, 0) / _innovCov, _covariance(1, 0) / _innovCov);
	_x += K * _residual;

	// (I - K [1 0]) P
	matrix::SquareMatrix<float, 2> I_KH;
	I_KH(0, 0) = 1.f - K(0);
	I_KH(0, 1) = 0.f;
	I_KH(1, 0) = -K(1);
	I_KH(1, 1) = 1.f;
	_covariance = I_KH * _covariance;
	return true;
}

} // namespace landing_target_estimator
