#include <containers/BlockingList.hpp>

#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <errno.h>
#include <future>
#include <stdint.h>
#include <thread>
#include <vector>

namespace
{

struct SortedItem : IntrusiveSortedListNode<SortedItem *> {
	bool operator<(const SortedItem &other) const { return key < other.key; }
	int key{0};
};

constexpr uint64_t kListDeadlineUs = 10'000'000; // generous: only a broken list gets near it

std::vector<int> keys_locked(BlockingList<SortedItem *> &list)
{
	LockGuard lg{list.mutex()};
	std::vector<int> out;

	for (SortedItem *item : list) { out.push_back(item->key); }

	return out;
}

} // namespace

TEST(BlockingList, ConcurrentAddsAndRemovesKeepTheListWholeAndSorted)
{
	constexpr int kThreads = 4;
	constexpr int kPerThread = 300;
	std::vector<SortedItem> items(kThreads * kPerThread);
	BlockingList<SortedItem *> list;

	// Thread t owns items t, t + kThreads, ...: their keys interleave, so every insertion walks
	// past the other threads' entries.
	for (size_t i = 0; i < items.size(); i++) { items[i].key = static_cast<int>(items.size() - i); }

	std::vector<std::thread> threads;

	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < kPerThread; i++) { list.add(&items[i * kThreads + t]); }

			// then take every second own item out again
			for (int i = 0; i < kPerThread; i += 2) { list.remove(&items[i * kThreads + t]); }
		});
	}

	for (auto &t : threads) { t.join(); }

	std::vector<int> expected;

	for (int t = 0; t < kThreads; t++) {
		for (int i = 1; i < kPerThread; i += 2) { expected.push_back(items[i * kThreads + t].key); }
	}

	std::sort(expected.begin(), expected.end());

	EXPECT_EQ(keys_locked(list), expected);
	EXPECT_EQ(list.size(), expected.size());
}

// The waiter's own deadline is far beyond the test's: only a removal that wakes it lets it
// return in time. Repeated so that the waiter is often already asleep when the item goes.
TEST(BlockingList, RemovingTheLastItemWakesAThreadWaitingForEmpty)
{
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		BlockingList<SortedItem *> list;
		SortedItem a, b;
		a.key = 1;
		b.key = 2;
		list.add(&a);
		list.add(&b);

		std::promise<void> started;
		std::promise<int> result;
		std::thread waiter([&] {
			started.set_value();
			result.set_value(list.wait_until_empty(vyr_clock_us() + 2 * kListDeadlineUs));
		});

		started.get_future().wait();
		list.remove(&b);
		EXPECT_FALSE(list.empty());
		list.remove(&a);

		std::future<int> done = result.get_future();
		const bool woke = done.wait_for(std::chrono::microseconds(kListDeadlineUs)) == std::future_status::ready;
		EXPECT_TRUE(woke) << "the waiter was not woken by the removal";
		waiter.join();
		EXPECT_EQ(done.get(), 0);
		EXPECT_TRUE(list.empty());

		if (!woke) { break; }
	}
}

TEST(BlockingList, WaitUntilEmptyOnAnEmptyListReturnsAtOnce)
{
	BlockingList<SortedItem *> list;
	EXPECT_TRUE(list.empty());
	EXPECT_EQ(list.size(), 0u);
	EXPECT_EQ(list.wait_until_empty(0), 0); // even with the deadline long past
}

TEST(BlockingList, WaitUntilEmptyTimesOutOnThePlatformClock)
{
	vyr_test_clock_enable(1000);
	BlockingList<SortedItem *> list;
	SortedItem a;
	list.add(&a);

	std::atomic<int> result{1};
	std::thread waiter([&] { result = list.wait_until_empty(6000); });
	vyr_test_clock_advance(4000);
	EXPECT_EQ(result.load(), 1); // cannot give up before the clock reaches the deadline
	vyr_test_clock_advance(1000);
	waiter.join();
	EXPECT_EQ(result.load(), -ETIMEDOUT);
	EXPECT_EQ(list.size(), 1u);
	vyr_test_clock_disable();
}
