#include <vyr_platform_common/events.h>

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>

#include <gtest/gtest.h>

#include <string.h>

#include <thread>
#include <vector>

namespace
{

// Published FNV-1a 32-bit test vectors.
static_assert(events::util::hash_32_fnv1a_const("") == 0x811c9dc5u, "FNV-1a of the empty text");
static_assert(events::util::hash_32_fnv1a_const("a") == 0xe40c292cu, "FNV-1a of \"a\"");
static_assert(events::util::hash_32_fnv1a_const("foobar") == 0xbf9cf968u, "FNV-1a of \"foobar\"");

TEST(EventIds, AreComponentAndLow24BitsOfTheNameHash)
{
	struct Case {
		const char *name;
		uint32_t id;
		uint32_t expected;
	};

	const Case cases[] = {
		{"vyr event from its name", events::ID("foobar"), 0x019cf968u},
		{"vyr event of one letter", events::ID("a"), 0x010c292cu},
		{"common component keeps its fixed key", events::make_id(events::Component::common, 1100), 1100u},
		{"key is cut to 24 bits", events::make_id(events::Component::vyr, 0xabcdef12u), 0x01cdef12u},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.id, c.expected);
	}

	// Ids are compile-time constants at the call sites.
	constexpr uint32_t id = events::ID("arming_denied");
	EXPECT_EQ(id >> 24, 1u);
	EXPECT_EQ(id & 0xffffffu, events::util::hash_32_fnv1a_const("arming_denied") & 0xffffffu);
}

TEST(EventIds, LogLevelsPackExternalLowAndInternalHigh)
{
	EXPECT_EQ(events::log_levels(events::LogLevel::Warning, events::LogLevel::Info), 0x64);
	EXPECT_EQ(events::log_levels(events::LogLevel::Emergency, events::LogLevel::Disabled), 0x90);
}

// Every event of this program is sent here, so the sequence starts where the system's does.
TEST(EventSend, NumbersEventsFrom65526AndWrapsAfterTheTenth)
{
	hrt_init();
	ASSERT_EQ(vedo_start(), 0);
	// A descriptor creates the node, so it sees every queued record from the first one on.
	const int fd = orb_subscribe(ORB_ID(event));
	ASSERT_GE(fd, 0);

	const hrt_abstime before = hrt_absolute_time();

	for (int i = 0; i < 11; i++) {
		event_s ev{};
		ev.id = events::ID("test_event");
		ev.arguments[0] = static_cast<uint8_t>(i);
		ev.log_levels = events::log_levels(events::LogLevel::Info, events::LogLevel::Info);
		events::send(ev);
		EXPECT_EQ(ev.event_sequence, static_cast<uint16_t>(65526 + i)) << "the caller's record is numbered";
	}

	std::vector<event_s> got;
	event_s ev;

	bool updated = false;

	while (orb_check(fd, &updated) == 0 && updated && orb_copy(ORB_ID(event), fd, &ev) == 0) {
		got.push_back(ev);
	}

	orb_unsubscribe(fd);

	ASSERT_EQ(got.size(), 11u) << "the topic queues 16 events";
	EXPECT_EQ(got.front().event_sequence, 65526);
	EXPECT_EQ(got[9].event_sequence, 65535);
	EXPECT_EQ(got.back().event_sequence, 0) << "the eleventh event wraps";

	for (size_t i = 0; i < got.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(got[i].id, events::ID("test_event"));
		EXPECT_EQ(got[i].arguments[0], i);
		EXPECT_EQ(got[i].log_levels, 0x66);
		EXPECT_GE(got[i].timestamp, before);
	}

	// Senders on several threads never share or skip a number.
	constexpr int kThreads = 4;
	constexpr int kEach = 200;
	std::vector<std::thread> threads;

	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([] {
			for (int i = 0; i < kEach; i++) {
				event_s e{};
				events::send(e);
			}
		});
	}

	for (std::thread &t : threads) {
		t.join();
	}

	event_s last{};
	events::send(last);
	EXPECT_EQ(last.event_sequence, static_cast<uint16_t>(0 + kThreads * kEach + 1));
}

enum class test_reason_t : uint16_t {
	first = 1,
	second = 0x0204,
};

// After the numbering test: this one sends too.
TEST(EventSend, TypedSendPacksItsArgumentsInOrderWithTheLevelsAndTheId)
{
	vEDO::Subscription sub{ORB_ID(event)};
	event_s got{};

	while (sub.update(&got)) {}

	events::send<uint8_t, float, test_reason_t, int64_t>(events::ID("typed_test_event"),
			{events::LogLevel::Warning, events::LogLevel::Debug}, "{1} {2} {3} {4}", 7, 1.5f,
			test_reason_t::second, -2);
	ASSERT_TRUE(sub.update(&got));
	EXPECT_EQ(got.id, events::ID("typed_test_event"));
	EXPECT_EQ(got.log_levels, 0x74);
	const uint8_t expected[] = {
		7,                      // uint8_t
		0x00, 0x00, 0xc0, 0x3f, // 1.5f
		0x04, 0x02,             // the enumeration's 16 bits
		0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, // -2 in 64 bits
	};
	EXPECT_EQ(memcmp(got.arguments, expected, sizeof(expected)), 0);

	for (size_t i = sizeof(expected); i < sizeof(got.arguments); i++) {
		EXPECT_EQ(got.arguments[i], 0) << "byte " << i;
	}

	// No arguments; one level for both; an event of the common namespace by its key.
	events::send(events::CommonID(1101, "cal_done"), events::LogLevel::Info, "done");
	ASSERT_TRUE(sub.update(&got));
	EXPECT_EQ(got.id, 1101u);
	EXPECT_EQ(got.log_levels, 0x66);
}

} // namespace
