// The gyro FFT module on hp_default, fed by raw gyro records on the test clock: when peaks are
// published and where, continuity at a low SNR, the clearing of a vanished peak, buffer restarts
// on lost records and scale changes, the length parameter, the status and no allocation.

#include "GyroFFT.hpp"

#include <modules/sensors/test_support/gyro_test_sources.hpp>

#include <support/allocation_counter.h>
#include <support/command.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/topic_watch.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

extern "C" int gyro_fft_main(int argc, char *argv[]);

namespace
{

using matrix::Vector3f;
using vyr_test::RecordSource;

constexpr const char *kFftCounter = "gyro_fft: FFT";

// Sines on the x axis only: (frequency Hz, amplitude rad/s) pairs.
vyr_test::Signal x_sines(std::vector<std::pair<double, double>> sines)
{
	return [sines](double t) {
		double v = 0.0;

		for (const auto &s : sines) {
			v += s.second * sin(2.0 * M_PI * s.first * t);
		}

		return Vector3f{static_cast<float>(v), 0.f, 0.f};
	};
}

// A weight going linearly from 1 at t0 to 0 at t0 + duration (s), 1 before and 0 after.
double fade_out(double t, double t0, double duration)
{
	return t < t0 ? 1.0 : (t > t0 + duration ? 0.0 : 1.0 - (t - t0) / duration);
}

class GyroFFTTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		// On to a whole second: the stop at the end of the test before moved the clock by as much
		// as it took on the host, and the sines' phases (and so the transforms) must not depend
		// on that.
		vyr_test_clock_advance(4'000'000 + (1'000'000 - hrt_absolute_time() % 1'000'000) % 1'000'000);
		_logs.clear();
	}

	void TearDown() override
	{
		if (GyroFFT::is_running()) {
			// Stopping waits in platform sleeps: the clock must move meanwhile.
			vyr_test::TestClockDriver clock;
			EXPECT_EQ(vyr_test::run_entry(gyro_fft_main, "gyro_fft", "stop").status, 0);
		}

		_recorder.reset();
		_source.reset();
	}

	// A gyro at sample_rate_hz (FIFO bursts of fifo_samples, or single samples), named by
	// sensor_selection, and the module started on it.
	RecordSource &start(float sample_rate_hz, int fifo_samples)
	{
		RecordSource::Config config;
		config.sample_rate_hz = sample_rate_hz;
		config.fifo_samples = fifo_samples;
		_source = std::make_unique<RecordSource>(config);
		_source->publish_until(hrt_absolute_time());
		vyr_test::publish_selection(0, _source->device_id());
		_recorder = std::make_unique<vyr_test::Recorder<sensor_gyro_fft_s>>(ORB_ID(sensor_gyro_fft));
		const vyr_test::CommandResult r = vyr_test::run_entry(gyro_fft_main, "gyro_fft", "start");
		EXPECT_EQ(r.status, 0) << r.out;
		vyr_test::settle(vyr::wq_configurations::hp_default);
		return *_source;
	}

	void run_for(uint64_t us, const std::function<void(uint64_t)> &each_step = nullptr)
	{
		static vyr_test::WorkQueueProbe keep_hp_default{vyr::wq_configurations::hp_default};
		vyr_test::run_records({_source.get()}, vyr::wq_configurations::hp_default, us, each_step);
	}

	const sensor_gyro_fft_s &latest() const
	{
		static sensor_gyro_fft_s none{};
		EXPECT_FALSE(_recorder->records().empty());
		return _recorder->records().empty() ? none : _recorder->records().back();
	}

	std::unique_ptr<RecordSource> _source;
	std::unique_ptr<vyr_test::Recorder<sensor_gyro_fft_s>> _recorder;
	vyr_test::LogLines _logs;
};

TEST_F(GyroFFTTest, APeakIsPublishedAfterTheFourthTransformOfItsAxis)
{
	struct Case {
		const char *name;
		float sample_rate_hz;
		int fifo_samples;
		float resolution_hz;
		double amplitude; // rad/s: single samples come as counts of 1/17.45 rad/s
	};

	// 8 kHz: the band 30..150 Hz covers bins 2..9 and an axis is transformed every 128 samples.
	const Case cases[] {
		{"8 kHz in bursts of 8", 8000.f, 8, 15.625f, 1.0},
		{"1 kHz single samples", 1000.f, 0, 1.953125f, 20.0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		RecordSource &source = start(c.sample_rate_hz, c.fifo_samples);
		source.set_signal(x_sines({{80.0, c.amplitude}}));

		// Record by record: the axes take turns (one transform per cycle), x first, so x's
		// fourth transform is the tenth in all; its median of 7 is above 0 from the fourth entry.
		uint64_t transforms_at_first_peak = 0;

		for (int step = 0; step < 4000 && transforms_at_first_peak == 0; step++) {
			run_for(source.record_interval_us());

			if (!_recorder->records().empty() && std::isfinite(latest().peak_frequencies_x[0])) {
				transforms_at_first_peak = vyr_test::perf_value(kFftCounter);
			}
		}

		EXPECT_EQ(transforms_at_first_peak, 10u);
		const sensor_gyro_fft_s &record = latest();
		EXPECT_NEAR(record.peak_frequencies_x[0], 80.f, 1.f);
		EXPECT_GT(record.peak_snr_x[0], 10.f);
		EXPECT_FLOAT_EQ(record.resolution_hz, c.resolution_hz);
		EXPECT_FLOAT_EQ(record.sensor_sample_rate_hz, c.sample_rate_hz);
		EXPECT_EQ(record.device_id, source.device_id());
		// The record that completed the transform: one of the last cycle's (2 bursts or 4 samples).
		const uint64_t last_record = source.next_record() - source.record_interval_us();
		EXPECT_LE(record.timestamp_sample, last_record);
		EXPECT_GT(record.timestamp_sample + 4 * source.record_interval_us(), last_record);

		for (int i = 1; i < 3; i++) {
			EXPECT_TRUE(std::isnan(record.peak_frequencies_x[i])) << i;
		}

		for (int i = 0; i < 3; i++) {
			EXPECT_TRUE(std::isnan(record.peak_frequencies_y[i])) << "nothing on y";
			EXPECT_TRUE(std::isnan(record.peak_frequencies_z[i])) << "nothing on z";
		}
	}
}

TEST_F(GyroFFTTest, APeakThatMovesLessThanAQuarterBinIsKeptAtALowSnrAndANewOneIsNot)
{
	RecordSource &source = start(8000.f, 8);
	source.set_signal(x_sines({{80.0, 0.2}}));
	run_for(300'000);
	ASSERT_NEAR(latest().peak_frequencies_x[0], 80.f, 1.f);

	// A strong vibration above the band (300 Hz) brings the peak's SNR down to about 5 dB, and
	// the peak moves by 2 Hz (a quarter bin is 3.9 Hz): still followed, each transform.
	source.set_signal(x_sines({{82.0, 0.2}, {300.0, 16.0}}));
	run_for(200'000);
	size_t published = _recorder->records().size();
	run_for(200'000);
	EXPECT_GE(_recorder->records().size() - published, 10u);

	for (size_t i = published; i < _recorder->records().size(); i++) {
		const sensor_gyro_fft_s &r = _recorder->records()[i];
		EXPECT_LT(fabsf(r.peak_frequencies_x[0] - 82.f), 15.625f / 4.f);
		EXPECT_GT(r.peak_snr_x[0], 1.f);
		EXPECT_LT(r.peak_snr_x[0], 10.f);
	}

	// At that SNR a peak far from the last ones is not taken (it fades in as the old one fades
	// out): once the old one is gone, nothing more is published and the output stays.
	const double t0 = static_cast<double>(hrt_absolute_time()) * 1e-6;
	source.set_signal([t0](double t) {
		const double old_weight = fade_out(t, t0, 0.1);
		const double v = 0.2 * old_weight * sin(2.0 * M_PI * 82.0 * t) + 0.2 * (1.0 - old_weight) * sin(2.0 * M_PI * 120.0 * t)
				 + 16.0 * sin(2.0 * M_PI * 300.0 * t);
		return Vector3f{static_cast<float>(v), 0.f, 0.f};
	});
	run_for(250'000);
	published = _recorder->records().size();
	run_for(300'000);
	EXPECT_EQ(_recorder->records().size(), published);
	EXPECT_LT(fabsf(latest().peak_frequencies_x[0] - 82.f), 15.625f / 4.f);
}

TEST_F(GyroFFTTest, AVanishedPeakIsClearedOnceAnotherIsTakenAfter100Ms)
{
	RecordSource &source = start(8000.f, 8);
	source.set_signal(x_sines({{80.0, 1.0}, {125.0, 1.0}}));
	run_for(400'000);

	// Both peaks, each in an output of its own.
	const float *x = latest().peak_frequencies_x;
	const int slot80 = fabsf(x[0] - 80.f) < 1.f ? 0 : (fabsf(x[1] - 80.f) < 1.f ? 1 : 2);
	const int slot125 = fabsf(x[0] - 125.f) < 1.f ? 0 : (fabsf(x[1] - 125.f) < 1.f ? 1 : 2);
	ASSERT_NEAR(x[slot80], 80.f, 1.f);
	ASSERT_NEAR(x[slot125], 125.f, 1.f);
	ASSERT_NE(slot80, slot125);

	// 80 Hz fades out (over 50 ms, so that the step leaves no spurious peaks); its output is
	// cleared by a later transform that takes 125 Hz, once its last update is 100 ms old.
	const double t80 = static_cast<double>(hrt_absolute_time()) * 1e-6;
	source.set_signal([t80](double t) {
		const double v = fade_out(t, t80, 0.05) * sin(2.0 * M_PI * 80.0 * t) + sin(2.0 * M_PI * 125.0 * t);
		return Vector3f{static_cast<float>(v), 0.f, 0.f};
	});
	size_t published = _recorder->records().size();
	run_for(400'000);
	size_t cleared = 0;

	for (size_t i = published; i < _recorder->records().size() && cleared == 0; i++) {
		if (std::isnan(_recorder->records()[i].peak_frequencies_x[slot80])) {
			cleared = i;
		}
	}

	ASSERT_GT(cleared, 0u) << "80 Hz cleared";
	const sensor_gyro_fft_s &at_clear = _recorder->records()[cleared];
	EXPECT_TRUE(std::isnan(at_clear.peak_snr_x[slot80]));
	EXPECT_NEAR(at_clear.peak_frequencies_x[slot125], 125.f, 1.f);
	EXPECT_GT(static_cast<double>(at_clear.timestamp_sample) * 1e-6, t80 + 0.1);

	// Then 125 Hz fades out too: once no peak is taken, nothing is published and the outputs
	// keep their last values, however old they get.
	const double t125 = static_cast<double>(hrt_absolute_time()) * 1e-6;
	source.set_signal([t125](double t) {
		return Vector3f{static_cast<float>(fade_out(t, t125, 0.05) * sin(2.0 * M_PI * 125.0 * t)), 0.f, 0.f};
	});
	run_for(200'000);
	published = _recorder->records().size();
	run_for(400'000);
	EXPECT_EQ(_recorder->records().size(), published);
	EXPECT_NEAR(latest().peak_frequencies_x[slot125], 125.f, 1.f);
}

TEST_F(GyroFFTTest, LostRecordsAndAScaleChangeRestartTheBuffers)
{
	struct Case {
		const char *name;
		bool lose_records;
	};

	for (const Case &c : {Case{"records lost", true}, Case{"scale changed", false}}) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		RecordSource &source = start(8000.f, 8);
		source.set_signal(x_sines({{80.0, 1.0}}));
		run_for(300'000);
		const uint64_t gaps = vyr_test::perf_value("gyro_fft: gyro FIFO data gap");

		// The first burst read after the change restarts the buffers.
		uint64_t restart = 0;

		if (c.lose_records) {
			// Six bursts while the module cannot run: the topic keeps the last four.
			restart = source.next_record() + 2 * source.record_interval_us();

			vyr_test::hold_queue(vyr::wq_configurations::hp_default, [&]() {
				for (int i = 0; i < 6; i++) {
					vyr_test_clock_advance(source.record_interval_us());
					source.publish_until(hrt_absolute_time());
				}
			});
			// The module reads the four before the next burst comes (a slow host may not yet have
			// run it when the hold ends, and that burst would push the oldest of them out).
			vyr_test::settle(vyr::wq_configurations::hp_default);

		} else {
			restart = source.next_record();
			source.set_scale(17.453293f / 32768.f); // 1000 deg/s full scale
		}

		// From empty buffers x's next transform (which publishes its peak) comes with the 64th
		// burst from the restart (512 samples); without the restart within 16 bursts.
		const size_t published = _recorder->records().size();
		run_for(100'000);
		ASSERT_GT(_recorder->records().size(), published);
		EXPECT_EQ(_recorder->records()[published].timestamp_sample, restart + 63 * source.record_interval_us());
		EXPECT_EQ(vyr_test::perf_value("gyro_fft: gyro FIFO data gap") - gaps, c.lose_records ? 1u : 0u);
	}
}

TEST_F(GyroFFTTest, AnInvalidLengthIsResetTo256)
{
	vyr_test::set_params({{"IMU_GYRO_FFT_LEN", 300.f}});
	RecordSource &source = start(8000.f, 8);
	EXPECT_TRUE(_logs.contains("[gyro_fft] Invalid IMU_GYRO_FFT_LEN=300, resetting")) << _logs.text();
	EXPECT_EQ(vyr_test::param_int("IMU_GYRO_FFT_LEN"), 256);

	source.set_signal(x_sines({{80.0, 1.0}}));
	run_for(300'000);
	EXPECT_FLOAT_EQ(latest().resolution_hz, 8000.f / 256.f);
	EXPECT_LT(fabsf(latest().peak_frequencies_x[0] - 80.f), 31.25f / 4.f);
}

TEST_F(GyroFFTTest, StatusShowsTheSampleRateAndNothingIsAllocatedWhileRunning)
{
	RecordSource &source = start(8000.f, 8);
	source.set_signal(x_sines({{80.0, 1.0}, {110.0, 0.5}}));
	run_for(200'000);

	vyr_test::allocation_counter_watch(vyr_test::queue_thread(vyr::wq_configurations::hp_default));
	run_for(300'000);
	vyr_test::allocation_counter_stop();
	EXPECT_EQ(vyr_test::allocation_counter_count(), 0u);

	const vyr_test::CommandResult status = vyr_test::run_entry(gyro_fft_main, "gyro_fft", "status");
	EXPECT_NE(status.out.find("INFO  [gyro_fft] gyro sample rate: 8000.000 Hz"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("gyro_fft: FFT: "), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("gyro_fft: gyro FIFO data gap: "), std::string::npos) << status.out;
}

TEST_F(GyroFFTTest, AGyroThatDoesNotExistIsReportedOnce)
{
	RecordSource &source = start(8000.f, 8);
	const uint32_t missing = vyr_test::unique_device_id();
	vyr_test::publish_selection(0, missing);
	run_for(1'500'000);

	const std::string line = "unable to find or subscribe to selected sensor (" + std::to_string(missing) + ")";
	const std::string all = _logs.text();
	EXPECT_NE(all.find(line), std::string::npos) << all;
	EXPECT_EQ(all.find(line), all.rfind(line)) << all;

	// The gyro it had stays selected.
	source.set_signal(x_sines({{80.0, 1.0}}));
	run_for(300'000);
	EXPECT_NEAR(latest().peak_frequencies_x[0], 80.f, 1.f);
}

} // namespace
