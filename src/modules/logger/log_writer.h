/*
 * The flight logger's writer front end: routes each VOri message to the back ends it feeds now.
 * Only the file back end exists in this build; a configuration that asks for the MAVLink back
 * end alone therefore has no back end at all, and the logging commands are refused.
 */
#pragma once

#include "log_writer_file.h"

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
	bool has_mavlink_backend() const { return false; }

	bool is_started(LogType type) const { return _log_writer_file != nullptr && _log_writer_file->is_started(type); }
	bool is_started(LogType type, Backend backend) const
	{
		return (backend & BackendFile) != 0 && is_started(type);
	}

	bool start_log_file(LogType type, const char *file_name)
	{
		return _log_writer_file != nullptr && _log_writer_file->start_log(type, file_name);
	}

	void stop_log_file(LogType type)
	{
		if (_log_writer_file != nullptr) { _log_writer_file->stop_log(type); }
	}

	void thread_stop()
	{
		if (_log_writer_file != nullptr) { _log_writer_file->thread_stop(); }
	}

	/* Which back ends write_message feeds (a header goes to one back end only). */
	void select_write_backend(Backend sel_backend)
	{
		_log_writer_file_for_write = (sel_backend & BackendFile) != 0 ? _log_writer_file : nullptr;
	}

	/* 0, or -1 when the file back end had no room for it. The caller holds the file mutex. */
	int write_message(LogType type, const void *data, size_t size, uint64_t dropout_start = 0)
	{
		return _log_writer_file_for_write != nullptr
		       ? _log_writer_file_for_write->write_message(type, data, size, dropout_start) : 0;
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

	void set_need_reliable_transfer(bool need)
	{
		if (_log_writer_file != nullptr) { _log_writer_file->set_need_reliable_transfer(need); }
	}

	bool had_file_write_error() const { return _log_writer_file != nullptr && _log_writer_file->had_write_error(); }

	LogWriterFile *file() { return _log_writer_file; }

private:
	const Backend _backend;
	LogWriterFile *_log_writer_file{nullptr};
	LogWriterFile *_log_writer_file_for_write{nullptr};
};

} // namespace vyr::logger
