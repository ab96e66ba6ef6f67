// The logger module in this process: events in the full and the mission log, the logging
// commands and the live log stream, when logging starts and stops in each mode, the load prints.
#include "logger.h"
#include "stream_station_test_support.h"

#include <support/command.h>
#include <support/vori_reader.h>
#include <support/wait_for.h>
#include <vfs/vfs_test_support.h>

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/logger_status.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/vEDO.h>
#include <vyr/sdcard_model.h>
#include <vyr/tim.h>
#include <vyr_platform_common/events.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// Drives the logger through its command entry point and judges it by what comes out: VORi files
// parsed from a temporary card, streamed chunks, command acknowledgements, console text and the
// status report. A global environment first brings up the clock, vEDO and the parameters for the
// whole process. Test inputs are published as topics, the logger task picks them up in its own
// passes, and the tests poll for the visible effect with a time limit. Parameters and the last
// published topic values outlast a single test or logger run, so the fixture and the input helper
// put them back to known values before a logger starts.
extern "C" int logger_main(int argc, char *argv[]);

namespace
{

// The real clock: the logger task runs on its timer.
struct RealClockEnvironment : ::testing::Environment {
	void SetUp() override
	{
		vyr_tim2_reset();
		hrt_init();
		// A fatal failure in a global environment's SetUp makes GoogleTest skip the tests, so none
		// runs without a working vEDO.
		ASSERT_EQ(vedo_start(), 0);
		param_init();
	}
};

// The call runs during static initialisation, before main can start the tests. GoogleTest takes
// ownership of the object, so nothing here may delete it; the variable exists just to have the
// call made.
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new RealClockEnvironment);

// Takes the arguments by value because argv points into the strings' own writable storage. Those
// pointers end with this call.
int logger(std::vector<std::string> args)
{
	std::vector<char *> argv;

	for (std::string &a : args) { argv.push_back(a.data()); }

	// argv[argc] is null, as for a C main; argc is taken from args and does not count this entry.
	argv.push_back(nullptr);
	return logger_main(static_cast<int>(args.size()), argv.data());
}

// The event records of a log: (id, sequence) in file order.
std::vector<std::pair<uint32_t, uint16_t>> events_of(const vori_test::Log &log)
{
	// Stays at UINT16_MAX, the header's MSG_ID_INVALID, when the log has no event subscription, so
	// that ordinary records do not match. With several event subscriptions the last one visited
	// counts.
	uint16_t event_id = UINT16_MAX;

	for (const auto &a : log.subscriptions()) {
		if (a.second.first == "event") { event_id = a.first; }
	}

	std::vector<std::pair<uint32_t, uint16_t>> out;

	for (size_t i : log.indexes('D')) {
		const std::vector<uint8_t> &b = log.messages[i].body;

		// A record's body starts with its two-byte message id. An event record must have at least
		// 16 bytes: the event id is at 10 to 13 and the sequence at 14 and 15, both little endian.
		// Bytes 78 56 34 12 (hex) give the id 0x12345678. The cast of the top byte keeps a value
		// of 128 or more from being shifted into the sign bit of an int.
		if (vori_test::u16(&b[0]) == event_id) {
			const uint32_t id = b[10] | (b[11] << 8) | (b[12] << 16) | (static_cast<uint32_t>(b[13]) << 24);
			out.emplace_back(id, vori_test::u16(&b[14]));
		}
	}

	return out;
}

// Both logs are fed by the same five events. The internal level decides where an event goes, which
// is why two rows pair a severe external level with a low or disabled internal one. An event left
// out of a log must not leave a hole in that log's sequence numbers either, or a reader would take
// it for a loss.
TEST(LoggerModule, EventsSkipDisabledOnesAndTheMissionLogKeepsTheSevereOnes)
{
	vfs_test::TempRoot root;
	ASSERT_EQ(vyr_mkdir("/fs", 0777), 0);
	ASSERT_EQ(vyr_mkdir("/fs/microsd", 0777), 0);
	const int32_t mission = 1;
	ASSERT_EQ(param_set(param_find("SDLOG_MISSION"), &mission), 0);

	// Published before the start: without a mode option the logger records while armed, so it
	// opens both logs without further input.
	vehicle_status_s status{};
	status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	status.timestamp = hrt_absolute_time();
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID::vehicle_status};
	ASSERT_TRUE(status_pub.publish(status));

	// Events are flowing before the logger starts, as they are after a boot.
	events::send(events::ID("t_before"), events::LogLevel::Info, "before");
	ASSERT_EQ(logger({"logger", "start", "-m", "file"}), 0);
	const std::string full = root.path() + "/fs/microsd/log/sess100/log100.vori";
	const std::string mission_log = root.path() + "/fs/microsd/mission_log/sess100/log100.vori";
	ASSERT_TRUE(vyr_test::wait_for([&] { return std::filesystem::exists(full) && std::filesystem::exists(mission_log); },
				       20000));

	// The small mission buffer holds little: send once its header is on the card.
	ASSERT_TRUE(vyr_test::wait_for([&] {
		for (const auto &a : vori_test::parse_file(mission_log).subscriptions()) {
			if (a.second.first == "event") { return true; }
		}

		return false;
	}, 20000));

	using events::LogLevel;
	const struct {
		const char *name;
		LogLevel external, internal;
	} sent[] = {
		{"t_info", LogLevel::Info, LogLevel::Info},          // full only
		{"t_disabled", LogLevel::Error, LogLevel::Disabled}, // nowhere
		{"t_warning", LogLevel::Warning, LogLevel::Warning}, // both
		{"t_notice", LogLevel::Critical, LogLevel::Notice},  // full only
		{"t_error", LogLevel::Error, LogLevel::Error},       // both
	};

	for (const auto &e : sent) {
		events::send(events::ID(e.name), {e.external, e.internal}, e.name);
	}

	// A logger_status published after the events comes from a pass that has read them.
	const uint64_t sent_at = hrt_absolute_time();
	vEDO::Subscription status_sub{ORB_ID::logger_status};
	ASSERT_TRUE(vyr_test::wait_for([&] {
		logger_status_s s{};
		return status_sub.copy(&s) && s.timestamp > sent_at;
	}, 20000));
	// The files are parsed from here on as finished logs, so the logger has to be stopped first.
	ASSERT_EQ(logger({"logger", "stop"}), 0);

	const vori_test::Log full_log = vori_test::parse_file(full);
	// The logger's own events (the file it opened) come before these.
	std::vector<std::pair<uint32_t, uint16_t>> full_events;

	for (const auto &e : events_of(full_log)) {
		// t_before is dropped from the comparison whether or not the log holds it, so the test
		// makes no demand on events sent before the start.
		if (e.first != events::ID("logger_open_file_sess") && e.first != events::ID("t_before")) {
			full_events.push_back(e);
		}
	}

	const std::vector<uint32_t> full_ids = {events::ID("t_info"), events::ID("t_warning"), events::ID("t_notice"),
						events::ID("t_error")
					       };
	ASSERT_EQ(full_events.size(), full_ids.size());

	for (size_t i = 0; i < full_events.size(); i++) {
		EXPECT_EQ(full_events[i].first, full_ids[i]);

		if (i > 0) {
			// The cast makes the difference wrap like the counter: from 65535 to 0 it is -65535,
			// which becomes 1. t_disabled was sent between t_info and t_warning, so a difference
			// of 1 there shows that it used up no number in the log.
			EXPECT_EQ(static_cast<uint16_t>(full_events[i].second - full_events[i - 1].second), 1) << "contiguous";
		}
	}

	const vori_test::Log m = vori_test::parse_file(mission_log);
	EXPECT_EQ(m.info_string("log_type"), "mission");
	EXPECT_TRUE(m.info_multiple("boot_console_output").empty()) << "the mission log carries no full-log header";
	EXPECT_EQ(m.indexes('P').size(), 0u);

	// A list of what is allowed, not of what is required: a listed topic may be absent, but one
	// outside the list fails the test.
	for (const auto &a : m.subscriptions()) {
		const std::string &name = a.second.first;
		EXPECT_TRUE(name == "camera_capture" || name == "mission_result" || name == "vehicle_global_position"
			    || name == "vehicle_status" || name == "event") << name;
	}

	const auto mission_events = events_of(m);
	ASSERT_EQ(mission_events.size(), 2u);
	EXPECT_EQ(mission_events[0].first, events::ID("t_warning"));
	EXPECT_EQ(mission_events[1].first, events::ID("t_error"));
	// t_notice was sent between these two and is in the full log alone. A difference of 1 here
	// therefore needs a sequence offset of the mission log's own.
	EXPECT_EQ(static_cast<uint16_t>(mission_events[1].second - mission_events[0].second), 1) << "contiguous";
}

} // namespace

namespace
{

constexpr int kWaitMs = 20000;

// For INT32 parameters, since the value is passed by address. The ASSERT leaves just this helper,
// so after a failure the calling test still goes on.
void set_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

// A logger task started with its console output in a memory file, stopped at the end.
class RunningLogger
{
public:
	explicit RunningLogger(std::vector<std::string> args)
	{
		_out = memfd_create("logger_output", 0);
		int saved[3];

		// Duplicates of the caller's stdin, stdout and stderr, needed to put them back after the
		// start. The task goes on writing to the memory file afterwards, because it keeps the
		// streams it was started with.
		for (int i = 0; i < 3; i++) { saved[i] = dup(vyr_stdio_fd(i)); }

		const int fds[3] = {saved[0], _out, _out};
		vyr_set_stdio(fds);
		args.insert(args.begin(), {"logger", "start"});
		// A constructor cannot use ASSERT, so the result is kept and the tests check started()
		// themselves.
		_started = logger(args) == 0;
		vyr_set_stdio(saved);

		for (int fd : saved) { close(fd); }
	}

	~RunningLogger()
	{
		// Stopped before its output file is closed, so that the messages of the stop still have
		// somewhere to go.
		stop();
		close(_out);
	}

	bool started() const { return _started; }
	std::string output() const { return vyr_test::fd_text(_out); }
	// Searches everything printed since the start, so text that came before the call counts at
	// once. A second occurrence of the same text cannot be waited for this way.
	bool wait_output(const std::string &text) const
	{
		return vyr_test::wait_for([&] { return output().find(text) != std::string::npos; }, kWaitMs);
	}

	// May be called more than once: after the first call _started is false and the destructor has
	// nothing left to stop.
	void stop()
	{
		if (_started) {
			EXPECT_EQ(logger({"logger", "stop"}), 0);
			_started = false;
		}
	}

private:
	int _out{-1};
	bool _started{false};
};

// What `logger status` says.
std::string logger_status_text()
{
	return vyr_test::run_entry(logger_main, "logger", "status").out;
}

// Relies on the exact wording of the status report. It is also false when no logger runs, so a
// false result means something just while a logger is known to be up.
bool file_logging() { return logger_status_text().find("Full File Logging Running:") != std::string::npos; }

// The logger's surroundings: vehicle status, RC, commands and their acknowledgements.
class LoggerInputs
{
public:
	LoggerInputs()
	{
		// The acknowledgements' topic exists from here on, so that none is missed.
		_ack_fd = orb_subscribe(ORB_ID(vehicle_command_ack));
		_ack_sub.subscribe();
		vehicle_command_ack_s ack;

		// Drops acknowledgements left from earlier commands, so that command() counts those of its
		// own command.
		while (_ack_sub.update(&ack)) {}

		// The last status stays readable between loggers. The RC row of the mode test ends armed,
		// for example, and without this the next logger would start out armed.
		publish_status(false);
	}

	~LoggerInputs()
	{
		_ack_sub.unsubscribe();
		orb_unsubscribe(_ack_fd);
	}

	void publish_status(bool armed)
	{
		vehicle_status_s status{};
		status.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_DISARMED;
		status.timestamp = hrt_absolute_time();
		ASSERT_TRUE(_status_pub.publish(status));
	}

	void publish_aux1(float aux1)
	{
		manual_control_setpoint_s manual{};
		manual.aux1 = aux1;
		manual.timestamp = hrt_absolute_time();
		ASSERT_TRUE(_manual_pub.publish(manual));
	}

	// Sends a command and returns the results of its acknowledgements once `count` came (the
	// targets are checked to be the command's source).
	std::vector<uint8_t> command(uint32_t id, float param1, size_t count)
	{
		vehicle_command_s cmd{};
		cmd.command = id;
		cmd.param1 = param1;
		// A new source for each command ties the answers to it: the first command comes from
		// 1/201, the second from 2/202. A late answer to an earlier command then fails the target
		// checks.
		cmd.source_system = static_cast<uint8_t>(++_source);
		cmd.source_component = static_cast<uint16_t>(200 + _source);
		cmd.timestamp = hrt_absolute_time();
		EXPECT_TRUE(_command_pub.publish(cmd));
		std::vector<uint8_t> results;
		// The outcome of the wait is not checked here. After a timeout the list is simply shorter
		// than count, and the caller's comparison fails. It can also be longer, as whatever is
		// queued gets read, so a surplus answer shows up too.
		vyr_test::wait_for([&] {
			vehicle_command_ack_s ack;

			while (_ack_sub.update(&ack)) {
				EXPECT_EQ(ack.command, id);
				EXPECT_EQ(ack.target_system, cmd.source_system);
				EXPECT_EQ(ack.target_component, cmd.source_component);
				results.push_back(ack.result);
			}

			return results.size() >= count;
		}, kWaitMs);
		return results;
	}

	// A pass of the logger that has read everything published before: a command's answer.
	void round_trip() { EXPECT_EQ(command(vehicle_command_s::VEHICLE_CMD_LOGGING_STOP, 0, 1).size(), 1u); }

private:
	int _ack_fd{-1};
	int _source{0};
	vEDO::Subscription _ack_sub{ORB_ID(vehicle_command_ack)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID::vehicle_status};
	vEDO::Publication<manual_control_setpoint_s> _manual_pub{ORB_ID::manual_control_setpoint};
	vEDO::Publication<vehicle_command_s> _command_pub{ORB_ID::vehicle_command};
};

// Gives each test an empty card of its own and sets both parameters again, because parameters
// belong to the process and the event test above turns the mission log on.
class LoggerControl : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(vyr_mkdir("/fs", 0777), 0);
		ASSERT_EQ(vyr_mkdir("/fs/microsd", 0777), 0);
		set_param("SDLOG_MISSION", 0);
		set_param("SDLOG_BOOT_BAT", 0);
	}

	// The full log files written so far, oldest first.
	std::vector<std::string> logs() const
	{
		std::vector<std::string> out;
		const std::string dir = _root.path() + "/fs/microsd/log";

		// The folder appears with the first log, and a directory_iterator on a missing path would
		// throw.
		if (!std::filesystem::exists(dir)) { return out; }

		for (const auto &sess : std::filesystem::directory_iterator(dir)) {
			for (const auto &f : std::filesystem::directory_iterator(sess.path())) { out.push_back(f.path().string()); }
		}

		// Directory order is unspecified. Sorting by path gives the order of age because the
		// numbers have three digits: log100 comes before log101.
		std::sort(out.begin(), out.end());
		return out;
	}

	vfs_test::TempRoot _root;
};

using Results = std::vector<uint8_t>;

TEST_F(LoggerControl, LoggingCommandsAreAnsweredByTheStateOfTheStreamAndTheStreamEndsOnAWholeMessage)
{
	LoggerInputs inputs;
	logger_test::StreamStation station;
	constexpr uint32_t kStart = vehicle_command_s::VEHICLE_CMD_LOGGING_START;
	constexpr uint32_t kStop = vehicle_command_s::VEHICLE_CMD_LOGGING_STOP;
	using Ack = vehicle_command_ack_s;

	{
		// Lives in a block of its own, so that the task has ended before the chunks are judged and
		// before the second logger starts.
		RunningLogger run({"-m", "all"});
		ASSERT_TRUE(run.started());
		ASSERT_TRUE(run.wait_output("logger started (mode=all)"));

		EXPECT_EQ(inputs.command(kStart, 1, 1), Results{Ack::VEHICLE_CMD_RESULT_UNSUPPORTED}) << "format 1";
		EXPECT_EQ(inputs.command(kStop, 0, 1), Results{Ack::VEHICLE_CMD_RESULT_ACCEPTED}) << "stop while idle";
		EXPECT_EQ(station.count(), 0u);

		EXPECT_EQ(inputs.command(kStart, 0, 1), Results{Ack::VEHICLE_CMD_RESULT_ACCEPTED});
		EXPECT_TRUE(run.wait_output("Start mavlink log"));
		EXPECT_EQ(inputs.command(kStart, 0, 1), Results{Ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED}) << "streaming";
		const std::string status = logger_status_text();
		EXPECT_NE(status.find("Mavlink Logging Running (Full log)"), std::string::npos) << status;
		EXPECT_EQ(status.find("Full File Logging Running"), std::string::npos) << "no file log: disarmed";

		// Records flow after the header; the preflight load table follows about 1 s after the start.
		inputs.publish_status(false);
		ASSERT_TRUE(vyr_test::wait_for([&] {
			size_t trailing = 0;

			// The stream is still running, so a message cut off at its end is normal here and the
			// trailing count is ignored. It is checked once the logger has stopped.
			for (const vori_test::Message &m : logger_test::StreamStation::messages(station.chunks(), &trailing)) {
				if (m.type == 'M' && std::string(m.body.begin(), m.body.end()).find("perf_top_preflight") != std::string::npos) {
					return true;
				}
			}

			return false;
		}, kWaitMs));

		// Stopping a running stream is answered twice, once on taking the command and once when
		// the stream has ended. The stops of an idle logger above and below get the second answer
		// alone.
		EXPECT_EQ(inputs.command(kStop, 0, 2),
			  (Results{Ack::VEHICLE_CMD_RESULT_IN_PROGRESS, Ack::VEHICLE_CMD_RESULT_ACCEPTED}));
		EXPECT_TRUE(run.wait_output("Stop mavlink log"));
		const size_t chunks_at_stop = station.count();
		// The answer comes from a later pass of the logger, which gives a stray chunk the chance
		// to show up before the count is compared.
		EXPECT_EQ(inputs.command(kStop, 0, 1), Results{Ack::VEHICLE_CMD_RESULT_ACCEPTED}) << "stopped";
		EXPECT_EQ(station.count(), chunks_at_stop) << "data after the stop";
	}

	// The stream: a log as a file has it, every message whole, the postflight counters last.
	const std::vector<vori_stream_s> chunks = station.chunks();
	ASSERT_FALSE(chunks.empty());
	EXPECT_EQ(chunks[0].msg_sequence, 0);
	EXPECT_EQ(chunks[0].first_message_offset, 0);
	EXPECT_EQ(chunks[0].flags, vori_stream_s::FLAGS_NEED_ACK) << "the header is sent reliably";
	EXPECT_EQ(chunks.back().flags, vori_stream_s::FLAGS_NEED_ACK) << "so are the postflight counters";
	// Starts at 1 so that the check for 0 passes just when the helper has really set it.
	size_t trailing = 1;
	const std::vector<vori_test::Message> messages = logger_test::StreamStation::messages(chunks, &trailing);
	EXPECT_EQ(trailing, 0u) << "the stream ends in the middle of a message";
	ASSERT_FALSE(messages.empty());
	const std::string last(messages.back().body.begin(), messages.back().body.end());
	EXPECT_EQ(messages.back().type, 'M');
	EXPECT_NE(last.find("perf_counter_postflight"), std::string::npos);

	const vori_test::Log head = vori_test::parse(logger_test::StreamStation::contiguous_bytes(chunks));
	ASSERT_TRUE(head.header_ok);
	EXPECT_EQ(head.messages[0].type, 'B');
	EXPECT_EQ(head.info_string("sys_name"), "Vyr");
	EXPECT_TRUE(head.formats().count("vehicle_status"));
	EXPECT_FALSE(head.indexes('P').empty());
	EXPECT_FALSE(head.info_multiple("perf_counter_preflight").empty());
	EXPECT_FALSE(head.subscriptions().empty());

	// With the file back end only, nothing can be streamed.
	RunningLogger file_only({"-m", "file"});
	ASSERT_TRUE(file_only.started());
	// The same answer as for a stream already running, whereas an unknown format is answered as
	// unsupported.
	EXPECT_EQ(inputs.command(kStart, 0, 1), Results{Ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED});
	EXPECT_EQ(inputs.command(kStop, 0, 1), Results{Ack::VEHICLE_CMD_RESULT_ACCEPTED});
}

// Waits until a logger_status comes that was published at least after_us after now: the logger
// has made passes for that long.
void wait_logger_passes(uint64_t after_us)
{
	// The status comes at most once a second, so the wait can last about a second longer than
	// asked: 1200000 us may take some 2.2 s.
	const uint64_t from = hrt_absolute_time() + after_us;
	vEDO::Subscription sub{ORB_ID::logger_status};
	EXPECT_TRUE(vyr_test::wait_for([&] {
		logger_status_s s{};
		return sub.copy(&s) && s.timestamp > from;
	}, kWaitMs));
}

// Each row starts a new logger and walks through its steps, comparing the log's state with the
// expected one. In the RC row, 0.2 keeps the log off, arming changes nothing, 0.5 starts it and
// 0.2 stops it again. What a step has to wait for depends on the state before it: a start, a stop,
// or proof that nothing changed.
TEST_F(LoggerControl, EachModeStartsAndStopsTheFileLogOnItsOwnInputs)
{
	enum class Act { None, Arm, Disarm, AuxHigh, AuxLow, On, Off };
	struct Step {
		Act act;
		bool logging;
	};
	const struct {
		const char *name;
		std::vector<std::string> args;
		std::vector<Step> steps;
	} rows[] = {
		{"while armed, overridden by on and off", {}, {{Act::None, false}, {Act::On, true}, {Act::Off, false}}},
		{"while armed", {}, {{Act::Arm, true}, {Act::Disarm, false}}},
		{"from the first arming until shutdown", {"-a"}, {{Act::None, false}, {Act::Arm, true}, {Act::Disarm, true}}},
		{"while RC aux1 is above 0.3", {"-x"}, {{Act::AuxLow, false}, {Act::Arm, false}, {Act::AuxHigh, true}, {Act::AuxLow, false}}},
		{"from boot until the first disarm", {"-e"}, {{Act::None, true}, {Act::Arm, true}, {Act::Disarm, false}}},
		{"from boot until shutdown", {"-f"}, {{Act::None, true}, {Act::Arm, true}, {Act::Disarm, true}}},
	};

	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		LoggerInputs inputs;
		// Replaces the aux1 value an earlier row left behind, which could otherwise start the log
		// in the RC row.
		inputs.publish_aux1(0.f);
		std::vector<std::string> args = {"-m", "file"};
		args.insert(args.end(), row.args.begin(), row.args.end());
		RunningLogger run(args);
		ASSERT_TRUE(run.started());
		bool was_logging = false;

		for (const Step &step : row.steps) {
			// A failure shows the act as its number, counted from None as 0: 3 is AuxHigh, 6 is
			// Off.
			SCOPED_TRACE(static_cast<int>(step.act));
			// Taken before the input is sent, so that the measured time covers the whole stop and
			// cannot come out too short.
			const auto acted_at = std::chrono::steady_clock::now();

			switch (step.act) {
			case Act::None: break;

			case Act::Arm: inputs.publish_status(true); break;

			case Act::Disarm: inputs.publish_status(false); break;

			case Act::AuxHigh: inputs.publish_aux1(0.5f); break;

			case Act::AuxLow: inputs.publish_aux1(0.2f); break;

			case Act::On: ASSERT_EQ(logger({"logger", "on"}), 0); break;

			case Act::Off: ASSERT_EQ(logger({"logger", "off"}), 0); break;
			}

			if (step.logging && !was_logging) {
				EXPECT_TRUE(vyr_test::wait_for([] { return file_logging(); }, kWaitMs)) << "did not start";
				// Past the preflight load print, so that a stop prints the postflight one.
				wait_logger_passes(1200000);

			} else if (step.logging) {
				// A stop takes about a second for its load print, so a check made at once could
				// still see a log that is already on its way to end.
				wait_logger_passes(1200000);
				EXPECT_TRUE(file_logging()) << "stopped";

			} else if (was_logging) {
				EXPECT_TRUE(vyr_test::wait_for([] { return !file_logging(); }, kWaitMs)) << "did not stop";
				// The stop waits for the postflight load print, about a second, and the file
				// holds both load prints and the postflight counters once closed.
				EXPECT_GE(std::chrono::steady_clock::now() - acted_at, std::chrono::milliseconds(900));
				const std::string file = logs().back();
				// The status can report the end of logging before the last records are on the
				// card, so the file is parsed again until the counters appear.
				EXPECT_TRUE(vyr_test::wait_for([&] {
					const vori_test::Log log = vori_test::parse_file(file);
					return !log.info_multiple("perf_counter_postflight").empty();
				}, kWaitMs)) << file;
				const vori_test::Log log = vori_test::parse_file(file);
				EXPECT_FALSE(log.info_multiple("perf_top_preflight").empty());
				EXPECT_FALSE(log.info_multiple("perf_top_postflight").empty());

			} else {
				// Without an answered command, a log that is not running could just mean that the
				// logger has not read the input yet.
				inputs.round_trip();
				EXPECT_FALSE(file_logging()) << "started";
			}

			was_logging = step.logging;
		}
	}

	// One file at least from each of the six rows, as every row has a step that starts the log.
	EXPECT_GE(logs().size(), 6u);
}

// Uses the mode that logs from boot, so the battery alone can keep the log from starting. The case
// without any battery_status has to come first, since the topic has a value once it is published.
TEST_F(LoggerControl, BootLoggingAsksTheBatteryWhenSetTo)
{
	set_param("SDLOG_BOOT_BAT", 1);
	LoggerInputs inputs;

	{
		// Nothing says whether a battery is connected.
		RunningLogger run({"-m", "file", "-e"});
		ASSERT_TRUE(run.started());
		EXPECT_TRUE(run.wait_output("battery_status not published. Logging anyway"));
		EXPECT_TRUE(vyr_test::wait_for([] { return file_logging(); }, kWaitMs));
	}

	battery_status_s battery{};
	battery.connected = false;
	battery.timestamp = hrt_absolute_time();
	vEDO::Publication<battery_status_s> battery_pub{ORB_ID::battery_status};
	ASSERT_TRUE(battery_pub.publish(battery));

	RunningLogger run({"-m", "file", "-e"});
	ASSERT_TRUE(run.started());
	// The decision about the boot log is made before the first pass, and a pass has to answer this
	// command, so the check below comes after it.
	inputs.round_trip();
	EXPECT_FALSE(file_logging()) << "no battery: no boot log";
	// Tells the two cases apart: the log stayed off because of the battery's answer, not because
	// the topic was missing.
	EXPECT_EQ(run.output().find("battery_status not published"), std::string::npos);
}

TEST_F(LoggerControl, AFullLogNearTheCardsLargestFileGoesOnInANewFile)
{
	// A card whose largest file is 1 MiB stands for FAT's 4 GiB - 1, reached with events (each
	// one is logged).
	constexpr uint64_t kLimit = 1024 * 1024;
	// Set before the logger starts, so that the first file already falls under the limit.
	vyr_sdcard_set_file_size_max(kLimit);
	LoggerInputs inputs;

	{
		RunningLogger run({"-m", "file", "-f", "-b", "64"});
		ASSERT_TRUE(run.started());
		ASSERT_TRUE(vyr_test::wait_for([] { return file_logging(); }, kWaitMs));
		// The condition also does the work: each poll sends another 100 events, so the file keeps
		// growing until a second one exists and the message about it is out.
		EXPECT_TRUE(vyr_test::wait_for([&] {
			for (int i = 0; i < 100; i++) {
				events::send<int32_t>(events::ID("t_filler"), events::LogLevel::Info, "filler {1}", i);
			}

			return logs().size() >= 2 && run.output().find("starting a new one") != std::string::npos;
		}, kWaitMs)) << logs().size() << " log files, the last of " << (logs().empty() ? 0 : std::filesystem::file_size(logs().back()))
			     << " bytes";
		// The new file must be running before the block ends and stops the logger, because the
		// last file is also expected to hold its postflight counters.
		ASSERT_TRUE(vyr_test::wait_for([] { return file_logging(); }, kWaitMs));
	}

	// Lifted after the logger has stopped, so that the limit held for everything it wrote.
	vyr_sdcard_reset();
	const std::vector<std::string> files = logs();
	ASSERT_GE(files.size(), 2u);

	for (size_t i = 0; i < files.size(); i++) {
		SCOPED_TRACE(files[i]);
		const uint64_t size = std::filesystem::file_size(files[i]);
		EXPECT_LE(size, kLimit);
		// Each a whole log of its own: its header, its parameters, nothing cut off at its end.
		const vori_test::Log log = vori_test::parse_file(files[i]);
		EXPECT_TRUE(log.header_ok);
		EXPECT_EQ(log.trailing_bytes, 0u);
		EXPECT_FALSE(log.info_multiple("perf_counter_postflight").empty());

		// The last file was ended by the stop and may be short. The others must exceed 524288
		// bytes, half of the 1048576 allowed, which rules out a change of file long before it is
		// needed.
		if (i + 1 < files.size()) {
			EXPECT_GT(size, kLimit / 2) << "a file ends only near the limit";
		}
	}
}

} // namespace
