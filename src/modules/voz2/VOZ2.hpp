/*
 * voz2: the navigation filter module. Each VOZ2 object is one filter instance (estimator::Ekf)
 * run as a work item on an estimator queue (INS0 to INS3): woken by its IMU record, it hands the
 * IMU sample and the other sensors' newest records to the filter, steps it and publishes the
 * solution, its health and its diagnostics.
 *
 * Single mode (SENS_IMU_MODE not 0, or replay): one instance on INS0, fed by sensor_combined,
 * publishing vehicle_attitude, vehicle_local_position, vehicle_global_position, vehicle_odometry
 * and wind itself. Multi mode: one instance per IMU and magnetometer pair seen during the
 * start-up window (at most nine), each on the queue of its IMU, fed by vehicle_imu and
 * vehicle_magnetometer of its pair, publishing the estimator_* names under its instance number;
 * the selector (VOZ2Selector) republishes the best one under the vehicle names.
 *
 * Reads: vehicle_imu or sensor_combined, sensor_selection, vehicle_magnetometer, vehicle_air_data,
 * airspeed, airspeed_validated, vehicle_gps_position, vehicle_optical_flow, distance_sensor
 * (0 to 9), vehicle_visual_odometry, landing_target_pose, vehicle_status, vehicle_land_detected,
 * launch_detection_status, vehicle_command, parameter_update.
 * Publishes (per instance): the solution topics above, estimator_status, estimator_status_flags,
 * estimator_sensor_bias, estimator_event_flags, estimator_gps_status (each new GNSS sample at the
 * delayed horizon), yaw_estimator_status (while the yaw estimator fuses), estimator_optical_flow_vel
 * (each new flow sample at the delayed horizon), voz2_timestamps, and
 * with VOZ2_LOG_VERBOSE the innovations, states, bias and aid-source topics; vehicle_command_ack
 * for its commands.
 *
 * Objects are created by `voz2 start` and live until `voz2 stop`; nothing is allocated in the
 * cycle but the filter's own sample rings at each sensor's first sample.
 */
#pragma once

#include "ekf/ekf.h"
#include "in_flight_calibration.hpp"

#include <drivers/drv_hrt.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/airspeed.h>
#include <vEDO/topics/airspeed_validated.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/estimator_aid_source1d.h>
#include <vEDO/topics/estimator_aid_source2d.h>
#include <vEDO/topics/estimator_aid_source3d.h>
#include <vEDO/topics/estimator_bias.h>
#include <vEDO/topics/estimator_bias3d.h>
#include <vEDO/topics/estimator_event_flags.h>
#include <vEDO/topics/estimator_gps_status.h>
#include <vEDO/topics/estimator_innovations.h>
#include <vEDO/topics/estimator_sensor_bias.h>
#include <vEDO/topics/estimator_states.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/estimator_status_flags.h>
#include <vEDO/topics/landing_target_pose.h>
#include <vEDO/topics/launch_detection_status.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_combined.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_imu.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_magnetometer.h>
#include <vEDO/topics/vehicle_odometry.h>
#include <vEDO/topics/vehicle_optical_flow.h>
#include <vEDO/topics/vehicle_optical_flow_vel.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/topics/voz2_timestamps.h>
#include <vEDO/topics/wind.h>
#include <vEDO/topics/yaw_estimator_status.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module_params.h>

/* An external position estimate taken from its command: valid when its delay, latitude and
 * longitude are given; the observation time (us) and the horizontal and vertical accuracy (m). */
class VOZ2Selector;

struct ExternalPositionObservation {
	bool valid{false};
	uint64_t timestamp_us{0};
	float accuracy{0.f};
};

/* The delay is limited to 0..15 s; a missing or non-positive accuracy counts as 50 m. */
ExternalPositionObservation external_position_observation(const vehicle_command_s &cmd);

class VOZ2 final : public ModuleParams, public vyr::ScheduledWorkItem
{
	// Module tests reach the filter and the bookkeeping through this peer.
	friend class VOZ2Peer;

public:
	static constexpr uint8_t MAX_NUM_IMUS = 4;
	static constexpr uint8_t MAX_NUM_MAGS = 4;
	static constexpr uint8_t MAX_INSTANCES = 9;

	/* An instance in single or multi mode on queue `config`; replay mode only in single mode. */
	VOZ2(bool multi_mode, const vyr::wq_config_t &config, bool replay_mode);
	~VOZ2() override;

	VOZ2(const VOZ2 &) = delete;
	VOZ2 &operator=(const VOZ2 &) = delete;

	// The shell command (voz2_main.cpp): start-up, stop, status and instance selection.
	static int main(int argc, char *argv[]);
	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/*
	 * Multi mode: binds the instance to IMU `imu` and magnetometer `mag`, advertises its topics
	 * and takes their common instance number; schedules it. False (with the reason logged) when
	 * the topics did not get one common instance number.
	 */
	bool multi_init(int imu, int mag);

	/* The instance number (0 in single mode; -1 in multi mode before multi_init). */
	int instance() const { return _instance; }

	/* The instance's status line and performance counters. */
	void print_status();

	/* Asks the instance to stop; its next cycle unregisters the callbacks and does nothing more. */
	void request_stop() { _task_should_exit.store(true); }

	/* No more IMU callbacks (the owner's part of stopping an instance it is about to delete). */
	void unregister_callbacks()
	{
		_sensor_combined_sub.unregisterCallback();
		_vehicle_imu_sub.unregisterCallback();
	}

	/* One cycle; on the instance's queue only. */
	void Run() override;

private:
	// Module-wide state: the instances by instance number, and the selector (multi mode only).
	static vyr::atomic<VOZ2 *> _objects[MAX_INSTANCES];
	static vyr::atomic<VOZ2Selector *> _voz2_selector;

	static int start_multi();
	/* Stop one instance or the selector; false (logged) when its queue never got to it within
	 * the time-out: the object is then kept. */
	static bool stop_instance(int i);
	static bool stop_selector();

	// Parameters and commands
	void VerifyParams();
	void AdvertiseTopics();
	void HandleVehicleCommand(const vehicle_command_s &cmd);

	// Sample intake; each takes the cycle's voz2_timestamps record
	bool UpdateImuSample(estimator::imuSample &imu, uint32_t &imu_dt_us);
	void UpdateAirspeedSample(voz2_timestamps_s &ts);
	void UpdateAuxVelSample(voz2_timestamps_s &ts);
	void UpdateBaroSample(voz2_timestamps_s &ts);
	void UpdateExtVisionSample(voz2_timestamps_s &ts);
	void UpdateFlowSample(voz2_timestamps_s &ts);
	void UpdateGpsSample(voz2_timestamps_s &ts);
	void UpdateMagSample(voz2_timestamps_s &ts);
	void UpdateRangeSample(voz2_timestamps_s &ts);
	void UpdateSystemFlagsSample(voz2_timestamps_s &ts);

	// In-flight calibration learning, after the publications of a cycle with a filter update;
	// each takes the IMU time of the cycle. The magnetometer step also stores the world-model
	// declination once per start.
	void UpdateCalibration(hrt_abstime timestamp, InFlightCalibration &cal, const matrix::Vector3f &bias,
			       const matrix::Vector3f &bias_variance, float bias_limit, bool bias_valid, bool learning_valid);
	void UpdateAccelCalibration(hrt_abstime timestamp);
	void UpdateGyroCalibration(hrt_abstime timestamp);
	void UpdateMagCalibration(hrt_abstime timestamp);

	// Publications; each takes the IMU time of the cycle
	void PublishAttitude(hrt_abstime timestamp);
	void PublishLocalPosition(hrt_abstime timestamp);
	void PublishOdometry(hrt_abstime timestamp);
	void PublishGlobalPosition(hrt_abstime timestamp);
	void PublishSensorBias(hrt_abstime timestamp);
	void PublishWindEstimate(hrt_abstime timestamp);
	void PublishEventFlags(hrt_abstime timestamp);
	void PublishStatus(hrt_abstime timestamp);
	void PublishStatusFlags(hrt_abstime timestamp);
	void PublishAidSourceStatus(hrt_abstime timestamp);
	void PublishInnovations(hrt_abstime timestamp);
	void PublishInnovationTestRatios(hrt_abstime timestamp);
	void PublishInnovationVariances(hrt_abstime timestamp);
	void PublishStates(hrt_abstime timestamp);
	void PublishBaroBias(hrt_abstime timestamp);
	void PublishEvPosBias(hrt_abstime timestamp);
	void PublishGnssHgtBias(hrt_abstime timestamp);
	void PublishGpsStatus(hrt_abstime timestamp);
	void PublishYawEstimatorStatus(hrt_abstime timestamp);
	void PublishOpticalFlowVel(hrt_abstime timestamp);

	// `timestamp` of a record: now, or the IMU time in replay mode.
	hrt_abstime publication_time(hrt_abstime imu_timestamp) const
	{
		return _replay_mode ? imu_timestamp : hrt_absolute_time();
	}

	enum class InnovationKind { innovation, variance, test_ratio };
	void FillInnovations(InnovationKind kind, hrt_abstime timestamp, estimator_innovations_s &innovations) const;

	template<typename T>
	void PublishAidSource(hrt_abstime timestamp, const T &status, hrt_abstime &last_published,
			      vEDO::PublicationMulti<T> &pub);

	// Mode and identity
	const bool _replay_mode;
	const bool _multi_mode;
	int _instance{0};
	vyr::atomic<bool> _task_should_exit{false};

	// Timing
	hrt_abstime _start_time_us{0};
	hrt_abstime _integrated_time_us{0};
	int64_t _last_time_slip_us{0};

	perf_counter_t _ekf_update_perf;
	perf_counter_t _msg_missed_imu_perf;

	bool _callback_registered{false};

	estimator::Ekf _ekf;
	estimator::parameters *_params;

	// Sensor identity kept by the intake
	uint32_t _device_id_accel{0};
	uint32_t _device_id_gyro{0};
	uint8_t _accel_calibration_count{0};
	uint8_t _gyro_calibration_count{0};
	uint32_t _device_id_baro{0};
	uint8_t _baro_calibration_count{0};
	uint32_t _device_id_mag{0};
	uint8_t _mag_calibration_count{0};

	hrt_abstime _airspeed_validated_timestamp_last{0};
	float _airspeed_scale_factor{1.f};

	hrt_abstime _last_range_sensor_update{0};
	int _distance_sensor_selected{-1};

	// Geoid height (ellipsoid minus mean sea level altitude), low-passed with a 10 s time constant
	float _geoid_height_lpf{0.f};          // m
	hrt_abstime _last_geoid_height_update_us{0}; // 0 until the first GNSS record


	InFlightCalibration _accel_cal{};
	InFlightCalibration _gyro_cal{};
	InFlightCalibration _mag_cal{};
	bool _mag_decl_saved{false};           // the declination was handled in this start

	// Change detection of the publications
	matrix::Vector3f _last_gyro_bias_published{};
	matrix::Vector3f _last_accel_bias_published{};
	matrix::Vector3f _last_mag_bias_published{};
	hrt_abstime _last_sensor_bias_published{0};

	float _last_baro_bias_published{0.f};
	float _last_gnss_hgt_bias_published{0.f};
	hrt_abstime _last_gnss_hgt_bias_sample{0};
	hrt_abstime _last_gps_status_sample{0};
	hrt_abstime _last_optical_flow_vel_sample{0};
	matrix::Vector3f _last_ev_pos_bias_published{};

	hrt_abstime _last_status_flags_publish{0};
	uint64_t _filter_control_status{0};
	uint32_t _filter_fault_status{0};
	uint32_t _innov_check_fail_status{0};
	uint32_t _filter_control_status_changes{0};
	uint32_t _filter_fault_status_changes{0};
	uint32_t _innov_check_fail_status_changes{0};

	hrt_abstime _last_event_flags_publish{0};
	uint32_t _filter_information_event_changes{0};
	estimator_event_flags_s _event_flags{};

	// Last published sample time of each aid source
	hrt_abstime _status_airspeed_pub_last{0};
	hrt_abstime _status_sideslip_pub_last{0};
	hrt_abstime _status_baro_hgt_pub_last{0};
	hrt_abstime _status_drag_pub_last{0};
	hrt_abstime _status_rng_hgt_pub_last{0};
	hrt_abstime _status_fake_pos_pub_last{0};
	hrt_abstime _status_fake_hgt_pub_last{0};
	hrt_abstime _status_ev_hgt_pub_last{0};
	hrt_abstime _status_ev_pos_pub_last{0};
	hrt_abstime _status_ev_vel_pub_last{0};
	hrt_abstime _status_ev_yaw_pub_last{0};
	hrt_abstime _status_gnss_hgt_pub_last{0};
	hrt_abstime _status_gnss_pos_pub_last{0};
	hrt_abstime _status_gnss_vel_pub_last{0};
	hrt_abstime _status_gnss_yaw_pub_last{0};
	hrt_abstime _status_mag_pub_last{0};
	hrt_abstime _status_gravity_pub_last{0};
	hrt_abstime _status_aux_vel_pub_last{0};
	hrt_abstime _status_optical_flow_pub_last{0};

	orb_advert_t _mavlink_log_pub{nullptr};

	// Subscriptions
	vEDO::SubscriptionCallbackWorkItem _sensor_combined_sub{this, ORB_ID(sensor_combined)};
	vEDO::SubscriptionCallbackWorkItem _vehicle_imu_sub{this, ORB_ID(vehicle_imu)};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	vEDO::Subscription _airspeed_sub{ORB_ID(airspeed)};
	vEDO::Subscription _airspeed_validated_sub{ORB_ID(airspeed_validated)};
	vEDO::Subscription _vehicle_air_data_sub{ORB_ID(vehicle_air_data)};
	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _vehicle_optical_flow_sub{ORB_ID(vehicle_optical_flow)};
	vEDO::Subscription _vehicle_visual_odometry_sub{ORB_ID(vehicle_visual_odometry)};
	vEDO::Subscription _landing_target_pose_sub{ORB_ID(landing_target_pose)};
	vEDO::Subscription _magnetometer_sub{ORB_ID(vehicle_magnetometer)};
	vEDO::Subscription _sensor_selection_sub{ORB_ID(sensor_selection)};
	vEDO::Subscription _status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	bool _system_flags_pending{false}; // the last flags built were not taken by the filter
	vEDO::Subscription _launch_detection_status_sub{ORB_ID(launch_detection_status)};
	vEDO::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};

	static constexpr uint8_t kMaxRangeSensors = 10;
	vEDO::Subscription _distance_sensor_subs[kMaxRangeSensors] {
		vEDO::Subscription{ORB_ID(distance_sensor), 0}, vEDO::Subscription{ORB_ID(distance_sensor), 1},
		vEDO::Subscription{ORB_ID(distance_sensor), 2}, vEDO::Subscription{ORB_ID(distance_sensor), 3},
		vEDO::Subscription{ORB_ID(distance_sensor), 4}, vEDO::Subscription{ORB_ID(distance_sensor), 5},
		vEDO::Subscription{ORB_ID(distance_sensor), 6}, vEDO::Subscription{ORB_ID(distance_sensor), 7},
		vEDO::Subscription{ORB_ID(distance_sensor), 8}, vEDO::Subscription{ORB_ID(distance_sensor), 9}};

	// Publications
	vEDO::Publication<vehicle_command_ack_s> _vehicle_command_ack_pub{ORB_ID(vehicle_command_ack)};

	vEDO::PublicationMulti<vehicle_attitude_s> _attitude_pub;
	vEDO::PublicationMulti<vehicle_local_position_s> _local_position_pub;
	vEDO::PublicationMulti<vehicle_global_position_s> _global_position_pub;
	vEDO::PublicationMulti<vehicle_odometry_s> _odometry_pub;
	vEDO::PublicationMulti<wind_s> _wind_pub;

	vEDO::PublicationMulti<estimator_event_flags_s> _estimator_event_flags_pub{ORB_ID(estimator_event_flags)};
	vEDO::PublicationMulti<estimator_sensor_bias_s> _estimator_sensor_bias_pub{ORB_ID(estimator_sensor_bias)};
	vEDO::PublicationMulti<estimator_states_s> _estimator_states_pub{ORB_ID(estimator_states)};
	vEDO::PublicationMulti<estimator_status_s> _estimator_status_pub{ORB_ID(estimator_status)};
	vEDO::PublicationMulti<estimator_status_flags_s> _estimator_status_flags_pub{ORB_ID(estimator_status_flags)};
	vEDO::PublicationMulti<estimator_innovations_s> _estimator_innovations_pub{ORB_ID(estimator_innovations)};
	vEDO::PublicationMulti<estimator_innovations_s> _estimator_innovation_variances_pub{ORB_ID(estimator_innovation_variances)};
	vEDO::PublicationMulti<estimator_innovations_s> _estimator_innovation_test_ratios_pub{ORB_ID(estimator_innovation_test_ratios)};
	vEDO::PublicationMulti<estimator_bias_s> _estimator_baro_bias_pub{ORB_ID(estimator_baro_bias)};
	vEDO::PublicationMulti<estimator_bias_s> _estimator_gnss_hgt_bias_pub{ORB_ID(estimator_gnss_hgt_bias)};
	vEDO::PublicationMulti<estimator_bias3d_s> _estimator_ev_pos_bias_pub{ORB_ID(estimator_ev_pos_bias)};
	vEDO::PublicationMulti<estimator_gps_status_s> _estimator_gps_status_pub{ORB_ID(estimator_gps_status)};
	vEDO::PublicationMulti<yaw_estimator_status_s> _yaw_estimator_status_pub{ORB_ID(yaw_estimator_status)};
	vEDO::PublicationMulti<vehicle_optical_flow_vel_s> _estimator_optical_flow_vel_pub{ORB_ID(estimator_optical_flow_vel)};
	vEDO::PublicationMulti<voz2_timestamps_s> _voz2_timestamps_pub{ORB_ID(voz2_timestamps)};

	vEDO::PublicationMulti<estimator_aid_source1d_s> _estimator_aid_src_airspeed_pub{ORB_ID(estimator_aid_src_airspeed)};
	vEDO::PublicationMulti<estimator_aid_source1d_s> _estimator_aid_src_sideslip_pub{ORB_ID(estimator_aid_src_sideslip)};
	vEDO::PublicationMulti<estimator_aid_source1d_s> _estimator_aid_src_baro_hgt_pub{ORB_ID(estimator_aid_src_baro_hgt)};
	vEDO::PublicationMulti<estimator_aid_source2d_s> _estimator_aid_src_drag_pub{ORB_ID(estimator_aid_src_drag)};
	vEDO::PublicationMulti<estimator_aid_source1d_s> _estimator_aid_src_rng_hgt_pub{ORB_ID(estimator_aid_src_rng_hgt)};
	vEDO::PublicationMulti<estimator_aid_source2d_s> _estimator_aid_src_fake_pos_pub{ORB_ID(estimator_aid_src_fake_pos)};
	vEDO::PublicationMulti<estimator_aid_source1d_s> _estimator_aid_src_fake_hgt_pub{ORB_ID(estimator_aid_src_fake_hgt)};
	vEDO::PublicationMulti<estimator_aid_source1d_s> _estimator_aid_src_ev_hgt_pub{ORB_ID(estimator_aid_src_ev_hgt)};
	vEDO::PublicationMulti<estimator_aid_source2d_s> _estimator_aid_src_ev_pos_pub{ORB_ID(estimator_aid_src_ev_pos)};
	vEDO::PublicationMulti<estimator_aid_source3d_s> _estimator_aid_src_ev_vel_pub{ORB_ID(estimator_aid_src_ev_vel)};
	vEDO::PublicationMulti<estimator_aid_source1d_s> _estimator_aid_src_ev_yaw_pub{ORB_ID(estimator_aid_src_ev_yaw)};
	vEDO::PublicationMulti<estimator_aid_source1d_s> _estimator_aid_src_gnss_hgt_pub{ORB_ID(estimator_aid_src_gnss_hgt)};
	vEDO::PublicationMulti<estimator_aid_source2d_s> _estimator_aid_src_gnss_pos_pub{ORB_ID(estimator_aid_src_gnss_pos)};
	vEDO::PublicationMulti<estimator_aid_source3d_s> _estimator_aid_src_gnss_vel_pub{ORB_ID(estimator_aid_src_gnss_vel)};
	vEDO::PublicationMulti<estimator_aid_source1d_s> _estimator_aid_src_gnss_yaw_pub{ORB_ID(estimator_aid_src_gnss_yaw)};
	vEDO::PublicationMulti<estimator_aid_source3d_s> _estimator_aid_src_mag_pub{ORB_ID(estimator_aid_src_mag)};
	vEDO::PublicationMulti<estimator_aid_source3d_s> _estimator_aid_src_gravity_pub{ORB_ID(estimator_aid_src_gravity)};
	vEDO::PublicationMulti<estimator_aid_source2d_s> _estimator_aid_src_aux_vel_pub{ORB_ID(estimator_aid_src_aux_vel)};
	vEDO::PublicationMulti<estimator_aid_source2d_s> _estimator_aid_src_optical_flow_pub{ORB_ID(estimator_aid_src_optical_flow)};

	// Every parameter of the filter's settings record is bound to its field; the others are the
	// module's own.
	DEFINE_PARAMETERS(
		(ParamExtFloat<vyr::params::VOZ2_ABIAS_INIT>) _param_voz2_abias_init,
		(ParamExtFloat<vyr::params::VOZ2_ABL_ACCLIM>) _param_voz2_abl_acclim,
		(ParamExtFloat<vyr::params::VOZ2_ABL_GYRLIM>) _param_voz2_abl_gyrlim,
		(ParamExtFloat<vyr::params::VOZ2_ABL_LIM>) _param_voz2_abl_lim,
		(ParamExtFloat<vyr::params::VOZ2_ABL_TAU>) _param_voz2_abl_tau,
		(ParamExtFloat<vyr::params::VOZ2_ACC_B_NOISE>) _param_voz2_acc_b_noise,
		(ParamExtFloat<vyr::params::VOZ2_ACC_NOISE>) _param_voz2_acc_noise,
		(ParamExtFloat<vyr::params::VOZ2_ANGERR_INIT>) _param_voz2_angerr_init,
		(ParamExtFloat<vyr::params::VOZ2_ARSP_THR>) _param_voz2_arsp_thr,
		(ParamExtFloat<vyr::params::VOZ2_ASPD_MAX>) _param_voz2_aspd_max,
		(ParamExtFloat<vyr::params::VOZ2_ASP_DELAY>) _param_voz2_asp_delay,
		(ParamExtFloat<vyr::params::VOZ2_AVEL_DELAY>) _param_voz2_avel_delay,
		(ParamExtInt<vyr::params::VOZ2_BARO_CTRL>) _param_voz2_baro_ctrl,
		(ParamExtFloat<vyr::params::VOZ2_BARO_DELAY>) _param_voz2_baro_delay,
		(ParamExtFloat<vyr::params::VOZ2_BARO_GATE>) _param_voz2_baro_gate,
		(ParamExtFloat<vyr::params::VOZ2_BARO_NOISE>) _param_voz2_baro_noise,
		(ParamExtFloat<vyr::params::VOZ2_BCOEF_X>) _param_voz2_bcoef_x,
		(ParamExtFloat<vyr::params::VOZ2_BCOEF_Y>) _param_voz2_bcoef_y,
		(ParamExtFloat<vyr::params::VOZ2_BETA_GATE>) _param_voz2_beta_gate,
		(ParamExtFloat<vyr::params::VOZ2_BETA_NOISE>) _param_voz2_beta_noise,
		(ParamExtInt<vyr::params::VOZ2_DECL_TYPE>) _param_voz2_decl_type,
		(ParamExtFloat<vyr::params::VOZ2_DELAY_MAX>) _param_voz2_delay_max,
		(ParamExtInt<vyr::params::VOZ2_DRAG_CTRL>) _param_voz2_drag_ctrl,
		(ParamExtFloat<vyr::params::VOZ2_DRAG_NOISE>) _param_voz2_drag_noise,
		(ParamExtFloat<vyr::params::VOZ2_EAS_NOISE>) _param_voz2_eas_noise,
		(ParamExtFloat<vyr::params::VOZ2_EVA_NOISE>) _param_voz2_eva_noise,
		(ParamExtFloat<vyr::params::VOZ2_EVP_GATE>) _param_voz2_evp_gate,
		(ParamExtFloat<vyr::params::VOZ2_EVP_NOISE>) _param_voz2_evp_noise,
		(ParamExtFloat<vyr::params::VOZ2_EVV_GATE>) _param_voz2_evv_gate,
		(ParamExtFloat<vyr::params::VOZ2_EVV_NOISE>) _param_voz2_evv_noise,
		(ParamExtInt<vyr::params::VOZ2_EV_CTRL>) _param_voz2_ev_ctrl,
		(ParamExtFloat<vyr::params::VOZ2_EV_DELAY>) _param_voz2_ev_delay,
		(ParamInt<vyr::params::VOZ2_EV_NOISE_MD>) _param_voz2_ev_noise_md,
		(ParamExtFloat<vyr::params::VOZ2_EV_POS_X>) _param_voz2_ev_pos_x,
		(ParamExtFloat<vyr::params::VOZ2_EV_POS_Y>) _param_voz2_ev_pos_y,
		(ParamExtFloat<vyr::params::VOZ2_EV_POS_Z>) _param_voz2_ev_pos_z,
		(ParamExtInt<vyr::params::VOZ2_EV_QMIN>) _param_voz2_ev_qmin,
		(ParamExtInt<vyr::params::VOZ2_FUSE_BETA>) _param_voz2_fuse_beta,
		(ParamExtFloat<vyr::params::VOZ2_GBIAS_INIT>) _param_voz2_gbias_init,
		(ParamExtFloat<vyr::params::VOZ2_GND_EFF_DZ>) _param_voz2_gnd_eff_dz,
		(ParamExtFloat<vyr::params::VOZ2_GND_MAX_HGT>) _param_voz2_gnd_max_hgt,
		(ParamExtInt<vyr::params::VOZ2_GPS_CHECK>) _param_voz2_gps_check,
		(ParamExtInt<vyr::params::VOZ2_GPS_CTRL>) _param_voz2_gps_ctrl,
		(ParamExtFloat<vyr::params::VOZ2_GPS_DELAY>) _param_voz2_gps_delay,
		(ParamExtInt<vyr::params::VOZ2_GPS_MODE>) _param_voz2_gps_mode,
		(ParamExtFloat<vyr::params::VOZ2_GPS_POS_X>) _param_voz2_gps_pos_x,
		(ParamExtFloat<vyr::params::VOZ2_GPS_POS_Y>) _param_voz2_gps_pos_y,
		(ParamExtFloat<vyr::params::VOZ2_GPS_POS_Z>) _param_voz2_gps_pos_z,
		(ParamExtFloat<vyr::params::VOZ2_GPS_P_GATE>) _param_voz2_gps_p_gate,
		(ParamExtFloat<vyr::params::VOZ2_GPS_P_NOISE>) _param_voz2_gps_p_noise,
		(ParamExtFloat<vyr::params::VOZ2_GPS_V_GATE>) _param_voz2_gps_v_gate,
		(ParamExtFloat<vyr::params::VOZ2_GPS_V_NOISE>) _param_voz2_gps_v_noise,
		(ParamFloat<vyr::params::VOZ2_GPS_YAW_OFF>) _param_voz2_gps_yaw_off,
		(ParamExtFloat<vyr::params::VOZ2_GRAV_NOISE>) _param_voz2_grav_noise,
		(ParamExtFloat<vyr::params::VOZ2_GSF_TAS>) _param_voz2_gsf_tas,
		(ParamExtFloat<vyr::params::VOZ2_GYR_B_LIM>) _param_voz2_gyr_b_lim,
		(ParamExtFloat<vyr::params::VOZ2_GYR_B_NOISE>) _param_voz2_gyr_b_noise,
		(ParamExtFloat<vyr::params::VOZ2_GYR_NOISE>) _param_voz2_gyr_noise,
		(ParamExtFloat<vyr::params::VOZ2_HDG_GATE>) _param_voz2_hdg_gate,
		(ParamExtFloat<vyr::params::VOZ2_HEAD_NOISE>) _param_voz2_head_noise,
		(ParamExtInt<vyr::params::VOZ2_HGT_REF>) _param_voz2_hgt_ref,
		(ParamExtInt<vyr::params::VOZ2_IMU_CTRL>) _param_voz2_imu_ctrl,
		(ParamExtFloat<vyr::params::VOZ2_IMU_POS_X>) _param_voz2_imu_pos_x,
		(ParamExtFloat<vyr::params::VOZ2_IMU_POS_Y>) _param_voz2_imu_pos_y,
		(ParamExtFloat<vyr::params::VOZ2_IMU_POS_Z>) _param_voz2_imu_pos_z,
		(ParamInt<vyr::params::VOZ2_LOG_VERBOSE>) _param_voz2_log_verbose,
		(ParamExtFloat<vyr::params::VOZ2_MAG_ACCLIM>) _param_voz2_mag_acclim,
		(ParamExtFloat<vyr::params::VOZ2_MAG_B_NOISE>) _param_voz2_mag_b_noise,
		(ParamExtInt<vyr::params::VOZ2_MAG_CHECK>) _param_voz2_mag_check,
		(ParamExtFloat<vyr::params::VOZ2_MAG_CHK_INC>) _param_voz2_mag_chk_inc,
		(ParamExtFloat<vyr::params::VOZ2_MAG_CHK_STR>) _param_voz2_mag_chk_str,
		(ParamExtFloat<vyr::params::VOZ2_MAG_DECL>) _param_voz2_mag_decl,
		(ParamExtFloat<vyr::params::VOZ2_MAG_DELAY>) _param_voz2_mag_delay,
		(ParamExtFloat<vyr::params::VOZ2_MAG_E_NOISE>) _param_voz2_mag_e_noise,
		(ParamExtFloat<vyr::params::VOZ2_MAG_GATE>) _param_voz2_mag_gate,
		(ParamExtFloat<vyr::params::VOZ2_MAG_NOISE>) _param_voz2_mag_noise,
		(ParamExtInt<vyr::params::VOZ2_MAG_TYPE>) _param_voz2_mag_type,
		(ParamExtFloat<vyr::params::VOZ2_MCOEF>) _param_voz2_mcoef,
		(ParamExtFloat<vyr::params::VOZ2_MIN_RNG>) _param_voz2_min_rng,
		(ParamExtFloat<vyr::params::VOZ2_NOAID_NOISE>) _param_voz2_noaid_noise,
		(ParamExtInt<vyr::params::VOZ2_NOAID_TOUT>) _param_voz2_noaid_tout,
		(ParamExtInt<vyr::params::VOZ2_OF_CTRL>) _param_voz2_of_ctrl,
		(ParamExtFloat<vyr::params::VOZ2_OF_DELAY>) _param_voz2_of_delay,
		(ParamExtFloat<vyr::params::VOZ2_OF_GATE>) _param_voz2_of_gate,
		(ParamExtInt<vyr::params::VOZ2_OF_GYR_SRC>) _param_voz2_of_gyr_src,
		(ParamExtFloat<vyr::params::VOZ2_OF_N_MAX>) _param_voz2_of_n_max,
		(ParamExtFloat<vyr::params::VOZ2_OF_N_MIN>) _param_voz2_of_n_min,
		(ParamExtFloat<vyr::params::VOZ2_OF_POS_X>) _param_voz2_of_pos_x,
		(ParamExtFloat<vyr::params::VOZ2_OF_POS_Y>) _param_voz2_of_pos_y,
		(ParamExtFloat<vyr::params::VOZ2_OF_POS_Z>) _param_voz2_of_pos_z,
		(ParamExtInt<vyr::params::VOZ2_OF_QMIN>) _param_voz2_of_qmin,
		(ParamExtInt<vyr::params::VOZ2_OF_QMIN_GND>) _param_voz2_of_qmin_gnd,
		(ParamExtFloat<vyr::params::VOZ2_PCOEF_XN>) _param_voz2_pcoef_xn,
		(ParamExtFloat<vyr::params::VOZ2_PCOEF_XP>) _param_voz2_pcoef_xp,
		(ParamExtFloat<vyr::params::VOZ2_PCOEF_YN>) _param_voz2_pcoef_yn,
		(ParamExtFloat<vyr::params::VOZ2_PCOEF_YP>) _param_voz2_pcoef_yp,
		(ParamExtFloat<vyr::params::VOZ2_PCOEF_Z>) _param_voz2_pcoef_z,
		(ParamExtInt<vyr::params::VOZ2_PREDICT_US>) _param_voz2_predict_us,
		(ParamExtFloat<vyr::params::VOZ2_REQ_EPH>) _param_voz2_req_eph,
		(ParamExtFloat<vyr::params::VOZ2_REQ_EPV>) _param_voz2_req_epv,
		(ParamExtInt<vyr::params::VOZ2_REQ_FIX>) _param_voz2_req_fix,
		(ParamFloat<vyr::params::VOZ2_REQ_GPS_H>) _param_voz2_req_gps_h,
		(ParamExtFloat<vyr::params::VOZ2_REQ_HDRIFT>) _param_voz2_req_hdrift,
		(ParamExtInt<vyr::params::VOZ2_REQ_NSATS>) _param_voz2_req_nsats,
		(ParamExtFloat<vyr::params::VOZ2_REQ_PDOP>) _param_voz2_req_pdop,
		(ParamExtFloat<vyr::params::VOZ2_REQ_SACC>) _param_voz2_req_sacc,
		(ParamExtFloat<vyr::params::VOZ2_REQ_VDRIFT>) _param_voz2_req_vdrift,
		(ParamExtFloat<vyr::params::VOZ2_RNG_A_HMAX>) _param_voz2_rng_a_hmax,
		(ParamExtFloat<vyr::params::VOZ2_RNG_A_VMAX>) _param_voz2_rng_a_vmax,
		(ParamExtInt<vyr::params::VOZ2_RNG_CTRL>) _param_voz2_rng_ctrl,
		(ParamExtFloat<vyr::params::VOZ2_RNG_DELAY>) _param_voz2_rng_delay,
		(ParamExtFloat<vyr::params::VOZ2_RNG_FOG>) _param_voz2_rng_fog,
		(ParamExtFloat<vyr::params::VOZ2_RNG_GATE>) _param_voz2_rng_gate,
		(ParamExtFloat<vyr::params::VOZ2_RNG_K_GATE>) _param_voz2_rng_k_gate,
		(ParamExtFloat<vyr::params::VOZ2_RNG_NOISE>) _param_voz2_rng_noise,
		(ParamExtFloat<vyr::params::VOZ2_RNG_PITCH>) _param_voz2_rng_pitch,
		(ParamExtFloat<vyr::params::VOZ2_RNG_POS_X>) _param_voz2_rng_pos_x,
		(ParamExtFloat<vyr::params::VOZ2_RNG_POS_Y>) _param_voz2_rng_pos_y,
		(ParamExtFloat<vyr::params::VOZ2_RNG_POS_Z>) _param_voz2_rng_pos_z,
		(ParamExtFloat<vyr::params::VOZ2_RNG_QLTY_T>) _param_voz2_rng_qlty_t,
		(ParamExtFloat<vyr::params::VOZ2_RNG_SFE>) _param_voz2_rng_sfe,
		(ParamExtInt<vyr::params::VOZ2_SYNT_MAG_Z>) _param_voz2_synt_mag_z,
		(ParamExtFloat<vyr::params::VOZ2_TAS_GATE>) _param_voz2_tas_gate,
		(ParamFloat<vyr::params::VOZ2_TAU_POS>) _param_voz2_tau_pos,
		(ParamFloat<vyr::params::VOZ2_TAU_VEL>) _param_voz2_tau_vel,
		(ParamExtFloat<vyr::params::VOZ2_TERR_GRAD>) _param_voz2_terr_grad,
		(ParamExtFloat<vyr::params::VOZ2_TERR_NOISE>) _param_voz2_terr_noise,
		(ParamExtFloat<vyr::params::VOZ2_VEL_LIM>) _param_voz2_vel_lim,
		(ParamExtFloat<vyr::params::VOZ2_WIND_NSD>) _param_voz2_wind_nsd
	)
};
