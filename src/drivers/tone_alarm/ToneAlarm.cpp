/*
 * The tone alarm driver (see ToneAlarm.hpp).
 */
#define MODULE_NAME "tone_alarm"

#include "ToneAlarm.hpp"

#include <lib/circuit_breaker/circuit_breaker.h>
#include <vyr_arch/ToneAlarmInterface.h>
#include <vyr_platform_common/module_usage.h>

#include <new>

extern "C" int tone_alarm_main(int argc, char *argv[]);

ToneAlarm::ToneAlarm() :
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::hp_default)
{
}

ToneAlarm::~ToneAlarm()
{
	_tune_control_sub.unregisterCallback();
	hrt_cancel(&_hrt_call);
	ScheduleClear();
	ToneAlarmInterface::stop_note();
}

int ToneAlarm::task_spawn(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return start_work_item(new (std::nothrow) ToneAlarm(), [](ToneAlarm &instance) { instance.Init(); });
}

bool ToneAlarm::Init()
{
	ToneAlarmInterface::init();

	// Every request wakes the driver: with a minimum interval on the callback, a request that
	// came within it of the previous one woke nothing and waited for a later publication.

	if (!_tune_control_sub.registerCallback()) {
		VYR_ERR("callback registration failed");
		return true;
	}

	ScheduleNow();
	return true;
}

void ToneAlarm::request_stop()
{
	ModuleBase::request_stop();
	// The driver may be idle with no run due: the stop is carried out by a run.
	ScheduleNow();
}

void ToneAlarm::stop_note_callout(void *arg)
{
	(void)arg;
	ToneAlarmInterface::stop_note();
}

void ToneAlarm::stop_playing()
{
	hrt_cancel(&_hrt_call);
	ToneAlarmInterface::stop_note();
	_next_note_time = 0;
}

void ToneAlarm::Run()
{
	if (!_circuit_break_initialized) {
		if (circuit_breaker_enabled("CBRK_BUZZER", CBRK_BUZZER_KEY)) {
			request_stop();
		}

		_circuit_break_initialized = true;
	}

	if (should_exit()) {
		_tune_control_sub.unregisterCallback();
		stop_playing();
		ScheduleClear();
		exit_and_cleanup();
		return;
	}

	const hrt_abstime now = hrt_absolute_time();

	vEDO::Subscription &sub = _tune_control_sub.get_subscription();

	if (sub.updated()) {
		tune_control_s request;

		if (_tune_control_sub.copy(&request) && request.timestamp > 0) {
			// Records are read oldest first: one with a newer record behind it was replaced.
			handle_request(request, now, sub.updated());
		}
	}

	if (_next_note_time > now) {
		ScheduleAt(_next_note_time);

	} else {
		next_note(now);
	}

	// A request still waits (the copy of one that could not interrupt the tune): look at it
	// again at its retry time, or at the next note boundary if that comes first.
	if (sub.updated()) {
		const hrt_abstime retry = now + kRetryIntervalUs;

		if (_next_note_time == 0 || _next_note_time > retry) {
			ScheduleAt(retry);
		}
	}

	_runs.fetch_add(1);
}

void ToneAlarm::handle_request(const tune_control_s &request, hrt_abstime now, bool replaced)
{
	switch (_tunes.set_control(request)) {
	case Tunes::ControlResult::WouldInterrupt: {
			// A waiting request that a newer one replaced is dropped: its copy would go on the
			// topic behind the newer one and be taken for the latest wish, so whichever of the
			// two was retried last when the tune ended would play.
			if (replaced) {
				break;
			}

			// The copy must not wake the driver at once through its own callback: it is taken
			// again at the retry time (Run schedules it while a record waits).
			tune_control_s again = request;
			again.timestamp = now;
			_tune_control_sub.unregisterCallback();
			_tune_control_pub.publish(again);
			(void)_tune_control_sub.registerCallback();
			break;
		}

	case Tunes::ControlResult::Success:
		if (request.tune_override) {
			stop_playing();
		}

		_play_tone = true;
		break;

	case Tunes::ControlResult::InvalidTune:
		VYR_WARN("Invalid tune: %d", request.tune_id);
		break;

	case Tunes::ControlResult::AlreadyPlaying:
		break;
	}
}

void ToneAlarm::next_note(hrt_abstime now)
{
	unsigned frequency = 0;
	unsigned duration = 0;
	unsigned silence = 0;

	if (_play_tone && _tunes.get_next_note(frequency, duration, silence) == Tunes::Status::Continue) {
		if (frequency == 0) {
			_next_note_time = now + duration + silence;
			ToneAlarmInterface::stop_note();
			ScheduleAt(_next_note_time);
			return;
		}

		const hrt_abstime start = ToneAlarmInterface::start_note(frequency);

		if (start != 0) {
			hrt_call_at(&_hrt_call, start + duration, stop_note_callout, nullptr);
			_next_note_time = start + duration + silence;
			ScheduleAt(_next_note_time);
			return;
		}
	}

	// The tune is over, nothing was asked for, or the note could not start: idle until the
	// next request.
	ToneAlarmInterface::stop_note();
	_play_tone = false;
	_next_note_time = 0;
}

int ToneAlarm::print_status()
{
	VYR_INFO("%s", _next_note_time != 0 ? "playing" : "idle");
	return 0;
}

int ToneAlarm::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int ToneAlarm::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("tone_alarm", "driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int tone_alarm_main(int argc, char *argv[])
{
	return ToneAlarm::main(argc, argv);
}
