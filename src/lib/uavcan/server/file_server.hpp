/*
 * BasicFileServer: answers uavcan.protocol.file.GetInfo and uavcan.protocol.file.Read from a
 * back end that knows the files (the firmware's reads its firmware directories).
 *
 * Paths arrive as the requester wrote them (at most 200 bytes, '/' between names) and are handed
 * to the back end as NUL-terminated text; a path holding a NUL byte is refused with
 * INVALID_VALUE. Read answers at most 256 bytes from the offset; fewer (down to none) mean the
 * end of the file. Runs in the node's processing step; the back end's calls block it meanwhile.
 */
#pragma once

#include "../service_server.hpp"

#include <uavcan/protocol/file/GetInfo.hpp>
#include <uavcan/protocol/file/Read.hpp>

#include <stddef.h>
#include <stdint.h>

namespace uavcan
{

class FileServerBackend
{
public:
	static constexpr size_t MaxPathLength = 200;
	static constexpr size_t MaxReadLength = 256;

	virtual ~FileServerBackend() = default;

	/* Size and entry type flags (protocol::file::EntryType) of path: a protocol::file::Error
	 * value (OK, NOT_FOUND ...). */
	virtual int16_t getInfo(const char *path, uint64_t &out_size, uint8_t &out_type) = 0;

	/* Reads up to inout_size bytes of path from offset into out; inout_size becomes the count
	 * read (less at the end of the file). A protocol::file::Error value. */
	virtual int16_t read(const char *path, uint64_t offset, uint8_t *out, size_t &inout_size) = 0;
};

class BasicFileServer
{
public:
	BasicFileServer(NodeCore &node, FileServerBackend &backend);

	/* Starts both services: 0 or a server error. */
	int start();

	/* Requests answered so far (both services). */
	uint32_t getRequestCount() const { return _requests; }

private:
	void handleGetInfo(const ReceivedDataStructure<protocol::file::GetInfo::Request> &request,
			   protocol::file::GetInfo::Response &response);
	void handleRead(const ReceivedDataStructure<protocol::file::Read::Request> &request,
			protocol::file::Read::Response &response);

	FileServerBackend &_backend;
	ServiceServer<protocol::file::GetInfo> _get_info_srv;
	ServiceServer<protocol::file::Read> _read_srv;
	uint32_t _requests{0};
};

} // namespace uavcan
