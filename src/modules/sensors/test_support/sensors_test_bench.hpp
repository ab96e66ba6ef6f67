/*
 * Test bench of the sensor pipeline: the platform on the test clock with work queues, parameters
 * and log publication; IMU record sources that drive the real sensor publishing objects (single
 * samples or FIFO bursts, a motion, seeded noise, clipping, error counts, skipped records); queue
 * helpers (settle a queue and keep it alive, hold it, find its thread); collectors of operator
 * texts and events (log lines: support/topic_watch.h); stand-ins for the estimators' bias
 * records and the commander's control mode.
 *
 * Include it from one test source per program: it registers the program's environment.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/drivers/accelerometer/VyrAccelerometer.hpp>
#include <lib/drivers/gyroscope/VyrGyroscope.hpp>
#include <lib/parameters/param.h>
#include <lib/perf/perf_counter.h>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/estimator_sensor_bias.h>
#include <vEDO/topics/event.h>
#include <vEDO/topics/mavlink_log.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/perf_value.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <math.h>
#include <memory>
#include <random>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace vyr_test
{

/* Test time starts late enough for rules that look back a few seconds from the samples. */
static constexpr uint64_t kSensorsClockStart = 10'000'000;

class SensorsPlatform : public ::testing::Environment
{
public:
	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(0);
		hrt_init();
		vyr_test_clock_advance(kSensorsClockStart);
		ASSERT_EQ(vedo_start(), 0);
		param_init();
		vyr_log_initialize();
		ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
	}
};

/* Registered once per program: the files of a test group (one program) each include this. */
inline ::testing::Environment *const sensors_platform = ::testing::AddGlobalTestEnvironment(new SensorsPlatform);

/* Device ids of test IMUs: SPI bus n (on the board), device type 0x37. */
constexpr uint32_t imu_device_id(uint32_t bus) { return 2u | (bus << 3) | (0x37u << 16); }

/* A motion: body rate (rad/s) and specific force (m/s^2) at a time (µs). */
struct Motion {
	std::function<matrix::Vector3f(uint64_t)> rate{[](uint64_t) { return matrix::Vector3f{}; }};
	std::function<matrix::Vector3f(uint64_t)> force{[](uint64_t) { return matrix::Vector3f{0.f, 0.f, -9.80665f}; }};
};

/*
 * One IMU's drivers: an accelerometer and a gyroscope publishing object with the same device id,
 * publishing the motion at their rates, each record either one sample or a FIFO burst of
 * `fifo_samples` raw samples taken at the sample rate. Noise (standard deviations) is drawn from
 * a seeded generator; clipping and error counts come from the values and the set counters.
 */
class ImuSource
{
public:
	struct Config {
		uint32_t device_id{imu_device_id(1)};
		float gyro_record_hz{1000.f};
		float accel_record_hz{1000.f};
		int fifo_samples{0};          // 0: single samples; n: bursts of n raw samples per record
		float gyro_noise{0.001f};     // rad/s
		float accel_noise{0.01f};     // m/s^2
		uint32_t seed{1};
	};

	explicit ImuSource(const Config &config) :
		_config(config),
		_accel(std::make_unique<VyrAccelerometer>(config.device_id)),
		_gyro(std::make_unique<VyrGyroscope>(config.device_id)),
		_random(config.seed)
	{
		_accel->set_temperature(30.f);
		_gyro->set_temperature(31.f);

		if (config.fifo_samples > 0) {
			_accel->set_scale(kAccelScale);
			_gyro->set_scale(kGyroScale);
		}

		const uint64_t now = hrt_absolute_time();
		_next_gyro = now;
		_next_accel = now;
	}

	/* Publishes every record due up to time t (µs); the clock must be at t. Records of the same
	 * time go accelerometer first, as the drivers publish them (the gyro wakes the integrator). */
	void publish_until(uint64_t t)
	{
		while (_next_gyro <= t || _next_accel <= t) {
			if (_next_accel <= _next_gyro) {
				publish_accel(_next_accel);
				_next_accel += accel_interval();

			} else {
				publish_gyro(_next_gyro);
				_next_gyro += gyro_interval();
			}
		}
	}

	/* Time of the next record of either sensor. */
	uint64_t next_record() const { return _next_gyro < _next_accel ? _next_gyro : _next_accel; }

	/* Records are not published (the driver stopped) until resumed. */
	void set_stopped(bool stopped) { _stopped = stopped; }
	void set_error_count(uint32_t count)
	{
		_accel->set_error_count(count);
		_gyro->set_error_count(count);
	}
	void set_motion(const Motion &motion) { _motion = motion; }
	/* Noise off: the same value repeats exactly. */
	void set_noise(float gyro, float accel)
	{
		_config.gyro_noise = gyro;
		_config.accel_noise = accel;
	}

	uint32_t device_id() const { return _config.device_id; }
	int instance() { return _gyro->get_instance(); }

	/* The publishing objects, for records out of the schedule. */
	VyrAccelerometer &accel() { return *_accel; }
	VyrGyroscope &gyro() { return *_gyro; }

	static constexpr float kAccelScale = 16.f * 9.80665f / 32768.f;   // 16 g full scale
	static constexpr float kGyroScale = 34.906586f / 32768.f;         // 2000 deg/s full scale

private:
	uint64_t gyro_interval() const { return static_cast<uint64_t>(llroundf(1e6f / _config.gyro_record_hz)); }
	uint64_t accel_interval() const { return static_cast<uint64_t>(llroundf(1e6f / _config.accel_record_hz)); }

	matrix::Vector3f noisy(const matrix::Vector3f &v, float sd)
	{
		if (sd <= 0.f) {
			return v;
		}

		std::normal_distribution<float> n(0.f, sd);
		return matrix::Vector3f{v(0) + n(_random), v(1) + n(_random), v(2) + n(_random)};
	}

	template<class Publisher, class Fifo>
	void publish(Publisher &pub, uint64_t t, uint64_t interval, float sd, float scale,
		     const std::function<matrix::Vector3f(uint64_t)> &value)
	{
		if (_stopped) {
			return;
		}

		if (_config.fifo_samples <= 0) {
			const matrix::Vector3f v = noisy(value(t), sd);
			pub.update(t, v(0), v(1), v(2));
			return;
		}

		Fifo fifo{};
		const int n = _config.fifo_samples;
		fifo.timestamp_sample = t;
		fifo.samples = static_cast<uint8_t>(n);
		fifo.dt = static_cast<float>(interval) / static_cast<float>(n);

		for (int i = 0; i < n; i++) {
			const uint64_t ts = t - static_cast<uint64_t>((n - 1 - i) * fifo.dt);
			const matrix::Vector3f v = noisy(value(ts), sd) / scale;
			fifo.x[i] = counts(v(0));
			fifo.y[i] = counts(v(1));
			fifo.z[i] = counts(v(2));
		}

		pub.updateFIFO(fifo);
	}

	static int16_t counts(float v) { return static_cast<int16_t>(fmaxf(fminf(roundf(v), 32767.f), -32768.f)); }

	void publish_gyro(uint64_t t)
	{
		publish<VyrGyroscope, sensor_gyro_fifo_s>(*_gyro, t, gyro_interval(), _config.gyro_noise, kGyroScale, _motion.rate);
	}

	void publish_accel(uint64_t t)
	{
		publish<VyrAccelerometer, sensor_accel_fifo_s>(*_accel, t, accel_interval(), _config.accel_noise, kAccelScale,
				_motion.force);
	}

	Config _config;
	std::unique_ptr<VyrAccelerometer> _accel;
	std::unique_ptr<VyrGyroscope> _gyro;
	std::mt19937 _random;
	Motion _motion{};
	uint64_t _next_gyro{0};
	uint64_t _next_accel{0};
	bool _stopped{false};
};

/* Waits until everything queued on a queue so far has run (a marker item queued behind it).
 * The queues of the pipeline are kept alive for the whole program by probes, so a queue never
 * ends between tests. */
inline void settle(const vyr::wq_config_t &queue)
{
	static WorkQueueProbe keep_ins0{vyr::wq_configurations::INS0};
	static WorkQueueProbe keep_ins1{vyr::wq_configurations::INS1};
	static WorkQueueProbe keep_ins2{vyr::wq_configurations::INS2};
	static WorkQueueProbe keep_ins3{vyr::wq_configurations::INS3};
	static WorkQueueProbe keep_nav{vyr::wq_configurations::nav_and_controllers};
	vyr::WorkItemSingleShot marker(queue, [](void *) {}, nullptr);
	marker.ScheduleNow();
	marker.wait();
}

/* The thread of a queue (to count its allocations). */
inline pthread_t queue_thread(const vyr::wq_config_t &queue)
{
	pthread_t thread{};
	vyr::WorkItemSingleShot probe(queue, [](void *arg) { *static_cast<pthread_t *>(arg) = pthread_self(); }, &thread);
	probe.ScheduleNow();
	probe.wait();
	return thread;
}

/* Keeps a queue's thread busy while `during` runs, so that nothing on it runs meanwhile. */
inline void hold_queue(const vyr::wq_config_t &queue, const std::function<void()> &during)
{
	std::atomic<bool> release{false};
	std::atomic<bool> held{false};
	struct Hold {
		std::atomic<bool> *release;
		std::atomic<bool> *held;
	} hold{&release, &held};
	vyr::WorkItemSingleShot blocker(queue, [](void *arg) {
		Hold *h = static_cast<Hold *>(arg);
		*h->held = true;

		while (!*h->release) {
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
	}, &hold);
	blocker.ScheduleNow();

	while (!held) {
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}

	during();
	release = true;
	blocker.wait();
}

/*
 * Collects operator texts and events as they are published. collect() must be called often
 * enough for the topics' queues (mavlink_log keeps 8 records, event 16): after every settled
 * step.
 */
class MessageCollector
{
public:
	MessageCollector() { collect(); clear(); }

	void collect()
	{
		mavlink_log_s text;

		while (_mavlink_log_sub.update(&text)) {
			texts.push_back({text.text, text.severity});
		}

		event_s event;

		while (_event_sub.update(&event)) {
			events.push_back(event);
		}
	}

	void clear()
	{
		texts.clear();
		events.clear();
	}

	struct Text {
		std::string text;
		uint8_t severity;
	};

	std::vector<Text> texts;
	std::vector<event_s> events;

private:
	vEDO::Subscription _mavlink_log_sub{ORB_ID(mavlink_log)};
	vEDO::Subscription _event_sub{ORB_ID(event)};
};

/* Stand-in for the commander: the armed flag on vehicle_control_mode. */
inline void publish_armed(bool armed)
{
	static vEDO::Publication<vehicle_control_mode_s> pub{ORB_ID(vehicle_control_mode)};
	vehicle_control_mode_s mode{};
	mode.flag_armed = armed;
	mode.timestamp = hrt_absolute_time();
	pub.publish(mode);
}

/* Stand-in for an estimator instance: its bias record (valid and stable). */
inline void publish_accel_bias(vEDO::PublicationMulti<estimator_sensor_bias_s> &pub, uint32_t accel_device_id,
			       const matrix::Vector3f &bias)
{
	estimator_sensor_bias_s record{};
	record.accel_device_id = accel_device_id;
	bias.copyTo(record.accel_bias);
	record.accel_bias_variance[0] = record.accel_bias_variance[1] = record.accel_bias_variance[2] = 1e-4f;
	record.accel_bias_valid = true;
	record.accel_bias_stable = true;
	record.timestamp_sample = hrt_absolute_time();
	record.timestamp = hrt_absolute_time();
	pub.publish(record);
}

/* Changes a parameter as an operator does: announced on parameter_update. */
inline void change_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

inline void change_param(const char *name, float value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

inline int32_t param_int(const char *name)
{
	int32_t v = 0;
	EXPECT_EQ(param_get(param_find(name), &v), 0) << name;
	return v;
}

inline float param_float(const char *name)
{
	float v = NAN;
	EXPECT_EQ(param_get(param_find(name), &v), 0) << name;
	return v;
}

} // namespace vyr_test
