/*
 * VOZ2Selector: in multi mode, watches every filter instance of the voz2 module, scores their
 * health from their own innovation test ratios and from the IMU voting data, keeps one instance
 * as the primary and republishes its solution under the vehicle-level names. Reset counters and
 * reset steps of the republished records stay continuous across a switch, so that controllers
 * see a switch as an ordinary estimator reset.
 *
 * A work item on nav_and_controllers, woken by the primary's attitude and status and by its own
 * 10 ms timer (100 ms while no instance has IMU data).
 * Reads: estimator_status, estimator_attitude, estimator_local_position,
 * estimator_global_position, estimator_odometry and estimator_wind of instances 0 to 8,
 * sensors_status_imu, parameter_update.
 *
 * Health: an instance is healthy once its status has shown, for 1 s, no filter fault and a
 * finished tilt alignment. An instance that failed (its status timed out, it reported a filter
 * fault, or its IMU was found faulty) keeps state from before the failure: its sensor may have
 * been silent or wrong meanwhile. Until it is healthy again its attitude must also agree with
 * the attitude being flown (the primary's), so that a switch to it never jumps the vehicle's
 * attitude. An instance that never failed is judged by its own status alone, so a failing
 * primary always has somewhere to go.
 * Publishes: vehicle_attitude, vehicle_local_position, vehicle_global_position, vehicle_odometry,
 * wind, sensor_selection (the primary's IMU) and estimator_selector_status.
 *
 * The shell asks for an instance through an atomic request; everything else belongs to the
 * selector's own thread. Nothing is allocated after construction.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/hysteresis/hysteresis.h>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/sensors_status_imu.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_odometry.h>
#include <vEDO/topics/wind.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module_params.h>

class VOZ2Selector final : public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	static constexpr uint8_t INVALID_INSTANCE = UINT8_MAX;

	VOZ2Selector();
	~VOZ2Selector() override;

	VOZ2Selector(const VOZ2Selector &) = delete;
	VOZ2Selector &operator=(const VOZ2Selector &) = delete;

	/* Unregisters every callback and clears the timer; from then on a cycle does nothing. */
	void Stop();

	/* The instances and their scores, on the console. */
	void PrintStatus();

	/* Asks for `instance` as the primary; the next updated cycle switches or refuses. */
	void RequestInstance(uint8_t instance) { _request_instance.store(instance); }

private:
	static constexpr uint8_t kMaxInstances = 9;
	static constexpr uint8_t kImuStatusSize = 4;

	// One watched filter instance (topic instance i).
	struct EstimatorInstance {
		EstimatorInstance(VOZ2Selector *selector, uint8_t i) :
			estimator_attitude_sub{selector, ORB_ID(estimator_attitude), i},
			estimator_status_sub{selector, ORB_ID(estimator_status), i},
			estimator_local_position_sub{ORB_ID(estimator_local_position), i},
			estimator_global_position_sub{ORB_ID(estimator_global_position), i},
			estimator_odometry_sub{ORB_ID(estimator_odometry), i},
			estimator_wind_sub{ORB_ID(estimator_wind), i},
			attitude_check_sub{ORB_ID(estimator_attitude), i},
			instance(i)
		{
			healthy.set_hysteresis_time_from(false, 1000000);
		}

		// Registered only while this instance is the primary.
		vEDO::SubscriptionCallbackWorkItem estimator_attitude_sub;
		vEDO::SubscriptionCallbackWorkItem estimator_status_sub;

		vEDO::Subscription estimator_local_position_sub;
		vEDO::Subscription estimator_global_position_sub;
		vEDO::Subscription estimator_odometry_sub;
		vEDO::Subscription estimator_wind_sub;

		// A reader of its own for the attitude check, so the republication keeps its place.
		vEDO::Subscription attitude_check_sub;
		matrix::Quatf attitude{};
		hrt_abstime attitude_time{0};

		hrt_abstime timestamp_last{0};

		uint32_t accel_device_id{0};
		uint32_t gyro_device_id{0};
		uint32_t baro_device_id{0};
		uint32_t mag_device_id{0};

		hrt_abstime time_last_selected{0};
		hrt_abstime time_last_no_warning{0};

		float combined_test_ratio{NAN};
		float relative_test_ratio{NAN};

		systemlib::Hysteresis healthy{false};

		bool warning{false};
		bool filter_fault{false};
		bool timeout{false};
		bool tilt_aligned{false};       // its own status: the tilt alignment is done
		bool recovering{false};         // came back from a timeout or a fault, not healthy since

		uint8_t healthy_count{0};

		const uint8_t instance;
	};

	void Run() override;

	/* Scores from the IMU voting and the instances' status; whether anything changed. */
	bool UpdateErrorScores();

	/* The attitude a recovering instance must agree with: the primary's while it publishes, else
	 * that of a healthy instance that never failed; nullptr when there is none. */
	const EstimatorInstance *AttitudeReference(hrt_abstime now) const;

	/* Whether an instance's own attitude (fresh at now) agrees with the reference's: tilt within
	 * 5 deg, heading within 10 deg. */
	static bool AttitudeAgrees(const EstimatorInstance &inst, const EstimatorInstance &reference, hrt_abstime now);

	/* Makes `instance` the primary; false when it is not a valid other slot. */
	bool SelectInstance(uint8_t instance);

	void PublishEstimatorSelectorStatus();
	void PublishVehicleAttitude();
	void PublishVehicleLocalPosition();
	void PublishVehicleGlobalPosition();
	void PublishVehicleOdometry();
	void PublishWindEstimate();

	EstimatorInstance _instance[kMaxInstances] {
		{this, 0}, {this, 1}, {this, 2}, {this, 3}, {this, 4}, {this, 5}, {this, 6}, {this, 7}, {this, 8}};

	static constexpr float _rel_err_score_lim{1.0f}; // relative test ratios stay within +- this
	static constexpr float _rel_err_thresh{0.5f};    // a slot this much better is preferred

	float _accumulated_gyro_error[kImuStatusSize] {};
	float _accumulated_accel_error[kImuStatusSize] {};
	hrt_abstime _last_update_us{0};
	bool _gyro_fault_detected{false};
	bool _accel_fault_detected{false};

	vyr::atomic<bool> _stopped{false};

	uint8_t _available_instances{0};
	uint8_t _selected_instance{INVALID_INSTANCE};
	vyr::atomic<uint8_t> _request_instance{INVALID_INSTANCE};

	uint32_t _instance_changed_count{0};
	hrt_abstime _last_instance_change{0};

	hrt_abstime _last_status_publish{0};
	bool _selector_status_publish{false};

	// Republication: the last record taken from the primary per topic, the slot it came from,
	// and the selector's own reset counters and steps.
	vehicle_attitude_s _attitude_last{};
	uint8_t _attitude_instance_prev{INVALID_INSTANCE};
	matrix::Quatf _delta_q_reset{};
	uint8_t _quat_reset_counter{0};

	vehicle_local_position_s _local_position_last{};
	uint8_t _local_position_instance_prev{INVALID_INSTANCE};
	matrix::Vector2f _delta_xy_reset{};
	float _delta_z_reset{0.f};
	matrix::Vector2f _delta_vxy_reset{};
	float _delta_vz_reset{0.f};
	float _delta_heading_reset{0.f};
	float _delta_dist_bottom_reset{0.f};
	uint8_t _xy_reset_counter{0};
	uint8_t _z_reset_counter{0};
	uint8_t _vxy_reset_counter{0};
	uint8_t _vz_reset_counter{0};
	uint8_t _heading_reset_counter{0};
	uint8_t _dist_bottom_reset_counter{0};

	vehicle_global_position_s _global_position_last{};
	uint8_t _global_position_instance_prev{INVALID_INSTANCE};
	float _delta_alt_reset{0.f};
	float _delta_terrain_reset{0.f};
	uint8_t _lat_lon_reset_counter{0};
	uint8_t _alt_reset_counter{0};
	uint8_t _terrain_reset_counter{0};

	vehicle_odometry_s _odometry_last{};
	uint8_t _odometry_instance_prev{INVALID_INSTANCE};
	uint8_t _odometry_reset_counter{0};

	wind_s _wind_last{};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _sensors_status_imu_sub{ORB_ID(sensors_status_imu)};

	vEDO::Publication<estimator_selector_status_s> _estimator_selector_status_pub{ORB_ID(estimator_selector_status)};
	vEDO::Publication<sensor_selection_s> _sensor_selection_pub{ORB_ID(sensor_selection)};
	vEDO::Publication<vehicle_attitude_s> _vehicle_attitude_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<vehicle_global_position_s> _vehicle_global_position_pub{ORB_ID(vehicle_global_position)};
	vEDO::Publication<vehicle_local_position_s> _vehicle_local_position_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<vehicle_odometry_s> _vehicle_odometry_pub{ORB_ID(vehicle_odometry)};
	vEDO::Publication<wind_s> _wind_pub{ORB_ID(wind)};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::VOZ2_SEL_ERR_RED>) _param_voz2_sel_err_red,
		(ParamFloat<vyr::params::VOZ2_SEL_IMU_RAT>) _param_voz2_sel_imu_rat,
		(ParamFloat<vyr::params::VOZ2_SEL_IMU_ANG>) _param_voz2_sel_imu_angle,
		(ParamFloat<vyr::params::VOZ2_SEL_IMU_ACC>) _param_voz2_sel_imu_accel,
		(ParamFloat<vyr::params::VOZ2_SEL_IMU_VEL>) _param_voz2_sel_imu_velocity
	)
};
