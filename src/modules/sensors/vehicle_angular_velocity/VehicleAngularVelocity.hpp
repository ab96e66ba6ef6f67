/*
 * sensors::VehicleAngularVelocity: the filtered angular rate of the selected gyro, a work item on
 * rate_ctrl (the first stage of the control road; the rate controllers are woken by its output).
 *
 * Woken by the raw records of the selected gyro: sensor_gyro_fifo (bursts of up to 32 raw
 * samples) when the driver publishes it, sensor_gyro (single samples) otherwise. Every sample
 * goes through the notch chain (ESC-RPM harmonics from esc_status, the gyro FFT's peaks from
 * sensor_gyro_fft, two static notches) and a second-order low-pass; the angular acceleration is
 * the derivative of the filtered rate through a first-order low-pass. Publishes
 * vehicle_angular_velocity, calibrated and with the primary estimator's gyro bias removed
 * (estimator_selector_status, estimator_sensor_bias), at most at IMU_GYRO_RATEMAX. Follows
 * sensor_selection (or the first IMU with a status when none is named); reads vehicle_imu_status
 * for the sample and record rates, parameter_update at most once a second.
 *
 * Created and started with the sensors module; the ESC-RPM notch array is allocated only in a
 * parameter update, nothing in Run().
 */
#pragma once

#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <lib/mathlib/math/filter/LowPassFilter2p.hpp>
#include <lib/mathlib/math/filter/NotchFilter.hpp>
#include <lib/perf/perf_counter.h>
#include <lib/sensor_calibration/Gyroscope.hpp>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_sensor_bias.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_gyro_fft.h>
#include <vEDO/topics/sensor_gyro_fifo.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_imu_status.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module_params.h>

namespace sensors
{

class VehicleAngularVelocity : public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	static constexpr int MAX_NUM_ESCS = 8;
	static constexpr int MAX_NUM_FFT_PEAKS = 3;
	static constexpr int MAX_SENSOR_COUNT = 4;
	static constexpr int MAX_ESC_RPM_HARMONICS = 10;

	VehicleAngularVelocity();
	~VehicleAngularVelocity() override;

	/* Reads the parameters, wakes on sensor_selection and schedules the first run (which selects
	 * the gyro); false when the callback cannot be registered. Not to be called from rate_ctrl. */
	bool Start();

	/* Stops waking and leaves the queue once no run is in progress (waits for one on rate_ctrl:
	 * not to be called from there). Idempotent. */
	void Stop();

	void PrintStatus();

	/* One cycle; run on rate_ctrl when a gyro record, sensor_selection or the watchdog wakes it. */
	void Run() override;

	/* Bit values of IMU_GYRO_DNF_EN. */
	enum DynamicNotch : int32_t {
		EscRpm = 1,
		FFT = 2,
	};

private:
	using NotchFilterHarmonic = math::NotchFilter<float>[3][MAX_NUM_ESCS];

	static constexpr hrt_abstime DYNAMIC_NOTCH_FITLER_TIMEOUT = 3'000'000;

	bool SensorSelectionUpdate(const hrt_abstime &time_now_us, bool force = false);
	void ParametersUpdate(bool force = false);
	bool UpdateSampleRate();
	void SensorBiasUpdate(bool force = false);
	void ResetFilters(const hrt_abstime &time_now_us);

	void UpdateDynamicNotchEscRpm(const hrt_abstime &time_now_us, bool force = false);
	void UpdateDynamicNotchFFT(const hrt_abstime &time_now_us, bool force = false);
	void DisableDynamicNotchEscRpm();
	void DisableDynamicNotchFFT();

	/* Filters n samples of one axis in place through the whole chain (ESC-RPM notches, FFT
	 * notches, static notches, low-pass); returns the last filtered sample. */
	float FilterAngularVelocity(int axis, float data[], int n);

	/* Runs the derivative filter of one axis over the filtered samples; returns its state. */
	float FilterAngularAcceleration(int axis, float inverse_dt_s, const float data[], int n);

	bool CalibrateAndPublish(const hrt_abstime &time_now_us, const hrt_abstime &timestamp_sample,
				 const matrix::Vector3f &angular_velocity, const matrix::Vector3f &angular_acceleration);

	/* Whether the filters were configured for the parameters in force (no reset needed). */
	bool LowPassMatches() const;
	bool DerivativeMatches() const;

	/* Finds a recent record of the device (any device when 0) on instances 0..3 of a gyro topic
	 * and moves the callback there; the instance or -1. */
	template<class Record>
	int FindAndRegister(vEDO::SubscriptionCallbackWorkItem &callback, const orb_metadata *meta,
			    uint32_t device_id, const hrt_abstime &time_now_us, Record &record, const char *topic_name);

	vEDO::Publication<vehicle_angular_velocity_s> _vehicle_angular_velocity_pub{ORB_ID(vehicle_angular_velocity)};

	vEDO::Subscription _estimator_selector_status_sub{ORB_ID(estimator_selector_status)};
	vEDO::Subscription _estimator_sensor_bias_sub{ORB_ID(estimator_sensor_bias)};
	vEDO::Subscription _esc_status_sub{ORB_ID(esc_status)};
	vEDO::Subscription _sensor_gyro_fft_sub{ORB_ID(sensor_gyro_fft)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1'000'000};
	vEDO::Subscription _vehicle_imu_status_subs[MAX_SENSOR_COUNT] {
		vEDO::Subscription{ORB_ID(vehicle_imu_status), 0},
		vEDO::Subscription{ORB_ID(vehicle_imu_status), 1},
		vEDO::Subscription{ORB_ID(vehicle_imu_status), 2},
		vEDO::Subscription{ORB_ID(vehicle_imu_status), 3}};

	vEDO::SubscriptionCallbackWorkItem _sensor_selection_sub{this, ORB_ID(sensor_selection)};
	vEDO::SubscriptionCallbackWorkItem _sensor_sub{this, ORB_ID(sensor_gyro)};
	vEDO::SubscriptionCallbackWorkItem _sensor_gyro_fifo_sub{this, ORB_ID(sensor_gyro_fifo)};

	calibration::Gyroscope _calibration{};

	matrix::Vector3f _bias{};
	matrix::Vector3f _angular_velocity{};
	matrix::Vector3f _angular_acceleration{};
	matrix::Vector3f _angular_velocity_raw_prev{};

	hrt_abstime _timestamp_sample_last{0};
	hrt_abstime _publish_interval_min_us{0};
	hrt_abstime _last_publish{0};

	float _filter_sample_rate_hz{NAN};

	math::LowPassFilter2p<float> _lp_filter_velocity[3] {};
	math::NotchFilter<float> _notch_filter0_velocity[3] {};
	math::NotchFilter<float> _notch_filter1_velocity[3] {};
	AlphaFilter<float> _lp_filter_acceleration[3] {};

	NotchFilterHarmonic *_dynamic_notch_filter_esc_rpm{nullptr};
	int _esc_rpm_harmonics{0};
	uint8_t _esc_available{0};
	hrt_abstime _last_esc_rpm_notch_update[MAX_NUM_ESCS] {};

	math::NotchFilter<float> _dynamic_notch_filter_fft[3][MAX_NUM_FFT_PEAKS] {};
	bool _dynamic_notch_fft_available{false};

	uint32_t _selected_sensor_device_id{0};
	// The device id last reported missing, so a missing gyro is reported once, not at every retry.
	uint32_t _missing_sensor_reported{0};

	bool _reset_filters{true};
	bool _fifo_available{false};
	bool _update_sample_rate{true};

	vyr::atomic<bool> _stop_requested{false};

	perf_counter_t _cycle_perf;
	perf_counter_t _filter_reset_perf;
	perf_counter_t _selection_changed_perf;

	perf_counter_t _dynamic_notch_filter_esc_rpm_disable_perf{nullptr};
	perf_counter_t _dynamic_notch_filter_esc_rpm_init_perf{nullptr};
	perf_counter_t _dynamic_notch_filter_esc_rpm_update_perf{nullptr};
	perf_counter_t _dynamic_notch_filter_fft_disable_perf{nullptr};
	perf_counter_t _dynamic_notch_filter_fft_update_perf{nullptr};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::IMU_GYRO_CUTOFF>) _param_imu_gyro_cutoff,
		(ParamFloat<vyr::params::IMU_GYRO_NF0_FRQ>) _param_imu_gyro_nf0_frq,
		(ParamFloat<vyr::params::IMU_GYRO_NF0_BW>) _param_imu_gyro_nf0_bw,
		(ParamFloat<vyr::params::IMU_GYRO_NF1_FRQ>) _param_imu_gyro_nf1_frq,
		(ParamFloat<vyr::params::IMU_GYRO_NF1_BW>) _param_imu_gyro_nf1_bw,
		(ParamFloat<vyr::params::IMU_DGYRO_CUTOFF>) _param_imu_dgyro_cutoff,
		(ParamInt<vyr::params::IMU_GYRO_RATEMAX>) _param_imu_gyro_ratemax,
		(ParamInt<vyr::params::IMU_GYRO_DNF_EN>) _param_imu_gyro_dnf_en,
		(ParamInt<vyr::params::IMU_GYRO_DNF_HMC>) _param_imu_gyro_dnf_hmc,
		(ParamFloat<vyr::params::IMU_GYRO_DNF_BW>) _param_imu_gyro_dnf_bw,
		(ParamFloat<vyr::params::IMU_GYRO_DNF_MIN>) _param_imu_gyro_dnf_min
	)
};

} // namespace sensors
