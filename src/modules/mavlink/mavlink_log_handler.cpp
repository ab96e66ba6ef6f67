// Serves log listing, download and erasing as a small state machine. handle_message() does a
// request's file work at once (writing the list file, opening a log, deleting) and sets _state;
// send() then advances that state, and a reply goes out only while a TxRoom for it is held. The
// list file is the shared index: its read position drives the listing, and log_entry_from_id()
// finds a path by id in it, so data requests are refused until a list was made. A log stays open
// between data requests; once its end was reached, the next idle send() closes it.
#define MODULE_NAME "mavlink"

#include "mavlink_log_handler.h"

#include <vyr/fs.h>
#include <vyr_common/log.h>
#include <vyr_platform/hardfault.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace
{

// Payload, framing and one spare byte: 14 + 12 + 1. With 26 bytes free the listing therefore still
// waits.
constexpr unsigned kListRoom = MAVLINK_MSG_ID_LOG_ENTRY_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES + 1;  // 27
constexpr unsigned kDataRoom = MAVLINK_MSG_ID_LOG_DATA_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES + 1;   // 110
// Bounds the work of one send() call on a link that does not run out of room: at 90 bytes a piece,
// at most 216450 bytes.
constexpr int kMaxDataMessagesPerCall = 2405;
constexpr size_t kMaxLogPath = 255;
// The longest line has two numbers of 10 digits, two blanks, a path of 255 characters, the newline
// and the terminator: 279 bytes, which fit in 255 + 32 = 287.
constexpr size_t kLineMax = kMaxLogPath + 32;
// The logger's status comes once a second while it logs to a file: an older one is of a log
// that has stopped.
constexpr hrt_abstime kLoggerStatusFresh = 2500000;

// What a folder entry is, without following a link: DT_DIR, DT_REG, DT_LNK ... (the entry's own
// type, or lstat's when the file system does not give it).
unsigned char entry_type(const char *path, const dirent *entry)
{
	if (entry->d_type != DT_UNKNOWN) {
		return entry->d_type;
	}

	struct stat st {};

	// With stat instead of lstat a link to a folder would come back as DT_DIR, and delete_all()
	// would go into it. When the call fails, DT_UNKNOWN makes the listing skip the entry, while
	// delete_all() tries to unlink it.
	if (vyr_lstat(path, &st) != 0) {
		return DT_UNKNOWN;
	}

	return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
}

/*
 * Reads the line that starts at *pos of the list file into line (without its newline) and moves
 * *pos behind it. false at the end of the file or on a read error.
 */
bool read_line(int fd, long *pos, char *line, size_t size)
{
	// Each read usually runs past the end of the line, so the file's own position is of no use and
	// *pos is set anew every time.
	if (vyr_lseek(fd, *pos, SEEK_SET) < 0) {
		return false;
	}

	const ssize_t n = vyr_read(fd, line, size - 1);

	if (n <= 0) {
		return false;
	}

	line[n] = '\0';
	char *newline = strchr(line, '\n');
	size_t used = static_cast<size_t>(n);

	if (newline != nullptr) {
		*newline = '\0';
		// The + 1 steps over the newline. For a line of 39 characters the read may take 286 bytes,
		// but used is 40, and the next call starts at the following line.
		used = static_cast<size_t>(newline - line) + 1;

	} else if (static_cast<size_t>(n) == size - 1) {
		used = static_cast<size_t>(n); // a line too long for the buffer: taken in pieces, none parses
	}

	*pos += static_cast<long>(used);
	return true;
}

/* "<time> <size> <path>" of one list line. */
bool parse_line(const char *line, uint32_t &time_utc, uint32_t &size_bytes, char *path, size_t path_size)
{
	unsigned long t = 0;
	unsigned long s = 0;
	int consumed = 0;

	// %n does not count in the result, so 2 means that both numbers were read. consumed is then
	// the index of the path: 9 for "1000 300 /fs/a". A line that ends after its numbers is
	// refused.
	if (sscanf(line, "%lu %lu %n", &t, &s, &consumed) < 2 || consumed == 0 || line[consumed] == '\0') {
		return false;
	}

	const char *p = line + consumed;
	const size_t len = strcspn(p, " \t");

	if (len == 0 || len >= path_size) {
		return false;
	}

	memcpy(path, p, len);
	path[len] = '\0';
	time_utc = static_cast<uint32_t>(t);
	size_bytes = static_cast<uint32_t>(s);
	return true;
}

} // namespace

MavlinkLogHandler::MavlinkLogHandler(MavlinkServiceLink &link) : _link(link)
{
	_create_file_elapsed = perf_alloc(PC_ELAPSED, "mavlink: create file");
	_listing_elapsed = perf_alloc(PC_ELAPSED, "mavlink: listing");
}

MavlinkLogHandler::~MavlinkLogHandler()
{
	close_current_file();
	(void)vyr_unlink(kLogData);
	(void)vyr_unlink(kTmpData);
	perf_free(_create_file_elapsed);
	perf_free(_listing_elapsed);

	if (_mavlink_log_pub != nullptr) {
		orb_unadvertise(_mavlink_log_pub);
	}
}

void MavlinkLogHandler::handle_message(const mavlink_message_t *msg)
{
	switch (msg->msgid) {
	case MAVLINK_MSG_ID_LOG_REQUEST_LIST:
		handle_log_request_list(msg);
		break;

	case MAVLINK_MSG_ID_LOG_REQUEST_DATA:
		handle_log_request_data(msg);
		break;

	case MAVLINK_MSG_ID_LOG_ERASE:
		handle_log_erase();
		break;

	case MAVLINK_MSG_ID_LOG_REQUEST_END:
		// Only the state changes. The log stays open, so a later request for the same id goes on
		// without looking it up again.
		_state = LogHandlerState::Idle;
		break;

	default:
		break;
	}
}

void MavlinkLogHandler::send()
{
	switch (_state) {
	case LogHandlerState::Idle:
		state_idle();
		break;

	case LogHandlerState::Listing:
		state_listing();
		break;

	case LogHandlerState::SendingData:
		state_sending_data();
		break;
	}
}

// ---- the list ----

void MavlinkLogHandler::handle_log_request_list(const mavlink_message_t *msg)
{
	mavlink_log_request_list_t request;
	mavlink_msg_log_request_list_decode(msg, &request);

	if (!create_log_list_file()) {
		return; // no log root: the station asks again
	}

	_list_request.first_id = request.start;
	// An end of 0xffff stands for the whole list and becomes the number of logs, 3 for three logs.
	// The value goes out in each entry as last_log_num.
	_list_request.last_id = request.end == 0xffff ? static_cast<uint16_t>(_num_logs) : request.end;
	_list_request.current_id = 0;
	_list_request.file_index = 0;
	_logs_listed = true;
	_state = LogHandlerState::Listing;
}

// The ids follow the order in which readdir() gives folders and files. Nothing is sorted, so a
// rebuilt list may give a log another id. The old list is removed first: after a failure there is
// no list rather than an outdated one. A temporary file that cannot be opened or renamed also
// gives false.
bool MavlinkLogHandler::create_log_list_file()
{
	perf_begin(_create_file_elapsed);
	(void)vyr_unlink(kLogData);
	DIR *root = vyr_opendir(kLogRoot);

	if (root == nullptr) {
		perf_end(_create_file_elapsed);
		return false;
	}

	const int out = vyr_open(kTmpData, O_CREAT | O_TRUNC | O_WRONLY, 0666);

	if (out < 0) {
		closedir(root);
		perf_end(_create_file_elapsed);
		return false;
	}

	_num_logs = 0;

	for (const dirent *dir = readdir(root); dir != nullptr; dir = readdir(root)) {
		if (strcmp(dir->d_name, ".") == 0 || strcmp(dir->d_name, "..") == 0) {
			continue;
		}

		char dir_path[kMaxLogPath + 1];

		// A result of at least the buffer size means that the path was cut. Such an entry is
		// skipped, since a cut path could name something else.
		if (snprintf(dir_path, sizeof(dir_path), "%s/%s", kLogRoot, dir->d_name) >= static_cast<int>(sizeof(dir_path))
		    || entry_type(dir_path, dir) != DT_DIR) {
			continue; // a file, or a link: not a folder of logs
		}

		DIR *logs = vyr_opendir(dir_path);

		if (logs == nullptr) {
			continue; // not a folder, or one that cannot be read
		}

		// The folder's own "." and ".." and any deeper folder drop out at the S_ISREG test below,
		// and so does a link, because lstat describes the link and not its target.
		for (const dirent *file = readdir(logs); file != nullptr; file = readdir(logs)) {
			char path[kMaxLogPath + 1];
			struct stat st {};

			if (snprintf(path, sizeof(path), "%s/%s", dir_path, file->d_name) >= static_cast<int>(sizeof(path))
			    || vyr_lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
				continue;
			}

			// Kept in 64 bits for the comparison with UINT32_MAX. A file of 5 GiB is written as
			// 4294967295; a plain cast would give 1073741824.
			const uint64_t size = static_cast<uint64_t>(st.st_size);
			char line[kLineMax];
			const int len = snprintf(line, sizeof(line), "%u %u %s\n", static_cast<unsigned>(st.st_mtime),
						 static_cast<unsigned>(size > UINT32_MAX ? UINT32_MAX : size), path);

			// A log counts only when its whole line was written, because _num_logs is the limit
			// for the ids that a data request may name.
			if (len > 0 && vyr_write(out, line, static_cast<size_t>(len)) == len) {
				_num_logs++;
			}
		}

		closedir(logs);
	}

	closedir(root);
	vyr_close(out);
	const bool renamed = vyr_rename(kTmpData, kLogData) == 0;
	perf_end(_create_file_elapsed);
	return renamed;
}

void MavlinkLogHandler::state_listing()
{
	// Checked before the card is touched, so a full link does not cost opening the folder and the
	// list file on each call.
	if (_link.service_free_tx_buf() < kListRoom) {
		return;
	}

	perf_begin(_listing_elapsed);
	// The folder is opened only to see that the log root is still there; its entries are not read
	// here.
	DIR *root = vyr_opendir(kLogRoot);
	const int fd = root != nullptr ? vyr_open(kLogData, O_RDONLY) : -1;

	if (fd < 0) {
		if (root != nullptr) {
			closedir(root);
		}

		perf_end(_listing_elapsed);
		return; // tried again next time
	}

	closedir(root);
	char line[kLineMax];
	bool finished = true;

	for (;;) {
		// The room for the entry is held until it went out: an entry is never lost.
		MavlinkServiceLink::TxRoom room(_link, kListRoom);

		if (!room) {
			finished = false; // goes on from _list_request.file_index
			break;
		}

		// Reading moves file_index on, so this must come after the check for room. The other way
		// round, a line read without room would be passed over on the next call.
		if (!read_line(fd, &_list_request.file_index, line, sizeof(line))) {
			break;
		}

		// Lines before the first id asked for are only counted. With first_id 1 the first line
		// raises current_id from 0 to 1, and the second line goes out as id 1.
		if (_list_request.current_id < _list_request.first_id) {
			_list_request.current_id++;
			continue;
		}

		uint32_t time_utc = 0;
		uint32_t size_bytes = 0;
		char path[kMaxLogPath + 1];

		if (!parse_line(line, time_utc, size_bytes, path, sizeof(path))) {
			continue;
		}

		mavlink_log_entry_t entry{};
		entry.id = _list_request.current_id;
		entry.num_logs = static_cast<uint16_t>(_num_logs);
		entry.last_log_num = _list_request.last_id;
		entry.time_utc = time_utc;
		entry.size = size_bytes;
		mavlink_msg_log_entry_send_struct(_link.service_channel(), &entry);
		_list_request.current_id++;
	}

	vyr_close(fd);

	// Reached the end of the list, or could not read on. When only the room ran out, the state
	// stays Listing and the next call continues with the same id and file position.
	if (finished) {
		_list_request.current_id = 0;
		_list_request.file_index = 0;
		_state = LogHandlerState::Idle;
	}

	perf_end(_listing_elapsed);
}

// Reads the list from its start and counts the lines that parse until the count equals id, so the
// cost grows with the id. entry is written only when the log is found.
bool MavlinkLogHandler::log_entry_from_id(uint16_t id, LogEntry &entry)
{
	DIR *root = vyr_opendir(kLogRoot);

	if (root == nullptr) {
		VYR_INFO("No logs available");
		return false;
	}

	closedir(root);
	const int fd = vyr_open(kLogData, O_RDONLY);

	if (fd < 0) {
		return false;
	}

	char line[kLineMax];
	long pos = 0;
	uint16_t current = 0;
	bool found = false;

	while (read_line(fd, &pos, line, sizeof(line))) {
		uint32_t time_utc = 0;
		uint32_t size_bytes = 0;
		char path[kMaxLogPath + 1];

		if (!parse_line(line, time_utc, size_bytes, path, sizeof(path))) {
			continue;
		}

		if (current == id) {
			// filepath has 60 bytes, so a path may have up to 59 characters. A longer one ends the
			// search with found still false.
			if (strlen(path) < sizeof(entry.filepath)) {
				entry.id = id;
				entry.time_utc = time_utc;
				entry.size_bytes = size_bytes;
				memcpy(entry.filepath, path, strlen(path) + 1);
				found = true;
			}

			break;
		}

		current++;
	}

	vyr_close(fd);
	return found;
}

// ---- data ----

void MavlinkLogHandler::handle_log_request_data(const mavlink_message_t *msg)
{
	mavlink_log_request_data_t request;
	mavlink_msg_log_request_data_decode(msg, &request);

	if (!_logs_listed || request.id >= _num_logs) {
		_state = LogHandlerState::Idle;
		return;
	}

	// Requests for parts of the same log reuse the open file. After close_current_file() the id is
	// 0xffff and fd is -1, so the next request opens its log anew.
	if (request.id != _current_entry.id || _current_entry.fd < 0) {
		close_current_file();
		LogEntry entry{};

		if (!log_entry_from_id(request.id, entry)) {
			return;
		}

		entry.fd = vyr_open(entry.filepath, O_RDONLY);

		if (entry.fd < 0) {
			return;
		}

		_current_entry = entry;
	}

	if (request.ofs < _current_entry.size_bytes) {
		_entry_request.id = request.id;
		_entry_request.start_offset = request.ofs;
		_entry_request.byte_count = request.count;
		_current_entry.offset = request.ofs;
		// Cleared so that state_idle() does not close the file which this request is about to use,
		// even if an earlier one had reached its end.
		_file_send_finished = false;
		_state = LogHandlerState::SendingData;

	} else {
		_state = LogHandlerState::Idle;
	}
}

void MavlinkLogHandler::state_sending_data()
{
	for (int sent = 0; sent < kMaxDataMessagesPerCall; sent++) {
		// The room for the piece is held until it went out: no piece is lost between the check
		// and the send to another thread's message.
		MavlinkServiceLink::TxRoom room(_link, kDataRoom + _link.service_stream_reserve());

		if (!room) {
			return;
		}

		// Pieces in sequence leave file_pos equal to offset and need no seek. Only a request that
		// starts elsewhere does.
		if (_current_entry.file_pos != _current_entry.offset) {
			if (vyr_lseek(_current_entry.fd, _current_entry.offset, SEEK_SET) < 0) {
				close_current_file();
				_state = LogHandlerState::Idle;
				return;
			}

			_current_entry.file_pos = _current_entry.offset;
		}

		// Also ends a transfer whose file was closed by a request for another log that could not
		// be opened: the reset entry has offset 0 and size 0.
		if (_current_entry.offset >= _current_entry.size_bytes) {
			_state = LogHandlerState::Idle;
			return;
		}

		mavlink_log_data_t data{};
		const ssize_t n = vyr_read(_current_entry.fd, data.data, sizeof(data.data));

		if (n <= 0) {
			// The file is shorter than listed: as at its end.
			_file_send_finished = true;
			_state = LogHandlerState::Idle;
			return;
		}

		data.id = _current_entry.id;
		data.ofs = _current_entry.offset;
		data.count = static_cast<uint8_t>(n);
		mavlink_msg_log_data_send_struct(_link.service_channel(), &data);
		_current_entry.offset += static_cast<uint32_t>(n);
		_current_entry.file_pos = _current_entry.offset;

		if (_current_entry.offset >= _current_entry.size_bytes) {
			_file_send_finished = true;
		}

		// Added in 64 bits because a count of 0xffffffff may come with any offset: 950 plus that
		// count would wrap to 949 in 32 bits and stop after one piece. Pieces are not cut to the
		// count: 200 bytes from 0 end after the third piece, at offset 270.
		const uint64_t end = static_cast<uint64_t>(_entry_request.start_offset) + _entry_request.byte_count;

		if (_current_entry.offset >= end || _file_send_finished) {
			_state = LogHandlerState::Idle;
			return;
		}
	}
}

void MavlinkLogHandler::state_idle()
{
	// Closes only after the end of the file. A range that ended earlier leaves the log open for
	// the next one.
	if (_current_entry.fd >= 0 && _file_send_finished) {
		close_current_file();
		_entry_request = {};
		_file_send_finished = false;
	}
}

void MavlinkLogHandler::close_current_file()
{
	if (_current_entry.fd >= 0) {
		vyr_close(_current_entry.fd);
	}

	_current_entry = LogEntry{};
}

// ---- erasing ----

void MavlinkLogHandler::handle_log_erase()
{
	close_current_file();
	_state = LogHandlerState::Idle;
	(void)vyr_unlink(kLogData);
	(void)vyr_unlink(kTmpData);

	char running[HARDFAULT_VORI_PATH_SIZE];
	const bool keep = running_log(running, sizeof(running));
	delete_all(kLogRoot, keep ? running : nullptr);

	if (keep) {
		VYR_INFO("LOG_ERASE: kept the log being written, %s", running);
		mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &_mavlink_log_pub, "Logs erased, except the one being written\t");
		/* EVENT
		 * The log of the flight going on stays on the card; every other log was deleted.
		 */
		events::send(events::ID("mavlink_log_erase_kept_running"), events::LogLevel::Info,
			     "Logs erased, except the one being written");
	}
}

bool MavlinkLogHandler::running_log(char *path, size_t size)
{
	logger_status_s status{};

	// A status that says logging but is older than 2.5 s does not count, so a logger that went
	// silent does not protect its last file for ever.
	if (!_logger_status_sub.copy(&status) || !status.is_logging
	    || hrt_elapsed_time(&status.timestamp) > kLoggerStatusFresh) {
		return false;
	}

	const int fd = vyr_open(HARDFAULT_VORI_PATH, O_RDONLY);

	if (fd < 0) {
		return false;
	}

	const ssize_t n = vyr_read(fd, path, size - 1);
	vyr_close(fd);

	if (n <= 0) {
		return false;
	}

	path[n] = '\0';
	// delete_all() compares paths as text, and the ones it builds start with kLogRoot, so only an
	// absolute path can match.
	return path[0] == '/';
}

void MavlinkLogHandler::delete_all(const char *path, const char *keep)
{
	DIR *dp = vyr_opendir(path);

	if (dp == nullptr) {
		return;
	}

	for (const dirent *entry = readdir(dp); entry != nullptr; entry = readdir(dp)) {
		// Leaves out "." and "..", without which the recursion would enter the folder itself and
		// its parent. Other names with a leading dot stay too, and so does the folder that holds
		// them, as rmdir removes only empty folders.
		if (entry->d_name[0] == '.') {
			continue;
		}

		char child[kMaxLogPath + 1];

		if (snprintf(child, sizeof(child), "%s/%s", path, entry->d_name) >= static_cast<int>(sizeof(child))) {
			continue;
		}

		const unsigned char type = entry_type(child, entry);

		if (type == DT_DIR) {
			delete_all(child, keep);
			(void)vyr_rmdir(child); // stays when it holds the log kept

		} else if (keep == nullptr || strcmp(child, keep) != 0) {
			(void)vyr_unlink(child); // a file, or a link itself
		}
	}

	closedir(dp);
}
