// Creates the back ends chosen by the Backend bits, starts them in init() and deletes them at the
// end. The pointers used for writing start out equal to the owning ones, until
// select_write_backend() changes them.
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

	if ((backend & BackendMavlink) != 0) {
		_log_writer_mavlink = new (std::nothrow) LogWriterMavlink();

		if (_log_writer_mavlink == nullptr) {
			VYR_ERR("LogWriterMavlink allocation failed");
		}

		_log_writer_mavlink_for_write = _log_writer_mavlink;
	}
}

LogWriter::~LogWriter()
{
	// Deleting the file back end joins its thread, which writes out buffered bytes first.
	delete _log_writer_file;
	delete _log_writer_mavlink;
}

bool LogWriter::init()
{
	if (_log_writer_file != nullptr && !_log_writer_file->init()) {
		return false;
	}

	return _log_writer_mavlink == nullptr || _log_writer_mavlink->init();
}

} // namespace vyr::logger
