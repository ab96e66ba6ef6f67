/*
 * The start of the flight controller application on the host, as its program does it and as a
 * program that carries the application inside does (the command fuzzing target): the clock, the
 * serial ports, the board's earliest set-up and chip models, then the shell task. The root folder
 * is opened before (root_folder.h).
 */
#pragma once

#include <vyr/tasks.h>

struct vyr_app_start_options {
	bool dynamic{false};  // the host world starts dynamic (the motors move the body)
	bool lockstep{false}; // the lockstep clock (vyr/lockstep.h) instead of the host's
	double speed{0.0};    // the lockstep clock's pace: at most this times the host's time (0: free)
};

/*
 * Starts the clock (before any timer, model or task exists, so that all take it from the start),
 * creates the board's serial ports, runs the board's earliest set-up, populates the host board
 * with its chip models and spawns the shell task "nsh_main" (the board OS's shell priority and
 * stack) entering `shell`. On the lockstep clock the shell task holds time from then on until it
 * waits. Returns the shell task, or a negative value after a message on standard error. Once per
 * process.
 */
vyr_task_t vyr_app_start(const vyr_app_start_options &options, vyr_main_t shell);
