/*
 * Answers file information and read requests by turning the path into NUL-terminated text, calling
 * the back end and copying its error value into the response. Both handlers share the path check
 * and the request counter, and a refused path never reaches the back end.
 */
#include "file_server.hpp"

#include <string.h>

namespace uavcan
{

namespace
{

// The path as text; false when it holds a NUL byte (it could not be passed on unchanged).
bool path_text(const protocol::file::Path &path, char (&out)[FileServerBackend::MaxPathLength + 1])
{
	const size_t n = path.path.size();

	if (memchr(path.path.data(), '\0', n) != nullptr) {
		return false;
	}

	// out has one byte more than the longest path, which leaves room for the terminator.
	memcpy(out, path.path.data(), n);
	out[n] = '\0';
	return true;
}

} // namespace

BasicFileServer::BasicFileServer(NodeCore &node, FileServerBackend &backend) :
	_backend(backend), _get_info_srv(node), _read_srv(node)
{
}

int BasicFileServer::start()
{
	const int result = _get_info_srv.start(bindMethod(this, &BasicFileServer::handleGetInfo));

	if (result < 0) {
		return result;
	}

	return _read_srv.start(bindMethod(this, &BasicFileServer::handleRead));
}

void BasicFileServer::handleGetInfo(const ReceivedDataStructure<protocol::file::GetInfo::Request> &request,
				    protocol::file::GetInfo::Response &response)
{
	// Counted before the path check, so refused requests are included.
	_requests++;
	char path[FileServerBackend::MaxPathLength + 1];

	if (!path_text(request.path, path)) {
		response.error.value = protocol::file::Error::INVALID_VALUE;
		return;
	}

	uint64_t size = 0;
	uint8_t type = 0;
	response.error.value = _backend.getInfo(path, size, type);

	if (response.error.value == protocol::file::Error::OK) {
		response.size = size;
		response.entry_type.flags = type;
	}
}

void BasicFileServer::handleRead(const ReceivedDataStructure<protocol::file::Read::Request> &request,
				 protocol::file::Read::Response &response)
{
	_requests++;
	char path[FileServerBackend::MaxPathLength + 1];

	if (!path_text(request.path, path)) {
		response.error.value = protocol::file::Error::INVALID_VALUE;
		return;
	}

	size_t n = FileServerBackend::MaxReadLength;
	// The array is grown to full length first so that the back end can write straight into it;
	// afterwards it shrinks to the count read, or to nothing on an error.
	response.data.resize(n);
	response.error.value = _backend.read(path, request.offset, response.data.data(), n);
	response.data.resize(response.error.value == protocol::file::Error::OK ? n : 0);
}

} // namespace uavcan
