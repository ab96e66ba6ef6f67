/*
 * Ekf: the navigation filter core, an error-state extended Kalman filter on a delayed time
 * horizon (EstimatorInterface). It estimates attitude, velocity, position, gyro and accelerometer
 * biases, the earth magnetic field, the magnetometer bias, the horizontal wind and the terrain
 * height, with 24 error states (the attitude error a small rotation on the earth side).
 *
 * Each filter step (update) takes the oldest queued IMU sample: tilt alignment until the vehicle
 * is still enough, then covariance and state prediction, the fusion control (every aid source in
 * a fixed order, each starting, fusing, resetting or stopping), and finally the output
 * predictor's correction. Horizontal position is carried as a latitude and longitude (_gpos,
 * double); the position states are held at (0, 0, -altitude).
 *
 * Without real aiding the filter bounds itself with synthetic observations: the gravity
 * direction, zero rate and zero velocity at rest, a zero heading innovation, and a fake position
 * and height that hold the last known values. Every state reset is recorded with a counter and
 * its step (state_reset_status) so that the users of the estimate can shift their own values.
 *
 * One object per estimator instance, used from that instance's work-queue thread only; no heap
 * memory of its own (the sample rings belong to the interface).
 */
#pragma once

#include <cstdint>

#include <lib/geo/LatLonAlt.hpp>
#include <lib/mathlib/math/Functions.hpp>
#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <matrix/math.hpp>
#include <vEDO/topics/estimator_aid_source1d.h>
#include <vEDO/topics/estimator_aid_source2d.h>
#include <vEDO/topics/estimator_aid_source3d.h>

#include "EKFGSF_yaw.h"
#include "aid_source.h"
#include "bias_estimator.h"
#include "common.h"
#include "estimator_interface.h"
#include "gnss_checks.h"
#include "aux_global_position.h"
#include "range_finder_consistency_check.h"

namespace estimator
{

class ExternalVisionVel;

class Ekf : public EstimatorInterface
{
	// Tests of the module that owns a filter reach its internals through this peer.
	friend class EkfPeer;
	// The auxiliary global position source starts and stops its own control flag.
	friend class AuxGlobalPosition;

public:
	using VectorState = matrix::Vector<float, State::size>;
	using SquareMatrixState = matrix::SquareMatrix<float, State::size>;

	static constexpr float kGyroBiasVarianceMin = 1e-9f;
	static constexpr float kAccelBiasVarianceMin = 1e-9f;
	static constexpr float kMagVarianceMin = 1e-6f;

	// Counters of the state resets; each wraps at 256.
	struct StateResetCounts {
		uint8_t velNE{0};
		uint8_t velD{0};
		uint8_t posNE{0};
		uint8_t posD{0};
		uint8_t quat{0};
		uint8_t hagl{0};
	};

	// The steps of the resets of the current filter step (summed when one kind resets twice).
	struct StateResets {
		Vector2f velNE_change{};                 // m/s
		float velD_change{0.f};                  // m/s
		Vector2f posNE_change{};                 // m
		float posD_change{0.f};                  // m
		Quatf quat_change{1.f, 0.f, 0.f, 0.f};
		float hagl_change{0.f};                  // m
		StateResetCounts reset_count{};
	};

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

	/* Limits the noise settings to [0, 1] and refreshes the auxiliary position source's settings (call after writing parameters). */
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

	// Measurement update ------------------------------------------------------------------

	/*
	 * Innovation test and bookkeeping of an aid-source record for one observation: test ratio
	 * innovation^2 / (gate^2 innovation_variance), accepted up to 1; filtered innovation and
	 * signed test ratio. The caller fuses only when `innovation_rejected` comes out false.
	 */
	void updateAidSourceStatus(estimator_aid_source1d_s &status, uint64_t timestamp_sample, float observation,
				   float observation_variance, float innovation, float innovation_variance,
				   float innovation_gate) const;
	void updateAidSourceStatus(estimator_aid_source2d_s &status, uint64_t timestamp_sample, const Vector2f &observation,
				   const Vector2f &observation_variance, const Vector2f &innovation,
				   const Vector2f &innovation_variance, float innovation_gate) const;
	void updateAidSourceStatus(estimator_aid_source2d_s &status, uint64_t timestamp_sample,
				   const matrix::Vector2<double> &observation, const Vector2f &observation_variance,
				   const Vector2f &innovation, const Vector2f &innovation_variance, float innovation_gate) const;
	void updateAidSourceStatus(estimator_aid_source3d_s &status, uint64_t timestamp_sample, const Vector3f &observation,
				   const Vector3f &observation_variance, const Vector3f &innovation,
				   const Vector3f &innovation_variance, float innovation_gate) const;

	/*
	 * Status of an observation of the down position (innovation -altitude - observation). While
	 * the vertical acceleration is bad a rejected innovation is limited to the gate and accepted.
	 */
	void updateVerticalPositionAidStatus(estimator_aid_source1d_s &status, uint64_t timestamp_sample,
					     float observation, float observation_variance, float innovation_gate) const;

	/*
	 * Joseph-form covariance update with the caller's gain K (P H^T / S; inhibited gains are
	 * cleared here, so K changes), variance limits, then the state correction. Always true.
	 */
	bool measurementUpdate(VectorState &K, const VectorState &H, float R, float innovation);

	/* P H^T and the gain P H^T / innovation_variance, over the non-zero entries of H only. */
	VectorState covarianceTimes(const VectorState &H) const;
	VectorState computeKalmanGain(const VectorState &H, float innovation_variance) const;

	// Fuse the record's innovations into the velocity or position states, axis by axis. False
	// (and `fused` cleared) when the record is rejected.
	bool fuseHorizontalVelocity(estimator_aid_source2d_s &aid_src);
	bool fuseVelocity(estimator_aid_source3d_s &aid_src);
	bool fuseHorizontalPosition(estimator_aid_source2d_s &aid_src);
	bool fuseVerticalPosition(estimator_aid_source1d_s &aid_src);

	/*
	 * Heading fusion with the Jacobian H (non-zero in the attitude entries only). With `reset`
	 * the whole innovation goes into the yaw. An innovation variance below the observation
	 * variance sets `bad_hdg` and starts the covariance again. A rejected heading is fused only
	 * on the ground, after 5 s there and 1 s without heading fusion, limited to the gate.
	 */
	bool fuseYaw(estimator_aid_source1d_s &aid_src_status, const VectorState &H_YAW, bool reset = false);

	// State resets ------------------------------------------------------------------------
	// A variance argument that is not finite leaves the covariance of the reset states alone; a
	// finite one clears their correlations and sets max(variance, 1e-4).

	void resetHorizontalVelocityTo(const Vector2f &new_horz_vel, const Vector2f &new_horz_vel_var);
	void resetVerticalVelocityTo(float new_vert_vel, float new_vert_vel_var);
	void resetVelocityTo(const Vector3f &new_vel, const Vector3f &new_vel_var);

	/* Latitude and longitude in degrees. */
	void resetHorizontalPositionTo(double new_latitude, double new_longitude, const Vector2f &new_horz_pos_var);
	/* North and east position around the local origin (or latitude and longitude 0), m. */
	void resetHorizontalPositionTo(const Vector2f &new_pos, const Vector2f &new_horz_pos_var);
	void resetHorizontalPositionToLastKnown();

	/* Altitude above mean sea level, m; the bias and terrain states keep their relation. */
	void resetAltitudeTo(float new_altitude, float new_vert_pos_var = NAN);

	/* As resetAltitudeTo; also sets the origin altitude when none is set. False for an invalid altitude. */
	bool initialiseAltitudeTo(float altitude, float vpos_var = NAN);

	/* Moves the altitude origin (the variance is not used). False for an invalid altitude. */
	bool setAltOrigin(float altitude, float vpos_var = NAN);

	/*
	 * Sets the latitude and longitude origin (degrees). The first origin keeps the local
	 * position and moves the global one; a later one keeps the global position and records the
	 * jump of the local position. False for invalid coordinates.
	 */
	bool setLatLonOrigin(double latitude, double longitude, float hpos_var = NAN);

	/* Moves the global position to (latitude, longitude) in degrees; false for invalid ones. */
	bool resetLatLonTo(double latitude, double longitude, float hpos_var = NAN);

	/*
	 * An external position (degrees, m, accuracies in m, observation time in us): reset to it
	 * when on the ground, far off (5 sigma) or very accurate (eph below 1 m), else fused. False
	 * for invalid coordinates.
	 */
	bool resetGlobalPosToExternalObservation(double latitude, double longitude, float altitude, float eph, float epv,
			uint64_t timestamp_observation);

	/* Yaw replaced with the tilt kept; yaw variance set when finite and positive. */
	void resetQuatStateYaw(float yaw, float yaw_variance);

	/* Yaw moved to `yaw` by a fusion that applies the whole innovation. */
	void resetYawByFusion(float yaw, float yaw_variance);

	/*
	 * Heading from an outside source (rad, 1-sigma accuracy rad): fused with the whole innovation
	 * applied when yaw is aligned, else set directly, which aligns yaw. Either way the heading
	 * counts as set by hand and no longer as consistent with the magnetometer.
	 */
	void resetHeadingToExternalObservation(float heading, float heading_accuracy);

	/* Wind states; each axis with a finite variance gets min(variance, initial uncertainty^2). */
	void resetWindTo(const Vector2f &wind, const Vector2f &wind_var);

	/*
	 * Wind from an outside estimate: speed (m/s) towards direction (rad from north), each with
	 * its 1-sigma accuracy. Marks the wind as initialised from outside.
	 */
	void resetWindToExternalObservation(float wind_speed, float wind_direction, float wind_speed_accuracy,
					    float wind_direction_accuracy);
	bool externalWindInitialised() const { return _external_wind_init; }

	/* Records the attitude change since `quat_before_reset` and passes it to the output predictor. */
	void propagateQuatReset(const Quatf &quat_before_reset);

	/* North and east of the current position around the local origin (or latitude and longitude 0), m. */
	Vector2f getLocalHorizontalPosition() const;

	/* Local position of (latitude, longitude) (degrees) minus that of the current position, m. */
	Vector2f computeDeltaHorizontalPosition(double latitude, double longitude) const;

	/* Records a horizontal position reset step. */
	void updateHorizontalPositionResetStatus(const Vector2f &delta);

	const StateResets &state_reset_status() const { return _state_reset_status; }
	const LatLonAlt &getLastKnownPosition() const { return _last_known_gpos; }

	// Filter status -----------------------------------------------------------------------

	/* Bits of the solution status: attitude, velocities, positions, modes and errors. */
	uint16_t get_ekf_soln_status() const;

	// Innovation test ratios of the active sources of each kind; NaN when none is active.
	float getHeadingInnovationTestRatio() const;
	float getHorizontalVelocityInnovationTestRatio() const;
	float getVerticalVelocityInnovationTestRatio() const;
	float getHorizontalPositionInnovationTestRatio() const;
	float getVerticalPositionInnovationTestRatio() const;
	float getHeightAboveGroundInnovationTestRatio() const;

	/* 1-sigma horizontal and vertical position accuracy, m. */
	void get_ekf_lpos_accuracy(float *ekf_eph, float *ekf_epv) const;
	/* 1-sigma horizontal and vertical velocity accuracy, m/s. */
	void get_ekf_vel_accuracy(float *ekf_evh, float *ekf_evv) const;

	/*
	 * Limits the vehicle must keep for the estimate to stay valid (NaN where there is none):
	 * horizontal and vertical speed (m/s), and the height above ground range for the height
	 * source (hagl_max_z) and for horizontal aiding (hagl_max_xy), m.
	 */
	void get_ekf_ctrl_limits(float *vxy_max, float *vz_max, float *hagl_min, float *hagl_max_z,
				 float *hagl_max_xy) const;

	/* Attitude error variances in body and in north-east-down axes, rad^2. */
	Vector3f getRotVarBody() const;
	Vector3f getRotVarNed() const;

	// The first active heading source's innovation, its variance and its test ratio; 0 when none.
	float getHeadingInnov() const;
	float getHeadingInnovVar() const;
	float getHeadingInnovRatio() const;

	/* Height above ground, m. */
	float getHagl() const { return _state.terrain + _gpos.altitude(); }
	bool isTerrainEstimateValid() const { return _terrain_valid; }

	// Range finder: the sensor and its kinematic consistency check.
	const sensor::SensorRangeFinder &range_sensor() const { return _range_sensor; }
	const RangeFinderConsistencyCheck &rng_consistency_check() const { return _rng_consistency_check; }

	// Optical flow: the body velocity the flow implies (m/s, raw and filtered, body or earth
	// axes), the rates with and without the sensor's rotation removed, the sensor's gyro, its
	// learned offset and the reference body rate it is compared with (rad/s, flow convention).
	const Vector2f &getFlowVelBody() const { return _flow_vel_body; }
	Vector2f getFlowVelNE() const;
	const Vector2f &getFilteredFlowVelBody() const { return _flow_vel_body_lpf.getState(); }
	Vector2f getFilteredFlowVelNE() const;
	const Vector2f &getFlowCompensated() const { return _flow_rate_compensated; }
	const Vector2f &getFlowUncompensated() const { return _flow_sample_delayed.flow_rate; }
	const Vector3f &getFlowGyro() const { return _flow_sample_delayed.gyro_rate; }
	const Vector3f &getFlowGyroBias() const { return _flow_gyro_bias; }
	const Vector3f &getFlowRefBodyRate() const { return _ref_body_rate; }

	/* Rotation from the external vision frame to the filter frame, low-passed. */
	const Quatf &getEvQuatError() const { return _ev_q_error_filt.getState(); }

	// External vision velocity fusion in earth axes and in body axes (status update, then
	// fusion when accepted); false when rejected.
	bool fuseLocalFrameVelocity(estimator_aid_source3d_s &aid_src, uint64_t timestamp_sample, const Vector3f &measurement,
				    const Vector3f &measurement_var, float gate);
	bool fuseBodyFrameVelocity(estimator_aid_source3d_s &aid_src, uint64_t timestamp_sample, const Vector3f &measurement,
				   const Vector3f &measurement_var, float gate);

	/* The auxiliary global position source this filter runs. */
	AuxGlobalPosition &aux_global_position() { return _aux_global_position; }
	const AuxGlobalPosition &aux_global_position() const { return _aux_global_position; }

	/* A height source must reset the height: vertical acceleration bad or height fusion timed out. */
	bool isHeightResetRequired() const;

	// Aid-source records ------------------------------------------------------------------

	const estimator_aid_source3d_s &aid_src_gravity() const { return _aid_src_gravity; }
	const estimator_aid_source2d_s &aid_src_fake_pos() const { return _aid_src_fake_pos; }
	const estimator_aid_source1d_s &aid_src_fake_hgt() const { return _aid_src_fake_hgt; }
	const estimator_aid_source1d_s &aid_src_baro_hgt() const { return _aid_src_baro_hgt; }
	const estimator_aid_source1d_s &aid_src_gnss_hgt() const { return _aid_src_gnss_hgt; }
	const estimator_aid_source1d_s &aid_src_rng_hgt() const { return _aid_src_rng_hgt; }
	const estimator_aid_source1d_s &aid_src_ev_hgt() const { return _aid_src_ev_hgt; }
	const estimator_aid_source3d_s &aid_src_gnss_vel() const { return _aid_src_gnss_vel; }
	const estimator_aid_source2d_s &aid_src_gnss_pos() const { return _aid_src_gnss_pos; }
	const estimator_aid_source1d_s &aid_src_gnss_yaw() const { return _aid_src_gnss_yaw; }
	const estimator_aid_source3d_s &aid_src_ev_vel() const { return _aid_src_ev_vel; }
	const estimator_aid_source2d_s &aid_src_ev_pos() const { return _aid_src_ev_pos; }
	const estimator_aid_source1d_s &aid_src_ev_yaw() const { return _aid_src_ev_yaw; }
	const estimator_aid_source3d_s &aid_src_mag() const { return _aid_src_mag; }
	const estimator_aid_source2d_s &aid_src_optical_flow() const { return _aid_src_optical_flow; }
	const estimator_aid_source1d_s &aid_src_airspeed() const { return _aid_src_airspeed; }
	const estimator_aid_source1d_s &aid_src_sideslip() const { return _aid_src_sideslip; }
	const estimator_aid_source2d_s &aid_src_drag() const { return _aid_src_drag; }
	const estimator_aid_source2d_s &aid_src_aux_vel() const { return _aid_src_aux_vel; }

	// Magnetic field: the measured inclination (rad) and strength (gauss) of the last field
	// check, the world model's declination, inclination (rad) and strength; NaN until known.
	float getMagInclination() const { return _mag_inclination; }
	float getMagStrength() const { return _mag_strength; }
	float getWmmDeclination() const { return _wmm_declination_rad; }
	float getWmmInclination() const { return _wmm_inclination_rad; }
	float getWmmFieldStrength() const { return _wmm_field_strength_gauss; }

	/* Delayed time (us) at which the heading was last aligned in flight; 0 never. */
	uint64_t getFlightMagAlignStartTime() const { return _flt_mag_align_start_time; }

	/* Failed GNSS checks: bit 0 fix, 1 satellites, 2 PDOP, 3/4 horizontal/vertical accuracy,
	 * 5 speed accuracy, 6/7 horizontal/vertical drift, 8/9 horizontal/vertical speed, 10 spoofed. */
	uint16_t gps_check_fail_status() const { return _gnss_checks.getFailStatus(); }
	bool gps_checks_passed() const { return _gnss_checks.passed(); }
	const GnssChecks &gnss_checks() const { return _gnss_checks; }

	// GNSS drift while at rest on the ground (m/s); NaN when not evaluated.
	float gps_horizontal_position_drift_rate_m_s() const { return _gnss_checks.horizontal_position_drift_rate_m_s(); }
	float gps_vertical_position_drift_rate_m_s() const { return _gnss_checks.vertical_position_drift_rate_m_s(); }
	float gps_filtered_horizontal_velocity_m_s() const { return _gnss_checks.filtered_horizontal_velocity_m_s(); }

	/* Time (us) of the GNSS sample that last reached the delayed horizon; 0 before the first. */
	uint64_t gps_sample_delayed_time_us() const { return _gps_sample_delayed.time_us; }

	/* The yaw estimator (heading from IMU and GNSS velocity), for its log data. */
	const EKFGSF_yaw &getDataEKFGSF() const { return _yawEstimator; }

	// Heading rescue by the yaw estimator.
	bool isYawEmergencyEstimateAvailable() const;
	bool isYawFailure() const;

	/* The magnetic declination in use, rad. */
	float getMagDeclination() const;
	float get_mag_decl_deg() const { return math::degrees(getMagDeclination()); }
	float get_mag_inc_deg() const { return math::degrees(_mag_inclination); }
	/* Measured inclination (deg) and strength (gauss) of the last field check, and the model's. */
	void get_mag_checks(float &inc_deg, float &inc_ref_deg, float &strength_gs, float &strength_ref_gs) const;

	/*
	 * Sets the world magnetic model values at (lat_deg, lon_deg); true when they changed by more
	 * than 1 degree (declination, inclination) or 0.01 gauss.
	 */
	bool updateWorldMagneticModel(double lat_deg, double lon_deg);

	/* The z field that makes |mag| match the model strength, with the sign the attitude predicts. */
	float calculate_synthetic_mag_z_measurement(const Vector3f &mag_meas, const Vector3f &mag_earth_predicted) const;

	/* Static-pressure error of the barometer from the air-relative velocity, added to baro_alt (m). */
	float compensateBaroForDynamicPressure(const imuSample &imu_sample, float baro_alt) const;

	/* How long GNSS must pass its checks before its first use, us. */
	void set_min_required_gps_health_time(uint32_t time_us) { _min_gps_health_time_us = time_us; }
	uint32_t min_required_gps_health_time() const { return _min_gps_health_time_us; }

	// Air data from the module: air density (kg/m^3) and whether the airspeed is synthetic (it
	// then never moves the wind).
	void set_air_density(float air_density) { _air_density = air_density; }
	float air_density() const { return _air_density; }
	void set_synthetic_airspeed(bool synthetic) { _synthetic_airspeed = synthetic; }
	bool synthetic_airspeed() const { return _synthetic_airspeed; }

	// Height and position bias estimators of the sources that are not the reference.
	const HeightBiasEstimator &getBaroBiasEstimator() const { return _baro_b_est; }
	const HeightBiasEstimator &getGpsHgtBiasEstimator() const { return _gps_hgt_b_est; }
	const HeightBiasEstimator &getEvHgtBiasEstimator() const { return _ev_hgt_b_est; }
	const PositionBiasEstimator &getEvPosBiasEstimator() const { return _ev_pos_b_est; }

protected:
	bool initialiseFilter();
	bool initialiseTilt();

	void predictState(const imuSample &imu_delayed);
	void predictCovariance(const imuSample &imu_delayed);
	void updateIMUBiasInhibit(const imuSample &imu_delayed);

	/* Covariance update for gain K, PH = P H^T and HPH = H P H^T (lower triangle, mirrored). */
	void josephUpdate(const VectorState &K, const VectorState &PH, float HPH, float R);

	// Fusion control ----------------------------------------------------------------------

	/* Every aid source's control step, in a fixed order, after each prediction. */
	void controlFusionModes(const imuSample &imu_delayed);

	// The steps of controlFusionModes, in the order they run: each later step works on the
	// state the earlier ones left (the height sources after the horizontal ones, the terrain
	// checks after every terrain source, the dead-reckoning verdict last).
	struct FusionStep {
		const char *name;
		void (Ekf::*run)(const imuSample &imu_delayed);
	};
	static constexpr unsigned kFusionStepCount = 16;
	static const FusionStep kFusionSteps[kFusionStepCount];

	void snapshotControlStatus(const imuSample &imu_delayed);
	void controlSystemFlags(const imuSample &imu_delayed);
	void controlTiltAlignment(const imuSample &imu_delayed);
	void controlGnssStep(const imuSample &imu_delayed);
	void controlAuxGlobalPosition(const imuSample &imu_delayed);
	void controlAirDataSteps(const imuSample &imu_delayed);
	void controlTerrainSteps(const imuSample &imu_delayed);
	void controlZeroUpdates(const imuSample &imu_delayed);
	void controlFakeSteps(const imuSample &imu_delayed);
	void controlDeadReckoningStep(const imuSample &imu_delayed);

	/* Vertical-acceleration health, ground effect, the height sources and the reference fallback. */
	void controlHeightFusion(const imuSample &imu_delayed);

	// GNSS position and velocity ----------------------------------------------------------

	void controlGpsFusion(const imuSample &imu_delayed);
	void controlGnssVelFusion(estimator_aid_source3d_s &aid_src, bool force_reset);
	void controlGnssPosFusion(estimator_aid_source2d_s &aid_src, bool force_reset);
	void updateGnssVel(const imuSample &imu_sample, const gnssSample &gnss_sample, estimator_aid_source3d_s &aid_src);
	void updateGnssPos(const gnssSample &gnss_sample, estimator_aid_source2d_s &aid_src);
	void resetVelocityToGnss(estimator_aid_source3d_s &aid_src);
	void resetHorizontalPositionToGnss(estimator_aid_source2d_s &aid_src);
	bool isGnssVelResetAllowed() const;
	bool isGnssPosResetAllowed() const;
	bool isGnssHgtResetAllowed() const;
	void stopGnssFusion();
	void stopGnssVelFusion();
	void stopGnssPosFusion();
	void controlGnssYawEstimator(estimator_aid_source3d_s &aid_src_vel);
	bool tryYawEmergencyReset();
	void resetYawToEKFGSF();

	/* Marks a record as fused now with nothing left to correct. */
	void resetAidSourceStatusZeroInnovation(estimator_aid_source1d_s &status) const;
	void resetAidSourceStatusZeroInnovation(estimator_aid_source2d_s &status) const;
	void resetAidSourceStatusZeroInnovation(estimator_aid_source3d_s &status) const;

	// GNSS yaw ----------------------------------------------------------------------------

	void controlGnssYawFusion(const gnssSample &gnss_sample);
	void updateGnssYaw(const gnssSample &gnss_sample);
	bool fuseGnssYaw(float antenna_yaw_offset);
	bool resetYawToGnss(float gnss_yaw, float gnss_yaw_offset);
	void stopGnssYawFusion();

	// Height sources ----------------------------------------------------------------------

	void controlBaroHeightFusion(const imuSample &imu_sample);
	void stopBaroHgtFusion();
	void controlGnssHeightFusion(const gnssSample &gps_sample);
	void stopGpsHgtFusion();

	// Magnetometer ------------------------------------------------------------------------

	void controlMagFusion(const imuSample &imu_sample);
	bool fuseMag(const Vector3f &mag, float R_MAG, VectorState &H, estimator_aid_source3d_s &aid_src,
		     bool update_all_states, bool update_tilt);
	bool fuseDeclination(float decl_measurement_rad, float R, bool update_all_states, bool update_tilt);
	bool checkMagField(const Vector3f &mag);
	void checkMagHeadingConsistency(const magSample &mag_sample);
	void resetMagStates(const Vector3f &mag, bool reset_heading);
	void resetMagHeading(const Vector3f &mag);
	void stopMagFusion();
	bool haglYawResetReq() const;
	bool checkHaglYawResetReq() const;
	/* Restricts a gain to what the update flags allow. */
	void limitMagGain(VectorState &K, bool update_all_states, bool update_tilt) const;
	/* The field minus the bias (when it is trusted), in earth axes at zero yaw. */
	Vector3f magEarthAtZeroYaw(const Vector3f &mag) const;

	// Range finder and terrain ----------------------------------------------------------

	void controlRangeHaglFusion(const imuSample &imu_delayed);
	/* Conditional range use: close to the ground, slow, and with a consistent range. */
	bool isConditionalRangeAidSuitable() const;
	/* Height above ground fusion into the height, the terrain or both. */
	bool fuseHaglRng(estimator_aid_source1d_s &aid_src, bool update_height, bool update_terrain);
	/* The terrain moved so that the height above ground is the measurement. */
	void resetTerrainToRng(estimator_aid_source1d_s &aid_src);
	void stopRngHgtFusion();
	void stopRngTerrFusion();
	/* The ground the minimum range below the vehicle. */
	void initTerrain();
	void controlTerrainFakeFusion();
	void updateTerrainValidity();

	// Optical flow ------------------------------------------------------------------------

	void controlOpticalFlowFusion(const imuSample &imu_delayed);
	/* x, then y with the updated state; H is the x Jacobian on entry. */
	bool fuseOptFlow(VectorState &H, bool update_terrain);
	void resetFlowFusion(const flowSample &flow_sample);
	void resetTerrainToFlow();
	float calcOptFlowMeasVar(const flowSample &flow_sample) const;
	void calcOptFlowBodyRateComp(const flowSample &flow_sample);
	Vector2f predictFlow(const Vector3f &flow_gyro) const;
	/* Distance of the flow sensor from the ground, at least 0.01 m. */
	float predictFlowHagl() const;
	void stopFlowFusion();

	// Air data ----------------------------------------------------------------------------

	void controlAirDataFusion(const imuSample &imu_delayed);
	float airspeedObservationVariance(const airspeedSample &airspeed_sample) const;
	void updateAirspeed(const airspeedSample &airspeed_sample, estimator_aid_source1d_s &aid_src) const;
	void fuseAirspeed(const airspeedSample &airspeed_sample, estimator_aid_source1d_s &aid_src);
	void stopAirspeedFusion();
	void resetWindUsingAirspeed(const airspeedSample &airspeed_sample);
	void resetVelUsingAirspeed(const airspeedSample &airspeed_sample);
	/* Every gain but the two wind gains cleared. */
	void keepWindGainsOnly(VectorState &K) const;

	void controlBetaFusion(const imuSample &imu_delayed);
	void updateSideslip(estimator_aid_source1d_s &aid_src) const;
	bool fuseSideslip(estimator_aid_source1d_s &aid_src);

	void controlDragFusion(const imuSample &imu_delayed);
	void fuseDrag(const dragSample &drag_sample);
	float inverseBallisticCoefficient(unsigned axis, const Vector3f &rel_wind_body) const;

	// External vision ---------------------------------------------------------------------

	void controlExternalVisionFusion(const imuSample &imu_delayed);
	void updateEvAttitudeErrorFilter(const extVisionSample &ev_sample, bool ev_reset);
	void controlEvYawFusion(const imuSample &imu_sample, const extVisionSample &ev_sample,
				bool common_starting_conditions_passing, bool ev_reset, bool quality_sufficient,
				estimator_aid_source1d_s &aid_src);
	void controlEvVelFusion(ExternalVisionVel &ev, bool common_starting_conditions_passing, bool ev_reset,
				bool quality_sufficient, estimator_aid_source3d_s &aid_src);
	void controlEvPosFusion(const imuSample &imu_sample, const extVisionSample &ev_sample,
				bool common_starting_conditions_passing, bool ev_reset, bool quality_sufficient,
				estimator_aid_source2d_s &aid_src);
	void controlEvHeightFusion(const imuSample &imu_sample, const extVisionSample &ev_sample,
				   bool common_starting_conditions_passing, bool ev_reset, bool quality_sufficient,
				   estimator_aid_source1d_s &aid_src);
	void startEvPosFusion(const Vector2f &measurement, const Vector2f &measurement_var, estimator_aid_source2d_s &aid_src);
	void updateEvPosFusion(const Vector2f &measurement, const Vector2f &measurement_var, bool quality_sufficient,
			       bool reset, estimator_aid_source2d_s &aid_src);
	void resetHorizontalPositionToVision(const Vector2f &pos, const Vector2f &pos_var);
	void stopEvPosFusion();
	void stopEvVelFusion();
	void stopEvYawFusion();
	void stopEvHgtFusion();

	// Auxiliary velocity ------------------------------------------------------------------

	void controlAuxVelFusion(const imuSample &imu_delayed);

	/* While no height reference is set: the first active height source in the order for voz2_hgt_ref. */
	void checkHeightSensorRefFallback();

	/* Clipping and falling detection: `bad_acc_clipping` and `bad_acc_vertical`. */
	void checkVerticalAccelerationHealth(const imuSample &imu_delayed);

	/* Positive vertical innovations of the height and vertical-velocity sources, by reference kind. */
	Likelihood estimateInertialNavFallingLikelihood() const;

	void updateGroundEffect();

	void updateDeadReckoningStatus();
	void updateHorizontalDeadReckoningstatus();
	void updateVerticalDeadReckoningStatus();

	// True when t (us) is set and lies within d before the delayed time.
	bool isRecent(uint64_t t, uint64_t d) const { return (t != 0) && (_time_delayed_us < t + d); }
	// True when t (us) was never set or lies more than d before the delayed time.
	bool isTimedOut(uint64_t t, uint64_t d) const { return (t == 0) || (t + d < _time_delayed_us); }
	// True when t (us) is set and the newest IMU sample lies within d after it (push times).
	bool isNewestSampleRecent(uint64_t t, uint64_t d) const { return (t != 0) && (_time_latest_us < t + d); }

	// Synthetic aiding --------------------------------------------------------------------

	void controlGravityFusion(const imuSample &imu_delayed);
	void controlZeroInnovationHeadingUpdate();
	void controlFakePosFusion();
	void controlFakeHgtFusion();
	bool runFakePosStateMachine(bool enable, bool status_flag, estimator_aid_source2d_s &aid_src);
	void resetFakePosFusion();
	void resetFakeHgtFusion();

	/* Zeroes the correlations of one state, keeping its variance. */
	void clearCorrelations(unsigned index);
	/* Zeroes the correlations of one state and sets its variance to max(variance, 1e-4). */
	void resetStateVariance(unsigned index, float variance);

	// Records a reset of one kind: the first of this filter step is stored, a later one added.
	void recordReset(float &change, float delta, uint8_t &count, uint8_t count_prev);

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

	// State resets
	StateResets _state_reset_status{};
	StateResetCounts _state_reset_count_prev{}; // the counters at the start of this filter step
	LatLonAlt _last_known_gpos{};          // the last position taken as good

	// Last fusion times (us, delayed horizon; 0 never)
	uint64_t _time_last_hor_pos_fuse{0};
	uint64_t _time_last_hgt_fuse{0};
	uint64_t _time_last_hor_vel_fuse{0};
	uint64_t _time_last_ver_vel_fuse{0};
	uint64_t _time_last_heading_fuse{0};

	// Dead reckoning: the last times aiding was in use (us)
	uint64_t _time_last_horizontal_aiding{0};
	uint64_t _time_last_v_pos_aiding{0};
	uint64_t _time_last_v_vel_aiding{0};

	// System flags (us)
	uint64_t _time_last_on_ground_us{0};
	float _last_on_ground_posD{0.f};       // down position when last on the ground, m
	uint64_t _time_last_in_air{0};
	uint64_t _time_last_gnd_effect_on{0};

	// Vertical-acceleration health
	uint64_t _time_bad_vert_accel{0};      // last falling detection, us
	uint64_t _time_good_vert_accel{0};     // last step without one, us
	uint16_t _clip_counter[3] {};          // per accelerometer axis, up to about 1 s of steps

	bool _terrain_valid{false};            // the terrain estimate can be used
	uint64_t _time_last_terrain_fuse{0};   // us

	RangeFinderConsistencyCheck _rng_consistency_check{};

	// Optical flow
	flowSample _flow_sample_delayed{};
	Vector3f _ref_body_rate{};             // -(IMU rate - gyro bias), rad/s
	Vector3f _flow_gyro_bias{};            // the flow sensor's gyro offset from the reference, rad/s
	Vector2f _flow_rate_compensated{};     // rad/s
	Vector2f _flow_vel_body{};             // m/s
	AlphaFilter<Vector2f> _flow_vel_body_lpf{};
	AlphaFilter<Vector2f> _flow_rate_compensated_lpf{};
	uint32_t _flow_counter{0};             // samples since the flow filters were reset

	// External vision
	uint8_t _nb_ev_pos_reset_available{0};
	uint8_t _nb_ev_vel_reset_available{0};
	uint8_t _nb_ev_yaw_reset_available{0};
	extVisionSample _ev_sample_prev{};     // the last sample of sufficient quality
	static constexpr float _kQuatErrorLpfTimeConstant = 10.f; // s
	AlphaFilter<Quatf> _ev_q_error_filt{};
	bool _ev_q_error_initialized{false};
	uint64_t _ev_q_error_time_us{0};       // sample time of the last filter step

	// Air data
	airspeedSample _airspeed_sample_delayed{};

	AuxGlobalPosition _aux_global_position{};

	// Aid-source records. Those of the sources are filled by their control steps; the status
	// reports read them.
	estimator_aid_source3d_s _aid_src_gravity{};
	estimator_aid_source2d_s _aid_src_fake_pos{};
	estimator_aid_source1d_s _aid_src_fake_hgt{};
	estimator_aid_source1d_s _aid_src_baro_hgt{};
	estimator_aid_source1d_s _aid_src_gnss_hgt{};
	estimator_aid_source1d_s _aid_src_rng_hgt{};
	estimator_aid_source1d_s _aid_src_ev_hgt{};
	estimator_aid_source3d_s _aid_src_gnss_vel{};
	estimator_aid_source2d_s _aid_src_gnss_pos{};
	estimator_aid_source1d_s _aid_src_gnss_yaw{};
	estimator_aid_source3d_s _aid_src_ev_vel{};
	estimator_aid_source2d_s _aid_src_ev_pos{};
	estimator_aid_source1d_s _aid_src_ev_yaw{};
	estimator_aid_source3d_s _aid_src_mag{};
	estimator_aid_source2d_s _aid_src_optical_flow{};
	estimator_aid_source1d_s _aid_src_airspeed{};
	estimator_aid_source1d_s _aid_src_sideslip{};
	estimator_aid_source2d_s _aid_src_drag{};
	estimator_aid_source2d_s _aid_src_aux_vel{};

	// Magnetic field values the magnetometer steps keep (NaN until known).
	float _mag_inclination{NAN};            // rad
	float _mag_strength{NAN};               // gauss
	float _wmm_declination_rad{NAN};
	float _wmm_inclination_rad{NAN};
	float _wmm_field_strength_gauss{NAN};
	uint64_t _flt_mag_align_start_time{0};  // us

	uint32_t _min_gps_health_time_us{10000000};

	// GNSS
	gnssSample _gps_sample_delayed{};
	bool _gps_data_ready{false};            // a sample was popped this step and passed the checks
	bool _gps_intermittent{true};           // no sample pushed for 1 s
	uint64_t _time_last_gnss_hgt_rejected{0};

	GnssChecks _gnss_checks{{_params.voz2_gps_check, _params.voz2_req_nsats, _params.voz2_req_pdop,
			_params.voz2_req_eph, _params.voz2_req_epv, _params.voz2_req_sacc, _params.voz2_req_hdrift,
			_params.voz2_req_vdrift, _params.voz2_req_fix, _params.voz2_vel_lim, _min_gps_health_time_us},
		_control_status};

	EKFGSF_yaw _yawEstimator{};

	// Barometer
	AlphaFilter<float> _baro_lpf{};         // height, m
	uint32_t _baro_counter{0};              // samples since the last reset of the filter

	// Magnetometer
	AlphaFilter<Vector3f> _mag_lpf{};       // field, gauss
	uint32_t _mag_counter{0};               // samples since the last filter reset
	uint64_t _mag_time_last_sample{0};      // of the last sample the filter took, us
	AlphaFilter<float> _mag_heading_innov_lpf{}; // rad
	uint32_t _min_mag_health_time_us{1000000};
	uint64_t _time_last_mag_check_failing{0};
	uint64_t _wmm_mag_time_last_checked{0};
	Vector3f _wmm_earth_field_gauss{NAN, NAN, NAN};

	// Wind and air data
	bool _external_wind_init{false};        // the wind was set from an outside estimate
	float _air_density{1.225f};             // kg/m^3
	bool _synthetic_airspeed{false};

	ZeroGyroUpdate _zero_gyro_update{};
	ZeroVelocityUpdate _zero_velocity_update{};

	HeightBiasEstimator _baro_b_est{HeightSensor::BARO, _height_sensor_ref};
	HeightBiasEstimator _gps_hgt_b_est{HeightSensor::GNSS, _height_sensor_ref};
	HeightBiasEstimator _ev_hgt_b_est{HeightSensor::EV, _height_sensor_ref};
	PositionBiasEstimator _ev_pos_b_est{PositionSensor::EV, _position_sensor_ref};
};

} // namespace estimator
