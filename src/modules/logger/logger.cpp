// Runs the flight logger task: it parses the start options, builds the topic list and then, pass
// after pass, copies updated topic records into VOri messages for a log file, a MAVLink stream or
// both. run() sets things up in a fixed order and loops over begin_pass(), a logging or an idle
// pass, finish_pass() and a wait for the timer or a polled topic. Messages are built in the single
// _msg_buffer and go through write_message() to the writer, with the writer locked. A log opens
// with its header, formats and A messages, because a D record refers to its topic by the id that
// an A message gave out. Arming, an RC switch or the shell override decide about the files,
// vehicle commands about the stream.
#define MODULE_NAME "logger"

#include "logger.h"
#include "util.h"

#include <lib/perf/perf_counter.h>
#include <lib/version/board_identity.h>
#include <lib/version/version.h>
#include <vEDO/MessageFormatReader.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/event.h>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/fs.h>
#include <vyr_platform/console_buffer.h>
#include <vyr_platform/cpuload.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/mavlink_log.h>
#include <vyr_platform_common/module_usage.h>
#include <vyr_platform_common/shutdown.h>

#include <errno.h>
#include <math.h>
#include <new>
#include <stdlib.h>
#include <string.h>

extern "C" int logger_main(int argc, char *argv[]);

namespace vyr::logger
{

namespace
{

// The priority the task starts with. initialize_topics() raises it to kTaskPriorityFifo when the
// profile asks for raw gyro or accel FIFO data.
constexpr int kTaskPriority = 230;
constexpr int kTaskPriorityFifo = 236;
constexpr int kTaskStack = 3700;
// 3500 us between passes is about 285 passes a second; the FIFO interval below gives 1250 and
// replaces whatever rate was chosen at start.
constexpr uint32_t kDefaultLogIntervalUs = 3500;
constexpr uint32_t kFifoLogIntervalUs = 800;
constexpr uint64_t kSyncMessageIntervalUs = 500000;
constexpr uint64_t kStatusIntervalUs = 1000000;
constexpr uint64_t kWriteErrorRestartUs = 10000000;
// What a full log file may still receive once it is judged full: the postflight counters written
// as it stops (what the ring holds is counted already).
constexpr uint64_t kLogFileStopBytes = 128 * 1024;
// The rest after the trickle has walked the whole topic list once, counted from the pass that
// reached the end.
constexpr uint64_t kTricklePauseUs = 20000;
// A watchdog snapshot measures the load for 300 ms, while the preflight and postflight ones
// measure for a second.
constexpr uint64_t kWatchdogLoadPrintDelayUs = 300000;
// The extra bytes are for write_formats(), which builds the field list 64 bytes into the text area
// to leave room for a topic name in front of it.
constexpr size_t kFormatBufferSize = VORI_FORMAT_MAX + 100;
// Characters of console text per message, without the terminating zero that write_console_output()
// adds.
constexpr int kConsolePart = 219;
constexpr const char *kEventsFile = "/etc/extras/all_events.json.xz";

const char *mode_name(LogWriter::Backend backend)
{
	switch (backend) {
	case LogWriter::BackendFile: return "file";

	case LogWriter::BackendMavlink: return "mavlink";

	default: return "all";
	}
}

} // namespace

// Before C++17 a static constexpr array member needs this definition outside the class. It is
// indexed by LogType, like the other two-element arrays here.
constexpr const char *Logger::LOG_ROOT[2];
// Static, so the chosen session folder outlives the Logger object: a logger stopped and started
// again in the same boot goes on in the same folder.
Logger::SessionDir Logger::_session_dir[2];

// In boot_until_disarm mode logging counts as wanted from the start; start_boot_log() corrects
// this when the boot log is not to run. The parameters are read at the end, because
// initialize_topics() and prepare_log_root() need them before the first pass.
Logger::Logger(LogWriter::Backend backend, size_t buffer_size, uint32_t log_interval, const char *poll_topic_name,
	       LogMode log_mode, bool log_name_timestamp, float rate_factor) :
	_desired_state(log_mode == LogMode::boot_until_disarm),
	_log_mode(log_mode),
	_log_name_timestamp(log_name_timestamp),
	_event_subscription(ORB_ID::event),
	_writer(backend, buffer_size),
	_log_interval(log_interval),
	_rate_factor(rate_factor)
{
	vyr_sem_init(&_timer_sem, 0);

	// Commands sent before the logger started were meant for an earlier run (or for nobody): a
	// restarted logger must not answer, or act on, the last one again. The start command returns
	// only once this object exists, so nothing sent after it is lost here.
	vehicle_command_s stale_command;

	while (_vehicle_command_sub.update(&stale_command)) {}

	if (poll_topic_name != nullptr) {
		const orb_metadata *const *topics = orb_get_topics();

		for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
			if (strcmp(poll_topic_name, topics[i]->o_name) == 0) {
				_polling_topic_meta = topics[i];
			}
		}

		// Not fatal: _polling_topic_meta stays null, and the logger then runs at the fixed rate of
		// _log_interval as if no topic had been named.
		if (_polling_topic_meta == nullptr) {
			VYR_ERR("Failed to find topic %s", poll_topic_name);
		}
	}

	update_params();
}

// The timer callback posts _timer_sem, so the timer must be cancelled before the semaphore goes.
// shut_down() does that, and run() arms the timer only after its last early return.
Logger::~Logger()
{
	delete[] _subscriptions;
	delete[] _msg_buffer;
	vyr_sem_destroy(&_timer_sem);
}

// Called from the constructor and, in finish_pass(), while no full log runs. SDLOG_PROFILE and
// SYS_HITL are used in initialize_topics(), once per run, so a new value there has no effect on
// the topic list until the logger is started again.
void Logger::update_params()
{
	_param_utc_offset = param_value_or("SDLOG_UTC_OFFSET", 0);
	_param_dirs_max = param_value_or("SDLOG_DIRS_MAX", 0);
	_param_profile = param_value_or("SDLOG_PROFILE", 1);
	_param_mission = param_value_or("SDLOG_MISSION", 0);
	_param_boot_bat = param_value_or("SDLOG_BOOT_BAT", 0);
	_param_uuid = param_value_or("SDLOG_UUID", 1);
	_param_sys_hitl = param_value_or("SYS_HITL", 0);
}

// ---- shell side ----

int Logger::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("logger", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_STRING('m', "all", "file|mavlink|all", "Backend mode", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('x', "Enable/disable logging via Aux1 RC channel", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('a', "Log 1st armed until shutdown", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('e', "Enable logging right after start until disarm (otherwise only when armed)", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('f', "Log until shutdown (implies -e)", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('t', "Use date/time for naming log directories and files", true);
	PRINT_MODULE_USAGE_PARAM_INT('r', 280, 0, 8000, "Log rate in Hz, 0 means unlimited rate", true);
	PRINT_MODULE_USAGE_PARAM_INT('b', 12, 4, 10000, "Log buffer size in KiB", true);
	PRINT_MODULE_USAGE_PARAM_STRING('p', nullptr, "<topic_name>",
					"Poll on a topic instead of running with fixed rate (Log rate and topic intervals are ignored if this is set)",
					true);
	PRINT_MODULE_USAGE_PARAM_FLOAT('c', 1.0f, 0.2f, 4.0f, "Log rate factor (higher is faster)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("on", "start logging now, override arming (logger must be running)");
	PRINT_MODULE_USAGE_COMMAND_DESCR("off", "stop logging now, override arming (logger must be running)");
	PRINT_MODULE_USAGE_COMMAND_DESCR("trigger_watchdog", "manually trigger the watchdog now");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	// Nonzero, because custom_command() returns this as its own result for an unknown word.
	return 1;
}

// The word is checked before the running state, so a misspelt command is reported as unknown even
// when no logger runs. argv[0] is read at once and must exist.
int Logger::custom_command(int argc, char *argv[])
{
	const bool known = !strcmp(argv[0], "on") || !strcmp(argv[0], "off") || !strcmp(argv[0], "trigger_watchdog");

	if (!known) {
		return print_usage("unknown command");
	}

	if (!is_running()) {
		print_usage("logger not running");
		return 1;
	}

	// The task can end between is_running() and here, hence the null checks below; the command
	// then does nothing and still returns 0.
	Logger *logger = get_instance();

	if (!strcmp(argv[0], "on")) {
		if (logger != nullptr) { logger->set_arm_override(true); }

		return 0;
	}

	if (!strcmp(argv[0], "off")) {
		if (logger != nullptr) { logger->set_arm_override(false); }

		return 0;
	}

	if (logger != nullptr) { logger->trigger_watchdog(); }

	return 0;
}

// Parses the start options; false (logged) on a wrong one.
struct StartOptions {
	LogWriter::Backend backend{LogWriter::BackendAll};
	uint32_t log_interval{kDefaultLogIntervalUs};
	size_t buffer_size{12 * 1024};
	const char *poll_topic{nullptr};
	Logger::LogMode mode{Logger::LogMode::while_armed};
	bool log_name_timestamp{false};
	float rate_factor{1.0f};
};

// Runs twice on the same arguments: task_spawn() checks them before a task exists, and
// instantiate() parses them again for their values. The getopt state is therefore kept in locals,
// and the function changes nothing but the options passed in.
static bool parse_start_options(int argc, char *argv[], StartOptions &o)
{
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;
	bool error = false;

	// A colon after a letter means that it takes a value: r, b, m, p and c do, while a, e, t, f
	// and x are plain flags.
	while ((ch = vyr_getopt(argc, argv, "r:b:aetfm:p:xc:", &myoptind, &myoptarg)) != EOF) {
		switch (ch) {
		case 'r': {
				const unsigned long rate = strtoul(myoptarg, nullptr, 10);
				// The rate becomes an interval in microseconds: 280 Hz gives 1000000 / 280 = 3571.
				// Rate 0 means unlimited and would divide by zero, so it becomes 1 us.
				o.log_interval = rate == 0 ? 1 : static_cast<uint32_t>(1000000 / rate);
				break;
			}

		case 'x': o.mode = Logger::LogMode::rc_aux1; break;

		case 'a': o.mode = Logger::LogMode::arm_until_shutdown; break;

		case 'e':
			// -f includes -e, so a later -e must not weaken it, and "-e -f" and "-f -e" mean the
			// same. For the other mode flags the last one on the line wins.
			if (o.mode != Logger::LogMode::boot_until_shutdown) {
				o.mode = Logger::LogMode::boot_until_disarm;
			}

			break;

		case 'f': o.mode = Logger::LogMode::boot_until_shutdown; break;

		case 't': o.log_name_timestamp = true; break;

		case 'b': {
				unsigned long kib = strtoul(myoptarg, nullptr, 10);
				// KiB to bytes: 12 gives 12288. A zero, which is also what strtoul() returns for
				// text that is no number, becomes 1 KiB rather than an empty buffer.
				o.buffer_size = 1024 * (kib == 0 ? 1 : kib);
				break;
			}

		case 'p': o.poll_topic = myoptarg; break;

		case 'c': {
				const float factor = strtof(myoptarg, nullptr);
				// Zero, a negative number, text and NaN fail the comparison and fall back to 1,
				// which keeps a usable divisor for the topic intervals.
				o.rate_factor = factor > 0.f ? factor : 1.0f;
				break;
			}

		case 'm':
			if (!strcmp(myoptarg, "file")) {
				o.backend = LogWriter::BackendFile;

			} else if (!strcmp(myoptarg, "mavlink")) {
				o.backend = LogWriter::BackendMavlink;

			} else if (!strcmp(myoptarg, "all")) {
				o.backend = LogWriter::BackendAll;

			} else {
				VYR_ERR("unknown mode: %s", myoptarg);
				// Parsing goes on after an error, so that further wrong options on the same line
				// are reported too.
				error = true;
			}

			break;

		default:
			VYR_WARN("unrecognized flag");
			error = true;
			break;
		}
	}

	return !error;
}

// The options are parsed here just to refuse a wrong command line with the usage text in the
// caller's shell. The values are dropped, and the new task parses argv again in instantiate().
int Logger::task_spawn(int argc, char *argv[])
{
	StartOptions o;

	if (!parse_start_options(argc, argv, o)) {
		print_usage(nullptr);
		return -1;
	}

	return start_task("logger", SCHED_FIFO, kTaskPriority, kTaskStack, argv, true);
}

// Returns null on a wrong option or when memory runs out. o.poll_topic points into argv; the
// constructor uses it for the lookup and keeps the topic's metadata instead of the string.
Logger *Logger::instantiate(int argc, char *argv[])
{
	StartOptions o;

	if (!parse_start_options(argc, argv, o)) {
		return nullptr;
	}

	Logger *logger = new (std::nothrow) Logger(o.backend, o.buffer_size, o.log_interval, o.poll_topic, o.mode,
			o.log_name_timestamp, o.rate_factor);

	if (logger == nullptr) {
		VYR_ERR("alloc failed");
	}

	return logger;
}

// Not a pure query: print_statistics() clears the counters it has shown. The stream is checked for
// the full log alone, as a mission log goes to a file and is not streamed.
int Logger::print_status()
{
	VYR_INFO("Running in mode: %s", mode_name(_writer.backend()));
	VYR_INFO("Number of subscriptions: %i (%i bytes)", _num_subscriptions,
		 _num_subscriptions * 32);

	bool is_logging = false;

	if (_writer.is_started(LogType::Full, LogWriter::BackendFile)) {
		VYR_INFO("Full File Logging Running:");
		print_statistics(LogType::Full);
		is_logging = true;
	}

	if (_writer.is_started(LogType::Mission, LogWriter::BackendFile)) {
		VYR_INFO("Mission File Logging Running:");
		print_statistics(LogType::Mission);
		is_logging = true;
	}

	if (_writer.is_started(LogType::Full, LogWriter::BackendMavlink)) {
		VYR_INFO("Mavlink Logging Running (Full log)");
		is_logging = true;
	}

	if (!is_logging) {
		VYR_INFO("Not logging");
	}

	return 0;
}

void Logger::print_statistics(LogType type)
{
	if (!_writer.is_started(type, LogWriter::BackendFile)) {
		return;
	}

	Statistics &stats = _statistics[(int)type];
	LogWriterFile *file = _writer.file();
	const uint64_t now = hrt_absolute_time();
	// Time since the header of the current file was finished, so the average covers the whole file
	// and not just the time since the last status.
	const double seconds = static_cast<double>(now - stats.start_time_file) * 1e-6;
	const size_t written = file->get_total_written(type);
	const double kibibytes = static_cast<double>(written) / 1024.0;
	const double mebibytes = kibibytes / 1024.0;

	VYR_INFO("Log file: %s/%s/%s", LOG_ROOT[(int)type], _file_name[(int)type].log_dir,
		 _file_name[(int)type].log_file_name);

	// Below 0.1 MiB, that is 102.4 KiB, the size is shown in KiB: 50 KiB would otherwise read as
	// 0.05 MiB.
	if (mebibytes < 0.1) {
		VYR_INFO("Wrote %4.2f KiB (avg %5.2f KiB/s)", kibibytes, seconds > 0 ? kibibytes / seconds : 0.0);

	} else {
		VYR_INFO("Wrote %4.2f MiB (avg %5.2f KiB/s)", mebibytes, seconds > 0 ? kibibytes / seconds : 0.0);
	}

	VYR_INFO("Since last status: dropouts: %zu (max len: %.3f s), max used buffer: %zu / %zu B",
		 stats.write_dropouts, static_cast<double>(stats.max_dropout_duration), stats.high_water,
		 file->get_buffer_size(type));
	// Cleared so that the next status covers the time from now on. publish_logger_status() reads
	// the same fields, so its dropout count and buffer high-water mark start again from here as
	// well.
	stats.high_water = 0;
	stats.write_dropouts = 0;
	stats.max_dropout_duration = 0.f;
}

// ---- topics ----

bool Logger::initialize_topics()
{
	LoggedTopics logged_topics;
	// Set before a topic is added, because the factor is applied to an interval at the moment of
	// adding.
	logged_topics.set_rate_factor(_rate_factor);

	int32_t profile = _param_profile;

	if (profile == 0) {
		VYR_WARN("No logging profile selected. Using default set");
		profile = static_cast<int32_t>(SDLogProfileMask::DEFAULT);
	}

	// The mission topics go in first: from here on a topic belongs to the mission log when its
	// index is below _num_mission_subs, and write_topics_pass(), write_formats() and the trickle
	// rely on that.
	if (_param_mission != 0) {
		logged_topics.initialize_mission_topics(static_cast<MissionLogType>(_param_mission));
		_num_mission_subs = logged_topics.num_mission_topics();

		// Clamped because _num_mission_subs is the bound for indexing _mission_subscriptions.
		// Topics beyond the limit stay in the list and go to the full log only.
		if (_num_mission_subs >= MAX_MISSION_TOPICS_NUM) {
			VYR_ERR("Max num mission topics exceeded (%i)", _num_mission_subs);
			_num_mission_subs = MAX_MISSION_TOPICS_NUM;
		}

		if (_num_mission_subs > 0 && file_backend()) {
			const int ret = vyr_mkdir(LOG_ROOT[(int)LogType::Mission], 0777);

			// vyr_mkdir() returns a negative errno, and a folder that is already there is the
			// normal case. Another error is reported but does not keep the full log from running.
			if (ret != 0 && ret != -EEXIST) {
				VYR_ERR("failed creating log root dir: %s (%i)", LOG_ROOT[(int)LogType::Mission], ret);
			}
		}
	}

	if (!logged_topics.initialize_logged_topics(profile, _param_sys_hitl)) {
		return false;
	}

	// Raw FIFO data comes fast, so the passes must come faster too. This has to happen before
	// set_up_pass_trigger(), which arms the timer with _log_interval. It overrides the -r option;
	// a failed priority change is reported and logging goes on at the old priority.
	if ((profile & (static_cast<int32_t>(SDLogProfileMask::RAW_IMU_GYRO_FIFO)
			| static_cast<int32_t>(SDLogProfileMask::RAW_IMU_ACCEL_FIFO))) != 0) {
		VYR_INFO("Logging FIFO data: increasing task prio and logging rate");
		_log_interval = kFifoLogIntervalUs;
		const int ret = vyr_task_set_priority(vyr_getpid(), kTaskPriorityFifo);

		if (ret != 0) {
			VYR_ERR("pthread_setschedparam failed (%i)", ret);
		}
	}

	const LoggedTopics::RequestedSubscriptionArray &list = logged_topics.subscriptions();
	return add_topics_from_list(list) > 0;
}

// Copies what the logger needs out of the caller's list, which is a local there. Order is kept, so
// the index in _subscriptions equals the index in the list. Returns 0 for an empty list or failed
// allocation, and run() then ends.
int Logger::add_topics_from_list(const LoggedTopics::RequestedSubscriptionArray &list)
{
	_subscriptions = new (std::nothrow) LoggerSubscription[list.count];

	if (_subscriptions == nullptr) {
		VYR_ERR("alloc failed");
		return 0;
	}

	for (int i = 0; i < list.count; i++) {
		const LoggedTopics::RequestedSubscription &sub = list.sub[i];
		LoggerSubscription &s = _subscriptions[i];
		// new[] could only default-construct the elements. Each is destroyed and built again in
		// place with its topic, interval and instance, which leaves an ordinary array for delete[]
		// in the destructor.
		s.~LoggerSubscription();
		new (&s) LoggerSubscription(sub.id, sub.interval_ms, sub.instance);
	}

	_num_subscriptions = list.count;

	for (int i = 0; i < _num_mission_subs && i < list.count; i++) {
		_mission_subscriptions[i].min_delta_ms = list.sub[i].interval_ms;
		// Zero makes the first record of each mission topic due at once; after that
		// write_topics_pass() spaces them by min_delta_ms.
		_mission_subscriptions[i].next_write_time = 0;
	}

	_num_excluded_optional_topic_ids = list.num_excluded_optional_topic_ids;

	for (int i = 0; i < _num_excluded_optional_topic_ids; i++) {
		_excluded_optional_topic_ids[i] = list.excluded_optional_topic_ids[i];
	}

	return _num_subscriptions;
}

// ---- task body ----

void Logger::timer_callback(void *arg)
{
	// Called by the timer at every _log_interval. It does no logging itself: it posts the
	// semaphore that wait_for_next_pass() waits on and raises a flag for begin_pass().
	Logger *logger = static_cast<Logger *>(arg);
	int value = 0;
	vyr_sem_getvalue(&logger->_timer_sem, &value);

	// A stalled logger must not pile up wake-ups without end.
	if (value <= 100) {
		vyr_sem_post(&logger->_timer_sem);
	}

	// More than 100 unserved wake-ups are handed to the watchdog as a sign that the logger task is
	// not getting to run. At the default interval that is about 350 ms of passes left undone.
	if (watchdog_update(logger->_watchdog_data, value > 100)) {
		logger->_watchdog_triggered.store(true);
	}
}

// The shutdown hook: it asks the task to stop and answers false while the task is still there,
// true once it has ended. Repeated calls merely repeat the request.
bool Logger::request_stop_static()
{
	if (is_running()) {
		Logger *logger = get_instance();

		if (logger != nullptr) {
			logger->request_stop();
		}

		return false;
	}

	return true;
}

// The setup order matters. The topic list gives the size of the message buffer, the header of a
// boot log needs that buffer and a working writer, and the timer is armed after the boot log has
// been opened. The early returns skip shut_down(), as at those points nothing is subscribed, no
// hook is registered and no timer runs.
void Logger::run()
{
	VYR_INFO("logger started (mode=%s)", mode_name(_writer.backend()));

	if (file_backend() && !prepare_log_root()) {
		return;
	}

	if (!initialize_topics()) {
		return;
	}

	if (!allocate_msg_buffer()) {
		return;
	}

	if (!_writer.init()) {
		VYR_ERR("writer init failed");
		return;
	}

	subscribe_and_advertise();
	start_boot_log();
	const int polling_fd = set_up_pass_trigger();

	// These two belong to restart_file_log_after_write_error() and live here, outside the loop, to
	// last from one pass to the next.
	uint64_t last_file_start_attempt = 0;
	bool file_restart_pending = false; // a start after a write error failed

	while (!should_exit()) {
		const uint64_t now = begin_pass();

		if (_writer.is_started(LogType::Full)) {
			if (!run_logging_pass(now)) {
				// The full log just ended after its load snapshot: the next pass right away.
				continue;
			}

		} else {
			run_idle_pass(now);
		}

		finish_pass(now, last_file_start_attempt, file_restart_pending);
		wait_for_next_pass(polling_fd);
	}

	shut_down(polling_fd);
}

bool Logger::prepare_log_root()
{
	const int ret = vyr_mkdir(LOG_ROOT[(int)LogType::Full], 0777);

	if (ret == 0) {
		VYR_INFO("log root dir created: %s", LOG_ROOT[(int)LogType::Full]);

	} else if (ret != -EEXIST) {
		VYR_ERR("failed creating log root dir: %s (%i)", LOG_ROOT[(int)LogType::Full], ret);

		// With the stream as a second backend the logger can still be of use without a card, so a
		// failed folder ends it only in file mode.
		if (_writer.backend() == LogWriter::BackendFile) {
			return false;
		}
	}

	int32_t next_session = 1;

	// A result of 1 ends the logger here, before a file is opened and whichever backends are in
	// use.
	if (util::check_free_space(LOG_ROOT[(int)LogType::Full], _param_dirs_max, _mavlink_log_pub, next_session) == 1) {
		return false;
	}

	// A type whose session folder is not chosen yet takes the next number (the mission log
	// counts from the same one; an existing folder is skipped).
	for (SessionDir &session : _session_dir) {
		// A folder chosen earlier in this boot is kept, so a restarted logger does not move on to
		// a new number.
		if (!session.chosen) {
			session.index = next_session;
		}
	}

	return true;
}

bool Logger::allocate_msg_buffer()
{
	// The message buffer holds the largest record plus a D header, and a whole log line.
	int max_msg_size = 0;

	for (int i = 0; i < _num_subscriptions; i++) {
		const orb_metadata *meta = _subscriptions[i].get_topic();

		if (meta != nullptr && meta->o_size > max_msg_size) {
			max_msg_size = meta->o_size;
		}
	}

	if (ORB_ID(event)->o_size > max_msg_size) {
		max_msg_size = ORB_ID(event)->o_size;
	}

	// wait_for_next_pass() copies the polled topic's record into this buffer, so the buffer must
	// hold that record even when the topic itself is not logged.
	if (_polling_topic_meta != nullptr && _polling_topic_meta->o_size > max_msg_size) {
		max_msg_size = _polling_topic_meta->o_size;
	}

	// The bytes in front of a D record: two for the size, one for the type and two for the message
	// id. Callers copy the record to _msg_buffer + 5 and fill these in afterwards.
	max_msg_size += 5;

	if (max_msg_size < 140) {
		max_msg_size = 140;
	}

	// The F messages are built in the same buffer.
	if (max_msg_size < static_cast<int>(kFormatBufferSize + VORI_MSG_HEADER_LEN)) {
		max_msg_size = static_cast<int>(kFormatBufferSize + VORI_MSG_HEADER_LEN);
	}

	_msg_buffer = new (std::nothrow) uint8_t[max_msg_size];
	_msg_buffer_len = max_msg_size;

	if (_msg_buffer == nullptr) {
		VYR_ERR("failed to alloc message buffer");
		return false;
	}

	return true;
}

void Logger::subscribe_and_advertise()
{
	// The subscriptions of topics that exist now; the trickle picks up the others later.
	for (int i = 0; i < _num_subscriptions; i++) {
		_subscriptions[i].subscribe();
	}

	// Events are not in _subscriptions: write_events() renumbers them, which the plain copy in
	// write_topics_pass() could not do.
	_event_subscription.subscribe();

	// Two instances, full first, so that the instance number names the log type.
	_logger_status_pub[0].advertise();
	_logger_status_pub[1].advertise();

	vyr_register_shutdown_hook(&Logger::request_stop_static);
}

void Logger::start_boot_log()
{
	if (_log_mode != LogMode::boot_until_disarm && _log_mode != LogMode::boot_until_shutdown) {
		return;
	}

	bool start = true;

	// With the parameter set, a vehicle whose battery is reported as not connected does not log
	// from boot. If nobody publishes a battery status the log starts anyway, so a missing driver
	// does not cost the log.
	if (_param_boot_bat != 0) {
		vEDO::Subscription battery_sub{ORB_ID(battery_status)};
		battery_status_s battery{};

		if (battery_sub.copy(&battery)) {
			start = battery.connected;

		} else {
			VYR_WARN("battery_status not published. Logging anyway");
		}
	}

	// No boot log (no battery): logging waits for the vehicle to arm, as in the other modes.
	_boot_log_started = start;
	_desired_state = start && _log_mode == LogMode::boot_until_disarm;

	if (start) {
		start_log_file(LogType::Full);
		// From boot until disarm: logging counts as wanted until the vehicle disarms.
		_prev_file_log_start_state = _log_mode == LogMode::boot_until_disarm;
		// In this mode _desired_state and _prev_file_log_start_state both stay false after boot,
		// so start_stop_logging() sees no change and leaves the log alone unless the shell
		// override is used. This flag tells the restart after a write error that a log is still
		// wanted.
		_logging_until_shutdown = _log_mode == LogMode::boot_until_shutdown;
	}
}

// Chooses what starts a pass: updates of the polled topic, whose descriptor is returned, or a
// periodic timer, in which case -1 is returned. The watchdog is fed from the timer callback, so it
// works in timer mode alone.
int Logger::set_up_pass_trigger()
{
	int polling_fd = -1;

	if (_polling_topic_meta != nullptr) {
		polling_fd = orb_subscribe(_polling_topic_meta);

		if (polling_fd < 0) {
			VYR_ERR("Failed to subscribe (%i)", errno);
		}

	} else {
		// The watchdog looks after the file writer thread; it needs both tasks in the load
		// monitor's table, which a sample brings up to date.
		if (_writer.file() != nullptr) {
			cpuload_sample(nullptr, 0);
			watchdog_initialize(vyr_getpid(), _writer.file()->thread_id(), _watchdog_data);
		}

		hrt_call_every(&_timer_call, _log_interval, _log_interval, &Logger::timer_callback, this);
	}

	return polling_fd;
}

uint64_t Logger::begin_pass()
{
	// Decided before anything is written, so that a log opened by arming already gets this pass's
	// records.
	const bool logging_started = start_stop_logging();
	handle_vehicle_command_update();

	if (logging_started) {
		_spread_pending = true;
	}

	// Read after a possible start, because writing a whole header takes time and an earlier value
	// would be stale for the intervals checked in this pass.
	const uint64_t now = hrt_absolute_time();

	if (_watchdog_triggered.load()) {
		_watchdog_triggered.store(false);

		// There is one _load for all snapshots. While a preflight or postflight measurement is
		// pending, a watchdog trigger is dropped instead of spoiling it.
		if (_next_load_print == 0) {
			initialize_load_output(PrintLoadReason::Watchdog);
			_next_load_print = now + kWatchdogLoadPrintDelayUs;
		}
	}

	return now;
}

// One pass with the full log running. Returns false when write_due_load_output() has just ended
// that log, in which case nothing more is written. The writer stays locked while records are added
// and is woken afterwards, so it does not start up only to wait for the lock.
bool Logger::run_logging_pass(uint64_t now)
{
	if (_spread_pending) {
		adjust_subscription_updates();
		_spread_pending = false;
	}

	if (!write_due_load_output(now)) {
		return false;
	}

	// Left out once the log is about to stop. The copy marks the update as seen; without it the
	// changed parameters would be written again in each pass.
	if (!_should_stop_file_log && _parameter_update_sub.updated()) {
		parameter_update_s pupdate;
		_parameter_update_sub.copy(&pupdate);
		_writer.lock();
		write_changed_parameters(LogType::Full);
		_writer.unlock();
	}

	_writer.lock();
	// Topics that already have an id come first; the trickle then adds at most one new topic. A
	// topic announced by the trickle gets its first record there and joins this walk from the next
	// pass on.
	write_topics_pass(now);
	write_trickle_topic(now);
	write_events(LogType::Full);

	if (_writer.is_started(LogType::Mission)) {
		write_events(LogType::Mission);
	}

	write_log_messages();
	write_sync_if_due(now);
	update_buffer_high_water();

	// Checked with the buffers locked already for the pass.
	const bool rotate = !_should_stop_file_log && full_log_file_at_limit();
	_writer.unlock();
	_writer.notify();

	if (rotate) {
		VYR_INFO("log file of %llu bytes near the card's largest file: starting a new one",
			 static_cast<unsigned long long>(_writer.file()->get_total_written(LogType::Full)));
		// Done after unlocking, because stopping and starting take the writer's lock themselves. A
		// running mission log is not touched, and topics keep their ids in the new file.
		stop_log_file(LogType::Full);
		start_log_file(LogType::Full);
	}

	return true;
}

// Writes the load snapshot once its time has come; true means the pass can go on. _next_load_print
// is both the due time and the mark that a measurement is running, with 0 for none.
bool Logger::write_due_load_output(uint64_t now)
{
	if (_next_load_print == 0 || now < _next_load_print) {
		return true;
	}

	// A watchdog snapshot is not worth stalling a starved logger for acknowledgements.
	const bool reliable_mavlink = _print_load_reason != PrintLoadReason::Watchdog;
	_writer.set_need_reliable_transfer(true, reliable_mavlink);
	_writer.lock();
	write_load_output();
	_writer.unlock();
	_writer.set_need_reliable_transfer(false, reliable_mavlink);
	_next_load_print = 0;

	// After a disarm the full log is kept open until the postflight snapshot is in it. That has
	// just been written, so the file can be closed now.
	if (_should_stop_file_log) {
		_should_stop_file_log = false;
		stop_log_file(LogType::Full);
		return false;
	}

	return true;
}

void Logger::write_trickle_topic(uint64_t now)
{
	// The trickle: one not yet announced topic per pass. It is announced once it has a
	// record, so that its A comes right before its first D.
	if (_num_subscriptions <= 0 || now < _trickle_pause_until) {
		return;
	}

	LoggerSubscription &sub = _subscriptions[_trickle_index];

	// The order of the tests carries the logic: an announced topic is skipped first, then the
	// topic is subscribed if needed, then it must have a record, and only then is its A message
	// written. If the writer has no room for that, the topic keeps no id and is tried again on the
	// next walk.
	if (sub.msg_id == LoggerSubscription::MSG_ID_INVALID && (sub.valid() || sub.subscribe())
	    && sub.updated() && write_add_logged_msg(LogType::Full, sub)) {
		if (_trickle_index < _num_mission_subs && _writer.is_started(LogType::Mission)) {
			// By now sub has its id, so the mission log announces the topic under the same number
			// and one D record can serve both logs.
			write_add_logged_msg(LogType::Mission, sub);
		}

		// Must follow the A messages: they are built in the same buffer and would overwrite a
		// record copied earlier.
		if (copy_if_updated(_trickle_index, _msg_buffer + 5, false)) {
			const uint16_t data_size = sub.get_topic()->o_size_no_padding;
			// The size field counts the id and the data but not the three bytes of size and type.
			// A record of 300 bytes gives 302, stored low byte first as 0x2E 0x01, and 305 bytes
			// are written in total.
			_msg_buffer[0] = static_cast<uint8_t>((data_size + 2) & 0xff);
			_msg_buffer[1] = static_cast<uint8_t>((data_size + 2) >> 8);
			_msg_buffer[2] = static_cast<uint8_t>(VOriMessageType::DATA);
			_msg_buffer[3] = static_cast<uint8_t>(sub.msg_id & 0xff);
			_msg_buffer[4] = static_cast<uint8_t>(sub.msg_id >> 8);
			write_message(LogType::Full, _msg_buffer, data_size + 5);
		}
	}
}

void Logger::write_sync_if_due(uint64_t now)
{
	// More than 500 ms since the last one. Opening a log sets _last_sync_time to 0, which makes a
	// sync message due in the first pass after the header.
	if (now - _last_sync_time > kSyncMessageIntervalUs) {
		const size_t len = vori_sync(_msg_buffer, _msg_buffer_len);
		write_message(LogType::Full, _msg_buffer, len);

		if (_writer.is_started(LogType::Mission)) {
			write_message(LogType::Mission, _msg_buffer, len);
		}

		_last_sync_time = now;
	}
}

void Logger::update_buffer_high_water()
{
	for (int t = 0; t < 2; t++) {
		Statistics &stats = _statistics[t];

		// Skipped while a dropout lasts: the buffer is full then, and the mark would only repeat
		// its size. The fill count is shared with the writer thread, so the caller holds the lock.
		if (stats.dropout_start == 0 && _writer.file() != nullptr) {
			const size_t fill = _writer.file()->get_buffer_fill_count(static_cast<LogType>(t));

			if (fill > stats.high_water) {
				stats.high_water = fill;
			}
		}
	}
}

// Subscribing ahead of time lets the next log announce these topics in its header, through
// write_all_add_logged_msg(), instead of waiting for the trickle.
void Logger::run_idle_pass(uint64_t now)
{
	// Not logging: keep subscribing topics that appear, one per pass.
	if (_num_subscriptions > 0 && now >= _trickle_pause_until) {
		LoggerSubscription &sub = _subscriptions[_trickle_index];

		if (!sub.valid()) {
			sub.subscribe();
		}
	}

	// Log lines are only of interest while logging.
	log_message_s msg;

	while (_log_message_sub.update(&msg)) {}
}

void Logger::finish_pass(uint64_t now, uint64_t &last_file_start_attempt, bool &file_restart_pending)
{
	if (now - _logger_status_last > kStatusIntervalUs) {
		publish_logger_status();
		_logger_status_last = now;
	}

	// The index moves here, once per pass, for the logging and the idle pass alike. With 112
	// topics at 3500 us a walk takes about 392 ms, followed by the 20 ms rest, so a new topic can
	// wait that long to be noticed.
	if (_num_subscriptions > 0 && now >= _trickle_pause_until) {
		if (++_trickle_index >= _num_subscriptions) {
			_trickle_index = 0;
			_trickle_pause_until = now + kTricklePauseUs;
		}
	}

	restart_file_log_after_write_error(now, last_file_start_attempt, file_restart_pending);

	// During a full log run_logging_pass() handles parameter updates; here they matter for the
	// logger's own settings, which must not change under a running log.
	if (_parameter_update_sub.updated() && !_writer.is_started(LogType::Full)) {
		parameter_update_s pupdate;
		_parameter_update_sub.copy(&pupdate);
		update_params();
	}
}

void Logger::restart_file_log_after_write_error(uint64_t now, uint64_t &last_file_start_attempt,
		bool &file_restart_pending)
{
	// A write error closed the file: a new one while logging is still wanted, but not
	// sooner than 10 s after the failed one started. A card still failing (taken out) fails
	// the new one too: tried again every 10 s, so the log goes on once the card is back.
	if ((_writer.had_file_write_error() || file_restart_pending) && !_writer.is_started(LogType::Full, LogWriter::BackendFile)
	    && (_prev_file_log_start_state || _logging_until_shutdown) && !_writer.file()->file_open(LogType::Full)) {
		const uint64_t failed_start = _statistics[(int)LogType::Full].start_time_file;

		// Both waits must have passed. A log started at 100 s that fails at 103 s is followed by a
		// new attempt at 110 s, and if that fails too the next comes at 120 s.
		if (now >= failed_start + kWriteErrorRestartUs && now >= last_file_start_attempt + kWriteErrorRestartUs) {
			last_file_start_attempt = now;
			_writer.file()->clear_write_error();
			start_log_file(LogType::Full);
			// clear_write_error() has removed the mark that led here, so a failed start needs its
			// own flag to bring the next pass back into this branch.
			file_restart_pending = !_writer.is_started(LogType::Full, LogWriter::BackendFile);
		}

	} else if (_writer.is_started(LogType::Full, LogWriter::BackendFile)
		   || !(_prev_file_log_start_state || _logging_until_shutdown)) {
		file_restart_pending = false;
	}
}

void Logger::wait_for_next_pass(int polling_fd)
{
	if (polling_fd >= 0) {
		vyr_pollfd fds[1] {};
		fds[0].fd = polling_fd;
		fds[0].events = POLLIN;
		// The 20 ms limit keeps the loop going when the polled topic falls silent, so that
		// commands, arming and a stop request are still noticed.
		const int pret = vyr_poll(fds, 1, 20);

		if (pret < 0) {
			VYR_ERR("poll failed (%i)", pret);

		} else if (pret > 0) {
			// The data is not used: the copy marks the record as read, without which the next poll
			// would return at once.
			orb_copy(_polling_topic_meta, polling_fd, _msg_buffer);
		}

	} else {
		// Wake-ups that piled up during a slow pass let the following passes run back to back
		// until the backlog is used up.
		vyr_sem_wait(&_timer_sem);
	}
}

// The logs are ended first, while the writer thread is still there to take their last bytes, and
// only then is that thread stopped. Cancelling the timer here is also what allows the destructor
// to destroy the semaphore.
void Logger::shut_down(int polling_fd)
{
	stop_log_file(LogType::Full);
	stop_log_file(LogType::Mission);
	stop_mavlink_log();

	hrt_cancel(&_timer_call);

	if (polling_fd >= 0) {
		orb_unsubscribe(polling_fd);
	}

	_writer.thread_stop();

	if (_mavlink_log_pub != nullptr) {
		orb_unadvertise(_mavlink_log_pub);
		_mavlink_log_pub = nullptr;
	}

	vyr_unregister_shutdown_hook(&Logger::request_stop_static);
}

// Writes the new record of each announced topic to the full log and, for mission topics that are
// due, to the mission log as well. A record the writer has no room for is counted by
// write_message() and lost; the walk goes on with the next topic.
void Logger::write_topics_pass(uint64_t now)
{
	for (int i = 0; i < _num_subscriptions; i++) {
		LoggerSubscription &sub = _subscriptions[i];

		if (sub.msg_id == LoggerSubscription::MSG_ID_INVALID) {
			// The trickle announces it once its topic exists.
			continue;
		}

		// The record lands five bytes into the buffer, so the header fits in front of it without a
		// second copy. There is no attempt to subscribe here, as a topic gets an id only after it
		// has been subscribed.
		if (!copy_if_updated(i, _msg_buffer + 5, false)) {
			continue;
		}

		const uint16_t data_size = sub.get_topic()->o_size_no_padding;
		_msg_buffer[0] = static_cast<uint8_t>((data_size + 2) & 0xff);
		_msg_buffer[1] = static_cast<uint8_t>((data_size + 2) >> 8);
		_msg_buffer[2] = static_cast<uint8_t>(VOriMessageType::DATA);
		_msg_buffer[3] = static_cast<uint8_t>(sub.msg_id & 0xff);
		_msg_buffer[4] = static_cast<uint8_t>(sub.msg_id >> 8);
		const size_t msg_size = data_size + 5;

		write_message(LogType::Full, _msg_buffer, msg_size);

		if (i < _num_mission_subs && _writer.is_started(LogType::Mission)) {
			const unsigned now_100ms = static_cast<unsigned>(now / 100000);

			// Counted in steps of 100 ms. With an interval of 1000 ms a record at 12.34 s falls in
			// step 123, and the next is due from step 133, that is 13.3 s. An interval below 100
			// ms adds 0 steps, so each record read here is written.
			if (now_100ms >= _mission_subscriptions[i].next_write_time) {
				_mission_subscriptions[i].next_write_time = now_100ms + _mission_subscriptions[i].min_delta_ms / 100;
				write_message(LogType::Mission, _msg_buffer, msg_size);
			}
		}
	}
}

// Fetches a record if there is a new one and, for topics without a rate limit, counts what was
// missed. With an interval set, skipped records are intended and are not counted.
bool Logger::copy_if_updated(int sub_idx, void *buffer, bool try_to_subscribe)
{
	LoggerSubscription &sub = _subscriptions[sub_idx];

	if (!sub.valid() && (!try_to_subscribe || !sub.subscribe())) {
		return false;
	}

	if (sub.get_interval_us() == 0) {
		const uint32_t last_generation = sub.get_last_generation();

		if (!sub.update(buffer)) {
			return false;
		}

		const uint32_t gap = sub.get_last_generation() - last_generation;

		// Generations count the publications: going from 7 to 10 is a gap of 3, so 2 records were
		// missed. A last generation of 0 means nothing was read before, and older records are then
		// no loss.
		if (gap > 1 && last_generation != 0) {
			_message_gaps += gap - 1;
		}

		return true;
	}

	return sub.update(buffer);
}

// Spreads the slow topics, those at 500 ms or more, over different passes, since they would
// otherwise fall due together and fill the buffer in one burst. Run once after a log starts.
void Logger::adjust_subscription_updates()
{
	const uint64_t now = hrt_absolute_time();
	uint64_t k = 0;

	for (int i = 0; i < _num_subscriptions; i++) {
		if (_subscriptions[i].get_interval_us() >= 500000) {
			// At 3500 us per pass the first slow topic is moved back by 0, the second by 3500 us,
			// the third by 7000 us, wrapping at half a second. The check in the next line avoids
			// an unsigned underflow shortly after boot.
			const uint64_t back = (k * _log_interval) % 500000;
			_subscriptions[i].set_last_update(now > back ? now - back : 0);
			k++;
		}
	}
}

// Reports on running log files; a type without one publishes nothing, so a pure stream or an idle
// logger sends no status. The instance number equals the log type.
void Logger::publish_logger_status()
{
	for (int t = 0; t < 2; t++) {
		const LogType type = static_cast<LogType>(t);

		if (!_writer.is_started(type, LogWriter::BackendFile)) {
			continue;
		}

		const Statistics &stats = _statistics[t];
		LogWriterFile *file = _writer.file();
		const float kb = static_cast<float>(file->get_total_written(type)) / 1024.f;
		const float seconds = static_cast<float>(hrt_absolute_time() - stats.start_time_file) * 1e-6f;

		logger_status_s status{};
		status.type = static_cast<uint8_t>(t);
		status.backend = static_cast<uint8_t>(_writer.backend());
		status.is_logging = true;
		status.num_messages = static_cast<uint32_t>(_num_subscriptions);
		status.total_written_kb = kb;
		status.write_rate_kb_s = seconds > 0.f ? kb / seconds : 0.f;
		status.dropouts = static_cast<uint32_t>(stats.write_dropouts);
		status.message_gaps = _message_gaps;
		status.buffer_used_bytes = static_cast<uint32_t>(stats.high_water);
		status.buffer_size_bytes = static_cast<uint32_t>(file->get_buffer_size(type));
		status.timestamp = hrt_absolute_time();
		_logger_status_pub[t].publish(status);
	}
}

// ---- start and stop ----

bool Logger::start_stop_logging()
{
	// What the vehicle asks for changes only with a new record; in between it stays as decided.
	if (_log_mode == LogMode::rc_aux1) {
		manual_control_setpoint_s manual{};

		if (_manual_control_setpoint_sub.update(&manual)) {
			// The switch counts as on above 0.3. Without a new record the last decision stands, so
			// a lost RC link does not end the log here.
			_desired_state = manual.aux1 > 0.3f;
		}

	} else if (_log_mode != LogMode::boot_until_shutdown) {
		vehicle_status_s vehicle_status{};

		if (_vehicle_status_sub.update(&vehicle_status)) {
			const bool armed = vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
			// Remembers that the vehicle was armed at some time since the logger started. Until
			// then a disarmed status must not end a log running from boot.
			_was_armed |= armed;
			// Logged from boot: the disarm that ends it is the first one after an arming.
			_desired_state = armed || (_log_mode == LogMode::boot_until_disarm && _boot_log_started && !_was_armed);
		}
	}

	bool started = false;

	if (_desired_state) {
		// Acts on the change alone: while logging stays wanted, _prev_file_log_start_state is
		// already true and no second start is made.
		if (!_prev_file_log_start_state) {
			_prev_file_log_start_state = true;
			start_full_and_mission_logs();
			started = true;
		}

		return started;
	}

	if (_log_mode == LogMode::arm_until_shutdown && _prev_file_log_start_state) {
		return false; // once started, it runs until shutdown
	}

	// Looked at only when the vehicle itself does not ask for a log. "on" therefore starts a log
	// while disarmed or keeps one running past the disarm; without it the override is false and
	// the log ends.
	const bool override = _manually_logging_override.load();

	if (override != _prev_file_log_start_state) {
		_prev_file_log_start_state = override;

		if (override) {
			start_full_and_mission_logs();
			started = true;

		} else {
			// Stop after the postflight load print, about a second from now.
			if (_next_load_print == 0) {
				// If another snapshot is already pending it is used instead, and the log ends when
				// that one is written.
				initialize_load_output(PrintLoadReason::Postflight);
				_next_load_print = hrt_absolute_time() + 1000000;
			}

			// The full log stays open for write_due_load_output(), which closes it after the
			// snapshot. The mission log carries no load data and ends at once.
			_should_stop_file_log = true;
			stop_log_file(LogType::Mission);
		}
	}

	return started;
}

void Logger::start_full_and_mission_logs()
{
	// The vehicle can be armed again within the second in which the old log waits for its
	// postflight snapshot. That log must be closed first, or start_log_file() would find it
	// running and return without opening a new one.
	if (_should_stop_file_log) {
		_should_stop_file_log = false;
		stop_log_file(LogType::Full);
	}

	start_log_file(LogType::Full);

	if (_param_mission != 0) {
		start_log_file(LogType::Mission);
	}
}

// Takes one command per pass. It answers start and stop requests for the MAVLink stream; files are
// not affected by them.
void Logger::handle_vehicle_command_update()
{
	vehicle_command_s command{};

	if (!_vehicle_command_sub.update(&command)) {
		return;
	}

	if (command.command == vehicle_command_s::VEHICLE_CMD_LOGGING_START) {
		if (static_cast<int>(roundf(command.param1)) != 0) {
			// Only the VOri format (0) is streamed.
			ack_vehicle_command(command, vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED);

		} else if (_writer.is_started(LogType::Full, LogWriter::BackendMavlink) || !_writer.has_mavlink_backend()) {
			ack_vehicle_command(command, vehicle_command_ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);

		} else {
			// The link starts carrying chunks once it has seen the acceptance.
			ack_vehicle_command(command, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
			start_mavlink_log();
		}

	} else if (command.command == vehicle_command_s::VEHICLE_CMD_LOGGING_STOP) {
		if (_writer.is_started(LogType::Full, LogWriter::BackendMavlink)) {
			// The final counters are sent reliably and can take a while, so the sender first
			// learns that the stop is under way. The acceptance below is sent even when no stream
			// was running, because the wanted state is reached either way.
			ack_vehicle_command(command, vehicle_command_ack_s::VEHICLE_CMD_RESULT_IN_PROGRESS);
			stop_mavlink_log();
		}

		ack_vehicle_command(command, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
	}
}

void Logger::start_mavlink_log()
{
	if (_writer.is_started(LogType::Full, LogWriter::BackendMavlink) || !_writer.has_mavlink_backend()) {
		return;
	}

	VYR_INFO("Start mavlink log");

	if (_next_load_print == 0) {
		initialize_load_output(PrintLoadReason::Preflight);
		_next_load_print = hrt_absolute_time() + 1000000;
	}

	_writer.start_log_mavlink();
	// The header must go to the new stream alone: a file log may be running already and has its
	// own. Reliable transfer is on for the header because a reader cannot decode the records
	// without it.
	_writer.select_write_backend(LogWriter::BackendMavlink);
	_writer.set_need_reliable_transfer(true);
	_writer.lock();
	write_full_header();
	_writer.unlock();
	_writer.set_need_reliable_transfer(false);
	_writer.select_write_backend(LogWriter::BackendAll);
	_writer.notify();
	_last_sync_time = 0; // an S right after the header
	_spread_pending = true;
}

void Logger::stop_mavlink_log()
{
	if (!_writer.is_started(LogType::Full, LogWriter::BackendMavlink)) {
		return;
	}

	VYR_INFO("Stop mavlink log");
	// Ending the reliable phase sends the partly filled chunk: the stream ends on a whole message.
	write_postflight_counters(LogWriter::BackendMavlink);
	_writer.stop_log_mavlink();
}

// Sends the counters to the given backend alone, so that ending the stream leaves no postflight
// entry in a running file, and the reverse. The order is kept as in the header: backend and
// reliable mode first, then the lock; afterwards they are undone in reverse.
void Logger::write_postflight_counters(LogWriter::Backend backend)
{
	_writer.select_write_backend(backend);
	_writer.set_need_reliable_transfer(true);
	_writer.lock();
	write_perf_data(PrintLoadReason::Postflight);
	_writer.unlock();
	_writer.set_need_reliable_transfer(false);
	_writer.select_write_backend(LogWriter::BackendAll);
}

void Logger::ack_vehicle_command(const vehicle_command_s &cmd, uint8_t result)
{
	vehicle_command_ack_s ack{};
	ack.command = cmd.command;
	ack.result = result;
	// The answer is addressed to whoever sent the command.
	ack.target_system = cmd.source_system;
	ack.target_component = cmd.source_component;
	ack.timestamp = hrt_absolute_time();
	_vehicle_command_ack_pub.publish(ack);
}

// Opens a file and writes its complete header before normal records can follow. Does nothing when
// this type already has a file or there is no file backend, and returns without a log when no name
// is found or the file does not open.
void Logger::start_log_file(LogType type)
{
	if (_writer.is_started(type, LogWriter::BackendFile) || !_writer.has_file_backend()) {
		return;
	}

	// Starts the preflight load measurement; write_due_load_output() writes the result into the
	// running log a second later.
	if (type == LogType::Full && _next_load_print == 0) {
		initialize_load_output(PrintLoadReason::Preflight);
		_next_load_print = hrt_absolute_time() + 1000000;
	}

	VYR_INFO("Start file log (type: %s)", log_type_str(type));
	// Set before anything can fail, since the restart after a write error counts its 10 s from
	// this time. It is set again once the header is written.
	_statistics[(int)type].start_time_file = hrt_absolute_time();

	char file_name[64] = "";

	if (get_log_file_name(type, file_name, sizeof(file_name), type == LogType::Full) != 0) {
		VYR_ERR("failed to get log file name");
		return;
	}

	if (!_writer.start_log_file(type, file_name)) {
		return;
	}

	// Keeps a second header out of a stream that may be running. With both backends selected again
	// below, normal records go to both.
	_writer.select_write_backend(LogWriter::BackendFile);
	_writer.set_need_reliable_transfer(true);
	_writer.lock();

	if (type == LogType::Full) {
		write_full_header();

	} else {
		write_header(type);
		write_version(type);
		write_formats(type);
		write_all_add_logged_msg(type);
	}

	_writer.unlock();
	_writer.set_need_reliable_transfer(false);
	_writer.select_write_backend(LogWriter::BackendAll);
	_writer.notify();

	if (type == LogType::Full) {
		// After the header, which holds the preflight counters. From here on the counters describe
		// this log alone, and that is what the postflight entry shows.
		perf_reset_all();
	}

	_statistics[(int)type].start_time_file = hrt_absolute_time();
	_statistics[(int)type].dropout_start = 0;
	_last_sync_time = 0; // an S right after the header
	_spread_pending = true;
	// The new log's status at once: who looks for the log being written finds it from the start.
	_logger_status_last = 0;

	if (type == LogType::Full) {
		// What the card's file system allows for one file. Zero stands for no known limit and
		// turns off the change to a new file in full_log_file_at_limit().
		const int64_t largest = vyr_file_size_max(file_name);
		_log_file_size_max = largest > 0 ? static_cast<uint64_t>(largest) : 0;
		_writer.lock();
		// Bytes already written plus bytes still waiting in the buffer: together the size of the
		// header. Both are read under the lock, as the writer thread moves data from one to the
		// other.
		_log_file_header_bytes = _writer.file()->get_total_written(type) + _writer.file()->get_buffer_fill_count(type);
		_writer.unlock();
	}
}

bool Logger::full_log_file_at_limit()
{
	if (_log_file_size_max == 0 || !_writer.is_started(LogType::Full, LogWriter::BackendFile)) {
		return false;
	}

	LogWriterFile *file = _writer.file();
	// Until it is stopped the file gets at most what the ring takes besides what it holds.
	const uint64_t headroom = file->get_buffer_size(LogType::Full) + kLogFileStopBytes;

	// A limit that a new file's header would nearly fill: rotating would only make short logs.
	if (_log_file_size_max < 2 * (_log_file_header_bytes + headroom)) {
		return false;
	}

	const uint64_t bytes = file->get_total_written(LogType::Full) + file->get_buffer_fill_count(LogType::Full);
	// Waiting bytes count as written, because they will end up in this file.
	return bytes + headroom > _log_file_size_max;
}

// The order is part of the format: the file header first, the formats before the topics that use
// them, and the A messages last, since D records may follow right after. The caller holds the lock
// and has chosen the backend.
void Logger::write_full_header()
{
	write_header(LogType::Full);
	write_version(LogType::Full);
	write_formats(LogType::Full);
	write_parameters(LogType::Full);
	write_parameter_defaults(LogType::Full);
	write_perf_data(PrintLoadReason::Preflight);
	write_console_output();
	write_events_file(LogType::Full);
	write_excluded_optional_topics(LogType::Full);
	write_all_add_logged_msg(LogType::Full);
}

void Logger::stop_log_file(LogType type)
{
	if (!_writer.is_started(type, LogWriter::BackendFile)) {
		return;
	}

	if (type == LogType::Full) {
		// Must come before the writer stops the file. The mission log gets none, as
		// write_perf_data() writes to the full log.
		write_postflight_counters(LogWriter::BackendFile);
	}

	_writer.stop_log_file(type);
}

// ---- files and directories ----

int Logger::create_log_dir(LogType type, struct tm *tt, char *log_dir, int log_dir_len)
{
	// Creates the folder for a log, leaves its path in log_dir and notes its name in _file_name
	// for the status output. With a time the folder is named by date and may exist already;
	// without one it is the session folder of this boot.
	LogFileName &file_name = _file_name[(int)type];
	const char *root = LOG_ROOT[(int)type];
	int n = snprintf(log_dir, log_dir_len, "%s/", root);

	if (n >= log_dir_len) {
		VYR_ERR("log path too long");
		return -1;
	}

	if (tt != nullptr) {
		strftime(file_name.log_dir, sizeof(file_name.log_dir), "%Y-%m-%d", tt);
		strncpy(log_dir + n, file_name.log_dir, log_dir_len - n);
		// strncpy() leaves the text without an end mark when it fills the space, so the last byte
		// is set by hand.
		log_dir[log_dir_len - 1] = '\0';
		const int ret = vyr_mkdir(log_dir, 0777);

		if (ret != 0 && ret != -EEXIST) {
			VYR_ERR("failed creating new dir: %s", log_dir);
			return -1;
		}

		return 0;
	}

	SessionDir &session = _session_dir[(int)type];

	if (session.chosen) {
		// The boot's folder again (made anew should the free-space check have removed it).
		strncpy(log_dir + n, session.name, log_dir_len - n);
		log_dir[log_dir_len - 1] = '\0';
		const int ret = vyr_mkdir(log_dir, 0777);

		if (ret != 0 && ret != -EEXIST) {
			VYR_ERR("failed creating new dir: %s (%i)", log_dir, ret);
			return -1;
		}

	} else {
		// The first free session number from the next one upwards.
		for (;;) {
			// Index 7 gives sess007; from 1000 on the name simply gets longer.
			snprintf(session.name, sizeof(session.name), "sess%03u", static_cast<unsigned>(session.index));
			strncpy(log_dir + n, session.name, log_dir_len - n);
			log_dir[log_dir_len - 1] = '\0';
			const int ret = vyr_mkdir(log_dir, 0777);

			if (ret == 0) {
				break;
			}

			// Only an existing folder leads to the next number. With another error, such as a
			// missing card, the next number would fail as well and the loop would not end.
			if (ret != -EEXIST) {
				VYR_ERR("failed creating new dir: %s (%i)", log_dir, ret);
				return -1;
			}

			session.index++;
		}

		// Set after the folder has really been made. A failed attempt leaves it false, so the next
		// start searches again.
		session.chosen = true;
	}

	strncpy(file_name.log_dir, session.name, sizeof(file_name.log_dir));
	file_name.log_dir[sizeof(file_name.log_dir) - 1] = '\0';
	return 0;
}

// Builds the full path of a new log file and makes its folder. With -t and a known time the names
// are date and time; otherwise they are sess and log numbers. Returns -1 when the folder cannot be
// made, the path does not fit or the numbers have run out.
int Logger::get_log_file_name(LogType type, char *file_name, size_t file_name_size, bool notify)
{
	tm tt{};
	bool time_ok = false;

	if (_log_name_timestamp) {
		// The offset is kept in minutes and passed in seconds. If no valid time is known yet the
		// result is false, and the numbered names below are used even with -t.
		time_ok = util::get_log_time(&tt, _param_utc_offset * 60, false);
	}

	const char *replay_suffix = "";
	LogFileName &name = _file_name[(int)type];

	if (time_ok) {
		if (create_log_dir(type, &tt, file_name, static_cast<int>(file_name_size)) != 0) {
			return -1;
		}

		char log_file_name_time[16] = "";
		strftime(log_file_name_time, sizeof(log_file_name_time), "%H_%M_%S", &tt);
		snprintf(name.log_file_name, sizeof(name.log_file_name), "%s%s.vori", log_file_name_time, replay_suffix);
		const size_t n = strlen(file_name);
		const int m = snprintf(file_name + n, file_name_size - n, "/%s", name.log_file_name);

		// snprintf() returns the length it needed, so a value at or above the space left means a
		// cut-off path, which could name the wrong file.
		if (m < 0 || static_cast<size_t>(m) >= file_name_size - n) {
			VYR_ERR("log path too long");
			return -1;
		}

		if (notify) {
			mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &_mavlink_log_pub, "[logger] %s\t", file_name);
			VYR_INFO("%s", file_name);
			events::send<uint16_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t>(events::ID("logger_open_file_time"),
					events::LogLevel::Info, "logging: opening log file {1}-{2}-{3}/{4}_{5}_{6}.vori",
					static_cast<uint16_t>(tt.tm_year + 1900), static_cast<uint8_t>(tt.tm_mon + 1),
					static_cast<uint8_t>(tt.tm_mday), static_cast<uint8_t>(tt.tm_hour),
					static_cast<uint8_t>(tt.tm_min), static_cast<uint8_t>(tt.tm_sec));
		}

		return 0;
	}

	if (create_log_dir(type, nullptr, file_name, static_cast<int>(file_name_size)) != 0) {
		return -1;
	}

	const size_t dir_len = strlen(file_name);

	// Numbers start at 100 and the first unused one is taken, so later logs of the same session do
	// not overwrite earlier ones.
	for (uint16_t file_number = 100; file_number <= MAX_NO_LOGFILE; file_number++) {
		snprintf(name.log_file_name, sizeof(name.log_file_name), "log%03u%s.vori%s", file_number, replay_suffix, "");
		const int m = snprintf(file_name + dir_len, file_name_size - dir_len, "/%s", name.log_file_name);

		if (m < 0 || static_cast<size_t>(m) >= file_name_size - dir_len) {
			VYR_ERR("log path too long");
			return -1;
		}

		if (!util::file_exist(file_name)) {
			if (notify) {
				mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &_mavlink_log_pub, "[logger] %s\t", file_name);
				VYR_INFO("%s", file_name);
				// The event carries just the two numbers, and the reader puts the text together;
				// for the session number it uses the index that create_log_dir() settled on a
				// moment ago.
				events::send<uint16_t, uint16_t>(events::ID("logger_open_file_sess"), events::LogLevel::Info,
								 "logging: opening log file sess{1}/log{2}.vori",
								 static_cast<uint16_t>(_session_dir[(int)type].index), file_number);
			}

			return 0;
		}
	}

	VYR_ERR("all %d possible files exist already", MAX_NO_LOGFILE - 100 + 1);
	return -1;
}

// ---- messages ----

bool Logger::write_message(LogType type, const void *data, size_t len)
{
	// The message builders return 0 when a message does not fit the buffer. Nothing was lost in
	// the writer then, so it is not counted as a dropout.
	if (len == 0) {
		return false;
	}

	Statistics &stats = _statistics[(int)type];

	if (_writer.write_message(type, data, len, stats.dropout_start) != -1) {
		// The first message that gets through ends a dropout, and its whole length is compared
		// with the longest so far.
		if (stats.dropout_start != 0) {
			const float duration = static_cast<float>(hrt_absolute_time() - stats.dropout_start) * 1e-6f;

			if (duration > stats.max_dropout_duration) {
				stats.max_dropout_duration = duration;
			}

			stats.dropout_start = 0;
		}

		return true;
	}

	if (stats.dropout_start == 0) {
		const uint64_t now = hrt_absolute_time();
		// Zero stands for no dropout, so a clock that still reads 0 is stored as 1.
		stats.dropout_start = now != 0 ? now : 1;
		// Counts runs of lost messages, not messages: further failures find dropout_start set and
		// change nothing.
		++stats.write_dropouts;
		stats.high_water = 0;
	}

	return false;
}

// These two messages must be the first in a file or stream, the file header with the start time
// ahead of the flag bits.
void Logger::write_header(LogType type)
{
	size_t len = vori_file_header(_msg_buffer, _msg_buffer_len, hrt_absolute_time());
	write_message(type, _msg_buffer, len);
	len = vori_flag_bits(_msg_buffer, _msg_buffer_len);
	write_message(type, _msg_buffer, len);
}

void Logger::write_info(LogType type, const char *name, const char *value)
{
	// The argument is evaluated before the call, so the message is already in _msg_buffer when
	// write_message() sees it, and its return value is the length.
	write_message(type, _msg_buffer, vori_info_string(_msg_buffer, _msg_buffer_len, name, value));
}

void Logger::write_info(LogType type, const char *name, int32_t value)
{
	write_message(type, _msg_buffer, vori_info_number(_msg_buffer, _msg_buffer_len, "int32_t", name, &value, 4));
}

void Logger::write_info(LogType type, const char *name, uint32_t value)
{
	write_message(type, _msg_buffer, vori_info_number(_msg_buffer, _msg_buffer_len, "uint32_t", name, &value, 4));
}

void Logger::write_info(LogType type, const char *name, uint64_t value)
{
	write_message(type, _msg_buffer, vori_info_number(_msg_buffer, _msg_buffer_len, "uint64_t", name, &value, 8));
}

// Writes one part of a longer value. Parts share a name, and is_continued tells the reader to join
// this one to the part before. A part too long for the buffer is reported and left out whole.
void Logger::write_info_multiple(LogType type, const char *name, const uint8_t *value, size_t len, bool is_continued)
{
	const size_t msg_len = vori_info_multiple(_msg_buffer, _msg_buffer_len, is_continued, "uint8_t", name, value, len);

	if (msg_len == 0) {
		VYR_ERR("info_multiple str too long (%u), key=%s", static_cast<unsigned>(len), name);
		return;
	}

	write_message(type, _msg_buffer, msg_len);
}

void Logger::write_info_multiple(LogType type, const char *name, const char *value, bool is_continued)
{
	// Without the terminating zero: the length in the message marks the end.
	const size_t len = strlen(value);
	const size_t msg_len = vori_info_multiple(_msg_buffer, _msg_buffer_len, is_continued, "char", name, value, len);

	if (msg_len == 0) {
		VYR_ERR("info_multiple str too long (%u), key=%s", static_cast<unsigned>(len), name);
		return;
	}

	write_message(type, _msg_buffer, msg_len);
}

void Logger::write_version(LogType type)
{
	write_info(type, "ver_sw", vyr_firmware_version_string());
	write_info(type, "ver_sw_release", vyr_firmware_version());

	// Zero means there is no vendor version, and the entry is left out, as are an empty branch and
	// an empty OEM version below.
	const uint32_t vendor = vyr_firmware_vendor_version();

	if (vendor != 0) {
		write_info(type, "ver_vendor_sw_release", vendor);
	}

	write_info(type, "ver_hw", vyr_board_name());
	write_info(type, "sys_name", "Vyr");
	write_info(type, "sys_os_name", vyr_os_name());

	const char *branch = vyr_firmware_git_branch();

	if (branch != nullptr && branch[0] != '\0') {
		write_info(type, "ver_sw_branch", branch);
	}

	write_info(type, "sys_os_ver", vyr_os_version_string());

	const char *oem = vyr_firmware_oem_version_string();

	if (oem != nullptr && oem[0] != '\0') {
		write_info(type, "ver_oem", oem);
	}

	write_info(type, "sys_os_ver_release", vyr_os_version());
	write_info(type, "sys_toolchain", vyr_toolchain_name());
	write_info(type, "sys_toolchain_ver", vyr_toolchain_version());

	char revision = '?';
	const char *chip_name = nullptr;
	const char *errata = nullptr;

	if (board_mcu_version(&revision, &chip_name, &errata) >= 0 && chip_name != nullptr) {
		char mcu[64];
		snprintf(mcu, sizeof(mcu), "%s, rev. %c", chip_name, revision);
		write_info(type, "sys_mcu", mcu);
	}

	write_info(type, "ver_data_format", static_cast<uint32_t>(2));

	if (_param_uuid == 1) {
		// The board's unique id goes into the log only when SDLOG_UUID is 1, so a user can keep it
		// out.
		char guid[VYR_GUID_FORMAT_SIZE];
		board_get_vyr_guid_formated(guid, sizeof(guid));
		write_info(type, "sys_uuid", guid);
	}

	// Minutes to seconds: an offset of 120 is written as 7200.
	write_info(type, "time_ref_utc", static_cast<int32_t>(_param_utc_offset * 60));

	uint64_t boot_time_utc_us = 0;

	// Left out when the time is not known, as a wrong boot time would mislead more than a missing
	// one.
	if (util::get_log_time(&boot_time_utc_us, _param_utc_offset * 60, true)) {
		write_info(type, "boot_time_utc_us", boot_time_utc_us);
	}

	if (type == LogType::Mission) {
		write_info(type, "log_type", "mission");
	}
}

// Writes an F message for each topic of the log in two steps: it first marks the wanted topics and
// those nested in them, then reads the formats once more and writes the marked ones. A reader
// needs the nested ones to decode a record that contains them.
void Logger::write_formats(LogType type)
{
	// The topics of this log (and the event topic), then every format nested in them.
	bool wanted[ORB_TOPICS_COUNT] {};
	const int count = type == LogType::Full ? _num_subscriptions : _num_mission_subs;

	for (int i = 0; i < count; i++) {
		const orb_metadata *meta = _subscriptions[i].get_topic();

		if (meta != nullptr) {
			wanted[meta->o_id] = true;
		}
	}

	wanted[static_cast<int>(ORB_ID::event)] = true;

	// The text starts behind the space for the message header, so the header can later be put in
	// front without moving the text.
	char *format = reinterpret_cast<char *>(_msg_buffer) + VORI_MSG_HEADER_LEN;
	const unsigned format_capacity = static_cast<unsigned>(_msg_buffer_len) - VORI_MSG_HEADER_LEN;
	char reader_buffer[256];

	// Nesting is shallow: a few passes collect every nested type.
	for (int pass = 0; pass < 4; pass++) {
		bool added = false;
		vEDO::MessageFormatReader reader(reader_buffer, sizeof(reader_buffer));

		for (;;) {
			const vEDO::MessageFormatReader::State state = reader.readMore();

			if (state == vEDO::MessageFormatReader::State::Complete || state == vEDO::MessageFormatReader::State::Failure) {
				break;
			}

			if (state != vEDO::MessageFormatReader::State::ReadingFormat) {
				continue;
			}

			bool used = false;

			for (unsigned i = 0; i < reader.orbIds().count; i++) {
				// Several topics can share one format; it counts as used when one of them is
				// wanted.
				used |= reader.orbIds().ids[i] < ORB_TOPICS_COUNT && wanted[reader.orbIds().ids[i]];
			}

			if (used) {
				for (unsigned i = 0; i < reader.orbIdsDependencies().count; i++) {
					const uint16_t dep = reader.orbIdsDependencies().ids[i];

					if (dep < ORB_TOPICS_COUNT && !wanted[dep]) {
						wanted[dep] = true;
						// A newly marked type can have nested types of its own, listed before it
						// in the formats and so already passed by. Another pass finds them; a pass
						// that marks nothing new ends the search.
						added = true;
					}
				}
			}

			int field_length = 0;

			// The fields are not needed here but must be read, since the reader goes through the
			// formats in sequence and reaches the next one only behind them.
			while (reader.readNextField(field_length)) {}
		}

		if (!added) {
			break;
		}
	}

	// One F per wanted topic: "name:" and the expanded field list.
	vEDO::MessageFormatReader reader(reader_buffer, sizeof(reader_buffer));

	for (;;) {
		const vEDO::MessageFormatReader::State state = reader.readMore();

		if (state == vEDO::MessageFormatReader::State::Complete || state == vEDO::MessageFormatReader::State::Failure) {
			break;
		}

		if (state != vEDO::MessageFormatReader::State::ReadingFormat) {
			continue;
		}

		// A copy, because the ids are needed again after the fields have been read through the
		// same reader.
		const vEDO::MessageFormatReader::OrbIds<vEDO::MessageFormatReader::MAX_ORB_IDS> ids = reader.orbIds();
		bool used = false;

		for (unsigned i = 0; i < ids.count; i++) {
			used |= ids.ids[i] < ORB_TOPICS_COUNT && wanted[ids.ids[i]];
		}

		// The field list after a placeholder for the longest name; moved into place per topic.
		static constexpr unsigned kNameRoom = 64;
		unsigned fields_len = 0;
		bool overflow = false;
		int field_length = 0;

		// Runs to the last field even for an unused or overlong format, for the same reason as
		// above.
		while (reader.readNextField(field_length)) {
			if (!used || overflow) {
				continue;
			}

			// Checked before the copy: the name space, the fields so far, this field and 64 spare
			// bytes must fit.
			if (kNameRoom + fields_len + static_cast<unsigned>(field_length) + 64 >= format_capacity) {
				overflow = true;
				continue;
			}

			char *dst = format + kNameRoom + fields_len;
			memcpy(dst, reader.buffer(), static_cast<size_t>(field_length));
			// Takes the place behind the field's last character, so that the fields stay
			// separated. The expansion works in place and returns the new length, which includes
			// this sign.
			dst[field_length] = ';';
			const int expanded = vEDO::MessageFormatReader::expandMessageFormat(dst, static_cast<unsigned>(field_length) + 1,
					     format_capacity - kNameRoom - fields_len);

			if (expanded < 0) {
				overflow = true;
				continue;
			}

			fields_len += static_cast<unsigned>(expanded);
		}

		// A format that did not fit is left out whole, because a shortened one would make a reader
		// decode the records wrongly.
		if (!used || overflow) {
			continue;
		}

		for (unsigned i = 0; i < ids.count; i++) {
			if (ids.ids[i] >= ORB_TOPICS_COUNT || !wanted[ids.ids[i]]) {
				continue;
			}

			const char *name = orb_get_topics()[ids.ids[i]]->o_name;
			const size_t name_len = strlen(name);

			if (name_len + 1 > kNameRoom || name_len + 1 + fields_len > VORI_FORMAT_MAX) {
				continue;
			}

			// The name is set right up against the field list. For "event" the text starts at 64 -
			// 5 - 1 = 58, the colon is at 63 and the fields follow at 64. The fields stay where
			// they are, so the next topic of the same format just puts its own name in front.
			char *start = format + kNameRoom - name_len - 1;
			memcpy(start, name, name_len);
			start[name_len] = ':';
			const size_t text_len = name_len + 1 + fields_len;
			// Still inside _msg_buffer: a name of at most 63 characters starts at or behind
			// format, and that lies a header's length into the buffer.
			uint8_t *msg = reinterpret_cast<uint8_t *>(start) - VORI_MSG_HEADER_LEN;
			msg[0] = static_cast<uint8_t>(text_len & 0xff);
			msg[1] = static_cast<uint8_t>(text_len >> 8);
			msg[2] = static_cast<uint8_t>(VOriMessageType::FORMAT);
			write_message(type, msg, text_len + VORI_MSG_HEADER_LEN);
		}
	}
}

bool Logger::write_add_logged_msg(LogType type, LoggerSubscription &subscription)
{
	// A topic announced before keeps its id, so the mission log and later files announce it under
	// the same number.
	uint16_t msg_id = subscription.msg_id;

	if (msg_id == LoggerSubscription::MSG_ID_INVALID) {
		// The invalid id is also the end of the number range, so reaching it means that no number
		// is left to give out.
		if (_next_topic_id == LoggerSubscription::MSG_ID_INVALID) {
			return false; // every id used
		}

		msg_id = _next_topic_id;
	}

	const size_t len = vori_add_logged(_msg_buffer, _msg_buffer_len, subscription.get_instance(), msg_id,
					   subscription.get_topic()->o_name);

	// The id is taken only once its A is in the log: a D must never name an unknown id.
	if (!write_message(type, _msg_buffer, len)) {
		return false;
	}

	if (subscription.msg_id == LoggerSubscription::MSG_ID_INVALID) {
		// Ids are given out in sequence and not taken back when a log ends.
		subscription.msg_id = _next_topic_id++;
	}

	return true;
}

void Logger::write_all_add_logged_msg(LogType type)
{
	const int count = type == LogType::Full ? _num_subscriptions : _num_mission_subs;
	bool added = false;

	for (int i = 0; i < count; i++) {
		LoggerSubscription &sub = _subscriptions[i];

		// A topic nobody has advertised yet is left to the trickle, which announces it with its
		// first record.
		if (sub.valid() && sub.advertised()) {
			write_add_logged_msg(type, sub);
			added = true;
		}
	}

	// The logger's own "file opened" event has advertised the topic by now at the latest.
	_event_subscription.subscribe();
	// Without this message the events have no id, and write_events() would return without writing
	// them.
	write_add_logged_msg(type, _event_subscription);

	if (!added) {
		VYR_INFO("No subscriptions added");
	}
}

void Logger::write_parameters(LogType type)
{
	write_parameter_values(type, false);
}

void Logger::write_changed_parameters(LogType type)
{
	write_parameter_values(type, true);
}

// Writes the parameters one message at a time, either all that param_foreach() visits or those
// with unsaved values. The callback captures nothing, so it can be passed as a plain function;
// what it needs comes through the context pointer.
void Logger::write_parameter_values(LogType type, bool unsaved_only)
{
	struct Context {
		Logger *logger;
		LogType type;
		bool unsaved_only;
	} ctx{this, type, unsaved_only};

	param_foreach([](void *arg, param_t param) {
		Context *c = static_cast<Context *>(arg);
		const param_type_t ptype = param_type(param);

		// Only four-byte integers and floats can be written, which is also why value has four
		// bytes.
		if ((ptype != PARAM_TYPE_INT32 && ptype != PARAM_TYPE_FLOAT)
		    || (c->unsaved_only && !param_value_unsaved(param))) {
			return;
		}

		uint8_t value[4];

		if (param_get(param, value) != 0) {
			return;
		}

		const size_t len = vori_parameter(c->logger->_msg_buffer, c->logger->_msg_buffer_len,
						  ptype == PARAM_TYPE_INT32 ? "int32_t" : "float", param_name(param), value);
		c->logger->write_message(c->type, c->logger->_msg_buffer, len);
	}, &ctx, false, true);
}

// Lets a reader see which parameters differ from their defaults. Two defaults exist per parameter,
// the system's and that of the current setup, and a parameter can give up to two messages.
void Logger::write_parameter_defaults(LogType type)
{
	struct Context {
		Logger *logger;
		LogType type;
	} ctx{this, type};

	param_foreach([](void *arg, param_t param) {
		Context *c = static_cast<Context *>(arg);
		const param_type_t ptype = param_type(param);

		if (ptype != PARAM_TYPE_INT32 && ptype != PARAM_TYPE_FLOAT) {
			return;
		}

		uint8_t value[4], system_default[4], setup_default[4];

		if (param_get(param, value) != 0 || param_get_system_default_value(param, system_default) != 0
		    || param_get_default_value(param, setup_default) != 0) {
			return;
		}

		const char *type_name = ptype == PARAM_TYPE_INT32 ? "int32_t" : "float";
		uint8_t *buf = c->logger->_msg_buffer;
		const size_t cap = c->logger->_msg_buffer_len;

		uint8_t kinds[2];
		// Decides from the three values which defaults to write and fills kinds accordingly; the
		// array has room for both kinds.
		const int n = vori_select_parameter_defaults(value, system_default, setup_default, kinds);

		for (int i = 0; i < n; i++) {
			const uint8_t *default_value = kinds[i] == VORI_DEFAULT_TYPE_CURRENT_SETUP ? setup_default : system_default;
			c->logger->write_message(c->type, buf, vori_parameter_default(buf, cap, kinds[i], type_name, param_name(param),
						 default_value));
		}
	}, &ctx, false, true);
}

// Writes one line per performance counter, under a name that tells the moment it was taken. The
// lines go to the full log, and the chosen backend decides whether that is the file, the stream or
// both.
void Logger::write_perf_data(PrintLoadReason reason)
{
	const char *name = reason == PrintLoadReason::Preflight ? "perf_counter_preflight"
			   : reason == PrintLoadReason::Postflight ? "perf_counter_postflight" : "perf_counter_watchdog";

	struct Context {
		Logger *logger;
		const char *name;
		bool continued;
	} ctx{this, name, false};

	perf_iterate_all([](perf_counter_t handle, void *user) {
		Context *c = static_cast<Context *>(user);
		char line[128];
		perf_print_counter_buffer(line, sizeof(line), handle);
		c->logger->write_info_multiple(LogType::Full, c->name, line, c->continued);
		// The first line starts the entry, and the following ones are marked as its continuation.
		c->continued = true;
	}, &ctx);
}

// Takes the starting point of a load measurement; write_load_output() later prints the load since
// then. There is one _load, so callers first check that _next_load_print is 0.
void Logger::initialize_load_output(PrintLoadReason reason)
{
	init_print_load(&_load);
	_print_load_reason = reason;
}

void Logger::write_load_output()
{
	if (_print_load_reason == PrintLoadReason::Watchdog) {
		VYR_ERR("Writing watchdog data...");
		VYR_ERR("Watchdog triggers - cycle trigger: %d, ready trigger: %d", _watchdog_data.triggered_by_cycle_delay ? 1 : 0,
			_watchdog_data.triggered_by_ready_delay ? 1 : 0);
		// A watchdog snapshot also records the counters, to show what the system was busy with
		// while the logger was starved.
		write_perf_data(PrintLoadReason::Watchdog);
	}

	const char *name = _print_load_reason == PrintLoadReason::Preflight ? "perf_top_preflight"
			   : _print_load_reason == PrintLoadReason::Postflight ? "perf_top_postflight" : "perf_top_watchdog";

	struct Context {
		Logger *logger;
		const char *name;
		char line[128];
		bool continued;
	} ctx{this, name, {}, false};

	// The printer fills ctx.line and calls the function after each line, which is why the line
	// buffer is part of the context.
	print_load_buffer(ctx.line, sizeof(ctx.line), [](void *user) {
		Context *c = static_cast<Context *>(user);
		c->logger->write_info_multiple(LogType::Full, c->name, c->line, c->continued);
		c->continued = true;
	}, &ctx, &_load);
	cpuload_monitor_stop();
}

void Logger::write_console_output()
{
	char part[kConsolePart + 1];
	int offset = -1;
	bool first = true;
	// The size is taken once, so text printed meanwhile cannot keep the loop going. A console of
	// 500 bytes gives parts of 219, 219 and 62.
	int size = vyr_console_buffer_size();

	while (size > 0) {
		const int n = vyr_console_buffer_read(part, size < kConsolePart ? size : kConsolePart, &offset);

		if (n <= 0) {
			break;
		}

		// write_info_multiple() measures the text with strlen(), so each part needs its own end
		// mark; the array has one byte more than a part for it.
		part[n] = '\0';
		write_info_multiple(LogType::Full, "boot_console_output", part, !first);
		first = false;
		size -= n;
	}
}

void Logger::write_events_file(LogType type)
{
	// The catalogue is optional: without the file neither it nor its hash is written, and the log
	// is still complete otherwise.
	const int fd = vyr_open(kEventsFile, O_RDONLY);

	if (fd < 0) {
		return;
	}

	static constexpr const char *kName = "metadata_events";
	// Name and data share the 1184 bytes: the name takes 15, which leaves 1169 for each part.
	const size_t part_max = 1184 - strlen(kName);
	uint8_t part[1184];
	bool continued = false;

	for (;;) {
		const ssize_t n = vyr_read(fd, part, part_max);

		if (n <= 0) {
			break;
		}

		write_info_multiple(type, kName, part, static_cast<size_t>(n), continued);
		continued = true;
	}

	vyr_close(fd);

	// The hash names the catalogue this image was built with; a reader compares it with the
	// catalogue it holds before reading the events again.
	if (continued) {
		write_info(type, "metadata_events_sha256", events_catalogue_sha256);
	}
}

void Logger::write_excluded_optional_topics(LogType type)
{
	// Names the optional topics that were absent when the list was made, so a reader can tell a
	// topic left out from one that was never asked for.
	for (int i = 0; i < _num_excluded_optional_topic_ids; i++) {
		write_info_multiple(type, "excluded_optional_topics", get_orb_meta(_excluded_optional_topic_ids[i])->o_name,
				    i != 0);
	}
}

void Logger::write_events(LogType type)
{
	// Without an id there has been no A message yet, and a record could not be assigned to a
	// topic.
	if (_event_subscription.msg_id == LoggerSubscription::MSG_ID_INVALID) {
		return;
	}

	// Events are read once for both logs: the mission log gets the same records.
	if (type == LogType::Mission) {
		return;
	}

	event_s event;

	while (_event_subscription.update(&event)) {
		// The upper four bits hold the level for the log; the lower four are not used here.
		const uint8_t internal_level = event.log_levels >> 4;
		const uint16_t data_size = ORB_ID(event)->o_size_no_padding;
		const uint16_t sequence = event.event_sequence;

		if (internal_level == static_cast<uint8_t>(events::LogLevel::Disabled)) {
			// Skipped; the numbers of the logged events stay contiguous.
			++_event_sequence_offset;
			++_event_sequence_offset_mission;
			continue;
		}

		_msg_buffer[0] = static_cast<uint8_t>((data_size + 2) & 0xff);
		_msg_buffer[1] = static_cast<uint8_t>((data_size + 2) >> 8);
		_msg_buffer[2] = static_cast<uint8_t>(VOriMessageType::DATA);
		_msg_buffer[3] = static_cast<uint8_t>(_event_subscription.msg_id & 0xff);
		_msg_buffer[4] = static_cast<uint8_t>(_event_subscription.msg_id >> 8);

		// The offset is the number of events skipped so far. If 10 is logged, 11 skipped and 12
		// logged, the log shows 10 and 11, so a reader does not take the skipped one for a loss.
		event.event_sequence = static_cast<uint16_t>(sequence - _event_sequence_offset);
		memcpy(_msg_buffer + 5, &event, data_size);
		write_message(LogType::Full, _msg_buffer, data_size + 5);

		if (_writer.is_started(LogType::Mission)) {
			// Events whose level number is Notice or higher stay out of the mission log. It has
			// its own offset, so its numbers are contiguous too.
			if (internal_level >= static_cast<uint8_t>(events::LogLevel::Notice)) {
				++_event_sequence_offset_mission;

			} else {
				// Starts from the number as received, since event_sequence was already changed for
				// the full log above.
				event.event_sequence = static_cast<uint16_t>(sequence - _event_sequence_offset_mission);
				memcpy(_msg_buffer + 5, &event, data_size);
				write_message(LogType::Mission, _msg_buffer, data_size + 5);
			}
		}
	}
}

// Writes the waiting console messages to the log. run_idle_pass() drops them while no log runs, so
// a new log does not open with a backlog of old lines.
void Logger::write_log_messages()
{
	log_message_s msg;

	while (_log_message_sub.update(&msg)) {
		if (msg.text[0] == '\0') {
			continue;
		}

		// Ends the text by force: a line that fills the whole field may come without its end mark.
		msg.text[sizeof(msg.text) - 1] = '\0';
		// Console lines go to the full log only: the mission log stays small.
		const size_t len = vori_logging(_msg_buffer, _msg_buffer_len, msg.severity, msg.timestamp, msg.text);
		write_message(LogType::Full, _msg_buffer, len);
	}
}

} // namespace vyr::logger

int logger_main(int argc, char *argv[])
{
	return vyr::logger::Logger::main(argc, argv);
}
