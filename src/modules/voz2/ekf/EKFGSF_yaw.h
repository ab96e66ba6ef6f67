/*
 * EKFGSF_yaw: a heading estimate that needs no magnetometer, from the IMU and GNSS horizontal
 * velocity. A bank of five models runs in parallel; each pairs a complementary-filter attitude
 * solution (AHRS) with a three-state Kalman filter over north velocity, east velocity and yaw.
 * The models start at yaws spread evenly around the circle; each velocity measurement reweights
 * them by how well they explain it, and the output is the weighted circular mean of their yaws
 * with a composite variance.
 *
 * The navigation filter owns one per instance and feeds it every delayed IMU sample (predict)
 * and every accepted GNSS velocity (fuseVelocity). No locks, no heap, no parameters: it runs in
 * the thread of its filter instance only. A predict or update costs a few hundred operations per
 * model (closed-form 3x3 covariance algebra on the upper triangle).
 */
#pragma once

#include <cmath>

#include <matrix/math.hpp>

namespace estimator
{

static constexpr unsigned N_MODELS_EKFGSF = 5;

class EKFGSF_yaw
{
public:
	EKFGSF_yaw() = default;

	/*
	 * One delayed IMU sample: delta angle (rad) and delta velocity (m/s) in body axes over their
	 * integration periods (s). A delta-velocity period of 1 ms or less changes nothing.
	 */
	void predict(const matrix::Vector3f &delta_ang, float delta_ang_dt, const matrix::Vector3f &delta_vel,
		     float delta_vel_dt, bool in_air);

	/*
	 * One GNSS horizontal velocity (m/s). `vel_accuracy` is taken as the standard deviation of
	 * each component (m/s). Until fusion has started every call re-initialises the models; fusion
	 * starts in the air or once the speed exceeds the accuracy.
	 */
	void fuseVelocity(const matrix::Vector2f &vel_NE, float vel_accuracy, bool in_air);

	/* True airspeed (m/s) for the centripetal correction; NaN or 0 switch it off. */
	void setTrueAirspeed(float true_airspeed) { _true_airspeed = true_airspeed; }

	/* Copies the bias into every AHRS unless the bank is aligned and fusing (then only with force). */
	void setGyroBias(const matrix::Vector3f &imu_gyro_bias, bool force);

	bool isActive() const { return _ekf_gsf_vel_fuse_started; }
	float getYaw() const { return _gsf_yaw; }
	float getYawVar() const { return _gsf_yaw_variance; }

	/*
	 * Composite yaw and variance, and per model the yaw, the north and east innovations and the
	 * weight (five values each). False, with nothing written, while fusion has not started.
	 */
	bool getLogData(float *yaw_composite, float *yaw_variance, float yaw[N_MODELS_EKFGSF],
			float innov_VN[N_MODELS_EKFGSF], float innov_VE[N_MODELS_EKFGSF], float weight[N_MODELS_EKFGSF]) const;

	/* Back to aligned but not fusing; the AHRS states and the tilt alignment are kept. */
	void reset()
	{
		_ekf_gsf_vel_fuse_started = false;
		_gsf_yaw_variance = INFINITY;
	}

	struct Ahrs {
		matrix::Quatf q{1.f, 0.f, 0.f, 0.f};   // body to earth
		matrix::Vector3f gyro_bias{};           // rad/s
	};

	struct Model {
		matrix::Vector3f X{};                  // north velocity, east velocity (m/s), yaw (rad)
		matrix::SquareMatrix<float, 3> P{};
		float nis{0.f};                        // normalised innovation squared
		float S_det_inverse{0.f};
		matrix::Vector2f innov{};              // m/s
	};

	// Read access for tests and the log data.
	const Ahrs &ahrs(unsigned i) const { return _ahrs_ekf_gsf[i]; }
	const Model &model(unsigned i) const { return _ekf_gsf[i]; }
	float weight(unsigned i) const { return _model_weights(i); }
	const matrix::Vector3f &ahrsAccel() const { return _ahrs_accel; }
	bool tiltAligned() const { return _ahrs_ekf_gsf_tilt_aligned; }
	float trueAirspeed() const { return _true_airspeed; }

private:
	void ahrsPredict(unsigned model_index, const matrix::Vector3f &delta_ang, float delta_ang_dt);
	float ahrsCalcAccelGain() const;
	void ahrsAlignTilt(const matrix::Vector3f &delta_vel);
	void ahrsAlignYaw();
	void initialiseEKFGSF(const matrix::Vector2f &vel_NE, float vel_accuracy);
	void predictEKF(unsigned model_index, const matrix::Vector3f &delta_ang, float delta_ang_dt,
			const matrix::Vector3f &delta_vel, float delta_vel_dt, bool in_air);
	void updateEKF(unsigned model_index, const matrix::Vector2f &vel_NE, float vel_accuracy);
	float gaussianDensity(unsigned model_index) const;
	bool trueAirspeedValid() const;

	const float _gyro_noise{0.1f};         // rad/s, yaw process noise
	const float _accel_noise{2.0f};        // m/s^2, velocity process noise
	const float _tilt_gain{0.2f};          // 1/s, accelerometer tilt error to rate correction
	const float _gyro_bias_gain{0.04f};

	float _true_airspeed{NAN};             // m/s

	Ahrs _ahrs_ekf_gsf[N_MODELS_EKFGSF] {};
	bool _ahrs_ekf_gsf_tilt_aligned{false};
	matrix::Vector3f _ahrs_accel{};        // low-passed specific force, m/s^2

	Model _ekf_gsf[N_MODELS_EKFGSF] {};
	bool _ekf_gsf_vel_fuse_started{false};

	matrix::Vector<float, N_MODELS_EKFGSF> _model_weights{};
	float _gsf_yaw{0.f};                   // rad
	float _gsf_yaw_variance{INFINITY};     // rad^2
};

} // namespace estimator
