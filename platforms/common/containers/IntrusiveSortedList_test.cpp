/*
 * Checks how an intrusive sorted list orders, refuses and unlinks entries whose links live inside
 * the entries themselves. Each test keeps its entries in local storage, passes their addresses to
 * the list, then walks it with names(), which joins the one-letter names into a string to compare.
 */
#include <containers/IntrusiveSortedList.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct Entry : IntrusiveSortedListNode<Entry *> {
	Entry(const char *n, int k) : name(n), key(k) {}
	// Only the key decides the order, so entries with different names but the same key count as
	// equals.
	bool operator<(const Entry &other) const { return key < other.key; }
	const char *name;
	int key;
};

std::string names(const IntrusiveSortedList<Entry *> &list)
{
	std::string out;

	for (Entry *e : list) {
		out += e->name;

		if (out.size() > 100) { break; } // a loop in the links must fail the test, not hang it
	}

	return out;
}

} // namespace

TEST(IntrusiveSortedList, KeepsAscendingOrderAndPutsTheNewestOfEqualKeysFirst)
{
	struct Case {
		const char *name;
		std::vector<Entry> inserts; // in insertion order
		const char *expected;
	};
	// In the fifth case s has key 2: it belongs after p, since 1 < 2, and before q, since 2 < 2 is
	// false, which gives psqr.
	const Case cases[] = {
		{"ascending input", {{"a", 1}, {"b", 2}, {"c", 3}}, "abc"},
		{"descending input", {{"c", 3}, {"b", 2}, {"a", 1}}, "abc"},
		{"into the middle", {{"a", 1}, {"c", 3}, {"b", 2}}, "abc"},
		{"all keys equal", {{"x", 5}, {"y", 5}, {"z", 5}}, "zyx"},
		{"equal key goes before its equals, after smaller ones", {{"p", 1}, {"q", 2}, {"r", 3}, {"s", 2}}, "psqr"},
		{"negative keys", {{"m", 0}, {"n", -7}, {"o", 7}}, "nmo"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The table is const and adding an entry writes its link, so each case works on a copy.
		// The copy is not resized afterwards, which keeps the listed addresses valid.
		std::vector<Entry> entries = c.inserts;
		IntrusiveSortedList<Entry *> list;

		for (Entry &e : entries) { EXPECT_TRUE(list.add(&e)); }

		EXPECT_EQ(names(list), c.expected);
		EXPECT_EQ(list.size(), entries.size());
		EXPECT_EQ(list.head()->name, std::string(c.expected).substr(0, 1));
	}
}

TEST(IntrusiveSortedList, RemoveUnlinksAnyPositionAndTheEntryCanComeBack)
{
	struct Case {
		const char *name;
		int remove;
		const char *expected;
	};
	const Case cases[] = {
		{"head", 0, "bc"},
		{"middle", 1, "ac"},
		{"tail", 2, "ab"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Entry e[3] = {{"a", 1}, {"b", 2}, {"c", 3}};
		IntrusiveSortedList<Entry *> list;

		for (Entry &x : e) { list.add(&x); }

		EXPECT_TRUE(list.remove(&e[c.remove]));
		EXPECT_FALSE(list.remove(&e[c.remove]));
		EXPECT_EQ(names(list), c.expected);

		// The entry returns to its sorted place, not to an end: b goes back between a and c.
		EXPECT_TRUE(list.add(&e[c.remove]));
		EXPECT_EQ(names(list), "abc");
	}
}

TEST(IntrusiveSortedList, RefusesAnEntryAlreadyListed)
{
	Entry a{"a", 1}, b{"b", 2}, c{"c", 3};
	IntrusiveSortedList<Entry *> list;
	EXPECT_TRUE(list.empty());
	EXPECT_EQ(list.head(), nullptr);
	EXPECT_FALSE(list.remove(&a));

	list.add(&a);
	list.add(&b);
	list.add(&c);

	EXPECT_FALSE(list.add(&a));
	EXPECT_FALSE(list.add(&b));
	EXPECT_FALSE(list.add(&c)); // the last entry has a null link like an unlisted one
	EXPECT_FALSE(list.add(nullptr));
	EXPECT_EQ(names(list), "abc");
}
