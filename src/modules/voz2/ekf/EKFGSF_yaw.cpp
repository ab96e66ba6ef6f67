#include "EKFGSF_yaw.h"

#include <cfloat>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
constexpr float kGravity = 9.80665f;              // m/s^2
constexpr float kAccelSqMin = 77.89801f;          // (0.9 g)^2
constexpr float kAccelSqMax = 116.36617f;         // (1.1 g)^2
constexpr float kBiasLearnRateMax = 0.17453292f;  // rad/s, above it the AHRS bias is frozen
constexpr float kBiasLimit = 0.05f;               // rad/s
constexpr float kVarianceMin = 1e-6f;
constexpr float kNisMax = 25.f;                   // innovations are clipped at 5 sigma
constexpr float kWeightMin = 1e-5f;               // a model is never removed
constexpr float kInitialYawVariance = 2.4674013f; // (pi/2)^2
constexpr float kModelYawVariance = 0.3947842f;   // (pi/5)^2
constexpr float kFirstModelYaw = -2.5132742f;     // -144 deg
constexpr float kModelYawStep = 1.2566371f;       // 72 deg
constexpr float kOneOverTwoPi = 0.15915494f;

float yawOf(const matrix::Dcmf &R)
{
	return math::Utilities::getEulerYaw(R);
}
} // namespace

bool EKFGSF_yaw::trueAirspeedValid() const
{
	return std::isfinite(_true_airspeed) && (_true_airspeed > FLT_EPSILON);
}

void EKFGSF_yaw::predict(const matrix::Vector3f &delta_ang, const float delta_ang_dt, const matrix::Vector3f &delta_vel,
			 const float delta_vel_dt, const bool in_air)
{
	if (!(delta_vel_dt > 0.001f)) {
		return;
	}

	const matrix::Vector3f accel = delta_vel / delta_vel_dt;
	const float alpha = fminf(10.f * delta_vel_dt * _tilt_gain, 1.f);
	_ahrs_accel = _ahrs_accel * (1.f - alpha) + accel * alpha;

	if (!_ahrs_ekf_gsf_tilt_aligned) {
		// Level only from a specific force close to gravity, both this sample and the filtered one.
		const float accel_sq = accel.norm_squared();
		const float filtered_sq = _ahrs_accel.norm_squared();
		const bool ok = (accel_sq > kAccelSqMin) && (accel_sq < kAccelSqMax)
				&& (filtered_sq > kAccelSqMin) && (filtered_sq < kAccelSqMax);

		if (!ok) {
			return;
		}

		ahrsAlignTilt(delta_vel);
		_ahrs_ekf_gsf_tilt_aligned = true;
	}

	for (unsigned i = 0; i < N_MODELS_EKFGSF; i++) {
		predictEKF(i, delta_ang, delta_ang_dt, delta_vel, delta_vel_dt, in_air);
	}
}

void EKFGSF_yaw::fuseVelocity(const matrix::Vector2f &vel_NE, const float vel_accuracy, const bool in_air)
{
	if (!_ekf_gsf_vel_fuse_started) {
		initialiseEKFGSF(vel_NE, vel_accuracy);
		ahrsAlignYaw();

		// On the ground the heading is unobservable until the vehicle moves faster than the
		// velocity noise; until then every sample starts the bank afresh.
		if (in_air || (vel_NE.norm_squared() > vel_accuracy * vel_accuracy)) {
			_ekf_gsf_vel_fuse_started = true;
		}

		return;
	}

	float total_weight = 0.f;

	for (unsigned i = 0; i < N_MODELS_EKFGSF; i++) {
		updateEKF(i, vel_NE, vel_accuracy);
		// fmaxf takes the floor when the density is NaN as well
		_model_weights(i) = fmaxf(gaussianDensity(i) * _model_weights(i), kWeightMin);
		total_weight += _model_weights(i);
	}

	_model_weights /= total_weight;

	float sin_sum = 0.f;
	float cos_sum = 0.f;

	for (unsigned i = 0; i < N_MODELS_EKFGSF; i++) {
		sin_sum += _model_weights(i) * sinf(_ekf_gsf[i].X(2));
		cos_sum += _model_weights(i) * cosf(_ekf_gsf[i].X(2));
	}

	_gsf_yaw = atan2f(sin_sum, cos_sum);

	float variance = 0.f;

	for (unsigned i = 0; i < N_MODELS_EKFGSF; i++) {
		const float yaw_delta = matrix::wrap_pi(_ekf_gsf[i].X(2) - _gsf_yaw);
		variance += _model_weights(i) * (_ekf_gsf[i].P(2, 2) + yaw_delta * yaw_delta);
	}

	_gsf_yaw_variance = variance;

	if (!(_gsf_yaw_variance > 0.f) || !std::isfinite(_gsf_yaw_variance)) {
		reset();
	}
}

void EKFGSF_yaw::setGyroBias(const matrix::Vector3f &imu_gyro_bias, const bool force)
{
	// While the bank fuses, each AHRS keeps its own learned bias unless forced.
	if (!_ahrs_ekf_gsf_tilt_aligned || !_ekf_gsf_vel_fuse_started || force) {
		for (Ahrs &ahrs : _ahrs_ekf_gsf) {
			ahrs.gyro_bias = imu_gyro_bias;
		}
	}
}

bool EKFGSF_yaw::getLogData(float *yaw_composite, float *yaw_variance, float yaw[N_MODELS_EKFGSF],
			    float innov_VN[N_MODELS_EKFGSF], float innov_VE[N_MODELS_EKFGSF], float weight[N_MODELS_EKFGSF]) const
{
	if (!_ekf_gsf_vel_fuse_started) {
		return false;
	}

	*yaw_composite = _gsf_yaw;
	*yaw_variance = _gsf_yaw_variance;

	for (unsigned i = 0; i < N_MODELS_EKFGSF; i++) {
		yaw[i] = _ekf_gsf[i].X(2);
		innov_VN[i] = _ekf_gsf[i].innov(0);
		innov_VE[i] = _ekf_gsf[i].innov(1);
		weight[i] = _model_weights(i);
	}

	return true;
}

// AHRS ---------------------------------------------------------------------------------------

float EKFGSF_yaw::ahrsCalcAccelGain() const
{
	const float accel_norm = _ahrs_accel.norm();

	// In a coordinated turn with airspeed the load factor rises above 1 g: tolerate twice as much.
	const float attenuation = (trueAirspeedValid() && (accel_norm > kGravity)) ? 1.f : 2.f;
	const float relative_error = fminf(attenuation * fabsf(accel_norm - kGravity) / kGravity, 1.f);
	const float k = 1.f - relative_error;
	return _tilt_gain * k * k;
}

void EKFGSF_yaw::ahrsPredict(const unsigned model_index, const matrix::Vector3f &delta_ang, const float delta_ang_dt)
{
	Ahrs &ahrs = _ahrs_ekf_gsf[model_index];

	const matrix::Vector3f ang_rate = delta_ang / fmaxf(delta_ang_dt, 0.001f) - ahrs.gyro_bias;

	// earth down axis in body axes
	const matrix::Dcmf R_to_body(ahrs.q.inversed());
	const matrix::Vector3f gravity_direction_bf = R_to_body.col(2);

	const float accel_gain = ahrsCalcAccelGain();
	matrix::Vector3f tilt_correction{};

	if (accel_gain > 0.f) {
		matrix::Vector3f accel = _ahrs_accel;

		if (trueAirspeedValid()) {
			// centripetal acceleration of a turn at this airspeed
			const matrix::Vector3f centripetal(0.f, _true_airspeed * ang_rate(2), -_true_airspeed * ang_rate(1));
			accel -= centripetal;
		}

		tilt_correction = gravity_direction_bf.cross(accel) * (accel_gain / _ahrs_accel.norm());
	}

	// Learn the bias only while turning slowly: at high rates scale-factor errors look like bias.
	if (ang_rate.norm() < kBiasLearnRateMax) {
		ahrs.gyro_bias -= tilt_correction * (_gyro_bias_gain * delta_ang_dt);

		for (unsigned i = 0; i < 3; i++) {
			ahrs.gyro_bias(i) = math::constrain(ahrs.gyro_bias(i), -kBiasLimit, kBiasLimit);
		}
	}

	const matrix::Vector3f delta_angle_corrected = delta_ang + (tilt_correction - ahrs.gyro_bias) * delta_ang_dt;
	const float angle = delta_angle_corrected.norm();
	matrix::Quatf increment{1.f, 0.f, 0.f, 0.f};

	if (angle >= 1e-10f) {
		const matrix::Vector3f axis_sin = delta_angle_corrected * (sinf(0.5f * angle) / angle);
		increment = matrix::Quatf(cosf(0.5f * angle), axis_sin(0), axis_sin(1), axis_sin(2));
	}

	ahrs.q = (ahrs.q * increment).unit();
}

void EKFGSF_yaw::ahrsAlignTilt(const matrix::Vector3f &delta_vel)
{
	// The specific force points up: turn it onto earth "up" (0, 0, -1), which levels the AHRS
	// and leaves yaw at zero.
	const matrix::Quatf q_tilt(delta_vel, matrix::Vector3f(0.f, 0.f, -1.f), 1e-5f);

	for (Ahrs &ahrs : _ahrs_ekf_gsf) {
		ahrs.q = q_tilt;
	}
}

void EKFGSF_yaw::ahrsAlignYaw()
{
	for (unsigned i = 0; i < N_MODELS_EKFGSF; i++) {
		const matrix::Dcmf R(_ahrs_ekf_gsf[i].q);
		const matrix::Dcmf R_yawed = math::Utilities::updateYawInRotMat(matrix::wrap_pi(_ekf_gsf[i].X(2)), R);
		_ahrs_ekf_gsf[i].q = matrix::Quatf(R_yawed);
	}
}

// Model filters ------------------------------------------------------------------------------

void EKFGSF_yaw::initialiseEKFGSF(const matrix::Vector2f &vel_NE, const float vel_accuracy)
{
	_gsf_yaw = 0.f;
	_gsf_yaw_variance = kInitialYawVariance;
	_model_weights.setAll(1.f / static_cast<float>(N_MODELS_EKFGSF));

	const float vel_var = fmaxf(vel_accuracy, 0.01f) * fmaxf(vel_accuracy, 0.01f);

	for (unsigned i = 0; i < N_MODELS_EKFGSF; i++) {
		Model &m = _ekf_gsf[i];
		m.X = matrix::Vector3f(vel_NE(0), vel_NE(1), kFirstModelYaw + static_cast<float>(i) * kModelYawStep);
		m.P.setZero();
		m.P(0, 0) = vel_var;
		m.P(1, 1) = vel_var;
		m.P(2, 2) = kModelYawVariance;
		m.nis = 0.f;
		m.S_det_inverse = 0.f;
		m.innov.setZero();
	}
}

void EKFGSF_yaw::predictEKF(const unsigned model_index, const matrix::Vector3f &delta_ang, const float delta_ang_dt,
			    const matrix::Vector3f &delta_vel, const float delta_vel_dt, const bool in_air)
{
	ahrsPredict(model_index, delta_ang, delta_ang_dt);

	if (!_ekf_gsf_vel_fuse_started) {
		return;
	}

	Model &m = _ekf_gsf[model_index];
	const matrix::Dcmf R(_ahrs_ekf_gsf[model_index].q);
	m.X(2) = yawOf(R);

	const matrix::Vector3f dv = R * delta_vel;
	const matrix::Vector3f da = R * delta_ang;
	const float daz = da(2);
	const float c = cosf(m.X(2));
	const float s = sinf(m.X(2));
	const float dvx = c * dv(0) + s * dv(1);
	const float dvy = -s * dv(0) + c * dv(1);

	// On the ground accelerations are less predictable (handling, take-off).
	const float accel_noise = in_air ? _accel_noise : 2.f * _accel_noise;
	const float d_vel_var = (accel_noise * delta_vel_dt) * (accel_noise * delta_vel_dt);
	const float d_ang_var = (_gyro_noise * delta_ang_dt) * (_gyro_noise * delta_ang_dt);

	// P <- F P F^T + Q with F the identity except F02 = a, F12 = b, F22 = d.
	const float a = -(s * dvx + c * dvy);
	const float b = c * dvx - s * dvy;
	const float d = 1.f + daz * daz;
	const matrix::SquareMatrix<float, 3> &P = m.P;
	const float q_vel = d_vel_var * (s * s + c * c);

	const float p00 = P(0, 0) + 2.f * a * P(0, 2) + a * a * P(2, 2) + q_vel;
	const float p01 = P(0, 1) + a * P(1, 2) + b * P(0, 2) + a * b * P(2, 2);
	const float p02 = d * (P(0, 2) + a * P(2, 2));
	const float p11 = P(1, 1) + 2.f * b * P(1, 2) + b * b * P(2, 2) + q_vel;
	const float p12 = d * (P(1, 2) + b * P(2, 2));
	const float p22 = d * d * P(2, 2) + d_ang_var;

	m.P(0, 0) = fmaxf(p00, kVarianceMin);
	m.P(1, 1) = fmaxf(p11, kVarianceMin);
	m.P(2, 2) = fmaxf(p22, kVarianceMin);
	m.P(0, 1) = m.P(1, 0) = p01;
	m.P(0, 2) = m.P(2, 0) = p02;
	m.P(1, 2) = m.P(2, 1) = p12;

	m.X(0) += dv(0);
	m.X(1) += dv(1);
}

void EKFGSF_yaw::updateEKF(const unsigned model_index, const matrix::Vector2f &vel_NE, const float vel_accuracy)
{
	Model &m = _ekf_gsf[model_index];
	matrix::SquareMatrix<float, 3> &P = m.P;

	m.innov = matrix::Vector2f(m.X(0) - vel_NE(0), m.X(1) - vel_NE(1));
	const float r = fmaxf(vel_accuracy, 0.01f) * fmaxf(vel_accuracy, 0.01f);

	const float S00 = P(0, 0) + r;
	const float S11 = P(1, 1) + r;
	const float S01 = P(0, 1);
	const float S10 = P(1, 0);
	const float det = S00 * S11 - S01 * S10;
	m.S_det_inverse = 1.f / (det + FLT_EPSILON * ((det < 0.f) ? -1.f : 1.f));

	const float Si00 = m.S_det_inverse * S11;
	const float Si01 = -m.S_det_inverse * S01;
	const float Si10 = -m.S_det_inverse * S10;
	const float Si11 = m.S_det_inverse * S00;

	// K = P H^T S^-1, H selecting the two velocity states
	float K[3][2];

	for (unsigned i = 0; i < 3; i++) {
		K[i][0] = P(i, 0) * Si00 + P(i, 1) * Si10;
		K[i][1] = P(i, 0) * Si01 + P(i, 1) * Si11;
	}

	// P <- P - K H P, upper triangle from the old P, then mirrored
	float P_new[3][3];

	for (unsigned i = 0; i < 3; i++) {
		for (unsigned j = i; j < 3; j++) {
			P_new[i][j] = P(i, j) - (K[i][0] * P(0, j) + K[i][1] * P(1, j));
		}
	}

	for (unsigned i = 0; i < 3; i++) {
		for (unsigned j = i; j < 3; j++) {
			P(i, j) = P_new[i][j];
			P(j, i) = P_new[i][j];
		}

		P(i, i) = fmaxf(P(i, i), kVarianceMin);
	}

	m.nis = m.innov(0) * (Si00 * m.innov(0) + Si01 * m.innov(1))
		+ m.innov(1) * (Si10 * m.innov(0) + Si11 * m.innov(1));

	if (m.nis > kNisMax) {
		// A wild measurement moves a model no further than a 5-sigma one would.
		m.innov *= sqrtf(kNisMax / m.nis);
		m.nis = kNisMax;
	}

	float delta[3];

	for (unsigned i = 0; i < 3; i++) {
		delta[i] = -(K[i][0] * m.innov(0) + K[i][1] * m.innov(1));
	}

	m.X(0) += delta[0];
	m.X(1) += delta[1];
	m.X(2) = matrix::wrap_pi(m.X(2) + delta[2]);

	// The AHRS follows the yaw correction, a rotation about the earth's vertical.
	const float half = 0.5f * delta[2];
	const matrix::Quatf q_z(cosf(half), 0.f, 0.f, sinf(half));
	_ahrs_ekf_gsf[model_index].q = (q_z * _ahrs_ekf_gsf[model_index].q).unit();
}

float EKFGSF_yaw::gaussianDensity(const unsigned model_index) const
{
	const Model &m = _ekf_gsf[model_index];
	return kOneOverTwoPi * sqrtf(m.S_det_inverse) * expf(-0.5f * m.nis);
}

} // namespace estimator
