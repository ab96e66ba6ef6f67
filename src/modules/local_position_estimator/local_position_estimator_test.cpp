// The local position estimator, one cycle at a time in the test's thread on the test clock, fed
// through its topics: the validity state machine, bias saturation, the delay look-up, each
// sensor's init, gate and fault reporting, the published records and origins, and a GNSS and
// barometer flight against the navigation filter's accuracy bounds.

#include "BlockLocalPositionEstimator.hpp"
#include "local_position_estimator_peer.hpp"

#include <lib/geo/MapProjection.hpp>
#include <lib/parameters/param.h>
#include <modules/voz2/ekf/test_support/flight_truth.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/mavlink_log.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_params.h>
#include <support/topic_watch.h>

#include <gtest/gtest.h>

#include <math.h>
#include <memory>
#include <random>
#include <string>

extern "C" int local_position_estimator_main(int argc, char *argv[]);

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using E = BlockLocalPositionEstimator;
using vyr_test::set_params;

constexpr float kG = 9.80665f;
constexpr uint64_t kCycleUs = 10000;
constexpr double kLat = 47.4;
constexpr double kLon = 8.5;
constexpr float kAlt = 488.f;

// Records of the operator-message topic whose text contains `text`.
int count_messages(const std::vector<mavlink_log_s> &logs, const char *text, uint8_t severity)
{
	int n = 0;

	for (const mavlink_log_s &m : logs) {
		if (strstr(m.text, text) != nullptr && m.severity == severity) {
			n++;
		}
	}

	return n;
}

class LocalPositionEstimatorTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		static bool started = false;

		if (!started) {
			// The estimator is a work item: its queue must be there to attach to.
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			started = true;
		}
	}

	void SetUp() override
	{
		param_reset_all();
		// What earlier tests published is old by now.
		vyr_test_clock_advance(5000000);
	}

	void make()
	{
		_lpe = std::make_unique<E>();
		_peer = std::make_unique<LocalPositionEstimatorPeer>(*_lpe);
	}

	// A GNSS fix at (north, east) metres from (kLat, kLon) and `alt` above sea level.
	void gnss_at(float north, float east, float alt, const matrix::Vector3f &vel = matrix::Vector3f())
	{
		MapProjection ref(kLat, kLon, 0);
		double lat = 0;
		double lon = 0;
		ref.reproject(north, east, lat, lon);
		sensor_gps_s gps{};
		gps.latitude_deg = lat;
		gps.longitude_deg = lon;
		gps.altitude_msl_m = alt;
		gps.vel_n_m_s = vel(0);
		gps.vel_e_m_s = vel(1);
		gps.vel_d_m_s = vel(2);
		gps.eph = 1.f;
		gps.epv = 1.f;
		gps.s_variance_m_s = 0.2f;
		gps.fix_type = 3;
		gps.satellites_used = 10;
		gps.timestamp = hrt_absolute_time();
		_gps_pub.publish(gps);
	}

	void range(vEDO::PublicationMulti<distance_sensor_s> &pub, uint8_t type, float distance, float variance = 0.f)
	{
		distance_sensor_s d{};
		d.current_distance = distance;
		d.min_distance = 0.1f;
		d.max_distance = 10.f;
		d.variance = variance;
		d.type = type;
		d.orientation = distance_sensor_s::ROTATION_DOWNWARD_FACING;
		d.timestamp = hrt_absolute_time();
		pub.publish(d);
	}

	// One 10 ms cycle: a level vehicle at rest (or with the specific force given), the
	// barometer unless it is NaN, the land detector's view; then the sensors `extra` publishes.
	template<typename Extra>
	void cycle(Extra extra, const matrix::Vector3f &accel = matrix::Vector3f(0.f, 0.f, -kG),
		   const matrix::Quatf &q = matrix::Quatf())
	{
		vyr_test_clock_advance(kCycleUs);
		const hrt_abstime now = hrt_absolute_time();

		vehicle_attitude_s att{};
		q.copyTo(att.q);
		att.timestamp = now;
		_att_pub.publish(att);

		if (isfinite(_baro_alt)) {
			vehicle_air_data_s air{};
			air.baro_alt_meter = _baro_alt;
			air.timestamp = now;
			_air_pub.publish(air);
		}

		vehicle_land_detected_s land{};
		land.landed = _landed;
		land.timestamp = now;
		_land_pub.publish(land);

		actuator_armed_s armed{};
		armed.armed = _armed;
		armed.timestamp = now;
		_armed_pub.publish(armed);

		extra();

		sensor_combined_s imu{};
		imu.timestamp = now;
		accel.copyTo(imu.accelerometer_m_s2);
		_imu_pub.publish(imu);
		_peer->run();
	}

	void cycles(int n)
	{
		for (int i = 0; i < n; i++) {
			cycle([] {});
		}
	}

	std::unique_ptr<E> _lpe;
	std::unique_ptr<LocalPositionEstimatorPeer> _peer;

	float _baro_alt{kAlt};
	bool _landed{true};
	bool _armed{false};

	vEDO::Publication<vehicle_attitude_s> _att_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<vehicle_air_data_s> _air_pub{ORB_ID(vehicle_air_data)};
	vEDO::Publication<vehicle_land_detected_s> _land_pub{ORB_ID(vehicle_land_detected)};
	vEDO::Publication<actuator_armed_s> _armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<sensor_combined_s> _imu_pub{ORB_ID(sensor_combined)};
	vEDO::Publication<sensor_gps_s> _gps_pub{ORB_ID(vehicle_gps_position)};
	vEDO::Publication<vehicle_odometry_s> _vision_pub{ORB_ID(vehicle_visual_odometry)};
	vEDO::Publication<vehicle_optical_flow_s> _flow_pub{ORB_ID(vehicle_optical_flow)};
	vEDO::Publication<vehicle_command_s> _command_pub{ORB_ID(vehicle_command)};
	vEDO::PublicationMulti<distance_sensor_s> _lidar_pub{ORB_ID(distance_sensor)};
	vEDO::PublicationMulti<distance_sensor_s> _sonar_pub{ORB_ID(distance_sensor)};
	vEDO::Subscription _lpos_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _gpos_sub{ORB_ID(vehicle_global_position)};
};

TEST_F(LocalPositionEstimatorTest, ConstructorReportsTheFusionBits)
{
	vyr_test::LogLines log;
	vyr_test::TopicRecorder<mavlink_log_s> operator_messages{ORB_ID(mavlink_log)};
	make();
	const char *expected = "fuse gps: 1, flow: 0, vis_pos: 0, landing_target: 0, land: 1, pub_agl_z: 0, flow_gyro: 0, baro: 1";
	EXPECT_TRUE(log.contains(expected)) << log.text();
	EXPECT_EQ(count_messages(operator_messages.take(), expected, 6), 1);
}

TEST_F(LocalPositionEstimatorTest, HorizontalPositionBecomesValidWithTheLandDetectorAlone)
{
	make();
	cycle([] {});
	EXPECT_EQ(_peer->valid() & EST_XY, 0);

	bool land_init = false;
	int xy_valid_at = -1;

	for (int i = 1; i < 300 && xy_valid_at < 0; i++) {
		cycle([] {});
		land_init = land_init || !(_peer->timeouts() & SENSOR_LAND);

		if (_peer->valid() & EST_XY) {
			xy_valid_at = i;
			// Never before the land detector is initialised and the velocity well known.
			EXPECT_TRUE(land_init);
			EXPECT_LT(fmaxf(_peer->P()(E::X_vx, E::X_vx), _peer->P()(E::X_vy, E::X_vy)), 0.3f * 0.3f);
		}
	}

	EXPECT_GT(xy_valid_at, 0);
	EXPECT_TRUE(_peer->timeouts() & SENSOR_GPS);

	// Published once the barometer gave the altitude origin.
	cycles(100);
	ASSERT_TRUE(_peer->alt_origin());
	vehicle_local_position_s lpos{};
	ASSERT_TRUE(_lpos_sub.update(&lpos));
	EXPECT_TRUE(lpos.xy_valid);
	EXPECT_TRUE(lpos.z_valid);
	EXPECT_FLOAT_EQ(lpos.ref_alt, kAlt);
	EXPECT_TRUE(isinf(lpos.vxy_max));

	// No global origin without GNSS, vision or LPE_FAKE_ORIGIN: no global position.
	EXPECT_FALSE(_gpos_sub.updated());
}

TEST_F(LocalPositionEstimatorTest, AccelerometerBiasIsHeldWithinItsLimit)
{
	struct Case {
		const char *name;
		float bias;
		float held;
	};
	const Case cases[] = {
		{"0.3", 0.3f, 0.1f},
		{"-0.3", -0.3f, -0.1f},
		{"0.05", 0.05f, 0.05f},
	};

	_baro_alt = NAN;
	set_params({{"LPE_FUSION", 0}});
	make();
	cycle([] {});

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_peer->x()(E::X_bx) = c.bias;
		_peer->x()(E::X_bz) = c.bias;
		cycle([] {});
		EXPECT_FLOAT_EQ(_peer->x()(E::X_bx), c.held);
		EXPECT_FLOAT_EQ(_peer->x()(E::X_bz), c.held);
	}
}

TEST_F(LocalPositionEstimatorTest, DelayedStateComesFromTheHistory)
{
	make();
	vyr_test::LogLines log;

	// A history only 0.2 s deep: a 0.3 s old measurement is older than all of it.
	cycles(20);
	uint8_t periods = 0;
	EXPECT_EQ(_peer->delay_periods(0.29f, periods), -1);
	EXPECT_TRUE(log.contains("[lpe] delayed data old: ")) << log.text();

	// A full history, an entry every 0.05 s or a little more.
	cycles(200);
	log.clear();
	EXPECT_EQ(_peer->delay_periods(0.29f, periods), 0);
	EXPECT_TRUE(periods == 6 || periods == 7) << static_cast<int>(periods);
	EXPECT_FALSE(log.contains("delayed data old")) << log.text();
}

TEST_F(LocalPositionEstimatorTest, GnssInitialisesTheOriginsAndFaultsOnlyFarBeyondTheGate)
{
	vyr_test::TopicRecorder<mavlink_log_s> operator_messages{ORB_ID(mavlink_log)};
	vyr_test::LogLines log;
	make();
	_landed = false;

	// 5 Hz fixes at the origin.
	for (int i = 0; i < 400; i++) {
		cycle([&] { if (i % 20 == 0) { gnss_at(0.f, 0.f, kAlt); } });
	}

	ASSERT_FALSE(_peer->timeouts() & SENSOR_GPS);
	EXPECT_TRUE(_peer->map_initialized());
	EXPECT_TRUE(log.contains("[lpe] global origin init (gps) : lat  47.40 lon   8.50 alt 488.0 m")) << log.text();
	EXPECT_TRUE(log.contains("[lpe] gps init lat  47.40 lon   8.50 alt 488.0 m")) << log.text();

	vehicle_global_position_s gpos{};
	ASSERT_TRUE(_gpos_sub.update(&gpos));
	EXPECT_NEAR(gpos.lat, kLat, 1e-6);
	EXPECT_NEAR(gpos.alt, kAlt, 0.5f);

	// SET_GPS_GLOBAL_ORIGIN never moves an origin in use.
	vehicle_command_s command{};
	command.command = vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN;
	command.param5 = 40.0;
	command.param6 = 9.0;
	command.param7 = 100.f;
	command.timestamp = hrt_absolute_time();
	_command_pub.publish(command);
	cycles(2);
	EXPECT_TRUE(log.contains("New NED origin (LLA): 40.0000000000, 9.0000000000, 100.000")) << log.text();
	vehicle_local_position_s lpos{};
	ASSERT_TRUE(_lpos_sub.update(&lpos));
	EXPECT_NEAR(lpos.ref_lat, kLat, 1e-9);
	EXPECT_NEAR(lpos.ref_lon, kLon, 1e-9);

	// A fix 10 m off is far outside the usual gate but not a fault; 80 m off is.
	struct Case {
		const char *name;
		float north;
		bool fault;
	};
	const Case cases[] = {
		{"10 m", 10.f, false},
		{"35 m", 35.f, false},
		{"80 m", 80.f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		operator_messages.take();
		cycle([&] { gnss_at(c.north, 0.f, kAlt); });
		EXPECT_EQ((_peer->faults() & SENSOR_GPS) != 0, c.fault);
		EXPECT_EQ(count_messages(operator_messages.take(), "[lpe] gps fault", 2), c.fault ? 1 : 0);
		EXPECT_NEAR(_peer->innovations().gps_hpos[0], c.north, 1.f);

		// Back at the origin for long enough to settle again.
		for (int i = 0; i < 500; i++) {
			cycle([&] { if (i % 20 == 0) { gnss_at(0.f, 0.f, kAlt); } });
		}
	}

	EXPECT_FALSE(_peer->faults() & SENSOR_GPS);
}

TEST_F(LocalPositionEstimatorTest, BaroStepIsOneCriticalFaultAndStillPullsTheAltitude)
{
	vyr_test::TopicRecorder<mavlink_log_s> operator_messages{ORB_ID(mavlink_log)};
	vyr_test::LogLines log;
	make();
	cycles(300);
	ASSERT_FALSE(_peer->timeouts() & SENSOR_BARO);
	EXPECT_TRUE(log.contains("[lpe] baro init 488 m std ")) << log.text();
	const float z_before = _peer->x()(E::X_z);

	_baro_alt = kAlt + 20.f;
	cycles(100);
	EXPECT_TRUE(_peer->faults() & SENSOR_BARO);
	const std::vector<mavlink_log_s> logs = operator_messages.take();
	EXPECT_EQ(count_messages(logs, "[lpe] baro fault, r 20.", 2), 1);
	EXPECT_EQ(count_messages(logs, "[lpe] baro fault", 6), 0);
	// Up means a smaller down position, despite the land detector holding it.
	EXPECT_LT(_peer->x()(E::X_z), z_before - 0.1f);
}

TEST_F(LocalPositionEstimatorTest, SonarStandsInOnlyWhileTheLidarIsNotUsable)
{
	vyr_test::LogLines log;
	set_params({{"LPE_FUSION", 128}});
	make();

	// A lidar at instance 0, a sonar (reporting a large variance) at instance 1.
	float lidar = 2.f;
	const auto both = [&] {
		range(_lidar_pub, distance_sensor_s::MAV_DISTANCE_SENSOR_LASER, lidar);
		range(_sonar_pub, distance_sensor_s::MAV_DISTANCE_SENSOR_ULTRASOUND, 2.2f, 0.5f);
	};

	for (int i = 0; i < 200; i++) {
		cycle(both);

		// Once the lidar has settled, a sonar correction would show: its innovation variance is
		// at least the 0.5 m^2 it reports.
		if (i >= 50) {
			ASSERT_LT(_peer->innovation_variances().hagl, 0.5f) << i;
		}
	}

	EXPECT_TRUE(log.contains("[lpe] Downward-facing Lidar detected with ID 0")) << log.text();
	EXPECT_TRUE(log.contains("[lpe] Downward-facing Sonar detected with ID 1")) << log.text();
	ASSERT_FALSE(_peer->timeouts() & (SENSOR_LIDAR | SENSOR_SONAR));

	// The lidar reads out of range from now on: its timeout lets the sonar in.
	lidar = 20.f;
	int timed_out_at = -1;
	int sonar_at = -1;

	for (int i = 0; i < 150 && sonar_at < 0; i++) {
		cycle(both);

		if (timed_out_at < 0 && (_peer->timeouts() & SENSOR_LIDAR)) {
			timed_out_at = i;
		}

		if (_peer->innovation_variances().hagl >= 0.5f) {
			sonar_at = i;
		}
	}

	EXPECT_TRUE(log.contains("[lpe] lidar timeout")) << log.text();
	ASSERT_GE(timed_out_at, 90);
	EXPECT_GE(sonar_at, timed_out_at);
	EXPECT_LE(sonar_at, timed_out_at + 1);
}

TEST_F(LocalPositionEstimatorTest, ScatteredSonarRestartsItsInitialisation)
{
	vyr_test::LogLines log;
	set_params({{"LPE_FUSION", 128}});
	make();

	for (int i = 0; i < 30; i++) {
		cycle([&] { range(_sonar_pub, distance_sensor_s::MAV_DISTANCE_SENSOR_ULTRASOUND, (i % 2) ? 1.5f : 2.5f); });
	}

	EXPECT_TRUE(log.contains("[lpe] sonar init std > min")) << log.text();
	EXPECT_TRUE(_peer->timeouts() & SENSOR_SONAR);
}

TEST_F(LocalPositionEstimatorTest, RangeReadingsAtTheEndsOfTheRangeAreRejected)
{
	make();
	struct Case {
		const char *name;
		float distance;
		bool accepted;
	};
	// Range 0.1 .. 10 m.
	const Case cases[] = {
		{"max - 0.005", 10.f - 0.005f, false},
		{"max - 0.02", 10.f - 0.02f, true},
		{"min + 0.005", 0.1f + 0.005f, false},
		{"min + 0.02", 0.1f + 0.02f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		distance_sensor_s d{};
		d.min_distance = 0.1f;
		d.max_distance = 10.f;
		d.current_distance = c.distance;
		float y = 0.f;
		EXPECT_EQ(_peer->range(d, y) == 0, c.accepted);
	}
}

TEST_F(LocalPositionEstimatorTest, LowQualityFlowIsNeverFusedAndTimesOut)
{
	vyr_test::TopicRecorder<mavlink_log_s> operator_messages{ORB_ID(mavlink_log)};
	vyr_test::LogLines log;
	// Barometer, land detector and flow.
	set_params({{"LPE_FUSION", 128 + 16 + 2}});
	make();
	uint8_t quality = 150;
	const auto flow = [&] {
		vehicle_optical_flow_s f{};
		f.integration_timespan_us = 10000;
		f.quality = quality;
		// On the ground the height above it is about zero, either side.
		f.min_ground_distance = -1.f;
		f.timestamp = hrt_absolute_time();
		_flow_pub.publish(f);
	};

	for (int i = 0; i < 200; i++) {
		cycle(flow);
	}

	ASSERT_FALSE(_peer->timeouts() & SENSOR_FLOW) << log.text();
	EXPECT_TRUE(log.contains("[lpe] flow init: quality 150 std 0")) << log.text();

	quality = 149;
	int timed_out_at = -1;

	for (int i = 0; i < 150; i++) {
		cycle(flow);

		if (timed_out_at < 0 && (_peer->timeouts() & SENSOR_FLOW)) {
			timed_out_at = i;
		}
	}

	EXPECT_GE(timed_out_at, 99);
	EXPECT_LE(timed_out_at, 101);
	EXPECT_EQ(count_messages(operator_messages.take(), "[lpe] flow timeout", 2), 1);

	// Never fused at quality 149: from the start it never initialises.
	log.clear();
	make();

	for (int i = 0; i < 200; i++) {
		cycle(flow);
	}

	EXPECT_TRUE(_peer->timeouts() & SENSOR_FLOW);
	EXPECT_FALSE(log.contains("flow init")) << log.text();
}

TEST_F(LocalPositionEstimatorTest, VisionWithoutVariancesUsesTheParameterNoise)
{
	struct Case {
		const char *name;
		float variance;
		float noise;   // m^2 in the innovation variance
	};
	const Case cases[] = {
		{"no variances", NAN, 0.1f * 0.1f},
		{"eph 0.2", 0.04f, 0.04f},
		{"eph below the parameter", 0.0001f, 0.1f * 0.1f},
	};

	float innovation_var_less_noise = NAN;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::LogLines log;
		set_params({{"LPE_FUSION", 128 + 4}});
		make();
		_baro_alt = kAlt;
		const auto vision = [&] {
			vehicle_odometry_s odom{};
			odom.timestamp_sample = hrt_absolute_time();

			for (float &v : odom.position_variance) { v = c.variance; }

			odom.timestamp = hrt_absolute_time();
			_vision_pub.publish(odom);
		};

		// A history first; then two samples initialise and the third is the first correction,
		// on the same covariance in every case.
		cycles(100);

		for (int i = 0; i < 3; i++) {
			cycle(vision);
		}

		EXPECT_FALSE(_peer->timeouts() & SENSOR_VISION);
		EXPECT_FALSE(log.contains("vision data invalid")) << log.text();
		// The same history every time: what is left of S is the estimate's own variance.
		const float rest = _peer->innovation_variances().ev_hpos[0] - c.noise;

		if (isnan(innovation_var_less_noise)) {
			innovation_var_less_noise = rest;

		} else {
			EXPECT_NEAR(rest, innovation_var_less_noise, 1e-5f);
		}
	}
}

TEST_F(LocalPositionEstimatorTest, VisionPlacesTheGlobalOriginAtTheCommandedOne)
{
	vyr_test::LogLines log;
	set_params({{"LPE_FUSION", 4}});
	_baro_alt = NAN;
	make();

	vehicle_command_s command{};
	command.command = vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN;
	command.param5 = 40.0;
	command.param6 = 9.0;
	command.param7 = 100.f;
	command.timestamp = hrt_absolute_time();
	_command_pub.publish(command);

	for (int i = 0; i < 50; i++) {
		cycle([&] {
			vehicle_odometry_s odom{};
			odom.position_variance[0] = NAN;
			odom.timestamp_sample = hrt_absolute_time();
			odom.timestamp = hrt_absolute_time();
			_vision_pub.publish(odom);
		});
	}

	EXPECT_TRUE(log.contains("[lpe] global origin init (vision) : lat  40.00 lon   9.00 alt 100.0 m")) << log.text();
	vehicle_local_position_s lpos{};
	ASSERT_TRUE(_lpos_sub.update(&lpos));
	EXPECT_NEAR(lpos.ref_lat, 40.0, 1e-9);
	EXPECT_FLOAT_EQ(lpos.ref_alt, 100.f);
}

TEST_F(LocalPositionEstimatorTest, HeightAboveGroundCanBePublishedAsTheDownPosition)
{
	struct Case {
		const char *name;
		int fusion;
		float z;
	};
	// Terrain 1 m below the origin, the vehicle 5 m above it: 6 m above ground.
	const Case cases[] = {
		{"down position", 0, -5.f},
		{"height above ground", 32, -6.f},
	};

	_baro_alt = NAN;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_params({{"LPE_FUSION", static_cast<float>(c.fusion)}});
		make();
		_peer->set_alt_origin();
		_peer->x()(E::X_z) = -5.f;
		_peer->x()(E::X_tz) = 1.f;
		cycles(3);
		vehicle_local_position_s lpos{};
		ASSERT_TRUE(_lpos_sub.update(&lpos));
		EXPECT_NEAR(lpos.z, c.z, 1e-4f);
		EXPECT_NEAR(lpos.dist_bottom, 6.f, 1e-4f);

		vehicle_odometry_s odom{};
		vEDO::Subscription odom_sub{ORB_ID(vehicle_odometry)};
		ASSERT_TRUE(odom_sub.copy(&odom));
		EXPECT_NEAR(odom.position[2], c.z, 1e-4f);
		EXPECT_EQ(odom.velocity_frame, vehicle_odometry_s::VELOCITY_FRAME_FRD);
	}
}

TEST_F(LocalPositionEstimatorTest, NonFiniteStateOrCovarianceStartsOver)
{
	vyr_test::LogLines log;
	_baro_alt = NAN;
	make();
	cycle([] {});
	_peer->x()(E::X_vy) = NAN;
	_peer->P()(3, 2) = NAN;
	cycle([] {});
	EXPECT_TRUE(log.contains("[lpe] reinit x, x(4) not finite")) << log.text();
	EXPECT_TRUE(log.contains("[lpe] reinit P (3, 2) not finite")) << log.text();
	EXPECT_TRUE(_peer->x().isAllFinite());
	EXPECT_TRUE(_peer->P().isAllFinite());
	EXPECT_NEAR(_peer->P()(E::X_x, E::X_x), 8.f, 0.1f);
}

TEST_F(LocalPositionEstimatorTest, RefusesToStartBesideAnotherLivePositionPublisher)
{
	vEDO::Publication<vehicle_local_position_s> other{ORB_ID(vehicle_local_position)};
	vehicle_local_position_s lpos{};
	lpos.timestamp = hrt_absolute_time();
	other.publish(lpos);
	vyr_test::CommandResult result = vyr_test::run_entry(local_position_estimator_main, "local_position_estimator", "start");
	EXPECT_NE(result.status, 0);
	EXPECT_NE(result.out.find("init failed, vehicle_local_position already advertised"), std::string::npos) << result.out;
	EXPECT_EQ(E::get_instance(), nullptr);
}

// A GNSS and barometer flight (climb, circuit at 5 to 10 m/s banked up to 30 degrees, hover,
// landing) with the navigation filter's sensor errors: the estimate stays within twice the
// navigation filter's bounds for the same flight.
TEST_F(LocalPositionEstimatorTest, GnssAndBaroFlightStaysWithinTwiceTheNavigationFilterBounds)
{
	using estimator::accuracy::FlightPlan;
	using estimator::accuracy::FlightTruth;
	using estimator::accuracy::TruthSample;

	FlightPlan plan;
	plan.rest_s = 20.0;
	const FlightTruth truth(plan);
	std::mt19937 rng(11);
	std::normal_distribution<float> unit(0.f, 1.f);

	make();
	const MapProjection truth_ref(kLat, kLon, 0);
	const matrix::Vector3f accel_bias(0.05f, -0.05f, 0.07f);
	constexpr double kGnssDelay = 0.29;

	double sum_sq[4] {};
	double max_err[4] {};
	int n = 0;

	for (int k = 1; k * 0.01 < truth.duration(); k++) {
		const double t = k * 0.01;
		const TruthSample s = truth.at(t);
		_landed = !s.in_air;
		_armed = s.in_air || t > plan.rest_s - 5.0;
		_baro_alt = kAlt - static_cast<float>(s.pos(2)) + 2.f + 0.004f * static_cast<float>(t) + 0.5f * unit(rng);

		// 5 Hz fixes, measured kGnssDelay before they arrive.
		const auto gnss = [&] {
			if (k % 20 != 0 || t <= kGnssDelay) {
				return;
			}

			const TruthSample m = truth.at(t - kGnssDelay);
			double lat = 0;
			double lon = 0;
			truth_ref.reproject(static_cast<float>(m.pos(0)) + 0.5f * unit(rng), static_cast<float>(m.pos(1)) + 0.5f * unit(rng),
					    lat, lon);
			sensor_gps_s gps{};
			gps.latitude_deg = lat;
			gps.longitude_deg = lon;
			gps.altitude_msl_m = kAlt - m.pos(2) + 1.f * unit(rng);
			gps.vel_n_m_s = m.vel(0) + 0.15f * unit(rng);
			gps.vel_e_m_s = m.vel(1) + 0.15f * unit(rng);
			gps.vel_d_m_s = m.vel(2) + 0.15f * unit(rng);
			gps.eph = 0.8f;
			gps.epv = 1.2f;
			gps.s_variance_m_s = 0.2f;
			gps.fix_type = 3;
			gps.satellites_used = 12;
			gps.timestamp = hrt_absolute_time();
			_gps_pub.publish(gps);
		};

		// The specific force in body axes, with the accelerometer's bias and noise.
		const matrix::Vector3f force_earth = s.acc - matrix::Vector3f(0.f, 0.f, kG);
		matrix::Vector3f accel = s.q.rotateVectorInverse(force_earth) + accel_bias;

		for (int i = 0; i < 3; i++) { accel(i) += 0.05f * unit(rng); }

		cycle(gnss, accel, s.q);

		vehicle_local_position_s lpos{};

		if (t < 20.0 || !_lpos_sub.update(&lpos) || !lpos.xy_valid) {
			continue;
		}

		// The truth in the estimator's frame: its origin is where GNSS put it.
		float origin_n = 0.f;
		float origin_e = 0.f;
		truth_ref.project(lpos.ref_lat, lpos.ref_lon, origin_n, origin_e);
		const float err[4] = {
			matrix::Vector2f(lpos.x - (static_cast<float>(s.pos(0)) - origin_n), lpos.y - (static_cast<float>(s.pos(1)) - origin_e)).norm(),
			fabsf(lpos.z - (static_cast<float>(s.pos(2)) + (lpos.ref_alt - kAlt))),
			matrix::Vector2f(lpos.vx - s.vel(0), lpos.vy - s.vel(1)).norm(),
			fabsf(lpos.vz - s.vel(2)),
		};

		for (int i = 0; i < 4; i++) {
			sum_sq[i] += err[i] * err[i];
			max_err[i] = fmax(max_err[i], err[i]);
		}

		n++;
	}

	ASSERT_GT(n, 5000);
	// Horizontal and vertical position, horizontal and vertical velocity.
	const double rms_bound[4] = {2.0, 3.0, 0.6, 0.6};
	const double max_bound[4] = {5.0, 6.0, 1.6, INFINITY};
	const char *names[4] = {"horizontal position", "vertical position", "horizontal velocity", "vertical velocity"};

	for (int i = 0; i < 4; i++) {
		const double rms = sqrt(sum_sq[i] / n);
		printf("  %-20s rms %7.3f max %7.3f\n", names[i], rms, max_err[i]);
		EXPECT_LE(rms, rms_bound[i]) << names[i];
		EXPECT_LE(max_err[i], max_bound[i]) << names[i];
	}
}

} // namespace
