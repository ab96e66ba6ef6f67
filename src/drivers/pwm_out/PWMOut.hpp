/*
 * pwm_out: PWM and OneShot pulses on the board's 12 timer outputs.
 *
 * An output driver of the mixing library with the parameter prefix PWM_MAIN: the channel
 * functions and pulse limits come from PWM_MAIN_FUNCn, _DISn, _MINn, _MAXn, _CENTn, _FAILn and
 * PWM_MAIN_REV; the protocol of each timer group from PWM_MAIN_TIM0..3 (a rate in Hz, -1
 * OneShot; DShot groups and 0 are left alone), read once when the outputs are first switched on.
 * Channel values are microseconds of pulse width; a channel without function sends no pulse.
 *
 * Runs on wq:hp_default until a motor function moves it to wq:rate_ctrl, woken by
 * actuator_motors (or actuator_servos, or a fixed rate; see MixingOutput). Reads
 * parameter_update (at most once per second) and sets automatic defaults when a channel first
 * gets a function: a motor gets minimum 1100 and maximum 1900 us; a servo disarmed 1500 us and,
 * on a group whose channels were all free and still at the default 400 Hz, a 50 Hz timer.
 * Publishes actuator_outputs through its MixingOutput.
 */
#pragma once

#include <lib/mixer_module/mixer_module.hpp>
#include <lib/perf/perf_counter.h>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vyr_platform_common/module.h>

class PWMOut : public ModuleBase<PWMOut>, public OutputModuleInterface
{
public:
	static constexpr unsigned MAX_PWM_OUTPUTS = 12;
	static constexpr unsigned NUM_TIMER_GROUPS = 4;

	PWMOut();
	~PWMOut() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;

	/* Runs the cycle once more, so that the driver stops without waiting for its next wake-up. */
	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

	/* Writes the pulse widths (0 for channels without function) and starts OneShot pulses
	 * when the topic brought new data. Always true. */
	bool updateOutputs(uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs,
			   unsigned num_control_groups_updated) override;

private:
	void Run() override;

	/* Switches the outputs on (first call: timer groups and their rates) or off. False when
	 * the timer set-up failed (tried again next cycle). */
	bool update_pwm_out_state(bool on);

	/* Refreshes the parameters and sets the automatic defaults of newly assigned channels. */
	void update_params();

	MixingOutput _mixing_output{"PWM_MAIN", MAX_PWM_OUTPUTS, *this, MixingOutput::SchedulingPolicy::Auto, true, true, 1};

	int32_t _timer_rates[NUM_TIMER_GROUPS] {-1, -1, -1, -1}; // Hz, 0 OneShot, -1 not ours

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	const unsigned _num_outputs{MAX_PWM_OUTPUTS};

	bool _pwm_on{false};
	uint32_t _pwm_mask{(1u << MAX_PWM_OUTPUTS) - 1};
	bool _pwm_initialized{false};
	bool _first_update_cycle{true};

	perf_counter_t _cycle_perf;
	perf_counter_t _interval_perf;
};
