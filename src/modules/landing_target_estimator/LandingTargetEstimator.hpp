/*
 * landing_target_estimator: the position and velocity of a landing marker relative to the
 * vehicle, for precision landing and for the local position estimator's stationary-target
 * correction.
 *
 * Runs on its own task (see landing_target_estimator_main.cpp), one update() every 20 ms. Reads
 * the angular sightings of an infrared beacon sensor (irlock_report), the height above ground of
 * vehicle_local_position, vehicle_attitude and vehicle_acceleration; two independent one-axis
 * constant-velocity filters estimate north and east. Publishes landing_target_pose for each
 * accepted sighting and landing_target_innovations for each one fused or rejected. The filter
 * restarts after 2 s without an accepted sighting. No allocation in update().
 */
#pragma once

#include "KalmanFilter.hpp"

#include <drivers/drv_hrt.h>
#include <lib/conversion/rotation.h>
#include <lib/parameters/param.h>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/irlock_report.h>
#include <vEDO/topics/landing_target_innovations.h>
#include <vEDO/topics/landing_target_pose.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_acceleration.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_local_position.h>

namespace landing_target_estimator
{

class LandingTargetEstimator
{
public:
	/* Finds the parameters and loads them. */
	LandingTargetEstimator();
	virtual ~LandingTargetEstimator() = default;

	/* One cycle: parameters, topic intake, prediction, and the sighting's correction. */
	void update();

	static constexpr uint32_t landing_target_estimator_TIMEOUT_US = 2000000;

	bool initialized() const { return _estimator_initialized; }
	bool faulty() const { return _faulty; }

private:
	enum class TargetMode : int32_t {
		Moving = 0,
		Stationary = 1
	};

	void _update_topics();
	void _update_params();

	vEDO::Publication<landing_target_pose_s> _targetPosePub{ORB_ID(landing_target_pose)};
	landing_target_pose_s _target_pose{};

	vEDO::Publication<landing_target_innovations_s> _targetInnovationsPub{ORB_ID(landing_target_innovations)};
	landing_target_innovations_s _target_innovations{};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	struct {
		param_t acc_unc;
		param_t meas_unc;
		param_t pos_unc_init;
		param_t vel_unc_init;
		param_t mode;
		param_t scale_x;
		param_t scale_y;
		param_t sensor_yaw;
		param_t offset_x;
		param_t offset_y;
		param_t offset_z;
	} _paramHandle{};

	struct {
		float acc_unc;
		float meas_unc;
		float pos_unc_init;
		float vel_unc_init;
		TargetMode mode;
		float scale_x;
		float scale_y;
		float offset_x;
		float offset_y;
		float offset_z;
		enum Rotation sensor_yaw;
	} _params{};

	struct {
		hrt_abstime timestamp;
		float rel_pos_x;
		float rel_pos_y;
		float rel_pos_z;
	} _target_position_report{};

	vEDO::Subscription _vehicleLocalPositionSub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _attitudeSub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _vehicle_acceleration_sub{ORB_ID(vehicle_acceleration)};
	vEDO::Subscription _irlockReportSub{ORB_ID(irlock_report)};

	vehicle_local_position_s _vehicleLocalPosition{};
	vehicle_attitude_s _vehicleAttitude{};
	vehicle_acceleration_s _vehicle_acceleration{};
	irlock_report_s _irlockReport{};

	bool _vehicleLocalPosition_valid{false};
	bool _vehicleAttitude_valid{false};
	bool _vehicle_acceleration_valid{false};
	bool _new_irlockReport{false};
	bool _new_sensorReport{false};
	bool _estimator_initialized{false};
	bool _faulty{false};

	matrix::Dcmf _R_att;
	matrix::Dcmf _S_att;
	KalmanFilter _kalman_filter_x;
	KalmanFilter _kalman_filter_y;
	hrt_abstime _last_predict{0};
	hrt_abstime _last_update{0};
	float _dist_z{1.f};
};

} // namespace landing_target_estimator
