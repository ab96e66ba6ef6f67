/*
 * The store client and its cache against the running store (RAM back end), on the test clock:
 * blocking exchanges with their resends and timeouts, client ids, answers for other clients,
 * the asynchronous operation, and the cache's ring rules.
 */
#include "DatamanClient.hpp"

#include <support/dataman_test_support.h>
#include <support/platform_environment.h>

#include <vyr_common/log.h>

#include <atomic>
#include <thread>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

using dataman_test::dataman;
using dataman_test::LogLines;
using dataman_test::StoreRoot;

namespace
{

constexpr hrt_abstime kLongTimeout = 3600ull * 1000000ull; // never reached while the store answers

mission_item_s waypoint(int n)
{
	mission_item_s item{};
	item.lat = 47. + n;
	item.lon = 8. + n;
	item.altitude = 100.f + static_cast<float>(n);
	item.nav_cmd = 16;
	return item;
}

uint8_t *bytes(void *p) { return static_cast<uint8_t *>(p); }

/* Events counted by the performance counter of this name (the newest one of that name). */
uint64_t perf_count_of(const char *name)
{
	struct Search {
		const char *name;
		uint64_t count;
		bool found;
	} search{name, 0, false};

	perf_iterate_all([](perf_counter_t handle, void *user) {
		Search *s = static_cast<Search *>(user);
		char line[160];
		perf_print_counter_buffer(line, sizeof(line), handle);
		const size_t len = strlen(s->name);

		if (!s->found && strncmp(line, s->name, len) == 0 && line[len] == ':') {
			s->count = perf_event_count(handle);
			s->found = true;
		}
	}, &search);

	EXPECT_TRUE(search.found) << name;
	return search.count;
}

/* Moves the test clock in steps while other threads work, giving them a moment of real time
 * after each step, until done() holds. Every new request seen on the way is passed to seen().
 * With repeat_us, a request is due when none has been seen yet or repeat_us have passed since the
 * last one: the clock then stands still until it comes (or a deadline of real time passes), so a
 * busy host delays a repetition in real time only, never on the test clock. */
template<class Done, class Seen>
void drive_clock(Done done, Seen seen, hrt_abstime step_us, hrt_abstime repeat_us = 0)
{
	vEDO::Subscription requests{ORB_ID(dataman_request)};
	dataman_request_s request;
	bool any_seen = false;
	hrt_abstime last_seen = 0;

	for (int steps = 0; steps < 100000 && !done(); steps++) {
		const bool due = repeat_us != 0 && (!any_seen || hrt_absolute_time() - last_seen >= repeat_us);

		if (vyr_test::wait_for([&] { return requests.updated() || done(); }, due ? 5000 : 2)) {
			while (requests.update(&request)) {
				last_seen = hrt_absolute_time();
				any_seen = true;
				seen(last_seen, request);
			}

			continue;
		}

		vyr_test_clock_advance(step_us);
	}

	ASSERT_TRUE(done());
}

class DatamanClientTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_log_initialize();
		vyr_test_clock_advance(1000);
		ASSERT_EQ(dataman("start -r").status, 0);
	}

	void TearDown() override { dataman_test::stop_store(); }

	StoreRoot _root;
};

TEST(DatamanClientNoStore, RequestsAreSentAgainEvery100MsUntilTheTimeout)
{
	vyr_log_initialize();
	LogLines log;
	std::atomic<bool> done{false};
	uint8_t id = 99;
	bool read_ok = true;
	hrt_abstime started = hrt_absolute_time(), read_started = 0, finished = 0;

	std::thread worker([&] {
		DatamanClient client;
		id = client.clientId();
		read_started = hrt_absolute_time();
		mission_item_s item;
		read_ok = client.readSync(DM_KEY_WAYPOINTS_OFFBOARD_0, 3, bytes(&item), sizeof(item), 1000000);
		finished = hrt_absolute_time();
		done = true;
	});

	std::vector<std::pair<hrt_abstime, dataman_request_s>> sent;
	drive_clock([&] { return done.load(); }, [&](hrt_abstime t, const dataman_request_s & r) { sent.emplace_back(t, r); },
		    5000, 100000);
	worker.join();

	// The constructor asked for an id for 1 s, then went on with id 0.
	EXPECT_EQ(id, DatamanClient::CLIENT_ID_NOT_SET);
	EXPECT_FALSE(read_ok);
	EXPECT_GE(read_started - started, 1000000u);
	EXPECT_GE(finished - read_started, 1000000u);
	EXPECT_LT(finished - read_started, 1500000u);

	for (const uint8_t type : {DM_GET_ID, DM_READ}) {
		SCOPED_TRACE(unsigned(type));
		std::vector<std::pair<hrt_abstime, dataman_request_s>> phase;

		for (const auto &s : sent) {
			if (s.second.request_type == type) { phase.push_back(s); }
		}

		// The first request and one repetition per 100 ms, every one the same record. (The clock
		// moves in 5 ms steps and waits at each due repetition, so one comes at most a step late,
		// never early.)
		ASSERT_GE(phase.size(), 6u);
		EXPECT_LE(phase.size(), 11u);

		for (size_t i = 1; i < phase.size(); i++) {
			EXPECT_EQ(memcmp(&phase[i].second, &phase[0].second, sizeof(dataman_request_s)), 0) << i;
			EXPECT_GE(phase[i].first - phase[i - 1].first, 100000u) << i;
			EXPECT_LE(phase[i].first - phase[i - 1].first, 200000u) << i;
		}

		EXPECT_EQ(phase[0].second.client_id, 0);
	}

	EXPECT_TRUE(log.wait_for_line("[dataman_client] timeout after 1000 ms!"));
	EXPECT_TRUE(log.wait_for_line("[dataman_client] Failed to get client ID!"));
}

TEST_F(DatamanClientTest, BlockingWriteReadAndClearWithAnIdFromTheStore)
{
	DatamanClient client;
	DatamanClient other;
	EXPECT_NE(client.clientId(), DatamanClient::CLIENT_ID_NOT_SET);
	EXPECT_EQ(other.clientId(), client.clientId() + 1);

	const mission_item_s item = waypoint(1);
	ASSERT_TRUE(client.writeSync(DM_KEY_WAYPOINTS_OFFBOARD_1, 17, bytes(const_cast<mission_item_s *>(&item)), sizeof(item),
				     kLongTimeout));
	mission_item_s back{};
	ASSERT_TRUE(other.readSync(DM_KEY_WAYPOINTS_OFFBOARD_1, 17, bytes(&back), sizeof(back), kLongTimeout));
	EXPECT_EQ(memcmp(&back, &item, sizeof(item)), 0);

	// A store failure is false (with its log line), not a timeout.
	LogLines log;
	EXPECT_FALSE(client.readSync(DM_KEY_WAYPOINTS_OFFBOARD_1, 500, bytes(&back), sizeof(back), kLongTimeout));
	EXPECT_TRUE(log.wait_for_line("readSync failed! status=3, item=7, index=500, length=56"));
	EXPECT_FALSE(client.writeSync(DM_KEY_WAYPOINTS_OFFBOARD_1, 500, bytes(&back), sizeof(back), kLongTimeout));
	EXPECT_TRUE(log.wait_for_line("writeSync failed! status=4, item=7, index=500, length=56"));

	ASSERT_TRUE(client.clearSync(DM_KEY_WAYPOINTS_OFFBOARD_1, kLongTimeout));
	ASSERT_TRUE(other.readSync(DM_KEY_WAYPOINTS_OFFBOARD_1, 17, bytes(&back), sizeof(back), kLongTimeout));
	const mission_item_s empty{};
	EXPECT_EQ(memcmp(&back, &empty, sizeof(empty)), 0);
}

TEST_F(DatamanClientTest, AClientGoingAwayLeavesTheOthersHeard)
{
	DatamanClient staying;
	{
		DatamanClient leaving;
	}

	// The request topic is still advertised, so the store still sees the remaining client.
	ASSERT_EQ(orb_exists(ORB_ID(dataman_request), 0), 0);
	mission_item_s item = waypoint(3);
	ASSERT_TRUE(staying.writeSync(DM_KEY_WAYPOINTS_OFFBOARD_0, 3, bytes(&item), sizeof(item), kLongTimeout));
}

TEST_F(DatamanClientTest, ALengthAboveTheCapacityFailsAtOnceAndSendsNothing)
{
	DatamanClient client;
	vEDO::Subscription requests{ORB_ID(dataman_request)};
	dataman_request_s old;
	requests.update(&old);
	LogLines log;

	uint8_t buffer[64] {};
	EXPECT_FALSE(client.readSync(DM_KEY_MISSION_STATE, 0, buffer, 41, kLongTimeout));
	EXPECT_TRUE(log.wait_for_line("[dataman_client] Length  41 can't fit in data size for item  8"));
	EXPECT_FALSE(client.writeSync(DM_KEY_FENCE_POINTS_0, 0, buffer, 33, kLongTimeout));
	EXPECT_FALSE(client.readAsync(DM_KEY_SAFE_POINTS_STATE, 0, buffer, 9));
	EXPECT_FALSE(requests.updated());
}

TEST_F(DatamanClientTest, TwoClientsOnTwoThreadsEachGetTheirOwnRecords)
{
	{
		DatamanClient writer;

		for (int i = 0; i < 2; i++) {
			mission_item_s item = waypoint(i);
			ASSERT_TRUE(writer.writeSync(DM_KEY_WAYPOINTS_OFFBOARD_0, i, bytes(&item), sizeof(item), kLongTimeout));
		}
	}

	constexpr int kReads = 40;
	std::atomic<int> finished{0};
	std::atomic<int> wrong{0};
	std::atomic<int> failed{0};

	// Built here, one after the other: two id requests sent in the same microsecond could not
	// be told apart (an id-less client knows its answer by its send time).
	DatamanClient clients[2];
	EXPECT_NE(clients[0].clientId(), clients[1].clientId());

	auto reader = [&](int index) {
		DatamanClient &client = clients[index];
		const mission_item_s expected = waypoint(index);

		for (int n = 0; n < kReads; n++) {
			mission_item_s item{};

			if (!client.readSync(DM_KEY_WAYPOINTS_OFFBOARD_0, index, bytes(&item), sizeof(item), kLongTimeout)) {
				failed++;

			} else if (memcmp(&item, &expected, sizeof(item)) != 0) {
				wrong++;
			}
		}

		finished++;
	};

	std::thread a(reader, 0);
	std::thread b(reader, 1);
	// Requests or answers overwritten on the one-record topics are made good by the resends.
	drive_clock([&] { return finished.load() == 2; }, [](hrt_abstime, const dataman_request_s &) {}, 100000);
	a.join();
	b.join();
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_EQ(failed.load(), 0);
}

TEST_F(DatamanClientTest, AsynchronousReadOneAtATimeWithResendsAndAbort)
{
	DatamanClient client;
	mission_stats_entry_s stats{1234, 5, DM_KEY_FENCE_POINTS_1, 0};
	ASSERT_TRUE(client.writeSync(DM_KEY_FENCE_POINTS_STATE, 0, bytes(&stats), sizeof(stats), kLongTimeout));

	mission_stats_entry_s read{};
	bool success = true;
	EXPECT_FALSE(client.lastOperationCompleted(success));
	EXPECT_FALSE(success);
	ASSERT_TRUE(client.readAsync(DM_KEY_FENCE_POINTS_STATE, 0, bytes(&read), sizeof(read)));
	uint8_t other[8];
	EXPECT_FALSE(client.readAsync(DM_KEY_SAFE_POINTS_STATE, 0, other, sizeof(other)));

	ASSERT_TRUE(vyr_test::wait_for([&] {
		client.update();
		return client.lastOperationCompleted(success);
	}));
	EXPECT_TRUE(success);
	EXPECT_EQ(memcmp(&read, &stats, sizeof(stats)), 0);

	// A failed read completes with success false.
	mission_item_s item;
	ASSERT_TRUE(client.readAsync(DM_KEY_WAYPOINTS_OFFBOARD_0, 777, bytes(&item), sizeof(item)));
	ASSERT_TRUE(vyr_test::wait_for([&] {
		client.update();
		return client.lastOperationCompleted(success);
	}));
	EXPECT_FALSE(success);

	// Aborted: a new operation can start at once, and the answer to the old one is not taken
	// for it (it would bring the fence statistics into the empty safe-point record).
	ASSERT_TRUE(client.readAsync(DM_KEY_FENCE_POINTS_STATE, 0, bytes(&read), sizeof(read)));
	client.abortCurrentOperation();
	EXPECT_FALSE(client.lastOperationCompleted(success));
	mission_stats_entry_s safe_points{};
	ASSERT_TRUE(client.readAsync(DM_KEY_SAFE_POINTS_STATE, 0, bytes(&safe_points), sizeof(safe_points)));
	ASSERT_TRUE(vyr_test::wait_for([&] {
		client.update();
		return client.lastOperationCompleted(success);
	}));
	EXPECT_TRUE(success);
	EXPECT_EQ(safe_points.opaque_id, 0u);
	EXPECT_EQ(safe_points.num_items, 0);

	// Without a store, a read is sent again after 100 ms, a clear only after 1 s.
	dataman_test::stop_store();
	vEDO::Subscription requests{ORB_ID(dataman_request)};
	dataman_request_s request;
	requests.update(&request);

	ASSERT_TRUE(client.readAsync(DM_KEY_FENCE_POINTS_STATE, 0, bytes(&read), sizeof(read)));
	ASSERT_TRUE(requests.update(&request));
	const hrt_abstime first_sent = request.timestamp;
	vyr_test_clock_advance(100000);
	client.update();
	EXPECT_FALSE(requests.updated()) << "sent again after exactly 100 ms";
	vyr_test_clock_advance(1);
	client.update();
	ASSERT_TRUE(requests.update(&request));
	EXPECT_EQ(request.timestamp, first_sent + 100001);
	EXPECT_EQ(request.request_type, DM_READ);
	EXPECT_EQ(request.client_id, client.clientId());
	client.abortCurrentOperation();

	ASSERT_TRUE(client.clearAsync(DM_KEY_SAFE_POINTS_1));
	ASSERT_TRUE(requests.update(&request));
	vyr_test_clock_advance(500000);
	client.update();
	EXPECT_FALSE(requests.updated());
	vyr_test_clock_advance(500001);
	client.update();
	ASSERT_TRUE(requests.update(&request));
	EXPECT_EQ(request.request_type, DM_CLEAR);
	EXPECT_EQ(request.item, DM_KEY_SAFE_POINTS_1);
	client.abortCurrentOperation();

	ASSERT_EQ(dataman("start -r").status, 0); // for TearDown
}

TEST_F(DatamanClientTest, CacheLoadsInTheBackgroundAndAnswersWithoutWaiting)
{
	{
		DatamanClient writer;

		for (int i = 0; i < 6; i++) {
			mission_item_s item = waypoint(i);
			ASSERT_TRUE(writer.writeSync(DM_KEY_WAYPOINTS_OFFBOARD_0, i, bytes(&item), sizeof(item), kLongTimeout));
		}
	}

	DatamanCache cache("test_dm_cache_miss", 3);
	EXPECT_EQ(cache.size(), 3u);
	mission_item_s item{};

	// Queued only: a pure lookup misses, and a record is queued once.
	EXPECT_TRUE(cache.load(DM_KEY_WAYPOINTS_OFFBOARD_0, 0));
	EXPECT_FALSE(cache.load(DM_KEY_WAYPOINTS_OFFBOARD_0, 0));
	EXPECT_TRUE(cache.isLoading());
	EXPECT_FALSE(cache.loadWait(DM_KEY_WAYPOINTS_OFFBOARD_0, 0, bytes(&item), sizeof(item), 0));
	EXPECT_TRUE(cache.load(DM_KEY_WAYPOINTS_OFFBOARD_0, 1));
	EXPECT_TRUE(cache.load(DM_KEY_WAYPOINTS_OFFBOARD_0, 2));
	EXPECT_FALSE(cache.load(DM_KEY_WAYPOINTS_OFFBOARD_0, 3)) << "every entry is filled and not yet passed";

	ASSERT_TRUE(vyr_test::wait_for([&] {
		cache.update();
		return !cache.isLoading();
	}));

	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(cache.loadWait(DM_KEY_WAYPOINTS_OFFBOARD_0, i, bytes(&item), sizeof(item), 0)) << i;
		const mission_item_s expected = waypoint(i);
		EXPECT_EQ(memcmp(&item, &expected, sizeof(item)), 0) << i;
	}

	EXPECT_FALSE(cache.load(DM_KEY_WAYPOINTS_OFFBOARD_0, 1)) << "already loaded";
	EXPECT_EQ(perf_count_of("test_dm_cache_miss"), 0u);

	// Passed entries are reused in ring order: the oldest (index 0) goes first.
	EXPECT_TRUE(cache.load(DM_KEY_WAYPOINTS_OFFBOARD_0, 3));
	ASSERT_TRUE(vyr_test::wait_for([&] {
		cache.update();
		return !cache.isLoading();
	}));
	EXPECT_TRUE(cache.loadWait(DM_KEY_WAYPOINTS_OFFBOARD_0, 3, bytes(&item), sizeof(item), 0));
	EXPECT_FALSE(cache.loadWait(DM_KEY_WAYPOINTS_OFFBOARD_0, 0, bytes(&item), sizeof(item), 0));

	// With a timeout, a record not in the cache is read directly: one miss, then cached.
	EXPECT_TRUE(cache.loadWait(DM_KEY_WAYPOINTS_OFFBOARD_0, 5, bytes(&item), sizeof(item), kLongTimeout));
	const mission_item_s fifth = waypoint(5);
	EXPECT_EQ(memcmp(&item, &fifth, sizeof(item)), 0);
	EXPECT_EQ(perf_count_of("test_dm_cache_miss"), 1u);
	EXPECT_TRUE(cache.loadWait(DM_KEY_WAYPOINTS_OFFBOARD_0, 5, bytes(&item), sizeof(item), 0));
	EXPECT_EQ(perf_count_of("test_dm_cache_miss"), 1u);

	// A write goes through and refreshes the cached copy.
	mission_item_s changed = waypoint(50);
	ASSERT_TRUE(cache.writeWait(DM_KEY_WAYPOINTS_OFFBOARD_0, 3, bytes(&changed), sizeof(changed), kLongTimeout));
	ASSERT_TRUE(cache.loadWait(DM_KEY_WAYPOINTS_OFFBOARD_0, 3, bytes(&item), sizeof(item), 0));
	EXPECT_EQ(memcmp(&item, &changed, sizeof(item)), 0);
	DatamanClient check;
	ASSERT_TRUE(check.readSync(DM_KEY_WAYPOINTS_OFFBOARD_0, 3, bytes(&item), sizeof(item), kLongTimeout));
	EXPECT_EQ(memcmp(&item, &changed, sizeof(item)), 0);

	// A length above the capacity is refused.
	LogLines log;
	EXPECT_FALSE(cache.loadWait(DM_KEY_FENCE_POINTS_STATE, 0, bytes(&item), 9, kLongTimeout));
	EXPECT_TRUE(log.wait_for_line("[dataman_client] Length 9 can't fit in data size for item 5"));
}

TEST_F(DatamanClientTest, CacheInvalidateResizeAndFailedLoads)
{
	DatamanCache cache("test_dm_cache_miss_2", 2);
	vEDO::Subscription requests{ORB_ID(dataman_request)};
	dataman_request_s request;
	requests.update(&request);

	// After invalidate, update sends nothing until the next load.
	EXPECT_TRUE(cache.load(DM_KEY_WAYPOINTS_OFFBOARD_0, 0));
	cache.invalidate();
	EXPECT_FALSE(cache.isLoading());

	for (int i = 0; i < 5; i++) {
		cache.update();
	}

	EXPECT_FALSE(requests.updated());

	// A record that cannot be read is logged and skipped; the next one still loads.
	LogLines log;
	EXPECT_TRUE(cache.load(DM_KEY_WAYPOINTS_OFFBOARD_0, 600));
	EXPECT_TRUE(cache.load(DM_KEY_WAYPOINTS_OFFBOARD_0, 1));
	ASSERT_TRUE(vyr_test::wait_for([&] {
		cache.update();
		return !cache.isLoading();
	}));
	EXPECT_TRUE(log.wait_for_line("[dataman_client] Caching: item 6, index 600, status 3"));
	mission_item_s item;
	EXPECT_TRUE(cache.loadWait(DM_KEY_WAYPOINTS_OFFBOARD_0, 1, bytes(&item), sizeof(item), 0));
	EXPECT_FALSE(cache.loadWait(DM_KEY_WAYPOINTS_OFFBOARD_0, 600, bytes(&item), sizeof(item), 0));

	// Growing keeps the loaded entries; a cache of no entries refuses everything.
	cache.invalidate();
	cache.resize(5);
	EXPECT_EQ(cache.size(), 5u);

	for (uint32_t i = 0; i < 5; i++) {
		EXPECT_TRUE(cache.load(DM_KEY_WAYPOINTS_OFFBOARD_0, i)) << i;
	}

	cache.invalidate();
	cache.resize(0);
	EXPECT_FALSE(cache.load(DM_KEY_WAYPOINTS_OFFBOARD_0, 0));
	EXPECT_FALSE(cache.loadWait(DM_KEY_WAYPOINTS_OFFBOARD_0, 0, bytes(&item), sizeof(item), kLongTimeout));
	cache.update();
	EXPECT_FALSE(cache.isLoading());
}

} // namespace
