/*
 * sensors::VehicleAcceleration: the filtered specific force of the selected accelerometer, a work
 * item on nav_and_controllers.
 *
 * Woken by the sensor_accel records of the accelerometer named by sensor_selection (every k
 * records, so that it publishes at about IMU_INTEG_RATE); applies the accelerometer's calibration,
 * removes the primary estimator's accelerometer bias (estimator_selector_status,
 * estimator_sensor_bias), low-passes at IMU_ACCEL_CUTOFF and publishes vehicle_acceleration.
 * The sample rate comes from vehicle_imu_status; parameter_update is read at most once a second.
 *
 * Created and started with the sensors module; nothing is allocated after construction.
 */
#pragma once

#include <lib/mathlib/math/filter/LowPassFilter2p.hpp>
#include <lib/sensor_calibration/Accelerometer.hpp>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_sensor_bias.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/vehicle_acceleration.h>
#include <vEDO/topics/vehicle_imu_status.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module_params.h>

namespace sensors
{

class VehicleAcceleration : public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	static constexpr int MAX_SENSOR_COUNT = 4;

	VehicleAcceleration();
	~VehicleAcceleration() override;

	/* Reads the parameters, wakes on sensor_selection and schedules the first run (which selects
	 * the accelerometer); false when the callback cannot be registered. */
	bool Start();

	/* Stops waking and leaves the queue. Called on nav_and_controllers (by the sensors module's
	 * own cycle, so no run of this item is in progress), or before any run. Idempotent. */
	void Stop();

	void PrintStatus();

	/* One cycle; run on nav_and_controllers when an accelerometer record, sensor_selection or the
	 * watchdog wakes it. */
	void Run() override;

private:
	bool SensorSelectionUpdate(bool force = false);
	void ParametersUpdate(bool force = false);
	void SensorBiasUpdate(bool force = false);
	void CheckAndUpdateFilters();

	vEDO::Publication<vehicle_acceleration_s> _vehicle_acceleration_pub{ORB_ID(vehicle_acceleration)};

	vEDO::Subscription _estimator_selector_status_sub{ORB_ID(estimator_selector_status)};
	vEDO::Subscription _estimator_sensor_bias_sub{ORB_ID(estimator_sensor_bias)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1'000'000};
	vEDO::Subscription _vehicle_imu_status_subs[MAX_SENSOR_COUNT] {
		vEDO::Subscription{ORB_ID(vehicle_imu_status), 0},
		vEDO::Subscription{ORB_ID(vehicle_imu_status), 1},
		vEDO::Subscription{ORB_ID(vehicle_imu_status), 2},
		vEDO::Subscription{ORB_ID(vehicle_imu_status), 3}};

	vEDO::SubscriptionCallbackWorkItem _sensor_selection_sub{this, ORB_ID(sensor_selection)};
	vEDO::SubscriptionCallbackWorkItem _sensor_sub{this, ORB_ID(sensor_accel)};

	calibration::Accelerometer _calibration{};

	matrix::Vector3f _bias{};
	matrix::Vector3f _acceleration_prev{};

	float _filter_sample_rate{NAN};

	math::LowPassFilter2p<matrix::Vector3f> _lp_filter{};

	// The device id last reported missing, so a missing accelerometer is reported once.
	uint32_t _missing_sensor_reported{0};

	vyr::atomic<bool> _stop_requested{false};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::IMU_ACCEL_CUTOFF>) _param_imu_accel_cutoff,
		(ParamInt<vyr::params::IMU_INTEG_RATE>) _param_imu_integ_rate
	)
};

} // namespace sensors
