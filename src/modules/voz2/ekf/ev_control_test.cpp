/*
 * Drives the external vision step of the filter with hand-made samples and checks which uses
 * start, what they do to the states and when they stop. The fixture pushes one sample into the
 * vision buffer, sets the filter time to it and calls the control step, so a sample is consumed in
 * the step it is pushed in. Each case sets its parameters and alignment flags first, then runs
 * five samples so that continuity is established and a use can start. Later samples change a
 * single property, such as the quality, the reset counter or the position, to show its effect.
 */
#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <cmath>

#include <matrix/RotationUtilities.hpp>

using namespace estimator;

namespace
{
constexpr uint64_t kEvT0 = 20000000;  // us
constexpr uint64_t kEvStep = 20000; // 50 Hz
constexpr float kEvDegToRad = 0.017453293f;

constexpr int32_t kHpos = static_cast<int32_t>(EvCtrl::HPOS);
constexpr int32_t kVpos = static_cast<int32_t>(EvCtrl::VPOS);
constexpr int32_t kEvCtrlVel = static_cast<int32_t>(EvCtrl::VEL);
constexpr int32_t kYaw = static_cast<int32_t>(EvCtrl::YAW);

Quatf yawQuat(float yaw_deg) { return Quatf(matrix::Eulerf(0.f, 0.f, yaw_deg * kEvDegToRad)); }

/* A level filter on the ground, tilt aligned, no other aiding; vision samples pushed by hand. */
class EvFilter : public TestEkf
{
public:
	// Tilt alignment is set by hand because vision position and velocity refuse to run without it.
	EvFilter()
	{
		setTime(kEvT0);
		initialiseCovariance();
		_control_status.flags.tilt_align = true;
		// The previous status is copied so that flags set up by hand do not look like an alignment
		// change, which would force a reset in the first step. Cases that set yaw_align repeat
		// this copy.
		_control_status_prev = _control_status;
	}

	// Builds a finite sample with small variances and good quality. The time given here is
	// overwritten when the sample goes through run().
	static extVisionSample sample(uint64_t t, PositionFrame pos_frame, VelocityFrame vel_frame,
				      const Vector3f &pos, const Vector3f &vel, const Quatf &q)
	{
		extVisionSample s{};
		s.time_us = t;
		s.pos = pos;
		s.vel = vel;
		s.quat = q;
		s.position_var = Vector3f(0.01f, 0.01f, 0.01f);
		s.velocity_var = Vector3f(0.01f, 0.01f, 0.01f);
		s.orientation_var = Vector3f(0.001f, 0.001f, 0.001f);
		s.pos_frame = pos_frame;
		s.vel_frame = vel_frame;
		s.quality = 100;
		return s;
	}

	// The sample time is also the filter time and the IMU time, so the sample just pushed is
	// already old enough to be popped.
	void stepWith(const extVisionSample &s)
	{
		setTime(s.time_us);

		if (_ext_vision_buffer == nullptr) {
			_ext_vision_buffer = new RingBuffer<extVisionSample>(12);
		}

		_ext_vision_buffer->push(s);
		// The control step checks the age of the last push before it lets a use start, so the push
		// time has to be recorded by hand here.
		_time_last_ext_vision_buffer_push = s.time_us;
		beginStep();
		controlExternalVisionFusion(imuSampleOf(s.time_us, Vector3f(), kLevelForce, 0.01f));
	}

	/* `n` samples of `base`, one per vision period from t; returns the time after them. */
	uint64_t run(uint64_t t, int n, extVisionSample base)
	{
		// The sample is held by value, so the caller's copy keeps its own time. Five samples from
		// 20.00 s are stamped 20.00 to 20.08 s, and 20.10 s is returned for the next run.
		for (int i = 0; i < n; i++, t += kEvStep) {
			base.time_us = t;
			stepWith(base);
		}

		return t;
	}

	float yaw() const { return math::Utilities::getEulerYaw(_R_to_earth); }
};

// Once vision gives the heading, position and velocity are taken as reported. Turning (3, 4) by
// the initial -30 degree attitude error instead would give about (4.60, 1.96), which the position
// checks would catch.
TEST(ExternalVision, AnFrdSourceWithYawTakesTheHeadingAndIsUsedUnrotated)
{
	EvFilter ekf;
	ekf._params.voz2_ev_ctrl = kHpos | kEvCtrlVel | kYaw;
	ekf.run(kEvT0, 5, EvFilter::sample(0, PositionFrame::LOCAL_FRAME_FRD, VelocityFrame::LOCAL_FRAME_FRD,
					 Vector3f(3.f, 4.f, 0.f), Vector3f(1.f, 2.f, 0.f), yawQuat(30.f)));

	const auto &f = ekf._control_status.flags;
	EXPECT_TRUE(f.ev_yaw);
	// A heading in the vision frame's own axes is not a north heading, so yaw_align has to stay
	// false.
	EXPECT_FALSE(f.yaw_align);
	EXPECT_TRUE(f.ev_pos);
	EXPECT_TRUE(f.ev_vel);
	EXPECT_NEAR(ekf.yaw(), 30.f * kEvDegToRad, 1e-3f);

	const Vector2f pos = ekf.getLocalHorizontalPosition();
	EXPECT_NEAR(pos(0), 3.f, 0.01f);
	EXPECT_NEAR(pos(1), 4.f, 0.01f);
	EXPECT_NEAR(ekf._state.vel(0), 1.f, 0.01f);
	EXPECT_NEAR(ekf._state.vel(1), 2.f, 0.01f);
}

// With the yaw use off the filter keeps its own heading, so the vision vectors must be turned by
// the filtered attitude error before they are used.
TEST(ExternalVision, AnFrdSourceWithoutYawIsTurnedByTheAttitudeErrorFilterWhichAResetCounterReinitialises)
{
	EvFilter ekf;
	ekf._params.voz2_ev_ctrl = kHpos | kEvCtrlVel;
	ekf._control_status.flags.yaw_align = true;
	ekf._control_status_prev = ekf._control_status;

	// the vision frame is turned 90 degrees from the filter's: its x axis is the filter's -y
	extVisionSample s = EvFilter::sample(0, PositionFrame::LOCAL_FRAME_FRD, VelocityFrame::LOCAL_FRAME_FRD,
					     Vector3f(1.f, 0.f, 0.f), Vector3f(1.f, 0.f, 0.f), yawQuat(90.f));
	uint64_t t = ekf.run(kEvT0, 5, s);

	ASSERT_TRUE(ekf._control_status.flags.ev_pos);
	ASSERT_TRUE(ekf._control_status.flags.ev_vel);
	EXPECT_FALSE(ekf._control_status.flags.ev_yaw);
	// The filter stands at yaw 0 and vision at 90 degrees, so the error is 0 - 90 = -90 degrees
	// and (1, 0) turns into (0, -1).
	EXPECT_NEAR(math::Utilities::getEulerYaw(ekf.getEvQuatError()), -90.f * kEvDegToRad, 1e-3f);
	const Vector2f pos = ekf.getLocalHorizontalPosition();
	EXPECT_NEAR(pos(0), 0.f, 0.02f);
	EXPECT_NEAR(pos(1), -1.f, 0.02f);
	EXPECT_NEAR(ekf._state.vel(0), 0.f, 0.02f);
	EXPECT_NEAR(ekf._state.vel(1), -1.f, 0.02f);

	// the source turns its frame without a reset: the filtered rotation follows only slowly
	s.quat = yawQuat(0.f);
	// One 20 ms step moves the filtered rotation by a small fraction of the 90 degree change, so
	// it must still be beyond -80 degrees.
	t = ekf.run(t, 1, s);
	EXPECT_LT(math::Utilities::getEulerYaw(ekf.getEvQuatError()), -80.f * kEvDegToRad);

	// with a reset counter change it is taken at once, and the position re-based
	s.reset_counter = 1;
	ekf.run(t, 1, s);
	// The new error is 0 degrees, so the position (1, 0) is now taken without any turn.
	EXPECT_NEAR(math::Utilities::getEulerYaw(ekf.getEvQuatError()), 0.f, 1e-3f);
	EXPECT_TRUE(ekf._information_events.flags.reset_pos_to_vision);
	EXPECT_NEAR(ekf.getLocalHorizontalPosition()(0), 1.f, 0.02f);
}

TEST(ExternalVision, AVelocityAboveTheLimitIsNotUsed)
{
	struct Case {
		float speed;
		bool used;
	};
	// The limit is compared as squares: 99 gives 9801, within 10000, while 101 gives 10201 and
	// keeps the use from starting.
	const Case cases[] = {{99.f, true}, {101.f, false}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.speed);
		EvFilter ekf;
		ekf._params.voz2_ev_ctrl = kEvCtrlVel;
		ekf._params.voz2_vel_lim = 100.f;
		ekf._control_status.flags.yaw_align = true;
		ekf._control_status_prev = ekf._control_status;
		ekf.run(kEvT0, 5, EvFilter::sample(0, PositionFrame::LOCAL_FRAME_NED, VelocityFrame::LOCAL_FRAME_NED, Vector3f(),
						 Vector3f(c.speed, 0.f, 0.f), Quatf()));
		EXPECT_EQ(ekf._control_status.flags.ev_vel, c.used);
		// With no other horizontal aiding an accepted velocity is reset into the state, so the
		// state itself tells whether the sample was used.
		EXPECT_EQ(ekf._state.vel(0) > 90.f, c.used);
	}
}

TEST(ExternalVision, ASampleBelowTheMinimumQualityIsRejectedAndNotKept)
{
	EvFilter ekf;
	ekf._params.voz2_ev_ctrl = kEvCtrlVel;
	ekf._params.voz2_ev_qmin = 50;
	ekf._control_status.flags.yaw_align = true;
	ekf._control_status_prev = ekf._control_status;
	extVisionSample s = EvFilter::sample(0, PositionFrame::LOCAL_FRAME_NED, VelocityFrame::BODY_FRAME_FRD, Vector3f(),
					     Vector3f(), Quatf());
	// A quality equal to the minimum is sufficient, so 50 starts the use and 49 is the first value
	// refused.
	s.quality = 50;
	uint64_t t = ekf.run(kEvT0, 5, s);
	ASSERT_TRUE(ekf._control_status.flags.ev_vel);
	ASSERT_FALSE(ekf._aid_src_ev_vel.innovation_rejected);
	const uint64_t kept_time = ekf._ev_sample_prev.time_us;

	s.quality = 49;
	ekf.run(t, 1, s);
	// A poor sample is flagged as rejected, and the last good one stays as the reference for gaps,
	// resets and the timeout.
	EXPECT_TRUE(ekf._aid_src_ev_vel.innovation_rejected);
	EXPECT_EQ(ekf._ev_sample_prev.time_us, kept_time);
	EXPECT_EQ(ekf._ev_sample_prev.quality, 50);
}

// While GNSS holds the position, vision may not pull it: a jump has to end up in the offset. The
// position moves to vision when nothing else has fused it for the timeout.
TEST(ExternalVision, WithGnssPositionVisionGoesThroughItsBiasAndResetsThePositionOnlyAfterAPositionTimeout)
{
	EvFilter ekf;
	ekf._params.voz2_ev_ctrl = kHpos;
	auto &f = ekf._control_status.flags;
	f.yaw_align = true;
	f.gnss_pos = true;
	ekf._control_status_prev = ekf._control_status;

	extVisionSample s = EvFilter::sample(0, PositionFrame::LOCAL_FRAME_NED, VelocityFrame::LOCAL_FRAME_NED,
					     Vector3f(5.f, 5.f, 0.f), Vector3f(), Quatf());
	uint64_t t = ekf.run(kEvT0, 5, s);
	ASSERT_TRUE(f.ev_pos);
	EXPECT_NEAR(ekf.getLocalHorizontalPosition().norm(), 0.f, 0.01f);
	// The position stays at the origin, so the whole measured 5 m becomes the offset: 5 - 0 = 5.
	EXPECT_NEAR(ekf.getEvPosBiasEstimator().getBias()(0), 5.f, 0.01f);

	// vision jumps 100 m while GNSS keeps fusing: rejected, then re-based, the position stays
	s.pos = Vector3f(105.f, 5.f, 0.f);

	for (int i = 0; i < 100; i++, t += kEvStep) {
		// This stands in for GNSS fusion. Keeping the time current stops the vision timeout from
		// moving the position.
		ekf._time_last_hor_pos_fuse = t;
		ekf.run(t, 1, s);
	}

	EXPECT_NEAR(ekf.getLocalHorizontalPosition().norm(), 0.f, 0.01f);
	EXPECT_FALSE(ekf._information_events.flags.reset_pos_to_vision);
	EXPECT_TRUE(f.ev_pos);

	// another jump, and no source fuses the position any more: vision resets it
	s.pos = Vector3f(205.f, 5.f, 0.f);
	// The fusion time is no longer refreshed, so after the timeout the position is set to
	// measurement minus offset. With an offset still near 105 m that is about 205 - 105 = 100 m.
	ekf.run(t, 100, s);
	EXPECT_TRUE(ekf._information_events.flags.reset_pos_to_vision);
	EXPECT_GT(ekf.getLocalHorizontalPosition()(0), 50.f);
}

TEST(ExternalVision, TheHeightAsReferenceResetsTheAltitudeAndElseLearnsItsOffset)
{
	struct Case {
		int32_t hgt_ref;
		float altitude;
	};
	// Vision reports down = -2 m. As the reference it sets the altitude to 2 m; with another
	// reference selected the altitude stays 0 and the -2 m goes into the offset.
	const Case cases[] = {{3, 2.f}, {0, 0.f}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.hgt_ref);
		EvFilter ekf;
		ekf._params.voz2_ev_ctrl = kVpos;
		ekf._params.voz2_hgt_ref = c.hgt_ref;
		ekf.run(kEvT0, 5, EvFilter::sample(0, PositionFrame::LOCAL_FRAME_NED, VelocityFrame::LOCAL_FRAME_NED,
						 Vector3f(0.f, 0.f, -2.f), Vector3f(), Quatf()));
		EXPECT_TRUE(ekf._control_status.flags.ev_hgt);
		EXPECT_NEAR(ekf._gpos.altitude(), c.altitude, 0.01f);
		EXPECT_EQ(ekf._height_sensor_ref == HeightSensor::EV, c.hgt_ref == 3);
	}
}

// The last sample is at 20.08 s. Steps up to and including 20.48 s must keep the use, because the
// timeout is exceeded only beyond 400 ms; the step at 20.50 s ends it.
TEST(ExternalVision, WithoutSamplesFor400MsEveryUseStops)
{
	EvFilter ekf;
	ekf._params.voz2_ev_ctrl = kHpos | kEvCtrlVel | kYaw;
	uint64_t t = ekf.run(kEvT0, 5, EvFilter::sample(0, PositionFrame::LOCAL_FRAME_FRD, VelocityFrame::LOCAL_FRAME_FRD,
				     Vector3f(), Vector3f(), Quatf()));
	ASSERT_TRUE(ekf._control_status.flags.ev_pos);
	const uint64_t last = t - kEvStep;

	for (; t <= last + 400000; t += kEvStep) {
		ekf.setTime(t);
		ekf.beginStep();
		ekf.controlExternalVisionFusion(imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
		ASSERT_TRUE(ekf._control_status.flags.ev_pos);
	}

	ekf.setTime(t);
	ekf.beginStep();
	ekf.controlExternalVisionFusion(imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
	EXPECT_FALSE(ekf._control_status.flags.ev_pos);
	EXPECT_FALSE(ekf._control_status.flags.ev_vel);
	EXPECT_FALSE(ekf._control_status.flags.ev_yaw);
	// The attitude error must be dropped too, so that a returning source starts from its own first
	// sample.
	EXPECT_FALSE(ekf._ev_q_error_initialized);
}

} // namespace
