#include <containers/IntrusiveQueue.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace
{

struct Item : IntrusiveQueueNode<Item *> {
	explicit Item(int v) : value(v) {}
	int value;
};

std::vector<int> drain(IntrusiveQueue<Item *> &q)
{
	std::vector<int> out;

	while (Item *item = q.pop()) {
		out.push_back(item->value);

		if (out.size() > 100) { break; } // a loop in the links must fail the test, not hang it
	}

	return out;
}

} // namespace

TEST(IntrusiveQueue, PopsInTheOrderOfPush)
{
	IntrusiveQueue<Item *> q;
	Item a{1}, b{2}, c{3};
	EXPECT_TRUE(q.empty());
	EXPECT_EQ(q.pop(), nullptr);

	q.push(&a);
	q.push(&b);
	EXPECT_EQ(q.head(), &a);
	EXPECT_EQ(q.size(), 2u);
	EXPECT_EQ(q.pop(), &a);

	q.push(&c);
	q.push(&a); // popped items can be queued again
	EXPECT_EQ(drain(q), (std::vector<int>{2, 3, 1}));
	EXPECT_TRUE(q.empty());
	EXPECT_EQ(q.size(), 0u);
}

TEST(IntrusiveQueue, AnItemAlreadyQueuedIsNotQueuedTwice)
{
	IntrusiveQueue<Item *> q;
	Item a{1}, b{2}, c{3};
	EXPECT_TRUE(q.push(&a));
	EXPECT_TRUE(q.push(&b));
	EXPECT_TRUE(q.push(&c));

	EXPECT_FALSE(q.push(&a)); // head: its link is set
	EXPECT_FALSE(q.push(&b)); // middle
	EXPECT_FALSE(q.push(&c)); // tail: its link is null, but it is the tail
	EXPECT_FALSE(q.push(nullptr));

	EXPECT_EQ(drain(q), (std::vector<int>{1, 2, 3}));

	// the only element is both head and tail
	EXPECT_TRUE(q.push(&a));
	EXPECT_FALSE(q.push(&a));
	EXPECT_EQ(drain(q), (std::vector<int>{1}));
}

TEST(IntrusiveQueue, RemoveUnlinksAnyPositionAndKeepsTheTailRight)
{
	struct Case {
		const char *name;
		int remove;
		std::vector<int> expected; // after pushing 4 behind the rest
	};
	const Case cases[] = {
		{"head", 1, {2, 3, 4}},
		{"middle", 2, {1, 3, 4}},
		{"tail", 3, {1, 2, 4}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Item items[4] = {Item{1}, Item{2}, Item{3}, Item{4}};
		IntrusiveQueue<Item *> q;

		for (int i = 0; i < 3; i++) { q.push(&items[i]); }

		Item *victim = &items[c.remove - 1];
		EXPECT_TRUE(q.remove(victim));
		EXPECT_FALSE(q.remove(victim));
		q.push(&items[3]);
		EXPECT_EQ(drain(q), c.expected);

		// the removed item's link was cleared: it can be queued again
		EXPECT_TRUE(q.push(victim));
		EXPECT_EQ(drain(q), (std::vector<int>{c.remove}));
	}
}

TEST(IntrusiveQueue, RemovingTheOnlyItemEmptiesTheQueue)
{
	IntrusiveQueue<Item *> q;
	Item a{1}, b{2}, stranger{9};
	EXPECT_FALSE(q.remove(&a));
	q.push(&a);
	EXPECT_FALSE(q.remove(&stranger));
	EXPECT_TRUE(q.remove(&a));
	EXPECT_TRUE(q.empty());
	EXPECT_EQ(q.head(), nullptr);

	q.push(&b); // must not be linked behind the removed item
	EXPECT_EQ(drain(q), (std::vector<int>{2}));
}
