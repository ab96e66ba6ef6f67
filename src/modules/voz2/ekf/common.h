/*
 * Shared definitions of the navigation filter core: sample records handed in by the module,
 * enumerations of the settings, the settings record, the status words and the state layout.
 *
 * Times are microseconds of the high-resolution clock, angles radians; body axes are
 * forward-right-down, earth axes north-east-down.
 */
#pragma once

#include <cmath>
#include <cstdint>

#include <matrix/math.hpp>

namespace estimator
{

using matrix::Dcmf;
using matrix::Quatf;
using matrix::Vector2f;
using matrix::Vector3f;

// Sample records --------------------------------------------------------------------------------

struct imuSample {
	uint64_t time_us{0};
	Vector3f delta_ang{};          // rad
	Vector3f delta_vel{};          // m/s
	float delta_ang_dt{0.f};       // s
	float delta_vel_dt{0.f};       // s
	bool delta_vel_clipping[3] {};  // per axis
};

struct gnssSample {
	uint64_t time_us{0};
	double lat{0.0};               // degrees
	double lon{0.0};               // degrees
	float alt{0.f};                // m above mean sea level
	Vector3f vel{};                // NED, m/s
	float hacc{0.f};               // horizontal position accuracy, m
	float vacc{0.f};               // vertical position accuracy, m
	float sacc{0.f};               // speed accuracy, m/s
	uint8_t fix_type{0};
	uint8_t nsats{0};
	float pdop{0.f};
	float yaw{NAN};                // rad; not finite when the sample carries no heading
	float yaw_acc{0.f};            // rad
	float yaw_offset{0.f};         // rad
	bool spoofed{false};
};

struct magSample {
	uint64_t time_us{0};
	Vector3f mag{};                // gauss
	bool reset{false};
};

struct baroSample {
	uint64_t time_us{0};
	float hgt{0.f};                // m
	bool reset{false};
};

struct airspeedSample {
	uint64_t time_us{0};
	float true_airspeed{0.f};      // m/s
	float eas2tas{0.f};            // ratio of true to equivalent airspeed
};

struct flowSample {
	uint64_t time_us{0};
	Vector2f flow_rate{};          // rad/s
	Vector3f gyro_rate{};          // rad/s
	uint8_t quality{0};
};

enum class PositionFrame : uint8_t {
	LOCAL_FRAME_NED = 0,
	LOCAL_FRAME_FRD = 1,
};

enum class VelocityFrame : uint8_t {
	LOCAL_FRAME_NED = 0,
	LOCAL_FRAME_FRD = 1,
	BODY_FRAME_FRD = 2,
};

struct extVisionSample {
	uint64_t time_us{0};
	Vector3f pos{};
	Vector3f vel{};
	Quatf quat{1.f, 0.f, 0.f, 0.f};
	Vector3f position_var{};
	Vector3f velocity_var{};
	Vector3f orientation_var{};
	PositionFrame pos_frame{PositionFrame::LOCAL_FRAME_FRD};
	VelocityFrame vel_frame{VelocityFrame::BODY_FRAME_FRD};
	uint8_t reset_counter{0};
	int8_t quality{0};
};

struct dragSample {
	uint64_t time_us{0};
	Vector2f accelXY{};            // body x and y specific force, m/s^2
};

struct auxVelSample {
	uint64_t time_us{0};
	Vector2f vel{};                // m/s
	Vector2f velVar{};             // (m/s)^2
};

struct systemFlagUpdate {
	uint64_t time_us{0};
	bool at_rest{false};
	bool in_air{false};
	bool is_fixed_wing{false};
	bool gnd_effect{false};
	bool constant_pos{false};
};

namespace sensor
{
struct rangeSample {
	uint64_t time_us{0};
	float rng{0.f};                // m
	int8_t quality{0};
};

static constexpr uint64_t RNG_MAX_INTERVAL = 200000;
} // namespace sensor

// Enumerations of the settings ------------------------------------------------------------------

enum class HeightSensor : uint8_t {
	BARO = 0,
	GNSS = 1,
	RANGE = 2,
	EV = 3,
	UNKNOWN = 4,
};

enum class PositionSensor : uint8_t {
	UNKNOWN = 0,
	GNSS = 1,
	EV = 2,
};

enum class ImuCtrl : uint8_t {
	GyroBias = (1 << 0),
	AccelBias = (1 << 1),
	GravityVector = (1 << 2),
};

enum class GnssCtrl : uint8_t {
	HPOS = (1 << 0),
	VPOS = (1 << 1),
	VEL = (1 << 2),
	YAW = (1 << 3),
};

enum class GnssMode : uint8_t {
	kAuto = 0,
	kDeadReckoning = 1,
};

enum class RngCtrl : uint8_t {
	DISABLED = 0,
	CONDITIONAL = 1,
	ENABLED = 2,
};

enum class EvCtrl : uint8_t {
	HPOS = (1 << 0),
	VPOS = (1 << 1),
	VEL = (1 << 2),
	YAW = (1 << 3),
};

enum class MagFuseType : uint8_t {
	AUTO = 0,
	HEADING = 1,
	NONE = 5,
	INIT = 6,
};

enum class MagCheckMask : uint8_t {
	STRENGTH = (1 << 0),
	INCLINATION = (1 << 1),
	FORCE_WMM = (1 << 2),
};

enum class GeoDeclinationMask : uint8_t {
	USE_GEO_DECL = (1 << 0),
	SAVE_GEO_DECL = (1 << 1),
};

enum class FlowGyroSource : uint8_t {
	Auto = 0,
	Internal = 1,
};

// Longest gaps between samples before a source counts as lost, and probation times (us).
static constexpr uint64_t BARO_MAX_INTERVAL = 200000;
static constexpr uint64_t EV_MAX_INTERVAL = 200000;
static constexpr uint64_t GNSS_MAX_INTERVAL = 500000;
static constexpr uint64_t GNSS_YAW_MAX_INTERVAL = 1500000;
static constexpr uint64_t MAG_MAX_INTERVAL = 500000;
static constexpr uint64_t BADACC_PROBATION = 3000000;
static constexpr uint64_t GNDEFFECT_TIMEOUT = 10000000;

// How likely the vehicle is to be falling while its inertial solution says it is not.
enum class Likelihood : uint8_t {
	LOW = 0,
	MEDIUM = 1,
	HIGH = 2,
};

// Accelerometer noise (m/s^2) assumed for a clipping axis or while vertical acceleration is bad.
static constexpr float BADACC_BIAS_PNOISE = 4.9f;

// The settings record ---------------------------------------------------------------------------

/*
 * Filter settings. The module binds almost every field to the parameter of the same name in
 * upper case and writes the parameter values in; the in-class values are what a filter uses
 * before that (and what the fields without a parameter keep).
 */
struct parameters {
	int32_t voz2_predict_us{10000};        // prediction period, us
	int32_t voz2_imu_ctrl{3};              // ImuCtrl bits
	float voz2_vel_lim{100.f};             // velocity limit, m/s
	int32_t voz2_hgt_ref{0};               // HeightSensor
	int32_t position_sensor_ref{static_cast<int32_t>(PositionSensor::GNSS)};
	float voz2_delay_max{110.f};           // longest sensor delay, ms

	// process noise
	float voz2_gyr_noise{0.015f};          // rad/s
	float voz2_acc_noise{0.35f};           // m/s^2
	float voz2_gyr_b_noise{0.001f};        // rad/s^2
	float voz2_acc_b_noise{0.01f};         // m/s^3
	float initial_wind_uncertainty{1.f};   // m/s
	float voz2_wind_nsd{0.01f};            // m/s^2/sqrt(Hz)
	float wind_vel_nsd_scaler{0.5f};       // scales the wind noise with the vertical speed

	// initial uncertainty
	float voz2_gbias_init{0.1f};           // rad/s
	float voz2_abias_init{0.2f};           // m/s^2
	float voz2_angerr_init{0.1f};          // rad

	// barometer
	int32_t voz2_baro_ctrl{1};
	float voz2_baro_delay{0.f};            // ms
	float voz2_baro_noise{2.f};            // m
	float baro_bias_nsd{0.13f};            // m/s/sqrt(Hz)
	float voz2_baro_gate{5.f};
	float voz2_gnd_eff_dz{5.f};            // m
	float voz2_gnd_max_hgt{0.5f};          // m
	float voz2_pcoef_xp{0.f};
	float voz2_pcoef_xn{0.f};
	float voz2_pcoef_yp{0.f};
	float voz2_pcoef_yn{0.f};
	float voz2_pcoef_z{0.f};
	float voz2_aspd_max{20.f};             // m/s

	// GNSS
	int32_t voz2_gps_ctrl{5};              // GnssCtrl bits
	int32_t voz2_gps_mode{0};              // GnssMode
	float voz2_gps_delay{110.f};           // ms
	Vector3f gps_pos_body{};               // antenna position in body axes, m
	float voz2_gps_v_noise{0.5f};          // m/s
	float voz2_gps_p_noise{0.5f};          // m
	float gps_hgt_bias_nsd{0.13f};         // m/s/sqrt(Hz)
	float voz2_gps_p_gate{5.f};
	float voz2_gps_v_gate{5.f};
	int32_t voz2_gps_check{1045};          // check bits
	float voz2_req_eph{5.f};               // m
	float voz2_req_epv{8.f};               // m
	float voz2_req_sacc{1.f};              // m/s
	int32_t voz2_req_nsats{6};
	float voz2_req_pdop{2.f};
	float voz2_req_hdrift{0.3f};           // m/s
	float voz2_req_vdrift{0.5f};           // m/s
	int32_t voz2_req_fix{3};
	float gnss_heading_noise{0.1f};        // rad

	// yaw estimator
	float voz2_gsf_tas{15.f};              // m/s
	uint32_t EKFGSF_reset_delay{1000000};  // us
	float EKFGSF_yaw_err_max{0.262f};      // rad

	// no aiding, heading
	float voz2_noaid_noise{10.f};          // m
	float voz2_hdg_gate{2.6f};
	float voz2_head_noise{0.3f};           // rad

	// magnetometer
	float voz2_mag_delay{0.f};             // ms
	float voz2_mag_e_noise{0.001f};        // gauss/s
	float voz2_mag_b_noise{0.0001f};       // gauss/s
	float voz2_mag_noise{0.05f};           // gauss
	float voz2_mag_decl{0.f};              // degrees
	float voz2_mag_gate{3.f};
	int32_t voz2_decl_type{3};             // GeoDeclinationMask bits
	int32_t voz2_mag_type{0};              // MagFuseType
	float voz2_mag_acclim{0.5f};           // m/s^2
	int32_t voz2_synt_mag_z{0};
	int32_t voz2_mag_check{0};             // MagCheckMask bits
	float voz2_mag_chk_str{0.2f};          // gauss
	float voz2_mag_chk_inc{20.f};          // degrees

	// air data
	float voz2_asp_delay{100.f};           // ms
	float voz2_tas_gate{5.f};
	float voz2_eas_noise{1.4f};            // m/s
	float voz2_arsp_thr{2.f};              // m/s
	int32_t voz2_fuse_beta{0};
	float voz2_beta_gate{5.f};
	float voz2_beta_noise{0.3f};           // rad
	int32_t beta_avg_ft_us{150000};        // us

	// terrain and range finder
	float voz2_terr_noise{5.f};            // m/s
	float voz2_terr_grad{0.5f};            // m/m
	float terrain_timeout{10.f};           // s
	float voz2_min_rng{0.1f};              // m
	int32_t voz2_rng_ctrl{1};              // RngCtrl
	float voz2_rng_delay{5.f};             // ms
	float voz2_rng_noise{0.1f};            // m
	float voz2_rng_gate{5.f};
	float voz2_rng_pitch{0.f};             // rad
	float voz2_rng_sfe{0.f};               // m/m
	float voz2_rng_a_hmax{5.f};            // m
	float voz2_rng_a_vmax{1.f};            // m/s
	float voz2_rng_qlty_t{1.f};            // s
	float range_cos_max_tilt{0.7071f};
	float voz2_rng_k_gate{1.f};
	float voz2_rng_fog{0.f};               // m
	Vector3f rng_pos_body{};               // m

	// external vision
	int32_t voz2_ev_ctrl{0};               // EvCtrl bits
	float voz2_ev_delay{175.f};            // ms
	float voz2_evv_noise{0.1f};            // m/s
	float voz2_evp_noise{0.1f};            // m
	float voz2_eva_noise{0.1f};            // rad
	int32_t voz2_ev_qmin{0};
	float voz2_evv_gate{3.f};
	float voz2_evp_gate{5.f};
	float ev_hgt_bias_nsd{0.13f};          // m/s/sqrt(Hz)
	Vector3f ev_pos_body{};                // m

	// gravity
	float voz2_grav_noise{1.f};            // g

	// optical flow
	int32_t voz2_of_ctrl{0};
	int32_t voz2_of_gyr_src{0};            // FlowGyroSource
	float voz2_of_delay{5.f};              // ms
	float voz2_of_n_min{0.15f};            // rad/s
	float voz2_of_n_max{0.5f};             // rad/s
	int32_t voz2_of_qmin{1};
	int32_t voz2_of_qmin_gnd{0};
	float voz2_of_gate{3.f};
	Vector3f flow_pos_body{};              // m

	Vector3f imu_pos_body{};               // m

	// accelerometer bias learning
	float voz2_abl_lim{0.4f};              // m/s^2
	float voz2_abl_acclim{25.f};           // m/s^2
	float voz2_abl_gyrlim{3.f};            // rad/s
	float voz2_abl_tau{0.5f};              // s
	float voz2_gyr_b_lim{0.4f};            // rad/s

	// timeouts
	uint32_t reset_timeout_max{7000000};   // us
	uint32_t no_aid_timeout_max{1000000};  // us
	uint32_t hgt_fusion_timeout_max{5000000}; // us
	int32_t voz2_noaid_tout{5000000};      // us

	// drag
	int32_t voz2_drag_ctrl{0};
	float voz2_drag_noise{2.5f};           // (m/s^2)^2
	float voz2_bcoef_x{100.f};             // kg/m^2
	float voz2_bcoef_y{100.f};             // kg/m^2
	float voz2_mcoef{0.1f};                // 1/s

	// vertical innovation consistency
	float vert_innov_test_lim{3.f};
	float vert_innov_test_min{1.f};

	uint32_t bad_acc_reset_delay_us{500000};

	// auxiliary velocity
	float voz2_avel_delay{5.f};            // ms
	float auxvel_noise{0.5f};              // m/s
	float auxvel_gate{5.f};
};

// Status words ----------------------------------------------------------------------------------

union filter_control_status_u {
	struct {
		uint64_t tilt_align              : 1; // 0
		uint64_t yaw_align               : 1; // 1
		uint64_t gnss_pos                : 1; // 2
		uint64_t opt_flow                : 1; // 3
		uint64_t mag_hdg                 : 1; // 4
		uint64_t mag_3D                  : 1; // 5
		uint64_t mag_dec                 : 1; // 6
		uint64_t in_air                  : 1; // 7
		uint64_t wind                    : 1; // 8
		uint64_t baro_hgt                : 1; // 9
		uint64_t rng_hgt                 : 1; // 10
		uint64_t gps_hgt                 : 1; // 11
		uint64_t ev_pos                  : 1; // 12
		uint64_t ev_yaw                  : 1; // 13
		uint64_t ev_hgt                  : 1; // 14
		uint64_t fuse_beta               : 1; // 15
		uint64_t mag_field_disturbed     : 1; // 16
		uint64_t fixed_wing              : 1; // 17
		uint64_t mag_fault               : 1; // 18
		uint64_t fuse_aspd               : 1; // 19
		uint64_t gnd_effect              : 1; // 20
		uint64_t rng_stuck               : 1; // 21
		uint64_t gnss_yaw                : 1; // 22
		uint64_t mag_aligned_in_flight   : 1; // 23
		uint64_t ev_vel                  : 1; // 24
		uint64_t synthetic_mag_z         : 1; // 25
		uint64_t vehicle_at_rest         : 1; // 26
		uint64_t gnss_yaw_fault          : 1; // 27
		uint64_t rng_fault               : 1; // 28
		uint64_t inertial_dead_reckoning : 1; // 29
		uint64_t wind_dead_reckoning     : 1; // 30
		uint64_t rng_kin_consistent      : 1; // 31
		uint64_t fake_pos                : 1; // 32
		uint64_t fake_hgt                : 1; // 33
		uint64_t gravity_vector          : 1; // 34
		uint64_t mag                     : 1; // 35
		uint64_t ev_yaw_fault            : 1; // 36
		uint64_t mag_heading_consistent  : 1; // 37
		uint64_t aux_gpos                : 1; // 38
		uint64_t rng_terrain             : 1; // 39
		uint64_t opt_flow_terrain        : 1; // 40
		uint64_t valid_fake_pos          : 1; // 41
		uint64_t constant_pos            : 1; // 42
		uint64_t baro_fault              : 1; // 43
		uint64_t gnss_vel                : 1; // 44
		uint64_t gnss_fault              : 1; // 45
		uint64_t yaw_manual              : 1; // 46
		uint64_t gnss_hgt_fault          : 1; // 47
	} flags;
	uint64_t value;
};

union fault_status_u {
	struct {
		uint32_t bad_mag_x         : 1; // 0
		uint32_t bad_mag_y         : 1; // 1
		uint32_t bad_mag_z         : 1; // 2
		uint32_t bad_hdg           : 1; // 3
		uint32_t bad_mag_decl      : 1; // 4
		uint32_t bad_airspeed      : 1; // 5
		uint32_t bad_sideslip      : 1; // 6
		uint32_t bad_optflow_X     : 1; // 7
		uint32_t bad_optflow_Y     : 1; // 8
		uint32_t __UNUSED          : 1; // 9, never set
		uint32_t bad_acc_vertical  : 1; // 10
		uint32_t bad_acc_clipping  : 1; // 11
	} flags;
	uint32_t value;
};

union innovation_fault_status_u {
	struct {
		uint16_t reject_hor_vel    : 1; // 0
		uint16_t reject_ver_vel    : 1; // 1
		uint16_t reject_hor_pos    : 1; // 2
		uint16_t reject_ver_pos    : 1; // 3
		uint16_t reject_mag_x      : 1; // 4
		uint16_t reject_mag_y      : 1; // 5
		uint16_t reject_mag_z      : 1; // 6
		uint16_t reject_yaw        : 1; // 7
		uint16_t reject_airspeed   : 1; // 8
		uint16_t reject_sideslip   : 1; // 9
		uint16_t reject_hagl       : 1; // 10
		uint16_t reject_optflow_X  : 1; // 11
		uint16_t reject_optflow_Y  : 1; // 12
	} flags;
	uint16_t value;
};

union information_event_status_u {
	struct {
		uint32_t gps_checks_passed          : 1; // 0
		uint32_t reset_vel_to_gps           : 1; // 1
		uint32_t reset_vel_to_flow          : 1; // 2
		uint32_t reset_vel_to_vision        : 1; // 3
		uint32_t reset_vel_to_zero          : 1; // 4
		uint32_t reset_pos_to_last_known    : 1; // 5
		uint32_t reset_pos_to_gps           : 1; // 6
		uint32_t reset_pos_to_vision        : 1; // 7
		uint32_t starting_gps_fusion        : 1; // 8
		uint32_t starting_vision_pos_fusion : 1; // 9
		uint32_t starting_vision_vel_fusion : 1; // 10
		uint32_t starting_vision_yaw_fusion : 1; // 11
		uint32_t yaw_aligned_to_imu_gps     : 1; // 12
		uint32_t reset_hgt_to_baro          : 1; // 13
		uint32_t reset_hgt_to_gps           : 1; // 14
		uint32_t reset_hgt_to_rng           : 1; // 15
		uint32_t reset_hgt_to_ev            : 1; // 16
		uint32_t reset_pos_to_ext_obs       : 1; // 17
		uint32_t reset_wind_to_ext_obs      : 1; // 18
	} flags;
	uint32_t value;
};

union ekf_solution_status_u {
	struct {
		uint16_t attitude           : 1; // 0
		uint16_t velocity_horiz     : 1; // 1
		uint16_t velocity_vert      : 1; // 2
		uint16_t pos_horiz_rel      : 1; // 3
		uint16_t pos_horiz_abs      : 1; // 4
		uint16_t pos_vert_abs       : 1; // 5
		uint16_t pos_vert_agl       : 1; // 6
		uint16_t const_pos_mode     : 1; // 7
		uint16_t pred_pos_horiz_rel : 1; // 8
		uint16_t pred_pos_horiz_abs : 1; // 9
		uint16_t gps_glitch         : 1; // 10
		uint16_t accel_error        : 1; // 11
	} flags;
	uint16_t value;
};

// State layout ----------------------------------------------------------------------------------

/* A block of the error state: first index and number of states. */
struct IdxDof {
	uint32_t idx;
	uint32_t dof;
};

namespace State
{
inline constexpr IdxDof quat_nominal{0, 3};   // attitude error, a rotation vector in the earth frame
inline constexpr IdxDof vel{3, 3};
inline constexpr IdxDof pos{6, 3};
inline constexpr IdxDof gyro_bias{9, 3};
inline constexpr IdxDof accel_bias{12, 3};
inline constexpr IdxDof mag_I{15, 3};
inline constexpr IdxDof mag_B{18, 3};
inline constexpr IdxDof wind_vel{21, 2};
inline constexpr IdxDof terrain{23, 1};
inline constexpr uint32_t size = 24;
} // namespace State

/*
 * The nominal state. As one vector (the form the generated models take) it is 25 values in
 * member order, the quaternion counting four.
 */
struct StateSample {
	Quatf quat_nominal{1.f, 0.f, 0.f, 0.f}; // body to earth
	Vector3f vel{};                         // NED, m/s
	Vector3f pos{};                         // NED, m; north and east held at 0, down = -altitude
	Vector3f gyro_bias{};                   // body, rad/s
	Vector3f accel_bias{};                  // body, m/s^2
	Vector3f mag_I{};                       // earth field, NED, gauss
	Vector3f mag_B{};                       // magnetometer bias, body, gauss
	Vector2f wind_vel{};                    // north, east, m/s
	float terrain{0.f};                     // down position of the ground, m

	static constexpr size_t kSize = 25;

	matrix::Vector<float, kSize> vector() const
	{
		matrix::Vector<float, kSize> v;
		size_t k = 0;

		for (size_t i = 0; i < 4; i++) { v(k++) = quat_nominal(i); }

		const Vector3f *blocks[] = {&vel, &pos, &gyro_bias, &accel_bias, &mag_I, &mag_B};

		for (const Vector3f *b : blocks) {
			for (size_t i = 0; i < 3; i++) { v(k++) = (*b)(i); }
		}

		v(k++) = wind_vel(0);
		v(k++) = wind_vel(1);
		v(k) = terrain;
		return v;
	}
};

inline constexpr float sq(float x) { return x * x; }

// Physical constants.
static constexpr float CONSTANTS_ONE_G = 9.80665f;                  // m/s^2
static constexpr double CONSTANTS_EARTH_SPIN_RATE = 7.292115e-5;    // rad/s

// Variance of the vertical velocity when it is reset to zero with no velocity source, (m/s)^2.
static constexpr float kVertVelResetVariance = 10.f;

} // namespace estimator
