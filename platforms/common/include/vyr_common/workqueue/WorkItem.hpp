/*
 * A unit of work that runs on a shared work-queue thread.
 *
 * A module derives from WorkItem (or ScheduledWorkItem for timed runs), names its queue
 * configuration, and implements Run(). ScheduleNow() queues one run; it may be called from any
 * context, including interrupt handlers, timer callouts and topic callbacks. An item that cannot
 * attach to its queue stays detached and its ScheduleNow() does nothing.
 *
 * Runs of one item never overlap; scheduling it again while it runs makes it run once more.
 *
 * Leaving the queue (Deinit(), the destructor) waits for a run in progress on another thread to
 * end, so that no run starts or goes on once it returned. An owner that deletes an item from
 * another thread calls Deinit() first thing (in the most derived destructor, or before the
 * delete): the destructor of the base runs only after the derived members are gone.
 */
#pragma once

#include "WorkQueue.hpp"
#include "WorkQueueManager.hpp"

#include <containers/IntrusiveQueue.hpp>
#include <containers/IntrusiveSortedList.hpp>
#include <drivers/drv_hrt.h>

#include <string.h>

namespace vyr
{

class WorkItem : public IntrusiveSortedListNode<WorkItem *>, public IntrusiveQueueNode<WorkItem *>
{
public:
	WorkItem() = delete;
	WorkItem(const WorkItem &) = delete;
	WorkItem &operator=(const WorkItem &) = delete;

	/* Queues one run on the item's queue; nothing when detached. */
	inline void ScheduleNow()
	{
		// Read the queue and add to it in one masked section: Deinit() clears _wq in its own,
		// so an item is never added to a queue it has already left (which may be gone).
		IrqGuard irq;
		WorkQueue *wq = _wq;

		if (wq != nullptr) {
			wq->Add(this);
		}
	}

	/* Prints "name rate interval" and restarts the measurement window. */
	virtual void print_run_status();

	/* Moves the item to the queue of config; false when that queue cannot be had. */
	bool Init(const wq_config_t &config);
	/* Takes a pending run off the queue, detaches, and waits for a run in progress on another
	 * thread to end: afterwards Run() is neither running nor can it be called again, so the
	 * item's members may be freed. From the item's own Run() it does not wait for itself. The
	 * caller must hold no lock that the item's Run() takes. */
	void Deinit();

	const char *ItemName() const { return _item_name; }
	bool attached() const { return _wq != nullptr; }
	uint32_t run_count() const { return _run_count; }

	/* Items are listed on their queue by name. */
	bool operator<(const WorkItem &other) const { return strcmp(ItemName(), other.ItemName()) < 0; }

protected:
	WorkItem(const char *name, const wq_config_t &config);
	/* Attaches next to another item (on the same queue); detached when the other is. */
	WorkItem(const char *name, const WorkItem &work_item);

	virtual ~WorkItem();

	/* Takes a pending run off the queue. */
	void ScheduleClear();

	/* Average run rate (Hz) since the statistics were last reset; 0 when not measurable. */
	float average_rate() const;
	/* Average interval (us) between runs; 0 when not measurable. */
	float average_interval() const;

	hrt_abstime _time_first_run{0};
	const char *_item_name;
	uint32_t _run_count{0};

private:
	virtual void Run() = 0;

	void RunPreamble()
	{
		if (_run_count == 0) {
			_time_first_run = hrt_absolute_time();
		}

		_run_count++;
	}

	friend class WorkQueue;
	WorkQueue *_wq{nullptr};
};

} // namespace vyr
