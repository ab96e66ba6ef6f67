/*
 * The flight logger's writer front end: routes each VOri message to the back ends it feeds now,
 * the file back end (full and mission logs on the SD card) and the MAVLink back end (the full
 * log streamed to a ground station). A header goes to one back end only (select_write_backend);
 * the MAVLink back end carries the full log only.
 */
#pragma once

#include "log_writer_file.h"
#include "log_writer_mavlink.h"

namespace vyr::logger
{

class LogWriter
{
public:
	enum Backend : unsigned {
		BackendFile = 1 << 0,
		BackendMavlink = 1 << 1,
		BackendAll = BackendFile | BackendMavlink,
	};

	LogWriter(Backend backend, size_t file_buffer_size);
	~LogWriter();

	LogWriter(const LogWriter &) = delete;
	LogWriter &operator=(const LogWriter &) = delete;

	bool init();

	Backend backend() const { return _backend; }
	bool has_file_backend() const { return _log_writer_file != nullptr; }
	bool has_mavlink_backend() const { return _log_writer_mavlink != nullptr; }

	/* Whether a log of the type runs on any back end. */
	bool is_started(LogType type) const { return is_started(type, BackendAll); }
	/* Whether a log of the type runs on one of the given back ends. */
	bool is_started(LogType type, Backend backend) const
	{
		const bool file = (backend & BackendFile) != 0 && _log_writer_file != nullptr && _log_writer_file->is_started(type);
		const bool mavlink = (backend & BackendMavlink) != 0 && type == LogType::Full && _log_writer_mavlink != nullptr
				     && _log_writer_mavlink->is_started();
		return file || mavlink;
	}

	bool start_log_file(LogType type, const char *file_name)
	{
		return _log_writer_file != nullptr && _log_writer_file->start_log(type, file_name);
	}

	void stop_log_file(LogType type)
	{
		if (_log_writer_file != nullptr) { _log_writer_file->stop_log(type); }
	}

	void start_log_mavlink()
	{
		if (_log_writer_mavlink != nullptr) { _log_writer_mavlink->start_log(); }
	}

	void stop_log_mavlink()
	{
		if (_log_writer_mavlink != nullptr) { _log_writer_mavlink->stop_log(); }
	}

	void thread_stop()
	{
		if (_log_writer_file != nullptr) { _log_writer_file->thread_stop(); }
	}

	/* Which back ends write_message feeds (a header goes to one back end only). */
	void select_write_backend(Backend sel_backend)
	{
		_log_writer_file_for_write = (sel_backend & BackendFile) != 0 ? _log_writer_file : nullptr;
		_log_writer_mavlink_for_write = (sel_backend & BackendMavlink) != 0 ? _log_writer_mavlink : nullptr;
	}

	/* 0; -1 when the file back end had no room for it; -2 when the MAVLink stream ended for want
	 * of an acknowledgement. The caller holds the file mutex. */
	int write_message(LogType type, const void *data, size_t size, uint64_t dropout_start = 0)
	{
		const int ret_file = _log_writer_file_for_write != nullptr
				     ? _log_writer_file_for_write->write_message(type, data, size, dropout_start) : 0;
		const int ret_mavlink = _log_writer_mavlink_for_write != nullptr && type == LogType::Full
					? _log_writer_mavlink_for_write->write_message(data, size) : 0;
		return ret_file != 0 ? ret_file : ret_mavlink;
	}

	void lock()
	{
		if (_log_writer_file != nullptr) { _log_writer_file->lock(); }
	}

	void unlock()
	{
		if (_log_writer_file != nullptr) { _log_writer_file->unlock(); }
	}

	void notify()
	{
		if (_log_writer_file != nullptr) { _log_writer_file->notify(); }
	}

	/* mavlink_too false leaves the MAVLink back end as it is (a watchdog snapshot is not worth
	 * stalling the logger for acknowledgements). */
	void set_need_reliable_transfer(bool need, bool mavlink_too = true)
	{
		if (_log_writer_file != nullptr) { _log_writer_file->set_need_reliable_transfer(need); }

		if (_log_writer_mavlink != nullptr && mavlink_too) { _log_writer_mavlink->set_need_reliable_transfer(need); }
	}

	bool had_file_write_error() const { return _log_writer_file != nullptr && _log_writer_file->had_write_error(); }

	LogWriterFile *file() { return _log_writer_file; }

private:
	const Backend _backend;
	LogWriterFile *_log_writer_file{nullptr};
	LogWriterFile *_log_writer_file_for_write{nullptr};
	LogWriterMavlink *_log_writer_mavlink{nullptr};
	LogWriterMavlink *_log_writer_mavlink_for_write{nullptr};
};

} // namespace vyr::logger
