/*
 * local_position_estimator: an alternative position estimator, a 10-state linear Kalman filter
 * in a local north-east-down frame (position, velocity, accelerometer bias in body axes, terrain
 * altitude).
 *
 * A work item on wq:INS0, woken by sensor_combined at most every 10 ms. It predicts with the
 * earth-frame acceleration (the specific force turned by vehicle_attitude) and corrects with
 * the barometer (vehicle_air_data), GNSS (vehicle_gps_position, against a delayed state),
 * a downward lidar and sonar (distance_sensor 0..3), optical flow (vehicle_optical_flow with
 * vehicle_angular_velocity), vision and motion-capture positions (vehicle_visual_odometry,
 * vehicle_mocap_odometry), the land detector (vehicle_land_detected, actuator_armed) and a
 * stationary landing target (landing_target_pose). A sensor starts timed out and goes through its
 * init routine until it has enough good samples; a silent sensor times out again. Each
 * correction passes a chi-square test first; a failing sensor is marked faulty.
 *
 * Publishes vehicle_local_position, vehicle_odometry, estimator_states, estimator_status and
 * estimator_innovations / estimator_innovation_variances once an altitude origin exists, and
 * vehicle_global_position once the horizontal position is valid and a global origin (GNSS,
 * vision/motion capture with SET_GPS_GLOBAL_ORIGIN, or LPE_FAKE_ORIGIN) exists. Operator
 * messages start with "[lpe] ". Also the root "LPE" of a control-block tree (LPE_FGYRO_HP,
 * LPE_X_LP). Fixed-size matrices; no allocation in Run().
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/controllib/blocks.hpp>
#include <lib/geo/MapProjection.hpp>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/estimator_innovations.h>
#include <vEDO/topics/estimator_states.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/landing_target_pose.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_combined.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_odometry.h>
#include <vEDO/topics/vehicle_optical_flow.h>
#include <vyr_common/workqueue/WorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

#include <stdarg.h>

using namespace matrix;
using namespace control;

// Prefix of the operator messages.
inline constexpr char msg_label[] = "[lpe] ";

static const size_t HIST_LEN = 10;     // delayed-state history length
static const size_t N_DIST_SUBS = 4;   // distance_sensor instances examined

// Sensor bits of _sensorTimeout and _sensorFault.
enum sensor_t {
	SENSOR_BARO = 1 << 0,
	SENSOR_GPS = 1 << 1,
	SENSOR_LIDAR = 1 << 2,
	SENSOR_FLOW = 1 << 3,
	SENSOR_SONAR = 1 << 4,
	SENSOR_VISION = 1 << 5,
	SENSOR_MOCAP = 1 << 6,
	SENSOR_LAND = 1 << 7,
	SENSOR_LAND_TARGET = 1 << 8,
};

// Estimate bits of _estimatorInitialized.
enum estimate_t {
	EST_XY = 1 << 0,
	EST_Z = 1 << 1,
	EST_TZ = 1 << 2,
};

class BlockLocalPositionEstimator : public ModuleBase<BlockLocalPositionEstimator>, public ModuleParams,
	public vyr::WorkItem, public control::SuperBlock
{
public:
	BlockLocalPositionEstimator();
	~BlockLocalPositionEstimator() override = default;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* The start checks: false, with a logged reason, when another estimator's
	 * vehicle_local_position is younger than 1 s or the callback cannot be registered. */
	bool init();

	/* Also runs the cycle once, so that the module stops without waiting for a sensor sample. */
	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

	// State and input indices.
	enum {X_x = 0, X_y, X_z, X_vx, X_vy, X_vz, X_bx, X_by, X_bz, X_tz, n_x};
	enum {U_ax = 0, U_ay, U_az, n_u};
	enum {Y_baro_z = 0, n_y_baro};
	enum {Y_lidar_z = 0, n_y_lidar};
	enum {Y_flow_vx = 0, Y_flow_vy, n_y_flow};
	enum {Y_sonar_z = 0, n_y_sonar};
	enum {Y_gps_x = 0, Y_gps_y, Y_gps_z, Y_gps_vx, Y_gps_vy, Y_gps_vz, n_y_gps};
	enum {Y_vision_x = 0, Y_vision_y, Y_vision_z, n_y_vision};
	enum {Y_mocap_x = 0, Y_mocap_y, Y_mocap_z, n_y_mocap};
	enum {Y_land_vx = 0, Y_land_vy, Y_land_agl, n_y_land};
	enum {Y_target_x = 0, Y_target_y, n_y_target};

	// Fusion bits of LPE_FUSION.
	enum {
		FUSE_GPS = 1 << 0,
		FUSE_FLOW = 1 << 1,
		FUSE_VIS_POS = 1 << 2,
		FUSE_LAND_TARGET = 1 << 3,
		FUSE_LAND = 1 << 4,
		FUSE_PUB_AGL_Z = 1 << 5,
		FUSE_FLOW_GYRO_COMP = 1 << 6,
		FUSE_BARO = 1 << 7,
	};

private:
	friend class LocalPositionEstimatorPeer;

	static constexpr float HIST_STEP = 0.05f;   // s
	static constexpr float BIAS_MAX = 0.1f;     // m/s^2
	static constexpr float P_MAX = 1.0e6f;
	static constexpr float EST_STDDEV_XY_VALID = 2.f;   // m
	static constexpr float EST_STDDEV_Z_VALID = 2.f;    // m
	static constexpr float EST_STDDEV_TZ_VALID = 2.f;   // m
	static constexpr float LAND_RATE = 10.f;            // Hz
	static constexpr float DELAY_MAX = 0.5f;            // s
	// Chi-square thresholds (99.5 %) by measurement dimension.
	static constexpr float BETA_TABLE[7] = {0, 8.82050518214f, 12.094592431f, 13.9876612368f, 16.0875642296f,
						17.8797700658f, 19.6465647819f
					       };

	void Run() override;

	// Operator messages: "[lpe] " texts, on the console and the operator-message topic.
	void info(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
	void critical(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
	// Console only.
	void console(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
	void message(int severity, bool to_operator, const char *fmt, va_list args);

	// State space.
	void initP();
	void initSS();
	void updateSSStates();
	void updateSSParams();

	// The chi-square test and correction shared by every sensor.
	template<size_t n>
	struct Innovation {
		Vector<float, n> r;
		SquareMatrix<float, n> S;
		SquareMatrix<float, n> S_I;
		float beta;
	};

	template<size_t n>
	void innovate(const Vector<float, n> &y, const Matrix<float, n, n_x> &C, const SquareMatrix<float, n> &R,
		      const Vector<float, n_x> &x, Innovation<n> &out) const;

	template<size_t n>
	void applyCorrection(const Matrix<float, n, n_x> &C, const Innovation<n> &innov);

	void predict(const sensor_combined_s &imu);

	// Per sensor: measure (false when the sample is rejected), init, correct, timeout check.
	int baroMeasure(Vector<float, n_y_baro> &y);
	void baroCorrect();
	void baroInit();
	void baroCheckTimeout();

	int gpsMeasure(Vector<double, n_y_gps> &y);
	void gpsCorrect();
	void gpsInit();
	void gpsCheckTimeout();

	int lidarMeasure(Vector<float, n_y_lidar> &y);
	void lidarCorrect();
	void lidarInit();
	void lidarCheckTimeout();

	int sonarMeasure(Vector<float, n_y_sonar> &y);
	void sonarCorrect();
	void sonarInit();
	void sonarCheckTimeout();

	// Distance sample of a chosen range finder: 0, or -1 when out of range.
	int rangeMeasure(const distance_sensor_s &dist, float offset, float &y, hrt_abstime &time_last);

	int flowMeasure(Vector<float, n_y_flow> &y);
	void flowCorrect();
	void flowInit();
	void flowCheckTimeout();

	int visionMeasure(Vector<float, n_y_vision> &y);
	void visionCorrect();
	void visionInit();
	void visionCheckTimeout();

	int mocapMeasure(Vector<float, n_y_mocap> &y);
	void mocapCorrect();
	void mocapInit();
	void mocapCheckTimeout();

	// Vision and motion capture take the same record and origin logic.
	int odometryMeasure(const vehicle_odometry_s &odom, float &eph, float &epv, bool &xy_valid, bool &z_valid,
			    hrt_abstime &time_last, Vector3f &y);
	void externalOriginInit(const char *source);

	int landMeasure(Vector<float, n_y_land> &y);
	void landCorrect();
	void landInit();
	void landCheckTimeout();

	int landingTargetMeasure(Vector<float, n_y_target> &y);
	void landingTargetCorrect();
	void landingTargetInit();
	void landingTargetCheckTimeout();

	void checkTimeouts();
	bool landed();
	int getDelayPeriods(float delay, uint8_t *periods);

	void publishLocalPos();
	void publishOdom();
	void publishGlobalPos();
	void publishEstimatorStatus();

	// Sets the fault bit on the transition; whether it was newly set.
	bool setFault(uint16_t sensor)
	{
		const bool was = _sensorFault & sensor;
		_sensorFault |= sensor;
		return !was;
	}
	// Clears the fault bit; whether it was set.
	bool clearFault(uint16_t sensor)
	{
		const bool was = _sensorFault & sensor;
		_sensorFault &= ~sensor;
		return was;
	}

	// A statistic for a message: 0 when it is not finite (a constant signal's rounding can make
	// its variance slightly negative).
	static int as_int(float v) { return isfinite(v) ? static_cast<int>(v) : 0; }

	bool fuse(int bit) const { return (_param_lpe_fusion.get() & bit) != 0; }
	float agl() const { return _x(X_tz) - _x(X_z); }

	// Subscriptions.
	vEDO::SubscriptionCallbackWorkItem _sensors_sub{this, ORB_ID(sensor_combined)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	vEDO::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};
	vEDO::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	vEDO::SubscriptionData<actuator_armed_s> _sub_armed{ORB_ID(actuator_armed)};
	vEDO::SubscriptionData<vehicle_land_detected_s> _sub_land{ORB_ID(vehicle_land_detected)};
	vEDO::SubscriptionData<vehicle_attitude_s> _sub_att{ORB_ID(vehicle_attitude)};
	vEDO::SubscriptionData<vehicle_angular_velocity_s> _sub_angular_velocity{ORB_ID(vehicle_angular_velocity)};
	vEDO::SubscriptionData<vehicle_optical_flow_s> _sub_flow{ORB_ID(vehicle_optical_flow)};
	vEDO::SubscriptionData<sensor_gps_s> _sub_gps{ORB_ID(vehicle_gps_position)};
	vEDO::SubscriptionData<vehicle_odometry_s> _sub_visual_odom{ORB_ID(vehicle_visual_odometry)};
	vEDO::SubscriptionData<vehicle_odometry_s> _sub_mocap_odom{ORB_ID(vehicle_mocap_odometry)};
	vEDO::SubscriptionData<distance_sensor_s> _sub_dist0{ORB_ID(distance_sensor), 0};
	vEDO::SubscriptionData<distance_sensor_s> _sub_dist1{ORB_ID(distance_sensor), 1};
	vEDO::SubscriptionData<distance_sensor_s> _sub_dist2{ORB_ID(distance_sensor), 2};
	vEDO::SubscriptionData<distance_sensor_s> _sub_dist3{ORB_ID(distance_sensor), 3};
	vEDO::SubscriptionData<distance_sensor_s> *_dist_subs[N_DIST_SUBS] {};
	vEDO::SubscriptionData<distance_sensor_s> *_sub_lidar{nullptr};
	vEDO::SubscriptionData<distance_sensor_s> *_sub_sonar{nullptr};
	vEDO::SubscriptionData<landing_target_pose_s> _sub_landing_target_pose{ORB_ID(landing_target_pose)};
	vEDO::SubscriptionData<vehicle_air_data_s> _sub_airdata{ORB_ID(vehicle_air_data)};

	// Publications.
	vEDO::PublicationData<vehicle_local_position_s> _pub_lpos{ORB_ID(vehicle_local_position)};
	vEDO::PublicationData<vehicle_global_position_s> _pub_gpos{ORB_ID(vehicle_global_position)};
	vEDO::PublicationData<vehicle_odometry_s> _pub_odom{ORB_ID(vehicle_odometry)};
	vEDO::PublicationData<estimator_states_s> _pub_est_states{ORB_ID(estimator_states)};
	vEDO::PublicationData<estimator_status_s> _pub_est_status{ORB_ID(estimator_status)};
	vEDO::PublicationData<estimator_innovations_s> _pub_innov{ORB_ID(estimator_innovations)};
	vEDO::PublicationData<estimator_innovations_s> _pub_innov_var{ORB_ID(estimator_innovation_variances)};

	orb_advert_t _mavlink_log_pub{nullptr};

	// Map projection of the local frame.
	MapProjection _map_ref;

	// The origin commanded by SET_GPS_GLOBAL_ORIGIN.
	MapProjection _global_local_proj_ref{};
	float _global_local_alt0{NAN};

	// Control blocks.
	BlockHighPass _flow_gyro_x_high_pass;
	BlockHighPass _flow_gyro_y_high_pass;

	BlockStats<float, n_y_baro> _baroStats;
	BlockStats<float, n_y_sonar> _sonarStats;
	BlockStats<float, n_y_lidar> _lidarStats;
	BlockStats<float, 1> _flowQStats;
	BlockStats<float, n_y_vision> _visionStats;
	BlockStats<float, n_y_mocap> _mocapStats;
	BlockStats<double, n_y_gps> _gpsStats;
	uint16_t _landCount{0};

	BlockLowPassVector<float, n_x> _xLowPass;
	BlockLowPass _aglLowPass;

	BlockDelay<float, n_x, 1, HIST_LEN> _xDelay;
	BlockDelay<uint64_t, 1, 1, HIST_LEN> _tDelay;

	// Time stamps (us).
	uint64_t _timeStamp{0};
	uint64_t _time_origin{0};
	uint64_t _timeStampLastBaro{0};
	uint64_t _time_last_hist{0};
	uint64_t _time_last_flow{0};
	uint64_t _time_last_baro{0};
	uint64_t _time_last_gps{0};
	uint64_t _time_last_lidar{0};
	uint64_t _time_last_sonar{0};
	uint64_t _time_init_sonar{0};
	uint64_t _time_last_vision_p{0};
	uint64_t _time_last_mocap{0};
	uint64_t _time_last_land{0};
	uint64_t _time_last_target{0};

	// Origins.
	float _altOrigin{0.f};
	bool _altOriginInitialized{false};
	bool _altOriginGlobal{false};
	float _baroAltOrigin{0.f};
	float _gpsAltOrigin{0.f};
	bool _receivedGps{false};

	double _ref_lat{0.0};
	double _ref_lon{0.0};
	float _ref_alt{0.f};
	bool _is_global_cov_init{false};

	// Updated in this cycle.
	bool _sensorsUpdated{false};
	bool _baroUpdated{false};
	bool _gpsUpdated{false};
	bool _visionUpdated{false};
	bool _mocapUpdated{false};
	bool _lidarUpdated{false};
	bool _sonarUpdated{false};
	bool _flowUpdated{false};
	bool _landUpdated{false};
	bool _landingTargetUpdated{false};

	// Vision and motion-capture validity and accuracies.
	bool _vision_xy_valid{false};
	bool _vision_z_valid{false};
	bool _mocap_xy_valid{false};
	bool _mocap_z_valid{false};
	float _vision_eph{0.f};
	float _vision_epv{0.f};
	float _mocap_eph{0.f};
	float _mocap_epv{0.f};

	// Accuracies of the last global position published.
	float _last_eph{0.f};
	float _last_epv{0.f};

	uint16_t _sensorTimeout{UINT16_MAX};
	uint16_t _sensorFault{0};
	uint8_t _estimatorInitialized{0};

	// Filter state, input and matrices.
	Vector<float, n_x> _x;
	Vector<float, n_u> _u;
	SquareMatrix<float, n_x> m_P;
	SquareMatrix<float, n_x> m_A;
	Matrix<float, n_x, n_u> m_B;
	SquareMatrix<float, n_u> m_R;
	SquareMatrix<float, n_x> m_Q;
	Dcmf _R_att;

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::LPE_FUSION>) _param_lpe_fusion,
		(ParamFloat<vyr::params::LPE_VXY_PUB>) _param_lpe_vxy_pub,
		(ParamFloat<vyr::params::LPE_Z_PUB>) _param_lpe_z_pub,
		(ParamFloat<vyr::params::LPE_ACC_XY>) _param_lpe_acc_xy,
		(ParamFloat<vyr::params::LPE_ACC_Z>) _param_lpe_acc_z,
		(ParamFloat<vyr::params::LPE_PN_P>) _param_lpe_pn_p,
		(ParamFloat<vyr::params::LPE_PN_V>) _param_lpe_pn_v,
		(ParamFloat<vyr::params::LPE_PN_B>) _param_lpe_pn_b,
		(ParamFloat<vyr::params::LPE_PN_T>) _param_lpe_pn_t,
		(ParamFloat<vyr::params::LPE_T_MAX_GRADE>) _param_lpe_t_max_grade,
		(ParamInt<vyr::params::LPE_FAKE_ORIGIN>) _param_lpe_fake_origin,
		(ParamFloat<vyr::params::LPE_LAT>) _param_lpe_lat,
		(ParamFloat<vyr::params::LPE_LON>) _param_lpe_lon,
		(ParamFloat<vyr::params::LPE_BAR_Z>) _param_lpe_bar_z,
		(ParamFloat<vyr::params::LPE_GPS_XY>) _param_lpe_gps_xy,
		(ParamFloat<vyr::params::LPE_GPS_Z>) _param_lpe_gps_z,
		(ParamFloat<vyr::params::LPE_GPS_VXY>) _param_lpe_gps_vxy,
		(ParamFloat<vyr::params::LPE_GPS_VZ>) _param_lpe_gps_vz,
		(ParamFloat<vyr::params::LPE_GPS_DELAY>) _param_lpe_gps_delay,
		(ParamFloat<vyr::params::LPE_EPH_MAX>) _param_lpe_eph_max,
		(ParamFloat<vyr::params::LPE_EPV_MAX>) _param_lpe_epv_max,
		(ParamFloat<vyr::params::LPE_LDR_Z>) _param_lpe_ldr_z,
		(ParamFloat<vyr::params::LPE_LDR_OFF_Z>) _param_lpe_ldr_off_z,
		(ParamFloat<vyr::params::LPE_SNR_Z>) _param_lpe_snr_z,
		(ParamFloat<vyr::params::LPE_SNR_OFF_Z>) _param_lpe_snr_off_z,
		(ParamFloat<vyr::params::LPE_FLW_SCALE>) _param_lpe_flw_scale,
		(ParamInt<vyr::params::LPE_FLW_QMIN>) _param_lpe_flw_qmin,
		(ParamFloat<vyr::params::LPE_FLW_R>) _param_lpe_flw_r,
		(ParamFloat<vyr::params::LPE_FLW_RR>) _param_lpe_flw_rr,
		(ParamFloat<vyr::params::LPE_FLW_OFF_Z>) _param_lpe_flw_off_z,
		(ParamFloat<vyr::params::LPE_VIS_XY>) _param_lpe_vis_xy,
		(ParamFloat<vyr::params::LPE_VIS_Z>) _param_lpe_vis_z,
		(ParamFloat<vyr::params::LPE_VIS_DELAY>) _param_lpe_vis_delay,
		(ParamFloat<vyr::params::LPE_VIC_P>) _param_lpe_vic_p,
		(ParamFloat<vyr::params::LPE_LAND_Z>) _param_lpe_land_z,
		(ParamFloat<vyr::params::LPE_LAND_VXY>) _param_lpe_land_vxy,
		(ParamFloat<vyr::params::LPE_LT_COV>) _param_lpe_lt_cov,
		(ParamInt<vyr::params::LTEST_MODE>) _param_ltest_mode
	)
};
