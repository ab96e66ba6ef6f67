/*
 * The high-priority kernel work queue: one task that runs queued jobs at their due time.
 */
#include <vyr/clock.h>
#include <vyr/kwork.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>

#include <errno.h>
#include <stdint.h>

namespace
{

// Priority and stack of the board OS's high-priority work thread.
constexpr int kPriority = 249;
constexpr int kStack = 2048;

struct Queue {
	Queue()
	{
		vyr_mutex_init(&lock);
		vyr_cond_init(&changed);
	}

	vyr_mutex_t lock;
	vyr_cond_t changed;
	vyr_kwork *head{nullptr}; // pending jobs, unordered (a handful at most)
	bool started{false};
};

Queue queue;

void unlink(vyr_kwork *work)
{
	for (vyr_kwork **p = &queue.head; *p != nullptr; p = &(*p)->next) {
		if (*p == work) {
			*p = work->next;
			work->next = nullptr;
			work->queued = false;
			return;
		}
	}
}

// Of the jobs due first, the one queued first: new jobs go to the head, so the last of them in
// the list. A job queued "now" thus runs after every job already due at this time.
vyr_kwork *earliest()
{
	vyr_kwork *first = nullptr;

	for (vyr_kwork *w = queue.head; w != nullptr; w = w->next) {
		if (first == nullptr || w->due_us <= first->due_us) {
			first = w;
		}
	}

	return first;
}

int hpwork_main(int argc, char *argv[])
{
	vyr_mutex_lock(&queue.lock);

	for (;;) {
		vyr_kwork *next = earliest();

		if (next == nullptr) {
			vyr_cond_wait(&queue.changed, &queue.lock);
			continue;
		}

		if (vyr_clock_us() < next->due_us) {
			vyr_cond_wait_until(&queue.changed, &queue.lock, next->due_us);
			continue;
		}

		unlink(next);
		void (*worker)(void *) = next->worker;
		void *arg = next->arg;
		// The job may queue itself (or others) again.
		vyr_mutex_unlock(&queue.lock);
		worker(arg);
		vyr_mutex_lock(&queue.lock);
	}

	return 0;
}

} // namespace

int vyr_kwork_queue(vyr_kwork *work, void (*worker)(void *arg), void *arg, uint32_t delay_ticks)
{
	if (work == nullptr || worker == nullptr) {
		return -EINVAL;
	}

	vyr_mutex_lock(&queue.lock);

	if (!queue.started) {
		const vyr_task_t id = vyr_task_spawn_cmd("hpwork", SCHED_DEFAULT, kPriority, kStack, hpwork_main, nullptr);

		if (id < 0) {
			vyr_mutex_unlock(&queue.lock);
			return id;
		}

		queue.started = true;
	}

	if (work->queued) {
		unlink(work);
	}

	work->worker = worker;
	work->arg = arg;
	work->due_us = vyr_clock_us() + static_cast<uint64_t>(delay_ticks) * VYR_USEC_PER_TICK;
	work->queued = true;
	work->next = queue.head;
	queue.head = work;
	vyr_cond_broadcast(&queue.changed);
	vyr_mutex_unlock(&queue.lock);
	return 0;
}

int vyr_kwork_cancel(vyr_kwork *work)
{
	if (work == nullptr) {
		return -ENOENT;
	}

	vyr_mutex_lock(&queue.lock);
	const bool was_queued = work->queued;

	if (was_queued) {
		unlink(work);
	}

	vyr_mutex_unlock(&queue.lock);
	return was_queued ? 0 : -ENOENT;
}
