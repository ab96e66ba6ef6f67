/*
 * logger: the flight logger task. Records the configured topics, the firmware identity, all
 * parameters and their changes, console lines, operator events and load statistics as VOri
 * files on the SD card (full log and optional mission log), starting and stopping with arming,
 * boot, an RC switch or the verbs on/off.
 *
 * The full log can also be streamed to a ground station (LOGGING_START / LOGGING_STOP) through
 * the MAVLink back end; a watchdog in the timer callout boosts the logger and its file writer
 * when they starve and has a load snapshot written.
 *
 * Reads: every logged topic, vehicle_status, manual_control_setpoint, vehicle_command,
 * log_message, event, parameter_update, battery_status (boot logging), vehicle_gps_position
 * (log time), vori_stream_ack. Publishes: logger_status (instance 0 full, 1 mission) at most once
 * a second, vehicle_command_ack for the logging commands, mavlink_log for operator messages,
 * vori_stream (the streamed log). Runs one pass per log interval (3500 us by default) on its own
 * task "logger".
 *
 * A full log file that nears the largest file the card's file system holds (FAT: 4 GiB - 1) goes
 * on in a new file, a whole log of its own, before a write could fail there.
 */
#pragma once

#include "log_writer.h"
#include "logged_topics.h"
#include "watchdog.h"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/logger_status.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_common/atomic.h>
#include <vyr_platform/print_load.h>
#include <vyr_platform_common/module.h>

namespace vyr::logger
{

struct LoggerSubscription : public vEDO::SubscriptionInterval {
	LoggerSubscription() : vEDO::SubscriptionInterval(nullptr) {}
	LoggerSubscription(ORB_ID id, uint32_t interval_ms = 0, uint8_t instance = 0) :
		vEDO::SubscriptionInterval(get_orb_meta(id), interval_ms * 1000, instance) {}

	// Moves the last update back so that slow topics fall into different passes.
	void set_last_update(uint64_t t) { _last_update = t; }

	uint16_t msg_id{MSG_ID_INVALID};
	static constexpr uint16_t MSG_ID_INVALID = UINT16_MAX;
};

class Logger : public ModuleBase<Logger>
{
	friend class LoggerBenchAccess; // the benchmark runs one pass on its own

public:
	enum class LogMode : uint8_t {
		while_armed = 0,
		boot_until_disarm,
		boot_until_shutdown,
		rc_aux1,
		arm_until_shutdown,
	};

	enum class PrintLoadReason : uint8_t {
		Preflight = 0,
		Postflight,
		Watchdog,
	};

	static constexpr int MAX_MISSION_TOPICS_NUM = 5;
	static constexpr int MAX_NO_LOGFILE = 999;
	static constexpr const char *LOG_ROOT[2] = {"/fs/microsd/log", "/fs/microsd/mission_log"};

	Logger(LogWriter::Backend backend, size_t buffer_size, uint32_t log_interval, const char *poll_topic_name,
	       LogMode log_mode, bool log_name_timestamp, float rate_factor);
	~Logger() override;

	static int task_spawn(int argc, char *argv[]);
	static Logger *instantiate(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	void run() override;
	int print_status() override;

	void set_arm_override(bool override) { _manually_logging_override.store(override); }
	void trigger_watchdog() { _watchdog_data.manual_watchdog_trigger.store(true); }

private:
	struct LogFileName {
		char log_dir[12] {};
		char log_file_name[31] {};
	};

	/* A log type's session folder (logs named without a date): chosen at its first such log
	 * and kept for every later one of the boot, across logger restarts too. */
	struct SessionDir {
		char name[12] {};
		int32_t index{1}; // the session number it has, or the next free one while not chosen
		bool chosen{false};
	};

	struct Statistics {
		uint64_t start_time_file{0};
		uint64_t dropout_start{0};
		float max_dropout_duration{0.f};
		size_t write_dropouts{0};
		size_t high_water{0};
	};

	struct MissionSubscription {
		unsigned min_delta_ms{0};
		unsigned next_write_time{0}; // 100 ms units
	};

	/* The steps of run. */
	/* The log root and its free space, and the next session number: false when the task must
	 * end. */
	bool prepare_log_root();
	/* The message buffer, sized for the largest record, log line or F message: false when it
	 * cannot be had. */
	bool allocate_msg_buffer();
	/* The topics that exist now, the two status instances and the shutdown hook. */
	void subscribe_and_advertise();
	/* In the boot modes: the full log from boot, unless the battery says otherwise. */
	void start_boot_log();
	/* What wakes each pass: the polling topic (its descriptor is returned) or, without one,
	 * the timer with its watchdog (-1). */
	int set_up_pass_trigger();
	/* Start and stop requests, commands and the watchdog's news: the pass's time. */
	uint64_t begin_pass();
	/* One pass while the full log runs: false when it ended after its load snapshot, and the
	 * next pass comes at once. */
	bool run_logging_pass(uint64_t now);
	/* The due load snapshot: false when the full log was stopped after it. */
	bool write_due_load_output(uint64_t now);
	/* The trickle's topic announced, with its first record, once it has one. The file writer
	 * is locked by the caller. */
	void write_trickle_topic(uint64_t now);
	void write_sync_if_due(uint64_t now);
	void update_buffer_high_water();
	/* One pass while not logging: new topics subscribed, log lines dropped. */
	void run_idle_pass(uint64_t now);
	/* After either pass: status, the trickle's next topic, a restart after a write error and
	 * parameters. */
	void finish_pass(uint64_t now, uint64_t &last_file_start_attempt, bool &file_restart_pending);
	void restart_file_log_after_write_error(uint64_t now, uint64_t &last_file_start_attempt,
						bool &file_restart_pending);
	void wait_for_next_pass(int polling_fd);
	/* After the loop: the logs closed, the timer, polling topic, writer thread and
	 * publications let go. */
	void shut_down(int polling_fd);

	bool initialize_topics();
	int add_topics_from_list(const LoggedTopics::RequestedSubscriptionArray &list);

	void start_log_file(LogType type);
	void stop_log_file(LogType type);
	/* Whether the full log file is near the largest file the card holds: time for a new one.
	 * The writer's buffers are locked by the caller. */
	bool full_log_file_at_limit();
	void start_mavlink_log();
	void stop_mavlink_log();
	/* M perf_counter_postflight, reliably, to one back end only. */
	void write_postflight_counters(LogWriter::Backend backend);

	bool start_stop_logging();
	void start_full_and_mission_logs();
	void handle_vehicle_command_update();
	void ack_vehicle_command(const vehicle_command_s &cmd, uint8_t result);

	int create_log_dir(LogType type, struct tm *tt, char *log_dir, int log_dir_len);
	int get_log_file_name(LogType type, char *file_name, size_t file_name_size, bool notify);

	// The header sequence, to one back end with reliable transfer.
	void write_full_header();
	void write_header(LogType type);
	void write_version(LogType type);
	void write_formats(LogType type);
	void write_all_add_logged_msg(LogType type);
	bool write_add_logged_msg(LogType type, LoggerSubscription &subscription);
	void write_parameters(LogType type);
	void write_parameter_defaults(LogType type);
	void write_changed_parameters(LogType type);
	// Every INT32/FLOAT parameter's value, or only those changed since the last save.
	void write_parameter_values(LogType type, bool unsaved_only);
	void write_perf_data(PrintLoadReason reason);
	void write_load_output();
	void write_console_output();
	void write_events_file(LogType type);
	void write_excluded_optional_topics(LogType type);
	void write_info(LogType type, const char *name, const char *value);
	void write_info(LogType type, const char *name, int32_t value);
	void write_info(LogType type, const char *name, uint32_t value);
	void write_info(LogType type, const char *name, uint64_t value);
	void write_info_multiple(LogType type, const char *name, const char *value, bool is_continued);
	void write_info_multiple(LogType type, const char *name, const uint8_t *value, size_t len, bool is_continued);

	/* Writes a built message (length len in _msg_buffer or data) with dropout accounting; false
	 * when it was dropped. */
	bool write_message(LogType type, const void *data, size_t len);

	bool copy_if_updated(int sub_idx, void *buffer, bool try_to_subscribe);
	/* Every announced subscription's new record (if due) as D into the full log, and into the
	 * mission log when its turn has come. The file writer is locked by the caller. */
	void write_topics_pass(uint64_t now);
	void write_events(LogType type);
	void write_log_messages();
	void initialize_load_output(PrintLoadReason reason);
	void adjust_subscription_updates();
	void update_params();
	void publish_logger_status();
	void print_statistics(LogType type);

	bool file_backend() const { return (_writer.backend() & LogWriter::BackendFile) != 0; }

	static void timer_callback(void *arg);
	static bool request_stop_static();

	uint8_t *_msg_buffer{nullptr};
	int _msg_buffer_len{0};

	LogFileName _file_name[2];
	static SessionDir _session_dir[2];
	bool _prev_file_log_start_state{false};
	bool _desired_state{false}; // what the vehicle (arming or RC switch) last asked for
	bool _was_armed{false};
	bool _boot_log_started{false}; // a boot mode's log started at boot (the battery allowed it)
	bool _logging_until_shutdown{false}; // a boot log that only shutdown ends
	vyr::atomic<bool> _manually_logging_override{false};
	Statistics _statistics[2];
	uint64_t _last_sync_time{0};
	LogMode _log_mode;
	const bool _log_name_timestamp;

	LoggerSubscription *_subscriptions{nullptr};
	int _num_subscriptions{0};
	MissionSubscription _mission_subscriptions[MAX_MISSION_TOPICS_NUM] {};
	int _num_mission_subs{0};

	LoggerSubscription _event_subscription;
	uint16_t _event_sequence_offset{0};
	uint16_t _event_sequence_offset_mission{0};

	ORB_ID _excluded_optional_topic_ids[LoggedTopics::MAX_EXCLUDED_OPTIONAL_TOPICS_NUM] {};
	int _num_excluded_optional_topic_ids{0};

	LogWriter _writer;
	uint32_t _log_interval;
	float _rate_factor;
	const orb_metadata *_polling_topic_meta{nullptr};
	orb_advert_t _mavlink_log_pub{nullptr};
	uint16_t _next_topic_id{0};
	bool _should_stop_file_log{false};
	bool _spread_pending{false};
	uint64_t _log_file_size_max{0};    // the largest file the card holds (0: no limit known)
	uint64_t _log_file_header_bytes{0}; // the full log file's bytes after its header
	int _trickle_index{0};
	uint64_t _trickle_pause_until{0};

	print_load_s _load{};
	uint64_t _next_load_print{0};
	PrintLoadReason _print_load_reason{PrintLoadReason::Preflight};

	vEDO::PublicationMulti<logger_status_s> _logger_status_pub[2] {vEDO::PublicationMulti<logger_status_s>{ORB_ID::logger_status}, vEDO::PublicationMulti<logger_status_s>{ORB_ID::logger_status}};
	uint64_t _logger_status_last{0};
	uint32_t _message_gaps{0};

	vyr_sem_t _timer_sem;
	hrt_call _timer_call{};
	watchdog_data_t _watchdog_data{};          // read and written by the timer callout
	vyr::atomic<bool> _watchdog_triggered{false}; // the callout's news for the task

	vEDO::Subscription _manual_control_setpoint_sub{ORB_ID::manual_control_setpoint};
	vEDO::Subscription _vehicle_command_sub{ORB_ID::vehicle_command};
	vEDO::Subscription _vehicle_status_sub{ORB_ID::vehicle_status};
	vEDO::Subscription _log_message_sub{ORB_ID::log_message}; // every line
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Publication<vehicle_command_ack_s> _vehicle_command_ack_pub{ORB_ID::vehicle_command_ack};

	int32_t _param_utc_offset{0};
	int32_t _param_dirs_max{0};
	int32_t _param_profile{1};
	int32_t _param_mission{0};
	int32_t _param_boot_bat{0};
	int32_t _param_uuid{1};
	int32_t _param_sys_hitl{0};
};

} // namespace vyr::logger
