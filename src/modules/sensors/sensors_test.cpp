// The sensors module with its IMU voter, started as the shell starts it, fed by the real sensor
// publishing objects on the test clock: IMU creation, sensor_combined, the choice by priority,
// failover and its reports, the estimator selector's choice in mode 0, re-scans, and no
// allocation while running.

#include "sensors.hpp"

#include "test_support/sensors_test_bench.hpp"

#include <support/allocation_counter.h>
#include <support/command.h>
#include <support/test_clock_driver.h>
#include <support/topic_watch.h>
#include <vEDO/topics/sensor_combined.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/sensors_status_imu.h>
#include <vyr_platform_common/mavlink_log.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Drives the module through its shell commands and checks what it publishes, logs and prints. A
// test usually sets parameters, adds simulated IMUs and calls start(); run_for() then moves the
// test clock from record to record, lets the work queues finish after each step, and gathers
// sensor_combined and messages in the fixture. Those collections grow over the whole test, so
// later checks look at the last element or compare sizes. Parameters and sources are set up before
// start() where the first voting depends on them.
extern "C" int sensors_main(int argc, char *argv[]);

namespace
{

using matrix::Vector3f;
using sensors::Sensors;
using vyr_test::ImuSource;
using vyr_test::Motion;

constexpr uint32_t kImu0 = vyr_test::imu_device_id(1);
constexpr uint32_t kImu1 = vyr_test::imu_device_id(4);
constexpr uint32_t kImu2 = vyr_test::imu_device_id(2);

// The lambda holds its own copy of the rate, so it stays valid after the argument is gone. It
// ignores the time, which makes the turn constant.
Motion turning(const Vector3f &rate)
{
	Motion m;
	m.rate = [rate](uint64_t) { return rate; };
	return m;
}

class SensorsModuleTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		vyr_test_clock_advance(100'000);
	}

	// The module is stopped while its sources still exist, and they are removed after it.
	void TearDown() override
	{
		stop();
		_sources.clear();
	}

	// IMU sources with the given device ids; each publishes once so that the latest records of
	// its topic instances are its own.
	void add_imus(std::initializer_list<uint32_t> ids)
	{
		// The order of the ids decides the topic instances: the first becomes instance 0, the next
		// instance 1.
		for (uint32_t id : ids) {
			ImuSource::Config config;
			config.device_id = id;
			// The id doubles as the seed, so units differ from one another but repeat from run to
			// run.
			config.seed = id;
			_sources.push_back(std::make_unique<ImuSource>(config));
			_sources.back()->publish_until(hrt_absolute_time());
		}
	}

	vyr_test::CommandResult command(const std::string &words)
	{
		return vyr_test::run_entry(sensors_main, "sensors", words);
	}

	// The options are appended directly to the command word, so they need a leading space: " -h"
	// gives "start -h".
	void start(const std::string &options = "")
	{
		const vyr_test::CommandResult r = command("start" + options);
		ASSERT_EQ(r.status, 0) << r.out;
		_started = true;
		_combined_sub = std::make_unique<vEDO::Subscription>(ORB_ID(sensor_combined));
		sensor_combined_s stale;
		// Takes a record left over from before this start, so that run_for() does not collect it
		// as a result.
		_combined_sub->update(&stale);
		settle_all();
	}

	void stop()
	{
		// After a start that failed there is nothing to stop, and TearDown() may follow an
		// explicit stop().
		if (_started) {
			// Stopping waits in sleeps of the platform clock.
			vyr_test::TestClockDriver clock;
			EXPECT_EQ(command("stop").status, 0);
			_started = false;
		}
	}

	// The order follows the data: the INS queues produce vehicle_imu, then the module's queue
	// consumes it.
	void settle_all()
	{
		vyr_test::settle(vyr::wq_configurations::INS0);
		vyr_test::settle(vyr::wq_configurations::INS1);
		vyr_test::settle(vyr::wq_configurations::nav_and_controllers);
	}

	// Lets test time pass record by record (and the modules' timers), settling the queues after
	// each step; collects sensor_combined.
	void run_for(uint64_t us)
	{
		const uint64_t end = hrt_absolute_time() + us;

		while (true) {
			const uint64_t now = hrt_absolute_time();
			uint64_t next = end;

			for (auto &s : _sources) {
				// An overdue record counts as due now. With now at 1000 and a record due at 990
				// the step is 0; without the max the unsigned difference below would wrap around.
				next = std::min(next, std::max(s->next_record(), now));
			}

			vyr_test_clock_advance(next - now);

			for (auto &s : _sources) {
				s->publish_until(next);
			}

			settle_all();
			sensor_combined_s combined;

			// Takes at most one record per step, which is enough because the steps are no longer
			// than the gap to the next sensor record.
			if (_combined_sub->update(&combined)) {
				_combined.push_back(combined);
			}

			_messages.collect();

			// Tested after publishing and settling, so records due exactly at the end are still
			// included.
			if (next >= end) {
				break;
			}
		}
	}

	std::string status()
	{
		return vyr_test::run_entry(sensors_main, "sensors", "status").out;
	}

	// Uses a subscription of its own, so reading here does not consume what run_for() is waiting
	// for. The result is all zero if nothing was published.
	template<class T>
	static T latest(ORB_ID id, uint8_t instance = 0)
	{
		T record{};
		vEDO::Subscription sub{id, instance};
		sub.copy(&record);
		return record;
	}

	std::vector<std::unique_ptr<ImuSource>> _sources;
	std::unique_ptr<vEDO::Subscription> _combined_sub;
	std::vector<sensor_combined_s> _combined;
	vyr_test::MessageCollector _messages;
	vyr_test::LogLines _logs;
	bool _started{false};
};

TEST_F(SensorsModuleTest, OneImuGivesSensorCombinedAt200Hz)
{
	add_imus({kImu0});
	_sources[0]->set_motion(turning(Vector3f{0.1f, -0.2f, 0.3f}));
	start();
	ASSERT_NE(Sensors::get_instance(), nullptr);
	run_for(1'000'000);

	// Integrals of 5000 us make 200 samples in one second; 190 leaves room for the start.
	ASSERT_GE(_combined.size(), 190u);

	// The first ten samples are skipped so that the start-up does not affect the values.
	for (size_t i = 10; i < _combined.size(); i++) {
		const sensor_combined_s &c = _combined[i];
		EXPECT_EQ(c.gyro_integral_dt, 5000u);
		EXPECT_EQ(c.accelerometer_integral_dt, 5000u);
		EXPECT_EQ(c.accelerometer_timestamp_relative, 0) << "one IMU: the same sample times";
		EXPECT_NEAR(c.gyro_rad[1], -0.2f, 0.003f);
		EXPECT_NEAR(c.accelerometer_m_s2[2], -9.80665f, 0.03f);
	}

	// The sample time of the integral, not the publication time.
	const vehicle_imu_s imu = latest<vehicle_imu_s>(ORB_ID::vehicle_imu);
	EXPECT_EQ(_combined.back().timestamp, imu.timestamp_sample);

	const sensor_selection_s selection = latest<sensor_selection_s>(ORB_ID::sensor_selection);
	EXPECT_EQ(selection.accel_device_id, kImu0);
	EXPECT_EQ(selection.gyro_device_id, kImu0);

	const sensors_status_imu_s voting = latest<sensors_status_imu_s>(ORB_ID::sensors_status_imu);
	EXPECT_EQ(voting.accel_device_id_primary, kImu0);
	EXPECT_EQ(voting.accel_device_ids[0], kImu0);
	EXPECT_TRUE(voting.accel_healthy[0]);
	EXPECT_EQ(voting.gyro_priority[0], 50);
	EXPECT_EQ(voting.gyro_device_ids[1], 0u);
}

// task_spawn() returns from its option loop before it constructs the module, hence no instance.
TEST_F(SensorsModuleTest, AnUnknownOptionStartsNothing)
{
	const vyr_test::CommandResult r = command("start -x");
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.out.find("WARN  [sensors] unrecognized flag"), std::string::npos) << r.out;
	EXPECT_EQ(Sensors::get_instance(), nullptr);
	EXPECT_FALSE(Sensors::is_running());
}

TEST_F(SensorsModuleTest, IMUsAreCreatedInOrderUpToTheFirstMissingOne)
{
	// Sensors at instances 0 and 2, none at 1 (its driver went away).
	add_imus({kImu0, kImu1, kImu2});
	// Removed after all three have published, so the last unit already holds instance 2 and does
	// not move up to 1.
	_sources.erase(_sources.begin() + 1);
	start();
	// Stays below the 500 ms rescan period.
	run_for(300'000);

	vEDO::Subscription imu1{ORB_ID(vehicle_imu), 1};
	EXPECT_FALSE(imu1.advertised()) << "no unit for IMU 2 without IMU 1";
	EXPECT_NE(status().find("[vehicle_imu] 0 - Accel: " + std::to_string(kImu0)), std::string::npos);

	// IMU 1 appears while disarmed: taken in at the next re-scan (500 ms), and IMU 2 after it.
	add_imus({kImu1});
	// Covers one rescan. The loop that creates IMU 1 goes straight on to instance 2, so both
	// appear in the same pass.
	run_for(600'000);
	const std::string text = status();
	EXPECT_NE(text.find("[vehicle_imu] 1 - Accel: " + std::to_string(kImu1)), std::string::npos) << text;
	EXPECT_NE(text.find("[vehicle_imu] 2 - Accel: " + std::to_string(kImu2)), std::string::npos) << text;
}

TEST_F(SensorsModuleTest, AHigherPriorityIsChosenAndAFailedImuIsReplacedAndReported)
{
	// Mode 1: the voter chooses. IMU 1's slots give it priority 75.
	vyr_test::change_param("SENS_IMU_MODE", static_cast<int32_t>(1));
	vyr_test::change_param("CAL_ACC1_ID", static_cast<int32_t>(kImu1));
	vyr_test::change_param("CAL_ACC1_PRIO", static_cast<int32_t>(75));
	vyr_test::change_param("CAL_GYRO1_ID", static_cast<int32_t>(kImu1));
	vyr_test::change_param("CAL_GYRO1_PRIO", static_cast<int32_t>(75));
	add_imus({kImu0, kImu1});
	// The different rates show which IMU a sensor_combined record came from: 0.1 for IMU 0, 0.2
	// for IMU 1.
	_sources[0]->set_motion(turning(Vector3f{0.1f, 0.f, 0.f}));
	_sources[1]->set_motion(turning(Vector3f{0.2f, 0.f, 0.f}));
	start();
	run_for(1'000'000);

	const std::string chosen = status();
	EXPECT_NE(chosen.find("validator: best: 1, prev best: "), std::string::npos) << chosen;
	EXPECT_EQ(chosen.find("failsafe: YES"), std::string::npos) << chosen;
	EXPECT_NEAR(_combined.back().gyro_rad[0], 0.2f, 0.005f);
	EXPECT_EQ(latest<sensor_selection_s>(ORB_ID::sensor_selection).gyro_device_id, kImu1);
	EXPECT_TRUE(_messages.texts.empty()) << "a switch to a higher priority is no failure";
	EXPECT_TRUE(_messages.events.empty());

	// IMU 1 stops.
	_sources[1]->set_stopped(true);
	// Longer than the 40 ms timeout but well inside the 3 s message limit.
	run_for(200'000);

	// One text (the gyro's is held back by the 3 s limit), one event.
	ASSERT_EQ(_messages.texts.size(), 1u);
	EXPECT_EQ(_messages.texts[0].text, "Accel #1 fail:  TIMEOUT!\t");
	EXPECT_EQ(_messages.texts[0].severity, MAVLINK_LOG_SEVERITY_EMERGENCY);
	EXPECT_TRUE(_logs.contains("[sensors] Accel #1 fail:  TIMEOUT!\t")) << _logs.text();
	ASSERT_EQ(_messages.events.size(), 1u);
	EXPECT_EQ(_messages.events[0].id, 0x1C4BF6Au);
	EXPECT_EQ(_messages.events[0].log_levels, 0x00) << "emergency, external and internal";
	EXPECT_EQ(_messages.events[0].arguments[0], 0) << "accel";
	EXPECT_EQ(_messages.events[0].arguments[1], 1) << "index";
	EXPECT_EQ(_messages.events[0].arguments[2], 4) << "timeout";
	EXPECT_EQ(_messages.events[0].arguments[3], 0);

	const std::string text = status();
	// Accelerometer and gyro are voted on separately, so each group reports its own single
	// failover.
	EXPECT_NE(text.find("selected gyro: " + std::to_string(kImu0) + " (0)\nvalidator: best: 0, prev best: 1, failsafe: YES (1 events)"),
		  std::string::npos) << text;
	EXPECT_NE(text.find("selected accel: " + std::to_string(kImu0) + " (0)\nvalidator: best: 0, prev best: 1, failsafe: YES (1 events)"),
		  std::string::npos) << text;
	EXPECT_NEAR(_combined.back().gyro_rad[0], 0.1f, 0.005f);
	EXPECT_EQ(latest<sensor_selection_s>(ORB_ID::sensor_selection).gyro_device_id, kImu0);

	// Back again: it votes with priority 1 and IMU 0 stays chosen.
	_sources[1]->set_stopped(false);
	run_for(500'000);
	const sensors_status_imu_s voting = latest<sensors_status_imu_s>(ORB_ID::sensors_status_imu);
	// Down from 75. At priority 1 the returned unit stays below the 50 of IMU 0, which prevents a
	// switch back.
	EXPECT_EQ(voting.accel_priority[1], 1);
	EXPECT_EQ(voting.gyro_priority[1], 1);
	EXPECT_EQ(voting.accel_priority[0], 50);
	EXPECT_TRUE(voting.accel_healthy[1]);
	EXPECT_EQ(voting.gyro_device_id_primary, kImu0);
	EXPECT_NEAR(_combined.back().gyro_rad[0], 0.1f, 0.005f);
	EXPECT_EQ(_messages.texts.size(), 1u);
}

TEST_F(SensorsModuleTest, InSimulationAStoppedImuTimesOutLaterAndIsNeitherReportedNorPenalised)
{
	vyr_test::change_param("SENS_IMU_MODE", static_cast<int32_t>(1));
	vyr_test::change_param("CAL_ACC1_ID", static_cast<int32_t>(kImu1));
	vyr_test::change_param("CAL_ACC1_PRIO", static_cast<int32_t>(75));
	vyr_test::change_param("CAL_GYRO1_ID", static_cast<int32_t>(kImu1));
	vyr_test::change_param("CAL_GYRO1_PRIO", static_cast<int32_t>(75));
	add_imus({kImu0, kImu1});
	start(" -h");
	run_for(1'000'000);
	ASSERT_EQ(latest<sensor_selection_s>(ORB_ID::sensor_selection).gyro_device_id, kImu1);

	// Simulated sensors time out after 500 ms, not 40 ms.
	_sources[1]->set_stopped(true);
	// Still within the 500 ms timeout; the further 200 ms below bring the total to 600 and past
	// it.
	run_for(400'000);
	EXPECT_EQ(latest<sensor_selection_s>(ORB_ID::sensor_selection).gyro_device_id, kImu1);
	run_for(200'000);
	EXPECT_EQ(latest<sensor_selection_s>(ORB_ID::sensor_selection).gyro_device_id, kImu0);
	EXPECT_TRUE(_messages.texts.empty());
	EXPECT_TRUE(_messages.events.empty());

	_sources[1]->set_stopped(false);
	run_for(500'000);
	// In the test above, without -h, the same stop and return leaves priority 1 here.
	EXPECT_EQ(latest<sensors_status_imu_s>(ORB_ID::sensors_status_imu).accel_priority[1], 75) << "no penalty";
}

TEST_F(SensorsModuleTest, InModeZeroTheEstimatorSelectorChoosesAndNoFailoverIsReported)
{
	// Mode 0 (the board's default): the voter publishes its first choice once, then follows
	// sensor_selection.
	vyr_test::change_param("SENS_IMU_MODE", static_cast<int32_t>(0));
	add_imus({kImu0, kImu1});
	_sources[0]->set_motion(turning(Vector3f{0.1f, 0.f, 0.f}));
	_sources[1]->set_motion(turning(Vector3f{0.2f, 0.f, 0.f}));
	// Created before the start, so that the voter's first choice is counted too.
	vEDO::Subscription selection_sub{ORB_ID(sensor_selection)};
	start();
	run_for(500'000);

	int selections = 0;
	sensor_selection_s selection;

	while (selection_sub.update(&selection)) { selections++; }

	EXPECT_EQ(selections, 1);
	// Both units have equal priority, so either is accepted as the first choice.
	EXPECT_TRUE(selection.gyro_device_id == kImu0 || selection.gyro_device_id == kImu1);

	// The estimator selector's stand-in names IMU 1.
	selection.accel_device_id = kImu1;
	selection.gyro_device_id = kImu1;
	selection.timestamp = hrt_absolute_time();
	// Publishes on the topic the voter itself wrote its first choice to; in mode 0 the voter
	// follows this record.
	vEDO::Publication<sensor_selection_s> selector{ORB_ID(sensor_selection)};
	ASSERT_TRUE(selector.publish(selection));
	run_for(500'000);
	EXPECT_NEAR(_combined.back().gyro_rad[0], 0.2f, 0.005f);

	// IMU 1 stops: the voter reports nothing and keeps the estimator's choice.
	_sources[1]->set_stopped(true);
	const size_t published = _combined.size();
	run_for(500'000);
	EXPECT_TRUE(_messages.texts.empty());
	EXPECT_TRUE(_messages.events.empty());
	// The margin of 2 allows for samples already on their way when the source stopped.
	EXPECT_LE(_combined.size(), published + 2) << "sensor_combined is not refreshed from another IMU";

	int further = 0;

	while (selection_sub.update(&selection)) { further++; }

	EXPECT_EQ(further, 1) << "only the stand-in's record";
}

TEST_F(SensorsModuleTest, NothingIsAllocatedWhileRunning)
{
	add_imus({kImu0, kImu1});
	start();
	// Lets the start and the first rescans, where objects are created, pass before counting
	// begins.
	run_for(1'500'000);

	// Watches the module's own queue thread. The module is still disarmed, so the 500 ms rescans
	// fall within the watched second as well.
	vyr_test::allocation_counter_watch(vyr_test::queue_thread(vyr::wq_configurations::nav_and_controllers));
	const size_t before = _combined.size();
	run_for(1'000'000);
	vyr_test::allocation_counter_stop();
	// Shows that the module was really working; a count of 0 from an idle module would prove
	// nothing.
	EXPECT_GT(_combined.size(), before + 190);
	EXPECT_EQ(vyr_test::allocation_counter_count(), 0u);
}

} // namespace
