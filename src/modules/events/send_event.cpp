/*
 * The background event tasks (send_event.hpp).
 */
#define MODULE_NAME "send_event"

#include "send_event.hpp"

#include <vyr/print.h>
#include <vyr_platform_common/module_usage.h>

#include <new>

extern "C" int send_event_main(int argc, char *argv[]);

namespace events
{

// A failed allocation only leaves its pointer null here; task_spawn() finds it and refuses the
// start.
SendEvent::SendEvent() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::lp_default)
{
	// Read once: the tasks follow their parameters only after a restart of the module.
	if (_param_ev_tsk_stat_dis.get()) {
		_status_display = new (std::nothrow) status::StatusDisplay();

		if (_status_display == nullptr) {
			VYR_ERR("alloc failed");
		}
	}

	if (_param_ev_tsk_rc_loss.get()) {
		_rc_loss_alarm = new (std::nothrow) rc_loss::RC_Loss_Alarm();

		if (_rc_loss_alarm == nullptr) {
			VYR_ERR("alloc failed");
		}
	}
}

SendEvent::~SendEvent()
{
	// Comes before the deletes because Run() uses both task pointers.
	Deinit();
	delete _status_display;
	delete _rc_loss_alarm;
}

int SendEvent::task_spawn(int argc, char *argv[])
{
	SendEvent *instance = new (std::nothrow) SendEvent();

	// A null task is an error only if its parameter is set; with the parameter clear it just means
	// the task is off.
	if (instance == nullptr || (instance->_param_ev_tsk_stat_dis.get() && instance->_status_display == nullptr)
	    || (instance->_param_ev_tsk_rc_loss.get() && instance->_rc_loss_alarm == nullptr)) {
		if (instance == nullptr) {
			VYR_ERR("alloc failed");
		}

		// Deleting null does nothing, so this serves both failures. The instance has not been
		// stored in _object yet.
		delete instance;
		return -ENOMEM;
	}

	// Stored before start(), so the instance is already registered when the first Run() comes.
	_object.store(instance);
	_task_id = task_id_is_work_queue;
	instance->start();
	return 0;
}

void SendEvent::start()
{
	ScheduleOnInterval(kIntervalUs, kFirstRunUs);
}

void SendEvent::Run()
{
	// A stop request takes effect at the next cycle: the schedule is cleared first, and nothing of
	// the instance is used after exit_and_cleanup().
	if (should_exit()) {
		ScheduleClear();
		exit_and_cleanup();
		return;
	}

	if (_status_display != nullptr) {
		_status_display->process();
	}

	if (_rc_loss_alarm != nullptr) {
		_rc_loss_alarm->process();
	}

	// Counted after both tasks have run; the pass that exits is not counted.
	_cycles.fetch_add(1);
}

int SendEvent::print_status()
{
	// Shows which tasks exist, not the parameters' present values, which may have changed since
	// the start.
	VYR_INFO("status display %s, RC-loss alarm %s", _status_display != nullptr ? "on" : "off",
		 _rc_loss_alarm != nullptr ? "on" : "off");
	return 0;
}

int SendEvent::custom_command(int argc, char *argv[])
{
	// Any command that gets here is unknown; the result is still 0, as print_usage() returns that
	// with or without a reason.
	return print_usage("unknown command");
}

int SendEvent::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("send_event", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the background task");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

} // namespace events

int send_event_main(int argc, char *argv[])
{
	return events::SendEvent::main(argc, argv);
}
