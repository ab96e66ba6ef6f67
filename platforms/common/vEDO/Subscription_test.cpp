// Typed handles: subscriptions, interval and callback subscriptions, publications.

#include "vEDO_test_support.h"

#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionBlocking.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/orb_test.h>
#include <vEDO/topics/sensor_accel.h>

#include <vyr/irq.h>
#include <vyr_common/workqueue/WorkItem.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <atomic>
#include <thread>
#include <vector>

using vedo_test::BusTest;

namespace
{

orb_test_s make_record(int32_t val)
{
	orb_test_s rec{};
	rec.timestamp = hrt_absolute_time();
	rec.val = val;
	return rec;
}

TEST_F(BusTest, SubscriptionCreatedBeforeThePublisherSeesTheFirstRecord)
{
	vEDO::Subscription sub{ORB_ID(orb_test)};
	orb_test_s got{};
	EXPECT_FALSE(sub.valid()); // no node yet, and a subscription never creates one
	EXPECT_FALSE(sub.advertised());
	EXPECT_FALSE(sub.updated());
	EXPECT_FALSE(sub.copy(&got));
	EXPECT_FALSE(vEDO::Manager::orb_device_node_exists(ORB_ID::orb_test, 0));

	vEDO::Publication<orb_test_s> pub{ORB_ID(orb_test)};
	EXPECT_FALSE(pub.advertised()); // only on first use
	ASSERT_TRUE(pub.publish(make_record(1)));

	EXPECT_TRUE(sub.updated());
	EXPECT_TRUE(sub.valid());
	EXPECT_TRUE(sub.update(&got));
	EXPECT_EQ(got.val, 1);
	EXPECT_FALSE(sub.updated());
	EXPECT_FALSE(sub.update(&got));

	// Nothing new: copy() gives the latest record again.
	got.val = 0;
	EXPECT_TRUE(sub.copy(&got));
	EXPECT_EQ(got.val, 1);

	// A subscription made after a record exists gets that record as new.
	vEDO::SubscriptionData<orb_test_s> late{ORB_ID(orb_test)};
	EXPECT_EQ(late.get().val, 1); // copied by the constructor
	vEDO::Subscription late_plain{ORB_ID(orb_test)};
	EXPECT_TRUE(late_plain.updated());
}

TEST_F(BusTest, SubscriptionDataKeepsTheLastRecord)
{
	vEDO::SubscriptionData<orb_test_s> sub{ORB_ID(orb_test)};
	EXPECT_EQ(sub.get().val, 0);
	EXPECT_EQ(sub.get().timestamp, 0u);
	EXPECT_FALSE(sub.update());

	vEDO::PublicationData<orb_test_s> pub{ORB_ID(orb_test)};
	pub.get().val = 4;
	ASSERT_TRUE(pub.update());
	EXPECT_TRUE(sub.update());
	EXPECT_EQ(sub.get().val, 4);
	ASSERT_TRUE(pub.update(make_record(5)));
	EXPECT_EQ(pub.get().val, 5);
	EXPECT_TRUE(sub.update());
	EXPECT_EQ(sub.get().val, 5);
	EXPECT_FALSE(sub.update());
}

TEST_F(BusTest, SubscriptionsChangeOnlyToExistingInstances)
{
	vEDO::PublicationMulti<sensor_accel_s> accel0{ORB_ID(sensor_accel)};
	vEDO::PublicationMulti<sensor_accel_s> accel1{ORB_ID(sensor_accel)};
	EXPECT_EQ(accel0.get_instance(), 0);
	EXPECT_EQ(accel1.get_instance(), 1);

	sensor_accel_s rec{};
	rec.device_id = 100;
	ASSERT_TRUE(accel0.publish(rec));
	rec.device_id = 101;
	ASSERT_TRUE(accel1.publish(rec));

	vEDO::Subscription sub{ORB_ID(sensor_accel)};
	EXPECT_TRUE(sub.ChangeInstance(0)); // same instance
	EXPECT_FALSE(sub.ChangeInstance(5)); // no such node
	EXPECT_EQ(sub.get_instance(), 0);
	EXPECT_TRUE(sub.ChangeInstance(1));
	EXPECT_EQ(sub.get_instance(), 1);
	sensor_accel_s got{};
	EXPECT_TRUE(sub.update(&got));
	EXPECT_EQ(got.device_id, 101u);
}

TEST_F(BusTest, MultiArrayCountsOnlyAdvertisedInstances)
{
	vEDO::SubscriptionMultiArray<sensor_accel_s> subs{ORB_ID::sensor_accel};
	EXPECT_EQ(subs.advertised_count(), 0);

	vEDO::PublicationMulti<sensor_accel_s> pubs[3] {
		vEDO::PublicationMulti<sensor_accel_s>{ORB_ID(sensor_accel)},
		vEDO::PublicationMulti<sensor_accel_s>{ORB_ID(sensor_accel)},
		vEDO::PublicationMulti<sensor_accel_s>{ORB_ID(sensor_accel)},
	};

	for (auto &pub : pubs) {
		ASSERT_TRUE(pub.advertise());
	}

	const int fd = orb_subscribe_multi(ORB_ID(sensor_accel), 7); // exists, not advertised
	ASSERT_GE(fd, 0);
	EXPECT_EQ(subs.advertised_count(), 3);

	for (uint8_t i = 0; i < subs.size(); i++) {
		EXPECT_EQ(subs[i].get_instance(), i);
	}

	sensor_accel_s rec{};
	rec.device_id = 2;
	ASSERT_TRUE(pubs[2].publish(rec));
	sensor_accel_s got{};
	EXPECT_FALSE(subs[1].update(&got));
	EXPECT_TRUE(subs[2].update(&got));
	EXPECT_EQ(got.device_id, 2u);
	EXPECT_EQ(orb_unsubscribe(fd), 0);
}

TEST_F(BusTest, PublicationsThatCannotAdvertiseFailAndRetry)
{
	vEDO::Publication<orb_test_s> no_topic{static_cast<const orb_metadata *>(nullptr)};
	EXPECT_FALSE(no_topic.publish(make_record(1)));
	EXPECT_FALSE(no_topic.advertised());

	vEDO::PublicationMulti<orb_test_s> no_multi{ORB_ID::INVALID};
	EXPECT_EQ(no_multi.get_instance(), -1);

	// All ten instances taken: the eleventh publication handle fails, and succeeds once an
	// instance is free again.
	std::vector<orb_advert_t> handles;

	for (int i = 0; i < ORB_MULTI_MAX_INSTANCES; i++) {
		int instance = -1;
		handles.push_back(orb_advertise_multi(ORB_ID(sensor_accel), nullptr, &instance));
	}

	vyr_test::StdoutCapture console; // the failure is logged
	vEDO::PublicationMulti<sensor_accel_s> eleventh{ORB_ID(sensor_accel)};
	EXPECT_FALSE(eleventh.publish(sensor_accel_s{}));
	EXPECT_EQ(eleventh.get_instance(), -1);
	ASSERT_EQ(orb_unadvertise(handles[6]), 0);
	EXPECT_TRUE(eleventh.publish(sensor_accel_s{}));
	EXPECT_EQ(eleventh.get_instance(), 6);
}

TEST_F(BusTest, IntervalSubscriptionKeepsTheRateAndRestartsAfterAPause)
{
	vEDO::Publication<orb_test_s> pub{ORB_ID(orb_test)};
	vEDO::SubscriptionInterval sub{ORB_ID(orb_test), 10000};
	EXPECT_EQ(sub.get_interval_ms(), 10u);
	vyr_test_clock_advance(20000);

	// Publish at 1 kHz and note when the subscription hands out a record.
	auto run = [&](int publications) {
		std::vector<hrt_abstime> delivered;

		for (int i = 0; i < publications; i++) {
			vyr_test_clock_advance(1000);
			EXPECT_TRUE(pub.publish(make_record(i)));
			orb_test_s got{};

			if (sub.update(&got)) {
				EXPECT_EQ(got.val, i); // always the newest record
				delivered.push_back(hrt_absolute_time());
			}
		}

		return delivered;
	};

	// The first record comes at once. The bookkeeping lets the schedule lag at most one interval
	// behind, so the record after it comes at the next publication; from then on one every 10 ms.
	std::vector<hrt_abstime> t = run(2000);
	ASSERT_GE(t.size(), 3u);
	EXPECT_EQ(t[1] - t[0], 1000u);

	for (size_t i = 2; i < t.size(); i++) {
		SCOPED_TRACE(i);
		ASSERT_EQ(t[i] - t[i - 1], i == 2 ? 9000u : 10000u);
	}

	// 100 records in one second of steady publication.
	const hrt_abstime window_end = t.back();
	size_t in_last_second = 0;

	for (hrt_abstime ti : t) {
		in_last_second += (ti + 1000000 > window_end) ? 1 : 0;
	}

	EXPECT_EQ(in_last_second, 100u);

	// After a 1 s pause the next record comes at once, then the same pattern again (no burst).
	vyr_test_clock_advance(1000000);
	t = run(100);
	ASSERT_GE(t.size(), 4u);
	EXPECT_EQ(t[1] - t[0], 1000u);
	EXPECT_EQ(t[2] - t[0], 10000u);
	EXPECT_EQ(t[3] - t[2], 10000u);
	EXPECT_EQ(t.size(), 11u);
}

// Notes the order of its calls and whether they ran with interrupts masked.
struct CallLog {
	int order[16];
	int count{0};
	bool all_masked{true};
};

class RecordingCallback : public vEDO::SubscriptionCallback
{
public:
	RecordingCallback(const orb_metadata *meta, int id, CallLog &log, uint8_t instance = 0) :
		SubscriptionCallback(meta, 0, instance), _id(id), _log(log) {}

	~RecordingCallback() override { unregisterCallback(); }

	void call() override
	{
		if (_log.count < 16) {
			_log.order[_log.count++] = _id;
		}

		_log.all_masked = _log.all_masked && vyr_in_critical_section();
	}

private:
	const int _id;
	CallLog &_log;
};

std::vector<int> calls_of_one_publication(vEDO::Publication<orb_test_s> &pub, CallLog &log)
{
	log.count = 0;
	EXPECT_TRUE(pub.publish(make_record(0)));
	return std::vector<int>(log.order, log.order + log.count);
}

TEST_F(BusTest, CallbacksRunInsideThePublicationInRegistrationOrder)
{
	CallLog log;
	RecordingCallback a{ORB_ID(orb_test), 1, log};
	RecordingCallback c{ORB_ID(orb_test), 3, log};
	vEDO::Publication<orb_test_s> pub{ORB_ID(orb_test)};

	{
		RecordingCallback b{ORB_ID(orb_test), 2, log};

		// Registered before any publisher: the registration creates the node.
		EXPECT_TRUE(b.registerCallback());
		EXPECT_TRUE(c.registerCallback());
		EXPECT_TRUE(a.registerCallback());
		EXPECT_TRUE(b.registerCallback()); // again: no second entry
		EXPECT_EQ(orb_exists(ORB_ID(orb_test), 0), -1);

		EXPECT_EQ(calls_of_one_publication(pub, log), (std::vector<int> {2, 3, 1}));
		EXPECT_TRUE(log.all_masked);

		c.unregisterCallback();
		EXPECT_FALSE(c.registered());
		EXPECT_EQ(calls_of_one_publication(pub, log), (std::vector<int> {2, 1}));
	}

	// A destroyed callback is gone from the node.
	EXPECT_EQ(calls_of_one_publication(pub, log), (std::vector<int> {1}));
	EXPECT_TRUE(c.registerCallback());
	EXPECT_EQ(calls_of_one_publication(pub, log), (std::vector<int> {1, 3}));
}

TEST_F(BusTest, CallbackChangingInstanceTakesItsRegistrationAlong)
{
	vEDO::PublicationMulti<sensor_accel_s> accel0{ORB_ID(sensor_accel)};
	vEDO::PublicationMulti<sensor_accel_s> accel1{ORB_ID(sensor_accel)};
	ASSERT_TRUE(accel0.advertise());
	ASSERT_TRUE(accel1.advertise());

	CallLog log;
	RecordingCallback cb{ORB_ID(sensor_accel), 7, log};
	ASSERT_TRUE(cb.registerCallback());
	ASSERT_TRUE(cb.ChangeInstance(1));
	EXPECT_TRUE(cb.registered());

	ASSERT_TRUE(accel0.publish(sensor_accel_s{}));
	EXPECT_EQ(log.count, 0);
	ASSERT_TRUE(accel1.publish(sensor_accel_s{}));
	EXPECT_EQ(log.count, 1);
}

TEST_F(BusTest, BlockingUpdateTimesOutWithoutPublication)
{
	vEDO::Publication<orb_test_s> pub{ORB_ID(orb_test)};
	ASSERT_TRUE(pub.advertise());
	vEDO::SubscriptionBlocking<orb_test_s> sub{ORB_ID(orb_test)};

	std::atomic<int> result{-1};
	std::atomic<uint64_t> returned_at{0};
	const uint64_t start = vyr_clock_us();
	std::thread waiter([&] {
		orb_test_s got{};
		result = sub.updateBlocking(got, 100000) ? 1 : 0;
		returned_at = vyr_clock_us();
	});

	// Time passes only as the test moves the clock.
	EXPECT_TRUE(vyr_test::wait_for([&] {
		if (result.load() < 0) {
			vyr_test_clock_advance(10000);
		}

		return result.load() >= 0;
	}));
	waiter.join();
	EXPECT_EQ(result.load(), 0);
	EXPECT_GE(returned_at.load(), start + 100000);
}

TEST_F(BusTest, BlockingUpdateWakesOnPublication)
{
	vEDO::Publication<orb_test_s> pub{ORB_ID(orb_test)};
	vEDO::SubscriptionBlocking<orb_test_s> sub{ORB_ID(orb_test)};

	// Registered before the waiter starts: the handle is not shared, so the test thread does not
	// look at it while the waiter uses it.
	ASSERT_TRUE(sub.registerCallback());

	std::atomic<int> result{-1};
	std::atomic<int32_t> value{0};
	const uint64_t start = vyr_clock_us();
	std::thread waiter([&] {
		orb_test_s got{};
		result = sub.updateBlocking(got, 1000000) ? 1 : 0;
		value = got.val;
	});

	EXPECT_TRUE(pub.publish(make_record(42)));

	// The clock does not move here: only the publication can end the wait.
	EXPECT_TRUE(vyr_test::wait_for([&] { return result.load() >= 0; }));

	if (result.load() < 0) {
		vyr_test_clock_advance(1000000); // let the waiter go before failing
	}

	waiter.join();
	EXPECT_EQ(result.load(), 1);
	EXPECT_EQ(value.load(), 42);
	EXPECT_EQ(vyr_clock_us(), start);
}

// A work item woken by its topic: each run reads every new record.
class TopicItem : public vyr::WorkItem
{
public:
	explicit TopicItem(const orb_metadata *meta) :
		WorkItem("vedo_test_item", vyr::wq_configurations::hp_default),
		callback(this, meta)
	{
	}

	void Run() override
	{
		orb_test_s rec{};

		while (callback.update(&rec)) {
			records++;
			last_val = rec.val;
		}

		runs++;
	}

	vEDO::SubscriptionCallbackWorkItem callback;
	std::atomic<int> runs{0};
	std::atomic<int> records{0};
	std::atomic<int32_t> last_val{0};
};

class IdleItem : public vyr::WorkItem
{
public:
	IdleItem() : WorkItem("vedo_test_keeper", vyr::wq_configurations::hp_default) {}
	void Run() override {}
};

class WorkItemCallbackTest : public BusTest
{
protected:
	// The keeper holds the queue for the whole suite, so that no test waits for a queue thread
	// to be created again right after the previous one exited.
	static void SetUpTestSuite()
	{
		// The manager lives for the whole program (also across --gtest_repeat rounds).
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			started = true;
		}

		_keeper = new IdleItem();
	}

	static void TearDownTestSuite()
	{
		delete _keeper;
		_keeper = nullptr;
	}

	static IdleItem *_keeper;
};

IdleItem *WorkItemCallbackTest::_keeper = nullptr;

TEST_F(WorkItemCallbackTest, ItemRegisteredBeforeThePublisherRunsOnTheFirstPublication)
{
	TopicItem item{ORB_ID(orb_test)};
	ASSERT_TRUE(item.attached());
	ASSERT_TRUE(item.callback.registerCallback());

	vEDO::Publication<orb_test_s> pub{ORB_ID(orb_test)};
	ASSERT_TRUE(pub.publish(make_record(9)));
	EXPECT_TRUE(vyr_test::wait_for([&] { return item.runs.load() == 1; }));
	EXPECT_EQ(item.records.load(), 1);
	EXPECT_EQ(item.last_val.load(), 9);

	// A publication from an interrupt handler wakes it the same way.
	struct Ctx {
		vEDO::Publication<orb_test_s> *pub;
		bool ok;
	} ctx{&pub, false};
	vyr_run_as_interrupt([](void *arg) {
		Ctx *c = static_cast<Ctx *>(arg);
		c->ok = c->pub->publish(make_record(10));
	}, &ctx);
	EXPECT_TRUE(ctx.ok);
	EXPECT_TRUE(vyr_test::wait_for([&] { return item.runs.load() == 2; }));
	EXPECT_EQ(item.last_val.load(), 10);
	item.callback.unregisterCallback();
}

TEST_F(WorkItemCallbackTest, RequiredUpdatesWakeTheItemEveryNthPublication)
{
	TopicItem item{ORB_ID(orb_test)};
	item.callback.set_required_updates(4);
	ASSERT_TRUE(item.callback.registerCallback());
	vEDO::Publication<orb_test_s> pub{ORB_ID(orb_test)};

	// One second at 1 kHz: the item runs at 250 Hz, each run finding the fourth record.
	const uint64_t start = vyr_clock_us();

	for (int i = 1; i <= 1000; i++) {
		vyr_test_clock_advance(1000);
		ASSERT_TRUE(pub.publish(make_record(i)));

		// Let a run finish before the next record, so that the count is exact.
		ASSERT_TRUE(vyr_test::wait_for([&] { return item.runs.load() == i / 4; })) << i;
	}

	EXPECT_EQ(vyr_clock_us() - start, 1000000u);
	EXPECT_EQ(item.runs.load(), 250);
	EXPECT_EQ(item.records.load(), 250); // a queue of 1 keeps only the latest record
	EXPECT_EQ(item.last_val.load(), 1000);
	item.callback.unregisterCallback();
}

} // namespace
