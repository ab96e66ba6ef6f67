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
	vyr_sem_destroy(&_sem);
}

void WorkItemSingleShot::wait()
{
	while (vyr_sem_wait(&_sem) == -EINTR) {}
}

void WorkItemSingleShot::Run()
{
	_method(_argument);
	vyr_sem_post(&_sem);
}

} // namespace vyr
