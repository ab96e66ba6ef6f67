// The acceleration filter on nav_and_controllers, fed by raw accelerometer records on the test
// clock: wake-ups at the integration rate with every sample filtered, the calibrated and
// bias-corrected value, when a cutoff change reconfigures the filter, skipped bad samples, and an
// accelerometer that does not exist.

#include "VehicleAcceleration.hpp"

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
using sensors::VehicleAcceleration;
using vyr_test::RecordSource;

const Vector3f kGravity{0.f, 0.f, -9.80665f};

class VehicleAccelerationTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		vyr_test_clock_advance(4'000'000);
		vyr_test::publish_selection(0, 0);
		_logs.clear();
	}

	void TearDown() override
	{
		// Stopped from the test thread: the queue is settled, so no run is in progress.
		vyr_test::settle(vyr::wq_configurations::nav_and_controllers);
		_va.reset();
		_recorder.reset();
		_source.reset();
	}

	RecordSource &add_source(float rate_hz = 1000.f)
	{
		RecordSource::Config config;
		config.kind = RecordSource::Kind::Accel;
		config.sample_rate_hz = rate_hz;
		_source = std::make_unique<RecordSource>(config);
		return *_source;
	}

	void start()
	{
		if (_source) {
			_source->publish_until(hrt_absolute_time());
		}

		_recorder = std::make_unique<vyr_test::Recorder<vehicle_acceleration_s>>(ORB_ID(vehicle_acceleration));
		_va = std::make_unique<VehicleAcceleration>();
		ASSERT_TRUE(_va->Start());
		vyr_test::settle(vyr::wq_configurations::nav_and_controllers);
	}

	void run_for(uint64_t us)
	{
		vyr_test::run_records({_source.get()}, vyr::wq_configurations::nav_and_controllers, us);
	}

	std::vector<vehicle_acceleration_s> since(uint64_t t) const
	{
		std::vector<vehicle_acceleration_s> out;

		for (const vehicle_acceleration_s &r : _recorder->records()) {
			if (r.timestamp_sample >= t) { out.push_back(r); }
		}

		return out;
	}

	std::unique_ptr<RecordSource> _source;
	std::unique_ptr<vyr_test::Recorder<vehicle_acceleration_s>> _recorder;
	std::unique_ptr<VehicleAcceleration> _va;
	vyr_test::LogLines _logs;
};

// A 20 Hz vibration on top of gravity, on every axis.
Vector3f vibration(double t)
{
	const float v = static_cast<float>(sin(2.0 * M_PI * 20.0 * t));
	return kGravity + Vector3f{v, 0.5f * v, -v};
}

TEST_F(VehicleAccelerationTest, EveryFifthRecordWakesItAndEverySampleIsFiltered)
{
	// IMU_INTEG_RATE 200 (the default) on 1 kHz records: a wake-up every 5 records, one output
	// each, the low-pass (30 Hz) having run on every sample.
	RecordSource &source = add_source(1000.f);
	source.set_signal(vibration);
	vyr_test::publish_selection(source.device_id(), 0);
	start();
	run_for(200'000);

	const uint32_t runs = _va->run_count();
	const uint64_t t0 = hrt_absolute_time();
	run_for(1'000'000);
	EXPECT_NEAR(static_cast<double>(_va->run_count() - runs), 200.0, 2.0);

	const std::vector<vehicle_acceleration_s> published = since(t0);
	ASSERT_NEAR(static_cast<double>(published.size()), 200.0, 2.0);

	for (size_t i = 1; i < published.size(); i++) {
		EXPECT_EQ(published[i].timestamp_sample - published[i - 1].timestamp_sample, 5000u);
	}

	// The reference filter over every sample, started from the state of a steady input long
	// before: the transient of the filter's own start has died away by then.
	math::LowPassFilter2p<Vector3f> reference(1000.f, 30.f);
	const uint64_t first = published.front().timestamp_sample - 300'000;
	reference.reset(vibration(static_cast<double>(first) * 1e-6));
	Vector3f expected;
	size_t index = 0;

	for (uint64_t t = first + 1000; t <= published.back().timestamp_sample; t += 1000) {
		expected = reference.apply(vibration(static_cast<double>(t) * 1e-6));

		if (index < published.size() && published[index].timestamp_sample == t) {
			for (int i = 0; i < 3; i++) {
				EXPECT_NEAR(published[index].xyz[i], expected(i), 2e-4f) << t;
			}

			index++;
		}
	}

	EXPECT_EQ(index, published.size());
}

TEST_F(VehicleAccelerationTest, TheOutputIsTheCalibratedInputWithoutTheSelectedAccelerometersBias)
{
	RecordSource &source = add_source(1000.f);
	vyr_test::set_params({{"SENS_BOARD_ROT", static_cast<float>(ROTATION_YAW_90)},
		{"CAL_ACC0_ID", static_cast<float>(source.device_id())}, {"CAL_ACC0_PRIO", 50.f},
		{"CAL_ACC0_XOFF", 0.2f}, {"CAL_ACC0_XSCALE", 1.1f}});
	source.set_signal(vyr_test::constant_signal(Vector3f{1.2f, -0.5f, -9.8f}));
	vyr_test::publish_selection(source.device_id(), 0);
	vEDO::PublicationMulti<estimator_sensor_bias_s> estimator{ORB_ID(estimator_sensor_bias)};
	vyr_test::publish_selector_status(static_cast<uint8_t>(estimator.get_instance()));
	vyr_test::publish_sensor_bias(estimator, 0, Vector3f{}, source.device_id(), Vector3f{0.1f, 0.2f, 0.3f});
	start();
	run_for(500'000);

	// R(yaw 90) * ((1.2 - 0.2) * 1.1, -0.5, -9.8) = (0.5, 1.1, -9.8); minus the bias.
	ASSERT_FALSE(_recorder->records().empty());
	const vehicle_acceleration_s last = _recorder->records().back();
	EXPECT_NEAR(last.xyz[0], 0.4f, 1e-4f);
	EXPECT_NEAR(last.xyz[1], 0.9f, 1e-4f);
	EXPECT_NEAR(last.xyz[2], -10.1f, 1e-4f);

	// A bias of another accelerometer is not removed.
	vyr_test::publish_sensor_bias(estimator, 0, Vector3f{}, vyr_test::unique_device_id(), Vector3f{1.f, 1.f, 1.f});
	run_for(200'000);
	EXPECT_NEAR(_recorder->records().back().xyz[0], 0.5f, 1e-4f);
	EXPECT_NEAR(_recorder->records().back().xyz[2], -9.8f, 1e-4f);

	std::string status;
	{
		vyr_test::StdoutCapture capture;
		_va->PrintStatus();
		status = capture.text();
	}
	EXPECT_NE(status.find("[vehicle_acceleration] selected sensor: " + std::to_string(source.device_id())
			      + ", rate: 1000.0 Hz, estimated bias: [0.0000 0.0000 0.0000]"), std::string::npos) << status;
}

TEST_F(VehicleAccelerationTest, OnlyACutoffChangeAboveATenthOfAHertzReconfiguresTheFilter)
{
	struct Case {
		const char *name;
		float cutoff_hz;
		bool reconfigured;
	};

	const Case cases[] {
		{"0.05 Hz higher", 30.05f, false},
		{"0.2 Hz higher", 30.2f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		RecordSource &source = add_source(1000.f);
		source.set_signal(vibration);
		vyr_test::publish_selection(source.device_id(), 0);
		start();
		// Parameter changes are read at most once a second.
		run_for(1'100'000);

		// The filter as it runs without any change, from here on.
		const std::vector<vehicle_acceleration_s> before = since(0);
		ASSERT_FALSE(before.empty());
		vyr_test::change_param("IMU_ACCEL_CUTOFF", c.cutoff_hz);
		const uint64_t t_change = hrt_absolute_time();
		run_for(100'000);

		// Rebuild the unchanged filter's outputs from a steady start long before.
		math::LowPassFilter2p<Vector3f> unchanged(1000.f, 30.f);
		const uint64_t first = before.back().timestamp_sample - 500'000;
		unchanged.reset(vibration(static_cast<double>(first) * 1e-6));
		float largest_difference = 0.f;
		const std::vector<vehicle_acceleration_s> after = since(t_change);
		ASSERT_FALSE(after.empty());
		size_t index = 0;

		for (uint64_t t = first + 1000; t <= after.back().timestamp_sample; t += 1000) {
			const Vector3f expected = unchanged.apply(vibration(static_cast<double>(t) * 1e-6));

			if (index < after.size() && after[index].timestamp_sample == t) {
				largest_difference = std::max(largest_difference, fabsf(after[index].xyz[0] - expected(0)));
				index++;
			}
		}

		if (c.reconfigured) {
			EXPECT_GT(largest_difference, 2e-3f);

		} else {
			EXPECT_LT(largest_difference, 2e-4f);
		}
	}
}

TEST_F(VehicleAccelerationTest, NonFiniteSamplesAreSkipped)
{
	RecordSource &source = add_source(1000.f);
	vyr_test::publish_selection(source.device_id(), 0);
	source.set_signal([](double t) {
		// Every 7th millisecond a NaN on x.
		const long ms = lround(t * 1000.0);
		return Vector3f{ms % 7 == 0 ? NAN : 1.f, 2.f, -9.f};
	});
	start();
	run_for(500'000);

	ASSERT_GT(_recorder->records().size(), 80u);

	for (const vehicle_acceleration_s &r : since(hrt_absolute_time() - 300'000)) {
		EXPECT_NEAR(r.xyz[0], 1.f, 1e-5f);
		EXPECT_NEAR(r.xyz[1], 2.f, 1e-5f);
	}
}

TEST_F(VehicleAccelerationTest, AnAccelerometerThatDoesNotExistIsReportedAndNothingIsPublished)
{
	RecordSource &source = add_source(1000.f);
	const uint32_t missing = vyr_test::unique_device_id();
	vyr_test::publish_selection(missing, 0);
	start();
	run_for(300'000);

	const std::string line = "[sensors] unable to find or subscribe to selected sensor (" + std::to_string(missing) + ")";
	EXPECT_TRUE(_logs.contains(line.c_str())) << _logs.text();
	EXPECT_TRUE(_recorder->records().empty());

	// Reported once, though looked for at every run.
	const std::string all = _logs.text();
	EXPECT_EQ(all.find(line), all.rfind(line)) << all;

	// Then the voter names one that exists.
	vyr_test::publish_selection(source.device_id(), 0);
	run_for(100'000);
	EXPECT_FALSE(_recorder->records().empty());

	vyr_test::allocation_counter_watch(vyr_test::queue_thread(vyr::wq_configurations::nav_and_controllers));
	run_for(200'000);
	vyr_test::allocation_counter_stop();
	EXPECT_EQ(vyr_test::allocation_counter_count(), 0u);
}

} // namespace
