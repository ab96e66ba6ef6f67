/*
 * The publishing object shared by VyrAccelerometer and VyrGyroscope (same rules, different
 * records): S is the sample record (sensor_accel_s / sensor_gyro_s), F the FIFO record.
 *
 * update(): one raw sample is rotated into the board frame (floating point), flagged per axis
 * when at or beyond the clip limit (|range / scale| x 0.999 raw counts), scaled and published.
 * updateFIFO(): a burst of raw samples is rotated in place (integer), published as the FIFO
 * record, and averaged into one sample record: a trapezoidal mean joined to the previous burst's
 * last sample, with clip counts at the 16-bit limits.
 *
 * The sample topic instance is taken when the object is created, so instances follow creation
 * order; the FIFO instance is taken on the first burst; both are given back on destruction.
 * Used from the driver's thread only; publishing allocates nothing after the first record.
 */
#pragma once

#include "SensorPublication.hpp"

#include <lib/conversion/rotation.h>

#include <drivers/drv_hrt.h>

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

namespace device
{
namespace imu
{

/* Raw values at or beyond these count as clipped in a FIFO burst. */
static constexpr int16_t kClipHigh = 32766;
static constexpr int16_t kClipLow = -32767;

/* Most samples a FIFO record holds. */
static constexpr int kFifoMax = 32;

/* Reads IMU_GYRO_RATEMAX; 0 when the parameter cannot be read. */
int32_t read_imu_gyro_rate_max();

template<class S, class F>
class Publisher
{
public:
	Publisher(const Publisher &) = delete;
	Publisher &operator=(const Publisher &) = delete;

	uint32_t get_device_id() const { return _device_id; }
	/* IMU_GYRO_RATEMAX as read at construction (Hz), for sizing FIFO reads. */
	int32_t get_max_rate_hz() const { return _imu_gyro_rate_max; }
	/* The sample topic's instance, -1 when it could not be advertised. */
	int get_instance() { return _sensor_pub.get_instance(); }

	void set_device_id(uint32_t device_id) { _device_id = device_id; }
	/* Replaces bits 16-23 of the device id. */
	void set_device_type(uint8_t devtype)
	{
		_device_id = (_device_id & ~0x00ff0000u) | (static_cast<uint32_t>(devtype) << 16);
	}
	void set_error_count(uint32_t error_count) { _error_count = error_count; }
	void set_temperature(float temperature) { _temperature = temperature; }
	/* Full-scale range in physical units; updates the clip limit. */
	void set_range(float range)
	{
		_range = range;
		UpdateClipLimit();
	}

	/* Physical units per raw count. Ignored unless it differs by more than FLT_EPSILON; the
	 * previous burst's last sample is converted to the new scale so the next average joins. */
	void set_scale(float scale)
	{
		if (fabsf(scale - _scale) > FLT_EPSILON) {
			for (int16_t &last : _last_sample) {
				const float v = roundf(_scale / scale * static_cast<float>(last));
				last = static_cast<int16_t>(fmaxf(fminf(v, 32767.f), -32768.f));
			}

			_scale = scale;
			UpdateClipLimit();
		}
	}

	void UpdateClipLimit() { _clip_limit = fabsf(_range / _scale * 0.999f); }

	/* One raw sample in the chip's axes. */
	void update(const hrt_abstime &timestamp_sample, float x, float y, float z)
	{
		rotate_3f(_rotation, x, y, z);

		S report{};
		report.timestamp_sample = timestamp_sample;
		report.device_id = _device_id;
		report.temperature = _temperature;
		report.error_count = _error_count;
		report.x = x * _scale;
		report.y = y * _scale;
		report.z = z * _scale;
		report.clip_counter[0] = fabsf(x) >= _clip_limit;
		report.clip_counter[1] = fabsf(y) >= _clip_limit;
		report.clip_counter[2] = fabsf(z) >= _clip_limit;
		report.samples = 1;
		report.timestamp = hrt_absolute_time();
		_sensor_pub.publish(report);
	}

	/* One burst: the driver fills timestamp_sample, dt, samples (1-32) and the raw arrays; the
	 * record is rotated in place and completed. A burst of 0 samples publishes nothing; more
	 * than 32 count as 32 (the arrays' size). */
	void updateFIFO(F &sample)
	{
		if (sample.samples == 0) {
			return;
		}

		if (sample.samples > kFifoMax) {
			sample.samples = kFifoMax;
		}

		const int n = sample.samples;

		for (int i = 0; i < n; i++) {
			rotate_3i(_rotation, sample.x[i], sample.y[i], sample.z[i]);
		}

		sample.device_id = _device_id;
		sample.scale = _scale;
		sample.timestamp = hrt_absolute_time();
		_sensor_fifo_pub.publish(sample);

		const int16_t *axes[3] = {sample.x, sample.y, sample.z};
		S report{};
		report.timestamp_sample = sample.timestamp_sample;
		report.device_id = _device_id;
		report.temperature = _temperature;
		report.error_count = _error_count;
		float *out[3] = {&report.x, &report.y, &report.z};

		for (int axis = 0; axis < 3; axis++) {
			const int16_t *s = axes[axis];
			// Trapezoid over the burst joined to the previous one: both ends count half.
			int32_t sum = static_cast<int32_t>(_last_sample[axis]) + s[n - 1];
			uint8_t clipped = 0;

			for (int i = 0; i < n; i++) {
				if (i < n - 1) {
					sum += 2 * static_cast<int32_t>(s[i]);
				}

				if (s[i] >= kClipHigh || s[i] <= kClipLow) {
					clipped++;
				}
			}

			*out[axis] = static_cast<float>(sum) * 0.5f * _scale / static_cast<float>(n);
			report.clip_counter[axis] = clipped;
			_last_sample[axis] = s[n - 1];
		}

		report.samples = static_cast<uint8_t>(n);
		report.timestamp = hrt_absolute_time();
		_sensor_pub.publish(report);
	}

protected:
	Publisher(ORB_ID sensor, ORB_ID fifo, uint32_t device_id, enum Rotation rotation, float range) :
		_sensor_pub(sensor),
		_sensor_fifo_pub(fifo),
		_device_id(device_id),
		_rotation(rotation),
		_imu_gyro_rate_max(read_imu_gyro_rate_max()),
		_range(range),
		_clip_limit(range)
	{
		// Taking the instance now numbers the sensors in the order drivers create them.
		_sensor_pub.advertise();
	}

	~Publisher() = default;

private:
	SensorPublication<S> _sensor_pub;
	SensorPublication<F> _sensor_fifo_pub;

	uint32_t _device_id;
	const enum Rotation _rotation;
	const int32_t _imu_gyro_rate_max;

	float _range;
	float _scale{1.f};
	float _temperature{NAN};
	float _clip_limit;
	uint32_t _error_count{0};
	int16_t _last_sample[3] {};
};

} // namespace imu
} // namespace device
