// The voz2 command on the test clock: parameters and their checks, the start-up in single and
// multi mode (instances, topic names, queues, the scan window), the verbs and their texts, and
// the commands each instance answers.

#include "test_support/voz2_test_bench.hpp"

#include <lib/parameters/param.h>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/wind.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <vector>

namespace
{

using matrix::Vector3f;
using vyr_test::VehicleImuSource;

// Runs voz2 commands against published IMU and magnetometer data, and checks return codes, texts,
// topics and the internal state reached through VOZ2Peer. A test first sets parameters, then
// advertises its sensors, then starts the module, because the start decides from both how many
// instances to make. After that, run_for moves the test clock, publishes IMU data and lets the
// queues settle before results are read. A command that itself waits on the clock runs in a second
// thread while the test thread moves the clock. The command tests build on the same fixture with
// one running instance, and one test calls external_position_observation directly.
constexpr uint32_t kImuIds[] = {vyr_test::imu_device_id(1), vyr_test::imu_device_id(2), vyr_test::imu_device_id(3),
				vyr_test::imu_device_id(4)
			       };

// Owns the publishers, the message collector and the log capture of one test. Module instances and
// parameters outlive a fixture object, so SetUp and TearDown bring both back to a known state.
class Voz2ModuleTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The reset comes first, since it would otherwise wipe the tilt setting made below.
		param_reset_all();
		// A still vehicle aligns its tilt from gravity alone in about half a minute; these tests
		// are not about that and start with a small tilt uncertainty (aligned at once).
		vyr_test::set_param("VOZ2_ANGERR_INIT", 0.02f);
		vyr_test_clock_advance(100'000);
		vyr_test::publish_vehicle_status(false);
	}

	void TearDown() override
	{
		// Instances are stopped before the publishers go, so no filter is left running while its
		// sources disappear. The two checks then catch an instance or selector that would leak
		// into the next test.
		vyr_test::voz2_stop_all();
		ASSERT_EQ(VOZ2Peer::count(), 0);
		ASSERT_EQ(VOZ2Peer::selector(), nullptr);
		_imus.clear();
		_mags.clear();
		param_reset_all();
	}

	// IMU sources; each publishes once so that its vehicle_imu instance is advertised.
	void add_imus(int n)
	{
		for (int i = 0; i < n; i++) {
			// The index is the number of sources so far, so repeated calls continue the list:
			// after add_imus(2), add_imus(1) takes kImuIds[2]. A test can have at most four IMUs,
			// as the array ends there.
			_imus.push_back(std::make_unique<VehicleImuSource>(kImuIds[_imus.size()]));
			_imus.back()->publish(hrt_absolute_time());
		}
	}

	void add_mags(int n)
	{
		for (int i = 0; i < n; i++) {
			_mags.push_back(std::make_unique<vEDO::PublicationMulti<vehicle_magnetometer_s>>(ORB_ID(vehicle_magnetometer)));
			vehicle_magnetometer_s mag{};
			// The size is read after the push, so the first magnetometer gets 0x101 and the fourth
			// 0x104.
			mag.device_id = 0x100 + static_cast<uint32_t>(_mags.size());
			mag.timestamp = hrt_absolute_time();
			_mags.back()->publish(mag);
		}
	}

	// Time passes in IMU intervals, every IMU publishing, the queues settling after each step.
	void run_for(uint64_t us)
	{
		// The end is fixed once and tested before each step, so the last step may carry the clock
		// past it, by less than one IMU interval. A test can rely on at least `us` having passed.
		const uint64_t end = hrt_absolute_time() + us;

		while (hrt_absolute_time() < end) {
			vyr_test_clock_advance(VehicleImuSource::kIntervalUs);

			for (auto &imu : _imus) {
				imu->publish(hrt_absolute_time());
			}

			// Settling before collecting matters: the filters handle the new samples on queue
			// threads, and messages read earlier could miss what this step caused.
			vyr_test::settle_voz2_queues();
			_messages.collect();
		}
	}

	void start_ok(const std::string &options = "")
	{
		// The options are appended without a separator, so they need a leading space. In multi
		// mode the sources asked for should be advertised beforehand, because the scan for missing
		// ones waits on the test clock and this call blocks the thread that moves it.
		const vyr_test::CommandResult r = vyr_test::voz2("start" + options);
		// A fatal check in a helper returns from the helper only; the calling test goes on and has
		// to check the instance count itself where it depends on it.
		ASSERT_EQ(r.status, 0) << r.out;
	}

	/* `voz2 start` in a thread of its own; the scan window runs on the test clock. */
	std::future<int> start_in_background()
	{
		// A promise with a detached thread is used because its future does not block when
		// destroyed. A test that fails halfway can therefore leave while the scan still waits for
		// the clock.
		std::promise<int> result;
		std::future<int> done = result.get_future();
		std::thread([p = std::move(result)]() mutable { p.set_value(vyr_test::voz2("start").status); }).detach();
		return done;
	}

	/* `voz2 <words>` in a thread of its own, for a verb that waits on the test clock. */
	std::future<vyr_test::CommandResult> in_background(const std::string &words)
	{
		// The future of std::async blocks in its destructor until the command returns. A test must
		// therefore drive the clock until the verb is done before it lets go of the future, also
		// when an expectation has failed.
		return std::async(std::launch::async, [words] { return vyr_test::voz2(words); });
	}

	/* Moves the clock on in 10 ms steps until the future is ready or `limit_us` has passed. */
	template<class Result>
	bool drive_until_ready(std::future<Result> &done, uint64_t limit_us)
	{
		// With a limit of 1'000'000 this makes up to 100 steps. Readiness is tested before the
		// first step too, so a command that needs no waiting costs no test time.
		const uint64_t end = hrt_absolute_time() + limit_us;

		while (hrt_absolute_time() < end) {
			if (ready_after_step(done)) {
				return true;
			}

			vyr_test_clock_advance(10'000);
		}

		// The loop ends right after a step, so the command's thread gets one more chance to act on
		// it.
		return ready_after_step(done);
	}

	/* Whether the future is ready, giving the command's thread up to 1 ms of real time to act on
	 * the last step. The wait ends sooner once the commands' threads (threads of no task) that
	 * sleep on the clock all sleep past its time again: a start-up scan between two of its passes
	 * does nothing until the next step, so a scan window of 30 s takes its 3000 steps at the
	 * pace the scan makes them, not 3 s of waiting. */
	template<class Result>
	static bool ready_after_step(std::future<Result> &done)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);

		while (done.wait_for(std::chrono::microseconds(20)) != std::future_status::ready) {
			// UINT64_MAX stands for no sleeper, which may mean the thread is still working, so
			// only the real-time deadline ends the wait then. With the clock at 1'000'000, a wake
			// time of 1'010'000 means nothing more happens before the next step, while 1'000'000
			// means the thread has yet to act.
			const uint64_t wake = vyr_test_clock_next_wake("");

			if ((wake != UINT64_MAX && wake > vyr_clock_us()) || std::chrono::steady_clock::now() >= deadline) {
				// Asked once more without waiting, since the command may have finished between the
				// last wait and this point.
				return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
			}
		}

		return true;
	}

	std::vector<std::unique_ptr<VehicleImuSource>> _imus;
	std::vector<std::unique_ptr<vEDO::PublicationMulti<vehicle_magnetometer_s>>> _mags;
	vyr_test::MessageCollector _messages;
	vyr_test::LogLines _logs;
};

// Parameters --------------------------------------------------------------------------------------

TEST_F(Voz2ModuleTest, EveryParameterButTheAuxiliarySourcesIsUsedOnceStarted)
{
	// The magnetometer count is read only while the pipeline leaves the magnetometers to it.
	vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"SENS_MAG_MODE", 0}, {"VOZ2_MULTI_IMU", 1}});
	// Parameters read only on a running path count as used only after that path ran, hence a
	// source, a start and some cycles before the check.
	add_imus(1);
	start_ok();
	run_for(20'000);

	// The start-up script reads VOZ2_EN; the auxiliary global position source reads its own.
	int checked = 0;

	for (param_t p = 0; p < static_cast<param_t>(param_count()); p++) {
		const char *name = param_name(p);

		// The lengths 5 and 9 are those of the prefixes without their terminating zero, so both
		// comparisons match any name beginning with them.
		if ((strncmp(name, "VOZ2_", 5) != 0) || (strncmp(name, "VOZ2_AGP_", 9) == 0) || (strcmp(name, "VOZ2_EN") == 0)) {
			continue;
		}

		EXPECT_TRUE(param_used(p)) << name;
		checked++;
	}

	// The count guards the loop itself: with a broken name filter no parameter would be checked
	// and the test would pass. Adding or removing a VOZ2_ parameter that the filter lets through
	// means changing this number.
	EXPECT_EQ(checked, 136);
}

TEST_F(Voz2ModuleTest, ParametersWriteTheFilterSettingsAtStartAndOnEveryChange)
{
	// Ties a parameter name to the filter field it should reach. Integer fields are cast to float
	// for one common comparison; 9 and 700000 are exact in float, so nothing is lost.
	struct Binding {
		const char *name;
		float value;
		std::function<float(const estimator::parameters &)> field;
	};

	const Binding bindings[] = {
		{"VOZ2_GPS_DELAY", 123.f, [](const estimator::parameters & p) { return p.voz2_gps_delay; }},
		{"VOZ2_REQ_NSATS", 9.f, [](const estimator::parameters & p) { return static_cast<float>(p.voz2_req_nsats); }},
		{"VOZ2_NOAID_TOUT", 700000.f, [](const estimator::parameters & p) { return static_cast<float>(p.voz2_noaid_tout); }},
		{"VOZ2_GPS_POS_Z", 0.31f, [](const estimator::parameters & p) { return p.gps_pos_body(2); }},
		{"VOZ2_RNG_POS_X", 0.11f, [](const estimator::parameters & p) { return p.rng_pos_body(0); }},
		{"VOZ2_EV_POS_Y", -0.21f, [](const estimator::parameters & p) { return p.ev_pos_body(1); }},
		{"VOZ2_OF_POS_Z", 0.05f, [](const estimator::parameters & p) { return p.flow_pos_body(2); }},
		{"VOZ2_IMU_POS_Y", 0.02f, [](const estimator::parameters & p) { return p.imu_pos_body(1); }},
		{"VOZ2_MAG_DECL", 12.5f, [](const estimator::parameters & p) { return p.voz2_mag_decl; }},
	};

	vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"VOZ2_MULTI_IMU", 1}});

	for (const Binding &b : bindings) {
		vyr_test::set_param(b.name, b.value);
	}

	add_imus(1);
	start_ok();
	run_for(20'000);
	// Dereferences instance 0, which exists only if the start above succeeded.
	VOZ2Peer peer(*VOZ2Peer::instance(0));

	for (const Binding &b : bindings) {
		EXPECT_FLOAT_EQ(b.field(*peer.ekf().getParamHandle()), b.value) << b.name << " at start";
	}

	// A change is announced, and read within a second.
	vyr_test::change_param("VOZ2_GPS_DELAY", 77.f);
	vyr_test::change_param("VOZ2_IMU_POS_Y", -0.04f);
	// The extra 0.1 s over one second leaves room for the refresh to come due and for a cycle to
	// carry it out.
	run_for(1'100'000);
	EXPECT_FLOAT_EQ(peer.ekf().getParamHandle()->voz2_gps_delay, 77.f);
	EXPECT_FLOAT_EQ(peer.ekf().getParamHandle()->imu_pos_body(1), -0.04f);
}

TEST_F(Voz2ModuleTest, MagTypeMustBeOneTheFilterKnows)
{
	// A rejected type must leave four traces: a critical text, an event with the bad value, a log
	// line and the parameter back at 0. An accepted type must leave none of them and keep its
	// value.
	struct Case {
		int32_t type;
		bool rejected;
	};

	const Case cases[] = {{3, true}, {2, true}, {6, false}, {5, false}, {1, false}, {0, false}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		vyr_test::set_param("VOZ2_MAG_TYPE", static_cast<float>(c.type));
		// Cleared for each case, so that the report from type 3 cannot satisfy or spoil the checks
		// of a later type.
		_logs.clear();
		_messages.clear();
		start_ok();
		run_for(10'000);
		_messages.collect();

		// The text sent out ends in a tab while the log line is searched without it, so the two
		// are compared with different strings.
		const bool text_sent = std::any_of(_messages.texts.begin(), _messages.texts.end(), [](const auto & t) {
			return (t.text == "VOZ2_MAG_TYPE invalid, resetting to default\t") && (t.severity == MAVLINK_LOG_SEVERITY_CRITICAL);
		});
		const bool event_sent = std::any_of(_messages.events.begin(), _messages.events.end(), [&](const event_s & e) {
			float value = 0.f;
			// The event carries its arguments as raw bytes; copying them out avoids reading a
			// float through a pointer of another type. The value reported is the rejected one, not
			// the default that replaces it.
			memcpy(&value, e.arguments, sizeof(value));
			return (e.id == events::ID("voz2_mag_type_invalid")) && (value == static_cast<float>(c.type));
		});

		EXPECT_EQ(text_sent, c.rejected);
		EXPECT_EQ(event_sent, c.rejected);
		EXPECT_EQ(_logs.contains("VOZ2_MAG_TYPE invalid, resetting to default"), c.rejected) << _logs.text();
		// Type 2 ends as 0, type 5 stays 5. Type 0 passes through unreported, which the checks
		// above tell apart from a reset.
		EXPECT_EQ(vyr_test::param_int("VOZ2_MAG_TYPE"), c.rejected ? 0 : c.type);
		vyr_test::voz2_stop_all();
	}
}

TEST_F(Voz2ModuleTest, DelayMaxIsRaisedToTheLongestSensorDelayWithoutAnnouncingIt)
{
	// Only a limit strictly below the longest delay is raised: 250 against 200 gives 250, 250
	// against 250 stays, and 110 against 200 leaves the limit alone.
	struct Case {
		float gps_delay;
		float delay_max;
		bool raised;
	};

	const Case cases[] = {{250.f, 200.f, true}, {250.f, 250.f, false}, {110.f, 200.f, false}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.delay_max);
		vyr_test::set_params({{"VOZ2_GPS_DELAY", c.gps_delay}, {"VOZ2_DELAY_MAX", c.delay_max}});
		// Made after the parameters are set and drained at once, so that updated() further down
		// reports only announcements made since the start.
		vEDO::Subscription updates{ORB_ID(parameter_update)};
		parameter_update_s seen;
		updates.update(&seen);
		_messages.clear();
		start_ok();
		run_for(10'000);
		_messages.collect();

		std::vector<event_s> delay_events;

		for (const event_s &e : _messages.events) {
			if (e.id == events::ID("nf_delay_max_too_small")) {
				delay_events.push_back(e);
			}
		}

		// Fatal, because the block below reads element 0. It also demands exactly one event, so a
		// repeated report fails.
		ASSERT_EQ(delay_events.size(), c.raised ? 1u : 0u);

		if (c.raised) {
			float args[2];
			// The old limit comes first and the delay that outgrew it second, here 200 and 250.
			memcpy(args, delay_events[0].arguments, sizeof(args));
			EXPECT_EQ(args[0], c.delay_max);
			EXPECT_EQ(args[1], c.gps_delay);
			EXPECT_EQ(vyr_test::param_float("VOZ2_DELAY_MAX"), c.gps_delay);
		}

		EXPECT_FALSE(updates.updated()) << "no announcement, so no second refresh";

		// A second look a second later finds nothing to raise.
		_messages.clear();
		// Any announced change makes the instance read its parameters again. A delay of 1 is too
		// short to become the longest, so the limit has to stand.
		vyr_test::change_param("VOZ2_EV_DELAY", 1.f);
		run_for(1'100'000);
		_messages.collect();
		EXPECT_TRUE(std::none_of(_messages.events.begin(), _messages.events.end(), [](const event_s & e) {
			return e.id == events::ID("nf_delay_max_too_small");
		}));
		// The next case sets new delays, which have to be met by a fresh start.
		vyr_test::voz2_stop_all();
	}
}

// Start-up ----------------------------------------------------------------------------------------

TEST_F(Voz2ModuleTest, SingleModeRunsOneInstanceOnIns0UnderTheVehicleNames)
{
	// SENS_IMU_MODE 1 selects single mode, and it wins over the three instances asked for and the
	// three IMUs present.
	vyr_test::set_params({{"SENS_IMU_MODE", 1}, {"VOZ2_MULTI_IMU", 3}});
	add_imus(3);
	start_ok();

	ASSERT_EQ(VOZ2Peer::count(), 1);
	VOZ2Peer peer(*VOZ2Peer::instance(0));
	EXPECT_FALSE(peer.multi_mode());
	EXPECT_STREQ(peer.attitude_topic(), "vehicle_attitude");
	// With one instance publishing the vehicle topics itself there is nothing to select between.
	EXPECT_EQ(VOZ2Peer::selector(), nullptr);
	EXPECT_TRUE(pthread_equal(peer.thread(), vyr_test::queue_thread(vyr::wq_configurations::INS0)));
}

TEST_F(Voz2ModuleTest, MultiModeLimitsTheImuCountAndRunsUnderTheEstimatorNames)
{
	// Zero IMUs are asked for to show the lower limit. The count is raised to 1 and multi mode
	// stays on, so even a single instance publishes under the estimator names and gets a selector.
	vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"SENS_MAG_MODE", 1}, {"VOZ2_MULTI_IMU", 0}});
	add_imus(1);
	const vyr_test::CommandResult r = vyr_test::voz2("start");
	ASSERT_EQ(r.status, 0) << r.out;

	EXPECT_TRUE(_logs.contains("VOZ2_MULTI_IMU limited 0 -> 1")) << _logs.text();
	EXPECT_EQ(vyr_test::param_int("VOZ2_MULTI_IMU"), 1);
	ASSERT_EQ(VOZ2Peer::count(), 1);
	VOZ2Peer peer(*VOZ2Peer::instance(0));
	EXPECT_TRUE(peer.multi_mode());
	EXPECT_STREQ(peer.attitude_topic(), "estimator_attitude");
	EXPECT_NE(VOZ2Peer::selector(), nullptr);
	EXPECT_TRUE(pthread_equal(peer.thread(), vyr_test::queue_thread(vyr::wq_configurations::INS0)));

	run_for(500'000);
	EXPECT_TRUE(vyr_test::latest<vehicle_attitude_s>(ORB_ID::estimator_attitude).timestamp != 0);
	EXPECT_TRUE(vyr_test::latest<vehicle_attitude_s>(ORB_ID::vehicle_attitude).timestamp != 0) << "the selector's";
}

TEST_F(Voz2ModuleTest, FourByFourMakesNineInstancesMagnetometerMajor)
{
	// Four by four asks for 16 pairs, but the module stops at 9 instances.
	vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"SENS_MAG_MODE", 0}, {"VOZ2_MULTI_IMU", 4}, {"VOZ2_MULTI_MAG", 4}});
	add_imus(4);
	add_mags(4);
	start_ok();

	ASSERT_EQ(VOZ2Peer::count(), 9);

	// Indexed by IMU instance, so the order has to be INS0 to INS3.
	const vyr::wq_config_t *queues[] = {&vyr::wq_configurations::INS0, &vyr::wq_configurations::INS1,
					    &vyr::wq_configurations::INS2, &vyr::wq_configurations::INS3
					   };

	for (int i = 0; i < 9; i++) {
		SCOPED_TRACE(i);
		VOZ2Peer peer(*VOZ2Peer::instance(i));
		// The magnetometer is the outer loop: instance 3 is magnetometer 0 with IMU 3, instance 5
		// is magnetometer 1 with IMU 1, and instance 8 is magnetometer 2 with IMU 0. Magnetometer
		// 3 gets no instance.
		EXPECT_EQ(peer.mag_instance(), i / 4);
		EXPECT_EQ(peer.imu_instance(), i % 4);
		EXPECT_TRUE(pthread_equal(peer.thread(), vyr_test::queue_thread(*queues[i % 4]))) << "the queue of its IMU";
	}

	// Each instance advertises its own topic instance, so these counts must follow the number of
	// filters.
	EXPECT_EQ(vyr_test::advertised_instances(ORB_ID::estimator_attitude), 9);
	EXPECT_EQ(vyr_test::advertised_instances(ORB_ID::estimator_status), 9);
}

TEST_F(Voz2ModuleTest, MagnetometerCountIsLimitedOrGivenBackToThePipeline)
{
	// Too high a count is cut to 4 and written back. A count of 1 or 0 keeps its value, but
	// SENS_MAG_MODE goes from 0 to 1.
	struct Case {
		int32_t multi_mag;
		const char *text;
		int32_t sens_mag_mode;
		int32_t multi_mag_after;
	};

	const Case cases[] = {
		{6, "VOZ2_MULTI_MAG limited 6 -> 4", 0, 4},
		{1, "VOZ2_MULTI_MAG disabled, resetting SENS_MAG_MODE", 1, 1},
		{0, "VOZ2_MULTI_MAG disabled, resetting SENS_MAG_MODE", 1, 0},
	};

	add_imus(1);
	// All four are present from the beginning, so the case that ends up with four magnetometers
	// finds its pairs without waiting for the scan window.
	add_mags(4);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.multi_mag);
		vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"SENS_MAG_MODE", 0}, {"VOZ2_MULTI_IMU", 1}, {"VOZ2_MULTI_MAG", static_cast<float>(c.multi_mag)}});
		_logs.clear();
		start_ok();
		EXPECT_TRUE(_logs.contains(c.text)) << _logs.text();
		EXPECT_EQ(vyr_test::param_int("SENS_MAG_MODE"), c.sens_mag_mode);
		EXPECT_EQ(vyr_test::param_int("VOZ2_MULTI_MAG"), c.multi_mag_after);
		// One IMU with four magnetometers gives four instances; with the choice left to the
		// pipeline only the one IMU counts.
		EXPECT_EQ(VOZ2Peer::count(), (c.multi_mag_after == 4) ? 4 : 1);
		vyr_test::voz2_stop_all();
	}
}

TEST_F(Voz2ModuleTest, WithoutMagnetometersThePairsOfMagnetometerZeroAreMadeAndTheScanEndsAfterItsWindow)
{
	// Two by two asks for four instances. Only the two pairs of magnetometer 0 can be made, so the
	// scan goes on for the other two until its window closes.
	vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"SENS_MAG_MODE", 0}, {"VOZ2_MULTI_IMU", 2}, {"VOZ2_MULTI_MAG", 2}});
	add_imus(2);
	// Taken before the command's thread exists, so the 30 s checked below cover the whole scan.
	const uint64_t start = hrt_absolute_time();
	std::future<int> done = start_in_background();

	ASSERT_TRUE(vyr_test::wait_for([] { return VOZ2Peer::count() == 2; }));
	EXPECT_FALSE(drive_until_ready(done, 29'000'000)) << "still waiting for magnetometer 1";
	// Together with the 29 s above this reaches 31 s, which brackets the end of the 30 s window
	// from both sides.
	ASSERT_TRUE(drive_until_ready(done, 2'000'000));
	// Running with fewer instances than asked for still counts as a successful start.
	EXPECT_EQ(done.get(), 0);
	EXPECT_GE(hrt_absolute_time() - start, 30'000'000u);

	for (int i = 0; i < 2; i++) {
		VOZ2Peer peer(*VOZ2Peer::instance(i));
		EXPECT_EQ(peer.mag_instance(), 0);
		EXPECT_EQ(peer.imu_instance(), i);
	}
}

TEST_F(Voz2ModuleTest, ArmingEndsTheScanAndHardwareInTheLoopLiftsItsWindow)
{
	// Three IMUs are asked for and two exist, so the scan has something to wait for in both
	// blocks.
	vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"SENS_MAG_MODE", 1}, {"VOZ2_MULTI_IMU", 3}});
	add_imus(2);

	{
		SCOPED_TRACE("arming");
		std::future<int> done = start_in_background();
		ASSERT_TRUE(vyr_test::wait_for([] { return VOZ2Peer::count() == 2; }));
		EXPECT_FALSE(drive_until_ready(done, 1'000'000));
		vyr_test::publish_vehicle_status(true);
		// One second has passed of a 30 s window, so an end within these 100 ms can only come from
		// arming.
		ASSERT_TRUE(drive_until_ready(done, 100'000));
		EXPECT_EQ(done.get(), 0);
		// Disarmed again before the second block, where an armed vehicle would end the scan at
		// once.
		vyr_test::publish_vehicle_status(false);
		vyr_test::voz2_stop_all();
	}

	{
		SCOPED_TRACE("hardware in the loop");
		// The second argument marks hardware in the loop.
		vyr_test::publish_vehicle_status(false, true);
		std::future<int> done = start_in_background();
		ASSERT_TRUE(vyr_test::wait_for([] { return VOZ2Peer::count() == 2; }));
		// 35 s lie beyond the normal window; a scan that still kept to it would have returned by
		// now.
		EXPECT_FALSE(drive_until_ready(done, 35'000'000));

		// A third IMU late, and still taken.
		add_imus(1);
		ASSERT_TRUE(drive_until_ready(done, 1'000'000));
		EXPECT_EQ(done.get(), 0);
		EXPECT_EQ(VOZ2Peer::count(), 3);
	}
}

TEST_F(Voz2ModuleTest, ReplayFlagStartsSingleMode)
{
	// These settings alone would give two instances in multi mode, so the single instance found
	// below is due to the flag.
	vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"VOZ2_MULTI_IMU", 2}});
	add_imus(2);
	const vyr_test::CommandResult r = vyr_test::voz2("start -r");
	ASSERT_EQ(r.status, 0);
	EXPECT_TRUE(_logs.contains("replay mode enabled")) << _logs.text();
	ASSERT_EQ(VOZ2Peer::count(), 1);
	VOZ2Peer peer(*VOZ2Peer::instance(0));
	EXPECT_FALSE(peer.multi_mode());
	EXPECT_TRUE(peer.replay_mode());
	EXPECT_EQ(VOZ2Peer::selector(), nullptr);
}

TEST_F(Voz2ModuleTest, NoImuInMultiModeFailsTheStart)
{
	// With no IMU advertised no pair can be made. The scan still uses its window, hence the 31 s,
	// and a start that ends without an instance returns -1 where a partial one returns 0.
	vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"VOZ2_MULTI_IMU", 1}});
	std::future<int> done = start_in_background();
	ASSERT_TRUE(drive_until_ready(done, 31'000'000));
	EXPECT_EQ(done.get(), -1);
	EXPECT_TRUE(_logs.contains("start failed (-1)")) << _logs.text();
	EXPECT_EQ(VOZ2Peer::count(), 0);
}

// Verbs -------------------------------------------------------------------------------------------

TEST_F(Voz2ModuleTest, VerbsAnswerWithTheirTexts)
{
	// Each text may appear either in the command's output or in the log, as usage texts and
	// messages take different ways out.
	struct Case {
		const char *words;
		int status;
		std::vector<const char *> texts;
	};

	// Nothing is running.
	const Case idle[] = {
		{"", 0, {"voz2", "start", "Enable replay mode", "select_instance", "Specify desired estimator instance"}},
		{"-h", 0, {"Request switch to new estimator instance"}},
		{"bogus", 0, {"unknown command"}},
		{"select_instance", 1, {"instance required"}},
		{"select_instance x", 1, {"invalid instance", "Specify desired estimator instance"}},
		{"select_instance 1x", 1, {"invalid instance"}},
		{"select_instance -1", 1, {"invalid instance"}},
		{"select_instance 1", 0, {"multi-EKF not active, unable to select instance"}},
		{"stop 9", 0, {"invalid instance 9"}},
		{"stop -1", 0, {"invalid instance -1"}},
		{"stop 2", 0, {"stopping instance 2"}},
		{"stop", 0, {"not running"}},
	};

	for (const Case &c : idle) {
		SCOPED_TRACE(c.words);
		_logs.clear();
		vyr_test::TestClockDriver clock;
		const vyr_test::CommandResult r = vyr_test::voz2(c.words);
		EXPECT_EQ(r.status, c.status);

		for (const char *text : c.texts) {
			EXPECT_TRUE((r.out.find(text) != std::string::npos) || _logs.contains(text)) << text << "\n" << r.out;
		}
	}

	// An empty slot's stop says only that.
	_logs.clear();
	{
		vyr_test::TestClockDriver clock;
		vyr_test::voz2("stop 2");
	}
	EXPECT_TRUE(_logs.contains("stopping instance 2"));
	EXPECT_FALSE(_logs.contains("stopping voz2"));

	// Running in multi mode: status and stop.
	vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"VOZ2_MULTI_IMU", 2}});
	add_imus(2);
	start_ok();
	run_for(2'000'000);

	// A second start is refused: it would run a second set of filters.
	_logs.clear();
	// Called directly, without moving the clock: the refusal must come before any scan.
	EXPECT_EQ(vyr_test::voz2("start").status, -1);
	EXPECT_TRUE(_logs.contains("already running")) << _logs.text();
	EXPECT_EQ(VOZ2Peer::count(), 2);

	_logs.clear();
	const vyr_test::CommandResult status = vyr_test::voz2("status");
	EXPECT_EQ(status.status, 0);
	const std::string out = status.out;
	const size_t selector_line = out.find("available instances: 2");
	const size_t instance0 = out.find("voz2:0 EKF dt: 0.0100s, attitude: 1, local position: 0, global position: 0");
	const size_t instance1 = out.find("voz2:1 EKF dt: 0.0100s, attitude: 1, local position: 0, global position: 0");
	// These checks are fatal because the order comparisons below mean nothing when a search
	// returned npos.
	ASSERT_NE(selector_line, std::string::npos) << out;
	ASSERT_NE(instance0, std::string::npos) << out;
	ASSERT_NE(instance1, std::string::npos) << out;
	EXPECT_LT(selector_line, instance0);
	EXPECT_LT(instance0, instance1);
	// The primary is the first instance whose status the selector saw: either, marked "*".
	for (int i = 0; i < 2; i++) {
		// Instance i uses IMU i here, as two IMUs with one magnetometer give the pairs in IMU
		// order, so the same id is expected for accelerometer and gyroscope.
		const std::string line = std::to_string(i) + ": ACC: " + std::to_string(kImuIds[i]) + ", GYRO: "
					 + std::to_string(kImuIds[i]) + ", MAG: 0, healthy, test ratio: 1.0000000 (0.00000) ";
		const bool primary = (vyr_test::latest<estimator_selector_status_s>(ORB_ID::estimator_selector_status).primary_instance == i);
		// The expected line ends in a space, followed by "*" for the primary or directly by the
		// line break. Checking for the break proves that the other instance carries no mark.
		EXPECT_NE(out.find(line + (primary ? "*" : "\n")), std::string::npos) << line << "\n" << out;
	}
	EXPECT_NE(out.find("voz2: EKF update:"), std::string::npos);
	EXPECT_NE(out.find("voz2: IMU message missed:"), std::string::npos);

	_logs.clear();
	{
		vyr_test::TestClockDriver clock;
		EXPECT_EQ(vyr_test::voz2("stop 1").status, 0);
	}
	EXPECT_TRUE(_logs.contains("stopping instance 1"));
	EXPECT_EQ(VOZ2Peer::instance(1), nullptr);
	ASSERT_NE(VOZ2Peer::instance(0), nullptr);

	_logs.clear();
	{
		vyr_test::TestClockDriver clock;
		EXPECT_EQ(vyr_test::voz2("stop").status, 0);
	}
	EXPECT_TRUE(_logs.contains("stopping voz2 selector"));
	EXPECT_TRUE(_logs.contains("stopping voz2 instance 0"));
	// Instance 1 was already stopped on its own, so stopping everything must pass over its slot
	// without a message.
	EXPECT_FALSE(_logs.contains("stopping voz2 instance 1"));
	EXPECT_EQ(VOZ2Peer::count(), 0);
}

TEST_F(Voz2ModuleTest, StatusAndSelectionDoNotWaitForARunningStart)
{
	// The third IMU never comes, which keeps the start inside its scan while the other verbs are
	// tried.
	vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"SENS_MAG_MODE", 1}, {"VOZ2_MULTI_IMU", 3}});
	add_imus(2);
	std::future<int> done = start_in_background();
	ASSERT_TRUE(vyr_test::wait_for([] { return VOZ2Peer::count() == 2; }));

	for (const char *verb : {"status", "select_instance 1"}) {
		SCOPED_TRACE(verb);
		_logs.clear();
		// Runs on the thread that moves the clock. If the verb waited for the start to finish, the
		// clock would stand still and neither would return; instead it reports the lock and
		// returns 0.
		const vyr_test::CommandResult r = vyr_test::voz2(verb);
		EXPECT_EQ(r.status, 0);
		EXPECT_TRUE(_logs.contains("module locked, try again later")) << _logs.text();
	}

	// The start must still run to its normal end, undisturbed by the two refused verbs.
	ASSERT_TRUE(drive_until_ready(done, 31'000'000));
	EXPECT_EQ(done.get(), 0);
}

// A stop ends within the module framework's time-out: 501 checks 10 ms apart.
constexpr uint64_t kStopTimeoutUs = 5'010'000;

TEST_F(Voz2ModuleTest, AStopEndsARunningStartUpScanWithinTheTimeOut)
{
	// Stopping everything leaves no instance, while stopping only number 1 also ends the scan but
	// leaves instance 0 running. The two forms log different texts.
	struct Case {
		const char *words;
		int instances_left;
		const char *text;
	};

	// In hardware-in-the-loop simulation the scan for the third IMU would last until arming.
	const Case cases[] = {
		{"stop", 0, "stopping voz2 instance 1"},
		{"stop 1", 1, "stopping instance 1"},
	};

	vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"SENS_MAG_MODE", 1}, {"VOZ2_MULTI_IMU", 3}});
	add_imus(2);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.words);
		vyr_test::publish_vehicle_status(false, true);
		std::future<int> started = start_in_background();
		ASSERT_TRUE(vyr_test::wait_for([] { return VOZ2Peer::count() == 2; }));
		EXPECT_FALSE(drive_until_ready(started, 1'000'000)) << "the scan goes on";

		_logs.clear();
		// In a thread of its own, because the stop waits on the clock that this thread has to move
		// for both commands.
		std::future<vyr_test::CommandResult> stopped = in_background(c.words);
		const bool ended = drive_until_ready(stopped, kStopTimeoutUs);

		// Runs before the fatal check below: leaving the test with the stop still waiting would
		// block in the future's destructor.
		if (!ended) {
			// Arming ends the scan, so that the test can end.
			vyr_test::publish_vehicle_status(true);
			drive_until_ready(stopped, 60'000'000);
		}

		ASSERT_TRUE(ended) << "the stop waited for the scan";
		EXPECT_EQ(stopped.get().status, 0);
		ASSERT_TRUE(drive_until_ready(started, 100'000));
		// The interrupted start returns 0, as it had made two instances before it was told to end.
		EXPECT_EQ(started.get(), 0) << "the scan keeps the instances it made";
		EXPECT_TRUE(_logs.contains(c.text)) << _logs.text();
		// Also shows that the ended scan did not make an instance again after the stop.
		EXPECT_EQ(VOZ2Peer::count(), c.instances_left);
		vyr_test::voz2_stop_all();
	}
}

/* A work item that holds its queue's thread until released. */
class QueueBlocker : public vyr::WorkItem
{
public:
	explicit QueueBlocker(const vyr::wq_config_t &config) : WorkItem("queue_blocker", config) {}
	~QueueBlocker() override { Deinit(); }

	// May be called once only, since setting a promise a second time throws.
	void release() { _release.set_value(); }
	bool running() const { return _running.load(); }

private:
	void Run() override
	{
		// Set before the wait, so running() turning true means the queue's thread is occupied from
		// here on.
		_running.store(true);
		_released.wait();
	}

	std::atomic<bool> _running{false};
	std::promise<void> _release;
	// Built from _release, which therefore has to be declared before it. A shared future stays
	// ready once released, so a later Run returns at once.
	std::shared_future<void> _released{_release.get_future()};
};

TEST_F(Voz2ModuleTest, AnInstanceWhoseQueueNeverGetsToItIsKeptAndTheStopSaysSo)
{
	vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"VOZ2_MULTI_IMU", 2}});
	add_imus(2);
	start_ok();
	run_for(100'000);
	ASSERT_EQ(VOZ2Peer::count(), 2);

	// Instance 0's queue thread is held by another item.
	const int imu = VOZ2Peer(*VOZ2Peer::instance(0)).imu_instance();
	QueueBlocker blocker(vyr::ins_instance_to_wq(static_cast<uint8_t>(imu)));
	blocker.ScheduleNow();
	// The stop may only begin once the thread is really held; otherwise instance 0 could get its
	// turn first and end normally.
	ASSERT_TRUE(vyr_test::wait_for([&] { return blocker.running(); }));

	_logs.clear();
	std::future<vyr_test::CommandResult> stopped = in_background("stop");
	// Twice the time-out, 10.02 s, leaves room for the wait on the held instance and for the rest
	// of the stop.
	const bool ended = drive_until_ready(stopped, 2 * kStopTimeoutUs);
	// Released before any fatal check, so that a failure does not leave the queue's thread held.
	blocker.release();

	if (!ended) {
		drive_until_ready(stopped, 60'000'000);
	}

	ASSERT_TRUE(ended) << "the stop waited for the held queue";
	EXPECT_EQ(stopped.get().status, -1);
	EXPECT_TRUE(_logs.contains("Module did not respond to stop request")) << _logs.text();
	EXPECT_NE(VOZ2Peer::instance(0), nullptr) << "kept: its queue may still run it";
	// Instance 1 runs on the queue of the other IMU, so the held queue does not keep it from
	// ending.
	EXPECT_EQ(VOZ2Peer::instance(1), nullptr);
	EXPECT_EQ(VOZ2Peer::selector(), nullptr);

	// Once the queue runs again, a second stop ends it.
	_logs.clear();
	{
		vyr_test::TestClockDriver clock;
		EXPECT_EQ(vyr_test::voz2("stop").status, 0);
	}
	EXPECT_TRUE(_logs.contains("stopping voz2 instance 0")) << _logs.text();
	EXPECT_EQ(VOZ2Peer::count(), 0);
}

// Commands ----------------------------------------------------------------------------------------

class Voz2CommandTest : public Voz2ModuleTest
{
protected:
	// Gives each command test one settled instance that has run for 2 s, with the acknowledgement
	// topic emptied.
	void SetUp() override
	{
		Voz2ModuleTest::SetUp();
		vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"VOZ2_MULTI_IMU", 1}});
		add_imus(1);
		start_ok();
		run_for(2'000'000);
		vehicle_command_ack_s stale;

		// Drains older acknowledgements, which send would otherwise count as answers to its own
		// command.
		while (_acks.update(&stale)) {}
	}

	/* Sends the command from system 42, component 17, lets one cycle run; the acks. */
	std::vector<vehicle_command_ack_s> send(uint32_t command, std::initializer_list<double> params)
	{
		// Takes at most seven values in the order param1 to param7; those left out stay NAN,
		// meaning not given. So {1.0} fills param1 only.
		vehicle_command_s cmd{};
		cmd.command = command;
		cmd.source_system = 42;
		cmd.source_component = 17;
		cmd.target_system = 1;
		float *floats[] = {&cmd.param1, &cmd.param2, &cmd.param3, &cmd.param4};
		double values[7] {NAN, NAN, NAN, NAN, NAN, NAN, NAN};
		int i = 0;

		for (double p : params) {
			values[i++] = p;
		}

		for (int k = 0; k < 4; k++) {
			*floats[k] = static_cast<float>(values[k]);
		}

		// Parameters 5 and 6 carry latitude and longitude and are passed on as double. The others
		// are cut to float, which would be too coarse for coordinates.
		cmd.param5 = values[4];
		cmd.param6 = values[5];
		cmd.param7 = static_cast<float>(values[6]);
		vyr_test::publish_command(cmd);
		// Long enough for the instance to take the command and for the topics read afterwards to
		// show its effect.
		run_for(20'000);

		std::vector<vehicle_command_ack_s> acks;
		vehicle_command_ack_s ack;

		while (_acks.update(&ack)) {
			acks.push_back(ack);
		}

		return acks;
	}

	static void expect_single_ack(const std::vector<vehicle_command_ack_s> &acks, uint32_t command, uint8_t result)
	{
		// Fatal, as the element is read below. More than one answer is as wrong as none.
		ASSERT_EQ(acks.size(), 1u);
		EXPECT_EQ(acks[0].command, command);
		EXPECT_EQ(acks[0].result, result);
		// The answer goes back to the sender, so the source ids set by send return as the target
		// ids.
		EXPECT_EQ(acks[0].target_system, 42);
		EXPECT_EQ(acks[0].target_component, 17);
		EXPECT_FALSE(acks[0].from_external);
		EXPECT_EQ(acks[0].result_param1, 0);
		EXPECT_EQ(acks[0].result_param2, 0);
		EXPECT_NE(acks[0].timestamp, 0u);
	}

	vEDO::Subscription _acks{ORB_ID(vehicle_command_ack)};
};

TEST_F(Voz2CommandTest, GlobalOriginIsSetAndReported)
{
	// Before this the filter has no global reference; afterwards the local position must carry the
	// new one.
	const auto acks = send(vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN,
			       {NAN, NAN, NAN, NAN, 46.5123456789, 6.6123456789, 400.25});
	expect_single_ack(acks, vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN,
			  vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_TRUE(_logs.contains("0 - New NED origin (LLA): 46.5123456789, 6.6123456789, 400.250")) << _logs.text();

	const vehicle_local_position_s lpos = vyr_test::latest<vehicle_local_position_s>(ORB_ID::estimator_local_position);
	EXPECT_TRUE(lpos.xy_global);
	// A tolerance of 1e-9 degrees is about 0.1 mm on the ground, so a coordinate that passed
	// through float anywhere would fail.
	EXPECT_NEAR(lpos.ref_lat, 46.5123456789, 1e-9);
	EXPECT_NEAR(lpos.ref_lon, 6.6123456789, 1e-9);
	EXPECT_FLOAT_EQ(lpos.ref_alt, 400.25f);

	// Without an altitude the origin is still set; the text shows altitude 0.
	_logs.clear();
	send(vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN, {NAN, NAN, NAN, NAN, 46.6, 6.7, NAN});
	EXPECT_TRUE(_logs.contains("0 - New NED origin (LLA): 46.6000000000, 6.7000000000, 400.250")) << _logs.text();

	// An impossible latitude fails.
	_logs.clear();
	const auto failed = send(vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN, {NAN, NAN, NAN, NAN, 95.0, 6.7, 400.0});
	expect_single_ack(failed, vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN,
			  vehicle_command_ack_s::VEHICLE_CMD_RESULT_FAILED);
	EXPECT_TRUE(_logs.contains("0 - Failed to set new NED origin (LLA): 95.0000000000, 6.7000000000, 400.000")) << _logs.text();
}

TEST_F(Voz2CommandTest, ExternalPositionNeedsDelayAndCoordinates)
{
	// The latitude is missing, which is answered as temporarily rejected. The impossible latitude
	// at the end of the test is complete input that the filter cannot use, and is answered as
	// failed.
	expect_single_ack(send(vehicle_command_s::VEHICLE_CMD_EXTERNAL_POSITION_ESTIMATE, {NAN, 0.2, 3.0, NAN, NAN, 6.6, 400.0}),
			  vehicle_command_s::VEHICLE_CMD_EXTERNAL_POSITION_ESTIMATE,
			  vehicle_command_ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);

	expect_single_ack(send(vehicle_command_s::VEHICLE_CMD_EXTERNAL_POSITION_ESTIMATE, {NAN, 0.2, 0.0, NAN, 46.5, 6.6, 400.0}),
			  vehicle_command_s::VEHICLE_CMD_EXTERNAL_POSITION_ESTIMATE, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);

	const vehicle_local_position_s lpos = vyr_test::latest<vehicle_local_position_s>(ORB_ID::estimator_local_position);
	EXPECT_TRUE(lpos.xy_global) << "the first external position also sets the origin";
	EXPECT_NEAR(lpos.ref_lat, 46.5, 1e-7);

	expect_single_ack(send(vehicle_command_s::VEHICLE_CMD_EXTERNAL_POSITION_ESTIMATE, {NAN, 0.2, 1.0, NAN, 95.0, 6.6, 400.0}),
			  vehicle_command_s::VEHICLE_CMD_EXTERNAL_POSITION_ESTIMATE, vehicle_command_ack_s::VEHICLE_CMD_RESULT_FAILED);
}

// Needs no running module: the conversion is a plain function from command to observation, so
// exact values can be compared.
TEST(Voz2ExternalPosition, DelayIsLimitedAndAccuracyDefaults)
{
	// The observation time is the command's time less the delay, held between 0 and 15 s. From 100
	// s, a delay of 20 gives 85 s, 2.5 gives 97.5 s and -1 gives 100 s. An accuracy that is zero,
	// negative, NAN or tiny such as 1e-8 becomes 50, while 4 is kept.
	struct Case {
		float delay_s;
		float accuracy;
		uint64_t observation_us;
		float accuracy_used;
	};

	const uint64_t t = 100'000'000;
	const Case cases[] = {
		{20.f, 0.f, t - 15'000'000, 50.f},
		{2.5f, 4.f, t - 2'500'000, 4.f},
		{-1.f, NAN, t, 50.f},
		{0.f, -3.f, t, 50.f},
		{0.f, 1e-8f, t, 50.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.delay_s);
		vehicle_command_s cmd{};
		cmd.timestamp = t;
		cmd.param2 = c.delay_s;
		cmd.param3 = c.accuracy;
		cmd.param5 = 46.5;
		cmd.param6 = 6.6;
		const ExternalPositionObservation obs = external_position_observation(cmd);
		EXPECT_TRUE(obs.valid);
		EXPECT_EQ(obs.timestamp_us, c.observation_us);
		EXPECT_EQ(obs.accuracy, c.accuracy_used);
	}

	vehicle_command_s cmd{};
	cmd.param2 = 1.f;
	cmd.param5 = NAN;
	cmd.param6 = 6.6;
	// One missing coordinate is enough to make the observation invalid, even with a good longitude
	// and delay.
	EXPECT_FALSE(external_position_observation(cmd).valid);
}

TEST_F(Voz2CommandTest, ExternalHeadingIsTakenOrRefusedWithoutAValue)
{
	// All three values are NAN, so param3, the heading, is missing and there is nothing to apply.
	expect_single_ack(send(vehicle_command_s::VEHICLE_CMD_EXTERNAL_ATTITUDE_ESTIMATE, {NAN, NAN, NAN}),
			  vehicle_command_s::VEHICLE_CMD_EXTERNAL_ATTITUDE_ESTIMATE,
			  vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED);

	// Read before the command, as the counter may already have moved during alignment.
	const uint8_t resets_before = vyr_test::latest<vehicle_attitude_s>(ORB_ID::estimator_attitude).quat_reset_counter;
	expect_single_ack(send(vehicle_command_s::VEHICLE_CMD_EXTERNAL_ATTITUDE_ESTIMATE, {NAN, NAN, 90.0}),
			  vehicle_command_s::VEHICLE_CMD_EXTERNAL_ATTITUDE_ESTIMATE, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);

	const vehicle_local_position_s lpos = vyr_test::latest<vehicle_local_position_s>(ORB_ID::estimator_local_position);
	// The command gives degrees and the topic radians: 90 becomes about 1.5708.
	EXPECT_NEAR(lpos.heading, static_cast<float>(M_PI_2), 0.02f);
	const vehicle_attitude_s attitude = vyr_test::latest<vehicle_attitude_s>(ORB_ID::estimator_attitude);
	// Exactly one reset is expected. The cast keeps the comparison right when the 8-bit counter
	// wraps from 255 to 0.
	EXPECT_EQ(attitude.quat_reset_counter, static_cast<uint8_t>(resets_before + 1));

	VOZ2Peer peer(*VOZ2Peer::instance(0));
	const estimator::filter_control_status_u control = peer.ekf().control_status();
	EXPECT_TRUE(control.flags.yaw_align);
	EXPECT_TRUE(control.flags.yaw_manual);
	EXPECT_FALSE(control.flags.mag_heading_consistent);
}

TEST_F(Voz2CommandTest, ExternalHeadingWithoutAccuracyCountsAsTwentyDegrees)
{
	// Not yet aligned in yaw: the heading is set directly with the accuracy's variance.
	VOZ2Peer peer(*VOZ2Peer::instance(0));
	ASSERT_FALSE(peer.ekf().control_status().flags.yaw_align);

	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_EXTERNAL_ATTITUDE_ESTIMATE;
	cmd.param3 = 45.f;
	// The accuracy is left out, so the default of 20 degrees applies.
	cmd.param7 = NAN;
	// Published directly, not through send, because send also publishes IMU data and the filter
	// steps that follow would change the variance checked here.
	vyr_test::publish_command(cmd);

	// The command is taken in the cycle before the filter step: look right after it by running
	// a cycle that has no IMU record (the watchdog's).
	vyr_test_clock_advance(100'000);
	vyr_test::settle_voz2_queues();
	// 20 degrees are 0.349066 rad, so the variance is about 0.12185.
	EXPECT_NEAR(peer.ekf().stateCovariance(2, 2), 0.349066f * 0.349066f, 1e-6f);
}

TEST_F(Voz2CommandTest, ExternalWindIsTakenOnTheGroundOnly)
{
	// In the air the filter's own wind stands.
	vyr_test::publish_vehicle_status(true);
	// Time for the filter to take the armed state as being in the air, which the check below
	// confirms before the command goes out.
	run_for(500'000);
	VOZ2Peer peer(*VOZ2Peer::instance(0));
	ASSERT_TRUE(peer.ekf().control_status().flags.in_air);
	// The command is acknowledged as accepted although the wind is not taken, so the answer alone
	// does not show whether it had an effect.
	expect_single_ack(send(vehicle_command_s::VEHICLE_CMD_EXTERNAL_WIND_ESTIMATE, {5.0, 1.0, 90.0, 10.0}),
			  vehicle_command_s::VEHICLE_CMD_EXTERNAL_WIND_ESTIMATE, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_EQ(peer.ekf().getWindVelocity().norm(), 0.f);
	EXPECT_FALSE(peer.ekf().externalWindInitialised());
	EXPECT_EQ(vyr_test::latest<wind_s>(ORB_ID::estimator_wind).timestamp, 0u) << "no wind to publish";

	// On the ground: wind from the east (90 degrees) blows towards the west.
	vyr_test::publish_vehicle_status(false);
	run_for(500'000);
	ASSERT_FALSE(peer.ekf().control_status().flags.in_air);
	expect_single_ack(send(vehicle_command_s::VEHICLE_CMD_EXTERNAL_WIND_ESTIMATE, {5.0, 1.0, 90.0, 10.0}),
			  vehicle_command_s::VEHICLE_CMD_EXTERNAL_WIND_ESTIMATE, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
	// The direction says where the wind comes from, so the vector is reversed: a speed of 5 from
	// 90 degrees gives north -5 cos 90 = 0 and east -5 sin 90 = -5.
	const wind_s wind = vyr_test::latest<wind_s>(ORB_ID::estimator_wind);
	EXPECT_NEAR(wind.windspeed_north, 0.f, 1e-4f);
	EXPECT_NEAR(wind.windspeed_east, -5.f, 1e-4f);
}

TEST_F(Voz2CommandTest, OtherCommandsGetNoAnswer)
{
	// For a command it does not handle the module stays silent; it does not even answer that the
	// command is unsupported.
	EXPECT_TRUE(send(400, {1.0}).empty());
	EXPECT_TRUE(send(176, {1.0, 4.0}).empty());
}

} // namespace
