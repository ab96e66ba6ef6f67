/*
 * MavlinkLogHandler: the MAVLink log messages on one link. A ground station lists the log files
 * of the SD card (LOG_REQUEST_LIST -> LOG_ENTRY), downloads one (LOG_REQUEST_DATA -> LOG_DATA),
 * erases all logs (LOG_ERASE) and ends a transfer (LOG_REQUEST_END).
 *
 * The logs are the regular files one level below /fs/microsd/log (one folder per date). A list
 * request writes them into /fs/microsd/logdata.txt, one "<time> <size> <path>" line per log (line
 * n is log id n), first under a temporary name and then renamed, so that a reader never sees half
 * a list; listing and sending then go on from that file over many service calls, paced by the
 * link's free transmit room. A log size beyond what the messages' 32 bits carry (no such file on the
 * card's file system) is given as the largest, never wrapped.
 *
 * LOG_ERASE deletes every log but the one the logger is writing (the full log named in /fs/bbr3
 * while the logger's status says it logs to a file): a file deleted under the logger would take
 * the flight's log with it. Links are never followed into while erasing or listing: a link is a
 * name of its own (deleted as such), not a folder or a log.
 *
 * Runs on the link's receive thread: handle_message() for every received message, send() every
 * 10 ms; replies go out on the link's channel.
 */
#pragma once

#include "mavlink_service_link.h"

#include <drivers/drv_hrt.h>
#include <lib/mavlink/mavlink.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/logger_status.h>

#include <stdint.h>

class MavlinkLogHandler
{
public:
	explicit MavlinkLogHandler(MavlinkServiceLink &link);
	/* Closes the open log and deletes both list files. */
	~MavlinkLogHandler();

	MavlinkLogHandler(const MavlinkLogHandler &) = delete;
	MavlinkLogHandler &operator=(const MavlinkLogHandler &) = delete;

	/* LOG_REQUEST_LIST, LOG_REQUEST_DATA, LOG_ERASE, LOG_REQUEST_END; others are ignored. */
	void handle_message(const mavlink_message_t *msg);
	/* One step of the current state. */
	void send();

	enum class LogHandlerState : uint8_t { Idle = 0, Listing = 1, SendingData = 2 };
	LogHandlerState state() const { return _state; }

	static constexpr char kLogRoot[] = "/fs/microsd/log";
	static constexpr char kLogData[] = "/fs/microsd/logdata.txt";
	static constexpr char kTmpData[] = "/fs/microsd/$log$.txt";

private:
	struct LogListRequest {
		uint16_t first_id;
		uint16_t last_id;
		uint16_t current_id;
		long file_index; // read position in the list file
	};

	struct LogEntry {
		uint16_t id{0xffff};
		uint32_t time_utc{0};
		uint32_t size_bytes{0};
		int fd{-1};
		char filepath[60] {};
		uint32_t offset{0};     // next byte to send
		uint32_t file_pos{0};   // where the open file stands
	};

	struct LogEntryRequest {
		uint16_t id;
		uint32_t start_offset;
		uint32_t byte_count;
	};

	void handle_log_request_list(const mavlink_message_t *msg);
	void handle_log_request_data(const mavlink_message_t *msg);
	void handle_log_erase();

	void state_listing();
	void state_sending_data();
	void state_idle();

	/* Rebuilds the list file; false when the log root cannot be opened. */
	bool create_log_list_file();
	/* The entry of that id from the list file; false when there is none. */
	bool log_entry_from_id(uint16_t id, LogEntry &entry);
	void close_current_file();
	/* Deletes everything below path (names beginning with '.' are left, and the file keep);
	 * a link is deleted, never followed. */
	static void delete_all(const char *path, const char *keep);
	/* The path of the full log being written into path (size bytes); false when none is. */
	bool running_log(char *path, size_t size);

	MavlinkServiceLink &_link;
	LogHandlerState _state{LogHandlerState::Idle};
	LogListRequest _list_request{};
	int _num_logs{0};
	bool _logs_listed{false};
	LogEntry _current_entry{};
	LogEntryRequest _entry_request{};
	bool _file_send_finished{false};

	vEDO::Subscription _logger_status_sub{ORB_ID(logger_status), 0}; // instance 0: the full log
	orb_advert_t _mavlink_log_pub{nullptr};

	perf_counter_t _create_file_elapsed{nullptr};
	perf_counter_t _listing_elapsed{nullptr};
};
