// Message bus core: nodes, the registry and the plain orb_* functions.

#include "vEDO_test_support.h"

#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/orb_test.h>
#include <vEDO/topics/orb_test_medium.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/vehicle_command.h>

#include <vyr/fs.h>
#include <vyr/irq.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>


using vedo_test::BusTest;
using vyr_test::StdoutCapture;

namespace
{

// Every record starts with its uint64 timestamp; the tests put a sequence number there.
struct alignas(8) AnyRecord {
	// The bus copies the topic's o_size bytes out of or into this buffer, so a topic used with it
	// must not have a record larger than 128 bytes.
	uint8_t bytes[128];
};

// Builds a zeroed record whose first eight bytes are the sequence number and publishes it through
// the given handle. The result is true when orb_publish() returns 0, so callers can assert on it
// directly.
bool publish_seq(const orb_metadata *meta, orb_advert_t handle, uint64_t seq)
{
	AnyRecord rec{};
	memcpy(rec.bytes, &seq, sizeof(seq));
	return orb_publish(meta, handle, &rec) == 0;
}

// Reads back what publish_seq() stored. The memcpy avoids accessing the byte array through a
// uint64_t pointer.
uint64_t seq_of(const AnyRecord &rec)
{
	uint64_t seq;
	memcpy(&seq, rec.bytes, sizeof(seq));
	return seq;
}

// Reads every new record, oldest first, until none is new.
std::vector<uint64_t> read_all(vEDO::Subscription &sub)
{
	std::vector<uint64_t> seen;
	AnyRecord rec{};

	// Each successful update() takes one record, so the loop also leaves the subscription with
	// nothing new; callers rely on this when they check updated() afterwards.
	while (sub.update(&rec)) {
		seen.push_back(seq_of(rec));

		// The check follows the push, so a runaway read ends with 101 entries. The longest list
		// expected of a single call has 16, so the comparison in the caller then fails instead of
		// the test hanging.
		if (seen.size() > 100) {
			break; // a broken reader would never stop
		}
	}

	return seen;
}

// Both ends are included: range(12, 19) gives eight numbers. A first above last gives an empty
// list, and last must stay below UINT64_MAX or the loop condition would never become false.
std::vector<uint64_t> range(uint64_t first, uint64_t last)
{
	std::vector<uint64_t> v;

	for (uint64_t i = first; i <= last; i++) {
		v.push_back(i);
	}

	return v;
}

// The fixture already has the bus running when the body begins, so this single call is the second
// start. It must report success and print just the warning.
TEST_F(BusTest, StartingTwiceWarnsAndSucceeds)
{
	StdoutCapture console;
	EXPECT_EQ(vedo_start(), 0);
	EXPECT_EQ(console.text(), "WARN  [vEDO] already loaded\n");
}

// A plain TEST without the BusTest fixture, so no set-up starts the bus here.
TEST(BusNotStarted, StatusAndFunctionsFailCleanly)
{
	// Earlier tests in the same process may have left a manager behind; without this reset the
	// result would depend on the order the tests run in.
	vEDO::ManagerTestAccess::reset();
	StdoutCapture console;
	EXPECT_EQ(vedo_status(), -1);
	EXPECT_EQ(console.text(), "INFO  [vEDO] vedo is not running\n");

	// Cleared first because a successful call need not touch errno. The check below accepts any
	// non-zero code, as the exact one is not part of what is tested.
	errno = 0;
	EXPECT_EQ(orb_advertise(ORB_ID(orb_test), nullptr), nullptr);
	EXPECT_NE(errno, 0);
	EXPECT_EQ(orb_subscribe(ORB_ID(orb_test)), -1);
	EXPECT_EQ(orb_exists(ORB_ID(orb_test), 0), -1);

	// Constructing a subscription without a running bus must work; it simply stays unattached, and
	// both queries answer false.
	vEDO::Subscription sub(ORB_ID(orb_test));
	EXPECT_FALSE(sub.subscribe());
	EXPECT_FALSE(sub.updated());
}

// For a queue of length q and n publications the reader must get the last min(q, n) records. With
// q = 8 and n = 20, numbered 0 to 19, that is 12 to 19.
TEST_F(BusTest, QueuedTopicsKeepTheLatestRecordsOldestFirst)
{
	struct Case {
		const char *name;
		const orb_metadata *meta;
		uint64_t publications;
		std::vector<uint64_t> expected;
	};

	// The bus is not restarted between cases, so each row needs a topic of its own; a reused one
	// would already hold records and fail the check that nothing is new.
	const Case cases[] = {
		{"queue 1, two records: only the newer", ORB_ID(orb_test), 2, {1}},
		{"queue 8, twenty records: the last eight", ORB_ID(sensor_accel), 20, range(12, 19)},
		{"queue 8, exactly eight records: all", ORB_ID(sensor_gyro), 8, range(0, 7)},
		{"queue 16, twenty records: the last sixteen", ORB_ID(orb_test_medium_queue), 20, range(4, 19)},
		{"queue 16, five records: all", ORB_ID(orb_test_medium), 5, range(0, 4)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		orb_advert_t handle = orb_advertise(c.meta, nullptr);
		ASSERT_NE(handle, nullptr);
		// Made before the first publication, so all records count as new to it and only the queue
		// length limits what it can read.
		vEDO::Subscription sub(c.meta);
		ASSERT_TRUE(sub.valid());
		EXPECT_FALSE(sub.updated()); // advertised, nothing written yet

		for (uint64_t i = 0; i < c.publications; i++) {
			ASSERT_TRUE(publish_seq(c.meta, handle, i));
		}

		EXPECT_EQ(read_all(sub), c.expected);
		EXPECT_FALSE(sub.updated());

		// Nothing new: copy() hands out the latest record again, update() nothing.
		AnyRecord rec{};
		EXPECT_TRUE(sub.copy(&rec));
		// Numbering starts at 0, so the latest record carries publications - 1, for example 19
		// after twenty.
		EXPECT_EQ(seq_of(rec), c.publications - 1);
		EXPECT_FALSE(sub.update(&rec));
	}
}

// Compares two subscriptions to one topic: one constructed before the node exists, which attaches
// at a later query, and one constructed after the burst, which starts at the latest record.
TEST_F(BusTest, ASubscriptionThatWaitedForItsTopicReadsEveryRecordStillKept)
{
	// The records come before the waiting subscription's first query: a burst of texts from the
	// publisher that creates the topic. One made after them takes only the latest as new.
	struct Case {
		const char *name;
		const orb_metadata *meta;
		uint64_t publications;
		std::vector<uint64_t> waiting_reads;
		std::vector<uint64_t> late_reads;
	};

	const Case cases[] = {
		{"queue 16, three records: all", ORB_ID(orb_test_medium_queue), 3, range(0, 2), {2}},
		{"queue 16, twenty records: the sixteen kept", ORB_ID(orb_test_medium_queue_poll), 20, range(4, 19), {19}},
		{"queue 1, two records: the newer", ORB_ID(orb_test), 2, {1}, {1}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vEDO::Subscription waiting(c.meta);
		// Shows that the node does not exist yet. This holds only while no two rows share a topic,
		// since nodes stay on the bus from one row to the next.
		ASSERT_FALSE(waiting.valid());
		orb_advert_t handle = orb_advertise(c.meta, nullptr);
		ASSERT_NE(handle, nullptr);

		for (uint64_t i = 0; i < c.publications; i++) {
			ASSERT_TRUE(publish_seq(c.meta, handle, i));
		}

		vEDO::Subscription late(c.meta);
		ASSERT_TRUE(late.valid());
		// Nothing may query the waiting subscription between the advertise and this read, or it
		// would attach earlier and the case would no longer be the one described. With twenty
		// records in a queue of 16 it gets 4 to 19, the late one just 19.
		EXPECT_EQ(read_all(waiting), c.waiting_reads);
		EXPECT_EQ(read_all(late), c.late_reads);
	}
}

// Starts the 32-bit generation counter shortly before its maximum, so that the publications carry
// it through zero. Reading must then depend on differences between generations, not on which
// number is larger.
TEST_F(BusTest, QueuedReadsStayInOrderWhenTheGenerationCounterWraps)
{
	struct Case {
		const char *name;
		const orb_metadata *meta;
		uint32_t start_generation;
		uint64_t publications;
		bool read_after_each;
		std::vector<uint64_t> expected;
	};

	// The fourth row starts at 2^32 - 8 and publishes eight records, so the counter ends at
	// exactly 0 with the ring full. In the third, 40 records pass through a ring of 16, leaving 24
	// to 39.
	const Case cases[] = {
		{"queue 16, reader keeps up", ORB_ID(orb_test_medium_wrap_around), UINT32_MAX - 3, 10, true, range(0, 9)},
		{"queue 16, reader behind within the ring", ORB_ID(orb_test_medium_multi), UINT32_MAX - 5, 12, false, range(0, 11)},
		{"queue 16, reader behind by more than the ring", ORB_ID(orb_test_medium_queue_poll), UINT32_MAX - 10, 40, false, range(24, 39)},
		{"queue 8, ring full exactly at the wrap", ORB_ID(sensor_accel), UINT32_MAX - 7, 8, false, range(0, 7)},
		{"queue 1, reader keeps up", ORB_ID(orb_test), UINT32_MAX - 1, 4, true, range(0, 3)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		orb_advert_t handle = orb_advertise(c.meta, nullptr);
		ASSERT_NE(handle, nullptr);
		// Must come before the subscription is made and before the first record, so that node and
		// reader start from the same count.
		vEDO::DeviceNodeTestAccess::set_generation(handle, c.start_generation);
		vEDO::Subscription sub(c.meta);
		ASSERT_TRUE(sub.valid());

		std::vector<uint64_t> seen;

		for (uint64_t i = 0; i < c.publications; i++) {
			ASSERT_TRUE(publish_seq(c.meta, handle, i));

			// Reading after each publication keeps the reader at most one record behind, so even
			// the queue of length 1 loses nothing.
			if (c.read_after_each) {
				const std::vector<uint64_t> got = read_all(sub);
				seen.insert(seen.end(), got.begin(), got.end());
			}
		}

		// Takes what is left. For rows that read after each publication this should be empty; a
		// record handed out twice would show up as an extra entry in the list.
		const std::vector<uint64_t> got = read_all(sub);
		seen.insert(seen.end(), got.begin(), got.end());
		EXPECT_EQ(seen, c.expected);
		// The sum is computed in 64 bits because publications is a uint64_t, so the cast is what
		// applies the wrap: UINT32_MAX - 3 plus 10 is 4294967302, which becomes 6.
		EXPECT_EQ(vEDO::DeviceNodeTestAccess::generation(handle), static_cast<uint32_t>(c.start_generation + c.publications));
		EXPECT_FALSE(sub.updated());
	}
}

// Fills all instances of one topic, checks that one more is refused both by the orb function and
// by the registry, then frees one in the middle and takes it again.
TEST_F(BusTest, MultiInstanceAdvertisersTakeTheNextFreeInstanceUpToTen)
{
	orb_advert_t handles[ORB_MULTI_MAX_INSTANCES];

	for (int i = 0; i < ORB_MULTI_MAX_INSTANCES; i++) {
		// Starts at -1 so that the check for instance 0 cannot pass on a value the call never
		// wrote.
		int instance = -1;
		handles[i] = orb_advertise_multi(ORB_ID(sensor_accel), nullptr, &instance);
		ASSERT_NE(handles[i], nullptr);
		EXPECT_EQ(instance, i);
	}

	EXPECT_EQ(orb_group_count(ORB_ID(sensor_accel)), ORB_MULTI_MAX_INSTANCES);

	{
		// The capture lives in its own block so that it holds the output of this one refused call.
		StdoutCapture console;
		int instance = -1;
		errno = 0;
		EXPECT_EQ(orb_advertise_multi(ORB_ID(sensor_accel), nullptr, &instance), nullptr);
		EXPECT_EQ(errno, ENOMEM);
		EXPECT_EQ(console.text(), "ERROR [vEDO] sensor_accel advertise failed (" + std::to_string(ENOMEM) + ")\n");
	}

	// The registry itself: no instance past the last.
	int instance = ORB_MULTI_MAX_INSTANCES;
	// The registry returns the negative error code itself, while the orb function above returns
	// null and leaves the positive code in errno.
	EXPECT_EQ(vEDO::ManagerTestAccess::master()->advertise(ORB_ID(sensor_accel), true, &instance), -ENOMEM);

	// A given-up instance is taken again by the next multi-instance advertiser.
	EXPECT_EQ(orb_unadvertise(handles[3]), 0);
	instance = -1;
	// Getting the old handle back shows that the node outlives its advertiser and is reused.
	// Instance 3 is the only free one at this point, so no other can be chosen.
	EXPECT_EQ(orb_advertise_multi(ORB_ID(sensor_accel), nullptr, &instance), handles[3]);
	EXPECT_EQ(instance, 3);
}

// A node may be created by either side. These steps subscribe first and advertise afterwards, and
// check that both ends meet on the same node.
TEST_F(BusTest, PlainAdvertisersShareInstanceZeroAndTakeOverASubscribersNode)
{
	// A subscriber creates the node before anybody advertises.
	const int fd = orb_subscribe(ORB_ID(orb_test));
	ASSERT_GE(fd, 0);
	// The subscription has created the node, yet orb_exists() reports advertised instances, so it
	// still answers -1. The typed subscription below shows the same difference between valid() and
	// advertised().
	EXPECT_EQ(orb_exists(ORB_ID(orb_test), 0), -1);
	vEDO::Subscription sub(ORB_ID(orb_test));
	EXPECT_TRUE(sub.valid());
	EXPECT_FALSE(sub.advertised());

	orb_test_s rec{};
	rec.val = 7;
	orb_advert_t first = orb_advertise(ORB_ID(orb_test), &rec);
	ASSERT_NE(first, nullptr);
	// A second plain advertiser gets the same handle rather than another instance, which is why
	// the group count stays at 1.
	EXPECT_EQ(orb_advertise(ORB_ID(orb_test), nullptr), first);
	EXPECT_EQ(orb_exists(ORB_ID(orb_test), 0), 0);
	EXPECT_EQ(orb_group_count(ORB_ID(orb_test)), 1);

	// The subscriber attached before the publisher sees the first record.
	orb_test_s got{};
	EXPECT_TRUE(sub.update(&got));
	EXPECT_EQ(got.val, 7);
	EXPECT_EQ(orb_copy(ORB_ID(orb_test), fd, &got), 0);
	EXPECT_EQ(got.val, 7);
	EXPECT_EQ(orb_unsubscribe(fd), 0);

	// A multi-instance advertiser takes an instance that was only subscribed ...
	const int gyro_fd = orb_subscribe_multi(ORB_ID(sensor_gyro), 0);
	ASSERT_GE(gyro_fd, 0);
	vEDO::PublicationMulti<sensor_gyro_s> gyro_pub{ORB_ID(sensor_gyro)};
	EXPECT_EQ(gyro_pub.get_instance(), 0);

	// ... and a subscriber of a given instance stays on it.
	const int accel_fd = orb_subscribe_multi(ORB_ID(sensor_accel), 4);
	ASSERT_GE(accel_fd, 0);
	// Subscribing to instance 4 creates that node alone; the lower instances are not filled in.
	EXPECT_TRUE(vEDO::Manager::orb_device_node_exists(ORB_ID::sensor_accel, 4));
	EXPECT_FALSE(vEDO::Manager::orb_device_node_exists(ORB_ID::sensor_accel, 0));
	EXPECT_EQ(orb_unsubscribe(gyro_fd), 0);
	EXPECT_EQ(orb_unsubscribe(accel_fd), 0);
}

// Sets up instances 0 to 2 as advertised and instance 3 as merely subscribed, so that a node which
// exists can be told apart from one that has a publisher.
TEST_F(BusTest, ExistsAndGroupCountSeeOnlyAdvertisedInstances)
{
	orb_advert_t handles[3];

	for (int i = 0; i < 3; i++) {
		int instance = -1;
		handles[i] = orb_advertise_multi(ORB_ID(sensor_accel), nullptr, &instance);
		ASSERT_EQ(instance, i);
	}

	const int fd = orb_subscribe_multi(ORB_ID(sensor_accel), 3);
	ASSERT_GE(fd, 0);
	static const orb_metadata no_topic{"no_topic", 16, 16, 0, static_cast<uint16_t>(ORB_ID::INVALID), 1};

	struct Case {
		const char *name;
		const orb_metadata *meta;
		int instance;
		int expected;
	};

	const Case cases[] = {
		{"advertised instance 0", ORB_ID(sensor_accel), 0, 0},
		{"advertised instance 2", ORB_ID(sensor_accel), 2, 0},
		{"instance only subscribed", ORB_ID(sensor_accel), 3, -1},
		{"instance never created", ORB_ID(sensor_accel), 5, -1},
		{"instance above the last", ORB_ID(sensor_accel), ORB_MULTI_MAX_INSTANCES, -1},
		{"negative instance", ORB_ID(sensor_accel), -1, -1},
		{"other topic", ORB_ID(sensor_gyro), 0, -1},
		{"null topic", nullptr, 0, -1},
		{"invalid topic id", &no_topic, 0, -1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(orb_exists(c.meta, c.instance), c.expected);
	}

	// Instance 3 has a node but no advertiser, so it does not add to the count of three.
	EXPECT_EQ(orb_group_count(ORB_ID(sensor_accel)), 3);
	EXPECT_EQ(orb_group_count(ORB_ID(sensor_gyro)), 0);
	EXPECT_EQ(orb_group_count(nullptr), 0);

	// A gap ends the group; advertising the instance again closes it.
	ASSERT_EQ(orb_unadvertise(handles[1]), 0);
	EXPECT_EQ(orb_exists(ORB_ID(sensor_accel), 1), -1);
	// Counting goes up from instance 0 and stops at the first one not advertised. With 1 given up,
	// instance 2 is still advertised but no longer counted, which leaves 1.
	EXPECT_EQ(orb_group_count(ORB_ID(sensor_accel)), 1);
	int instance = -1;
	// The lowest instance without an advertiser is taken, so this gets 1 back and not 3, which is
	// also free.
	EXPECT_EQ(orb_advertise_multi(ORB_ID(sensor_accel), nullptr, &instance), handles[1]);
	EXPECT_EQ(orb_group_count(ORB_ID(sensor_accel)), 3);
	EXPECT_EQ(orb_unsubscribe(fd), 0);
}

TEST_F(BusTest, DevicePathsLongerThanTheBufferAreRefused)
{
	// "/obj/" + name + one digit + terminator must fit 64 bytes: names of up to 57 characters.
	static const std::string fits(57, 'a');
	// With 58 characters the path needs 5 + 58 + 1 + 1 = 65 bytes, one more than the buffer holds.
	// The string is static, so the c_str() pointer in the metadata stays valid after the test
	// returns.
	static const std::string too_long(58, 'b');
	static const orb_metadata fits_meta{fits.c_str(), 16, 16, 0, static_cast<uint16_t>(ORB_ID::orb_test), 1};
	static const orb_metadata long_meta{too_long.c_str(), 16, 16, 0, static_cast<uint16_t>(ORB_ID::orb_test), 1};

	struct Case {
		const char *name;
		const orb_metadata *meta;
		int instance;
		int expected;
		const char *path;
	};

	const std::string fits_path = "/obj/" + fits + "9";
	const Case cases[] = {
		{"longest name that fits", &fits_meta, 9, 0, fits_path.c_str()},
		{"one character more", &long_meta, 0, -ENAMETOOLONG, nullptr},
		{"sensor_accel instance 1", ORB_ID(sensor_accel), 1, 0, "/obj/sensor_accel1"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		char path[ORB_MAXPATH];
		EXPECT_EQ(vEDO::node_mkpath(path, c.meta, &c.instance), c.expected);

		// For the refused name the contents of the buffer are not checked, only the error code.
		if (c.path != nullptr) {
			EXPECT_STREQ(path, c.path);
		}
	}

	char path[ORB_MAXPATH];
	// A null instance pointer means instance 0.
	EXPECT_EQ(vEDO::node_mkpath(path, ORB_ID(orb_test), nullptr), 0);
	EXPECT_STREQ(path, "/obj/orb_test0");

	// Advertising and subscribing fail the same way, and nothing is left behind.
	StdoutCapture console;
	errno = 0;
	EXPECT_EQ(orb_advertise(&long_meta, nullptr), nullptr);
	EXPECT_EQ(errno, ENAMETOOLONG);
	int instance = 0;
	errno = 0;
	EXPECT_EQ(orb_advertise_multi(&long_meta, nullptr, &instance), nullptr);
	EXPECT_EQ(errno, ENAMETOOLONG);
	errno = 0;
	EXPECT_EQ(orb_subscribe(&long_meta), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	// The long name borrows the id of orb_test, so a node left behind by one of the refused calls
	// would be found under that id.
	EXPECT_FALSE(vEDO::Manager::orb_device_node_exists(ORB_ID::orb_test, 0));
	const std::string line = "ERROR [vEDO] " + too_long + " advertise failed (" + std::to_string(ENAMETOOLONG) + ")\n";
	// Two advertise calls each print one line and the refused subscribe prints none, hence the
	// same line exactly twice.
	EXPECT_EQ(console.text(), line + line);
}

// Carries the arguments into the interrupt handler and its results back out, since the handler
// takes a single pointer and returns nothing.
struct InterruptPublication {
	orb_advert_t handle;
	orb_test_s rec;
	int ret;
	int err;
};

void publish_in_interrupt(void *arg)
{
	InterruptPublication *ctx = static_cast<InterruptPublication *>(arg);
	// errno is cleared and saved inside the handler, right around the call, so the value belongs
	// to this publication and not to code that runs before or after it.
	errno = 0;
	ctx->ret = orb_publish(ORB_ID(orb_test), ctx->handle, &ctx->rec);
	ctx->err = errno;
}

// Advertising without an initial record creates the node but not its ring. The first publication
// has to allocate that, so it must come from a thread.
TEST_F(BusTest, TheFirstPublicationCannotComeFromAnInterrupt)
{
	InterruptPublication ctx{};
	ctx.handle = orb_advertise(ORB_ID(orb_test), nullptr);
	ASSERT_NE(ctx.handle, nullptr);
	vEDO::Subscription sub(ORB_ID(orb_test));

	// The ring does not exist yet and an interrupt handler cannot allocate it.
	ctx.rec.val = 1;
	vyr_run_as_interrupt(publish_in_interrupt, &ctx);
	EXPECT_EQ(ctx.ret, -1);
	EXPECT_EQ(ctx.err, ENOMEM);
	// The refused publication must not advance the generation either, or the subscriber would be
	// told of a record that was never stored.
	EXPECT_FALSE(sub.updated());

	orb_test_s rec{};
	rec.val = 2;
	ASSERT_EQ(orb_publish(ORB_ID(orb_test), ctx.handle, &rec), 0);

	// Once it exists, interrupt handlers publish like anybody else.
	ctx.rec.val = 3;
	vyr_run_as_interrupt(publish_in_interrupt, &ctx);
	EXPECT_EQ(ctx.ret, 0);
	orb_test_s got{};
	// The queue length is 1, so record 3 has replaced record 2 and a single update returns it.
	EXPECT_TRUE(sub.update(&got));
	EXPECT_EQ(got.val, 3);
}

TEST_F(BusTest, NothingIsCopiedWhileTheFirstPublicationIsStillUnderWay)
{
	// The first publication allocates the ring and then writes the record with interrupts masked.
	// A copy that comes in between (from an interrupt handler, or from a thread that runs first)
	// must not hand out the still empty ring as a record.
	const orb_metadata *const topics[] = {ORB_ID(orb_test), ORB_ID(orb_test_medium_queue)};

	for (const orb_metadata *meta : topics) {
		SCOPED_TRACE(meta->o_name);
		orb_advert_t handle = orb_advertise(meta, nullptr);
		ASSERT_NE(handle, nullptr);
		vEDO::Subscription sub{meta};
		ASSERT_TRUE(sub.valid());

		uint8_t record[sizeof(orb_test_medium_s)];
		// A non-zero pattern, so that the published record cannot be mistaken for an empty ring or
		// for the zeroed output buffer.
		memset(record, 0x5a, sizeof(record));
		// Neither 0 nor -1, so it cannot be confused with a result of orb_publish().
		int publish_result = -100;
		uint8_t got[sizeof(orb_test_medium_s)] {};

		// Masked here, the publisher stops between its allocation and its write.
		const irqstate_t state = vyr_enter_critical_section();
		std::thread publisher([&] { publish_result = orb_publish(meta, handle, record); });
		// Waits until the publisher has allocated the ring. It cannot go on to write the record,
		// because this thread still holds the critical section, so the copy below falls exactly
		// between the two steps.
		const bool ring_allocated = vyr_test::wait_for([&] { return vEDO::DeviceNodeTestAccess::has_ring(handle); });
		const bool copied = sub.copy(got);
		// Must come before the join: the publisher needs the critical section to finish, so
		// joining first would block both threads for good.
		vyr_leave_critical_section(state);
		publisher.join();

		// The results are kept in variables and checked only here, as a failing ASSERT further up
		// would return with interrupts masked and the thread not joined. After the join,
		// publish_result can be read without an atomic.
		EXPECT_TRUE(ring_allocated);
		EXPECT_FALSE(copied);
		EXPECT_EQ(publish_result, 0);

		// The record then published is the first one the subscription gets.
		ASSERT_TRUE(sub.update(got));
		EXPECT_EQ(memcmp(got, record, meta->o_size), 0);
	}
}

TEST_F(BusTest, PublishingRejectsBadArgumentsAndForeignHandles)
{
	orb_test_s rec{};
	orb_advert_t handle = orb_advertise(ORB_ID(orb_test), &rec);
	ASSERT_NE(handle, nullptr);

	struct Case {
		const char *name;
		const orb_metadata *meta;
		orb_advert_t handle;
		const void *data;
		int expected_errno;
	};

	// Each row spoils one argument of an otherwise valid call, so the expected errno can be traced
	// to that argument.
	const Case cases[] = {
		{"null topic", nullptr, handle, &rec, EFAULT},
		{"null handle", ORB_ID(orb_test), nullptr, &rec, EFAULT},
		{"null record", ORB_ID(orb_test), handle, nullptr, EFAULT},
		{"handle of another topic", ORB_ID(orb_test_medium), handle, &rec, EINVAL},
	};

	const uint32_t generation = vEDO::DeviceNodeTestAccess::generation(handle);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		errno = 0;
		EXPECT_EQ(orb_publish(c.meta, c.handle, c.data), -1);
		EXPECT_EQ(errno, c.expected_errno);
	}

	// An unchanged generation shows that none of the rejected calls counted as a publication.
	EXPECT_EQ(vEDO::DeviceNodeTestAccess::generation(handle), generation);
	// Unlike orb_publish(), this function returns the negative error code directly.
	EXPECT_EQ(orb_unadvertise(nullptr), -EINVAL);
}

TEST_F(BusTest, DescriptorsReadAndWriteWholeRecordsOnly)
{
	orb_test_s rec{};
	rec.val = 5;
	orb_advert_t handle = orb_advertise(ORB_ID(orb_test), &rec);
	ASSERT_NE(handle, nullptr);

	const int wfd = vyr_open("/obj/orb_test0", O_WRONLY);
	ASSERT_GE(wfd, 0);
	rec.val = 6;
	// The vyr_* calls return the negative code instead of setting errno. One byte too few is
	// refused, and so is a length 8 bytes beyond rec, which must be turned down before the data is
	// copied.
	EXPECT_EQ(vyr_write(wfd, &rec, sizeof(rec) - 1), -EIO);
	EXPECT_EQ(vyr_write(wfd, &rec, sizeof(rec) + 8), -EIO);
	EXPECT_EQ(vyr_write(wfd, &rec, sizeof(rec)), static_cast<ssize_t>(sizeof(rec)));
	EXPECT_EQ(vyr_close(wfd), 0);

	const int rfd = orb_subscribe(ORB_ID(orb_test));
	ASSERT_GE(rfd, 0);
	orb_test_s got{};
	EXPECT_EQ(vyr_read(rfd, &got, sizeof(got) - 1), -EIO);
	// The short read above fails without using up the record; a full read still gets it. The value
	// 6 shows that the one complete write was stored.
	EXPECT_EQ(vyr_read(rfd, &got, sizeof(got)), static_cast<ssize_t>(sizeof(got)));
	EXPECT_EQ(got.val, 6);

	// Read-write opens are refused.
	EXPECT_EQ(vyr_open("/obj/orb_test0", O_RDWR), -EINVAL);
	EXPECT_EQ(orb_unsubscribe(rfd), 0);
}

TEST_F(BusTest, SubscriptionDescriptorsCheckCopyAndPoll)
{
	const int fd = orb_subscribe(ORB_ID(orb_test));
	ASSERT_GE(fd, 0);

	// Preset to the opposite of the expected answer, so the check fails if orb_check() leaves it
	// untouched.
	bool updated = true;
	EXPECT_EQ(orb_check(fd, &updated), 0);
	EXPECT_FALSE(updated);
	orb_test_s got{};
	errno = 0;
	EXPECT_EQ(orb_copy(ORB_ID(orb_test), fd, &got), -1); // not advertised: nothing to copy
	EXPECT_EQ(errno, EIO);

	vyr_pollfd pfd{};
	pfd.fd = fd;
	pfd.events = POLLIN;
	// A timeout of 0 makes the poll return at once, with no descriptor ready.
	EXPECT_EQ(vyr_poll(&pfd, 1, 0), 0);

	// A poller blocked on the descriptor is woken by the publication.
	std::atomic<int> poll_result{-100};
	std::thread poller([&] {
		vyr_pollfd p{};
		p.fd = fd;
		p.events = POLLIN;
		poll_result = vyr_poll(&p, 1, -1);
	});

	orb_test_s rec{};
	rec.val = 11;
	// The initial record counts as a publication, so this advertise is what ends the wait. If the
	// poller gets to its call later than this, it finds the record already there and also returns
	// 1.
	orb_advert_t handle = orb_advertise(ORB_ID(orb_test), &rec);
	ASSERT_NE(handle, nullptr);
	EXPECT_TRUE(vyr_test::wait_for([&] { return poll_result.load() != -100; }));
	poller.join();
	EXPECT_EQ(poll_result.load(), 1);

	EXPECT_EQ(orb_check(fd, &updated), 0);
	EXPECT_TRUE(updated);
	EXPECT_EQ(orb_copy(ORB_ID(orb_test), fd, &got), 0);
	EXPECT_EQ(got.val, 11);
	EXPECT_EQ(orb_check(fd, &updated), 0);
	EXPECT_FALSE(updated);
	got.val = 0;
	EXPECT_EQ(orb_copy(ORB_ID(orb_test), fd, &got), 0); // the latest again
	EXPECT_EQ(got.val, 11);

	// Descriptor commands.
	EXPECT_EQ(orb_set_interval(fd, 20), 0);
	// The interval is set in milliseconds but read back in microseconds, so 20 comes back as
	// 20000.
	uint32_t interval_us = 0;
	EXPECT_EQ(vyr_ioctl(fd, ORBIOCGETINTERVAL, reinterpret_cast<unsigned long>(&interval_us)), 0);
	EXPECT_EQ(interval_us, 20000u);
	orb_advert_t advertiser = nullptr;
	EXPECT_EQ(vyr_ioctl(fd, ORBIOCGADVERTISER, reinterpret_cast<unsigned long>(&advertiser)), 0);
	EXPECT_EQ(advertiser, handle);
	int is_advertised = -1;
	EXPECT_EQ(vyr_ioctl(fd, ORBIOCISADVERTISED, reinterpret_cast<unsigned long>(&is_advertised)), 0);
	EXPECT_EQ(is_advertised, 1);
	// The command numbers are fixed values. 9742 and 9745 belong to none of these commands, so the
	// descriptor must refuse them.
	EXPECT_EQ(ORBIOCUPDATED, 9739);
	EXPECT_EQ(ORBIOCSETINTERVAL, 9740);
	EXPECT_EQ(ORBIOCGADVERTISER, 9741);
	EXPECT_EQ(ORBIOCGETINTERVAL, 9743);
	EXPECT_EQ(ORBIOCISADVERTISED, 9744);
	EXPECT_EQ(vyr_ioctl(fd, 9742, 0), -ENOTTY);
	EXPECT_EQ(vyr_ioctl(fd, 9745, 0), -ENOTTY);

	EXPECT_EQ(orb_unsubscribe(fd), 0);
	errno = 0;
	// The first call closed the descriptor, so the second finds none and reports EBADF.
	EXPECT_EQ(orb_unsubscribe(fd), -1);
	EXPECT_EQ(errno, EBADF);
}

// Runs on the test clock, which moves only when advanced, in microseconds. The poll times out at
// 50 ms, halfway through the interval of 100 ms, so it has to end without an event.
TEST_F(BusTest, PollOfADescriptorWithAnIntervalWakesOnlyOnceTheIntervalHasPassed)
{
	orb_test_s rec{};
	orb_advert_t handle = orb_advertise(ORB_ID(orb_test), &rec);
	ASSERT_NE(handle, nullptr);
	const int fd = orb_subscribe(ORB_ID(orb_test));
	ASSERT_GE(fd, 0);
	ASSERT_EQ(orb_set_interval(fd, 100), 0);
	// Two records handed out back to back: the interval bookkeeping then has the next one due
	// 100 ms after the second (the first after a pause may come at once).
	orb_test_s got{};
	ASSERT_EQ(orb_copy(ORB_ID(orb_test), fd, &got), 0);
	ASSERT_EQ(orb_publish(ORB_ID(orb_test), handle, &rec), 0);
	ASSERT_EQ(orb_copy(ORB_ID(orb_test), fd, &got), 0);

	std::atomic<int> poll_result{-100};
	std::atomic<bool> polling{false};
	vyr_pollfd pfd{};
	pfd.fd = fd;
	pfd.events = POLLIN;
	std::thread poller([&] {
		polling = true;
		poll_result = vyr_poll(&pfd, 1, 50);
	});
	// The flag is set just before the poll call, so it shows that the thread runs, not that it
	// already waits; the publishing window below leaves it time to get there.
	ASSERT_TRUE(vyr_test::wait_for([&] { return polling.load(); }));

	// Records published within the interval leave the descriptor not ready, so they must not end
	// the wait. The clock stands still meanwhile; a wrong wake-up would show within this window.
	int failed_publications = 0;
	// wait_for() calls this repeatedly, and each call publishes another record before looking
	// whether the poll has returned. A true result therefore means a wake-up that came too early.
	const auto publish_and_look = [&] {
		rec.val++;
		failed_publications += orb_publish(ORB_ID(orb_test), handle, &rec) == 0 ? 0 : 1;
		return poll_result.load() != -100;
	};
	EXPECT_FALSE(vyr_test::wait_for(publish_and_look, 200)) << "woken within the interval";
	EXPECT_EQ(failed_publications, 0);

	// Reaches the poll timeout with half of the interval gone, so the result is 0. The pfd is
	// shared with the poller and is looked at only after the join.
	vyr_test_clock_advance(50000);
	poller.join();
	EXPECT_EQ(poll_result.load(), 0);
	EXPECT_EQ(pfd.revents, 0u);

	// Once the interval has passed, the records published meanwhile make it ready.
	vyr_test_clock_advance(50000);
	EXPECT_EQ(vyr_poll(&pfd, 1, 0), 1);
	EXPECT_EQ(pfd.revents, static_cast<pollevent_t>(POLLIN));
	EXPECT_EQ(orb_unsubscribe(fd), 0);
}

// Giving up an instance hides its records but keeps the node, its handle and its generation
// counter, so an existing subscription carries on when the instance is advertised again.
TEST_F(BusTest, UnadvertisedInstancesHideTheirRecordsUntilAdvertisedAgain)
{
	orb_test_s rec{};
	rec.val = 1;
	orb_advert_t handle = orb_advertise(ORB_ID(orb_test), &rec);
	ASSERT_NE(handle, nullptr);
	vEDO::Subscription sub(ORB_ID(orb_test));
	EXPECT_TRUE(sub.updated());

	ASSERT_EQ(orb_unadvertise(handle), 0);
	EXPECT_EQ(orb_exists(ORB_ID(orb_test), 0), -1);
	EXPECT_FALSE(sub.advertised());
	EXPECT_FALSE(sub.updated());
	orb_test_s got{};
	EXPECT_FALSE(sub.copy(&got));
	EXPECT_FALSE(sub.update(&got));

	// Records published meanwhile are new to the old subscriber once the instance is advertised
	// again: the generation counter went on.
	rec.val = 2;
	EXPECT_EQ(orb_publish(ORB_ID(orb_test), handle, &rec), 0);
	// Publishing through the old handle succeeded but did not advertise the instance again; the
	// record stays hidden until the next orb_advertise().
	EXPECT_FALSE(sub.updated());
	EXPECT_EQ(orb_advertise(ORB_ID(orb_test), nullptr), handle);
	EXPECT_TRUE(sub.update(&got));
	EXPECT_EQ(got.val, 2);
}

template<class T>
bool advertised_after_publication_handle_dies(const orb_metadata *meta)
{
	{
		// The inner block ends the life of the publication, so its destructor has run before the
		// final orb_exists() decides the result.
		vEDO::Publication<T> pub{meta};
		T rec{};
		EXPECT_TRUE(pub.publish(rec));
		EXPECT_EQ(orb_exists(meta, 0), 0);
	}

	return orb_exists(meta, 0) == 0;
}

TEST_F(BusTest, DestroyedPublicationsUnadvertiseOnlyUnqueuedTopics)
{
	// Queued records (commands, events, log lines) stay readable after their publisher went.
	EXPECT_TRUE(advertised_after_publication_handle_dies<vehicle_command_s>(ORB_ID(vehicle_command)));
	EXPECT_FALSE(advertised_after_publication_handle_dies<orb_test_s>(ORB_ID(orb_test)));
}

TEST_F(BusTest, ADestroyedMultiInstancePublicationGivesItsInstanceBackQueuedOrNot)
{
	// Another publisher keeps instance 0; the one that comes and goes takes instance 1 each time,
	// on a queued topic as on an unqueued one, and never runs out of instances.
	vEDO::PublicationMulti<sensor_baro_s> baro_kept{ORB_ID(sensor_baro)};
	vEDO::PublicationMulti<sensor_accel_s> accel_kept{ORB_ID(sensor_accel)};
	ASSERT_EQ(baro_kept.get_instance(), 0);
	ASSERT_EQ(accel_kept.get_instance(), 0);

	// Two rounds more than there are instances: if one were not given back, a later round would
	// get a number other than 1 and finally none.
	for (int round = 0; round < ORB_MULTI_MAX_INSTANCES + 2; round++) {
		SCOPED_TRACE(round);
		// Both are destroyed at the end of each round, before the next round asks for an instance.
		vEDO::PublicationMulti<sensor_baro_s> baro{ORB_ID(sensor_baro)};
		vEDO::PublicationMulti<sensor_accel_s> accel{ORB_ID(sensor_accel)};
		EXPECT_EQ(baro.get_instance(), 1);
		EXPECT_EQ(accel.get_instance(), 1);
		EXPECT_EQ(orb_group_count(ORB_ID(sensor_baro)), 2);
	}

	EXPECT_EQ(orb_exists(ORB_ID(sensor_baro), 1), -1);
	EXPECT_EQ(orb_exists(ORB_ID(sensor_baro), 0), 0);
	EXPECT_EQ(orb_group_count(ORB_ID(sensor_baro)), 1);
}

TEST_F(BusTest, StatusListsAdvertisedNodesInPathOrder)
{
	// accel0 comes before accel1 both here and in the publish calls, so it takes instance 0. The
	// two subscriptions below go to instance 1, which gives the 2 in its #SUB column.
	vEDO::PublicationMulti<sensor_accel_s> accel0{ORB_ID(sensor_accel)};
	vEDO::PublicationMulti<sensor_accel_s> accel1{ORB_ID(sensor_accel)};
	vEDO::Publication<orb_test_s> test{ORB_ID(orb_test)};
	ASSERT_TRUE(accel0.publish(sensor_accel_s{}));
	ASSERT_TRUE(accel1.publish(sensor_accel_s{}));
	ASSERT_TRUE(test.publish(orb_test_s{}));
	vEDO::Subscription s1(ORB_ID(sensor_accel), 1);
	vEDO::Subscription s2(ORB_ID(sensor_accel), 1);
	vEDO::Subscription s3(ORB_ID(orb_test));
	const int fd = orb_subscribe(ORB_ID(sensor_gyro)); // a node without publisher: not listed
	ASSERT_GE(fd, 0);

	StdoutCapture console;
	EXPECT_EQ(vedo_status(), 0);
	EXPECT_EQ(console.text(),
		  "TOPIC NAME INST #SUB #Q SIZE PATH\n"
		  "orb_test      0    1  1   16 /obj/orb_test0\n"
		  "sensor_accel  0    0  8   48 /obj/sensor_accel0\n"
		  "sensor_accel  1    2  8   48 /obj/sensor_accel1\n");
	EXPECT_EQ(orb_unsubscribe(fd), 0);
}

TEST(BusTypes, FieldTypeCodesHaveCTypeNames)
{
	struct Case {
		unsigned char code;
		const char *name;
	};

	const Case cases[] = {
		{0x82, "int8_t"}, {0x83, "int16_t"}, {0x84, "int32_t"}, {0x85, "int64_t"},
		{0x86, "uint8_t"}, {0x87, "uint16_t"}, {0x88, "uint32_t"}, {0x89, "uint64_t"},
		{0x8a, "float"}, {0x8b, "double"}, {0x8c, "bool"}, {0x8d, "char"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// An ASSERT, because the string comparison that follows needs a real string.
		ASSERT_NE(orb_get_c_type(c.code), nullptr);
		EXPECT_STREQ(orb_get_c_type(c.code), c.name);
	}

	// The codes just below and just above the table, so both limits of the lookup are tested.
	EXPECT_EQ(orb_get_c_type(0x81), nullptr);
	EXPECT_EQ(orb_get_c_type(0x8e), nullptr);
	EXPECT_EQ(orb_get_queue_size(ORB_ID(sensor_accel)), 8);
	EXPECT_EQ(orb_get_queue_size(nullptr), 0);
}

} // namespace

// Advertises a topic whose node exists with metadata that claims a larger record, and checks that
// the failure neither advertises the node nor withdraws an earlier advertiser.
TEST_F(BusTest, AFailedAdvertiseLeavesTheNodeAsItWas)
{
	// A publisher built against another layout of the record: its initial publication cannot
	// be stored, so the advertise fails.
	orb_metadata other_layout = *ORB_ID(orb_test);
	// The id and name stay those of orb_test, so the call finds the existing node. Only the size
	// differs, 24 bytes instead of 16, and a node accepts whole records of its own size.
	other_layout.o_size = static_cast<uint16_t>(other_layout.o_size + 8);
	AnyRecord rec{};

	struct Row {
		const char *label;
		bool multi;
		bool advertised_before;
	} rows[] = {
		{"plain, on a node only subscribed", false, false},
		{"multi-instance, on a node only subscribed", true, false},
		{"plain, on a node already advertised", false, true},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		TearDown(); // a fresh bus for each row
		SetUp();
		// Creates the node with the true layout first; otherwise the altered metadata would define
		// it and its record would fit.
		const int fd = orb_subscribe(ORB_ID(orb_test));
		ASSERT_GE(fd, 0);
		orb_advert_t first = nullptr;

		if (row.advertised_before) {
			first = orb_advertise(ORB_ID(orb_test), nullptr);
			ASSERT_NE(first, nullptr);
		}

		ASSERT_EQ(orb_exists(ORB_ID(orb_test), 0), row.advertised_before ? 0 : -1);

		{
			StdoutCapture console;
			int instance = -1;
			errno = 0;
			// A null instance pointer selects the plain advertise, a real one the multi-instance
			// search, so one call covers both kinds of row.
			EXPECT_EQ(orb_advertise_multi(&other_layout, &rec, row.multi ? &instance : nullptr), nullptr);
			EXPECT_EQ(errno, EIO);
		}

		// The same expectation as before the failed call: still -1 for the first two rows and
		// still 0 for the third.
		EXPECT_EQ(orb_exists(ORB_ID(orb_test), 0), row.advertised_before ? 0 : -1);
		orb_unsubscribe(fd);

		if (first != nullptr) {
			orb_unadvertise(first);
		}
	}
}
