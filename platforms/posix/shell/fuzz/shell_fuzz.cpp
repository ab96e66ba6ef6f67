/*
 * Runs one fuzzing input through a new shell whose command table is kTable. run notes the lowest
 * free descriptor, rebuilds the files, feeds the bytes after the first to the shell and finally
 * checks for descriptors left open. The table's commands check their argument vector on entry and
 * trap if it breaks a task's limits. vyr_builtin_commands returns the same table, so a lookup
 * through it finds the same commands.
 */
#include "shell_fuzz.h"

#include "../shell_internal.h"

#include <lib/fuzz/host_root.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr/shell.h>
#include <vyr_platform_common/getopt.h>

#include <stdlib.h>
#include <string.h>

#include <string>

namespace shell_fuzz
{
namespace
{

void check_vector(int argc, char *argv[])
{
	if (argc < 1 || argc > VYR_TASK_ARGV_MAX || argv[argc] != nullptr) {
		__builtin_trap();
	}

	size_t bytes = 0;

	for (int i = 0; i < argc; i++) {
		// Terminators count towards the limit: "args a b" takes 5 + 2 + 2 = 9 bytes.
		bytes += strlen(argv[i]) + 1;
	}

	if (bytes > VYR_TASK_ARGS_SIZE) {
		__builtin_trap();
	}
}

// Options as a module command takes them: -a, -b VALUE, -c VALUE, -R VALUE, anywhere among the
// arguments; then the verb.
int options_main(int argc, char *argv[])
{
	check_vector(argc, argv);
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;
	int seen = 0;

	while ((ch = vyr_getopt(argc, argv, "ab:c:R:", &myoptind, &myoptarg)) != -1) {
		if (myoptind < 1 || myoptind > argc) {
			__builtin_trap();
		}

		// These are the options with a colon in the option string, so the parser owes them a
		// value.
		if (ch == 'b' || ch == 'c' || ch == 'R') {
			if (myoptarg == nullptr) {
				__builtin_trap();
			}

			vyr_printf("-%c %s (%ld)\n", ch, myoptarg, strtol(myoptarg, nullptr, 0));

		} else if (ch == '?') {
			vyr_printf("bad option\n");
			return 1;
		}

		seen++;
	}

	if (myoptind < 1 || myoptind > argc) {
		__builtin_trap();
	}

	// The parser worked on the vector itself, so its terminator and size are checked again.
	check_vector(argc, argv);

	if (myoptind < argc) {
		vyr_printf("verb %s after %d options\n", argv[myoptind], seen);
		// Only the verb "start" succeeds, which lets a script's conditions go either way.
		return strcmp(argv[myoptind], "start") == 0 ? 0 : 1;
	}

	return 1;
}

// Exits with the status its first argument names.
int status_main(int argc, char *argv[])
{
	check_vector(argc, argv);
	// The mask keeps the status within 0 to 255, so 256 gives 0.
	return argc > 1 ? atoi(argv[1]) & 0xff : 0;
}

// Prints its arguments, one a line.
int args_main(int argc, char *argv[])
{
	check_vector(argc, argv);

	for (int i = 1; i < argc; i++) {
		vyr_printf("%d: %s\n", i, argv[i]);
	}

	return 0;
}

const vyr_builtin kCommands[] = {
	{"args", args_main, 100, 2048},
	{"param", options_main, 100, 2048},
	{"status", status_main, 100, 2048},
};
const vyr_builtin_table kTable{kCommands, sizeof(kCommands) / sizeof(kCommands[0])};

void make_files()
{
	static const char kScript[] = "set VEHICLE mc\nif param -b 1 start\nthen\n\targs $VEHICLE ok\nfi\n";
	static const char kConfig[] = "param -R 2 -a start\nstatus 3\n";
	// Each input starts from the same files, whatever the one before it wrote or removed.
	fuzz_support::reset_host_root();
	vyr_mkdir("/etc/init.d", 0777);

	if (!fuzz_support::write_board_file("/etc/init.d/rcS", kScript, sizeof(kScript) - 1)
	    || !fuzz_support::write_board_file("/fs/microsd/config.txt", kConfig, sizeof(kConfig) - 1)) {
		__builtin_trap();
	}
}

} // namespace

int run(const uint8_t *data, size_t size)
{
	if (size == 0) {
		return 0;
	}

	// Taken before the files and the shell are set up, as the final check compares against it.
	const int free_descriptor = fuzz_support::lowest_free_descriptor();
	make_files();
	const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	vyr::Shell shell(&kTable);

	if (data[0] & 1) {
		size_t start = 0;

		// With <=, an empty text still runs one empty line, as does the end of a text after its
		// last newline.
		while (start <= text.size()) {
			size_t end = text.find('\n', start);

			if (end == std::string::npos) {
				end = text.size();
			}

			shell.run_line(text.substr(start, end - start).c_str());
			start = end + 1;
		}

	} else {
		shell.run_text(text.c_str(), "fuzz");
	}

	fuzz_support::check_descriptors_closed(free_descriptor);
	return 0;
}

} // namespace shell_fuzz

const vyr_builtin_table *vyr_builtin_commands(void)
{
	return &shell_fuzz::kTable;
}
