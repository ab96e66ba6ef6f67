#define MODULE_NAME "logger"

#include "log_writer.h"

#include <vyr_common/log.h>

#include <new>

namespace vyr::logger
{

LogWriter::LogWriter(Backend backend, size_t file_buffer_size) : _backend(backend)
{
	if ((backend & BackendFile) != 0) {
		_log_writer_file = new (std::nothrow) LogWriterFile(file_buffer_size);

		if (_log_writer_file == nullptr) {
			VYR_ERR("LogWriterFile allocation failed");
		}

		_log_writer_file_for_write = _log_writer_file;
	}
}

LogWriter::~LogWriter()
{
	delete _log_writer_file;
}

bool LogWriter::init()
{
	return _log_writer_file == nullptr || _log_writer_file->init();
}

} // namespace vyr::logger
