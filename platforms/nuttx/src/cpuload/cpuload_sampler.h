/*
 * The host's source of scheduler notifications (see cpuload_sample in vyr_platform/cpuload.h).
 */
#pragma once

/* Forgets the tasks and times of earlier samples (the accounting was initialised anew). */
void cpuload_sampler_reset(void);
