/*
 * The allocation server's storage on the SD card: the table as one small file per key in a
 * directory, and the event trace as a text file.
 *
 * Table entries are replaced whole: a new value is written to "<key>.tmp", synced, and renamed
 * over the key's file, so a power loss leaves the old entry or the new one, never half of one.
 *
 * Trace lines: "<seconds since boot, 6 decimals> <event name> <argument>", one per event, in the
 * order of the events. The file is emptied when the tracer starts.
 *
 * Both are called in the node's cycle and block it while the card works.
 */
#pragma once

#include <lib/uavcan/server/allocation_server.hpp>

#include <stddef.h>

namespace uavcan_posix
{

// The longest path of a file the servers keep on the flight controller.
static constexpr size_t MaxLocalPathLength = 168;

class FileStorageBackend : public uavcan::dynamic_node_id_server::StorageBackend
{
public:
	/* Makes base_path a directory when it is not one (mode 0777). 0, -ENAMETOOLONG, or the file
	 * system's negated errno. */
	int init(const char *base_path);

	int get(const char *key, char *out, size_t size) override;
	int set(const char *key, const char *value) override;

private:
	bool pathOf(const char *key, const char *suffix, char (&out)[MaxLocalPathLength + 1]) const;

	char _base_path[MaxLocalPathLength + 1] {};
};

class FileEventTracer : public uavcan::dynamic_node_id_server::EventTracer
{
public:
	/* Creates or empties the trace file (mode 0666). 0, or -2 when it cannot be opened. */
	int init(const char *path);

	void onEvent(uavcan::dynamic_node_id_server::TraceEvent event, const char *argument) override;

private:
	char _path[MaxLocalPathLength + 1] {};
};

/* Makes path a directory when it is not one (mode 0777): 0 or the negated errno. */
int ensure_directory(const char *path);

} // namespace uavcan_posix
