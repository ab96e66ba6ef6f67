// Several publishers and subscribers at once, on queued and unqueued topics: no reader ever sees
// a torn record, a generation going backwards or a publisher's records out of order, and every
// publication runs every registered callback exactly once.

#include "vEDO_test_support.h"

#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/topics/orb_test_large.h>
#include <vEDO/topics/orb_test_medium.h>
#include <vEDO/topics/sensor_accel.h>

#include <vyr/irq.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using vedo_test::BusTest;

namespace
{

constexpr int PUBLISHERS_PER_TOPIC = 2;
constexpr uint64_t RECORDS_PER_PUBLISHER = 20000;
constexpr size_t MAX_RECORD = sizeof(orb_test_large_s);

// Record content: bytes 0-7 carry publisher << 32 | sequence, bytes 8-11 a checksum of every
// other byte, the rest a pattern that depends on the sequence. Works for any record layout of
// at least 16 bytes: the bus copies bytes, it never looks at fields.
struct alignas(8) Record {
	uint8_t bytes[MAX_RECORD];
};

uint32_t checksum(const uint8_t *bytes, size_t size)
{
	uint32_t hash = 2166136261u; // FNV-1a

	for (size_t i = 0; i < size; i++) {
		if (i >= 8 && i < 12) {
			continue;
		}

		hash = (hash ^ bytes[i]) * 16777619u;
	}

	return hash;
}

void fill(Record &rec, size_t size, uint32_t publisher, uint32_t seq)
{
	const uint64_t tag = (static_cast<uint64_t>(publisher) << 32) | seq;
	memcpy(rec.bytes, &tag, sizeof(tag));

	for (size_t i = 12; i < size; i++) {
		rec.bytes[i] = static_cast<uint8_t>(seq * 31u + i * 7u + publisher);
	}

	const uint32_t sum = checksum(rec.bytes, size);
	memcpy(rec.bytes + 8, &sum, sizeof(sum));
}

struct Topic {
	const orb_metadata *meta;
	orb_advert_t handle;
	std::atomic<uint32_t> callback_calls{0};
};

// Checks what one reader sees; owned by the reader's thread.
class Checker
{
public:
	explicit Checker(const orb_metadata *meta) : _size(meta->o_size)
	{
		for (auto &s : _last_seq) {
			s = -1;
		}
	}

	void check(const Record &rec)
	{
		uint32_t sum;
		memcpy(&sum, rec.bytes + 8, sizeof(sum));

		if (sum != checksum(rec.bytes, _size)) {
			_torn++;
			return;
		}

		uint64_t tag;
		memcpy(&tag, rec.bytes, sizeof(tag));
		const uint32_t publisher = static_cast<uint32_t>(tag >> 32);
		const int64_t seq = static_cast<int64_t>(tag & 0xffffffffu);

		if (publisher > PUBLISHERS_PER_TOPIC) {
			_torn++;
			return;
		}

		if (seq <= _last_seq[publisher]) {
			_out_of_order++;
		}

		_last_seq[publisher] = seq;
		_records++;
	}

	void check_generation(uint32_t generation)
	{
		if (_has_generation && static_cast<int32_t>(generation - _last_generation) <= 0) {
			_generation_backwards++;
		}

		_has_generation = true;
		_last_generation = generation;
	}

	void expect_clean(const std::string &who) const
	{
		SCOPED_TRACE(who);
		EXPECT_EQ(_torn, 0u);
		EXPECT_EQ(_out_of_order, 0u);
		EXPECT_EQ(_generation_backwards, 0u);
		EXPECT_GT(_records, 0u);
	}

private:
	const size_t _size;
	int64_t _last_seq[PUBLISHERS_PER_TOPIC + 1];
	uint32_t _last_generation{0};
	bool _has_generation{false};
	size_t _records{0};
	size_t _torn{0};
	size_t _out_of_order{0};
	size_t _generation_backwards{0};
};

class CountingCallback : public vEDO::SubscriptionCallback
{
public:
	CountingCallback(const orb_metadata *meta, std::atomic<uint32_t> &calls) :
		SubscriptionCallback(meta), _calls(calls) {}

	~CountingCallback() override { unregisterCallback(); }

	void call() override { _calls++; }

private:
	std::atomic<uint32_t> &_calls;
};

struct InterruptPublish {
	Topic *topic;
	const Record *rec;
	int ret;
};

void publish_from_interrupt(void *arg)
{
	InterruptPublish *p = static_cast<InterruptPublish *>(arg);
	p->ret = orb_publish(p->topic->meta, p->topic->handle, p->rec);
}

TEST_F(BusTest, ConcurrentPublishersAndSubscribersNeverSeeTornOrReorderedRecords)
{
	Topic topics[] = {
		{ORB_ID(orb_test_large), nullptr},        // queue 1, 528 bytes
		{ORB_ID(orb_test_medium_queue), nullptr}, // queue 16
		{ORB_ID(sensor_accel), nullptr},          // queue 8
	};

	// Every topic gets its first record (publisher 0) before the threads start: the ring
	// exists, so one publisher of each topic can publish from interrupt context.
	for (Topic &t : topics) {
		Record rec{};
		fill(rec, t.meta->o_size, 0, 0);
		t.handle = orb_advertise(t.meta, &rec);
		ASSERT_NE(t.handle, nullptr);
	}

	std::vector<CountingCallback *> callbacks;

	for (Topic &t : topics) {
		callbacks.push_back(new CountingCallback(t.meta, t.callback_calls));
		ASSERT_TRUE(callbacks.back()->registerCallback());
	}

	std::atomic<bool> publishers_done{false};
	std::atomic<int> failed_publications{0};
	std::vector<std::thread> threads;

	// Readers: typed subscriptions (checking generations too) and descriptors.
	std::vector<Checker> checkers;
	checkers.reserve(3 * 3);

	for (Topic &t : topics) {
		for (int i = 0; i < 3; i++) {
			checkers.emplace_back(t.meta);
		}
	}

	size_t checker_index = 0;

	for (Topic &t : topics) {
		for (int r = 0; r < 2; r++) {
			Checker &checker = checkers[checker_index++];
			threads.emplace_back([&t, &checker, &publishers_done] {
				vEDO::Subscription sub{t.meta};
				Record rec{};

				while (!publishers_done.load() || sub.updated()) {
					if (sub.update(&rec)) {
						checker.check(rec);
						checker.check_generation(sub.get_last_generation());

					} else {
						std::this_thread::yield();
					}
				}
			});
		}

		Checker &checker = checkers[checker_index++];
		threads.emplace_back([&t, &checker, &publishers_done] {
			const int fd = orb_subscribe(t.meta);
			Record rec{};
			bool updated = false;

			while (fd >= 0 && (!publishers_done.load() || (orb_check(fd, &updated) == 0 && updated))) {
				if (orb_check(fd, &updated) == 0 && updated && orb_copy(t.meta, fd, &rec) == 0) {
					checker.check(rec);

				} else {
					std::this_thread::yield();
				}
			}

			orb_unsubscribe(fd);
		});
	}

	// Callbacks coming and going while publications walk the callback lists.
	threads.emplace_back([&topics, &publishers_done] {
		std::atomic<uint32_t> calls{0};

		for (int i = 0; i < 2000 && !publishers_done.load(); i++) {
			CountingCallback cb{topics[i % 3].meta, calls};
			cb.registerCallback();
			std::this_thread::yield();
		}
	});

	// Publishers 1 and 2 of every topic; publisher 2 publishes from interrupt context.
	std::vector<std::thread> publishers;

	for (Topic &t : topics) {
		for (uint32_t p = 1; p <= PUBLISHERS_PER_TOPIC; p++) {
			publishers.emplace_back([&t, p, &failed_publications] {
				Record rec{};

				for (uint32_t seq = 1; seq <= RECORDS_PER_PUBLISHER; seq++) {
					fill(rec, t.meta->o_size, p, seq);

					if (p == 2) {
						InterruptPublish ip{&t, &rec, -1};
						vyr_run_as_interrupt(publish_from_interrupt, &ip);
						failed_publications += (ip.ret == 0) ? 0 : 1;

					} else {
						failed_publications += (orb_publish(t.meta, t.handle, &rec) == 0) ? 0 : 1;
					}
				}
			});
		}
	}

	for (std::thread &t : publishers) {
		t.join();
	}

	publishers_done = true;

	for (std::thread &t : threads) {
		t.join();
	}

	EXPECT_EQ(failed_publications.load(), 0);

	for (size_t i = 0; i < checkers.size(); i++) {
		checkers[i].expect_clean("reader " + std::to_string(i));
	}

	for (Topic &t : topics) {
		SCOPED_TRACE(t.meta->o_name);
		// The registered counter saw every publication after its registration: all but the
		// first record.
		EXPECT_EQ(t.callback_calls.load(), PUBLISHERS_PER_TOPIC * RECORDS_PER_PUBLISHER);
		EXPECT_EQ(vEDO::DeviceNodeTestAccess::generation(t.handle), 1 + PUBLISHERS_PER_TOPIC * RECORDS_PER_PUBLISHER);
	}

	for (CountingCallback *cb : callbacks) {
		delete cb;
	}
}

} // namespace
