/*
 * Timers of a node: one-shot (at a deadline or after a delay) and periodic. They run in the
 * node's processing step, one after another in deadline order, so a timer callback may use the
 * node freely. A periodic timer keeps its rhythm (the next deadline is the last one plus the
 * period); after a long pause it resumes one period after now instead of firing the missed
 * periods in a burst. Timers live in the owner's memory; the scheduler only links them.
 */
#pragma once

#include "driver.hpp"
#include "function.hpp"
#include "time.hpp"

namespace uavcan
{

class NodeCore;
class Scheduler;

struct TimerEvent {
	MonotonicTime scheduled_time{}; // the deadline the timer was due at
	MonotonicTime real_time{};      // when it ran
};

class Timer
{
public:
	using Callback = Function<void(const TimerEvent &)>;

	explicit Timer(NodeCore &node);
	Timer(NodeCore &node, const Callback &callback);
	virtual ~Timer() { stop(); }

	Timer(const Timer &) = delete;
	Timer &operator=(const Timer &) = delete;

	void setCallback(const Callback &callback) { _callback = callback; }

	void startOneShotWithDeadline(MonotonicTime deadline);
	void startOneShotWithDelay(MonotonicDuration delay);
	void startPeriodic(MonotonicDuration period);
	void stop();

	bool isRunning() const { return _linked; }
	MonotonicDuration getPeriod() const { return _period; }
	MonotonicTime getDeadline() const { return _deadline; }

protected:
	/* Called when due; calls the callback. */
	virtual void handleTimerEvent(const TimerEvent &event);

private:
	friend class Scheduler;

	Scheduler &_scheduler;
	Callback _callback;
	Timer *_next{nullptr};
	MonotonicTime _deadline{};
	MonotonicDuration _period{};
	bool _linked{false};
};

class Scheduler
{
public:
	explicit Scheduler(SystemClock &clock) : _clock(clock) {}
	Scheduler(const Scheduler &) = delete;
	Scheduler &operator=(const Scheduler &) = delete;

	/* Runs every timer due at now, in deadline order. */
	void pollTimers(MonotonicTime now);

	/* The earliest deadline, or the given default when no timer runs. */
	MonotonicTime nextDeadline(MonotonicTime if_none) const { return _head ? _head->_deadline : if_none; }

	MonotonicTime now() const { return _clock.getMonotonic(); }

private:
	friend class Timer;

	void link(Timer &timer);
	void unlink(Timer &timer);

	SystemClock &_clock;
	Timer *_head{nullptr};
};

} // namespace uavcan
