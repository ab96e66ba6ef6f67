#define MODULE_NAME "vyr_work_queue"

#include <vyr_common/workqueue/WorkQueueManager.hpp>
#include <vyr_common/workqueue/WorkQueue.hpp>
#include <vyr_common/workqueue/WorkItem.hpp>

#include <containers/BlockingList.hpp>
#include <containers/BlockingQueue.hpp>
#include <containers/LockGuard.hpp>
#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>
#include <vyr_common/atomic.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace vyr
{
namespace
{

constexpr int kManagerPriority = SCHED_PRIORITY_MAX;
constexpr int kManagerStack = 1280;
constexpr uint16_t kMinQueueStack = 512;
constexpr uint64_t kCreateTimeout_us = 10 * 1000 * 1000;
constexpr uint64_t kStartTimeout_us = 1000 * 1000;

// Running queues, highest relative priority first.
BlockingList<WorkQueue *> *_wq_manager_wqs_list{nullptr};
// Create requests for the manager task; a null entry wakes it to test the exit flag.
BlockingQueue<const wq_config_t *, 1> *_wq_manager_create_queue{nullptr};

vyr::atomic<bool> _wq_manager_should_exit{true};
vyr::atomic<bool> _wq_manager_running{false};
vyr_task_t _wq_manager_task{-1};

// Waiters for "a queue appeared / the manager came up": the board polls every millisecond; here
// waiters sleep on a condition that the runner and the manager signal, which also works while a
// test drives the clock by hand.
vyr_mutex_t g_change_mutex = VYR_MUTEX_INITIALIZER;
vyr_cond_t g_change_cond = VYR_COND_INITIALIZER;

// Counts queue threads that have listed themselves; the manager waits for its new thread to do
// so before it takes the next request.
uint32_t g_queues_listed{0};

void signal_change()
{
	vyr_mutex_lock(&g_change_mutex);
	vyr_cond_broadcast(&g_change_cond);
	vyr_mutex_unlock(&g_change_mutex);
}

// A queue whose last item has left is on its way out: it is skipped, so a new item gets a new
// thread instead of being refused by the exiting one.
WorkQueue *FindWorkQueueByNameLocked(const char *name)
{
	for (WorkQueue *wq : *_wq_manager_wqs_list) {
		if (!wq->should_exit() && strcmp(wq->get_name(), name) == 0) {
			return wq;
		}
	}

	return nullptr;
}

WorkQueue *FindWorkQueueByName(const char *name)
{
	if (_wq_manager_wqs_list == nullptr) {
		return nullptr;
	}

	LockGuard lg{_wq_manager_wqs_list->mutex()};
	return FindWorkQueueByNameLocked(name);
}

// Finds the running queue of that name and attaches the item to it while holding the list's
// mutex: a queue only leaves the list (and is destroyed) under that mutex, so the queue stays
// alive for the attach.
WorkQueue *AttachToRunningQueue(const char *name, WorkItem *item)
{
	if (_wq_manager_wqs_list == nullptr) {
		return nullptr;
	}

	LockGuard lg{_wq_manager_wqs_list->mutex()};
	WorkQueue *wq = FindWorkQueueByNameLocked(name);
	return (wq != nullptr && wq->Attach(item)) ? wq : nullptr;
}

int WorkQueueRunner(int argc, char *argv[])
{
	// The configuration pointer travels as text: task arguments are copied strings.
	if (argc < 2) {
		return 1;
	}

	const wq_config_t *config = reinterpret_cast<const wq_config_t *>(strtoull(argv[1], nullptr, 16));

	WorkQueue wq(*config);
	_wq_manager_wqs_list->add(&wq);

	vyr_mutex_lock(&g_change_mutex);
	g_queues_listed++;
	vyr_cond_broadcast(&g_change_cond);
	vyr_mutex_unlock(&g_change_mutex);

	wq.Run();

	_wq_manager_wqs_list->remove(&wq);
	signal_change();
	return 0;
}

int WorkQueueManagerRun(int, char **)
{
	_wq_manager_wqs_list = new BlockingList<WorkQueue *>();
	_wq_manager_create_queue = new BlockingQueue<const wq_config_t *, 1>();

	_wq_manager_running.store(true);
	signal_change();

	while (!_wq_manager_should_exit.load()) {
		const wq_config_t *wq = _wq_manager_create_queue->pop();

		if (wq == nullptr) {
			continue;
		}

		// Two items may ask for the same missing queue at once; create it only once.
		if (FindWorkQueueByName(wq->name) != nullptr) {
			continue;
		}

		const uint16_t stacksize = wq->stacksize > kMinQueueStack ? wq->stacksize : kMinQueueStack;
		const int priority = SCHED_PRIORITY_MAX + wq->relative_priority;

		char arg[2 + 2 * sizeof(void *) + 1];
		snprintf(arg, sizeof(arg), "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(wq)));
		char *const argv[] = {arg, nullptr};

		vyr_mutex_lock(&g_change_mutex);
		const uint32_t listed_before = g_queues_listed;
		vyr_mutex_unlock(&g_change_mutex);

		const vyr_task_t id = vyr_task_spawn_cmd(wq->name, SCHED_FIFO, priority, stacksize, WorkQueueRunner, argv);

		if (id < 0) {
			VYR_ERR("failed to create thread for %s (%i): %s", wq->name, id, strerror(-id));
			continue;
		}

		// Handle the next request only once the new thread has listed its queue, so a second
		// request for it finds it instead of starting a second thread. (Waiting for the name to
		// be listed would not do: the queue may already have come and gone.)
		const uint64_t deadline = vyr_clock_us() + kCreateTimeout_us;
		vyr_mutex_lock(&g_change_mutex);

		while (g_queues_listed == listed_before) {
			if (vyr_cond_wait_until(&g_change_cond, &g_change_mutex, deadline) == -ETIMEDOUT) {
				break;
			}
		}

		vyr_mutex_unlock(&g_change_mutex);
	}

	_wq_manager_running.store(false);
	signal_change();
	return 0;
}

} // namespace

int WorkQueueManagerStart()
{
	if (_wq_manager_should_exit.load() && (_wq_manager_create_queue == nullptr)) {

		_wq_manager_should_exit.store(false);

		const vyr_task_t id = vyr_task_spawn_cmd("wq:manager", SCHED_DEFAULT, kManagerPriority, kManagerStack,
					 WorkQueueManagerRun, nullptr);

		if (id < 0) {
			_wq_manager_should_exit.store(true);
			VYR_ERR("task start failed (%i)", id);
			return id;
		}

		_wq_manager_task = id;

		const uint64_t deadline = vyr_clock_us() + kStartTimeout_us;
		vyr_mutex_lock(&g_change_mutex);

		while (!_wq_manager_running.load()) {
			if (vyr_cond_wait_until(&g_change_cond, &g_change_mutex, deadline) == -ETIMEDOUT
			    && !_wq_manager_running.load()) {
				break;
			}
		}

		vyr_mutex_unlock(&g_change_mutex);

		if (!_wq_manager_running.load()) {
			VYR_ERR("failed to wait for task to start");
			return -1;
		}

		return 0;
	}

	VYR_WARN("already running");
	return -1;
}

int WorkQueueManagerStop()
{
	if (_wq_manager_should_exit.load() || _wq_manager_wqs_list == nullptr) {
		VYR_WARN("not running");
		return -1;
	}

	if (!_wq_manager_wqs_list->empty()) {
		VYR_ERR("can't shutdown with active WQs");
		WorkQueueManagerStatus();
		return -1;
	}

	// No queue is running: nothing to ask to exit. Wait for the list to be empty in case a queue
	// is just being torn down.
	_wq_manager_wqs_list->wait_until_empty(UINT64_MAX);

	_wq_manager_should_exit.store(true);
	_wq_manager_create_queue->push(nullptr); // wake the manager so it sees the flag
	vyr_task_wait(_wq_manager_task, nullptr, UINT64_MAX);
	_wq_manager_task = -1;

	delete _wq_manager_wqs_list;
	_wq_manager_wqs_list = nullptr;
	delete _wq_manager_create_queue;
	_wq_manager_create_queue = nullptr;
	return 0;
}

// Asks the manager for the queue of config and waits until it is listed, or until some queue
// thread has listed itself since the request (the one asked for may already have come and gone:
// the caller then looks again); false on time-out.
static bool RequestQueue(const wq_config_t &config)
{
	vyr_mutex_lock(&g_change_mutex);
	const uint32_t listed_before = g_queues_listed;
	vyr_mutex_unlock(&g_change_mutex);

	_wq_manager_create_queue->push(&config);

	const uint64_t deadline = vyr_clock_us() + kCreateTimeout_us;
	vyr_mutex_lock(&g_change_mutex);
	bool done = (FindWorkQueueByName(config.name) != nullptr) || (g_queues_listed != listed_before);

	while (!done) {
		const int ret = vyr_cond_wait_until(&g_change_cond, &g_change_mutex, deadline);
		done = (FindWorkQueueByName(config.name) != nullptr) || (g_queues_listed != listed_before);

		if (ret == -ETIMEDOUT) {
			break;
		}
	}

	vyr_mutex_unlock(&g_change_mutex);
	return done;
}

WorkQueue *WorkQueueFindOrCreate(const wq_config_t &config)
{
	if (!_wq_manager_running.load() || _wq_manager_create_queue == nullptr) {
		VYR_ERR("not running");
		return nullptr;
	}

	WorkQueue *wq = FindWorkQueueByName(config.name);

	if (wq == nullptr) {
		if (RequestQueue(config)) {
			wq = FindWorkQueueByName(config.name);
		}

		if (wq == nullptr) {
			VYR_ERR("failed to create %s", config.name);
		}
	}

	return wq;
}

WorkQueue *WorkQueueFindOrCreateAndAttach(const wq_config_t &config, WorkItem *item)
{
	if (!_wq_manager_running.load() || _wq_manager_create_queue == nullptr) {
		VYR_ERR("not running");
		return nullptr;
	}

	// A queue found may start exiting before the item is attached; then a new one is asked for.
	// A round can also end early because some other queue thread listed itself: allow more rounds
	// than there are queue configurations, so only a real failure to create ends the search.
	constexpr int kAttempts = 64;

	for (int attempt = 0; attempt < kAttempts; attempt++) {
		WorkQueue *wq = AttachToRunningQueue(config.name, item);

		if (wq != nullptr) {
			return wq;
		}

		if (!RequestQueue(config)) {
			VYR_ERR("failed to create %s", config.name);
			return nullptr;
		}
	}

	return AttachToRunningQueue(config.name, item);
}

int WorkQueueManagerStatus()
{
	if (!_wq_manager_running.load() || _wq_manager_wqs_list == nullptr) {
		VYR_INFO("not running");
		return 0;
	}

	LockGuard lg{_wq_manager_wqs_list->mutex()};
	size_t count = 0;

	for (WorkQueue *wq : *_wq_manager_wqs_list) {
		(void)wq;
		count++;
	}

	vyr_printf("\nWork Queue: %-2zu threads                          RATE        INTERVAL\n", count);

	size_t i = 0;

	for (WorkQueue *wq : *_wq_manager_wqs_list) {
		i++;
		const bool last = (i == count);
		vyr_printf(last ? "\\__ %zu) " : "|__ %zu) ", i);
		wq->print_status(last);
	}

	return 0;
}

const wq_config_t &device_bus_to_wq(uint32_t device_id)
{
	// Bus type in bits 0-2, bus number in bits 3-7 of the device id.
	const uint32_t bus_type = device_id & 0x7u;
	const uint32_t bus = (device_id >> 3) & 0x1fu;

	static const wq_config_t *const i2c[] = {
		&wq_configurations::I2C0, &wq_configurations::I2C1, &wq_configurations::I2C2,
		&wq_configurations::I2C3, &wq_configurations::I2C4,
	};
	static const wq_config_t *const spi[] = {
		&wq_configurations::SPI0, &wq_configurations::SPI1, &wq_configurations::SPI2, &wq_configurations::SPI3,
		&wq_configurations::SPI4, &wq_configurations::SPI5, &wq_configurations::SPI6,
	};

	constexpr uint32_t kBusTypeI2C = 1;
	constexpr uint32_t kBusTypeSPI = 2;

	if (bus_type == kBusTypeI2C && bus < sizeof(i2c) / sizeof(i2c[0])) {
		return *i2c[bus];
	}

	if (bus_type == kBusTypeSPI && bus < sizeof(spi) / sizeof(spi[0])) {
		return *spi[bus];
	}

	return wq_configurations::hp_default;
}

const wq_config_t &serial_port_to_wq(const char *path)
{
	if (path == nullptr) {
		return wq_configurations::ttyUnknown;
	}

	static const struct {
		const char *port;
		const wq_config_t *config;
	} ports[] = {
		{"ttyS0", &wq_configurations::ttyS0}, {"ttyS1", &wq_configurations::ttyS1},
		{"ttyS2", &wq_configurations::ttyS2}, {"ttyS3", &wq_configurations::ttyS3},
		{"ttyS4", &wq_configurations::ttyS4}, {"ttyS5", &wq_configurations::ttyS5},
		{"ttyS6", &wq_configurations::ttyS6}, {"ttyS7", &wq_configurations::ttyS7},
		{"ttyS8", &wq_configurations::ttyS8}, {"ttyS9", &wq_configurations::ttyS9},
		{"ttyACM0", &wq_configurations::ttyACM0},
	};

	for (const auto &p : ports) {
		if (strstr(path, p.port) != nullptr) {
			return *p.config;
		}
	}

	return wq_configurations::ttyUnknown;
}

const wq_config_t &ins_instance_to_wq(uint8_t instance)
{
	switch (instance) {
	case 0: return wq_configurations::INS0;

	case 1: return wq_configurations::INS1;

	case 2: return wq_configurations::INS2;

	case 3: return wq_configurations::INS3;
	}

	VYR_WARN("no INS%d wq configuration, using INS0", instance);
	return wq_configurations::INS0;
}

} // namespace vyr

static void usage()
{
	PRINT_MODULE_USAGE_NAME("work_queue", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
}

int work_queue_main(int argc, char *argv[])
{
	if (argc != 2) {
		usage();
		return 1;
	}

	if (strcmp(argv[1], "start") == 0) {
		vyr::WorkQueueManagerStart();

	} else if (strcmp(argv[1], "stop") == 0) {
		vyr::WorkQueueManagerStop();

	} else if (strcmp(argv[1], "status") == 0) {
		vyr::WorkQueueManagerStatus();

	} else {
		usage();
	}

	return 0;
}
