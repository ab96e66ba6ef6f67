/*
 * Arms a timer entry with the item itself as argument; when it fires, the trampoline queues the
 * item, and the work queue's thread runs it.
 */
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>

#include <vyr/print.h>

namespace vyr
{

ScheduledWorkItem::~ScheduledWorkItem()
{
	if (!hrt_called(&_call)) {
		hrt_cancel(&_call);
		WorkItem::ScheduleClear();
	}
}

// Runs in the timer interrupt: only queue the item.
void ScheduledWorkItem::schedule_trampoline(void *arg)
{
	static_cast<ScheduledWorkItem *>(arg)->ScheduleNow();
}

void ScheduledWorkItem::ScheduleDelayed(uint32_t delay_us)
{
	hrt_call_after(&_call, delay_us, &ScheduledWorkItem::schedule_trampoline, this);
}

void ScheduledWorkItem::ScheduleOnInterval(uint32_t interval_us, uint32_t delay_us)
{
	hrt_call_every(&_call, delay_us, interval_us, &ScheduledWorkItem::schedule_trampoline, this);
}

void ScheduledWorkItem::ScheduleAt(hrt_abstime time_us)
{
	hrt_call_at(&_call, time_us, &ScheduledWorkItem::schedule_trampoline, this);
}

void ScheduledWorkItem::ScheduleClear()
{
	// The timer goes first: if the queue were cleared before it, the timer could still fire in
	// between and queue the item again.
	hrt_cancel(&_call);
	WorkItem::ScheduleClear();
}

void ScheduledWorkItem::print_run_status()
{
	// A repeating item also shows its requested interval in brackets, beside the measured one.
	if (_call.period > 0) {
		vyr_printf("%-29s %8.1f Hz %12.0f us (%lld us)\n", _item_name, static_cast<double>(average_rate()),
			   static_cast<double>(average_interval()), static_cast<long long>(_call.period));

	} else {
		WorkItem::print_run_status();
	}
}

} // namespace vyr
