// Starts the node's services for the rest of the bus: node-ID allocation, file serving and
// firmware updates, all backed by files. init() brings them up one after the other and returns at
// the first failure without undoing the earlier steps, so an unusable card ends it at the firmware
// folder. Once all of them run, images found in the card's root are copied into that folder under
// their board id and removed from the root.
#define MODULE_NAME "uavcan"

#include "uavcan_servers.hpp"

#include <vyr/fs.h>
#include <vyr_common/log.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

UavcanServers::UavcanServers(uavcan::Node &node, uavcan::NodeInfoRetriever &node_info_retriever) :
	_server_instance(node, _storage_backend, _tracer, &node_info_retriever),
	_fw_upgrade_trigger(node, _fw_version_checker),
	_fw_server(node, _fileserver_backend),
	_node_info_retriever(node_info_retriever),
	_node(node)
{
}

int UavcanServers::init()
{
	int ret = _fw_version_checker.createFwPaths(FirmwareBasePath, AltFirmwareBasePath);

	if (ret < 0) {
		VYR_ERR("FirmwareVersionChecker init: %d, errno: %d", ret, -ret);
		return ret;
	}

	ret = _fileserver_backend.init(FirmwareBasePath, AltFirmwareBasePath);

	if (ret >= 0) {
		ret = _fw_server.start();
	}

	if (ret < 0) {
		// The library's own error codes are no errno values, so only -ENAMETOOLONG from the back
		// end is shown as one.
		VYR_ERR("BasicFileServer init: %d, errno: %d", ret, ret == -ENAMETOOLONG ? ENAMETOOLONG : 0);
		return ret;
	}

	ret = _storage_backend.init(StoragePath);

	if (ret < 0) {
		VYR_ERR("FileStorageBackend init: %d, errno: %d", ret, -ret);
		return ret;
	}

	// The tracer returns -2 without setting errno when its path is too long; cleared here, the log
	// then shows 0 and not a stale value.
	errno = 0;
	ret = _tracer.init(TracePath);

	if (ret < 0) {
		VYR_ERR("FileEventTracer init: %d, errno: %d", ret, errno);
		return ret;
	}

	uavcan::dynamic_node_id_server::UniqueID own_unique_id;
	const auto &hw_uid = _node.getHardwareVersion().unique_id;
	memcpy(own_unique_id.bytes, hw_uid.data(), sizeof(own_unique_id.bytes));
	ret = _server_instance.init(own_unique_id, uavcan::TransferPriority::OneHigherThanLowest);

	if (ret < 0) {
		VYR_ERR("CentralizedServer init: %d", ret);
		return ret;
	}

	ret = _fw_upgrade_trigger.start(_node_info_retriever, uavcan::TransferPriority::OneHigherThanLowest);

	if (ret < 0) {
		VYR_ERR("FirmwareUpdateTrigger init: %d", ret);
		return ret;
	}

	migrateFWFromRoot(FirmwareBasePath, SdRootPath);
	return 0;
}

void UavcanServers::migrateFWFromRoot(const char *sd_path, const char *sd_root_path)
{
	DIR *root = vyr_opendir(sd_root_path);

	if (root == nullptr) {
		return;
	}

	if (uavcan_posix::ensure_directory(sd_path) < 0) {
		VYR_ERR("dev: couldn't create '%s'", sd_path);
		closedir(root);
		return;
	}

	const size_t root_length = strlen(sd_root_path);

	for (struct dirent *entry = readdir(root); entry != nullptr; entry = readdir(root)) {
		// ".bin" may stand anywhere in the name; whether the file is an image is decided by its
		// descriptor below.
		if (strstr(entry->d_name, ".bin") == nullptr) {
			continue;
		}

		const size_t name_length = strlen(entry->d_name);

		if (root_length + name_length + 1 > MaxSourcePathLength) {
			VYR_WARN("file: srcpath '%s%s' too long", sd_root_path, entry->d_name);
			continue;
		}

		char src[MaxSourcePathLength + 1];
		// No separator is put in between, so sd_root_path has to end with '/'.
		memcpy(src, sd_root_path, root_length);
		memcpy(src + root_length, entry->d_name, name_length + 1);
		struct stat st;

		if (vyr_stat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
			continue;
		}

		uavcan::AppDescriptor descriptor;

		if (_fw_version_checker.getFileInfo(src, descriptor, 1024) != 0 || descriptor.image_crc == 0) {
			continue;
		}

		char dst[MaxSourcePathLength + 16];
		snprintf(dst, sizeof(dst), "%s/%d.bin", sd_path, int(descriptor.board_id));

		// The source goes only after a complete copy; after a failure it stays and is tried again
		// at the next start.
		if (copyFw(dst, src) == 0) {
			(void)vyr_unlink(src);
		}
	}

	closedir(root);
}

int UavcanServers::copyFw(const char *dst, const char *src)
{
	const int dfd = vyr_open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666);

	if (dfd < 0) {
		VYR_ERR("copyFw: couldn't open dst");
		return dfd;
	}

	const int sfd = vyr_open(src, O_RDONLY);

	if (sfd < 0) {
		VYR_ERR("copyFw: couldn't open src");
		vyr_close(dfd);
		(void)vyr_unlink(dst);
		return sfd;
	}

	uint8_t buffer[CopyChunk];
	int result = 0;

	for (;;) {
		const ssize_t n = vyr_read(sfd, buffer, sizeof(buffer));

		if (n == 0) {
			break;
		}

		if (n < 0) {
			VYR_ERR("copyFw: couldn't read");
			result = int(n);
			break;
		}

		// Each chunk whole before the next is read.
		ssize_t written = 0;

		while (written < n) {
			const ssize_t w = vyr_write(dfd, buffer + written, size_t(n - written));

			// A write of 0 bytes counts as -EIO, as the loop would otherwise never end.
			if (w <= 0) {
				result = w < 0 ? int(w) : -EIO;
				break;
			}

			written += w;
		}

		if (result < 0) {
			VYR_ERR("copyFw: couldn't write");
			break;
		}
	}

	vyr_close(sfd);
	// Closing can still report a failed write, so its result counts too, unless an earlier error
	// is already kept.
	const int closed = vyr_close(dfd);

	if (result == 0 && closed < 0) {
		VYR_ERR("copyFw: couldn't write");
		result = closed;
	}

	if (result < 0) {
		(void)vyr_unlink(dst);
	}

	return result;
}
