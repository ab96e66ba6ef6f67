/*
 * sensors::VehicleIMU: the integration of one inertial unit (accelerometer instance paired with
 * the gyro instance of the same number), a work item on that unit's INS queue.
 *
 * Reads sensor_accel and sensor_gyro (woken by the gyro every k records), integrates the raw
 * samples over IMU_INTEG_RATE periods (default 5 ms) into a delta velocity and a coning-corrected
 * delta angle, applies the unit's calibration and publishes vehicle_imu; measures the real record
 * and sample rates, clipping, vibration, coning, raw means and variances and publishes them every
 * 100 ms (or at once on a change of errors or clipping) as vehicle_imu_status; warns the operator
 * about clipping. While armed it collects the estimators' bias estimates (estimator_sensor_bias)
 * and commits them to the calibration slots after disarming (SENS_IMU_AUTOCAL). Reads also
 * vehicle_control_mode and parameter_update (at most once a second).
 *
 * Objects are created by the sensors module and live until it stops; nothing is allocated after
 * construction.
 */
#pragma once

#include "Integrator.hpp"

#include <lib/mathlib/math/WelfordMean.hpp>
#include <lib/mathlib/math/WelfordMeanVector.hpp>
#include <lib/perf/perf_counter.h>
#include <lib/sensor_calibration/Accelerometer.hpp>
#include <lib/sensor_calibration/Gyroscope.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/estimator_sensor_bias.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_imu.h>
#include <vEDO/topics/vehicle_imu_status.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module_params.h>

namespace sensors
{

/* How one unit integrates, from the measured record intervals. */
struct IntegratorConfiguration {
	uint8_t gyro_samples;            // gyro records per integral
	uint32_t gyro_reset_interval_us; // the gyro integral is also ready after this time
	uint8_t accel_samples;
	uint32_t accel_reset_interval_us;
	uint32_t backup_schedule_timeout_us; // watchdog: 1 ms to 20 ms
	uint8_t gyro_wakeup_count;       // gyro records per wake-up of the work item
};

/*
 * The configuration for an integration interval and the mean record intervals (all µs): as many
 * gyro records as fit the interval (an even count above 8), the accelerometer records that span
 * the same time, integrals ready half a record early, a watchdog of half the time of 8 queued
 * records, and a wake-up count that divides the gyro count (at most 8).
 */
IntegratorConfiguration ComputeIntegratorConfiguration(float integration_interval_us, float accel_interval_us,
		float gyro_interval_us);

class VehicleIMU : public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	/* accel_index and gyro_index: the sensor_accel and sensor_gyro instances of the unit;
	 * instance: the unit's number (in messages); config: its queue. */
	VehicleIMU(int instance, uint8_t accel_index, uint8_t gyro_index, const vyr::wq_config_t &config);
	~VehicleIMU() override;

	/* Reads the parameters, wakes on the gyro and schedules the first run; always true. */
	bool Start();
	/* Stops waking on the gyro and leaves the queue once no run is in progress (waits for one
	 * on the unit's queue: not to be called from that queue). */
	void Stop();

	void PrintStatus();

	/* The vehicle_imu instance this unit publishes on. */
	int vehicle_imu_instance() { return _vehicle_imu_pub.get_instance(); }

	/* One cycle; run by the unit's queue when the gyro or the watchdog wakes it. */
	void Run() override;

private:
	static constexpr hrt_abstime kIMUStatusPublishingInterval = 100000;
	static constexpr hrt_abstime INFLIGHT_CALIBRATION_QUIET_PERIOD_US = 30000000;
	static constexpr int kEstimatorInstances = 10;
	// No sensor record spans more than this: a longer step between two sample times is a time
	// the sensor was silent (stopped, or reset after a fault), whose motion nobody measured.
	// Integrating across it would hand the estimators one integral holding that whole time
	// (a stop of 30 s at 0.05 rad/s would be 1.5 rad in one step).
	static constexpr hrt_abstime kMaxSampleStepUs = 100000;

	/* True when a record sampled at sample_us follows the previous one (last_us, 0 = none) after
	 * a silence; it then counts as a data gap and only seeds the integral. */
	static bool SilentGap(hrt_abstime sample_us, hrt_abstime last_us)
	{
		return (last_us != 0) && (sample_us > last_us) && (sample_us - last_us > kMaxSampleStepUs);
	}

	struct InFlightCalibration {
		matrix::Vector3f offset{};
		matrix::Vector3f bias_variance{};
		bool valid{false};
	};

	bool ParametersUpdate(bool force = false);
	bool UpdateAccel();
	bool UpdateGyro();
	void UpdateIntegratorConfiguration();
	bool Publish();

	void SensorCalibrationUpdate();
	void SensorCalibrationSaveAccel();
	void SensorCalibrationSaveGyro();

	/* Fuses the valid learned entries and clears them; false when none was valid. */
	static bool FuseLearned(InFlightCalibration (&entries)[kEstimatorInstances], matrix::Vector3f &offset_estimate);

	/* Commits the fused learned offset when it moved more than min_change_sq (squared) from the
	 * present one, or the sensor has no slot yet: saved into the sensor's slot (preferring the
	 * topic instance) and announced. */
	template<class Calibration>
	void CommitLearned(Calibration &calibration, InFlightCalibration (&entries)[kEstimatorInstances],
			   float min_change_sq, uint8_t topic_instance);

	/* Clipping bookkeeping of one record; the operator is told at most every 3 s. */
	void UpdateClipping(const uint8_t clip_counter[3], const calibration::VectorCalibration &calibration,
			    uint32_t totals[3], uint8_t &clipping_bits, hrt_abstime timestamp_sample, bool accel);

	vEDO::PublicationMulti<vehicle_imu_s> _vehicle_imu_pub{ORB_ID(vehicle_imu)};
	vEDO::PublicationMulti<vehicle_imu_status_s> _vehicle_imu_status_pub{ORB_ID(vehicle_imu_status)};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::SubscriptionMultiArray<estimator_sensor_bias_s, kEstimatorInstances> _estimator_sensor_bias_subs{ORB_ID::estimator_sensor_bias};
	vEDO::Subscription _sensor_accel_sub;
	vEDO::SubscriptionCallbackWorkItem _sensor_gyro_sub;
	vEDO::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};

	calibration::Accelerometer _accel_calibration{};
	calibration::Gyroscope _gyro_calibration{};

	Integrator _accel_integrator{};
	IntegratorConing _gyro_integrator{};

	uint32_t _imu_integration_interval_us{5000};

	hrt_abstime _accel_timestamp_sample_last{0};
	hrt_abstime _gyro_timestamp_sample_last{0};
	hrt_abstime _gyro_timestamp_last{0};

	math::WelfordMeanVector<float, 3> _raw_accel_mean{};
	math::WelfordMeanVector<float, 3> _raw_gyro_mean{};

	math::WelfordMean<float> _accel_mean_interval_us{};
	math::WelfordMean<float> _accel_fifo_mean_interval_us{};
	math::WelfordMean<float> _gyro_mean_interval_us{};
	math::WelfordMean<float> _gyro_fifo_mean_interval_us{};
	math::WelfordMean<float> _gyro_update_latency_mean_us{};
	math::WelfordMean<float> _gyro_publish_latency_mean_us{};

	float _accel_interval_us{NAN};
	float _gyro_interval_us{NAN};

	uint32_t _accel_last_generation{0};
	uint32_t _gyro_last_generation{0};

	float _accel_temperature_sum{NAN};
	float _gyro_temperature_sum{NAN};
	int _accel_temperature_sum_count{0};
	int _gyro_temperature_sum_count{0};

	matrix::Vector3f _acceleration_prev{};
	matrix::Vector3f _angular_velocity_prev{};

	vehicle_imu_status_s _status{};

	float _coning_norm_accum{0.f};
	float _coning_norm_accum_total_time_s{0.f};

	uint8_t _delta_angle_clipping{0};
	uint8_t _delta_velocity_clipping{0};

	bool _notify_clipping{true};
	hrt_abstime _last_accel_clipping_notify_time{0};
	hrt_abstime _last_gyro_clipping_notify_time{0};
	uint64_t _last_accel_clipping_notify_total_count{0};
	uint64_t _last_gyro_clipping_notify_total_count{0};

	orb_advert_t _mavlink_log_pub{nullptr};

	uint32_t _backup_schedule_timeout_us{20000};
	uint32_t _gyro_wakeup_period_us{0}; // time of the gyro records that wake the item; 0 until known

	vyr::atomic<bool> _stop_requested{false};

	bool _data_gap{false};
	bool _update_integrator_config{true};
	bool _intervals_configured{false};
	bool _publish_status{true};

	const uint8_t _instance;

	bool _armed{false};

	bool _accel_cal_available{false};
	bool _gyro_cal_available{false};

	InFlightCalibration _accel_learned_calibration[kEstimatorInstances] {};
	InFlightCalibration _gyro_learned_calibration[kEstimatorInstances] {};

	hrt_abstime _in_flight_calibration_check_timestamp_last{0};

	perf_counter_t _accel_generation_gap_perf;
	perf_counter_t _gyro_generation_gap_perf;

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::IMU_INTEG_RATE>) _param_imu_integ_rate,
		(ParamBool<vyr::params::SENS_IMU_AUTOCAL>) _param_sens_imu_autocal,
		(ParamBool<vyr::params::SENS_IMU_CLPNOTI>) _param_sens_imu_clpnoti
	)
};

} // namespace sensors
