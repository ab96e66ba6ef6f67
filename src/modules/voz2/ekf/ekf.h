/*
 * Ekf: the navigation filter core, an error-state extended Kalman filter on a delayed time
 * horizon (EstimatorInterface). It estimates attitude, velocity, position, gyro and accelerometer
 * biases, the earth magnetic field, the magnetometer bias, the horizontal wind and the terrain
 * height, with 24 error states (the attitude error a small rotation on the earth side).
 *
 * Each filter step (update) takes the oldest queued IMU sample: tilt alignment until the vehicle
 * is still enough, then covariance and state prediction, and finally the output predictor's
 * correction. Horizontal position is carried as a latitude and longitude (_gpos, double); the
 * position states are held at (0, 0, -altitude).
 *
 * One object per estimator instance, used from that instance's work-queue thread only; no heap
 * memory of its own (the sample rings belong to the interface).
 */
#pragma once

#include <cstdint>

#include <lib/geo/LatLonAlt.hpp>
#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <matrix/math.hpp>

#include "common.h"
#include "estimator_interface.h"

namespace estimator
{

class Ekf : public EstimatorInterface
{
public:
	using VectorState = matrix::Vector<float, State::size>;
	using SquareMatrixState = matrix::SquareMatrix<float, State::size>;

	static constexpr float kGyroBiasVarianceMin = 1e-9f;
	static constexpr float kAccelBiasVarianceMin = 1e-9f;
	static constexpr float kMagVarianceMin = 1e-6f;

	Ekf();
	~Ekf() override = default;

	bool init(uint64_t timestamp) override;

	/*
	 * One filter step on the oldest queued IMU sample, when setIMUData has queued a new
	 * down-sampled one since the last step. True when a prediction was made.
	 */
	bool update();

	/* Nominal state back to its start values (P and the alignment are kept); see the source. */
	void reset();

	/* Limits the noise settings to [0, 1] (call after writing parameters). */
	void updateParameters();

	// Read access -------------------------------------------------------------------------

	const StateSample &state() const { return _state; }
	const SquareMatrixState &covariances() const { return P; }
	float stateCovariance(unsigned r, unsigned c) const { return P(r, c); }
	VectorState covariances_diagonal() const { return P.diag(); }

	/* The variances of one state block, e.g. getStateVariance<State::vel>(). */
	template<const IdxDof &S>
	matrix::Vector<float, S.dof> getStateVariance() const
	{
		matrix::Vector<float, S.dof> v;

		for (unsigned i = 0; i < S.dof; i++) {
			v(i) = P(S.idx + i, S.idx + i);
		}

		return v;
	}

	const Vector3f &getGyroBias() const { return _state.gyro_bias; }
	const Vector3f &getAccelBias() const { return _state.accel_bias; }
	const Vector3f &getMagEarthField() const { return _state.mag_I; }
	const Vector3f &getMagBias() const { return _state.mag_B; }
	const Vector2f &getWindVelocity() const { return _state.wind_vel; }
	Vector3f getVelocityVariance() const { return getStateVariance<State::vel>(); }
	Vector3f getPositionVariance() const { return getStateVariance<State::pos>(); }

	bool accel_bias_inhibited(unsigned axis) const { return _accel_bias_inhibit[axis]; }
	bool gyro_bias_inhibited(unsigned axis) const { return _gyro_bias_inhibit[axis]; }

	const LatLonAlt &getLatLonAlt() const { return _gpos; }
	const Dcmf &getRotationMatrix() const { return _R_to_earth; }
	const Vector3f &getEarthRateNed() const { return _earth_rate_NED; }
	const Vector2f &getAccelHorizFiltered() const { return _accel_horiz_lpf.getState(); }

	// Covariance resets -------------------------------------------------------------------

	/* P = 0, then the start variances of every state. */
	void initialiseCovariance();

	/* Attitude: tilt as at start, yaw yaw_noise^2 (1e-4 when yaw_noise is not finite). */
	void resetQuatCov(float yaw_noise = NAN);
	void resetMagEarthCov();
	void resetMagBiasCov();
	void resetWindCov();

	/* Bias state to zero and its variance to the start value. */
	void resetGyroBias();
	void resetAccelBias();

	// Variance limits ---------------------------------------------------------------------

	/* Every block limited as its learning state allows; runs after each prediction and fusion. */
	void constrainStateVariances();

	/*
	 * Each variance of the block below min is raised to min; one above max is reduced once by
	 * fusing a zero innovation for that state (variance times 10/11, correlations consistent).
	 */
	void constrainStateVar(const IdxDof &state, float min, float max);

	/* As constrainStateVar within [largest / max_ratio, largest], both limited to [min, max]. */
	void constrainStateVarLimitRatio(const IdxDof &state, float min, float max, float max_ratio = 1.e6f);

	// Fusion core -------------------------------------------------------------------------

	/* State correction by -K * innovation, each block within its limits. */
	void fuse(const VectorState &K, float innovation);

	/* Fusion of an observation of the single error state `state_index` (Joseph form). */
	void fuseDirectStateMeasurement(float innov, float innov_var, float R, uint32_t state_index,
					bool constrain_variances = true);

	/* Zeroes the gains of biases that may not learn now and of the magnetic states while off. */
	void clearInhibitedStateKalmanGains(VectorState &K) const;

	/* Rotation rate of the earth in north-east-down axes at latitude lat (rad). */
	static Vector3f calcEarthRateNED(float lat_rad);

protected:
	bool initialiseFilter();
	bool initialiseTilt();

	void predictState(const imuSample &imu_delayed);
	void predictCovariance(const imuSample &imu_delayed);
	void updateIMUBiasInhibit(const imuSample &imu_delayed);

	/* Zeroes the rows and columns of a block and writes its variances. */
	template<const IdxDof &S>
	void resetStateCovariance(const matrix::Vector<float, S.dof> &variances)
	{
		for (unsigned i = 0; i < S.dof; i++) {
			for (unsigned k = 0; k < State::size; k++) {
				P(S.idx + i, k) = 0.f;
				P(k, S.idx + i) = 0.f;
			}
		}

		for (unsigned i = 0; i < S.dof; i++) {
			P(S.idx + i, S.idx + i) = variances(i);
		}
	}

	static constexpr float _kAccelHorizLpfTimeConstant = 1.f;  // s
	static constexpr float _kHeightRateLpfTimeConstant = 10.f; // s
	static constexpr float _kSensorLpfTimeConstant = 0.09f;    // s

	SquareMatrixState P{};                 // error-state covariance, symmetric

	StateSample _state{};
	LatLonAlt _gpos{};                     // position; altitude positive up
	Dcmf _R_to_earth{};                    // rotation matrix of the state quaternion

	Vector3f _earth_rate_NED{};            // rad/s
	double _earth_rate_lat_ref_rad{0.0};   // latitude at which it was computed

	AlphaFilter<Vector2f> _accel_horiz_lpf{}; // horizontal earth-frame acceleration
	AlphaFilter<float> _height_rate_lpf{};    // down velocity

	AlphaFilter<Vector3f> _accel_lpf{};    // specific force for the alignment
	AlphaFilter<Vector3f> _gyro_lpf{};     // rotation rate for the alignment

	bool _filter_initialised{false};
	bool _is_first_imu_sample{true};

	bool _accel_bias_inhibit[3] {};
	bool _gyro_bias_inhibit[3] {};
	float _accel_magnitude_filt{0.f};      // peak-hold of the corrected specific force, m/s^2
	float _ang_rate_magnitude_filt{0.f};   // peak-hold of the corrected rotation rate, rad/s
};

} // namespace estimator
