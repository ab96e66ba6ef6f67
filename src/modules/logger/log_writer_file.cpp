// Carries log bytes from memory to files: write_message() copies them into one ring per log type,
// and the thread in run() takes them out through write_buffer(). Both sides change the ring
// indices with the mutex held, and the thread lets go of it around each write and sync. Clearing
// _should_run ends a log: the thread then drains the ring and closes the file, after which
// start_log() can open the next one of that type. init() must have started the thread for this to
// happen.
#define MODULE_NAME "logger"

#include "log_writer_file.h"

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/heap.h>
#include <vyr_common/log.h>
#include <vyr_platform/hardfault.h>

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace vyr::logger
{

namespace
{

constexpr int kThreadPriority = 60;
constexpr int kThreadStack = 1170;
// 300 bytes above the write chunk, so the smallest ring still has some room when a full chunk is
// waiting.
constexpr size_t kFullBufferMin = 4396;
constexpr size_t kFullMinWriteChunk = 4096;
constexpr size_t kMissionBufferSize = 300;
constexpr uint64_t kSyncIntervalUs = 1000000;

size_t platform_heap_figure()
{
	return vyr_heap_largest_free_block();
}

HeapFigureFunction g_heap_figure = platform_heap_figure;

} // namespace

void set_heap_figure_function(HeapFigureFunction function)
{
	g_heap_figure = function != nullptr ? function : platform_heap_figure;
}

// ---- LogFileBuffer ----

LogFileBuffer::LogFileBuffer(size_t requested_size, size_t min_size, size_t min_write_chunk,
			     const char *perf_write_name, const char *perf_fsync_name) :
	_perf_write(perf_alloc(PC_ELAPSED, perf_write_name)),
	_perf_fsync(perf_alloc(PC_ELAPSED, perf_fsync_name)),
	_requested_size(requested_size),
	_buffer_size_min(min_size),
	_min_write_chunk(min_write_chunk)
{
}

LogFileBuffer::~LogFileBuffer()
{
	if (_fd >= 0) {
		vyr_close(_fd);
	}

	free(_buffer);
	perf_free(_perf_write);
	perf_free(_perf_fsync);
}

bool LogFileBuffer::start_log(const char *filename)
{
	_fd = vyr_open(filename, O_CREAT | O_WRONLY, 0666);

	if (_fd < 0) {
		VYR_ERR("Can't open log file %s, errno: %d", filename, -_fd);
		// An open file is recognised by fd() >= 0, so each failure path puts -1 back.
		_fd = -1;
		return false;
	}

	// The ring is kept from log to log; only the first start looks at the heap.
	if (_buffer == nullptr) {
		size_t size = _requested_size > _buffer_size_min ? _requested_size : _buffer_size_min;
		const size_t heap = g_heap_figure();
		// Keeps 1 kB free and rounds down to whole kB: a heap figure of 10000 gives 8976 / 1024 =
		// 8, so 8192 bytes. The minimum below wins over a smaller result, and the allocation then
		// decides.
		size_t limited = heap > 1024 ? ((heap - 1024) / 1024) * 1024 : 0;

		if (limited < _buffer_size_min) {
			limited = _buffer_size_min;
		}

		if (limited < size) {
			VYR_WARN("requested buffer size %dB limited to available %dB (available plus 1 kB margin)",
				 static_cast<int>(size), static_cast<int>(limited));
			size = limited;
		}

		// aligned_alloc needs a multiple of the alignment; the ring uses exactly size bytes.
		_buffer = static_cast<uint8_t *>(aligned_alloc(32, (size + 31) & ~static_cast<size_t>(31)));

		if (_buffer == nullptr) {
			VYR_ERR("Can't create log buffer");
			vyr_close(_fd);
			_fd = -1;
			return false;
		}

		_buffer_size = size;
	}

	snprintf(_file_name, sizeof(_file_name), "%s", filename);
	_head = 0;
	_count = 0;
	_total_written = 0;
	_should_run = true;
	return true;
}

int LogFileBuffer::close_file()
{
	_head = 0;
	_count = 0;

	if (_fd < 0) {
		return 0;
	}

	const int ret = vyr_close(_fd);
	_fd = -1;
	return ret;
}

void LogFileBuffer::close_failed_file()
{
	// Relies on _total_written, so it has to be called before reset() zeroes that count.
	const bool empty = _total_written == 0;
	close_file();

	if (empty && _file_name[0] != '\0') {
		const int ret = vyr_unlink(_file_name);

		if (ret == 0) {
			VYR_INFO("removed the empty log file %s", _file_name);
		}
	}
}

void LogFileBuffer::reset()
{
	_head = 0;
	_count = 0;
	_total_written = 0;
	_should_run = false;
}

// Splits a copy that crosses the end: in a ring of 300 with _head at 290, 20 bytes go as 10 at the
// end and 10 at the start, leaving _head at 10. An exact fit sets _head to 0, so it stays below
// the ring size.
void LogFileBuffer::write_no_check(const void *data, size_t size)
{
	const uint8_t *src = static_cast<const uint8_t *>(data);
	const size_t to_end = _buffer_size - _head;

	if (size > to_end) {
		memcpy(_buffer + _head, src, to_end);
		memcpy(_buffer, src + to_end, size - to_end);
		_head = size - to_end;

	} else {
		memcpy(_buffer + _head, src, size);
		_head += size;

		if (_head == _buffer_size) {
			_head = 0;
		}
	}

	_count += size;
}

size_t LogFileBuffer::get_read_ptr(const uint8_t **ptr, bool *wraps) const
{
	// The read position is derived from _head and _count: with size 4396, _head 100 and _count 300
	// it is 4196, so 200 bytes are returned and *wraps tells of 100 more. The divisor 1 avoids a
	// division by zero before the ring exists.
	const size_t read_ptr = (_head + _buffer_size - _count) % (_buffer_size == 0 ? 1 : _buffer_size);
	*ptr = _buffer + read_ptr;

	if (read_ptr + _count > _buffer_size) {
		*wraps = true;
		return _buffer_size - read_ptr;
	}

	*wraps = false;
	return _count;
}

void LogFileBuffer::mark_read(size_t n)
{
	// Lowering _count both advances the derived read position and frees the space for writers.
	_count -= n;
	_total_written += n;
}

void LogFileBuffer::fsync() const
{
	perf_begin(_perf_fsync);
	vyr_fsync(_fd);
	perf_end(_perf_fsync);
}

// ---- LogWriterFile ----

LogWriterFile::LogWriterFile(size_t buffer_size) :
	_buffers{
	{buffer_size, kFullBufferMin, kFullMinWriteChunk, "logger_sd_write", "logger_sd_fsync"},
	{kMissionBufferSize, 1, 1, "logger_sd_write_mission", "logger_sd_fsync_mission"}}
{
	vyr_mutex_init(&_mtx);
	vyr_cond_init(&_cv);
}

LogWriterFile::~LogWriterFile()
{
	thread_stop();
	vyr_cond_destroy(&_cv);
	vyr_mutex_destroy(&_mtx);
}

bool LogWriterFile::init()
{
	// The object's address travels to the thread as hexadecimal text, which thread_entry parses
	// back; the object must outlive the thread.
	char arg[24];
	snprintf(arg, sizeof(arg), "%" PRIxPTR, reinterpret_cast<uintptr_t>(this));
	char *const argv[] = {arg, nullptr};
	_exit_thread.store(false);
	const vyr_task_t id = vyr_task_spawn_cmd("log_writer_file", SCHED_FIFO, kThreadPriority, kThreadStack, thread_entry,
				argv);

	if (id < 0) {
		VYR_ERR("failed to create writer thread (%i)", id);
		return false;
	}

	_thread = id;
	return true;
}

int LogWriterFile::thread_entry(int argc, char *argv[])
{
	if (argc < 2) {
		return 1;
	}

	reinterpret_cast<LogWriterFile *>(strtoull(argv[1], nullptr, 16))->run();
	return 0;
}

bool LogWriterFile::file_open(LogType type)
{
	lock();
	const bool open = _buffers[(int)type].fd() >= 0;
	unlock();
	return open;
}

bool LogWriterFile::start_log(LogType type, const char *filename)
{
	LogFileBuffer &buffer = _buffers[(int)type];

	// A new file of a type waits until the thread has drained and closed the previous one.
	while (file_open(type)) {
		notify();
		vyr_usleep(5000);
	}

	if (type == LogType::Full) {
		const int ret = hardfault_store_filename(filename);

		if (ret < 0) {
			VYR_ERR("Failed to register VOri file to the hardfault handler (%i)", ret);
		}
	}

	lock();
	const bool ok = buffer.start_log(filename);
	unlock();

	if (!ok) {
		return false;
	}

	VYR_INFO("Opened %s log file: %s", log_type_str(type), filename);
	notify();
	return true;
}

void LogWriterFile::stop_log(LogType type)
{
	lock();
	_buffers[(int)type]._should_run = false;
	unlock();
	notify();
}

void LogWriterFile::thread_stop()
{
	if (_thread < 0) {
		return;
	}

	lock();
	// Set under the mutex, so that run() cannot miss the change between testing its condition and
	// starting to wait.
	_exit_thread.store(true);

	for (LogFileBuffer &buffer : _buffers) {
		buffer._should_run = false;
	}

	unlock();
	notify();

	const int ret = vyr_task_wait(_thread, nullptr, UINT64_MAX);

	if (ret != 0) {
		VYR_ERR("join failed: %d", ret);
	}

	_thread = -1;
}

void LogWriterFile::set_need_reliable_transfer(bool need)
{
	// Only the change from on to off asks for a sync; there is no notify() here, so the thread
	// acts on it at its next pass.
	if (!need && _need_reliable_transfer) {
		// The header is complete: have it on the card soon.
		_want_fsync.store(true);
	}

	_need_reliable_transfer = need;
}

int LogWriterFile::write_message(LogType type, const void *data, size_t size, uint64_t dropout_start)
{
	LogFileBuffer &buffer = _buffers[(int)type];

	// A stopped log takes nothing and reports success, so the caller counts no dropout.
	if (!buffer._should_run) {
		return 0;
	}

	uint8_t dropout[sizeof(vori_message_dropout_s)];

	if (_need_reliable_transfer) {
		if (dropout_start != 0) {
			while (buffer.available() < sizeof(dropout)) {
				// The thread needs the mutex to free space, so it is released while waiting. The
				// log may stop meanwhile, hence the new look at _should_run.
				unlock();
				notify();
				vyr_usleep(3000);
				lock();

				if (!buffer._should_run) {
					return 0;
				}
			}

			buffer.write_no_check(dropout, vori_dropout(dropout, sizeof(dropout), dropout_start, hrt_absolute_time()));
		}

		const uint8_t *src = static_cast<const uint8_t *>(data);

		while (size > 0) {
			// A message larger than the ring goes in as several pieces: 700 bytes through a ring
			// of 300 go as 300, 300 and 100.
			const size_t piece = size < buffer.buffer_size() ? size : buffer.buffer_size();

			if (buffer.available() < piece) {
				unlock();
				notify();
				vyr_usleep(3000);
				lock();

				if (!buffer._should_run) {
					return 0;
				}

				continue;
			}

			buffer.write_no_check(src, piece);
			src += piece;
			size -= piece;
		}

		return 0;
	}

	if (dropout_start != 0) {
		// Marker and message go in together or not at all, so a refused message leaves no marker
		// behind.
		if (buffer.available() < size + sizeof(dropout)) {
			return -1;
		}

		buffer.write_no_check(dropout, vori_dropout(dropout, sizeof(dropout), dropout_start, hrt_absolute_time()));

	} else if (buffer.available() < size) {
		return -1;
	}

	buffer.write_no_check(data, size);
	return 0;
}

void LogWriterFile::write_buffer(LogFileBuffer &buffer, bool call_fsync)
{
	if (buffer.fd() < 0) {
		return;
	}

	const uint8_t *ptr = nullptr;
	bool wraps = false;
	size_t available = buffer.get_read_ptr(&ptr, &wraps);

	// Small amounts wait for a full chunk, except when the run ends at the ring's edge: that tail
	// is written whatever its size. A stopped log also falls through, to write its remainder.
	if (available < buffer.min_write_chunk() && !wraps) {
		if (buffer._should_run) {
			if (call_fsync && buffer.total_written() > 0) {
				const int fd = buffer.fd();
				unlock();
				perf_begin(buffer._perf_fsync);
				vyr_fsync(fd);
				perf_end(buffer._perf_fsync);
				lock();
			}

			return;
		}

		if (available == 0) {
			const size_t written = buffer.total_written();
			const int ret = buffer.close_file();

			if (ret != 0) {
				VYR_ERR("closing log file failed (%i)", ret);

			} else {
				VYR_INFO("closed logfile, bytes written: %zu", written);
			}

			buffer.reset();
			return;
		}
	}

	while (available > 0) {
		const int fd = buffer.fd();
		// The bytes at ptr stay valid without the mutex: they count as used until mark_read(), and
		// writers only fill free space.
		unlock();
		perf_begin(buffer._perf_write);
		ssize_t n = vyr_write(fd, ptr, available);
		perf_end(buffer._perf_write);

		if (n < 0) {
			VYR_ERR("write failed errno:%i (%s), retrying", static_cast<int>(-n), strerror(static_cast<int>(-n)));
			// One retry with the same bytes after 10 ms; a second failure ends the log.
			vyr_usleep(10000);
			perf_begin(buffer._perf_write);
			n = vyr_write(fd, ptr, available);
			perf_end(buffer._perf_write);
		}

		if (n >= 0 && call_fsync) {
			perf_begin(buffer._perf_fsync);
			vyr_fsync(fd);
			perf_end(buffer._perf_fsync);
			call_fsync = false;
		}

		lock();

		// mark_read() must not see a negative count, which would turn into a huge size_t.
		if (n < 0) {
			VYR_ERR("write failed (%i)", static_cast<int>(n));
			buffer.close_failed_file();
			buffer.reset();
			// Raised last: whoever sees the error also sees the log stopped and emptied.
			buffer._had_write_error.store(true);
			return;
		}

		buffer.mark_read(static_cast<size_t>(n));

		if (!buffer._should_run && buffer.count() == 0) {
			const size_t written = buffer.total_written();
			const int ret = buffer.close_file();

			if (ret != 0) {
				VYR_ERR("closing log file failed (%i)", ret);

			} else {
				VYR_INFO("closed logfile, bytes written: %zu", written);
			}

			buffer.reset();
			return;
		}

		// The part at the start of the ring follows in the same pass when the run wrapped.
		if (!wraps) {
			return;
		}

		available = buffer.get_read_ptr(&ptr, &wraps);
		// Limits the pass to one further run, so a busy writer cannot hold the thread on this
		// buffer.
		wraps = false;
	}
}

void LogWriterFile::run()
{
	uint64_t last_fsync = hrt_absolute_time();
	unsigned poll_count = 0;

	lock();

	// An exit request alone does not end the loop: files still open are drained and closed first.
	while (!_exit_thread.load() || _buffers[0].fd() >= 0 || _buffers[1].fd() >= 0) {
		if (_buffers[0].fd() < 0 && _buffers[1].fd() < 0) {
			// With no file open there is nothing to sync, so this wait has no deadline;
			// start_log() and thread_stop() wake it.
			vyr_cond_wait(&_cv, &_mtx);
			continue;
		}

		const uint64_t now = hrt_absolute_time();
		bool call_fsync = false;

		// The counter advances only when neither other condition holds, so a sync comes at the
		// latest on the 100th pass after the last one.
		if (now - last_fsync > kSyncIntervalUs || _want_fsync.load() || ++poll_count >= 100) {
			call_fsync = true;
			_want_fsync.store(false);
			poll_count = 0;
			last_fsync = now;
		}

		// The small mission ring is served before the full log's write, which can take longer.
		write_buffer(_buffers[(int)LogType::Mission], call_fsync);
		write_buffer(_buffers[(int)LogType::Full], call_fsync);

		// After an exit request the loop runs on without waiting, until both files are closed.
		if ((_buffers[0].fd() >= 0 || _buffers[1].fd() >= 0) && !_exit_thread.load()) {
			// Woken by the logger after every pass; the deadline keeps syncing a quiet log. The
			// wait's deadline is on the clock the wait measures (not the high-resolution timer,
			// which may count from a later start): one in the past would end every wait at once
			// without letting go of the lock.
			vyr_cond_wait_until(&_cv, &_mtx, vyr_clock_us() + kSyncIntervalUs);
		}
	}

	unlock();
}

} // namespace vyr::logger
