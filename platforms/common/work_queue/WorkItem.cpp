#define MODULE_NAME "vyr_work_queue"

#include <vyr_common/workqueue/WorkItem.hpp>

#include <vyr/print.h>
#include <vyr_common/log.h>

#include <float.h>
#include <math.h>

namespace vyr
{

WorkItem::WorkItem(const char *name, const wq_config_t &config) : _item_name(name)
{
	if (!Init(config)) {
		VYR_ERR("init failed");
	}
}

WorkItem::WorkItem(const char *name, const WorkItem &work_item) : _item_name(name)
{
	WorkQueue *wq = work_item._wq;

	if ((wq != nullptr) && wq->Attach(this)) {
		_wq = wq;
	}
}

WorkItem::~WorkItem()
{
	Deinit();
}

bool WorkItem::Init(const wq_config_t &config)
{
	// Leave the current queue first (dropping a pending run).
	Deinit();

	WorkQueue *wq = WorkQueueFindOrCreateAndAttach(config, this);

	if (wq != nullptr) {
		{
			IrqGuard irq;
			_wq = wq;
		}

		_time_first_run = 0;
		return true;
	}

	VYR_ERR("%s not available", config.name);
	return false;
}

void WorkItem::Deinit()
{
	// Detached and taken off the run queue at once, so a ScheduleNow() from another thread or a
	// callout cannot queue the item again on the queue it is leaving.
	WorkQueue *wq = nullptr;
	{
		IrqGuard irq;
		wq = _wq;
		_wq = nullptr;

		if (wq != nullptr) {
			wq->Remove(this);
		}
	}

	if (wq != nullptr) {
		// While the item is still attached the queue (and its thread) cannot go away. A run in
		// progress may still use every member of the item: whoever frees them next (the
		// destructor, an owner deleting it) must find it over.
		wq->WaitUntilNotRunning(this);

		wq->Detach(this);
	}
}

void WorkItem::ScheduleClear()
{
	IrqGuard irq;
	WorkQueue *wq = _wq;

	if (wq != nullptr) {
		wq->Remove(this);
	}
}

float WorkItem::average_rate() const
{
	const hrt_abstime now = hrt_absolute_time();

	if (_run_count > 1 && now > _time_first_run) {
		const float rate = static_cast<float>(_run_count) * 1e6f / static_cast<float>(now - _time_first_run);

		if (isfinite(rate)) {
			return rate;
		}
	}

	return 0.f;
}

float WorkItem::average_interval() const
{
	const float rate = average_rate();

	if (isfinite(rate) && rate > FLT_EPSILON) {
		return roundf(1e6f / rate);
	}

	return 0.f;
}

void WorkItem::print_run_status()
{
	vyr_printf("%-29s %8.1f Hz %12.0f us\n", _item_name, static_cast<double>(average_rate()),
		   static_cast<double>(average_interval()));

	// Restart the measurement window.
	_run_count = 0;
}

} // namespace vyr
