/*
 * The command table of the system tests' build of the firmware: the firmware's own commands and
 * the tests' stand-in (`standin`). This program's table function takes the place of the
 * platform library's, so the firmware's table stays as it is and only this build has the extra
 * command.
 */
#include <vyr/shell.h>

#include <support/interpose.h>

#include <stddef.h>

extern "C" int standin_main(int argc, char *argv[]);

namespace
{

constexpr size_t kMaxCommands = 512;

vyr_builtin g_entries[kMaxCommands + 1];

// Built before main runs (the firmware's own table is constant data), so no thread ever sees it
// half made.
const vyr_builtin_table g_table = []() {
	const vyr_builtin_table *own =
		vyr_test::next_definition<const vyr_builtin_table *(*)()>("_Z20vyr_builtin_commandsv")();
	size_t count = 0;

	for (size_t i = 0; i < own->count && count < kMaxCommands; i++) {
		g_entries[count++] = own->entries[i];
	}

	g_entries[count++] = vyr_builtin{"standin", standin_main, 100, 4096};
	return vyr_builtin_table{g_entries, count};
}();

} // namespace

const vyr_builtin_table *vyr_builtin_commands(void)
{
	return &g_table;
}
