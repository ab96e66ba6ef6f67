/*
 * Sorted intrusive list (see IntrusiveSortedList) with its own mutex and condition variable, for
 * lists that several threads change: the work-queue manager's list of running queues and each
 * queue's list of attached work items.
 *
 * add, remove, empty, size and wait_until_empty take the mutex themselves. Iteration does not:
 * hold the list's mutex for the whole walk and call none of the locking members meanwhile (the
 * mutex is not recursive; taking it twice aborts):
 *
 *     LockGuard lg{list.mutex()};
 *     for (WorkQueue *wq : list) { ... }
 *
 * Task context only (the members block on the mutex).
 */
#pragma once

#include "IntrusiveSortedList.hpp"
#include "LockGuard.hpp"

#include <vyr/sem.h>

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

template<class T>
class BlockingList
{
public:
	BlockingList()
	{
		vyr_mutex_init(&_mutex);
		vyr_cond_init(&_cv);
	}

	~BlockingList()
	{
		vyr_cond_destroy(&_cv);
		vyr_mutex_destroy(&_mutex);
	}

	BlockingList(const BlockingList &) = delete;
	BlockingList &operator=(const BlockingList &) = delete;

	/* Inserts node in order (IntrusiveSortedList::add) and wakes waiters; false for a null node
	 * or one already listed. */
	bool add(T node)
	{
		LockGuard lg{_mutex};
		const bool added = _list.add(node);
		vyr_cond_broadcast(&_cv);
		return added;
	}

	/* Unlinks node and wakes waiters; false when it is not in the list. */
	bool remove(T node)
	{
		LockGuard lg{_mutex};
		const bool removed = _list.remove(node);
		vyr_cond_broadcast(&_cv);
		return removed;
	}

	bool empty()
	{
		LockGuard lg{_mutex};
		return _list.empty();
	}

	size_t size()
	{
		LockGuard lg{_mutex};
		return _list.size();
	}

	/* Waits until the list is empty: 0, or -ETIMEDOUT when the platform clock reaches
	 * deadline_us first. */
	int wait_until_empty(uint64_t deadline_us)
	{
		LockGuard lg{_mutex};

		while (!_list.empty()) {
			if (vyr_cond_wait_until(&_cv, &_mutex, deadline_us) == -ETIMEDOUT && !_list.empty()) {
				return -ETIMEDOUT;
			}
		}

		return 0;
	}

	/* The mutex to hold while iterating. */
	vyr_mutex_t &mutex() { return _mutex; }

	/* Iteration in ascending order; the caller holds mutex(). */
	typename IntrusiveSortedList<T>::Iterator begin() const { return _list.begin(); }
	typename IntrusiveSortedList<T>::Iterator end() const { return _list.end(); }

private:
	IntrusiveSortedList<T> _list;
	vyr_mutex_t _mutex;
	vyr_cond_t _cv;
};
