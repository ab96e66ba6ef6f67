/*
 * MavlinkFTP: the server side of the MAVLink file transfer protocol (FILE_TRANSFER_PROTOCOL) on
 * one link. A ground station lists directories, reads files (also in bursts that fill the link),
 * writes, creates, truncates, renames and removes files and directories, and checks a file's
 * CRC. Reading is allowed anywhere, changing only below /fs/microsd/; a path with a ".."
 * component is refused, and so is any file that is not a regular file (a device never ends, a
 * read of it would hold the link). Paths are the board's: on the host they name files of the
 * root folder.
 *
 * Work whose length follows the file (a checksum, growing a file by a truncation or a write past
 * its end, shortening one through a copy) goes on in steps of a bounded size, one per call of
 * send(), and is answered when done: the link's receive thread keeps serving every other message
 * meanwhile. A request for the running work again waits for that answer; any other request is
 * refused with EBUSY meanwhile, except a reset or terminate, which ends work that can end without
 * harm (all but the copy back of a shortening). A file is not grown beyond the free space of the
 * card nor beyond the largest file its file system holds.
 *
 * One session (one open file) per link. The two work buffers are allocated by a request and freed
 * 2 s after the last one; a session left alone for 10 s is closed. The last small reply is kept,
 * so that a request the station repeats (its reply was lost) is answered again without being
 * carried out twice. A reply or burst message the link drops for lack of room is sent again by
 * send() (a reply until the next request comes; a burst resumes at the dropped message).
 *
 * Runs on the link's receive thread: handle_message() for every received message, send() every
 * 10 ms; replies go out on the link's channel.
 */
#pragma once

#include "mavlink_service_link.h"

#include <drivers/drv_hrt.h>
#include <lib/mavlink/mavlink.h>
#include <vyr/fs.h>

#include <stdint.h>

class MavlinkFTP
{
public:
	explicit MavlinkFTP(MavlinkServiceLink &link);
	~MavlinkFTP();

	MavlinkFTP(const MavlinkFTP &) = delete;
	MavlinkFTP &operator=(const MavlinkFTP &) = delete;

	/* FILE_TRANSFER_PROTOCOL for this system and component (or 0); other messages are ignored. */
	void handle_message(const mavlink_message_t *msg, hrt_abstime now);
	/* Burst streaming and the release of idle buffers and sessions. */
	void send(hrt_abstime now);

	static constexpr uint8_t kMaxDataLength = sizeof(mavlink_file_transfer_protocol_t::payload) - 12;

	enum Opcode : uint8_t {
		kCmdNone = 0,
		kCmdTerminateSession = 1,
		kCmdResetSessions = 2,
		kCmdListDirectory = 3,
		kCmdOpenFileRO = 4,
		kCmdReadFile = 5,
		kCmdCreateFile = 6,
		kCmdWriteFile = 7,
		kCmdRemoveFile = 8,
		kCmdCreateDirectory = 9,
		kCmdRemoveDirectory = 10,
		kCmdOpenFileWO = 11,
		kCmdTruncateFile = 12,
		kCmdRename = 13,
		kCmdCalcFileCRC32 = 14,
		kCmdBurstReadFile = 15,
		kRspAck = 128,
		kRspNak = 129,
	};

	enum ErrorCode : uint8_t {
		kErrNone = 0,
		kErrFail = 1,
		kErrFailErrno = 2,
		kErrInvalidDataSize = 3,
		kErrInvalidSession = 4,
		kErrNoSessionsAvailable = 5,
		kErrEOF = 6,
		kErrUnknownCommand = 7,
		kErrFailFileExists = 8,
		kErrFailFileProtected = 9,
		kErrFileNotFound = 10,
	};

	static constexpr char kDirentFile = 'F';
	static constexpr char kDirentDir = 'D';
	static constexpr char kDirentSkip = 'S';

	/* The request and reply header at the start of the message's payload field. */
	struct __attribute__((packed)) PayloadHeader {
		uint16_t seq_number;
		uint8_t session;
		uint8_t opcode;
		uint8_t size;
		uint8_t req_opcode;
		uint8_t burst_complete;
		uint8_t padding;
		uint32_t offset;
		uint8_t data[kMaxDataLength];
	};
	static_assert(sizeof(PayloadHeader) == sizeof(mavlink_file_transfer_protocol_t::payload), "header and data fill the field");

	bool session_open() const { return _session_info.fd >= 0; }
	bool buffers_allocated() const { return _work_buffer1 != nullptr; }
	/* Whether a request's work is going on in steps. */
	bool work_in_steps() const { return _job.kind != JobKind::None; }

	/* Bytes one step of work in steps reads or copies, and grows a file by. */
	static constexpr uint32_t kStepBytes = 32 * 1024;
	static constexpr uint32_t kGrowStepBytes = 16 * 1024 * 1024;

private:
	void process_request(mavlink_file_transfer_protocol_t &ftp, uint8_t target_system, uint8_t target_component,
			     hrt_abstime now);
	/* Turns a processed request into its reply (ACK, or NAK with the error code) and sends it. */
	void answer(mavlink_file_transfer_protocol_t &ftp, ErrorCode code, uint8_t target_system, uint8_t target_component);
	bool ensure_buffers(hrt_abstime now);
	void free_buffers();
	void close_session();
	void reply(mavlink_file_transfer_protocol_t &ftp);
	/* Sends a reply; one the link does not take waits in _pending_reply for send(). */
	void send_reply(const mavlink_file_transfer_protocol_t &ftp);
	uint16_t cached_seq_number() const;

	/* The request's path (cut at its size and at 238 characters) into _work_buffer1; a path
	 * without a leading '/' is taken from the root. */
	const char *request_path(const PayloadHeader &payload);
	bool valid_path(const char *path);
	bool writable_path(const char *path);

	ErrorCode work_list(PayloadHeader &payload);
	ErrorCode work_open(PayloadHeader &payload, int oflag);
	ErrorCode work_read(PayloadHeader &payload);
	ErrorCode work_burst(PayloadHeader &payload, uint8_t target_system, uint8_t target_component);
	ErrorCode work_write(PayloadHeader &payload);
	ErrorCode work_terminate(PayloadHeader &payload);
	ErrorCode work_reset(PayloadHeader &payload);
	ErrorCode work_remove_file(PayloadHeader &payload);
	ErrorCode work_truncate(PayloadHeader &payload);
	ErrorCode work_rename(PayloadHeader &payload);
	ErrorCode work_create_directory(PayloadHeader &payload);
	ErrorCode work_remove_directory(PayloadHeader &payload);
	ErrorCode work_calc_crc32(PayloadHeader &payload);

	/* Starts setting the file's length (regular, writable files only): kErrNone with the work
	 * done or started in steps, or the failure. */
	ErrorCode truncate_file(const char *path, uint32_t length);
	/* 0 when a card file may grow from `from` to `to` bytes: within the largest file of the
	 * card's file system (-EFBIG) and its free space (-ENOSPC). */
	int check_growth(uint64_t from, uint64_t to);
	/* Records the error number of the call that failed; returns kErrFailErrno. */
	ErrorCode fail(int negated_errno);

	// Work in steps: one kind at a time, answered when it ends.
	enum class JobKind : uint8_t {
		None,
		Crc,      // src read to its end (at most `target` bytes) into `crc`
		Grow,     // dst grown to `target` bytes; then the session's write of the request
		CopyOut,  // the first `target` bytes of src into the temporary file dst
		CopyBack, // them back from the temporary file src over the file dst
	};

	struct Job {
		JobKind kind{JobKind::None};
		int src{-1};
		int dst{-1};
		bool own_dst{false};      // dst closed at the end (the session's file is not)
		bool then_write{false};   // Grow for a write past the end of the session's file
		uint64_t done{0};         // bytes read or copied, or the length grown to
		uint64_t target{0};
		uint32_t crc{0};
		char path[VYR_FS_PATH_MAX] {}; // the file shortened
		mavlink_file_transfer_protocol_t request{};
		uint8_t target_system{0};
		uint8_t target_component{0};
	};

	/* Starts work in steps for the request being processed; process_request runs its first step. */
	ErrorCode start_job(JobKind kind, int src, int dst, bool own_dst, uint64_t done, uint64_t target);
	/* One step; answers the request when the work ends. */
	void job_step(hrt_abstime now);
	void finish_job(ErrorCode code);
	/* Ends the work without answering (closes its files, removes the temporary copy). */
	void abort_job();
	/* Copies up to one step of the job's bytes: 0, or a negated errno. */
	int copy_step();

	void stream_burst();

	struct SessionInfo {
		int fd{-1};
		uint32_t file_size{0};
		bool writable{false};
		bool stream_download{false};
		uint32_t stream_offset{0};
		uint16_t stream_seq_number{0};
		uint8_t stream_target_system_id{0};
		uint8_t stream_target_component_id{0};
		uint32_t stream_chunk_transmitted{0};
	};

	// The cached reply: the target bytes, the header and the first 4 data bytes.
	static constexpr unsigned kCachedReplyLength = 3 + 12 + 4;

	MavlinkServiceLink &_link;
	SessionInfo _session_info{};
	char *_work_buffer1{nullptr};       // kMaxDataLength bytes: paths
	uint8_t *_work_buffer2{nullptr};    // 256 bytes: copies and checksums
	hrt_abstime _last_work_buffer_access{0};
	bool _last_reply_valid{false};
	mavlink_file_transfer_protocol_t _pending_reply{};
	bool _reply_pending{false};
	uint8_t _last_reply[kCachedReplyLength] {};
	int _our_errno{0};
	Job _job{};
	bool _job_started{false}; // set by start_job while a request is processed
};
