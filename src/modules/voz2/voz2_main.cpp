/*
 * The voz2 shell command: the start-up (one instance, or one per IMU and magnetometer pair seen
 * within the start-up window, and the selector), stop, status and instance selection. The
 * instance table and the selector pointer are atomics that the verbs reach under
 * voz2_module_mutex; the instances themselves run on their own queues.
 */
#define MODULE_NAME "voz2"

#include "VOZ2.hpp"
#include "VOZ2Selector.hpp"

#include <lib/parameters/param.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/vehicle_imu.h>
#include <vEDO/topics/vehicle_magnetometer.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/clock.h>
#include <vyr/sem.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>
#include <vyr_platform_common/cli.h>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <new>
#include <stdlib.h>
#include <string.h>

extern "C" int voz2_main(int argc, char *argv[]);

namespace
{

/* Serialises every verb of the command; made ready before any command can run. */
struct ModuleMutex {
	ModuleMutex() { vyr_mutex_init(&mutex); }
	vyr_mutex_t mutex;
} voz2_module_mutex;

/* Set by a stop while it waits for the mutex: a start-up scan that holds it ends at its next
 * step (the scan may otherwise last its whole window, or without end in hardware-in-the-loop
 * simulation), keeping the instances it made so far. */
vyr::atomic<bool> stop_requested{false};

constexpr uint64_t kStartupWindowUs = 30000000;   // instances are created for pairs seen this long
constexpr uint64_t kStopWaitUs = 20000;           // a stopping instance's last cycle runs meanwhile
// A stop ends within the module framework's time-out: 501 checks 10 ms apart.
constexpr unsigned kStopChecks = 501;
constexpr uint32_t kStopCheckIntervalUs = 10000;
constexpr uint64_t kStopTimeoutUs = kStopChecks * static_cast<uint64_t>(kStopCheckIntervalUs);

/*
 * Takes the module mutex for a stop: asks a running start-up scan to end, then checks every
 * 10 ms within the framework's time-out. False (logged) when the mutex stayed taken.
 */
bool lock_for_stop(vyr_mutex_t &mutex)
{
	stop_requested.store(true);

	for (unsigned check = 0; vyr_mutex_trylock(&mutex) != 0; check++) {
		if (check >= kStopChecks) {
			stop_requested.store(false);
			VYR_ERR("timeout, module locked");
			return false;
		}

		vyr_usleep(kStopCheckIntervalUs);
	}

	stop_requested.store(false);
	return true;
}

/*
 * Waits until nothing runs `item` any more: a run queued or in progress ends before a marker
 * queued behind it, and the timer is cleared after it. False when the queue did not get to the
 * marker by deadline_us (a run of another item on that queue that does not end).
 */
bool wait_until_idle(vyr::ScheduledWorkItem &item, uint64_t deadline_us)
{
	for (int round = 0; round < 2 && item.attached(); round++) {
		vyr::WorkItemSingleShot marker(item, [](void *) {}, nullptr);
		marker.ScheduleNow();

		if (!marker.wait_until(deadline_us)) {
			return false;
		}

		item.ScheduleClear();
	}

	return true;
}

/*
 * Brings a stopping object to rest before it is deleted: a cycle still running when the stop
 * was asked may register a callback or arm its timer once more, and a cycle running while the
 * object is deleted would use freed memory. So: no callbacks, then wait for the queue, twice.
 * False (logged) when the queue did not get there within the framework's time-out: the object
 * must then be kept, not deleted.
 */
template<class T, class Unregister>
bool quiesce(T &item, Unregister unregister)
{
	const uint64_t deadline = vyr_clock_us() + kStopTimeoutUs;

	for (int round = 0; round < 2; round++) {
		unregister(item);

		if (!wait_until_idle(item, deadline)) {
			VYR_ERR("Module did not respond to stop request");
			return false;
		}
	}

	return true;
}

/* A new instance that did not get a slot of its own: it runs already (its first run was
 * scheduled), so it is stopped as a stop would, and kept when its queue never gets to it. */
void discard_instance(VOZ2 &instance)
{
	VYR_ERR("instance numbering problem instance: %d", instance.instance());
	instance.request_stop();

	if (quiesce(instance, [](VOZ2 & v) { v.unregister_callbacks(); })) {
		delete &instance;
	}
}

int instance_number(const VOZ2 &instance)
{
	return instance.instance();
}

} // namespace

vyr::atomic<VOZ2 *> VOZ2::_objects[VOZ2::MAX_INSTANCES] {};
vyr::atomic<VOZ2Selector *> VOZ2::_voz2_selector{nullptr};

bool VOZ2::stop_instance(int i)
{
	VOZ2 *instance = _objects[i].load();

	if (instance == nullptr) {
		return true;
	}

	instance->request_stop();
	vyr_usleep(kStopWaitUs);

	// One its queue does not get to stays in the table: a later stop tries again.
	if (!quiesce(*instance, [](VOZ2 & v) { v.unregister_callbacks(); })) {
		return false;
	}

	_objects[i].store(nullptr);
	delete instance;
	return true;
}

bool VOZ2::stop_selector()
{
	VOZ2Selector *selector = _voz2_selector.load();

	if (selector == nullptr) {
		return true;
	}

	if (!quiesce(*selector, [](VOZ2Selector & s) { s.Stop(); })) {
		return false;
	}

	_voz2_selector.store(nullptr);
	delete selector;
	return true;
}

/* Multi mode start-up: one instance per IMU and magnetometer pair; 0 when at least one exists. */
int VOZ2::start_multi()
{
	int32_t imu_count = param_value_or("VOZ2_MULTI_IMU", 0);

	if ((imu_count < 1) || (imu_count > VOZ2::MAX_NUM_IMUS)) {
		const int32_t limited = (imu_count < 1) ? 1 : static_cast<int32_t>(VOZ2::MAX_NUM_IMUS);
		VYR_WARN("VOZ2_MULTI_IMU limited %ld -> %ld", static_cast<long>(imu_count), static_cast<long>(limited));
		param_set_no_notification(param_find("VOZ2_MULTI_IMU"), &limited);
		imu_count = limited;
	}

	int32_t mag_count = 1;

	if (param_value_or("SENS_MAG_MODE", 1) == 0) {
		mag_count = param_value_or("VOZ2_MULTI_MAG", 0);

		if (mag_count > VOZ2::MAX_NUM_MAGS) {
			const int32_t limited = VOZ2::MAX_NUM_MAGS;
			VYR_WARN("VOZ2_MULTI_MAG limited %ld -> %ld", static_cast<long>(mag_count), static_cast<long>(limited));
			param_set_no_notification(param_find("VOZ2_MULTI_MAG"), &limited);
			mag_count = limited;

		} else if (mag_count <= 1) {
			// One magnetometer for all instances: the pipeline must then pick it.
			VYR_WARN("VOZ2_MULTI_MAG disabled, resetting SENS_MAG_MODE");
			const int32_t sens_mag_mode = 1;
			param_set(param_find("SENS_MAG_MODE"), &sens_mag_mode);
			mag_count = 1;
		}
	}

	if (_voz2_selector.load() == nullptr) {
		VOZ2Selector *selector = new (std::nothrow) VOZ2Selector();

		if (selector == nullptr) {
			VYR_ERR("Failed to create VOZ2 selector");
			return -1;
		}

		_voz2_selector.store(selector);
	}

	const int32_t wanted = imu_count * mag_count;

	if (wanted < 1) {
		return -1;
	}

	const int32_t limit = (wanted < VOZ2::MAX_INSTANCES) ? wanted : VOZ2::MAX_INSTANCES;
	bool created_pairs[VOZ2::MAX_NUM_MAGS + 4 * VOZ2::MAX_NUM_IMUS] {};
	int32_t count = 0;

	vEDO::Subscription vehicle_status_sub{ORB_ID(vehicle_status)};
	vehicle_status_s status{};
	const uint64_t start = hrt_absolute_time();

	// Pairs are taken as they appear within the window (or without limit in hardware-in-the-loop
	// simulation), until the vehicle arms.
	while ((status.arming_state != vehicle_status_s::ARMING_STATE_ARMED)
	       && ((hrt_absolute_time() - start < kStartupWindowUs) || (status.hil_state == vehicle_status_s::HIL_STATE_ON))
	       && !stop_requested.load()) {

		vehicle_status_sub.copy(&status);

		for (uint8_t mag = 0; mag < mag_count; mag++) {
			for (uint8_t imu = 0; imu < imu_count; imu++) {
				const int pair = mag + 4 * imu;

				if (created_pairs[pair]) {
					continue;
				}

				if (stop_requested.load()) {
					break;
				}

				vEDO::Subscription imu_sub{ORB_ID(vehicle_imu), imu};
				vEDO::Subscription mag_sub{ORB_ID(vehicle_magnetometer), mag};

				if (!imu_sub.advertised() || ((mag != 0) && !mag_sub.advertised())) {
					vyr_usleep(1000);
					break;
				}

				// The instance takes the slot of the instance number its publications received.
				VOZ2 *instance = new (std::nothrow) VOZ2(true, vyr::ins_instance_to_wq(imu), false);
				const int ret = vyr::start_work_item_in(_objects, instance,
				[imu, mag](VOZ2 & v) { return v.multi_init(imu, mag); }, instance_number, discard_instance);

				if (ret == -EEXIST) {
					break;
				}

				if (ret != 0) {
					VYR_ERR("alloc and init failed imu: %u mag:%u", imu, mag);
					vyr_usleep(100000);
					break;
				}

				created_pairs[pair] = true;
				_voz2_selector.load()->ScheduleNow();
				count++;
			}
		}

		if (count >= limit) {
			break;
		}

		vyr_usleep(10000);
	}

	return (count > 0) ? 0 : -1;
}

int VOZ2::task_spawn(int argc, char *argv[])
{
	// A second start would run a second set of filters beside the first (and lose track of it).
	for (vyr::atomic<VOZ2 *> &slot : _objects) {
		if (slot.load() != nullptr) {
			VYR_ERR("already running");
			return -1;
		}
	}

	const bool replay_mode = (argc > 1) && (strcmp(argv[1], "-r") == 0);

	if (replay_mode) {
		VYR_INFO("replay mode enabled");
	}

	if (replay_mode || (param_value_or("SENS_IMU_MODE", 1) != 0)) {
		VOZ2 *instance = new (std::nothrow) VOZ2(false, vyr::wq_configurations::INS0, replay_mode);
		return vyr::start_work_item_in(_objects, instance, [](VOZ2 & v) { v.ScheduleNow(); }, instance_number,
					       discard_instance);
	}

	return start_multi();
}

int VOZ2::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int VOZ2::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("voz2", "estimator");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_FLAG('r', "Enable replay mode", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	PRINT_MODULE_USAGE_COMMAND_DESCR("select_instance", "Request switch to new estimator instance");
	PRINT_MODULE_USAGE_ARG("<instance>", "Specify desired estimator instance", false);
	return 0;
}

int voz2_main(int argc, char *argv[])
{
	return VOZ2::main(argc, argv);
}

int VOZ2::main(int argc, char *argv[])
{
	if ((argc <= 1) || (strcmp(argv[1], "-h") == 0)) {
		return VOZ2::print_usage();
	}

	vyr_mutex_t &mutex = voz2_module_mutex.mutex;

	if (strcmp(argv[1], "start") == 0) {
		vyr_mutex_lock(&mutex);
		const int ret = VOZ2::task_spawn(argc - 1, argv + 1);
		vyr_mutex_unlock(&mutex);

		if (ret < 0) {
			VYR_ERR("start failed (%i)", ret);
		}

		return ret;
	}

	if (strcmp(argv[1], "stop") == 0) {
		if (!lock_for_stop(mutex)) {
			return -1;
		}

		// An object its queue never got to is kept (and said so): the stop then fails.
		bool stopped = true;

		if (argc > 2) {
			const int instance = atoi(argv[2]);

			if ((instance < 0) || (instance >= VOZ2::MAX_INSTANCES)) {
				VYR_ERR("invalid instance %d", instance);

			} else {
				VYR_INFO("stopping instance %d", instance);
				stopped = stop_instance(instance);
			}

		} else {
			bool was_running = false;

			if (_voz2_selector.load() != nullptr) {
				VYR_INFO("stopping voz2 selector");
				stopped = stop_selector();
				was_running = true;
			}

			for (int i = 0; i < VOZ2::MAX_INSTANCES; i++) {
				if (_objects[i].load() != nullptr) {
					VYR_INFO("stopping voz2 instance %d", i);
					stopped = stop_instance(i) && stopped;
					was_running = true;
				}
			}

			if (!was_running) {
				VYR_WARN("not running");
			}
		}

		vyr_mutex_unlock(&mutex);
		return stopped ? 0 : -1;
	}

	if (strcmp(argv[1], "status") == 0) {
		if (vyr_mutex_trylock(&mutex) != 0) {
			VYR_WARN("module locked, try again later");
			return 0;
		}

		VOZ2Selector *selector = _voz2_selector.load();

		if (selector != nullptr) {
			selector->PrintStatus();
		}

		for (vyr::atomic<VOZ2 *> &slot : _objects) {
			VOZ2 *instance = slot.load();

			if (instance != nullptr) {
				vyr_printf("\n");
				instance->print_status();
			}
		}

		vyr_mutex_unlock(&mutex);
		return 0;
	}

	if (strcmp(argv[1], "select_instance") == 0) {
		// A mistyped instance is refused, never taken as instance 0.
		long instance = 0;

		if (argc <= 2 || vyr_parse_integer(argv[2], 0, VOZ2::MAX_INSTANCES - 1, instance) != 0) {
			VOZ2::print_usage(argc <= 2 ? "instance required" : "invalid instance");
			return 1;
		}

		if (vyr_mutex_trylock(&mutex) != 0) {
			VYR_WARN("module locked, try again later");
			return 0;
		}

		VOZ2Selector *selector = _voz2_selector.load();

		if (selector == nullptr) {
			VYR_ERR("multi-EKF not active, unable to select instance");

		} else {
			selector->RequestInstance(static_cast<uint8_t>(instance));
		}

		vyr_mutex_unlock(&mutex);
		return 0;
	}

	return VOZ2::custom_command(argc - 1, argv + 1);
}
