#define MODULE_NAME "vyr_work_queue"

#include <vyr_common/workqueue/WorkQueue.hpp>
#include <vyr_common/workqueue/WorkItem.hpp>

#include <containers/LockGuard.hpp>
#include <vyr/print.h>
#include <vyr_common/log.h>

#include <errno.h>

namespace vyr
{

WorkQueue::WorkQueue(const wq_config_t &config) : _config(config)
{
	// The thread sleeps on _process_lock; _exit_lock keeps the semaphores alive while a
	// detaching item is still waking the thread.
	vyr_sem_init(&_process_lock, 0);
	vyr_sem_init(&_exit_lock, 1);
	vyr_sem_init(&_run_ended, 0);
	vyr_mutex_init(&_attach_lock);
}

WorkQueue::~WorkQueue()
{
	while (vyr_sem_wait(&_exit_lock) == -EINTR) {}

	// The last Detach may still be on its way out of its locked section.
	vyr_mutex_lock(&_attach_lock);
	vyr_mutex_unlock(&_attach_lock);

	vyr_sem_destroy(&_exit_lock);
	vyr_sem_destroy(&_process_lock);
	vyr_sem_destroy(&_run_ended);
	vyr_mutex_destroy(&_attach_lock);
}

// On the host the critical section is a lock, and the item list's mutex is taken by threads that
// then read the time (which takes the critical section); to keep one lock order, Attach and
// Detach use a mutex of their own instead of masking "interrupts".
bool WorkQueue::Attach(WorkItem *item)
{
	LockGuard lg{_attach_lock};

	if (_should_exit.load()) {
		return false;
	}

	_work_items.add(item);
	return true;
}

void WorkQueue::Detach(WorkItem *item)
{
	LockGuard lg{_attach_lock};
	_work_items.remove(item);

	if (_work_items.empty()) {
		// The last item left: the thread exits.
		while (vyr_sem_wait(&_exit_lock) == -EINTR) {}

		_should_exit.store(true);
		SignalWorkerThread();
		vyr_sem_post(&_exit_lock);
	}
}

void WorkQueue::Add(WorkItem *item)
{
	{
		IrqGuard irq;
		_q.push(item); // refuses an item that is already queued
	}

	// Posted even when the item was already queued, so a wake-up is never lost.
	SignalWorkerThread();
}

void WorkQueue::Remove(WorkItem *item)
{
	IrqGuard irq;
	_q.remove(item);
}

void WorkQueue::SignalWorkerThread()
{
	int value = 0;
	vyr_sem_getvalue(&_process_lock, &value);

	if (value <= 0) {
		vyr_sem_post(&_process_lock);
	}
}

void WorkQueue::Run()
{
	_thread = vyr_getpid();

	while (!_should_exit.load()) {
		while (vyr_sem_wait_serve(&_process_lock, Serve, this) == -EINTR) {}

		RunItems();
	}
}

bool WorkQueue::Serve(void *queue)
{
	WorkQueue *const wq = static_cast<WorkQueue *>(queue);
	wq->RunItems();
	// An exit is the queue's own thread's to make.
	return !wq->_should_exit.load();
}

void WorkQueue::RunItems()
{
	irqstate_t flags = vyr_enter_critical_section();
	WorkItem *item = _q.pop();

	while (item != nullptr) {
		_running = item;
		vyr_leave_critical_section(flags);

		item->RunPreamble();
		item->Run();

		flags = vyr_enter_critical_section();
		_running = nullptr;
		const unsigned waiters = _run_end_waiters;
		_run_end_waiters = 0;

		if (waiters > 0) {
			vyr_leave_critical_section(flags);

			for (unsigned i = 0; i < waiters; i++) {
				vyr_sem_post(&_run_ended);
			}

			flags = vyr_enter_critical_section();
		}

		item = _q.pop();
	}

	vyr_leave_critical_section(flags);
}

void WorkQueue::WaitUntilNotRunning(const WorkItem *item)
{
	if (_thread != 0 && vyr_getpid() == _thread) {
		return;
	}

	for (;;) {
		{
			IrqGuard irq;

			if (_running != item) {
				return;
			}

			// Counted under the same section in which the thread clears _running, so the post
			// that ends this wait cannot be missed.
			_run_end_waiters++;
		}

		while (vyr_sem_wait(&_run_ended) == -EINTR) {}
	}
}

void WorkQueue::print_status(bool last)
{
	vyr_printf("%-16s\n", get_name());

	LockGuard lg{_work_items.mutex()};
	int count = 0;

	for (WorkItem *item : _work_items) {
		(void)item;
		count++;
	}

	int i = 0;

	for (WorkItem *item : _work_items) {
		i++;
		vyr_printf(last ? "    " : "|   ");
		vyr_printf(i == count ? "\\__%2d) " : "|__%2d) ", i);
		item->print_run_status();
	}
}

} // namespace vyr
