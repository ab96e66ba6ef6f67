/*
 * A work item for tests of work-queue modules: flush() waits until everything queued on the
 * probe's queue before the call has run (a queue runs its items in order). While the probe
 * exists it also keeps its queue's thread alive, so a module stopped and started again between
 * tests does not find its queue ending. Needs the work-queue manager started.
 *
 *     vyr_test::WorkQueueProbe probe{vyr::wq_configurations::rate_ctrl};
 *     gyro_pub.publish(sample);   // schedules the module
 *     ASSERT_TRUE(probe.flush()); // the module's cycle has run
 */
#pragma once

#include <support/wait_for.h>

#include <vyr_common/workqueue/WorkItem.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <stdint.h>

namespace vyr_test
{

class WorkQueueProbe : public vyr::WorkItem
{
public:
	explicit WorkQueueProbe(const vyr::wq_config_t &config) : WorkItem("test_probe", config) {}

	/* Whether everything queued before this call ran within the time-out. The probe's run wakes
	 * the wait at once: tests that step a clock flush thousands of times. */
	bool flush(int timeout_ms = 5000)
	{
		std::unique_lock<std::mutex> lock(_mutex);
		const uint32_t target = _runs + 1;
		lock.unlock();
		ScheduleNow();
		lock.lock();
		return _ran.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this, target] { return _runs >= target; });
	}

	/* The queue's thread (known once a flush succeeded), e.g. to count its allocations. */
	pthread_t thread() const { return _thread; }

private:
	void Run() override
	{
		_thread = pthread_self();
		std::lock_guard<std::mutex> lock(_mutex);
		_runs++;
		_ran.notify_all();
	}

	std::mutex _mutex;
	std::condition_variable _ran;
	uint32_t _runs{0};
	pthread_t _thread{};
};

} // namespace vyr_test
