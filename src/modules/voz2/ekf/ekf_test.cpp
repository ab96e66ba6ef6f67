#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{

/* Raw IMU samples at 200 Hz: the down-sampler's first guess (5 ms) then completes a 10 ms
 * prediction step every second sample. Returns how many filter steps predicted. */
int feedImu(TestEkf &ekf, uint64_t &time_us, int raw_samples, const Vector3f &rate, const Vector3f &force)
{
	int predictions = 0;

	for (int i = 0; i < raw_samples; i++) {
		time_us += 5000;
		ekf.setIMUData(imuSampleOf(time_us, rate, force, 0.005f));
		predictions += ekf.update() ? 1 : 0;
	}

	return predictions;
}

TEST(EkfFilterStep, AStillLevelImuAlignsOnTheFirstStep)
{
	TestEkf ekf;
	uint64_t t = 1000000;

	// The first raw sample does not complete a prediction step yet.
	EXPECT_EQ(feedImu(ekf, t, 1, Vector3f{}, kLevelForce), 0);
	EXPECT_FALSE(ekf._filter_initialised);

	EXPECT_EQ(feedImu(ekf, t, 1, Vector3f{}, kLevelForce), 1);
	ASSERT_TRUE(ekf._filter_initialised);
	EXPECT_LT((ekf.state().quat_nominal - Quatf(1.f, 0.f, 0.f, 0.f)).norm(), 1e-6f);

	// Yaw starts with variance 0; this step's prediction adds the gyro bias and gyro noise over
	// dt = 0.01 s: dt^2 gbias^2 + (gyr_noise dt)^2.
	const float dt = 0.01f;
	const parameters &p = ekf._params;
	const float added = dt * dt * p.voz2_gbias_init * p.voz2_gbias_init + (p.voz2_gyr_noise * dt) * (p.voz2_gyr_noise * dt);
	EXPECT_NEAR(added, 1.0225e-6f, 1e-12f);
	// Without a heading source the same step then fuses a zero heading innovation, with
	// observation variance 0.001 before the tilt is aligned: added R / (added + R).
	const float R = 0.001f;
	EXPECT_NEAR(ekf.stateCovariance(2, 2), added * R / (added + R), 1e-11f);
	EXPECT_NEAR(ekf.stateCovariance(0, 0), p.voz2_angerr_init * p.voz2_angerr_init + added, 1e-9f);
	EXPECT_NEAR(ekf.stateCovariance(1, 1), p.voz2_angerr_init * p.voz2_angerr_init + added, 1e-9f);

	// Gravity and the measured force cancel: the velocity stays 0 (earth rate is 0 at latitude 0).
	EXPECT_LT(ekf.state().vel.norm(), 1e-6f);

	// The output predictor was aligned to the filter.
	EXPECT_LT((ekf.output_predictor().getQuaternion() - ekf.state().quat_nominal).norm(), 1e-5f);
}

TEST(EkfFilterStep, CovarianceStartsAtTheConfiguredUncertainties)
{
	TestEkf ekf;
	ekf.P.setAll(3.f);
	ekf.initialiseCovariance();
	const parameters &p = ekf._params;
	const auto sq = [](float x) { return x * x; };

	EXPECT_EQ(ekf.stateCovariance(2, 2), 0.f) << "yaw";
	EXPECT_EQ(ekf.stateCovariance(0, 0), sq(p.voz2_angerr_init));
	EXPECT_EQ(ekf.stateCovariance(3, 3), sq(p.voz2_gps_v_noise));
	EXPECT_FLOAT_EQ(ekf.stateCovariance(5, 5), 2.25f * sq(p.voz2_gps_v_noise));
	EXPECT_EQ(ekf.stateCovariance(6, 6), sq(p.voz2_gps_p_noise));
	EXPECT_EQ(ekf.stateCovariance(8, 8), sq(p.voz2_baro_noise));
	EXPECT_EQ(ekf.stateCovariance(9, 9), sq(p.voz2_gbias_init));
	EXPECT_EQ(ekf.stateCovariance(12, 12), sq(p.voz2_abias_init));
	EXPECT_EQ(ekf.stateCovariance(15, 15), sq(p.voz2_mag_noise));
	EXPECT_EQ(ekf.stateCovariance(20, 20), sq(p.voz2_mag_noise));
	EXPECT_EQ(ekf.stateCovariance(21, 21), 1.f);
	EXPECT_EQ(ekf.stateCovariance(23, 23), sq(p.voz2_min_rng));
	EXPECT_EQ(ekf.stateCovariance(3, 4), 0.f);

	// The height source in use decides the vertical position variance; range wins.
	ekf._control_status.flags.gps_hgt = true;
	ekf.initialiseCovariance();
	EXPECT_EQ(ekf.stateCovariance(8, 8), sq(1.5f * p.voz2_gps_p_noise));
	ekf._control_status.flags.rng_hgt = true;
	ekf.initialiseCovariance();
	EXPECT_EQ(ekf.stateCovariance(8, 8), sq(p.voz2_rng_noise));

	// A tiny tilt setting uses 1e-4.
	ekf._params.voz2_angerr_init = 0.005f;
	ekf.resetQuatCov(NAN);
	EXPECT_EQ(ekf.stateCovariance(0, 0), 1e-4f);
	EXPECT_EQ(ekf.stateCovariance(2, 2), 1e-4f) << "yaw noise not finite";
	ekf.resetQuatCov(0.3f);
	EXPECT_FLOAT_EQ(ekf.stateCovariance(2, 2), 0.09f);
}

TEST(EkfFilterStep, NoAlignmentWhileTheVehicleMovesTooMuch)
{
	struct Case {
		const char *name;
		Vector3f rate;
		Vector3f force;
	};

	const Case cases[] = {
		{"1.25 g", Vector3f{}, kLevelForce * 1.25f},
		{"0.75 g", Vector3f{}, kLevelForce * 0.75f},
		{"20 deg/s", Vector3f(0.f, 0.f, 0.349066f), kLevelForce},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		uint64_t t = 1000000;
		EXPECT_EQ(feedImu(ekf, t, 40, c.rate, c.force), 0);
		EXPECT_FALSE(ekf._filter_initialised);
	}

	// A tilted but still vehicle aligns its tilt so that the measured force points up.
	TestEkf ekf;
	uint64_t t = 1000000;
	const Dcmf R(matrix::Eulerf(0.2f, -0.3f, 0.f));
	const Vector3f force_body = R.transpose() * kLevelForce;
	EXPECT_GT(feedImu(ekf, t, 4, Vector3f{}, force_body), 0);
	const Vector3f force_earth = Dcmf(ekf.state().quat_nominal) * force_body;
	EXPECT_LT((force_earth - kLevelForce).norm(), 1e-4f);
}

TEST(EkfFilterStep, ADelayedSampleWithATooShortIntervalChangesNothing)
{
	TestEkf ekf;
	uint64_t t = 1000000;
	ASSERT_GT(feedImu(ekf, t, 4, Vector3f{}, kLevelForce), 0);

	const StateSample before = ekf.state();
	const Ekf::SquareMatrixState P_before = ekf.covariances();

	// The ring filled with it, so that it is the delayed (oldest) sample.
	imuSample s = imuSampleOf(t + 10000, Vector3f(1.f, 0.f, 0.f), kLevelForce, 0.01f);
	s.delta_vel_dt = 5e-5f;

	for (unsigned i = 0; i < ekf.imu_buffer_length(); i++) {
		ekf.queueDelayedSample(s);
	}

	ASSERT_EQ(ekf.get_imu_sample_delayed().delta_vel_dt, 5e-5f);
	EXPECT_FALSE(ekf.update());
	EXPECT_FALSE(ekf._imu_updated);

	EXPECT_EQ((ekf.state().quat_nominal - before.quat_nominal).norm(), 0.f);
	EXPECT_EQ((ekf.state().vel - before.vel).norm(), 0.f);
	EXPECT_EQ(maxAbsDifference(ekf.covariances(), P_before), 0.f);

	// Without a new down-sampled sample there is nothing to do.
	EXPECT_FALSE(ekf.update());
}

TEST(EkfPrediction, EarthRateFollowsTheLatitudeInStepsOfOneDegree)
{
	const float spin = 7.292115e-5f;

	struct Case {
		double latitude_deg;
		double expected_reference_deg; // latitude of the earth rate in use afterwards
	};

	// In order, on one filter: the rate starts as (0, 0, 0) computed nowhere (reference 0).
	const Case cases[] = {{0.5, 0.0}, {1.1, 1.1}, {2.0, 1.1}, {2.2, 2.2}, {1.5, 2.2}, {1.1, 1.1}};

	TestEkf ekf;
	ekf._filter_initialised = true;
	bool first = true;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.latitude_deg);
		ekf._gpos.setLatLonDeg(c.latitude_deg, 8.0);
		ekf.predictState(imuSampleOf(1000000, Vector3f{}, kLevelForce, 0.01f));

		if (first) {
			EXPECT_EQ(ekf.getEarthRateNed().norm(), 0.f);
			first = false;
			continue;
		}

		const float lat = static_cast<float>(c.expected_reference_deg * M_PI / 180.0);
		EXPECT_NEAR(ekf.getEarthRateNed()(0), cosf(lat) * spin, 1e-11f);
		EXPECT_EQ(ekf.getEarthRateNed()(1), 0.f);
		EXPECT_NEAR(ekf.getEarthRateNed()(2), -sinf(lat) * spin, 1e-11f);
	}
}

TEST(EkfPrediction, PositionAdvancesWithTheVelocityBeforeItsLimit)
{
	TestEkf ekf;
	ekf._params.voz2_vel_lim = 100.f;
	ekf._gpos = LatLonAlt(0.0, 10.0, 100.f);
	const LatLonAlt start = ekf._gpos;
	ekf._state.vel = Vector3f(150.f, 0.f, 0.f);

	ekf.predictState(imuSampleOf(1000000, Vector3f{}, kLevelForce, 0.01f));

	EXPECT_NEAR((ekf.getLatLonAlt() - start)(0), 1.5f, 1e-3f);
	EXPECT_EQ(ekf.state().vel(0), 100.f);
	EXPECT_NEAR(ekf.state().pos(2), -100.f, 1e-4f);
}

TEST(EkfPrediction, StrapdownStepTurnsAndAccelerates)
{
	TestEkf ekf;
	ekf._gpos = LatLonAlt(0.0, 0.0, 0.f);
	const Quatf facing_east(matrix::AxisAnglef(0.f, 0.f, static_cast<float>(M_PI_2)));
	ekf.setAttitude(facing_east);

	// 1 m/s^2 along the body x axis for 0.01 s while turning at 1 rad/s about z.
	ekf.predictState(imuSampleOf(1000000, Vector3f(0.f, 0.f, 1.f), kLevelForce + Vector3f(1.f, 0.f, 0.f), 0.01f));

	const matrix::Eulerf euler(ekf.state().quat_nominal);
	EXPECT_NEAR(euler.psi(), static_cast<float>(M_PI_2) + 0.01f, 1e-6f);
	EXPECT_NEAR(ekf.state().quat_nominal.norm(), 1.f, 1e-6f);
	// the increment is applied in the attitude after the step (east, turned 0.01 rad further)
	EXPECT_NEAR(ekf.state().vel(0), -0.01f * sinf(0.01f), 1e-6f);
	EXPECT_NEAR(ekf.state().vel(1), 0.01f * cosf(0.01f), 1e-6f);
	EXPECT_NEAR(ekf.state().vel(2), 0.f, 1e-6f);
	EXPECT_NEAR(ekf.getAccelHorizFiltered()(1), 0.01f / 1.01f * 1.f, 1e-4f);
}

TEST(EkfBiasInhibit, AccelerometerAxesLearnOnlyWhenObservable)
{
	enum Mode { Normal, AtRest, FakeHeight, FakePosition, Gravity };

	struct Case {
		const char *name;
		Mode mode;
		bool inhibit_all;     // accelerometer bias learning switched off
		int clipping_axis;    // -1 none
		float roll;           // rad; tilts the y and z axes away from vertical
		bool expected[3];
	};

	const Case cases[] = {
		{"normal flight learns all", Normal, false, -1, 0.f, {false, false, false}},
		{"normal flight, y clipping", Normal, false, 1, 0.f, {false, true, false}},
		{"normal flight, learning off", Normal, true, -1, 0.f, {true, true, true}},
		{"at rest learns all", AtRest, false, -1, 0.f, {false, false, false}},
		{"at rest, z clipping", AtRest, false, 2, 0.f, {false, false, true}},
		{"at rest, learning off", AtRest, true, -1, 0.f, {true, true, true}},
		{"fake height inhibits all", FakeHeight, false, -1, 0.f, {true, true, true}},
		{"fake position, level: only z is vertical", FakePosition, false, -1, 0.f, {true, true, false}},
		{"gravity fusion, level", Gravity, false, -1, 0.f, {true, true, false}},
		{"gravity fusion, rolled 10 deg", Gravity, false, -1, 0.1745f, {true, true, false}},
		{"gravity fusion, rolled 20 deg", Gravity, false, -1, 0.349f, {true, true, true}},
		{"gravity fusion, rolled 90 deg: y vertical", Gravity, false, -1, 1.5708f, {true, false, true}},
		{"fake position, z clipping", FakePosition, false, 2, 0.f, {true, true, true}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		ekf.setAttitude(Quatf(matrix::Eulerf(c.roll, 0.f, 0.f)));
		ekf._control_status.flags.vehicle_at_rest = (c.mode == AtRest);
		ekf._control_status.flags.fake_hgt = (c.mode == FakeHeight);
		ekf._control_status.flags.fake_pos = (c.mode == FakePosition);
		ekf._control_status.flags.gravity_vector = (c.mode == Gravity);
		ekf._params.voz2_imu_ctrl = c.inhibit_all ? 1 : 3;

		imuSample s = imuSampleOf(1000000, Vector3f{}, kLevelForce, 0.01f);

		if (c.clipping_axis >= 0) {
			s.delta_vel_clipping[c.clipping_axis] = true;
		}

		ekf.updateIMUBiasInhibit(s);

		for (unsigned i = 0; i < 3; i++) {
			EXPECT_EQ(ekf.accel_bias_inhibited(i), c.expected[i]) << "axis " << i;
			EXPECT_FALSE(ekf.gyro_bias_inhibited(i));
		}
	}
}

TEST(EkfBiasInhibit, LargeMotionOrABadVerticalAccelerometerStopsAccelerometerLearning)
{
	TestEkf ekf;
	const auto all_inhibited = [&]() {
		return ekf.accel_bias_inhibited(0) && ekf.accel_bias_inhibited(1) && ekf.accel_bias_inhibited(2);
	};

	// A rate above VOZ2_ABL_GYRLIM (3 rad/s) stops learning; the peak-hold then decays with
	// VOZ2_ABL_TAU (0.5 s): 0.98 per 10 ms step, from 4 rad/s below 3 after 15 steps.
	ekf.updateIMUBiasInhibit(imuSampleOf(1000000, Vector3f(4.f, 0.f, 0.f), kLevelForce, 0.01f));
	EXPECT_TRUE(all_inhibited());

	int steps = 0;

	while (all_inhibited() && steps < 100) {
		ekf.updateIMUBiasInhibit(imuSampleOf(1000000, Vector3f{}, kLevelForce, 0.01f));
		steps++;
	}

	EXPECT_EQ(steps, 15);

	// Specific force above VOZ2_ABL_ACCLIM.
	TestEkf shaken;
	shaken.updateIMUBiasInhibit(imuSampleOf(1000000, Vector3f{}, Vector3f(0.f, 30.f, 0.f), 0.01f));
	EXPECT_TRUE(shaken.accel_bias_inhibited(2));

	TestEkf bad_vertical;
	bad_vertical._fault_status.flags.bad_acc_vertical = true;
	bad_vertical.updateIMUBiasInhibit(imuSampleOf(1000000, Vector3f{}, kLevelForce, 0.01f));
	EXPECT_TRUE(bad_vertical.accel_bias_inhibited(0));

	// The gyro bias learns exactly while its control bit is set.
	TestEkf no_gyro;
	no_gyro._params.voz2_imu_ctrl = 2;
	no_gyro.updateIMUBiasInhibit(imuSampleOf(1000000, Vector3f{}, kLevelForce, 0.01f));
	EXPECT_TRUE(no_gyro.gyro_bias_inhibited(0) && no_gyro.gyro_bias_inhibited(1) && no_gyro.gyro_bias_inhibited(2));
	EXPECT_FALSE(no_gyro.accel_bias_inhibited(2));
}

TEST(EkfLifecycle, ResetKeepsAlignmentAndLimitsNoiseSettings)
{
	TestEkf ekf;
	uint64_t t = 1000000;
	ASSERT_GT(feedImu(ekf, t, 4, Vector3f{}, kLevelForce), 0);
	const Ekf::SquareMatrixState P_before = ekf.covariances();

	ekf._params.voz2_gyr_noise = 3.f;
	ekf._params.voz2_wind_nsd = -1.f;
	ekf._gpos.setAltitude(100.f);
	ekf._state.vel = Vector3f(1.f, 2.f, 3.f);
	ekf.reset();

	EXPECT_EQ(ekf._params.voz2_gyr_noise, 1.f);
	EXPECT_EQ(ekf._params.voz2_wind_nsd, 0.f);
	EXPECT_EQ(ekf.state().vel.norm(), 0.f);
	EXPECT_FLOAT_EQ(ekf.state().terrain, ekf._params.voz2_min_rng - 100.f);
	EXPECT_TRUE(ekf.control_status().flags.in_air);
	EXPECT_EQ(ekf.control_status().value, ekf.control_status_prev().value);
	EXPECT_TRUE(ekf._filter_initialised);
	EXPECT_EQ(maxAbsDifference(ekf.covariances(), P_before), 0.f);
}

} // namespace
