// A firmware stand-in whose power fails at a chosen write point, for the store's power-loss test:
// the test forks itself and runs it in the new process (no program start to pay at each of the
// hundreds of write points), with the arguments a program would have:
//
//   ROOT SCENARIO WRITE_POINTS
//
// On the root folder ROOT it starts the store on /fs/microsd/dataman and then:
//   SCENARIO "old"   writes the old values of the record sequence (power_loss_sequence.h);
//   SCENARIO "new"   writes the new values of the same sequence;
//   SCENARIO "start" does nothing more (the start itself may reset the file).
// The power fails after WRITE_POINTS writes or fsyncs of host files (-1: never): the process
// ends at once with VYR_FS_POWER_CUT_EXIT. For "start" the count runs from before the start, for
// the other scenarios from after it. Ends the process: 0 when everything was done, 2 to 4 on a
// setup error. The process that calls it must have started nothing of the platform (no thread,
// no bus): the stand-in starts them as a booting board does.

#include "power_loss_sequence.h"

#include <drivers/drv_hrt.h>
#include <lib/dataman_client/DatamanClient.hpp>
#include <vEDO/vEDO.h>
#include <vyr/fs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" int dataman_main(int argc, char *argv[]);

void power_loss::run_store_program(const char *root, const char *scenario, long write_points)
{
	if (vyr_fs_set_root(root) != 0) {
		fprintf(stderr, "store program: bad root %s\n", root);
		_exit(2);
	}

	hrt_init();

	if (vedo_start() != 0) {
		_exit(3);
	}

	if (strcmp(scenario, "start") == 0) {
		vyr_fs_power_cut_after(write_points);
	}

	char arg0[] = "dataman", arg1[] = "start";
	char *start_argv[] = {arg0, arg1, nullptr};

	if (dataman_main(2, start_argv) != 0) {
		_exit(4);
	}

	if (strcmp(scenario, "start") != 0) {
		const bool new_values = strcmp(scenario, "new") == 0;
		DatamanClient client;
		vyr_fs_power_cut_after(write_points);

		for (const power_loss::Record &record : power_loss::kSequence) {
			const power_loss::Bytes &value = new_values ? record.new_value : record.old_value;

			if (!client.writeSync(record.item, record.index, value.data, value.length, 5000000)) {
				_exit(4);
			}
		}
	}

	// Leave without the clean-up (the store task still runs), as a board that is switched off.
	_exit(0);
}
