/*
 * Counting semaphores, mutexes and condition variables: the board's OS provides them. All return
 * 0 or a negated errno. vyr_sem_post may be called from an interrupt handler; the waits may not.
 * The objects are the OS's own: the firmware only reserves their room and never looks inside.
 */
#pragma once

#include <stdint.h>

/* Room for the OS's objects (a count or owner, flags and a wait list), word aligned. */
#define VYR_SEM_STORAGE 16
#define VYR_MUTEX_STORAGE 24
#define VYR_COND_STORAGE 16

struct vyr_sem_t {
	alignas(4) unsigned char storage[VYR_SEM_STORAGE];
};

int vyr_sem_init(vyr_sem_t *sem, int value);
int vyr_sem_destroy(vyr_sem_t *sem);
/* Waits until the count is positive, then decrements it. */
int vyr_sem_wait(vyr_sem_t *sem);
/* -EAGAIN when the count is 0. */
int vyr_sem_trywait(vyr_sem_t *sem);
/* On the board this is vyr_sem_wait: each task waits on its own thread. */
int vyr_sem_wait_serve(vyr_sem_t *sem, bool (*serve)(void *ctx), void *ctx);
/* Like wait, but gives up with -ETIMEDOUT when the platform clock reaches deadline_us. */
int vyr_sem_wait_until(vyr_sem_t *sem, uint64_t deadline_us);
int vyr_sem_post(vyr_sem_t *sem);
int vyr_sem_getvalue(vyr_sem_t *sem, int *value);

struct vyr_mutex_t {
	alignas(4) unsigned char storage[VYR_MUTEX_STORAGE];
};

/* A mutex or condition of static storage, ready without its init call: the OS takes zeroed room
 * for a free mutex and a condition without waiters. */
#define VYR_MUTEX_INITIALIZER {}
#define VYR_COND_INITIALIZER {}

int vyr_mutex_init(vyr_mutex_t *m);
int vyr_mutex_destroy(vyr_mutex_t *m);
int vyr_mutex_lock(vyr_mutex_t *m);
/* -EBUSY when another task holds it. */
int vyr_mutex_trylock(vyr_mutex_t *m);
int vyr_mutex_unlock(vyr_mutex_t *m);

struct vyr_cond_t {
	alignas(4) unsigned char storage[VYR_COND_STORAGE];
};

int vyr_cond_init(vyr_cond_t *c);
int vyr_cond_destroy(vyr_cond_t *c);
int vyr_cond_wait(vyr_cond_t *c, vyr_mutex_t *m);
/* -ETIMEDOUT when the platform clock reaches deadline_us first. */
int vyr_cond_wait_until(vyr_cond_t *c, vyr_mutex_t *m, uint64_t deadline_us);
int vyr_cond_signal(vyr_cond_t *c);
int vyr_cond_broadcast(vyr_cond_t *c);
