/*
 * The process table of top: per task its processor time and load over the interval since the
 * previous print, its stack, priorities, state and open descriptors, then a summary.
 *
 *    PID COMMAND                   CPU(ms) CPU(%)  USED/STACK PRIO(BASE) STATE FD
 *      0 Idle Task                    1234 71.234     -/  768   0 (  0)  READY  -
 *      1 nsh_main                       21  1.767  2264/ 4096 100 (100)  RUN    3
 *
 * Values the platform cannot measure are shown as "-" (on the host: the idle task's stack and
 * descriptors, as there is no such thread; a task's stack is the one its host thread has).
 */
#pragma once

#include <vyr_platform/cpuload.h>

#include <stdint.h>

struct print_load_s {
	uint64_t total_user_time;      /* µs the tasks ran in the interval */
	int running_count;
	int blocked_count;
	uint64_t new_time;             /* time of this print */
	uint64_t interval_start_time;  /* time of the previous print */
	uint64_t last_times[CPULOAD_MAX_TASKS]; /* each slot's runtime at the previous print */
	float interval_time_us;
	cpuload_task_info tasks[CPULOAD_MAX_TASKS]; /* the task table of this print */
	int task_count;
};

/* Starts monitoring and prepares the state for the first print. The caller stops monitoring
 * (cpuload_monitor_stop) when done. */
void init_print_load(print_load_s *load);

/* Prints the table to fd; on standard output (fd 1) the cursor goes home first and every line
 * clears the rest of its screen line. */
void print_load(int fd, print_load_s *load);

typedef void (*print_load_callback_f)(void *user);

/* Renders the table line by line into buffer (length bytes, newline not included) and calls
 * cb(user) after each line. */
void print_load_buffer(char *buffer, int buffer_length, print_load_callback_f cb, void *user, print_load_s *load);
