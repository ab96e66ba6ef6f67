/*
 * The board OS's tasks (the calls: vyr/tasks.h): its scheduling policies.
 */
#pragma once

#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_OTHER 0
