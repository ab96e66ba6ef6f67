/*
 * The shell: the console loop, the script language of the start-up scripts and the command table
 * through which every module command runs as a task. On the board it is the OS's own shell; on
 * the host the stand-in's, compatible with it (its language and built-ins: vyr_backend/shell.h).
 *
 * Command table
 * -------------
 * Every module and system command is an entry {name, entry function, priority, stack size} of a
 * table built with the firmware. A module folder adds its command with one line in its
 * CMakeLists.txt:
 *
 *     vyr_add_command(commander PRIORITY 140 STACK 3250)
 *
 * which registers the entry function commander_main; another function name is given with
 * ENTRY <function>. The function is defined in the module's sources (part of vyr_platform) as
 *
 *     extern "C" int commander_main(int argc, char *argv[]);
 *
 * The build collects all calls after every folder has been read and generates the table, which
 * refers to each entry function, so a registered command is always linked into a program that
 * uses the shell (a static library would otherwise drop a module nothing else refers to). A
 * name registered twice stops the configuration.
 *
 * When the shell runs a table command it creates a task named after the command with the
 * entry's priority and stack size (first-in-first-out policy), argv[0] = the command name, and
 * stdin, stdout and stderr of the shell (stdout replaced by a file with > or >>). A foreground
 * command's exit status is the task's exit code; the shell waits for it. With & the shell goes
 * on at once and the status is 0 when the task was created.
 */
#pragma once

#include <vyr/tasks.h>

/* One entry of a command table. */
struct vyr_builtin {
	const char *name;
	vyr_main_t main;
	int priority;    /* SCHED_PRIORITY_MIN..SCHED_PRIORITY_MAX */
	int stack_size;  /* bytes, as on the board */
};

/*
 * Starts the command name of the application's command table as its own task and returns
 * without waiting: argv holds the arguments after the name (null-terminated, may be null);
 * stdio_fds as for vyr_task_spawn_stdio (null: the caller's streams).
 * Returns the task id (> 0), -ENOENT for an unknown command, or the task creation's error.
 */
vyr_task_t vyr_exec_builtin(const char *name, char *const argv[], const int stdio_fds[3]);

/*
 * Runs the console loop on a pair of streams (the MAVLink shell, a USB terminal): the calling
 * thread's stdin, stdout and stderr are set to stdio_fds (an entry of -1 keeps that stream; null
 * keeps all) for the duration and restored afterwards. A fresh instance prints the prompt
 * "nsh> ", reads a line, runs it, until end of input or `exit`. Returns 0 then, or a negated
 * errno when the streams cannot be set or reading fails.
 */
int vyr_shell_console(const int stdio_fds[3]);

/* The USB console commands (platforms/common/usb_console): sercon registers the USB serial
 * device (vyr/usbdev.h), serdis removes it. 0, or 1 with a message. */
extern "C" int sercon_main(int argc, char *argv[]);
extern "C" int serdis_main(int argc, char *argv[]);

/* The backend's own: on the host the shell itself, its limits and the built table. */
#include <vyr_backend/shell.h>
