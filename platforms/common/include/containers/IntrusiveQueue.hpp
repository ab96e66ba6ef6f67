/*
 * FIFO of objects that carry their own queue link.
 *
 * T is a pointer to the element type, which derives publicly from IntrusiveQueueNode<T> (a
 * separate link from the list links, so one object can be queued and listed at once). The queue
 * keeps head and tail, owns nothing, allocates nothing and has no locking of its own: the work
 * queue guards its run queue with the critical section, so push, pop and remove are short and
 * never block.
 *
 * An element is in at most one queue at a time; an element that is not queued has a null link.
 */
#pragma once

#include <stddef.h>

template<class T>
class IntrusiveQueue;

template<class T>
class IntrusiveQueueNode
{
private:
	friend class IntrusiveQueue<T>;
	T _next_intrusive_queue_node{nullptr};
};

template<class T>
class IntrusiveQueue
{
public:
	bool empty() const { return _head == nullptr; }

	/* The element that pop() would return, or null. */
	T head() const { return _head; }

	/*
	 * Appends node at the tail. An element that is already queued (its link is set, or it is
	 * the tail) stays where it is and false is returned, so scheduling an item several times
	 * before it runs queues it once. False for a null node. Cost: constant.
	 */
	bool push(T node)
	{
		if (node == nullptr || node->_next_intrusive_queue_node != nullptr || node == _tail) {
			return false;
		}

		if (_tail == nullptr) {
			_head = node;

		} else {
			_tail->_next_intrusive_queue_node = node;
		}

		_tail = node;
		return true;
	}

	/* Takes the head off and clears its link; null when empty. Cost: constant. */
	T pop()
	{
		T node = _head;

		if (node == nullptr) {
			return nullptr;
		}

		_head = node->_next_intrusive_queue_node;

		if (_head == nullptr) {
			_tail = nullptr;
		}

		node->_next_intrusive_queue_node = nullptr;
		return node;
	}

	/* Unlinks node wherever it is (head, middle or tail) and clears its link; false when it is
	 * not queued here. Cost: a walk up to the node. */
	bool remove(T node)
	{
		if (node == nullptr || _head == nullptr) {
			return false;
		}

		if (node == _head) {
			pop();
			return true;
		}

		for (T prev = _head; prev->_next_intrusive_queue_node != nullptr; prev = prev->_next_intrusive_queue_node) {
			if (prev->_next_intrusive_queue_node == node) {
				prev->_next_intrusive_queue_node = node->_next_intrusive_queue_node;

				if (node == _tail) {
					_tail = prev;
				}

				node->_next_intrusive_queue_node = nullptr;
				return true;
			}
		}

		return false;
	}

	/* Number of queued elements (a walk over the queue). */
	size_t size() const
	{
		size_t n = 0;

		for (T node = _head; node != nullptr; node = node->_next_intrusive_queue_node) {
			n++;
		}

		return n;
	}

private:
	T _head{nullptr};
	T _tail{nullptr};
};
