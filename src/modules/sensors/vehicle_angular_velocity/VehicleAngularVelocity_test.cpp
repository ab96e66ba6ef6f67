// The angular-velocity filter on rate_ctrl, fed by raw gyro records on the test clock: the
// attenuation of the chain, wake-ups and the publication limit, every sample filtered, resets
// that keep the output, the derivative, bias, selection and re-selection, the rate parameter's
// checks, the ESC-RPM and FFT notches, and no allocation while running.

#include "VehicleAngularVelocity.hpp"

#include "../test_support/gyro_test_sources.hpp"
#include "../test_support/sensors_test_bench.hpp"

#include <support/allocation_counter.h>
#include <support/stdout_capture.h>
#include <support/test_params.h>
#include <support/topic_watch.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using matrix::Vector3f;
using sensors::VehicleAngularVelocity;
using vyr_test::FftPeaks;
using vyr_test::RecordSource;

constexpr float kFullScale2000 = 34.906586f / 32768.f;

class VehicleAngularVelocityTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		// Records of an earlier test are too old to count: gyros (1 s), ESC telemetry (3 s).
		vyr_test_clock_advance(4'000'000);
		vyr_test::publish_selection(0, 0);
		_logs.clear();
	}

	void TearDown() override
	{
		_vav.reset();
		_recorder.reset();
		_sources.clear();
	}

	RecordSource &add_source(const RecordSource::Config &config)
	{
		_sources.push_back(std::make_unique<RecordSource>(config));
		return *_sources.back();
	}

	void start()
	{
		for (auto &source : _sources) {
			source->publish_until(hrt_absolute_time());
		}

		_recorder = std::make_unique<vyr_test::Recorder<vehicle_angular_velocity_s>>(ORB_ID(vehicle_angular_velocity));
		_vav = std::make_unique<VehicleAngularVelocity>();
		ASSERT_TRUE(_vav->Start());
		settle();
	}

	static void settle()
	{
		static vyr_test::WorkQueueProbe keep_rate_ctrl{vyr::wq_configurations::rate_ctrl};
		vyr_test::settle(vyr::wq_configurations::rate_ctrl);
	}

	void run_for(uint64_t us, const std::function<void(uint64_t)> &each_step = nullptr)
	{
		settle(); // rate_ctrl kept alive
		std::vector<RecordSource *> sources;

		for (auto &source : _sources) {
			sources.push_back(source.get());
		}

		vyr_test::run_records(sources, vyr::wq_configurations::rate_ctrl, us, each_step);
	}

	std::vector<vehicle_angular_velocity_s> since(uint64_t t) const
	{
		std::vector<vehicle_angular_velocity_s> out;

		for (const vehicle_angular_velocity_s &r : _recorder->records()) {
			if (r.timestamp_sample >= t) { out.push_back(r); }
		}

		return out;
	}

	// Amplitudes of the given frequencies in one axis of the output since t.
	std::vector<double> amplitudes(int axis, uint64_t t, const std::vector<double> &frequencies_hz) const
	{
		std::vector<double> times;
		std::vector<double> values;

		for (const vehicle_angular_velocity_s &r : since(t)) {
			times.push_back(static_cast<double>(r.timestamp_sample) * 1e-6);
			values.push_back(r.xyz[axis]);
		}

		EXPECT_GT(times.size(), 100u);
		return vyr_test::FitAmplitudes(times, values, frequencies_hz);
	}

	Vector3f last_output() const
	{
		EXPECT_FALSE(_recorder->records().empty());
		return _recorder->records().empty() ? Vector3f{NAN, NAN, NAN} : Vector3f{_recorder->records().back().xyz};
	}

	std::vector<std::unique_ptr<RecordSource>> _sources;
	std::unique_ptr<vyr_test::Recorder<vehicle_angular_velocity_s>> _recorder;
	std::unique_ptr<VehicleAngularVelocity> _vav;
	vyr_test::LogLines _logs;
};

// Calls fn(now) at most every interval_us of test time (from the first call on).
std::function<void(uint64_t)> every(uint64_t interval_us, std::function<void(uint64_t)> fn)
{
	auto next = std::make_shared<uint64_t>(0);
	return [interval_us, fn, next](uint64_t now) {
		if (now >= *next) {
			fn(now);
			*next = now + interval_us;
		}
	};
}

// A sum of unit sines at the given frequencies, the same on every axis.
vyr_test::Signal sines(const std::vector<double> &frequencies_hz)
{
	return [frequencies_hz](double t) {
		float v = 0.f;

		for (double f : frequencies_hz) {
			v += static_cast<float>(sin(2.0 * M_PI * f * t));
		}

		return Vector3f{v, v, v};
	};
}

TEST_F(VehicleAngularVelocityTest, TheChainAttenuatesAsDesigned)
{
	struct Case {
		const char *name;
		int fifo_samples;
		float sample_rate_hz;
		float cutoff_hz;
		float notch_hz;
		double frequency_hz;
		double expected;
	};

	const Case cases[] {
		{"1 kHz single samples, 10 Hz", 0, 1000.f, 40.f, 0.f, 10.0, 0.998},
		{"1 kHz single samples, 100 Hz", 0, 1000.f, 40.f, 0.f, 100.0, 0.150},
		{"1 kHz single samples, 200 Hz", 0, 1000.f, 40.f, 0.f, 200.0, 0.030},
		{"8 kHz FIFO, 100 Hz", 8, 8000.f, 40.f, 0.f, 100.0, 0.158},
		{"8 kHz FIFO, 200 Hz", 8, 8000.f, 40.f, 0.f, 200.0, 0.040},
		{"low-pass off, notch 80/20 Hz, at 80 Hz", 0, 1000.f, 0.f, 80.f, 80.0, 0.0},
		{"low-pass off, notch 80/20 Hz, at 60 Hz", 0, 1000.f, 0.f, 80.f, 60.0, 0.92},
		{"cutoff at half the sample rate: pass-through", 0, 1000.f, 500.f, 0.f, 100.0, 1.0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		vyr_test::set_params({{"IMU_GYRO_CUTOFF", c.cutoff_hz}, {"IMU_GYRO_NF0_FRQ", c.notch_hz},
			{"IMU_GYRO_NF0_BW", 20.f}, {"IMU_GYRO_RATEMAX", 1000.f}});
		RecordSource::Config config;
		config.sample_rate_hz = c.sample_rate_hz;
		config.fifo_samples = c.fifo_samples;
		RecordSource &source = add_source(config);
		source.set_signal(vyr_test::sine_signal(1.f, static_cast<float>(c.frequency_hz)));
		start();
		const uint64_t t0 = hrt_absolute_time();
		run_for(1'000'000);

		for (int axis = 0; axis < 3; axis++) {
			EXPECT_NEAR(amplitudes(axis, t0 + 400'000, {c.frequency_hz})[0], c.expected, 0.005) << "axis " << axis;
		}

		if (c.cutoff_hz >= c.sample_rate_hz / 2.f) {
			// Not just the amplitude: each output is the sample itself.
			for (const vehicle_angular_velocity_s &r : since(t0 + 10'000)) {
				const Vector3f in = vyr_test::sine_signal(1.f, 100.f)(static_cast<double>(r.timestamp_sample) * 1e-6);
				EXPECT_NEAR(r.xyz[0], in(0), 1e-5f);
				EXPECT_NEAR(r.xyz[2], in(2), 1e-5f);
			}
		}
	}
}

TEST_F(VehicleAngularVelocityTest, WakeUpsAndPublicationsFollowTheRateLimit)
{
	struct Case {
		const char *name;
		int fifo_samples;
		float sample_rate_hz;
		int32_t ratemax;
		double runs_per_record;   // wake-ups per record
		double publish_interval_us;
	};

	// FIFO: records at 1 kHz, round(2500 / 1000) = 3 records per wake-up, interval limit
	// round(2500 - 500) = 2000 us, so every wake-up publishes. Single samples at 4 kHz: 8 records
	// per wake-up (2 ms), interval limit round(2500 - 125) = 2375 us, so about 421 Hz.
	const Case cases[] {
		{"8-sample FIFO records at 1 kHz, 400 Hz", 8, 8000.f, 400, 1.0 / 3.0, 3000.0},
		{"single samples at 4 kHz, 400 Hz", 0, 4000.f, 400, 1.0 / 8.0, 2375.0},
		{"single samples at 1 kHz, 1000 Hz", 0, 1000.f, 1000, 1.0, 1000.0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		vyr_test::set_params({{"IMU_GYRO_RATEMAX", static_cast<float>(c.ratemax)}});
		RecordSource::Config config;
		config.sample_rate_hz = c.sample_rate_hz;
		config.fifo_samples = c.fifo_samples;
		RecordSource &source = add_source(config);
		start();
		run_for(200'000);

		const uint32_t runs_before = _vav->run_count();
		const uint64_t t0 = hrt_absolute_time();
		run_for(1'000'000);
		const double records = 1e6 / static_cast<double>(source.record_interval_us());
		EXPECT_NEAR(static_cast<double>(_vav->run_count() - runs_before), records * c.runs_per_record, 2.0);

		const std::vector<vehicle_angular_velocity_s> published = since(t0);
		ASSERT_GT(published.size(), 100u);
		const double mean_interval = static_cast<double>(published.back().timestamp_sample - published.front().timestamp_sample)
					     / static_cast<double>(published.size() - 1);
		EXPECT_NEAR(mean_interval, c.publish_interval_us, c.publish_interval_us * 0.01);
	}
}

TEST_F(VehicleAngularVelocityTest, EverySampleIsFilteredThoughFewArePublished)
{
	// 8 kHz samples in bursts of 8, published at most at 400 Hz: the outputs are those of the
	// low-pass and derivative filters run over every single sample.
	RecordSource::Config config;
	config.sample_rate_hz = 8000.f;
	config.fifo_samples = 8;
	RecordSource &source = add_source(config);
	// Samples lie on the grid of the first record's time, every 125 us.
	const uint64_t r0 = source.next_record();
	const uint64_t sine_start_us = r0 + 100'000;
	const vyr_test::Signal signal = [sine_start_us](double t) {
		const double since_start = t - static_cast<double>(sine_start_us) * 1e-6;
		const float v = since_start < 0.0 ? 0.f : static_cast<float>(sin(2.0 * M_PI * 60.0 * since_start));
		return Vector3f{v, -v, 0.5f * v};
	};
	source.set_signal(signal);
	start();
	run_for(400'000);

	// The reference: every sample, from rest before the sine began.
	math::LowPassFilter2p<float> lp(8000.f, 40.f);
	AlphaFilter<float> derivative;
	derivative.setParameters(1.f / 8000.f, 1.f / (2.f * static_cast<float>(M_PI) * 20.f));
	float previous = 0.f;
	std::vector<std::pair<uint64_t, std::pair<float, float>>> reference;
	const uint64_t first = r0 + 90'000;

	for (uint64_t t = first; t <= hrt_absolute_time(); t += 125) {
		const Vector3f v = signal(static_cast<double>(t) * 1e-6);
		const float y = lp.apply(static_cast<float>(source.counts(v(0))) * kFullScale2000);
		derivative.update((y - previous) * 8000.f);
		previous = y;
		reference.push_back({t, {y, derivative.getState()}});
	}

	size_t compared = 0;

	for (const vehicle_angular_velocity_s &r : since(first + 20'000)) {
		for (const auto &ref : reference) {
			if (ref.first == r.timestamp_sample) {
				EXPECT_NEAR(r.xyz[0], ref.second.first, 1e-5f) << r.timestamp_sample;
				EXPECT_NEAR(r.xyz_derivative[0], ref.second.second, 1e-2f) << r.timestamp_sample;
				compared++;
			}
		}
	}

	EXPECT_GT(compared, 80u);
}

TEST_F(VehicleAngularVelocityTest, AResetKeepsTheOutputOfAConstantInputAndTheDerivativeFollowsARamp)
{
	// A calibrated gyro (offset, board rotation) with an estimator bias: the reset must undo all
	// of it to restart the filters where the output was.
	RecordSource::Config config;
	config.sample_rate_hz = 1000.f;
	RecordSource &source = add_source(config);
	vyr_test::set_params({{"SENS_BOARD_ROT", static_cast<float>(ROTATION_YAW_90)},
		{"CAL_GYRO0_ID", static_cast<float>(source.device_id())}, {"CAL_GYRO0_XOFF", 0.05f},
		{"CAL_GYRO0_PRIO", 50.f}});
	vEDO::PublicationMulti<estimator_sensor_bias_s> bias_pub{ORB_ID(estimator_sensor_bias)};
	vyr_test::publish_sensor_bias(bias_pub, source.device_id(), Vector3f{0.01f, 0.02f, 0.03f}, 0, Vector3f{});
	source.set_signal(vyr_test::constant_signal(Vector3f{0.3f, -0.2f, 0.1f}));
	start();
	run_for(1'200'000);

	// R(yaw 90) * ((0.3, -0.2, 0.1) - (0.05, 0, 0)) - bias = (0.2, 0.25, 0.1) - bias.
	const Vector3f before = last_output();
	EXPECT_NEAR(before(0), 0.19f, 1e-4f);
	EXPECT_NEAR(before(1), 0.23f, 1e-4f);
	EXPECT_NEAR(before(2), 0.07f, 1e-4f);

	const uint64_t resets = vyr_test::perf_value("vehicle_angular_velocity: gyro filter reset");
	vyr_test::change_param("IMU_GYRO_CUTOFF", 30.f);
	const uint64_t t_change = hrt_absolute_time();
	run_for(50'000);
	EXPECT_EQ(vyr_test::perf_value("vehicle_angular_velocity: gyro filter reset"), resets + 1);

	for (const vehicle_angular_velocity_s &r : since(t_change)) {
		for (int i = 0; i < 3; i++) {
			EXPECT_NEAR(r.xyz[i], before(i), 1e-5f);
			EXPECT_NEAR(r.xyz_derivative[i], 0.f, 1e-3f);
		}
	}

	// A ramp of 2 rad/s^2 about the board's x axis: the body's y axis after the yaw of 90.
	const double ramp_start = static_cast<double>(hrt_absolute_time()) * 1e-6;
	source.set_signal([ramp_start](double t) {
		return Vector3f{0.3f + static_cast<float>(2.0 * (t - ramp_start)), -0.2f, 0.1f};
	});
	const uint64_t t_ramp = hrt_absolute_time();
	run_for(300'000);

	for (const vehicle_angular_velocity_s &r : since(t_ramp + 200'000)) {
		EXPECT_NEAR(r.xyz_derivative[0], 0.f, 0.02f);
		EXPECT_NEAR(r.xyz_derivative[1], 2.f, 0.02f);
		EXPECT_NEAR(r.xyz_derivative[2], 0.f, 0.02f);
	}
}

TEST_F(VehicleAngularVelocityTest, OnlyTheSelectedGyrosBiasFromThePrimaryEstimatorIsRemoved)
{
	RecordSource::Config config_a;
	RecordSource &a = add_source(config_a);
	RecordSource::Config config_b;
	RecordSource &b = add_source(config_b);
	a.set_signal(vyr_test::constant_signal(Vector3f{0.1f, 0.1f, 0.1f}));
	b.set_signal(vyr_test::constant_signal(Vector3f{-0.5f, -0.5f, -0.5f}));
	vyr_test::publish_selection(0, a.device_id());

	vEDO::PublicationMulti<estimator_sensor_bias_s> estimator0{ORB_ID(estimator_sensor_bias)};
	vEDO::PublicationMulti<estimator_sensor_bias_s> estimator1{ORB_ID(estimator_sensor_bias)};
	vyr_test::publish_sensor_bias(estimator0, a.device_id(), Vector3f{0.01f, 0.01f, 0.01f}, 0, Vector3f{});
	vyr_test::publish_sensor_bias(estimator1, a.device_id(), Vector3f{0.04f, 0.04f, 0.04f}, 0, Vector3f{});
	ASSERT_EQ(estimator0.get_instance(), 0);
	ASSERT_EQ(estimator1.get_instance(), 1);
	vyr_test::publish_selector_status(0);
	start();
	run_for(300'000);
	EXPECT_NEAR(last_output()(0), 0.09f, 1e-4f) << "bias of the primary (0) removed";

	vyr_test::publish_selector_status(1);
	run_for(300'000);
	EXPECT_NEAR(last_output()(0), 0.06f, 1e-4f) << "the primary moved to estimator 1";

	// Estimator 1 now estimates another gyro: nothing is removed.
	vyr_test::publish_sensor_bias(estimator1, b.device_id(), Vector3f{0.2f, 0.2f, 0.2f}, 0, Vector3f{});
	run_for(300'000);
	EXPECT_NEAR(last_output()(0), 0.1f, 1e-4f);

	// The bias follows the selection: with gyro b selected, estimator 1's bias is b's.
	vyr_test::publish_selection(0, b.device_id());
	run_for(300'000);
	EXPECT_NEAR(last_output()(0), -0.7f, 1e-4f);

	std::string status;
	{
		vyr_test::StdoutCapture capture;
		_vav->PrintStatus();
		status = capture.text();
	}
	EXPECT_NE(status.find("[vehicle_angular_velocity] selected sensor: " + std::to_string(b.device_id())
			      + ", rate: 1000.0 Hz , estimated bias: [0.20000 0.20000 0.20000]"), std::string::npos) << status;
}

TEST_F(VehicleAngularVelocityTest, TheSelectionFollowsSensorSelectionAndFallsBackToAReportingImu)
{
	RecordSource::Config fifo_config;
	fifo_config.sample_rate_hz = 2000.f;
	fifo_config.fifo_samples = 2;
	RecordSource &fifo = add_source(fifo_config);
	RecordSource::Config single_config;
	RecordSource &single = add_source(single_config);
	fifo.set_signal(vyr_test::constant_signal(Vector3f{0.1f, 0.f, 0.f}));
	single.set_signal(vyr_test::constant_signal(Vector3f{0.2f, 0.f, 0.f}));

	// No selection: the first IMU that reports (the FIFO gyro, its status came first).
	start();
	run_for(200'000);
	EXPECT_NEAR(last_output()(0), 0.1f, 0.001f);

	std::string status;
	{
		vyr_test::StdoutCapture capture;
		_vav->PrintStatus();
		status = capture.text();
	}
	EXPECT_NE(status.find("selected sensor: " + std::to_string(fifo.device_id()) + ", rate: 2000.0 Hz FIFO, "),
		  std::string::npos) << status;

	vyr_test::publish_selection(0, single.device_id());
	run_for(200'000);
	EXPECT_NEAR(last_output()(0), 0.2f, 0.001f);

	// A gyro of no reporting IMU is not taken: the first reporting one is.
	vyr_test::publish_selection(0, vyr_test::unique_device_id());
	run_for(200'000);
	EXPECT_NEAR(last_output()(0), 0.1f, 0.001f);
	EXPECT_EQ(vyr_test::perf_value("vehicle_angular_velocity: gyro selection changed"), 3u);
}

TEST_F(VehicleAngularVelocityTest, AGyroThatCannotBeFoundIsReportedOnceAndOneThatReturnsElsewhereIsFollowed)
{
	RecordSource::Config config;
	config.sample_rate_hz = 1000.f;
	RecordSource &gyro = add_source(config);
	gyro.set_signal(vyr_test::constant_signal(Vector3f{0.1f, 0.f, 0.f}));
	vyr_test::publish_selection(0, gyro.device_id());
	start();
	run_for(300'000);
	EXPECT_NEAR(last_output()(0), 0.1f, 1e-4f);

	// The driver restarts: the old topic instance stays silent, the same gyro publishes on the
	// next. Without output for 500 ms the selection is looked at again (the selection itself did
	// not change), and once the old records are too old the new instance is found.
	gyro.set_stopped(true);
	RecordSource::Config restarted_config = config;
	restarted_config.imu_status = false;
	RecordSource &restarted = add_source(restarted_config);
	restarted.set_signal(vyr_test::constant_signal(Vector3f{0.3f, 0.f, 0.f}));
	ASSERT_NE(restarted.instance(), gyro.instance());
	const uint64_t selections = vyr_test::perf_value("vehicle_angular_velocity: gyro selection changed");
	run_for(400'000);
	EXPECT_EQ(vyr_test::perf_value("vehicle_angular_velocity: gyro selection changed"), selections);
	run_for(1'000'000);
	EXPECT_GT(vyr_test::perf_value("vehicle_angular_velocity: gyro selection changed"), selections);
	EXPECT_NEAR(last_output()(0), 0.3f, 1e-3f);
	EXPECT_FALSE(_logs.contains("unable to find")) << _logs.text();

	// Gone for good (its IMU still reports): one error, however often it is looked for.
	restarted.set_stopped(true);
	run_for(20'000);
	const size_t published = _recorder->records().size();
	run_for(2'000'000);
	EXPECT_EQ(_recorder->records().size(), published);
	const std::string line = "unable to find or subscribe to selected sensor (" + std::to_string(gyro.device_id()) + ")";
	EXPECT_TRUE(_logs.contains(line.c_str())) << _logs.text();
	size_t count = 0;
	const std::string all = _logs.text();

	for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) { count++; }

	EXPECT_EQ(count, 1u) << all;
}

TEST_F(VehicleAngularVelocityTest, TheRateParameterIsCheckedWhenRead)
{
	struct Case {
		const char *name;
		int32_t default_value;
		int32_t value;
		const char *line;
		int32_t stored;
	};

	const Case cases[] {
		{"negative", 400, -5, "[sensors] IMU_GYRO_RATEMAX invalid (-5), resetting to default 400)", 400},
		{"negative, multicopter default", 800, -5, "[sensors] IMU_GYRO_RATEMAX invalid (-5), resetting to default 800)", 800},
		{"zero", 400, 0, "IMU_GYRO_RATEMAX invalid (0), resetting to default 400)", 400},
		{"too high", 400, 20000, "[sensors] IMU_GYRO_RATEMAX updated 20000 -> 10000", 10000},
		{"too low", 400, 20, "[sensors] IMU_GYRO_RATEMAX updated 20 -> 50", 50},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		const param_t handle = param_find("IMU_GYRO_RATEMAX");
		ASSERT_EQ(param_set_default_value(handle, &c.default_value), 0);
		vyr_test::set_params({{"IMU_GYRO_RATEMAX", static_cast<float>(c.value)}});
		vyr_test::LogLines logs;
		_vav = std::make_unique<VehicleAngularVelocity>();
		ASSERT_TRUE(_vav->Start());
		EXPECT_TRUE(logs.contains(c.line)) << logs.text();
		EXPECT_EQ(vyr_test::param_int("IMU_GYRO_RATEMAX"), c.stored);
		const int32_t default_400 = 400;
		param_set_default_value(handle, &default_400);
	}
}

TEST_F(VehicleAngularVelocityTest, EscRpmNotchesSitOnTheHarmonicsAndGoOffOnePerAxisOnceTelemetryIsOld)
{
	struct Case {
		const char *name;
		int32_t rpm;
		std::vector<double> notched_hz;
		double passed_hz;
	};

	// Minimum frequencies max(DNF_MIN 25, DNF_BW 15) + 15 h / 2: 25, 32.5, 40 Hz.
	const Case cases[] {
		{"6000 rpm", 6000, {100.0, 200.0, 300.0}, 150.0},
		{"600 rpm (10 Hz): the raised minimums", 600, {25.0, 32.5, 40.0}, 80.0},
		{"-6000 rpm (reversed)", -6000, {100.0, 200.0, 300.0}, 150.0},
	};

	uint64_t last_report = 0;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		vyr_test::set_params({{"IMU_GYRO_CUTOFF", 0.f}, {"IMU_GYRO_DNF_EN", 1.f}, {"IMU_GYRO_DNF_HMC", 3.f},
			{"IMU_GYRO_DNF_MIN", 25.f}, {"IMU_GYRO_DNF_BW", 15.f}, {"IMU_GYRO_RATEMAX", 1000.f}});
		RecordSource::Config config;
		RecordSource &source = add_source(config);
		std::vector<double> frequencies = c.notched_hz;
		frequencies.push_back(c.passed_hz);
		source.set_signal(sines(frequencies));
		start();

		// Telemetry at 50 Hz, as an ESC driver sends it.
		const auto telemetry = every(20'000, [&c, &last_report](uint64_t now) {
			vyr_test::publish_esc_status({c.rpm}, now);
			last_report = now;
		});
		const uint64_t t0 = hrt_absolute_time();
		run_for(1'000'000, telemetry);

		const std::vector<double> a = amplitudes(0, t0 + 500'000, frequencies);

		for (size_t i = 0; i < c.notched_hz.size(); i++) {
			EXPECT_LT(a[i], 0.02) << c.notched_hz[i] << " Hz";
		}

		EXPECT_GT(a.back(), 0.9) << c.passed_hz << " Hz";
		// One filter per harmonic and axis for the one ESC.
		EXPECT_EQ(vyr_test::perf_value("vehicle_angular_velocity: gyro dynamic notch filter ESC RPM init"), 9u);
	}

	// The last case's ESC falls silent: its last report gets older. Nothing happens before it is
	// 3 s old; then each telemetry record switches off one filter per axis.
	const char *disable = "vehicle_angular_velocity: gyro dynamic notch filter ESC RPM disable";
	const auto silent = every(20'000, [&last_report](uint64_t) { vyr_test::publish_esc_status({0}, last_report, 0); });
	run_for(last_report + 2'990'000 - hrt_absolute_time(), silent);
	EXPECT_EQ(vyr_test::perf_value(disable), 0u);
	run_for(last_report + 3'001'000 - hrt_absolute_time());

	for (uint64_t expected : {3u, 6u, 9u, 9u}) {
		run_for(20'000);
		vyr_test::publish_esc_status({0}, last_report, 0);
		run_for(1'000);
		EXPECT_EQ(vyr_test::perf_value(disable), expected);
	}

	const uint64_t t_off = hrt_absolute_time();
	run_for(500'000);
	EXPECT_GT(amplitudes(0, t_off + 200'000, {100.0})[0], 0.9);
}

TEST_F(VehicleAngularVelocityTest, FftNotchesFollowTheFftOfTheSelectedGyroOnly)
{
	struct Case {
		const char *name;
		bool other_gyro;
		float sample_rate_hz;
		float peak_hz;
		uint64_t disabled;   // FFT notches switched off by the record
	};

	const Case cases[] {
		{"a peak of 8 Hz switches its notch off", false, 1000.f, 8.f, 3},
		{"another gyro's FFT switches all off", true, 1000.f, 80.f, 9},
		{"an FFT at another rate switches all off", false, 2000.f, 80.f, 9},
		{"the peak moved to 120 Hz", false, 1000.f, 120.f, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		vyr_test::set_params({{"IMU_GYRO_CUTOFF", 0.f}, {"IMU_GYRO_DNF_EN", 2.f}, {"IMU_GYRO_RATEMAX", 1000.f}});
		RecordSource::Config config;
		RecordSource &source = add_source(config);
		source.set_signal(sines({80.0, 150.0}));
		start();

		const FftPeaks peaks = vyr_test::same_peaks(80.f, 150.f, 300.f);

		vyr_test::publish_gyro_fft(source.device_id(), 1000.f, 3.90625f, peaks);
		uint64_t t = hrt_absolute_time();
		run_for(500'000);

		for (int axis = 0; axis < 3; axis++) {
			const std::vector<double> a = amplitudes(axis, t + 200'000, {80.0, 150.0});
			EXPECT_LT(a[0], 0.02);
			EXPECT_LT(a[1], 0.02);
		}

		const char *disable = "vehicle_angular_velocity: gyro dynamic notch filter FFT disable";
		const uint64_t disabled = vyr_test::perf_value(disable);
		FftPeaks moved = peaks;

		for (float *axis : {moved.x, moved.y, moved.z}) {
			axis[0] = c.peak_hz;
		}

		vyr_test::publish_gyro_fft(c.other_gyro ? vyr_test::unique_device_id() : source.device_id(), c.sample_rate_hz,
					   3.90625f, moved);
		t = hrt_absolute_time();
		run_for(500'000);
		EXPECT_EQ(vyr_test::perf_value(disable) - disabled, c.disabled);

		const std::vector<double> a = amplitudes(1, t + 200'000, {80.0, 150.0});
		EXPECT_GT(a[0], 0.9) << "80 Hz passes";
		EXPECT_EQ(a[1] < 0.02, c.disabled < 9) << "150 Hz notched while its notch stays";
	}
}

TEST_F(VehicleAngularVelocityTest, NothingIsAllocatedWhileFilteringWithEveryNotch)
{
	// The full dynamic configuration: 8 ESCs with 3 harmonics, 9 FFT peaks, two static notches.
	vyr_test::set_params({{"IMU_GYRO_DNF_EN", 3.f}, {"IMU_GYRO_NF0_FRQ", 60.f}, {"IMU_GYRO_NF1_FRQ", 120.f}});
	RecordSource::Config config;
	config.sample_rate_hz = 8000.f;
	config.fifo_samples = 8;
	config.noise = 0.05f;
	RecordSource &source = add_source(config);
	start();
	const FftPeaks peaks = vyr_test::same_peaks(90.f, 140.f, 210.f);

	const auto inputs = every(20'000, [&](uint64_t now) {
		vyr_test::publish_esc_status({6000, 6100, 6200, 6300, 6400, 6500, 6600, 6700}, now);
		vyr_test::publish_gyro_fft(source.device_id(), 8000.f, 15.625f, peaks);
	});
	run_for(300'000, inputs);

	vyr_test::allocation_counter_watch(vyr_test::queue_thread(vyr::wq_configurations::rate_ctrl));
	run_for(300'000, inputs);
	vyr_test::allocation_counter_stop();
	EXPECT_EQ(vyr_test::allocation_counter_count(), 0u);
	EXPECT_EQ(vyr_test::perf_value("vehicle_angular_velocity: gyro dynamic notch filter ESC RPM init"), 72u);
	EXPECT_GT(_recorder->records().size(), 100u);

	for (int i = 0; i < 3; i++) {
		EXPECT_TRUE(std::isfinite(last_output()(i)));
	}
}

} // namespace
