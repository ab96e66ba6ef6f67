/*
 * The voz2 filter instance: construction, parameters, the cycle and command handling (see
 * VOZ2.hpp). Sample intake is in VOZ2_intake.cpp, the publications in VOZ2_publish.cpp, the
 * shell command and the start-up in voz2_main.cpp.
 */
#define MODULE_NAME "voz2"

#include "VOZ2.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <lib/parameters/param.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <cmath>
#include <float.h>
#include <matrix/constants.hpp>

using matrix::Vector3f;

namespace
{

constexpr uint32_t kRetryRegistrationUs = 10000;   // a failed callback registration is retried
constexpr uint32_t kWatchdogUs = 100000;           // the cycle runs without IMU data

// Default accuracy of an external heading without one, rad (20 degrees).
constexpr float kExternalHeadingAccuracyDefault = 0.349066f;
// Default accuracy of an external position without one, m.
constexpr float kExternalPositionAccuracyDefault = 50.f;
// The longest age accepted for an external position, s.
constexpr float kExternalPositionDelayMax = 15.f;

} // namespace

// Derives the time and accuracy of an external position from a command. param2 is the age of the
// position in seconds; it must be finite, as must param5 and param6, which the caller hands to the
// filter as the position. If one is not, obs comes back with valid false and its other fields
// still value-initialised. param7 is not tested here, so a non-finite altitude does not make the
// observation invalid.
ExternalPositionObservation external_position_observation(const vehicle_command_s &cmd)
{
	ExternalPositionObservation obs{};
	obs.valid = std::isfinite(cmd.param2) && std::isfinite(cmd.param5) && std::isfinite(cmd.param6);

	if (!obs.valid) {
		return obs;
	}

	// The age is held to 0 to 15 s, so a negative one counts as none. The times are unsigned,
	// hence the comparison before the subtraction: a command stamped 10000000 us with param2 0.25
	// gives 9750000, while param2 20 is cut to 15000000 us and gives 0 instead of wrapping round
	// to a huge time.
	const float delay_s = math::constrain(cmd.param2, 0.f, kExternalPositionDelayMax);
	const uint64_t delay_us = static_cast<uint64_t>(delay_s * 1e6f);
	obs.timestamp_us = (cmd.timestamp > delay_us) ? cmd.timestamp - delay_us : 0;
	// A missing, zero or negative accuracy becomes 50 m; zero would claim a position without
	// error.
	obs.accuracy = (std::isfinite(cmd.param3) && (cmd.param3 > FLT_EPSILON)) ? cmd.param3 :
		       kExternalPositionAccuracyDefault;
	return obs;
}

// In multi mode the solution goes to the estimator topics, otherwise straight to the vehicle
// topics, and replay is switched off. _instance stays -1 in multi mode until multi_init has found
// the number. _params comes from _ekf, and the parameter members are tied to fields of _params.
// C++ initialises members in the order of their declaration, not of this list, so the class must
// declare _ekf before _params and _params before the parameters.
VOZ2::VOZ2(bool multi_mode, const vyr::wq_config_t &config, bool replay_mode) :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, config),
	_replay_mode(replay_mode && !multi_mode),
	_multi_mode(multi_mode),
	_instance(multi_mode ? -1 : 0),
	_ekf_update_perf(perf_alloc(PC_ELAPSED, MODULE_NAME ": EKF update")),
	_msg_missed_imu_perf(perf_alloc(PC_COUNT, MODULE_NAME ": IMU message missed")),
	_params(_ekf.getParamHandle()),
	_attitude_pub(multi_mode ? ORB_ID(estimator_attitude) : ORB_ID(vehicle_attitude)),
	_local_position_pub(multi_mode ? ORB_ID(estimator_local_position) : ORB_ID(vehicle_local_position)),
	_global_position_pub(multi_mode ? ORB_ID(estimator_global_position) : ORB_ID(vehicle_global_position)),
	_odometry_pub(multi_mode ? ORB_ID(estimator_odometry) : ORB_ID(vehicle_odometry)),
	_wind_pub(multi_mode ? ORB_ID(estimator_wind) : ORB_ID(wind)),
	_param_voz2_abias_init(_params->voz2_abias_init),
	_param_voz2_abl_acclim(_params->voz2_abl_acclim),
	_param_voz2_abl_gyrlim(_params->voz2_abl_gyrlim),
	_param_voz2_abl_lim(_params->voz2_abl_lim),
	_param_voz2_abl_tau(_params->voz2_abl_tau),
	_param_voz2_acc_b_noise(_params->voz2_acc_b_noise),
	_param_voz2_acc_noise(_params->voz2_acc_noise),
	_param_voz2_angerr_init(_params->voz2_angerr_init),
	_param_voz2_arsp_thr(_params->voz2_arsp_thr),
	_param_voz2_aspd_max(_params->voz2_aspd_max),
	_param_voz2_asp_delay(_params->voz2_asp_delay),
	_param_voz2_avel_delay(_params->voz2_avel_delay),
	_param_voz2_baro_ctrl(_params->voz2_baro_ctrl),
	_param_voz2_baro_delay(_params->voz2_baro_delay),
	_param_voz2_baro_gate(_params->voz2_baro_gate),
	_param_voz2_baro_noise(_params->voz2_baro_noise),
	_param_voz2_bcoef_x(_params->voz2_bcoef_x),
	_param_voz2_bcoef_y(_params->voz2_bcoef_y),
	_param_voz2_beta_gate(_params->voz2_beta_gate),
	_param_voz2_beta_noise(_params->voz2_beta_noise),
	_param_voz2_decl_type(_params->voz2_decl_type),
	_param_voz2_delay_max(_params->voz2_delay_max),
	_param_voz2_drag_ctrl(_params->voz2_drag_ctrl),
	_param_voz2_drag_noise(_params->voz2_drag_noise),
	_param_voz2_eas_noise(_params->voz2_eas_noise),
	_param_voz2_eva_noise(_params->voz2_eva_noise),
	_param_voz2_evp_gate(_params->voz2_evp_gate),
	_param_voz2_evp_noise(_params->voz2_evp_noise),
	_param_voz2_evv_gate(_params->voz2_evv_gate),
	_param_voz2_evv_noise(_params->voz2_evv_noise),
	_param_voz2_ev_ctrl(_params->voz2_ev_ctrl),
	_param_voz2_ev_delay(_params->voz2_ev_delay),
	_param_voz2_ev_pos_x(_params->ev_pos_body(0)),
	_param_voz2_ev_pos_y(_params->ev_pos_body(1)),
	_param_voz2_ev_pos_z(_params->ev_pos_body(2)),
	_param_voz2_ev_qmin(_params->voz2_ev_qmin),
	_param_voz2_fuse_beta(_params->voz2_fuse_beta),
	_param_voz2_gbias_init(_params->voz2_gbias_init),
	_param_voz2_gnd_eff_dz(_params->voz2_gnd_eff_dz),
	_param_voz2_gnd_max_hgt(_params->voz2_gnd_max_hgt),
	_param_voz2_gps_check(_params->voz2_gps_check),
	_param_voz2_gps_ctrl(_params->voz2_gps_ctrl),
	_param_voz2_gps_delay(_params->voz2_gps_delay),
	_param_voz2_gps_mode(_params->voz2_gps_mode),
	_param_voz2_gps_pos_x(_params->gps_pos_body(0)),
	_param_voz2_gps_pos_y(_params->gps_pos_body(1)),
	_param_voz2_gps_pos_z(_params->gps_pos_body(2)),
	_param_voz2_gps_p_gate(_params->voz2_gps_p_gate),
	_param_voz2_gps_p_noise(_params->voz2_gps_p_noise),
	_param_voz2_gps_v_gate(_params->voz2_gps_v_gate),
	_param_voz2_gps_v_noise(_params->voz2_gps_v_noise),
	_param_voz2_grav_noise(_params->voz2_grav_noise),
	_param_voz2_gsf_tas(_params->voz2_gsf_tas),
	_param_voz2_gyr_b_lim(_params->voz2_gyr_b_lim),
	_param_voz2_gyr_b_noise(_params->voz2_gyr_b_noise),
	_param_voz2_gyr_noise(_params->voz2_gyr_noise),
	_param_voz2_hdg_gate(_params->voz2_hdg_gate),
	_param_voz2_head_noise(_params->voz2_head_noise),
	_param_voz2_hgt_ref(_params->voz2_hgt_ref),
	_param_voz2_imu_ctrl(_params->voz2_imu_ctrl),
	_param_voz2_imu_pos_x(_params->imu_pos_body(0)),
	_param_voz2_imu_pos_y(_params->imu_pos_body(1)),
	_param_voz2_imu_pos_z(_params->imu_pos_body(2)),
	_param_voz2_mag_acclim(_params->voz2_mag_acclim),
	_param_voz2_mag_b_noise(_params->voz2_mag_b_noise),
	_param_voz2_mag_check(_params->voz2_mag_check),
	_param_voz2_mag_chk_inc(_params->voz2_mag_chk_inc),
	_param_voz2_mag_chk_str(_params->voz2_mag_chk_str),
	_param_voz2_mag_decl(_params->voz2_mag_decl),
	_param_voz2_mag_delay(_params->voz2_mag_delay),
	_param_voz2_mag_e_noise(_params->voz2_mag_e_noise),
	_param_voz2_mag_gate(_params->voz2_mag_gate),
	_param_voz2_mag_noise(_params->voz2_mag_noise),
	_param_voz2_mag_type(_params->voz2_mag_type),
	_param_voz2_mcoef(_params->voz2_mcoef),
	_param_voz2_min_rng(_params->voz2_min_rng),
	_param_voz2_noaid_noise(_params->voz2_noaid_noise),
	_param_voz2_noaid_tout(_params->voz2_noaid_tout),
	_param_voz2_of_ctrl(_params->voz2_of_ctrl),
	_param_voz2_of_delay(_params->voz2_of_delay),
	_param_voz2_of_gate(_params->voz2_of_gate),
	_param_voz2_of_gyr_src(_params->voz2_of_gyr_src),
	_param_voz2_of_n_max(_params->voz2_of_n_max),
	_param_voz2_of_n_min(_params->voz2_of_n_min),
	_param_voz2_of_pos_x(_params->flow_pos_body(0)),
	_param_voz2_of_pos_y(_params->flow_pos_body(1)),
	_param_voz2_of_pos_z(_params->flow_pos_body(2)),
	_param_voz2_of_qmin(_params->voz2_of_qmin),
	_param_voz2_of_qmin_gnd(_params->voz2_of_qmin_gnd),
	_param_voz2_pcoef_xn(_params->voz2_pcoef_xn),
	_param_voz2_pcoef_xp(_params->voz2_pcoef_xp),
	_param_voz2_pcoef_yn(_params->voz2_pcoef_yn),
	_param_voz2_pcoef_yp(_params->voz2_pcoef_yp),
	_param_voz2_pcoef_z(_params->voz2_pcoef_z),
	_param_voz2_predict_us(_params->voz2_predict_us),
	_param_voz2_req_eph(_params->voz2_req_eph),
	_param_voz2_req_epv(_params->voz2_req_epv),
	_param_voz2_req_fix(_params->voz2_req_fix),
	_param_voz2_req_hdrift(_params->voz2_req_hdrift),
	_param_voz2_req_nsats(_params->voz2_req_nsats),
	_param_voz2_req_pdop(_params->voz2_req_pdop),
	_param_voz2_req_sacc(_params->voz2_req_sacc),
	_param_voz2_req_vdrift(_params->voz2_req_vdrift),
	_param_voz2_rng_a_hmax(_params->voz2_rng_a_hmax),
	_param_voz2_rng_a_vmax(_params->voz2_rng_a_vmax),
	_param_voz2_rng_ctrl(_params->voz2_rng_ctrl),
	_param_voz2_rng_delay(_params->voz2_rng_delay),
	_param_voz2_rng_fog(_params->voz2_rng_fog),
	_param_voz2_rng_gate(_params->voz2_rng_gate),
	_param_voz2_rng_k_gate(_params->voz2_rng_k_gate),
	_param_voz2_rng_noise(_params->voz2_rng_noise),
	_param_voz2_rng_pitch(_params->voz2_rng_pitch),
	_param_voz2_rng_pos_x(_params->rng_pos_body(0)),
	_param_voz2_rng_pos_y(_params->rng_pos_body(1)),
	_param_voz2_rng_pos_z(_params->rng_pos_body(2)),
	_param_voz2_rng_qlty_t(_params->voz2_rng_qlty_t),
	_param_voz2_rng_sfe(_params->voz2_rng_sfe),
	_param_voz2_synt_mag_z(_params->voz2_synt_mag_z),
	_param_voz2_tas_gate(_params->voz2_tas_gate),
	_param_voz2_terr_grad(_params->voz2_terr_grad),
	_param_voz2_terr_noise(_params->voz2_terr_noise),
	_param_voz2_vel_lim(_params->voz2_vel_lim),
	_param_voz2_wind_nsd(_params->voz2_wind_nsd)
{
	AdvertiseTopics();
}

VOZ2::~VOZ2()
{
	// The callbacks go first: one that fired after ScheduleClear could queue this item again while
	// it is being destroyed. The counters are freed last, when no further cycle is due to use
	// them.
	_sensor_combined_sub.unregisterCallback();
	_vehicle_imu_sub.unregisterCallback();
	ScheduleClear();
	perf_free(_ekf_update_perf);
	perf_free(_msg_missed_imu_perf);
}

// Binds a multi-mode instance to one IMU and one magnetometer, takes over the instance number of
// its publications and starts the cycle. The IMU callback need not be registered yet, since the
// first run does that. On false nothing has been scheduled from here and _instance is unchanged.
bool VOZ2::multi_init(int imu, int mag)
{
	// The callback, when registered, moves with the subscription.
	_vehicle_imu_sub.ChangeInstance(static_cast<uint8_t>(imu));
	_magnetometer_sub.ChangeInstance(static_cast<uint8_t>(mag));

	const int status_instance = _estimator_states_pub.get_instance();
	const int attitude_instance = _attitude_pub.get_instance();
	const int local_position_instance = _local_position_pub.get_instance();
	const int global_position_instance = _global_position_pub.get_instance();

	// The four outputs must carry the same number, as _instance stands for all of them. States 1,
	// attitude 1, local position 1 and global position 2 is refused, and so is a negative number.
	if ((status_instance >= 0) && (attitude_instance == status_instance)
	    && (local_position_instance == status_instance) && (global_position_instance == status_instance)) {
		_instance = status_instance;
		ScheduleNow();
		return true;
	}

	VYR_ERR("publication instance problem: %d att: %d lpos: %d gpos: %d", status_instance, attitude_instance,
		local_position_instance, global_position_instance);
	return false;
}

// Corrects parameter values that the filter cannot work with, both in the stored parameter and in
// the member. Run calls it after updateParams and before _ekf.updateParameters, so that the filter
// is configured with the corrected values.
void VOZ2::VerifyParams()
{
	const int32_t mag_type = _param_voz2_mag_type.get();

	if ((mag_type != static_cast<int32_t>(estimator::MagFuseType::AUTO))
	    && (mag_type != static_cast<int32_t>(estimator::MagFuseType::HEADING))
	    && (mag_type != static_cast<int32_t>(estimator::MagFuseType::NONE))
	    && (mag_type != static_cast<int32_t>(estimator::MagFuseType::INIT))) {

		mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &_mavlink_log_pub, "VOZ2_MAG_TYPE invalid, resetting to default\t");
		VYR_WARN("VOZ2_MAG_TYPE invalid, resetting to default\t");
		/* EVENT
		 * @arg1 type
		 * The magnetometer fusion type is not one of the values the filter knows; the default
		 * (automatic) is used.
		 */
		events::send<float>(events::ID("voz2_mag_type_invalid"), events::LogLevel::Warning,
				    "VOZ2_MAG_TYPE invalid, resetting to default", static_cast<float>(mag_type));

		// param_set writes the stored parameter through its handle; update then reads it back, so
		// the code after this sees the automatic type in the same pass.
		const int32_t automatic = static_cast<int32_t>(estimator::MagFuseType::AUTO);
		param_set(_param_voz2_mag_type.handle(), &automatic);
		_param_voz2_mag_type.update();
	}

	const float delay_max = _param_voz2_delay_max.get();
	const float delays[] = {_param_voz2_avel_delay.get(), _param_voz2_baro_delay.get(), _param_voz2_asp_delay.get(),
				_param_voz2_mag_delay.get(), _param_voz2_rng_delay.get(), _param_voz2_gps_delay.get(),
				_param_voz2_of_delay.get(), _param_voz2_ev_delay.get()
			       };
	// Starting from the present limit means that the result cannot fall below it, so the limit is
	// raised but not lowered. With a limit of 200 ms and a longest sensor delay of 175 it stays at
	// 200 and the block below is skipped; with a delay of 250 it is raised to 250.
	float delay_needed = delay_max;

	for (const float delay : delays) {
		delay_needed = fmaxf(delay_needed, delay);
	}

	if (delay_max < delay_needed) {
		/* EVENT
		 * @arg1 old_delay
		 * @arg2 new_delay
		 * A sensor delay is longer than the longest delay the filter's buffers cover. The
		 * buffers are sized at start: reboot for the new value to take effect.
		 */
		events::send<float, float>(events::ID("nf_delay_max_too_small"), events::LogLevel::Warning,
					   "VOZ2_DELAY_MAX increased to {2}ms, please reboot", delay_max, delay_needed);

		if (fabsf(delay_needed - delay_max) > FLT_EPSILON) {
			// Not announced: a change notice would only bring this check round again.
			param_set_no_notification(_param_voz2_delay_max.handle(), &delay_needed);
			_param_voz2_delay_max.update();
		}
	}
}

// Called from the constructor and again whenever Run reloads the parameters, so a source that is
// enabled later gets its topics then. Nothing is withdrawn here when a source is switched off.
void VOZ2::AdvertiseTopics()
{
	// The topics exist before the first solution, so that their readers find them.
	_attitude_pub.advertise();
	_local_position_pub.advertise();
	_estimator_event_flags_pub.advertise();
	_estimator_sensor_bias_pub.advertise();
	_estimator_status_pub.advertise();
	_estimator_status_flags_pub.advertise();

	// multi_init compares the instance number of the global position with the others, so in multi
	// mode that topic is claimed together with them. In single mode these three publish under the
	// vehicle and wind names and are not advertised at this point.
	if (_multi_mode) {
		_global_position_pub.advertise();
		_odometry_pub.advertise();
		_wind_pub.advertise();
	}

	if (_param_voz2_gps_ctrl.get() != 0) {
		_estimator_gps_status_pub.advertise();
		_yaw_estimator_status_pub.advertise();
	}

	if (_param_voz2_of_ctrl.get() != 0) {
		_estimator_optical_flow_vel_pub.advertise();
	}

	// The topics from here on belong to the Publish methods that Run calls only with verbose
	// logging. A new topic that is published regardless of that parameter must be advertised above
	// this return.
	if (!_param_voz2_log_verbose.get()) {
		return;
	}

	_estimator_innovations_pub.advertise();
	_estimator_innovation_variances_pub.advertise();
	_estimator_innovation_test_ratios_pub.advertise();
	_estimator_states_pub.advertise();

	if (_param_voz2_arsp_thr.get() > 0.f) {
		_estimator_aid_src_airspeed_pub.advertise();
	}

	if (_param_voz2_baro_ctrl.get() != 0) {
		_estimator_aid_src_baro_hgt_pub.advertise();
		_estimator_baro_bias_pub.advertise();
	}

	if (_param_voz2_drag_ctrl.get() != 0) {
		_estimator_aid_src_drag_pub.advertise();
	}

	// A bit mask, like gps_ctrl below: each source is tested on its own and several can be active
	// together. Height and horizontal position share the position bias topic, so either bit is
	// enough to advertise it.
	const int32_t ev_ctrl = _param_voz2_ev_ctrl.get();

	if (ev_ctrl & static_cast<int32_t>(estimator::EvCtrl::VPOS)) {
		_estimator_aid_src_ev_hgt_pub.advertise();
		_estimator_ev_pos_bias_pub.advertise();
	}

	if (ev_ctrl & static_cast<int32_t>(estimator::EvCtrl::HPOS)) {
		_estimator_aid_src_ev_pos_pub.advertise();
		_estimator_ev_pos_bias_pub.advertise();
	}

	if (ev_ctrl & static_cast<int32_t>(estimator::EvCtrl::VEL)) {
		_estimator_aid_src_ev_vel_pub.advertise();
	}

	if (ev_ctrl & static_cast<int32_t>(estimator::EvCtrl::YAW)) {
		_estimator_aid_src_ev_yaw_pub.advertise();
	}

	const int32_t gps_ctrl = _param_voz2_gps_ctrl.get();

	if (gps_ctrl & static_cast<int32_t>(estimator::GnssCtrl::VPOS)) {
		_estimator_aid_src_gnss_hgt_pub.advertise();
		_estimator_gnss_hgt_bias_pub.advertise();
	}

	if (gps_ctrl & static_cast<int32_t>(estimator::GnssCtrl::HPOS)) {
		_estimator_aid_src_gnss_pos_pub.advertise();
	}

	if (gps_ctrl & static_cast<int32_t>(estimator::GnssCtrl::VEL)) {
		_estimator_aid_src_gnss_vel_pub.advertise();
	}

	if (gps_ctrl & static_cast<int32_t>(estimator::GnssCtrl::YAW)) {
		_estimator_aid_src_gnss_yaw_pub.advertise();
	}

	if (_param_voz2_imu_ctrl.get() & static_cast<int32_t>(estimator::ImuCtrl::GravityVector)) {
		_estimator_aid_src_gravity_pub.advertise();
	}

	// The type is a single choice, not a mask, so it is compared for equality: every value but
	// NONE gets the topic.
	if (_param_voz2_mag_type.get() != static_cast<int32_t>(estimator::MagFuseType::NONE)) {
		_estimator_aid_src_mag_pub.advertise();
	}

	if (_param_voz2_of_ctrl.get() != 0) {
		_estimator_aid_src_optical_flow_pub.advertise();
	}

	if (_param_voz2_rng_ctrl.get() != 0) {
		_estimator_aid_src_rng_hgt_pub.advertise();
	}

	if (_param_voz2_fuse_beta.get() != 0) {
		_estimator_aid_src_sideslip_pub.advertise();
	}
}

// One filter cycle, run by the IMU callback or by a delayed schedule. It loads changed parameters,
// makes sure that the callback is registered, handles at most one command, takes an IMU sample and
// then the other sensors, and steps the filter. Without an IMU sample it ends before the filter is
// touched, but parameters and commands have been served by then.
void VOZ2::Run()
{
	// With the callbacks gone and no new schedule made, this run does not bring about another.
	if (_task_should_exit.load()) {
		_sensor_combined_sub.unregisterCallback();
		_vehicle_imu_sub.unregisterCallback();
		return;
	}

	// Until the callback is registered the block runs on each attempt, so the first cycle
	// configures the filter even when no parameter has changed. The content of the message is not
	// used; copying it marks the update as seen, without which the block would run again in the
	// next cycle.
	if (_parameter_update_sub.updated() || !_callback_registered) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);

		// The order matters: load the new values, correct them, then choose the topics from the
		// corrected ones.
		updateParams();
		VerifyParams();
		AdvertiseTopics();

		// The minimum GPS health time and the two time constants below are not among the
		// parameters that the constructor ties to _params, so they are handed over by setters. The
		// health time goes from seconds to microseconds: 10 becomes 10000000.
		_ekf.set_min_required_gps_health_time(static_cast<uint32_t>(_param_voz2_req_gps_h.get() * 1e6f));

		estimator::OutputPredictor &output_predictor = _ekf.output_predictor();
		output_predictor.set_imu_offset(Vector3f(_param_voz2_imu_pos_x.get(), _param_voz2_imu_pos_y.get(),
						_param_voz2_imu_pos_z.get()));
		output_predictor.set_pos_correction_tc(_param_voz2_tau_pos.get());
		output_predictor.set_vel_correction_tc(_param_voz2_tau_vel.get());

		// The airspeed scale of the first airspeed sensor, where the system has one.
		const param_t aspd_scale = param_find("ASPD_SCALE_1");

		// Where the parameter does not exist, the factor keeps the value it had.
		if (aspd_scale != PARAM_INVALID) {
			param_get(aspd_scale, &_airspeed_scale_factor);
		}

		// Comes last, so that the filter takes over its settings after all corrections have been
		// made.
		_ekf.updateParameters();
	}

	// Multi mode is driven by its own vehicle_imu instance, single mode by sensor_combined. If
	// registration fails, the cycle stops here and tries again after 10 ms, so the filter gets no
	// data before the callback is in place.
	if (!_callback_registered) {
		_callback_registered = _multi_mode ? _vehicle_imu_sub.registerCallback() : _sensor_combined_sub.registerCallback();

		if (!_callback_registered) {
			ScheduleDelayed(kRetryRegistrationUs);
			return;
		}
	}

	vehicle_command_s vehicle_command;

	// Commands come before the IMU sample, so a new origin or an external estimate is in the
	// filter before this cycle's step, and is accepted even while the IMU is silent.
	if (_vehicle_command_sub.update(&vehicle_command)) {
		HandleVehicleCommand(vehicle_command);
	}

	estimator::imuSample imu_sample{};
	uint32_t imu_dt_us = 0;

	if (!UpdateImuSample(imu_sample, imu_dt_us)) {
		ScheduleDelayed(kWatchdogUs);
		return;
	}

	// The attitude goes out for each IMU sample, whether or not the filter makes a step in this
	// cycle; the other outputs wait for _ekf.update. It has to follow setIMUData to include the
	// new sample.
	_ekf.setIMUData(imu_sample);
	PublishAttitude(imu_sample.time_us);

	// Time slip: how far the IMU clock ran ahead of the sum of its sample intervals.
	if (_start_time_us == 0) {
		// The first sample only sets the origin. Its interval lies before that origin and is left
		// out of the sum.
		_start_time_us = imu_sample.time_us;
		_last_time_slip_us = 0;

	} else if (imu_sample.time_us > _start_time_us) {
		_integrated_time_us += imu_dt_us;
		// Both terms are made signed before the subtraction, as the slip can be negative. With a
		// start at 1000000 us, a sample at 1004000 and one at 1012000, each with an interval of
		// 4000, the clock has moved 12000 and the sum is 8000, so the slip is 4000 us.
		_last_time_slip_us = static_cast<int64_t>(imu_sample.time_us - _start_time_us)
				     - static_cast<int64_t>(_integrated_time_us);
	}

	voz2_timestamps_s voz2_timestamps{};
	// The IMU time is the reference for the relative times below. They are set to the invalid mark
	// because the zero left by the initialiser would read as a sample taken exactly at the
	// reference time.
	voz2_timestamps.timestamp = imu_sample.time_us;
	voz2_timestamps.airspeed_timestamp_rel = voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID;
	voz2_timestamps.airspeed_validated_timestamp_rel = voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID;
	voz2_timestamps.distance_sensor_timestamp_rel = voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID;
	voz2_timestamps.optical_flow_timestamp_rel = voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID;
	voz2_timestamps.vehicle_air_data_timestamp_rel = voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID;
	voz2_timestamps.vehicle_magnetometer_timestamp_rel = voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID;
	voz2_timestamps.visual_odometry_timestamp_rel = voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID;

	// All intake is done before _ekf.update, so that the step can use what arrived in this cycle.
	// Each call gets the same record, which is published at the end.
	UpdateAirspeedSample(voz2_timestamps);
	UpdateAuxVelSample(voz2_timestamps);
	UpdateBaroSample(voz2_timestamps);
	UpdateExtVisionSample(voz2_timestamps);
	UpdateFlowSample(voz2_timestamps);
	UpdateGpsSample(voz2_timestamps);
	UpdateMagSample(voz2_timestamps);
	UpdateRangeSample(voz2_timestamps);
	UpdateSystemFlagsSample(voz2_timestamps);

	// Taken after the intake, so the counter covers the filter step alone. It is recorded only
	// when update returns true; cycles without a step would pull the average down.
	const hrt_abstime ekf_update_start = hrt_absolute_time();

	if (_ekf.update()) {
		perf_set_elapsed(_ekf_update_perf, static_cast<int64_t>(hrt_elapsed_time(&ekf_update_start)));

		// All outputs of one step carry the time of the IMU sample that led to it, not the time of
		// publishing, so readers can match them with one another.
		const hrt_abstime t = imu_sample.time_us;
		PublishLocalPosition(t);
		PublishOdometry(t);
		PublishGlobalPosition(t);
		PublishSensorBias(t);
		PublishWindEstimate(t);
		PublishEventFlags(t);
		PublishStatus(t);
		PublishStatusFlags(t);

		// This condition has to agree with the early return in AdvertiseTopics, which leaves out
		// the topics of these methods when verbose logging is off.
		if (_param_voz2_log_verbose.get()) {
			PublishAidSourceStatus(t);
			PublishInnovations(t);
			PublishInnovationTestRatios(t);
			PublishInnovationVariances(t);
			PublishStates(t);
			PublishBaroBias(t);
			PublishEvPosBias(t);
			PublishGnssHgtBias(t);
		}

		PublishGpsStatus(t);
		PublishYawEstimatorStatus(t);
		PublishOpticalFlowVel(t);

		UpdateAccelCalibration(t);
		UpdateGyroCalibration(t);
		UpdateMagCalibration(t);
	}

	// Published for each cycle that had an IMU sample, even when the filter made no step.
	_voz2_timestamps_pub.publish(voz2_timestamps);

	// The next IMU message normally starts the next cycle through the callback. This run, due in
	// 100 ms, covers an IMU that has stopped, so that parameters, commands and the exit request
	// are still noticed.
	ScheduleDelayed(kWatchdogUs);
}

// Carries out the commands meant for the filter and answers each with one acknowledgement. A case
// that breaks out of the switch must have set ack.result, since the publication after it is
// shared.
void VOZ2::HandleVehicleCommand(const vehicle_command_s &cmd)
{
	vehicle_command_ack_s ack{};
	ack.command = cmd.command;
	// The sender of the command becomes the target of the answer.
	ack.target_system = cmd.source_system;
	ack.target_component = cmd.source_component;
	ack.from_external = false;

	switch (cmd.command) {
	case vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN: {
			const bool altitude_given = std::isfinite(cmd.param7);
			// The altitude is optional. With a non-finite param7 the horizontal origin alone
			// decides the result; otherwise the altitude is tried only after latitude and
			// longitude have been accepted.
			const bool set = _ekf.setLatLonOrigin(cmd.param5, cmd.param6)
					 && (!altitude_given || _ekf.setAltOrigin(cmd.param7));

			if (set) {
				// The origin can be set without a known altitude, in which case the log line shows
				// 0.
				const float altitude = _ekf.getEkfGlobalOriginAltitude();
				VYR_INFO("%d - New NED origin (LLA): %3.10f, %3.10f, %4.3f\n", _instance,
					 _ekf.global_origin().getProjectionReferenceLat(), _ekf.global_origin().getProjectionReferenceLon(),
					 static_cast<double>(std::isfinite(altitude) ? altitude : 0.f));
				ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED;

			} else {
				VYR_ERR("%d - Failed to set new NED origin (LLA): %3.10f, %3.10f, %4.3f\n", _instance, cmd.param5, cmd.param6,
					static_cast<double>(cmd.param7));
				ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_FAILED;
			}

			break;
		}

	case vehicle_command_s::VEHICLE_CMD_EXTERNAL_POSITION_ESTIMATE: {
			const ExternalPositionObservation obs = external_position_observation(cmd);

			// The result tells the sender which stage refused: TEMPORARILY_REJECTED for a command
			// without usable numbers, FAILED for an observation that the filter did not take.
			if (!obs.valid) {
				ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;

			} else if (_ekf.resetGlobalPosToExternalObservation(cmd.param5, cmd.param6, cmd.param7, obs.accuracy,
					obs.accuracy, obs.timestamp_us)) {
				ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED;

			} else {
				ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_FAILED;
			}

			break;
		}

	case vehicle_command_s::VEHICLE_CMD_EXTERNAL_WIND_ESTIMATE:

		// In the air the filter's own wind estimate stands.
		if (!_ekf.control_status().flags.in_air) {
			// param3 and param4 are in degrees. Half a turn is added to the direction to reverse
			// it, and the sum is wrapped into one turn around zero: 90 degrees becomes 270 and is
			// passed on as -90, or about -1.571 rad.
			_ekf.resetWindToExternalObservation(cmd.param1, matrix::wrap_pi(math::radians(cmd.param3) + static_cast<float>(matrix::kPi)),
							    cmd.param2, math::radians(cmd.param4));
		}

		// This is also the answer in the air, where the estimate was not passed on: it confirms
		// that the command was handled, not that the wind was reset.
		ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED;
		break;

	case vehicle_command_s::VEHICLE_CMD_EXTERNAL_ATTITUDE_ESTIMATE:
		if (std::isfinite(cmd.param3)) {
			// Degrees to radians within half a turn of zero: 270 becomes about -1.571. An accuracy
			// in param7 is in degrees too, and a non-finite one gives the 20 degree default. The
			// outcome of the reset is not looked at, so ACCEPTED means that the heading was finite
			// and handed over.
			const float heading = matrix::wrap_pi(math::radians(cmd.param3));
			const float accuracy = std::isfinite(cmd.param7) ? math::radians(cmd.param7) : kExternalHeadingAccuracyDefault;
			_ekf.resetHeadingToExternalObservation(heading, accuracy);
			ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED;

		} else {
			ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED;
		}

		break;

	default:
		// Not this module's command: no answer.
		return;
	}

	// Stamped after the command has been carried out. VehicleCommandSrv::process_reply drops an
	// acknowledgement whose time is not later than the one it noted for the request, so this must
	// be the present time and not a copy of cmd.timestamp.
	ack.timestamp = hrt_absolute_time();
	_vehicle_command_ack_pub.publish(ack);
}

void VOZ2::print_status()
{
	// Validity is derived from the filter's state at the time of the call: attitude needs the tilt
	// alignment, local position a dead reckoning time within its limit, and global position both a
	// valid local position and an origin. An origin alone therefore still shows global position 0.
	const bool attitude_valid = _ekf.control_status().flags.tilt_align;
	const bool local_position_valid = !_ekf.horizontal_deadreckon_time_exceeded();
	const bool global_position_valid = local_position_valid && _ekf.global_origin_valid();

	VYR_INFO("voz2:%d EKF dt: %.4fs, attitude: %d, local position: %d, global position: %d\n", _instance,
		 static_cast<double>(_ekf.get_dt_ekf_avg()), attitude_valid, local_position_valid, global_position_valid);
	perf_print_counter(_ekf_update_perf);
	perf_print_counter(_msg_missed_imu_perf);
}
