#include <containers/BlockingQueue.hpp>

#include <vyr/clock.h>
#include <vyr/sem.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <thread>
#include <vector>

namespace
{

constexpr uint64_t kDeadlineUs = 10'000'000; // generous: only a broken queue gets near it

// A thread that records when its blocking call has returned, so the test can wait for that with
// a deadline instead of sleeping.
class Done
{
public:
	Done() { vyr_sem_init(&_sem, 0); }
	~Done() { vyr_sem_destroy(&_sem); }
	void post() { vyr_sem_post(&_sem); }
	bool happened() { return vyr_sem_trywait(&_sem) == 0; }
	bool wait() { return vyr_sem_wait_until(&_sem, vyr_clock_us() + kDeadlineUs) == 0; }
private:
	vyr_sem_t _sem;
};

} // namespace

TEST(BlockingQueue, PopWaitsUntilAnotherThreadPushes)
{
	BlockingQueue<int *, 1> q;
	int value = 42;
	int *popped = nullptr;
	Done done;

	std::thread consumer([&] {
		popped = q.pop();
		done.post();
	});

	// Nothing was pushed yet, so the consumer cannot have come back (a pop that did not wait
	// would also fail the value check below).
	EXPECT_FALSE(done.happened());
	q.push(&value);

	const bool woke = done.wait();
	EXPECT_TRUE(woke) << "pop did not return after push";

	if (!woke) { q.push(nullptr); } // release the consumer so the test can end

	consumer.join();
	EXPECT_EQ(popped, &value);
}

TEST(BlockingQueue, PushWaitsWhileFullAndOrderIsKept)
{
	BlockingQueue<int, 2> q;
	q.push(1);
	q.push(2);
	Done done;

	std::thread producer([&] {
		q.push(3); // full: must wait for a free slot
		done.post();
	});

	EXPECT_FALSE(done.happened());
	EXPECT_EQ(q.pop(), 1);
	const bool pushed = done.wait();
	EXPECT_TRUE(pushed) << "push did not return after pop made room";

	if (!pushed) { (void)q.pop(); }

	producer.join();

	if (pushed) {
		EXPECT_EQ(q.pop(), 2);
		EXPECT_EQ(q.pop(), 3);
	}
}

TEST(BlockingQueue, ManyProducersAndConsumersLoseAndDuplicateNothing)
{
	constexpr int kProducers = 3;
	constexpr int kConsumers = 3;
	constexpr int kPerProducer = 2000;
	constexpr int kTotal = kProducers * kPerProducer;
	BlockingQueue<int, 4> q; // small, so both sides block often

	std::vector<int> seen(kTotal, 0);
	std::vector<std::thread> threads;

	for (int p = 0; p < kProducers; p++) {
		threads.emplace_back([&q, p] {
			for (int i = 0; i < kPerProducer; i++) { q.push(p * kPerProducer + i); }
		});
	}

	std::vector<std::vector<int>> taken(kConsumers);

	for (int c = 0; c < kConsumers; c++) {
		threads.emplace_back([&q, &taken, c] {
			for (int i = 0; i < kTotal / kConsumers; i++) { taken[c].push_back(q.pop()); }
		});
	}

	for (auto &t : threads) { t.join(); }

	for (const auto &list : taken) {
		int last_of_producer[kProducers] = {-1, -1, -1};

		for (int v : list) {
			ASSERT_GE(v, 0);
			ASSERT_LT(v, kTotal);
			seen[v]++;
			// one consumer sees each producer's values in the order they were pushed
			const int p = v / kPerProducer;
			EXPECT_GT(v, last_of_producer[p]);
			last_of_producer[p] = v;
		}
	}

	for (int v = 0; v < kTotal; v++) {
		ASSERT_EQ(seen[v], 1) << "value " << v;
	}
}
