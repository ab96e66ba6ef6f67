#include <lib/cdev/CDev.hpp>

#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/print.h>
#include <vyr/tasks.h>

#include <support/wait_for.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace
{
template<typename F>
bool cdev_wait_for(F condition)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);

	while (!condition()) {
		if (std::chrono::steady_clock::now() > deadline) {
			return false;
		}

		std::this_thread::yield();
	}

	return true;
}

} // namespace

// Not file-local: the poll fixture holds one, and a test class holding a file-local type breaks
// the file in a unity batch (-Wsubobject-linkage).
namespace cdev_test
{

// A node that records its hooks; a write makes it readable and wakes its waiters, as a topic
// node does on publication.
class TestNode : public cdev::CDev
{
public:
	explicit TestNode(const char *path) : CDev(path) {}

	std::atomic<int> open_first_calls{0};
	std::atomic<int> close_last_calls{0};
	std::atomic<int> open_first_result{0};
	std::atomic<int> close_last_result{0};
	std::atomic<pollevent_t> state{0};
	std::atomic<int> waiters_seen{0};
	std::atomic<int> poll_state_calls{0}; // a poll setup asks once its record is in the set

	ssize_t write(cdev::file_t *filep, const char *buffer, size_t buflen) override
	{
		state = POLLIN;
		poll_notify(POLLIN);
		return static_cast<ssize_t>(buflen);
	}

	void notify(pollevent_t events) { poll_notify(events); }

protected:
	int open_first(cdev::file_t *filep) override
	{
		open_first_calls++;
		return open_first_result;
	}

	int close_last(cdev::file_t *filep) override
	{
		close_last_calls++;
		return close_last_result;
	}

	pollevent_t poll_state(cdev::file_t *filep) override
	{
		poll_state_calls++;
		return state;
	}

	void poll_notify_one(cdev::vyr_pollfd_t *fds, pollevent_t events) override
	{
		waiters_seen++;
		CDev::poll_notify_one(fds, events);
	}
};

} // namespace cdev_test

namespace
{

// A node that overrides nothing.
class PlainNode : public cdev::CDev
{
public:
	using CDev::CDev;
};

int sem_value(vyr_sem_t *sem)
{
	int v = -1;
	vyr_sem_getvalue(sem, &v);
	return v;
}
} // namespace

TEST(CDevOpenCounting, FirstOpenAndLastCloseRunTheHooksThroughTheFileSystem)
{
	cdev_test::TestNode node("/dev/cdev_count");
	ASSERT_EQ(node.init(), 0);
	node.close_last_result = -EIO; // the last close's result reaches the caller

	struct Step {
		const char *name;
		bool open; // else close the most recently opened descriptor
		int expected;
		int open_first_calls;
		int close_last_calls;
	};

	const std::vector<Step> steps = {
		{"first open calls open_first", true, 0, 1, 0},
		{"second open does not", true, 0, 1, 0},
		{"closing one of two does not call close_last", false, 0, 1, 0},
		{"last close calls close_last and returns its result", false, -EIO, 1, 1},
		{"open after the last close is a first open again", true, 0, 2, 1},
		{"and its close is the last again", false, -EIO, 2, 2},
	};

	std::vector<int> fds;

	for (const Step &s : steps) {
		SCOPED_TRACE(s.name);

		if (s.open) {
			const int fd = vyr_open("/dev/cdev_count", O_RDONLY);
			EXPECT_EQ(fd < 0 ? fd : 0, s.expected);

			if (fd >= 0) {
				fds.push_back(fd);
			}

		} else {
			ASSERT_FALSE(fds.empty());
			EXPECT_EQ(vyr_close(fds.back()), s.expected);
			fds.pop_back();
		}

		EXPECT_EQ(node.open_first_calls, s.open_first_calls);
		EXPECT_EQ(node.close_last_calls, s.close_last_calls);
	}
}

TEST(CDevOpenCounting, FailedOpenFirstUndoesTheCount)
{
	cdev_test::TestNode node("/dev/cdev_open_fail");
	ASSERT_EQ(node.init(), 0);
	node.open_first_result = -EIO;
	EXPECT_EQ(vyr_open("/dev/cdev_open_fail", O_RDONLY), -EIO);

	// Had the count stayed at 1, this open would skip open_first and a close would not reach
	// close_last.
	node.open_first_result = 0;
	const int fd = vyr_open("/dev/cdev_open_fail", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(node.open_first_calls, 2);
	EXPECT_EQ(vyr_close(fd), 0);
	EXPECT_EQ(node.close_last_calls, 1);
}

TEST(CDevOpenCounting, CloseWithNothingOpenIsEbadfAndLeavesTheCountAtZero)
{
	cdev_test::TestNode node(nullptr);
	cdev::file_t f{};
	EXPECT_EQ(node.close(&f), -EBADF);
	ASSERT_EQ(node.open(&f), 0);
	EXPECT_EQ(node.close(&f), 0);
	EXPECT_EQ(node.close(&f), -EBADF);
	EXPECT_EQ(node.close_last_calls, 1);
	// Still at 0, not wrapped: the next open is a first open.
	ASSERT_EQ(node.open(&f), 0);
	EXPECT_EQ(node.open_first_calls, 2);
	EXPECT_EQ(node.close(&f), 0);
}

TEST(CDevOpenCounting, CountDoesNotWrapAround)
{
	cdev_test::TestNode node(nullptr);
	cdev::file_t f{};

	for (unsigned i = 0; i < UINT16_MAX; i++) {
		ASSERT_EQ(node.open(&f), 0);
	}

	EXPECT_EQ(node.open(&f), -EMFILE);
	EXPECT_EQ(node.open_first_calls, 1);

	for (unsigned i = 0; i < UINT16_MAX; i++) {
		ASSERT_EQ(node.close(&f), 0);
	}

	EXPECT_EQ(node.close_last_calls, 1);
	EXPECT_EQ(node.close(&f), -EBADF);
}

TEST(CDevNode, RegistrationFollowsInitAndTheObjectsLife)
{
	PlainNode nameless(nullptr);
	EXPECT_EQ(nameless.init(), -ENODEV);
	EXPECT_EQ(nameless.get_devname(), nullptr);

	auto first = std::make_unique<PlainNode>("/dev/cdev_life");
	EXPECT_STREQ(first->get_devname(), "/dev/cdev_life");
	ASSERT_EQ(first->init(), 0);

	{
		// A second object on the same path fails, and its destructor must not remove the node
		// it never owned.
		PlainNode second("/dev/cdev_life");
		EXPECT_EQ(second.init(), -EEXIST);
	}

	int fd = vyr_open("/dev/cdev_life", O_RDONLY);
	ASSERT_GE(fd, VYR_FS_VFD_BASE);
	EXPECT_EQ(vyr_close(fd), 0);

	first.reset(); // the destructor unregisters
	struct stat st;
	EXPECT_NE(vyr_stat("/dev/cdev_life", &st), 0);
	fd = vyr_open("/dev/cdev_life", O_RDONLY);
	EXPECT_LT(fd, 0);
}

TEST(CDevNode, OperationsNotOverriddenAnswerTheirDefaults)
{
	PlainNode node("/dev/cdev_plain");
	ASSERT_EQ(node.init(), 0);
	const int fd = vyr_open("/dev/cdev_plain", O_RDWR);
	ASSERT_GE(fd, VYR_FS_VFD_BASE);
	char buf[4] {};

	struct Case {
		const char *name;
		long result;
		long expected;
	};

	const Case cases[] = {
		{"read", vyr_read(fd, buf, sizeof(buf)), -ENOSYS},
		{"write", vyr_write(fd, buf, sizeof(buf)), -ENOSYS},
		{"seek", vyr_lseek(fd, 0, SEEK_SET), -ENOSYS},
		{"ioctl", vyr_ioctl(fd, 0x1234, 0), -ENOTTY},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.result, c.expected);
	}

	// Nothing is ever ready on a node without poll_state.
	vyr_pollfd p{};
	p.fd = fd;
	p.events = POLLIN | POLLOUT;
	EXPECT_EQ(vyr_poll(&p, 1, 0), 0);
	EXPECT_EQ(vyr_close(fd), 0);
}

TEST(CDevNode, NodeDestroyedWhileOpenAnswersEnodev)
{
	auto node = std::make_unique<cdev_test::TestNode>("/dev/cdev_gone");
	ASSERT_EQ(node->init(), 0);
	const int fd = vyr_open("/dev/cdev_gone", O_RDWR);
	ASSERT_GE(fd, VYR_FS_VFD_BASE);
	node.reset();

	char buf[4] {};
	EXPECT_EQ(vyr_read(fd, buf, sizeof(buf)), -ENODEV);
	EXPECT_EQ(vyr_write(fd, buf, sizeof(buf)), -ENODEV);
	EXPECT_EQ(vyr_lseek(fd, 0, SEEK_SET), -ENODEV);
	EXPECT_EQ(vyr_ioctl(fd, 1, 0), -ENODEV);
	vyr_pollfd p{};
	p.fd = fd;
	p.events = POLLIN;
	EXPECT_EQ(vyr_poll(&p, 1, 0), -ENODEV);
	// The descriptor is released all the same.
	EXPECT_EQ(vyr_close(fd), -ENODEV);
	EXPECT_EQ(vyr_close(fd), -EBADF);
}

class CDevPoll : public testing::Test
{
protected:
	void SetUp() override { ASSERT_EQ(node.init(), 0); }
	void TearDown() override { vyr_test_clock_disable(); }

	cdev_test::TestNode node{"/dev/cdev_poll"};
};

TEST_F(CDevPoll, PollTimesOutWhenNothingHappens)
{
	vyr_test_clock_enable(5000000);
	const int fd = vyr_open("/dev/cdev_poll", O_RDONLY);
	ASSERT_GE(fd, 0);
	std::atomic<int> result{-100};
	vyr_pollfd p{};
	p.fd = fd;
	p.events = POLLIN;
	std::thread poller([&] { result = vyr_poll(&p, 1, 20); });
	ASSERT_TRUE(cdev_wait_for([&] { return node.poll_state_calls > 0; }));
	vyr_test_clock_advance(19999);
	EXPECT_EQ(result, -100);
	vyr_test_clock_advance(1);
	poller.join();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(p.revents, 0u);
	EXPECT_EQ(vyr_close(fd), 0);
}

TEST_F(CDevPoll, PollIsWokenByAWriteFromAnotherThread)
{
	const int reader = vyr_open("/dev/cdev_poll", O_RDONLY);
	const int writer = vyr_open("/dev/cdev_poll", O_WRONLY);
	ASSERT_GE(reader, 0);
	ASSERT_GE(writer, 0);
	vyr_pollfd p{};
	p.fd = reader;
	p.events = POLLIN;

	std::thread publisher([&] {
		// Write only once the reader waits, so the wake-up is what ends its poll.
		if (cdev_wait_for([&] { return node.poll_state_calls > 0; })) {
			EXPECT_EQ(vyr_write(writer, "x", 1), 1);
		}
	});

	EXPECT_EQ(vyr_poll(&p, 1, -1), 1);
	publisher.join();
	EXPECT_EQ(p.revents, static_cast<pollevent_t>(POLLIN));
	EXPECT_EQ(node.waiters_seen, 1);

	// The state is now readable, so the next poll answers at once, with no waiting.
	p.revents = 0;
	EXPECT_EQ(vyr_poll(&p, 1, 0), 1);
	EXPECT_EQ(p.revents, static_cast<pollevent_t>(POLLIN));
	EXPECT_EQ(vyr_close(reader), 0);
	EXPECT_EQ(vyr_close(writer), 0);
}

TEST_F(CDevPoll, NotifyWakesOnlyForWantedEvents)
{
	cdev::file_t f{};
	vyr_sem_t sem;
	vyr_sem_init(&sem, 0);
	vyr_pollfd p{};
	p.events = POLLOUT;
	p.sem = &sem;
	ASSERT_EQ(node.poll(&f, &p, true), 0);
	EXPECT_EQ(p.priv, static_cast<void *>(&f));

	node.notify(POLLIN);
	EXPECT_EQ(p.revents, 0u);
	EXPECT_EQ(sem_value(&sem), 0);

	node.notify(POLLIN | POLLOUT);
	EXPECT_EQ(p.revents, static_cast<pollevent_t>(POLLOUT));
	EXPECT_EQ(sem_value(&sem), 1);

	EXPECT_EQ(node.poll(&f, &p, false), 0);
	node.notify(POLLOUT); // gone from the set: no post
	EXPECT_EQ(sem_value(&sem), 1);
	vyr_sem_destroy(&sem);
}

TEST_F(CDevPoll, SetupOfAnAlreadyReadyNodePostsAtOnce)
{
	node.state = POLLIN | POLLERR;
	cdev::file_t f{};
	vyr_sem_t sem;
	vyr_sem_init(&sem, 0);
	vyr_pollfd p{};
	p.events = POLLIN;
	p.sem = &sem;
	ASSERT_EQ(node.poll(&f, &p, true), 0);
	EXPECT_EQ(p.revents, static_cast<pollevent_t>(POLLIN));
	EXPECT_EQ(sem_value(&sem), 1);
	EXPECT_EQ(node.poll(&f, &p, false), 0);
	vyr_sem_destroy(&sem);
}

TEST_F(CDevPoll, AtMost128WaitersAndTeardownOfUnknownRecordsIsEinval)
{
	cdev::file_t f{};
	vyr_sem_t sem;
	vyr_sem_init(&sem, 0);
	std::vector<vyr_pollfd> records(130);

	for (vyr_pollfd &p : records) {
		p.events = POLLIN;
		p.sem = &sem;
	}

	for (int i = 0; i < 128; i++) {
		ASSERT_EQ(node.poll(&f, &records[i], true), 0) << "waiter " << i;
	}

	EXPECT_EQ(node.poll(&f, &records[128], true), -ENOMEM);

	// Every one of the 128 is still in the set after all the growing.
	node.notify(POLLIN);
	EXPECT_EQ(node.waiters_seen, 128);
	EXPECT_EQ(sem_value(&sem), 128);

	// A freed slot is used again without growing.
	ASSERT_EQ(node.poll(&f, &records[5], false), 0);
	EXPECT_EQ(node.poll(&f, &records[5], false), -EINVAL);  // second teardown
	EXPECT_EQ(node.poll(&f, &records[129], false), -EINVAL); // never set up
	EXPECT_EQ(node.poll(&f, &records[128], true), 0);
	EXPECT_EQ(node.poll(&f, &records[129], true), -ENOMEM);

	for (int i = 0; i < 129; i++) {
		if (i != 5) {
			EXPECT_EQ(node.poll(&f, &records[i], false), 0) << "waiter " << i;
		}
	}

	vyr_sem_destroy(&sem);
}

TEST_F(CDevPoll, WaitersAddedFromManyThreadsAtOnceAreAllKept)
{
	// Threads racing to grow the set exercise the path where the set changed while a new array
	// was being allocated.
	constexpr int kThreads = 8;
	constexpr int kEach = 16;
	cdev::file_t f{};
	vyr_sem_t sem;
	vyr_sem_init(&sem, 0);
	std::vector<vyr_pollfd> records(kThreads * kEach);

	for (vyr_pollfd &p : records) {
		p.events = POLLIN;
		p.sem = &sem;
	}

	std::atomic<int> failures{0};
	std::vector<std::thread> threads;

	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < kEach; i++) {
				if (node.poll(&f, &records[t * kEach + i], true) != 0) {
					failures++;
				}
			}
		});
	}

	for (std::thread &t : threads) {
		t.join();
	}

	EXPECT_EQ(failures, 0);
	node.notify(POLLIN);
	EXPECT_EQ(node.waiters_seen, kThreads * kEach);

	for (vyr_pollfd &p : records) {
		EXPECT_EQ(node.poll(&f, &p, false), 0);
	}

	vyr_sem_destroy(&sem);
}

namespace
{
class LockableNode : public cdev::CDev
{
public:
	LockableNode() : cdev::CDev(nullptr) {}
	using cdev::CDev::lock;
	using cdev::CDev::unlock;
	bool try_lock() { return vyr_sem_trywait(&_lock) == 0; }
	void give_back() { vyr_sem_post(&_lock); }
};

LockableNode g_lockable;
std::atomic<bool> g_holding{false};
std::atomic<bool> g_release{false};

int hold_node_lock(int, char **)
{
	g_lockable.lock();
	g_holding = true;

	while (!g_release.load()) {
		vyr_printf("%s", ""); // a cancellation point while the lock is held
		vyr_usleep(100);
	}

	g_lockable.unlock();
	vyr_printf("%s", ""); // the first cancellation point after the lock is given back
	g_holding = false;      // not reached: the task ends at the print above
	return 0;
}
} // namespace

TEST(CDevLock, TaskDeletedWhileHoldingTheNodeLockEndsOnlyAfterReleasingIt)
{
	const vyr_task_t id = vyr_task_spawn_cmd("holder", SCHED_DEFAULT, 100, 4096, hold_node_lock, nullptr);
	ASSERT_GT(id, 0);
	ASSERT_TRUE(vyr_test::wait_for([] { return g_holding.load(); }));
	ASSERT_EQ(vyr_task_delete(id), 0);

	// Still inside its locked section: it must not have ended there.
	EXPECT_EQ(vyr_task_wait(id, nullptr, vyr_clock_us() + 50000), -ETIMEDOUT);

	g_release = true;
	int status = 0;
	ASSERT_EQ(vyr_task_wait(id, &status, vyr_clock_us() + 5000000), 0);
	EXPECT_EQ(status, VYR_TASK_EXIT_DELETED);
	EXPECT_TRUE(g_holding.load()) << "ended at the first print after unlocking";

	// The lock is free for others.
	ASSERT_TRUE(g_lockable.try_lock());
	g_lockable.give_back();
}
