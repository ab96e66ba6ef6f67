#include "estimator_interface.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{

/* The interface with the filter left out: init only sizes the rings. */
class Interface : public EstimatorInterface
{
public:
	bool init(uint64_t timestamp) override
	{
		if (!_initialised) {
			_initialised = initialise_interface(timestamp);
		}

		return _initialised;
	}

	parameters &params() { return _params; }
	void setDtEkfAvg(float dt) { _dt_ekf_avg = dt; }
	void setMinObsInterval(uint32_t us) { _min_obs_interval_us = us; }

	RingBuffer<gnssSample> *gps() { return _gps_buffer; }
	RingBuffer<magSample> *mag() { return _mag_buffer; }
	RingBuffer<systemFlagUpdate> *systemFlags() { return _system_flag_buffer; }
	RingBuffer<dragSample> *drag() { return _drag_buffer; }
	RingBuffer<flowSample> *flow() { return _flow_buffer; }
	const RingBuffer<imuSample> &imu() const { return _imu_buffer; }
	uint64_t lastGpsPush() const { return _time_last_gps_buffer_push; }
	uint64_t lastGnssYawPush() const { return _time_last_gnss_yaw_buffer_push; }
	bool imuUpdated() const { return _imu_updated; }
};

imuSample imuAt(uint64_t time_us, float dt = 0.01f)
{
	imuSample s{};
	s.time_us = time_us;
	s.delta_vel = Vector3f(0.f, 0.f, -CONSTANTS_ONE_G * dt);
	s.delta_ang_dt = dt;
	s.delta_vel_dt = dt;
	return s;
}

TEST(EstimatorInterface, RingLengthsCoverTheLongestDelayWithinTheIndexRange)
{
	struct Case {
		float delay_max_ms;
		int32_t predict_us;
		int imu;
		int obs;
	};

	const Case cases[] = {
		{200.f, 10000, 20, 20},   // round(30) limited to the IMU length
		{25.f, 10000, 3, 3},      // ceil(2.5), min(round(3.75), 3)
		{110.f, 10000, 11, 11},
		{50.f, 20000, 3, 3},
		{5.f, 10000, 2, 2},       // at least two observation slots
		{0.f, 10000, 2, 2},
		{3000.f, 10000, 255, 255}, // clamped, not refused
		{200.f, 0, 255, 255},
		{NAN, 10000, 2, 2},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.delay_max_ms << " ms, " << c.predict_us << " us");
		uint8_t imu = 0;
		uint8_t obs = 0;
		EstimatorInterface::bufferLengths(c.delay_max_ms, c.predict_us, &imu, &obs);
		EXPECT_EQ(imu, c.imu);
		EXPECT_EQ(obs, c.obs);
	}
}

TEST(EstimatorInterface, FirstImuSampleSizesTheRingsAndStartsTheHorizon)
{
	Interface ekf;
	ekf.params().voz2_delay_max = 200.f;

	// Observations before the first IMU sample are ignored.
	gnssSample gnss{};
	gnss.time_us = 5000000;
	ekf.setGpsData(gnss);
	EXPECT_EQ(ekf.gps(), nullptr);

	ekf.setIMUData(imuAt(1000000));
	ASSERT_TRUE(ekf.initialised());
	EXPECT_EQ(ekf.imu_buffer_length(), 20);
	EXPECT_EQ(ekf.obs_buffer_length(), 20);
	EXPECT_EQ(ekf.imu().get_length(), 20);
	EXPECT_EQ(ekf.output_predictor().getOutputBufferLength(), 20);
	EXPECT_EQ(ekf.output_predictor().getOutputVertBufferLength(), 20);

	// The down-sampler's first guess of the IMU interval (5 ms) asks for two samples; the
	// horizon starts at the first sample's time.
	EXPECT_FALSE(ekf.imuUpdated());
	EXPECT_EQ(ekf.time_delayed_us(), 1000000u);
	ekf.setIMUData(imuAt(1005000, 0.005f));
	EXPECT_TRUE(ekf.imuUpdated());

	// Then a 100 Hz IMU: once the interval has settled every sample is a prediction step, and
	// the horizon trails the newest sample by the IMU ring's span.

	for (uint64_t t = 1010000; t <= 2000000; t += 10000) {
		ekf.setIMUData(imuAt(t));
	}

	EXPECT_EQ(ekf.time_latest_us(), 2000000u);
	EXPECT_EQ(ekf.time_delayed_us(), 1810000u);
	EXPECT_EQ(ekf.get_imu_sample_delayed().time_us, 1810000u);
	// (latest - delayed) / (observation slots - 1)
	EXPECT_EQ(ekf.min_obs_interval_us(), 10000u);

	// A later change of the delay setting does not resize the rings.
	ekf.params().voz2_delay_max = 50.f;
	ekf.setIMUData(imuAt(2010000));
	EXPECT_EQ(ekf.imu().get_length(), 20);
}

TEST(EstimatorInterface, ALimitedPredictionIntervalScalesItsIncrementsToKeepTheMeasuredRates)
{
	// The IMU runs steadily at `steady_dt` until one sample spans `dt`; with a 10 ms prediction
	// period every sample completes a prediction step, whose interval is limited to [5, 20] ms.
	struct Case {
		const char *name;
		float steady_dt;
		float dt;
		float limited_dt;
	};

	const Case cases[] = {
		{"a gap of 35 ms", 0.01f, 0.035f, 0.02f},
		{"a gap of 100 ms", 0.01f, 0.1f, 0.02f},
		{"a short sample of a 125 Hz IMU", 0.008f, 0.0045f, 0.005f},
		{"an interval within the limits", 0.01f, 0.015f, 0.015f},
	};

	// A turn about the vertical axis, so that the velocity increment (along it) is not rotated.
	const float yaw_rate = 0.5f;
	const float specific_force = -CONSTANTS_ONE_G;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Interface ekf;
		ASSERT_EQ(ekf.params().voz2_predict_us, 10000);

		uint64_t t = 1000000;
		auto feed = [&](float dt) {
			t += static_cast<uint64_t>(dt * 1e6f + 0.5f);
			imuSample s = imuAt(t, dt);
			s.delta_ang = Vector3f(0.f, 0.f, yaw_rate * dt);
			s.delta_vel = Vector3f(0.f, 0.f, specific_force * dt);
			ekf.setIMUData(s);
		};

		for (int i = 0; i < 100; i++) {
			feed(c.steady_dt);
		}

		ASSERT_TRUE(ekf.imuUpdated());
		feed(c.dt);
		ASSERT_TRUE(ekf.imuUpdated()) << "the sample completes a prediction step alone";

		const imuSample step = ekf.imu().get_newest();
		EXPECT_EQ(step.time_us, t);
		EXPECT_NEAR(step.delta_ang_dt, c.limited_dt, 1e-6f);
		EXPECT_NEAR(step.delta_vel_dt, c.limited_dt, 1e-6f);
		// the increments over the limited interval at the rates that were measured
		EXPECT_NEAR(step.delta_ang(2) / step.delta_ang_dt, yaw_rate, 1e-4f);
		EXPECT_NEAR(step.delta_vel(2) / step.delta_vel_dt, specific_force, 1e-3f);
		EXPECT_NEAR(Vector2f(step.delta_ang(0), step.delta_ang(1)).norm(), 0.f, 1e-7f);
		EXPECT_NEAR(Vector2f(step.delta_vel(0), step.delta_vel(1)).norm(), 0.f, 1e-6f);
	}
}

TEST(EstimatorInterface, ObservationsAreStampedWithTheirDelayAndHalfAPeriod)
{
	Interface ekf;
	ekf.params().voz2_gps_delay = 110.f;
	ekf.setIMUData(imuAt(1000000));
	ekf.setDtEkfAvg(0.01f);

	gnssSample gnss{};
	gnss.time_us = 2000000;
	ekf.setGpsData(gnss);
	ASSERT_NE(ekf.gps(), nullptr);
	EXPECT_EQ(ekf.gps()->get_length(), ekf.obs_buffer_length());
	EXPECT_EQ(ekf.gps()->get_newest().time_us, 2000000u - 115000u);
	EXPECT_EQ(ekf.lastGpsPush(), 1000000u);
	EXPECT_EQ(ekf.lastGnssYawPush(), 0u) << "no heading in this sample";

	gnss.time_us = 2200000;
	gnss.yaw = 0.5f;
	ekf.setGpsData(gnss);
	EXPECT_EQ(ekf.lastGnssYawPush(), 1000000u);

	// System flags carry no delay of their own.
	systemFlagUpdate flags{};
	flags.time_us = 2000000;
	ekf.setSystemFlagData(flags);
	ASSERT_NE(ekf.systemFlags(), nullptr);
	EXPECT_EQ(ekf.systemFlags()->get_newest().time_us, 2000000u - 5000u);

	// A sample whose delayed time would precede the clock's start is dropped.
	gnss.time_us = 100000;
	ekf.setGpsData(gnss);
	EXPECT_EQ(ekf.gps()->entries(), 2);
}

TEST(EstimatorInterface, FastSensorsAreThinnedToTheMinimumObservationInterval)
{
	Interface ekf;
	ekf.setIMUData(imuAt(1000000));
	ekf.setDtEkfAvg(0.01f);
	ekf.setMinObsInterval(10500);

	// A 100 Hz magnetometer keeps about every other sample.
	int kept = 0;

	for (int i = 0; i < 100; i++) {
		magSample mag{};
		mag.time_us = 2000000 + static_cast<uint64_t>(i) * 10000;
		ekf.setMagData(mag);
		kept += (ekf.mag()->get_newest().time_us == mag.time_us - 5000) ? 1 : 0;
	}

	EXPECT_EQ(kept, 50);

	// Each kept sample is at least the interval after the previous one.
	const RingBuffer<magSample> &ring = *ekf.mag();
	uint8_t index = ring.get_oldest_index();

	for (int i = 0; i + 1 < ring.entries(); i++) {
		const uint8_t next = static_cast<uint8_t>((index + 1) % ring.get_length());
		EXPECT_GE(ring[next].time_us - ring[index].time_us, 10500u);
		index = next;
	}

	// Optical flow rings are as long as the IMU ring.
	flowSample flow{};
	flow.time_us = 3000000;
	ekf.setOpticalFlowData(flow);
	ASSERT_NE(ekf.flow(), nullptr);
	EXPECT_EQ(ekf.flow()->get_length(), ekf.imu_buffer_length());
}

TEST(EstimatorInterface, DragSamplesAverageCleanImuSamplesAndAClipDiscardsThePartialOne)
{
	Interface ekf;
	ekf.params().voz2_drag_ctrl = 1;
	ekf.params().voz2_delay_max = 200.f;

	auto raw = [](uint64_t time_us, float ax, bool clipped) {
		imuSample s = imuAt(time_us, 0.001f);
		s.delta_vel(0) = ax * 0.001f;
		s.delta_vel(1) = -2.f * ax * 0.001f;
		s.delta_vel_clipping[2] = clipped;
		return s;
	};

	uint64_t t = 1000000;

	// max(5, ceil(20 / 20)) = 5 raw samples make one drag sample
	for (int i = 0; i < 3; i++) { ekf.setIMUData(raw(t += 1000, 100.f, false)); }

	ekf.setIMUData(raw(t += 1000, 100.f, true));
	ASSERT_NE(ekf.drag(), nullptr);
	EXPECT_EQ(ekf.drag()->entries(), 0);

	const uint64_t first_clean = t + 1000;

	for (int i = 0; i < 5; i++) { ekf.setIMUData(raw(t += 1000, 1.f + i, false)); }

	ASSERT_EQ(ekf.drag()->entries(), 1);
	const dragSample drag = ekf.drag()->get_newest();
	EXPECT_NEAR(drag.accelXY(0), 3.f, 1e-4f);  // mean of 1 .. 5, nothing of the clipped part
	EXPECT_NEAR(drag.accelXY(1), -6.f, 1e-4f);
	EXPECT_EQ(drag.time_us, first_clean + 2000) << "mean time, no delay subtracted";
}

} // namespace
