/*
 * Checks a singly linked intrusive list that appends at the tail and is read back through
 * values(). The tests build nodes as locals and compare both the walked values and, where it
 * matters, the sibling links, because a stale or overwritten link can pull in extra nodes or close
 * a loop.
 */
#include <containers/List.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace
{

struct Node : ListNode<Node *> {
	explicit Node(int v) : value(v) {}
	int value;
};

std::vector<int> values(const List<Node *> &list)
{
	std::vector<int> out;

	for (Node *n : list) {
		out.push_back(n->value);

		if (out.size() > 100) { break; } // a loop in the links must fail the test, not hang it
	}

	return out;
}

} // namespace

TEST(List, AddAppendsAtTheTail)
{
	List<Node *> list;
	Node a{1}, b{2}, c{3};
	EXPECT_TRUE(list.empty());
	EXPECT_EQ(list.getHead(), nullptr);

	EXPECT_TRUE(list.add(&a));
	EXPECT_TRUE(list.add(&b));
	EXPECT_TRUE(list.add(&c));

	EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(list.getHead(), &a);
	EXPECT_EQ(list.size(), 3u);
	EXPECT_FALSE(list.empty());
}

TEST(List, AddKeepsTheNewNodesOwnLinkSoAChainComesAlong)
{
	List<Node *> list;
	Node head{1}, chain_first{2}, chain_second{3};
	// The two nodes are linked before the list sees them, so adding chain_first makes chain_second
	// reachable without an add of its own.
	chain_first.setSibling(&chain_second);

	list.add(&head);
	list.add(&chain_first);

	EXPECT_EQ(chain_first.getSibling(), &chain_second);
	EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3}));
}

TEST(List, AddingANodeTwiceIsRefusedInsteadOfClosingALoop)
{
	struct Case {
		const char *name;
		int listed; // nodes 1..listed are in the list
		int again;  // the node added a second time
	};
	const Case cases[] = {
		{"only node", 1, 1},   // would link to itself
		{"head of three", 3, 1}, // the tail would point back to the head
		{"middle of three", 3, 2},
		{"tail of three", 3, 3},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Node n[3] = {Node{1}, Node{2}, Node{3}};
		List<Node *> list;
		std::vector<int> expected;

		for (int i = 0; i < c.listed; i++) {
			list.add(&n[i]);
			expected.push_back(i + 1);
		}

		// Node values start at 1 and array indexes at 0, so again = 2 picks n[1].
		EXPECT_FALSE(list.add(&n[c.again - 1]));
		EXPECT_EQ(values(list), expected);
		// A refused add must leave the tail's link null, or the list would no longer end there.
		EXPECT_EQ(n[c.listed - 1].getSibling(), nullptr);
	}

	List<Node *> list;
	EXPECT_FALSE(list.add(nullptr));
	EXPECT_TRUE(list.empty());
}

TEST(List, RemoveUnlinksAnyPositionAndClearsTheLink)
{
	struct Case {
		const char *name;
		int remove;
		std::vector<int> expected;
	};
	const Case cases[] = {
		{"head", 1, {2, 3}},
		{"middle", 2, {1, 3}},
		{"tail", 3, {1, 2}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Node n[3] = {Node{1}, Node{2}, Node{3}};
		List<Node *> list;

		for (Node &node : n) { list.add(&node); }

		Node *victim = &n[c.remove - 1];
		EXPECT_TRUE(list.remove(victim));
		// Since add keeps a node's own link, a stale one would do harm in the add below: node 1,
		// still pointing to 2 and appended behind 3, would close the loop 2, 3, 1, 2.
		EXPECT_EQ(victim->getSibling(), nullptr);
		EXPECT_EQ(values(list), c.expected);

		EXPECT_FALSE(list.remove(victim)); // no longer listed

		// a removed node can be added again, and goes to the tail
		EXPECT_TRUE(list.add(victim));
		std::vector<int> again = c.expected;
		// Removing 2 leaves {1, 3}, and adding it again gives {1, 3, 2}.
		again.push_back(c.remove);
		EXPECT_EQ(values(list), again);
	}
}

TEST(List, RemoveOfAForeignNodeChangesNothing)
{
	List<Node *> list;
	Node a{1}, stranger{9};
	EXPECT_FALSE(list.remove(&a)); // empty list
	list.add(&a);
	EXPECT_FALSE(list.remove(&stranger));
	EXPECT_FALSE(list.remove(nullptr));
	EXPECT_EQ(values(list), (std::vector<int>{1}));
}
