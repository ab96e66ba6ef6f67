/*
 * Tests only: an output driver stand-in that owns a MixingOutput with the PWM parameters
 * ("PWM_MAIN", 12 channels) and records what the library hands it.
 *
 * With SchedulingPolicy::Disabled nothing ever schedules it, so a test calls update() and
 * updateSubscriptions() itself in its own thread. With Auto its Run() (on wq:hp_default, or
 * wq:rate_ctrl after a move) does the driver's cycle.
 */
#pragma once

#include "mixer_module.hpp"

#include <vyr/tasks.h>

#include <atomic>
#include <mutex>
#include <string.h>

class MixerTestOwner : public OutputModuleInterface
{
public:
	explicit MixerTestOwner(MixingOutput::SchedulingPolicy policy = MixingOutput::SchedulingPolicy::Disabled,
				bool support_esc_calibration = true, bool ramp_up = true, bool allow_wq_switch = true) :
		OutputModuleInterface("mixer_test_owner", vyr::wq_configurations::hp_default),
		mixing("PWM_MAIN", 12, *this, policy, support_esc_calibration, ramp_up),
		_allow_wq_switch(allow_wq_switch)
	{
	}

	/* No run may be in progress (flush the queues first). */
	~MixerTestOwner() override
	{
		mixing.unregister();
		ScheduleClear();
		Deinit();
	}

	bool updateOutputs(uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs, unsigned num_control_groups_updated) override
	{
		std::lock_guard<std::mutex> lock(_mutex);

		for (unsigned i = 0; i < num_outputs && i < MAX_ACTUATORS; i++) {
			_sent[i] = outputs[i];
		}

		_num_sent = num_outputs;
		updated_calls += num_control_groups_updated != 0 ? 1 : 0;
		update_calls++;
		return true;
	}

	void mixerChanged() override { mixer_changes++; }

	/* The value last sent on channel i (from 0). */
	uint16_t sent(int i)
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _sent[i];
	}

	unsigned num_sent()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _num_sent;
	}

	/* Whether a cycle ran on wq:rate_ctrl. */
	bool on_rate_ctrl() const { return rate_ctrl_runs.load() > 0; }

	MixingOutput mixing;
	std::atomic<unsigned> update_calls{0};
	std::atomic<unsigned> updated_calls{0};
	std::atomic<unsigned> mixer_changes{0};
	std::atomic<unsigned> runs{0};
	std::atomic<unsigned> rate_ctrl_runs{0};

private:
	void Run() override
	{
		// Counted first: after a move to another queue the next run may start there before
		// this one has returned.
		runs++;

		if (strcmp(vyr_get_taskname(), "wq:rate_ctrl") == 0) {
			rate_ctrl_runs++;
		}

		mixing.update();
		mixing.updateSubscriptions(_allow_wq_switch);
	}

	std::mutex _mutex;
	uint16_t _sent[MAX_ACTUATORS] {};
	unsigned _num_sent{0};
	const bool _allow_wq_switch;
};
