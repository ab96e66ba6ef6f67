// The optical-flow aggregation on flow, gyro and distance records of the test clock: the
// publication interval, the sensor limits against the parameters, the mounting rotation of flow
// and of the sensor's own gyro, the IMU gyro integrated over each record's window, the choice and
// loss of a downward range finder, the velocity published only with a range, and no allocation.

#include "VehicleOpticalFlow.hpp"

#include "../test_support/environment_sources.hpp"
#include "../test_support/gyro_test_sources.hpp"
#include "../test_support/sensors_test_bench.hpp"

#include <support/allocation_counter.h>
#include <support/test_params.h>
#include <support/topic_watch.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

using matrix::Vector3f;
using sensors::VehicleOpticalFlow;
using vyr_test::PeriodicSource;
using vyr_test::RecordSourceOf;

using vyr_test::kEnvironmentQueue;
const uint32_t kFlow = vyr_test::make_device_id(1, 1, 0x42, 0xBC);
const uint32_t kGyro = vyr_test::make_device_id(2, 1, 7, 0x37);

// What the flow sensor reports in each 10 ms record.
struct FlowState {
	float flow_x{0.01f};
	float flow_y{0.f};
	bool own_gyro{false};
	Vector3f delta_angle{};
	float distance{NAN};
	float max_flow_rate{20.f};
	uint8_t quality{200};
};

class VehicleOpticalFlowTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		vyr_test_clock_advance(2'000'000);
	}

	void TearDown() override
	{
		vyr_test::settle(kEnvironmentQueue);

		if (_flow) {
			_flow->Stop();
			vyr_test::settle(kEnvironmentQueue);
			_flow.reset();
		}

		_sources.clear();
	}

	void add_flow_sensor()
	{
		FlowState *state = &_state;
		_sources.push_back(std::make_unique<RecordSourceOf<sensor_optical_flow_s>>(ORB_ID::sensor_optical_flow, 100.f,
		[state](sensor_optical_flow_s & f, uint64_t t) {
			f.timestamp_sample = t;
			f.device_id = kFlow;
			f.pixel_flow[0] = state->flow_x;
			f.pixel_flow[1] = state->flow_y;
			f.delta_angle_available = state->own_gyro;
			state->delta_angle.copyTo(f.delta_angle);
			f.distance_available = isfinite(state->distance);
			f.distance_m = state->distance;
			f.integration_timespan_us = 10'000;
			f.quality = state->quality;
			f.max_flow_rate = state->max_flow_rate;
			f.min_ground_distance = 0.05f;
			f.max_ground_distance = 150.f;
		}, hrt_absolute_time() + 10'000));
	}

	// A 1 kHz gyro with a constant rate, named by sensor_selection; its samples fall half a
	// millisecond between the flow records' times, so that each 10 ms window holds 10 of them
	// whichever record the module sees first.
	void add_gyro(const Vector3f &rate)
	{
		_sources.push_back(std::make_unique<RecordSourceOf<sensor_gyro_s>>(ORB_ID::sensor_gyro, 1000.f,
		[rate](sensor_gyro_s & g, uint64_t t) {
			g.timestamp_sample = t;
			g.device_id = kGyro;
			g.x = rate(0);
			g.y = rate(1);
			g.z = rate(2);
			g.samples = 1;
		}, hrt_absolute_time() + 500));
		run_for(10'000);
		vyr_test::publish_selection(0, kGyro);
	}

	RecordSourceOf<distance_sensor_s> &add_range_finder(uint8_t orientation, float *distance)
	{
		auto source = std::make_unique<RecordSourceOf<distance_sensor_s>>(ORB_ID::distance_sensor, 50.f,
		[orientation, distance](distance_sensor_s & d, uint64_t t) {
			d.device_id = 0x1234;
			d.min_distance = 0.1f;
			d.max_distance = 20.f;
			d.current_distance = *distance;
			d.orientation = orientation;
			d.signal_quality = -1;
		}, hrt_absolute_time() + 3'000);
		RecordSourceOf<distance_sensor_s> &ref = *source;
		_sources.push_back(std::move(source));
		return ref;
	}

	void start()
	{
		_flow = std::make_unique<VehicleOpticalFlow>();
		ASSERT_TRUE(_flow->Start());
		vyr_test::settle(kEnvironmentQueue);
	}

	void run_for(uint64_t us)
	{
		std::vector<PeriodicSource *> sources;

		for (auto &s : _sources) {
			sources.push_back(s.get());
		}

		vyr_test::step_records(sources, kEnvironmentQueue, us);
	}

	FlowState _state;
	std::vector<std::unique_ptr<PeriodicSource>> _sources;
	std::unique_ptr<VehicleOpticalFlow> _flow;
};

TEST_F(VehicleOpticalFlowTest, PublishesEverySecondRecordAt70HzWithTheLimitsOfSensorAndParameters)
{
	struct Case {
		float sensor_max_flow_rate;
		float expected;
	};
	const Case cases[] {{20.f, 8.f}, {5.f, 5.f}, {NAN, 8.f}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.sensor_max_flow_rate);
		param_reset_all();
		_state = FlowState{};
		_state.max_flow_rate = c.sensor_max_flow_rate;
		_state.own_gyro = true;
		add_flow_sensor();
		vyr_test::TopicRecorder<vehicle_optical_flow_s> published(ORB_ID(vehicle_optical_flow));
		start();
		run_for(1'000'000);

		// 20 ms (two records) is the first accumulation reaching 1 / 70 Hz.
		const std::vector<vehicle_optical_flow_s> out = published.take();
		ASSERT_GE(out.size(), 48u);
		ASSERT_LE(out.size(), 51u);

		for (size_t i = 1; i < out.size(); i++) {
			EXPECT_EQ(out[i].integration_timespan_us, 20'000u);
			EXPECT_EQ(out[i].timestamp_sample - out[i - 1].timestamp_sample, 20'000u);
			EXPECT_NEAR(out[i].pixel_flow[0], 0.02f, 1e-6f);
			EXPECT_EQ(out[i].quality, 200);
		}

		EXPECT_EQ(out.back().device_id, kFlow);
		EXPECT_FLOAT_EQ(out.back().max_flow_rate, c.expected);
		// The sensor's 0.05 m is below SENS_FLOW_MINHGT 0.08 and its 150 m above SENS_FLOW_MAXHGT 100.
		EXPECT_FLOAT_EQ(out.back().min_ground_distance, 0.08f);
		EXPECT_FLOAT_EQ(out.back().max_ground_distance, 100.f);
		EXPECT_TRUE(isnan(out.back().distance_m));
		TearDown();
	}
}

TEST_F(VehicleOpticalFlowTest, TheMountingRotationTurnsFlowAndTheSensorsOwnDeltaAngle)
{
	struct Case {
		int32_t rotation;
		float flow_x, flow_y;     // published, per 20 ms, for a flow of (0.01, 0) per record
		float angle_x, angle_y;   // published, for an own delta angle of (0.003, 0) per record
	};
	const Case cases[] {
		{0, 0.02f, 0.f, 0.006f, 0.f},
		{2, 0.f, 0.02f, 0.f, 0.006f},     // yaw 90
		{4, -0.02f, 0.f, -0.006f, 0.f},   // yaw 180
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.rotation);
		param_reset_all();
		vyr_test::set_params({{"SENS_FLOW_ROT", static_cast<float>(c.rotation)}});
		_state = FlowState{};
		_state.own_gyro = true;
		_state.delta_angle = Vector3f{0.003f, 0.f, 0.001f};
		add_flow_sensor();
		// An IMU gyro turning fast: not used while the sensor has its own.
		add_gyro(Vector3f{1.f, 1.f, 1.f});
		vyr_test::TopicRecorder<vehicle_optical_flow_s> published(ORB_ID(vehicle_optical_flow));
		start();
		run_for(500'000);

		const std::vector<vehicle_optical_flow_s> out = published.take();
		ASSERT_GT(out.size(), 10u);
		const vehicle_optical_flow_s &last = out.back();
		EXPECT_NEAR(last.pixel_flow[0], c.flow_x, 1e-6f);
		EXPECT_NEAR(last.pixel_flow[1], c.flow_y, 1e-6f);
		EXPECT_NEAR(last.delta_angle[0], c.angle_x, 1e-6f);
		EXPECT_NEAR(last.delta_angle[1], c.angle_y, 1e-6f);
		EXPECT_NEAR(last.delta_angle[2], 0.002f, 1e-6f);
		TearDown();
	}
}

TEST_F(VehicleOpticalFlowTest, WithoutItsOwnGyroTheSelectedImuGyroIsIntegratedOverTheWindow)
{
	add_flow_sensor();
	add_gyro(Vector3f{0.1f, -0.2f, 0.3f});
	vyr_test::TopicRecorder<vehicle_optical_flow_s> published(ORB_ID(vehicle_optical_flow));
	start();
	run_for(1'000'000);

	const std::vector<vehicle_optical_flow_s> out = published.take();
	ASSERT_GT(out.size(), 40u);

	// Two windows of 10 ms at a constant rate: the rate times 20 ms.
	for (size_t i = 5; i < out.size(); i++) {
		EXPECT_NEAR(out[i].delta_angle[0], 0.002f, 1e-4f) << i;
		EXPECT_NEAR(out[i].delta_angle[1], -0.004f, 1e-4f) << i;
		EXPECT_NEAR(out[i].delta_angle[2], 0.006f, 1e-4f) << i;
	}
}

TEST_F(VehicleOpticalFlowTest, OnlyADownwardRangeFinderIsUsedAndItIsDroppedAfterOneSecondOfSilence)
{
	_state.own_gyro = true;
	add_flow_sensor();
	float forward_distance = 7.f;
	float down_distance = 2.f;
	add_range_finder(distance_sensor_s::ROTATION_FORWARD_FACING, &forward_distance);
	vyr_test::TopicRecorder<vehicle_optical_flow_s> published(ORB_ID(vehicle_optical_flow));
	vyr_test::TopicRecorder<vehicle_optical_flow_vel_s> velocity(ORB_ID(vehicle_optical_flow_vel));
	start();
	run_for(500'000);

	// Facing forward: never a range, and no velocity.
	std::vector<vehicle_optical_flow_s> out = published.take();
	ASSERT_FALSE(out.empty());
	EXPECT_TRUE(isnan(out.back().distance_m));
	EXPECT_TRUE(velocity.take().empty());

	RecordSourceOf<distance_sensor_s> &down = add_range_finder(distance_sensor_s::ROTATION_DOWNWARD_FACING,
			&down_distance);
	run_for(500'000);
	out = published.take();
	ASSERT_FALSE(out.empty());
	EXPECT_FLOAT_EQ(out.back().distance_m, 2.f);

	// Flow of 0.02 rad per 20 ms about x with no rotation, at 2 m: 2 m/s along y (body), with
	// the rates of the published flow.
	const std::vector<vehicle_optical_flow_vel_s> vel = velocity.take();
	ASSERT_FALSE(vel.empty());
	EXPECT_NEAR(vel.back().vel_body[0], 0.f, 1e-4f);
	EXPECT_NEAR(vel.back().vel_body[1], -2.f, 1e-4f);
	EXPECT_NEAR(vel.back().flow_rate_uncompensated[0], -1.f, 1e-4f);
	EXPECT_NEAR(vel.back().flow_rate_compensated[0], -1.f, 1e-4f);
	EXPECT_TRUE(isnan(vel.back().vel_ne[0]));

	// Silent for more than a second: no range any more.
	down.set_stopped(true);
	run_for(1'300'000);
	published.take();
	velocity.take();
	run_for(200'000);
	out = published.take();
	ASSERT_FALSE(out.empty());
	EXPECT_TRUE(isnan(out.back().distance_m));
	EXPECT_TRUE(velocity.take().empty());
}

TEST_F(VehicleOpticalFlowTest, ACycleAllocatesNothing)
{
	add_flow_sensor();
	add_gyro(Vector3f{0.1f, 0.f, 0.f});
	float down_distance = 2.f;
	add_range_finder(distance_sensor_s::ROTATION_DOWNWARD_FACING, &down_distance);
	start();
	run_for(500'000);

	vyr_test::allocation_counter_watch(vyr_test::queue_thread(kEnvironmentQueue));
	run_for(500'000);
	vyr_test::allocation_counter_stop();
	EXPECT_EQ(vyr_test::allocation_counter_count(), 0u);
}

} // namespace
