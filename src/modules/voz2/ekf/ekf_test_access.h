/*
 * Test access to the filter's internals: the tests set states, covariances, flags and times
 * directly, call the prediction halves and the control steps on samples of their own, and fill
 * the records of sources whose control steps they stand in for.
 */
#pragma once

#include <random>

#include "ekf.h"

namespace estimator
{

// Opens the filter's inner state and steps to tests in two ways: TestEkf is itself a filter with
// inherited members made public, while EkfPeer wraps a reference to a filter that lives elsewhere.
// A typical test builds a sample with imuSampleOf, prepares attitude, times or covariance through
// the setters, runs one prediction or control step, and compares the result, for covariances with
// maxAbsDifference. The setters write members directly and run no filter logic, so a test must
// itself keep related members consistent. Calling beginStep before a control step lets the changes
// made by that step stand out against the previous flags and counters.
class TestEkf : public Ekf
{
public:
	using Ekf::P;
	using Ekf::_accel_bias_inhibit;
	using Ekf::_accel_horiz_lpf;
	using Ekf::_accel_lpf;
	using Ekf::_aid_src_airspeed;
	using Ekf::_aid_src_baro_hgt;
	using Ekf::_aid_src_ev_hgt;
	using Ekf::_aid_src_ev_pos;
	using Ekf::_aid_src_ev_vel;
	using Ekf::_aid_src_ev_yaw;
	using Ekf::_aid_src_fake_hgt;
	using Ekf::_aid_src_fake_pos;
	using Ekf::_aid_src_gnss_hgt;
	using Ekf::_aid_src_gnss_pos;
	using Ekf::_aid_src_gnss_vel;
	using Ekf::_aid_src_gnss_yaw;
	using Ekf::_aid_src_gravity;
	using Ekf::_aid_src_mag;
	using Ekf::_aid_src_optical_flow;
	using Ekf::_aid_src_rng_hgt;
	using Ekf::_aid_src_sideslip;
	using Ekf::_aid_src_drag;
	using Ekf::_aid_src_aux_vel;
	using Ekf::_external_wind_init;
	using Ekf::_flt_mag_align_start_time;
	using Ekf::_gnss_checks;
	using Ekf::controlGpsFusion;
	using Ekf::controlGnssVelFusion;
	using Ekf::controlGnssPosFusion;
	using Ekf::updateGnssVel;
	using Ekf::updateGnssPos;
	using Ekf::isGnssVelResetAllowed;
	using Ekf::isGnssPosResetAllowed;
	using Ekf::isGnssHgtResetAllowed;
	using Ekf::controlGnssYawEstimator;
	using Ekf::tryYawEmergencyReset;
	using Ekf::controlGnssYawFusion;
	using Ekf::updateGnssYaw;
	using Ekf::fuseGnssYaw;
	using Ekf::resetYawToGnss;
	using Ekf::controlBaroHeightFusion;
	using Ekf::controlGnssHeightFusion;
	using Ekf::controlMagFusion;
	using Ekf::checkMagField;
	using Ekf::checkMagHeadingConsistency;
	using Ekf::fuseDeclination;
	using Ekf::stopGnssFusion;
	using Ekf::_last_on_ground_posD;
	using Ekf::_gps_data_ready;
	using Ekf::_gps_intermittent;
	using Ekf::_gps_sample_delayed;
	using Ekf::_yawEstimator;
	using Ekf::_baro_lpf;
	using Ekf::_baro_counter;
	using Ekf::_mag_lpf;
	using Ekf::_mag_counter;
	using Ekf::_mag_heading_innov_lpf;
	using Ekf::_time_last_mag_check_failing;
	using Ekf::_wmm_earth_field_gauss;
	using Ekf::_wmm_declination_rad;
	using Ekf::_wmm_inclination_rad;
	using Ekf::_wmm_field_strength_gauss;
	using Ekf::_mag_inclination;
	using Ekf::_mag_strength;
	using Ekf::_time_last_gnss_hgt_rejected;
	using Ekf::_gps_buffer;
	using Ekf::_mag_buffer;
	using Ekf::_baro_buffer;
	using Ekf::_time_last_gps_buffer_push;
	using Ekf::_time_last_gnss_yaw_buffer_push;
	using Ekf::_time_last_mag_buffer_push;
	using Ekf::_time_last_baro_buffer_push;
	using Ekf::_obs_buffer_length;
	using Ekf::_baro_b_est;
	using Ekf::_clip_counter;
	using Ekf::_control_status;
	using Ekf::_control_status_prev;
	using Ekf::_dt_ekf_avg;
	using Ekf::_ev_hgt_b_est;
	using Ekf::_ev_pos_b_est;
	using Ekf::_fault_status;
	using Ekf::_filter_initialised;
	using Ekf::_gpos;
	using Ekf::_gps_hgt_b_est;
	using Ekf::_gyro_bias_inhibit;
	using Ekf::_height_sensor_ref;
	using Ekf::_horizontal_deadreckon_time_exceeded;
	using Ekf::_imu_buffer;
	using Ekf::_imu_updated;
	using Ekf::_information_events;
	using Ekf::_innov_check_fail_status;
	using Ekf::_last_known_gpos;
	using Ekf::_local_origin_alt;
	using Ekf::_local_origin_lat_lon;
	using Ekf::_params;
	using Ekf::_position_sensor_ref;
	using Ekf::_R_to_earth;
	using Ekf::_state;
	using Ekf::_state_reset_count_prev;
	using Ekf::_terrain_valid;
	using Ekf::_time_bad_vert_accel;
	using Ekf::_time_delayed_us;
	using Ekf::_time_good_vert_accel;
	using Ekf::_time_last_gnd_effect_on;
	using Ekf::_time_last_heading_fuse;
	using Ekf::_time_last_hgt_fuse;
	using Ekf::_time_last_hor_pos_fuse;
	using Ekf::_time_last_hor_vel_fuse;
	using Ekf::_time_last_horizontal_aiding;
	using Ekf::_time_last_in_air;
	using Ekf::_time_last_on_ground_us;
	using Ekf::_time_last_ver_vel_fuse;
	using Ekf::_time_latest_us;
	using Ekf::_vertical_position_deadreckon_time_exceeded;
	using Ekf::_vertical_velocity_deadreckon_time_exceeded;
	using Ekf::_zero_gyro_update;
	using Ekf::_zero_velocity_update;
	using Ekf::checkHeightSensorRefFallback;
	using Ekf::checkVerticalAccelerationHealth;
	using Ekf::controlFakeHgtFusion;
	using Ekf::controlFakePosFusion;
	using Ekf::controlFusionModes;
	using Ekf::controlGravityFusion;
	using Ekf::controlZeroInnovationHeadingUpdate;
	using Ekf::estimateInertialNavFallingLikelihood;
	using Ekf::initialiseFilter;
	using Ekf::initialiseTilt;
	using Ekf::predictCovariance;
	using Ekf::predictState;
	using Ekf::updateGroundEffect;
	using Ekf::updateHorizontalDeadReckoningstatus;
	using Ekf::updateIMUBiasInhibit;
	using Ekf::updateVerticalDeadReckoningStatus;

	// Secondary aiding sources
	using Ekf::_range_sensor;
	using Ekf::_range_buffer;
	using Ekf::_rng_consistency_check;
	using Ekf::_time_last_range_buffer_push;
	using Ekf::_time_last_terrain_fuse;
	using Ekf::controlRangeHaglFusion;
	using Ekf::isConditionalRangeAidSuitable;
	using Ekf::controlTerrainFakeFusion;
	using Ekf::updateTerrainValidity;
	using Ekf::_flow_buffer;
	using Ekf::_flow_counter;
	using Ekf::_flow_gyro_bias;
	using Ekf::_flow_sample_delayed;
	using Ekf::_flow_max_rate;
	using Ekf::_flow_min_distance;
	using Ekf::_flow_max_distance;
	using Ekf::controlOpticalFlowFusion;
	using Ekf::calcOptFlowMeasVar;
	using Ekf::predictFlow;
	using Ekf::_airspeed_buffer;
	using Ekf::_drag_buffer;
	using Ekf::_synthetic_airspeed;
	using Ekf::controlAirDataFusion;
	using Ekf::controlBetaFusion;
	using Ekf::controlDragFusion;
	using Ekf::fuseDrag;
	using Ekf::fuseHaglRng;
	using Ekf::fuseOptFlow;
	using Ekf::updateAirspeed;
	using Ekf::fuseAirspeed;
	using Ekf::updateSideslip;
	using Ekf::fuseSideslip;
	using Ekf::inverseBallisticCoefficient;
	using Ekf::_ext_vision_buffer;
	using Ekf::_time_last_ext_vision_buffer_push;
	using Ekf::_ev_sample_prev;
	using Ekf::_ev_q_error_filt;
	using Ekf::_ev_q_error_initialized;
	using Ekf::controlExternalVisionFusion;
	using Ekf::_auxvel_buffer;
	using Ekf::_system_flag_buffer;
	using Ekf::controlAuxVelFusion;
	using Ekf::_aux_global_position;
	using Ekf::kFusionSteps;
	using Ekf::kFusionStepCount;
	using Ekf::snapshotControlStatus;
	using Ekf::controlSystemFlags;
	using Ekf::controlTiltAlignment;
	using Ekf::controlGnssStep;
	using Ekf::controlAuxGlobalPosition;
	using Ekf::controlAirDataSteps;
	using Ekf::controlHeightFusion;
	using Ekf::controlTerrainSteps;
	using Ekf::controlZeroUpdates;
	using Ekf::controlFakeSteps;
	using Ekf::controlDeadReckoningStep;

	/* Queues a delayed sample as the down-sampler would, bypassing its interval limits. */
	void queueDelayedSample(const imuSample &sample)
	{
		// The interval is taken as given, so a sample of 5e-5 s reaches the filter unchanged. One
		// push need not make this sample the delayed one: a test that wants that pushes it
		// imu_buffer_length() times, until no older sample is left in the ring.
		_imu_buffer.push(sample);
		// Read after the push, because pushing into a full ring drops the oldest entry and so
		// moves the delayed time. The time comes from the ring's oldest entry, which may differ
		// from the sample just passed in.
		_time_delayed_us = _imu_buffer.get_oldest().time_us;
		// Marks a new sample as waiting, without which update() has nothing to do. The flag is
		// used up by one update(), so several pushes followed by one update() give a single filter
		// step.
		_imu_updated = true;
	}

	void setAttitude(const Quatf &q)
	{
		// The quaternion is stored as passed and not normalised, so q must have unit length for
		// the matrix below to be a rotation.
		_state.quat_nominal = q;
		// The matrix is a second copy of the attitude and has to follow the quaternion, or code
		// reading it would still see the former attitude. For a roll of 1.5708 rad its third row
		// is about (0, 1, 0): the body y axis is then the vertical one, as the accelerometer bias
		// cases need. The covariance and the output predictor are left alone.
		_R_to_earth = Dcmf(q);
	}

	/* The delayed and the latest time both at t (us). */
	void setTime(uint64_t t)
	{
		// The IMU ring is not touched, so a later queueDelayedSample replaces this time with that
		// of the ring's oldest sample.
		_time_delayed_us = t;
		_time_latest_us = t;
	}

	/* A new filter step begins: the reset counters and flags of the last one become the previous. */
	void beginStep()
	{
		// Has to run before the step under test. Called afterwards, it would copy the new flags
		// over the old ones and hide any flag that the step switched.
		_control_status_prev = _control_status;
		// Only the counters are copied; a reset shows as a difference between the current count
		// and this one.
		_state_reset_count_prev = state_reset_status().reset_count;
	}

	/*
	 * A dense, correlated covariance (seeded): A A^T with A = 0.05 U(-1, 1) + 0.3 I, so every
	 * variance lies near 0.1 and every state is correlated with every other.
	 */
	void setCorrelatedCovariance(unsigned seed)
	{
		// The same seed repeats the same matrix with a given standard library. The distribution's
		// algorithm is left to the library, so tests should not rely on exact element values.
		std::mt19937 rng(seed);
		std::uniform_real_distribution<float> u(-1.f, 1.f);
		SquareMatrixState A;

		for (unsigned i = 0; i < State::size; i++) {
			for (unsigned j = 0; j < State::size; j++) {
				// Diagonal elements fall between 0.25 and 0.35, the others within 0.05 of zero.
				// With 24 states a variance is on average about 0.09 + 24 * 0.05^2 / 3 = 0.11.
				A(i, j) = 0.05f * u(rng) + ((i == j) ? 0.3f : 0.f);
			}
		}

		// A matrix times its own transpose cannot give a negative variance in any direction, which
		// filling P with random numbers would not ensure. Each variance is at least the square of
		// its diagonal element in A, so about 0.0625 or more.
		P = A * A.transpose();

		// Makes the symmetry exact, however the product was rounded. The inner loop stops before
		// the diagonal, so the variances stay as computed.
		for (unsigned i = 0; i < State::size; i++) {
			for (unsigned j = 0; j < i; j++) {
				// Reads below the diagonal and writes above it, so no value is read after being
				// overwritten.
				P(j, i) = P(i, j);
			}
		}
	}
};

/* The internals of a filter owned by someone else (the module under test). */
class EkfPeer
{
public:
	// Keeps a reference and no copy, so the filter must outlive the peer. Not being derived from
	// Ekf, the peer depends on the access that Ekf itself grants it.
	explicit EkfPeer(Ekf &ekf) : _ekf(ekf) {}

	// The non-const accessors return references into the filter: an assignment takes effect at
	// once and triggers no other update.
	filter_control_status_u &control_status() { return _ekf._control_status; }
	filter_control_status_u &control_status_prev() { return _ekf._control_status_prev; }
	fault_status_u &fault_status() { return _ekf._fault_status; }
	innovation_fault_status_u &innov_check_fail_status() { return _ekf._innov_check_fail_status; }
	information_event_status_u &information_events() { return _ekf._information_events; }
	// Writing quat_nominal through this reference leaves _R_to_earth as it was, unlike
	// TestEkf::setAttitude, which sets both.
	StateSample &state() { return _ekf._state; }
	// Element writes are not mirrored, so a test that changes P(i, j) must also change P(j, i) to
	// keep the matrix symmetric.
	Ekf::SquareMatrixState &covariances() { return _ekf.P; }
	uint64_t &flt_mag_align_start_time() { return _ekf._flt_mag_align_start_time; }
	// Refers to the whole 16-bit word, so one assignment replaces all of its bits together.
	uint16_t &gps_check_fail_status() { return _ekf._gnss_checks._check_fail_status.value; }
	gnssSample &gps_sample_delayed() { return _ekf._gps_sample_delayed; }
	estimator_aid_source1d_s &aid_src_baro_hgt() { return _ekf._aid_src_baro_hgt; }
	estimator_aid_source1d_s &aid_src_sideslip() { return _ekf._aid_src_sideslip; }
	estimator_aid_source1d_s &aid_src_airspeed() { return _ekf._aid_src_airspeed; }
	estimator_aid_source3d_s &aid_src_gnss_vel() { return _ekf._aid_src_gnss_vel; }
	estimator_aid_source2d_s &aid_src_gnss_pos() { return _ekf._aid_src_gnss_pos; }
	estimator_aid_source1d_s &aid_src_gnss_hgt() { return _ekf._aid_src_gnss_hgt; }
	// Moves the delayed time alone; the latest time stays, whereas TestEkf::setTime sets both.
	uint64_t &time_delayed_us() { return _ekf._time_delayed_us; }
	float &wmm_declination_rad() { return _ekf._wmm_declination_rad; }

	// The sample rings (null until the first sample of their sensor).
	const RingBuffer<gnssSample> *gps_buffer() const { return _ekf._gps_buffer; }
	// The pointer is returned by value: one fetched while null stays null after the ring is
	// created, so fetch it again after feeding samples. Being const, it lets a test inspect the
	// ring but not push into it.
	const RingBuffer<magSample> *mag_buffer() const { return _ekf._mag_buffer; }
	const RingBuffer<baroSample> *baro_buffer() const { return _ekf._baro_buffer; }
	const RingBuffer<airspeedSample> *airspeed_buffer() const { return _ekf._airspeed_buffer; }
	const RingBuffer<sensor::rangeSample> *range_buffer() const { return _ekf._range_buffer; }
	const RingBuffer<flowSample> *flow_buffer() const { return _ekf._flow_buffer; }
	const RingBuffer<extVisionSample> *ext_vision_buffer() const { return _ekf._ext_vision_buffer; }
	const RingBuffer<auxVelSample> *auxvel_buffer() const { return _ekf._auxvel_buffer; }
	const RingBuffer<systemFlagUpdate> *system_flag_buffer() const { return _ekf._system_flag_buffer; }
	// A reference to a member of the filter, so unlike the rings it needs no null check.
	const sensor::SensorRangeFinder &range_sensor() const { return _ekf._range_sensor; }
	float flow_max_rate() const { return _ekf._flow_max_rate; }

private:
	Ekf &_ekf;
};

/* A delayed IMU sample of constant rate (rad/s) and specific force (m/s^2) over dt. */
inline imuSample imuSampleOf(uint64_t time_us, const Vector3f &rate, const Vector3f &specific_force, float dt)
{
	// Value-initialised so that fields not set below start out defined; tests then switch on
	// single clipping axes themselves.
	imuSample s{};
	s.time_us = time_us;
	// Increments are the integral over the interval, which for a constant rate is a plain product:
	// 1 rad/s over 0.01 s gives 0.01 rad.
	s.delta_ang = rate * dt;
	// With kLevelForce over 0.01 s the z increment is about -0.098 m/s, which the strapdown step
	// cancels with gravity times the same interval.
	s.delta_vel = specific_force * dt;
	// Both intervals start equal; a test that needs them to differ overwrites one afterwards, as
	// the too-short-interval test does with delta_vel_dt.
	s.delta_ang_dt = dt;
	s.delta_vel_dt = dt;
	return s;
}

/* The specific force of a filter at rest and level: what the accelerometer measures against gravity. */
const Vector3f kLevelForce(0.f, 0.f, -CONSTANTS_ONE_G);

/* The largest difference between two covariance matrices, element by element. */
inline float maxAbsDifference(const Ekf::SquareMatrixState &a, const Ekf::SquareMatrixState &b)
{
	float m = 0.f;

	for (unsigned i = 0; i < State::size; i++) {
		for (unsigned j = 0; j < State::size; j++) {
			// Compares magnitudes, so differences of -0.2 and 0.1 give 0.2 and the order of a and
			// b does not matter. Both triangles are visited, so a change on only one side of the
			// diagonal counts too.
			m = fmaxf(m, fabsf(a(i, j) - b(i, j)));
		}
	}

	return m;
}

} // namespace estimator
