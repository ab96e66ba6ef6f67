/*
 * The host's shell (vyr/shell.h): the stand-in's own, compatible with the board OS's.
 *
 * Script language (lines of at most VYR_SHELL_LINE_MAX characters; longer ones are refused)
 * -----------------------------------------------------------------------------------------
 * - Statements end at a newline, ';' or '&' (the latter runs the command in the background).
 *   '#' at the start of a word begins a comment up to the end of the line.
 * - Words: blanks separate words; '...' is taken literally; "..." groups and expands
 *   variables, with \" \\ \$ escaped inside; \c outside quotes takes c literally.
 * - Variables: `set NAME VALUE`, `unset NAME`; $NAME and ${NAME} expand to the value (empty
 *   when unset), $? to the status of the last command. An unquoted expansion is split at
 *   blanks and an empty one disappears, "$NAME" stays one word. Variables belong to one shell
 *   instance.
 * - `if [!] COMMAND` / `then` / `else` / `fi`: the branch is chosen by the command's exit
 *   status (0 is true; ! inverts it); the keywords start a statement, `then` and `else` may be
 *   followed by a command on the same line; blocks nest up to VYR_SHELL_NEST_MAX deep.
 * - `COMMAND > FILE`, `COMMAND >> FILE`: the command's standard output truncates or appends to
 *   the file (a host file of the root folder; devices cannot take a task's output on this host).
 * - `. FILE` and `source FILE` run a script in this instance (variables are shared); `sh FILE`
 *   runs it in a child instance that starts with a copy of the variables, so its own `set`s
 *   stay in it. Scripts run inside scripts up to VYR_SHELL_DEPTH_MAX deep.
 * - `exit [N]` ends the script run by the outermost call on this instance (with every script
 *   it sourced), or the console loop; the status is N or the last command's.
 * - Before a script runs, all of it is checked (line length, quotes, if/then/else/fi nesting,
 *   operators); a script with an error prints "<script>: line <n>: <problem>" and runs
 *   nothing. On the console a faulty line is reported and the console goes on.
 * - Not supported, reported as errors: pipes '|', '&&', '||', input redirection '<', and
 *   redirecting anything but standard output.
 *
 * Built-ins run inside the shell's own task: echo [-n], set, unset, ., source, sh, exit,
 * test and [ ] (-e -f -d -c -s -r -w FILE, -n -z STRING, = == != for strings, -eq -ne -gt -ge
 * -lt -le for integers, a leading !), mount, mkdir, rm, cp, cat, ls, usleep, help (the shell's
 * own commands, then the command table's, each in name order) and free (the heap's total, used
 * and free bytes, vyr/heap.h). With & a built-in
 * runs as its own task (priority SCHED_PRIORITY_DEFAULT, stack VYR_SHELL_BG_STACK) in a fresh
 * instance with no variables.
 *
 * Host file systems: the ROM file system (/etc) and the SD card (/fs/microsd) are folders of
 * the root folder (vyr/fs.h) that exist before the shell runs, so `mount -t TYPE [-o OPTS]
 * [SOURCE] TARGET` checks that TARGET is a folder there and succeeds without changing
 * anything; a missing target fails with a message. `mount` alone names the host folder that
 * stands for "/". `ls` lists host folders; devices of the registry do not show up in listings.
 *
 * Exit statuses: 0 success; 1 a failed built-in, a syntax error or a missing script; 2 a
 * malformed test expression; 127 an unknown command. Error messages go to stderr as
 * "nsh: ...".
 *
 * A Shell instance is used by one thread at a time; its input and output are the calling
 * task's stdin, stdout and stderr (vyr/print.h). Different instances share nothing.
 */
#pragma once

#include <vyr/tasks.h>

#include <stddef.h>

/* Characters of one line, newline not counted. */
#define VYR_SHELL_LINE_MAX 255
/* Words of one command, the command name included (a task's argument limit). */
#define VYR_SHELL_ARGS_MAX VYR_TASK_ARGV_MAX
/* Bytes of one command's expanded words, terminating zeros included. */
#define VYR_SHELL_ARGS_SIZE VYR_TASK_ARGS_SIZE
/* Variables of one instance, longest name and value (characters). */
#define VYR_SHELL_VARS_MAX 64
#define VYR_SHELL_VAR_NAME_MAX 31
#define VYR_SHELL_VAR_VALUE_MAX 127
/* if blocks open at once in one instance. */
#define VYR_SHELL_NEST_MAX 8
/* Scripts running inside one another (., source, sh). */
#define VYR_SHELL_DEPTH_MAX 8
/* Recorded stack size of a built-in started with &. */
#define VYR_SHELL_BG_STACK 2048

struct vyr_builtin_table {
	const vyr_builtin *entries;
	size_t count;
};

/* The table built from the vyr_add_command registrations. */
const vyr_builtin_table *vyr_builtin_commands(void);

/* The entry of table named name, or null (also for a null table or name). */
const vyr_builtin *vyr_builtin_find(const vyr_builtin_table *table, const char *name);

/* Runs a script file in a fresh instance; returns its exit status. */
int vyr_shell_run_script(const char *path);

/* Runs one command line in a fresh instance; returns its exit status. */
int vyr_shell_run_line(const char *line);

namespace vyr
{

class Shell
{
public:
	/* commands: the command table; null uses the built one (vyr_builtin_commands()). */
	explicit Shell(const vyr_builtin_table *commands = nullptr);

	Shell(const Shell &) = delete;
	Shell &operator=(const Shell &) = delete;

	/* Runs one line (statements separated by ';' or '&'). An if block left open stays open
	 * for the next call, as on the console. Returns the exit status. */
	int run_line(const char *line);

	/* Checks and runs a script file in this instance (as `.` does). Returns its exit status;
	 * 1 with a message for a missing file or a syntax error. */
	int run_script(const char *path);

	/* As run_script, for a script held in memory; name is used in messages. */
	int run_text(const char *text, const char *name);

	/* The console loop on the calling task's streams until end of input or `exit`. Returns 0,
	 * or a negated errno when reading stdin fails. */
	int console();

	/* Variables. get_var returns null when unset. set_var: 0, -EINVAL (name not [A-Za-z_]
	 * followed by [A-Za-z0-9_], null value), -ENAMETOOLONG (name or value too long), -ENOSPC
	 * (table full). unset_var: 0 (also when it was not set). */
	const char *get_var(const char *name) const;
	int set_var(const char *name, const char *value);
	int unset_var(const char *name);

	/* Status of the last command ($?). */
	int last_status() const { return _status; }

	/* Used by the built-ins. */
	const vyr_builtin_table *commands() const { return _commands; }
	int depth() const { return _depth; }
	void request_exit(int status);
	/* Runs a script file inside this instance (`.`). */
	int source(const char *path);
	/* Runs a script file in a child instance with a copy of the variables (`sh`). */
	int run_child(const char *path);
	/* Prints NAME=value for every variable. */
	void print_vars() const;

	struct Var {
		char name[VYR_SHELL_VAR_NAME_MAX + 1];
		char value[VYR_SHELL_VAR_VALUE_MAX + 1];
	};

	enum class BlockState : unsigned char { want_then, in_then, in_else };

	struct Block {
		BlockState state;
		bool cond;          /* the if command succeeded (after !) */
		bool outer_active;  /* the block's surroundings were running */
		int line;           /* of the if, for messages */
	};

	struct Blocks {
		Block b[VYR_SHELL_NEST_MAX];
		int n;
	};

private:
	friend class ShellRunner;

	const vyr_builtin_table *_commands;
	Var _vars[VYR_SHELL_VARS_MAX] {};
	Blocks _blocks {};
	int _status{0};
	unsigned _commands_run{0};
	bool _exit_requested{false};
	int _exit_status{0};
	int _depth{0};
};

} // namespace vyr
