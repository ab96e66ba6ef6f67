/*
 * Fixtures of the gyro filters' tests (angular velocity, acceleration, gyro FFT), on the test
 * clock of sensors_test_bench.hpp:
 * - RecordSource: one gyro or accelerometer publishing raw records directly (sensor_gyro_fifo
 *   bursts, or single sensor_gyro / sensor_accel samples) from a signal of time, with the scale,
 *   the sample rate and the burst length chosen by the test, plus the IMU status stand-in
 *   (vehicle_imu_status with the rates the integrator would measure) every 100 ms;
 * - stand-ins for sensor_selection, esc_status, sensor_gyro_fft and the estimators' bias and
 *   selector records;
 * - Recorder: every record published on a topic, kept in storage reserved up front (it runs in the
 *   publisher's thread, which may be one whose allocations a test counts);
 * - run_records: test time passing record by record, with the filter's queue settled after each;
 * - FitAmplitudes: least-squares amplitudes of sines of known frequencies in a recorded series.
 */
#pragma once

#include "sensors_test_bench.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/SensorPublication.hpp>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_sensor_bias.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_gyro_fft.h>
#include <vEDO/topics/sensor_gyro_fifo.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/vehicle_imu_status.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <math.h>
#include <random>
#include <stdint.h>
#include <vector>

namespace vyr_test
{

/* A device id no other source of the program has: on the board's SPI bus 1 (an internal
 * sensor), address n, device type 0x45. */
inline uint32_t unique_device_id()
{
	static uint32_t address = 0;
	address = (address + 1) % 256;
	return 2u | (1u << 3) | (address << 8) | (0x45u << 16);
}

/* Body rate or specific force as a function of time (s). */
using Signal = std::function<matrix::Vector3f(double)>;

inline Signal constant_signal(const matrix::Vector3f &v)
{
	return [v](double) { return v; };
}

/* The same sine on the three axes (amplitude, Hz), with a phase per axis. */
inline Signal sine_signal(float amplitude, float frequency_hz)
{
	return [amplitude, frequency_hz](double t) {
		const double w = 2.0 * M_PI * frequency_hz * t;
		return matrix::Vector3f{static_cast<float>(amplitude * sin(w)), static_cast<float>(amplitude * sin(w + 1.0)),
					static_cast<float>(amplitude * sin(w + 2.0))};
	};
}

class RecordSource
{
public:
	enum class Kind { Gyro, Accel };

	struct Config {
		Kind kind{Kind::Gyro};
		uint32_t device_id{unique_device_id()};
		float sample_rate_hz{1000.f};
		int fifo_samples{0};                 // 0: single sensor_gyro / sensor_accel samples; n: gyro FIFO bursts of n
		float scale{34.906586f / 32768.f};   // rad/s per raw count of a FIFO burst (2000 deg/s full scale)
		float noise{0.f};                    // standard deviation added to every value
		uint32_t seed{1};
		bool imu_status{true};               // publish the IMU status stand-in
	};

	explicit RecordSource(const Config &config) : _config(config), _random(config.seed)
	{
		_next_record = hrt_absolute_time();
		_next_status = _next_record;
	}

	void set_signal(const Signal &signal) { _signal = signal; }
	void set_scale(float scale) { _config.scale = scale; }
	/* Records are not published until resumed. */
	void set_stopped(bool stopped) { _stopped = stopped; }

	uint32_t device_id() const { return _config.device_id; }
	uint64_t record_interval_us() const
	{
		const int n = _config.fifo_samples > 0 ? _config.fifo_samples : 1;
		return static_cast<uint64_t>(llround(1e6 * n / _config.sample_rate_hz));
	}
	uint64_t next_record() const { return _next_record; }
	/* Records per second. */
	float record_rate_hz() const { return 1e6f / static_cast<float>(record_interval_us()); }

	/* The topic instance of the records (advertising when needed). */
	int instance()
	{
		if (_config.kind == Kind::Accel) {
			return _accel_pub.get_instance();
		}

		return (_config.fifo_samples > 0) ? _fifo_pub.get_instance() : _gyro_pub.get_instance();
	}

	/* Publishes every record (and IMU status) due up to t; the clock must be at t. */
	void publish_until(uint64_t t)
	{
		while (_next_record <= t) {
			if (_next_status <= _next_record) {
				publish_status(_next_record);
				_next_status += 100'000;
			}

			if (!_stopped) {
				publish_record(_next_record);
			}

			_next_record += record_interval_us();
		}
	}

	/* The IMU status stand-in, now. */
	void publish_status(uint64_t t)
	{
		if (!_config.imu_status) {
			return;
		}

		vehicle_imu_status_s status{};
		status.timestamp = t;

		if (_config.kind == Kind::Accel) {
			status.accel_device_id = _config.device_id;
			status.accel_rate_hz = record_rate_hz();
			status.accel_raw_rate_hz = _config.sample_rate_hz;

		} else {
			status.gyro_device_id = _config.device_id;
			status.gyro_rate_hz = record_rate_hz();
			status.gyro_raw_rate_hz = _config.sample_rate_hz;
		}

		_status_pub.publish(status);
	}

	/* The raw value of a signal value in a FIFO burst. */
	int16_t counts(float v) const
	{
		return static_cast<int16_t>(fmaxf(fminf(roundf(v / _config.scale), 32767.f), -32768.f));
	}

private:
	matrix::Vector3f value(uint64_t t)
	{
		matrix::Vector3f v = _signal(static_cast<double>(t) * 1e-6);

		if (_config.noise > 0.f) {
			std::normal_distribution<float> n(0.f, _config.noise);
			v += matrix::Vector3f{n(_random), n(_random), n(_random)};
		}

		return v;
	}

	void publish_record(uint64_t t)
	{
		if (_config.kind == Kind::Accel) {
			const matrix::Vector3f v = value(t);
			sensor_accel_s accel{};
			accel.timestamp = t;
			accel.timestamp_sample = t;
			accel.device_id = _config.device_id;
			accel.x = v(0);
			accel.y = v(1);
			accel.z = v(2);
			accel.samples = 1;
			_accel_pub.publish(accel);
			return;
		}

		if (_config.fifo_samples <= 0) {
			const matrix::Vector3f v = value(t);
			sensor_gyro_s gyro{};
			gyro.timestamp = t;
			gyro.timestamp_sample = t;
			gyro.device_id = _config.device_id;
			gyro.x = v(0);
			gyro.y = v(1);
			gyro.z = v(2);
			gyro.samples = 1;
			_gyro_pub.publish(gyro);
			return;
		}

		sensor_gyro_fifo_s fifo{};
		const int n = _config.fifo_samples;
		fifo.timestamp = t;
		fifo.timestamp_sample = t;
		fifo.device_id = _config.device_id;
		fifo.dt = 1e6f / _config.sample_rate_hz;
		fifo.scale = _config.scale;
		fifo.samples = static_cast<uint8_t>(n);

		for (int i = 0; i < n; i++) {
			const uint64_t ts = t - static_cast<uint64_t>(llround((n - 1 - i) * 1e6 / _config.sample_rate_hz));
			const matrix::Vector3f v = value(ts);
			fifo.x[i] = counts(v(0));
			fifo.y[i] = counts(v(1));
			fifo.z[i] = counts(v(2));
		}

		_fifo_pub.publish(fifo);
	}

	Config _config;
	Signal _signal{constant_signal(matrix::Vector3f{})};
	std::mt19937 _random;
	uint64_t _next_record{0};
	uint64_t _next_status{0};
	bool _stopped{false};

	// Instances are given back when the source goes (the topics keep queues).
	device::SensorPublication<sensor_gyro_s> _gyro_pub{ORB_ID::sensor_gyro};
	device::SensorPublication<sensor_gyro_fifo_s> _fifo_pub{ORB_ID::sensor_gyro_fifo};
	device::SensorPublication<sensor_accel_s> _accel_pub{ORB_ID::sensor_accel};
	vEDO::PublicationMulti<vehicle_imu_status_s> _status_pub{ORB_ID(vehicle_imu_status)};
};

/* The voter's (or estimator selector's) choice of sensors. */
inline void publish_selection(uint32_t accel_device_id, uint32_t gyro_device_id)
{
	static vEDO::Publication<sensor_selection_s> pub{ORB_ID(sensor_selection)};
	sensor_selection_s selection{};
	selection.timestamp = hrt_absolute_time();
	selection.accel_device_id = accel_device_id;
	selection.gyro_device_id = gyro_device_id;
	pub.publish(selection);
}

/* ESC telemetry: one rpm per ESC (0..8 ESCs), each report taken at report_time (µs). */
inline void publish_esc_status(const std::vector<int32_t> &rpm, uint64_t report_time, uint8_t online_flags = 0xff)
{
	static vEDO::Publication<esc_status_s> pub{ORB_ID(esc_status)};
	esc_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.esc_count = static_cast<uint8_t>(rpm.size());
	status.esc_online_flags = online_flags;

	for (size_t i = 0; i < rpm.size() && i < 8; i++) {
		status.esc[i].timestamp = report_time;
		status.esc[i].esc_rpm = rpm[i];
	}

	pub.publish(status);
}

/* The gyro FFT's record: peaks per axis (NaN where none). */
struct FftPeaks {
	float x[3] {NAN, NAN, NAN};
	float y[3] {NAN, NAN, NAN};
	float z[3] {NAN, NAN, NAN};
};

/* The same three peaks on every axis. */
inline FftPeaks same_peaks(float p0, float p1, float p2)
{
	FftPeaks peaks;

	for (float *axis : {peaks.x, peaks.y, peaks.z}) {
		axis[0] = p0;
		axis[1] = p1;
		axis[2] = p2;
	}

	return peaks;
}

inline void publish_gyro_fft(uint32_t device_id, float sample_rate_hz, float resolution_hz, const FftPeaks &peaks)
{
	static vEDO::Publication<sensor_gyro_fft_s> pub{ORB_ID(sensor_gyro_fft)};
	sensor_gyro_fft_s fft{};
	fft.timestamp = hrt_absolute_time();
	fft.timestamp_sample = fft.timestamp;
	fft.device_id = device_id;
	fft.sensor_sample_rate_hz = sample_rate_hz;
	fft.resolution_hz = resolution_hz;

	for (int i = 0; i < 3; i++) {
		fft.peak_frequencies_x[i] = peaks.x[i];
		fft.peak_frequencies_y[i] = peaks.y[i];
		fft.peak_frequencies_z[i] = peaks.z[i];
		fft.peak_snr_x[i] = fft.peak_snr_y[i] = fft.peak_snr_z[i] = NAN;
	}

	pub.publish(fft);
}

/* An estimator instance's bias record (gyro and accelerometer parts). */
inline void publish_sensor_bias(vEDO::PublicationMulti<estimator_sensor_bias_s> &pub, uint32_t gyro_device_id,
				const matrix::Vector3f &gyro_bias, uint32_t accel_device_id, const matrix::Vector3f &accel_bias)
{
	estimator_sensor_bias_s bias{};
	bias.timestamp = hrt_absolute_time();
	bias.timestamp_sample = bias.timestamp;
	bias.gyro_device_id = gyro_device_id;
	gyro_bias.copyTo(bias.gyro_bias);
	bias.gyro_bias_valid = true;
	bias.accel_device_id = accel_device_id;
	accel_bias.copyTo(bias.accel_bias);
	bias.accel_bias_valid = true;
	pub.publish(bias);
}

/* The estimator selector's status, naming the primary instance. */
inline void publish_selector_status(uint8_t primary_instance)
{
	static vEDO::Publication<estimator_selector_status_s> pub{ORB_ID(estimator_selector_status)};
	estimator_selector_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.primary_instance = primary_instance;
	pub.publish(status);
}

/*
 * Lets test time pass record by record for us microseconds: the clock goes to the next record of
 * any source (or to the end), the records due are published, each_step runs with that time, and
 * the queue is settled.
 */
inline void run_records(const std::vector<RecordSource *> &sources, const vyr::wq_config_t &queue, uint64_t us,
			const std::function<void(uint64_t)> &each_step = nullptr)
{
	const uint64_t end = hrt_absolute_time() + us;

	while (true) {
		const uint64_t now = hrt_absolute_time();
		uint64_t next = end;

		for (RecordSource *source : sources) {
			next = std::min(next, std::max(source->next_record(), now));
		}

		vyr_test_clock_advance(next - now);

		for (RecordSource *source : sources) {
			source->publish_until(next);
		}

		if (each_step) {
			each_step(next);
		}

		settle(queue);

		if (next >= end) {
			break;
		}
	}
}

/* Every record published on a topic instance from now on (up to the capacity). */
template<class T>
class Recorder : public vEDO::SubscriptionCallback
{
public:
	explicit Recorder(const orb_metadata *meta, uint8_t instance = 0, size_t capacity = 40000) :
		SubscriptionCallback(meta, 0, instance)
	{
		_records.reserve(capacity);
		T stale;

		while (_subscription.update(&stale)) {}

		EXPECT_TRUE(registerCallback());
	}

	~Recorder() override { unregisterCallback(); }

	void call() override
	{
		T record;

		while (_subscription.update(&record)) {
			if (_records.size() < _records.capacity()) {
				_records.push_back(record);
			}
		}
	}

	/* Read from the test thread only while the publisher's queue is settled. */
	const std::vector<T> &records() const { return _records; }
	void clear() { _records.clear(); }

private:
	std::vector<T> _records;
};

/*
 * Least-squares fit of value(t) = c + sum over f of (a_f sin(2 pi f t) + b_f cos(2 pi f t));
 * returns the amplitudes sqrt(a_f^2 + b_f^2) in the order of the frequencies.
 */
inline std::vector<double> FitAmplitudes(const std::vector<double> &t, const std::vector<double> &value,
		const std::vector<double> &frequencies_hz)
{
	const size_t n = 1 + 2 * frequencies_hz.size();
	std::vector<double> a(n * n, 0.0);
	std::vector<double> b(n, 0.0);
	std::vector<double> row(n);

	for (size_t k = 0; k < t.size(); k++) {
		row[0] = 1.0;

		for (size_t f = 0; f < frequencies_hz.size(); f++) {
			const double w = 2.0 * M_PI * frequencies_hz[f] * t[k];
			row[1 + 2 * f] = sin(w);
			row[2 + 2 * f] = cos(w);
		}

		for (size_t i = 0; i < n; i++) {
			b[i] += row[i] * value[k];

			for (size_t j = 0; j < n; j++) {
				a[i * n + j] += row[i] * row[j];
			}
		}
	}

	// Gaussian elimination with partial pivoting.
	for (size_t c = 0; c < n; c++) {
		size_t pivot = c;

		for (size_t r = c + 1; r < n; r++) {
			if (fabs(a[r * n + c]) > fabs(a[pivot * n + c])) { pivot = r; }
		}

		for (size_t j = 0; j < n; j++) { std::swap(a[c * n + j], a[pivot * n + j]); }

		std::swap(b[c], b[pivot]);

		for (size_t r = c + 1; r < n; r++) {
			const double factor = a[r * n + c] / a[c * n + c];

			for (size_t j = c; j < n; j++) { a[r * n + j] -= factor * a[c * n + j]; }

			b[r] -= factor * b[c];
		}
	}

	std::vector<double> x(n);

	for (size_t i = n; i-- > 0;) {
		double s = b[i];

		for (size_t j = i + 1; j < n; j++) { s -= a[i * n + j] * x[j]; }

		x[i] = s / a[i * n + i];
	}

	std::vector<double> amplitudes;

	for (size_t f = 0; f < frequencies_hz.size(); f++) {
		amplitudes.push_back(hypot(x[1 + 2 * f], x[2 + 2 * f]));
	}

	return amplitudes;
}

} // namespace vyr_test
