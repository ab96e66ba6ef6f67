// The kernel work queue: jobs run once, at their due time on the platform clock, in order.

#include <vyr/clock.h>
#include <vyr/kwork.h>

#include <gtest/gtest.h>
#include <support/wait_for.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace
{

// Written on the queue's task and read by the test thread, hence the lock. order[i] and times[i]
// describe the same run.
struct Log {
	std::mutex lock;
	std::vector<int> order;
	std::vector<uint64_t> times;
};

struct Job {
	Log *log;
	int id;
	std::atomic<int> runs{0};
	vyr_kwork work{};

	static void run(void *arg)
	{
		Job *job = static_cast<Job *>(arg);
		std::lock_guard<std::mutex> guard(job->log->lock);
		job->log->order.push_back(job->id);
		job->log->times.push_back(vyr_clock_us());
		// Counted last, after the log entries: a test thread that sees the new count without
		// taking the lock can rely on the entries being there.
		job->runs++;
	}
};

class KworkTest : public ::testing::Test
{
protected:
	// The start value is the base of the due times expected below.
	void SetUp() override { vyr_test_clock_enable(1000000); }
	void TearDown() override { vyr_test_clock_disable(); }

	// Runs a job due now and waits for it: every job due before it has run by then, and none
	// due later (jobs run in order of due time).
	void drain()
	{
		Log log;
		Job marker{&log, 0};
		ASSERT_EQ(vyr_kwork_queue(&marker.work, Job::run, &marker, 0), 0);
		ASSERT_TRUE(vyr_test::wait_for([&] { return marker.runs == 1; }));
	}
};

TEST_F(KworkTest, JobsRunOnceAtTheirDueTimeInOrderOfDueTime)
{
	Log log;
	Job late{&log, 1};
	Job early{&log, 2};
	Job now{&log, 3};
	// Queued latest first, so the expected order 3, 2, 1 can only come from the due times.
	ASSERT_EQ(vyr_kwork_queue(&late.work, Job::run, &late, 10), 0);
	ASSERT_EQ(vyr_kwork_queue(&early.work, Job::run, &early, 5), 0);
	ASSERT_EQ(vyr_kwork_queue(&now.work, Job::run, &now, 0), 0);

	ASSERT_TRUE(vyr_test::wait_for([&] { return now.runs == 1; }));
	// One tick short of early's due time. The drain then shows that the queue's task has looked at
	// this time and passed early over, not merely that it has yet to wake.
	vyr_test_clock_advance(4 * VYR_USEC_PER_TICK);
	drain();
	EXPECT_EQ(early.runs, 0);

	vyr_test_clock_advance(VYR_USEC_PER_TICK);
	ASSERT_TRUE(vyr_test::wait_for([&] { return early.runs == 1; }));
	vyr_test_clock_advance(5 * VYR_USEC_PER_TICK);
	ASSERT_TRUE(vyr_test::wait_for([&] { return late.runs == 1; }));

	std::lock_guard<std::mutex> guard(log.lock);
	EXPECT_EQ(log.order, (std::vector<int> {3, 2, 1}));
	EXPECT_EQ(log.times[1], 1000000u + 5 * VYR_USEC_PER_TICK);
	EXPECT_EQ(log.times[2], 1000000u + 10 * VYR_USEC_PER_TICK);
	// The queue unlinks a job before calling its worker, so the flag is already clear once the run
	// is counted.
	EXPECT_FALSE(late.work.queued);
}

TEST_F(KworkTest, JobsDueAtTheSameTimeRunInTheOrderTheyWereQueued)
{
	Log log;
	Job first{&log, 1};
	Job second{&log, 2};
	Job third{&log, 3};
	ASSERT_EQ(vyr_kwork_queue(&first.work, Job::run, &first, 2), 0);
	ASSERT_EQ(vyr_kwork_queue(&second.work, Job::run, &second, 2), 0);
	vyr_test_clock_advance(VYR_USEC_PER_TICK);
	// Queued at tick 1 with a delay of 1, it falls due at tick 2 like the two before it, which
	// were queued at tick 0 with a delay of 2.
	ASSERT_EQ(vyr_kwork_queue(&third.work, Job::run, &third, 1), 0);
	vyr_test_clock_advance(VYR_USEC_PER_TICK);
	// Queued at the due time of the others, it runs after them.
	Job fourth{&log, 4};
	ASSERT_EQ(vyr_kwork_queue(&fourth.work, Job::run, &fourth, 0), 0);
	ASSERT_TRUE(vyr_test::wait_for([&] { return fourth.runs == 1; }));

	std::lock_guard<std::mutex> guard(log.lock);
	EXPECT_EQ(log.order, (std::vector<int> {1, 2, 3, 4}));
}

TEST_F(KworkTest, QueueingAgainReplacesThePendingRunAndCancelRemovesIt)
{
	Log log;
	Job job{&log, 1};
	ASSERT_EQ(vyr_kwork_queue(&job.work, Job::run, &job, 3), 0);
	ASSERT_EQ(vyr_kwork_queue(&job.work, Job::run, &job, 6), 0);
	// Tick 3 is the due time of the replaced request; the job is now due at tick 6.
	vyr_test_clock_advance(3 * VYR_USEC_PER_TICK);
	drain();
	EXPECT_EQ(job.runs, 0);
	vyr_test_clock_advance(3 * VYR_USEC_PER_TICK);
	ASSERT_TRUE(vyr_test::wait_for([&] { return job.runs == 1; }));

	ASSERT_EQ(vyr_kwork_queue(&job.work, Job::run, &job, 2), 0);
	EXPECT_EQ(vyr_kwork_cancel(&job.work), 0);
	// The first cancel took the job off the list, so there is nothing left to remove.
	EXPECT_EQ(vyr_kwork_cancel(&job.work), -ENOENT);
	vyr_test_clock_advance(5 * VYR_USEC_PER_TICK);
	drain();
	EXPECT_EQ(job.runs, 1);
	EXPECT_EQ(vyr_kwork_queue(nullptr, Job::run, &job, 0), -EINVAL);
}

} // namespace
