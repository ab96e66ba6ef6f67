/*
 * dataman: the mission record store task.
 *
 * Owns the storage of missions, fence items, safe points and the mission state exclusively.
 * Reads requests from dataman_request (one at a time, polled with a 1 s period), serves them
 * from the chosen back end (file or RAM, dataman_backend.h) and answers each on
 * dataman_response, echoing the requester's client id, request type, item and index so that
 * every client can pick its own answer out of the shared one-record topic.
 */
#define MODULE_NAME "dataman"

#include "dataman_backend.h"

#include <drivers/drv_hrt.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/dataman_status.h>
#include <vEDO/vEDO.h>
#include <vyr/fs.h>
#include <vyr/tasks.h>
#include <vyr_common/atomic.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

extern "C" int dataman_main(int argc, char *argv[]);

namespace dataman
{

dm_operations_data_t dm_operations_data;
char *k_data_manager_device_path = nullptr;
vyr_sem_t g_init_sema;

namespace
{

enum {
	BACKEND_NONE = 0,
	BACKEND_FILE = 1,
	BACKEND_RAM = 2,
	BACKEND_LAST = 3
};

constexpr char kDefaultPath[] = "/fs/microsd/dataman";
constexpr int kTaskPriority = 90;
constexpr int kTaskStackSize = 1420;
constexpr int kPollPeriodMs = 1000;

int backend = BACKEND_NONE;
const dm_operations_t *g_dm_ops = nullptr;

/* Requests served, by dm_function_t (write, read and clear are counted). */
vyr::atomic<uint32_t> g_func_counts[DM_NUMBER_OF_FUNCS];

/* The next client id to give out; never reset while the system runs. */
uint8_t dataman_clients_count = 1;

/* Guards the performance counters between the task (allocates and frees them) and `status`. */
vyr_mutex_t g_perf_lock = VYR_MUTEX_INITIALIZER;
perf_counter_t g_dm_read_perf = nullptr;
perf_counter_t g_dm_write_perf = nullptr;

void serve(const dataman_request_s &request, dataman_response_s &response)
{
	const dm_item_t item = static_cast<dm_item_t>(request.item);
	ssize_t ret;

	switch (request.request_type) {
	case DM_GET_ID:
		if (dataman_clients_count < UINT8_MAX) {
			response.client_id = dataman_clients_count++;
			// The client has no id yet: it recognises its answer by its own time stamp.
			memcpy(response.data, &request.timestamp, sizeof(request.timestamp));

		} else {
			VYR_ERR("Max Dataman clients reached!");
		}

		break;

	case DM_WRITE:
		g_func_counts[DM_WRITE].fetch_add(1);
		perf_begin(g_dm_write_perf);
		ret = g_dm_ops->write(item, request.index, request.data, request.data_length);
		perf_end(g_dm_write_perf);
		response.status = ret > 0 ? dataman_response_s::STATUS_SUCCESS : dataman_response_s::STATUS_FAILURE_WRITE_FAILED;

		if (ret > 0 && item == DM_KEY_MISSION_STATE) {
			// A mission state written anew: the loss at start has been dealt with.
			dm_operations_data.stored_data_lost.store(false);
		}

		break;

	case DM_READ:
		g_func_counts[DM_READ].fetch_add(1);
		perf_begin(g_dm_read_perf);
		ret = g_dm_ops->read(item, request.index, response.data, request.data_length);
		perf_end(g_dm_read_perf);
		response.status = ret >= 0 ? dataman_response_s::STATUS_SUCCESS : dataman_response_s::STATUS_FAILURE_READ_FAILED;
		break;

	case DM_CLEAR:
		g_func_counts[DM_CLEAR].fetch_add(1);
		ret = g_dm_ops->clear(item);
		response.status = ret == 0 ? dataman_response_s::STATUS_SUCCESS : dataman_response_s::STATUS_FAILURE_CLEAR_FAILED;
		break;

	default:
		break;
	}
}

/* The store's state as published on dataman_status; whether it differs from the last one. */
bool publish_status(vEDO::Publication<dataman_status_s> &status_pub, dataman_status_s &last, bool storage_failed)
{
	dataman_status_s status{};
	status.backend = backend == BACKEND_FILE ? dataman_status_s::BACKEND_FILE : dataman_status_s::BACKEND_RAM;
	status.storage_failed = storage_failed;
	status.stored_data_lost = dm_operations_data.stored_data_lost.load();
	status.corrupt_records = dm_operations_data.corrupt_records.load();

	if (last.timestamp != 0 && status.backend == last.backend && status.storage_failed == last.storage_failed
	    && status.stored_data_lost == last.stored_data_lost && status.corrupt_records == last.corrupt_records) {
		return false;
	}

	status.timestamp = hrt_absolute_time();
	status_pub.publish(status);
	last = status;
	return true;
}

/* Whether request is the same request as the one served before it, sent again: a client that has
 * no answer within its poll step sends its request once more (an answer may have been lost on the
 * one-record topics), also when the store is merely slow, e.g. waiting on a card's fsync. */
bool is_resent(const dataman_request_s &request, const dataman_request_s &served)
{
	return request.timestamp == served.timestamp && request.client_id == served.client_id
	       && request.request_type == served.request_type && request.item == served.item
	       && request.index == served.index && request.data_length == served.data_length
	       && memcmp(request.data, served.data, sizeof(request.data)) == 0;
}

/* Serves requests until the exit is requested. */
void serve_requests(int request_sub, vEDO::Publication<dataman_response_s> &response_pub,
		    vEDO::Publication<dataman_status_s> &status_pub, bool storage_failed,
		    const vyr::atomic<bool> &exit_requested)
{
	dataman_status_s last_status{};
	publish_status(status_pub, last_status, storage_failed);

	vyr_pollfd fds{};
	fds.fd = request_sub;
	fds.events = POLLIN;

	// The last request served, when it was a write or a clear, and its answer. Done a second
	// time, a re-sent write would write the card once more: it gets the same answer again
	// instead. A read changes nothing and is simply served again. An id request is always served:
	// clients without an id are told apart only by their time stamps, which two clients starting
	// at the same moment share.
	dataman_request_s served{};
	dataman_response_s served_response{};
	bool have_served = false;

	while (!exit_requested.load()) {
		if (vyr_poll(&fds, 1, kPollPeriodMs) <= 0) {
			continue;
		}

		dataman_request_s request;

		if (orb_copy(ORB_ID(dataman_request), request_sub, &request) != 0) {
			continue;
		}

		dataman_response_s response{};
		response.index = request.index;
		response.client_id = request.client_id;
		response.request_type = request.request_type;
		response.item = request.item;
		response.status = dataman_response_s::STATUS_FAILURE_NO_DATA;

		const bool changes = request.request_type == DM_WRITE || request.request_type == DM_CLEAR;

		if (changes && have_served && is_resent(request, served)) {
			response = served_response;

		} else {
			serve(request, response);
			have_served = changes;
			served = request;
			served_response = response;
		}

		response.timestamp = hrt_absolute_time();
		response_pub.publish(response);
		publish_status(status_pub, last_status, storage_failed);
	}
}

/* The task's body: sets the back end up, tells the waiting start how that went (posting
 * g_init_sema) and serves until the exit is requested. */
void store_main(const vyr::atomic<bool> &exit_requested)
{
	switch (backend) {
	case BACKEND_FILE:
		g_dm_ops = &dm_file_operations;
		break;

	case BACKEND_RAM:
		g_dm_ops = &dm_ram_operations;
		break;

	default:
		VYR_WARN("No valid backend set.");
		vyr_sem_post(&g_init_sema); // the start command waits for this task
		return;
	}

	compute_key_offsets();

	for (auto &count : g_func_counts) {
		count.store(0);
	}

	const int request_sub = orb_subscribe(ORB_ID(dataman_request));

	if (request_sub < 0) {
		VYR_ERR("Failed to subscribe (%i)", errno);
	}

	perf_counter_t read_perf = perf_alloc(PC_ELAPSED, MODULE_NAME": read");
	perf_counter_t write_perf = perf_alloc(PC_ELAPSED, MODULE_NAME": write");
	vyr_mutex_lock(&g_perf_lock);
	g_dm_read_perf = read_perf;
	g_dm_write_perf = write_perf;
	vyr_mutex_unlock(&g_perf_lock);

	const unsigned max_offset = g_key_offsets[DM_KEY_COMPAT] + g_per_item_size_with_hdr[DM_KEY_COMPAT];
	dm_operations_data.corrupt_records.store(0);
	dm_operations_data.stored_data_lost.store(false);
	bool initialized = g_dm_ops->initialize(max_offset) == 0;
	bool storage_failed = false;

	if (!initialized && backend == BACKEND_FILE) {
		// The card cannot hold the file (a folder in its place, a card that refuses it): the
		// records live in RAM until the next start, and the store says so to the checks, instead
		// of leaving every client without a store.
		VYR_ERR("mission storage %s unusable: records are kept in RAM only", k_data_manager_device_path);
		storage_failed = true;
		backend = BACKEND_RAM;
		g_dm_ops = &dm_ram_operations;
		initialized = g_dm_ops->initialize(max_offset) == 0;
	}

	if (initialized) {
		if (backend == BACKEND_FILE) {
			VYR_INFO("data manager file '%s' size is %u bytes", k_data_manager_device_path, max_offset);

		} else {
			VYR_INFO("data manager RAM size is %u bytes", max_offset);
		}

		// The answers are advertised before the start reports success, so that a client can
		// tell that the store runs before it asks; the advertisement ends with this block,
		// before the task marks itself stopped.
		vEDO::Publication<dataman_response_s> response_pub{ORB_ID(dataman_response)};
		response_pub.advertise();
		vEDO::Publication<dataman_status_s> status_pub{ORB_ID(dataman_status)};
		vyr_sem_post(&g_init_sema);
		serve_requests(request_sub, response_pub, status_pub, storage_failed, exit_requested);

	} else {
		vyr_sem_post(&g_init_sema); // the start command reports the failure
	}

	orb_unsubscribe(request_sub);

	vyr_mutex_lock(&g_perf_lock);
	g_dm_read_perf = nullptr;
	g_dm_write_perf = nullptr;
	vyr_mutex_unlock(&g_perf_lock);
	perf_free(read_perf);
	perf_free(write_perf);

	backend = BACKEND_NONE;

	// Last: once the back end reports itself stopped, a new start may begin at once.
	if (initialized) {
		g_dm_ops->shutdown();
	}
}

void usage()
{
	PRINT_MODULE_USAGE_NAME("dataman", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_STRING('f', nullptr, "<file>", "Storage file", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('r', "Use RAM backend (NOT persistent)", true);
	PRINT_MODULE_USAGE_PARAM_COMMENT("The options -f and -r are mutually exclusive. If nothing is specified, a file 'dataman' is used");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
}

void set_path(const char *path)
{
	free(k_data_manager_device_path);
	k_data_manager_device_path = strdup(path);
}

void status()
{
	VYR_INFO("Writes   %u", static_cast<unsigned>(g_func_counts[DM_WRITE].load()));
	VYR_INFO("Reads    %u", static_cast<unsigned>(g_func_counts[DM_READ].load()));
	VYR_INFO("Clears   %u", static_cast<unsigned>(g_func_counts[DM_CLEAR].load()));

	vyr_mutex_lock(&g_perf_lock);

	if (g_dm_read_perf != nullptr) {
		perf_print_counter(g_dm_read_perf);
		perf_print_counter(g_dm_write_perf);
	}

	vyr_mutex_unlock(&g_perf_lock);
}

class Dataman : public ModuleBase<Dataman>
{
public:
	/* argv[0] is the verb "start", its options follow. Returns once the task has set its back
	 * end up: 0 when the store runs, -1 (logged) when it does not. */
	static int task_spawn(int argc, char *argv[])
	{
		backend = BACKEND_NONE;
		int myoptind = 1;
		const char *myoptarg = nullptr;
		int ch;

		while ((ch = vyr_getopt(argc, argv, "f:r", &myoptind, &myoptarg)) != -1) {
			switch (ch) {
			case 'f':
			case 'r':
				if (backend != BACKEND_NONE) {
					VYR_WARN("-f and -r are mutually exclusive");
					usage();
					return -1;
				}

				if (ch == 'f') {
					backend = BACKEND_FILE;
					set_path(myoptarg);
					VYR_INFO("dataman file set to: %s", k_data_manager_device_path);

				} else {
					backend = BACKEND_RAM;
				}

				break;

			default:
				usage();
				return -1;
			}
		}

		if (backend == BACKEND_NONE) {
			backend = BACKEND_FILE;
			set_path(kDefaultPath);
		}

		if (backend == BACKEND_FILE && k_data_manager_device_path == nullptr) {
			VYR_ERR("dataman start failed");
			return -1;
		}

		vyr_sem_init(&g_init_sema, 0);

		if (start_task_with(new Dataman(), "dataman", SCHED_FIFO, kTaskPriority, kTaskStackSize) < 0) {
			vyr_sem_destroy(&g_init_sema);
			VYR_ERR("task start failed");
			return -1;
		}

		vyr_sem_wait(&g_init_sema);
		vyr_sem_destroy(&g_init_sema);

		if (dm_operations_data.running.load()) {
			return 0;
		}

		// The task posted before its clean-up: let it finish (it takes the module mutex to do so),
		// so that a new start does not meet it.
		const int task = _task_id;
		unlock_module();
		vyr_task_wait(task, nullptr, UINT64_MAX);
		lock_module();
		VYR_ERR("dataman start failed");
		free(k_data_manager_device_path);
		k_data_manager_device_path = nullptr;
		return -1;
	}

	static int custom_command(int, char *[]) { return print_usage(); }

	static int print_usage(const char *reason = nullptr)
	{
		(void)reason;
		usage();
		return -1;
	}

	static int start_while_running()
	{
		VYR_WARN("dataman already running");
		return -1;
	}

	// task_spawn has said why.
	static int start_failed(int ret) { return ret; }

	static int status_without_object() { return not_running(); }

	static int stop_while_stopped() { return not_running(); }

	// The task ends within its poll period; the command does not wait for it.
	static int stop_instance(Dataman &store)
	{
		store.request_stop();
		return 0;
	}

	int print_status() override
	{
		status();
		return 0;
	}

	void run() override { store_main(_task_should_exit); }

private:
	static int not_running()
	{
		VYR_INFO("dataman worker thread not running");
		usage();
		return -1;
	}
};

} // namespace
} // namespace dataman

int dataman_main(int argc, char *argv[])
{
	return dataman::Dataman::main(argc, argv);
}
