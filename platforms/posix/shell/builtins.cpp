// The shell's own commands that work on the instance (variables, scripts, exit), echo and
// usleep, and the task that runs one of them in the background.

#include "shell_internal.h"

#include <vyr/clock.h>
#include <vyr/print.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace vyr
{
namespace shell_detail
{

namespace
{

int cmd_set(Shell &sh, int argc, char *argv[])
{
	if (argc == 1) {
		sh.print_vars();
		return 0;
	}

	// Name and value must each arrive as one word, so a value with spaces has to be quoted.
	if (argc != 3) {
		shell_error("set: usage: set <name> <value>");
		return 1;
	}

	const int r = sh.set_var(argv[1], argv[2]);

	switch (r) {
	case 0:
		return 0;

	case -EINVAL:
		shell_error("set: %s: invalid variable name", argv[1]);
		break;

	case -ENAMETOOLONG:
		shell_error("set: %s: name or value too long (limits %d and %d characters)", argv[1],
			    VYR_SHELL_VAR_NAME_MAX, VYR_SHELL_VAR_VALUE_MAX);
		break;

	// Any other non-zero result is reported as a full variable table.
	default:
		shell_error("set: %s: too many variables (limit %d)", argv[1], VYR_SHELL_VARS_MAX);
		break;
	}

	return 1;
}

int cmd_unset(Shell &sh, int argc, char *argv[])
{
	if (argc < 2) {
		shell_error("unset: usage: unset <name>...");
		return 1;
	}

	for (int i = 1; i < argc; i++) {
		sh.unset_var(argv[i]);
	}

	return 0;
}

int cmd_source(Shell &sh, int argc, char *argv[])
{
	if (argc != 2) {
		// The same function serves both "." and "source", so the message takes the name the
		// command was called by.
		shell_error("%s: usage: %s <script>", argv[0], argv[0]);
		return 1;
	}

	return sh.source(argv[1]);
}

int cmd_sh(Shell &sh, int argc, char *argv[])
{
	if (argc != 2) {
		shell_error("sh: usage: sh <script>");
		return 1;
	}

	return sh.run_child(argv[1]);
}

// Accepts a whole decimal number and nothing after it: "12x" stops at the x and is refused, and an
// empty text fails the first test. strtol reports overflow through errno alone, so errno is
// cleared first. *value is overwritten even when the result is false.
bool parse_long(const char *text, long *value)
{
	char *end;
	errno = 0;
	*value = strtol(text, &end, 10);
	return text[0] != '\0' && *end == '\0' && errno == 0;
}

int cmd_exit(Shell &sh, int argc, char *argv[])
{
	// Without an argument, exit hands on the status of the last command.
	long status = sh.last_status();

	if (argc > 2) {
		shell_error("exit: too many arguments");
		return 1;
	}

	// long can be wider than int, so the range is checked before the casts below. A refused number
	// returns before request_exit, so no exit is requested.
	if (argc == 2 && (!parse_long(argv[1], &status) || status < INT_MIN || status > INT_MAX)) {
		shell_error("exit: %s: number expected", argv[1]);
		return 1;
	}

	sh.request_exit(static_cast<int>(status));
	return static_cast<int>(status);
}

} // namespace

int cmd_echo(Shell &sh, int argc, char *argv[])
{
	int first = 1;
	bool newline = true;

	// -n counts only as the first argument: "echo a -n" prints both words.
	if (argc > 1 && strcmp(argv[1], "-n") == 0) {
		newline = false;
		first = 2;
	}

	// One write for the whole line, so that it does not interleave with other tasks' output.
	char text[VYR_SHELL_ARGS_SIZE + 2];
	size_t len = 0;

	for (int i = first; i < argc; i++) {
		const size_t n = strlen(argv[i]);

		// The 2 covers a space before this word and the newline after the last one.
		if (len + n + 2 > sizeof(text)) {
			break; // cannot happen: the words came from a buffer of VYR_SHELL_ARGS_SIZE
		}

		if (i > first) {
			text[len++] = ' ';
		}

		memcpy(text + len, argv[i], n);
		len += n;
	}

	if (newline) {
		text[len++] = '\n';
	}

	const int r = vyr_write_stdout(text, len);
	return r < 0 ? 1 : 0;
}

int cmd_usleep(Shell &sh, int argc, char *argv[])
{
	if (argc != 2) {
		shell_error("usleep: usage: usleep <microseconds>");
		return 1;
	}

	char *end;
	errno = 0;
	const unsigned long long us = strtoull(argv[1], &end, 10);

	// strtoull also takes leading spaces and a minus sign, turning "-1" into a huge count, so the
	// text must start with a digit. This also refuses an empty text.
	if (argv[1][0] < '0' || argv[1][0] > '9' || *end != '\0' || errno != 0) {
		shell_error("usleep: %s: number of microseconds expected", argv[1]);
		return 1;
	}

	vyr_usleep(us);
	return 0;
}

// Keep in step with the reserved names of vyr_add_command (CMakeLists.txt). In name order, as
// help lists them.
const ShellBuiltin kShellBuiltins[] = {
	{".", cmd_source},
	{"[", cmd_test},
	{"cat", cmd_cat},
	{"cp", cmd_cp},
	{"echo", cmd_echo},
	{"exit", cmd_exit},
	{"free", cmd_free},
	{"help", cmd_help},
	{"ls", cmd_ls},
	{"mkdir", cmd_mkdir},
	{"mount", cmd_mount},
	{"rm", cmd_rm},
	{"set", cmd_set},
	{"sh", cmd_sh},
	{"source", cmd_source},
	{"test", cmd_test},
	{"unset", cmd_unset},
	{"usleep", cmd_usleep},
};

const ShellBuiltin *shell_builtins(size_t *count)
{
	*count = sizeof(kShellBuiltins) / sizeof(kShellBuiltins[0]);
	return kShellBuiltins;
}

const ShellBuiltin *find_shell_builtin(const char *name)
{
	for (const ShellBuiltin &b : kShellBuiltins) {
		if (strcmp(b.name, name) == 0) {
			return &b;
		}
	}

	return nullptr;
}

// The task finds its command by argv[0], so it has to be started under the built-in's name. An
// unknown name gives 127, the usual shell status for a command not found.
int shell_builtin_task_main(int argc, char *argv[])
{
	const ShellBuiltin *b = find_shell_builtin(argv[0]);

	if (!b) {
		return 127;
	}

	// The command gets a new Shell, local to this task, not the one that started it.
	Shell sh;
	return b->fn(sh, argc, argv);
}

} // namespace shell_detail
} // namespace vyr
