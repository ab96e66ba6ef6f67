/*
 * Singly linked list of objects that link themselves.
 *
 * T is a pointer to the element type; the element carries its own link through getSibling() /
 * setSibling(), usually by deriving publicly from ListNode<T>. The list owns nothing and
 * allocates nothing; it has no locking of its own (callers that share a list guard it).
 *
 * A node is in at most one list at a time. remove() clears the removed node's link, so a node
 * that was never added or has been removed has a null link.
 */
#pragma once

#include <stddef.h>

template<class T>
class ListNode
{
public:
	void setSibling(T sibling) { _list_node_sibling = sibling; }
	T getSibling() const { return _list_node_sibling; }

protected:
	T _list_node_sibling{nullptr};
};

template<class T>
class List
{
public:
	/*
	 * Appends node at the tail. The node's own link is left as it is, so a node that already
	 * heads a chain brings the chain along. Returns false (and changes nothing) for a null node
	 * or one that is already in this list: linking it again would close a loop.
	 * Cost: a walk over the list.
	 */
	bool add(T node)
	{
		if (node == nullptr) {
			return false;
		}

		if (_head == nullptr) {
			_head = node;
			return true;
		}

		T last = _head;

		for (;;) {
			if (last == node) {
				return false;
			}

			T next = last->getSibling();

			if (next == nullptr) {
				break;
			}

			last = next;
		}

		last->setSibling(node);
		return true;
	}

	/* Unlinks node (head, middle or tail) and clears its link; false when it is not in the list. */
	bool remove(T node)
	{
		if (node == nullptr || _head == nullptr) {
			return false;
		}

		if (_head == node) {
			_head = node->getSibling();
			node->setSibling(nullptr);
			return true;
		}

		for (T prev = _head; prev->getSibling() != nullptr; prev = prev->getSibling()) {
			if (prev->getSibling() == node) {
				prev->setSibling(node->getSibling());
				node->setSibling(nullptr);
				return true;
			}
		}

		return false;
	}

	bool empty() const { return _head == nullptr; }

	/* Number of elements (a walk over the list). */
	size_t size() const
	{
		size_t n = 0;

		for (T node = _head; node != nullptr; node = node->getSibling()) {
			n++;
		}

		return n;
	}

	T getHead() const { return _head; }

	/* Iteration in list order. Removing the current element while iterating ends the walk
	 * early (its link is cleared); remove after the loop instead. */
	class Iterator
	{
	public:
		explicit Iterator(T node) : _node(node) {}
		T operator*() const { return _node; }
		Iterator &operator++()
		{
			_node = _node->getSibling();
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
	T _head{nullptr};
};
