/*
 * The host's sampler of the scheduler's notes (vyr/sched_note.h): what only the host has.
 */
#pragma once

/* The number of processors the tasks share (0: the host's own, that is the processors the process
 * may run on, or one on the lockstep clock and for a synthetic task table). */
void cpuload_sampler_set_processors(int count);
