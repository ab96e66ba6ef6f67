// A firmware stand-in that crashes on purpose, for the crash log's tests.
//
//   hardfault_crash_child ROOT MODE [VORI]
//
// Starts the crash log on the root folder ROOT (as the board does), names VORI as the open
// flight log, and crashes in a task named "crasher": MODE "segv" writes to address 16, "abort"
// aborts, "assert" fails an assertion. The process should end with the crash exit code.

#include <vyr_platform/hardfault.h>

#include <vyr/fs.h>
#include <vyr/tasks.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

const char *mode = "";

int crash_main(int argc, char *argv[])
{
	if (strcmp(mode, "segv") == 0) {
		*reinterpret_cast<volatile int *>(uintptr_t{16}) = 1;

	} else if (strcmp(mode, "abort") == 0) {
		abort();

	} else if (strcmp(mode, "assert") == 0) {
		vyr_assert_failed(__FILE__, __LINE__);
	}

	return 0;
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc < 3 || vyr_fs_set_root(argv[1]) != 0) {
		fprintf(stderr, "usage: %s ROOT segv|abort|assert [VORI]\n", argv[0]);
		return 2;
	}

	mode = argv[2];
	board_hardfault_init(INT_MAX, false);

	if (argc > 3 && hardfault_store_filename(argv[3]) != 0) {
		return 3;
	}

	const vyr_task_t id = vyr_task_spawn_cmd("crasher", SCHED_DEFAULT, 100, 2048, crash_main, nullptr);

	if (id > 0) {
		vyr_task_wait(id, nullptr, UINT64_MAX);
	}

	return 4; // not crashed
}
