/*
 * How the application hands itself to the board's OS: the start-up (platforms/nuttx/src/
 * board_image) prepares memory and calls vyr_os_start with the application's command table; the
 * OS starts its scheduler and runs the start-up script in its shell, which starts the modules by
 * these commands.
 */
#pragma once

#include <stddef.h>

#include <vyr/shell.h>

/* The application's command table, written by the build from every registered command. */
extern const vyr_builtin g_vyr_builtins[];
extern const size_t g_vyr_builtin_count;

/* The OS's entry: never returns. */
[[noreturn]] void vyr_os_start(const vyr_builtin *commands, size_t count);
