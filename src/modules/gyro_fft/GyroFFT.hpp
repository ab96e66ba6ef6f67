/*
 * gyro_fft: the vibration peaks of the selected gyro, a work item on hp_default.
 *
 * Woken by the selected gyro's raw records (every 2 sensor_gyro_fifo bursts, or every 4
 * sensor_gyro samples) and a 500 ms watchdog. Keeps a sliding buffer of raw samples per axis,
 * runs a Hanning-windowed q15 real FFT whenever one is full (at most one FFT per cycle, 75 %
 * overlap), picks up to three peaks per axis within IMU_GYRO_FFT_MIN..MAX, refines them between
 * bins, checks their signal-to-noise ratio, tracks them with median filters and publishes
 * sensor_gyro_fft for the angular-velocity filter's notches. Follows sensor_selection; reads
 * vehicle_imu_status for the sample rate and parameter_update at most once a second.
 *
 * Buffers are allocated in init() for the length IMU_GYRO_FFT_LEN (fixed for the object's life);
 * nothing is allocated in Run().
 */
#pragma once

#include <lib/mathlib/math/filter/MedianFilter.hpp>
#include <lib/perf/perf_counter.h>
#include <lib/q15_fft/q15_fft.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_gyro_fft.h>
#include <vEDO/topics/sensor_gyro_fifo.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/vehicle_imu_status.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

class GyroFFT : public ModuleBase<GyroFFT>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	static constexpr int MAX_SENSOR_COUNT = 4;
	static constexpr int MAX_NUM_PEAKS = 3;

	GyroFFT();
	~GyroFFT() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Allocates the buffers for IMU_GYRO_FFT_LEN (an invalid length is reset to 256) and selects
	 * the gyro; false when the buffers cannot be allocated. */
	bool init();

	int print_status() override;

	/* Stopping also runs one cycle, which ends the module. */
	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

	/* One cycle; run on hp_default. */
	void Run() override;

private:
	using q15_t = q15_fft::q15_t;

	bool SensorSelectionUpdate(bool force = false);
	void VehicleIMUStatusUpdate(bool force = false);

	/* Takes n samples of each axis into its buffer; a full buffer is transformed once per cycle. */
	void Update(const hrt_abstime &timestamp_sample, const int16_t *input[3], int n);
	void FindPeaks(const hrt_abstime &timestamp_sample, int axis, const q15_t *fft_output);
	void UpdateOutput(const hrt_abstime &timestamp_sample, int axis, const float peak_frequencies[MAX_NUM_PEAKS],
			  const float peak_snr[MAX_NUM_PEAKS], int num_peaks);

	/* The published peak frequencies and SNRs of an axis. */
	float *PeakFrequencies(int axis);
	float *PeakSnr(int axis);

	void ResetBuffers();
	void FreeBuffers();

	vEDO::Publication<sensor_gyro_fft_s> _sensor_gyro_fft_pub{ORB_ID(sensor_gyro_fft)};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1'000'000};
	vEDO::Subscription _sensor_selection_sub{ORB_ID(sensor_selection)};
	vEDO::Subscription _vehicle_imu_status_sub{ORB_ID(vehicle_imu_status)};

	vEDO::SubscriptionCallbackWorkItem _sensor_gyro_sub{this, ORB_ID(sensor_gyro)};
	vEDO::SubscriptionCallbackWorkItem _sensor_gyro_fifo_sub{this, ORB_ID(sensor_gyro_fifo)};

	perf_counter_t _cycle_perf{perf_alloc(PC_ELAPSED, "gyro_fft: cycle")};
	perf_counter_t _cycle_interval_perf{perf_alloc(PC_INTERVAL, "gyro_fft: cycle interval")};
	perf_counter_t _fft_perf{perf_alloc(PC_ELAPSED, "gyro_fft: FFT")};
	perf_counter_t _gyro_generation_gap_perf{nullptr};
	perf_counter_t _gyro_fifo_generation_gap_perf{nullptr};

	uint32_t _selected_sensor_device_id{0};
	// The device id last reported missing, so a missing gyro is reported once, not every 500 ms.
	uint32_t _missing_sensor_reported{0};
	bool _gyro_fifo{false};

	q15_fft::RealFft _rfft_q15;

	q15_t *_gyro_data_buffer_x{nullptr};
	q15_t *_gyro_data_buffer_y{nullptr};
	q15_t *_gyro_data_buffer_z{nullptr};
	q15_t *_hanning_window{nullptr};
	q15_t *_fft_input_buffer{nullptr};
	q15_t *_fft_outupt_buffer{nullptr};    // bins 0..N/2 as (real, imaginary) pairs
	float *_peak_magnitudes_all{nullptr};   // bins 0..N/2

	float _gyro_sample_rate_hz{8000.f};
	float _fifo_last_scale{0.f};
	int _fft_buffer_index[3] {};
	uint32_t _gyro_last_generation{0};

	math::MedianFilter<float, 7> _median_filter[3][MAX_NUM_PEAKS] {};
	hrt_abstime _last_update[3][MAX_NUM_PEAKS] {};

	sensor_gyro_fft_s _sensor_gyro_fft{};

	int32_t _imu_gyro_fft_len{256};
	bool _fft_updated{false};
	bool _publish{false};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::IMU_GYRO_FFT_LEN>) _param_imu_gyro_fft_len,
		(ParamFloat<vyr::params::IMU_GYRO_FFT_MIN>) _param_imu_gyro_fft_min,
		(ParamFloat<vyr::params::IMU_GYRO_FFT_MAX>) _param_imu_gyro_fft_max,
		(ParamFloat<vyr::params::IMU_GYRO_FFT_SNR>) _param_imu_gyro_fft_snr
	)
};
