/*
 * One axis of the landing target filter: a constant-velocity Kalman filter of the target's
 * position and velocity relative to the vehicle, driven by the vehicle's acceleration.
 * Plain arithmetic on a 2-state vector, no allocation.
 */
#pragma once

#include <matrix/math.hpp>

namespace landing_target_estimator
{

class KalmanFilter
{
public:
	KalmanFilter() = default;
	virtual ~KalmanFilter() = default;

	/* State (pos, vel) and diagonal covariance (varP, varV). */
	void init(float pos, float vel, float varP, float varV);

	/* dt seconds ahead with the acceleration acc (m/s^2) of variance acc_unc. */
	void predict(float dt, float acc, float acc_unc);

	/* A position measurement of variance var; false (and only the innovation kept) when its
	 * normalised innovation fails the 95 % chi-square gate of one degree of freedom. */
	bool update(float meas, float var);

	void getState(matrix::Vector2f &state) const { state = _x; }
	void getCovariance(matrix::Vector2f &covariance) const { covariance = matrix::Vector2f(_covariance(0, 0), _covariance(1, 1)); }
	void getInnovations(float &innov, float &innovCov) const
	{
		innov = _residual;
		innovCov = _innovCov;
	}

private:
	matrix::Vector2f _x;
	matrix::SquareMatrix<float, 2> _covariance;
	float _residual{0.f};
	float _innovCov{0.f};
};

} // namespace landing_target_estimator
