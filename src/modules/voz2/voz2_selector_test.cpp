// The estimator instance selector on the test clock, fed by stand-ins for the filter instances
// (their estimator_* records) and for the IMU voting (sensors_status_imu): scores, switching
// rules and texts, user requests, and the continuity of the republished records.

#include "test_support/voz2_test_bench.hpp"

#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/sensors_status_imu.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_odometry.h>
#include <vEDO/topics/wind.h>

#include <lib/mathlib/math/Functions.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{

using matrix::Quatf;
using matrix::Eulerf;

/* A filter instance as the selector sees it: the records it publishes every 10 ms. */
struct FakeInstance {
	// The one id becomes both the accelerometer and the gyro id of the status record. An id of 0
	// stands for an instance without IMU data.
	explicit FakeInstance(uint32_t imu_id) : imu_device_id(imu_id) {}

	// Sends one record on each of the five topics. The status, attitude and odometry records are
	// built anew from the plain fields, while lpos and gpos are sent as they stand, so what a test
	// writes into them stays in every later cycle.
	void publish(uint64_t now)
	{
		estimator_status_s s{};
		s.timestamp = now;
		s.timestamp_sample = now;
		// The same value goes into all three ratios, so their mean and their maximum are both
		// `ratio` and a test can work with a single number.
		s.vel_test_ratio = ratio;
		s.pos_test_ratio = ratio;
		s.hgt_test_ratio = ratio;
		s.filter_fault_flags = fault_flags;
		// Bit 0 alone carries the tilt alignment; the other control mode flags stay 0.
		s.control_mode_flags = tilt_aligned ? 1u : 0u;
		s.accel_device_id = imu_device_id;
		s.gyro_device_id = imu_device_id;
		status_pub.publish(s);

		vehicle_attitude_s att{};
		att.timestamp_sample = now;
		attitude.copyTo(att.q);
		att.quat_reset_counter = quat_reset_counter;
		// Only the publication time is set back, the sample time stays at now. Both values are
		// unsigned, so the age must not exceed the clock.
		att.timestamp = now - attitude_age_us;
		attitude_pub.publish(att);

		lpos.timestamp_sample = now;
		lpos.timestamp = now;
		local_position_pub.publish(lpos);

		gpos.timestamp_sample = now;
		gpos.timestamp = now;
		global_position_pub.publish(gpos);

		vehicle_odometry_s odom{};
		odom.timestamp_sample = now;
		odom.timestamp = now;
		odom.reset_counter = odometry_reset_counter;
		odometry_pub.publish(odom);
	}

	uint32_t imu_device_id;
	float ratio{0.5f};
	uint32_t fault_flags{0};
	bool tilt_aligned{true};
	// Looked at by step(), not by publish(): a direct call of publish() still sends the records.
	bool silent{false};
	Quatf attitude{};
	uint8_t quat_reset_counter{0};
	uint64_t attitude_age_us{0};
	uint8_t odometry_reset_counter{0};
	vehicle_local_position_s lpos{};
	vehicle_global_position_s gpos{};

	// Multi-instance publications: each FakeInstance holds its own instance of every topic,
	// numbered by the order in which they were added.
	vEDO::PublicationMulti<estimator_status_s> status_pub{ORB_ID(estimator_status)};
	vEDO::PublicationMulti<vehicle_attitude_s> attitude_pub{ORB_ID(estimator_attitude)};
	vEDO::PublicationMulti<vehicle_local_position_s> local_position_pub{ORB_ID(estimator_local_position)};
	vEDO::PublicationMulti<vehicle_global_position_s> global_position_pub{ORB_ID(estimator_global_position)};
	vEDO::PublicationMulti<vehicle_odometry_s> odometry_pub{ORB_ID(estimator_odometry)};
};

class Voz2SelectorTest : public ::testing::Test
{
protected:
	// Tests with a table of cases also call this themselves, after TearDown(), to begin each case
	// with default parameters.
	void SetUp() override
	{
		param_reset_all();
		vyr_test_clock_advance(100'000);
	}

	void TearDown() override
	{
		// There may be no selector: a test that loops over cases has already torn down its last
		// one when gtest calls this again.
		if (_selector) {
			_selector->Stop();
			// The queue has to run empty between Stop() and the destruction, or a run still
			// pending could work on a deleted selector.
			vyr_test::settle(vyr::wq_configurations::nav_and_controllers);
			_selector.reset();
		}

		// Gives the topic instances back, so the next add_instances() counts from 0 again, as its
		// assertion demands.
		_instances.clear();
		param_reset_all();
	}

	// The order of the ids sets the instance numbers the tests use later. A failed assertion
	// leaves only this helper, not the test that called it.
	void add_instances(std::initializer_list<uint32_t> imu_ids)
	{
		for (uint32_t id : imu_ids) {
			_instances.push_back(std::make_unique<FakeInstance>(id));
			// Its first records at once: the topics' nodes may still hold another test's.
			_instances.back()->publish(hrt_absolute_time());
			// Each takes the topic instance of its position in the list.
			ASSERT_EQ(_instances.back()->status_pub.get_instance(), static_cast<int>(_instances.size() - 1));
		}
	}

	// The instances must be added first. The selector is scheduled once by hand, then gets a first
	// full step.
	void start()
	{
		_selector = std::make_unique<VOZ2Selector>();
		_selector->ScheduleNow();
		step();
	}

	/* 10 ms on: every instance that is not silent publishes, the IMU voting too when set; the
	 * selector runs once all of them have (its queue is held meanwhile). */
	void step()
	{
		vyr_test::hold_queue(vyr::wq_configurations::nav_and_controllers, [this] {
			vyr_test_clock_advance(10'000);
			// One time for all records of the step, so no instance looks older than another
			// because of its place in the list.
			const uint64_t now = hrt_absolute_time();

			// A zero timestamp means that the test has set no IMU voting, and none is published.
			// Once set, the same values go out with a new time in every step, so a single
			// set_imu_status() acts as a lasting disagreement.
			if (_imu_status.timestamp != 0) {
				_imu_status.timestamp = now;
				_imu_status_pub.publish(_imu_status);
			}

			for (auto &inst : _instances) {
				// A silent instance leaves its last records on the topics, where they grow older
				// until the selector sees a timeout.
				if (!inst->silent) {
					inst->publish(now);
				}
			}
		});

		// Waits for the selector's run to end, so that what a test reads after step() belongs to
		// this step.
		vyr_test::settle(vyr::wq_configurations::nav_and_controllers);
		_messages.collect();
	}

	void run_for(uint64_t us)
	{
		// Time moves in whole steps of 10 ms, so a duration in between is rounded up: 15 ms would
		// take two steps.
		const uint64_t end = hrt_absolute_time() + us;

		while (hrt_absolute_time() < end) {
			step();
		}
	}

	/* Steps until the primary changes or `limit_us` passes; the time it took (us), or the limit. */
	uint64_t time_to_switch(uint64_t limit_us)
	{
		const uint8_t primary = status().primary_instance;
		const uint64_t start = hrt_absolute_time();

		while (hrt_absolute_time() - start < limit_us) {
			step();

			if (status().primary_instance != primary) {
				return hrt_absolute_time() - start;
			}
		}

		// A switch in the very last step returns the same value as no switch at all. Callers that
		// expect a switch therefore compare with a time shorter than the limit, or check the
		// primary afterwards.
		return limit_us;
	}

	static estimator_selector_status_s status()
	{
		return vyr_test::latest<estimator_selector_status_s>(ORB_ID::estimator_selector_status);
	}

	void set_imu_status(std::initializer_list<std::pair<uint32_t, float>> gyros)
	{
		// Starts from an empty record, so slots that are not listed keep device id 0. Nothing is
		// published here, the next step() does that. The list must not be longer than the arrays
		// of the record.
		_imu_status = sensors_status_imu_s{};
		_imu_status.timestamp = hrt_absolute_time();
		int i = 0;

		for (const auto &g : gyros) {
			_imu_status.gyro_device_ids[i] = g.first;
			_imu_status.gyro_inconsistency_rad_s[i] = g.second;
			_imu_status.accel_device_ids[i] = g.first;
			i++;
		}
	}

	// Members are destroyed in reverse order, which would free the instances before the selector;
	// TearDown() resets the selector first.
	std::unique_ptr<VOZ2Selector> _selector;
	// Held by pointer, so references to an instance stay valid when the vector grows.
	std::vector<std::unique_ptr<FakeInstance>> _instances;
	// Keeps its values through a TearDown() and SetUp() inside a test, until set_imu_status()
	// replaces them.
	sensors_status_imu_s _imu_status{};
	vEDO::Publication<sensors_status_imu_s> _imu_status_pub{ORB_ID(sensors_status_imu)};
	vyr_test::MessageCollector _messages;
	vyr_test::LogLines _logs;
};

TEST_F(Voz2SelectorTest, EqualInstancesNeverSwitch)
{
	add_instances({11, 22});
	start();
	// Longer than the 10 s for which a former primary is held back, so it is the equal scores that
	// prevent a switch and not a lack of time.
	run_for(15'000'000);

	const estimator_selector_status_s s = status();
	EXPECT_EQ(s.primary_instance, 0);
	EXPECT_EQ(s.instances_available, 2);
	EXPECT_EQ(s.instance_changed_count, 1u) << "the first selection only";
	EXPECT_EQ(s.relative_test_ratio[0], 0.f);
	EXPECT_EQ(s.relative_test_ratio[1], 0.f);
	EXPECT_TRUE(s.healthy[0]);
	EXPECT_TRUE(s.healthy[1]);
	EXPECT_EQ(s.accel_device_id, 11u);

	const sensor_selection_s selection = vyr_test::latest<sensor_selection_s>(ORB_ID::sensor_selection);
	EXPECT_EQ(selection.gyro_device_id, 11u) << "the primary's IMU";
}

TEST_F(Voz2SelectorTest, AWorsePrimaryIsLeftOnlyForAnInstanceNotPrimaryFor10s)
{
	add_instances({11, 22});
	start();
	// An instance counts as healthy only after 1 s of good records, so the tests wait 1.5 s before
	// they ask for a switch.
	run_for(1'500'000);

	// Instance 1 was primary a moment ago (at the user's request), then 0 again.
	_selector->RequestInstance(1);
	run_for(100'000);
	ASSERT_EQ(status().primary_instance, 1);
	// The 10 s count from the moment instance 1 became primary, not from when it lost the place.
	// Counted from its loss, some 100 ms later, the switch would come after about 10.1 s and miss
	// the upper bound below.
	const uint64_t one_selected = status().last_instance_change;
	_selector->RequestInstance(0);
	run_for(100'000);
	ASSERT_EQ(status().primary_instance, 0);

	_logs.clear();

	// The primary now 1.2 worse: the other's score falls to -1 at once...
	_instances[0]->ratio = 1.7f;
	step();
	step();
	// The difference is 0.5 - 1.7 = -1.2, but the score stops at -1.
	EXPECT_FLOAT_EQ(status().relative_test_ratio[1], -1.f);

	// ...but it is taken only 10 s after it last became primary.
	time_to_switch(12'000'000);
	EXPECT_EQ(status().primary_instance, 1);
	const uint64_t since = hrt_absolute_time() - one_selected;
	// More than 10 s, and at most three steps of 10 ms on top.
	EXPECT_GT(since, 10'000'000u);
	EXPECT_LE(since, 10'030'000u);
	EXPECT_FALSE(_logs.contains("primary EKF changed 0 -> 1")) << "a better instance is no failure";
}

TEST_F(Voz2SelectorTest, SmallImprovementsCountOnlyBeyondTheReduceThreshold)
{
	struct Case {
		float err_red;
		float other_ratio;
		bool scored;
	};

	const Case cases[] = {
		{0.2f, 0.5f, false}, // 0.1 better: below 0.2
		{0.05f, 0.5f, true}, // 0.1 better: beyond 0.05
		{0.01f, 0.56f, false}, // 0.04 better: the threshold is never below 0.05
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.err_red);
		// Set before start() creates the selector. The parameter reset in TearDown() undoes it, so
		// no case inherits the threshold of the one before.
		vyr_test::set_param("VOZ2_SEL_ERR_RED", c.err_red);
		add_instances({11, 22});
		_instances[0]->ratio = 0.6f;
		_instances[1]->ratio = c.other_ratio;
		start();
		// Kept short on purpose: at -0.1 per status the score would reach its floor of -1 after
		// ten of them, and the three steps below would show no change.
		run_for(50'000);

		// Three statuses of the primary.
		const float before = status().relative_test_ratio[1];
		step();
		step();
		step();
		const float after = status().relative_test_ratio[1];

		if (c.scored) {
			// Each status adds the difference of the ratios: three times 0.5 - 0.6 gives -0.3.
			// Comparing with the score before makes the result independent of how many statuses
			// the start took.
			EXPECT_NEAR(after - before, -3.f * (0.6f - c.other_ratio), 1e-4f);

		} else {
			EXPECT_EQ(after, 0.f);
		}

		// A new selector and new instances for each case, since scores and health would otherwise
		// carry over.
		TearDown();
		SetUp();
	}
}

TEST_F(Voz2SelectorTest, UserRequestsSwitchOrAreRefused)
{
	add_instances({11, 22, 33});
	start();
	run_for(1'500'000);

	_selector->RequestInstance(1);
	run_for(50'000);
	EXPECT_EQ(status().primary_instance, 1);
	EXPECT_TRUE(_logs.contains("primary EKF changed 0 -> 1 (user selected)")) << _logs.text();
	EXPECT_EQ(vyr_test::latest<sensor_selection_s>(ORB_ID::sensor_selection).accel_device_id, 22u);

	// Two reasons for a refusal: 7 is no existing instance, and 1 is the primary already.
	for (uint8_t request : {uint8_t{7}, uint8_t{1}}) {
		SCOPED_TRACE(request);
		_logs.clear();
		_selector->RequestInstance(request);
		run_for(50'000);
		// to_string() takes the uint8_t as an int, so the text holds the digit and not a character
		// with that code.
		const std::string text = "unable to switch to user selected instance " + std::to_string(request);
		EXPECT_TRUE(_logs.contains(text.c_str())) << _logs.text();
		EXPECT_EQ(status().primary_instance, 1);

		// The request is dropped: not refused twice.
		_logs.clear();
		run_for(50'000);
		EXPECT_FALSE(_logs.contains("unable to switch"));
	}
}

TEST_F(Voz2SelectorTest, ASwitchIsAResetOfEveryRepublishedRecord)
{
	add_instances({11, 22});
	FakeInstance &a = *_instances[0];
	FakeInstance &b = *_instances[1];
	a.lpos.x = 1.f;
	a.lpos.y = 2.f;
	a.lpos.z = -3.f;
	a.lpos.vx = 0.1f;
	a.lpos.vz = 0.2f;
	a.lpos.heading = 3.1f;
	a.lpos.dist_bottom = 1.f;
	a.lpos.xy_reset_counter = 7;
	a.gpos.alt = 400.f;
	a.gpos.terrain_alt = 390.f;
	a.attitude = Quatf(Eulerf(0.f, 0.f, 0.5f));
	a.odometry_reset_counter = 40;
	// Instance 1 starts as a copy, so a field not changed below, such as vz, has a delta of 0 at
	// the switch. Its reset counter must go up all the same.
	b.lpos = a.lpos;
	b.lpos.x = 1.5f;
	b.lpos.y = 1.f;
	b.lpos.z = -3.25f;
	b.lpos.vx = -0.1f;
	b.lpos.heading = -3.1f;
	b.lpos.dist_bottom = 1.2f;
	// Differs from the 7 of instance 0, so the expected 8 can only come from continuing the
	// published counter, not from passing on this one.
	b.lpos.xy_reset_counter = 2;
	b.gpos.alt = 401.f;
	b.gpos.terrain_alt = 389.5f;
	b.attitude = Quatf(Eulerf(0.f, 0.f, 0.6f));
	// add_instances() has already published default records; these replace them before the
	// selector runs for the first time.
	a.publish(hrt_absolute_time());
	b.publish(hrt_absolute_time());

	start();
	run_for(1'500'000);
	const vehicle_local_position_s before = vyr_test::latest<vehicle_local_position_s>(ORB_ID::vehicle_local_position);
	const vehicle_attitude_s att_before = vyr_test::latest<vehicle_attitude_s>(ORB_ID::vehicle_attitude);
	const vehicle_global_position_s gpos_before = vyr_test::latest<vehicle_global_position_s>(ORB_ID::vehicle_global_position);
	const vehicle_odometry_s odom_before = vyr_test::latest<vehicle_odometry_s>(ORB_ID::vehicle_odometry);
	EXPECT_EQ(before.xy_reset_counter, 7) << "the first record's counters as they are";
	EXPECT_EQ(odom_before.reset_counter, 40);

	_selector->RequestInstance(1);
	run_for(30'000);
	ASSERT_EQ(status().primary_instance, 1);

	const vehicle_local_position_s after = vyr_test::latest<vehicle_local_position_s>(ORB_ID::vehicle_local_position);
	EXPECT_FLOAT_EQ(after.x, 1.5f) << "instance 1's position";
	// The sum is an int; the cast lets it wrap from 255 to 0 as the counter itself does.
	EXPECT_EQ(after.xy_reset_counter, static_cast<uint8_t>(before.xy_reset_counter + 1));
	EXPECT_EQ(after.z_reset_counter, static_cast<uint8_t>(before.z_reset_counter + 1));
	EXPECT_EQ(after.vxy_reset_counter, static_cast<uint8_t>(before.vxy_reset_counter + 1));
	EXPECT_EQ(after.vz_reset_counter, static_cast<uint8_t>(before.vz_reset_counter + 1));
	EXPECT_EQ(after.heading_reset_counter, static_cast<uint8_t>(before.heading_reset_counter + 1));
	EXPECT_EQ(after.dist_bottom_reset_counter, static_cast<uint8_t>(before.dist_bottom_reset_counter + 1));
	EXPECT_FLOAT_EQ(after.delta_xy[0], 0.5f);
	EXPECT_FLOAT_EQ(after.delta_xy[1], -1.f);
	EXPECT_FLOAT_EQ(after.delta_z, -0.25f);
	EXPECT_FLOAT_EQ(after.delta_vxy[0], -0.2f);
	EXPECT_FLOAT_EQ(after.delta_vz, 0.f);
	// From 3.1 to -3.1 the plain difference is -6.2; the short way round is 2 pi - 6.2, about
	// 0.083 rad.
	EXPECT_NEAR(after.delta_heading, 2.f * static_cast<float>(M_PI) - 6.2f, 1e-5f) << "wrapped";
	EXPECT_NEAR(after.delta_dist_bottom, 0.2f, 1e-6f);

	const vehicle_attitude_s att = vyr_test::latest<vehicle_attitude_s>(ORB_ID::vehicle_attitude);
	EXPECT_EQ(att.quat_reset_counter, static_cast<uint8_t>(att_before.quat_reset_counter + 1));
	// The yaw goes from 0.5 to 0.6 with roll and pitch at 0, so the reset rotation is a yaw of
	// 0.1.
	EXPECT_NEAR(Eulerf(Quatf(att.delta_q_reset)).psi(), 0.1f, 1e-5f);

	const vehicle_global_position_s gpos = vyr_test::latest<vehicle_global_position_s>(ORB_ID::vehicle_global_position);
	EXPECT_EQ(gpos.alt_reset_counter, static_cast<uint8_t>(gpos_before.alt_reset_counter + 1));
	EXPECT_EQ(gpos.terrain_reset_counter, static_cast<uint8_t>(gpos_before.terrain_reset_counter + 1));
	EXPECT_FLOAT_EQ(gpos.delta_alt, 1.f);
	EXPECT_FLOAT_EQ(gpos.delta_terrain, -0.5f);

	EXPECT_EQ(vyr_test::latest<vehicle_odometry_s>(ORB_ID::vehicle_odometry).reset_counter, 41);

	// The new primary's own resets go on from there.
	b.lpos.xy_reset_counter = 3;
	b.lpos.delta_xy[0] = 0.25f;
	run_for(20'000);
	const vehicle_local_position_s later = vyr_test::latest<vehicle_local_position_s>(ORB_ID::vehicle_local_position);
	// Instance 1 counts from 2 to 3 while the published counter goes from 8 to 9, and the delta is
	// now the instance's own 0.25 instead of the 0.5 of the switch.
	EXPECT_EQ(later.xy_reset_counter, static_cast<uint8_t>(after.xy_reset_counter + 1));
	EXPECT_FLOAT_EQ(later.delta_xy[0], 0.25f);
}

TEST_F(Voz2SelectorTest, AStaleAttitudeIsKeptButNotRepublished)
{
	struct Case {
		uint64_t age_us;
		bool republished;
	};

	// With a single instance there is nothing to switch to, so the age of the attitude is all that
	// differs between the cases.
	add_instances({11});
	start();
	run_for(100'000);

	// The limit of 10 ms is itself still accepted. The stale case comes first, so the next one
	// also shows that republishing resumes.
	for (const Case &c : {Case{11'000, false}, Case{10'000, true}, Case{0, true}}) {
		SCOPED_TRACE(c.age_us);
		_instances[0]->attitude_age_us = c.age_us;
		// Created anew in each case, so publications of the case before are not counted.
		vyr_test::PublicationCounter republished{ORB_ID(vehicle_attitude)};
		run_for(50'000);
		EXPECT_EQ(republished.take() > 0, c.republished);
	}
}

TEST_F(Voz2SelectorTest, TwoImusWithAGyroFaultDropTheThresholdButBlameNobody)
{
	add_instances({11, 22});
	_instances[0]->ratio = 0.51f;
	start();
	run_for(1'500'000);
	EXPECT_EQ(status().relative_test_ratio[1], 0.f) << "0.01 better: below the threshold";

	// One gyro disagrees by 0.4 rad/s: 15 degrees accumulate within a second.
	set_imu_status({{11, 0.4f}, {22, 0.4f}});
	// Of the 0.4 rad/s, 7 deg/s (0.122) are allowed and 0.278 accumulate, so 15 degrees (0.262
	// rad) are reached after about 0.94 s. The remaining quarter of a second adds -0.01 per
	// status, well past the -0.05 checked below.
	run_for(1'200'000);

	const estimator_selector_status_s s = status();
	EXPECT_TRUE(s.gyro_fault_detected);
	EXPECT_GT(s.accumulated_gyro_error[0], math::radians(15.f));
	// Two gyros that disagree do not show which of them is wrong, so neither instance loses its
	// health.
	EXPECT_TRUE(s.healthy[0]);
	EXPECT_TRUE(s.healthy[1]);
	EXPECT_EQ(s.primary_instance, 0);
	EXPECT_LT(s.relative_test_ratio[1], -0.05f) << "every difference counts while the fault is flagged";
}

TEST_F(Voz2SelectorTest, GyroDisagreementAccumulatesOnlyAboveTheAllowedRate)
{
	struct Case {
		float inconsistency;
		float accumulated_after_1s; // rad
	};

	// 7 deg/s allowed = 0.122 rad/s.
	const Case cases[] = {{0.1f, 0.f}, {0.3f, 0.3f - math::radians(7.f)}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.inconsistency);
		add_instances({11, 22, 33});
		start();
		set_imu_status({{11, 0.f}, {22, c.inconsistency}, {33, 0.f}});
		// One step brings the voting to the selector before the starting value is read.
		step();
		const float start_error = status().accumulated_gyro_error[1];
		run_for(1'000'000);
		// At 0.3 rad/s about 0.178 rad accumulate in 1 s, or 0.0018 per step; the tolerance covers
		// some five steps.
		EXPECT_NEAR(status().accumulated_gyro_error[1] - start_error, c.accumulated_after_1s, 0.01f);
		EXPECT_TRUE(std::isnan(status().accumulated_gyro_error[3])) << "no fourth gyro";
		TearDown();
		SetUp();
	}
}

TEST_F(Voz2SelectorTest, FailingPrimaryIsReplacedWithTheReason)
{
	struct Case {
		const char *name;
		// Breaks the running instance in one of two ways: records that go on with a fault flag
		// set, or no records at all.
		std::function<void(FakeInstance &)> fail;
		const char *text;
	};

	const Case cases[] = {
		{"filter fault", [](FakeInstance & i) { i.fault_flags = 1; }, "primary EKF changed 0 (filter fault) -> 1"},
		{"silent", [](FakeInstance & i) { i.silent = true; }, "primary EKF changed 0 (timeout) -> 1"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		add_instances({11, 22});
		start();
		run_for(1'500'000);
		_logs.clear();
		c.fail(*_instances[0]);
		// Without a switch the result would be the limit of 200 ms, which fails this check too.
		EXPECT_LT(time_to_switch(200'000), 100'000u);
		EXPECT_TRUE(_logs.contains(c.text)) << _logs.text();
		EXPECT_FALSE(status().healthy[0]);
		TearDown();
		SetUp();
	}
}

TEST_F(Voz2SelectorTest, AnInstanceIsHealthyOnlyOnceItsTiltIsAligned)
{
	add_instances({11, 22});
	_instances[1]->tilt_aligned = false;
	start();
	run_for(1'500'000);
	EXPECT_TRUE(status().healthy[0]);
	EXPECT_FALSE(status().healthy[1]) << "no alignment yet";

	// The primary fails: there is no healthy instance to go to.
	_instances[0]->fault_flags = 1;
	run_for(500'000);
	EXPECT_EQ(status().primary_instance, 0);

	// Instance 1 has published good ratios since the start, yet its 1 s of waiting begins only
	// here.
	_instances[1]->tilt_aligned = true;
	EXPECT_LE(time_to_switch(2'000'000), 1'100'000u) << "healthy 1 s after the alignment";
	EXPECT_EQ(status().primary_instance, 1);
}

TEST_F(Voz2SelectorTest, AnInstanceBackFromAFailureMustAgreeWithTheFlownAttitude)
{
	// The primary (1) flies level; instance 0's IMU stopped and came back with its attitude
	// from before, tilted and turned. Cases: how far off it comes back, and whether it may then be
	// switched to when the primary fails.
	struct Case {
		const char *name;
		// The angles bracket the limits: a tilt of about 3.6 degrees with 8 degrees of yaw passes,
		// while 6 degrees of tilt or 25 of yaw alone do not.
		Eulerf back;
		bool taken;
	};

	const Case cases[] = {
		{"within the limits", Eulerf(math::radians(3.f), math::radians(-2.f), math::radians(8.f)), true},
		{"tilted", Eulerf(math::radians(62.f), math::radians(43.f), 0.f), false},
		{"a little too tilted", Eulerf(0.f, math::radians(6.f), 0.f), false},
		{"turned", Eulerf(0.f, 0.f, math::radians(25.f)), false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		add_instances({11, 22});
		start();
		run_for(1'500'000);
		_selector->RequestInstance(1);
		run_for(100'000);
		ASSERT_EQ(status().primary_instance, 1);

		_instances[0]->silent = true;
		run_for(1'000'000);
		EXPECT_FALSE(status().healthy[0]);
		_instances[0]->attitude = Quatf(c.back);
		_instances[0]->silent = false;
		// Twice the 1 s an instance needs to turn healthy, so one that is still unhealthy is held
		// back by its attitude and not by the wait.
		run_for(2'000'000);
		EXPECT_EQ(status().healthy[0], c.taken);

		// The primary fails for good: a switch only to an instance that agrees.
		_logs.clear();
		_instances[1]->fault_flags = 1;
		run_for(500'000);
		EXPECT_EQ(status().primary_instance, c.taken ? 0 : 1);
		EXPECT_EQ(_logs.contains("primary EKF changed 1 (filter fault) -> 0"), c.taken) << _logs.text();
		TearDown();
		SetUp();
	}
}

TEST_F(Voz2SelectorTest, APrimaryThatPausesWhileAnInstanceComesBackWrongKeepsItsPlace)
{
	// The race of a loaded host: instance 0 returns tilted while the primary's status pauses
	// (a timeout, 1 s unhealthy), its attitude still flown. Instance 0 never turns healthy.
	add_instances({11, 22});
	start();
	run_for(1'500'000);
	_selector->RequestInstance(1);
	run_for(100'000);
	ASSERT_EQ(status().primary_instance, 1);
	_instances[0]->silent = true;
	run_for(1'000'000);

	_logs.clear();
	_instances[0]->attitude = Quatf(Eulerf(math::radians(62.f), math::radians(43.f), math::radians(25.f)));
	_instances[0]->silent = false;
	// Changed between the same two steps, so the first record of instance 0 coincides with the
	// first one missing from the primary.
	_instances[1]->silent = true;
	run_for(80'000);
	_instances[1]->silent = false;
	// Long enough for both to pass the 1 s wait, so only the attitude can still tell them apart.
	run_for(3'000'000);
	EXPECT_EQ(status().primary_instance, 1) << _logs.text();
	EXPECT_FALSE(status().healthy[0]);
	EXPECT_TRUE(status().healthy[1]);

	// Level again (its filter converged): healthy again 1 s later.
	_instances[0]->attitude = Quatf();
	run_for(1'100'000);
	EXPECT_TRUE(status().healthy[0]);
}

TEST_F(Voz2SelectorTest, NothingIsPublishedWithoutAnInstanceWithImuData)
{
	// Its other records are as good as those of any instance; only the device id of 0 rules it
	// out.
	add_instances({0});
	// The counters exist before start(), so a publication in the very first run would be counted.
	vyr_test::PublicationCounter attitude{ORB_ID(vehicle_attitude)};
	vyr_test::PublicationCounter selector_status{ORB_ID(estimator_selector_status)};
	start();
	run_for(500'000);
	EXPECT_EQ(attitude.take(), 0u);
	EXPECT_EQ(selector_status.take(), 0u);
}

} // namespace
