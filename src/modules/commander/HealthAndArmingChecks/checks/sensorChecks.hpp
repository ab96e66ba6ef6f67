/*
 * Checks of the raw sensors: inertial sensors, barometers and magnetometers per instance
 * (present, fresh, calibrated), the validated airspeed, the range and flow sensors the airframe
 * declares, and the disagreement between redundant IMUs.
 */
#pragma once

#include "../Common.hpp"

#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/airspeed_validated.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/sensor_preflight_mag.h>
#include <vEDO/topics/sensors_status_imu.h>
#include <vEDO/topics/vehicle_optical_flow.h>

/* Shared by the per-instance sensor checks. */
namespace sensor_checks
{

/* Whether the latest record of sub can be copied, names a device and is under 1 s old; the
 * device id in *device_id (0 when nothing could be copied). */
template<typename T>
bool dataValid(vEDO::Subscription &sub, uint32_t *device_id)
{
	// Left uninitialised on purpose of speed or not, it is read only after a successful copy, so
	// the early return below has to stay ahead of any use.
	T record;

	if (!sub.copy(&record)) {
		*device_id = 0;
		return false;
	}

	*device_id = record.device_id;
	// A zero timestamp needs its own test, because during the first second after boot a record
	// that was never stamped would otherwise look fresh. The age limit is strict: 999'999 us
	// passes, 1'000'000 us fails. The id is already written here, so a stale record returns false
	// with a nonzero id.
	return record.device_id != 0 && record.timestamp != 0 && hrt_elapsed_time(&record.timestamp) < 1'000'000;
}

/* Whether one of the estimator instances uses device_id in the given field. */
bool usedByEstimator(vEDO::SubscriptionMultiArray<estimator_status_s, 10> &status, uint32_t device_id,
		     uint32_t estimator_status_s::*field);

} // namespace sensor_checks

// Instance 0 has to exist, be fresh and be calibrated. A further instance is examined once an
// estimator instance names its device id, so a stale spare does not block arming.
class AccelerometerChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::SubscriptionMultiArray<sensor_accel_s, 4> _sensor_accel_sub{ORB_ID::sensor_accel};
	// The size 10 is part of the type usedByEstimator() takes, so changing it here alone no longer
	// compiles.
	vEDO::SubscriptionMultiArray<estimator_status_s, 10> _estimator_status_sub{ORB_ID::estimator_status};
};

class GyroChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::SubscriptionMultiArray<sensor_gyro_s, 4> _sensor_gyro_sub{ORB_ID::sensor_gyro};
	vEDO::SubscriptionMultiArray<estimator_status_s, 10> _estimator_status_sub{ORB_ID::estimator_status};
};

class BaroChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::SubscriptionMultiArray<sensor_baro_s, 4> _sensor_baro_sub{ORB_ID::sensor_baro};
	vEDO::SubscriptionMultiArray<estimator_status_s, 10> _estimator_status_sub{ORB_ID::estimator_status};

	// A plain yes or no, unlike the magnetometer parameter below, which holds a number of required
	// sensors.
	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::SYS_HAS_BARO>) _param_sys_has_baro
	)
};

class MagnetometerChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::SubscriptionMultiArray<sensor_mag_s, 4> _sensor_mag_sub{ORB_ID::sensor_mag};
	vEDO::SubscriptionMultiArray<estimator_status_s, 10> _estimator_status_sub{ORB_ID::estimator_status};
	// Carries the disagreement between compasses as an angle in radians, while COM_ARM_MAG_ANG is
	// in whole degrees, so one side must be converted before they are compared.
	vEDO::Subscription _sensor_preflight_mag_sub{ORB_ID(sensor_preflight_mag)};

	// SYS_HAS_MAG is a count: 0 turns the check off, and 2 fails when one usable compass is found.
	// A COM_ARM_MAG_ANG of -1 skips the consistency test. After a parameter change, updateParams()
	// must run before the new values count.
	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::SYS_HAS_MAG>) _param_sys_has_mag,
		(ParamInt<vyr::params::COM_ARM_MAG_ANG>) _param_com_arm_mag_ang
	)
};

class AirspeedChecks : public HealthAndArmingCheckBase
{
public:
	AirspeedChecks();
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _airspeed_validated_sub{ORB_ID(airspeed_validated)};
	// Being const, the handle has to be set in the constructor's initialiser list and cannot be
	// looked up again later.
	const param_t _param_fw_airspd_max_handle;

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::SYS_HAS_NUM_ASPD>) _param_sys_has_num_aspd
	)
};

class DistanceSensorChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	// Ten instances can be read, but SYS_HAS_NUM_DIST decides how many are required: with 1, a
	// stale instance 1 is no failure.
	vEDO::SubscriptionMultiArray<distance_sensor_s, 10> _distance_sensor_sub{ORB_ID::distance_sensor};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::SYS_HAS_NUM_DIST>) _param_sys_has_num_dist
	)
};

class OpticalFlowCheck : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _vehicle_optical_flow_sub{ORB_ID(vehicle_optical_flow)};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::SYS_HAS_NUM_OF>) _param_sys_has_num_of
	)
};

class ImuConsistencyChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	// One record holds the figures of all IMUs in arrays, with a device id per entry; an entry
	// whose id is 0 is passed over.
	vEDO::Subscription _sensors_status_imu_sub{ORB_ID(sensors_status_imu)};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::COM_ARM_IMU_ACC>) _param_com_arm_imu_acc,
		(ParamFloat<vyr::params::COM_ARM_IMU_GYR>) _param_com_arm_imu_gyr
	)
};
