/*
 * Scope guard for a platform mutex: locked when the guard is constructed, unlocked when it goes
 * out of scope. Task context only (a mutex may not be taken in an interrupt handler).
 */
#pragma once

#include <vyr/sem.h>

class LockGuard
{
public:
	explicit LockGuard(vyr_mutex_t &mutex) : _mutex(&mutex) { vyr_mutex_lock(_mutex); }
	~LockGuard() { vyr_mutex_unlock(_mutex); }

	LockGuard(const LockGuard &) = delete;
	LockGuard &operator=(const LockGuard &) = delete;

private:
	vyr_mutex_t *_mutex;
};
