// Decides which CAN nodes need new firmware and serves them the files. The checker looks for an
// image named after the node's board id, first in the base directory and then in the alternate
// one, and compares the CRC in the image's descriptor with the one the node reports. It hands out
// a bare file name, which the file server later resolves against its own two directories. Both
// objects must therefore be set up with the same paths, or a node may download a different image
// from the one that was checked.
#define MODULE_NAME "uavcan"

#include "firmware.hpp"

#include <vyr/fs.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace uavcan_posix
{

using uavcan::protocol::file::EntryType;
using uavcan::protocol::file::Error;

namespace
{

// base without trailing '/'s, then one '/' into out; false when it does not fit.
bool directory_path(const char *base, char (&out)[MaxLocalPathLength + 1])
{
	size_t n = strlen(base);

	while (n > 1 && base[n - 1] == '/') {
		n--;
	}

	// The 2 is room for the added '/' and the terminating zero.
	if (n + 2 > sizeof(out)) {
		return false;
	}

	memcpy(out, base, n);
	out[n] = '/';
	out[n + 1] = '\0';
	return true;
}

int16_t file_error(int negated_errno)
{
	// Takes the negative result of a vyr_ call. ENOTDIR counts as not found because a path that
	// runs through a plain file names nothing.
	switch (-negated_errno) {
	case ENOENT:
	case ENOTDIR: return Error::NOT_FOUND;

	case EACCES:
	case EPERM: return Error::ACCESS_DENIED;

	case EISDIR: return Error::IS_DIRECTORY;

	case EINVAL: return Error::INVALID_VALUE;

	default: return Error::IO_ERROR;
	}
}

bool has_parent_component(const char *path)
{
	// Compares whole components, so "a/../b" is caught while "a..b" and "..." pass.
	for (const char *p = path; *p != '\0';) {
		const char *end = strchr(p, '/');
		const size_t n = end != nullptr ? size_t(end - p) : strlen(p);

		if (n == 2 && p[0] == '.' && p[1] == '.') {
			return true;
		}

		p += n;

		while (*p == '/') { p++; }
	}

	return false;
}

} // namespace

int FirmwareVersionChecker::getFileInfo(const char *path, uavcan::AppDescriptor &out, size_t limit)
{
	const int fd = vyr_open(path, O_RDONLY);

	if (fd < 0) {
		return fd;
	}

	// limit caps the size of a single read, not the total: reading goes on until a descriptor is
	// found or the file ends. Zero, or a limit of at least the buffer size, means whole buffers.
	// The buffer is shared between calls, so two must not overlap.
	const size_t piece = limit > 0 && limit < sizeof(_chunk) ? limit : sizeof(_chunk);
	uavcan::AppDescriptorFinder finder;
	int result = -ENODATA;

	while (!finder.found()) {
		const ssize_t n = vyr_read(fd, _chunk, piece);

		if (n < 0) {
			result = int(n);
			break;
		}

		if (n == 0) {
			break;
		}

		finder.feed(_chunk, size_t(n));
	}

	vyr_close(fd);

	if (finder.found()) {
		out = finder.descriptor();
		return 0;
	}

	return result;
}

int FirmwareVersionChecker::createFwPaths(const char *base_path, const char *alt_base_path)
{
	if (!directory_path(base_path, _base_path) || !directory_path(alt_base_path, _alt_base_path)) {
		return -ENAMETOOLONG;
	}

	// The directory itself, without the '/'.
	_base_path[strlen(_base_path) - 1] = '\0';
	// Only the base directory is created. The '/' goes back on even when this fails, because
	// findImage() appends the file name directly to the path.
	const int result = ensure_directory(_base_path);
	strcat(_base_path, "/");
	return result;
}

bool FirmwareVersionChecker::findImage(uint16_t board_id, char (&out)[MaxLocalPathLength + 1],
				       uavcan::AppDescriptor &descriptor)
{
	for (const char *dir : {_base_path, _alt_base_path}) {
		if (dir[0] == '\0') {
			continue;
		}

		const int n = snprintf(out, sizeof(out), "%s%u.bin", dir, unsigned(board_id));

		// A missing file, one without a descriptor or one whose CRC is 0 does not end the search;
		// the alternate directory is still tried. The path in out is meaningful only when the
		// result is true.
		if (n > 0 && size_t(n) < sizeof(out) && getFileInfo(out, descriptor) == 0 && descriptor.image_crc != 0) {
			return true;
		}
	}

	return false;
}

bool FirmwareVersionChecker::shouldRequestFirmwareUpdate(uavcan::NodeID node_id,
		const uavcan::protocol::GetNodeInfo::Response &info, char *out_path, size_t out_size)
{
	// Major 1 and minor 2 give 258, so the image is looked up as 258.bin.
	const uint16_t board_id = uint16_t(info.hardware_version.major * 256 + info.hardware_version.minor);
	char image[MaxLocalPathLength + 1];
	uavcan::AppDescriptor descriptor;

	if (!findImage(board_id, image, descriptor)) {
		return false;
	}

	const uavcan::protocol::SoftwareVersion &sw = info.software_version;
	const bool reports_crc = (sw.optional_field_flags & uavcan::protocol::SoftwareVersion::OPTIONAL_FIELD_FLAG_IMAGE_CRC) != 0;

	// A node that reports no CRC cannot be shown to be up to date, so it is offered the image.
	if (reports_crc && sw.image_crc == descriptor.image_crc) {
		return false;
	}

	const int n = snprintf(out_path, out_size, "%u.bin", unsigned(board_id));

	if (n <= 0 || size_t(n) >= out_size) {
		return false;
	}

	VYR_INFO("node %u: firmware update to %s", unsigned(node_id.get()), image);
	return true;
}

void FirmwareVersionChecker::handleFirmwareUpdateConfirmation(uavcan::NodeID node_id,
		const uavcan::protocol::file::BeginFirmwareUpdate::Response &response)
{
	VYR_INFO("node %u: firmware update started (%u)", unsigned(node_id.get()), unsigned(response.error));
}

int FileServerBackend::init(const char *base_path, const char *alt_base_path)
{
	return directory_path(base_path, _base_path) && directory_path(alt_base_path, _alt_base_path) ? 0 : -ENAMETOOLONG;
}

int16_t FileServerBackend::resolve(const char *path,
				   char (&out)[MaxLocalPathLength + uavcan::FileServerBackend::MaxPathLength + 2]) const
{
	// Refused before any file is looked up, so a request cannot climb out of the two directories.
	if (has_parent_component(path)) {
		return Error::ACCESS_DENIED;
	}

	while (*path == '/') {
		path++;
	}

	int16_t error = Error::NOT_FOUND;

	// The first directory that has the path wins. If none does, the caller gets the error from the
	// last one tried, or NOT_FOUND when no directory is set.
	for (const char *dir : {_base_path, _alt_base_path}) {
		if (dir[0] == '\0') {
			continue;
		}

		snprintf(out, sizeof(out), "%s%s", dir, path);
		struct stat st;
		const int result = vyr_stat(out, &st);

		if (result == 0) {
			return Error::OK;
		}

		error = file_error(result);
	}

	return error;
}

int16_t FileServerBackend::getInfo(const char *path, uint64_t &out_size, uint8_t &out_type)
{
	char full[MaxLocalPathLength + uavcan::FileServerBackend::MaxPathLength + 2];
	const int16_t error = resolve(path, full);

	if (error != Error::OK) {
		return error;
	}

	struct stat st;
	const int result = vyr_stat(full, &st);

	// The file may have vanished since resolve() saw it, so this second stat can still fail.
	if (result < 0) {
		return file_error(result);
	}

	out_type = EntryType::FLAG_READABLE;

	if (S_ISDIR(st.st_mode)) {
		out_type |= EntryType::FLAG_DIRECTORY;
		out_size = 0;

	} else {
		out_type |= EntryType::FLAG_FILE;
		out_size = uint64_t(st.st_size);
	}

	return Error::OK;
}

int16_t FileServerBackend::read(const char *path, uint64_t offset, uint8_t *out, size_t &inout_size)
{
	char full[MaxLocalPathLength + uavcan::FileServerBackend::MaxPathLength + 2];
	const int16_t error = resolve(path, full);

	if (error != Error::OK) {
		return error;
	}

	const int fd = vyr_open(full, O_RDONLY);

	if (fd < 0) {
		return file_error(fd);
	}

	int16_t result = Error::OK;

	if (vyr_lseek(fd, off_t(offset), SEEK_SET) < 0) {
		result = Error::INVALID_VALUE;

	} else {
		const ssize_t n = vyr_read(fd, out, inout_size);

		if (n < 0) {
			result = file_error(int(n));

		} else {
			// Fewer bytes than asked for, down to 0, are a normal result at the end of the file.
			// On an error the size is left as the caller set it.
			inout_size = size_t(n);
		}
	}

	vyr_close(fd);
	return result;
}

} // namespace uavcan_posix
