/*
 * A work item that can also run after a delay, at a time, or on a fixed interval, through a
 * callout of the high-resolution timer (the callout only queues the item).
 */
#pragma once

#include "WorkItem.hpp"

#include <drivers/drv_hrt.h>

namespace vyr
{

class ScheduledWorkItem : public WorkItem
{
public:
	bool Scheduled() const { return !hrt_called(&_call); }

	/* One run after delay_us. */
	void ScheduleDelayed(uint32_t delay_us);
	/* A run every interval_us, the first after delay_us (fixed phase; no drift). */
	void ScheduleOnInterval(uint32_t interval_us, uint32_t delay_us = 0);
	/* One run at the absolute time time_us. */
	void ScheduleAt(hrt_abstime time_us);
	/* Cancels the timer and a pending run. */
	void ScheduleClear();

	void print_run_status() override;

protected:
	ScheduledWorkItem(const char *name, const wq_config_t &config) : WorkItem(name, config) {}
	ScheduledWorkItem(const char *name, const WorkItem &work_item) : WorkItem(name, work_item) {}
	~ScheduledWorkItem() override;

private:
	void Run() override = 0;
	static void schedule_trampoline(void *arg);

	hrt_call _call{};
};

} // namespace vyr
