/*
 * tone_alarm: plays tunes on the board's buzzer. A scheduled work item on hp_default, woken by
 * each tune_control record and at each note boundary while a tune plays.
 *
 * Reads tune_control (tunes or custom tones, turned into notes by Tunes) and the CBRK_BUZZER
 * circuit breaker (once, at the first run: engaged, the driver stops itself). Publishes
 * tune_control again with a fresh timestamp when a request may not interrupt the tune playing,
 * every 100 ms until that tune is over or a newer request replaces it. A note is switched off by
 * a timer callout at its exact end, so a busy queue does not lengthen it. No allocation after
 * start.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/tunes/tunes.h>
#include <vEDO/Publication.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/topics/tune_control.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>

class ToneAlarm : public ModuleBase<ToneAlarm>, public vyr::ScheduledWorkItem
{
public:
	ToneAlarm();
	~ToneAlarm() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Prepares the buzzer and registers for tune_control; schedules the first run. Returns
	 * true also when the registration failed (then the driver stays idle: logged). */
	bool Init();

	int print_status() override;
	void request_stop() override;

	/* Completed runs. */
	uint32_t runs() const { return _runs.load(); }

	// Retry period of a request that may not interrupt the tune playing.
	static constexpr uint32_t kRetryIntervalUs = 100000;

private:
	void Run() override;
	void handle_request(const tune_control_s &request, hrt_abstime now, bool replaced);
	void next_note(hrt_abstime now);
	void stop_playing();

	static void stop_note_callout(void *arg);

	hrt_call _hrt_call{};
	Tunes _tunes{4, Tunes::NoteMode::NORMAL, 4, 120};
	hrt_abstime _next_note_time{0};   // end of the running note and its silence; 0: nothing plays
	bool _circuit_break_initialized{false};
	bool _play_tone{false};
	vyr::atomic<uint32_t> _runs{0};

	vEDO::SubscriptionCallbackWorkItem _tune_control_sub{this, ORB_ID(tune_control)};
	vEDO::Publication<tune_control_s> _tune_control_pub{ORB_ID(tune_control)};
};
