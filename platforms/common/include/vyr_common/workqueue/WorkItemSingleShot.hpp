/*
 * Runs one function once on a given queue and lets the caller wait for it. Bus drivers use it to
 * construct their objects on their bus's queue thread.
 */
#pragma once

#include "WorkItem.hpp"

#include <vyr/sem.h>

namespace vyr
{

class WorkItemSingleShot : public WorkItem
{
public:
	WorkItemSingleShot(const wq_config_t &config, void (*method)(void *), void *argument);
	WorkItemSingleShot(const WorkItem &work_item, void (*method)(void *), void *argument);
	~WorkItemSingleShot() override;

	WorkItemSingleShot() = delete;
	WorkItemSingleShot(const WorkItemSingleShot &) = delete;
	WorkItemSingleShot &operator=(const WorkItemSingleShot &) = delete;

	/* Waits until the function has run. */
	void wait();
	/* Waits until the function has run (true) or the platform clock reaches deadline_us (false:
	 * it has not run; destroying the object then takes it off its queue). */
	bool wait_until(uint64_t deadline_us);

protected:
	void Run() override;

private:
	void *_argument;
	void (*_method)(void *);
	vyr_sem_t _sem;
};

} // namespace vyr
