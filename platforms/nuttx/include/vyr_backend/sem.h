/*
 * The board OS's semaphores, mutexes and condition variables (the calls: vyr/sem.h). The objects
 * are the OS's own: the firmware only reserves their room and never looks inside.
 */
#pragma once

/* Room for the OS's objects (a count or owner, flags and a wait list), word aligned. */
#define VYR_SEM_STORAGE 16
#define VYR_MUTEX_STORAGE 24
#define VYR_COND_STORAGE 16

struct vyr_sem_t {
	alignas(4) unsigned char storage[VYR_SEM_STORAGE];
};

struct vyr_mutex_t {
	alignas(4) unsigned char storage[VYR_MUTEX_STORAGE];
};

struct vyr_cond_t {
	alignas(4) unsigned char storage[VYR_COND_STORAGE];
};

/* A mutex or condition of static storage, ready without its init call: the OS takes zeroed room
 * for a free mutex and a condition without waiters. */
#define VYR_MUTEX_INITIALIZER {}
#define VYR_COND_INITIALIZER {}
