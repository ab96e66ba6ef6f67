/*
 * The host's semaphores, mutexes and condition variables (the calls: vyr/sem.h).
 */
#pragma once

#include <pthread.h>

#include <atomic>

/* The count and the threads asleep on it: a post or a wait that finds a count costs an atomic
 * operation, and only a wait that has to sleep (and the post that ends it) makes a system call. */
struct vyr_sem_t {
	std::atomic<int> value;
	std::atomic<int> sleepers;
};

struct vyr_mutex_t {
	pthread_mutex_t lock;
};

struct vyr_cond_t {
	pthread_cond_t cond;
};

/* A mutex or condition of static storage, ready without its init call. */
#define VYR_MUTEX_INITIALIZER {PTHREAD_MUTEX_INITIALIZER}
#define VYR_COND_INITIALIZER {PTHREAD_COND_INITIALIZER}
