/*
 * attitude_estimator_q: a lightweight attitude-only estimator, a quaternion complementary filter,
 * for vehicles that do without the navigation filter.
 *
 * A work item on wq:nav_and_controllers, woken by every sensor_combined publication. It
 * integrates the gyro, corrects tilt from the accelerometer and heading from the magnetometer
 * (vehicle_magnetometer) or from an external heading (vehicle_visual_odometry or
 * vehicle_mocap_odometry), and learns a gyro bias. The declination comes from ATT_MAG_DECL or,
 * with ATT_MAG_DECL_A, from the world magnetic model at the position of vehicle_gps_position;
 * ATT_ACC_COMP removes the acceleration of vehicle_local_position from the accelerometer.
 * Publishes vehicle_attitude once per sensor sample. It refuses to start while another publisher
 * of vehicle_attitude is alive. No allocation in Run().
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_combined.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_magnetometer.h>
#include <vEDO/topics/vehicle_odometry.h>
#include <vyr_common/workqueue/WorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

class AttitudeEstimatorQ : public ModuleBase<AttitudeEstimatorQ>, public ModuleParams, public vyr::WorkItem
{
public:
	AttitudeEstimatorQ();
	~AttitudeEstimatorQ() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* The start checks: false, with a logged reason, when another estimator's vehicle_attitude
	 * is younger than 1 s or the sensor_combined callback cannot be registered. */
	bool init();

	/* Also runs the cycle once, so that the module stops without waiting for a sensor sample. */
	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

private:
	friend class AttitudeEstimatorQPeer;

	void Run() override;

	void update_parameters(bool force);
	void update_sensors();
	void update_magnetometer();
	void update_visual_odometry();
	void update_motion_capture_odometry();
	void update_gps_position();
	void update_vehicle_local_position();
	void update_vehicle_attitude();

	/* The heading vector of an accepted odometry record into hdg; whether the record is fresh
	 * enough to steer the heading. Leaves hdg as it was for a rejected record. */
	bool take_external_heading(const vehicle_odometry_s &odom, matrix::Vector3f &hdg);

	/* Turns the estimate with a declination change larger than 0.0001 rad, so that the gyro bias
	 * does not learn the jump. */
	void update_mag_declination(float new_declination);

	bool init_attitude_q();

	/* The heading and tilt correction rates (rad/s, body frame) for the current estimate. */
	matrix::Vector3f correction(float spin) const;

	/* One filter step of dt seconds; whether the estimate is usable (then published). */
	bool update(float dt);

	const float _eo_max_std_dev = 100.f;
	const float _dt_min = 0.00001f;
	const float _dt_max = 0.02f;

	vEDO::SubscriptionCallbackWorkItem _sensors_sub{this, ORB_ID(sensor_combined)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	vEDO::Subscription _vehicle_attitude_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _vehicle_magnetometer_sub{ORB_ID(vehicle_magnetometer)};
	vEDO::Subscription _vehicle_mocap_odometry_sub{ORB_ID(vehicle_mocap_odometry)};
	vEDO::Subscription _vehicle_visual_odometry_sub{ORB_ID(vehicle_visual_odometry)};

	vEDO::Publication<vehicle_attitude_s> _vehicle_attitude_pub{ORB_ID(vehicle_attitude)};

	matrix::Vector3f _accel;
	matrix::Vector3f _gyro;
	matrix::Vector3f _gyro_bias;
	matrix::Vector3f _rates;
	matrix::Vector3f _mag;
	matrix::Vector3f _mocap_hdg;
	matrix::Vector3f _vision_hdg;
	matrix::Vector3f _pos_acc;
	matrix::Vector3f _vel_prev;

	matrix::Quatf _q{1.f, 0.f, 0.f, 0.f};

	hrt_abstime _imu_timestamp{0};
	hrt_abstime _imu_prev_timestamp{0};
	hrt_abstime _vel_prev_timestamp{0};

	float _bias_max{0.f};
	float _mag_decl{0.f};

	bool _data_good{false};
	bool _ext_hdg_good{false};
	bool _initialized{false};

	// This module's magnetometer weight: ATT_W_MAG, or 0 on a vehicle without a magnetometer.
	float _w_mag{0.f};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::ATT_W_ACC>) _param_att_w_acc,
		(ParamFloat<vyr::params::ATT_W_MAG>) _param_att_w_mag,
		(ParamFloat<vyr::params::ATT_W_EXT_HDG>) _param_att_w_ext_hdg,
		(ParamFloat<vyr::params::ATT_W_GYRO_BIAS>) _param_att_w_gyro_bias,
		(ParamFloat<vyr::params::ATT_MAG_DECL>) _param_att_mag_decl,
		(ParamInt<vyr::params::ATT_MAG_DECL_A>) _param_att_mag_decl_a,
		(ParamInt<vyr::params::ATT_EXT_HDG_M>) _param_att_ext_hdg_m,
		(ParamInt<vyr::params::ATT_ACC_COMP>) _param_att_acc_comp,
		(ParamFloat<vyr::params::ATT_BIAS_MAX>) _param_att_bias_max,
		(ParamInt<vyr::params::SYS_HAS_MAG>) _param_sys_has_mag
	)
};
