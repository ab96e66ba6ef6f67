/*
 * The host board's gyro as the angular-velocity filter sees it, for benchmarks: records of 2
 * samples at 800 Hz from a 1600 Hz gyro with 2000 deg/s full scale, on a slow roll with
 * vibrations at 105, 210 and 523 Hz (on x; -x on y, x/2 on z), and the IMU status that gives the
 * filter its rates. The caller moves the test clock on between records.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/SensorPublication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/sensor_gyro_fifo.h>
#include <vEDO/topics/vehicle_imu_status.h>

#include <math.h>
#include <stdint.h>

namespace vyr_bench
{

class GyroFifoSource
{
public:
	static constexpr uint32_t kDeviceId = 2u | (1u << 3) | (0x24u << 16);
	static constexpr float kSampleRateHz = 1600.f;
	static constexpr int kSamplesPerRecord = 2;
	static constexpr uint64_t kRecordIntervalUs = 1250;   // 800 Hz
	static constexpr float kScale = 34.906586f / 32768.f; // 2000 deg/s full scale

	GyroFifoSource()
	{
		for (int i = 0; i < kTableSize; i++) {
			const double t = i / static_cast<double>(kSampleRateHz);
			const double v = 0.5 * sin(2.0 * M_PI * 3.0 * t) + 0.2 * sin(2.0 * M_PI * 105.0 * t)
					 + 0.1 * sin(2.0 * M_PI * 210.0 * t) + 0.05 * sin(2.0 * M_PI * 523.0 * t);
			_table[i] = static_cast<int16_t>(lround(v / kScale));
		}
	}

	void publish_status()
	{
		vehicle_imu_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.gyro_device_id = kDeviceId;
		status.gyro_rate_hz = 1e6f / kRecordIntervalUs;
		status.gyro_raw_rate_hz = kSampleRateHz;
		_status_pub.publish(status);
	}

	// The next record, stamped now.
	void publish_record()
	{
		sensor_gyro_fifo_s fifo{};
		fifo.timestamp = hrt_absolute_time();
		fifo.timestamp_sample = fifo.timestamp;
		fifo.device_id = kDeviceId;
		fifo.dt = 1e6f / kSampleRateHz;
		fifo.scale = kScale;
		fifo.samples = kSamplesPerRecord;

		for (int i = 0; i < kSamplesPerRecord; i++) {
			const int16_t v = _table[(_sample++) % kTableSize];
			fifo.x[i] = v;
			fifo.y[i] = static_cast<int16_t>(-v);
			fifo.z[i] = static_cast<int16_t>(v / 2);
		}

		_fifo_pub.publish(fifo);
	}

private:
	static constexpr int kTableSize = 1600;

	int16_t _table[kTableSize] {};
	uint32_t _sample{0};
	// Gives its instance back (the topic keeps a queue), so sources can come and go.
	device::SensorPublication<sensor_gyro_fifo_s> _fifo_pub{ORB_ID::sensor_gyro_fifo};
	vEDO::PublicationMulti<vehicle_imu_status_s> _status_pub{ORB_ID(vehicle_imu_status)};
};

} // namespace vyr_bench
