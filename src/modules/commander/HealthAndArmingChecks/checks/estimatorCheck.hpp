/*
 * Checks of the state estimate, and the validity flags of failsafe_flags that every mode
 * requirement depends on: attitude, angular velocity, local altitude, local and global position
 * (strict and relaxed), local velocity and low position accuracy. A position that turned invalid
 * becomes valid again only after its data passed for more than 1 s; a valid one stays valid
 * until its error reaches 2.5 times the limit.
 */
#pragma once

#include "../Common.hpp"

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_sensor_bias.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/estimator_status_flags.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>

class EstimatorChecks : public HealthAndArmingCheckBase
{
public:
	EstimatorChecks();
	void checkAndReport(const Context &context, Report &reporter) override;

	/* Values of COM_ARM_WO_GPS. */
	enum class GnssArmingCheck : int32_t { DenyArming = 0, WarningOnly = 1, Disabled = 2 };

	/*
	 * Whether a position or velocity is valid now: data_valid, fresh (timestamp not 0 and at most
	 * 1 s old) and accuracy below the required accuracy (2.5 times it while was_valid). A failure
	 * sets *last_fail_time_us to now; a quantity that was invalid becomes valid only once more
	 * than 1 s has passed since the last failure.
	 */
	static bool checkPosVelValidity(hrt_abstime now, bool data_valid, float accuracy, float required_accuracy,
					hrt_abstime data_timestamp_us, hrt_abstime *last_fail_time_us, bool was_valid);

private:
	void checkEstimatorStatus(const Context &context, Report &reporter, const estimator_status_s &status,
				  NavModes required_groups);
	void checkEstimatorStatusFlags(const Context &context, Report &reporter);
	void checkSensorBias(const Context &context, Report &reporter, NavModes required_groups);
	void checkGps(const Context &context, Report &reporter, const estimator_status_s &status);
	void setModeRequirementFlags(const Context &context, bool pre_flt_fail_innov_heading,
				     bool pre_flt_fail_innov_vel_horiz, bool pre_flt_fail_innov_pos_horiz,
				     const vehicle_local_position_s &lpos, const sensor_gps_s &gps, failsafe_flags_s &flags,
				     Report &reporter);
	void lowPositionAccuracy(const Context &context, Report &reporter, const vehicle_local_position_s &lpos);

	vEDO::Subscription _estimator_selector_status_sub{ORB_ID(estimator_selector_status)};
	vEDO::Subscription _estimator_status_sub{ORB_ID(estimator_status)};
	vEDO::Subscription _estimator_status_flags_sub{ORB_ID(estimator_status_flags)};
	vEDO::Subscription _estimator_sensor_bias_sub{ORB_ID(estimator_sensor_bias)};
	vEDO::Subscription _vehicle_global_position_sub{ORB_ID(vehicle_global_position)};
	vEDO::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _vehicle_angular_velocity_sub{ORB_ID(vehicle_angular_velocity)};
	vEDO::Subscription _vehicle_attitude_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};

	hrt_abstime _last_gpos_fail_time_us{0};
	hrt_abstime _last_gpos_relaxed_fail_time_us{0};
	hrt_abstime _last_lpos_fail_time_us{0};
	hrt_abstime _last_lpos_relaxed_fail_time_us{0};
	hrt_abstime _last_lvel_fail_time_us{0};

	bool _gps_was_fused{false};
	bool _gnss_spoofed{false};
	bool _nav_failure_imminent_warned{false};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::SENS_IMU_MODE>) _param_sens_imu_mode,
		(ParamInt<vyr::params::COM_ARM_MAG_STR>) _param_com_arm_mag_str,
		(ParamInt<vyr::params::COM_ARM_WO_GPS>) _param_com_arm_wo_gps,
		(ParamBool<vyr::params::SYS_HAS_GPS>) _param_sys_has_gps,
		(ParamFloat<vyr::params::COM_POS_FS_EPH>) _param_com_pos_fs_eph,
		(ParamFloat<vyr::params::COM_VEL_FS_EVH>) _param_com_vel_fs_evh,
		(ParamFloat<vyr::params::COM_POS_LOW_EPH>) _param_com_low_eph,
		(ParamInt<vyr::params::COM_POS_LOW_ACT>) _param_com_pos_low_act
	)
};
