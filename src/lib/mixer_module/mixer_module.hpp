/*
 * The output mixing library: turns the vehicle's normalised actuator commands into channel
 * values for one output driver (PWM, DShot, DroneCAN ESCs and servos).
 *
 * Each channel n of the driver gets an output function from <prefix>_FUNCn (motor, servo,
 * constant, radio pass-through, landing gear, ...); one function provider per family in use
 * delivers the normalised values. Every cycle (update()) applies the arming state, the output
 * ramp after arming, actuator tests, lockdown, kill, flight termination and ESC calibration,
 * scales each value into the channel's <prefix>_MINn / _CENTn / _MAXn range (disarmed value
 * <prefix>_DISn, failsafe <prefix>_FAILn, reversal bits <prefix>_REV), hands the result to the
 * driver (OutputModuleInterface::updateOutputs) and publishes actuator_outputs (one
 * multi-instance, advertised at construction).
 *
 * Reads actuator_armed, actuator_test, actuator_motors, actuator_servos, actuator_servos_trim
 * and each provider's topic. Scheduling (policy Auto): woken by the highest-ranked callback
 * topic (motors before servos) with a 50 ms backup, or at a fixed rate (4 ms, or the maximum
 * topic interval) without one, or every 300 ms while every channel is disabled. A driver with a
 * motor function moves to wq:rate_ctrl when allowed, so a gyro sample reaches the motors on one
 * thread.
 *
 * Everything runs on the owner's work-queue thread. Function changes while armed wait until
 * disarm. No allocation in the cycle: providers are created only on reconfiguration.
 */
#pragma once

#include "actuator_test.hpp"
#include "functions/FunctionProviderBase.hpp"
#include "output_functions.hpp"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/actuator_outputs.h>
#include <vyr/sem.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

/*
 * The output driver's side: its work item and parameter holder. Its Run() calls
 * MixingOutput::update() every cycle and updateSubscriptions() after it; on stop it calls
 * MixingOutput::unregister() and ScheduleClear() before it is destroyed.
 */
class OutputModuleInterface : public vyr::ScheduledWorkItem, public ModuleParams
{
public:
	static constexpr int MAX_ACTUATORS = 16;

	OutputModuleInterface(const char *name, const vyr::wq_config_t &config) :
		ScheduledWorkItem(name, config), ModuleParams(nullptr) {}

	/*
	 * Sends the channel values to the hardware. num_control_groups_updated is non-zero when the
	 * callback topic brought new data this cycle. Returns true when values were sent (then
	 * actuator_outputs is published).
	 */
	virtual bool updateOutputs(uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs,
				   unsigned num_control_groups_updated) = 0;

	/* Called after every function reconfiguration. */
	virtual void mixerChanged() {}

	/* Re-attaches the work item to another queue; false when that queue cannot be had. */
	bool ChangeWorkQueue(const vyr::wq_config_t &config) { return Init(config); }
};

/* One row of the provider table: the functions [min_func, max_func] and the factory. */
struct FunctionProvider {
	OutputFunction min_func;
	OutputFunction max_func;
	FunctionProviderBase *(*constructor)(const FunctionProviderBase::Context &context);
};

/* The 12 providers; the row order decides which callback provider drives the scheduling. */
extern const FunctionProvider all_function_providers[12];

class MixingOutput : public ModuleParams
{
public:
	static constexpr int MAX_ACTUATORS = OutputModuleInterface::MAX_ACTUATORS;

	enum class SchedulingPolicy {
		Disabled = 0, // the owner schedules itself
		Auto = 1,     // driven by the callback topic, a fixed rate, or the low rate
	};

	enum class OutputLimitState {
		OFF = 0,
		RAMP = 1,
		ON = 2,
	};

	MixingOutput(const char *param_prefix, uint8_t max_num_outputs, OutputModuleInterface &interface,
		     SchedulingPolicy scheduling_policy, bool support_esc_calibration, bool ramp_up = true,
		     uint8_t instance_start = 1);
	~MixingOutput() override;

	MixingOutput(const MixingOutput &) = delete;
	MixingOutput &operator=(const MixingOutput &) = delete;

	/* One output cycle; always true. */
	bool update();

	/* Applies a pending function reconfiguration (not while armed); true when it did. With
	 * allow_wq_switch a driver with a motor function first moves to wq:rate_ctrl (returning
	 * false: the next run there finishes the job). */
	bool updateSubscriptions(bool allow_wq_switch);

	/* Removes the callback registration. */
	void unregister();

	/* The shortest time between wake-ups by the callback topic. */
	void setMaxTopicUpdateRate(unsigned max_topic_update_interval_us);

	/* Set a value of all channels; the matching parameter no longer overrides it. */
	void setAllFailsafeValues(uint16_t value);
	void setAllDisarmedValues(uint16_t value);
	void setAllMinValues(uint16_t value);
	void setAllCenterValues(uint16_t value);
	void setAllMaxValues(uint16_t value);

	/* The channel loses its function (no provider) until the next start. */
	void disableFunction(int index);

	bool isFunctionSet(int index) const { return valid(index) && _functions[index] != nullptr; }
	OutputFunction outputFunction(int index) const { return valid(index) ? _function_assignment[index] : OutputFunction::Disabled; }

	/* Per-channel values; the references let an owner change one channel. */
	uint16_t &disarmedValue(int index) { return _disarmed_value[clamp_index(index)]; }
	uint16_t &minValue(int index) { return _min_value[clamp_index(index)]; }
	uint16_t &centerValue(int index) { return _center_value[clamp_index(index)]; }
	uint16_t &maxValue(int index) { return _max_value[clamp_index(index)]; }

	param_t functionParamHandle(int index) const { return valid(index) ? _param_handles[index].function : PARAM_INVALID; }
	param_t disarmedParamHandle(int index) const { return valid(index) ? _param_handles[index].disarmed : PARAM_INVALID; }
	param_t minParamHandle(int index) const { return valid(index) ? _param_handles[index].min : PARAM_INVALID; }
	param_t centerParamHandle(int index) const { return valid(index) ? _param_handles[index].center : PARAM_INVALID; }
	param_t maxParamHandle(int index) const { return valid(index) ? _param_handles[index].max : PARAM_INVALID; }

	const char *paramPrefix() const { return _param_prefix; }

	/* Bit i: channel i's function is reversible (recomputed every cycle). */
	uint32_t reversibleOutputs() const { return _reversible_mask; }

	const actuator_armed_s &armed() const { return _armed; }
	bool isPrearmed() const { return _armed.prearmed; }

	void setIgnoreLockdown(bool ignore) { _ignore_lockdown = ignore; }
	void setMaxNumOutputs(uint8_t max_num_outputs);
	void setLowrateSchedulingInterval(hrt_abstime interval_us) { _lowrate_schedule_interval = interval_us; }

	/* The channel value flight termination sends. */
	uint16_t actualFailsafeValue(int index) const;

	/* The channel values last handed to the driver. */
	const uint16_t *currentOutputValues() const { return _current_output_value; }

	void printStatus() const;

	void updateParams() override;

private:
	struct ParamHandles {
		param_t function{PARAM_INVALID};
		param_t disarmed{PARAM_INVALID};
		param_t min{PARAM_INVALID};
		param_t center{PARAM_INVALID};
		param_t max{PARAM_INVALID};
		param_t failsafe{PARAM_INVALID};
	};

	static bool valid(int index) { return index >= 0 && index < MAX_ACTUATORS; }
	static int clamp_index(int index) { return valid(index) ? index : 0; }

	void initParamHandles(uint8_t instance_start);
	void cleanupFunctions();
	void limitAndUpdateOutputs(float outputs[MAX_ACTUATORS], bool has_updates, hrt_abstime now);
	void output_limit_calc(bool armed, int num_channels, const float outputs[MAX_ACTUATORS], hrt_abstime now);
	uint16_t output_limit_calc_single(int i, float value) const;
	bool has_center_rule(int i) const;

	vyr_sem_t _lock;

	uint16_t _failsafe_value[MAX_ACTUATORS] {};
	uint16_t _disarmed_value[MAX_ACTUATORS] {};
	uint16_t _min_value[MAX_ACTUATORS] {};
	uint16_t _center_value[MAX_ACTUATORS] {};
	uint16_t _max_value[MAX_ACTUATORS] {};
	uint16_t _current_output_value[MAX_ACTUATORS] {};

	uint16_t _reverse_output_mask{0};

	OutputLimitState _output_state{OutputLimitState::OFF};
	hrt_abstime _output_time_armed{0};
	const bool _output_ramp_up;

	vEDO::Subscription _armed_sub{ORB_ID(actuator_armed)};
	vEDO::PublicationMulti<actuator_outputs_s> _outputs_pub{ORB_ID(actuator_outputs)};
	actuator_armed_s _armed{};

	uint32_t _max_topic_update_interval_us{0};

	bool _throttle_armed{false};
	bool _ignore_lockdown{false};

	const SchedulingPolicy _scheduling_policy;
	const bool _support_esc_calibration;
	bool _wq_switched{false};
	uint8_t _max_num_outputs;

	OutputModuleInterface &_interface;

	perf_counter_t _control_latency_perf;

	FunctionProviderBase *_function_allocated[MAX_ACTUATORS + 1] {};
	FunctionProviderBase *_functions[MAX_ACTUATORS] {};
	OutputFunction _function_assignment[MAX_ACTUATORS] {};

	bool _need_function_update{true};
	bool _has_backup_schedule{false};

	const char *const _param_prefix;
	ParamHandles _param_handles[MAX_ACTUATORS];
	param_t _param_handle_rev_range{PARAM_INVALID};

	hrt_abstime _lowrate_schedule_interval{300000};

	ActuatorTest _actuator_test{_function_assignment};

	uint32_t _reversible_mask{0};

	bool _was_all_disabled{false};

	vEDO::SubscriptionCallbackWorkItem *_subscription_callback{nullptr};

	// The thrust curve factor as providers read it (through FunctionProviderBase::Context).
	float _thrust_factor{0.f};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::MC_AIRMODE>) _param_mc_airmode,
		(ParamFloat<vyr::params::THR_MDL_FAC>) _param_thr_mdl_fac
	)
};
