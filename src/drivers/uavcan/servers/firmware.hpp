/*
 * Firmware images for the bus's nodes on the flight controller's file systems: the version
 * checker that pairs a node with an image, and the file server's back end that reads them.
 *
 * Two firmware directories are searched, the base one (the SD card's, writable) before the
 * alternative one (in the ROM file system, may be absent). A node's board id is its hardware
 * version major * 256 + minor; its image is "<board id>.bin" in the first directory that holds a
 * file of that name with an application descriptor (app_descriptor.hpp) whose image CRC is not
 * 0. The node is told to update when it reports no image CRC, or another one; the path it is
 * given is the file name, which the file server looks up the same way.
 */
#pragma once

#include "storage.hpp"

#include <lib/uavcan/server/app_descriptor.hpp>
#include <lib/uavcan/server/file_server.hpp>
#include <lib/uavcan/server/firmware_update_trigger.hpp>

namespace uavcan_posix
{

class FirmwareVersionChecker : public uavcan::FirmwareVersionChecker
{
public:
	static constexpr size_t ReadChunk = 1024;

	/* Reads the descriptor of the image at path, limit bytes (at most ReadChunk) at a time, into
	 * a buffer of the object's (not the caller's stack). 0, -ENODATA (no descriptor), or the
	 * negated errno of the file system. */
	int getFileInfo(const char *path, uavcan::AppDescriptor &out, size_t limit = ReadChunk);

	/*
	 * Takes the firmware directories: the base one without a trailing '/' is made a directory
	 * when it is not one (mode 0777), the alternative one is only remembered. 0, -ENAMETOOLONG
	 * or the file system's negated errno.
	 */
	int createFwPaths(const char *base_path, const char *alt_base_path);

	const char *getFirmwareBasePath() const { return _base_path; }
	const char *getAltFirmwareBasePath() const { return _alt_base_path; }

	/* The image for board_id: its full path into out and its descriptor; false when neither
	 * directory holds one. */
	bool findImage(uint16_t board_id, char (&out)[MaxLocalPathLength + 1], uavcan::AppDescriptor &descriptor);

	bool shouldRequestFirmwareUpdate(uavcan::NodeID node_id, const uavcan::protocol::GetNodeInfo::Response &info,
					 char *out_path, size_t out_size) override;
	void handleFirmwareUpdateConfirmation(uavcan::NodeID node_id,
					      const uavcan::protocol::file::BeginFirmwareUpdate::Response &response) override;

private:
	char _base_path[MaxLocalPathLength + 1] {};     // with a trailing '/'
	char _alt_base_path[MaxLocalPathLength + 1] {}; // with a trailing '/'
	uint8_t _chunk[ReadChunk] {};
};

/*
 * Reads files below the two firmware directories. A requested path is relative to them (a
 * leading '/' is ignored); a path with a ".." component is refused (ACCESS_DENIED), so nothing
 * outside the directories can be read.
 */
class FileServerBackend : public uavcan::FileServerBackend
{
public:
	/* 0 or -ENAMETOOLONG. */
	int init(const char *base_path, const char *alt_base_path);

	int16_t getInfo(const char *path, uint64_t &out_size, uint8_t &out_type) override;
	int16_t read(const char *path, uint64_t offset, uint8_t *out, size_t &inout_size) override;

private:
	/* The full path of an existing entry into out: a protocol error value. */
	int16_t resolve(const char *path, char (&out)[MaxLocalPathLength + uavcan::FileServerBackend::MaxPathLength + 2]) const;

	char _base_path[MaxLocalPathLength + 1] {};
	char _alt_base_path[MaxLocalPathLength + 1] {};
};

} // namespace uavcan_posix
