/*
 * Host models only: runs a hardware model's timed events on the platform clock.
 *
 * A model that must act at given times (a timer's interrupt, a frame finishing on a bus) hands a
 * ModelPump two functions: next_event_us (the platform time of its next event, UINT64_MAX for
 * none) and fire (do what is due at now_us, including running interrupt handlers with
 * vyr_run_as_interrupt). Both are called with no lock of the pump held; the model takes its own.
 *
 * Real clock: a host thread sleeps until the next event and fires it. A model whose next event
 * moved earlier (a register write, a new frame) calls kick(). The thread asks for a real-time
 * host priority so a busy host delays the model's interrupts as little as it can; without the
 * permission it runs at normal priority.
 *
 * Test clock: the pump is an event source of the test clock (vyr/clock.h), so
 * vyr_test_clock_advance() stops at each event and fires it in the advancing thread; an event due
 * now fires at the next advance (also an advance by 0). The thread stays parked meanwhile; a
 * round of the thread's that a switch to the test clock overtakes fires nothing.
 *
 * Lock order: the test clock's advance lock (held around every fire, the advance's and the
 * thread's), then the critical section, then the test clock's source lock, then the model's lock.
 * A model guarded by the critical section itself (the TIM2 model) answers next_event_us without
 * taking it: the test clock asks under its source lock, which is taken inside the critical
 * section (a pump started there).
 */
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include <vyr/clock.h>

namespace vyr
{

class ModelPump
{
public:
	struct Client {
		uint64_t (*next_event_us)(void *ctx);
		void (*fire)(void *ctx, uint64_t now_us);
		void *ctx;
		const char *thread_name; // at most 15 characters
	};

	explicit ModelPump(const Client &client);
	~ModelPump();

	ModelPump(const ModelPump &) = delete;
	ModelPump &operator=(const ModelPump &) = delete;

	/* Starts the thread and joins the test clock's sources (once; later calls do nothing). */
	void start();

	/* The model's next event may have moved earlier. Any thread, no lock of the model needed. */
	void kick();

	/* The model's next event is now at t_us: wakes the thread only when it sleeps past it (a
	 * cheaper kick for models whose registers are written often). */
	void kick_if_before(uint64_t t_us);

	/* kick_if_before()'s first look, inline: false when the thread sleeps until t_us or earlier,
	 * or stays parked on the test clock, and so needs no kick for an event at t_us. True tells
	 * only that kick_if_before() has to look under the lock. */
	bool may_need_kick_before(uint64_t t_us) const
	{
		return !_sleeping.load(std::memory_order_acquire) || t_us < _sleep_until.load(std::memory_order_relaxed);
	}

	/* Stops the thread and leaves the test clock's sources (tests: before resetting a model).
	 * Not from the pump's own thread or a fire callback. start() works again afterwards. */
	void stop();

private:
	static void *thread_main(void *arg);
	static uint64_t source_next_event(void *ctx);
	static void source_fire(void *ctx, uint64_t now_us);
	void run();

	const Client _client;
	const vyr_clock_event_source _source;
	pthread_mutex_t _lock;
	pthread_cond_t _wake;
	pthread_t _thread{};
	bool _started{false};
	bool _stop{false};
	bool _kicked{false};
	// Waiting for _sleep_until (real clock); written under _lock, read without it by
	// kick_if_before().
	std::atomic<bool> _sleeping{false};
	std::atomic<uint64_t> _sleep_until{0};
};

} // namespace vyr
