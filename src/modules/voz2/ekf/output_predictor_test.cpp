/*
 * Steps the output predictor by hand, with invented filter states in place of a running filter,
 * and checks its outputs against values worked out from gains, time constants and delays. The
 * harness keeps the clock: an IMU step moves it forward and feeds one sample, and a correction
 * then hands over a filter state for that time or some delay before it. Tests therefore step first
 * and correct second. The tracking error vector is read as attitude, velocity and position error,
 * in that order.
 */
#include "ekf_test_access.h"
#include "output_predictor.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{

/* An output predictor stepped by hand: 10 ms IMU steps and corrections. */
struct Harness {
	OutputPredictor op;
	uint64_t t{1000000};

	explicit Harness(uint8_t length = 10, float vel_tau = 0.25f, float pos_tau = 0.25f)
	{
		EXPECT_TRUE(op.allocate(length));
		op.reset();
		op.set_vel_correction_tc(vel_tau);
		op.set_pos_correction_tc(pos_tau);
	}

	void imuStep(const Vector3f &rate = {}, const Vector3f &force = kLevelForce, float dt = 0.01f)
	{
		// The cast truncates, so half a microsecond is added to round to the nearest; the sample
		// is stamped with the end of its interval.
		t += static_cast<uint64_t>(dt * 1e6f + 0.5f);
		op.calculateOutputStates(t, rate * dt, dt, force * dt, dt);
	}

	void correct(const Quatf &q, const Vector3f &vel, const LatLonAlt &gpos, uint64_t delay_us = 0)
	{
		op.correctOutputStates(t - delay_us, q, vel, gpos, Vector3f{}, Vector3f{});
	}
};

const Quatf kIdentity(1.f, 0.f, 0.f, 0.f);
const LatLonAlt kHome(47.3977, 8.5456, 488.f);

TEST(OutputPredictor, CorrectionGainsFollowTheTimeConstantWithinItsLimits)
{
	struct Case {
		float tau;
		float gain;
	};

	// At a 0.01 s correction interval: 0.01 / 0.25; raised to the interval: 1; limited to 10 s.
	const Case cases[] = {{0.25f, 0.04f}, {0.005f, 1.f}, {20.f, 0.001f}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.tau);
		Harness h(10, c.tau, c.tau);
		h.imuStep();
		h.op.alignOutputFilter(kIdentity, Vector3f{}, kHome);

		// The interval average starts at zero and takes a fifth of each new interval, so after 300
		// rounds nothing is left of the start and the gain is settled before it is measured. The
		// filter state equals the outputs meanwhile, so no integral builds up.
		for (int i = 0; i < 300; i++) {
			h.imuStep();
			h.correct(kIdentity, Vector3f{}, kHome);
		}

		EXPECT_NEAR(h.op.getCorrectionIntervalAverage(), 0.01f, 1e-6f);

		// One step with errors of 1 m/s and 1 m north: proportional plus the first integral term.
		h.imuStep();
		h.correct(kIdentity, Vector3f(1.f, 0.f, 0.f), kHome + Vector3f(1.f, 0.f, 0.f));
		// The integral term is a tenth of the squared gain. A time constant of 0.25 s gives 0.04 +
		// 0.1 * 0.0016 = 0.04016; one of 0.005 s gives 1.1, more than the whole error.
		const float expected = c.gain + 0.1f * c.gain * c.gain;
		EXPECT_NEAR(h.op.getVelocity()(0), expected, 1e-3f * c.gain);
		EXPECT_NEAR((h.op.getLatLonAlt() - kHome)(0), expected, 1e-3f * c.gain + 1e-4f);
		EXPECT_NEAR(h.op.getOutputTrackingError()(1), 1.f, 1e-6f);
		EXPECT_NEAR(h.op.getOutputTrackingError()(2), 1.f, 1e-4f);
	}
}

TEST(OutputPredictor, AttitudeCorrectionTakesTheShorterRotationWhateverTheQuaternionSign)
{
	float roll_after[2] {};

	for (int sign = 0; sign < 2; sign++) {
		Harness h;

		for (int i = 0; i < 100; i++) {
			h.imuStep();
			h.correct(kIdentity, Vector3f{}, kHome);
		}

		// The filter is rolled 0.1 rad; as q or as -q, which have real parts of opposite signs.
		const Quatf filter_q = Quatf(matrix::AxisAnglef(0.1f, 0.f, 0.f)) * (sign == 0 ? 1.f : -1.f);
		// Both quaternions describe the same 0.1 rad roll, so a correction that ignored the sign
		// of the real part would turn the long way round for one of them.
		h.correct(filter_q, Vector3f{}, kHome);
		EXPECT_NEAR(h.op.getOutputTrackingError()(0), 0.1f, 1e-4f);

		// The correction shows in the attitude with the next IMU step. Its rate is zero here, so
		// the 0.05 rad comes from the correction alone.
		h.imuStep();
		roll_after[sign] = matrix::Eulerf(h.op.getQuaternion()).phi();
	}

	// Half of the error per step over a delay of one step, towards the filter.
	EXPECT_NEAR(roll_after[0], 0.05f, 1e-3f);
	EXPECT_NEAR(roll_after[1], roll_after[0], 1e-6f);
}

TEST(OutputPredictor, FollowsTheFilterStateDespiteAnAccelerometerError)
{
	const uint8_t length = 10;
	Harness h(length);

	// The filter sees the vehicle move north at 2 m/s and climb at 1 m/s; the predictor's
	// accelerometer reads 0.05 m/s^2 too much forward.
	const Vector3f vel(2.f, 0.f, -1.f);
	const uint64_t t0 = h.t;
	// Ten records span nine intervals of 10 ms, so the oldest lies 90 ms behind the newest.
	const uint64_t delay_us = (length - 1) * 10000;
	auto filterPosition = [&](uint64_t time_us) {
		return kHome + vel * (static_cast<float>(time_us - t0) * 1e-6f);
	};

	h.imuStep(Vector3f{}, kLevelForce + Vector3f(0.05f, 0.f, 0.f));
	h.op.alignOutputFilter(kIdentity, vel, filterPosition(h.t));

	for (int i = 0; i < 3000; i++) {
		h.imuStep(Vector3f{}, kLevelForce + Vector3f(0.05f, 0.f, 0.f));
		// Early on the delayed time is held at t0, as the unsigned difference in filterPosition
		// would wrap for an earlier time.
		const uint64_t t_delayed = (h.t - t0 > delay_us) ? h.t - delay_us : t0;
		h.op.correctOutputStates(t_delayed, kIdentity, vel, filterPosition(t_delayed), Vector3f{}, Vector3f{});
	}

	// Compared at the present time, not the delayed one: at 2.24 m/s a lag of 90 ms would be 0.2
	// m, four times the bound. Left uncorrected, the accelerometer error would grow to 1.5 m/s and
	// 22 m over the 30 s.
	const Vector3f position_error = h.op.getLatLonAlt() - filterPosition(h.t);
	EXPECT_LT((h.op.getVelocity() - vel).norm(), 0.01f);
	EXPECT_LT(position_error.norm(), 0.05f);
	EXPECT_NEAR(h.op.getVerticalVelocity(), vel(2), 0.02f);
	EXPECT_LT(h.op.getOutputTrackingError()(2), 0.05f);
}

TEST(OutputPredictor, AFirstCorrectionWithoutRateHistoryLeavesTheOutputsFinite)
{
	// One IMU step at the delayed time itself (an IMU at the prediction rate) and time constants
	// of zero: no interval averages yet, and no 0 / 0 either.
	Harness h(10, 0.f, 0.f);
	h.imuStep();
	h.correct(Quatf(matrix::AxisAnglef(0.f, 0.f, 0.3f)), Vector3f(1.f, 0.f, 0.f), kHome);
	h.imuStep();

	EXPECT_TRUE(h.op.getQuaternion().isAllFinite());
	EXPECT_TRUE(h.op.getVelocity().isAllFinite());
	EXPECT_TRUE(h.op.getPosition().isAllFinite());
}

TEST(OutputPredictor, IntervalAveragesStartAtTheSecondStepAndCountLongGapsAs30ms)
{
	Harness h;
	h.imuStep();
	EXPECT_EQ(h.op.getUpdateIntervalAverage(), 0.f) << "no previous time at the first step";

	h.imuStep();
	EXPECT_NEAR(h.op.getUpdateIntervalAverage(), 0.2f * 0.01f, 1e-7f);

	h.imuStep(Vector3f{}, kLevelForce, 0.1f);
	// The gap of 0.1 s counts as 0.03 s: 0.0016 + 0.006 = 0.0076 s. Uncapped it would be 0.0216 s.
	EXPECT_NEAR(h.op.getUpdateIntervalAverage(), 0.8f * 0.002f + 0.2f * 0.03f, 1e-7f);

	h.correct(kIdentity, Vector3f{}, kHome);
	EXPECT_EQ(h.op.getCorrectionIntervalAverage(), 0.f);
	h.t += 200000;
	h.correct(kIdentity, Vector3f{}, kHome);
	EXPECT_NEAR(h.op.getCorrectionIntervalAverage(), 0.2f * 0.03f, 1e-7f);
}

TEST(OutputPredictor, RateAndAccelerationAccumulatorsAreReadAndCleared)
{
	Harness h;
	const Vector3f rate(0.1f, -0.2f, 0.3f);

	for (int i = 0; i < 5; i++) {
		h.imuStep(rate);
	}

	const Vector3f measured = h.op.getAngularVelocityAndResetAccumulator();
	EXPECT_LT((measured - rate).norm(), 1e-4f);
	EXPECT_EQ(h.op.getAngularVelocityAndResetAccumulator().norm(), 0.f) << "read twice: zero";

	// Earth-frame acceleration with gravity removed: a 1 m/s^2 push along the body x axis of a
	// vehicle facing east.
	Harness level;
	level.imuStep();
	level.op.alignOutputFilter(Quatf(matrix::AxisAnglef(0.f, 0.f, static_cast<float>(M_PI_2))), Vector3f{}, kHome);
	// Starts the mean afresh after the alignment. The level step before it would otherwise be
	// averaged in and turn 1 m/s^2 into 5 / 6 of that.
	level.op.resetVelocityDerivativeAccumulation();

	for (int i = 0; i < 5; i++) {
		level.imuStep(Vector3f{}, kLevelForce + Vector3f(1.f, 0.f, 0.f));
	}

	const Vector3f accel = level.op.getVelocityDerivative();
	EXPECT_LT((accel - Vector3f(0.f, 1.f, 0.f)).norm(), 1e-5f);
	level.op.resetVelocityDerivativeAccumulation();
	EXPECT_EQ(level.op.getVelocityDerivative().norm(), 0.f);
}

TEST(OutputPredictor, PositionIsTheBodyReferencePointNotTheImu)
{
	Harness h;
	h.imuStep();
	const Quatf facing_east(matrix::AxisAnglef(0.f, 0.f, static_cast<float>(M_PI_2)));
	h.op.alignOutputFilter(facing_east, Vector3f{}, kHome);

	EXPECT_LT((h.op.getLatLonAlt() - kHome).norm(), 1e-3f);

	// An IMU 0.2 m forward of the reference point: the body's point lies 0.2 m west of it.
	h.op.set_imu_offset(Vector3f(0.2f, 0.f, 0.f));
	const Vector3f offset = h.op.getLatLonAlt() - kHome;
	EXPECT_NEAR(offset(0), 0.f, 1e-3f);
	EXPECT_NEAR(offset(1), -0.2f, 1e-3f);
	EXPECT_NEAR(offset(2), 0.f, 1e-3f);
}

TEST(OutputPredictor, AlignmentAndResetsMoveTheWholeHistory)
{
	Harness h(5);

	// Seven steps overfill the ring of five, and the yaw rate and the push make the records
	// differ, so moving the newest record alone would show in the oldest. The delay of 40 ms is
	// four steps, the age of the oldest record in a full ring.
	for (int i = 0; i < 7; i++) {
		h.imuStep(Vector3f(0.f, 0.f, 0.5f), kLevelForce + Vector3f(0.5f, 0.f, 0.f));
		h.correct(kIdentity, Vector3f{}, kHome, 40000);
	}

	const Quatf q(matrix::Eulerf(0.1f, -0.2f, 1.f));
	const Vector3f vel(1.f, 2.f, 3.f);
	h.op.alignOutputFilter(q, vel, kHome);

	const auto &ring = h.op.outputBuffer();
	const auto &oldest = ring.get_oldest();
	EXPECT_LT((oldest.quat_nominal - q).norm(), 1e-5f);
	EXPECT_LT((oldest.vel - vel).norm(), 1e-5f);
	EXPECT_LT(oldest.pos.norm(), 1e-5f);
	EXPECT_LT((h.op.getGlobalReference() - kHome).norm(), 1e-3f);

	const Vector3f vel_before = h.op.getVelocity();
	const float vert_before = h.op.getVerticalVelocity();
	// Both velocity resets take the change to add, not the new value, despite their names.
	h.op.resetHorizontalVelocityTo(Vector2f(0.5f, -0.5f));
	h.op.resetVerticalVelocityTo(0.25f);
	EXPECT_LT((h.op.getVelocity() - (vel_before + Vector3f(0.5f, -0.5f, 0.25f))).norm(), 1e-6f);
	EXPECT_NEAR(h.op.getVerticalVelocity(), vert_before + 0.25f, 1e-6f);
	EXPECT_LT((ring.get_oldest().vel - (vel + Vector3f(0.5f, -0.5f, 0.25f))).norm(), 1e-5f);

	const Quatf change(matrix::AxisAnglef(0.f, 0.f, 0.3f));
	// Computed before the reset, since getQuaternion refers to the live output. The change
	// multiplies from the left, so it is a rotation about the earth axes.
	const Quatf q_new_expected = change * h.op.getQuaternion();
	h.op.resetQuaternion(change);
	EXPECT_LT((h.op.getQuaternion() - q_new_expected).norm(), 1e-6f);
	EXPECT_LT((ring.get_oldest().quat_nominal - change * q).norm(), 1e-5f);

	h.op.resetLatLonTo(10.0, 20.0);
	h.op.resetAltitudeTo(100.f, 5.f);
	EXPECT_NEAR(h.op.getGlobalReference().latitude_deg(), 10.0, 1e-9);
	EXPECT_NEAR(h.op.getGlobalReference().longitude_deg(), 20.0, 1e-9);
	EXPECT_EQ(h.op.getGlobalReference().altitude(), 100.f);

	h.op.reset();
	EXPECT_EQ((h.op.getQuaternion() - kIdentity).norm(), 0.f);
	EXPECT_EQ(ring.get_newest().time_us, 0u);
}

} // namespace
