/*
 * Checks the flow fusion by driving its control step with hand-made samples. A derived filter is
 * prepared so that flow may start; each step sets the time, queues one sample and runs the control
 * method once, and the tests then read flags, states and aid source values directly. Because a
 * start needs more than ten samples, tests of a running flow either step through them or preset
 * the counter and the active flag.
 */
#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{
constexpr uint64_t kFlowT0 = 20000000;   // us
constexpr uint64_t kFlowStep = 40000; // 25 Hz
constexpr float kAltitude = 100.f;

/* A filter flying level 2 m above valid terrain, flow enabled, samples pushed by hand. */
class FlowFilter : public TestEkf
{
public:
	FlowFilter()
	{
		setTime(kFlowT0);
		initialiseCovariance();
		_gpos.setAltitude(kAltitude);
		_state.pos(2) = -kAltitude;
		// Height above ground is terrain plus altitude: -98 + 100 = 2 m.
		_state.terrain = 2.f - kAltitude;
		_params.voz2_of_ctrl = 1;
		_params.voz2_hgt_ref = 0;
		_height_sensor_ref = HeightSensor::BARO;
		_control_status.flags.tilt_align = true;
		_control_status.flags.in_air = true;
		_control_status_prev = _control_status;
		_terrain_valid = true;
		_time_last_terrain_fuse = kFlowT0;
	}

	static flowSample sample(uint64_t t, const Vector2f &flow_rate, const Vector3f &gyro = Vector3f(),
				 uint8_t quality = 255)
	{
		flowSample s{};
		s.time_us = t;
		s.flow_rate = flow_rate;
		s.gyro_rate = gyro;
		s.quality = quality;
		return s;
	}

	/* One step at the sample's time with the IMU rate `rate`. */
	void stepWith(const flowSample &s, const Vector3f &rate = Vector3f())
	{
		setTime(s.time_us);

		if (_flow_buffer == nullptr) {
			_flow_buffer = new RingBuffer<flowSample>(12);
		}

		// Queued before the control call so that the same step can take it; the IMU sample carries
		// the same time stamp.
		_flow_buffer->push(s);
		beginStep();
		controlOpticalFlowFusion(imuSampleOf(s.time_us, rate, kLevelForce, 0.01f));
	}

	/* Flow as the sensor sees the current velocity (no rotation). */
	Vector2f consistentFlow() const { return predictFlow(Vector3f()); }
};

TEST(OpticalFlow, NoiseRunsFromTheBestQualityNoiseToTheWorstWithAFloorOf005)
{
	struct Case {
		float n_min;
		float n_max;
		uint8_t quality;
		float expected_sigma;
	};
	// The third and fourth cases put one noise under the floor. Quality 128 lies halfway, at 127 /
	// 254, and quality 0 is below the minimum of 1 and is limited to the worst noise.
	const Case cases[] = {
		{0.15f, 0.5f, 255, 0.15f},
		{0.15f, 0.5f, 1, 0.5f},
		{0.01f, 0.5f, 255, 0.05f},
		{0.15f, 0.02f, 1, 0.05f},
		{0.15f, 0.5f, 128, 0.15f * (127.f / 254.f) + 0.5f * (127.f / 254.f)},
		{0.15f, 0.5f, 0, 0.5f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.n_min << " " << c.n_max << " " << int(c.quality));
		TestEkf ekf;
		ekf._params.voz2_of_n_min = c.n_min;
		ekf._params.voz2_of_n_max = c.n_max;
		ekf._params.voz2_of_qmin = 1;
		EXPECT_NEAR(ekf.calcOptFlowMeasVar(FlowFilter::sample(0, Vector2f(), Vector3f(), c.quality)),
			    c.expected_sigma * c.expected_sigma, 1e-6f);
	}

	// a minimum quality of 255 leaves no span: the worst noise
	TestEkf ekf;
	ekf._params.voz2_of_qmin = 255;
	// The noise parameters keep their defaults here, so the expected 0.25 is the square of a worst
	// noise of 0.5 rad/s.
	EXPECT_FLOAT_EQ(ekf.calcOptFlowMeasVar(FlowFilter::sample(0, Vector2f(), Vector3f(), 255)), 0.25f);
}

TEST(OpticalFlow, AMissingSensorGyroIsReplacedByTheImuRate)
{
	const Vector3f imu_rate(0.1f, 0.2f, 0.3f);
	// Holds while the gyro bias state is zero, as the control method subtracts that bias before
	// negating.
	const Vector3f ref = -imu_rate;
	struct Case {
		const char *name;
		Vector3f gyro;
		int32_t source;
		Vector3f expected;
	};
	const Case cases[] = {
		{"x not finite: all three", Vector3f(NAN, 0.5f, 0.6f), 0, ref},
		{"y not finite: all three", Vector3f(0.4f, NAN, 0.6f), 0, ref},
		{"z alone not finite: z only", Vector3f(0.4f, 0.5f, NAN), 0, Vector3f(0.4f, 0.5f, ref(2))},
		{"all finite: kept", Vector3f(0.4f, 0.5f, 0.6f), 0, Vector3f(0.4f, 0.5f, 0.6f)},
		{"internal source: always the IMU", Vector3f(0.4f, 0.5f, 0.6f), 1, ref},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		FlowFilter ekf;
		ekf._params.voz2_of_gyr_src = c.source;
		ekf.stepWith(FlowFilter::sample(kFlowT0, Vector2f(), c.gyro), imu_rate);

		for (unsigned i = 0; i < 3; i++) {
			EXPECT_FLOAT_EQ(ekf.getFlowGyro()(i), c.expected(i)) << i;
		}

		EXPECT_FLOAT_EQ(ekf.getFlowRefBodyRate()(2), ref(2));
	}
}

TEST(OpticalFlow, WithTheRangeAsHeightReferenceFlowNeverMovesTheTerrain)
{
	struct Case {
		HeightSensor reference;
		bool terrain_moves;
	};
	const Case cases[] = {{HeightSensor::RANGE, false}, {HeightSensor::BARO, true}};

	for (const Case &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.reference));
		FlowFilter ekf;
		ekf._height_sensor_ref = c.reference;
		ekf._state.vel = Vector3f(1.f, 0.f, 0.f);
		// Gives flow room to move the terrain, so that an unchanged value in the range case comes
		// from the zeroed gain and not from a tiny variance.
		ekf.P(State::terrain.idx, State::terrain.idx) = 1.f;
		const float terrain_before = ekf._state.terrain;
		uint64_t t = kFlowT0;

		// the sensor sees 20 % less flow than the estimate predicts: it starts, then corrects
		for (int i = 0; i < 20; i++, t += kFlowStep) {
			// Predicted anew at each step, so the flow stays 20 % short: at first -0.4 instead of
			// -0.5 rad/s on y, for 1 m/s at 2 m. The eleventh step resets the velocity, later ones
			// fuse.
			ekf.stepWith(FlowFilter::sample(t, ekf.consistentFlow() * 0.8f));
		}

		ASSERT_TRUE(ekf._control_status.flags.opt_flow);
		ASSERT_TRUE(ekf._aid_src_optical_flow.fused);
		EXPECT_EQ(ekf._control_status.flags.opt_flow_terrain, c.terrain_moves);

		if (c.terrain_moves) {
			EXPECT_NE(ekf._state.terrain, terrain_before);

		} else {
			EXPECT_EQ(ekf._state.terrain, terrain_before);
		}
	}
}

TEST(OpticalFlow, NoStartWithoutAnythingToScaleTheFlowWith)
{
	struct Case {
		const char *name;
		bool gnss_vel;
		bool terrain_valid;
		HeightSensor reference;
		bool starts;
	};
	// The range reference starts with neither aiding nor terrain because that guard applies only
	// where flow may move the terrain.
	const Case cases[] = {
		{"no aiding, terrain invalid, barometer reference", false, false, HeightSensor::BARO, false},
		{"GNSS velocity", true, false, HeightSensor::BARO, true},
		{"terrain valid", false, true, HeightSensor::BARO, true},
		{"range reference", false, false, HeightSensor::RANGE, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		FlowFilter ekf;
		ekf._control_status.flags.gnss_vel = c.gnss_vel;
		ekf._terrain_valid = c.terrain_valid;
		ekf._height_sensor_ref = c.reference;
		uint64_t t = kFlowT0;

		// the first ten samples only fill the filters
		for (int i = 0; i < 10; i++, t += kFlowStep) {
			ekf.stepWith(FlowFilter::sample(t, Vector2f()));
			ASSERT_FALSE(ekf._control_status.flags.opt_flow);
		}

		// The sample counter reaches 11 here, the first value above the limit of ten.
		ekf.stepWith(FlowFilter::sample(t, Vector2f()));
		EXPECT_EQ(ekf._control_status.flags.opt_flow, c.starts);
		EXPECT_EQ(ekf._control_status.flags.opt_flow_terrain, c.starts && (c.reference != HeightSensor::RANGE));
	}
}

TEST(OpticalFlow, AYInnovationThatFailsItsGateAfterTheXUpdateIsNotFused)
{
	FlowFilter ekf;
	// Lets the 6 rad/s error pass the magnitude check, so that the innovation gate decides.
	ekf._flow_max_rate = 10.f;
	ekf._state.vel = Vector3f(1.f, 1.f, 0.f);
	ekf._control_status.flags.opt_flow = true;
	ekf._flow_counter = 20;
	// an uncertain terrain: x, which also observes it, shrinks the y variance a lot
	ekf.P(State::terrain.idx, State::terrain.idx) = 100.f;

	// At 2 m with 1 m/s on both axes the prediction is (0.5, -0.5). A terrain deviation of 10 m,
	// scaled by v / h^2 = 0.25, adds about 2.5 rad/s of uncertainty per axis, which helps the y
	// error of 6 through the first gate.
	const Vector2f predicted = ekf.consistentFlow();
	ekf.stepWith(FlowFilter::sample(kFlowT0, Vector2f(predicted(0), predicted(1) - 6.f)));

	const estimator_aid_source2d_s &aid_src = ekf._aid_src_optical_flow;
	EXPECT_FALSE(aid_src.innovation_rejected); // both axes passed at first
	EXPECT_TRUE(aid_src.fused);
	EXPECT_GT(aid_src.test_ratio[1], 1.f);
	EXPECT_FALSE(ekf._innov_check_fail_status.flags.reject_optflow_X);
	EXPECT_TRUE(ekf._innov_check_fail_status.flags.reject_optflow_Y);
	// the velocity y observes (north) kept what x fusion left: y was not fused
	EXPECT_NEAR(ekf._state.vel(0), 1.f, 0.05f);
}

TEST(OpticalFlow, ARequiredFlowThatStopsFusingResetsTheVelocityAndAnUnrequiredOneStops)
{
	struct Case {
		bool gnss_vel;
		bool still_active;
	};
	// Without GNSS velocity flow is the only aiding, so the timeout resets the velocity and flow
	// stays active. With it flow is not required and stops.
	const Case cases[] = {{false, true}, {true, false}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.gnss_vel);
		FlowFilter ekf;
		ekf._control_status.flags.gnss_vel = c.gnss_vel;
		ekf._control_status.flags.opt_flow = true;
		ekf._flow_counter = 20;
		ekf._aid_src_optical_flow.time_last_fuse = kFlowT0;
		// A velocity deviation of 0.1 m/s is only 0.05 rad/s at 2 m, far below the 0.9 rad/s
		// pushed in.
		ekf.P(State::vel.idx, State::vel.idx) = 0.01f;
		ekf.P(State::vel.idx + 1, State::vel.idx + 1) = 0.01f;
		uint64_t t = kFlowT0;

		// 0.9 rad/s while the estimate says the vehicle hovers: rejected, for more than a second
		for (int i = 0; i < 30; i++, t += kFlowStep) {
			// Thirty steps of 40 ms span 1.16 s from the first sample to the last.
			ekf.stepWith(FlowFilter::sample(t, Vector2f(0.9f, 0.f)));
		}

		EXPECT_EQ(ekf._control_status.flags.opt_flow, c.still_active);
		EXPECT_EQ(ekf._information_events.flags.reset_vel_to_flow, c.still_active);
	}
}

} // namespace
