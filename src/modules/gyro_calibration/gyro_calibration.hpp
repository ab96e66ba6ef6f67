/*
 * gyro_calibration: learns the zero-rate offset of every gyroscope in the background while the
 * vehicle stands still and disarmed, and writes it into the gyroscope calibration slots. A
 * scheduled work item on lp_default, every 20 ms while disarmed and every 10 s (idle) while
 * armed.
 *
 * Reads sensor_gyro and sensor_accel 0..3, vehicle_status (arming, calibration running) and
 * parameter_update; writes CAL_GYRO<n>_* through the calibration objects. Any motion (an
 * accelerometer change above 0.5 m/s^2 or more than 1.3 g), a temperature step above 1 degC, a
 * device change, a gyro silent for 100 ms, a parameter change or a system calibration starts
 * learning over. No allocation in Run().
 */
#pragma once

#include <lib/mathlib/math/WelfordMeanVector.hpp>
#include <lib/perf/perf_counter.h>
#include <lib/sensor_calibration/Gyroscope.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

class GyroCalibration : public ModuleBase<GyroCalibration>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	GyroCalibration();
	~GyroCalibration() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Schedules the cycle every 20 ms. */
	void start();

	int print_status() override;

	/* Completed cycles. */
	uint64_t cycles() const { return perf_event_count(_loop_interval_perf); }
	/* The device id the module holds for gyro i (0 when none). */
	uint32_t device_id(int i) const { return _gyro_calibration[i].device_id(); }
	/* Samples in gyro i's running mean. */
	int sample_count(int i) const { return _gyro_mean[i].count(); }

private:
	static constexpr uint32_t INTERVAL_US = 20000;
	static constexpr uint32_t ARMED_INTERVAL_US = 10000000;
	static constexpr int MAX_SENSORS = 4;
	static constexpr int kMaxRecordsPerCycle = 32;

	void Run() override;
	/* The parts of a cycle; false ends the cycle (after a reset). */
	bool update_gyros(hrt_abstime now);
	bool update_accels();
	void update_offsets();
	void Reset();

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::SubscriptionMultiArray<sensor_accel_s, MAX_SENSORS> _sensor_accel_subs{ORB_ID::sensor_accel};
	vEDO::SubscriptionMultiArray<sensor_gyro_s, MAX_SENSORS> _sensor_gyro_subs{ORB_ID::sensor_gyro};

	calibration::Gyroscope _gyro_calibration[MAX_SENSORS] {};
	math::WelfordMeanVector<float, 3> _gyro_mean[MAX_SENSORS] {};
	matrix::Vector3f _gyro_cal_variance[MAX_SENSORS] {};
	float _temperature[MAX_SENSORS] {};
	hrt_abstime _gyro_last_update[MAX_SENSORS] {};
	matrix::Vector3f _acceleration[MAX_SENSORS] {};

	hrt_abstime _last_calibration_update{0};

	bool _armed{false};
	bool _system_calibrating{false};

	perf_counter_t _loop_interval_perf;
	perf_counter_t _calibration_updated_perf;
};
