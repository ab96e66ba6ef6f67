#include <vyr_common/workqueue/WorkItemSingleShot.hpp>

#include <errno.h>

namespace vyr
{

WorkItemSingleShot::WorkItemSingleShot(const wq_config_t &config, void (*method)(void *), void *argument)
	: WorkItem("<single_shot>", config), _argument(argument), _method(method)
{
	vyr_sem_init(&_sem, 0);
}

WorkItemSingleShot::WorkItemSingleShot(const WorkItem &work_item, void (*method)(void *), void *argument)
	: WorkItem("<single_shot>", work_item), _argument(argument), _method(method)
{
	vyr_sem_init(&_sem, 0);
}

WorkItemSingleShot::~WorkItemSingleShot()
{
	// Off the queue before the semaphore goes: a caller that gave up waiting leaves the item
	// queued (or, at worst, running) on a queue thread.
	Deinit();
	vyr_sem_destroy(&_sem);
}

void WorkItemSingleShot::wait()
{
	while (vyr_sem_wait(&_sem) == -EINTR) {}
}

bool WorkItemSingleShot::wait_until(uint64_t deadline_us)
{
	int ret;

	while ((ret = vyr_sem_wait_until(&_sem, deadline_us)) == -EINTR) {}

	return ret == 0;
}

void WorkItemSingleShot::Run()
{
	_method(_argument);
	vyr_sem_post(&_sem);
}

} // namespace vyr
