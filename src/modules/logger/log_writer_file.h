/*
 * The file back end of the flight logger: one RAM ring buffer per log type and a low-priority
 * thread ("log_writer_file") that moves the buffered bytes to the SD card in large chunks,
 * syncs about once a second and closes a file once its log has stopped and its bytes are out.
 *
 * The logger task copies messages into a ring under the writer's mutex (lock() / unlock()) and
 * wakes the thread after each pass (notify()); the thread holds the mutex only to work out what
 * to write and to move the indices, never across write, fsync or close, so the logger never
 * waits for the card. An unreliable write that does not fit is refused (the caller counts a
 * dropout; the next message that fits is preceded by an O marker); a reliable write (headers)
 * waits for room instead.
 */
#pragma once

#include "messages.h"

#include <lib/perf/perf_counter.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>
#include <vyr_common/atomic.h>

#include <stddef.h>
#include <stdint.h>

namespace vyr::logger
{

enum class LogType : int {
	Full = 0,
	Mission = 1,
	Count = 2,
};

inline const char *log_type_str(LogType type) { return type == LogType::Full ? "full" : "mission"; }

/* The heap figure the buffer size is limited by (the largest free block). A test may replace it;
 * null restores the platform's. */
using HeapFigureFunction = size_t (*)();
void set_heap_figure_function(HeapFigureFunction function);

class LogFileBuffer
{
public:
	LogFileBuffer(size_t requested_size, size_t min_size, size_t min_write_chunk, const char *perf_write_name,
		      const char *perf_fsync_name);
	~LogFileBuffer();

	LogFileBuffer(const LogFileBuffer &) = delete;
	LogFileBuffer &operator=(const LogFileBuffer &) = delete;

	/* Opens the file and, on the first open, allocates the ring. False on failure (logged). */
	bool start_log(const char *filename);

	/* Closes the file; 0 or a negated errno. */
	int close_file();
	/* Closes the file after a write error; a file that received nothing is removed, so that a
	 * card that takes no bytes (full, failing) is not filled with empty logs by the retries. */
	void close_failed_file();
	void reset();

	/* Copies size bytes into the ring (the caller checked available()). */
	void write_no_check(const void *data, size_t size);

	size_t available() const { return _buffer_size - _count; }
	size_t count() const { return _count; }
	size_t buffer_size() const { return _buffer_size; }
	size_t total_written() const { return _total_written; }
	size_t min_write_chunk() const { return _min_write_chunk; }
	int fd() const { return _fd; }
	bool has_buffer() const { return _buffer != nullptr; }

	/* The contiguous readable run from the oldest byte; *wraps when more follows at the start. */
	size_t get_read_ptr(const uint8_t **ptr, bool *wraps) const;
	void mark_read(size_t n);

	void fsync() const;

	bool _should_run{false};
	vyr::atomic<bool> _had_write_error{false};
	perf_counter_t _perf_write{nullptr};
	perf_counter_t _perf_fsync{nullptr};

private:
	const size_t _requested_size;
	const size_t _buffer_size_min;
	const size_t _min_write_chunk;
	size_t _buffer_size{0};
	int _fd{-1};
	uint8_t *_buffer{nullptr};
	size_t _head{0};
	size_t _count{0};
	size_t _total_written{0};
	char _file_name[64] {};
};

class LogWriterFile
{
public:
	/* buffer_size: the full log's requested ring size in bytes. */
	explicit LogWriterFile(size_t buffer_size);
	~LogWriterFile();

	LogWriterFile(const LogWriterFile &) = delete;
	LogWriterFile &operator=(const LogWriterFile &) = delete;

	/* Starts the writer thread. False (logged) when it cannot be created. */
	bool init();

	/* Opens filename for the log type, after the previous file of that type is closed. For the
	 * full log the name is recorded for the crash handler first. False when it cannot be opened. */
	bool start_log(LogType type, const char *filename);

	/* The file is closed by the thread once its buffered bytes are written. */
	void stop_log(LogType type);

	/* Stops and joins the thread (both logs stop; buffered bytes are written first). */
	void thread_stop();

	/*
	 * Caller holds the mutex. 0 when the message went into the ring (or the type is not running),
	 * -1 when it did not fit (unreliable mode only). With dropout_start != 0 an O marker for the
	 * dropout that started then goes in front of the message.
	 */
	int write_message(LogType type, const void *data, size_t size, uint64_t dropout_start = 0);

	bool is_started(LogType type) const { return _buffers[(int)type]._should_run; }

	void lock() { vyr_mutex_lock(&_mtx); }
	void unlock() { vyr_mutex_unlock(&_mtx); }
	void notify() { vyr_cond_broadcast(&_cv); }

	/* Switching it off after a header asks the thread to sync the file once. */
	void set_need_reliable_transfer(bool need);
	bool need_reliable_transfer() const { return _need_reliable_transfer; }

	size_t get_total_written(LogType type) const { return _buffers[(int)type].total_written(); }
	size_t get_buffer_size(LogType type) const { return _buffers[(int)type].buffer_size(); }
	size_t get_buffer_fill_count(LogType type) const { return _buffers[(int)type].count(); }
	bool had_write_error() const { return _buffers[(int)LogType::Full]._had_write_error.load(); }
	void clear_write_error() { _buffers[(int)LogType::Full]._had_write_error.store(false); }

	/* The writer thread's task id (-1 before init). */
	vyr_task_t thread_id() const { return _thread; }

	/* Whether the file of the type is still open (stopping logs drain first). */
	bool file_open(LogType type);

private:
	static int thread_entry(int argc, char *argv[]);
	void run();

	// Writes one readable run of a buffer (mutex held on entry and on return).
	void write_buffer(LogFileBuffer &buffer, bool call_fsync);

	LogFileBuffer _buffers[(int)LogType::Count];
	vyr::atomic<bool> _exit_thread{false};
	bool _need_reliable_transfer{false};
	vyr::atomic<bool> _want_fsync{false};
	vyr_mutex_t _mtx;
	vyr_cond_t _cv;
	vyr_task_t _thread{-1};
};

} // namespace vyr::logger
