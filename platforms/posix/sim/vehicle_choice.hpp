/*
 * Which vehicle the host world is (host_airframes.hpp): the host's business, never the
 * firmware's. `hostsim vehicle <name>` chooses it; the choice is kept in the root folder
 * (kVehicleFile, the name on one line) so that a reboot, a new process on the same root folder,
 * flies the same vehicle. A root folder without the file flies the default, the quadcopter.
 */
#pragma once

#include "host_airframes.hpp"

namespace vyr
{
namespace sim
{

/* Where the root folder keeps the choice (a path of the root folder). */
constexpr const char *kVehicleFile = "/world/vehicle";

/* Makes the world that vehicle and keeps the choice in the root folder (without a root folder,
 * a test of the world alone, only the world changes). 0, -ENOENT for a name no vehicle has (the
 * world unchanged), or the host's error writing the file (the world changed all the same). */
int choose_vehicle(const char *name);

/* At the start: the world becomes the vehicle the root folder keeps, or the default without one.
 * A file naming no vehicle is reported on standard error and the default flown. */
void load_kept_vehicle();

} // namespace sim
} // namespace vyr
