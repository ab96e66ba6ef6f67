/*
 * The GNSS control step on a filter driven by hand: samples pushed into its ring, the step run
 * at chosen delayed times, flags and records read back.
 */
#include "gnss_test_filter.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{
// Calls updateGnssVel directly. The expected variances follow from the larger of the two noises:
// 0.4 gives 0.16 horizontal and 0.36 vertical, 0.3 gives 0.09 and 0.2025.
TEST(GnssControl, VelocityObservationNoiseAndLeverArm)
{
	struct Case {
		const char *name;
		float sacc;
		float v_noise;
		float yaw_rate;   // rad/s
		float antenna_x;  // m ahead of the IMU
		Vector3f expected_var;
		Vector3f expected_obs;
	};
	const Case cases[] = {
		{"speed accuracy above the noise floor", 0.4f, 0.3f, 0.f, 0.f, {0.16f, 0.16f, 0.36f}, {1.f, 2.f, 3.f}},
		{"noise floor above the speed accuracy", 0.1f, 0.3f, 0.f, 0.f, {0.09f, 0.09f, 0.2025f}, {1.f, 2.f, 3.f}},
		{"speed accuracy 0, no noise floor", 0.f, 0.f, 0.f, 0.f, {1e-4f, 1e-4f, 2.25e-4f}, {1.f, 2.f, 3.f}},
		{"antenna 1 m ahead while turning at 0.5 rad/s", 0.4f, 0.3f, 0.5f, 1.f, {0.16f, 0.16f, 0.36f}, {1.f, 1.5f, 3.f}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		gnss_test::GnssFilter ekf;
		ekf._params.voz2_gps_v_noise = c.v_noise;
		ekf._params.gps_pos_body = Vector3f(c.antenna_x, 0.f, 0.f);
		gnssSample s = gnss_test::GnssFilter::sampleAt(gnss_test::kT0);
		s.sacc = c.sacc;
		s.vel = Vector3f(1.f, 2.f, 3.f);
		// In the last case the antenna itself moves at (0, 0, 0.5) x (1, 0, 0) = (0, 0.5, 0) m/s,
		// so of the 2 m/s east 1.5 m/s remain for the IMU.
		const imuSample imu = imuSampleOf(gnss_test::kT0, Vector3f(0.f, 0.f, c.yaw_rate), kLevelForce, 0.01f);
		ekf.updateGnssVel(imu, s, ekf._aid_src_gnss_vel);

		for (unsigned i = 0; i < 3; i++) {
			EXPECT_NEAR(ekf._aid_src_gnss_vel.observation_variance[i], c.expected_var(i), 1e-7f);
			EXPECT_NEAR(ekf._aid_src_gnss_vel.observation[i], c.expected_obs(i), 1e-6f);
		}
	}
}

TEST(GnssControl, WithoutChecksFusionStartsTheRequiredHealthyTimeAfterTheFirstSample)
{
	gnss_test::GnssFilter ekf;
	// The end is exclusive, so the extra microsecond brings in the sample at exactly 10.0 s, when
	// the checks have not passed yet.
	ekf.run(gnss_test::kT0, gnss_test::kT0 + 10000000 + 1);
	EXPECT_FALSE(ekf.control_status().flags.gnss_pos);
	EXPECT_FALSE(ekf.control_status().flags.gnss_vel);
	EXPECT_FALSE(ekf.global_origin_valid());

	// A single sample, at 10.2 s: it passes the checks, sets the origin and starts both fusions in
	// one step.
	ekf.run(gnss_test::kT0 + 10200000, gnss_test::kT0 + 10400000);
	EXPECT_TRUE(ekf.control_status().flags.gnss_pos);
	EXPECT_TRUE(ekf.control_status().flags.gnss_vel);
	EXPECT_TRUE(ekf.information_event_status().flags.gps_checks_passed);
	EXPECT_TRUE(ekf.information_event_status().flags.starting_gps_fusion);
	EXPECT_TRUE(ekf.global_origin_valid());
	EXPECT_NEAR(ekf.getLatLonAlt().latitude_deg(), gnss_test::kLat, 1e-7);
}

TEST(GnssControl, WithoutHeadingThePositionOnlySetsTheOrigin)
{
	gnss_test::GnssFilter ekf;
	ekf._control_status.flags.yaw_align = false;
	// The previous flags must match, or the filter would look as if its heading had been aligned a
	// step earlier.
	ekf._control_status_prev = ekf._control_status;
	ekf.run(gnss_test::kT0, gnss_test::kT0 + 10400000);
	EXPECT_FALSE(ekf.control_status().flags.gnss_pos);
	EXPECT_FALSE(ekf.control_status().flags.gnss_vel);
	// The origin comes from the branch of controlGnssPosFusion for a position that may not be
	// fused; it needs only position use enabled and the checks passed.
	EXPECT_TRUE(ekf.global_origin_valid());
	EXPECT_TRUE(ekf.information_event_status().flags.reset_pos_to_gps);
}

// The two losses take different branches: with no sample popped the time of the last push counts,
// with failing samples the time of the last passed check.
TEST(GnssControl, ReceiverSilenceAndFailingChecksStopFusionAfterTheResetTimeout)
{
	struct Case {
		const char *name;
		bool silent; // no samples at all, else samples failing the checks
	};

	for (const Case &c : {Case{"silent receiver", true}, Case{"failing samples", false}}) {
		SCOPED_TRACE(c.name);
		gnss_test::GnssFilter ekf;
		ekf.run(gnss_test::kT0, gnss_test::kT0 + 10400000);
		ASSERT_TRUE(ekf.control_status().flags.gnss_pos);
		// This is the time of the first step after the good samples; run() pushed the last of them
		// at 10.2 s, as its end is exclusive.
		const uint64_t last_good = gnss_test::kT0 + 10400000;

		for (uint64_t t = last_good; t < last_good + 8000000; t += gnss_test::kGnssStep) {
			if (!c.silent) {
				gnssSample bad = gnss_test::GnssFilter::sampleAt(t);
				bad.fix_type = 1;
				// The fixture runs without checks, so the mask has to be set before the poor fix
				// can fail.
				ekf._params.voz2_gps_check = 1024;
				ekf.setTime(t);
				ekf.push(bad);

			} else {
				ekf.setTime(t);
			}

			ekf.step(t);
			// both count 7 s from the last good sample, 0.2 s before the first step here: the
			// silence up to the newest IMU sample, the failures until the delayed time is past it
			const uint64_t stop_after = c.silent ? 6800000 : 7000000;
			const bool expected_active = t < last_good + stop_after;
			ASSERT_EQ(static_cast<bool>(ekf.control_status().flags.gnss_pos), expected_active) << t - last_good;
		}

		EXPECT_FALSE(ekf.control_status().flags.gnss_vel);

		// good data again: after a stop the shorter healthy time applies (1 s, not 10 s)
		ekf._params.voz2_gps_check = 0;
		const uint64_t t1 = last_good + 8000000;
		// Samples from 0 to 0.8 s do not fill the shorter healthy time; the next run adds those at
		// 1.0 and 1.2 s, by which it has passed.
		ekf.run(t1, t1 + 800001);
		EXPECT_FALSE(ekf.control_status().flags.gnss_pos);
		ekf.run(t1 + 1000000, t1 + 1400000);
		EXPECT_TRUE(ekf.control_status().flags.gnss_pos);
	}
}

// Sets flags and asks for the permissions, without running a sample. GNSS velocity and position
// are both marked active in each case, which matters in dead-reckoning mode, where each is an
// aiding source beside the other.
TEST(GnssControl, ResetPermissionsFollowTheModeAndTheOtherSources)
{
	struct Case {
		const char *name;
		int32_t mode;
		bool opt_flow;
		bool ev_pos;
		bool wind_dr;
		bool gnss_fault;
		bool vel_allowed;
		bool pos_allowed;
	};
	const Case cases[] = {
		{"auto, GNSS alone", 0, false, false, false, false, true, true},
		{"auto, flow aiding velocity", 0, true, false, false, false, false, true},
		{"auto, flow, wind dead reckoning", 0, true, false, true, false, true, true},
		{"auto, vision position", 0, false, true, false, false, true, false},
		{"dead reckoning, flow", 1, true, false, false, false, false, false},
		// GNSS position and velocity count as each other's other source here
		{"dead reckoning, GNSS position and velocity", 1, false, false, false, false, false, false},
		{"other mode value", 7, true, true, false, false, true, true},
		{"GNSS fault", 0, false, false, false, true, false, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		gnss_test::GnssFilter ekf;
		ekf._params.voz2_gps_mode = c.mode;
		auto &f = ekf._control_status.flags;
		f.gnss_vel = true;
		f.gnss_pos = true;
		f.opt_flow = c.opt_flow;
		f.ev_pos = c.ev_pos;
		f.wind_dead_reckoning = c.wind_dr;
		f.gnss_fault = c.gnss_fault;
		// Flow counts as a source of velocity but not of position, hence velocity refused and
		// position allowed in auto mode. Mode 7 matches neither case of the switch and is allowed
		// despite flow and vision.
		EXPECT_EQ(ekf.isGnssVelResetAllowed(), c.vel_allowed);
		EXPECT_EQ(ekf.isGnssPosResetAllowed(), c.pos_allowed);
	}
}

TEST(GnssControl, PositionTimingOutWithoutPermissionStopsAndRaisesTheFault)
{
	// dead-reckoning mode with optical flow: a GNSS position that keeps being rejected for 7 s
	// may not reset the position; it stops and GNSS is marked faulty, which also blocks velocity
	gnss_test::GnssFilter ekf;
	ekf.run(gnss_test::kT0, gnss_test::kT0 + 10400000);
	ASSERT_TRUE(ekf.control_status().flags.gnss_pos);
	ekf._params.voz2_gps_mode = 1;
	ekf._control_status.flags.opt_flow = true;
	// 200 m north at about 111195 m per degree of latitude, or 0.0018 deg: far enough to be
	// rejected at each sample.
	const double far_lat = gnss_test::kLat + 200.0 / 111195.0;

	uint64_t t = gnss_test::kT0 + 10400000;

	for (; t < gnss_test::kT0 + 18000000; t += gnss_test::kGnssStep) {
		ekf.pushAndStep(gnss_test::GnssFilter::sampleAt(t, far_lat, gnss_test::kLon));

		if (!ekf.control_status().flags.gnss_pos) {
			break;
		}
	}

	// The last accepted sample was at 10.2 s. At 17.2 s exactly 7.0 s have passed, which is not
	// yet over the limit, so the stop comes at 17.4 s. The tolerance is just over one GNSS step.
	EXPECT_NEAR(static_cast<double>(t - (gnss_test::kT0 + 10200000)), 7.2e6, 2.1e5);
	EXPECT_TRUE(ekf.control_status().flags.gnss_fault);
	// Within about 0.1 m of the start, which shows that no reset moved the position towards the
	// far samples.
	EXPECT_NEAR(ekf.getLatLonAlt().latitude_deg(), gnss_test::kLat, 1e-6);
	EXPECT_FALSE(ekf.isGnssVelResetAllowed());
}

TEST(GnssControl, WithoutTheGnssStepNoSampleCountsAsReady)
{
	// A sample was ready in the last step; a step without the GNSS control (GNSS switched off)
	// must not leave it ready for the height step.
	gnss_test::GnssFilter ekf;
	ekf.run(gnss_test::kT0, gnss_test::kT0 + 10400000);
	// Guards the test itself: without a ready sample here, the expectation at the end would prove
	// nothing.
	ASSERT_TRUE(ekf._gps_data_ready);
	ekf._params.voz2_gps_ctrl = 0;
	ekf.setTime(gnss_test::kT0 + 10400000);
	ekf.beginStep();
	// Called in place of step(), which would run the GNSS control whatever the parameter says.
	ekf.controlFusionModes(imuSampleOf(gnss_test::kT0 + 10400000, Vector3f(), kLevelForce, 0.01f));
	EXPECT_FALSE(ekf._gps_data_ready);
	EXPECT_FALSE(ekf.control_status().flags.gnss_pos);
	EXPECT_FALSE(ekf.control_status().flags.gnss_vel);
}

/* Trains the filter's yaw estimator with level flight at `heading` swinging its speed; the last velocity. */
Vector2f trainYawEstimator(gnss_test::GnssFilter &ekf, float heading, bool in_air)
{
	const matrix::Dcmf R(matrix::Eulerf(0.f, 0.f, heading));
	Vector3f vel{};

	for (int step = 0; step < 3000; step++) {
		const float t = step * 0.01f;
		// The speed follows 6 * (1 - cos(0.5 t)), between 0 and 12 m/s over the 30 s. The
		// acceleration is needed, because a constant velocity tells nothing about the heading.
		const float a = 3.f * sinf(0.5f * t);
		// In level flight the accelerometer senses the forward acceleration and minus gravity on
		// the down axis; times 0.01 s this is the velocity increment.
		ekf._yawEstimator.predict(Vector3f(), 0.01f, Vector3f(a, 0.f, -CONSTANTS_ONE_G) * 0.01f, 0.01f, in_air);
		vel += R * Vector3f(a, 0.f, 0.f) * 0.01f;

		if (step % 20 == 0) {
			ekf._yawEstimator.fuseVelocity(Vector2f(vel(0), vel(1)), 0.3f, true);
		}
	}

	return Vector2f(vel(0), vel(1));
}

// The velocity record is built by hand, so alignment is tested without GNSS checks or a sample in
// the ring. The position bit or the velocity bit alone is enough; 2 | 8 = 10 holds neither.
TEST(GnssControl, YawAlignsOnTheGroundFromAConvergedYawEstimator)
{
	struct Case {
		const char *name;
		int32_t gps_ctrl;
		bool converged;
		bool aligns;
	};
	const Case cases[] = {
		{"position use enabled", 1, true, true},
		{"velocity use enabled", 4, true, true},
		{"only height and yaw use", 2 | 8, true, false},
		{"estimator not converged", 7, false, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		gnss_test::GnssFilter ekf;
		ekf._params.voz2_gps_ctrl = c.gps_ctrl;
		ekf._control_status.flags.yaw_align = false;

		Vector2f last_vel(0.1f, 0.f);

		if (c.converged) {
			// The last trained velocity is fed in again below, so that this update agrees with the
			// estimator and does not disturb its converged heading.
			last_vel = trainYawEstimator(ekf, 1.2f, false);
			ASSERT_LT(ekf.getDataEKFGSF().getYawVar(), 0.262f * 0.262f);
		}

		// a velocity sample whose variance is below the required speed accuracy feeds it
		estimator_aid_source3d_s vel{};
		vel.observation[0] = last_vel(0);
		vel.observation[1] = last_vel(1);
		vel.observation_variance[0] = 0.09f;
		ekf.controlGnssYawEstimator(vel);

		EXPECT_EQ(static_cast<bool>(ekf.control_status().flags.yaw_align), c.aligns);

		if (c.aligns) {
			// The filter takes over the estimator's yaw as it is, hence the tight tolerance; the
			// next line allows the estimator itself 0.1 rad of error against the trained heading.
			EXPECT_NEAR(matrix::wrap_pi(matrix::Eulerf(ekf.state().quat_nominal).psi() - ekf.getDataEKFGSF().getYaw()), 0.f, 1e-5f);
			EXPECT_NEAR(matrix::wrap_pi(ekf.getDataEKFGSF().getYaw() - 1.2f), 0.f, 0.1f);
			EXPECT_TRUE(ekf.information_event_status().flags.yaw_aligned_to_imu_gps);
		}
	}
}

TEST(GnssControl, EmergencyResetMarksEveryHeadingSourceInUseAsFaulty)
{
	struct Case {
		const char *name;
		bool mag;
		bool mag_hdg;
		bool mag_heading_consistent;
		bool gnss_yaw;
		bool ev_yaw;
		bool mag_fault;
	};
	const Case cases[] = {
		{"magnetometer heading", true, true, true, false, false, true},
		{"magnetometer whose heading use was withheld as inconsistent", true, false, false, false, false, true},
		{"magnetometer consistent but not used for heading", true, false, true, false, false, false},
		{"magnetometer not in use", false, false, false, false, false, false},
		{"GNSS yaw", false, false, false, true, false, false},
		{"vision yaw", false, false, false, false, true, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		gnss_test::GnssFilter ekf;
		ekf._control_status.flags.in_air = true;
		trainYawEstimator(ekf, 0.5f, true);
		// About 90 deg away from the trained heading, well over the 25 deg failure limit; once the
		// reset has closed the gap, isYawFailure turns false.
		ekf.setAttitude(Quatf(matrix::Eulerf(0.f, 0.f, 0.5f + 1.57f)));
		auto &f = ekf._control_status.flags;
		f.mag = c.mag;
		f.mag_hdg = c.mag_hdg;
		f.mag_heading_consistent = c.mag_heading_consistent;
		f.gnss_yaw = c.gnss_yaw;
		f.ev_yaw = c.ev_yaw;

		ASSERT_TRUE(ekf.isYawFailure());
		ASSERT_TRUE(ekf.tryYawEmergencyReset());
		EXPECT_FALSE(ekf.isYawFailure());
		EXPECT_NEAR(matrix::wrap_pi(matrix::Eulerf(ekf.state().quat_nominal).psi() - 0.5f), 0.f, 0.1f);
		// For a magnetometer in use but not for heading, mag_heading_consistent decides: false
		// marks it faulty, true leaves it available.
		EXPECT_EQ(static_cast<bool>(f.mag_fault), c.mag_fault);
		EXPECT_EQ(static_cast<bool>(f.gnss_yaw_fault), c.gnss_yaw);
		EXPECT_EQ(static_cast<bool>(f.ev_yaw_fault), c.ev_yaw);
	}

	// an estimator that has not converged never resets
	gnss_test::GnssFilter fresh;
	fresh._control_status.flags.in_air = true;
	EXPECT_FALSE(fresh.isYawFailure());
	EXPECT_FALSE(fresh.tryYawEmergencyReset());
}

TEST(GnssControl, FixedWingFlightGivesTheYawEstimatorTheAssumedAirspeed)
{
	struct Case {
		const char *name;
		bool fixed_wing;
		bool in_air;
		bool at_rest;
		bool fuse_aspd;
		float expected; // NaN: left as it was
	};
	const Case cases[] = {
		{"fixed wing flying", true, true, false, false, 17.f},
		{"fixed wing on the ground", true, false, false, false, 0.f},
		{"fixed wing at rest", true, true, true, false, 0.f},
		{"fixed wing fusing airspeed", true, true, false, true, NAN},
		{"multicopter flying", false, true, false, false, NAN},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		gnss_test::GnssFilter ekf;
		ekf._params.voz2_gsf_tas = 17.f;
		auto &f = ekf._control_status.flags;
		f.fixed_wing = c.fixed_wing;
		f.in_air = c.in_air;
		f.vehicle_at_rest = c.at_rest;
		f.fuse_aspd = c.fuse_aspd;
		// The assumed airspeed goes only to a fixed wing that is not fusing airspeed: 17 m/s in
		// flight, 0 on the ground or at rest. In the other two cases the value stays the NaN it
		// started as.
		ekf.controlFusionModes(imuSampleOf(gnss_test::kT0, Vector3f(), kLevelForce, 0.01f));

		// NaN is not equal to itself and needs isnan; the other values are compared exactly, with
		// no tolerance.
		if (std::isnan(c.expected)) {
			EXPECT_TRUE(std::isnan(ekf.getDataEKFGSF().trueAirspeed()));

		} else {
			EXPECT_EQ(ekf.getDataEKFGSF().trueAirspeed(), c.expected);
		}
	}
}

} // namespace
