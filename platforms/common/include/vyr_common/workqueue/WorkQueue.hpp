/*
 * One work-queue thread: runs the work items queued on it, one after another, in the order in
 * which they were queued.
 *
 * Work items attach to a queue (WorkQueueFindOrCreate) and queue themselves with ScheduleNow();
 * modules never call the queue directly. Add() and Remove() guard the run queue with the
 * critical section only, so they may be called from interrupt handlers, timer callouts and
 * publication callbacks. The thread exits when its last item detaches.
 */
#pragma once

#include "WorkQueueManager.hpp"

#include <containers/BlockingList.hpp>
#include <containers/IntrusiveQueue.hpp>
#include <containers/IntrusiveSortedList.hpp>
#include <vyr/irq.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>
#include <vyr_common/atomic.h>

namespace vyr
{

class WorkItem;

class WorkQueue : public IntrusiveSortedListNode<WorkQueue *>
{
public:
	explicit WorkQueue(const wq_config_t &config);
	WorkQueue() = delete;
	WorkQueue(const WorkQueue &) = delete;
	WorkQueue &operator=(const WorkQueue &) = delete;
	~WorkQueue();

	const char *get_name() const { return _config.name; }
	const wq_config_t &config() const { return _config; }

	/* false when the queue is exiting. */
	bool Attach(WorkItem *item);
	void Detach(WorkItem *item);

	/* Queues item (once, however often it is called before it runs) and wakes the thread. */
	void Add(WorkItem *item);
	/* Takes item off the run queue when it is queued. */
	void Remove(WorkItem *item);

	/* Returns once item is not running on this queue (at once when it is not, or when called from
	 * the queue's own thread, where a run of item is the caller). Together with taking the item
	 * off the queue first, this makes sure its Run() has ended and will not start again. */
	void WaitUntilNotRunning(const WorkItem *item);

	/* True when no item waits on the run queue (the one running, if any, is not counted). */
	bool empty()
	{
		IrqGuard irq;
		return _q.empty();
	}

	/* Thread body: returns when the queue should exit. */
	void Run();

	void request_stop()
	{
		_should_exit.store(true);
		SignalWorkerThread();
	}

	bool should_exit() const { return _should_exit.load(); }

	/* Status lines of the queue and its items (the `work_queue status` printout). */
	void print_status(bool last = false);

	/* Queues are kept highest relative priority first; a new queue goes before equal ones. */
	bool operator<(const WorkQueue &other) const
	{
		return _config.relative_priority > other._config.relative_priority;
	}

private:
	void SignalWorkerThread();
	/* Runs the queued items until none is left. */
	void RunItems();
	/* RunItems() for the platform (vyr_sem_wait_serve); false once the queue exits. */
	static bool Serve(void *queue);

	IntrusiveQueue<WorkItem *> _q;
	// The item whose Run() is in progress and the threads waiting for such a run to end, both
	// under the critical section; _run_ended wakes those waiters.
	const WorkItem *_running{nullptr};
	unsigned _run_end_waiters{0};
	vyr_sem_t _run_ended;
	vyr_task_t _thread{0};
	vyr_sem_t _process_lock;
	vyr_sem_t _exit_lock;
	// Makes "check the exit flag, then attach" and "detach, then exit when empty" atomic with
	// respect to each other, so no item is ever left attached to an exiting queue.
	vyr_mutex_t _attach_lock;
	const wq_config_t &_config;
	BlockingList<WorkItem *> _work_items;
	vyr::atomic<bool> _should_exit{false};
};

} // namespace vyr
