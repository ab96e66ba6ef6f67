/*
 * The platform's side of the CPU-load accounting: on the host the sampler makes the scheduler
 * notifications from the tasks' processor clocks (platforms/posix/cpuload); on the board the
 * scheduler notifies by itself and a sample only copies the task table.
 */
#pragma once

/* Forgets the tasks and times of earlier samples (the accounting was initialised anew). */
void cpuload_sampler_reset(void);

/* Host only: the number of processors the tasks share (0: the host's own, that is the processors
 * the process may run on, or one on the lockstep clock and for a synthetic task table). */
void cpuload_sampler_set_processors(int count);
