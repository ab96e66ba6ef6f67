// Publications of a voz2 instance: record sizes, the solution records and their reset counters,
// cadences and change detection of the health records, verbose logging, replay mode. One
// instance on the test clock; filter states are set between cycles through the test peer.

#include "test_support/voz2_test_bench.hpp"

#include <vEDO/topics/estimator_aid_source1d.h>
#include <vEDO/topics/estimator_aid_source2d.h>
#include <vEDO/topics/estimator_aid_source3d.h>
#include <vEDO/topics/estimator_bias.h>
#include <vEDO/topics/estimator_bias3d.h>
#include <vEDO/topics/estimator_event_flags.h>
#include <vEDO/topics/estimator_gps_status.h>
#include <vEDO/topics/estimator_innovations.h>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_sensor_bias.h>
#include <vEDO/topics/estimator_states.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/estimator_status_flags.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_odometry.h>
#include <vEDO/topics/vehicle_optical_flow.h>
#include <vEDO/topics/vehicle_optical_flow_vel.h>
#include <vEDO/topics/voz2_timestamps.h>
#include <vEDO/topics/wind.h>
#include <vEDO/topics/yaw_estimator_status.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using matrix::Vector2f;
using matrix::Vector3f;
using vyr_test::VehicleImuSource;

// Reads each size through the topic metadata, so a field added to, dropped from or retyped in a
// message fails here under the topic's name. The sizes listed are multiples of 8; a change that
// only fills padding leaves them as they are and is not noticed.
TEST(Voz2Records, SizesAreThoseTheReadersExpect)
{
	struct Case {
		ORB_ID id;
		size_t size;
	};

	const Case cases[] = {
		{ORB_ID::vehicle_attitude, 56}, {ORB_ID::vehicle_local_position, 192}, {ORB_ID::vehicle_global_position, 72},
		{ORB_ID::vehicle_odometry, 112}, {ORB_ID::wind, 48}, {ORB_ID::estimator_status, 136},
		{ORB_ID::estimator_status_flags, 104}, {ORB_ID::estimator_sensor_bias, 120},
		{ORB_ID::estimator_innovations, 144}, {ORB_ID::estimator_innovation_variances, 144},
		{ORB_ID::estimator_innovation_test_ratios, 144}, {ORB_ID::estimator_states, 216},
		{ORB_ID::estimator_event_flags, 40}, {ORB_ID::estimator_gps_status, 40}, {ORB_ID::yaw_estimator_status, 112},
		{ORB_ID::estimator_baro_bias, 40}, {ORB_ID::estimator_gnss_hgt_bias, 40}, {ORB_ID::estimator_ev_pos_bias, 80},
		{ORB_ID::estimator_optical_flow_vel, 104}, {ORB_ID::estimator_aid_src_baro_hgt, 64},
		{ORB_ID::estimator_aid_src_gnss_pos, 96}, {ORB_ID::estimator_aid_src_gravity, 120},
		{ORB_ID::estimator_selector_status, 160}, {ORB_ID::voz2_timestamps, 24},
	};

	for (const Case &c : cases) {
		const orb_metadata *meta = get_orb_meta(c.id);
		SCOPED_TRACE(meta->o_name);
		EXPECT_EQ(meta->o_size, c.size);
	}

	// The size check alone cannot tell two swapped members apart: the record would still be 96
	// bytes long. The offset of the first double pins the order as well.
	EXPECT_EQ(offsetof(estimator_aid_source2d_s, observation), 24u) << "the 2d record's doubles before device_id";
}

// Runs one instance on one simulated IMU. Tests call start() themselves, so that they can set
// parameters before the instance exists, then write into the filter through peer() and filter(),
// step it, and read what was published. Everything happens on the test clock, so nothing moves
// between two calls to cycle().
class Voz2PublishTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		// The small initial tilt uncertainty lets the tilt align during start(). The attitude test
		// below raises it again to see the time before alignment.
		vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"VOZ2_MULTI_IMU", 1}, {"VOZ2_ANGERR_INIT", 0.02f}});
		// Puts the clock at 100 ms or later, so that a record stamped with the current time cannot
		// carry 0, the value the tests read as "nothing published".
		vyr_test_clock_advance(100'000);
		vyr_test::publish_vehicle_status(false);
	}

	void TearDown() override
	{
		// The instance stops before the IMU source it listens to is destroyed. The parameters are
		// shared by the tests in this process, so they are restored last.
		vyr_test::voz2_stop_all();
		_imu.reset();
		param_reset_all();
	}

	// Can be called again in the same test once the previous instance has been stopped. The first
	// IMU record is out before the module starts, so the topic already has data then. The 500 ms
	// that follow are 100 IMU records, or 50 filter steps.
	void start()
	{
		_imu.reset(); // its vehicle_imu instance is free again
		_imu = std::make_unique<VehicleImuSource>(vyr_test::imu_device_id(1));
		_imu->publish(hrt_absolute_time());
		ASSERT_EQ(vyr_test::voz2("start").status, 0);
		run_for(500'000);
	}

	// The order matters: time moves first, the record is stamped with the new time, and the queues
	// are then run until idle. When this returns, the instance has handled the record and its
	// publications can be read without waiting.
	void cycle()
	{
		vyr_test_clock_advance(VehicleImuSource::kIntervalUs);
		_imu->publish(hrt_absolute_time());
		vyr_test::settle_voz2_queues();
	}

	// Works in whole cycles, so it can end up to one cycle after the requested time. With 0 it
	// does nothing.
	void run_for(uint64_t us)
	{
		const uint64_t end = hrt_absolute_time() + us;

		while (hrt_absolute_time() < end) {
			cycle();
		}
	}

	/* Cycles until the filter stepped once (every other IMU record at 200 Hz). */
	void filter_step()
	{
		// A step is recognised by the filter's delayed time moving on. Two cycles are normally
		// enough; the limit of four keeps a filter that has stopped from hanging the test, and the
		// checks after the call then fail on the stale record.
		const uint64_t before = filter().time_delayed_us();

		for (int i = 0; i < 4 && filter().time_delayed_us() == before; i++) {
			cycle();
		}
	}

	// Both helpers look up instance 0 on each call, so they need a running instance: use them
	// after start() and before voz2_stop_all(). A reference taken through them, such as an Ekf &,
	// ends with that instance and must be fetched again after a restart.
	VOZ2Peer peer() { return VOZ2Peer(*VOZ2Peer::instance(0)); }
	estimator::EkfPeer filter() { return peer().filter(); }

	template<class T>
	static T latest(ORB_ID id) { return vyr_test::latest<T>(id); }

	std::unique_ptr<VehicleImuSource> _imu;
};

// The single odometry counter has to change whenever any of the five reset counts does. The test
// compares it with their sum at the start and then raises all five together, far enough for the
// 8-bit value to wrap.
TEST_F(Voz2PublishTest, OdometryResetCounterIsTheSumOfTheResetCountsModulo256)
{
	start();
	estimator::Ekf &ekf = peer().ekf();
	// A copy, not a reference, so the resets below do not change it.
	const estimator::Ekf::StateResetCounts start_counts = ekf.state_reset_status().reset_count;
	const uint8_t start_counter = latest<vehicle_odometry_s>(ORB_ID::estimator_odometry).reset_counter;
	EXPECT_EQ(start_counter, static_cast<uint8_t>(start_counts.quat + start_counts.velNE + start_counts.velD
			+ start_counts.posNE + start_counts.posD));

	// 60 rounds of five different resets between two odometry records: 300 steps, past 255.
	for (int round = 1; round <= 60; round++) {
		// The resets mostly aim at the value the filter already holds (zero velocity, zero
		// position, the current altitude). They count all the same, which is what makes each round
		// worth exactly 5.
		ekf.resetHorizontalVelocityTo(Vector2f(), Vector2f(0.1f, 0.1f));
		ekf.resetVerticalVelocityTo(0.f, 0.1f);
		ekf.resetHorizontalPositionTo(Vector2f(), Vector2f(1.f, 1.f));
		ekf.resetAltitudeTo(ekf.getLatLonAlt().altitude(), 1.f);
		ekf.resetQuatStateYaw(0.f, NAN);
		// One step publishes all five resets at once, so the counter jumps by 5 between two
		// records rather than by 1.
		filter_step();

		const vehicle_odometry_s odom = latest<vehicle_odometry_s>(ORB_ID::estimator_odometry);
		// The cast does the modulo. With a start counter of 0, round 51 gives 255 and round 52
		// gives 260, which is expected as 4.
		ASSERT_EQ(odom.reset_counter, static_cast<uint8_t>(start_counter + 5 * round)) << round;
	}

	const vehicle_odometry_s odom = latest<vehicle_odometry_s>(ORB_ID::estimator_odometry);
	EXPECT_EQ(odom.pose_frame, vehicle_odometry_s::POSE_FRAME_NED);
	EXPECT_EQ(odom.velocity_frame, vehicle_odometry_s::VELOCITY_FRAME_NED);
	EXPECT_EQ(odom.quality, 0);
	// The covariance is indexed by error state: 5 is the down velocity and 6 the north position.
	// Both sides come from the same step, so they have to match as floats.
	EXPECT_FLOAT_EQ(odom.position_variance[0], ekf.stateCovariance(6, 6));
	EXPECT_FLOAT_EQ(odom.velocity_variance[2], ekf.stateCovariance(5, 5));
}

// Goes through three states of one instance: no origin, a velocity reset, then an origin with an
// aligned heading. The order matters, because the first block only holds while no origin has been
// set.
TEST_F(Voz2PublishTest, LocalPositionCarriesTheLastResetAndNoOriginUntilOneIsSet)
{
	start();
	vehicle_local_position_s lpos = latest<vehicle_local_position_s>(ORB_ID::estimator_local_position);
	EXPECT_TRUE(std::isnan(lpos.ref_lat));
	EXPECT_TRUE(std::isnan(lpos.ref_lon));
	EXPECT_TRUE(std::isnan(lpos.ref_alt));
	EXPECT_EQ(lpos.ref_timestamp, 0u);
	EXPECT_FALSE(lpos.xy_global);
	EXPECT_FALSE(lpos.z_global);
	// A timestamp of 0 means that the topic has no record: without an origin the global position
	// is not published at all, rather than published as invalid.
	EXPECT_EQ(latest<vehicle_global_position_s>(ORB_ID::estimator_global_position).timestamp, 0u);
	EXPECT_TRUE(std::isinf(lpos.vxy_max)) << "no limit: infinity";

	estimator::Ekf &ekf = peer().ekf();
	const uint8_t vxy_before = lpos.vxy_reset_counter;
	ekf.resetHorizontalVelocityTo(Vector2f(1.f, -2.f), Vector2f(0.1f, 0.1f));
	filter_step();
	lpos = latest<vehicle_local_position_s>(ORB_ID::estimator_local_position);
	EXPECT_EQ(lpos.vxy_reset_counter, static_cast<uint8_t>(vxy_before + 1));
	// The vehicle was at rest, so the reported change equals the new velocity of (1, -2) m/s. The
	// delta is fixed at the reset, while vx below has been through a filter step since and gets a
	// wider tolerance.
	EXPECT_NEAR(lpos.delta_vxy[0], 1.f, 1e-3f);
	EXPECT_NEAR(lpos.delta_vxy[1], -2.f, 1e-3f);
	EXPECT_NEAR(lpos.vx, 1.f, 0.05f);

	// An origin and an aligned yaw bring the global position.
	ASSERT_TRUE(ekf.resetLatLonTo(46.5, 6.6, 1.f));
	ASSERT_TRUE(ekf.setAltOrigin(400.f));
	ekf.resetHeadingToExternalObservation(0.f, 0.1f);
	// The origin, the altitude and the heading are set before this one step, so the local and
	// global records read below both come from the complete state.
	filter_step();
	lpos = latest<vehicle_local_position_s>(ORB_ID::estimator_local_position);
	EXPECT_TRUE(lpos.xy_global);
	EXPECT_DOUBLE_EQ(lpos.ref_lat, 46.5);
	EXPECT_FLOAT_EQ(lpos.ref_alt, 400.f);
	EXPECT_NE(lpos.ref_timestamp, 0u);
	const vehicle_global_position_s gpos = latest<vehicle_global_position_s>(ORB_ID::estimator_global_position);
	EXPECT_NE(gpos.timestamp, 0u);
	// 1e-3 degrees of latitude is about 111 m. This checks that the origin is used, not how
	// accurate the position is.
	EXPECT_NEAR(gpos.lat, 46.5, 1e-3);
	EXPECT_FLOAT_EQ(gpos.alt_ellipsoid, gpos.alt) << "no GNSS: no geoid height";
}

// Writes the alignment flags and the alignment time straight into the filter, then reads the
// verdict from the next local position record. A heading without the magnetometer needs only an
// aligned yaw; with it, an in-flight alignment more than a second old is needed too.
TEST_F(Voz2PublishTest, MagnetometerHeadingIsGoodForControlOnlyASecondAfterTheInFlightAlignment)
{
	struct Case {
		const char *name;
		bool yaw_align;
		bool mag_hdg;
		bool aligned_in_flight;
		// The age at the step that is checked, not at the moment of writing. For 1'500'000 and a
		// delayed time T, the start is set to T + 10'000 - 1'500'000; the next step runs at T +
		// 10'000 and sees exactly 1.5 s.
		int64_t align_age_us;
		bool good;
	};

	const Case cases[] = {
		{"0.5 s after the alignment", true, true, true, 500'000, false},
		{"1.5 s after the alignment", true, true, true, 1'500'000, true},
		{"not aligned in flight", true, true, false, 1'500'000, false},
		{"no magnetometer heading", true, false, false, 0, true},
		{"yaw not aligned", false, false, false, 0, false},
	};

	start();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		estimator::EkfPeer f = filter();
		// All three flags are written in every case, because the filter lives on through the loop
		// and would otherwise keep those of the case before.
		f.control_status().flags.yaw_align = c.yaw_align;
		f.control_status().flags.mag_hdg = c.mag_hdg;
		f.control_status().flags.mag_aligned_in_flight = c.aligned_in_flight;
		// The next step's delayed time is 10 ms on.
		f.flt_mag_align_start_time() = f.time_delayed_us() + 10'000 - c.align_age_us;
		filter_step();
		EXPECT_EQ(latest<vehicle_local_position_s>(ORB_ID::estimator_local_position).heading_good_for_control, c.good);
	}
}

// The filter's failure word is filled completely, so what is left in the published word shows the
// mask made from the parameter.
TEST_F(Voz2PublishTest, GnssCheckFailuresShowOnlyTheEnabledChecksAndTheFix)
{
	struct Case {
		int32_t gps_check;
		uint16_t shown;
	};

	// In these cases parameter bit n lets failure bit n + 1 through, and bit 0, the fix, is shown
	// regardless. So 8 (bit 3) gives bit 4 plus bit 0, which is 0x011; 1 gives 0x003; and 0 leaves
	// only 0x001.
	const Case cases[] = {{0, 0x001}, {2047, 0x7ff}, {8, 0x011}, {1, 0x003}};
	start();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.gps_check);
		vyr_test::change_param("VOZ2_GPS_CHECK", c.gps_check);
		run_for(1'100'000);
		// Written after the wait and directly before the step, so that the status read below is
		// built from the full word with the changed parameter in use.
		filter().gps_check_fail_status() = 0x7ff;
		filter_step();
		EXPECT_EQ(latest<estimator_status_s>(ORB_ID::estimator_status).gps_check_fail_flags, c.shown);
	}
}

TEST_F(Voz2PublishTest, GnssStatusComesOncePerDelayedSampleWithEachFailureBitInItsField)
{
	using Field = bool estimator_gps_status_s::*;
	// The position in this array is the bit number in the filter's failure word, so the order must
	// follow the bits. The check below walks all 11 fields for each bit, which also catches a bit
	// that shows up in a second field.
	const Field fields[] = {
		&estimator_gps_status_s::check_fail_gps_fix, &estimator_gps_status_s::check_fail_min_sat_count,
		&estimator_gps_status_s::check_fail_max_pdop, &estimator_gps_status_s::check_fail_max_horz_err,
		&estimator_gps_status_s::check_fail_max_vert_err, &estimator_gps_status_s::check_fail_max_spd_err,
		&estimator_gps_status_s::check_fail_max_horz_drift, &estimator_gps_status_s::check_fail_max_vert_drift,
		&estimator_gps_status_s::check_fail_max_horz_spd_err, &estimator_gps_status_s::check_fail_max_vert_spd_err,
		&estimator_gps_status_s::check_fail_spoofed_gps,
	};

	start();
	vyr_test::PublicationCounter records{ORB_ID(estimator_gps_status), 0};
	run_for(1'000'000);
	EXPECT_EQ(records.take(), 0u) << "no GNSS sample yet";

	// No receiver: the filter's GNSS step does not run and leaves the word and the sample as set.
	for (unsigned bit = 0; bit < 11; bit++) {
		SCOPED_TRACE(bit);
		// Each round makes at least two filter steps, so this time is later than in the round
		// before. A new sample time is what brings a new record; the failure word on its own does
		// not.
		const uint64_t sample_us = filter().time_delayed_us() - 100'000;
		filter().gps_check_fail_status() = static_cast<uint16_t>(1u << bit);
		filter().gps_sample_delayed().time_us = sample_us;
		filter_step();
		ASSERT_EQ(records.take(), 1u);
		const estimator_gps_status_s status = latest<estimator_gps_status_s>(ORB_ID::estimator_gps_status);
		EXPECT_EQ(status.timestamp_sample, sample_us);

		for (unsigned field = 0; field < 11; field++) {
			EXPECT_EQ(status.*fields[field], field == bit) << "field " << field;
		}

		filter_step();
		EXPECT_EQ(records.take(), 0u) << "the same sample again";
	}
}

// Uses a simulated receiver in two phases. At rest, each sample gives one GNSS status with its
// drift figures and the yaw estimator stays silent; in motion, the yaw estimator starts and its
// published record is compared with the filter's own values.
TEST_F(Voz2PublishTest, ReceiverSamplesBringGnssStatusAndAMovingReceiverTheYawEstimatorStatus)
{
	vyr_test::set_params({{"VOZ2_REQ_GPS_H", 0.5f}});
	start();
	vyr_test::PublicationCounter gps_records{ORB_ID(estimator_gps_status), 0};
	vyr_test::PublicationCounter yaw_records{ORB_ID(yaw_estimator_status), 0};

	sensor_gps_s gps{};
	gps.vel_ned_valid = true;
	gps.latitude_deg = 46.5;
	gps.longitude_deg = 6.6;
	gps.altitude_msl_m = 400.0;
	gps.altitude_ellipsoid_m = 450.0;
	gps.fix_type = 3;
	gps.satellites_used = 12;
	gps.eph = 0.5f;
	gps.epv = 0.8f;
	gps.s_variance_m_s = 0.2f;
	gps.hdop = 0.6f;
	gps.vdop = 0.8f;
	gps.heading = NAN;
	gps.heading_offset = NAN;
	vEDO::Publication<sensor_gps_s> pub{ORB_ID(vehicle_gps_position)};
	int published = 0;
	vehicle_land_detected_s land{};
	land.landed = true;
	land.at_rest = true;
	vEDO::Publication<vehicle_land_detected_s> land_pub{ORB_ID(vehicle_land_detected)};

	// 5 Hz records for the span, the vehicle landed and at rest; the filter steps on its own IMU
	// cycles meanwhile.
	const auto receive_for = [&](uint64_t us) {
		// gps.timestamp is kept between calls and starts at 0, so the first call publishes at once
		// and the second carries on at the same 200 ms spacing.
		const uint64_t end = hrt_absolute_time() + us;

		while (hrt_absolute_time() < end) {
			if (hrt_absolute_time() >= gps.timestamp + 200'000) {
				gps.timestamp = hrt_absolute_time();
				pub.publish(gps);
				published++;
				land.timestamp = hrt_absolute_time();
				land_pub.publish(land);
			}

			cycle();
		}
	};

	receive_for(4'000'000);
	const uint32_t at_rest = gps_records.take();
	// 4 s at 5 Hz make about 20 samples. The newest may not have reached the filter's delayed time
	// yet, so one record fewer is accepted but never one more. Adding 1 on the left avoids
	// subtracting from an unsigned count.
	EXPECT_GE(at_rest + 1, static_cast<uint32_t>(published)) << "one record per sample";
	EXPECT_LE(at_rest, static_cast<uint32_t>(published));
	const estimator_gps_status_s status = latest<estimator_gps_status_s>(ORB_ID::estimator_gps_status);
	EXPECT_EQ(status.timestamp_sample, filter().gps_sample_delayed().time_us);
	EXPECT_TRUE(status.checks_passed);
	EXPECT_FALSE(status.check_fail_gps_fix);
	// At rest the drift filters run.
	EXPECT_TRUE(std::isfinite(status.position_drift_rate_horizontal_m_s));
	EXPECT_FLOAT_EQ(status.position_drift_rate_horizontal_m_s, peer().ekf().gps_horizontal_position_drift_rate_m_s());
	EXPECT_FLOAT_EQ(status.position_drift_rate_vertical_m_s, peer().ekf().gps_vertical_position_drift_rate_m_s());
	EXPECT_FLOAT_EQ(status.filtered_horizontal_speed_m_s, peer().ekf().gps_filtered_horizontal_velocity_m_s());
	EXPECT_EQ(yaw_records.take(), 0u) << "at rest the yaw estimator waits for motion";

	// Moving faster than the speed accuracy (the receiver moves, the IMU does not: without the
	// speed checks): the yaw estimator fuses, and its state is published with every filter update.
	vyr_test::change_param("VOZ2_GPS_CHECK", 0);
	// 3 m/s north and 1 m/s east make about 3.2 m/s, well above the stated speed accuracy of 0.2
	// m/s.
	gps.vel_n_m_s = 3.f;
	gps.vel_e_m_s = 1.f;
	receive_for(2'000'000);
	ASSERT_TRUE(peer().ekf().getDataEKFGSF().isActive());
	// 2 s hold about 200 filter steps. The bound is much lower because the estimator only starts
	// once the first moving sample has passed through the delay.
	EXPECT_GT(yaw_records.take(), 50u);

	for (int step = 0; step < 3; step++) {
		filter_step();
		const yaw_estimator_status_s yaw = latest<yaw_estimator_status_s>(ORB_ID::yaw_estimator_status);
		float composite = 0.f;
		float variance = 0.f;
		float yaws[5], innov_vn[5], innov_ve[5], weights[5];
		// Read after the step with no further cycle in between, so the estimator still holds the
		// values that were published and they can be compared as floats.
		ASSERT_TRUE(peer().ekf().getDataEKFGSF().getLogData(&composite, &variance, yaws, innov_vn, innov_ve, weights));
		EXPECT_EQ(yaw.timestamp_sample, filter().time_delayed_us());
		EXPECT_FLOAT_EQ(yaw.yaw_composite, composite);
		EXPECT_FLOAT_EQ(yaw.yaw_variance, variance);
		float weight_sum = 0.f;

		for (int i = 0; i < 5; i++) {
			EXPECT_FLOAT_EQ(yaw.yaw[i], yaws[i]);
			EXPECT_FLOAT_EQ(yaw.innov_vn[i], innov_vn[i]);
			EXPECT_FLOAT_EQ(yaw.innov_ve[i], innov_ve[i]);
			EXPECT_FLOAT_EQ(yaw.weight[i], weights[i]);
			weight_sum += yaw.weight[i];
		}

		EXPECT_NEAR(weight_sum, 1.f, 1e-4f);
		// 0.262 rad is about 15 degrees, so the composite yaw counts as valid below a variance of
		// about 0.069 rad². A variance of exactly 0 means no estimate and is not valid.
		EXPECT_EQ(yaw.yaw_composite_valid, (variance > 0.f) && (variance < 0.262f * 0.262f)) << variance;
	}
}

// Feeds a flow sensor with constant readings, so the rates to expect can be worked out by hand,
// then compares the last record with the filter's getters. The vehicle does not move, and a
// recorder keeps all the records so that gaps and repeats show up.
TEST_F(Voz2PublishTest, FlowVelocityComesOncePerFlowSampleTheFilterTakesWithItsFlowDiagnostics)
{
	start();
	vEDO::Subscription advertised{ORB_ID(estimator_optical_flow_vel), 0};
	EXPECT_TRUE(advertised.advertised()) << "flow fusion enabled: the topic exists before its first record";
	vyr_test::TopicRecorder<vehicle_optical_flow_vel_s> records{ORB_ID(estimator_optical_flow_vel), 0};
	run_for(1'000'000);
	EXPECT_TRUE(records.take().empty()) << "no flow sensor";

	// A 25 Hz flow sensor: rates about x and y and its own gyro over each 40 ms, no distance.
	constexpr uint32_t kFlowIntervalUs = 40'000;
	vEDO::Publication<vehicle_optical_flow_s> flow_pub{ORB_ID(vehicle_optical_flow)};
	vehicle_optical_flow_s flow{};
	// Angles gathered over 40 ms: 0.004 rad is 0.1 rad/s and the sensor's own 0.0008 rad is 0.02
	// rad/s. The filter turns the signs round, hence the -0.1 and -0.02 expected below.
	flow.pixel_flow[0] = 0.004f;
	flow.pixel_flow[1] = -0.002f;
	flow.delta_angle[0] = 0.0008f;
	flow.delta_angle[1] = -0.0004f;
	flow.delta_angle[2] = 0.0002f;
	flow.integration_timespan_us = kFlowIntervalUs;
	flow.quality = 200;
	flow.max_flow_rate = 5.f;
	flow.min_ground_distance = 0.f;
	flow.max_ground_distance = 10.f;
	flow.distance_m = NAN;
	int published = 0;
	const uint64_t end = hrt_absolute_time() + 1'000'000;

	while (hrt_absolute_time() < end) {
		// The timestamp starts at 0, so the first record goes out at once. 40 ms is a whole number
		// of IMU cycles, which keeps the spacing exact for the equality check on the sample times.
		if (hrt_absolute_time() >= flow.timestamp + kFlowIntervalUs) {
			flow.timestamp = hrt_absolute_time();
			flow.timestamp_sample = flow.timestamp;
			flow_pub.publish(flow);
			published++;
		}

		cycle();

		// Each record is of the sample the filter holds after that cycle.
		const vehicle_optical_flow_vel_s latest_record = latest<vehicle_optical_flow_vel_s>(ORB_ID::estimator_optical_flow_vel);

		// At first the samples are still waiting for the delayed time to reach them and no record
		// exists, so there is nothing to compare.
		if (latest_record.timestamp != 0) {
			ASSERT_EQ(latest_record.timestamp_sample, peer().ekf().aid_src_optical_flow().timestamp_sample);
		}
	}

	// The sensor stops; its newest samples reach the delayed horizon meanwhile.
	run_for(300'000);
	const std::vector<vehicle_optical_flow_vel_s> taken = records.take();
	EXPECT_EQ(taken.size(), static_cast<size_t>(published));

	for (size_t i = 1; i < taken.size(); i++) {
		EXPECT_EQ(taken[i].timestamp_sample - taken[i - 1].timestamp_sample, kFlowIntervalUs) << "each sample once, " << i;
	}

	ASSERT_FALSE(taken.empty());
	// The newest record. No later sample has replaced it in the filter, so the getters used below
	// still describe the same one.
	const vehicle_optical_flow_vel_s &r = taken.back();
	const estimator::Ekf &ekf = peer().ekf();
	// Rates over the interval with the filter's signs.
	EXPECT_FLOAT_EQ(r.flow_rate_uncompensated[0], -0.1f);
	EXPECT_FLOAT_EQ(r.flow_rate_uncompensated[1], 0.05f);
	EXPECT_FLOAT_EQ(r.gyro_rate[0], -0.02f);
	EXPECT_FLOAT_EQ(r.gyro_rate[2], -0.005f);

	// Lets vectors of two and three elements share one loop: the filter's value is widened to
	// three with a 0, and size keeps that filler out of the comparison. published points into the
	// record, which has to outlive the table.
	struct Field {
		const char *name;
		const float *published;
		Vector3f filter;
		int size;
	};
	const Vector2f vel_ne = ekf.getFlowVelNE();
	const Vector2f vel_ne_filtered = ekf.getFilteredFlowVelNE();
	const Field fields[] = {
		{"vel_body", r.vel_body, Vector3f(ekf.getFlowVelBody()(0), ekf.getFlowVelBody()(1), 0.f), 2},
		{"vel_ne", r.vel_ne, Vector3f(vel_ne(0), vel_ne(1), 0.f), 2},
		{"vel_body_filtered", r.vel_body_filtered, Vector3f(ekf.getFilteredFlowVelBody()(0), ekf.getFilteredFlowVelBody()(1), 0.f), 2},
		{"vel_ne_filtered", r.vel_ne_filtered, Vector3f(vel_ne_filtered(0), vel_ne_filtered(1), 0.f), 2},
		{"flow_rate_compensated", r.flow_rate_compensated, Vector3f(ekf.getFlowCompensated()(0), ekf.getFlowCompensated()(1), 0.f), 2},
		{"gyro_bias", r.gyro_bias, ekf.getFlowGyroBias(), 3},
		{"ref_gyro", r.ref_gyro, ekf.getFlowRefBodyRate(), 3},
	};

	for (const Field &f : fields) {
		SCOPED_TRACE(f.name);

		for (int i = 0; i < f.size; i++) {
			EXPECT_FLOAT_EQ(f.published[i], f.filter(i)) << i;
		}
	}

	// The sensor's rates minus its own rotation, with the learned offset of its gyro.
	EXPECT_NEAR(r.flow_rate_compensated[0], -0.1f - (-0.02f - r.gyro_bias[0]), 1e-5f);
	// Turning about x shifts the image along y, so the compensated x rate of about -0.08 rad/s
	// shows up in the y velocity.
	EXPECT_GT(fabsf(r.vel_body[1]), 0.f) << "a velocity from the compensated rate";
	EXPECT_NE(r.gyro_bias[0], 0.f) << "learning the offset against the IMU at rest";

	run_for(500'000);
	EXPECT_TRUE(records.take().empty()) << "no new sample";
}

// Separates the two reasons for a record: the one-second repeat and a change in the bias. The
// device IDs tell which parts are filled, 0 standing for a part that is absent.
TEST_F(Voz2PublishTest, SensorBiasIsRepeatedEverySecondAndPublishedAtOnceOnAStep)
{
	start();
	vyr_test::PublicationCounter bias_records{ORB_ID(estimator_sensor_bias), 0};
	run_for(3'000'000);
	const uint32_t unchanged = bias_records.take();
	// A one-second period puts three records into 3 s, or four when one falls on each end of the
	// span.
	EXPECT_GE(unchanged, 3u);
	EXPECT_LE(unchanged, 4u);

	// Just after a publication, a step of 0.002 rad/s in one axis.
	while (bias_records.take() == 0) {
		cycle();
	}

	// The loop above stopped right after a record, so the next repeat is almost a second away. A
	// record within the next step can therefore only come from the changed bias.
	filter().state().gyro_bias(2) += 0.002f;
	filter_step();
	EXPECT_EQ(bias_records.take(), 1u);

	const estimator_sensor_bias_s bias = latest<estimator_sensor_bias_s>(ORB_ID::estimator_sensor_bias);
	EXPECT_EQ(bias.gyro_device_id, vyr_test::imu_device_id(1));
	EXPECT_EQ(bias.accel_device_id, vyr_test::imu_device_id(1));
	EXPECT_EQ(bias.mag_device_id, 0u) << "no magnetometer";
	EXPECT_NEAR(bias.gyro_bias[2], 0.002f, 2e-4f);
	EXPECT_FLOAT_EQ(bias.gyro_bias_limit, 0.15f);
	EXPECT_FLOAT_EQ(bias.accel_bias_limit, 0.4f);
	EXPECT_TRUE(bias.gyro_bias_valid);
	EXPECT_FALSE(bias.gyro_bias_stable) << "nothing learned in flight";

	// Without gyro bias learning the gyro part stays empty.
	vyr_test::change_param("VOZ2_IMU_CTRL", 6);
	// Long enough for two repeats, so the record read next was certainly built after the parameter
	// change.
	run_for(2'100'000);
	EXPECT_EQ(latest<estimator_sensor_bias_s>(ORB_ID::estimator_sensor_bias).gyro_device_id, 0u);
}

// A change in either flag word brings a record at once and raises that word's change counter;
// without a change the record is only repeated.
TEST_F(Voz2PublishTest, StatusFlagsFollowChangesAndRepeatEverySecond)
{
	start();
	vyr_test::PublicationCounter flags_records{ORB_ID(estimator_status_flags), 0};
	run_for(2'000'000);
	EXPECT_LE(flags_records.take(), 3u) << "unchanged: once a second";

	const estimator_status_flags_s before = latest<estimator_status_flags_s>(ORB_ID::estimator_status_flags);
	// Both words change before the same step, so a single record has to carry both and each
	// counter goes up by 1.
	filter().fault_status().flags.bad_hdg = true;
	filter().innov_check_fail_status().flags.reject_yaw = true;
	filter_step();
	EXPECT_EQ(flags_records.take(), 1u);
	const estimator_status_flags_s after = latest<estimator_status_flags_s>(ORB_ID::estimator_status_flags);
	EXPECT_TRUE(after.fs_bad_hdg);
	EXPECT_TRUE(after.reject_yaw);
	EXPECT_EQ(after.fault_status_changes, before.fault_status_changes + 1);
	EXPECT_EQ(after.innovation_fault_status_changes, before.innovation_fault_status_changes + 1);
	EXPECT_TRUE(after.cs_tilt_align);
	EXPECT_TRUE(after.cs_gravity_vector);

	const estimator_status_s status = latest<estimator_status_s>(ORB_ID::estimator_status);
	EXPECT_EQ(status.control_mode_flags, peer().ekf().control_status().value);
	// Bit 3 is the bad_hdg fault set above, seen here in the packed word of the status record.
	EXPECT_NE(status.filter_fault_flags & (1u << 3), 0u);
	EXPECT_EQ(status.accel_device_id, vyr_test::imu_device_id(1));
	// NaN marks a test ratio that has no source behind it, so that it cannot be taken for a
	// perfect 0.
	EXPECT_TRUE(std::isnan(status.tas_test_ratio));
	EXPECT_TRUE(std::isnan(status.vel_test_ratio)) << "no velocity source";
	EXPECT_TRUE(std::isnan(status.mag_strength_gs));
}

TEST_F(Voz2PublishTest, EventFlagsComeWithTheEventsAndAreRepeatedEverySecond)
{
	start();
	vyr_test::PublicationCounter event_records{ORB_ID(estimator_event_flags), 0};
	// Empties the counter, so that the check after the step counts only the record brought by the
	// events.
	event_records.take();
	filter().information_events().flags.reset_vel_to_zero = true;
	filter().information_events().flags.reset_wind_to_ext_obs = true;
	filter_step();
	EXPECT_EQ(event_records.take(), 1u);
	const estimator_event_flags_s flags = latest<estimator_event_flags_s>(ORB_ID::estimator_event_flags);
	EXPECT_TRUE(flags.reset_vel_to_zero);
	EXPECT_FALSE(flags.reset_hgt_to_baro);
	EXPECT_EQ(peer().ekf().information_event_status().value, 0u) << "cleared once published";

	// The extra 50 ms put the second repeat safely inside the span while the third is still far
	// off, so the count is exactly 2.
	run_for(2'050'000);
	EXPECT_EQ(event_records.take(), 2u);
	const estimator_event_flags_s again = latest<estimator_event_flags_s>(ORB_ID::estimator_event_flags);
	// The counter counts changes, not records: a repeat has a newer timestamp but the same count.
	EXPECT_EQ(again.information_event_changes, flags.information_event_changes);
	EXPECT_GT(again.timestamp, flags.timestamp);
}

TEST_F(Voz2PublishTest, WindCarriesTheAirDataInnovations)
{
	start();
	estimator::EkfPeer f = filter();
	// The wind state has to be marked as in use, or its values would not be published as an
	// estimate.
	f.control_status().flags.wind = true;
	f.state().wind_vel = Vector2f(3.f, -1.f);
	f.aid_src_sideslip().innovation = 0.05f;
	f.aid_src_sideslip().innovation_variance = 0.01f;
	f.aid_src_airspeed().innovation = -0.7f;
	f.aid_src_airspeed().innovation_variance = 2.f;
	// airspeed fused just now: the wind estimate stays in use
	f.aid_src_airspeed().time_last_fuse = f.time_delayed_us();
	filter_step();

	const wind_s wind = latest<wind_s>(ORB_ID::estimator_wind);
	// The wind is a filter state and may shift slightly in the step, so it gets a tolerance. The
	// innovations are compared as floats: only the IMU feeds this instance, so nothing replaces
	// them.
	EXPECT_NEAR(wind.windspeed_north, 3.f, 0.01f);
	EXPECT_FLOAT_EQ(wind.beta_innov, 0.05f);
	EXPECT_FLOAT_EQ(wind.beta_innov_var, 0.01f);
	EXPECT_FLOAT_EQ(wind.tas_innov, -0.7f);
	EXPECT_FLOAT_EQ(wind.tas_innov_var, 2.f);
	EXPECT_EQ(wind.timestamp_sample, filter().time_delayed_us());
}

// Runs one instance with the diagnostics off and one with them on, and counts records on both
// groups of topics. The first group must keep coming in both cases.
TEST_F(Voz2PublishTest, VerboseLoggingOffDropsOnlyTheDiagnostics)
{
	struct Case {
		int32_t verbose;
		bool diagnostics;
	};

	const ORB_ID always[] = {ORB_ID::estimator_status, ORB_ID::estimator_status_flags, ORB_ID::estimator_sensor_bias,
				 ORB_ID::estimator_event_flags, ORB_ID::estimator_local_position, ORB_ID::estimator_odometry,
				 ORB_ID::voz2_timestamps
				};
	const ORB_ID verbose_only[] = {ORB_ID::estimator_innovations, ORB_ID::estimator_innovation_variances,
				       ORB_ID::estimator_innovation_test_ratios, ORB_ID::estimator_states,
				       ORB_ID::estimator_aid_src_gravity, ORB_ID::estimator_aid_src_fake_hgt,
				       ORB_ID::estimator_baro_bias, ORB_ID::estimator_aid_src_baro_hgt
				      };

	// The off case comes first, so topics advertised by the verbose instance cannot be mistaken
	// for its own. The parameter is set before start(), so each instance begins with it.
	for (const Case &c : {Case{0, false}, Case{1, true}}) {
		SCOPED_TRACE(c.verbose);
		vyr_test::set_param("VOZ2_LOG_VERBOSE", static_cast<float>(c.verbose));
		start();
		// Counters registered before the first record of each topic.
		std::vector<std::unique_ptr<vyr_test::PublicationCounter>> counters;

		for (ORB_ID id : verbose_only) {
			counters.push_back(std::make_unique<vyr_test::PublicationCounter>(get_orb_meta(id), 0));
		}

		std::vector<std::unique_ptr<vyr_test::PublicationCounter>> always_counters;

		for (ORB_ID id : always) {
			always_counters.push_back(std::make_unique<vyr_test::PublicationCounter>(get_orb_meta(id), 0));
		}

		run_for(1'100'000);

		for (size_t i = 0; i < counters.size(); i++) {
			SCOPED_TRACE(get_orb_meta(verbose_only[i])->o_name);
			const uint32_t n = counters[i]->take();

			// The barometer's records come only with barometer data.
			const bool baro = (verbose_only[i] == ORB_ID::estimator_baro_bias) || (verbose_only[i] == ORB_ID::estimator_aid_src_baro_hgt);

			if (baro) {
				// Without barometer data the count is 0 in both cases and says nothing about the
				// setting. Whether the topic is advertised is what tells them apart.
				EXPECT_EQ(n, 0u);
				vEDO::Subscription sub{verbose_only[i], 0};
				EXPECT_EQ(sub.advertised(), c.diagnostics) << "advertised with the barometer enabled";

			} else {
				EXPECT_EQ(n > 0, c.diagnostics);
			}
		}

		for (size_t i = 0; i < always_counters.size(); i++) {
			SCOPED_TRACE(get_orb_meta(always[i])->o_name);
			EXPECT_GT(always_counters[i]->take(), 0u);
		}

		if (c.diagnostics) {
			const estimator_aid_source3d_s gravity = latest<estimator_aid_source3d_s>(ORB_ID::estimator_aid_src_gravity);
			EXPECT_EQ(gravity.estimator_instance, 0);
			EXPECT_TRUE(gravity.fused);
			const estimator_states_s states = latest<estimator_states_s>(ORB_ID::estimator_states);
			// The state vector has 25 elements and begins with the attitude quaternion, whose
			// first element is 1 when level and heading north. The covariances are the diagonal of
			// the filter's matrix, so element 9 is compared with (9, 9).
			EXPECT_EQ(states.n_states, 25);
			EXPECT_NEAR(states.states[0], 1.f, 1e-3f) << "level";
			EXPECT_FLOAT_EQ(states.covariances[9], peer().ekf().stateCovariance(9, 9));
			const estimator_innovations_s ratios = latest<estimator_innovations_s>(ORB_ID::estimator_innovation_test_ratios);
			EXPECT_FLOAT_EQ(ratios.gravity[0], peer().ekf().aid_src_gravity().test_ratio[0]);
		}

		// Frees instance 0 for the next start(). From here on, peer() has nothing to look up.
		vyr_test::voz2_stop_all();
	}
}

// In normal running a missing tilt means no attitude record at all. In replay each IMU sample
// still has to be answered, so an all-zero record is sent in its place.
TEST_F(Voz2PublishTest, NoAttitudeBeforeTheTiltIsAlignedExceptAZeroRecordInReplay)
{
	// The default tilt uncertainty takes many seconds to align from gravity alone.
	vyr_test::set_param("VOZ2_ANGERR_INIT", 0.1f);
	start();
	vyr_test::PublicationCounter attitude_records{ORB_ID(estimator_attitude), 0};
	run_for(500'000);
	ASSERT_FALSE(peer().ekf().control_status().flags.tilt_align);
	EXPECT_EQ(attitude_records.take(), 0u);
	vyr_test::voz2_stop_all();
	_imu.reset();

	// Replay: single mode on sensor_combined, one record per IMU sample, zero until aligned.
	vEDO::Publication<sensor_combined_s> combined_pub{ORB_ID(sensor_combined)};
	// A level vehicle at rest: the accelerometer reads minus 1 g along the downward z axis,
	// gathered over 5 ms, the same spacing as the records below.
	sensor_combined_s combined{};
	combined.gyro_integral_dt = 5000;
	combined.accelerometer_integral_dt = 5000;
	combined.accelerometer_m_s2[2] = -9.80665f;
	combined.timestamp = hrt_absolute_time();
	combined_pub.publish(combined);
	vyr_test::PublicationCounter vehicle_attitude_records{ORB_ID(vehicle_attitude), 0};
	ASSERT_EQ(vyr_test::voz2("start -r").status, 0);
	vyr_test::settle_voz2_queues();

	for (int i = 0; i < 20; i++) {
		vyr_test_clock_advance(5000);
		combined.timestamp = hrt_absolute_time();
		combined_pub.publish(combined);
		vyr_test::settle_voz2_queues();
	}

	// The record published before the start is the first cycle's.
	EXPECT_EQ(vehicle_attitude_records.take(), 21u);
	const vehicle_attitude_s zero = vyr_test::latest<vehicle_attitude_s>(ORB_ID::vehicle_attitude);
	EXPECT_EQ(zero.timestamp, 0u);
	EXPECT_EQ(zero.q[0], 0.f);
}

// Follows the stored parameter over four starts. It begins at the default, becomes 5, stays 5
// because 5.05 is only 0.05 away, becomes 5.2, and stays there once storing is switched off. The
// rows depend on each other, so their order must be kept.
TEST_F(Voz2PublishTest, TheWorldModelDeclinationIsStoredOncePerStartAndNotWithinATenthOfADegree)
{
	struct Start {
		const char *name;
		int32_t decl_type;
		float first_deg;     // the world model's declination once the filter has one
		float later_deg;     // and a while later in the same start
		float stored_deg;    // VOZ2_MAG_DECL afterwards
	};
	// each start keeps the parameter the one before left
	const Start starts[] = {
		{"stored, later changes ignored", 3, 5.f, 10.f, 5.f},
		{"within 0.1 degree: not written", 3, 5.05f, 10.f, 5.f},
		{"beyond 0.1 degree: written", 3, 5.2f, 10.f, 5.2f},
		{"storing switched off", 1, 7.f, 8.f, 5.2f},
	};
	const param_t decl = param_find("VOZ2_MAG_DECL");
	// Starts from NaN, so a failed read fails the comparisons instead of passing with a leftover
	// value.
	const auto stored = [decl]() { float v = NAN; param_get(decl, &v); return v; };

	for (const Start &s : starts) {
		SCOPED_TRACE(s.name);
		vyr_test::set_param("VOZ2_DECL_TYPE", static_cast<float>(s.decl_type));
		start();
		const float before = stored();
		run_for(200'000);
		EXPECT_EQ(stored(), before) << "nothing before the world model is known";

		// The factor is pi / 180. The filter holds the declination in radians, the parameter in
		// degrees.
		filter().wmm_declination_rad() = s.first_deg * 0.017453292f;
		filter_step();
		// Both steps run before the later value is written, so the first one is what gets stored.
		// If the later one were stored too, the parameter would end at 10.
		filter_step();
		filter().wmm_declination_rad() = s.later_deg * 0.017453292f;
		run_for(200'000);
		EXPECT_NEAR(stored(), s.stored_deg, 1e-4f);
		// Storing is allowed once per start, so the next row needs a new instance to be able to
		// write again.
		vyr_test::voz2_stop_all();
	}
}

// Calls the calibration update directly with made-up flags. Only the change from ground to air
// clears what was gathered; staying in the air, staying on the ground and landing keep it.
TEST_F(Voz2PublishTest, ATakeOffClearsWhatAnEarlierFlightLearned)
{
	struct Case {
		const char *name;
		bool in_air_before;
		bool in_air_now;
		bool cleared;
	};
	const Case cases[] = {
		{"take-off", false, true, true},
		{"in flight", true, true, false},
		{"on the ground", false, false, false},
		{"landing", true, false, false},
	};
	start();
	const matrix::Vector3f bias(0.01f, 0.f, 0.f);
	const matrix::Vector3f variance(1e-4f, 1e-4f, 1e-4f);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The pair of previous and current flags stands for the transition. No cycle runs before
		// the update, so the filter does not overwrite them.
		filter().control_status_prev().flags.in_air = c.in_air_before;
		filter().control_status().flags.in_air = c.in_air_now;
		InFlightCalibration cal;
		cal.bias = bias;
		cal.total_time_us = 11'000'000;
		cal.last_us = 1'000'000;
		cal.cal_available = true;
		peer().update_calibration(1'100'000, cal, bias, variance, 0.4f, true, true);
		EXPECT_EQ(cal.cal_available, !c.cleared);
		// Without clearing, the 100 ms since last_us are added: 11'000'000 + (1'100'000 -
		// 1'000'000) = 11'100'000. On a take-off the total is exactly 0, so that interval is not
		// counted either, while last_us moves on in every case.
		EXPECT_EQ(cal.total_time_us, c.cleared ? 0u : 11'100'000u);
		EXPECT_EQ(cal.last_us, 1'100'000u);
	}
}

} // namespace
