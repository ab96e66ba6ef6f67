/*
 * The host world's choice of vehicle (see vehicle_choice.hpp).
 */
#include "vehicle_choice.hpp"

#include "world_motion.hpp"

#include <vyr/fs.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace vyr
{
namespace sim
{
namespace
{
constexpr size_t kMaxNameLength = 32;

// Writes the name into the file by way of a temporary one renamed over it: a process stopped
// midway leaves the old choice or the new one, never half a name.
int keep(const char *host_path, const char *name)
{
	char folder[VYR_FS_PATH_MAX];
	snprintf(folder, sizeof(folder), "%s", host_path);
	char *slash = strrchr(folder, '/');

	if (slash != nullptr) {
		*slash = '\0';

		if (mkdir(folder, 0755) != 0 && errno != EEXIST) {
			return -errno;
		}
	}

	char temporary[VYR_FS_PATH_MAX + 8];
	snprintf(temporary, sizeof(temporary), "%s.new", host_path);
	FILE *f = fopen(temporary, "w");

	if (f == nullptr) {
		return -errno;
	}

	const bool written = fprintf(f, "%s\n", name) > 0;
	const bool closed = fclose(f) == 0;

	if (!written || !closed) {
		remove(temporary);
		return -EIO;
	}

	return rename(temporary, host_path) == 0 ? 0 : -errno;
}
} // namespace

int choose_vehicle(const char *name)
{
	const HostVehicle *vehicle = host_vehicle(name);

	if (vehicle == nullptr) {
		return -ENOENT;
	}

	world_motion().set_vehicle(*vehicle);
	char path[VYR_FS_PATH_MAX];
	const int ret = vyr_fs_map_path(kVehicleFile, path, sizeof(path));

	if (ret == -ENOENT) {
		return 0; // no root folder to keep it in
	}

	return ret != 0 ? ret : keep(path, vehicle->name);
}

void load_kept_vehicle()
{
	const HostVehicle *vehicle = &default_host_vehicle();
	char path[VYR_FS_PATH_MAX];
	FILE *f = vyr_fs_map_path(kVehicleFile, path, sizeof(path)) == 0 ? fopen(path, "r") : nullptr;

	if (f != nullptr) {
		char name[kMaxNameLength + 2] = "";

		if (fgets(name, sizeof(name), f) != nullptr) {
			name[strcspn(name, "\r\n")] = '\0';
		}

		fclose(f);
		vehicle = host_vehicle(name);

		if (vehicle == nullptr) {
			fprintf(stderr, "host world: no vehicle '%s' (%s): flying %s\n", name, path, default_host_vehicle().name);
			vehicle = &default_host_vehicle();
		}
	}

	world_motion().set_vehicle(*vehicle);
}

} // namespace sim
} // namespace vyr
