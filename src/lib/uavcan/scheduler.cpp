/*
 * Keeps the running timers in a linked list sorted by deadline and threaded through the timers
 * themselves, so the head is the next one due. Starting a timer links it; polling takes due timers
 * off the head and runs their callbacks.
 */
#include "scheduler.hpp"

#include "node_core.hpp"

namespace uavcan
{

Timer::Timer(NodeCore &node) : _scheduler(node.getScheduler()) {}

Timer::Timer(NodeCore &node, const Callback &callback) : _scheduler(node.getScheduler()), _callback(callback) {}

void Timer::startOneShotWithDeadline(MonotonicTime deadline)
{
	// The deadline is the sort key, so the timer must leave the list before it changes.
	stop();
	_period = MonotonicDuration{};
	_deadline = deadline;
	_scheduler.link(*this);
}

void Timer::startOneShotWithDelay(MonotonicDuration delay)
{
	startOneShotWithDeadline(_scheduler.now() + delay);
}

void Timer::startPeriodic(MonotonicDuration period)
{
	stop();

	if (period.usec <= 0) {
		return;
	}

	_period = period;
	_deadline = _scheduler.now() + period;
	_scheduler.link(*this);
}

void Timer::stop()
{
	if (_linked) {
		_scheduler.unlink(*this);
	}
}

void Timer::handleTimerEvent(const TimerEvent &event)
{
	if (_callback) {
		_callback(event);
	}
}

void Scheduler::link(Timer &timer)
{
	Timer **at = &_head;

	// Stepping past equal deadlines makes timers due together run in the order they were linked.
	while (*at != nullptr && (*at)->_deadline <= timer._deadline) {
		at = &(*at)->_next;
	}

	timer._next = *at;
	*at = &timer;
	timer._linked = true;
}

void Scheduler::unlink(Timer &timer)
{
	for (Timer **at = &_head; *at != nullptr; at = &(*at)->_next) {
		if (*at == &timer) {
			*at = timer._next;
			break;
		}
	}

	timer._next = nullptr;
	timer._linked = false;
}

void Scheduler::pollTimers(MonotonicTime now)
{
	while (_head != nullptr && _head->_deadline <= now) {
		Timer &timer = *_head;
		const TimerEvent event{timer._deadline, now};
		unlink(timer);

		if (timer._period.usec > 0) {
			MonotonicTime next = event.scheduled_time + timer._period;

			// With period 100 and a deadline of 100, a run at 150 gives 200 next, and a run at 350
			// gives 450. The result lies after now, so relinking cannot keep this loop going.
			if (next <= now) {
				next = now + timer._period; // resume the rhythm instead of a burst of missed runs
			}

			timer._deadline = next;
			link(timer);
		}

		// The callback may stop, restart or destroy this or any other timer.
		timer.handleTimerEvent(event);
	}
}

} // namespace uavcan
