/*
 * The flight controller as the bus's service provider (UAVCAN_ENABLE > 1): node-ID allocation
 * with its table on the SD card, a file server over the firmware directories, and the firmware
 * update trigger that pairs nodes with images there.
 *
 * Made and initialised by the node in its first cycle, under the node lock; every service runs
 * in the node's cycle afterwards, whose file operations block the cycle while they run. Reads and
 * publishes no topics.
 *
 * Files: /fs/microsd/uavcan.db (the allocation table, one file per node id, and trace.log, the
 * allocation events, emptied at every start), /fs/microsd/ufw (images for the nodes, named
 * "<board id>.bin"), /etc/uavcan/fw (a second, read-only image directory; may be absent).
 * Images dropped into the card's root are moved into /fs/microsd/ufw at start.
 */
#pragma once

#include "firmware.hpp"
#include "storage.hpp"

#include <lib/uavcan/node.hpp>
#include <lib/uavcan/protocol/node_info_retriever.hpp>
#include <lib/uavcan/server/allocation_server.hpp>
#include <lib/uavcan/server/file_server.hpp>
#include <lib/uavcan/server/firmware_update_trigger.hpp>

class UavcanServers
{
public:
	static constexpr const char *FirmwareBasePath = "/fs/microsd/ufw";
	static constexpr const char *AltFirmwareBasePath = "/etc/uavcan/fw";
	static constexpr const char *StoragePath = "/fs/microsd//uavcan.db";
	static constexpr const char *TracePath = "/fs/microsd//uavcan.db/trace.log";
	static constexpr const char *SdRootPath = "/fs/microsd/";
	static constexpr size_t MaxSourcePathLength = 168;
	static constexpr size_t CopyChunk = 512;

	/* Builds every service on node; nothing touches the bus or the files yet. */
	UavcanServers(uavcan::Node &node, uavcan::NodeInfoRetriever &node_info_retriever);

	/*
	 * Starts the services in order: firmware checker, file server, storage, tracer, allocation
	 * server, update trigger; then moves images from the card's root. 0, or the first failing
	 * step's negative result (logged); the steps before it stay in service.
	 */
	int init();

	/*
	 * Moves each image file (name containing ".bin") of sd_root_path with a descriptor and a
	 * non-zero image CRC to "<sd_path>/<board id>.bin"; each failure is logged, none ends init.
	 */
	void migrateFWFromRoot(const char *sd_path, const char *sd_root_path);

	/* Copies src to dst in CopyChunk pieces: 0 or the negated errno. Logs the failing step; on a
	 * failure the partial dst is removed, so no truncated image is ever served. */
	static int copyFw(const char *dst, const char *src);

	const uavcan::dynamic_node_id_server::CentralizedServer &allocation_server() const { return _server_instance; }

private:
	// Declared in this order so that they are destroyed as the node's stop requires: file
	// server, update trigger, file server back end, allocation server, then the rest.
	uavcan_posix::FileEventTracer _tracer;
	uavcan_posix::FileStorageBackend _storage_backend;
	uavcan_posix::FirmwareVersionChecker _fw_version_checker;
	uavcan::dynamic_node_id_server::CentralizedServer _server_instance;
	uavcan_posix::FileServerBackend _fileserver_backend;
	uavcan::FirmwareUpdateTrigger _fw_upgrade_trigger;
	uavcan::BasicFileServer _fw_server;
	uavcan::NodeInfoRetriever &_node_info_retriever;
	uavcan::Node &_node;
};
