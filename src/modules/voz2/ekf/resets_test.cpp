#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{

constexpr uint64_t kResetsT0 = 10000000; // us

/* A filter between steps: time set, covariance at its start values, reset counters taken. */
void prepare(TestEkf &ekf)
{
	ekf.setTime(kResetsT0);
	ekf.initialiseCovariance();
	ekf.beginStep();
}

/* Angle between two attitudes, rad. */
float angleBetween(const Quatf &a, const Quatf &b)
{
	return 2.f * acosf(fminf(fabsf(a.dot(b)), 1.f));
}

/* The local down position of the vehicle: origin altitude (0 when none) minus altitude. */
float localDown(const TestEkf &ekf)
{
	const float origin = std::isfinite(ekf.getEkfGlobalOriginAltitude()) ? ekf.getEkfGlobalOriginAltitude() : 0.f;
	return origin - ekf.getLatLonAlt().altitude();
}

TEST(StateResets, VelocityResetsInOneStepReportTheirSumAndCountEach)
{
	TestEkf ekf;
	prepare(ekf);
	ekf._state.vel = Vector3f(1.f, -1.f, 0.5f);
	ekf.setCorrelatedCovariance(2);
	const Ekf::SquareMatrixState P_before = ekf.P;
	const Vector3f output_vel_before = ekf.output_predictor().getVelocity();

	ekf.resetHorizontalVelocityTo(Vector2f(2.f, 0.f), Vector2f(0.5f, 1e-6f));
	ekf.resetHorizontalVelocityTo(Vector2f(5.f, 3.f), Vector2f(0.5f, 1e-6f));

	const Ekf::StateResets &r = ekf.state_reset_status();
	EXPECT_EQ(r.reset_count.velNE, 2);
	EXPECT_FLOAT_EQ(r.velNE_change(0), 4.f);
	EXPECT_FLOAT_EQ(r.velNE_change(1), 4.f);
	EXPECT_FLOAT_EQ(ekf.state().vel(0), 5.f);
	EXPECT_FLOAT_EQ(ekf.state().vel(1), 3.f);
	EXPECT_FLOAT_EQ(ekf.output_predictor().getVelocity()(0) - output_vel_before(0), 4.f);
	EXPECT_FLOAT_EQ(ekf.output_predictor().getVelocity()(1) - output_vel_before(1), 4.f);
	EXPECT_EQ(ekf._time_last_hor_vel_fuse, kResetsT0);

	// Variances set (1e-4 at least), correlations of velocity and of position cleared, the
	// position variances and every other entry kept.
	EXPECT_EQ(ekf.P(3, 3), 0.5f);
	EXPECT_EQ(ekf.P(4, 4), 1e-4f);

	for (unsigned k = 0; k < State::size; k++) {
		for (unsigned n : {3u, 4u, 6u, 7u}) {
			if (k != n) {
				EXPECT_EQ(ekf.P(n, k), 0.f) << n << "," << k;
				EXPECT_EQ(ekf.P(k, n), 0.f) << k << "," << n;
			}
		}
	}

	EXPECT_EQ(ekf.P(6, 6), P_before(6, 6));
	EXPECT_EQ(ekf.P(7, 7), P_before(7, 7));
	EXPECT_EQ(ekf.P(5, 9), P_before(5, 9));

	// The next filter step reports its own resets only.
	ekf.beginStep();
	ekf.resetHorizontalVelocityTo(Vector2f(5.f, 4.f), Vector2f(NAN, NAN));
	EXPECT_EQ(ekf.state_reset_status().reset_count.velNE, 3);
	EXPECT_FLOAT_EQ(ekf.state_reset_status().velNE_change(0), 0.f);
	EXPECT_FLOAT_EQ(ekf.state_reset_status().velNE_change(1), 1.f);
	EXPECT_EQ(ekf.P(3, 3), 0.5f) << "a variance that is not finite keeps the current one";

	// Vertical: the same rule; its variance is left alone when not finite.
	ekf.resetVerticalVelocityTo(-1.f, 2.f);
	ekf.resetVerticalVelocityTo(-3.f, NAN);
	EXPECT_EQ(ekf.state_reset_status().reset_count.velD, 2);
	EXPECT_FLOAT_EQ(ekf.state_reset_status().velD_change, -3.5f);
	EXPECT_EQ(ekf.P(5, 5), 2.f);
	EXPECT_EQ(ekf.P(8, 9), 0.f);
	EXPECT_EQ(ekf.P(8, 8), P_before(8, 8));
	EXPECT_EQ(ekf._time_last_ver_vel_fuse, kResetsT0);
}

TEST(StateResets, AnAltitudeResetKeepsTheBiasesAndTheHeightAboveGround)
{
	TestEkf ekf;
	prepare(ekf);
	ekf._gpos.setAltitude(100.f);
	ekf._state.terrain = -98.f; // 2 m above ground
	ekf._baro_b_est.setBias(1.f);
	ekf._gps_hgt_b_est.setBias(2.f);
	ekf._ev_hgt_b_est.setBias(3.f);
	ekf.P(8, 3) = ekf.P(3, 8) = 0.1f;

	ekf.resetAltitudeTo(90.f, 4.f);

	const Ekf::StateResets &r = ekf.state_reset_status();
	EXPECT_FLOAT_EQ(r.posD_change, 10.f);
	EXPECT_EQ(r.reset_count.posD, 1);
	EXPECT_FLOAT_EQ(r.hagl_change, 10.f);
	EXPECT_EQ(r.reset_count.hagl, 1);
	EXPECT_FLOAT_EQ(ekf.getLatLonAlt().altitude(), 90.f);
	EXPECT_FLOAT_EQ(ekf.state().pos(2), -90.f);
	EXPECT_FLOAT_EQ(ekf.getBaroBiasEstimator().getBias(), 11.f);
	EXPECT_FLOAT_EQ(ekf.getGpsHgtBiasEstimator().getBias(), 12.f);
	EXPECT_FLOAT_EQ(ekf.getEvHgtBiasEstimator().getBias(), -7.f);
	EXPECT_FLOAT_EQ(ekf.getHagl(), 2.f);
	EXPECT_EQ(ekf.P(8, 8), 4.f);
	EXPECT_EQ(ekf.P(8, 3), 0.f);
	EXPECT_EQ(ekf._time_last_hgt_fuse, kResetsT0);

	// Without a finite variance the covariance stays.
	ekf.resetAltitudeTo(95.f, NAN);
	EXPECT_EQ(ekf.P(8, 8), 4.f);
	EXPECT_FLOAT_EQ(ekf.state_reset_status().posD_change, 5.f) << "10 then -5 in one step";
}

TEST(StateResets, MovingTheAltitudeOrigin)
{
	// origin 100 m, vehicle at 105 m: local down -5 m; origin to 110 m: +5 m, vehicle stays
	TestEkf ekf;
	prepare(ekf);
	ekf._local_origin_alt = 100.f;
	ekf._gpos.setAltitude(105.f);
	const float terrain = ekf.state().terrain;
	ASSERT_FLOAT_EQ(localDown(ekf), -5.f);

	ASSERT_TRUE(ekf.setAltOrigin(110.f, 1.f));
	EXPECT_FLOAT_EQ(localDown(ekf), 5.f);
	EXPECT_FLOAT_EQ(ekf.state_reset_status().posD_change, 10.f);
	EXPECT_FLOAT_EQ(ekf.state_reset_status().hagl_change, 10.f);
	EXPECT_EQ(ekf.state_reset_status().reset_count.posD, 1);
	EXPECT_EQ(ekf.state_reset_status().reset_count.hagl, 1);
	EXPECT_FLOAT_EQ(ekf.getLatLonAlt().altitude(), 105.f);
	EXPECT_EQ(ekf.state().terrain, terrain);

	// The first origin while the height is still good makes the relative altitude absolute,
	// so the local down position stays.
	TestEkf first;
	prepare(first);
	first._vertical_position_deadreckon_time_exceeded = false;
	first._gpos.setAltitude(5.f);
	ASSERT_TRUE(first.setAltOrigin(400.f));
	EXPECT_FLOAT_EQ(first.getEkfGlobalOriginAltitude(), 400.f);
	EXPECT_FLOAT_EQ(first.getLatLonAlt().altitude(), 405.f);
	EXPECT_FLOAT_EQ(localDown(first), -5.f);
	EXPECT_FLOAT_EQ(first.state_reset_status().posD_change, -400.f);

	// With the height dead reckoned for too long the vehicle stays and the local down moves.
	TestEkf lost;
	prepare(lost);
	lost._gpos.setAltitude(5.f);
	ASSERT_TRUE(lost.setAltOrigin(400.f));
	EXPECT_FLOAT_EQ(lost.getLatLonAlt().altitude(), 5.f);
	EXPECT_FLOAT_EQ(localDown(lost), 395.f);
	EXPECT_FLOAT_EQ(lost.state_reset_status().posD_change, 400.f);

	// Invalid altitudes change nothing.
	for (const float alt : {NAN, INFINITY, -12000.f, 100000.f}) {
		SCOPED_TRACE(alt);
		EXPECT_FALSE(ekf.setAltOrigin(alt));
		EXPECT_FALSE(ekf.initialiseAltitudeTo(alt));
		EXPECT_FLOAT_EQ(ekf.getEkfGlobalOriginAltitude(), 110.f);
		EXPECT_FLOAT_EQ(ekf.getLatLonAlt().altitude(), 105.f);
	}
}

TEST(StateResets, InitialisingTheAltitudeSetsTheOriginOnce)
{
	// The origin keeps the local down position; with the height lost it is the altitude itself.
	for (const bool height_lost : {false, true}) {
		SCOPED_TRACE(height_lost ? "height lost" : "height good");
		TestEkf ekf;
		prepare(ekf);
		ekf._vertical_position_deadreckon_time_exceeded = height_lost;
		ekf._gpos.setAltitude(3.f);

		ASSERT_TRUE(ekf.initialiseAltitudeTo(480.f, 4.f));
		EXPECT_FLOAT_EQ(ekf.getEkfGlobalOriginAltitude(), height_lost ? 480.f : 477.f);
		EXPECT_FLOAT_EQ(ekf.getLatLonAlt().altitude(), 480.f);
		EXPECT_EQ(ekf.P(8, 8), 4.f);

		// A second initialisation only resets the altitude.
		ASSERT_TRUE(ekf.initialiseAltitudeTo(490.f));
		EXPECT_FLOAT_EQ(ekf.getEkfGlobalOriginAltitude(), height_lost ? 480.f : 477.f);
		EXPECT_FLOAT_EQ(ekf.getLatLonAlt().altitude(), 490.f);
	}
}

TEST(StateResets, SettingTheLatitudeLongitudeOrigin)
{
	// No origin, position good: the local position stays, the global one moves.
	{
		TestEkf ekf;
		prepare(ekf);
		ekf._horizontal_deadreckon_time_exceeded = false;
		ekf._gpos.setLatLonDeg(0.001, 0.002);
		const Vector2f local_before = ekf.getLocalHorizontalPosition();

		ASSERT_TRUE(ekf.setLatLonOrigin(47.0, 8.0, 4.f));
		EXPECT_TRUE(ekf.global_origin_valid());
		EXPECT_NEAR((ekf.getLocalHorizontalPosition() - local_before).norm(), 0.f, 0.01f);
		EXPECT_NEAR(ekf.getLatLonAlt().latitude_deg(), 47.001, 1e-5);
		EXPECT_NEAR(ekf.getLatLonAlt().longitude_deg(), 8.003, 1e-4);
		EXPECT_EQ(ekf.P(6, 6), 4.f);
		EXPECT_EQ(ekf.global_origin().getProjectionReferenceTimestamp(), kResetsT0);
	}

	// An origin set (or the position dead reckoned too long): the global position stays and the
	// jump of the local position is reported.
	for (const bool origin_set : {true, false}) {
		SCOPED_TRACE(origin_set ? "origin set" : "no origin, dead reckoning");
		TestEkf ekf;
		prepare(ekf);
		ekf._horizontal_deadreckon_time_exceeded = !origin_set;

		if (origin_set) {
			ekf._local_origin_lat_lon.initReference(47.0, 8.0, 1);
		}

		ekf._gpos.setLatLonDeg(47.001, 8.0);
		const Vector2f before = ekf.getLocalHorizontalPosition();
		const Ekf::SquareMatrixState P_before = ekf.P;

		ASSERT_TRUE(ekf.setLatLonOrigin(47.0005, 8.0));
		EXPECT_EQ(ekf.getLatLonAlt().latitude_deg(), 47.001);
		const Vector2f jump = ekf.getLocalHorizontalPosition() - before;

		if (origin_set) {
			EXPECT_NEAR(jump(0), -55.6f, 0.1f);
		}

		EXPECT_NEAR(ekf.getLocalHorizontalPosition()(0), 55.6f, 0.1f);
		EXPECT_EQ(ekf.state_reset_status().reset_count.posNE, 1);
		EXPECT_NEAR((ekf.state_reset_status().posNE_change - jump).norm(), 0.f, 1e-3f);
		EXPECT_EQ(maxAbsDifference(ekf.P, P_before), 0.f);
	}

	// Invalid coordinates are refused without a change.
	struct Case {
		const char *name;
		double lat;
		double lon;
	};

	const Case invalid[] = {
		{"latitude 90.5", 90.5, 8.0},
		{"latitude -90.5", -90.5, 8.0},
		{"longitude 180.2", 47.0, 180.2},
		{"longitude not a number", 47.0, NAN},
		{"latitude infinite", INFINITY, 8.0},
	};

	for (const Case &c : invalid) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		prepare(ekf);
		ekf._gpos.setLatLonDeg(1.0, 2.0);
		EXPECT_FALSE(ekf.setLatLonOrigin(c.lat, c.lon));
		EXPECT_FALSE(ekf.resetLatLonTo(c.lat, c.lon));
		EXPECT_FALSE(ekf.resetGlobalPosToExternalObservation(c.lat, c.lon, 100.f, 1.f, 1.f, 0));
		EXPECT_FALSE(ekf.global_origin_valid());
		EXPECT_EQ(ekf.getLatLonAlt().latitude_deg(), 1.0);
		EXPECT_EQ(ekf.state_reset_status().reset_count.posNE, 0);
	}

	// The edges themselves are valid.
	TestEkf edge;
	prepare(edge);
	EXPECT_TRUE(edge.setLatLonOrigin(90.0, -180.0));
}

TEST(StateResets, ResettingTheLatitudeLongitudeBeforeAnyOrigin)
{
	// Position good: the origin goes where the new point keeps the old local position.
	// Position lost: the origin is the new point.
	for (const bool lost : {false, true}) {
		SCOPED_TRACE(lost ? "lost" : "good");
		TestEkf ekf;
		prepare(ekf);
		ekf._horizontal_deadreckon_time_exceeded = lost;
		ekf._gpos.setLatLonDeg(0.0005, -0.0005);
		const Vector2f before = ekf.getLocalHorizontalPosition();
		ekf._ev_pos_b_est.setBias(Vector2f(1.f, 1.f));

		ASSERT_TRUE(ekf.resetLatLonTo(47.2, 8.5, 9.f));
		EXPECT_EQ(ekf.getLatLonAlt().latitude_deg(), 47.2);
		EXPECT_EQ(ekf.getLatLonAlt().longitude_deg(), 8.5);
		EXPECT_TRUE(ekf.global_origin_valid());
		const Vector2f after = ekf.getLocalHorizontalPosition();
		EXPECT_NEAR((after - (lost ? Vector2f() : before)).norm(), 0.f, 0.05f);
		EXPECT_NEAR((ekf.state_reset_status().posNE_change - (after - before)).norm(), 0.f, 1e-3f);
		EXPECT_NEAR((ekf.getEvPosBiasEstimator().getBias() - (Vector2f(1.f, 1.f) - (after - before))).norm(), 0.f, 1e-3f);
		EXPECT_EQ(ekf.P(6, 6), 9.f);
		EXPECT_EQ(ekf.P(7, 7), 9.f);
		EXPECT_EQ(ekf._time_last_hor_pos_fuse, kResetsT0);
	}
}

TEST(StateResets, AnExternalPositionIsResetToOrFused)
{
	struct Case {
		const char *name;
		bool in_air;
		float north_m;     // observation north of the estimate
		float eph;
		bool reset;
	};

	const Case cases[] = {
		{"30 m off in the air: 900 x 0.04 / 10 = 3.6", true, 30.f, 3.f, true},
		{"2 m off in the air: 0.016", true, 2.f, 3.f, false},
		{"2 m off on the ground", false, 2.f, 3.f, true},
		{"eph 0.5 m always resets", true, 2.f, 0.5f, true},
		{"eph 0 is not taken as accurate", true, 2.f, 0.f, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		prepare(ekf);
		ekf._local_origin_lat_lon.initReference(47.0, 8.0, 1);
		ekf._local_origin_alt = 400.f;
		ekf._control_status.flags.in_air = c.in_air;
		ekf._gpos = LatLonAlt(47.0, 8.0, 450.f);
		ekf.P(6, 6) = 1.f;
		ekf.P(7, 7) = 1.f;

		const LatLonAlt observed = LatLonAlt(47.0, 8.0, 450.f) + Vector3f(c.north_m, 0.f, 0.f);
		ASSERT_TRUE(ekf.resetGlobalPosToExternalObservation(observed.latitude_deg(), observed.longitude_deg(), NAN,
				c.eph, 1.f, 0));

		const float moved = (ekf.getLatLonAlt() - LatLonAlt(47.0, 8.0, 450.f))(0);
		const float R = fmaxf(c.eph * c.eph, 1e-4f);
		EXPECT_EQ(ekf.information_event_status().flags.reset_pos_to_ext_obs, c.reset);

		if (c.reset) {
			EXPECT_NEAR(moved, c.north_m, 0.01f);
			EXPECT_FLOAT_EQ(ekf.P(6, 6), R);

		} else {
			// fused with K = P / (P + R)
			EXPECT_NEAR(moved, c.north_m / (1.f + R), 0.01f);
			EXPECT_NEAR(ekf.P(6, 6), R / (1.f + R), 1e-5f);
		}

		EXPECT_EQ(ekf.state_reset_status().reset_count.posNE, 1);
		EXPECT_NEAR(ekf.state_reset_status().posNE_change(0), moved, 0.01f);
		EXPECT_NEAR(ekf.output_predictor().getGlobalReference().latitude_deg(), ekf.getLatLonAlt().latitude_deg(), 1e-9);
		EXPECT_FLOAT_EQ(ekf.getLatLonAlt().altitude(), 450.f) << "no valid altitude given";
		EXPECT_NEAR(ekf.getLastKnownPosition().latitude_deg(), observed.latitude_deg(), 1e-9);
		EXPECT_EQ(ekf._time_last_hor_pos_fuse, kResetsT0);
	}
}

TEST(StateResets, AnExternalPositionIsCarriedToTheFilterTimeAndSetsTheOriginWhenNoneIsSet)
{
	// An observation 0.1 s older than the filter's time, moving 10 m/s north: 1 m further on.
	TestEkf ekf;
	prepare(ekf);
	ekf._local_origin_lat_lon.initReference(47.0, 8.0, 1);
	ekf._local_origin_alt = 400.f;
	ekf._horizontal_deadreckon_time_exceeded = false;
	ekf._state.vel = Vector3f(10.f, 0.f, -1.f);
	ekf._gpos = LatLonAlt(47.0, 8.0, 450.f);

	ASSERT_TRUE(ekf.resetGlobalPosToExternalObservation(47.0, 8.0, 440.f, 0.5f, 2.f, kResetsT0 - 100000));
	EXPECT_NEAR((ekf.getLatLonAlt() - LatLonAlt(47.0, 8.0, 450.f))(0), 1.f, 0.01f);
	EXPECT_NEAR(ekf.getLatLonAlt().altitude(), 440.1f, 0.01f) << "climbing 1 m/s";
	EXPECT_NEAR(ekf.P(8, 8), 4.f, 1e-5f);
	EXPECT_NEAR(ekf.getLastKnownPosition().altitude(), 440.1f, 0.01f);

	// Before any origin: the position and the altitude set it.
	TestEkf none;
	prepare(none);
	none._horizontal_deadreckon_time_exceeded = true;
	ASSERT_TRUE(none.resetGlobalPosToExternalObservation(47.3, 8.2, 520.f, 2.f, 3.f, 0));
	EXPECT_TRUE(none.global_origin_valid());
	EXPECT_EQ(none.getLatLonAlt().latitude_deg(), 47.3);
	EXPECT_FLOAT_EQ(none.getLatLonAlt().altitude(), 520.f);
	EXPECT_FLOAT_EQ(none.getEkfGlobalOriginAltitude(), 520.f);
	EXPECT_EQ(none.P(6, 6), 4.f);
	EXPECT_EQ(none.P(8, 8), 9.f);
}

TEST(StateResets, YawResets)
{
	TestEkf ekf;
	prepare(ekf);
	const Quatf q0(matrix::Eulerf(0.2f, -0.1f, 0.7f));
	ekf.setAttitude(q0);
	const Quatf output_before = ekf.output_predictor().getQuaternion();

	// To the current yaw: no change, still counted, with an identity step.
	ekf.resetQuatStateYaw(0.7f, NAN);
	EXPECT_LT(angleBetween(ekf.state().quat_nominal, q0), 1e-3f);
	EXPECT_EQ(ekf.state_reset_status().reset_count.quat, 1);
	EXPECT_NEAR(fabsf(ekf.state_reset_status().quat_change(0)), 1.f, 1e-6f);
	EXPECT_EQ(ekf._time_last_heading_fuse, kResetsT0);
	EXPECT_EQ(ekf.P(2, 2), 0.f) << "no variance given";

	// To another yaw: the tilt stays, the variance is set, the output predictor turns with it.
	ekf.P(2, 5) = ekf.P(5, 2) = 0.01f;
	ekf.resetQuatStateYaw(-1.f, 0.04f);
	const matrix::Eulerf e(ekf.state().quat_nominal);
	EXPECT_NEAR(e.phi(), 0.2f, 1e-5f);
	EXPECT_NEAR(e.theta(), -0.1f, 1e-5f);
	EXPECT_NEAR(e.psi(), -1.f, 1e-5f);
	EXPECT_EQ(ekf.P(2, 2), 0.04f);
	EXPECT_EQ(ekf.P(2, 5), 0.f);

	const Quatf total = ekf.state().quat_nominal * q0.inversed();
	const Quatf &change = ekf.state_reset_status().quat_change;
	EXPECT_EQ(ekf.state_reset_status().reset_count.quat, 2);
	EXPECT_LT(angleBetween(change, total), 1e-3f) << "both steps of this filter step";
	EXPECT_LT(angleBetween(ekf.output_predictor().getQuaternion(), total * output_before), 1e-3f);

	// By fusion: the yaw goes all the way, its variance to the given one.
	ekf.beginStep();
	ekf.resetYawByFusion(0.3f, 0.01f);
	EXPECT_NEAR(matrix::Eulerf(ekf.state().quat_nominal).psi(), 0.3f, 1e-4f);
	EXPECT_NEAR(ekf.P(2, 2), 0.01f, 1e-6f);
	EXPECT_EQ(ekf.state_reset_status().reset_count.quat, 3);
	EXPECT_NEAR(matrix::Eulerf(ekf.state_reset_status().quat_change).psi(), 1.3f, 1e-4f);

	// Across the wrap: a reset from 3 rad to -3 rad moves 0.28 rad, not 6.
	ekf.resetQuatStateYaw(3.f, NAN);
	ekf.beginStep();
	ekf.resetYawByFusion(-3.f, 0.01f);
	EXPECT_NEAR(matrix::Eulerf(ekf.state().quat_nominal).psi(), -3.f, 1e-4f);
	EXPECT_NEAR(angleBetween(ekf.state_reset_status().quat_change, Quatf(1.f, 0.f, 0.f, 0.f)), 2.f * M_PI - 6.f, 1e-3f);
}

TEST(StateResets, TheHorizontalPositionResetsToALocalPositionAndToTheLastKnown)
{
	TestEkf ekf;
	prepare(ekf);
	ekf._local_origin_lat_lon.initReference(47.0, 8.0, 1);
	ekf._gpos.setLatLonDeg(47.0, 8.0);
	ekf._ev_pos_b_est.setBias(Vector2f(0.5f, 0.5f));

	ekf.resetHorizontalPositionTo(Vector2f(100.f, -50.f), Vector2f(2.f, NAN));
	EXPECT_NEAR((ekf.getLocalHorizontalPosition() - Vector2f(100.f, -50.f)).norm(), 0.f, 0.01f);
	EXPECT_NEAR((ekf.state_reset_status().posNE_change - Vector2f(100.f, -50.f)).norm(), 0.f, 0.01f);
	EXPECT_NEAR((ekf.getEvPosBiasEstimator().getBias() - Vector2f(-99.5f, 50.5f)).norm(), 0.f, 0.01f);
	EXPECT_EQ(ekf.P(6, 6), 2.f);
	EXPECT_EQ(ekf.P(7, 7), 0.25f) << "a variance that is not finite leaves the axis alone";

	ekf._last_known_gpos.setLatLonDeg(47.0, 8.0);
	ekf.resetHorizontalPositionToLastKnown();
	EXPECT_NEAR(ekf.getLocalHorizontalPosition().norm(), 0.f, 0.01f);
	EXPECT_TRUE(ekf.information_event_status().flags.reset_pos_to_last_known);
	EXPECT_EQ(ekf.P(6, 6), 100.f) << "voz2_noaid_noise^2";
	EXPECT_EQ(ekf.state_reset_status().reset_count.posNE, 2);
	EXPECT_NEAR(ekf.state_reset_status().posNE_change.norm(), 0.f, 0.02f) << "there and back in one step";
}

} // namespace
