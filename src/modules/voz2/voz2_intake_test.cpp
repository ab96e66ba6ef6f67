// Sample intake of a voz2 instance: which records become filter samples, how their fields map,
// the range finder selection, the system flags, voz2_timestamps and the geoid height filter. One
// instance in multi mode on the test clock per case, fed by vehicle_imu records.

#include "test_support/voz2_test_bench.hpp"

#include <vEDO/topics/airspeed.h>
#include <vEDO/topics/airspeed_validated.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/landing_target_pose.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_odometry.h>
#include <vEDO/topics/vehicle_optical_flow.h>
#include <vEDO/topics/voz2_timestamps.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

namespace
{

using matrix::Vector3f;
using vyr_test::VehicleImuSource;

// Fixture that drives one module instance in lockstep with the test clock. A test calls start(),
// publishes records and then calls cycle(), which moves the clock, feeds one IMU record and waits
// for the queues, so that the checks after it see finished work. start() and stop() may be paired
// several times within one test, which gives a fresh instance for each variant.
class Voz2IntakeTest : public ::testing::Test
{
public:
	void SetUp() override
	{
		// Values left by another test must not carry over, so the defaults come back before this
		// fixture's own settings go on top.
		param_reset_all();
		vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"VOZ2_MULTI_IMU", 1}, {"VOZ2_ANGERR_INIT", 0.02f}});
		vyr_test_clock_advance(100'000);
	}

	void TearDown() override
	{
		// The instance is stopped first, so the parameter reset does not reach a running filter.
		stop();
		param_reset_all();
	}

	// Brings up the IMU topic with one record before the module starts, then runs 20 cycles of 5
	// ms so that the filter is already being fed when a case publishes its own data. The ASSERT
	// leaves only this helper when it fails; the calling case carries on.
	void start()
	{
		_imu = std::make_unique<VehicleImuSource>(vyr_test::imu_device_id(1));
		_imu->publish(hrt_absolute_time());
		ASSERT_EQ(vyr_test::voz2("start").status, 0);
		_timestamps = std::make_unique<vEDO::Subscription>(ORB_ID(voz2_timestamps));
		run_for(100'000);
	}

	// Stops the module while its topics still exist, then drops the sources. It is called again
	// after cases that have already stopped; the resets then find nothing left to release.
	void stop()
	{
		vyr_test::voz2_stop_all();
		_imu.reset();
		_timestamps.reset();
		_publications.clear();
	}

	/* One IMU cycle 5 ms later; its voz2_timestamps record. */
	voz2_timestamps_s cycle()
	{
		// The order matters: the record must carry the advanced time, and the queues must have
		// settled before the result is read.
		vyr_test_clock_advance(VehicleImuSource::kIntervalUs);
		_imu->publish(hrt_absolute_time());
		vyr_test::settle_voz2_queues();
		voz2_timestamps_s ts{};
		_timestamps->copy(&ts);
		return ts;
	}

	// Advances in whole cycles, with an IMU record in each, so the filter never sees a gap:
	// 2'900'000 us are 580 cycles. A duration that is not a multiple of 5 ms is rounded up.
	void run_for(uint64_t us)
	{
		const uint64_t end = hrt_absolute_time() + us;

		while (hrt_absolute_time() < end) {
			cycle();
		}
	}

	/* Publishes on instance 0 of a topic; the topic stays advertised until the case ends. */
	template<class T>
	void publish(ORB_ID id, const T &record)
	{
		// The map holds publications of different record types as shared_ptr<void>, which
		// remembers how to destroy the real type. The cast below therefore relies on a topic id
		// being used with one record type T until stop() clears the map.
		auto &pub = _publications[static_cast<size_t>(id)];

		if (!pub) {
			pub = std::make_shared<vEDO::Publication<T>>(id);
		}

		static_cast<vEDO::Publication<T> *>(pub.get())->publish(record);
	}

	// Both accessors dereference instance 0, so they need a running instance, and what they return
	// must not be used after stop().
	estimator::EkfPeer filter() { return VOZ2Peer(*VOZ2Peer::instance(0)).filter(); }
	VOZ2Peer peer() { return VOZ2Peer(*VOZ2Peer::instance(0)); }

	std::unique_ptr<VehicleImuSource> _imu;
	std::unique_ptr<vEDO::Subscription> _timestamps;
	std::map<size_t, std::shared_ptr<void>> _publications;
	vyr_test::LogLines _logs;
};

// A range record with fixed limits of 0.1 to 12 m; the selection case later expects the 12 m as
// the filter's valid maximum.
distance_sensor_s range_record(uint64_t timestamp, float distance, uint8_t orientation)
{
	distance_sensor_s r{};
	r.timestamp = timestamp;
	r.current_distance = distance;
	r.min_distance = 0.1f;
	r.max_distance = 12.f;
	r.signal_quality = 80;
	r.orientation = orientation;
	return r;
}

// Runs a table of independent intake cases. Each case starts its own instance, while parameters
// are reset only around the whole test, so a value changed by one case is still in place for the
// next.
TEST_F(Voz2IntakeTest, EdgeCasesOfTheIntake)
{
	// The lambdas capture nothing and get the fixture as an argument, through which they reach its
	// public helpers and members.
	struct Case {
		const char *name;
		std::function<void(Voz2IntakeTest &)> run;
	};

	const Case cases[] = {
		{
			"validated airspeed without a source updates only the times and holds the raw airspeed off 3 s",
			[](Voz2IntakeTest & f)
			{
				// Both values must be treated as having no source; each gets its own instance, so
				// the 3 s hold starts anew.
				for (int8_t source : {int8_t{0}, int8_t{-1}}) {
					SCOPED_TRACE(source);
					f.start();
					airspeed_validated_s validated{};
					validated.timestamp = hrt_absolute_time();
					validated.true_airspeed_m_s = 12.f;
					validated.calibrated_airspeed_m_s = 10.f;
					validated.airspeed_source = source;
					vEDO::Publication<airspeed_validated_s> validated_pub{ORB_ID(airspeed_validated)};
					vEDO::Publication<airspeed_s> raw_pub{ORB_ID(airspeed)};
					validated_pub.publish(validated);
					const voz2_timestamps_s ts = f.cycle();
					// Both times are divided by 100 before the subtraction, which can differ by
					// one from dividing the difference, so the expected value has to be formed the
					// same way.
					EXPECT_EQ(ts.airspeed_validated_timestamp_rel,
						  static_cast<int16_t>(static_cast<int64_t>(validated.timestamp) / 100 - static_cast<int64_t>(ts.timestamp) / 100));
					// The buffer pointer stays null until a first sample is accepted, so null
					// proves that the record's airspeed was not used.
					EXPECT_EQ(f.filter().airspeed_buffer(), nullptr);

					airspeed_s raw{};
					raw.timestamp_sample = hrt_absolute_time();
					raw.timestamp = raw.timestamp_sample;
					raw.indicated_airspeed_m_s = 10.f;
					raw.true_airspeed_m_s = 11.f;
					// With the cycles around it, the raw record arrives 2.91 s after the validated
					// one, just inside the hold. The 100 ms run further down puts the second
					// attempt at about 3.015 s, just outside it.
					f.run_for(2'900'000);
					raw_pub.publish(raw);
					EXPECT_EQ(f.cycle().airspeed_timestamp_rel, voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID);
					EXPECT_EQ(f.filter().airspeed_buffer(), nullptr) << "within 3 s of the validated record";

					f.run_for(100'000);
					raw.timestamp_sample = hrt_absolute_time();
					raw.timestamp = raw.timestamp_sample;
					raw_pub.publish(raw);
					EXPECT_NE(f.cycle().airspeed_timestamp_rel, voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID);
					ASSERT_NE(f.filter().airspeed_buffer(), nullptr);
					const estimator::airspeedSample &sample = f.filter().airspeed_buffer()->get_newest();
					EXPECT_FLOAT_EQ(sample.true_airspeed, 11.f) << "scaled by 1";
					// The ratio of true to indicated airspeed: 11 / 10.
					EXPECT_FLOAT_EQ(sample.eas2tas, 1.1f);
					f.stop();
				}
			}
		},
		{
			"validated airspeed with a source is used; synthetic airspeed is flagged",
			[](Voz2IntakeTest & f)
			{
				f.start();
				airspeed_validated_s validated{};
				validated.timestamp = hrt_absolute_time();
				validated.true_airspeed_m_s = 15.f;
				validated.calibrated_airspeed_m_s = 12.f;
				validated.airspeed_source = airspeed_validated_s::SOURCE_SYNTHETIC;
				f.publish(ORB_ID::airspeed_validated, validated);
				f.cycle();
				ASSERT_NE(f.filter().airspeed_buffer(), nullptr);
				// The ratio of true to calibrated airspeed: 15 / 12.
				EXPECT_FLOAT_EQ(f.filter().airspeed_buffer()->get_newest().eas2tas, 1.25f);
				EXPECT_TRUE(f.peer().ekf().synthetic_airspeed());
			}
		},
		{
			"vision velocity in the body frame with an unknown position frame: only the velocity",
			[](Voz2IntakeTest & f)
			{
				f.start();
				vehicle_odometry_s odom{};
				odom.timestamp = hrt_absolute_time();
				odom.timestamp_sample = odom.timestamp;
				odom.pose_frame = vehicle_odometry_s::POSE_FRAME_UNKNOWN;
				odom.velocity_frame = vehicle_odometry_s::VELOCITY_FRAME_BODY_FRD;
				// The position is finite on purpose: the unknown frame alone must turn it into the
				// NAN expected below.
				Vector3f(1.f, 2.f, 3.f).copyTo(odom.position);
				Vector3f(0.5f, -0.5f, 0.1f).copyTo(odom.velocity);
				// A variance of 0.04 is (0.2 m/s)^2, above the floor of 0.1^2 = 0.01, so it must
				// come through unchanged.
				odom.velocity_variance[0] = odom.velocity_variance[1] = odom.velocity_variance[2] = 0.04f;
				odom.q[0] = odom.q[1] = odom.q[2] = odom.q[3] = NAN;
				f.publish(ORB_ID::vehicle_visual_odometry, odom);
				EXPECT_NE(f.cycle().visual_odometry_timestamp_rel, voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID);
				ASSERT_NE(f.filter().ext_vision_buffer(), nullptr);
				const estimator::extVisionSample &s = f.filter().ext_vision_buffer()->get_newest();
				EXPECT_EQ(s.vel_frame, estimator::VelocityFrame::BODY_FRAME_FRD);
				EXPECT_FLOAT_EQ(s.vel(1), -0.5f);
				EXPECT_FLOAT_EQ(s.velocity_var(0), 0.04f) << "reported, above the 0.1 m/s noise floor";
				EXPECT_TRUE(std::isnan(s.pos(0)));
				EXPECT_TRUE(std::isnan(s.quat(0)));
			}
		},
		{
			"a vision quaternion of norm 1.00002 is not used",
			[](Voz2IntakeTest & f)
			{
				f.start();
				vehicle_odometry_s odom{};
				odom.timestamp = hrt_absolute_time();
				odom.timestamp_sample = odom.timestamp;
				odom.pose_frame = vehicle_odometry_s::POSE_FRAME_NED;
				odom.velocity_frame = vehicle_odometry_s::VELOCITY_FRAME_UNKNOWN;
				Vector3f(1.f, 2.f, 3.f).copyTo(odom.position);
				odom.position_variance[0] = NAN;
				// The other components are zero, so the norm is off by 2e-5. That must be enough
				// to drop the attitude while the position of the same record is still used.
				odom.q[0] = 1.00002f;
				f.publish(ORB_ID::vehicle_visual_odometry, odom);
				f.cycle();
				ASSERT_NE(f.filter().ext_vision_buffer(), nullptr);
				const estimator::extVisionSample &s = f.filter().ext_vision_buffer()->get_newest();
				EXPECT_EQ(s.pos_frame, estimator::PositionFrame::LOCAL_FRAME_NED);
				EXPECT_FLOAT_EQ(s.pos(2), 3.f);
				EXPECT_FLOAT_EQ(s.position_var(0), 0.01f) << "no reported variance: the noise parameter";
				EXPECT_TRUE(std::isnan(s.vel(0)));
				EXPECT_TRUE(std::isnan(s.quat(0)));
			}
		},
		{
			"optical flow over no time: zero rates, still handed over",
			[](Voz2IntakeTest & f)
			{
				f.start();
				vehicle_optical_flow_s flow{};
				flow.timestamp = hrt_absolute_time();
				flow.timestamp_sample = flow.timestamp;
				// Non-zero integrals over a zero timespan would give infinite rates if they were
				// simply divided, so the exact zeros below show that this case is handled
				// separately.
				flow.pixel_flow[0] = 0.2f;
				flow.delta_angle[2] = 0.1f;
				flow.integration_timespan_us = 0;
				flow.quality = 200;
				flow.max_flow_rate = 4.f;
				// A NAN distance must not become a range sample, which is why the range buffer is
				// expected to be null.
				flow.distance_m = NAN;
				f.publish(ORB_ID::vehicle_optical_flow, flow);
				f.cycle();
				ASSERT_NE(f.filter().flow_buffer(), nullptr);
				const estimator::flowSample &s = f.filter().flow_buffer()->get_newest();
				EXPECT_EQ(s.flow_rate.norm(), 0.f);
				EXPECT_EQ(s.gyro_rate.norm(), 0.f);
				EXPECT_EQ(s.quality, 200);
				EXPECT_FLOAT_EQ(f.filter().flow_max_rate(), 4.f);
				EXPECT_EQ(f.filter().range_buffer(), nullptr) << "no distance";
			}
		},
		{
			"optical flow rates with their signs inverted; its distance feeds the range without a range finder",
			[](Voz2IntakeTest & f)
			{
				f.start();
				vehicle_optical_flow_s flow{};
				flow.timestamp = hrt_absolute_time();
				flow.timestamp_sample = flow.timestamp;
				flow.pixel_flow[0] = 0.02f;
				flow.pixel_flow[1] = -0.01f;
				flow.delta_angle[0] = 0.005f;
				flow.integration_timespan_us = 20000;
				flow.quality = 255;
				flow.distance_m = 1.5f;
				flow.min_ground_distance = 0.2f;
				flow.max_ground_distance = 8.f;
				f.publish(ORB_ID::vehicle_optical_flow, flow);
				f.cycle();
				ASSERT_NE(f.filter().flow_buffer(), nullptr);
				const estimator::flowSample &s = f.filter().flow_buffer()->get_newest();
				// Integral over time with the sign flipped: 0.02 / 0.02 s = 1 gives -1, -0.01 /
				// 0.02 s gives 0.5, and the gyro's 0.005 / 0.02 s gives -0.25.
				EXPECT_FLOAT_EQ(s.flow_rate(0), -1.f);
				EXPECT_FLOAT_EQ(s.flow_rate(1), 0.5f);
				EXPECT_FLOAT_EQ(s.gyro_rate(0), -0.25f);
				ASSERT_NE(f.filter().range_buffer(), nullptr);
				EXPECT_FLOAT_EQ(f.filter().range_buffer()->get_newest().rng, 1.5f);
				// The flow quality of 255 arrives as a range quality of 100, so the two use
				// different scales.
				EXPECT_EQ(f.filter().range_buffer()->get_newest().quality, 100);
				EXPECT_FLOAT_EQ(f.filter().range_sensor().getValidMaxVal(), 8.f);
			}
		},
		{
			"two downward range finders: the first fresh one; a forward one never",
			[](Voz2IntakeTest & f)
			{
				// One arrangement of two sensors: how the first is mounted, whether its record is
				// recent, and the topic instance that must be chosen. The second sensor is always
				// downward and fresh.
				struct Selection {
					const char *name;
					uint8_t orientation0;
					bool fresh0;
					int expected;
				};

				const Selection selections[] = {
					{"both fresh", distance_sensor_s::ROTATION_DOWNWARD_FACING, true, 0},
					{"the first stale", distance_sensor_s::ROTATION_DOWNWARD_FACING, false, 1},
					{"the first forward", distance_sensor_s::ROTATION_FORWARD_FACING, true, 1},
				};

				for (const Selection &sel : selections) {
					SCOPED_TRACE(sel.name);
					f.start();
					f._logs.clear();
					// range0 is created and published first, which makes it topic instance 0; the
					// expected numbers depend on that order.
					vEDO::PublicationMulti<distance_sensor_s> range0{ORB_ID(distance_sensor)};
					vEDO::PublicationMulti<distance_sensor_s> range1{ORB_ID(distance_sensor)};
					const uint64_t now = hrt_absolute_time();
					// An age of 150 ms is already too old for a sensor to be selected.
					range0.publish(range_record(sel.fresh0 ? now : now - 150'000, 2.f, sel.orientation0));
					range1.publish(range_record(now, 3.f, distance_sensor_s::ROTATION_DOWNWARD_FACING));
					f.cycle();
					EXPECT_EQ(f.peer().distance_sensor_selected(), sel.expected);
					const std::string text = "0 - selected distance_sensor:" + std::to_string(sel.expected) + " (2 advertised)";
					EXPECT_TRUE(f._logs.contains(text.c_str())) << f._logs.text();

					// The next record of the selected one is a sample.
					vEDO::PublicationMulti<distance_sensor_s> &selected = (sel.expected == 0) ? range0 : range1;
					// The stamp is taken before cycle() moves the clock by 5 ms, so the relative
					// time checked below is negative.
					const uint64_t record_time = hrt_absolute_time();
					selected.publish(range_record(record_time, 4.f, distance_sensor_s::ROTATION_DOWNWARD_FACING));
					const voz2_timestamps_s ts = f.cycle();
					EXPECT_EQ(ts.distance_sensor_timestamp_rel,
						  static_cast<int16_t>(static_cast<int64_t>(record_time) / 100 - static_cast<int64_t>(ts.timestamp) / 100));
					ASSERT_NE(f.filter().range_buffer(), nullptr);
					EXPECT_FLOAT_EQ(f.filter().range_buffer()->get_newest().rng, 4.f);
					EXPECT_FLOAT_EQ(f.filter().range_sensor().getValidMaxVal(), 12.f);

					// Silent for more than a second: dropped.
					f.run_for(1'100'000);
					// -1 stands for no sensor selected.
					EXPECT_EQ(f.peer().distance_sensor_selected(), -1);
					f.stop();
				}
			}
		},
		{
			"a vehicle status older than 3 s counts as in the air and not a fixed wing",
			[](Voz2IntakeTest & f)
			{
				f.start();
				// The stale record says disarmed and fixed wing, the opposite of both expected
				// flags, so either check fails if the record is believed.
				vyr_test::publish_vehicle_status(false, false, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, false,
								 hrt_absolute_time() - 3'500'000);
				f.cycle();
				ASSERT_NE(f.filter().system_flag_buffer(), nullptr);
				estimator::systemFlagUpdate flags = f.filter().system_flag_buffer()->get_newest();
				EXPECT_TRUE(flags.in_air);
				EXPECT_FALSE(flags.is_fixed_wing);

				// Samples closer together than the filter's observation interval are dropped.
				f.run_for(300'000);
				// The same content with a current stamp now has to be believed, which flips both
				// flags.
				vyr_test::publish_vehicle_status(false, false, vehicle_status_s::VEHICLE_TYPE_FIXED_WING);
				f.cycle();
				flags = f.filter().system_flag_buffer()->get_newest();
				EXPECT_FALSE(flags.in_air);
				EXPECT_TRUE(flags.is_fixed_wing);

				// The land detector decides while its record is fresh, even with a stale status.
				vyr_test::publish_vehicle_status(true, false, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, false,
								 hrt_absolute_time() - 3'500'000);
				// The status above says armed but is stale, and a stale status counts as in the
				// air; a landed result can therefore come only from this record.
				vehicle_land_detected_s land{};
				land.timestamp = hrt_absolute_time();
				land.landed = true;
				land.at_rest = true;
				land.in_ground_effect = true;
				// The land record was stamped before this run, so it is about 300 ms old when it
				// is published and must still count as fresh.
				f.run_for(300'000);
				f.publish(ORB_ID::vehicle_land_detected, land);
				f.cycle();
				flags = f.filter().system_flag_buffer()->get_newest();
				EXPECT_FALSE(flags.in_air);
				EXPECT_TRUE(flags.at_rest);
				EXPECT_TRUE(flags.gnd_effect);
			}
		},
		{
			"flags the filter turned away are handed over again until it takes them",
			[](Voz2IntakeTest & f)
			{
				// The land detector publishes on change: its end of rest, right after a status
				// record, must still reach the filter though no record follows it.
				f.start();
				vyr_test::publish_vehicle_status(false);
				vehicle_land_detected_s land{};
				land.timestamp = hrt_absolute_time();
				land.landed = true;
				land.at_rest = true;
				f.publish(ORB_ID::vehicle_land_detected, land);
				f.cycle();
				ASSERT_NE(f.filter().system_flag_buffer(), nullptr);
				// Confirms the starting point: without a stored at_rest of true, the change to
				// false below would prove nothing.
				ASSERT_TRUE(f.filter().system_flag_buffer()->get_newest().at_rest);

				land.timestamp = hrt_absolute_time();
				land.at_rest = false;
				f.publish(ORB_ID::vehicle_land_detected, land);
				// Taken before the cycle, as the reference for how soon the changed flags must get
				// in.
				const uint64_t moved = hrt_absolute_time();
				f.cycle();
				ASSERT_TRUE(f.filter().system_flag_buffer()->get_newest().at_rest)
						<< "too close to the flags before: the filter drops it at first";

				// Nothing but IMU records is published during these 200 ms, so a changed flag can
				// only come from the module offering it again.
				f.run_for(200'000);
				const estimator::systemFlagUpdate newest = f.filter().system_flag_buffer()->get_newest();
				EXPECT_FALSE(newest.at_rest);
				// The sample's own time shows when it was accepted: within 50 ms of the change,
				// not merely at some point in the 200 ms run.
				EXPECT_LT(newest.time_us, moved + 50'000) << "taken at the first cycle the filter allows";
			}
		},
		{
			"a tailsitter turns sideslip fusion off without announcing it",
			[](Voz2IntakeTest & f)
			{
				// Set before the start, so the instance comes up with the fusion enabled and the
				// zeros below are its own doing.
				vyr_test::set_param("VOZ2_FUSE_BETA", 1);
				f.start();
				vyr_test::publish_vehicle_status(true, false, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, true);
				f.cycle();
				EXPECT_TRUE(f._logs.contains("Disable EKF beta fusion as unsupported for tailsitter")) << f._logs.text();
				// The stored parameter and the instance's own copy are checked separately, since
				// one could change without the other.
				EXPECT_EQ(vyr_test::param_int("VOZ2_FUSE_BETA"), 0);
				EXPECT_EQ(f.peer().fuse_beta(), 0);
			}
		},
		{
			"landing target at rest gives the ground velocity",
			[](Voz2IntakeTest & f)
			{
				f.start();
				landing_target_pose_s target{};
				target.timestamp = hrt_absolute_time();
				// For a target that does not move, the vehicle's velocity is the negative of the
				// relative one: 0.3 gives -0.3. The variance keeps its sign and value.
				target.is_static = true;
				target.rel_vel_valid = true;
				target.vx_rel = 0.3f;
				target.vy_rel = -0.2f;
				target.cov_vx_rel = 0.01f;
				target.cov_vy_rel = 0.02f;
				f.publish(ORB_ID::landing_target_pose, target);
				f.cycle();
				ASSERT_NE(f.filter().auxvel_buffer(), nullptr);
				EXPECT_FLOAT_EQ(f.filter().auxvel_buffer()->get_newest().vel(0), -0.3f);
				EXPECT_FLOAT_EQ(f.filter().auxvel_buffer()->get_newest().velVar(1), 0.02f);
			}
		},
	};

	// A failed ASSERT inside a case leaves only its lambda, so the stop() here still runs and the
	// next case starts without the old instance. Clearing the log keeps one case's messages from
	// satisfying another's checks.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_logs.clear();
		c.run(*this);
		stop();
	}
}

TEST_F(Voz2IntakeTest, TimestampsAreRelativeInHundredsOfMicrosecondsAndMarkWhatIsMissing)
{
	start();
	// The time of the next IMU record, worked out ahead because cycle() advances the clock by one
	// interval before publishing. The ASSERT after the cycle confirms it.
	const uint64_t t = hrt_absolute_time() + VehicleImuSource::kIntervalUs;

	vehicle_air_data_s air{};
	air.timestamp = t - 12'345;           // 1234.5 records back in 100 us units
	air.timestamp_sample = air.timestamp;
	air.baro_alt_meter = 400.f;
	air.rho = 1.1f;
	air.baro_device_id = 77;
	publish(ORB_ID::vehicle_air_data, air);

	vehicle_magnetometer_s mag{};
	mag.timestamp = t - 50;
	mag.timestamp_sample = mag.timestamp;
	mag.device_id = 88;
	Vector3f(0.2f, 0.f, 0.4f).copyTo(mag.magnetometer_ga);
	publish(ORB_ID::vehicle_magnetometer, mag);

	const voz2_timestamps_s ts = cycle();
	ASSERT_EQ(ts.timestamp, t);
	EXPECT_EQ(ts.vehicle_air_data_timestamp_rel,
		  static_cast<int16_t>(static_cast<int64_t>(air.timestamp) / 100 - static_cast<int64_t>(t) / 100));
	// Only 50 us apart, yet the result need not be 0: if t is a multiple of 100, mag.timestamp /
	// 100 is one lower and the difference is -1.
	EXPECT_EQ(ts.vehicle_magnetometer_timestamp_rel,
		  static_cast<int16_t>(static_cast<int64_t>(mag.timestamp) / 100 - static_cast<int64_t>(t) / 100));
	EXPECT_EQ(ts.airspeed_timestamp_rel, voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID);
	EXPECT_EQ(ts.airspeed_validated_timestamp_rel, voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID);
	EXPECT_EQ(ts.distance_sensor_timestamp_rel, voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID);
	EXPECT_EQ(ts.optical_flow_timestamp_rel, voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID);
	EXPECT_EQ(ts.visual_odometry_timestamp_rel, voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID);

	EXPECT_FLOAT_EQ(peer().ekf().air_density(), 1.1f);
	ASSERT_NE(filter().baro_buffer(), nullptr);
	// start() publishes no barometer or magnetometer data, so these are the first device ids the
	// instance sees, and a first id counts as a change.
	EXPECT_TRUE(filter().baro_buffer()->get_newest().reset) << "a new barometer";
	ASSERT_NE(filter().mag_buffer(), nullptr);
	EXPECT_TRUE(filter().mag_buffer()->get_newest().reset) << "a new magnetometer";

	// Nothing new: every field says so.
	const voz2_timestamps_s quiet = cycle();
	EXPECT_EQ(quiet.vehicle_air_data_timestamp_rel, voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID);
	EXPECT_EQ(quiet.vehicle_magnetometer_timestamp_rel, voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID);

	// A record older than 16 bits of 100 us can hold is limited, not wrapped.
	air.timestamp = hrt_absolute_time() + VehicleImuSource::kIntervalUs - 5'000'000;
	// Only the publication time is old. 5 s are 50'000 units, beyond the -32'768 that the field
	// can hold.
	air.timestamp_sample = hrt_absolute_time();
	publish(ORB_ID::vehicle_air_data, air);
	EXPECT_EQ(cycle().vehicle_air_data_timestamp_rel, INT16_MIN);
}

TEST_F(Voz2IntakeTest, GeoidHeightIsLowPassedWithTenSecondsTimeConstant)
{
	start();

	sensor_gps_s gps{};
	gps.vel_ned_valid = true;
	gps.latitude_deg = 46.5;
	gps.longitude_deg = 6.6;
	// The geoid height is the ellipsoid altitude minus the sea-level altitude: 450 - 400 = 50 m.
	gps.altitude_msl_m = 400.0;
	gps.altitude_ellipsoid_m = 450.0;
	gps.fix_type = 3;
	gps.eph = 1.f;
	gps.epv = 2.f;
	gps.s_variance_m_s = 0.3f;
	gps.hdop = 0.6f;
	gps.vdop = 0.8f;
	gps.heading = NAN;
	gps.heading_offset = NAN;
	gps.spoofing_state = sensor_gps_s::SPOOFING_STATE_DETECTED;
	vEDO::Publication<sensor_gps_s> pub{ORB_ID(vehicle_gps_position)};

	gps.timestamp = hrt_absolute_time();
	pub.publish(gps);
	cycle();
	EXPECT_FLOAT_EQ(peer().geoid_height(), 50.f) << "the first record sets the filter";
	ASSERT_NE(filter().gps_buffer(), nullptr);
	const estimator::gnssSample &s = filter().gps_buffer()->get_newest();
	// Combined from the two parts: sqrt(0.6^2 + 0.8^2) = 1.
	EXPECT_FLOAT_EQ(s.pdop, 1.f);
	EXPECT_TRUE(s.spoofed);
	EXPECT_TRUE(std::isnan(s.yaw));

	// Together with the 5 ms of the cycle before, this moves the clock by exactly 1 s, so the new
	// stamp equals the current time.
	run_for(995'000);
	gps.timestamp += 1'000'000;
	gps.altitude_ellipsoid_m = 460.0;
	pub.publish(gps);
	cycle();
	// One step with dt = 1 s and a time constant of 10 s has the weight 1 / (10 + 1), applied to
	// the 10 m difference: 50 + 0.909 m.
	EXPECT_NEAR(peer().geoid_height(), 50.f + 10.f / 11.f, 1e-4f);

	// Not newer: no step.
	pub.publish(gps);
	cycle();
	EXPECT_NEAR(peer().geoid_height(), 50.f + 10.f / 11.f, 1e-4f);

	// Without a valid velocity the record is not a sample.
	gps.vel_ned_valid = false;
	gps.timestamp += 1'000'000;
	// Had this record been taken, the height would have moved to about 55.4 m, far outside the
	// tolerance.
	gps.altitude_ellipsoid_m = 500.0;
	run_for(995'000);
	pub.publish(gps);
	cycle();
	EXPECT_NEAR(peer().geoid_height(), 50.f + 10.f / 11.f, 1e-4f);
}

TEST_F(Voz2IntakeTest, DualAntennaHeadingTakesTheMountingOffset)
{
	// Given in degrees and read back in radians; set before the start so that the instance begins
	// with it.
	vyr_test::set_param("VOZ2_GPS_YAW_OFF", 90.f);
	start();

	sensor_gps_s gps{};
	gps.timestamp = hrt_absolute_time();
	gps.vel_ned_valid = true;
	gps.latitude_deg = 46.5;
	gps.longitude_deg = 6.6;
	gps.heading = 0.5f;
	// NAN means that the receiver reports no offset of its own, so the parameter supplies it.
	gps.heading_offset = NAN;
	gps.heading_accuracy = 0.05f;
	publish(ORB_ID::vehicle_gps_position, gps);
	cycle();

	ASSERT_NE(filter().gps_buffer(), nullptr);
	const estimator::gnssSample &s = filter().gps_buffer()->get_newest();
	EXPECT_NEAR(s.yaw_offset, static_cast<float>(M_PI_2), 1e-6f);
	// The offset is subtracted from the reported heading: 0.5 - 1.571 = -1.071 rad.
	EXPECT_NEAR(s.yaw, 0.5f - static_cast<float>(M_PI_2), 1e-6f);
	EXPECT_FLOAT_EQ(s.yaw_acc, 0.05f);
}

TEST_F(Voz2IntakeTest, ANewSensorOrCalibrationResetsItsBias)
{
	start();
	estimator::EkfPeer f = filter();
	// Written straight into the filter state, on different axes and well above the limits checked
	// at the end, so a reset of either bias is visible.
	f.state().gyro_bias = Vector3f(0.01f, 0.f, 0.f);
	f.state().accel_bias = Vector3f(0.f, 0.1f, 0.f);

	// Same sensors: nothing changes.
	cycle();
	EXPECT_FLOAT_EQ(peer().ekf().getAccelBias()(1), 0.1f);

	// The device id stays the same and only the calibration count changes; the source puts it into
	// both the accelerometer and gyro fields, so both biases must reset.
	_imu->set_calibration_count(1);
	cycle();
	// Checked against small bounds instead of zero, which leaves room for the filter to move the
	// estimate a little after the reset.
	EXPECT_LT(peer().ekf().getAccelBias().norm(), 1e-3f);
	EXPECT_LT(peer().ekf().getGyroBias().norm(), 1e-4f);
	EXPECT_NEAR(peer().ekf().stateCovariance(9, 9), 0.01f, 1e-4f) << "the gyro bias starts again at VOZ2_GBIAS_INIT";
}

} // namespace
