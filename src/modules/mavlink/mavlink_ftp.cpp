#define MODULE_NAME "mavlink"

#include "mavlink_ftp.h"

#include <vyr/crc32.h>
#include <vyr/fs.h>
#include <vyr_common/log.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <new>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace
{

constexpr unsigned kWorkBuffer2Size = 256;
constexpr unsigned kMaxPathLength = 238;
constexpr hrt_abstime kBufferTimeout = 2000000;    // buffers are freed after this long without requests
constexpr hrt_abstime kSessionTimeout = 10000000;  // then a session left open is closed
// One FILE_TRANSFER_PROTOCOL frame takes 266 bytes of the transmit queue.
constexpr unsigned kFrameRoom = MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES;
constexpr uint32_t kBurstLength = 35000;           // a burst ends at a message past this many bytes
constexpr char kTruncateTemp[] = "/fs/microsd/.trunc.tmp";
constexpr char kWritableRoot[] = "/fs/microsd/";

using PayloadHeader = MavlinkFTP::PayloadHeader;

PayloadHeader &header_of(mavlink_file_transfer_protocol_t &ftp)
{
	return *reinterpret_cast<PayloadHeader *>(ftp.payload);
}

void put_u32(uint8_t *data, uint32_t value)
{
	memcpy(data, &value, sizeof(value)); // little-endian, as the wire
}

// A size as the protocol's 32 bits carry it: a larger file (none on the card's file system)
// reads as the largest, never as a wrapped small one.
uint32_t size32(off_t size)
{
	return static_cast<uint64_t>(size) > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// Only a regular file is served: a device would be read for ever (a serial port never ends),
// and other kinds are no files of the card.
bool refuse_non_regular(const char *path, const struct stat &st)
{
	if (S_ISREG(st.st_mode)) {
		return false;
	}

	VYR_WARN("FTP: refusing %s: not a regular file", path);
	return true;
}

} // namespace

MavlinkFTP::MavlinkFTP(MavlinkServiceLink &link) : _link(link)
{
}

MavlinkFTP::~MavlinkFTP()
{
	// A file half written back is finished (nothing else could restore it); no answer goes out.
	while (_job.kind == JobKind::CopyBack && _job.done < _job.target && copy_step() == 0) {
	}

	abort_job();
	close_session();
	free_buffers();
}

// ---- requests ----

void MavlinkFTP::handle_message(const mavlink_message_t *msg, hrt_abstime now)
{
	if (msg->msgid != MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL) {
		return;
	}

	mavlink_file_transfer_protocol_t ftp;
	mavlink_msg_file_transfer_protocol_decode(msg, &ftp);

	if ((ftp.target_system == mavlink_system.sysid || ftp.target_system == 0)
	    && (ftp.target_component == mavlink_system.compid || ftp.target_component == 0)) {
		process_request(ftp, msg->sysid, msg->compid, now);
	}
}

bool MavlinkFTP::ensure_buffers(hrt_abstime now)
{
	_last_work_buffer_access = now;

	if (_work_buffer1 == nullptr) {
		_work_buffer1 = new (std::nothrow) char[kMaxDataLength];
	}

	if (_work_buffer2 == nullptr) {
		_work_buffer2 = new (std::nothrow) uint8_t[kWorkBuffer2Size];
	}

	return _work_buffer1 != nullptr && _work_buffer2 != nullptr;
}

void MavlinkFTP::free_buffers()
{
	delete[] _work_buffer1;
	_work_buffer1 = nullptr;
	delete[] _work_buffer2;
	_work_buffer2 = nullptr;
}

void MavlinkFTP::process_request(mavlink_file_transfer_protocol_t &ftp, uint8_t target_system,
				 uint8_t target_component, hrt_abstime now)
{
	PayloadHeader &payload = header_of(ftp);
	ErrorCode code = kErrNone;
	// A NAK describes the failed call of the request it answers, never one of an earlier request.
	_our_errno = 0;
	// A station sends the next request only after a reply or its timeout: a reply still waiting
	// for the link is stale now (a repeated request is answered again below).
	_reply_pending = false;

	if (_job.kind != JobKind::None) {
		const PayloadHeader &running = header_of(_job.request);

		if (payload.seq_number == running.seq_number && payload.opcode == running.opcode) {
			_last_work_buffer_access = now;
			return; // the same request again: its answer comes when its work is done
		}

		if ((payload.opcode == kCmdResetSessions || payload.opcode == kCmdTerminateSession)
		    && _job.kind != JobKind::CopyBack) {
			VYR_WARN("FTP: work of request %u ended", static_cast<unsigned>(running.seq_number));
			abort_job();
		}
	}

	if (!ensure_buffers(now)) {
		VYR_ERR("Failed to allocate buffers");
		code = kErrFailErrno;
		_our_errno = ENOMEM;

	} else if (payload.size > kMaxDataLength) {
		VYR_WARN("invalid data size: %d", payload.size);
		code = kErrInvalidDataSize;

	} else if (_last_reply_valid && cached_seq_number() == static_cast<uint16_t>(payload.seq_number + 1)) {
		// The same request again: its reply was lost. Answered as before, carried out once.
		mavlink_file_transfer_protocol_t cached{};
		memcpy(&cached, _last_reply, sizeof(_last_reply));
		send_reply(cached);
		return;

	} else if (_job.kind != JobKind::None) {
		// Another request while the work of one goes on: refused, not carried out.
		code = fail(-EBUSY);

	} else {
		_job_started = false;
		// The request as it came, for the answer of work that goes on in steps.
		const mavlink_file_transfer_protocol_t request = ftp;

		switch (payload.opcode) {
		case kCmdNone: break;
		case kCmdTerminateSession: code = work_terminate(payload); break;
		case kCmdResetSessions: code = work_reset(payload); break;
		case kCmdListDirectory: code = work_list(payload); break;
		case kCmdOpenFileRO: code = work_open(payload, O_RDONLY); break;
		case kCmdCreateFile: code = work_open(payload, O_CREAT | O_TRUNC | O_WRONLY); break;
		case kCmdOpenFileWO: code = work_open(payload, O_CREAT | O_WRONLY); break;
		case kCmdReadFile: code = work_read(payload); break;
		case kCmdBurstReadFile: code = work_burst(payload, target_system, target_component); break;
		case kCmdWriteFile: code = work_write(payload); break;
		case kCmdRemoveFile: code = work_remove_file(payload); break;
		case kCmdRename: code = work_rename(payload); break;
		case kCmdTruncateFile: code = work_truncate(payload); break;
		case kCmdCreateDirectory: code = work_create_directory(payload); break;
		case kCmdRemoveDirectory: code = work_remove_directory(payload); break;
		case kCmdCalcFileCRC32: code = work_calc_crc32(payload); break;
		default: code = kErrUnknownCommand; break;
		}

		if (_job_started && code == kErrNone) {
			_job_started = false;
			_job.request = request;
			_job.target_system = target_system;
			_job.target_component = target_component;
			_last_reply_valid = false; // a repeat now waits for the work's answer
			job_step(now);
			return;
		}
	}

	answer(ftp, code, target_system, target_component);
}

void MavlinkFTP::answer(mavlink_file_transfer_protocol_t &ftp, ErrorCode code, uint8_t target_system,
			uint8_t target_component)
{
	PayloadHeader &payload = header_of(ftp);
	payload.seq_number++;
	payload.req_opcode = payload.opcode;

	if (code == kErrNone) {
		payload.opcode = kRspAck;

	} else {
		payload.opcode = kRspNak;
		payload.size = 1;

		if (_our_errno == EEXIST) {
			code = kErrFailFileExists;

		} else if (_our_errno == ENOENT && code == kErrFailErrno) {
			code = kErrFileNotFound;

		} else if (code == kErrFailErrno) {
			payload.size = 2;
			payload.data[1] = static_cast<uint8_t>(_our_errno);
		}

		payload.data[0] = code;
	}

	_last_reply_valid = false;

	if (payload.req_opcode == kCmdBurstReadFile && code == kErrNone) {
		return; // the burst's first data message answers it
	}

	ftp.target_network = 0;
	ftp.target_system = target_system;
	ftp.target_component = target_component;
	reply(ftp);
}

void MavlinkFTP::reply(mavlink_file_transfer_protocol_t &ftp)
{
	PayloadHeader &payload = header_of(ftp);
	memset(payload.data + payload.size, 0, kMaxDataLength - payload.size);

	// Small replies are kept for a repeated request; a refused open is not, nor a request refused
	// while other work went on, so that the station's repeat can succeed once the session or the
	// work it waited for is done.
	const bool busy = payload.opcode == kRspNak && (payload.data[0] == kErrNoSessionsAvailable
			  || (payload.data[0] == kErrFailErrno && payload.data[1] == EBUSY));

	if (payload.size <= 4 && !busy) {
		memcpy(_last_reply, &ftp, sizeof(_last_reply));
		_last_reply_valid = true;
	}

	send_reply(ftp);
}

void MavlinkFTP::send_reply(const mavlink_file_transfer_protocol_t &ftp)
{
	// The link's streams share the port from another thread: a reply without room now is kept and
	// sent by send(), so that the station is not left to time out.
	MavlinkServiceLink::TxRoom room(_link, kFrameRoom);

	if (!room || mavlink_msg_file_transfer_protocol_send_struct(_link.service_channel(), &ftp) != 0) {
		_pending_reply = ftp;
		_reply_pending = true;
	}
}

uint16_t MavlinkFTP::cached_seq_number() const
{
	uint16_t seq;
	memcpy(&seq, _last_reply + 3, sizeof(seq)); // behind the three target bytes
	return seq;
}

MavlinkFTP::ErrorCode MavlinkFTP::fail(int negated_errno)
{
	_our_errno = negated_errno < 0 ? -negated_errno : negated_errno;
	return kErrFailErrno;
}

// ---- paths ----

const char *MavlinkFTP::request_path(const PayloadHeader &payload)
{
	size_t len = payload.size;

	if (len > kMaxPathLength) {
		len = kMaxPathLength;
	}

	// Ground stations name files as "mftp://etc/extras/x": a path without its leading '/' is
	// taken from the root of the file system.
	size_t start = 0;

	if (len > 0 && payload.data[0] != '/') {
		_work_buffer1[0] = '/';
		start = 1;

		if (len == kMaxPathLength) {
			len--; // the path keeps its limit with the '/'
		}
	}

	memcpy(_work_buffer1 + start, payload.data, len);
	_work_buffer1[start + len] = '\0';
	return _work_buffer1;
}

bool MavlinkFTP::valid_path(const char *path)
{
	for (const char *p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
		const bool starts_component = p == path || p[-1] == '/';
		const bool ends_component = p[2] == '\0' || p[2] == '/';

		if (starts_component && ends_component) {
			VYR_WARN("FTP: rejecting path traversal in %s", path);
			return false;
		}
	}

	return true;
}

bool MavlinkFTP::writable_path(const char *path)
{
	if (strncmp(path, kWritableRoot, sizeof(kWritableRoot) - 1) != 0 || strstr(path, "/../") != nullptr) {
		VYR_WARN("Disallowing write to %s", path);
		return false;
	}

	return true;
}

// ---- sessions ----

void MavlinkFTP::close_session()
{
	if (_session_info.fd >= 0) {
		vyr_close(_session_info.fd);
	}

	_session_info.fd = -1;
	_session_info.stream_download = false;
}

MavlinkFTP::ErrorCode MavlinkFTP::work_terminate(PayloadHeader &payload)
{
	if (payload.session != 0 || _session_info.fd < 0) {
		return kErrInvalidSession;
	}

	close_session();
	payload.size = 0;
	return kErrNone;
}

MavlinkFTP::ErrorCode MavlinkFTP::work_reset(PayloadHeader &payload)
{
	close_session();
	payload.size = 0;
	return kErrNone;
}

MavlinkFTP::ErrorCode MavlinkFTP::work_open(PayloadHeader &payload, int oflag)
{
	if (_session_info.fd >= 0) {
		VYR_ERR("FTP: Open failed - out of sessions");
		return kErrNoSessionsAvailable;
	}

	const char *path = request_path(payload);

	if (!valid_path(path)) {
		return kErrFailFileProtected;
	}

	const bool read_only = (oflag & O_ACCMODE) == O_RDONLY;

	if (!read_only && !writable_path(path)) {
		return kErrFailFileProtected;
	}

	struct stat st {};
	int ret = vyr_stat(path, &st);

	if (ret != 0) {
		if (read_only) {
			VYR_WARN("stat failed read: %s", strerror(-ret));
			return fail(ret);
		}

		st.st_size = 0; // created by the open
		st.st_mode = S_IFREG;
	}

	if (refuse_non_regular(path, st)) {
		return kErrFailFileProtected;
	}

	const int fd = vyr_open(path, oflag, 0666);

	if (fd < 0) {
		VYR_WARN("open failed: %s", strerror(-fd));
		return fail(fd);
	}

	_session_info.fd = fd;
	_session_info.file_size = size32(st.st_size);
	_session_info.writable = !read_only;
	_session_info.stream_download = false;
	payload.session = 0;
	payload.size = sizeof(uint32_t);
	put_u32(payload.data, (oflag & O_TRUNC) ? 0 : _session_info.file_size);
	return kErrNone;
}

MavlinkFTP::ErrorCode MavlinkFTP::work_read(PayloadHeader &payload)
{
	if (payload.session != 0 || _session_info.fd < 0) {
		return kErrInvalidSession;
	}

	if (payload.offset >= _session_info.file_size) {
		VYR_WARN("request past EOF");
		return kErrEOF;
	}

	const off_t pos = vyr_lseek(_session_info.fd, payload.offset, SEEK_SET);

	if (pos < 0) {
		VYR_ERR("seek fail: %s", strerror(static_cast<int>(-pos)));
		return fail(static_cast<int>(pos));
	}

	const ssize_t n = vyr_read(_session_info.fd, payload.data, payload.size);

	if (n < 0) {
		VYR_ERR("read fail %d, %s", static_cast<int>(n), strerror(static_cast<int>(-n)));
		return fail(static_cast<int>(n));
	}

	payload.size = static_cast<uint8_t>(n);
	return kErrNone;
}

MavlinkFTP::ErrorCode MavlinkFTP::work_burst(PayloadHeader &payload, uint8_t target_system, uint8_t target_component)
{
	if (payload.session != 0 || _session_info.fd < 0) {
		return kErrInvalidSession;
	}

	_session_info.stream_download = true;
	_session_info.stream_offset = payload.offset;
	_session_info.stream_chunk_transmitted = 0;
	_session_info.stream_seq_number = static_cast<uint16_t>(payload.seq_number + 1);
	_session_info.stream_target_system_id = target_system;
	_session_info.stream_target_component_id = target_component;
	return kErrNone;
}

MavlinkFTP::ErrorCode MavlinkFTP::work_write(PayloadHeader &payload)
{
	if (payload.session != 0 || _session_info.fd < 0) {
		return kErrInvalidSession;
	}

	if (!_session_info.writable) {
		return kErrFailFileProtected;
	}

	const off_t end = vyr_lseek(_session_info.fd, 0, SEEK_END);

	if (end < 0) {
		VYR_ERR("seek fail");
		return fail(static_cast<int>(end));
	}

	// A write past the end grows the file first: the card's file system fills the gap for real.
	const uint64_t size = static_cast<uint64_t>(end);
	const int ret = check_growth(size, static_cast<uint64_t>(payload.offset) + payload.size);

	if (ret != 0) {
		return fail(ret);
	}

	if (payload.offset > size) {
		_job.then_write = true;
		return start_job(JobKind::Grow, -1, _session_info.fd, false, size, payload.offset);
	}

	const off_t pos = vyr_lseek(_session_info.fd, payload.offset, SEEK_SET);

	if (pos < 0) {
		VYR_ERR("seek fail");
		return fail(static_cast<int>(pos));
	}

	const ssize_t n = vyr_write(_session_info.fd, payload.data, payload.size);

	if (n < 0) {
		VYR_ERR("write fail %d, %s", static_cast<int>(n), strerror(static_cast<int>(-n)));
		return fail(static_cast<int>(n));
	}

	payload.size = sizeof(uint32_t);
	put_u32(payload.data, static_cast<uint32_t>(n));
	return kErrNone;
}

int MavlinkFTP::check_growth(uint64_t from, uint64_t to)
{
	const int64_t largest = vyr_file_size_max(kWritableRoot);

	if (largest >= 0 && to > static_cast<uint64_t>(largest)) {
		VYR_WARN("FTP: a file of %llu bytes is larger than the card holds", static_cast<unsigned long long>(to));
		return -EFBIG;
	}

	if (to <= from) {
		return 0;
	}

	struct statfs fs {};

	if (vyr_statfs(kWritableRoot, &fs) == 0
	    && to - from > static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize)) {
		VYR_WARN("FTP: %llu more bytes do not fit the card", static_cast<unsigned long long>(to - from));
		return -ENOSPC;
	}

	return 0;
}

// ---- directories and files ----

MavlinkFTP::ErrorCode MavlinkFTP::work_list(PayloadHeader &payload)
{
	// The directory's path stays in _work_buffer1 while entries are written over the request.
	const char *dir_path = request_path(payload);

	if (!valid_path(dir_path)) {
		return kErrFailFileProtected;
	}

	DIR *dp = vyr_opendir(dir_path);

	if (dp == nullptr) {
		_our_errno = errno;
		VYR_WARN("File open failed %s", dir_path);
		return kErrFileNotFound;
	}

	ErrorCode code = kErrNone;
	unsigned offset = 0;     // bytes of data written
	uint32_t skip = payload.offset;
	char entry_text[kMaxDataLength];

	for (;;) {
		errno = 0;
		const dirent *entry = readdir(dp);

		if (entry == nullptr) {
			if (errno != 0) {
				_our_errno = errno;
				VYR_WARN("readdir failed: %s", strerror(errno));
				payload.data[offset++] = kDirentSkip;
				payload.data[offset++] = '\0';
				code = kErrFailErrno;

			} else if (offset == 0) {
				code = kErrEOF;
			}

			break;
		}

		if (skip > 0) {
			skip--;
			continue;
		}

		char full_path[VYR_FS_PATH_MAX];
		const int path_len = snprintf(full_path, sizeof(full_path), "%s/%s", dir_path, entry->d_name);
		unsigned char type = entry->d_type;
		struct stat st {};
		const bool have_stat = path_len < static_cast<int>(sizeof(full_path)) && vyr_stat(full_path, &st) == 0;

		if (type == DT_UNKNOWN && have_stat) {
			type = S_ISDIR(st.st_mode) ? DT_DIR : (S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN);
		}

		char direntType = kDirentSkip;
		int text_written = 0;

		if (type == DT_REG) {
			direntType = kDirentFile;
			text_written = snprintf(entry_text, sizeof(entry_text), "%s\t%lu", entry->d_name,
						have_stat ? static_cast<unsigned long>(st.st_size) : 0ul);

		} else if (type == DT_DIR && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
			direntType = kDirentDir;
			text_written = snprintf(entry_text, sizeof(entry_text), "%s", entry->d_name);
		}

		if (text_written < 0 || text_written >= static_cast<int>(sizeof(entry_text))) {
			// A name that no reply could hold is passed over, so the listing still goes on.
			direntType = kDirentSkip;
			text_written = 0;
		}

		entry_text[text_written] = '\0';
		const size_t text_len = strlen(entry_text);

		if (offset + text_len + 2 > kMaxDataLength) {
			break; // the station asks again from the next entry
		}

		payload.data[offset++] = static_cast<uint8_t>(direntType);
		memcpy(&payload.data[offset], entry_text, text_len + 1);
		offset += static_cast<unsigned>(text_len) + 1;
	}

	closedir(dp);
	payload.size = static_cast<uint8_t>(offset);
	return code;
}

MavlinkFTP::ErrorCode MavlinkFTP::work_remove_file(PayloadHeader &payload)
{
	const char *path = request_path(payload);

	if (!valid_path(path) || !writable_path(path)) {
		return kErrFailFileProtected;
	}

	const int ret = vyr_unlink(path);

	if (ret != 0) {
		VYR_WARN("unlink failed: %s", strerror(-ret));
		return fail(ret);
	}

	payload.size = 0;
	return kErrNone;
}

MavlinkFTP::ErrorCode MavlinkFTP::work_create_directory(PayloadHeader &payload)
{
	const char *path = request_path(payload);

	if (!valid_path(path) || !writable_path(path)) {
		return kErrFailFileProtected;
	}

	const int ret = vyr_mkdir(path, 0777);

	if (ret != 0) {
		VYR_WARN("create dir failed: %s", strerror(-ret));
		return fail(ret);
	}

	payload.size = 0;
	return kErrNone;
}

MavlinkFTP::ErrorCode MavlinkFTP::work_remove_directory(PayloadHeader &payload)
{
	const char *path = request_path(payload);

	if (!valid_path(path) || !writable_path(path)) {
		return kErrFailFileProtected;
	}

	const int ret = vyr_rmdir(path);

	if (ret != 0) {
		VYR_WARN("remove dir failed: %s", strerror(-ret));
		return fail(ret);
	}

	payload.size = 0;
	return kErrNone;
}

MavlinkFTP::ErrorCode MavlinkFTP::work_rename(PayloadHeader &payload)
{
	// "old\0new": both names live in _work_buffer1.
	const char *old_path = request_path(payload);
	const size_t old_len = strlen(old_path);

	if (old_len + 2 >= payload.size) {
		return fail(-EINVAL);
	}

	const char *new_path = old_path + old_len + 1;

	// Both ends change: the old name goes away from its folder.
	if (!valid_path(old_path) || !valid_path(new_path) || !writable_path(old_path) || !writable_path(new_path)) {
		return kErrFailFileProtected;
	}

	const int ret = vyr_rename(old_path, new_path);

	if (ret != 0) {
		VYR_WARN("rename failed: %d %s", ret, strerror(-ret));
		return fail(ret);
	}

	payload.size = 0;
	return kErrNone;
}

MavlinkFTP::ErrorCode MavlinkFTP::work_truncate(PayloadHeader &payload)
{
	const char *path = request_path(payload);

	if (!valid_path(path) || !writable_path(path)) {
		return kErrFailFileProtected;
	}

	const ErrorCode code = truncate_file(path, payload.offset);

	if (code == kErrNone) {
		payload.size = 0;
	}

	return code;
}

MavlinkFTP::ErrorCode MavlinkFTP::truncate_file(const char *path, uint32_t length)
{
	struct stat st {};
	const int ret = vyr_stat(path, &st);

	if (ret != 0) {
		VYR_ERR("stat failed: %s", strerror(-ret));
		return fail(ret);
	}

	if (!S_ISREG(st.st_mode)) {
		return fail(-EISDIR);
	}

	if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
		return fail(-EROFS);
	}

	const uint64_t size = static_cast<uint64_t>(st.st_size);

	if (length == size) {
		return kErrNone;
	}

	if (length == 0) {
		const int fd = vyr_open(path, O_WRONLY | O_TRUNC);

		if (fd < 0) {
			VYR_ERR("open failed: %s", strerror(-fd));
			return fail(fd);
		}

		vyr_close(fd);
		return kErrNone;
	}

	if (length > size) {
		const int growth = check_growth(size, length);

		if (growth != 0) {
			return fail(growth);
		}

		const int fd = vyr_open(path, O_WRONLY);

		if (fd < 0) {
			VYR_ERR("open failed: %s", strerror(-fd));
			return fail(fd);
		}

		return start_job(JobKind::Grow, -1, fd, true, size, length);
	}

	// Shorter: the first bytes through a temporary copy, back over the file.
	const int src = vyr_open(path, O_RDONLY);

	if (src < 0) {
		return fail(src);
	}

	const int dst = vyr_open(kTruncateTemp, O_CREAT | O_TRUNC | O_WRONLY, 0666);

	if (dst < 0) {
		vyr_close(src);
		return fail(dst);
	}

	snprintf(_job.path, sizeof(_job.path), "%s", path);
	return start_job(JobKind::CopyOut, src, dst, true, 0, length);
}

MavlinkFTP::ErrorCode MavlinkFTP::work_calc_crc32(PayloadHeader &payload)
{
	const char *path = request_path(payload);

	if (!valid_path(path)) {
		return kErrFailFileProtected;
	}

	struct stat st {};
	const int ret = vyr_stat(path, &st);

	if (ret != 0) {
		VYR_WARN("open failed: %s", strerror(-ret));
		return fail(ret);
	}

	if (refuse_non_regular(path, st)) {
		return kErrFailFileProtected;
	}

	const int fd = vyr_open(path, O_RDONLY);

	if (fd < 0) {
		VYR_WARN("open failed: %s", strerror(-fd));
		return fail(fd);
	}

	// Up to the size it has now: a file that grows meanwhile (a log being written) still ends.
	_job.crc = 0;
	return start_job(JobKind::Crc, fd, -1, false, 0, static_cast<uint64_t>(st.st_size));
}

// ---- work in steps ----

MavlinkFTP::ErrorCode MavlinkFTP::start_job(JobKind kind, int src, int dst, bool own_dst, uint64_t done,
		uint64_t target)
{
	_job.kind = kind;
	_job.src = src;
	_job.dst = dst;
	_job.own_dst = own_dst;
	_job.done = done;
	_job.target = target;
	_job_started = true;
	return kErrNone;
}

void MavlinkFTP::job_step(hrt_abstime now)
{
	_last_work_buffer_access = now; // work going on keeps the buffers and the session

	switch (_job.kind) {
	case JobKind::None:
		return;

	case JobKind::Crc: {
			for (uint32_t step = 0; step < kStepBytes && _job.done < _job.target; step += kWorkBuffer2Size) {
				const uint64_t left = _job.target - _job.done;
				const size_t chunk = left < kWorkBuffer2Size ? static_cast<size_t>(left) : kWorkBuffer2Size;
				const ssize_t n = vyr_read(_job.src, _work_buffer2, chunk);

				if (n < 0) {
					VYR_WARN("read failed: %s", strerror(static_cast<int>(-n)));
					finish_job(fail(static_cast<int>(n)));
					return;
				}

				if (n == 0) {
					_job.target = _job.done; // shorter than it was: its end is here
					break;
				}

				_job.crc = crc32part(_work_buffer2, static_cast<size_t>(n), _job.crc);
				_job.done += static_cast<uint64_t>(n);
			}

			if (_job.done >= _job.target) {
				finish_job(kErrNone);
			}

			return;
		}

	case JobKind::Grow: {
			// One zero byte at the new end at a time: the file system gives the file its room
			// up to there (on the card, clusters found and chained), a bounded amount per step.
			const uint64_t left = _job.target - _job.done;
			const uint64_t next = _job.done + (left < kGrowStepBytes ? left : kGrowStepBytes);
			const off_t pos = vyr_lseek(_job.dst, static_cast<off_t>(next - 1), SEEK_SET);

			if (pos < 0) {
				VYR_ERR("seek failed: %s", strerror(static_cast<int>(-pos)));
				finish_job(fail(static_cast<int>(pos)));
				return;
			}

			const uint8_t zero = 0;
			const ssize_t n = vyr_write(_job.dst, &zero, 1);

			if (n != 1) {
				VYR_ERR("write 1 failed: %s", strerror(n < 0 ? static_cast<int>(-n) : EIO));
				finish_job(fail(n < 0 ? static_cast<int>(n) : -EIO));
				return;
			}

			_job.done = next;

			if (_job.done >= _job.target) {
				finish_job(kErrNone);
			}

			return;
		}

	case JobKind::CopyOut:
	case JobKind::CopyBack: {
			const int ret = copy_step();

			if (ret != 0) {
				finish_job(fail(ret));
				return;
			}

			if (_job.done < _job.target) {
				return;
			}

			if (_job.kind == JobKind::CopyBack) {
				finish_job(kErrNone);
				return;
			}

			// The copy is whole: now back over the file, which is emptied for it (in this step
			// too, so that a short file is answered at once).
			vyr_close(_job.src);
			vyr_close(_job.dst);
			_job.src = vyr_open(kTruncateTemp, O_RDONLY);
			_job.dst = _job.src >= 0 ? vyr_open(_job.path, O_WRONLY | O_TRUNC) : -1;

			if (_job.src < 0 || _job.dst < 0) {
				const int failed = _job.src < 0 ? _job.src : _job.dst;
				VYR_ERR("open failed: %s", strerror(-failed));
				finish_job(fail(failed));
				return;
			}

			_job.kind = JobKind::CopyBack;
			_job.done = 0;
			job_step(now);
			return;
		}
	}
}

int MavlinkFTP::copy_step()
{
	for (uint32_t step = 0; step < kStepBytes && _job.done < _job.target; step += kWorkBuffer2Size) {
		const uint64_t left = _job.target - _job.done;
		const size_t chunk = left < kWorkBuffer2Size ? static_cast<size_t>(left) : kWorkBuffer2Size;
		const ssize_t n = vyr_read(_job.src, _work_buffer2, chunk);

		if (n <= 0) {
			VYR_ERR("cp: read");
			return n < 0 ? static_cast<int>(n) : -EIO;
		}

		const ssize_t written = vyr_write(_job.dst, _work_buffer2, static_cast<size_t>(n));

		if (written != n) {
			VYR_ERR("cp: short write");
			return written < 0 ? static_cast<int>(written) : -EIO;
		}

		_job.done += static_cast<uint64_t>(n);
	}

	return 0;
}

void MavlinkFTP::finish_job(ErrorCode code)
{
	mavlink_file_transfer_protocol_t &ftp = _job.request;
	PayloadHeader &payload = header_of(ftp);
	const JobKind kind = _job.kind;
	const uint32_t crc = _job.crc;

	if (code == kErrNone && kind == JobKind::Grow && _job.then_write) {
		// The session's write that waited for the room.
		const off_t pos = vyr_lseek(_job.dst, payload.offset, SEEK_SET);
		const ssize_t n = pos < 0 ? pos : vyr_write(_job.dst, payload.data, payload.size);

		if (n < 0) {
			VYR_ERR("write fail %d, %s", static_cast<int>(n), strerror(static_cast<int>(-n)));
			code = fail(static_cast<int>(n));

		} else {
			payload.size = sizeof(uint32_t);
			put_u32(payload.data, static_cast<uint32_t>(n));
		}

	} else if (code == kErrNone && kind == JobKind::Crc) {
		payload.size = sizeof(uint32_t);
		put_u32(payload.data, crc);

	} else if (code == kErrNone) {
		payload.size = 0;

		if (kind == JobKind::CopyBack) {
			const int unlinked = vyr_unlink(kTruncateTemp);

			if (unlinked != 0) {
				VYR_ERR("unlink failed: %s", strerror(-unlinked));
				code = fail(unlinked);
			}
		}
	}

	const int saved_errno = _our_errno;
	const uint8_t target_system = _job.target_system;
	const uint8_t target_component = _job.target_component;
	mavlink_file_transfer_protocol_t request = ftp;
	abort_job(); // closes the files and, after a shortening, removes the temporary copy
	_our_errno = saved_errno;
	answer(request, code, target_system, target_component);
}

void MavlinkFTP::abort_job()
{
	if (_job.kind == JobKind::None) {
		return;
	}

	if (_job.src >= 0) {
		vyr_close(_job.src);
	}

	if (_job.dst >= 0 && _job.own_dst) {
		vyr_close(_job.dst);
	}

	if (_job.kind == JobKind::CopyOut || _job.kind == JobKind::CopyBack) {
		const int unlinked = vyr_unlink(kTruncateTemp);

		if (unlinked != 0 && unlinked != -ENOENT) {
			VYR_ERR("unlink failed: %s", strerror(-unlinked));
		}
	}

	_job = Job{};
}

// ---- periodic work ----

void MavlinkFTP::send(hrt_abstime now)
{
	if (_job.kind != JobKind::None) {
		job_step(now);
	}

	if (_work_buffer1 != nullptr || _work_buffer2 != nullptr) {
		if (now - _last_work_buffer_access > kBufferTimeout) {
			free_buffers();
		}

	} else if (_session_info.fd >= 0 && now - _last_work_buffer_access > kSessionTimeout) {
		close_session();
		_last_reply_valid = false;
		VYR_WARN("Session was closed without activity");
	}

	if (_reply_pending) {
		MavlinkServiceLink::TxRoom room(_link, kFrameRoom);

		if (!room || mavlink_msg_file_transfer_protocol_send_struct(_link.service_channel(), &_pending_reply) != 0) {
			return; // still no room
		}

		_reply_pending = false;
	}

	if (_session_info.stream_download) {
		stream_burst();
	}
}

void MavlinkFTP::stream_burst()
{
	// The room of this call, counted down by one frame per message; the link's streams keep
	// their reserve.
	const unsigned reserve = _link.service_stream_reserve();
	const unsigned room_now = _link.service_free_tx_buf();
	unsigned free_room = room_now > reserve ? room_now - reserve : 0;

	while (_session_info.stream_download && free_room >= kFrameRoom) {
		// Each message goes out with its room held from the check on, so no other thread's
		// message takes it in between.
		MavlinkServiceLink::TxRoom room(_link, kFrameRoom + reserve);

		if (!room) {
			return;
		}

		const SessionInfo before = _session_info;
		bool last_of_round = false;
		mavlink_file_transfer_protocol_t ftp{};
		ftp.target_network = 0;
		ftp.target_system = _session_info.stream_target_system_id;
		ftp.target_component = _session_info.stream_target_component_id;
		PayloadHeader &payload = header_of(ftp);
		payload.seq_number = _session_info.stream_seq_number++;
		payload.session = 0;
		payload.opcode = kRspAck;
		payload.req_opcode = kCmdBurstReadFile;
		payload.offset = _session_info.stream_offset;

		ErrorCode error = kErrNone;
		int error_number = 0;

		if (_session_info.stream_offset >= _session_info.file_size) {
			error = kErrEOF;

		} else {
			const off_t pos = vyr_lseek(_session_info.fd, _session_info.stream_offset, SEEK_SET);
			const ssize_t n = pos < 0 ? pos : vyr_read(_session_info.fd, payload.data, kMaxDataLength);

			if (pos < 0 || n < 0) {
				VYR_WARN(pos < 0 ? "stream download: seek fail" : "stream download: read fail");
				error = kErrFailErrno;
				error_number = static_cast<int>(pos < 0 ? -pos : -n);

			} else {
				payload.size = static_cast<uint8_t>(n);
				_session_info.stream_offset += static_cast<uint32_t>(n);
				_session_info.stream_chunk_transmitted += static_cast<uint32_t>(n);
			}
		}

		if (error != kErrNone) {
			payload.opcode = kRspNak;
			payload.size = 1;
			payload.data[0] = error;

			if (error == kErrFailErrno) {
				payload.size = 2;
				payload.data[1] = static_cast<uint8_t>(error_number);
			}

			_session_info.stream_download = false;

		} else if (free_room >= 2 * kFrameRoom) {
			payload.burst_complete = 0;
			free_room -= kFrameRoom;

		} else {
			// The link is full for now: the burst goes on at the next call, or ends here once
			// it is long enough (the station asks for the next one at the new offset).
			if (_session_info.stream_chunk_transmitted > kBurstLength) {
				payload.burst_complete = 1;
				_session_info.stream_download = false;
			}

			last_of_round = true;
		}

		if (mavlink_msg_file_transfer_protocol_send_struct(_link.service_channel(), &ftp) != 0) {
			// The link dropped it after all: the same message next time.
			_session_info = before;
			return;
		}

		if (last_of_round) {
			return;
		}
	}
}
