/*
 * Runs vyr_poll over two fake devices, which are virtual descriptors, and a pipe, which is a host
 * descriptor, alone and mixed. Tests that must block put either the poll or the wake-up on a
 * second thread and use has_waiter() as the sign that the poll has set up its records. Timeouts
 * run on the test clock, so they end at an exact microsecond.
 */
#include "vfs_test_support.h"

#include <vyr/clock.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

class PollTest : public testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(register_driver("/dev/poll_a", vfs_test::FakeDevice::ops(), 0666, &dev_a), 0);
		ASSERT_EQ(register_driver("/dev/poll_b", vfs_test::FakeDevice::ops(), 0666, &dev_b), 0);
		fd_a = vyr_open("/dev/poll_a", O_RDONLY);
		fd_b = vyr_open("/dev/poll_b", O_RDONLY);
		// Descriptors from this base up take the device path in vyr_poll; the pipe's go to the
		// host's poll.
		ASSERT_GE(fd_a, VYR_FS_VFD_BASE);
		ASSERT_GE(fd_b, VYR_FS_VFD_BASE);
		ASSERT_EQ(pipe(pipe_fds), 0);
	}

	void TearDown() override
	{
		// Done here so that the real clock also returns when an ASSERT ends a test early.
		vyr_test_clock_disable();
		vyr_close(fd_a);
		vyr_close(fd_b);
		close(pipe_fds[0]);
		close(pipe_fds[1]);
		// With the descriptors closed first, unregistering frees the slot at once, and the next
		// SetUp can register the same names without -EEXIST.
		unregister_driver("/dev/poll_a");
		unregister_driver("/dev/poll_b");
	}

	vfs_test::FakeDevice dev_a;
	vfs_test::FakeDevice dev_b;
	// GoogleTest calls TearDown even after a fatal failure in SetUp; -1 keeps it from closing an
	// unrelated descriptor such as 0.
	int fd_a{-1};
	int fd_b{-1};
	int pipe_fds[2] {-1, -1};
};

TEST_F(PollTest, ReadyDeviceAnswersAtOnceAndUnreadyOneTimesOutOnTheTestClock)
{
	dev_a.ready = POLLIN;
	vyr_pollfd fds[2] {};
	fds[0].fd = fd_a;
	fds[0].events = POLLIN;
	fds[1].fd = fd_b;
	fds[1].events = POLLIN;
	EXPECT_EQ(vyr_poll(fds, 2, 0), 1);
	EXPECT_EQ(fds[0].revents, static_cast<pollevent_t>(POLLIN));
	EXPECT_EQ(fds[1].revents, 0u);
	// Both waiters were taken off again, and no pointer to the call's semaphore is left.
	EXPECT_FALSE(dev_a.has_waiter());
	EXPECT_FALSE(dev_b.has_waiter());
	EXPECT_EQ(fds[0].sem, nullptr);

	vyr_test_clock_enable(1000000);
	std::atomic<int> result{-100};
	vyr_pollfd only_b {};
	only_b.fd = fd_b;
	only_b.events = POLLIN;
	std::thread poller([&] { result = vyr_poll(&only_b, 1, 100); });
	// vyr_poll computes its deadline before it registers the waiter, so from here it is fixed at
	// 1000000 + 100 * 1000 = 1100000. Advancing earlier could move the deadline along with the
	// clock.
	ASSERT_TRUE(vfs_test::wait_for([&] { return dev_b.has_waiter(); }));
	vyr_test_clock_advance(99999);
	EXPECT_EQ(result, -100); // one microsecond short of the timeout
	vyr_test_clock_advance(1);
	poller.join();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(only_b.revents, 0u);
	EXPECT_FALSE(dev_b.has_waiter());
}

TEST_F(PollTest, WaiterWakesWhenAnotherThreadNotifies)
{
	vyr_pollfd fds[2] {};
	fds[0].fd = fd_a;
	fds[0].events = POLLIN;
	fds[1].fd = fd_b;
	fds[1].events = POLLIN;
	// A wake-up that leaves revents at 0 sends the poll back to its semaphore, so only the POLLIN
	// can end this endless wait.
	std::thread notifier([&] {
		if (vfs_test::wait_for([&] { return dev_b.has_waiter(); })) {
			dev_b.notify(POLLOUT); // not wanted: the waiter keeps waiting
			dev_b.notify(POLLIN);
		}
	});
	EXPECT_EQ(vyr_poll(fds, 2, -1), 1);
	notifier.join();
	EXPECT_EQ(fds[0].revents, 0u);
	EXPECT_EQ(fds[1].revents, static_cast<pollevent_t>(POLLIN));
}

TEST_F(PollTest, MixedSetWakesForTheHostDescriptor)
{
	vyr_pollfd fds[2] {};
	fds[0].fd = fd_a;
	fds[0].events = POLLIN;
	fds[1].fd = pipe_fds[0];
	fds[1].events = POLLIN;
	// Host entries are collected before devices are set up, so a visible waiter means the pipe is
	// already in the set. The byte stays readable, so it counts even if written before the host
	// poll starts.
	std::thread writer([&] {
		if (vfs_test::wait_for([&] { return dev_a.has_waiter(); })) {
			EXPECT_EQ(write(pipe_fds[1], "x", 1), 1);
		}
	});
	EXPECT_EQ(vyr_poll(fds, 2, -1), 1);
	writer.join();
	EXPECT_EQ(fds[0].revents, 0u);
	EXPECT_EQ(fds[1].revents, static_cast<pollevent_t>(POLLIN));
	EXPECT_FALSE(dev_a.has_waiter());
}

TEST_F(PollTest, MixedSetWakesForTheDeviceWhileInTheHostPoll)
{
	vyr_pollfd fds[2] {};
	fds[0].fd = pipe_fds[0];
	fds[0].events = POLLIN;
	fds[1].fd = fd_a;
	fds[1].events = POLLIN;
	std::thread notifier([&] {
		if (vfs_test::wait_for([&] { return dev_a.has_waiter(); })) {
			dev_a.notify(POLLIN);
		}
	});
	// Without the wake-up reaching the host poll this would sit out the whole timeout.
	const auto start = std::chrono::steady_clock::now();
	// The bound is half the 20 second timeout, which separates a real wake-up from an expired
	// wait.
	EXPECT_EQ(vyr_poll(fds, 2, 20000), 1);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
	notifier.join();
	EXPECT_EQ(fds[0].revents, 0u);
	EXPECT_EQ(fds[1].revents, static_cast<pollevent_t>(POLLIN));

	// The same mixed set with a finite timeout ends when the test clock gets there.
	vyr_test_clock_enable(0);
	std::atomic<int> result{-100};
	// The records still hold POLLIN from the first call; setup clears revents, so they don't end
	// this one. The deadline is 0 + 10 * 1000 = 10000.
	std::thread poller([&] { result = vyr_poll(fds, 2, 10); });
	ASSERT_TRUE(vfs_test::wait_for([&] { return dev_a.has_waiter(); }));
	vyr_test_clock_advance(9999);
	EXPECT_EQ(result, -100);
	vyr_test_clock_advance(1);
	poller.join();
	EXPECT_EQ(result, 0);
}

TEST_F(PollTest, ClosedDescriptorReportsPollnvalAndNegativeOnesAreSkipped)
{
	// This yields a number in the virtual range that is no longer open, while fd_a keeps the
	// device itself in use.
	const int closed = vyr_open("/dev/poll_a", O_RDONLY);
	ASSERT_EQ(vyr_close(closed), 0);
	vyr_pollfd fds[3] {};
	fds[0].fd = closed;
	fds[0].events = POLLIN;
	fds[1].fd = -1;
	fds[1].events = POLLIN;
	fds[2].fd = fd_b;
	fds[2].events = POLLIN;
	EXPECT_EQ(vyr_poll(fds, 3, -1), 1); // returns at once: the bad descriptor is the answer
	EXPECT_EQ(fds[0].revents, static_cast<pollevent_t>(POLLNVAL));
	EXPECT_EQ(fds[1].revents, 0u);
	EXPECT_EQ(fds[2].revents, 0u);
	EXPECT_FALSE(dev_b.has_waiter());
}

TEST_F(PollTest, SetupFailureIsReturnedAfterEarlierRecordsAreTornDown)
{
	// Records are set up in order, so dev_a already has its waiter when dev_b fails, and the call
	// returns without waiting despite the -1 timeout.
	dev_b.setup_result = -ENOMEM;
	vyr_pollfd fds[2] {};
	fds[0].fd = fd_a;
	fds[0].events = POLLIN;
	fds[1].fd = fd_b;
	fds[1].events = POLLIN;
	EXPECT_EQ(vyr_poll(fds, 2, -1), -ENOMEM);
	EXPECT_FALSE(dev_a.has_waiter());
	EXPECT_EQ(dev_a.teardowns, 1);
	EXPECT_EQ(dev_b.teardowns, 0); // never set up, never torn down
}

TEST_F(PollTest, BadArgumentsAreRefused)
{
	// The array really holds one record too many, so the count alone is what gets refused.
	vyr_pollfd fds[VYR_FS_POLL_MAX + 1] {};
	EXPECT_EQ(vyr_poll(fds, VYR_FS_POLL_MAX + 1, 0), -EINVAL);
	EXPECT_EQ(vyr_poll(nullptr, 1, 0), -EINVAL);
	EXPECT_EQ(vyr_poll(nullptr, 0, -1), -EINVAL);
	EXPECT_EQ(vyr_poll(nullptr, 0, 0), 0);
}
