/*
 * Simulates a flight step by step and measures how far the navigation filter strays from it. The
 * constructor fills the filter's settings. run() then advances one clock in 10 ms steps: it
 * integrates the true motion into an IMU sample, hands over the other sensors' samples that have
 * come due, updates the filter and, when the update reports a step, stores the comparison with the
 * truth. The sensor models here draw from one seeded generator, so the order and number of draws
 * are part of a run's result, and an added draw changes the noise that follows. statsOf() reduces
 * the stored records to figures for a time window.
 */
#include "accuracy_harness.h"

#include <cmath>

#include <lib/mathlib/math/Functions.hpp>
#include <lib/parameters/param.h>
#include <lib/parameters/vyr_parameters.hpp>
#include <lib/world_magnetic_model/geo_mag_declination.h>

namespace estimator
{
namespace accuracy
{
namespace
{
// updateTerrainValidity() takes a fusion time of 0 to mean "never fused"; starting at 1 s keeps
// the stamps of the flight away from that value.
constexpr uint64_t kT0Us = 1000000;   // the run's clock starts at 1 s
constexpr double kImuDt = 0.01;       // 100 Hz
constexpr int kSubSteps = 10;         // the truth at 1 kHz inside each IMU interval
constexpr double kGnssPeriod = 0.2;
constexpr double kBaroPeriod = 0.04;
constexpr double kMagPeriod = 0.02;
constexpr double kFlagsPeriod = 0.1;

// Rounds instead of truncating, because times built by repeated addition can land just below the
// intended value: 0.29999999999 s must give 1300000, not 1299999.
uint64_t toUs(double t) { return kT0Us + static_cast<uint64_t>(llround(t * 1e6)); }
// The unsigned difference is read back as signed, so a stamp before the start of the flight comes
// out negative: 990000 us gives -0.01 s, where a plain conversion would give a huge positive time.
double toS(uint64_t us) { return static_cast<double>(static_cast<int64_t>(us - kT0Us)) * 1e-6; }

matrix::Vector3f toFloat(const matrix::Vector3<double> &v)
{
	return matrix::Vector3f(static_cast<float>(v(0)), static_cast<float>(v(1)), static_cast<float>(v(2)));
}

/* e^T P^-1 e for a 3x3 block of P starting at `idx`. */
float nees3(const Ekf &ekf, unsigned idx, const matrix::Vector3f &e)
{
	// Double precision, since the determinant and the cofactors below are differences of products
	// of small covariances, which would lose most of their digits in float.
	matrix::SquareMatrix<double, 3> A;

	for (unsigned i = 0; i < 3; i++) {
		for (unsigned j = 0; j < 3; j++) {
			A(i, j) = ekf.stateCovariance(idx + i, idx + j);
		}
	}

	const double det = A(0, 0) * (A(1, 1) * A(2, 2) - A(1, 2) * A(2, 1))
			   - A(0, 1) * (A(1, 0) * A(2, 2) - A(1, 2) * A(2, 0))
			   + A(0, 2) * (A(1, 0) * A(2, 1) - A(1, 1) * A(2, 0));

	// Written as a negated comparison so that a NaN determinant is caught as well as a zero one.
	// Infinity then exceeds any finite limit, so a degenerate covariance cannot pass for a small
	// error.
	if (!(fabs(det) > 0.0)) {
		return INFINITY;
	}

	// The inverse as transposed cofactors over the determinant: inv(0, 1) therefore uses the
	// cofactor of A(1, 0). For a diagonal block of 4, 1, 1 the determinant is 4 and inv(0, 0) is 1
	// / 4.
	matrix::SquareMatrix<double, 3> inv;
	inv(0, 0) = (A(1, 1) * A(2, 2) - A(1, 2) * A(2, 1)) / det;
	inv(0, 1) = (A(0, 2) * A(2, 1) - A(0, 1) * A(2, 2)) / det;
	inv(0, 2) = (A(0, 1) * A(1, 2) - A(0, 2) * A(1, 1)) / det;
	inv(1, 0) = (A(1, 2) * A(2, 0) - A(1, 0) * A(2, 2)) / det;
	inv(1, 1) = (A(0, 0) * A(2, 2) - A(0, 2) * A(2, 0)) / det;
	inv(1, 2) = (A(0, 2) * A(1, 0) - A(0, 0) * A(1, 2)) / det;
	inv(2, 0) = (A(1, 0) * A(2, 1) - A(1, 1) * A(2, 0)) / det;
	inv(2, 1) = (A(0, 1) * A(2, 0) - A(0, 0) * A(2, 1)) / det;
	inv(2, 2) = (A(0, 0) * A(1, 1) - A(0, 1) * A(1, 0)) / det;

	double sum = 0.0;

	for (unsigned i = 0; i < 3; i++) {
		for (unsigned j = 0; j < 3; j++) {
			// An error of 1 m on one axis with a variance of 0.25 and no correlations adds 1 /
			// 0.25 = 4. For a consistent filter with Gaussian errors the sum over three axes
			// averages 3.
			sum += static_cast<double>(e(i)) * inv(i, j) * static_cast<double>(e(j));
		}
	}

	return static_cast<float>(sum);
}

// Looks at each axis alone and ignores the correlations that nees3() includes. With a variance of
// 0.04 the sigma is 0.2, so an error has to exceed 1.0 to count.
bool beyond5Sigma(const Ekf &ekf, unsigned idx, const matrix::Vector3f &e)
{
	for (unsigned i = 0; i < 3; i++) {
		if (fabsf(e(i)) > 5.f * sqrtf(ekf.stateCovariance(idx + i, idx + i))) {
			return true;
		}
	}

	return false;
}

/* Rotation vector (earth frame) that takes the true attitude to the estimate. */
matrix::Vector3f attitudeError(const matrix::Quatf &estimate, const matrix::Quatf &truth)
{
	// With the inverse of the truth on the right, estimate = dq * truth, which makes dq a rotation
	// about earth axes; the opposite order would give it about body axes.
	matrix::Quatf dq = (estimate * truth.inversed()).unit();

	// A quaternion and its negative are the same rotation. The one with the positive scalar part
	// gives the short way round, without which a tiny error could appear as nearly a full turn.
	if (dq(0) < 0.f) {
		dq = -dq;
	}

	// The vector part is the axis times the sine of half the angle, so doubling it is a
	// small-angle form: 0.1 rad gives 0.09996, while half a turn gives a length of 2 and not pi.
	return matrix::Vector3f(dq(1), dq(2), dq(3)) * 2.f;
}

// The third column of each matrix is the body z axis in the earth frame, and the result is the
// angle between the two axes. A rotation about body z alone therefore adds nothing.
float tiltBetween(const matrix::Dcmf &a, const matrix::Dcmf &b)
{
	const float c = a(0, 2) * b(0, 2) + a(1, 2) * b(1, 2) + a(2, 2) * b(2, 2);
	// Rounding can push the dot product of two unit vectors slightly past 1, where acosf() returns
	// NaN.
	return acosf(math::constrain(c, -1.f, 1.f));
}
} // namespace

uint64_t harnessTimeUs(const double t) { return toUs(t); }

void applyCompiledDefaults(parameters &p)
{
	// Ties a parameter to the settings field it fills. Exactly one of the two pointers is set, and
	// it also tells which type the parameter has.
	struct Binding {
		vyr::params id;
		float *f;
		int32_t *i;
	};
	// A settings field without a row keeps the value it had before the call. The compiler checks a
	// pointer against its field's type, but the pairing of id and field rests on this table alone,
	// so an id next to the wrong field of the same type goes unnoticed.
	const Binding bindings[] = {
		{vyr::params::VOZ2_PREDICT_US, nullptr, &p.voz2_predict_us},
		{vyr::params::VOZ2_IMU_CTRL, nullptr, &p.voz2_imu_ctrl},
		{vyr::params::VOZ2_VEL_LIM, &p.voz2_vel_lim, nullptr},
		{vyr::params::VOZ2_HGT_REF, nullptr, &p.voz2_hgt_ref},
		{vyr::params::VOZ2_DELAY_MAX, &p.voz2_delay_max, nullptr},
		{vyr::params::VOZ2_GYR_NOISE, &p.voz2_gyr_noise, nullptr},
		{vyr::params::VOZ2_ACC_NOISE, &p.voz2_acc_noise, nullptr},
		{vyr::params::VOZ2_GYR_B_NOISE, &p.voz2_gyr_b_noise, nullptr},
		{vyr::params::VOZ2_ACC_B_NOISE, &p.voz2_acc_b_noise, nullptr},
		{vyr::params::VOZ2_WIND_NSD, &p.voz2_wind_nsd, nullptr},
		{vyr::params::VOZ2_GBIAS_INIT, &p.voz2_gbias_init, nullptr},
		{vyr::params::VOZ2_ABIAS_INIT, &p.voz2_abias_init, nullptr},
		{vyr::params::VOZ2_ANGERR_INIT, &p.voz2_angerr_init, nullptr},
		{vyr::params::VOZ2_BARO_CTRL, nullptr, &p.voz2_baro_ctrl},
		{vyr::params::VOZ2_BARO_DELAY, &p.voz2_baro_delay, nullptr},
		{vyr::params::VOZ2_BARO_NOISE, &p.voz2_baro_noise, nullptr},
		{vyr::params::VOZ2_BARO_GATE, &p.voz2_baro_gate, nullptr},
		{vyr::params::VOZ2_GND_EFF_DZ, &p.voz2_gnd_eff_dz, nullptr},
		{vyr::params::VOZ2_GND_MAX_HGT, &p.voz2_gnd_max_hgt, nullptr},
		{vyr::params::VOZ2_PCOEF_XP, &p.voz2_pcoef_xp, nullptr},
		{vyr::params::VOZ2_PCOEF_XN, &p.voz2_pcoef_xn, nullptr},
		{vyr::params::VOZ2_PCOEF_YP, &p.voz2_pcoef_yp, nullptr},
		{vyr::params::VOZ2_PCOEF_YN, &p.voz2_pcoef_yn, nullptr},
		{vyr::params::VOZ2_PCOEF_Z, &p.voz2_pcoef_z, nullptr},
		{vyr::params::VOZ2_ASPD_MAX, &p.voz2_aspd_max, nullptr},
		{vyr::params::VOZ2_GPS_CTRL, nullptr, &p.voz2_gps_ctrl},
		{vyr::params::VOZ2_GPS_MODE, nullptr, &p.voz2_gps_mode},
		{vyr::params::VOZ2_GPS_DELAY, &p.voz2_gps_delay, nullptr},
		{vyr::params::VOZ2_GPS_V_NOISE, &p.voz2_gps_v_noise, nullptr},
		{vyr::params::VOZ2_GPS_P_NOISE, &p.voz2_gps_p_noise, nullptr},
		{vyr::params::VOZ2_GPS_P_GATE, &p.voz2_gps_p_gate, nullptr},
		{vyr::params::VOZ2_GPS_V_GATE, &p.voz2_gps_v_gate, nullptr},
		{vyr::params::VOZ2_GPS_CHECK, nullptr, &p.voz2_gps_check},
		{vyr::params::VOZ2_REQ_EPH, &p.voz2_req_eph, nullptr},
		{vyr::params::VOZ2_REQ_EPV, &p.voz2_req_epv, nullptr},
		{vyr::params::VOZ2_REQ_SACC, &p.voz2_req_sacc, nullptr},
		{vyr::params::VOZ2_REQ_NSATS, nullptr, &p.voz2_req_nsats},
		{vyr::params::VOZ2_REQ_PDOP, &p.voz2_req_pdop, nullptr},
		{vyr::params::VOZ2_REQ_HDRIFT, &p.voz2_req_hdrift, nullptr},
		{vyr::params::VOZ2_REQ_VDRIFT, &p.voz2_req_vdrift, nullptr},
		{vyr::params::VOZ2_REQ_FIX, nullptr, &p.voz2_req_fix},
		{vyr::params::VOZ2_GSF_TAS, &p.voz2_gsf_tas, nullptr},
		{vyr::params::VOZ2_NOAID_NOISE, &p.voz2_noaid_noise, nullptr},
		{vyr::params::VOZ2_HDG_GATE, &p.voz2_hdg_gate, nullptr},
		{vyr::params::VOZ2_HEAD_NOISE, &p.voz2_head_noise, nullptr},
		{vyr::params::VOZ2_MAG_DELAY, &p.voz2_mag_delay, nullptr},
		{vyr::params::VOZ2_MAG_E_NOISE, &p.voz2_mag_e_noise, nullptr},
		{vyr::params::VOZ2_MAG_B_NOISE, &p.voz2_mag_b_noise, nullptr},
		{vyr::params::VOZ2_MAG_NOISE, &p.voz2_mag_noise, nullptr},
		{vyr::params::VOZ2_MAG_DECL, &p.voz2_mag_decl, nullptr},
		{vyr::params::VOZ2_MAG_GATE, &p.voz2_mag_gate, nullptr},
		{vyr::params::VOZ2_DECL_TYPE, nullptr, &p.voz2_decl_type},
		{vyr::params::VOZ2_MAG_TYPE, nullptr, &p.voz2_mag_type},
		{vyr::params::VOZ2_MAG_ACCLIM, &p.voz2_mag_acclim, nullptr},
		{vyr::params::VOZ2_SYNT_MAG_Z, nullptr, &p.voz2_synt_mag_z},
		{vyr::params::VOZ2_MAG_CHECK, nullptr, &p.voz2_mag_check},
		{vyr::params::VOZ2_MAG_CHK_STR, &p.voz2_mag_chk_str, nullptr},
		{vyr::params::VOZ2_MAG_CHK_INC, &p.voz2_mag_chk_inc, nullptr},
		{vyr::params::VOZ2_ASP_DELAY, &p.voz2_asp_delay, nullptr},
		{vyr::params::VOZ2_TAS_GATE, &p.voz2_tas_gate, nullptr},
		{vyr::params::VOZ2_EAS_NOISE, &p.voz2_eas_noise, nullptr},
		{vyr::params::VOZ2_ARSP_THR, &p.voz2_arsp_thr, nullptr},
		{vyr::params::VOZ2_FUSE_BETA, nullptr, &p.voz2_fuse_beta},
		{vyr::params::VOZ2_BETA_GATE, &p.voz2_beta_gate, nullptr},
		{vyr::params::VOZ2_BETA_NOISE, &p.voz2_beta_noise, nullptr},
		{vyr::params::VOZ2_TERR_NOISE, &p.voz2_terr_noise, nullptr},
		{vyr::params::VOZ2_TERR_GRAD, &p.voz2_terr_grad, nullptr},
		{vyr::params::VOZ2_MIN_RNG, &p.voz2_min_rng, nullptr},
		{vyr::params::VOZ2_RNG_CTRL, nullptr, &p.voz2_rng_ctrl},
		{vyr::params::VOZ2_RNG_DELAY, &p.voz2_rng_delay, nullptr},
		{vyr::params::VOZ2_RNG_NOISE, &p.voz2_rng_noise, nullptr},
		{vyr::params::VOZ2_RNG_GATE, &p.voz2_rng_gate, nullptr},
		{vyr::params::VOZ2_RNG_PITCH, &p.voz2_rng_pitch, nullptr},
		{vyr::params::VOZ2_RNG_SFE, &p.voz2_rng_sfe, nullptr},
		{vyr::params::VOZ2_RNG_A_HMAX, &p.voz2_rng_a_hmax, nullptr},
		{vyr::params::VOZ2_RNG_A_VMAX, &p.voz2_rng_a_vmax, nullptr},
		{vyr::params::VOZ2_RNG_QLTY_T, &p.voz2_rng_qlty_t, nullptr},
		{vyr::params::VOZ2_RNG_K_GATE, &p.voz2_rng_k_gate, nullptr},
		{vyr::params::VOZ2_RNG_FOG, &p.voz2_rng_fog, nullptr},
		{vyr::params::VOZ2_EV_CTRL, nullptr, &p.voz2_ev_ctrl},
		{vyr::params::VOZ2_EV_DELAY, &p.voz2_ev_delay, nullptr},
		{vyr::params::VOZ2_EVV_NOISE, &p.voz2_evv_noise, nullptr},
		{vyr::params::VOZ2_EVP_NOISE, &p.voz2_evp_noise, nullptr},
		{vyr::params::VOZ2_EVA_NOISE, &p.voz2_eva_noise, nullptr},
		{vyr::params::VOZ2_EV_QMIN, nullptr, &p.voz2_ev_qmin},
		{vyr::params::VOZ2_EVV_GATE, &p.voz2_evv_gate, nullptr},
		{vyr::params::VOZ2_EVP_GATE, &p.voz2_evp_gate, nullptr},
		{vyr::params::VOZ2_GRAV_NOISE, &p.voz2_grav_noise, nullptr},
		{vyr::params::VOZ2_OF_CTRL, nullptr, &p.voz2_of_ctrl},
		{vyr::params::VOZ2_OF_GYR_SRC, nullptr, &p.voz2_of_gyr_src},
		{vyr::params::VOZ2_OF_DELAY, &p.voz2_of_delay, nullptr},
		{vyr::params::VOZ2_OF_N_MIN, &p.voz2_of_n_min, nullptr},
		{vyr::params::VOZ2_OF_N_MAX, &p.voz2_of_n_max, nullptr},
		{vyr::params::VOZ2_OF_QMIN, nullptr, &p.voz2_of_qmin},
		{vyr::params::VOZ2_OF_QMIN_GND, nullptr, &p.voz2_of_qmin_gnd},
		{vyr::params::VOZ2_OF_GATE, &p.voz2_of_gate, nullptr},
		{vyr::params::VOZ2_ABL_LIM, &p.voz2_abl_lim, nullptr},
		{vyr::params::VOZ2_ABL_ACCLIM, &p.voz2_abl_acclim, nullptr},
		{vyr::params::VOZ2_ABL_GYRLIM, &p.voz2_abl_gyrlim, nullptr},
		{vyr::params::VOZ2_ABL_TAU, &p.voz2_abl_tau, nullptr},
		{vyr::params::VOZ2_GYR_B_LIM, &p.voz2_gyr_b_lim, nullptr},
		{vyr::params::VOZ2_NOAID_TOUT, nullptr, &p.voz2_noaid_tout},
		{vyr::params::VOZ2_DRAG_CTRL, nullptr, &p.voz2_drag_ctrl},
		{vyr::params::VOZ2_DRAG_NOISE, &p.voz2_drag_noise, nullptr},
		{vyr::params::VOZ2_BCOEF_X, &p.voz2_bcoef_x, nullptr},
		{vyr::params::VOZ2_BCOEF_Y, &p.voz2_bcoef_y, nullptr},
		{vyr::params::VOZ2_MCOEF, &p.voz2_mcoef, nullptr},
		{vyr::params::VOZ2_AVEL_DELAY, &p.voz2_avel_delay, nullptr},
	};

	for (const Binding &b : bindings) {
		if (b.f != nullptr) {
			param_get_system_default_value(vyr::param_handle(b.id), b.f);

		} else {
			param_get_system_default_value(vyr::param_handle(b.id), b.i);
		}
	}
}

AccuracyRun::AccuracyRun(const FlightPlan &plan, const SensorConfig &sensors, const unsigned seed) :
	_truth(plan), _sensors(sensors), _rng(seed),
	_origin(sensors.latitude_deg, sensors.longitude_deg, sensors.altitude)
{
	// Has to come before the override below, because the table also writes voz2_hgt_ref. A
	// scenario's own changes through params() come after both.
	applyCompiledDefaults(*_ekf.getParamHandle());
	// GNSS height is the reference: the filter's altitude is compared with the true one
	_ekf.getParamHandle()->voz2_hgt_ref = 1;

	// This setting goes in through a setter and not through a field, hence its absence from the
	// table. It is converted from seconds to microseconds: 10 s becomes 10000000.
	float req_gps_h = 10.f;
	param_get_system_default_value(vyr::param_handle(vyr::params::VOZ2_REQ_GPS_H), &req_gps_h);
	_ekf.set_min_required_gps_health_time(static_cast<uint32_t>(req_gps_h * 1e6f));
}

LatLonAlt AccuracyRun::globalOf(const matrix::Vector3<double> &ned) const
{
	// Narrowing the offset to float costs little: at 1 km from the origin a float still resolves
	// about 0.06 mm.
	return _origin + toFloat(ned);
}

matrix::Vector3f AccuracyRun::earthRate(const LatLonAlt &at) const
{
	return Ekf::calcEarthRateNED(static_cast<float>(at.latitude_rad()));
}

// Covers the interval of 10 ms that ends at `t_end`. Rotation and velocity change are integrated
// from the truth first; bias and noise are added to the finished increments.
imuSample AccuracyRun::imuSampleAt(const double t_end)
{
	const double t_start = t_end - kImuDt;
	const TruthSample a = _truth.at(t_start);
	const TruthSample b = _truth.at(t_end);

	// rotation of the body over the interval relative to the local level frame
	const matrix::Quatf dq = (a.q.inversed() * b.q).unit();
	// The canonical sign gives the short rotation vector. A level vehicle yawing at 1 rad/s yields
	// (0, 0, 0.01) here, before the earth's and the frame's rates are added.
	matrix::Vector3f delta_ang = matrix::AxisAnglef(dq.canonical());

	const float dt = static_cast<float>(kImuDt);
	const float sub_dt = dt / kSubSteps;
	const matrix::Vector3f gravity(0.f, 0.f, CONSTANTS_ONE_G);
	matrix::Vector3f delta_vel{};

	for (int j = 0; j < kSubSteps; j++) {
		// Samples the middle of each sub-interval, 0.5 ms to 9.5 ms after the start, which
		// integrates a linear change exactly where sampling the start would lag by half a
		// sub-step.
		const TruthSample s = _truth.at(t_start + (j + 0.5) * kImuDt / kSubSteps);
		const LatLonAlt where = globalOf(s.pos);
		const matrix::Vector3f earth_rate = earthRate(where);
		const matrix::Vector3f transport = where.computeAngularRateNavFrame(s.vel);
		const matrix::Dcmf R(s.q);

		// the gyro also turns with the earth and with the local frame carried over it
		delta_ang += R.transpose() * (earth_rate + transport) * sub_dt;

		// The velocity equation of the rotating local frame solved for what an accelerometer
		// feels. At rest only minus gravity remains, so a level vehicle gets about -0.098 m/s on z
		// per 10 ms.
		const matrix::Vector3f specific_force = s.acc - gravity + (earth_rate * 2.f + transport).cross(s.vel);
		// Each sub-step is turned into body axes with its own attitude, as for a sensor fixed to a
		// body that rotates during the interval.
		delta_vel += R.transpose() * specific_force * sub_dt;
	}

	imuSample imu{};
	imu.time_us = toUs(t_end);
	imu.delta_ang_dt = dt;
	imu.delta_vel_dt = dt;

	for (unsigned i = 0; i < 3; i++) {
		// Bias and noise are rates, hence the factor dt: a gyro noise of 0.005 rad/s becomes
		// 0.00005 rad per sample. The draws happen even when the noise is set to zero, so that
		// setting does not shift the random sequence.
		imu.delta_ang(i) = delta_ang(i) + (_sensors.gyro_bias(i) + _sensors.gyro_noise * _unit(_rng)) * dt;
		imu.delta_vel(i) = delta_vel(i) + (_sensors.accel_bias(i) + _sensors.accel_noise * _unit(_rng)) * dt;
	}

	return imu;
}

// Produces the samples whose measurement time has been reached by `t`. Each sensor keeps its own
// next time, so a rate that does not divide the IMU rate still gets the right number of samples.
void AccuracyRun::pushSensors(const double t)
{
	const parameters &p = *_ekf.getParamHandle();

	// GNSS: measured at its time, delivered its delay later with the stamp of the delivery
	while (_next_gnss <= t + 1e-9) {
		// The 1e-9 in the loop condition absorbs the rounding of summed periods; without it a
		// sample due exactly at this step could slip to the next.
		const double tm = _next_gnss;
		// Advanced before the outage test, since the `continue` there would otherwise loop on the
		// same time forever.
		_next_gnss += kGnssPeriod;

		// Skipped samples draw no noise, so a run with an outage sees different noise afterwards,
		// on the other sensors too, than a run with the same seed and no outage.
		if (!_sensors.gnss || (tm >= _sensors.gnss_outage_start && tm < _sensors.gnss_outage_end)) {
			continue;
		}

		const TruthSample s = _truth.at(tm);
		const matrix::Vector3f sigma(_sensors.gnss_h_noise, _sensors.gnss_h_noise, _sensors.gnss_v_noise);
		matrix::Vector3f offset{};

		for (unsigned i = 0; i < 3; i++) {
			offset(i) = sigma(i) * _unit(_rng);
		}

		// The first sample at rest fixes the error, and later ones only jitter around it: 0.05 m
		// for a noise of 0.5 m. Moving again clears the flag, so the next stop takes a new error.
		if (_sensors.gnss_static_hold && s.at_rest) {
			if (!_gnss_holding) {
				_gnss_held_error = offset;
				_gnss_holding = true;
			}

			for (unsigned i = 0; i < 3; i++) {
				offset(i) = _gnss_held_error(i) + 0.1f * sigma(i) * _unit(_rng);
			}

		} else {
			_gnss_holding = false;
		}

		// Added after the hold, so the jump stays out of the held error and also shows while at
		// rest. A negative start time disables it, and the velocity is not affected.
		if (_sensors.gnss_jump_start >= 0.0 && tm >= _sensors.gnss_jump_start) {
			offset(0) += _sensors.gnss_jump_ne(0);
			offset(1) += _sensors.gnss_jump_ne(1);
		}

		const LatLonAlt measured = globalOf(s.pos) + offset;
		gnssSample g{};
		// The delay, in ms, comes from the filter's own setting, so a scenario that changes it
		// changes the simulated receiver too. With 110 ms, a measurement at 0.2 s is stamped
		// 1310000 us.
		g.time_us = toUs(tm + p.voz2_gps_delay * 1e-3);
		g.lat = measured.latitude_deg();
		g.lon = measured.longitude_deg();
		g.alt = measured.altitude();

		for (unsigned i = 0; i < 3; i++) {
			g.vel(i) = s.vel(i) + _sensors.gnss_vel_noise * _unit(_rng);
		}

		// The reported accuracies are the standard deviations the noise was drawn with; they do
		// not grow with a jump.
		g.hacc = _sensors.gnss_h_noise;
		g.vacc = _sensors.gnss_v_noise;
		g.sacc = _sensors.gnss_vel_noise;
		g.fix_type = 3;
		g.nsats = 14;
		g.pdop = 1.2f;
		g.yaw = NAN;
		_gnss_pending.push_back(g);
	}

	const uint64_t now_us = toUs(t);

	// Hands over a sample at the first step that reaches its stamp: one stamped 0.315 s goes out
	// at 0.32 s. erase() returns the following element, so the iterator advances by itself only
	// when the sample is kept.
	for (auto it = _gnss_pending.begin(); it != _gnss_pending.end();) {
		if (it->time_us <= now_us) {
			_ekf.setGpsData(*it);
			it = _gnss_pending.erase(it);

		} else {
			++it;
		}
	}

	while (_sensors.baro && _next_baro <= t + 1e-9) {
		const TruthSample s = _truth.at(_next_baro);
		baroSample b{};
		b.time_us = toUs(_next_baro + p.voz2_baro_delay * 1e-3);
		// Down is positive in pos, hence the minus. With the default settings, 10 m above take-off
		// and 100 s into the run, this gives 488 + 10 + 2 + 0.4 = 500.4 m before noise.
		b.hgt = _sensors.altitude - static_cast<float>(s.pos(2)) + _sensors.baro_offset
			+ _sensors.baro_drift * static_cast<float>(_next_baro) + _sensors.baro_noise * _unit(_rng);
		_ekf.setBaroData(b);
		_next_baro += kBaroPeriod;
	}

	while (_sensors.mag && _next_mag <= t + 1e-9) {
		const TruthSample s = _truth.at(_next_mag);
		const LatLonAlt where = globalOf(s.pos);
		const float lat = static_cast<float>(where.latitude_deg());
		const float lon = static_cast<float>(where.longitude_deg());
		const float dec = get_mag_declination_degrees(lat, lon) * 0.017453292f;
		const float inc = get_mag_inclination_degrees(lat, lon) * 0.017453292f;
		const float strength = get_mag_strength_gauss(lat, lon);
		// Inclination is positive downwards, matching the down axis: 0.5 gauss at 60 degrees
		// splits into 0.25 horizontal and 0.433 down.
		const matrix::Vector3f earth_field = matrix::Vector3f(cosf(inc) * cosf(dec), cosf(inc) * sinf(dec), sinf(inc)) * strength;

		const float heading_error = (_next_mag >= _sensors.mag_heading_error_from) ? _sensors.mag_heading_error : 0.f;
		// Turns the field vector itself about body z: (1, 0, 0) with an error of 0.1 rad becomes
		// (0.995, 0.0998, 0). Hard iron is added afterwards and is not turned.
		const matrix::Vector3f body_field = matrix::Dcmf(matrix::Eulerf(0.f, 0.f, heading_error))
						    * (matrix::Dcmf(s.q).transpose() * earth_field);
		magSample m{};
		m.time_us = toUs(_next_mag + p.voz2_mag_delay * 1e-3);

		for (unsigned i = 0; i < 3; i++) {
			m.mag(i) = body_field(i) + _sensors.hard_iron(i) + _sensors.mag_noise * _unit(_rng);
		}

		_ekf.setMagData(m);
		_next_mag += kMagPeriod;
	}

	pushSecondarySensors(t);

	// The flags carry no delay but come only every 0.1 s, so a take-off at 5.03 s is first
	// reported with the sample of 5.1 s.
	while (_next_flags <= t + 1e-9) {
		const TruthSample s = _truth.at(_next_flags);
		systemFlagUpdate f{};
		f.time_us = toUs(_next_flags);
		f.at_rest = s.at_rest;
		f.in_air = s.in_air;
		_ekf.setSystemFlagData(f);
		_next_flags += kFlagsPeriod;
	}
}

// Works on two time bases: the output predictor is held against the truth at `t`, the filter state
// against the truth at its delayed time.
StepRecord AccuracyRun::compare(const double t)
{
	StepRecord r;
	r.t = t;
	r.t_delayed = toS(_ekf.time_delayed_us());

	const TruthSample now = _truth.at(t);
	const OutputPredictor &out = _ekf.output_predictor();
	r.pos_error = out.getLatLonAlt() - globalOf(now.pos);
	r.vel_error = out.getVelocity() - now.vel;
	const matrix::Dcmf R_out(out.getQuaternion());
	const matrix::Dcmf R_true(now.q);
	r.tilt_error = tiltBetween(R_out, R_true);
	// Without the wrap, headings of 3.1 and -3.1 rad would differ by 6.2 instead of about -0.083.
	r.yaw_error = matrix::wrap_pi(math::Utilities::getEulerYaw(R_out) - math::Utilities::getEulerYaw(R_true));

	// Comparing the delayed state with the truth at `t` would add the distance flown in between: 2
	// m at 10 m/s and a lag of 0.2 s.
	const TruthSample then = _truth.at(r.t_delayed);
	r.state_pos_error = _ekf.getLatLonAlt() - globalOf(then.pos);
	r.state_vel_error = _ekf.state().vel - then.vel;
	r.state_att_error = attitudeError(_ekf.state().quat_nominal, then.q);
	r.nees_pos = nees3(_ekf, State::pos.idx, r.state_pos_error);
	r.nees_vel = nees3(_ekf, State::vel.idx, r.state_vel_error);
	// The error must be expressed in the same frame as this covariance block, so attitudeError()
	// and the filter's attitude error definition have to change together.
	r.nees_att = nees3(_ekf, State::quat_nominal.idx, r.state_att_error);
	r.beyond_5_sigma = beyond5Sigma(_ekf, State::pos.idx, r.state_pos_error)
			   || beyond5Sigma(_ekf, State::vel.idx, r.state_vel_error)
			   || beyond5Sigma(_ekf, State::quat_nominal.idx, r.state_att_error);

	r.gyro_bias_error = _ekf.getGyroBias() - _sensors.gyro_bias;
	r.accel_bias_error = _ekf.getAccelBias() - _sensors.accel_bias;
	r.control_status = _ekf.control_status().value;
	r.reset_counts = _ekf.state_reset_status().reset_count;

	// A changed count since the previous record marks a reset. In the other records the step stays
	// zero, and the first one has no predecessor to compare with.
	if (!_records.empty() && (r.reset_counts.posNE != _records.back().reset_counts.posNE)) {
		r.pos_reset_step = _ekf.state_reset_status().posNE_change;
	}

	const matrix::Vector3f local = _ekf.getPosition();
	r.local_pos = matrix::Vector2f(local(0), local(1));
	r.true_local_pos = matrix::Vector2f(static_cast<float>(now.pos(0)), static_cast<float>(now.pos(1)));
	// Uses the delayed truth, like the state it is compared with. At 10 m above take-off and north
	// of the default step the true height is 10 - 0.5 = 9.5 m.
	const float true_hagl = -static_cast<float>(then.pos(2)) - groundHeight(then.pos(0));
	r.hagl_error = _ekf.getHagl() - true_hagl;
	r.wind_error = _ekf.getWindVelocity() - _truth.plan().wind;
	r.true_speed = matrix::Vector2f(now.vel(0), now.vel(1)).norm();

	return r;
}

// `until_s` is a time on the flight's clock, not a duration: `_t` is kept between calls, so
// run(30) followed by run(60) flies on from 30 s to 60 s.
void AccuracyRun::run(const double until_s, const std::function<void(const StepRecord &)> &on_step)
{
	const double end = (until_s > 0.0) ? until_s : _truth.duration();

	if (!_ekf.initialised()) {
		_ekf.init(toUs(0.0));
		// Sized for this call's end, so a later call with a longer end can still move the records
		// in memory. A callback should copy what it needs and not keep the reference.
		_records.reserve(static_cast<size_t>(end / kImuDt) + 16);
	}

	// Only whole steps are flown: an end of 0.015 s stops after the step at 0.01 s. The tolerance
	// keeps the last step when the summed time lies slightly too high.
	while (_t + kImuDt <= end + 1e-9) {
		_t += kImuDt;
		_ekf.setIMUData(imuSampleAt(_t));
		pushSensors(_t);

		// Comes after the IMU sample and the sensor samples of this step, so the filter can use
		// them. Steps for which it returns false leave no record, so the record index is not a
		// step count.
		if (_ekf.update()) {
			_records.push_back(compare(_t));

			if (on_step) {
				on_step(_records.back());
			}
		}
	}
}

ErrorStats statsOf(const std::vector<StepRecord> &records, const double from, const double to,
		   const std::function<float(const StepRecord &)> &value)
{
	ErrorStats stats;
	double sum_sq = 0.0;

	for (const StepRecord &r : records) {
		// The window excludes its end, so adjacent windows never count a record twice.
		if (r.t < from || r.t >= to) {
			continue;
		}

		const float v = fabsf(value(r));
		sum_sq += static_cast<double>(v) * v;
		// fmaxf() ignores a NaN, so a NaN value does not show in the maximum; it does show in the
		// RMS through the sum.
		stats.max = fmaxf(stats.max, v);
		stats.count++;
	}

	// An empty window gives a NaN RMS, which fails any "less than" check, but a maximum of 0, so
	// check the count before relying on the maximum. Values 3 and -4 give an RMS of 3.54 and a
	// maximum of 4.
	stats.rms = (stats.count > 0) ? static_cast<float>(sqrt(sum_sq / stats.count)) : NAN;
	return stats;
}

} // namespace accuracy
} // namespace estimator
