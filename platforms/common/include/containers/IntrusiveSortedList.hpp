/*
 * Singly linked list of objects that carry their own link, kept in ascending order.
 *
 * T is a pointer to the element type, which derives publicly from IntrusiveSortedListNode<T>
 * and defines operator< on itself (`bool operator<(const Element &other) const`). The order is
 * whatever that operator says: by name for work items, highest priority first for work queues,
 * by path for topic nodes.
 *
 * A new element goes before the first element that is not less than it, so among equal keys the
 * newest comes first.
 *
 * Owns nothing, allocates nothing, no locking of its own (see BlockingList for the locked one).
 * An element is in at most one such list at a time; one that is not listed has a null link.
 */
#pragma once

#include <stddef.h>

template<class T>
class IntrusiveSortedList;

template<class T>
class IntrusiveSortedListNode
{
private:
	friend class IntrusiveSortedList<T>;
	T _next_intrusive_sorted_list_node{nullptr};
};

template<class T>
class IntrusiveSortedList
{
public:
	bool empty() const { return _head == nullptr; }

	/* The first (smallest) element, or null. */
	T head() const { return _head; }

	/*
	 * Inserts node in order. False (and nothing changed) for a null node or one that is
	 * already listed: linking it twice would lose elements or close a loop.
	 * Cost: one walk over the list.
	 */
	bool add(T node)
	{
		if (node == nullptr || next(node) != nullptr) {
			return false;
		}

		T prev = nullptr; // element after which node goes; null: at the head
		bool found_place = false;

		for (T cur = _head; cur != nullptr; cur = next(cur)) {
			if (cur == node) {
				return false; // the last element has a null link too
			}

			if (!found_place) {
				if (*cur < *node) {
					prev = cur;

				} else {
					found_place = true;
				}
			}
		}

		if (prev == nullptr) {
			node->_next_intrusive_sorted_list_node = _head;
			_head = node;

		} else {
			node->_next_intrusive_sorted_list_node = next(prev);
			prev->_next_intrusive_sorted_list_node = node;
		}

		return true;
	}

	/* Unlinks node and clears its link; false when it is not in the list. */
	bool remove(T node)
	{
		if (node == nullptr || _head == nullptr) {
			return false;
		}

		if (_head == node) {
			_head = next(node);
			node->_next_intrusive_sorted_list_node = nullptr;
			return true;
		}

		for (T prev = _head; next(prev) != nullptr; prev = next(prev)) {
			if (next(prev) == node) {
				prev->_next_intrusive_sorted_list_node = next(node);
				node->_next_intrusive_sorted_list_node = nullptr;
				return true;
			}
		}

		return false;
	}

	/* Number of elements (a walk over the list). */
	size_t size() const
	{
		size_t n = 0;

		for (T node = _head; node != nullptr; node = next(node)) {
			n++;
		}

		return n;
	}

	/* Iteration in ascending order. Do not remove the current element inside the loop. */
	class Iterator
	{
	public:
		explicit Iterator(T node) : _node(node) {}
		T operator*() const { return _node; }
		Iterator &operator++()
		{
			_node = IntrusiveSortedList::next(_node);
			return *this;
		}
		bool operator==(const Iterator &other) const { return _node == other._node; }
		bool operator!=(const Iterator &other) const { return _node != other._node; }

	private:
		T _node;
	};

	Iterator begin() const { return Iterator(_head); }
	Iterator end() const { return Iterator(nullptr); }

private:
	static T next(T node) { return node->_next_intrusive_sorted_list_node; }

	T _head{nullptr};
};
