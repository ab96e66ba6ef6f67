/*
 * send_event: small background tasks that react to the vehicle's state, a work item on
 * lp_default at 30 Hz (the first run 10 ms after start): the status display (EV_TSK_STAT_DIS;
 * LEDs through led_control) and the RC-loss alarm (EV_TSK_RC_LOSS; the buzzer through
 * tune_control). Each task exists only when its parameter was set when the module started.
 */
#pragma once

#include "rc_loss_alarm.hpp"
#include "status_display.hpp"

#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

namespace events
{

class SendEvent : public ModuleBase<SendEvent>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	SendEvent();
	~SendEvent() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Schedules the cycle every 33,333 us, the first 10 ms from now. */
	void start();

	int print_status() override;

	/* Completed cycles. */
	uint32_t cycles() const { return _cycles.load(); }

	const status::StatusDisplay *status_display() const { return _status_display; }
	const rc_loss::RC_Loss_Alarm *rc_loss_alarm() const { return _rc_loss_alarm; }

private:
	static constexpr uint32_t kIntervalUs = 33333;
	static constexpr uint32_t kFirstRunUs = 10000;

	void Run() override;

	status::StatusDisplay *_status_display{nullptr};
	rc_loss::RC_Loss_Alarm *_rc_loss_alarm{nullptr};
	vyr::atomic<uint32_t> _cycles{0};

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::EV_TSK_STAT_DIS>) _param_ev_tsk_stat_dis,
		(ParamBool<vyr::params::EV_TSK_RC_LOSS>) _param_ev_tsk_rc_loss
	)
};

} // namespace events
