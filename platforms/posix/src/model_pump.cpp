#include <vyr/model_pump.h>
#include <vyr/tasks.h>

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace vyr
{
namespace
{
// While the test clock is in use the thread looks again after this much real time, so a switch
// back to the real clock still gets the model going.
constexpr uint64_t kTestModeRecheckUs = 50000;
timespec host_deadline_after(uint64_t wait_us)
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	const uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + wait_us * 1000ull;
	ts.tv_sec += static_cast<time_t>(ns / 1000000000ull);
	ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
	return ts;
}

[[noreturn]] void fault(const char *name, const char *what)
{
	fprintf(stderr, "%s: %s\n", name, what);
	abort();
}
} // namespace

ModelPump::ModelPump(const Client &client) :
	_client(client), _source{source_next_event, source_fire, this}
{
	pthread_mutex_init(&_lock, nullptr);
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&_wake, &attr);
	pthread_condattr_destroy(&attr);
}

ModelPump::~ModelPump()
{
	stop();
	pthread_cond_destroy(&_wake);
	pthread_mutex_destroy(&_lock);
}

void ModelPump::start()
{
	pthread_mutex_lock(&_lock);

	if (_started) {
		pthread_mutex_unlock(&_lock);
		return;
	}

	_stop = false;
	_kicked = false;
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
	pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
	sched_param param{};
	param.sched_priority = VYR_HOST_HARDWARE_PRIORITY;
	pthread_attr_setschedparam(&attr, &param);
	int r = pthread_create(&_thread, &attr, thread_main, this);
	pthread_attr_destroy(&attr);

	if (r == EPERM || r == EINVAL) {
		// No permission for a real-time priority: run as a normal thread.
		r = pthread_create(&_thread, nullptr, thread_main, this);
	}

	if (r != 0) {
		fault(_client.thread_name, "cannot start the model's thread");
	}

	pthread_setname_np(_thread, _client.thread_name);
	_started = true;
	pthread_mutex_unlock(&_lock);

	// Outside the pump's lock: the clock takes its source lock before asking the model.
	if (vyr_clock_register_source(&_source) != 0) {
		fault(_client.thread_name, "no room among the test clock's event sources");
	}
}

void ModelPump::kick()
{
	pthread_mutex_lock(&_lock);
	_kicked = true;
	pthread_cond_signal(&_wake);
	pthread_mutex_unlock(&_lock);
}

void ModelPump::kick_if_before(uint64_t t_us)
{
	// Without the lock first: a thread asleep until t_us or earlier wakes in time anyway, and
	// re-reads the model when it does (the time is stored before the sleeping flag). Registers
	// are written at kilohertz rates, mostly for times after the next event.
	if (!may_need_kick_before(t_us)) {
		return;
	}

	pthread_mutex_lock(&_lock);

	if (!_sleeping.load(std::memory_order_relaxed) || t_us < _sleep_until.load(std::memory_order_relaxed)) {
		_kicked = true;

		if (_sleeping.load(std::memory_order_relaxed)) {
			pthread_cond_signal(&_wake);
		}
	}

	pthread_mutex_unlock(&_lock);
}

void ModelPump::stop()
{
	pthread_mutex_lock(&_lock);
	const bool join = _started;
	_stop = true;
	pthread_cond_signal(&_wake);
	pthread_mutex_unlock(&_lock);

	if (join) {
		pthread_join(_thread, nullptr);
	}

	vyr_clock_unregister_source(&_source);
	pthread_mutex_lock(&_lock);
	_started = false;
	_stop = false;
	pthread_mutex_unlock(&_lock);
}

void *ModelPump::thread_main(void *arg)
{
	static_cast<ModelPump *>(arg)->run();
	return nullptr;
}

void ModelPump::run()
{
	pthread_mutex_lock(&_lock);

	while (!_stop) {
		if (vyr_clock_is_test()) {
			// Parked: the test clock's advances fire the model. A kick needs no wake-up here.
			_sleep_until.store(0, std::memory_order_relaxed); // no event lies before it: kick_if_before() leaves it parked
			_sleeping.store(true, std::memory_order_release);
			const timespec ts = host_deadline_after(kTestModeRecheckUs);
			pthread_cond_timedwait(&_wake, &_lock, &ts);
			_sleeping.store(false, std::memory_order_relaxed);
			_kicked = false;
			continue;
		}

		_kicked = false;
		pthread_mutex_unlock(&_lock);
		const uint64_t now = vyr_clock_us();
		const uint64_t next = _client.next_event_us(_client.ctx);

		if (next <= now) {
			// The clock may have gone over to the test clock since the check above (this thread
			// preempted in between): then the advances fire, not this thread, and `now` is stale.
			vyr_clock_fire_on_real(_client.fire, _client.ctx);
			pthread_mutex_lock(&_lock);
			continue;
		}

		pthread_mutex_lock(&_lock);

		// A kick since the model was asked means its answer may be stale: ask again.
		if (_kicked || _stop) {
			continue;
		}

		_sleep_until.store(next, std::memory_order_relaxed);
		_sleeping.store(true, std::memory_order_release);

		if (next == UINT64_MAX) {
			pthread_cond_wait(&_wake, &_lock);

		} else {
			const timespec ts = host_deadline_after(next - now);
			pthread_cond_timedwait(&_wake, &_lock, &ts);
		}

		_sleeping.store(false, std::memory_order_relaxed);
	}

	pthread_mutex_unlock(&_lock);
}

uint64_t ModelPump::source_next_event(void *ctx)
{
	if (!vyr_clock_is_test()) {
		return UINT64_MAX;
	}

	const ModelPump *pump = static_cast<const ModelPump *>(ctx);
	return pump->_client.next_event_us(pump->_client.ctx);
}

void ModelPump::source_fire(void *ctx, uint64_t now_us)
{
	const ModelPump *pump = static_cast<const ModelPump *>(ctx);
	pump->_client.fire(pump->_client.ctx, now_us);
}

} // namespace vyr
