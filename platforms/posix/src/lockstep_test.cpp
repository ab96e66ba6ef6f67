// The lockstep clock: time moves on only while every task waits, to the exact times the tasks
// and the models asked for.
#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/lockstep.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr uint64_t kStartUs = 5000;

// Keeps the host processor busy for real time without any platform wait: the kind of work
// during which lockstep time must stand still.
void compute_for_ms(int ms)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);

	while (std::chrono::steady_clock::now() < end) {
	}
}

// A hardware model on the test clock: count events period_us apart from the time a task sets in
// next_us, each posting irq (initialised by the test).
struct EventModel {
	EventModel(size_t count_, uint64_t period_us_) : count(count_), period_us(period_us_) {}

	const size_t count;
	const uint64_t period_us;
	vyr_sem_t irq{};
	std::atomic<uint64_t> next_us{UINT64_MAX};
	std::vector<uint64_t> fired;
	const vyr_clock_event_source source{
		[](void *ctx) -> uint64_t { return static_cast<EventModel *>(ctx)->next_us.load(); },
		[](void *ctx, uint64_t now_us) {
			EventModel *m = static_cast<EventModel *>(ctx);
			m->fired.push_back(now_us);
			m->next_us = m->fired.size() < m->count ? now_us + m->period_us : UINT64_MAX;
			vyr_sem_post(&m->irq);
		},
		this};
};

// Lockstep on for one test; every task a test starts has ended before it stops.
class Lockstep : public ::testing::Test
{
protected:
	explicit Lockstep(uint64_t start_us = kStartUs) : _start_us(start_us) {}

	void SetUp() override
	{
		ASSERT_EQ(vyr_lockstep_start(_start_us), 0);
		vyr_lockstep_release();
	}
	void TearDown() override { vyr_lockstep_stop(); }

	using Body = std::function<void()>;

	// Runs each body as a task, all started at one lockstep time: a launcher task starts them
	// (time stands still while it runs) and waits for their ends. The test's own thread is no
	// task, so time may run on while it starts one.
	// priorities: one per body (default: all at the default priority).
	void run_tasks(std::vector<Body> bodies, std::vector<int> priorities = {})
	{
		_bodies = std::move(bodies);
		_priorities = std::move(priorities);
		const vyr_task_t launcher = spawn(&Lockstep::launch, this);
		// The deadline is lockstep time, which only moves on while the tasks wait: a task stuck
		// in a computation still ends the test.
		EXPECT_EQ(vyr_task_wait(launcher, nullptr, vyr_clock_us() + 60000000), 0);
	}

private:
	static vyr_task_t spawn(void (*entry)(void *), void *ctx, int priority = SCHED_PRIORITY_DEFAULT)
	{
		char fn[32];
		char arg[32];
		snprintf(fn, sizeof(fn), "%p", reinterpret_cast<void *>(entry));
		snprintf(arg, sizeof(arg), "%p", ctx);
		char *const argv[] = {fn, arg, nullptr};
		const vyr_task_t id = vyr_task_spawn_cmd("lockstep_test", SCHED_DEFAULT, priority, 8192,
		[](int argc, char *argv[]) -> int {
			void *f = nullptr;
			void *c = nullptr;
			sscanf(argv[1], "%p", &f);
			sscanf(argv[2], "%p", &c);
			reinterpret_cast<void (*)(void *)>(f)(c);
			return 0;
		}, argv);
		EXPECT_GT(id, 0);
		return id;
	}

	static void launch(void *self)
	{
		Lockstep *t = static_cast<Lockstep *>(self);
		std::vector<vyr_task_t> ids;

		for (size_t i = 0; i < t->_bodies.size(); i++) {
			const int priority = i < t->_priorities.size() ? t->_priorities[i] : SCHED_PRIORITY_DEFAULT;
			ids.push_back(spawn([](void *b) { (*static_cast<Body *>(b))(); }, &t->_bodies[i], priority));
		}

		for (vyr_task_t id : ids) {
			EXPECT_EQ(vyr_task_wait(id, nullptr, UINT64_MAX), 0);
		}
	}

	const uint64_t _start_us;
	std::vector<Body> _bodies;
	std::vector<int> _priorities;
};

// Lockstep paced to the host's time (as the application runs beside a ground station), from a
// start well into a flight: a clock that loses its pace shows as a wait as long as that.
class PacedLockstep : public Lockstep
{
protected:
	PacedLockstep() : Lockstep(30000000) {}

	void SetUp() override
	{
		Lockstep::SetUp();
		vyr_lockstep_set_speed(1.0);
	}
};

TEST_F(Lockstep, SleepsEndAtExactlyTheirTimesAndComputingTakesNoTime)
{
	std::vector<uint64_t> seen;
	uint64_t start = 0;
	auto body = [&] {
		start = vyr_clock_us();

		for (int i = 0; i < 5; i++) {
			vyr_usleep(1000 + static_cast<uint64_t>(i) * 37);
			seen.push_back(vyr_clock_us());
			compute_for_ms(3); // lockstep time stands still meanwhile
			seen.push_back(vyr_clock_us());
		}
	};
	run_tasks({body});

	ASSERT_EQ(seen.size(), 10u);
	uint64_t expect = start;

	for (int i = 0; i < 5; i++) {
		expect += 1000 + static_cast<uint64_t>(i) * 37;
		EXPECT_EQ(seen[2 * i], expect) << "wake " << i;
		EXPECT_EQ(seen[2 * i + 1], expect) << "after computing " << i;
	}

	vyr_lockstep_stats stats{};
	vyr_lockstep_get_stats(&stats);
	EXPECT_EQ(stats.stalls, 0u);
}

// Work handed from task to task through each kind of wait runs at the time it was started:
// the stepper sees no idle moment between a post and the woken task's run.
TEST_F(Lockstep, WorkHandedOnThroughEveryKindOfWaitRunsBeforeTimeMovesOn)
{
	vyr_sem_t to_b{};
	vyr_mutex_t m{};
	vyr_cond_t to_c{};
	ASSERT_EQ(vyr_sem_init(&to_b, 0), 0);
	ASSERT_EQ(vyr_mutex_init(&m), 0);
	ASSERT_EQ(vyr_cond_init(&to_c), 0);
	bool c_flag = false;
	uint64_t a_start = 0, a_time = 0, b_time = 0, c_time = 0, c_done = 0;

	auto a = [&] {
		a_start = vyr_clock_us();
		vyr_usleep(2500);
		a_time = vyr_clock_us();
		vyr_sem_post(&to_b);
	};
	auto b = [&] {
		vyr_sem_wait(&to_b);
		compute_for_ms(5);
		b_time = vyr_clock_us();
		vyr_mutex_lock(&m);
		c_flag = true;
		vyr_cond_signal(&to_c);
		compute_for_ms(5); // the woken task parks on the mutex held here
		vyr_mutex_unlock(&m);
	};
	auto c = [&] {
		vyr_mutex_lock(&m);

		while (!c_flag) {
			vyr_cond_wait(&to_c, &m);
		}

		vyr_mutex_unlock(&m);
		c_time = vyr_clock_us();
		compute_for_ms(5);
		c_done = vyr_clock_us();
	};
	run_tasks({c, b, a});

	EXPECT_EQ(a_time, a_start + 2500);
	EXPECT_EQ(b_time, a_time);
	EXPECT_EQ(c_time, a_time);
	EXPECT_EQ(c_done, a_time);
	vyr_cond_destroy(&to_c);
	vyr_mutex_destroy(&m);
	vyr_sem_destroy(&to_b);
}

// Uses this much processor time of the calling thread (not of the host's clock: a busy host
// would give less of it in the same wall time).
void compute_cpu_ms(int ms)
{
	timespec start{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);

	for (;;) {
		timespec now{};
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);

		if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= ms) {
			return;
		}
	}
}

// Tasks that wait for work (a work queue's thread) have it run by the runner when their turn
// comes, standing in for them: in the turns' order, at the times the work was handed on, as the
// task (its id; its processor time), not on the task's own thread. Work that waits keeps its
// runner, and the other tasks' work runs meanwhile at its own times.
TEST_F(Lockstep, WorkOfTasksWaitingForItRunsInTurnStoodInForByTheRunner)
{
	struct Worker {
		char name;
		vyr_sem_t sem;
		std::function<void()> work;
		pthread_t own_thread;
		vyr_task_t id;
		std::atomic<bool> stop{false};
		int own_runs{0};
	};
	struct Entry {
		char name;
		uint64_t at;
		vyr_task_t pid;
		bool on_own_thread;
	};
	std::vector<Entry> log;  // written by the task with the turn only
	Worker w1;
	Worker w2;
	int w2_rounds = 0;
	const auto note = [&](Worker & w) { log.push_back({w.name, vyr_clock_us(), vyr_getpid(), pthread_equal(pthread_self(), w.own_thread) != 0}); };
	w1.name = '1';
	w1.work = [&] { note(w1); vyr_sem_post(&w2.sem); };
	w2.name = '2';
	w2.work = [&] {
		note(w2);

		if (w2_rounds++ == 0) {
			vyr_usleep(1500);  // waits inside its work

		} else if (w2_rounds == 3) {
			compute_cpu_ms(30);
		}
	};

	for (Worker *w : {&w1, &w2}) {
		ASSERT_EQ(vyr_sem_init(&w->sem, 0), 0);
	}

	const auto worker = [](Worker & w) {
		return [&w] {
			w.own_thread = pthread_self();
			w.id = vyr_getpid();
			const auto serve = [](void *ctx) {
				Worker *self = static_cast<Worker *>(ctx);

				if (!self->stop) {
					self->work();
				}

				return !self->stop;
			};

			while (!w.stop) {
				vyr_sem_wait_serve(&w.sem, serve, &w);

				if (!w.stop) {
					w.work();
					w.own_runs++;
				}
			}
		};
	};
	uint64_t t0 = 0;
	uint64_t w2_cpu_us = 0;
	auto driver = [&] {
		t0 = vyr_clock_us();

		for (int i = 0; i < 3; i++) {
			vyr_sem_post(&w1.sem);
			vyr_usleep(1000);
		}

		vyr_task_info tasks[VYR_TASK_MAX];
		const int count = vyr_task_list(tasks, VYR_TASK_MAX);

		for (int i = 0; i < count && i < VYR_TASK_MAX; i++) {
			if (tasks[i].id == w2.id) {
				w2_cpu_us = tasks[i].cpu_time_us;
			}
		}

		for (Worker *w : {&w1, &w2}) {
			w->stop = true;
			vyr_sem_post(&w->sem);
		}
	};
	run_tasks({worker(w1), worker(w2), driver}, {200, 150, 100});

	const struct {
		char name;
		uint64_t at;
	} expected[] = {{'1', 0}, {'2', 0}, {'1', 1000}, {'2', 1500}, {'1', 2000}, {'2', 2000}};
	ASSERT_EQ(log.size(), sizeof(expected) / sizeof(expected[0]));

	for (size_t i = 0; i < log.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(log[i].name, expected[i].name);
		EXPECT_EQ(log[i].at, t0 + expected[i].at);
		EXPECT_EQ(log[i].pid, log[i].name == '1' ? w1.id : w2.id);
		EXPECT_FALSE(log[i].on_own_thread);
	}

	EXPECT_EQ(w1.own_runs + w2.own_runs, 0);
	EXPECT_GE(w2_cpu_us, 20000u) << "the work's processor time counts as the task's";

	for (Worker *w : {&w1, &w2}) {
		vyr_sem_destroy(&w->sem);
	}
}

TEST_F(Lockstep, TimedWaitsEndAtTheirDeadlinesOrAtTheWakeBeforeThem)
{
	vyr_sem_t sem{};
	vyr_mutex_t m{};
	vyr_cond_t cond{};
	ASSERT_EQ(vyr_sem_init(&sem, 0), 0);
	ASSERT_EQ(vyr_mutex_init(&m), 0);
	ASSERT_EQ(vyr_cond_init(&cond), 0);
	int sem_timeout = 1, cond_timeout = 1, sem_posted = 1;
	uint64_t t0 = 0, p0 = 0, sem_timeout_at = 0, cond_timeout_at = 0, sem_posted_at = 0;

	auto waiter = [&] {
		t0 = vyr_clock_us();
		sem_timeout = vyr_sem_wait_until(&sem, t0 + 1234);
		sem_timeout_at = vyr_clock_us();
		vyr_mutex_lock(&m);
		cond_timeout = vyr_cond_wait_until(&cond, &m, t0 + 4321);
		cond_timeout_at = vyr_clock_us();
		vyr_mutex_unlock(&m);
		sem_posted = vyr_sem_wait_until(&sem, t0 + 100000);
		sem_posted_at = vyr_clock_us();
	};
	auto poster = [&] {
		p0 = vyr_clock_us();
		vyr_usleep(7000);
		vyr_sem_post(&sem);
	};
	run_tasks({waiter, poster});

	EXPECT_EQ(sem_timeout, -ETIMEDOUT);
	EXPECT_EQ(sem_timeout_at, t0 + 1234);
	EXPECT_EQ(cond_timeout, -ETIMEDOUT);
	EXPECT_EQ(cond_timeout_at, t0 + 4321);
	EXPECT_EQ(sem_posted, 0);
	EXPECT_EQ(p0, t0) << "started together";
	EXPECT_EQ(sem_posted_at, t0 + 7000);
	vyr_cond_destroy(&cond);
	vyr_mutex_destroy(&m);
	vyr_sem_destroy(&sem);
}

// A hardware model's events stop the clock at their own times, between the steps, and what
// their interrupts wake runs there.
TEST_F(Lockstep, ModelEventsFireAtTheirTimesAndWakeTasksThere)
{
	EventModel model(6, 333);
	ASSERT_EQ(vyr_sem_init(&model.irq, 0), 0);
	std::vector<uint64_t> handled;
	uint64_t h0 = 0;
	ASSERT_EQ(vyr_clock_register_source(&model.source), 0);
	auto handler = [&] {
		// Time stands still until this task waits: the first event is 333 us from now.
		h0 = vyr_clock_us();
		model.next_us = h0 + 333;

		for (int i = 0; i < 6; i++) {
			vyr_sem_wait(&model.irq);
			compute_for_ms(2);
			handled.push_back(vyr_clock_us());
		}
	};
	run_tasks({handler});
	vyr_clock_unregister_source(&model.source);

	ASSERT_EQ(model.fired.size(), 6u);
	EXPECT_EQ(handled, model.fired) << "each event's work ran at the event's time";

	for (size_t i = 0; i < model.fired.size(); i++) {
		EXPECT_EQ(model.fired[i], h0 + 333 * (i + 1)) << i;
	}

	vyr_sem_destroy(&model.irq);
}

// A model with something to give at once (a receiver with bytes queued) says its next event is
// at a time already past: it fires now, and the paced clock goes on from now at its pace.
TEST_F(PacedLockstep, AnEventDueAlreadyFiresNowAndThePaceGoesOn)
{
	EventModel model(1, 0);
	ASSERT_EQ(vyr_sem_init(&model.irq, 0), 0);
	uint64_t t0 = 0, woke = 0, slept = 0;
	ASSERT_EQ(vyr_clock_register_source(&model.source), 0);
	auto handler = [&] {
		t0 = vyr_clock_us();
		model.next_us = 0;
		vyr_sem_wait(&model.irq);
		woke = vyr_clock_us();
		vyr_usleep(20000);
		slept = vyr_clock_us();
	};
	const auto host_start = std::chrono::steady_clock::now();
	run_tasks({handler});
	const auto host_took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - host_start).count();
	vyr_clock_unregister_source(&model.source);

	EXPECT_EQ(model.fired, std::vector<uint64_t> {t0}) << "the event fired at once, at the time it was seen";
	EXPECT_EQ(woke, t0);
	EXPECT_EQ(slept, t0 + 20000);
	// 20 ms of paced time; a clock that took the past time for its pace's start would have held
	// for the 30 s it had run. The bound leaves a busy host its delays.
	EXPECT_LT(host_took_ms, 10000);
	vyr_sem_destroy(&model.irq);
}

// A task waiting on a host descriptor waits for the outside: time goes on meanwhile. Without
// saying so it looks busy, and only the stall time lets the clock go on.
TEST_F(Lockstep, TimeGoesOnWhileATaskWaitsForOutsideInput)
{
	struct Case {
		const char *name;
		bool marked;
		bool stalls;
	} const cases[] = {
		{"marked as waiting for the outside", true, false},
		{"blocked in a host call unmarked", false, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_lockstep_stats before{};
		vyr_lockstep_get_stats(&before);
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		char got = 0;
		std::atomic<uint64_t> read_at{0};
		uint64_t sleeper_start = 0, sleeper_woke = 0;

		auto reader = [&] {
			if (c.marked) {
				vyr_lockstep_outside_wait_begin();
			}

			const ssize_t n = read(fds[0], &got, 1);

			if (c.marked) {
				vyr_lockstep_outside_wait_end();
			}

			EXPECT_EQ(n, 1);
			// After a stall this task runs on off the books until its next wait: were it to end
			// from here, time could jump to the test's own deadline before its end was seen. A
			// short sleep puts it back on them before the sleeper is told it read.
			vyr_usleep(1);
			read_at = vyr_clock_us();
		};
		auto sleeper = [&] {
			sleeper_start = vyr_clock_us();
			vyr_usleep(100);
			sleeper_woke = vyr_clock_us();
			ASSERT_EQ(write(fds[1], "x", 1), 1);

			// After a stall the reader runs off the books: nothing would keep time from
			// jumping to the next deadline on them (the test's own wait for the tasks) before
			// the host has run the reader on from its read. Stay on them in small steps
			// until it has.
			while (read_at.load() == 0) {
				vyr_usleep(1000);
			}
		};
		run_tasks({reader, sleeper});

		EXPECT_EQ(sleeper_woke, sleeper_start + 100);
		EXPECT_EQ(got, 'x');
		EXPECT_GE(read_at, sleeper_woke);
		vyr_lockstep_stats after{};
		vyr_lockstep_get_stats(&after);
		EXPECT_EQ(after.stalls > before.stalls, c.stalls);
		close(fds[0]);
		close(fds[1]);
	}
}

// A task that computes (or waits for the host's processor on a busy host) longer than the stall
// time keeps its turn: time stands still until it waits, as for a shorter computation, so a run
// does not depend on how loaded the host is.
TEST_F(Lockstep, ATaskComputingLongerThanTheStallTimeKeepsItsTurn)
{
	uint64_t start = 0, end = 0, sleeper_start = 0, sleeper_woke = 0;
	auto computer = [&] {
		start = vyr_clock_us();
		compute_for_ms(VYR_LOCKSTEP_STALL_US / 1000 + 500);
		end = vyr_clock_us();
	};
	auto sleeper = [&] {
		sleeper_start = vyr_clock_us();
		vyr_usleep(100);
		sleeper_woke = vyr_clock_us();
	};
	vyr_lockstep_stats before{};
	vyr_lockstep_get_stats(&before);
	run_tasks({computer, sleeper});

	EXPECT_EQ(end, start) << "time went on while the task computed";
	EXPECT_EQ(sleeper_woke, sleeper_start + 100);
	vyr_lockstep_stats after{};
	vyr_lockstep_get_stats(&after);
	EXPECT_EQ(after.stalls, before.stalls);
}

// A task that polls the clock until a time has passed (a busy delay) lets that time pass, as
// the processor's time would on the board, without a stall; a sleeping task beside it still
// wakes at its own time.
TEST_F(Lockstep, ATaskPollingTheClockLetsTimePass)
{
	uint64_t spin_start = 0, spin_end = 0, sleeper_start = 0, sleeper_woke = 0;
	auto spinner = [&] {
		spin_start = vyr_clock_us();
		const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);

		while (vyr_clock_us() < spin_start + 1000 && std::chrono::steady_clock::now() < give_up) {
		}

		spin_end = vyr_clock_us();
	};
	auto sleeper = [&] {
		sleeper_start = vyr_clock_us();
		vyr_usleep(500);
		sleeper_woke = vyr_clock_us();
	};
	run_tasks({spinner, sleeper});

	EXPECT_GE(spin_end, spin_start + 1000) << "ended by the clock, not by giving up";
	EXPECT_EQ(sleeper_woke, sleeper_start + 500);
	vyr_lockstep_stats stats{};
	vyr_lockstep_get_stats(&stats);
	EXPECT_EQ(stats.stalls, 0u);
}

// Tasks woken together never run side by side: the waker runs on until it waits, then the woken
// run one at a time, highest priority first and in the order they were woken within a priority,
// so what runs at one time runs in the same order in every run.
TEST_F(Lockstep, TasksWokenTogetherRunOneAtATimeByPriorityThenInWakeOrder)
{
	constexpr int kWoken = 4;
	vyr_sem_t go[kWoken];

	for (vyr_sem_t &sem : go) {
		ASSERT_EQ(vyr_sem_init(&sem, 0), 0);
	}

	std::atomic<int> running{0};
	std::atomic<int> most_running{0};
	std::vector<char> order;  // written by the task with the turn only
	uint64_t woken_at[kWoken] {};
	uint64_t posted_at = 0;

	const auto run_alone = [&](char name) {
		const int now_running = ++running;
		int seen = most_running.load();

		while (now_running > seen && !most_running.compare_exchange_weak(seen, now_running)) {
		}

		order.push_back(name);
		compute_for_ms(3);  // long enough for another thread to start meanwhile, if it may
		running--;
	};
	const auto woken = [&](int i) {
		return [&, i] {
			vyr_sem_wait(&go[i]);
			woken_at[i] = vyr_clock_us();
			run_alone(static_cast<char>('A' + i));
		};
	};
	auto waker = [&] {
		vyr_usleep(500);
		posted_at = vyr_clock_us();

		for (vyr_sem_t &sem : go) {
			vyr_sem_post(&sem);
		}

		run_alone('W');
	};
	// A and C share a priority: A was woken first.
	run_tasks({woken(0), woken(1), woken(2), woken(3), waker}, {100, 200, 100, 150, 100});

	EXPECT_EQ(most_running.load(), 1);
	EXPECT_EQ(std::string(order.begin(), order.end()), "WBDAC");

	for (int i = 0; i < kWoken; i++) {
		EXPECT_EQ(woken_at[i], posted_at) << static_cast<char>('A' + i);
	}

	for (vyr_sem_t &sem : go) {
		vyr_sem_destroy(&sem);
	}
}

// A thread that is no task (the main thread, a host reader) holds a platform mutex only for a
// moment of real time: a task that finds it held waits with its turn, so neither the time nor the
// order of the tasks depends on when the host runs that thread.
TEST_F(Lockstep, ATaskWaitsWithItsTurnForAMutexHeldByAThreadThatIsNoTask)
{
	vyr_mutex_t m{};
	ASSERT_EQ(vyr_mutex_init(&m), 0);
	std::atomic<bool> held{false};
	std::thread holder([&] {
		vyr_mutex_lock(&m);
		held = true;
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
		vyr_mutex_unlock(&m);
	});

	while (!held.load()) {
		std::this_thread::yield();
	}

	uint64_t asked = 0, got = 0, sleeper_start = 0, sleeper_woke = 0;
	std::vector<char> order;
	auto locker = [&] {
		asked = vyr_clock_us();
		vyr_mutex_lock(&m);
		got = vyr_clock_us();
		order.push_back('L');
		vyr_mutex_unlock(&m);
	};
	auto sleeper = [&] {
		sleeper_start = vyr_clock_us();
		order.push_back('S');
		vyr_usleep(100);
		sleeper_woke = vyr_clock_us();
	};
	run_tasks({locker, sleeper});
	holder.join();

	EXPECT_EQ(got, asked) << "time stood still while the mutex was held outside the tasks";
	EXPECT_EQ(sleeper_start, asked);
	EXPECT_EQ(sleeper_woke, sleeper_start + 100);
	EXPECT_EQ(std::string(order.begin(), order.end()), "LS");
	vyr_mutex_destroy(&m);
}

// A busy delay inside a critical section (a driver polling the timer's counter): the time passes
// and the interrupts due meanwhile fire, as the critical section is let go of while the task
// waits for the clock to move.
TEST_F(Lockstep, ATaskPollingTheClockInsideACriticalSectionLetsTimeAndInterruptsPass)
{
	struct Model {
		std::atomic<uint64_t> next_us{UINT64_MAX};
		std::atomic<int> fired{0};
	} model;
	const vyr_clock_event_source source{
		[](void *ctx) -> uint64_t { return static_cast<Model *>(ctx)->next_us.load(); },
		[](void *ctx, uint64_t) {
			Model *mdl = static_cast<Model *>(ctx);
			mdl->next_us = UINT64_MAX;
			vyr_run_as_interrupt([](void *c) { static_cast<Model *>(c)->fired++; }, mdl);
		},
		&model};
	ASSERT_EQ(vyr_clock_register_source(&source), 0);
	uint64_t spin_start = 0, spin_end = 0;
	int fired_in_spin = 0;
	auto spinner = [&] {
		vyr::IrqGuard irq;
		spin_start = vyr_clock_us();
		model.next_us = spin_start + 400;
		const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);

		while (vyr_clock_us() < spin_start + 1000 && std::chrono::steady_clock::now() < give_up) {
		}

		spin_end = vyr_clock_us();
		fired_in_spin = model.fired.load();
	};
	run_tasks({spinner});
	vyr_clock_unregister_source(&source);

	EXPECT_GE(spin_end, spin_start + 1000) << "ended by the clock, not by giving up";
	EXPECT_EQ(fired_in_spin, 1);
	vyr_lockstep_stats stats{};
	vyr_lockstep_get_stats(&stats);
	EXPECT_EQ(stats.stalls, 0u);
}

// Work that the runner stands in for and that polls the clock (a driver's conversion time-out on
// a work queue) lets time pass too, also past a sleep that falls due meanwhile: the sleeper runs
// once the work has ended.
TEST_F(Lockstep, WorkStoodInForThatPollsTheClockLetsTimePassPastASleepDueMeanwhile)
{
	struct Work {
		vyr_sem_t sem;
		bool stop{false};
		uint64_t spin_start{0};
		uint64_t spin_end{0};
	} work;
	ASSERT_EQ(vyr_sem_init(&work.sem, 0), 0);
	const auto serve = [](void *ctx) {
		Work *w = static_cast<Work *>(ctx);

		if (w->stop) {
			return false;
		}

		w->spin_start = vyr_clock_us();
		const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);

		while (vyr_clock_us() < w->spin_start + 1000 && std::chrono::steady_clock::now() < give_up) {
		}

		w->spin_end = vyr_clock_us();
		return true;
	};
	auto worker = [&] {
		while (!work.stop) {
			vyr_sem_wait_serve(&work.sem, serve, &work);
		}
	};
	uint64_t sleeper_start = 0, sleeper_woke = 0;
	auto sleeper = [&] {
		sleeper_start = vyr_clock_us();
		vyr_usleep(500);
		sleeper_woke = vyr_clock_us();
	};
	auto driver = [&] {
		vyr_sem_post(&work.sem);
		vyr_usleep(3000);
		work.stop = true;
		vyr_sem_post(&work.sem);
	};
	run_tasks({worker, sleeper, driver});
	vyr_sem_destroy(&work.sem);

	EXPECT_EQ(work.spin_start, sleeper_start) << "the sleep falls due during the spin";
	EXPECT_GE(work.spin_end, work.spin_start + 1000) << "ended by the clock, not by giving up";
	EXPECT_EQ(sleeper_woke, work.spin_end) << "the sleeper runs when the work has ended";
	vyr_lockstep_stats stats{};
	vyr_lockstep_get_stats(&stats);
	EXPECT_EQ(stats.stalls, 0u);
}

} // namespace
