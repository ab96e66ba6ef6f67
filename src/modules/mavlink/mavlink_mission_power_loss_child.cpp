// A firmware stand-in for the mission upload's power-loss test: the mission record store on a
// file and one link's mission service, fed the ground station's messages directly. The test forks
// itself and runs it in the new process (no program start to pay at each write point):
//
//   run_mission_store_program(ROOT, seed|upload|check, WRITE_POINTS)
//
// On the root folder ROOT it starts the store on /fs/microsd/dataman and a mission service, then:
//   "seed"   uploads the old mission (100 items);
//   "upload" uploads the new mission (100 other items); the power fails after WRITE_POINTS
//            writes or fsyncs of host files, counted from the item count on (-1: never): the
//            process ends at once with VYR_FS_POWER_CUT_EXIT;
//   "check"  prints "active <mission id> <count> <checksum of the active items>" as a download
//            would see them, and ends with 0 when the checksum equals the id.
// It ends the process: 0 when everything was done, 2 to 5 on a setup or upload error. The
// process that calls it must have started nothing of the platform (no thread, no bus): the
// stand-in starts them as a booting board does.

#include "mavlink_main.h"
#include "mavlink_mission.h"

#include <drivers/drv_hrt.h>
#include <lib/dataman_client/DatamanClient.hpp>
#include <lib/parameters/param.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/mission.h>
#include <vEDO/vEDO.h>
#include <vyr/fs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" int dataman_main(int argc, char *argv[]);

namespace
{

constexpr uint16_t kItems = 100;

mavlink_message_t count_message(uint16_t count)
{
	mavlink_mission_count_t c{};
	c.target_system = 1;
	c.target_component = 1;
	c.count = count;
	mavlink_message_t msg{};
	mavlink_msg_mission_count_encode(255, 190, &msg, &c);
	return msg;
}

mavlink_message_t item_message(uint16_t seq, float altitude)
{
	mavlink_mission_item_int_t it{};
	it.target_system = 1;
	it.target_component = 1;
	it.seq = seq;
	it.command = MAV_CMD_NAV_WAYPOINT;
	it.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT_INT;
	it.autocontinue = 1;
	it.x = 465000000 + seq * 100;
	it.y = 66000000;
	it.z = altitude;
	mavlink_message_t msg{};
	mavlink_msg_mission_item_int_encode(255, 190, &msg, &it);
	return msg;
}

// The active set as the service announces it.
mission_s announced()
{
	vEDO::SubscriptionData<mission_s> sub{ORB_ID(mission)};
	return sub.get();
}

int upload(MavlinkMissionManager &manager, float altitude, long write_points)
{
	const mavlink_message_t count = count_message(kItems);
	vyr_fs_power_cut_after(write_points);
	manager.handle_message(&count);

	for (uint16_t i = 0; i < kItems; i++) {
		const mavlink_message_t item = item_message(i, altitude);
		manager.handle_message(&item);
	}

	vyr_fs_power_cut_after(-1);
	return announced().count == kItems ? 0 : 5;
}

int check()
{
	const mission_s active = announced();
	DatamanClient client;
	uint32_t crc = 0;

	for (uint16_t i = 0; i < active.count; i++) {
		mission_item_s item{};

		if (!client.readSync(static_cast<dm_item_t>(active.mission_dataman_id), i, reinterpret_cast<uint8_t *>(&item),
				     sizeof(item), 5000000)) {
			return 4;
		}

		crc = mavlink_mission::crc32_for_mission_item(mavlink_mission::format_mission_item(item, true, 0), crc);
	}

	printf("active %lu %u %lu\n", static_cast<unsigned long>(active.mission_id), active.count,
	       static_cast<unsigned long>(crc));
	fflush(stdout);
	return crc == active.mission_id ? 0 : 1;
}

} // namespace

[[noreturn]] void run_mission_store_program(const char *root, const char *scenario, long write_points)
{
	if (vyr_fs_set_root(root) != 0) {
		fprintf(stderr, "mission store program: bad root %s\n", root);
		_exit(2);
	}

	hrt_init();

	if (vedo_start() != 0) {
		_exit(3);
	}

	param_init();
	char arg0[] = "dataman", arg1[] = "start";
	char *start_argv[] = {arg0, arg1, nullptr};

	if (dataman_main(2, start_argv) != 0) {
		_exit(3);
	}

	// A link that is not started: what the service sends goes nowhere.
	Mavlink link;
	MavlinkMissionManager manager(link);
	manager.send(); // reads the active set from the store and announces it

	int result = 2;

	if (strcmp(scenario, "seed") == 0) {
		result = upload(manager, 10.0f, -1);

	} else if (strcmp(scenario, "upload") == 0) {
		result = upload(manager, 20.0f, write_points);

	} else if (strcmp(scenario, "check") == 0) {
		result = check();
	}

	// Leave without the clean-up (the store task still runs), as a board that is switched off.
	fflush(stdout);
	_exit(result);
}
