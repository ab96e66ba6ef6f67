/*
 * The board OS's shell, as the firmware starts it: the console loop on a pair of streams (the
 * MAVLink shell, a USB terminal) and a command of the application's command table (vyr/start.h)
 * started as its own task. Same names and contracts as the host stand-in's shell.
 */
#pragma once

#include <vyr/tasks.h>

/*
 * Starts the command name of the command table as its own task and returns without waiting:
 * argv holds the arguments after the name (null-terminated, may be null); stdio_fds as for
 * vyr_task_spawn_stdio (null: the caller's streams).
 * Returns the task id (> 0), -ENOENT for an unknown command, or the task creation's error.
 */
vyr_task_t vyr_exec_builtin(const char *name, char *const argv[], const int stdio_fds[3]);

/*
 * Runs the console loop of a fresh shell instance on the calling task's streams, replaced by
 * stdio_fds for the duration (an entry of -1 keeps that stream; null keeps all): the prompt
 * "nsh> ", a line read and run, until end of input or `exit`. Returns 0 then, or a negated
 * errno when the streams cannot be set or reading fails.
 */
int vyr_shell_console(const int stdio_fds[3]);

/* The USB console commands (platforms/common/usb_console): sercon registers the USB serial
 * device (vyr/usbdev.h), serdis removes it. 0, or 1 with a message. */
extern "C" int sercon_main(int argc, char *argv[]);
extern "C" int serdis_main(int argc, char *argv[]);
