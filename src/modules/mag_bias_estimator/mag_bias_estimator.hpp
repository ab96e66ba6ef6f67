/*
 * mag_bias_estimator: learns the hard-iron offset of every magnetometer on the ground, without a
 * calibration procedure, from how the measured field turns with the body rate. A scheduled work
 * item on lp_default, every 20 ms while disarmed and every 1 s (idle) while armed.
 *
 * Reads sensor_mag 0..3 (calibrated with their slots, without bias subtraction),
 * vehicle_angular_velocity, vehicle_status (arming, calibration running) and parameter_update;
 * publishes magnetometer_bias_estimate (per sensor: bias in gauss, valid, stable after 30 s).
 * Any arming change, calibration procedure, calibration change, sample gap outside
 * [1 ms, 200 ms] or a bias beyond 5 gauss starts a sensor's estimate over. No allocation in Run().
 */
#pragma once

#include "FieldSensorBiasEstimator.hpp"

#include <lib/perf/perf_counter.h>
#include <lib/sensor_calibration/Magnetometer.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/magnetometer_bias_estimate.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

namespace mag_bias_estimator
{

class MagBiasEstimator : public ModuleBase<MagBiasEstimator>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	MagBiasEstimator();
	~MagBiasEstimator() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Schedules the cycle every 20 ms. */
	void start();

	int print_status() override;

	/* Completed cycles. */
	uint64_t cycles() const { return perf_event_count(_cycle_perf); }

	static constexpr int MAX_SENSOR_COUNT = 4;

private:
	static constexpr uint32_t kDisarmedIntervalUs = 20000;
	static constexpr uint32_t kArmedIntervalUs = 1000000;

	void Run() override;
	/* One sample of sensor i at gyro rate `gyro`; whether it was taken (not a reset). */
	void update_sensor(int i, const sensor_mag_s &mag, const matrix::Vector3f &gyro, hrt_abstime now);
	void reset_all() { for (bool &r : _reset_field_estimator) { r = true; } }

	FieldSensorBiasEstimator _bias_estimator[MAX_SENSOR_COUNT] {};
	hrt_abstime _timestamp_last_update[MAX_SENSOR_COUNT] {};

	vEDO::SubscriptionMultiArray<sensor_mag_s, MAX_SENSOR_COUNT> _sensor_mag_subs{ORB_ID::sensor_mag};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _vehicle_angular_velocity_sub{ORB_ID(vehicle_angular_velocity)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	vEDO::Publication<magnetometer_bias_estimate_s> _magnetometer_bias_estimate_pub{ORB_ID(magnetometer_bias_estimate)};

	calibration::Magnetometer _calibration[MAX_SENSOR_COUNT];

	hrt_abstime _time_valid[MAX_SENSOR_COUNT] {};
	bool _reset_field_estimator[MAX_SENSOR_COUNT] {};
	bool _valid[MAX_SENSOR_COUNT] {};

	uint8_t _arming_state{0};
	bool _system_calibrating{false};

	perf_counter_t _cycle_perf;

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::MBE_LEARN_GAIN>) _param_mbe_learn_gain
	)
};

} // namespace mag_bias_estimator
