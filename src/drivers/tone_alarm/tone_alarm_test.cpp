// The tone alarm driver on hp_default, driven by the test clock: the buzzer pin's history against
// the notes Tunes gives, interrupting and queued requests, invalid tunes, the circuit breaker.

#include "ToneAlarm.hpp"

#include <lib/circuit_breaker/circuit_breaker.h>
#include <lib/parameters/param.h>
#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/topic_watch.h>
#include <support/work_queue_probe.h>
#include <timer_config.h>
#include <vEDO/Publication.hpp>
#include <vyr/clock.h>
#include <vyr/tim_model.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

extern "C" int tone_alarm_main(int argc, char *argv[]);

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

struct Edge {
	uint64_t time_us;
	bool level;
	bool operator==(const Edge &o) const { return time_us == o.time_us && level == o.level; }
};

std::ostream &operator<<(std::ostream &os, const Edge &e)
{
	return os << (e.level ? "on@" : "off@") << e.time_us;
}

// The buzzer edges a tune should make when it starts at start_us, from a Tunes of the driver's
// defaults; stops after until_us (a repeating tune). end_us: when the tune is over.
std::vector<Edge> expected_edges(uint8_t tune_id, uint64_t start_us, uint64_t until_us, uint64_t *end_us = nullptr)
{
	Tunes tunes{4, Tunes::NoteMode::NORMAL, 4, 120};
	tune_control_s request{};
	request.tune_id = tune_id;
	request.volume = tune_control_s::VOLUME_LEVEL_DEFAULT;
	EXPECT_EQ(tunes.set_control(request), Tunes::ControlResult::Success);
	std::vector<Edge> edges;
	uint64_t t = start_us;
	unsigned frequency, duration, silence;

	while (t < until_us && tunes.get_next_note(frequency, duration, silence) == Tunes::Status::Continue) {
		if (frequency != 0) {
			edges.push_back({t, true});
			edges.push_back({t + duration, false});
		}

		t += duration + silence;
	}

	if (end_us != nullptr) {
		*end_us = t;
	}

	return edges;
}

class ToneAlarmDriverTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		static bool once = false;

		if (!once) {
			once = true;
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
		}
	}

	void SetUp() override
	{
		vyr_tim_model_reset();
		// A request with timestamp 0 is ignored: begin after time 0, and leave no request of an
		// earlier test for the new driver to find on the topic.
		vyr_test_clock_advance(1000);

		for (unsigned i = 0; i < tune_control_s::ORB_QUEUE_LENGTH; i++) {
			_pub.publish(tune_control_s{});
		}

		ASSERT_EQ(command("start").status, 0);
		// A new subscriber reads the queued records one per run, 100 ms apart.
		run_until(hrt_absolute_time() + tune_control_s::ORB_QUEUE_LENGTH * ToneAlarm::kRetryIntervalUs);
		ASSERT_TRUE(edges().empty());
		_lines.clear();
	}

	void TearDown() override
	{
		if (ToneAlarm::get_instance() != nullptr) {
			vyr_test::TestClockDriver clock;
			EXPECT_EQ(command("stop").status, 0);
		}

		vyr_tim_model_reset();
	}

	vyr_test::CommandResult command(const std::string &words)
	{
		return vyr_test::run_entry(tone_alarm_main, "tone_alarm", words);
	}

	void request(uint8_t tune_id, bool tune_override = false)
	{
		tune_control_s r{};
		r.tune_id = tune_id;
		r.tune_override = tune_override;
		r.volume = tune_control_s::VOLUME_LEVEL_DEFAULT;
		r.timestamp = hrt_absolute_time();
		_pub.publish(r);
		ASSERT_TRUE(_probe.flush());
	}

	// Moves the clock to end_us, stopping at every timer event and letting the queue run what
	// that event started before time goes on.
	void run_until(uint64_t end_us)
	{
		for (uint64_t now = hrt_absolute_time(); now < end_us; now = hrt_absolute_time()) {
			// The clock's events are in its own time, ahead of the timer's by a constant.
			const uint64_t next_event = vyr_test_clock_next_event();
			const uint64_t offset = vyr_clock_us() - now;
			const uint64_t next = next_event == UINT64_MAX ? UINT64_MAX : next_event - offset;
			const uint64_t to = std::min(std::max(next, now + 1), end_us);
			vyr_test_clock_advance(to - now);
			ASSERT_TRUE(_probe.flush());
		}
	}

	// Buzzer edges recorded since from_us, in the time of the high-resolution timer (the pin
	// model keeps the platform clock's, which runs ahead of it by a constant).
	std::vector<Edge> edges(uint64_t from_us = 0)
	{
		const uint64_t offset = vyr_clock_us() - hrt_absolute_time();
		vyr_gpio_edge raw[VYR_GPIO_HISTORY_MAX];
		const size_t n = vyr_gpio_model_history(GPIO_TONE_ALARM_GPIO, raw, VYR_GPIO_HISTORY_MAX);
		std::vector<Edge> out;

		for (size_t i = 0; i < n && i < VYR_GPIO_HISTORY_MAX; i++) {
			if (raw[i].time_us - offset >= from_us) {
				out.push_back({raw[i].time_us - offset, raw[i].level});
			}
		}

		return out;
	}

	vyr_test::WorkQueueProbe _probe{vyr::wq_configurations::hp_default};
	vEDO::Publication<tune_control_s> _pub{ORB_ID(tune_control)};
	vyr_test::LogLines _lines;
};

TEST_F(ToneAlarmDriverTest, NotesSwitchTheBuzzerAtTheTimesTunesGives)
{
	// Notes with silences, a legato run (no gap: the next note starts as the last one stops),
	// pauses, a repeating tune.
	for (uint8_t tune_id : {3, 1, 10, 17, 2}) {
		SCOPED_TRACE(testing::Message() << "tune " << int(tune_id));
		const uint64_t start = hrt_absolute_time();
		uint64_t end = 0;
		const uint64_t until = start + 3'000'000;
		const std::vector<Edge> expected = expected_edges(tune_id, start, until, &end);
		ASSERT_FALSE(expected.empty());
		const uint64_t stop_at = std::min(end + 1000, until);
		request(tune_id);
		run_until(stop_at);

		const std::vector<Edge> seen = edges(start);
		std::vector<Edge> wanted;

		for (const Edge &e : expected) {
			if (e.time_us <= stop_at) {
				wanted.push_back(e);
			}
		}

		// A legato note's end and the next note's start fall at one time: the pin is switched
		// off and on again there, or simply left on (then neither edge is recorded).
		for (size_t i = 1; i + 1 < wanted.size(); i++) {
			const bool joint = !wanted[i].level && wanted[i + 1].level && wanted[i].time_us == wanted[i + 1].time_us;

			if (joint && (i >= seen.size() || !(seen[i] == wanted[i]))) {
				wanted.erase(wanted.begin() + static_cast<long>(i), wanted.begin() + static_cast<long>(i) + 2);
				i--;
			}
		}

		EXPECT_EQ(seen, wanted);
		if (end < until) {
			EXPECT_FALSE(vyr_gpio_model_pin(GPIO_TONE_ALARM_GPIO).level) << "silent after the tune";
		}

		request(tune_control_s::TUNE_ID_STOP, true);
		EXPECT_FALSE(vyr_gpio_model_pin(GPIO_TONE_ALARM_GPIO).level);
		run_until(hrt_absolute_time() + 1'000'000);
	}
}

TEST_F(ToneAlarmDriverTest, AnOverrideStopsTheNoteAtOnceAndStartsTheNewTune)
{
	// The arming warning: one long note that may not be interrupted without override.
	const uint64_t start = hrt_absolute_time();
	request(tune_control_s::TUNE_ID_ARMING_WARNING);
	run_until(start + 500'000);
	ASSERT_TRUE(vyr_gpio_model_pin(GPIO_TONE_ALARM_GPIO).level);

	const uint64_t at = hrt_absolute_time();
	uint64_t end = 0;
	std::vector<Edge> expected{{at, false}};
	const std::vector<Edge> tune = expected_edges(tune_control_s::TUNE_ID_NOTIFY_POSITIVE, at, UINT64_MAX, &end);
	expected.insert(expected.end(), tune.begin(), tune.end());
	request(tune_control_s::TUNE_ID_NOTIFY_POSITIVE, true);
	run_until(end + 4'000'000);

	EXPECT_EQ(edges(at), expected) << "the long note ends at once; the new tune plays, nothing of the old one after";
}

TEST_F(ToneAlarmDriverTest, ARequestThatMayNotInterruptIsPublishedAgainEvery100msUntilTheTuneEnds)
{
	const uint64_t start = hrt_absolute_time();
	uint64_t first_end = 0;
	const std::vector<Edge> first = expected_edges(tune_control_s::TUNE_ID_ARMING_WARNING, start, UINT64_MAX, &first_end);
	request(tune_control_s::TUNE_ID_ARMING_WARNING);
	run_until(start + 500'000);

	vyr_test::TopicRecorder<tune_control_s> published{ORB_ID(tune_control)};
	request(tune_control_s::TUNE_ID_NOTIFY_POSITIVE);
	run_until(first_end + 2'000'000);

	// The test's request, then the driver's copies of it.
	const std::vector<tune_control_s> records = published.take();
	ASSERT_GE(records.size(), 3u);

	for (size_t i = 1; i < records.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(records[i].tune_id, tune_control_s::TUNE_ID_NOTIFY_POSITIVE);
		EXPECT_FALSE(records[i].tune_override);
		EXPECT_EQ(records[i].timestamp - records[i - 1].timestamp, i == 1 ? 0u : ToneAlarm::kRetryIntervalUs);
	}

	EXPECT_LE(records.back().timestamp, first_end) << "no copies once the first tune is over";
	EXPECT_GT(records.back().timestamp + ToneAlarm::kRetryIntervalUs, first_end);

	// The first tune played whole; the second began at the first retry after it.
	const uint64_t second_start = records.back().timestamp + ToneAlarm::kRetryIntervalUs;
	std::vector<Edge> expected = first;
	const std::vector<Edge> second = expected_edges(tune_control_s::TUNE_ID_NOTIFY_POSITIVE, second_start, UINT64_MAX);
	expected.insert(expected.end(), second.begin(), second.end());
	EXPECT_EQ(edges(start), expected);
}

TEST_F(ToneAlarmDriverTest, ANewerRequestReplacesOneWaitingForTheTuneToEnd)
{
	// Two requests wait for the arming warning to end; the newer one is what plays after it.
	// Copies of the older one, republished behind the newer, used to take turns with it, so
	// either could win.
	struct Case {
		const char *name;
		uint8_t older;
		uint8_t newer;
		uint64_t gap_us; // from the older request to the newer
	};
	const Case cases[] = {
		{"a tune, replaced by another at once", tune_control_s::TUNE_ID_NOTIFY_POSITIVE, tune_control_s::TUNE_ID_NOTIFY_NEGATIVE, 0},
		{"a tune, replaced by a stop after retries", tune_control_s::TUNE_ID_NOTIFY_POSITIVE, tune_control_s::TUNE_ID_STOP, 250'000},
		{"a stop, replaced by a tune after retries", tune_control_s::TUNE_ID_STOP, tune_control_s::TUNE_ID_NOTIFY_NEGATIVE, 250'000},
		{"a stop, replaced by a tune between retries", tune_control_s::TUNE_ID_STOP, tune_control_s::TUNE_ID_NOTIFY_NEGATIVE, 30'000},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const uint64_t start = hrt_absolute_time();
		uint64_t first_end = 0;
		(void)expected_edges(tune_control_s::TUNE_ID_ARMING_WARNING, start, UINT64_MAX, &first_end);
		request(tune_control_s::TUNE_ID_ARMING_WARNING);
		run_until(start + 500'000);

		vyr_test::TopicRecorder<tune_control_s> published{ORB_ID(tune_control)};
		request(c.older);
		run_until(hrt_absolute_time() + c.gap_us);
		const uint64_t newer_at = hrt_absolute_time();
		request(c.newer);
		run_until(first_end + 2'000'000);

		const std::vector<tune_control_s> records = published.take();
		EXPECT_EQ(std::count_if(records.begin(), records.end(), [&](const tune_control_s & r) {
			return r.timestamp > newer_at && r.tune_id != c.newer;
		}), 0) << "copies of the replaced request after the newer one";

		const std::vector<Edge> after = edges(first_end);

		if (c.newer == tune_control_s::TUNE_ID_STOP) {
			EXPECT_TRUE(after.empty()) << (after.empty() ? Edge{} : after.front());

		} else {
			ASSERT_FALSE(after.empty()) << "the newer tune never played";
			EXPECT_LE(after.front().time_us, first_end + ToneAlarm::kRetryIntervalUs);
			EXPECT_EQ(after, expected_edges(c.newer, after.front().time_us, UINT64_MAX));
		}
	}
}

TEST_F(ToneAlarmDriverTest, AnInvalidTuneIsReportedAndChangesNothing)
{
	const uint64_t start = hrt_absolute_time();
	uint64_t end = 0;
	const std::vector<Edge> expected = expected_edges(tune_control_s::TUNE_ID_STARTUP, start, UINT64_MAX, &end);
	request(tune_control_s::TUNE_ID_STARTUP);
	run_until(start + 300'000);

	vyr_test::TopicRecorder<tune_control_s> published{ORB_ID(tune_control)};
	request(tune_control_s::NUMBER_OF_TUNES, true);
	EXPECT_TRUE(_lines.contains("Invalid tune: 20")) << _lines.text();
	run_until(end + 500'000);

	EXPECT_EQ(edges(start), expected) << "the start-up tune played on, whole";
	EXPECT_EQ(published.take().size(), 1u) << "the invalid request is not retried";
}

TEST_F(ToneAlarmDriverTest, StoppingTheDriverSilencesTheBuzzer)
{
	request(tune_control_s::TUNE_ID_ARMING_WARNING);
	run_until(hrt_absolute_time() + 200'000);
	ASSERT_TRUE(vyr_gpio_model_pin(GPIO_TONE_ALARM_GPIO).level);
	EXPECT_NE(command("status").out.find("playing"), std::string::npos);

	{
		vyr_test::TestClockDriver clock;
		EXPECT_EQ(command("stop").status, 0);
	}

	EXPECT_EQ(ToneAlarm::get_instance(), nullptr);
	EXPECT_FALSE(vyr_gpio_model_pin(GPIO_TONE_ALARM_GPIO).level);
}

TEST_F(ToneAlarmDriverTest, TheBuzzerCircuitBreakerStopsTheDriverAtItsFirstRun)
{
	{
		vyr_test::TestClockDriver clock;
		ASSERT_EQ(command("stop").status, 0);
	}

	const param_t breaker = param_find("CBRK_BUZZER");
	int32_t value = CBRK_BUZZER_KEY;
	ASSERT_EQ(param_set(breaker, &value), 0);
	ASSERT_EQ(command("start").status, 0);
	ASSERT_TRUE(vyr_test::wait_for([] { return ToneAlarm::get_instance() == nullptr; }));
	value = 0;
	ASSERT_EQ(param_set(breaker, &value), 0);

	request(tune_control_s::TUNE_ID_ERROR);
	run_until(hrt_absolute_time() + 500'000);
	EXPECT_TRUE(edges().empty()) << "nothing played";
}

} // namespace
