/*
 * Tests the observations the filter makes up when real aiding is missing: gravity direction, zero
 * rate and zero velocity at rest, an unchanged heading, and a held position or height. A test
 * prepares a TestEkf with prepareSynthetic(), then overwrites flags, state and covariance
 * directly, because the preparation resets the covariance. It sets the filter time, calls one
 * control or update function, and checks the flags, the aid source record, the state and the
 * variance. Where a variance p is fused with observation variance r, the expected result is p * r
 * / (p + r). The updates for a vehicle at rest remember earlier steps, so they are driven through
 * stillStep().
 */
#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{

// Well above zero, because the tests subtract up to 0.3 s from this unsigned time and use 0 to
// mean never.
constexpr uint64_t kSyntheticT0 = 10000000; // us
constexpr float kSyntheticDeg = 0.017453293f;

/* A filter past its alignment at kSyntheticT0, level and still, with the start covariance. */
void prepareSynthetic(TestEkf &ekf)
{
	ekf.setTime(kSyntheticT0);
	ekf.initialiseCovariance();
	ekf._filter_initialised = true;
	// Starts the filtered acceleration at one g, so that a test need not wait for the filter to
	// settle. The first gravity test overrides it with its own load.
	ekf._accel_lpf.reset(kLevelForce);
	ekf.beginStep();
}

float roll(const TestEkf &ekf) { return matrix::Eulerf(ekf.state().quat_nominal).phi(); }

TEST(GravityFusion, UsedNearOneGOrAtRestWithoutHorizontalAiding)
{
	struct Case {
		const char *name;
		float g;
		bool at_rest;
		int32_t imu_ctrl;
		bool gnss_vel;
		bool expected;
	};

	// The loads bracket the accepted band: 1.09 g passes while moving, 1.15 g and 0.85 g do not,
	// and rest lifts the limit. Of the control values, 7 has the bit of value 4 set and 3 has it
	// clear.
	const Case cases[] = {
		{"1 g", 1.f, false, 7, false, true},
		{"1.15 g moving", 1.15f, false, 7, false, false},
		{"1.15 g at rest", 1.15f, true, 7, false, true},
		{"0.85 g moving", 0.85f, false, 7, false, false},
		{"1.09 g moving", 1.09f, false, 7, false, true},
		{"gravity bit clear", 1.f, false, 3, false, false},
		{"GNSS velocity aiding", 1.f, false, 7, true, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		prepareSynthetic(ekf);
		ekf._params.voz2_imu_ctrl = c.imu_ctrl;
		ekf._control_status.flags.vehicle_at_rest = c.at_rest;
		ekf._control_status.flags.gnss_vel = c.gnss_vel;
		ekf._accel_lpf.reset(kLevelForce * c.g);
		// A roll of 2 degrees gives the fusion something to correct; with a level attitude the
		// roll check below could not tell a fused sample from an unused one.
		ekf.setAttitude(Quatf(matrix::Eulerf(2.f * kSyntheticDeg, 0.f, 0.f)));

		ekf.controlGravityFusion(imuSampleOf(kSyntheticT0, Vector3f(), kLevelForce * c.g, 0.01f));
		EXPECT_EQ(bool(ekf.control_status().flags.gravity_vector), c.expected);
		EXPECT_EQ(bool(ekf.aid_src_gravity().fused), c.expected);
		EXPECT_EQ(ekf.aid_src_gravity().timestamp_sample, kSyntheticT0) << "the record is kept in every case";
		// Checks both directions at once: the roll must shrink by more than 1e-4 rad when gravity
		// is used, and must not when it is not.
		EXPECT_EQ(roll(ekf) < 2.f * kSyntheticDeg - 1e-4f, c.expected);
	}
}

TEST(GravityFusion, PullsTheTiltTowardsTheMeasuredGravity)
{
	TestEkf ekf;
	prepareSynthetic(ekf);
	ekf._params.voz2_imu_ctrl = 7;
	ekf.setAttitude(Quatf(matrix::Eulerf(5.f * kSyntheticDeg, -3.f * kSyntheticDeg, 1.f)));

	ekf.controlGravityFusion(imuSampleOf(kSyntheticT0, Vector3f(), kLevelForce, 0.01f));
	const estimator_aid_source3d_s &g = ekf.aid_src_gravity();
	ASSERT_TRUE(g.fused);
	EXPECT_EQ(g.time_last_fuse, kSyntheticT0);
	// measurement: -gravity in body axes of a level vehicle; variance VOZ2_GRAV_NOISE^2 = 1
	EXPECT_FLOAT_EQ(g.observation[2], -1.f);
	EXPECT_EQ(g.observation_variance[0], 1.f);
	// The innovation is prediction minus measurement. The level measurement has no y component, so
	// the predicted one remains: -0.0872 * 0.9986 = -0.087.
	EXPECT_NEAR(g.innovation[1], -sinf(5.f * kSyntheticDeg) * cosf(3.f * kSyntheticDeg), 1e-5f);

	const matrix::Eulerf e(ekf.state().quat_nominal);
	// Both tilt angles must move at least 0.5 % towards level: the roll below 4.975 degrees and
	// the pitch above -2.985 degrees.
	EXPECT_LT(e.phi(), 5.f * kSyntheticDeg * 0.995f);
	EXPECT_GT(e.theta(), -3.f * kSyntheticDeg * 0.995f);
	EXPECT_NEAR(e.psi(), 1.f, 1e-4f) << "gravity does not see the heading";

	// A 30 degree disagreement is far beyond the quarter-sigma gate.
	TestEkf far;
	prepareSynthetic(far);
	far._params.voz2_imu_ctrl = 7;
	far.setAttitude(Quatf(matrix::Eulerf(30.f * kSyntheticDeg, 0.f, 0.f)));
	far.controlGravityFusion(imuSampleOf(kSyntheticT0, Vector3f(), kLevelForce, 0.01f));
	// At 30 degrees the y innovation is -0.5, against -0.087 at the 5 degrees accepted above.
	EXPECT_TRUE(far.aid_src_gravity().innovation_rejected);
	EXPECT_FALSE(far.aid_src_gravity().fused);
	EXPECT_FLOAT_EQ(roll(far), 30.f * kSyntheticDeg);

	// Clipping on any axis skips the sample.
	for (unsigned axis = 0; axis < 3; axis++) {
		SCOPED_TRACE(axis);
		TestEkf clip;
		prepareSynthetic(clip);
		clip._params.voz2_imu_ctrl = 7;
		clip.setAttitude(Quatf(matrix::Eulerf(5.f * kSyntheticDeg, 0.f, 0.f)));
		imuSample s = imuSampleOf(kSyntheticT0, Vector3f(), kLevelForce, 0.01f);
		s.delta_vel_clipping[axis] = true;
		clip.controlGravityFusion(s);
		// The flag stays set because gravity remains usable as a source; clipping drops just this
		// sample.
		EXPECT_TRUE(clip.control_status().flags.gravity_vector);
		EXPECT_FALSE(clip.aid_src_gravity().fused);
		EXPECT_FLOAT_EQ(roll(clip), 5.f * kSyntheticDeg);
	}
}

/* One 10 ms step of a stillness update with the at-rest flag given. */
bool stillStep(TestEkf &ekf, EstimatorAidSource &update, uint64_t &t, bool at_rest, const Vector3f &rate = Vector3f())
{
	// The time is passed by reference, so successive calls form one unbroken run; the first call
	// lands 10 ms after the caller's start value.
	t += 10000;
	ekf.setTime(t);
	ekf.beginStep();
	// Set after beginStep(), so that the value the flag had before the call can count as that of
	// the previous step. The zero velocity test depends on this order for its first step at rest.
	ekf._control_status.flags.vehicle_at_rest = at_rest;
	return update.update(ekf, imuSampleOf(t, rate, kLevelForce, 0.01f));
}

TEST(ZeroRate, NeedsTwoTenthsOfASecondOfRest)
{
	const Vector3f rate(0.01f, -0.02f, 0.005f);
	TestEkf ekf;
	prepareSynthetic(ekf);
	uint64_t t = kSyntheticT0;
	// Element 9 is the variance of the x gyro bias. It is read before any fusion, as the expected
	// gain below needs the starting value.
	const float bias_var = ekf.P(9, 9);

	for (int i = 0; i < 15; i++) {
		ASSERT_FALSE(stillStep(ekf, ekf._zero_gyro_update, t, true, rate)) << i;
	}

	EXPECT_EQ(ekf.state().gyro_bias.norm(), 0.f) << "0.15 s fuses nothing";
	EXPECT_EQ(ekf.P(9, 9), bias_var);

	int fused_at = 0;

	// The count goes on from the 15 steps above, so fused_at is the total number of rest steps. It
	// stays 0 if nothing is fused, which fails the lower bound below.
	for (int i = 16; i <= 25 && fused_at == 0; i++) {
		if (stillStep(ekf, ekf._zero_gyro_update, t, true, rate)) {
			fused_at = i;
		}
	}

	EXPECT_GE(fused_at, 20);
	// Step 20 or 21 is accepted, as the count depends on whether the first sample already
	// contributes its 10 ms.
	EXPECT_LE(fused_at, 21) << "0.2 s of rest";

	// bias moved towards the mean rate, with observation variance VOZ2_GYR_NOISE^2
	const float K = bias_var / (bias_var + 0.015f * 0.015f);

	// One fusion from a zero bias leaves K times the mean rate, and the mean equals the constant
	// rate fed in. The gain of the x axis serves all three, which requires equal starting
	// variances.
	for (unsigned i = 0; i < 3; i++) {
		EXPECT_NEAR(ekf.state().gyro_bias(i), K * rate(i), 1e-6f) << i;
	}

	// A rest period that ends starts the average again.
	TestEkf broken;
	prepareSynthetic(broken);
	t = kSyntheticT0;

	for (int i = 0; i < 15; i++) {
		stillStep(broken, broken._zero_gyro_update, t, true, rate);
	}

	// A single moving step between two runs of 0.15 s. Without the restart the rest time would add
	// up to 0.3 s and the second run would fuse.
	EXPECT_FALSE(stillStep(broken, broken._zero_gyro_update, t, false, rate));

	for (int i = 0; i < 15; i++) {
		ASSERT_FALSE(stillStep(broken, broken._zero_gyro_update, t, true, rate)) << i;
	}
}

TEST(ZeroVelocity, FusedAtRestUnlessAMeasuredVelocityIsAvailable)
{
	struct Case {
		const char *name;
		bool at_rest_before;
		bool tilt_align;
		bool gnss_vel;
		bool ev_vel;
		uint64_t last_fuse_ago_us; // 0: never
		bool fused;
		float obs_var;
	};

	// Before tilt alignment the velocity is held tightly, with a deviation of 0.001 m/s, even if
	// GNSS velocity is active; afterwards the deviation is 0.2 m/s and a measured velocity takes
	// precedence. The cases at 0.2 s and 0.21 s show that the interval must be exceeded, not just
	// reached.
	const Case cases[] = {
		{"at rest, before tilt alignment", true, false, false, false, 0, true, 1e-6f},
		{"at rest, tilt aligned", true, true, false, false, 0, true, 0.04f},
		{"first step at rest", false, true, false, false, 0, false, 0.f},
		{"fused 0.2 s ago", true, true, false, false, 200000, false, 0.f},
		{"fused 0.21 s ago", true, true, false, false, 210000, true, 0.04f},
		{"GNSS velocity, tilt aligned", true, true, true, false, 0, false, 0.f},
		{"vision velocity, tilt aligned", true, true, false, true, 0, false, 0.f},
		{"GNSS velocity before tilt alignment", true, false, true, false, 0, true, 1e-6f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		prepareSynthetic(ekf);
		ekf._state.vel = Vector3f(0.3f, -0.2f, 0.1f);
		const Ekf::SquareMatrixState P_before = ekf.P;
		// Starts one step early, because stillStep() adds 10 ms before the update; the fusion then
		// falls exactly on kSyntheticT0.
		uint64_t t = kSyntheticT0 - 10000;

		if (c.last_fuse_ago_us > 0) {
			// one fusion at the given time before
			ekf._control_status.flags.vehicle_at_rest = true;
			// The previous flag is needed too, since the first step at rest does not fuse.
			ekf._control_status_prev.flags.vehicle_at_rest = true;
			ekf._zero_velocity_update.update(ekf, imuSampleOf(kSyntheticT0 - c.last_fuse_ago_us, Vector3f(), kLevelForce, 0.01f));
			// Undoes the effect of that earlier fusion on covariance and velocity, so that its
			// time stamp is what distinguishes the case.
			ekf.P = P_before;
			ekf._state.vel = Vector3f(0.3f, -0.2f, 0.1f);
		}

		ekf._control_status.flags.vehicle_at_rest = c.at_rest_before;
		ekf._control_status.flags.tilt_align = c.tilt_align;
		ekf._control_status.flags.gnss_vel = c.gnss_vel;
		ekf._control_status.flags.ev_vel = c.ev_vel;

		EXPECT_EQ(stillStep(ekf, ekf._zero_velocity_update, t, true), c.fused);

		if (c.fused) {
			EXPECT_EQ(ekf._zero_velocity_update.time_last_fuse(), kSyntheticT0);

			for (unsigned i = 0; i < 3; i++) {
				const unsigned n = 3 + i;
				// States 3 to 5 are the velocity. A prior variance of 1 with an observation
				// variance of 0.04, for example, would leave 0.04 / 1.04 = 0.038.
				EXPECT_NEAR(ekf.P(n, n), P_before(n, n) * c.obs_var / (P_before(n, n) + c.obs_var), 1e-7f) << n;
			}

			// The starting speed is 0.374 m/s, so less than 0.15 m/s may remain.
			EXPECT_LT(ekf.state().vel.norm(), 0.4f * Vector3f(0.3f, -0.2f, 0.1f).norm());

		} else {
			// An exact comparison is right here: a skipped update must not touch the velocity at
			// all.
			EXPECT_EQ(ekf.state().vel(0), 0.3f);
		}
	}
}

TEST(ZeroInnovationHeading, BoundsTheYawVarianceWithoutAHeadingSource)
{
	struct Case {
		const char *name;
		bool tilt_align;
		bool heading_source;
		float yaw_var;
		uint64_t last_heading_ago_us; // 0: never
		float obs_var;                // 0: not fused
	};

	// Before alignment the yaw is held with a small variance even when it is already well known;
	// once aligned, the update waits until the yaw variance has grown past the threshold, which
	// lies between 0.08 and 0.1. The cases at 0.1 s and 0.3 s bracket the pause required after the
	// last heading fusion.
	const Case cases[] = {
		{"before tilt alignment", false, false, 0.01f, 0, 0.001f},
		{"aligned, yaw variance below VOZ2_HEAD_NOISE^2", true, false, 0.08f, 0, 0.f},
		{"aligned, yaw variance above", true, false, 0.1f, 0, 0.25f},
		{"heading fused 0.1 s ago", false, false, 0.01f, 100000, 0.f},
		{"heading fused 0.3 s ago", false, false, 0.01f, 300000, 0.001f},
		{"a heading source is active", false, true, 0.01f, 0, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		prepareSynthetic(ekf);
		ekf.setAttitude(Quatf(matrix::Eulerf(0.1f, 0.1f, -2.f)));
		ekf._control_status.flags.tilt_align = c.tilt_align;
		ekf._control_status.flags.mag_hdg = c.heading_source;
		// Zero is passed on unchanged, so that it keeps its meaning of never instead of becoming a
		// recent time.
		ekf._time_last_heading_fuse = c.last_heading_ago_us ? kSyntheticT0 - c.last_heading_ago_us : 0;
		ekf.P(2, 2) = c.yaw_var;

		ekf.controlZeroInnovationHeadingUpdate();

		if (c.obs_var > 0.f) {
			// For example, 0.01 with 0.001 leaves 0.00091, and 0.1 with 0.25 leaves 0.0714.
			EXPECT_NEAR(ekf.P(2, 2), c.yaw_var * c.obs_var / (c.yaw_var + c.obs_var), 1e-7f);
			EXPECT_EQ(ekf._time_last_heading_fuse, kSyntheticT0);

		} else {
			EXPECT_EQ(ekf.P(2, 2), c.yaw_var);
		}

		// With an innovation of zero the gain has nothing to act on, so the update changes the
		// variance but not the angle.
		EXPECT_NEAR(matrix::Eulerf(ekf.state().quat_nominal).psi(), -2.f, 1e-5f) << "the yaw itself stays";
	}
}

TEST(FakePosition, HeldWithTheVarianceOfTheSituation)
{
	struct Case {
		const char *name;
		bool in_air;
		bool tilt_align;
		bool at_rest;
		bool constant_pos;
		float obs_var;
	};

	// The variances correspond to deviations of 0.01 m at rest on the ground, 10 m in the air with
	// the tilt aligned, and 0.5 m in the remaining cases.
	const Case cases[] = {
		{"constant position, at rest on the ground", false, true, true, true, 1e-4f},
		{"at rest on the ground", false, false, true, false, 1e-4f},
		{"constant position, moving on the ground", false, true, false, true, 0.25f},
		{"constant position in the air, tilt aligned", true, true, false, true, 100.f},
		{"at rest in the air before tilt alignment", true, false, true, false, 0.25f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		prepareSynthetic(ekf);
		ekf._gpos = LatLonAlt(47.0, 8.0, 400.f);
		ekf._state.vel = Vector3f(0.5f, 0.5f, 0.f);
		// A reference into the filter, so the checks below see the flags as each call leaves them.
		auto &f = ekf._control_status.flags;
		f.in_air = c.in_air;
		f.tilt_align = c.tilt_align;
		f.vehicle_at_rest = c.at_rest;
		f.constant_pos = c.constant_pos;

		// The first call starts: the current position is held, the velocity reset to zero.
		ekf.controlFakePosFusion();
		EXPECT_TRUE(f.valid_fake_pos);
		// A vehicle at rest or at constant position uses valid_fake_pos; fake_pos is for the
		// moving, unaided vehicle of the next test.
		EXPECT_FALSE(f.fake_pos);
		EXPECT_TRUE(ekf.information_event_status().flags.reset_vel_to_zero);
		EXPECT_TRUE(ekf.information_event_status().flags.reset_pos_to_last_known);
		EXPECT_EQ(ekf.state().vel(0), 0.f);
		EXPECT_EQ(ekf.P(3, 3), 25.f);
		EXPECT_NEAR(ekf.getLastKnownPosition().latitude_deg(), 47.0, 1e-9);
		EXPECT_NEAR(ekf.getLastKnownPosition().longitude_deg(), 8.0, 1e-9);
		EXPECT_EQ(ekf.aid_src_fake_pos().observation_variance[0], c.obs_var);
		EXPECT_EQ(ekf.aid_src_fake_pos().observation[0], 47.0);

		// Within 0.2 s nothing more; then the held position is fused.
		ekf._gpos += Vector3f(0.05f, 0.f, 0.f);
		ekf.setTime(kSyntheticT0 + 190000);
		ekf.controlFakePosFusion();
		// The time of the first call shows both that the reset counts as a fusion and that 0.19 s
		// is too soon for the next one.
		EXPECT_EQ(ekf.aid_src_fake_pos().time_last_fuse, kSyntheticT0);
		ekf.setTime(kSyntheticT0 + 210000);
		// Must be read before the call, which shrinks the variance.
		const float pos_var = ekf.P(6, 6);
		ekf.controlFakePosFusion();
		EXPECT_TRUE(f.valid_fake_pos);
		EXPECT_TRUE(ekf.aid_src_fake_pos().fused);
		EXPECT_EQ(ekf.aid_src_fake_pos().time_last_fuse, kSyntheticT0 + 210000);
		EXPECT_NEAR(ekf.aid_src_fake_pos().innovation[0], 0.05f, 1e-3f);
		// The tolerance scales with the variance, because the observation variances of the cases
		// span from 1e-4 to 100.
		EXPECT_NEAR(ekf.P(6, 6), pos_var * c.obs_var / (pos_var + c.obs_var), pos_var * 1e-4f);
	}
}

TEST(FakePosition, AMovingUnaidedVehicleHoldsItsPositionOnlyWithoutUsableTilt)
{
	struct Case {
		const char *name;
		float tilt_var_each;
		bool gravity;
		bool deadreckon_exceeded;
		bool horizontal_aiding;
		bool fake_pos;
	};

	// The limit is (0.05236 rad)^2 = 0.00274 and applies to the sum of the roll and pitch
	// variances: twice 0.0014 is 0.0028, just above, and twice 0.0013 is 0.0026, just below.
	const Case cases[] = {
		{"tilt variance above (3 deg)^2", 0.0014f, false, true, false, true},
		{"tilt variance below", 0.0013f, false, true, false, false},
		{"gravity fusion on", 0.01f, true, true, false, false},
		{"dead reckoning not yet too long", 0.01f, false, false, false, false},
		{"horizontal aiding", 0.01f, false, true, true, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		prepareSynthetic(ekf);
		ekf.P(0, 0) = c.tilt_var_each;
		ekf.P(1, 1) = c.tilt_var_each;
		auto &f = ekf._control_status.flags;
		f.gravity_vector = c.gravity;
		f.gnss_vel = c.horizontal_aiding;
		f.valid_fake_pos = true; // left over from the ground
		// Set beforehand only in the aiding case, which thereby shows that a running fake position
		// is stopped; the other cases show whether it starts.
		f.fake_pos = c.horizontal_aiding;
		ekf._horizontal_deadreckon_time_exceeded = c.deadreckon_exceeded;

		ekf.controlFakePosFusion();
		EXPECT_EQ(bool(f.fake_pos), c.fake_pos);
		EXPECT_FALSE(f.valid_fake_pos);
	}
}

TEST(FakePosition, ARejectedHeldPositionIsTakenAgainAfterFourTenthsOfASecond)
{
	TestEkf ekf;
	prepareSynthetic(ekf);
	ekf._control_status.flags.constant_pos = true;
	ekf._control_status.flags.vehicle_at_rest = true;
	ekf._control_status.flags.in_air = false;
	ekf.controlFakePosFusion();
	ASSERT_TRUE(ekf.control_status().flags.valid_fake_pos);

	// moved 5 m with a variance of 1e-4 held: far beyond the gate of 3
	ekf._gpos += Vector3f(5.f, 0.f, 0.f);
	// With this small variance the deviation is about 0.1 m, so the 5 m offset is some 50 times as
	// large.
	ekf.P(6, 6) = 0.01f;
	uint64_t t = kSyntheticT0;
	int resets = 0;
	// Read after the first call, so that the reset made when the fusion started is not counted.
	uint8_t count = ekf.state_reset_status().reset_count.posNE;

	for (int i = 0; i < 5; i++) {
		t += 210000;
		ekf.setTime(t);
		ekf.controlFakePosFusion();

		if (ekf.state_reset_status().reset_count.posNE != count) {
			count = ekf.state_reset_status().reset_count.posNE;
			resets++;
			EXPECT_NEAR(ekf.getLastKnownPosition().latitude_deg(), ekf.getLatLonAlt().latitude_deg(), 1e-9);
			// The first try, at 0.21 s, is still within the time-out. After the reset the held and
			// the estimated position agree, so the three remaining tries cause no further reset.
			EXPECT_EQ(i, 1) << "the second rejected try, 0.42 s after the last fusion";
		}
	}

	EXPECT_EQ(resets, 1);
	EXPECT_TRUE(ekf.control_status().flags.valid_fake_pos);
}

TEST(FakeHeight, HoldsTheAltitudeWithoutVerticalAiding)
{
	TestEkf ekf;
	prepareSynthetic(ekf);
	ekf._gpos.setAltitude(250.f);
	ekf._state.vel(2) = 0.7f;
	auto &f = ekf._control_status.flags;

	// Not started while the vertical velocity is not dead reckoned too long.
	ekf._vertical_velocity_deadreckon_time_exceeded = false;
	ekf.controlFakeHgtFusion();
	EXPECT_FALSE(f.fake_hgt);
	// The two time-outs are tested separately: with either one not exceeded, the fake height must
	// not start.
	ekf._vertical_velocity_deadreckon_time_exceeded = true;
	ekf._vertical_position_deadreckon_time_exceeded = false;
	ekf.controlFakeHgtFusion();
	EXPECT_FALSE(f.fake_hgt);

	ekf._vertical_position_deadreckon_time_exceeded = true;
	ekf.setTime(kSyntheticT0 + 300000); // the record's last update lies 0.3 s back
	ekf.controlFakeHgtFusion();
	ASSERT_TRUE(f.fake_hgt);
	EXPECT_EQ(ekf.state().vel(2), 0.f);
	// The start also resets the uncertainty: the vertical velocity variance to 10 and the height
	// variance to 100, a deviation of 10 m.
	EXPECT_EQ(ekf.P(5, 5), 10.f);
	EXPECT_EQ(ekf.P(8, 8), 100.f);
	EXPECT_FLOAT_EQ(ekf.getLastKnownPosition().altitude(), 250.f);
	EXPECT_TRUE(ekf.information_event_status().flags.reset_pos_to_last_known);

	// drifting up 2 m: pulled back with the fake height variance VOZ2_NOAID_NOISE^2
	ekf._gpos.setAltitude(252.f);
	ekf.P(8, 8) = 1.f;
	ekf.setTime(kSyntheticT0 + 550000);
	ekf.controlFakeHgtFusion();
	EXPECT_TRUE(ekf.aid_src_fake_hgt().fused);
	EXPECT_FLOAT_EQ(ekf.aid_src_fake_hgt().observation, -250.f);
	// The record counts downwards, so being 2 m too high gives -252 - (-250) = -2.
	EXPECT_FLOAT_EQ(ekf.aid_src_fake_hgt().innovation, -2.f);
	// The gain is 1 / (1 + 100), so the 2 m offset shrinks by merely 0.02 m, to an altitude of
	// 251.98 m.
	EXPECT_NEAR(ekf.getLatLonAlt().altitude(), 252.f - 2.f / 101.f, 1e-4f);

	// A real vertical source takes over.
	f.baro_hgt = true;
	ekf.setTime(kSyntheticT0 + 800000);
	ekf.controlFakeHgtFusion();
	EXPECT_FALSE(f.fake_hgt);
}

TEST(FakeHeight, ARejectedHeldAltitudeIsTakenAgain)
{
	TestEkf ekf;
	prepareSynthetic(ekf);
	ekf._gpos.setAltitude(250.f);
	ekf.controlFakeHgtFusion();
	ASSERT_TRUE(ekf.control_status().flags.fake_hgt);

	// 100 m away with variance 1 held: rejected at the gate of 3
	ekf._gpos.setAltitude(350.f);
	// The combined deviation is sqrt(1 + 100), about 10 m, so the 100 m offset is nearly ten
	// deviations away.
	ekf.P(8, 8) = 1.f;
	uint64_t t = kSyntheticT0;
	uint8_t count = ekf.state_reset_status().reset_count.posD;

	for (int i = 0; i < 3; i++) {
		t += 210000;
		ekf.setTime(t);
		ekf.controlFakeHgtFusion();
		// The third try is exempt: by then the held altitude has been reset to the current one and
		// the sample may pass.
		EXPECT_TRUE(ekf.aid_src_fake_hgt().innovation_rejected || i == 2);
	}

	EXPECT_EQ(ekf.state_reset_status().reset_count.posD, count + 1);
	EXPECT_FLOAT_EQ(ekf.getLastKnownPosition().altitude(), 350.f) << "the current altitude is held from now";
}

} // namespace
